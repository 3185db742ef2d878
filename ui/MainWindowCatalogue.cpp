// The window's remote catalogue: the refresh that scrapes the catalogue into
// the library, downloads and their deletion, the cover caches, lengths of
// downloaded copies and the substitution of a copy for a remote track.
#include "MainWindow.h"

#include "CatalogueDownload.h"
#include "CataloguePages.h"
#include "CatalogueParseTask.h"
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
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
}

bool saveImageWhole(const QString& path, const QImage& image)
{
    QSaveFile file(path);
    const QByteArray format = QFileInfo(path).suffix().toLatin1();
    return file.open(QIODevice::WriteOnly) && image.save(&file, format.constData()) && file.commit();
}

} // namespace

void MainWindow::refreshOrvaneCatalogue()
{
    const int generation = ++orvaneRequestGeneration;
    setFetching(true);
    // Cleared while the listing loads; with nothing to clear, no regrouping
    // and no refill.
    if (!scanner.remoteTracks().isEmpty())
        scanner.setRemoteTracks({});
    QNetworkReply* reply = sendCatalogueRequest(network, catalogueSiteOrigin() + QStringLiteral("/audio"),
                                                windowUserAgent, CatalogueResource::Page);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, generation] { handleOrvaneListingReply(reply, generation); });
}

void MainWindow::handleOrvaneListingReply(QNetworkReply* reply, int generation)
{
    const QByteArray body = readCatalogueAnswer(reply);
    reply->deleteLater();
    if (generation != orvaneRequestGeneration)
        return;
    if (body.isEmpty()) {
        setFetching(false);
        return;
    }
    // The listing is parsed on a worker thread; a refresh that started in
    // the meantime owns the view when it is done.
    runCatalogueParse(
        this, [body] { return parseCatalogueListing(QString::fromUtf8(body)); },
        [this, generation](const QList<CatalogueReleaseLink>& links) {
            if (generation == orvaneRequestGeneration)
                requestOrvaneReleases(links, generation);
        });
}

void MainWindow::requestOrvaneReleases(const QList<CatalogueReleaseLink>& links, int generation)
{
    if (links.isEmpty()) {
        scanner.setRemoteTracks({});
        setFetching(false);
        return;
    }
    auto remaining = std::make_shared<int>(int(links.size()));
    auto accumulator = std::make_shared<QList<Track>>();
    for (int i = 0; i < links.size(); ++i) {
        const CatalogueReleaseLink link = links.at(i);
        QNetworkReply* page = sendCatalogueRequest(network, link.url, windowUserAgent, CatalogueResource::Page);
        connect(page, &QNetworkReply::finished, this, [=] {
            handleOrvaneReleaseReply(page, link.url, link.label, i, generation, remaining, accumulator);
        });
    }
}

void MainWindow::handleOrvaneReleaseReply(QNetworkReply* reply, const QString& releaseUrl, const QString& linkTitle,
                                          int linkIndex, int generation, const std::shared_ptr<int>& remaining,
                                          const std::shared_ptr<QList<Track>>& accumulator)
{
    OrvanePage page;
    page.body = readCatalogueAnswer(reply);
    reply->deleteLater();
    page.releaseUrl = releaseUrl;
    page.linkTitle = linkTitle;
    page.linkIndex = linkIndex;
    page.generation = generation;
    page.remaining = remaining;
    page.accumulator = accumulator;
    orvanePagesToParse.append(page);
    if (!orvaneParseTimer.isActive()) {
        // A timer rather than a queued call: queued calls posted in a burst
        // all run in one pass, timers give way to the rest of the window.
        orvaneParseTimer.setSingleShot(true);
        orvaneParseTimer.setInterval(0);
        connect(&orvaneParseTimer, &QTimer::timeout, this, &MainWindow::parseNextOrvanePage, Qt::UniqueConnection);
        orvaneParseTimer.start();
    }
}

