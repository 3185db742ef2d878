#include "LibraryScanner.h"

#include "ScanCache.h"
#include "TagReader.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QUrl>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <numeric>

namespace {

const QChar kSeparator(0x1F);

// One supported file found by the folder walk.
struct ScanEntry
{
    QString path;     // full path, the scan cache's key
    QString identity; // canonical path, deciding whether two entries are one file
    QFileInfo info;
    bool repeat = false; // an earlier entry has the same identity
};

// What the pool hands back for one entry: the track and whether it came from
// the scan cache (a fresh read still has to be stored there).
struct ScanResult
{
    Track track;
    bool cached = false;
};

// Two paths name one file on Linux only when they are equal; Windows file
// names ignore case.
QString pathIdentity(const QString& path)
{
#ifdef Q_OS_WIN
    return path.toCaseFolded();
#else
    return path;
#endif
}

QList<ScanEntry> walkFolders(const QStringList& folders)
{
    QList<ScanEntry> entries;
    QHash<QString, int> firstByIdentity;
    for (const QString& folder : folders) {
        const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
        QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!isSupportedAudioFile(path))
                continue;
            ScanEntry entry;
            entry.path = path;
            entry.info = it.fileInfo();
            const QString canonical = entry.info.canonicalFilePath();
            entry.identity = pathIdentity(canonical.isEmpty() ? path : canonical);
            const auto found = firstByIdentity.constFind(entry.identity);
            if (found != firstByIdentity.constEnd())
                entry.repeat = true;
            else
                firstByIdentity.insert(entry.identity, int(entries.size()));
            entries.append(std::move(entry));
        }
    }
    return entries;
}

bool lessUnsigned(int a, int b)
{
    return uint(a) < uint(b);
}

bool albumTrackLess(const Track& a, const Track& b)
{
    if (a.discNo != b.discNo)
        return lessUnsigned(a.discNo, b.discNo);
    if (a.trackNo != b.trackNo)
        return lessUnsigned(a.trackNo, b.trackNo);
    return QString::localeAwareCompare(a.title, b.title) < 0;
}

bool remoteTrackLess(const Track& a, const Track& b)
{
    if (a.releaseOrder != b.releaseOrder)
        return a.releaseOrder < b.releaseOrder;
    if (a.album != b.album)
        return a.album < b.album;
    if (a.trackNo != b.trackNo)
        return lessUnsigned(a.trackNo, b.trackNo);
    if (a.title != b.title)
        return a.title < b.title;
    return a.path < b.path;
}

bool cdTrackLess(const Track& a, const Track& b)
{
    if (a.album != b.album)
        return a.album < b.album;
    if (a.discNo != b.discNo)
        return lessUnsigned(a.discNo, b.discNo);
    if (a.trackNo != b.trackNo)
        return lessUnsigned(a.trackNo, b.trackNo);
    if (a.title != b.title)
        return a.title < b.title;
    return a.path < b.path;
}

// The case-folded file name of a catalogue URL without its suffix and
// leading track number, so "03 - Song.mp3" and "Song.flac" compare equal.
QString remoteBaseName(const QString& path)
{
    static const QRegularExpression leadingNumber(QStringLiteral("^\\d+\\s*[-._ ]*"));
    const QString decoded = QUrl(path, QUrl::TolerantMode).path(QUrl::FullyDecoded);
    const QString name = decoded.mid(decoded.lastIndexOf(QLatin1Char('/')) + 1);
    QString base = QFileInfo(name).completeBaseName().toCaseFolded();
    base.remove(leadingNumber);
    return base.simplified();
}

QString foldedQuery(const QString& query)
{
    return query.simplified().toCaseFolded();
}

} // namespace

QString albumKey(const Track& track)
{
    if (track.cdTrack) {
        return QStringLiteral("cd") + kSeparator + track.albumArtist.toCaseFolded() + kSeparator
            + track.album.toCaseFolded();
    }
    if (track.remoteSite) {
        return QStringLiteral("remote") + kSeparator + QString::number(track.releaseOrder) + kSeparator
            + track.album.toCaseFolded();
    }
    return QStringLiteral("local") + kSeparator + track.albumArtist.toCaseFolded() + kSeparator
        + track.album.toCaseFolded();
}

