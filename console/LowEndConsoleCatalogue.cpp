// The console's orvane commands: fetching the catalogue into the library,
// listing it, and downloading and removing tracks.
#include "LowEndConsole.h"

#include "CatalogueDownload.h"
#include "CataloguePages.h"
#include "CatalogueRefresh.h"
#include "CatalogueRequest.h"
#include "CatalogueStore.h"
#include "CatalogueTracks.h"
#include "CommandLexer.h"

#include <QFileInfo>
#include <QNetworkReply>

namespace {

// Carries out the orvane subcommands on the remote tracks held by the library scanner. A fetch
// empties those tracks, reads the catalogue in the background and hands the new ones over; the
// listings number the resulting albums, and play, queue, download and remove turn such a number
// back into tracks. Fetches and downloads finish later through callbacks, so a generation counter
// tells current fetch results from stale ones, and a set of pending URLs keeps one track from
// being downloaded twice at once.
const QByteArray consoleUserAgent = QByteArrayLiteral("tavrin audio player low-end");
const QString localCopyLine = QStringLiteral("playback source: local orvane download");

} // namespace

QList<Track> LowEndConsole::parseCatalogueAlbumPage(const QByteArray& body, const QString& pageUrl,
                                                    const QString& label, int releaseOrder)
{
    return parseOrvaneReleasePage(body, pageUrl, label, releaseOrder);
}

QString LowEndConsole::localCopyPath(const Track& track) const
{
    return orvaneLocalCopy(settings, track);
}

// Returns one entry per input track in the same order, so the play order of a selection is
// unchanged. Each track goes through withLocalCopy together with its local path, which is empty
// when nothing has been downloaded for it.
QList<Track> LowEndConsole::preferLocalCopies(const QList<Track>& tracks) const
{
    QList<Track> result;
    result.reserve(tracks.size());
    for (const Track& track : tracks)
        result.append(withLocalCopy(track, localCopyPath(track), localCopyLine));
    return result;
}

void LowEndConsole::orvaneCommand(const QStringList& args)
{
    if (args.isEmpty()) {
        print(QStringLiteral("orvane: fetch, albums, tracks, play, queue, download, remove, downloaded"));
        print(QStringLiteral("album numbers in orvane commands use the orvane albums list"));
        return;
    }
    // Only the subcommand is lower-cased; the remaining words keep their case and lose the
    // subcommand. For "orvane play 3 all" the rest is "3 all", so the album number is always
    // looked for at index 0.
    const QString sub = args.first().toLower();
    const QStringList rest = args.mid(1);
    if (matchesKeyword(sub, "fetch|scan|refresh")) {
        fetchCatalogue();
    } else if (matchesKeyword(sub, "albums|album|a|ls")) {
        printCatalogueAlbums(rest.join(QLatin1Char(' ')));
    } else if (matchesKeyword(sub, "tracks|track|t")) {
        printCatalogueTracks(rest);
    } else if (matchesKeyword(sub, "play|p")) {
        runCatalogueSelection(rest, QStringLiteral("usage: orvane play album_number [track_numbers|all]"),
                              [this](const QList<Track>& tracks) { playTracks(tracks); });
    } else if (matchesKeyword(sub, "queue|q")) {
        runCatalogueSelection(rest, QStringLiteral("usage: orvane queue album_number [track_numbers|all]"),
                              [this](const QList<Track>& tracks) { queueTracks(tracks); });
    } else if (matchesKeyword(sub, "download|dl|d")) {
        runCatalogueSelection(rest, QStringLiteral("usage: orvane download album_number [track_numbers|all]"),
                              [this](const QList<Track>& tracks) {
                                  // Only the id is passed on. downloadCatalogueTrack looks the
                                  // track up again, so the URL comes from the scanner's entry and
                                  // not from the copy in the selection.
                                  for (const Track& track : tracks)
                                      downloadCatalogueTrack(track.id);
                              });
    } else if (matchesKeyword(sub, "remove|rm|delete")) {
        runCatalogueSelection(rest, QStringLiteral("usage: orvane remove album_number [track_numbers|all]"),
                              [this](const QList<Track>& tracks) {
                                  for (const Track& track : tracks)
                                      removeCatalogueDownload(track.id);
                              });
    } else if (matchesKeyword(sub, "downloaded|local")) {
        // Walks the library, not the download folder: a saved file is listed only while its remote
        // track is loaded, so nothing shows between the start of a fetch and its hand-over.
        bool printed = false;
        for (const Track& track : scanner.tracks()) {
            if (track.remoteSite && !localCopyPath(track).isEmpty()) {
                print(QStringLiteral("%1 - %2").arg(track.title, track.artistText()));
                printed = true;
            }
        }
        if (!printed)
            print(QStringLiteral("no orvane downloads found"));
    } else {
        print(QStringLiteral("usage: orvane fetch|albums|tracks|play|queue|download|remove|downloaded"));
    }
}

