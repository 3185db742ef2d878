// Checking and unpacking an update package with libzip.
#include "UpdatePackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

const char* const updateZipDamaged = "update zip is damaged";
const char* const updateZipUnsafe = "update zip has unsafe entries";
const char* const updateZipUnpackFailed = "could not unpack update zip";
const char* const updateProgramName = "tavrin";
const char* const updateZipRatio = "update zip has an entry compressed beyond 100 to 1";
const char* const updateZipNoModes = "update zip has no unix file modes";
const char* const updateZipNoProgram = "update zip has no program \"tavrin\"";
const char* const updateZipTinyProgram = "update zip program \"tavrin\" is too small to be the player";
const char* const updateZipProgramNotExecutable = "update zip program \"tavrin\" is not executable";

namespace {

UpdatePackageLimits currentLimits;

// The records at an archive's end that state how many entries its central
// directory holds: the end-of-central-directory record (22 bytes plus a
// comment of up to 65535) and, before it, the zip64 locator that points to
// the zip64 end record.
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr qint64 kEndBytes = 22;
constexpr qint64 kLongestComment = 65535;
constexpr qint64 kZip64LocatorBytes = 20;
constexpr qint64 kZip64EndBytes = 56;

quint64 littleEndian(const QByteArray& bytes, qint64 at, int width)
{
    quint64 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// The zip64 end record's entry counts (this disk's and the total), or 0
// when there is no such record at `offset`.
quint64 zip64EntryCount(QFile& file, quint64 offset)
{
    if (file.size() < kZip64EndBytes || offset > quint64(file.size() - kZip64EndBytes) || !file.seek(qint64(offset)))
        return 0;
    const QByteArray record = file.read(kZip64EndBytes);
    if (record.size() != kZip64EndBytes || littleEndian(record, 0, 4) != kZip64EndSignature)
        return 0;
    return std::max(littleEndian(record, 24, 8), littleEndian(record, 32, 8));
}

// The most entries that any end record in the archive's tail claims, zip64
// records included; 0 when the tail holds none (libzip then finds the
// archive damaged). Read before libzip opens the archive: libzip reads the
// whole central directory as it opens it, which for a million entries costs
// most of a minute and hundreds of MiB. Every candidate counts, so a decoy
// record in a comment cannot hide the one libzip would choose.
quint64 claimedEntryCount(const QString& zipPath)
{
    QFile file(zipPath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const qint64 size = file.size();
    const qint64 tailStart = std::max<qint64>(0, size - (kEndBytes + kLongestComment));
    if (!file.seek(tailStart))
        return 0;
    const QByteArray tail = file.read(size - tailStart);
    quint64 most = 0;
    for (qint64 at = tail.size() - kEndBytes; at >= 0; --at) {
        if (littleEndian(tail, at, 4) != kEndSignature)
            continue;
        // This disk's count and the total.
        const quint64 thisDisk = littleEndian(tail, at + 8, 2);
        const quint64 total = littleEndian(tail, at + 10, 2);
        quint64 zip64 = 0;
        const qint64 locatorAt = tailStart + at - kZip64LocatorBytes;
        if (locatorAt >= 0 && file.seek(locatorAt)) {
            const QByteArray locator = file.read(kZip64LocatorBytes);
            // Where the locator points, and right before the locator (where
            // readers look when data was put in front of the archive).
            if (locator.size() == kZip64LocatorBytes && littleEndian(locator, 0, 4) == kZip64LocatorSignature)
                zip64 = std::max(zip64EntryCount(file, littleEndian(locator, 8, 8)),
                                 zip64EntryCount(file, quint64(std::max<qint64>(locatorAt - kZip64EndBytes, 0))));
        }
        // All ones says that the zip64 record holds the count (writers that
        // force zip64 put it there even for two entries): only without such
        // a record is it taken at face value.
        constexpr quint64 allOnes = 0xffff;
        for (const quint64 count : {thisDisk, total})
            most = std::max(most, count == allOnes && zip64 > 0 ? quint64(0) : count);
        most = std::max(most, zip64);
    }
    return most;
}

QString mebibytes(qint64 bytes)
{
    return bytes % (1 << 20) == 0 ? QStringLiteral("%1 MiB").arg(bytes >> 20) : QStringLiteral("%1 bytes").arg(bytes);
}

struct ZipCloser
{
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

enum class EntryKind { File, Folder, Unsafe };

struct Entry
{
    zip_uint64_t index = 0;
    // The name's segments without empty and "." ones, joined by "/": one
    // string per entry, however deep its name, so what the check holds
    // follows the package's own size.
    QString path;
    int depth = 0; // segments in `path`, at least 1
    EntryKind kind = EntryKind::File;
    quint32 mode = 0;  // Unix permission bits, 0 when the archive has none
    bool hasMode = false;
    zip_uint64_t size = 0;
    zip_uint64_t compressedSize = 0;
    bool program = false; // the program the installation starts
};

// The n-th segment (from 0) of an entry's path; empty past its last.
QStringView segment(const QString& path, int n)
{
    qsizetype start = 0;
    for (int i = 0; i < n; ++i) {
        start = path.indexOf(QLatin1Char('/'), start);
        if (start < 0)
            return QStringView();
        ++start;
    }
    const qsizetype end = path.indexOf(QLatin1Char('/'), start);
    return QStringView(path).mid(start, end < 0 ? -1 : end - start);
}

QStringView lastSegment(const QString& path)
{
    return QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The entry at `index`; an empty `refusal` when its name is within the
// limits (it may still be unsafe), else the refusal text.
Entry describeEntry(zip_t* archive, zip_uint64_t index, const UpdatePackageLimits& limits, QString* refusal)
{
    Entry entry;
    entry.index = index;
    const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    // Measured before anything is made of the name: a name of thousands of
    // segments is refused by its length alone.
    if (rawName && qstrlen(rawName) > quint64(limits.maxNameBytes)) {
        *refusal = updateZipLongNameText();
        return entry;
    }
    // A segment no file system takes as a name would fail only when it is
    // unpacked, after the package was called good.
    for (const char* part = rawName; part && *part;) {
        const char* end = strchr(part, '/');
        const qint64 length = end ? end - part : qint64(qstrlen(part));
        if (length > limits.maxNamePartBytes) {
            *refusal = updateZipLongNamePartText();
            return entry;
        }
        part = end ? end + 1 : nullptr;
    }
    const QString name = rawName ? QString::fromUtf8(rawName) : QString();
    static const QRegularExpression driveLetter(QStringLiteral("^[A-Za-z]:"));
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(driveLetter) || name.contains(QChar(0))) {
        entry.kind = EntryKind::Unsafe;
        return entry;
    }
    entry.path.reserve(name.size());
    for (const QStringView part : QStringView(name).tokenize(QChar(u'/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
            entry.kind = EntryKind::Unsafe;
        if (part == QLatin1String("."))
            continue;
        if (++entry.depth > limits.maxNameDepth) {
            *refusal = updateZipDeepNameText();
            return entry;
        }
        if (!entry.path.isEmpty())
            entry.path += QLatin1Char('/');
        entry.path += part;
    }
    if (entry.kind == EntryKind::Unsafe)
        return entry;
    if (entry.path.isEmpty()) {
        entry.kind = EntryKind::Unsafe;
        return entry;
    }
    entry.kind = name.endsWith(QLatin1Char('/')) ? EntryKind::Folder : EntryKind::File;

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0
        && system == ZIP_OPSYS_UNIX) {
        const quint32 mode = attributes >> 16;
        const quint32 type = mode & 0170000;
        if (type == 0040000)
            entry.kind = EntryKind::Folder;
        else if (type != 0100000 && type != 0)
            entry.kind = EntryKind::Unsafe; // links, devices, fifos, sockets
        entry.mode = mode & 0777;
        entry.hasMode = true;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) == 0) {
        if (stat.valid & ZIP_STAT_SIZE)
            entry.size = stat.size;
        if (stat.valid & ZIP_STAT_COMP_SIZE)
            entry.compressedSize = stat.comp_size;
    }
    return entry;
}

// The names the installation copies: inside the one top folder when the
// archive holds exactly one entry at its top and that is a folder, else the
// top-level names themselves. The level of those names in entry paths.
int copiedLevel(const std::vector<Entry>& entries)
{
    QSet<QString> top;
    bool topIsFolder = false;
    for (const Entry& entry : entries) {
        top.insert(segment(entry.path, 0).toString());
        if (entry.depth > 1 || entry.kind == EntryKind::Folder)
            topIsFolder = true;
    }
    return top.size() == 1 && topIsFolder ? 1 : 0;
}

bool copiesUserFolders(const std::vector<Entry>& entries)
{
    const int level = copiedLevel(entries);
    for (const Entry& entry : entries) {
        if (entry.depth <= level)
            continue;
        const QString name = segment(entry.path, level).toString().toLower();
        if (name == QLatin1String("config") || name == QLatin1String("data") || name == QLatin1String("cache"))
            return true;
    }
    return false;
}

// The limits, read from the archive's directory alone: nothing has been
// decompressed yet. Declared sizes bind: reading stops any entry that runs
// past its declared size (libzip itself would inflate it to its end). Marks
// the program entry.
QString checkLimits(std::vector<Entry>& entries, const UpdatePackageLimits& limits)
{
    zip_uint64_t total = 0;
    for (const Entry& entry : entries) {
        total += entry.size;
        if (entry.size > zip_uint64_t(limits.unpackedBytes) || total > zip_uint64_t(limits.unpackedBytes))
            return updateZipUnpacksTooLargeText();
        if (entry.size >= (zip_uint64_t(1) << 20)
            && entry.size / qMax<zip_uint64_t>(entry.compressedSize, 1) > zip_uint64_t(limits.maxRatio))
            return QLatin1String(updateZipRatio);
    }
#ifndef Q_OS_WIN
    // The installation copies the program over the running one and starts
    // it: a package without a real program would leave the player unable to
    // start.
    const int level = copiedLevel(entries);
    Entry* program = nullptr;
    for (Entry& entry : entries) {
        if (entry.kind == EntryKind::File && entry.depth == level + 1
            && lastSegment(entry.path) == QLatin1String(updateProgramName))
            program = &entry;
    }
    if (!program)
        return QLatin1String(updateZipNoProgram);
    if (!program->hasMode)
        return QLatin1String(updateZipNoModes);
    if (program->size < zip_uint64_t(limits.minProgramBytes))
        return QLatin1String(updateZipTinyProgram);
    // Its owner starts it: an execute bit for group or others alone would
    // leave a program the restart cannot run.
    if (!(program->mode & 0100))
        return QLatin1String(updateZipProgramNotExecutable);
    program->program = true;
#endif
    return QString();
}

// Reads one entry to its end (libzip checks the CRC there), writing it to
// `out` when given. Empty on success, else a failure text.
struct UnpackProgress
{
    const UpdateUnpackProgress* report = nullptr;
    qint64 done = 0;
    qint64 total = 0;
    bool step(qint64 bytes)
    {
        done += bytes;
        return !report || !*report || (*report)(done, total);
    }
};

QString readEntry(zip_t* archive, const Entry& entry, QFile* out, std::vector<char>& buffer, UnpackProgress& progress)
{
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, entry.index, 0));
    if (!file)
        return QLatin1String(updateZipDamaged);
    zip_uint64_t total = 0;
    for (;;) {
        // One byte more than the entry may still hold is asked for: data
        // that runs past the declared size is refused at that byte, before
        // it is written.
        const zip_uint64_t left = entry.size - total;
        const zip_uint64_t want = std::min<zip_uint64_t>(buffer.size(), left + 1);
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), want);
        if (got < 0)
            return QLatin1String(updateZipDamaged);
        if (got == 0)
            break;
        if (zip_uint64_t(got) > left)
            return QLatin1String(updateZipDamaged);
        total += zip_uint64_t(got);
        if (out && out->write(buffer.data(), got) != got)
            return QLatin1String(updateZipUnpackFailed);
        if (!progress.step(got))
            return QLatin1String(updateZipUnpackFailed);
    }
    if (total != entry.size)
        return QLatin1String(updateZipDamaged);
    return QString();
}

