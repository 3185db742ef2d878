// Download paths, caches, local copies and the download-folder move.
#include "CatalogueStore.h"
#include "SettingsStore.h"

#include "AppPaths.h"
#include "CatalogueTracks.h"
#include "FileDecoder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QUrl>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <mutex>

namespace {

// The text after the last "/" (all of it without one).
QString lastSegment(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString sha1Hex(const QString& text)
{
    // The UTF-8 bytes in pieces, so an address megabytes long (a hostile
    // page's guessed file) is not converted in one copy. A piece never ends
    // between the halves of a surrogate pair, so the bytes are those of the
    // whole text.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    constexpr qsizetype piece = 1 << 16;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype end = qMin(text.size(), at + piece);
        if (end < text.size() && text.at(end - 1).isHighSurrogate())
            ++end;
        hash.addData(QStringView(text).mid(at, end - at).toUtf8());
        at = end;
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString lowerSuffix(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

#ifdef Q_OS_WIN
const QRegularExpression& unsafeRuns()
{
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|]+"));
    return unsafe;
}
#else
const QRegularExpression& unsafeRuns()
{
    static const QRegularExpression unsafe(QStringLiteral("[\\/:*?\"<>|]+"));
    return unsafe;
}
#endif

// The longest name a download could ever be saved under: the save file's
// temporary name adds seven characters, and a name may hold 255 bytes.
constexpr qsizetype maxPlainNameBytes = 248;

// The names the catalogue makes for a URL (below) and for a URL that names
// no file: no name taken from a URL may look like either.
bool isMadeName(const QString& name)
{
    static const QRegularExpression made(QStringLiteral("~[0-9a-f]{16}\\.[a-z0-9]{1,10}\\z"));
    return made.match(name).hasMatch();
}

bool looksMade(const QString& name)
{
    static const QRegularExpression hashed(QStringLiteral("^[0-9a-f]{40}\\.audio\\z"));
    return isMadeName(name) || hashed.match(name).hasMatch();
}

bool hasUnnameable(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::ReplacementCharacter)
            return true;
    }
    return false;
}

// A name that, within its release folder, only this address and its other
// spellings (the same characters percent-encoded or not) give: what it
// decodes to says everything the address says, and nothing on the way to
// the disk changes or cuts it.
bool isPlainName(const QString& name, const QString& segment)
{
    return name == segment && !hasUnnameable(name) && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(unsafeRuns()) && !looksMade(name) && name.toUtf8().size() <= maxPlainNameBytes;
}

// "<what is readable of the name>~<16 hex digits of the SHA-1 of the
// address>.<suffix>": the name of an address whose decoded file name could
// be another address's (an encoded slash, a NUL, bytes that are no UTF-8,
// characters a file name cannot hold, a fragment), or that is too long.
QString madeName(const QString& url, const QString& segment)
{
    static const QRegularExpression plainSuffix(QStringLiteral("^[a-z0-9]{1,10}\\z"));
    QString suffix = lowerSuffix(segment);
    QString base = segment;
    if (plainSuffix.match(suffix).hasMatch())
        base.truncate(segment.lastIndexOf(QLatin1Char('.')));
    else
        suffix = QStringLiteral("audio");
    QString readable;
    QByteArray bytes;
    bool replaced = false;
    for (qsizetype at = 0; at < base.size();) {
        const qsizetype length = base.at(at).isHighSurrogate() && at + 1 < base.size() ? 2 : 1;
        QString piece = base.mid(at, length);
        at += length;
        if (hasUnnameable(piece) || piece.contains(unsafeRuns()) || (readable.isEmpty() && piece == QLatin1String(".")))
            piece = QStringLiteral("_");
        if (piece == QLatin1String("_") && replaced)
            continue;
        replaced = piece == QLatin1String("_");
        bytes += piece.toUtf8();
        if (bytes.size() > 96)
            break;
        readable += piece;
    }
    return readable + QLatin1Char('~') + sha1Hex(url).left(16) + QLatin1Char('.') + suffix;
}

QString downloadFileName(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString name = parsed.fileName(QUrl::FullyDecoded);
    if (name.isEmpty()) {
        // Already the address's own: its SHA-1.
        const QString suffix = lowerSuffix(lastSegment(parsed.path(QUrl::FullyDecoded)));
        return sha1Hex(url) + (suffix.isEmpty() ? QStringLiteral(".audio") : QLatin1Char('.') + suffix);
    }
    // The last segment as the address spells it, decoded: with an encoded
    // "/" in it, more than the decoded file name.
    const QString segment = QUrl::fromPercentEncoding(lastSegment(parsed.path(QUrl::FullyEncoded)).toUtf8());
    if (!parsed.hasFragment() && isPlainName(name, segment))
        return name;
    return madeName(url, segment);
}

// The name downloads of a URL got before names were made for addresses
// that are not plain: the decoded file name with every run of characters
// a file name cannot hold made one "_" (a fragment ignored). Empty where
// that rule gave no name of this address's own to look for: a URL naming
// no file (its name never changed), a name cut at an encoded "/" or a NUL
// or holding bytes that are no UTF-8 (the cut name is another address's),
// "." or ".." (saved as "_"), a name too long to have been saved, or one
// that looks like a name made now (it may be another address's download:
// looking it up would take that file for this track's, and remove it).
QString legacyDownloadFileName(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    QString name = parsed.fileName(QUrl::FullyDecoded);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    const QString segment = QUrl::fromPercentEncoding(lastSegment(parsed.path(QUrl::FullyEncoded)).toUtf8());
    if (segment != name || name.contains(QChar(0)) || name.contains(QChar::ReplacementCharacter))
        return QString();
    name.replace(unsafeRuns(), QStringLiteral("_"));
    return name.toUtf8().size() <= maxPlainNameBytes && !looksMade(name) ? name : QString();
}

QString coverCachePath(const QString& coverUrl, const QString& kind)
{
    const QString dir = appDirPath() + QStringLiteral("/cache/covers/orvane/") + kind;
    QDir().mkpath(dir);
    QString suffix = lowerSuffix(lastSegment(QUrl(coverUrl, QUrl::TolerantMode).path(QUrl::FullyDecoded)));
    // The suffix comes from a page: only a plain word may end a cache name.
    static const QRegularExpression plainWord(QStringLiteral("^[a-z0-9]{1,10}\\z"));
    if (!plainWord.match(suffix).hasMatch())
        suffix = QStringLiteral("png");
    return dir + QLatin1Char('/') + sha1Hex(coverUrl) + QLatin1Char('.') + suffix;
}

bool isReleaseFolderName(const QString& name)
{
    static const QRegularExpression hex16(QStringLiteral("^[0-9a-f]{16}\\z"));
    return hex16.match(name).hasMatch();
}

// Whether the catalogue made this release folder: it carries the mark, or
// it holds nothing but audio files as the catalogue names them.
bool isCatalogueReleaseFolder(const QFileInfo& folder)
{
    if (!isReleaseFolderName(folder.fileName()) || folder.isSymLink())
        return false;
    const QDir dir(folder.filePath());
    if (QFileInfo::exists(dir.filePath(QLatin1String(orvaneReleaseMarkName))))
        return true;
    static const QRegularExpression audioName(
        QStringLiteral("\\.(mp3|mp2|flac|wav|ogg|oga|opus|m4a|mp4|aac|alac|audio)\\z"),
        QRegularExpression::CaseInsensitiveOption);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                    | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() || entry.isSymLink() || !audioName.match(entry.fileName()).hasMatch())
            return false;
    }
    return true;
}