void LowEndConsole::fetchCatalogue()
{
    // Each fetch captures its own number by value. If a second fetch raises the counter from 1 to
    // 2, late signals of the first still carry 1, fail the comparison and print nothing.
    const int generation = ++catalogueGeneration;
    printNow(QStringLiteral("fetching orvane ..."));
    // From here until the hand-over the library holds no orvane tracks. The failure handlers below
    // only print, so a failed fetch leaves it that way.
    scanner.setRemoteTracks({});
    // A newer fetch supersedes the older one: its requests end here.
    if (catalogueRefresh) {
        // Cancelled first and deleted through the event loop, so the old object outlives this
        // call. The pointer is then reassigned, and the generation check covers anything the old
        // object still emits.
        catalogueRefresh->cancel();
        catalogueRefresh->deleteLater();
    }
    catalogueRefresh = new CatalogueRefresh(network, consoleUserAgent, false, this);
    connect(catalogueRefresh, &CatalogueRefresh::listingFailed, this, [this, generation] {
        if (generation == catalogueGeneration)
            print(QStringLiteral("orvane fetch failed"));
    });
    connect(catalogueRefresh, &CatalogueRefresh::noReleases, this, [this, generation] {
        if (generation == catalogueGeneration)
            print(QStringLiteral("orvane fetch found no releases"));
    });
    connect(catalogueRefresh, &CatalogueRefresh::finished, this,
            [this, generation](const QList<Track>& tracks, int, int failedReleases) {
                if (generation != catalogueGeneration)
                    return;
                // Tens of thousands of tracks are sorted and grouped off
                // this thread; the lines follow once they are in place. A
                // newer fetch clears the tracks, which drops this hand-over.
                const qsizetype count = tracks.size();
                // The callback runs after this handler may have returned, when the tracks
                // reference can no longer be relied on, so it takes the count and the number of
                // failed releases by value.
                scanner.handOverRemoteTracks(tracks, this, [this, count, failedReleases] {
                    print(QStringLiteral("orvane ready: %1 tracks").arg(count));
                    if (failedReleases > 0)
                        print(catalogueMissingReleasesText(failedReleases));
                    print(QStringLiteral("try: orvane albums, orvane play 1, orvane download 1"));
                });
            });
    // Started only after all three signals are connected, so an outcome reported during the start
    // is not missed.
    catalogueRefresh->start();
}

void LowEndConsole::printCatalogueAlbums(const QString& filter)
{
    const QList<int> indices = remoteAlbumIndices(filter);
    if (indices.isEmpty()) {
        print(QStringLiteral("no orvane albums loaded; use orvane fetch"));
        return;
    }
    // The printed number is the 1-based position in this list, not the library index: with indices
    // 12 and 15, the lines start with 1 and 2 while albumAt gets 12 and 15.
    for (int i = 0; i < indices.size(); ++i) {
        const Album* album = albumAt(indices.at(i));
        // An album counts as downloaded only if it has tracks and each has a local copy. With 9 of
        // 10 saved, the missing one ends the loop and the line says "remote".
        bool downloaded = !album->trackIds.isEmpty();
        for (const int id : album->trackIds) {
            const Track* track = scanner.trackAt(id);
            if (!track || localCopyPath(*track).isEmpty()) {
                downloaded = false;
                break;
            }
        }
        print(QStringLiteral("%1. %2 - %3 (%4) [%5]")
                  .arg(QString::number(i + 1), album->title, album->artistText(),
                       QString::number(album->trackIds.size()),
                       downloaded ? QStringLiteral("downloaded") : QStringLiteral("remote")));
    }
}