QString unpackEntries(zip_t* archive, const std::vector<Entry>& entries, const QString& extractDir,
                      UnpackProgress& progress)
{
    std::vector<char> buffer(256 * 1024);
    const QDir root(extractDir);
    for (const Entry& entry : entries) {
        if (extractDir.isEmpty()) {
            if (entry.kind == EntryKind::File) {
                const QString failure = readEntry(archive, entry, nullptr, buffer, progress);
                if (!failure.isEmpty())
                    return failure;
            }
            continue;
        }
        const QString path = root.filePath(entry.path);
        if (entry.kind == EntryKind::Folder) {
            if (!QDir().mkpath(path))
                return QLatin1String(updateZipUnpackFailed);
            continue;
        }
        if (!QDir().mkpath(QFileInfo(path).path()))
            return QLatin1String(updateZipUnpackFailed);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QLatin1String(updateZipUnpackFailed);
        const QString failure = readEntry(archive, entry, &out, buffer, progress);
        if (!failure.isEmpty())
            return failure;
        if (!out.flush())
            return QLatin1String(updateZipUnpackFailed);
        out.close();
#ifndef Q_OS_WIN
        // The program is started by its owner and run by anyone; nothing the
        // installation copies may be writable by group or others, whatever
        // the package says.
        if (entry.program)
            ::chmod(QFile::encodeName(path).constData(), mode_t(0755));
        else if (entry.mode != 0)
            ::chmod(QFile::encodeName(path).constData(), mode_t((entry.mode | 0600) & 0755));
#endif
    }
    return QString();
}

} // namespace

