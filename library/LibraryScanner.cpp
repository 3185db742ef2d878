#include "LibraryScanner.h"

#include "IniFormat.h"
#include "ScanCache.h"
#include "SettingsStore.h"
#include "TagReader.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QFutureWatcher>
#include <QPointer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <numeric>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <thread>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QChar kSeparator(0x1F);

std::atomic<bool> g_allScansStopped{false};
std::atomic<bool> g_handingBack{false};
std::atomic<bool> g_handBackQueued{false};
constexpr int kHandBackDelayMs = 2000;

// Hands the memory a scan left free back to the system, beside the calling
// thread. A scan replaces the whole library: the new one is built while the
// old one still lives, on the pool's threads, and once the old one goes the
// allocator keeps its pages for reuse, scattered between the new library's
// texts; left so, a running program grows with every rescan although what
// it holds stays the same. The allocator locks each arena while it trims it,
// so this runs on a thread of its own; one at a time.
void handBackFreedMemory()
{
#ifdef __GLIBC__
    if (g_handingBack.exchange(true))
        return;
    std::thread([] {
        malloc_trim(0);
        g_handingBack = false;
    }).detach();
#endif
}
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Whether a scan is to stop: its scanner is going, or the program is ending.
bool stopRequested(const std::atomic<bool>* scannerStopping)
{
    return g_allScansStopped.load(std::memory_order_relaxed) || (scannerStopping && *scannerStopping);
}

// QString::toCaseFolded. Plain ASCII text (most of a library's texts, and all
// of its info lines) only needs A to Z lowered, which is done here without
// Qt's per-character table look-ups; anything else goes to Qt whole.
QString foldCase(QString text)
{
    const qsizetype size = text.size();
    const char16_t* in = reinterpret_cast<const char16_t*>(text.constData());
    qsizetype i = 0;
    for (; i < size; ++i) {
        const char16_t c = in[i];
        if (c >= 0x80)
            return std::move(text).toCaseFolded();
        if (c >= 'A' && c <= 'Z')
            break;
    }
    if (i == size)
        return text;
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    for (; i < size; ++i) {
        const char16_t c = out[i];
        if (c >= 0x80)
            return std::move(text).toCaseFolded();
        if (c >= 'A' && c <= 'Z')
            out[i] = char16_t(c + ('a' - 'A'));
    }
    return text;
}

// One supported file found by the folder walk.
struct ScanEntry
{
    QString path;     // full path, the scan cache's key
    QString identity; // canonical path, deciding whether two entries are one file
    bool repeat = false; // an earlier entry has the same identity
};

// What the pool hands back for one entry: the track, the file's stamp and,
// when it was read from the file, its new scan cache entry to store.
struct ScanResult
{
    Track track;
    FileStamp stamp;
    // Its new scan cache entry, made here on the pool in the settings file's
    // own form (the key as the file writes it, the text after '='), so the
    // store only keeps it.
    QByteArray newCacheKey;
    QByteArray newCacheText;
    bool hasNewCacheEntry = false;
    bool textsShared = false; // its texts are shared already (kept, or decoded sharing them)
    // A file unchanged since an earlier scan: its track is the memory
    // cache's at this index, not copied into `track` until needed.
    qsizetype cacheIndex = -1;
    // Taken from the cache without a look at the file: none was stored.
    bool unknown = false;
};

#ifndef Q_OS_UNIX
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
#endif

// What the scan knows of one file before it looks at it: the track kept in
// memory from an earlier scan of this run, or the entry stored in the file.
struct CacheLookup
{
    qsizetype index = -1; // in the memory cache's list, -1 for none
    FileStamp stamp;
    SettingsBulkEntry stored;
};

// The track of one file: from the memory cache or the stored entry when
// either still matches the file, else read from the file with a new entry
// to store. Thread-safe.
ScanResult loadOrRead(const QString& path, const CacheLookup& cached, ScanCacheDecoder& decoder, bool trustCache)
{
    ScanResult result;
    if (trustCache) {
        // As the cache has it, the file unlooked at; one it lacks is left.
        if (cached.index >= 0) {
            result.cacheIndex = cached.index;
            result.stamp = cached.stamp;
        } else if (cached.stored.isNull() || !decoder.decodeStoredEntry(cached.stored, result.stamp, result.track)) {
            result.unknown = true;
        } else {
            result.track.path = path;
            result.textsShared = true;
        }
        return result;
    }
    result.stamp = fileStamp(path);
    if (cached.index >= 0 && cached.stamp.size == result.stamp.size
        && cached.stamp.modifiedMs == result.stamp.modifiedMs) {
        result.cacheIndex = cached.index;
        result.textsShared = true;
        return result;
    }
    if (cached.stored.isNull() || !decoder.decodeStored(cached.stored, path, result.stamp, -1, result.track)) {
        result.track = readTrackTags(path, result.stamp, -1);
        result.newCacheKey = scanCacheFileKey(path).view().toByteArray();
        const QByteArray json = encodeCachedTrack(result.stamp, result.track);
        result.newCacheText = iniEncodedBytes(json);
        result.hasNewCacheEntry = true;
        // The library keeps the track as its cache entry gives it back, as a
        // later start would have it: texts made exactly to size and shared
        // with the batch's others as the decoder shares them, allocated
        // after the tag reading's own have gone. The track as read leaves
        // with the tag reading, so a first scan holds what a restarted
        // program holds (it held a tenth more, in texts scattered among the
        // reading's leftovers).
        Track decoded;
        if (decoder.decode(json, path, result.stamp, -1, decoded)) {
            result.track = std::move(decoded);
            result.textsShared = true;
        }
    } else {
        result.textsShared = true; // its texts are shared by the decoder
    }
    return result;
}