void MainWindow::parseNextOrvanePage()
{
    if (orvanePagesToParse.isEmpty() || orvaneParseRunning)
        return;
    OrvanePage page = orvanePagesToParse.takeFirst();
    const bool current = page.generation == orvaneRequestGeneration;
    if (page.publish) {
        if (current) {
            scanner.setRemoteTracks(*page.accumulator);
            if (pendingCoverUrls.isEmpty())
                setFetching(false);
        }
    } else if (current && !page.body.isEmpty()) {
        // Parsed on a worker thread, one page at a time, so pages still
        // join the accumulator in the order they arrived.
        orvaneParseRunning = true;
        const QByteArray body = page.body;
        page.body.clear();
        runCatalogueParse(
            this,
            [body, releaseUrl = page.releaseUrl, linkTitle = page.linkTitle, order = page.linkIndex + 1] {
                return parseOrvaneReleasePage(body, releaseUrl, linkTitle, order);
            },
            [this, page](const QList<Track>& tracks) {
                orvaneParseRunning = false;
                finishOrvanePage(page, tracks);
            });
        return;
    } else {
        finishOrvanePage(page, {});
        return;
    }
    if (!orvanePagesToParse.isEmpty())
        orvaneParseTimer.start();
}

void MainWindow::finishOrvanePage(OrvanePage page, const QList<Track>& tracks)
{
    // A refresh that started while the page was parsed makes it stale: it
    // still counts down its own counter but adds nothing.
    const bool current = page.generation == orvaneRequestGeneration;
    if (current)
        page.accumulator->append(tracks);
    // After the last page: merge on the worker too (a refresh may hold many
    // thousands of tracks), then hand over to the library at the next turn.
    if (--*page.remaining == 0 && current) {
        orvaneParseRunning = true;
        runCatalogueParse(
            this, [tracks = *page.accumulator] { return mergeOrvaneTracks(tracks); },
            [this, page](const QList<Track>& merged) mutable {
                orvaneParseRunning = false;
                *page.accumulator = merged;
                page.publish = true;
                orvanePagesToParse.prepend(page);
                orvaneParseTimer.start();
            });
        return;
    }
    if (!orvanePagesToParse.isEmpty())
        orvaneParseTimer.start();
}

Track MainWindow::preferLocalCopy(const Track& track) const
{
    return withLocalCopy(track, localPathForRemoteTrack(track), QStringLiteral("remote source: ") + track.path);
}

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
    return ::orvaneCoverCachePath(coverUrl);
}

QString MainWindow::orvaneThumbCachePath(const QString& coverUrl) const
{
    return ::orvaneThumbCachePath(coverUrl);
}

void MainWindow::hideFetchingWhenIdle()
{
    if (pendingDownloadUrls.isEmpty() && pendingCoverUrls.isEmpty())
        setFetching(false);
}

void MainWindow::requestCover(const QString& coverUrl)
{
    if (coverUrl.isEmpty() || pendingCoverUrls.contains(coverUrl))
        return;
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
    const int side = qMax(96, qMin(256, 4 * (settings ? settings->albumCoverSize : 30)));
    const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    saveImageWhole(orvaneThumbCachePath(coverUrl), scaled);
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
    showCoverPopup();
}

void MainWindow::handleAlbumCoverReply(QNetworkReply* reply, const QString& coverUrl)
{
    pendingCoverUrls.remove(coverUrl);
    const QByteArray body = readCatalogueAnswer(reply);
    reply->deleteLater();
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
    const QString target = orvaneDownloadPath(url);
    if (QFileInfo::exists(target) || pendingDownloadUrls.contains(url)) {
        scheduleOrvaneButtonLayout();
        return;
    }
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
    scheduleOrvaneButtonLayout();
    hideFetchingWhenIdle();
}

void MainWindow::downloadOrvaneAlbum(int albumIndex)
{
    const QList<Album>& albums = scanner.albums();
    if (albumIndex < 0 || albumIndex >= albums.size() || !albums.at(albumIndex).hasRemote)
        return;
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