void LowEndConsole::printCatalogueTracks(const QStringList& args)
{
    bool ok = false;
    const Album* album = albumAt(resolveRemoteAlbumNumber(args, 0, &ok));
    if (!ok || !album) {
        print(QStringLiteral("usage: orvane tracks album_number [filter]"));
        return;
    }
    // Joins the words after the album number and lower-cases them, as printAlbumTracks expects: "2
    // Live At" gives the filter "live at". With no further words the filter is empty.
    const QString filter = QStringList(args.mid(1)).join(QLatin1Char(' ')).trimmed().toLower();
    print(QStringLiteral("%1 - %2").arg(album->title, album->artistText()));
    printAlbumTracks(*album, filter, [this](const Track& track) {
        return localCopyPath(track).isEmpty() ? QStringLiteral("remote") : QStringLiteral("downloaded");
    });
}

// An unresolved number becomes a null album, for which runAlbumSelection prints the usage line.
// The arguments are passed whole, with the album number still in front of the track selection.
void LowEndConsole::runCatalogueSelection(const QStringList& args, const QString& usage, const TrackAction& action)
{
    bool ok = false;
    const int albumIndex = resolveRemoteAlbumNumber(args, 0, &ok);
    runAlbumSelection(ok ? albumAt(albumIndex) : nullptr, args, usage, action);
}

void LowEndConsole::downloadCatalogueTrack(int trackId)
{
    const Track* track = scanner.trackAt(trackId);
    if (!track || !track->remoteSite || track->path.isEmpty())
        return;
    const QString url = track->path;
    // A copy saved under the name downloads had before counts too: no
    // second copy is made beside it.
    if (!orvaneExistingDownload(settings, url).isEmpty() || pendingCatalogueDownloads.contains(url))
        return;
    const QString target = orvaneDownloadPath(settings, url);
    // Marked as pending before the start, so the finish callback finds the entry to remove however
    // early it runs, and the same track selected twice starts one download.
    pendingCatalogueDownloads.insert(url);
    print(QStringLiteral("downloading: %1").arg(track->title));
    // The callback holds copies of the URL and target, not the track pointer, because a later
    // fetch may replace the library's tracks while the download runs.
    const bool started = startCatalogueDownload(network, url, target, consoleUserAgent, this,
                                                [this, url, target](bool ok) { finishCatalogueDownload(ok, url, target); });
    if (!started) {
        // A URL left in the set would make later requests for this track return silently, so a
        // failed start clears it as well.
        pendingCatalogueDownloads.remove(url);
        print(QStringLiteral("download save failed: %1").arg(target));
    }
}

void LowEndConsole::finishCatalogueDownload(bool ok, const QString& url, const QString& target)
{
    // Cleared on success and failure alike, so a failed download can be requested again.
    pendingCatalogueDownloads.remove(url);
    if (ok)
        print(QStringLiteral("downloaded: %1").arg(QFileInfo(target).fileName()));
    else
        print(QStringLiteral("download failed: %1").arg(url));
}

// Deletes local copies only. The track stays in the library and is listed as remote again once no
// copy is found.
void LowEndConsole::removeCatalogueDownload(int trackId)
{
    const Track* track = scanner.trackAt(trackId);
    if (!track || !track->remoteSite)
        return;
    if (removeOrvaneDownloads(settings, *track))
        print(QStringLiteral("removed: %1").arg(track->title));
    else
        print(QStringLiteral("not downloaded: %1").arg(track->title));
}
