#include "LowEndInputLine.h"

#include <QKeyEvent>

#include <algorithm>

LowEndInputLine::LowEndInputLine(QWidget* parent)
    : QLineEdit(parent)
{
}

void LowEndInputLine::remember(const QString& line)
{
    if (history.isEmpty() || history.constLast() != line)
        history.append(line);
    historyIndex = history.size();
}

void LowEndInputLine::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key != Qt::Key_Up && key != Qt::Key_Down) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    event->accept();
    if (history.isEmpty())
        return;
    if (key == Qt::Key_Up)
        historyIndex = std::max(historyIndex - 1, 0);
    else
        historyIndex = std::min(historyIndex + 1, int(history.size()));
    // setText also drops the edit's undo history, so an older line typed
    // over is not brought back by an undo.
    setText(historyIndex < history.size() ? history.at(historyIndex) : QString());
    end(false);
}