bool isSameOrInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Moves what it can of `source` into `target`, never over an existing file;
// removes the source folders that end up empty.
int mergeFolder(const QString& source, const QString& target)
{
    if (!QDir().mkpath(target))
        return 0;
    int moved = 0;
    const QDir dir(source);
    const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System
                                                    | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        const QString destination = QDir(target).filePath(entry.fileName());
        if (entry.isDir() && !entry.isSymLink()) {
            moved += mergeFolder(entry.filePath(), destination);
            QDir().rmdir(entry.filePath());
        } else if (!QFileInfo::exists(destination) && !QFileInfo(destination).isSymLink()) {
            if (QFile::rename(entry.filePath(), destination))
                ++moved;
        }
    }
    return moved;
}

int countFiles(const QString& folder)
{
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

} // namespace

QString orvaneDownloadDirFor(const AppSettings& settings)
{
    const QString chosen = settings.location.trimmed();
    return QDir::cleanPath(chosen.isEmpty() ? appDirPath() + QStringLiteral("/cache/downloads/orvane") : chosen);
}

QString orvaneDownloadDir(const AppSettings& settings)
{
    const QString dir = orvaneDownloadDirFor(settings);
    QDir().mkpath(dir);
    return dir;
}

const char* const orvaneReleaseMarkName = ".orvane-release";

QString orvaneReleaseFolderName(const QString& url)
{
    QString key = url.left(url.lastIndexOf(QLatin1Char('/')) + 1);
    // The audio-link pattern accepts a query: "get/track.mp3?id=1" and
    // "?id=2" are two tracks of one name.
    const int query = url.indexOf(QLatin1Char('?'));
    if (query >= 0)
        key += url.mid(query);
    return sha1Hex(key).left(16);
}

QString orvaneDownloadPath(const AppSettings& settings, const QString& url)
{
    const QString folder = QDir(orvaneDownloadDir(settings)).filePath(orvaneReleaseFolderName(url));
    return QDir(folder).filePath(downloadFileName(url));
}