UpdatePackageLimits updatePackageLimits()
{
    return currentLimits;
}

void setUpdatePackageLimits(const UpdatePackageLimits& limits)
{
    currentLimits = limits;
}

QString updateZipTooLargeText()
{
    return QStringLiteral("update zip is larger than %1").arg(mebibytes(currentLimits.downloadBytes));
}

QString updateZipUnpacksTooLargeText()
{
    return QStringLiteral("update zip would unpack to more than %1").arg(mebibytes(currentLimits.unpackedBytes));
}

QString updateZipTooManyEntriesText()
{
    return QStringLiteral("update zip has more than %1 entries").arg(currentLimits.maxEntries);
}

QString updateZipLongNameText()
{
    return QStringLiteral("update zip has an entry name longer than %1 bytes").arg(currentLimits.maxNameBytes);
}

QString updateZipLongNamePartText()
{
    return QStringLiteral("update zip has an entry name with a part longer than %1 bytes")
        .arg(currentLimits.maxNamePartBytes);
}

QString updateZipDeepNameText()
{
    return QStringLiteral("update zip has an entry nested deeper than %1 levels").arg(currentLimits.maxNameDepth);
}

QString checkUpdatePackage(const QString& zipPath, qint64 announcedLength, const QString& extractDir,
                           const UpdateUnpackProgress& report)
{
    const UpdatePackageLimits limits = currentLimits;
    const qint64 length = QFileInfo(zipPath).size();
    if (announcedLength >= 0 && length != announcedLength)
        return QLatin1String(updateZipDamaged);
    if (length > limits.downloadBytes)
        return updateZipTooLargeText();
    if (claimedEntryCount(zipPath) > quint64(limits.maxEntries))
        return updateZipTooManyEntriesText();

    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive)
        return QLatin1String(updateZipDamaged);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0)
        return QLatin1String(updateZipDamaged);
    if (count > limits.maxEntries)
        return updateZipTooManyEntriesText();
    std::vector<Entry> entries;
    entries.reserve(size_t(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        QString refusal;
        entries.push_back(describeEntry(archive.get(), zip_uint64_t(i), limits, &refusal));
        if (!refusal.isEmpty())
            return refusal;
        if (entries.back().kind == EntryKind::Unsafe)
            return QLatin1String(updateZipUnsafe);
    }
    if (copiesUserFolders(entries))
        return QLatin1String(updateZipUnsafe);
    const QString beyond = checkLimits(entries, limits);
    if (!beyond.isEmpty())
        return beyond;
    UnpackProgress progress;
    progress.report = &report;
    for (const Entry& entry : entries)
        progress.total += qint64(entry.kind == EntryKind::File ? entry.size : 0);

    if (!extractDir.isEmpty()) {
        QDir(extractDir).removeRecursively();
        if (!QDir().mkpath(extractDir))
            return QLatin1String(updateZipUnpackFailed);
    }
    const QString failure = unpackEntries(archive.get(), entries, extractDir, progress);
    if (!failure.isEmpty() && !extractDir.isEmpty())
        QDir(extractDir).removeRecursively();
    return failure;
}
