#pragma once

// Answers the modal dialogs and boxes of a flow that blocks the test: while
// it lives, every new modal widget (QApplication::activeModalWidget) is
// handed once to the handler, which fills it in, records it or closes it.

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class ModalRobot
{
public:
    explicit ModalRobot(std::function<void(QWidget*)> handler)
        : m_handler(std::move(handler))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
        m_timer.start();
    }

    // Message boxes seen so far, as "title|text".
    QStringList boxes;

    // Records a message box and presses its button for `answer`.
    void answer(QMessageBox* box, QMessageBox::StandardButton answer)
    {
        boxes << box->windowTitle() + QLatin1Char('|') + box->text();
        QTimer::singleShot(0, box, [box, answer] {
            if (QAbstractButton* button = box->button(answer))
                button->click();
            else
                box->reject();
        });
    }

    // A handler that answers every message box: questions with `question`,
    // others with Ok; `self` is the robot, set once it exists.
    static std::function<void(QWidget*)> boxesAnswered(ModalRobot** self, QMessageBox::StandardButton question)
    {
        return [self, question](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w))
                (*self)->answer(box, box->icon() == QMessageBox::Question ? question : QMessageBox::Ok);
        };
    }

private:
    void look()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        for (const QPointer<QWidget>& seen : m_seen) {
            if (seen == modal)
                return;
        }
        m_seen.append(modal);
        m_handler(modal);
    }

    std::function<void(QWidget*)> m_handler;
    QTimer m_timer;
    QList<QPointer<QWidget>> m_seen;
};
