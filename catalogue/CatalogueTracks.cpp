// Release pages to library tracks, and the merge of one refresh's pages.
#include "CatalogueTracks.h"
#include "SettingsStore.h"

#include "CataloguePages.h"
#include "CatalogueStore.h"
#include "LibraryScanner.h"

#include <QHash>
#include <QUrl>

#include <algorithm>

namespace {

// The text after the last "/" (all of it without one).
QString lastSegment(const QString& path)
{
    // With no "/" lastIndexOf gives -1, so the cut starts at 0; a path ending in "/" gives an
    // empty name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QList<Track> parseOrvaneReleasePage(const QByteArray& body, const QString& releaseUrl,
                                    const QString& linkTitle, int releaseOrder)
{
    const CatalogueRelease release = parseCatalogueReleasePage(body, releaseUrl, linkTitle);
    QList<Track> tracks;
    tracks.reserve(release.tracks.size());
    SettingsStore& store = SettingsStore::instance();
    for (const CatalogueReleaseTrack& entry : release.tracks) {
        Track track;
        // Numbers the tracks within this page only, so ids repeat between pages until
        // mergeOrvaneTracks sets them anew.
        track.id = int(tracks.size());
        track.discNo = 0;
        track.trackNo = int(entry.number);
        // A missing or unreadable cache entry converts to 0, and a negative one is raised to 0.
        track.durationMs = qMax<qint64>(0, store.value(orvaneDurationKey(entry.path), 0).toLongLong());
        track.album = release.album;
        track.albumArtist = release.artist;
        track.artists = QStringList{release.artist};
        track.title = entry.title;
        track.path = entry.path;
        track.coverPath = release.coverPath;
        // The zero padding makes text order follow the listing: 42 gives "orvane-000042", which
        // sorts before "orvane-000100". This holds up to 999999.
        track.releaseDate = QStringLiteral("orvane-%1").arg(releaseOrder, 6, 10, QLatin1Char('0'));
        track.releaseOrder = releaseOrder;
        track.metadataComplete = true;
        track.remoteSite = true;
        track.cdTrack = false;
        track.metadata = QStringList{QStringLiteral("source: orvane"), QStringLiteral("release page: ") + releaseUrl,
                                     QStringLiteral("audio: ") + entry.path};
        for (const QString& alternate : entry.alternates)
            track.metadata.append(orvaneAlternatePrefix + alternate);
        if (!release.coverPath.isEmpty())
            track.metadata.append(QStringLiteral("cover: ") + release.coverPath);
        tracks.append(track);
    }
    return tracks;
}

QString orvaneCatalogueKey(const Track& track)
{
    // Taking only the decoded path drops the query and percent-encoding, so
    // ".../01%20intro.mp3?x=1" and ".../01 intro.flac" both end as "01 intro".
    const QString decoded = QUrl(track.path, QUrl::TolerantMode).path(QUrl::FullyDecoded);
    const QString name = lastSegment(decoded);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // Cuts at the last dot only: "01.intro.mp3" keeps "01.intro".
    const QString base = dot < 0 ? name : name.left(dot);
    // Keeps neighbouring fields apart: without it, artist "ab" with album "c" would give the same
    // key as "a" with "bc".
    const QChar separator(0x1f);
    return track.albumArtist.toCaseFolded() + separator + track.album.toCaseFolded() + separator
        + QString::number(uint(track.trackNo)) + separator + base.toCaseFolded();
}

QList<Track> mergeOrvaneTracks(const QList<Track>& accumulated)
{
    // Maps each key to an index shared by kept and scores. Both must grow together and stay
    // unsorted until the loop ends, or the indexes would point at other tracks.
    QHash<QString, qsizetype> keptByKey;
    QList<Track> kept;
    QList<int> scores;
    for (const Track& track : accumulated) {
        const QString key = orvaneCatalogueKey(track);
        const int score = formatScore(track.path);
        const auto found = keptByKey.constFind(key);
        if (found == keptByKey.constEnd()) {
            keptByKey.insert(key, kept.size());
            kept.append(track);
            scores.append(score);
        } else if (score > scores.at(*found)) {
            // The whole track is replaced, release order and info lines included, so the winner
            // sorts by its own page.
            kept[*found] = track;
            scores[*found] = score;
        }
    }
    std::sort(kept.begin(), kept.end(), [](const Track& a, const Track& b) {
        if (a.releaseOrder != b.releaseOrder)
            return a.releaseOrder < b.releaseOrder;
        if (a.album != b.album)
            return a.album < b.album;
        // Read as unsigned, as in the key, a number stored as a negative int sorts after the small
        // ones.
        if (a.trackNo != b.trackNo)
            return uint(a.trackNo) < uint(b.trackNo);
        return a.title < b.title;
    });
    for (qsizetype i = 0; i < kept.size(); ++i)
        kept[i].id = int(i);
    return kept;
}
