// The window's remote catalogue: the refresh that scrapes the catalogue into
// the library, downloads and their deletion, the cover caches, lengths of
// downloaded copies and the substitution of a copy for a remote track.
#include "MainWindow.h"

#include "CatalogueDownload.h"
#include "CataloguePages.h"
#include "CatalogueRefresh.h"
#include "CatalogueRequest.h"
#include "CatalogueStore.h"
#include "CatalogueTracks.h"
#include "ListWidgets.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QNetworkReply>
#include <QSaveFile>

namespace {

const QByteArray windowUserAgent = QByteArrayLiteral("tavrin audio player");

// No format is named, so the reader works it out from the bytes. An empty or undecodable body
// gives a null image, and the reply handlers use that as their one test for a failed fetch.
QImage imageFrom(const QByteArray& body)
{
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}

// Writes `data` to `path` whole or not at all.
bool saveWhole(const QString& path, const QByteArray& data)
{
    // QSaveFile writes to a temporary file and puts it in place only at commit. A failed open or a
    // short write stops the chain before that, and an older file at the path stays as it was.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
}

bool saveImageWhole(const QString& path, const QImage& image)
{
    QSaveFile file(path);
    // Saving to a device gives QImage no file name to take the format from, so the suffix of the
    // path is passed: "x.png" gives "png".
    const QByteArray format = QFileInfo(path).suffix().toLatin1();
    return file.open(QIODevice::WriteOnly) && image.save(&file, format.constData()) && file.commit();
}

} // namespace

void MainWindow::refreshOrvaneCatalogue()
{
    // Each refresh takes the next number and its callbacks keep it. If refresh 4 is still running
    // when 5 begins, whatever 4 reports finds the counter at 5 and is ignored, so it can neither
    // publish tracks nor end the busy state of 5.
    const int generation = ++orvaneRequestGeneration;
    setFetching(true);
    // Cleared while the listing loads; with nothing to clear, no regrouping
    // and no refill.
    if (!scanner.remoteTracks().isEmpty())
        scanner.setRemoteTracks({});
    // A newer refresh owns the view: the older one's requests end here.
    if (orvaneRefresh) {
        // Cancelled at once but deleted later, so a refresh begun from one of the old object's own
        // signals does not destroy the sender while it is still running.
        orvaneRefresh->cancel();
        orvaneRefresh->deleteLater();
    }
    orvaneRefresh = new CatalogueRefresh(network, windowUserAgent, true, this);
    // Another view chosen meanwhile raises the generation: no more pages.
    orvaneRefresh->setWanted([this, generation] { return generation == orvaneRequestGeneration; });
    connect(orvaneRefresh, &CatalogueRefresh::listingFailed, this, [this, generation] {
        if (generation == orvaneRequestGeneration)
            setFetching(false);
    });
    connect(orvaneRefresh, &CatalogueRefresh::noReleases, this, [this, generation] {
        if (generation != orvaneRequestGeneration)
            return;
        scanner.setRemoteTracks({});
        setFetching(false);
    });
    connect(orvaneRefresh, &CatalogueRefresh::finished, this,
            [this, generation](const QList<Track>& tracks, int, int failedReleases) {
                if (generation == orvaneRequestGeneration)
                    publishOrvaneCatalogue(tracks, failedReleases);
            });
    // Started only after the connections are made, so no signal can be missed, even one sent from
    // within start.
    orvaneRefresh->start();
}

void MainWindow::publishOrvaneCatalogue(const QList<Track>& tracks, int failedReleases)
{
    scanner.setRemoteTracks(tracks);
    // While covers are still being fetched the busy state stays; their reply handlers end in
    // hideFetchingWhenIdle, which clears it once nothing is pending.
    if (pendingCoverUrls.isEmpty())
        setFetching(false);
    if (failedReleases > 0)
        showToast(this, catalogueMissingReleasesText(failedReleases));
}

Track MainWindow::preferLocalCopy(const Track& track) const
{
    return withLocalCopy(track, localPathForRemoteTrack(track), QStringLiteral("remote source: ") + track.path);
}

// Tries the cheapest source first: the track's own length, then the cached one, then measuring the
// downloaded copy. 0 means unknown; a local track without a length gets it at once, since only
// remote tracks are cached and measured here.
qint64 MainWindow::trackDurationMs(const Track& track)
{
    if (track.durationMs > 0)
        return track.durationMs;
    if (!track.remoteSite || track.path.isEmpty())
        return 0;
    const qint64 cached = cachedOrvaneDuration(track.path);
    if (cached > 0)
        return cached;
    const QString local = localPathForRemoteTrack(track);
    if (local.isEmpty() || measuredCopies.contains(local))
        return 0;
    // Noted before measuring and whatever the result, so a copy whose length cannot be read is not
    // opened again on each call. A good result is stored under the remote address and found in the
    // cache next time.
    measuredCopies.insert(local);
    const qint64 ms = measureAudioDurationMs(local);
    saveCachedDuration(track.path, ms);
    return ms;
}

bool MainWindow::isInLibraryFolders(const Track& track) const
{
    return settings && ::isInLibraryFolders(track, settings->folders);
}

