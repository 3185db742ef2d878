// Stand-in for the drops on the queue and playlist views and the misc page's
// wheel stepping: nothing is consumed yet.
#include "MainWindow.h"

bool MainWindow::filterMiscPageEvent(QObject* watched, QEvent* event)
{
    Q_UNUSED(watched);
    Q_UNUSED(event);
    return false;
}

bool MainWindow::filterQueueDropEvent(QObject* watched, QEvent* event)
{
    Q_UNUSED(watched);
    Q_UNUSED(event);
    return false;
}

bool MainWindow::filterPlaylistDropEvent(QObject* watched, QEvent* event)
{
    Q_UNUSED(watched);
    Q_UNUSED(event);
    return false;
}