bool prepareOrvaneReleaseFolder(const QString& downloadFile)
{
    const QString folder = QFileInfo(downloadFile).path();
    if (!QDir().mkpath(folder))
        return false;
    const QString mark = QDir(folder).filePath(QLatin1String(orvaneReleaseMarkName));
    if (!QFileInfo::exists(mark)) {
        QFile file(mark);
        file.open(QIODevice::WriteOnly);
    }
    return true;
}

QString orvaneCoverCachePath(const QString& coverUrl)
{
    return coverCachePath(coverUrl, QStringLiteral("full"));
}

QString orvaneThumbCachePath(const QString& coverUrl)
{
    return coverCachePath(coverUrl, QStringLiteral("thumbs"));
}

QString orvaneDurationKey(const QString& url)
{
    return QStringLiteral("orvane/duration/") + sha1Hex(url);
}

qint64 cachedOrvaneDuration(const QString& url)
{
    if (url.isEmpty())
        return 0;
    return qMax<qint64>(0, SettingsStore::instance().value(orvaneDurationKey(url), 0).toLongLong());
}

void saveCachedDuration(const QString& url, qint64 ms)
{
    if (url.isEmpty() || ms <= 0)
        return;
    SettingsStore::instance().setValue(orvaneDurationKey(url), ms);
}

qint64 measureAudioDurationMs(const QString& path)
{
    {
        // The file decoder's lengths are exact at the file's own rate.
        FileDecoder decoder;
        if (decoder.open(path, 48000, 2)) {
            const int rate = decoder.sourceSampleRate();
            if (rate > 0 && rate != 48000 && !decoder.open(path, rate, 2))
                return 0;
            const qint64 frames = decoder.lengthFrames();
            return rate > 0 && frames > 0 ? frames * 1000 / rate : 0;
        }
    }
    static std::once_flag quietOnce;
    std::call_once(quietOnce, [] { av_log_set_level(AV_LOG_QUIET); });
    AVFormatContext* format = nullptr;
    const QByteArray location = QByteArray("file:") + QFile::encodeName(path);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&format, location.constData(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        return 0;
    qint64 ms = 0;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index >= 0) {
            const AVStream* stream = format->streams[index];
            if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
                ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
            else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
                ms = av_rescale(format->duration, 1000, AV_TIME_BASE);
        }
    }
    avformat_close_input(&format);
    return qMax<qint64>(0, ms);
}

namespace {

// The release folders that may hold a URL's copy below the download folder
// `dir`: its own and, for a URL with a query, the one it had until the
// query named the folder (the URL up to its last "/"), where "get.mp3?id=1"
// and "?id=2" were saved both.
QStringList candidateFolders(const QString& dir, const QString& url)
{
    QStringList folders{QDir(dir).filePath(orvaneReleaseFolderName(url))};
    if (url.contains(QLatin1Char('?')))
        folders << QDir(dir).filePath(sha1Hex(url.left(url.lastIndexOf(QLatin1Char('/')) + 1)).left(16));
    return folders;
}

// The candidates of a URL in those folders that exist: the file name is
// worked out only for a folder that is there (most tracks have none). In
// its own folder the name it is saved under now, then, when that differs,
// the name it had before names were made (copies saved then are looked up,
// played and removed, never written again); in the older folder only that
// older name, the one it was saved under there.
QStringList candidatesIn(const QString& dir, const QString& url, bool existingFoldersOnly)
{
    QStringList candidates;
    QString name;
    QString legacy;
    bool named = false;
    const QStringList folders = candidateFolders(dir, url);
    for (int i = 0; i < folders.size(); ++i) {
        if (existingFoldersOnly && !QFileInfo(folders.at(i)).isDir())
            continue;
        if (!named) {
            name = downloadFileName(url);
            legacy = legacyDownloadFileName(url);
            if (legacy.isEmpty() && !isMadeName(name))
                legacy = name;
            named = true;
        }
        const QDir folder(folders.at(i));
        if (i == 0)
            candidates << folder.filePath(name);
        if (!legacy.isEmpty() && (i > 0 || legacy != name))
            candidates << folder.filePath(legacy);
    }
    return candidates;
}

} // namespace

QStringList orvaneDownloadCandidates(const AppSettings& settings, const QString& url)
{
    return candidatesIn(orvaneDownloadDir(settings), url, false);
}

