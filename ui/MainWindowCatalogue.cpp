// Stand-in for the remote catalogue: tracks play as they are, lengths are
// the stored ones.
#include "MainWindow.h"

#include <QDir>
#include <QFileInfo>

void MainWindow::refreshOrvaneCatalogue() {}

Track MainWindow::preferLocalCopy(const Track& track) const { return track; }

qint64 MainWindow::trackDurationMs(const Track& track) { return track.durationMs; }

bool MainWindow::isInLibraryFolders(const Track& track) const
{
    if (!settings || track.path.isEmpty())
        return false;
    const QString folder = QDir::cleanPath(QFileInfo(track.path).absolutePath());
    for (const QString& root : settings->folders) {
        const QString cleaned = QDir::cleanPath(QDir(root).absolutePath());
        if (folder == cleaned || folder.startsWith(cleaned.endsWith(QLatin1Char('/')) ? cleaned : cleaned + QLatin1Char('/')))
            return true;
    }
    return false;
}

QString MainWindow::localPathForRemoteTrack(const Track& track) const
{
    Q_UNUSED(track);
    return QString();
}

bool MainWindow::isTrackDownloaded(const Track& track) const
{
    Q_UNUSED(track);
    return false;
}

bool MainWindow::isAlbumDownloaded(const Album& album) const
{
    Q_UNUSED(album);
    return false;
}

QString MainWindow::orvaneDownloadDir() const { return QString(); }

QString MainWindow::orvaneDownloadPath(const QString& url) const
{
    Q_UNUSED(url);
    return QString();
}

QString MainWindow::orvaneCoverCachePath(const QString& coverUrl) const
{
    Q_UNUSED(coverUrl);
    return QString();
}

QString MainWindow::orvaneThumbCachePath(const QString& coverUrl) const
{
    Q_UNUSED(coverUrl);
    return QString();
}

void MainWindow::requestCover(const QString& coverUrl) { Q_UNUSED(coverUrl); }

void MainWindow::showFullSizeCover(const QString& coverUrl) { Q_UNUSED(coverUrl); }

void MainWindow::downloadOrvaneTrack(int trackId, bool showBusy)
{
    Q_UNUSED(trackId);
    Q_UNUSED(showBusy);
}

void MainWindow::downloadOrvaneAlbum(int albumIndex) { Q_UNUSED(albumIndex); }

void MainWindow::deleteDownloadedTrack(int trackId) { Q_UNUSED(trackId); }

void MainWindow::deleteDownloadedAlbum(int albumIndex) { Q_UNUSED(albumIndex); }

void MainWindow::toggleOrvaneTrackDownload(int trackId) { Q_UNUSED(trackId); }

void MainWindow::toggleOrvaneAlbumDownload(int albumIndex) { Q_UNUSED(albumIndex); }

void MainWindow::migrateOrvaneDownloads(const AppSettings& before, const AppSettings& after)
{
    Q_UNUSED(before);
    Q_UNUSED(after);
}