QString MainWindow::localPathForRemoteTrack(const Track& track) const
{
    return settings ? orvaneLocalCopy(*settings, track) : QString();
}

bool MainWindow::isTrackDownloaded(const Track& track) const
{
    return !localPathForRemoteTrack(track).isEmpty();
}

bool MainWindow::isAlbumDownloaded(const Album& album) const
{
    // An album without tracks must not count as downloaded, which the loop below would otherwise
    // conclude from having nothing to object to.
    if (!album.hasRemote || album.trackIds.isEmpty())
        return false;
    for (const int id : album.trackIds) {
        const Track* track = scanner.trackAt(id);
        if (!track || !isTrackDownloaded(*track))
            return false;
    }
    return true;
}

QString MainWindow::orvaneDownloadDir() const
{
    return ::orvaneDownloadDir(settings ? *settings : AppSettings());
}

QString MainWindow::orvaneDownloadPath(const QString& url) const
{
    return ::orvaneDownloadPath(settings ? *settings : AppSettings(), url);
}

QString MainWindow::orvaneCoverCachePath(const QString& coverUrl) const
{
    // The leading :: picks the free function; without it the method would call itself without end.
    return ::orvaneCoverCachePath(coverUrl);
}

QString MainWindow::orvaneThumbCachePath(const QString& coverUrl) const
{
    return ::orvaneThumbCachePath(coverUrl);
}

void MainWindow::hideFetchingWhenIdle()
{
    // Both sets must be empty, so a caller has to take its own address out first or the busy state
    // would outlast the last request.
    if (pendingDownloadUrls.isEmpty() && pendingCoverUrls.isEmpty())
        setFetching(false);
}

void MainWindow::requestCover(const QString& coverUrl)
{
    if (coverUrl.isEmpty() || pendingCoverUrls.contains(coverUrl))
        return;
    // Entered before the request goes out, so further calls for the same cover are turned away
    // until the reply arrives. The handler removes it even after a failure, which lets the cover
    // be asked for again.
    pendingCoverUrls.insert(coverUrl);
    QNetworkReply* reply = sendCatalogueRequest(network, coverUrl, windowUserAgent, CatalogueResource::Image);
    connect(reply, &QNetworkReply::finished, this, [this, reply, coverUrl] { handleThumbnailReply(reply, coverUrl); });
}

void MainWindow::handleThumbnailReply(QNetworkReply* reply, const QString& coverUrl)
{
    pendingCoverUrls.remove(coverUrl);
    const QByteArray body = readCatalogueAnswer(reply);
    reply->deleteLater();
    const QImage image = imageFrom(body);
    if (image.isNull()) {
        hideFetchingWhenIdle();
        return;
    }
    // Four times the list's cover size, held between 96 and 256: a size of 30 gives 120, 16 gives
    // 96 and 96 gives 256.
    const int side = qMax(96, qMin(256, 4 * (settings ? settings->albumCoverSize : 30)));
    // Expanding makes the shorter edge fit the side and lets the longer one run over: 600 by 300
    // at side 120 becomes 240 by 120. Nothing is cropped here.
    const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    saveImageWhole(orvaneThumbCachePath(coverUrl), scaled);
    // The reply may come after the player has moved on, so the shown cover changes only if the
    // current track still has this address.
    if (engine.currentTrack().coverPath == coverUrl) {
        currentCover = QPixmap::fromImage(scaled);
        updateNowPlaying();
    }
    if (albumList) {
        albumList->setProperty("visibleAlbumIconSignature", QString());
        loadVisibleAlbumIcons();
    }
    hideFetchingWhenIdle();
}

void MainWindow::showFullSizeCover(const QString& coverUrl)
{
    if (coverUrl.isEmpty()) {
        showCoverPopup();
        return;
    }
    const QString cached = orvaneCoverCachePath(coverUrl);
    if (QFileInfo::exists(cached)) {
        // A cached file that does not load leaves currentCover as it was, and the popup opens with
        // that.
        const QPixmap pixmap(cached);
        if (!pixmap.isNull())
            currentCover = pixmap;
        showCoverPopup();
        return;
    }
    setFetching(true);
    pendingCoverUrls.insert(coverUrl);
    QNetworkReply* reply = sendCatalogueRequest(network, coverUrl, windowUserAgent, CatalogueResource::Image);
    connect(reply, &QNetworkReply::finished, this, [this, reply, coverUrl] { handleFullSizeCoverReply(reply, coverUrl); });
}

void MainWindow::handleFullSizeCoverReply(QNetworkReply* reply, const QString& coverUrl)
{
    pendingCoverUrls.remove(coverUrl);
    const QByteArray body = readCatalogueAnswer(reply);
    reply->deleteLater();
    // Only a picture is cached: an error page or a failed request leaves the
    // cache empty, so the next attempt asks again.
    const QImage image = imageFrom(body);
    if (!image.isNull()) {
        saveWhole(orvaneCoverCachePath(coverUrl), body);
        currentCover = QPixmap::fromImage(image);
    }
    hideFetchingWhenIdle();
    // Opens after a failed fetch too, with the cover held until now, so the click always gets an
    // answer.
    showCoverPopup();
}