namespace {

QString existingCandidate(const QString& dir, const QString& url)
{
    if (url.isEmpty())
        return QString();
    for (const QString& candidate : candidatesIn(dir, url, true)) {
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return QString();
}

} // namespace

QString orvaneExistingDownload(const AppSettings& settings, const QString& url)
{
    return existingCandidate(orvaneDownloadDirFor(settings), url);
}

namespace {

QMutex heldFoldersMutex;
QHash<QString, int> heldFolders;

QString folderOf(const QString& downloadFile)
{
    return QDir::cleanPath(QFileInfo(downloadFile).path());
}

} // namespace

void holdReleaseFolder(const QString& downloadFile)
{
    QMutexLocker lock(&heldFoldersMutex);
    ++heldFolders[folderOf(downloadFile)];
}

void releaseReleaseFolder(const QString& downloadFile)
{
    QMutexLocker lock(&heldFoldersMutex);
    const auto found = heldFolders.find(folderOf(downloadFile));
    if (found != heldFolders.end() && --found.value() <= 0)
        heldFolders.erase(found);
}

void removeEmptyReleaseFolder(const QString& downloadFile)
{
    const QDir folder(QFileInfo(downloadFile).path());
    if (!isReleaseFolderName(folder.dirName()))
        return;
    {
        QMutexLocker lock(&heldFoldersMutex);
        if (heldFolders.contains(folderOf(downloadFile)))
            return;
    }
    const QStringList entries =
        folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (entries == QStringList{QLatin1String(orvaneReleaseMarkName)})
        QFile::remove(folder.filePath(QLatin1String(orvaneReleaseMarkName)));
    QDir().rmdir(folder.path());
}

QString orvaneLocalCopy(const AppSettings& settings, const Track& track)
{
    if (!track.remoteSite || track.path.isEmpty())
        return QString();
    // Asked for every catalogue row the window lists: a look-up makes no
    // folder and reads no name it does not need.
    const QString dir = orvaneDownloadDirFor(settings);
    QStringList urls{track.path};
    urls += track.audioAlternates();
    for (const QString& url : qAsConst(urls)) {
        const QString copy = existingCandidate(dir, url);
        if (!copy.isEmpty())
            return copy;
    }
    return QString();
}

Track withLocalCopy(const Track& track, const QString& localPath, const QString& infoLine)
{
    if (localPath.isEmpty())
        return track;
    Track copy = track;
    copy.path = localPath;
    copy.metadata.append(infoLine);
    return copy;
}

bool removeOrvaneDownloads(const AppSettings& settings, const Track& track)
{
    bool removed = false;
    QStringList urls{track.path};
    urls += track.audioAlternates();
    for (const QString& url : qAsConst(urls)) {
        if (url.isEmpty())
            continue;
        for (const QString& file : orvaneDownloadCandidates(settings, url)) {
            if (QFileInfo::exists(file) && QFile::remove(file))
                removed = true;
            // An emptied release folder goes too (with its mark); one still
            // holding files stays.
            removeEmptyReleaseFolder(file);
        }
    }
    return removed;
}

int moveDownloadTree(const QString& source, const QString& target)
{
    if (source.isEmpty() || target.isEmpty())
        return 0;
    const QString from = QDir::cleanPath(source);
    const QString to = QDir::cleanPath(target);
    if (from == to || !QFileInfo(from).isDir())
        return 0;
    // Compared as the file system resolves them, so a link or a relative
    // spelling cannot hide that a folder would move into itself.
    const QString canonicalTarget = [&] {
        QDir().mkpath(to);
        return QFileInfo(to).canonicalFilePath();
    }();
    if (canonicalTarget.isEmpty())
        return 0;
    int moved = 0;
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        if (!isCatalogueReleaseFolder(entry))
            continue;
        const QString canonicalEntry = entry.canonicalFilePath();
        const QString destination = canonicalTarget + QLatin1Char('/') + entry.fileName();
        if (canonicalEntry.isEmpty() || isSameOrInside(destination, canonicalEntry))
            continue;
        if (!QFileInfo::exists(destination) && QDir().rename(entry.filePath(), destination)) {
            moved += countFiles(destination);
            continue;
        }
        moved += mergeFolder(entry.filePath(), destination);
        QDir().rmdir(entry.filePath());
    }
    return moved;
}

void migrateOrvaneDownloads(const AppSettings& before, const AppSettings& after)
{
    const QString target = orvaneDownloadDirFor(after);
    const QString app = appDirPath();
    for (const QString& source : {orvaneDownloadDirFor(before), app + QStringLiteral("/cache/orvane/downloads"),
                                  app + QStringLiteral("/cache/orvane")})
        moveDownloadTree(source, target);
}

QString libraryPathKey(const QString& path)
{
    return QDir::fromNativeSeparators(QDir::cleanPath(path)).toLower();
}

bool isInLibraryFolders(const Track& track, const QStringList& folders)
{
    if (track.remoteSite || track.path.isEmpty())
        return false;
    const QString key = libraryPathKey(QFileInfo(track.path).absolutePath());
    for (const QString& folder : folders) {
        if (libraryPathKey(folder) == key)
            return true;
    }
    return false;
}
