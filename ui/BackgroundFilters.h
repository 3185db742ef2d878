// Window and dialog background pictures: the filters that paint them and
// their loaders. (Stand-in: the shapes the window calls, until the
// backgrounds land.)
#pragma once

#include "AppSettings.h"

#include <QObject>
#include <QPixmap>
#include <QString>

class QWidget;

// True when the lower-cased suffix is "gif", "webp" or "mng".
bool isAnimatedBackgroundPath(const QString& path);

// Reads a picture as premultiplied ARGB; null when it cannot be read.
QPixmap loadBackgroundPixmap(const QString& path);

// Replaces the target's background filter by one for the path (none when the
// path is not a usable picture) and repaints the target.
void installBackgroundFilter(QWidget* target, const QString& path, bool fill);

// Paints the picture of a settings copy, blurred, behind a tool dialog. A
// child of the dialog; the caller installs it as the dialog's event filter.
class TargetDialogBackgroundFilter : public QObject
{
    Q_OBJECT
public:
    TargetDialogBackgroundFilter(QWidget* dialog, const AppSettings& settings);
    void loadBackground();

private:
    QWidget* m_target = nullptr;
    AppSettings m_settings;
};