void MainWindow::handleAlbumCoverReply(QNetworkReply* reply, const QString& coverUrl)
{
    pendingCoverUrls.remove(coverUrl);
    const QByteArray body = readCatalogueAnswer(reply);
    reply->deleteLater();
    // The decoded image serves only as a check; the bytes are stored as received. Unlike the
    // full-size handler this one leaves currentCover alone, since the album need not be the one
    // playing.
    if (!imageFrom(body).isNull())
        saveWhole(orvaneCoverCachePath(coverUrl), body);
    if (albumList) {
        albumList->setProperty("visibleAlbumIconSignature", QString());
        loadVisibleAlbumIcons();
    }
    hideFetchingWhenIdle();
}

void MainWindow::downloadOrvaneTrack(int trackId, bool showBusy)
{
    const Track* track = scanner.trackAt(trackId);
    if (!track || !track->remoteSite || track->path.isEmpty() || !settings)
        return;
    const QString url = track->path;
    // A copy saved under the name downloads had before counts too: no
    // second copy is made beside it.
    if (!orvaneExistingDownload(*settings, url).isEmpty() || pendingDownloadUrls.contains(url)) {
        // Nothing is fetched, but the button may still show an older state, so a layout pass is
        // asked for.
        scheduleOrvaneButtonLayout();
        return;
    }
    const QString target = orvaneDownloadPath(url);
    // Marked before the start, so a second click is turned away and finishOrvaneDownload finds the
    // entry to remove. If the start fails, the branch below takes the mark back.
    pendingDownloadUrls.insert(url);
    if (showBusy)
        setFetching(true);
    const bool started = startCatalogueDownload(network, url, target, windowUserAgent, this,
                                                [this, url, target](bool ok) { finishOrvaneDownload(ok, url, target); });
    if (!started) {
        pendingDownloadUrls.remove(url);
        scheduleOrvaneButtonLayout();
        hideFetchingWhenIdle();
    }
}

void MainWindow::finishOrvaneDownload(bool ok, const QString& url, const QString& target)
{
    pendingDownloadUrls.remove(url);
    if (ok)
        measureDurationInBackground(url, target, this);
    // Needed after a failure as well as a success, since the button takes its text from whether a
    // copy is there now.
    scheduleOrvaneButtonLayout();
    hideFetchingWhenIdle();
}

void MainWindow::downloadOrvaneAlbum(int albumIndex)
{
    const QList<Album>& albums = scanner.albums();
    if (albumIndex < 0 || albumIndex >= albums.size() || !albums.at(albumIndex).hasRemote)
        return;
    // A copy, so the loop and the cover request do not depend on the scanner's list staying
    // unchanged meanwhile.
    const Album album = albums.at(albumIndex);
    setFetching(true);
    for (const int id : album.trackIds)
        downloadOrvaneTrack(id, false);
    if (!album.coverPath.isEmpty() && !QFileInfo::exists(orvaneCoverCachePath(album.coverPath))) {
        const QString coverUrl = album.coverPath;
        pendingCoverUrls.insert(coverUrl);
        QNetworkReply* reply = sendCatalogueRequest(network, coverUrl, windowUserAgent, CatalogueResource::Image);
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, coverUrl] { handleAlbumCoverReply(reply, coverUrl); });
    }
    scheduleOrvaneButtonLayout();
    // If every track and the cover were already there, nothing has become pending and the busy
    // state set above ends here.
    hideFetchingWhenIdle();
}

void MainWindow::deleteDownloadedTrack(int trackId)
{
    const Track* track = scanner.trackAt(trackId);
    if (!track || !track->remoteSite || !settings)
        return;
    removeOrvaneDownloads(*settings, *track);
    scheduleOrvaneButtonLayout();
}

void MainWindow::toggleOrvaneTrackDownload(int trackId)
{
    const Track* track = scanner.trackAt(trackId);
    if (!track || !track->remoteSite)
        return;
    if (isTrackDownloaded(*track))
        deleteDownloadedTrack(trackId);
    else
        downloadOrvaneTrack(trackId, true);
}

void MainWindow::toggleOrvaneAlbumDownload(int albumIndex)
{
    const QList<Album>& albums = scanner.albums();
    if (albumIndex < 0 || albumIndex >= albums.size())
        return;
    const Album album = albums.at(albumIndex);
    // Only a complete album is removed. With 9 of 10 tracks present the click downloads instead,
    // and downloadOrvaneTrack passes over the 9.
    if (isAlbumDownloaded(album)) {
        for (const int id : album.trackIds)
            deleteDownloadedTrack(id);
        if (!album.coverPath.isEmpty())
            QFile::remove(orvaneCoverCachePath(album.coverPath));
        scheduleOrvaneButtonLayout();
        return;
    }
    downloadOrvaneAlbum(albumIndex);
}

void MainWindow::migrateOrvaneDownloads(const AppSettings& before, const AppSettings& after)
{
    ::migrateOrvaneDownloads(before, after);
}