int formatScore(const QString& pathOrUrl)
{
    const QString decoded = QUrl(pathOrUrl, QUrl::TolerantMode).path(QUrl::FullyDecoded);
    const QString name = decoded.mid(decoded.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return 0;
    const QString suffix = name.mid(dot + 1).toLower();
    static const QHash<QString, int> scores{
        {QStringLiteral("flac"), 90}, {QStringLiteral("wav"), 80}, {QStringLiteral("alac"), 75},
        {QStringLiteral("m4a"), 70},  {QStringLiteral("opus"), 65}, {QStringLiteral("oga"), 60},
        {QStringLiteral("ogg"), 60},  {QStringLiteral("aac"), 55},  {QStringLiteral("mp3"), 50},
        {QStringLiteral("mp2"), 40}};
    return scores.value(suffix, 0);
}

LibraryScanner::LibraryScanner(QObject* parent)
    : QObject(parent)
{
    static const int registered = qRegisterMetaType<Track>("Track");
    Q_UNUSED(registered);
}

void LibraryScanner::setIncludeIncomplete(bool include)
{
    m_includeIncomplete = include;
}

const Track* LibraryScanner::trackAt(int id) const
{
    if (id < 0 || id >= m_tracks.size())
        return nullptr;
    return &m_tracks.at(id);
}

void LibraryScanner::scan(const QStringList& folders)
{
    m_tracks.clear();
    m_albums.clear();

    const QList<ScanEntry> entries = walkFolders(folders);

    // The settings store stays on this thread: fetch every first entry's
    // cached bytes here, then decode them, or read the file when they are
    // missing or stale, on the pool.
    QSettings settings;
    QList<int> firstIndices;
    QList<QByteArray> cached;
    firstIndices.reserve(entries.size());
    cached.reserve(entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).repeat)
            continue;
        firstIndices.append(i);
        cached.append(cachedTrackData(settings, entries.at(i).path));
    }

    const auto load = [&entries, &cached, &firstIndices](int k) {
        const ScanEntry& entry = entries.at(firstIndices.at(k));
        ScanResult result;
        result.cached = decodeCachedTrack(cached.at(k), entry.path, entry.info, -1, result.track);
        if (!result.cached)
            result.track = readTrackTags(entry.path, entry.info, -1);
        return result;
    };
    QList<int> order(firstIndices.size());
    std::iota(order.begin(), order.end(), 0);
    QFuture<ScanResult> results = QtConcurrent::mapped(order, std::function<ScanResult(int)>(load));

    QSet<QString> kept;
    kept.reserve(entries.size());
    m_tracks.reserve(entries.size() + m_remoteTracks.size() + m_cdTracks.size());
    int next = 0;
    for (const ScanEntry& entry : entries) {
        Track track;
        if (!entry.repeat) {
            // Results arrive in entry order; taking each as soon as it is
            // ready lets the cache writes overlap the remaining reads.
            ScanResult result = results.resultAt(next++);
            if (!result.cached)
                saveCachedTrack(settings, entry.info, result.track);
            track = std::move(result.track);
        } else {
            // Another path to a file seen earlier: read again only when the
            // earlier one was not listed.
            if (kept.contains(entry.identity))
                continue;
            if (!loadCachedTrack(settings, entry.path, entry.info, -1, track)) {
                track = readTrackTags(entry.path, entry.info, -1);
                saveCachedTrack(settings, entry.info, track);
            }
        }
        if (!m_includeIncomplete && !track.metadataComplete)
            continue;
        if (kept.contains(entry.identity))
            continue;
        kept.insert(entry.identity);
        track.id = int(m_tracks.size());
        m_tracks.append(std::move(track));
    }
    results.waitForFinished();

    appendExtraTracks();
    rebuildAlbums();
    emit scanFinished();
}

