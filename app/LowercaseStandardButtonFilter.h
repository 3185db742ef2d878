#pragma once

#include <QObject>

// Installed once on the application object: relabels every standard button
// of a QDialogButtonBox (message boxes included) in lower case when it is
// shown or polished. Yes and yes-to-all read "y", no and no-to-all "x", the
// other standard buttons their own text without "&" in lower case; buttons
// added with a custom role keep their text. Never consumes an event.
class LowercaseStandardButtonFilter : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
