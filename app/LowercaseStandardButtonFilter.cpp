/*
 * Rewrites the label of a push button inside a dialog button box when its show or polish event
 * passes through, then hands the event to the base class.
 */
#include "LowercaseStandardButtonFilter.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QPushButton>

bool LowercaseStandardButtonFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Show && event->type() != QEvent::Polish)
        return QObject::eventFilter(watched, event);
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button)
        return QObject::eventFilter(watched, event);

    QDialogButtonBox* box = nullptr;
    for (QObject* parent = button->parent(); parent && !box; parent = parent->parent())
        box = qobject_cast<QDialogButtonBox*>(parent);
    if (!box)
        return QObject::eventFilter(watched, event);

    switch (box->standardButton(button)) {
    case QDialogButtonBox::Yes:
    case QDialogButtonBox::YesToAll:
        button->setText(QStringLiteral("y"));
        break;
    case QDialogButtonBox::No:
    case QDialogButtonBox::NoToAll:
        button->setText(QStringLiteral("x"));
        break;
    // What standardButton() returns for a button without a standard role; the default branch would
    // lowercase its text.
    case QDialogButtonBox::NoButton:
        break;
    default: {
        // "&Cancel" becomes "cancel", losing its mnemonic; running again on a later show or polish
        // leaves that text unchanged.
        QString text = button->text();
        text.remove(QLatin1Char('&'));
        button->setText(text.toLower());
        break;
    }
    }
    return QObject::eventFilter(watched, event);
}