void LibraryScanner::appendExtraTracks()
{
    for (const Track& remote : std::as_const(m_remoteTracks)) {
        Track track = remote;
        track.id = int(m_tracks.size());
        track.remoteSite = true;
        track.cdTrack = false;
        m_tracks.append(std::move(track));
    }
    for (const Track& cd : std::as_const(m_cdTracks)) {
        Track track = cd;
        track.id = int(m_tracks.size());
        track.remoteSite = false;
        track.cdTrack = true;
        m_tracks.append(std::move(track));
    }
}

void LibraryScanner::rebuild()
{
    QList<Track> local;
    local.reserve(m_tracks.size() + m_remoteTracks.size() + m_cdTracks.size());
    for (const Track& track : std::as_const(m_tracks)) {
        if (track.remoteSite || track.cdTrack)
            continue;
        local.append(track);
        local.last().id = int(local.size()) - 1;
    }
    m_tracks = std::move(local);
    appendExtraTracks();
    rebuildAlbums();
    emit scanFinished();
}

void LibraryScanner::rebuildAlbums()
{
    m_albums.clear();
    QHash<QString, int> albumByKey;
    albumByKey.reserve(m_tracks.size());
    for (const Track& track : std::as_const(m_tracks)) {
        const QString key = albumKey(track);
        auto found = albumByKey.constFind(key);
        int index;
        if (found == albumByKey.constEnd()) {
            index = int(m_albums.size());
            albumByKey.insert(key, index);
            Album album;
            album.key = key;
            album.title = track.album;
            album.albumArtists = QStringList{track.albumArtist};
            m_albums.append(std::move(album));
        } else {
            index = *found;
        }
        m_albums[index].trackIds.append(track.id);
    }

    const auto inRange = [this](int id) { return id >= 0 && id < m_tracks.size(); };
    for (Album& album : m_albums) {
        QSet<QString> artists;
        for (int id : std::as_const(album.trackIds)) {
            if (inRange(id))
                artists.insert(m_tracks.at(id).artistText().toCaseFolded());
        }
        album.variousArtists = artists.size() > 1
            && album.albumArtists.first().compare(QLatin1String("various artists"), Qt::CaseInsensitive) == 0;

        for (int id : std::as_const(album.trackIds)) {
            if (!inRange(id))
                continue;
            const Track& track = m_tracks.at(id);
            album.hasRemote = album.hasRemote || track.remoteSite;
            album.hasCd = album.hasCd || track.cdTrack;
            if (album.coverPath.isEmpty())
                album.coverPath = track.coverPath;
            if (album.releaseDate.isEmpty())
                album.releaseDate = track.releaseDate;
            else if (!track.releaseDate.isEmpty() && track.releaseDate < album.releaseDate)
                album.releaseDate = track.releaseDate;
            if (album.releaseOrder == 0)
                album.releaseOrder = track.releaseOrder;
            else if (track.releaseOrder > 0 && track.releaseOrder < album.releaseOrder)
                album.releaseOrder = track.releaseOrder;
        }

        const Track none;
        const auto trackOf = [&](int id) -> const Track& { return inRange(id) ? m_tracks.at(id) : none; };
        std::sort(album.trackIds.begin(), album.trackIds.end(),
                  [&](int a, int b) { return albumTrackLess(trackOf(a), trackOf(b)); });
    }

    QStringList sortKeys;
    sortKeys.reserve(m_albums.size());
    for (const Album& album : std::as_const(m_albums))
        sortKeys.append(album.artistText().toCaseFolded() + kSeparator + album.title.toCaseFolded());
    QList<int> order(m_albums.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return sortKeys.at(a) < sortKeys.at(b); });
    QList<Album> sorted;
    sorted.reserve(m_albums.size());
    for (int index : std::as_const(order))
        sorted.append(std::move(m_albums[index]));
    m_albums = std::move(sorted);

    buildSearchIndex();
}