// A file's entry in the memory cache, if it has one.
CacheLookup lookUpInMemory(const LibraryScanner::Cache& cache, const QString& path)
{
    CacheLookup found;
    const auto slot = cache.byPath.constFind(path);
    if (slot != cache.byPath.constEnd() && slot->index >= 0 && slot->index < cache.tracks.size()) {
        found.index = slot->index;
        found.stamp = slot->stamp;
    }
    return found;
}

// A file's entry in the memory cache, else in the stored group. Both are
// only read while a scan's batches run, so the pool looks them up.
CacheLookup lookUpCached(const LibraryScanner::Cache& cache, const SettingsBulkGroup& stored, const QString& path)
{
    CacheLookup found = lookUpInMemory(cache, path);
    if (found.index < 0 && !stored.isEmpty())
        found.stored = stored.find(scanCacheFileKey(path).view());
    return found;
}

// The same for a batch of files, the stored entries among them read from
// the file together.
QList<CacheLookup> lookUpCached(const LibraryScanner::Cache& cache, const SettingsBulkGroup& stored,
                                const QStringList& paths)
{
    QList<CacheLookup> found;
    found.reserve(paths.size());
    QList<ScanCacheFileKey> keys;
    QList<qsizetype> keyed;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        found.append(lookUpInMemory(cache, paths.at(i)));
        if (found.last().index < 0 && !stored.isEmpty()) {
            keys.append(scanCacheFileKey(paths.at(i)));
            keyed.append(i);
        }
    }
    if (keys.isEmpty())
        return found;
    QList<QByteArrayView> views;
    views.reserve(keys.size());
    for (const ScanCacheFileKey& key : std::as_const(keys))
        views.append(key.view());
    const QList<SettingsBulkEntry> entries = stored.find(views);
    for (qsizetype k = 0; k < keyed.size(); ++k)
        found[keyed.at(k)].stored = entries.at(k);
    return found;
}

// A run of consecutive first-seen files handed to the pool as one task, so
// that reading starts while the walk goes on and the per-task cost is shared.
struct ScanBatch
{
    QStringList paths;
    const LibraryScanner::Cache* cache = nullptr;
    const SettingsBulkGroup* stored = nullptr;
    bool trustCache = false;
    const std::atomic<bool>* stopping = nullptr;
};

// Makes equal texts share one copy. Most of what a large library holds
// repeats from track to track: an album's name, artist and date, and most
// info lines (the tags an album shares, the audio format, the file
// extension); sharing them more than halves the memory of the track list.
class TextPool
{
public:
    void share(QString& text)
    {
        if (text.isEmpty())
            return;
        const auto found = m_texts.constFind(text);
        if (found != m_texts.constEnd())
            text = *found;
        else
            m_texts.insert(text);
    }
    void share(QStringList& texts)
    {
        for (QString& text : texts)
            share(text);
    }
    void share(Track& track)
    {
        share(track.album);
        share(track.albumArtist);
        share(track.artists);
        share(track.metadata);
        share(track.coverPath);
        share(track.releaseDate);
    }

private:
    QSet<QString> m_texts;
};

// What a batch hands back: for each file its stamp and where its track is
// (the memory cache's list, or `tracks`), and the new scan cache entries in
// walk order. Kept small, since a rescan of a large library holds every
// batch's at once: one that finds every file unchanged holds no track here.
struct BatchResult
{
    struct File
    {
        FileStamp stamp;
        qsizetype cacheIndex = -1;
        qsizetype track = -1;
        bool unknown = false;
    };
    QList<File> files;
    QList<Track> tracks;
    // The batch's new scan cache entries, in one buffer (see
    // SettingsBulkEntries): they live until the store has written them,
    // which a cold scan's own tracks outlast.
    SettingsBulkEntries newCacheEntries;
    // The scan was to stop: the batch ended before its last file.
    bool stopped = false;
};

// A batch covers a few neighbouring albums, so sharing within it finds
// nearly every repeat without the threads meeting on one pool.
BatchResult loadOrReadBatch(const ScanBatch& batch)
{
    BatchResult results;
    results.files.reserve(batch.paths.size());
    TextPool pool;
    ScanCacheDecoder decoder;
    const QList<CacheLookup> lookups = lookUpCached(*batch.cache, *batch.stored, batch.paths);
    for (qsizetype i = 0; i < batch.paths.size(); ++i) {
        // A scanner that is going, or a program that is ending, starts no
        // other file: a read may take long (a slow disk, a network share).
        if (stopRequested(batch.stopping)) {
            results.stopped = true;
            return results;
        }
        ScanResult result = loadOrRead(batch.paths.at(i), lookups.at(i), decoder, batch.trustCache);
        BatchResult::File file;
        file.stamp = result.stamp;
        file.cacheIndex = result.cacheIndex;
        file.unknown = result.unknown;
        if (result.cacheIndex < 0 && !result.unknown) {
            if (!result.textsShared)
                pool.share(result.track);
            // Room for the rest at once: a track is large to move.
            if (results.tracks.isEmpty())
                results.tracks.reserve(batch.paths.size() - i);
            file.track = results.tracks.size();
            results.tracks.append(std::move(result.track));
        }
        if (result.hasNewCacheEntry) {
            if (results.newCacheEntries.isEmpty()) {
                results.newCacheEntries.bytes.reserve(batch.paths.size() * (result.newCacheKey.size() + 1)
                                                      + (batch.paths.size() - i) * result.newCacheText.size() * 5 / 4);
                results.newCacheEntries.entries.reserve(batch.paths.size() - i);
            }
            results.newCacheEntries.append(result.newCacheKey, result.newCacheText);
        }
        results.files.append(file);
    }
    return results;
}

