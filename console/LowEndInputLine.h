#pragma once

#include <QLineEdit>
#include <QStringList>

// The console's command line: a line edit whose Up and Down keys walk the
// lines submitted before, oldest first. Down past the newest entry gives an
// empty line again.
class LowEndInputLine : public QLineEdit
{
public:
    explicit LowEndInputLine(QWidget* parent = nullptr);

    // Records a submitted line (a repeat of the newest entry is stored once)
    // and moves the history position past the newest entry.
    void remember(const QString& line);
    // Moves the history position past the newest entry without storing.
    void resetHistoryPosition() { historyIndex = history.size(); }

    const QStringList& submittedLines() const { return history; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QStringList history;
    int historyIndex = 0;
};