void LibraryScanner::buildSearchIndex()
{
    const int trackCount = int(m_tracks.size());
    m_trackSearchTexts = QStringList(trackCount);
    m_trackDetailTexts = QStringList(trackCount);
    m_albumSearchTexts.clear();
    m_albumSearchTexts.reserve(m_albums.size());

    // The whole of every text is folded, like the query, so that a word in
    // any field matches whatever its case.
    for (const Track& track : std::as_const(m_tracks)) {
        if (track.id < 0 || track.id >= trackCount)
            continue;
        m_trackSearchTexts[track.id] =
            (track.title + kSeparator + track.artistText() + kSeparator + track.album).toCaseFolded();
        QString detail = track.albumArtist + kSeparator + track.releaseDate + kSeparator + track.path
            + kSeparator + track.unsyncedLyrics;
        for (const QString& line : track.metadata)
            detail += kSeparator + line;
        m_trackDetailTexts[track.id] = detail.toCaseFolded();
    }

    for (const Album& album : std::as_const(m_albums)) {
        QString text = (album.title + kSeparator + album.artistText()).toCaseFolded();
        for (int id : album.trackIds) {
            if (id >= 0 && id < m_trackSearchTexts.size())
                text += kSeparator + m_trackSearchTexts.at(id);
        }
        m_albumSearchTexts.append(text);
    }
}

QList<int> LibraryScanner::searchAlbums(const QString& query, bool includeDetails) const
{
    const QString folded = foldedQuery(query);
    QList<int> result;
    for (int i = 0; i < m_albums.size(); ++i) {
        bool match = folded.isEmpty() || (i < m_albumSearchTexts.size() && m_albumSearchTexts.at(i).contains(folded));
        if (!match && includeDetails) {
            for (int id : m_albums.at(i).trackIds) {
                if (id >= 0 && id < m_trackDetailTexts.size() && m_trackDetailTexts.at(id).contains(folded)) {
                    match = true;
                    break;
                }
            }
        }
        if (match)
            result.append(i);
    }
    return result;
}

QList<int> LibraryScanner::searchTracks(int albumIndex, const QString& query, bool includeDetails) const
{
    if (albumIndex < 0 || albumIndex >= m_albums.size())
        return {};
    const QString folded = foldedQuery(query);
    QList<int> result;
    for (int id : m_albums.at(albumIndex).trackIds) {
        const bool match = folded.isEmpty()
            || (id >= 0 && id < m_trackSearchTexts.size() && m_trackSearchTexts.at(id).contains(folded))
            || (includeDetails && id >= 0 && id < m_trackDetailTexts.size()
                && m_trackDetailTexts.at(id).contains(folded));
        if (match)
            result.append(id);
    }
    return result;
}

void LibraryScanner::setRemoteTracks(const QList<Track>& tracks)
{
    QHash<QString, int> keptByKey;
    QList<Track> kept;
    QList<int> scores;
    for (const Track& given : tracks) {
        Track track = given;
        track.remoteSite = true;
        const QString key = track.albumArtist.toCaseFolded() + kSeparator + track.album.toCaseFolded()
            + kSeparator + QString::number(uint(track.trackNo)) + kSeparator + remoteBaseName(track.path);
        const int score = formatScore(track.path);
        const auto found = keptByKey.constFind(key);
        if (found == keptByKey.constEnd()) {
            keptByKey.insert(key, int(kept.size()));
            kept.append(std::move(track));
            scores.append(score);
        } else if (scores.at(*found) < score) {
            // The better format takes the earlier one's place.
            kept[*found] = std::move(track);
            scores[*found] = score;
        }
    }
    std::sort(kept.begin(), kept.end(), remoteTrackLess);
    m_remoteTracks = std::move(kept);
    rebuild();
}

void LibraryScanner::setCdTracks(const QList<Track>& tracks)
{
    m_cdTracks.clear();
    m_cdTracks.reserve(tracks.size());
    for (const Track& given : tracks) {
        Track track = given;
        track.remoteSite = false;
        track.cdTrack = true;
        m_cdTracks.append(std::move(track));
    }
    std::sort(m_cdTracks.begin(), m_cdTracks.end(), cdTrackLess);
    rebuild();
}

void LibraryScanner::clearExtraTracks()
{
    m_remoteTracks.clear();
    m_cdTracks.clear();
    rebuild();
}