const qsizetype kBatchSize = 64;

// The folder walk: every supported file under the roots, in the file
// system's order, with its identity. Each first-seen file's cache entry
// (kept in memory, or read from the store at the first scan) is looked up
// here, and batches of them go to the pool.
class FolderWalk
{
public:
    FolderWalk(const LibraryScanner::Cache& cache, const SettingsBulkGroup& stored, bool trustCache,
               const std::atomic<bool>* stopping)
        : m_cache(cache), m_stored(stored), m_trustCache(trustCache), m_stopping(stopping)
    {
        // The files known already are nearly always about the files found.
        const qsizetype expected = std::max(cache.byPath.size(), stored.size());
        entries.reserve(expected);
    }

    // Ends early, with what it has found, once the scan is to stop.
    void walk(const QStringList& folders, const std::atomic<bool>* stopping)
    {
#ifndef Q_OS_UNIX
        m_mayRepeat = true;
#endif
        for (const QString& folder : folders) {
            if (&folder != &folders.first())
                m_mayRepeat = true;
            const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
#ifdef Q_OS_UNIX
            const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
            if (!canonicalRoot.isEmpty())
                walkFolder(AT_FDCWD, nullptr, root, canonicalRoot, stopping);
#else
            QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext() && !stopRequested(stopping)) {
                const QString path = it.next();
                if (isSupportedAudioFile(path)) {
                    const QString canonical = it.fileInfo().isSymLink() ? QFileInfo(path).canonicalFilePath()
                                                                        : canonicalOfPlainFile(path);
                    add(path, pathIdentity(canonical.isEmpty() ? path : canonical));
                }
            }
#endif
        }
        submit();
    }

    CacheLookup lookup(const QString& path) const { return lookUpCached(m_cache, m_stored, path); }

    QList<ScanEntry> entries;
    QList<QFuture<BatchResult>> batches;
    bool hasRepeats = false;

