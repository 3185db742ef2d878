// Stand-in for the album list and track tree: the views stay empty until
// their code lands.
#include "MainWindow.h"

#include "ListWidgets.h"

void MainWindow::refreshAlbumList() {}

void MainWindow::refreshTrackList(int albumIndex) { currentAlbumIndex = albumIndex; }

QList<int> MainWindow::filterAndSortAlbums() const { return {}; }

bool MainWindow::albumHiddenForSource(const Album& album, const QString& mode) const
{
    Q_UNUSED(album);
    Q_UNUSED(mode);
    return false;
}

void MainWindow::loadVisibleAlbumIcons() {}

QPixmap MainWindow::albumCoverPixmap(const Album& album)
{
    Q_UNUSED(album);
    return QPixmap();
}

QPixmap MainWindow::trackCoverPixmap(const Track& track)
{
    Q_UNUSED(track);
    return QPixmap();
}

QPixmap MainWindow::noCoverPixmap(int size) const
{
    Q_UNUSED(size);
    return QPixmap();
}

void MainWindow::updateTrackColumns() {}

int MainWindow::currentTrackId() const
{
    if (!trackTree || !trackTree->currentItem())
        return -1;
    bool ok = false;
    const int id = trackTree->currentItem()->data(0, Qt::UserRole).toInt(&ok);
    return ok ? id : -1;
}

void MainWindow::selectTrackRow(int trackId) { Q_UNUSED(trackId); }

Track MainWindow::selectedTrack() const { return Track(); }

void MainWindow::updateAlbumSelectionOrder() {}

void MainWindow::updateTrackSelectionOrder() {}
