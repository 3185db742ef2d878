// Stand-in for the catalogue's download buttons.
#include "MainWindow.h"

void MainWindow::layoutOrvaneTrackButtons() {}

void MainWindow::layoutOrvaneAlbumButtons(bool force) { Q_UNUSED(force); }

void MainWindow::scheduleOrvaneButtonLayout() {}

void MainWindow::styleOrvaneDownloadButton(QAbstractButton* button, bool downloaded)
{
    Q_UNUSED(button);
    Q_UNUSED(downloaded);
}