private:
#ifdef Q_OS_UNIX
    // The walk QDirIterator makes over files (QDir::Files, Subdirectories),
    // read straight from the folders: each folder's entries in the order the
    // file system gives them, a folder's whole tree where the folder is met;
    // hidden names neither listed nor entered; links to files listed, links
    // to folders neither listed nor entered, broken links and special files
    // left out. Nothing is asked of a plain file or folder beyond its entry,
    // and the canonical path of what lies under a real folder is that
    // folder's plus the name, so only the root is resolved.
    //
    // A folder met in the walk is opened by its name inside the folder that
    // holds it (`parent`, `name`), which spares the system a look-up of
    // every folder on its path; the root, and a name that is not plain
    // ASCII (opened as the text it was decoded to, as ever), by its path.
    void walkFolder(int parent, const char* name, const QString& folder, const QString& canonical,
                    const std::atomic<bool>* stopping)
    {
        const int fd = name ? ::openat(parent, name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC)
                            : ::open(QFile::encodeName(folder).constData(),
                                     O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        const QString canonicalPrefix = canonical.endsWith(QLatin1Char('/')) ? canonical : canonical + QLatin1Char('/');
        const bool resolved = prefix == canonicalPrefix;
        while (const dirent* entry = ::readdir(dir)) {
            if (stopRequested(stopping))
                break;
            const char* name = entry->d_name;
            if (name[0] == '.')
                continue; // hidden, and "." and ".."
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat status;
                if (::fstatat(::dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG
                    : S_ISLNK(status.st_mode)                                  ? DT_LNK
                                                                               : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                const QString decoded = decodedName(name);
                walkFolder(::dirfd(dir), isAscii(name) ? name : nullptr, prefix + decoded, canonicalPrefix + decoded,
                           stopping);
                continue;
            }
            if ((type != DT_REG && type != DT_LNK) || !hasAudioSuffix(name))
                continue;
            const QString path = joined(prefix, name);
            if (!isSupportedAudioFile(path))
                continue;
            if (type == DT_LNK) {
                // Listed when it leads to anything but a folder, as what it
                // leads to; a dangling one is not.
                struct stat status;
                if (::fstatat(::dirfd(dir), name, &status, 0) != 0 || S_ISDIR(status.st_mode))
                    continue;
                const QString target = QFileInfo(path).canonicalFilePath();
                m_mayRepeat = true;
                add(path, target.isEmpty() ? path : target);
            } else {
                add(path, resolved ? path : canonicalPrefix + QStringView(path).sliced(prefix.size()).toString());
            }
        }
        ::closedir(dir);
    }

    // A name's bytes as the text QDirIterator gives for them inside a path.
    // Decoded alone, a leading U+FEFF would be taken for a byte-order mark
    // and dropped ("\uFEFFSong.wav" would become a "Song.wav" that is not
    // there).
    static QString decodedName(const char* name)
    {
        QString text = QFile::decodeName(name);
        if (std::strncmp(name, "\xef\xbb\xbf", 3) == 0)
            text.prepend(QChar(0xfeff));
        return text;
    }

    static bool isAscii(const char* name)
    {
        for (; *name; ++name) {
            if (uchar(*name) >= 0x80)
                return false;
        }
        return true;
    }

    // The folder's path and a name in it, made as one text: a plain ASCII
    // name (nearly every one) without decoding it apart first.
    static QString joined(const QString& prefix, const char* name)
    {
        const size_t length = std::strlen(name);
        if (!isAscii(name))
            return prefix + decodedName(name);
        QString path;
        path.reserve(prefix.size() + qsizetype(length));
        path.append(prefix).append(QLatin1StringView(name, qsizetype(length)));
        return path;
    }

    // A quick look at a name's bytes before it becomes a text: every
    // supported suffix has three or four of them.
    static bool hasAudioSuffix(const char* name)
    {
        const char* dot = std::strrchr(name, '.');
        if (!dot)
            return false;
        const size_t length = std::strlen(dot + 1);
        return length >= 3 && length <= 4;
    }
#endif

    void add(const QString& path, const QString& identity)
    {
        ScanEntry entry;
        entry.path = path;
        entry.identity = identity;
        // A file an earlier scan met keeps the text of its path that the
        // memory cache (and the library) already hold: a rescan of a large
        // library makes no second copy of every path.
        if (const auto known = m_cache.byPath.constFind(path); known != m_cache.byPath.constEnd()) {
            if (identity.isSharedWith(path))
                entry.identity = known.key();
            entry.path = known.key();
        }
        // Within one root walked without following links every file is met
        // once; a second root, or a link to a file, may lead to one met
        // before, and from then on every file is looked up.
        if (m_mayRepeat && !m_tracking) {
            m_seen.reserve(entries.capacity());
            for (const ScanEntry& earlier : std::as_const(entries))
                m_seen.insert(earlier.identity);
            m_tracking = true;
        }
        if (m_tracking && m_seen.contains(entry.identity)) {
            entry.repeat = true;
            hasRepeats = true;
        } else {
            if (m_tracking)
                m_seen.insert(entry.identity);
            m_batch.paths.append(entry.path);
            if (m_batch.paths.size() >= kBatchSize)
                submit();
        }
        entries.append(std::move(entry));
    }

#ifndef Q_OS_UNIX
    // A file that is not a link resolves to its folder's canonical path plus
    // its name, so each folder is resolved once rather than every file.
    QString canonicalOfPlainFile(const QString& path)
    {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QStringView parent = QStringView(path).left(slash);
        if (!m_hasFolder || parent != m_folder) {
            m_folder = parent.toString();
            m_hasFolder = true;
            m_canonicalFolder = QFileInfo(m_folder.isEmpty() ? QStringLiteral("/") : m_folder).canonicalFilePath();
            if (m_canonicalFolder.endsWith(QLatin1Char('/')))
                m_canonicalFolder.chop(1);
        }
        if (m_canonicalFolder.isEmpty() && !m_folder.isEmpty())
            return QString();
        if (m_canonicalFolder == m_folder)
            return path;
        QString canonical;
        canonical.reserve(m_canonicalFolder.size() + path.size() - slash);
        canonical.append(m_canonicalFolder);
        canonical.append(QStringView(path).mid(slash));
        return canonical;
    }
#endif

    void submit()
    {
        if (m_batch.paths.isEmpty())
            return;
        m_batch.cache = &m_cache;
        m_batch.stored = &m_stored;
        m_batch.trustCache = m_trustCache;
        m_batch.stopping = m_stopping;
        batches.append(QtConcurrent::run(loadOrReadBatch, std::move(m_batch)));
        m_batch = ScanBatch();
        m_batch.paths.reserve(kBatchSize);
    }

    const LibraryScanner::Cache& m_cache;
    const SettingsBulkGroup& m_stored;
    const bool m_trustCache;
    const std::atomic<bool>* m_stopping;
    QSet<QString> m_seen;
    bool m_mayRepeat = false;
    bool m_tracking = false;
    ScanBatch m_batch;
#ifndef Q_OS_UNIX
    QString m_folder;
    QString m_canonicalFolder;
    bool m_hasFolder = false;
#endif
};

// Two tracks of one file hold the same: every field but the id.
bool sameTrack(const Track& a, const Track& b)
{
    return a.path == b.path && a.discNo == b.discNo && a.trackNo == b.trackNo && a.durationMs == b.durationMs
        && a.album == b.album && a.albumArtist == b.albumArtist && a.title == b.title && a.artists == b.artists
        && a.metadataComplete == b.metadataComplete && a.metadata == b.metadata && a.coverPath == b.coverPath
        && a.releaseDate == b.releaseDate && a.unsyncedLyrics == b.unsyncedLyrics
        && a.releaseOrder == b.releaseOrder && a.remoteSite == b.remoteSite && a.cdTrack == b.cdTrack;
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

// A field's part of the search index. A name from a catalogue page can be
// megabytes long, and every track of its release repeats it: folding and
// storing all of it for each track held the library for seconds. A listener
// types far less than this, so only a name longer than it is cut.
constexpr qsizetype kSearchFieldLimit = 16384;

QStringView searchField(const QString& text)
{
    return QStringView(text).left(kSearchFieldLimit);
}

QString foldedQuery(const QString& query)
{
    return query.simplified().toCaseFolded();
}

} // namespace

QString albumKey(const Track& track)
{
    if (track.cdTrack) {
        return QStringLiteral("cd") + kSeparator + foldCase(track.albumArtist) + kSeparator
            + foldCase(track.album);
    }
    if (track.remoteSite) {
        return QStringLiteral("remote") + kSeparator + QString::number(track.releaseOrder) + kSeparator
            + foldCase(track.album);
    }
    return QStringLiteral("local") + kSeparator + foldCase(track.albumArtist) + kSeparator + foldCase(track.album);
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
    m_scanThread.setMaxThreadCount(1);
    m_scanThread.setExpiryTimeout(-1);
    static const int registered = qRegisterMetaType<Track>("Track");
    Q_UNUSED(registered);
}

void LibraryScanner::stopAllScans()
{
    g_allScansStopped.store(true, std::memory_order_relaxed);
}

LibraryScanner::~LibraryScanner()
{
    m_stopping = true;
    m_scanThread.waitForDone();
    // A large library is a great many small blocks: letting go of them all
    // takes a noticeable while, which the thread that ends the scanner (the
    // program quitting) need not wait for. They go on a thread of their own;
    // a process that ends meanwhile hands them back all at once.
    struct Library
    {
        QList<Track> tracks, localTracks, remoteTracks, cdTracks;
        QList<Album> albums;
        QStringList trackSearchTexts, albumSearchTexts;
        Cache cache;
    };
    auto library = std::make_unique<Library>();
    library->tracks = std::move(m_tracks);
    library->localTracks = std::move(m_localTracks);
    library->remoteTracks = std::move(m_remoteTracks);
    library->cdTracks = std::move(m_cdTracks);
    library->albums = std::move(m_albums);
    library->trackSearchTexts = std::move(m_trackSearchTexts);
    library->albumSearchTexts = std::move(m_albumSearchTexts);
    library->cache = std::move(m_cache);
    if (library->cache.tracks.size() + library->tracks.size() < 5000)
        return; // small enough to go at once
    std::thread([library = std::move(library)]() mutable { library.reset(); }).detach();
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

LibraryScanner::Outcome LibraryScanner::runScan(const Request& request)
{
#ifdef Q_OS_UNIX
    tzset(); // the pool formats local times with localtime_r
#endif
    std::lock_guard<std::mutex> cacheLock(*request.cacheMutex);
    Outcome stopped;
    stopped.stopped = true;
    // A scan still queued when the scanner goes does not start.
    if (stopRequested(request.stopping))
        return stopped;
    Cache& cache = *request.cache;
    Outcome nothing;
    nothing.empty = true;
    // The library shown from the cache is only ever the first look.
    if (request.trustCache && *request.cacheLoaded)
        return nothing;
    // The stored entries are read once per scanner; later scans take every
    // known file from memory and never read the settings file again.
    SettingsBulkGroup stored;
    if (!*request.cacheLoaded) {
        stored = SettingsStore::instance().bulkGroup(QStringLiteral("libraryScanCache"));
        *request.cacheLoaded = true;
    }

    QList<Track> local;
    QList<SettingsBulkEntries> newEntries;
    // The albums and search index of a scan that found a new library are
    // made on the pool while this thread brings the memory cache up to date:
    // the two need nothing of each other. Waited for on every way out, as
    // the work reads `local` and `request`.
    QFuture<Outcome> grouping;
    const auto groupingDone = qScopeGuard([&grouping] {
        if (grouping.isValid())
            grouping.waitForFinished();
    });
    {
        FolderWalk walk(cache, stored, request.trustCache, request.stopping);
        walk.walk(request.folders, request.stopping);

        // Every file met, in walk order, with its stamp and whether the
        // library keeps it; the kept ones are numbered as they come.
        QList<Track> met;
        QList<FileStamp> stamps;
        QList<bool> keep;
        met.reserve(walk.entries.size());
        stamps.reserve(walk.entries.size());
        keep.reserve(walk.entries.size());
        // Identities the library keeps, needed only to tell a repeat apart:
        // a first-seen entry cannot be among them.
        QSet<QString> kept;
        int keptCount = 0;
        qsizetype batchIndex = 0;
        BatchResult batch;
        qsizetype inBatch = 0;
        const auto add = [&](Track&& track, const FileStamp& stamp, const ScanEntry& entry) {
            const bool keeps = (request.includeIncomplete || track.metadataComplete)
                && (!entry.repeat || !kept.contains(entry.identity));
            if (keeps) {
                if (walk.hasRepeats)
                    kept.insert(entry.identity);
                track.id = keptCount++;
            }
            met.append(std::move(track));
            stamps.append(stamp);
            keep.append(keeps);
        };
        // While every file so far is the one at that place of the files the
        // last scan met, as it was then, nothing is copied: when all of them
        // are, the library that scan made stays as it is.
        bool same = !request.trustCache && cache.sameable && cache.includeIncomplete == request.includeIncomplete
            && cache.metCount > 0;
        qsizetype sameCount = 0;
        const auto endSame = [&] {
            same = false;
            for (qsizetype i = 0; i < sameCount; ++i) {
                Track track = cache.tracks.at(i);
                add(std::move(track), cache.byPath.value(cache.tracks.at(i).path).stamp, walk.entries.at(i));
            }
        };
        const auto stop = [&] {
            // Reads not started are dropped; those running (they look into
            // the scanner's cache) are waited for, and start no other file.
            for (qsizetype i = batchIndex; i < walk.batches.size(); ++i)
                walk.batches[i].cancel();
            for (qsizetype i = batchIndex; i < walk.batches.size(); ++i)
                walk.batches[i].waitForFinished();
            return stopped;
        };
        for (const ScanEntry& entry : std::as_const(walk.entries)) {
            if (stopRequested(request.stopping))
                return stop();
            ScanResult result;
            if (!entry.repeat) {
                // Batches come back in walk order.
                if (inBatch == batch.files.size()) {
                    batch = walk.batches[batchIndex++].takeResult();
                    if (batch.stopped)
                        return stop();
                    inBatch = 0;
                    if (!batch.newCacheEntries.isEmpty())
                        newEntries.append(std::move(batch.newCacheEntries));
                }
                const BatchResult::File& file = batch.files.at(inBatch++);
                result.stamp = file.stamp;
                result.cacheIndex = file.cacheIndex;
                result.unknown = file.unknown;
                if (file.track >= 0)
                    result.track = std::move(batch.tracks[file.track]);
            } else if (!kept.contains(entry.identity)) {
                // Another path to a file seen earlier that was not listed.
                ScanCacheDecoder decoder;
                result = loadOrRead(entry.path, walk.lookup(entry.path), decoder, request.trustCache);
            } else {
                if (same)
                    endSame();
                continue;
            }
            if (same) {
                if (!entry.repeat && result.cacheIndex == sameCount) {
                    ++sameCount;
                    continue;
                }
                endSame();
            }
            if (result.unknown)
                continue;
            if (result.cacheIndex >= 0)
                result.track = cache.tracks.at(result.cacheIndex);
            if (result.hasNewCacheEntry) {
                SettingsBulkEntries entry;
                entry.append(result.newCacheKey, result.newCacheText);
                newEntries.append(std::move(entry));
            }
            add(std::move(result.track), result.stamp, entry);
        }
        batch = BatchResult();
        const quint64 scanNumber = ++cache.scans;
        if (same && sameCount == cache.metCount) {
            Outcome outcome;
            outcome.extraGeneration = request.extraGeneration;
            // After a library shown from the cache, this is its confirmation.
            if (!std::exchange(cache.shown, QList<Track>()).isEmpty()) {
                outcome.unchanged = true;
            } else {
                outcome.sameLibrary = true;
                outcome.local = cache.local;
            }
            return outcome;
        }
        if (same)
            endSame();

        if (keptCount == met.size()) {
            // The library's list and the cache's are one.
            local = met;
        } else {
            local.reserve(keptCount);
            for (qsizetype i = 0; i < met.size(); ++i) {
                if (keep.at(i))
                    local.append(met.at(i));
            }
        }
        // A library shown from the cache may yet be confirmed as it is, and
        // then needs no grouping.
        if (cache.shown.isEmpty() && !local.isEmpty())
            grouping = QtConcurrent::run([&local, &request] { return grouped(QList<Track>(local), request); });

        // The memory cache takes this scan's tracks; files it knew from
        // earlier scans and did not meet now stay known, behind them. No
        // lookup points into its old list any more: every batch has ended.
        cache.byPath.reserve(cache.byPath.size() + met.size());
        for (qsizetype i = 0; i < met.size(); ++i)
            cache.byPath.insert(met.at(i).path, CacheSlot{stamps.at(i), i, scanNumber});
        QList<Track> unmet;
        for (auto it = cache.byPath.begin(); it != cache.byPath.end(); ++it) {
            if (it->lastScan == scanNumber)
                continue;
            if (it->index < 0 || it->index >= cache.tracks.size()) {
                it->index = -1;
                continue;
            }
            unmet.append(cache.tracks.at(it->index));
            it->index = met.size() + unmet.size() - 1;
        }
        cache.metCount = met.size();
        cache.sameable = !walk.hasRepeats;
        cache.includeIncomplete = request.includeIncomplete;
        cache.local = local;
        cache.tracks = std::move(met);
        if (!unmet.isEmpty())
            cache.tracks.append(unmet);
    }
    stored = SettingsBulkGroup();
    if (stopRequested(request.stopping))
        return stopped;

    if (request.trustCache) {
        // A first look: the next scan confirms or replaces it.
        if (local.isEmpty())
            return nothing;
        cache.shown = local;
        return grouping.isValid() ? grouping.takeResult() : grouped(std::move(local), request);
    }

    // New entries reach the file through the store, which writes them
    // behind this thread's back, in the order the walk met their files.
    SettingsStore::instance().setBulkValues(std::move(newEntries));

    // The first scan after the library was shown from the cache confirms
    // it: when it found the very tracks shown, the library stays as it is.
    const QList<Track> shown = std::exchange(cache.shown, QList<Track>());
    if (!shown.isEmpty() && confirms(shown, local, cache)) {
        Outcome unchanged;
        unchanged.unchanged = true;
        unchanged.extraGeneration = request.extraGeneration;
        return unchanged;
    }
    return grouping.isValid() ? grouping.takeResult() : grouped(std::move(local), request);
}

LibraryScanner::Outcome LibraryScanner::grouped(QList<Track>&& local, const Request& request)
{
    // Albums and the search index are made here too, on the scanning
    // thread, with the extra tracks as they were when the scan started.
    LibraryScanner built;
    const QList<Track> localList = local;
    built.m_tracks = std::move(local);
    built.m_remoteTracks = request.remoteTracks;
    built.m_cdTracks = request.cdTracks;
    built.appendExtraTracks();
    built.rebuildAlbums();
    Outcome outcome;
    outcome.local = localList;
    outcome.tracks = std::move(built.m_tracks);
    outcome.albums = std::move(built.m_albums);
    outcome.trackSearchTexts = std::move(built.m_trackSearchTexts);
    outcome.albumSearchTexts = std::move(built.m_albumSearchTexts);
    outcome.extraGeneration = request.extraGeneration;
    return outcome;
}

bool LibraryScanner::confirms(const QList<Track>& shown, const QList<Track>& found, Cache& cache)
{
    if (shown.size() != found.size())
        return false;
    QHash<QString, qsizetype> shownByPath;
    shownByPath.reserve(shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i)
        shownByPath.insert(shown.at(i).path, i);
    for (const Track& track : found) {
        const auto it = shownByPath.constFind(track.path);
        if (it == shownByPath.constEnd() || !sameTrack(shown.at(*it), track))
            return false;
    }
    // The library stays the shown one; the next scan is compared with it
    // the long way.
    cache.local = shown;
    cache.sameable = false;
    return true;
}

LibraryScanner::Request LibraryScanner::makeRequest(const QStringList& folders)
{
    Request request;
    request.folders = folders;
    request.includeIncomplete = m_includeIncomplete;
    request.remoteTracks = m_remoteTracks;
    request.cdTracks = m_cdTracks;
    request.extraGeneration = m_extraGeneration;
    request.cache = &m_cache;
    request.cacheMutex = &m_cacheMutex;
    request.cacheLoaded = &m_cacheLoaded;
    request.stopping = &m_stopping;
    return request;
}

void LibraryScanner::apply(Outcome&& outcome)
{
    m_localTracks = std::move(outcome.local);
    m_tracks = std::move(outcome.tracks);
    m_albums = std::move(outcome.albums);
    m_trackSearchTexts = std::move(outcome.trackSearchTexts);
    m_albumSearchTexts = std::move(outcome.albumSearchTexts);
    // Catalogue or CD tracks handed in while the scan ran replace the ones
    // it grouped with.
    if (outcome.extraGeneration != m_extraGeneration) {
        QList<Track> local;
        for (Track& track : m_tracks) {
            if (!track.remoteSite && !track.cdTrack)
                local.append(std::move(track));
        }
        m_tracks = std::move(local);
        appendExtraTracks();
        rebuildAlbums();
    }
    m_groupedGeneration = m_extraGeneration;
}

void LibraryScanner::scan(const QStringList& folders)
{
    const quint64 ticket = ++m_scanTickets;
    finishScan(runScan(makeRequest(folders)), ticket);
}

// A scan that ended puts its library in place unless a later one already
// did, and reports itself; a stopped scan changes nothing. A look into the
// cache that found nothing, and a scan that confirmed the library shown,
// leave the library as it is without a word.
void LibraryScanner::finishScan(Outcome&& outcome, quint64 ticket)
{
    if (outcome.stopped)
        return;
    bool report = true;
    if (outcome.empty || outcome.unchanged) {
        report = false;
        if (ticket > m_appliedTicket) {
            m_appliedTicket = ticket;
            // Catalogue or CD tracks dropped meanwhile without a regrouping
            // leave with this scan, as from any other.
            if (outcome.unchanged && m_groupedGeneration != m_extraGeneration) {
                m_finishedTicket = std::max(m_finishedTicket, ticket);
                rebuild();
                return;
            }
        }
    } else if (outcome.sameLibrary) {
        // The scan found the files the library in place was made of, as
        // they were: it stays, and is reported as any scan's result.
        if (ticket > m_appliedTicket) {
            m_appliedTicket = ticket;
            if (outcome.local.constData() != m_localTracks.constData()
                || m_groupedGeneration != m_extraGeneration) {
                m_localTracks = outcome.local;
                m_tracks = std::move(outcome.local);
                appendExtraTracks();
                m_groupedGeneration = m_extraGeneration;
                rebuildAlbums();
            }
        }
    } else if (ticket > m_appliedTicket) {
        m_appliedTicket = ticket;
        apply(std::move(outcome));
    }
    m_finishedTicket = std::max(m_finishedTicket, ticket);
    // Once the old library and the scan's leftovers are gone and the work
    // that follows a scan (refilling views, a program's start) is done: the
    // trim locks each arena in turn, which must not hold up that work. A
    // scan that changed nothing has its leftovers too: the folder walk, the
    // batches' results, lists of every file.
    if (QCoreApplication::instance() && !g_handBackQueued.exchange(true)) {
        QTimer::singleShot(kHandBackDelayMs, QCoreApplication::instance(), [] {
            g_handBackQueued = false;
            handBackFreedMemory();
        });
    }
    if (report)
        emit scanFinished();
    else
        emit scanEnded();
}

void LibraryScanner::runOnScanThread(Outcome (*job)(const Request&), const QStringList& folders, quint64 ticket)
{
    // Jobs run one after the other on the scanner's thread and are put in
    // place in that order as each one ends, whichever wait is running then.
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher, ticket] {
        watcher->deleteLater();
        finishScan(watcher->future().takeResult(), ticket);
    });
    watcher->setFuture(QtConcurrent::run(&m_scanThread, job, makeRequest(folders)));
}

