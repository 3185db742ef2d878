// Stand-in for rescans, the source switch and the drive watcher.
#include "MainWindow.h"

void MainWindow::scheduleRescan() {}

void MainWindow::rescanLibrary(const QString& currentPath, const QStringList& folders, bool includeIncomplete)
{
    Q_UNUSED(currentPath);
    Q_UNUSED(folders);
    Q_UNUSED(includeIncomplete);
}

void MainWindow::onAlbumSortChanged(const QString& text) { Q_UNUSED(text); }

void MainWindow::setupDriveWatcher() {}

void MainWindow::checkMountedVolumes() {}

QSet<QString> MainWindow::mountedLibraryRoots() const { return {}; }