void LibraryScanner::showCachedLibrary(const QStringList& folders)
{
    runOnScanThread(&LibraryScanner::runCachePreview, folders, ++m_scanTickets);
}

LibraryScanner::Outcome LibraryScanner::runCachePreview(const Request& request)
{
    Request look = request;
    look.trustCache = true;
    return runScan(look);
}

void LibraryScanner::scanKeepingEventsRunning(const QStringList& folders)
{
    const quint64 ticket = ++m_scanTickets;
    // A scan asked for from inside this one's wait comes after this one.
    runOnScanThread(&LibraryScanner::runScan, folders, ticket);
    if (m_finishedTicket >= ticket)
        return;
    QEventLoop loop;
    QPointer<LibraryScanner> self(this);
    const auto done = [&] {
        if (!self || m_finishedTicket >= ticket)
            loop.quit();
    };
    connect(this, &LibraryScanner::scanFinished, &loop, done);
    connect(this, &LibraryScanner::scanEnded, &loop, done);
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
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
    m_groupedGeneration = m_extraGeneration;
    rebuildAlbums();
    emit scanFinished();
}

void LibraryScanner::rebuildAlbums()
{
    m_albums.clear();
    // One ordered pass. An album's tracks mostly follow one another and
    // share their album and album artist texts (the scan shares repeated
    // texts): such a track belongs where the one before it went, without
    // its key being made again.
    QHash<QString, int> albumByKey;
    albumByKey.reserve(m_tracks.size() / 8);
    const Track* previous = nullptr;
    int previousIndex = -1;
    for (qsizetype i = 0; i < m_tracks.size(); ++i) {
        const Track& track = m_tracks.at(i);
        if (previous && previous->cdTrack == track.cdTrack && previous->remoteSite == track.remoteSite
            && previous->releaseOrder == track.releaseOrder && previous->album.isSharedWith(track.album)
            && previous->albumArtist.isSharedWith(track.albumArtist)) {
            m_albums[previousIndex].trackIds.append(track.id);
            continue;
        }
        previous = &track;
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
        previousIndex = index;
        m_albums[index].trackIds.append(track.id);
    }

    const auto inRange = [this](int id) { return id >= 0 && id < m_tracks.size(); };
    for (Album& album : m_albums) {
        // Only an album credited to "various artists" needs its tracks'
        // artists told apart.
        if (album.albumArtists.first().compare(QLatin1String("various artists"), Qt::CaseInsensitive) == 0) {
            QSet<QString> artists;
            for (int id : std::as_const(album.trackIds)) {
                if (inRange(id))
                    artists.insert(foldCase(m_tracks.at(id).artistText()));
                if (artists.size() > 1)
                    break;
            }
            album.variousArtists = artists.size() > 1;
        }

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
        sortKeys.append(foldCase(album.artistText()) + kSeparator + foldCase(album.title));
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
    m_albumSearchTexts = QStringList(m_albums.size());

    // Folding ten thousand texts takes a while on one thread; each text
    // depends only on its own track or album, so they are built on the pool
    // into their slots of lists sized beforehand.
    QList<QString> texts(trackCount);
    QList<int> indices(trackCount);
    std::iota(indices.begin(), indices.end(), 0);
    QString* out = texts.data();
    const Track* tracks = m_tracks.constData();
    // The whole of every text is folded, like the query, so that a word in
    // any field matches whatever its case.
    QtConcurrent::blockingMap(indices, [out, tracks](int i) {
        const Track& track = tracks[i];
        const QString artist = track.artistText();
        const QStringView fields[] = {searchField(track.title), searchField(artist), searchField(track.album)};
        QString text;
        text.reserve(fields[0].size() + fields[1].size() + fields[2].size() + 2);
        text.append(fields[0]).append(kSeparator).append(fields[1]).append(kSeparator).append(fields[2]);
        out[i] = foldCase(std::move(text));
    });
    for (int i = 0; i < trackCount; ++i) {
        const int id = m_tracks.at(i).id;
        if (id >= 0 && id < trackCount)
            m_trackSearchTexts[id] = std::move(texts[i]);
    }

    // An album's own text only: its tracks' texts are searched where they
    // are, not copied behind it.
    QList<int> albumIndices(m_albums.size());
    std::iota(albumIndices.begin(), albumIndices.end(), 0);
    QString* albumTexts = m_albumSearchTexts.data();
    const Album* albums = m_albums.constData();
    QtConcurrent::blockingMap(albumIndices, [albumTexts, albums](int i) {
        const QString artist = albums[i].artistText();
        QString text;
        text.reserve(searchField(albums[i].title).size() + searchField(artist).size() + 1);
        text.append(searchField(albums[i].title)).append(kSeparator).append(searchField(artist));
        albumTexts[i] = foldCase(std::move(text));
    });
}

bool LibraryScanner::albumTextContains(int albumIndex, const QString& folded) const
{
    const QString& own = m_albumSearchTexts.at(albumIndex);
    const QList<int>& ids = m_albums.at(albumIndex).trackIds;
    if (folded.contains(kSeparator)) {
        // A query holding the separator can span two of the texts, so it
        // is matched against them joined, as one text.
        QString joined = own;
        for (int id : ids) {
            if (id >= 0 && id < m_trackSearchTexts.size()) {
                joined += kSeparator;
                joined += m_trackSearchTexts.at(id);
            }
        }
        return joined.contains(folded);
    }
    // Otherwise a match lies within one of them.
    if (own.contains(folded))
        return true;
    for (int id : ids) {
        if (id >= 0 && id < m_trackSearchTexts.size() && m_trackSearchTexts.at(id).contains(folded))
            return true;
    }
    return false;
}

bool LibraryScanner::detailTextContains(int id, const QString& folded, QString& scratch) const
{
    if (id < 0 || id >= m_tracks.size())
        return false;
    // Made when asked rather than kept: it repeats every info line of every
    // track, and only the extended search reads it.
    const Track& track = m_tracks.at(id);
    scratch.clear();
    scratch += track.albumArtist;
    scratch += kSeparator;
    scratch += track.releaseDate;
    scratch += kSeparator;
    scratch += track.path;
    scratch += kSeparator;
    scratch += track.unsyncedLyrics;
    for (const QString& line : track.metadata) {
        scratch += kSeparator;
        scratch += line;
    }
    scratch = foldCase(std::move(scratch));
    return scratch.contains(folded);
}

QList<int> LibraryScanner::searchAlbums(const QString& query, bool includeDetails) const
{
    const QString folded = foldedQuery(query);
    QList<int> result;
    QString scratch;
    for (int i = 0; i < m_albums.size(); ++i) {
        bool match = folded.isEmpty() || (i < m_albumSearchTexts.size() && albumTextContains(i, folded));
        if (!match && includeDetails) {
            for (int id : m_albums.at(i).trackIds) {
                if (detailTextContains(id, folded, scratch)) {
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
    QString scratch;
    for (int id : m_albums.at(albumIndex).trackIds) {
        const bool match = folded.isEmpty()
            || (id >= 0 && id < m_trackSearchTexts.size() && m_trackSearchTexts.at(id).contains(folded))
            || (includeDetails && detailTextContains(id, folded, scratch));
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
        const QString key = foldCase(track.albumArtist) + kSeparator + foldCase(track.album)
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
    ++m_remoteHandOvers;
    m_remoteTracks = std::move(kept);
    ++m_extraGeneration;
    rebuild();
}

void LibraryScanner::setCdTracks(const QList<Track>& tracks)
{
    m_cdTracks.clear();
    ++m_extraGeneration;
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
    ++m_remoteHandOvers;
    m_remoteTracks.clear();
    m_cdTracks.clear();
    ++m_extraGeneration;
    rebuild();
}
