#include "SettingsStore.h"

#include "AppPaths.h"
#include "IniFormat.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMap>
#include <QMetaMethod>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <csignal>
#include <cstdio>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The group the store does not keep in memory: its owner keeps it in a form
// of its own and reads it through groupBytes or bulkGroup.
const QString kBulkPrefix = QStringLiteral("libraryScanCache/");

bool isBulkPrefix(const QString& prefix)
{
    return prefix == kBulkPrefix;
}

bool isBulkKey(const QString& key)
{
    return key.startsWith(kBulkPrefix);
}

// Whether a key as it stands in the file is already in iniEscapedKey's form.
bool isPlainFileKey(QByteArrayView key)
{
    for (const char c : key) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '-' || c == '.';
        if (!plain)
            return false;
    }
    return !key.isEmpty();
}

// What waits to be written. A change or removal (nullopt) per key, in key
// order, which is also the order in which new keys reach the file; the bulk
// group's apart, already in the file's form (a key as iniEscapedKey writes
// it, the text after '=' as iniEncodedValue does), in the order they were
// first made: a scan's tens of thousands of new entries cost no sorting and
// no encoding here, and reach the file in the order the scan met them.
struct Changes
{
    QMap<QString, std::optional<QVariant>> keys;
    QList<QByteArray> bulkKeys;
    QList<std::optional<QByteArray>> bulkTexts;
    QHash<QByteArrayView, qsizetype> bulkIndex; // points into bulkKeys' bytes

    bool isEmpty() const { return keys.isEmpty() && bulkKeys.isEmpty(); }
    void clear() { *this = Changes(); }

    void setBulk(QByteArray fileKey, std::optional<QByteArray> text)
    {
        const auto found = bulkIndex.constFind(fileKey);
        if (found != bulkIndex.constEnd()) {
            bulkTexts[*found] = std::move(text);
            return;
        }
        fileKey.detach(); // its bytes stay where they are while it lives
        bulkKeys.append(std::move(fileKey));
        bulkTexts.append(std::move(text));
        bulkIndex.insert(QByteArrayView(bulkKeys.last()), bulkKeys.size() - 1);
    }

    // What `older` holds and this lacks, taken in under this (a failed
    // write's batch, handed back under what was changed since).
    void takeOlder(const Changes& older)
    {
        for (auto it = older.keys.constBegin(); it != older.keys.constEnd(); ++it) {
            if (!keys.contains(it.key()))
                keys.insert(it.key(), it.value());
        }
        if (older.bulkKeys.isEmpty())
            return;
        Changes merged;
        merged.bulkKeys.reserve(older.bulkKeys.size() + bulkKeys.size());
        merged.bulkTexts.reserve(older.bulkKeys.size() + bulkKeys.size());
        merged.bulkIndex.reserve(older.bulkKeys.size() + bulkKeys.size());
        for (qsizetype i = 0; i < older.bulkKeys.size(); ++i)
            merged.setBulk(older.bulkKeys.at(i), older.bulkTexts.at(i));
        for (qsizetype i = 0; i < bulkKeys.size(); ++i)
            merged.setBulk(bulkKeys.at(i), bulkTexts.at(i));
        bulkKeys = std::move(merged.bulkKeys);
        bulkTexts = std::move(merged.bulkTexts);
        bulkIndex = std::move(merged.bulkIndex);
    }
};

// What tells one version of the file from another: a write through any
// handle replaces the file, so its inode changes even when its size and
// time (milliseconds apart, or less) do not.
struct DiskStamp
{
    bool exists = false;
    qint64 size = 0;
    qint64 modified = 0;
    quint64 inode = 0;

    bool operator==(const DiskStamp& o) const
    {
        return exists == o.exists && size == o.size && modified == o.modified && inode == o.inode;
    }
    bool operator!=(const DiskStamp& o) const { return !(*this == o); }
};

DiskStamp diskStamp(const QString& path)
{
    DiskStamp stamp;
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.size = st.st_size;
    stamp.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.inode = quint64(st.st_ino);
#else
    const QFileInfo info(path);
    if (!info.exists())
        return stamp;
    stamp.exists = true;
    stamp.size = info.size();
    stamp.modified = info.lastModified().toMSecsSinceEpoch();
#endif
    return stamp;
}

// Qt's error texts begin with a capital ("Permission denied"); the
// program's own messages are lower-case.
QString plainError(const QString& text)
{
    QString plain = text.trimmed();
    if (!plain.isEmpty())
        plain[0] = plain.at(0).toLower();
    return plain.isEmpty() ? QStringLiteral("unknown error") : plain;
}

// The settings file opened for reading, as it was when opened: a write that
// replaces the file meanwhile leaves this version readable. A file that is
// not there reads as empty; one that is there but cannot be read (no
// permission, too many open files, an I/O error) is an error, so that nobody
// takes it for an empty file and writes over it.
//
// A hundred megabytes of scan cache make the file large, and a large file
// is never resident whole: its bytes are read in pieces at any offset (from
// any thread), or mapped for a reader that goes through them in order and
// hands back the pages it has gone past.
class SettingsFile
{
public:
    explicit SettingsFile(const QString& path) : m_file(path)
    {
        if (!m_file.open(QIODevice::ReadOnly)) {
            if (QFileInfo::exists(path))
                m_error = path + QLatin1String(": ") + plainError(m_file.errorString());
            return;
        }
        m_size = qMax<qint64>(0, m_file.size());
    }
    ~SettingsFile()
    {
        if (m_mapped)
            m_file.unmap(m_mapped);
    }
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    bool ok() const { return m_error.isEmpty(); }
    // "<path>: <why>" when the file is there but could not be read.
    const QString& error() const { return m_error; }
    qint64 size() const { return m_size; }

    // Up to `length` bytes from `offset` on (fewer at the end of the file):
    // the number read, or -1 when the read failed.
    qsizetype readAt(qint64 offset, char* out, qsizetype length) const
    {
        qsizetype done = 0;
#ifdef Q_OS_UNIX
        while (done < length) {
            const ssize_t got = ::pread(m_file.handle(), out + done, size_t(length - done), off_t(offset + done));
            if (got > 0) {
                done += got;
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                return -1;
            }
        }
#else
        std::lock_guard<std::mutex> lock(m_readMutex);
        if (!m_file.seek(offset))
            return -1;
        done = m_file.read(out, length);
#endif
        return done;
    }

    // The whole file, mapped (read into memory where it cannot be mapped);
    // empty, with error() set, when it could not be read.
    QByteArrayView data()
    {
        if (!ok() || m_size == 0 || !m_data.isNull())
            return m_data;
        if (uchar* mapped = m_file.map(0, m_size)) {
            m_mapped = mapped;
            m_data = QByteArrayView(reinterpret_cast<const char*>(mapped), m_size);
            return m_data;
        }
        m_copy = m_file.readAll();
        if (m_copy.size() != m_size) {
            m_error = m_file.fileName() + QLatin1String(": ") + plainError(m_file.errorString());
            m_copy.clear();
            return m_data;
        }
        m_data = m_copy;
        return m_data;
    }

    // The mapped bytes before `offset` are not needed for now: their pages
    // leave the process (a later look reads them from the file again).
    void releaseBefore(qsizetype offset)
    {
#ifdef Q_OS_UNIX
        if (!m_mapped)
            return;
        static const qsizetype page = qsizetype(::sysconf(_SC_PAGESIZE));
        const qsizetype upTo = qMin<qsizetype>(offset, m_size) / page * page;
        if (upTo <= m_released)
            return;
        ::madvise(m_mapped + m_released, size_t(upTo - m_released), MADV_DONTNEED);
        m_released = upTo;
#else
        Q_UNUSED(offset);
#endif
    }

private:
    mutable QFile m_file;
#ifndef Q_OS_UNIX
    mutable std::mutex m_readMutex;
#endif
    qint64 m_size = 0;
    uchar* m_mapped = nullptr;
    qsizetype m_released = 0;
    QByteArray m_copy;
    QByteArrayView m_data;
    QString m_error;
};

// How much of the file one task on the pool reads and looks through at a
// time; a file this size or smaller is looked through on the calling thread.
constexpr qint64 kPieceBytes = 256 << 10;

// Memory for a piece of the file while it is looked through: taken from the
// system and given back whole, so that going through a large file leaves
// nothing behind in the allocator's keeping. Each thread keeps one of the
// usual size (see forPiece) rather than have the system hand out fresh
// pages for every piece.
class PieceBuffer
{
public:
    PieceBuffer() = default;
    ~PieceBuffer() { release(); }

    // Room for a piece and a little more.
    static constexpr qsizetype kUsual = kPieceBytes + 8192;

    // The calling thread's buffer, emptied; given back to the system once
    // the lease ends if a long line made it grow past the usual size.
    class Lease
    {
    public:
        Lease() : m_buffer(threadBuffer()) { m_buffer.m_size = 0; }
        ~Lease()
        {
            if (m_buffer.m_capacity > kUsual)
                m_buffer.release();
        }
        PieceBuffer* operator->() { return &m_buffer; }
        PieceBuffer& operator*() { return m_buffer; }

    private:
        static PieceBuffer& threadBuffer()
        {
            thread_local PieceBuffer buffer;
            return buffer;
        }
        PieceBuffer& m_buffer;
    };
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    qsizetype size() const { return m_size; }
    QByteArrayView view() const { return QByteArrayView(m_data, m_size); }

    // Room for `size` bytes, keeping what the buffer holds.
    bool resize(qsizetype size)
    {
        if (size <= m_capacity) {
            m_size = size;
            return true;
        }
        const qsizetype capacity = qMax(size, qMax(kUsual, 2 * m_capacity));
#ifdef Q_OS_UNIX
        void* mapped = ::mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        char* grown = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
#else
        char* grown = new (std::nothrow) char[size_t(capacity)];
#endif
        if (!grown)
            return false;
        if (m_size > 0)
            std::memcpy(grown, m_data, size_t(m_size));
        release();
        m_data = grown;
        m_size = size;
        m_capacity = capacity;
        return true;
    }

private:
    void release()
    {
        if (!m_data)
            return;
#ifdef Q_OS_UNIX
        ::munmap(m_data, size_t(m_capacity));
#else
        delete[] m_data;
#endif
        m_data = nullptr;
        m_size = m_capacity = 0;
    }

    char* m_data = nullptr;
    qsizetype m_size = 0;
    qsizetype m_capacity = 0;
};

// Whether the bytes at `at` begin a line of the file: its start (after a
// byte-order mark, too) or the place after a line end.
bool startsLine(QByteArrayView text, qint64 textOffset, qsizetype at, bool byteOrderMark)
{
    const qint64 offset = textOffset + at;
    if (offset == 0 || (byteOrderMark && offset == 3))
        return true;
    if (at == 0)
        return false; // the caller reads from one byte before
    const char before = text.at(at - 1);
    return before == '\n' || before == '\r';
}

// Where each line of the file that starts with '[' begins: the places where
// the readers here look for the next section without parsing the lines in
// between (a section header, or a line that only looks like one). Read in
// pieces on the pool, so that a large file is neither mapped whole nor gone
// through on one thread. Empty when a read failed.
std::optional<QList<qint64>> sectionStarts(const SettingsFile& file)
{
    const qint64 size = file.size();
    char head[3] = {};
    const bool byteOrderMark = file.readAt(0, head, 3) == 3 && std::memcmp(head, "\xef\xbb\xbf", 3) == 0;
    QList<qint64> pieces;
    for (qint64 at = 0; at < size; at += kPieceBytes)
        pieces.append(at);
    const auto scan = [&file, size, byteOrderMark](qint64 from) -> std::optional<QList<qint64>> {
        // One byte from before the piece too, to see whether its first byte
        // starts a line.
        const qint64 readFrom = from == 0 ? 0 : from - 1;
        const qsizetype length = qsizetype(qMin(size, from + kPieceBytes) - readFrom);
        PieceBuffer::Lease buffer;
        if (!buffer->resize(length) || file.readAt(readFrom, buffer->data(), length) != length)
            return std::nullopt;
        const QByteArrayView text = buffer->view();
        QList<qint64> found;
        for (qsizetype at = text.indexOf('[', from - readFrom); at >= 0; at = text.indexOf('[', at + 1)) {
            if (startsLine(text, readFrom, at, byteOrderMark))
                found.append(readFrom + at);
        }
        return found;
    };
    QList<std::optional<QList<qint64>>> found;
    if (pieces.size() <= 1) {
        for (qint64 from : std::as_const(pieces))
            found.append(scan(from));
    } else {
        found = QtConcurrent::blockingMapped<QList<std::optional<QList<qint64>>>>(pieces, scan);
    }
    QList<qint64> starts;
    for (const std::optional<QList<qint64>>& piece : std::as_const(found)) {
        if (!piece)
            return std::nullopt;
        starts.append(*piece);
    }
    return starts;
}

qsizetype afterLineEnd(QByteArrayView data, qsizetype pos)
{
    if (pos < data.size() && data.at(pos) == '\r')
        ++pos;
    if (pos < data.size() && data.at(pos) == '\n')
        ++pos;
    return pos;
}

QByteArray sectionHeader(const QString& prefix)
{
    if (prefix.isEmpty())
        return QByteArrayLiteral("[General]");
    const QByteArray name = iniEscapedKey(prefix.chopped(1));
    if (name.compare("general", Qt::CaseInsensitive) == 0)
        return QByteArrayLiteral("[%General]");
    return '[' + name + ']';
}

QByteArray entryLine(const QString& subKey, const QVariant& value)
{
    QByteArray line = iniEscapedKey(subKey);
    line += '=';
    line += iniEncodedValue(value);
    return line;
}

// Why a write to a file fell short, given errno as the write left it (set
// to 0 before). A write that stops part-way (a file size limit or a disk
// filled in the middle of it) leaves its reason only in errno; Qt's own text
// for it is "unknown error".
QString shortWriteError(const QFileDevice& file, int savedErrno)
{
    if (savedErrno != 0)
        return plainError(QString::fromLocal8Bit(std::strerror(savedErrno)));
    return plainError(file.errorString());
}

// Writes to a file and remembers whether every write succeeded, and if not,
// why.
class Output
{
public:
    explicit Output(QFileDevice& device) : m_device(device) {}
    void write(QByteArrayView bytes)
    {
        if (m_ok && !bytes.isEmpty()) {
            errno = 0;
            m_ok = m_device.write(bytes.data(), bytes.size()) == bytes.size();
            if (!m_ok) {
                m_errno = errno;
                m_error = shortWriteError(m_device, m_errno);
            }
        }
        if (!bytes.isEmpty())
            m_last = bytes.back();
        m_any = m_any || !bytes.isEmpty();
    }
    bool ok() const { return m_ok; }
    const QString& error() const { return m_error; }
    int failedErrno() const { return m_errno; }
    bool endsLine() const { return !m_any || m_last == '\n' || m_last == '\r'; }
    bool any() const { return m_any; }

private:
    QFileDevice& m_device;
    bool m_ok = true;
    bool m_any = false;
    char m_last = 0;
    int m_errno = 0;
    QString m_error;
};

// Whether text added right after `tail` (the file's last line, from its
// start to the end of the file) would be read as part of that line: a value
// left open inside quotes, or a line whose last character escapes the line
// end ("C:\\" hand-typed as a folder). QSettings would read a key added
// there as the end of that value.
bool lineTakesInWhatFollows(QByteArrayView tail)
{
    QByteArray probe = tail.toByteArray();
    if (!probe.endsWith('\n') && !probe.endsWith('\r'))
        probe += '\n';
    const qsizetype added = probe.size();
    probe += "k=v\n";
    qsizetype pos = 0;
    IniLine line;
    if (!readIniLine(probe, pos, line))
        return false;
    return line.begin < added && line.end > added;
}

// What a line means to QSettings: an entry's value, a header's section, or
// nothing for anything else (which QSettings skips).
QByteArray lineMeaning(QByteArrayView text)
{
    qsizetype pos = 0;
    IniLine line;
    if (!readIniLine(text, pos, line))
        return QByteArray();
    const QByteArrayView read = text.sliced(line.begin, line.end - line.begin);
    if (read.startsWith('['))
        return "[" + iniSectionPrefix(read).toUtf8();
    if (line.equals < 0)
        return QByteArray();
    QByteArray meaning = read.first(line.equals - line.begin).toByteArray() + '=';
    QDataStream stream(&meaning, QIODevice::Append);
    stream << iniDecodedValue(read.sliced(line.equals - line.begin + 1));
    return meaning;
}

// What to add after the file's last line (running to the end of the file,
// see lineTakesInWhatFollows) so that it ends there and keeps the meaning
// it has where it stands: a line end after an escaped one, a closing quote,
// or both; empty if none does.
QByteArray closingFor(QByteArrayView tail)
{
    static const char* const endings[] = {"\n", "\n\n", "\"\n", "\n\"\n"};
    const QByteArray meaning = lineMeaning(tail);
    for (const char* ending : endings) {
        const QByteArray closed = tail.toByteArray() + ending;
        if (!lineTakesInWhatFollows(closed) && lineMeaning(closed) == meaning)
            return ending;
    }
    return QByteArray();
}

// The file's last line written anew, closed: a header as the store writes
// that section's header, an entry with its key as written and its value as
// read, written the store's way; anything else, which QSettings ignores,
// goes. Only for a line that no ending closes as it stands.
QByteArray closedLine(QByteArrayView text, qsizetype equals)
{
    if (text.startsWith('['))
        return sectionHeader(iniSectionPrefix(text));
    if (equals < 0)
        return QByteArray();
    QByteArray line = text.first(equals).toByteArray();
    line += '=';
    line += iniEncodedValue(iniDecodedValue(text.sliced(equals + 1)));
    return line;
}

// How far a patch goes through the old text between two reports of what it
// no longer needs.
constexpr qsizetype kReleaseStep = 2 << 20;

// The file's text with the changes applied: every line of another key is
// copied as it stands, a changed key's line is replaced (every line of it,
// should the key appear twice) or dropped, and keys the file lacks are added
// at the end of their section, or in a new section at the end of the file.
// Whatever the old text, what is added starts on a line of its own and
// QSettings reads back every key the changes hold. Gives why the writing
// failed (and the system's error number in `failedErrno`), or nothing.
// `doneBefore`, when given, hears now and then that the text before an
// offset will not be looked at again.
QString writePatched(QByteArrayView data, const Changes& changes, QFileDevice& device,
                     const std::function<void(qsizetype before)>& doneBefore = {}, int* failedErrno = nullptr)
{
    struct Section
    {
        QMap<QString, std::optional<QVariant>> keys;
        QSet<QString> present;
        // The bulk group's changes, when this is its section.
        const Changes* bulk = nullptr;
        QList<bool> bulkPresent;
        bool seen = false;
        bool added = false;

        bool lacksAny() const
        {
            for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
                if (it.value() && !present.contains(it.key()))
                    return true;
            }
            for (qsizetype i = 0; bulk && i < bulk->bulkKeys.size(); ++i) {
                if (bulk->bulkTexts.at(i) && !bulkPresent.at(i))
                    return true;
            }
            return false;
        }
        bool hasValues() const
        {
            for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
                if (it.value())
                    return true;
            }
            for (qsizetype i = 0; bulk && i < bulk->bulkKeys.size(); ++i) {
                if (bulk->bulkTexts.at(i))
                    return true;
            }
            return false;
        }
        // Its keys the file lacks, each on a line of its own.
        void writeMissing(Output& out, bool startLine) const
        {
            bool first = true;
            const auto lineStart = [&] {
                if (first && startLine && !out.endsLine())
                    out.write("\n");
                first = false;
            };
            for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
                if (!it.value() || present.contains(it.key()))
                    continue;
                lineStart();
                out.write(entryLine(it.key(), *it.value()));
                out.write("\n");
            }
            for (qsizetype i = 0; bulk && i < bulk->bulkKeys.size(); ++i) {
                if (!bulk->bulkTexts.at(i) || bulkPresent.at(i))
                    continue;
                lineStart();
                out.write(bulk->bulkKeys.at(i));
                out.write("=");
                out.write(*bulk->bulkTexts.at(i));
                out.write("\n");
            }
        }
    };
    QHash<QString, Section> sections;
    QStringList order;
    for (auto it = changes.keys.constBegin(); it != changes.keys.constEnd(); ++it) {
        const qsizetype slash = it.key().indexOf(QLatin1Char('/'));
        const QString prefix = slash < 0 ? QString() : it.key().left(slash + 1);
        const QString subKey = slash < 0 ? it.key() : it.key().mid(slash + 1);
        if (!sections.contains(prefix))
            order.append(prefix);
        sections[prefix].keys.insert(subKey, it.value());
    }
    if (!changes.bulkKeys.isEmpty()) {
        // In key order among the others, as if its keys were theirs.
        if (!sections.contains(kBulkPrefix))
            order.insert(std::lower_bound(order.begin(), order.end(), kBulkPrefix), kBulkPrefix);
        Section& section = sections[kBulkPrefix];
        section.bulk = &changes;
        section.bulkPresent = QList<bool>(changes.bulkKeys.size(), false);
    }

    Output out(device);
    const qsizetype start = data.startsWith("\xef\xbb\xbf") ? 3 : 0;
    qsizetype copied = 0;
    qsizetype sectionEnd = start;
    Section* current = sections.contains(QString()) ? &sections[QString()] : nullptr;
    if (current)
        current->seen = true;

    const auto addMissing = [&] {
        if (!current || current->added)
            return;
        current->added = true;
        out.write(data.sliced(copied, sectionEnd - copied));
        copied = sectionEnd;
        current->writeMissing(out, true);
    };

    const QByteArrayView body = data.sliced(start);
    qsizetype pos = 0;
    IniLine line;
    qsizetype lastBegin = -1;   // the file's last line, as offsets into data
    qsizetype lastEquals = -1;
    QByteArray keyScratch;
    while (readIniLine(body, pos, line)) {
        const qsizetype begin = start + line.begin;
        const qsizetype end = start + line.end;
        // Text that stays as it is gets copied as the patch goes, up to the
        // line at hand (no further than the end of a section that may still
        // take keys at its end), and is not looked at again.
        if (doneBefore && begin - copied >= kReleaseStep) {
            const qsizetype upTo = current ? qMin(begin, sectionEnd) : begin;
            if (upTo > copied) {
                out.write(data.sliced(copied, upTo - copied));
                copied = upTo;
                doneBefore(copied);
            }
        }
        lastBegin = begin;
        lastEquals = line.equals < 0 ? -1 : start + line.equals - begin;
        const QByteArrayView text = data.sliced(begin, end - begin);
        if (text.startsWith('[')) {
            addMissing();
            const QString prefix = iniSectionPrefix(text);
            current = sections.contains(prefix) ? &sections[prefix] : nullptr;
            if (current)
                current->seen = true;
            sectionEnd = afterLineEnd(data, end);
            continue;
        }
        if (!current)
            continue;
        sectionEnd = afterLineEnd(data, end);
        if (line.equals < 0)
            continue;
        const qsizetype equals = start + line.equals - begin;
        if (current->bulk) {
            // Looked up by the key as the store writes it, without making a
            // text of every key of a hundred thousand lines.
            QByteArrayView fileKey = text.first(equals).trimmed();
            if (!isPlainFileKey(fileKey)) {
                keyScratch = iniEscapedKey(iniUnescapedKey(fileKey));
                fileKey = keyScratch;
            }
            const qsizetype index = current->bulk->bulkIndex.value(fileKey, -1);
            if (index >= 0) {
                current->bulkPresent[index] = true;
                out.write(data.sliced(copied, begin - copied));
                if (const std::optional<QByteArray>& changed = current->bulk->bulkTexts.at(index)) {
                    out.write(current->bulk->bulkKeys.at(index));
                    out.write("=");
                    out.write(*changed);
                    copied = end;
                } else {
                    copied = sectionEnd;
                }
                continue;
            }
        }
        const QString subKey = iniUnescapedKey(text.first(equals).trimmed());
        const auto found = current->keys.constFind(subKey);
        if (found == current->keys.constEnd())
            continue;
        current->present.insert(subKey);
        out.write(data.sliced(copied, begin - copied));
        if (found.value()) {
            out.write(entryLine(subKey, *found.value()));
            copied = end;
        } else {
            copied = sectionEnd;
        }
    }

    // The sections the file lacks come after a blank line; whether any does
    // decides how the file's last line is written.
    QList<const Section*> added;
    QStringList addedPrefixes;
    for (const QString& prefix : std::as_const(order)) {
        const Section& section = sections[prefix];
        if (!section.seen && section.hasValues()) {
            added.append(&section);
            addedPrefixes.append(prefix);
        }
    }

    // Text is about to follow the file's last line, as it stands: when that
    // line would take it in, it is first written closed.
    const bool appends = !added.isEmpty() || (current && !current->added && current->lacksAny());
    if (appends && lastBegin >= copied && lineTakesInWhatFollows(data.sliced(lastBegin))) {
        const QByteArray ending = closingFor(data.sliced(lastBegin));
        if (!ending.isEmpty()) {
            out.write(data.sliced(copied));
            out.write(ending);
        } else {
            out.write(data.sliced(copied, lastBegin - copied));
            const QByteArray closed = closedLine(data.sliced(lastBegin), lastEquals);
            if (!closed.isEmpty()) {
                out.write(closed);
                out.write("\n");
            }
        }
        copied = data.size();
        sectionEnd = data.size();
    }
    addMissing();
    out.write(data.sliced(copied));

    if (!added.isEmpty()) {
        if (!out.endsLine())
            out.write("\n");
        if (out.any())
            out.write("\n");
        for (qsizetype i = 0; i < added.size(); ++i) {
            if (i > 0)
                out.write("\n");
            out.write(sectionHeader(addedPrefixes.at(i)));
            out.write("\n");
            added.at(i)->writeMissing(out, false);
        }
    }
    if (failedErrno)
        *failedErrno = out.failedErrno();
    return out.error();
}

// Whether a write failed for want of room: a full disk, a quota spent or a
// file size limit reached.
bool wantOfRoom(int failedErrno)
{
    return failedErrno == ENOSPC || failedErrno == EFBIG
#ifdef EDQUOT
        || failedErrno == EDQUOT
#endif
        ;
}

// Replaces `to` by `from` in one step; the reason when it could not.
QString replaceFile(const QString& from, const QString& to)
{
#ifdef Q_OS_UNIX
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return QString();
    return plainError(QString::fromLocal8Bit(std::strerror(errno)));
#else
    QFile::remove(to);
    QFile file(from);
    return file.rename(to) ? QString() : plainError(file.errorString());
#endif
}

// How long a write waits for QSettings' lock on the file while another
// program holds it. Its own syncs hold it for a moment; one that holds it
// longer is stuck, and the write gives up rather than keep the caller
// waiting.
constexpr std::chrono::milliseconds kLockWait{5000};
// How long the program's way out waits for that lock, all its flushes
// together: the quit has two seconds for everything it does, and another
// program's QSettings sync holds the lock for a moment only.
constexpr std::chrono::milliseconds kQuitLockWait{500};
// How often a write waiting for the lock looks at it again.
constexpr std::chrono::milliseconds kLockPoll{25};

// Whether the lock file says that its holder has gone: a program of this
// machine that no longer runs. A lock whose holder has gone and that cannot
// be removed (the folder became read-only) would otherwise be waited for
// forever. Anything else counts as held: QLockFile makes the file before it
// writes its holder into it, so a lock whose holder cannot be read is most
// likely being taken right now, and a holder on another machine cannot be
// looked for here.
bool lockHolderGone(const QLockFile& lock)
{
#ifdef Q_OS_UNIX
    qint64 pid = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&pid, &host, &application) || pid <= 0 || host != QSysInfo::machineHostName())
        return false;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
#else
    Q_UNUSED(lock);
    return false;
#endif
}

// The changes a write could not bring to the file, for a message: the keys
// by name, the bulk group's entries counted.
QString unwrittenChanges(const Changes& changes)
{
    QStringList keys = changes.keys.keys();
    if (const qsizetype bulk = changes.bulkKeys.size())
        keys.append(QStringLiteral("%1 %2 of %3")
                        .arg(bulk)
                        .arg(QLatin1String(bulk == 1 ? "entry" : "entries"), kBulkPrefix.chopped(1)));
    return keys.join(QLatin1String(", "));
}

// Each new version of the file is written beside it under this name (the
// X's made unique), then renamed over it.
const QLatin1String kTemporarySuffix(".XXXXXX.tmp");

// The file a write replaces: the settings file itself, or, when its name is
// a symbolic link (a settings file kept in a dotfiles folder), the file the
// link leads to, through every link on the way. The new version is written
// beside that file and renamed over it, so the link stays a link and its
// target takes the change, as with QSettings' own saving. A link that leads
// nowhere yet names the file to make; one that goes round in circles is
// left to fail as the file.
QString writtenFile(const QString& path)
{
    QString file = path;
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(file);
        if (!info.isSymLink())
            return file;
        const QString target = info.symLinkTarget();
        if (target.isEmpty())
            return file;
        file = target;
    }
    return path;
}

// A process killed between writing a new version and renaming it leaves the
// temporary behind. Every writer of the file holds QSettings' lock for as
// long as its temporary exists, so with the lock taken no temporary of the
// store's naming belongs to a live write; without it, the next start tries.
void removeStaleTemporaries(const QString& target)
{
    const QFileInfo file(writtenFile(target));
    QDir folder = file.absoluteDir();
    if (!folder.exists())
        return;
    QLockFile fileLock(target + QLatin1String(".lock"));
    if (!fileLock.tryLock(0))
        return;
    const QRegularExpression temporary(QLatin1Char('^') + QRegularExpression::escape(file.fileName())
                                       + QLatin1String("\\.[A-Za-z0-9]{6}\\.tmp$"));
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        if (temporary.match(name).hasMatch())
            folder.remove(name);
    }
}

// A key as QSettings keeps it: no leading, trailing or doubled slashes.
QString normalisedKey(const QString& key)
{
    if (!key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/')) && !key.contains(QLatin1String("//")))
        return key;
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

} // namespace

struct SettingsStore::State
{
    std::mutex mutex;
    std::condition_variable wake;     // the writer: changes, a flush or the end
    std::condition_variable written;  // flush(): a write was tried

    // Everything below is guarded by `mutex`.
    QString path;
    bool loaded = false;              // false also while the file cannot be read: every read tries again
    DiskStamp stamp;                  // the file version `values` was read from or written as
    QHash<QString, QVariant> values;  // the file's keys, bulk groups aside, with every change on top
    bool bulkSeen = false;            // the file has a bulk group
    bool unreadable = false;          // the file is there but the last read of it failed
    Changes pending;                  // not yet handed to the writer, or handed back by a failed write
    Changes inFlight;                 // being written now
    bool writing = false;
    bool flushRequested = false;
    bool stopping = false;
    // After a failed write the writer waits for a change or a flush before
    // it tries again, rather than retry in a loop.
    bool retryHeld = false;
    int attempts = 0;                 // writes started
    int failedAttempt = 0;            // the number of the last write that failed
    int flushAfter = 0;               // a flush waits for a write started after this one
    QString lastError;                // why the last write failed; empty after a good one
    Clock::time_point firstChange;
    Clock::time_point lastChange;
    std::chrono::milliseconds delay{250};
    std::chrono::milliseconds longest{2000};
    std::chrono::milliseconds lockWait{kLockWait};
    // Set by the program's first flush on its way out: no write waits for
    // the file's lock past it.
    std::optional<Clock::time_point> quitDeadline;
    // A write on the program's way out failed for want of room (a full
    // disk, a quota, a file size limit): every try copies the whole file up
    // to that point, a hundred megabytes at a large library, so none is
    // made again before the program ends.
    bool quitGaveUp = false;
    int writes = 0;

    std::thread writer;

    void setPath(const QString& newPath, std::unique_lock<std::mutex>& lock);
    void load();
    void ensureLoaded();
    void apply(const Changes& changes);
    // A change from the caller: waiting for the writer, and visible at once.
    void record(const QString& key, const std::optional<QVariant>& value);
    void recordBulk(QList<SettingsBulkChange>&& changes);
    void noteChange();
    void run();
    // One write of `batch` to `target`: the reason when it failed, with the
    // system's error number where one said why. Takes `mutex` (held by the
    // caller's `lock`) only to put the new file in place, so that readers
    // see the file and `stamp` change together.
    QString writeOnce(const QString& target, const Changes& batch, std::unique_lock<std::mutex>& lock,
                      int& failedErrno);
    // Takes QSettings' lock on the file for a write, waiting while another
    // program holds it: for `lockWait` at most, and never past the quit's
    // deadline (a quit that starts meanwhile cuts the wait short). False
    // when it is held still. A lock that cannot be made (a read-only or
    // full folder) or whose holder has gone is not waited for: the write
    // goes ahead, meets the folder's fault itself and says which, and
    // nobody else is writing. `lock` (the caller's, on `mutex`) is not held.
    bool takeFileLock(QLockFile& fileLock, std::unique_lock<std::mutex>& lock);
    bool waitForWrites(std::unique_lock<std::mutex>& lock);
    // The program is on its way out: starts the quit's deadline if it has
    // not started yet. `mutex` is held.
    void beginQuit();
};

void SettingsStore::State::apply(const Changes& changes)
{
    for (auto it = changes.keys.constBegin(); it != changes.keys.constEnd(); ++it) {
        if (it.value())
            values.insert(it.key(), *it.value());
        else
            values.remove(it.key());
    }
}

void SettingsStore::State::load()
{
    const DiskStamp before = diskStamp(path);
    values.clear();
    bulkSeen = false;
    {
        SettingsFile file(path);
        // In a large file the scan cache's section is nearly all of it: where
        // each section starts is found first, in pieces on the pool, and the
        // lines of a skipped section are neither mapped nor read here.
        std::optional<QList<qint64>> starts;
        const bool large = file.size() > kPieceBytes;
        if (file.ok() && large)
            starts = sectionStarts(file);
        const QByteArrayView data = file.ok() && (starts || !large) ? file.data() : QByteArrayView();
        unreadable = !file.ok() || (large && !starts);
        if (!unreadable) {
            std::function<qsizetype(qsizetype)> nextSectionStart;
            if (starts) {
                nextSectionStart = [&starts, &data](qsizetype offset) {
                    const auto found = std::lower_bound(starts->cbegin(), starts->cend(), qint64(offset));
                    return found == starts->cend() ? data.size() : qsizetype(*found);
                };
            }
            forEachIniEntry(
                data,
                [this](const QString& key, QByteArrayView raw) { values.insert(key, iniDecodedValue(raw)); },
                [this](const QString& prefix) {
                    if (!isBulkPrefix(prefix))
                        return true;
                    bulkSeen = true;
                    return false;
                },
                QString(), nextSectionStart);
        }
    }
    apply(inFlight);
    apply(pending);
    stamp = before;
    // A file that could not be read is read again at the next look, so its
    // keys appear once it can be.
    loaded = !unreadable;
}

void SettingsStore::State::ensureLoaded()
{
    // Another handle may have written the file since: read it again then.
    if (!loaded || diskStamp(path) != stamp)
        load();
}

bool SettingsStore::State::waitForWrites(std::unique_lock<std::mutex>& lock)
{
    if (pending.isEmpty() && !writing)
        return true;
    // Nothing more is written on the way out (see quitGaveUp).
    if (quitGaveUp)
        return false;
    // Answered by the changes reaching the file, or by a write that started
    // after this call failing; a write already under way may have started
    // before the fault was lifted, so its failure asks for one more try.
    const int startedBefore = attempts;
    flushAfter = std::max(flushAfter, startedBefore);
    flushRequested = true;
    retryHeld = false;
    wake.notify_all();
    written.wait(lock, [&] {
        return (pending.isEmpty() && !writing) || failedAttempt > startedBefore || (quitGaveUp && !writing);
    });
    return pending.isEmpty() && !writing;
}

void SettingsStore::State::beginQuit()
{
    if (!quitDeadline)
        quitDeadline = Clock::now() + kQuitLockWait;
    wake.notify_all();
}

bool SettingsStore::State::takeFileLock(QLockFile& fileLock, std::unique_lock<std::mutex>& lock)
{
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (fileLock.tryLock(0) || fileLock.error() != QLockFile::LockFailedError || lockHolderGone(fileLock))
            return true;
        lock.lock();
        Clock::time_point until = start + lockWait;
        if (quitDeadline)
            until = std::min(until, *quitDeadline);
        const Clock::time_point now = Clock::now();
        if (now >= until) {
            lock.unlock();
            return false;
        }
        // Woken early by a quit (or any change): the deadline is read again.
        wake.wait_until(lock, std::min(until, now + kLockPoll));
        lock.unlock();
    }
}

void SettingsStore::State::setPath(const QString& newPath, std::unique_lock<std::mutex>& lock)
{
    if (newPath == path)
        return;
    // Changes that could not reach the old file belong to it, not to the
    // new one.
    if (!waitForWrites(lock))
        pending.clear();
    path = newPath;
    removeStaleTemporaries(path);
    loaded = false;
    values.clear();
    bulkSeen = false;
    unreadable = false;
    retryHeld = false;
    lastError.clear();
    quitDeadline.reset();
    quitGaveUp = false;
}

QString SettingsStore::State::writeOnce(const QString& target, const Changes& batch, std::unique_lock<std::mutex>& lock,
                                        int& failedErrno)
{
    failedErrno = 0;
    const QString folder = QFileInfo(target).absolutePath();
    // The organisation's folder, as QSettings would make it; never the
    // config folder itself, which may have been removed on purpose. When it
    // cannot be made, its own reason is the one worth telling (a read-only
    // config folder), not the missing file that follows from it.
#ifdef Q_OS_UNIX
    if (::mkdir(QFile::encodeName(folder).constData(), 0777) != 0) {
        const int madeErrno = errno;
        if (madeErrno != EEXIST && !QFileInfo(folder).isDir())
            return folder + QLatin1String(": ") + plainError(QString::fromLocal8Bit(std::strerror(madeErrno)));
    }
#else
    QDir().mkdir(folder);
#endif

    // QSettings' own lock: no sync of the file through a QSettings handle
    // runs between the read below and the replacement.
    QLockFile fileLock(target + QLatin1String(".lock"));
    if (!takeFileLock(fileLock, lock))
        return target + QLatin1String(": locked by another program");

    const DiskStamp before = diskStamp(target);
    const QString replaced = writtenFile(target);
    QTemporaryFile temporary(replaced + kTemporarySuffix);
    temporary.setAutoRemove(true);
    errno = 0;
    if (!temporary.open()) {
        failedErrno = errno;
        return QFileInfo(replaced).absolutePath() + QLatin1String(": ") + plainError(temporary.errorString());
    }
    {
        SettingsFile old(target);
        const QByteArrayView text = old.data();
        if (!old.ok())
            return old.error();
        // Copied in order: what has been copied leaves memory as the copy
        // goes, so a large file is never resident whole.
        const QString error = writePatched(
            text, batch, temporary, [&old](qsizetype done) { old.releaseBefore(done); }, &failedErrno);
        if (!error.isEmpty())
            return target + QLatin1String(": ") + error;
        errno = 0;
        if (!temporary.flush()) {
            failedErrno = errno;
            return target + QLatin1String(": ") + shortWriteError(temporary, failedErrno);
        }
    }
#ifdef Q_OS_UNIX
    if (::fsync(temporary.handle()) != 0) {
        failedErrno = errno;
        return target + QLatin1String(": ") + plainError(QString::fromLocal8Bit(std::strerror(failedErrno)));
    }
#endif
    temporary.setPermissions(before.exists ? QFileInfo(target).permissions()
                                           : QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                 | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    temporary.close();
    if (temporary.error() != QFileDevice::NoError)
        return target + QLatin1String(": ") + plainError(temporary.errorString());

    lock.lock();
    const QString error = replaceFile(temporary.fileName(), replaced);
    if (error.isEmpty()) {
        temporary.setAutoRemove(false);
        // The store's copy stays valid when the file it was read from is
        // the one just patched; otherwise someone else wrote in between,
        // and the next read takes their keys in.
        if (loaded && before == stamp && target == path)
            stamp = diskStamp(target);
        else
            loaded = false;
    }
    lock.unlock();
    return error.isEmpty() ? error : target + QLatin1String(": ") + error;
}

void SettingsStore::State::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (pending.isEmpty() || retryHeld || quitGaveUp) {
            if (stopping)
                return;
            wake.wait(lock);
            continue;
        }
        const Clock::time_point due = std::min(lastChange + delay, firstChange + longest);
        if (!flushRequested && !stopping && Clock::now() < due) {
            wake.wait_until(lock, due);
            continue;
        }
        inFlight = std::exchange(pending, Changes());
        writing = true;
        const int attempt = ++attempts;
        const QString target = path;
        const Changes batch = inFlight;
        lock.unlock();

        int failedErrno = 0;
        const QString error = writeOnce(target, batch, lock, failedErrno);

        lock.lock();
        if (error.isEmpty()) {
            ++writes;
            lastError.clear();
        } else {
            if (quitDeadline && wantOfRoom(failedErrno))
                quitGaveUp = true;
            // Nothing is lost: the batch waits again, under what was changed
            // since, and goes with the next change or flush.
            pending.takeOlder(inFlight);
            lastError = error;
            failedAttempt = attempt;
            // A flush that came while this write was under way waits for
            // one that starts after it.
            retryHeld = flushAfter < attempt;
            firstChange = lastChange = Clock::now();
        }
        inFlight.clear();
        writing = false;
        if (pending.isEmpty() || retryHeld)
            flushRequested = false;
        written.notify_all();
        lock.unlock();
        if (error.isEmpty())
            SettingsSaveNotices::instance()->writeSucceeded();
        else
            SettingsSaveNotices::instance()->writeFailed(error);
        lock.lock();
    }
}

SettingsStore::SettingsStore() : d(std::make_unique<State>())
{
    // Made first, so that it outlives the writer.
    SettingsSaveNotices::instance();
    d->writer = std::thread([this] { d->run(); });
}

SettingsStore::~SettingsStore()
{
    {
        // One last try of whatever waits, within the quit's bound; one that
        // fails ends the writer.
        std::lock_guard<std::mutex> lock(d->mutex);
        d->beginQuit();
        d->stopping = true;
        d->flushRequested = true;
        d->retryHeld = false;
        d->flushAfter = d->attempts;
    }
    d->wake.notify_all();
    d->writer.join();
    // Nothing will write what is left: it is said where whoever started the
    // program can see it, since the window or console that would tell it has
    // gone.
    if (!d->pending.isEmpty()) {
        const QString reason = d->lastError.isEmpty() ? QStringLiteral("unknown error") : d->lastError;
        const QString message = SettingsSaveNotices::messageFor(reason) + QLatin1String("; not written: ")
            + unwrittenChanges(d->pending);
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
    }
}

namespace {

QString currentSettingsPath()
{
    return QDir(iniSettingsDir()).filePath(QCoreApplication::organizationName() + QLatin1Char('/')
                                      + QCoreApplication::applicationName() + QLatin1String(".ini"));
}

} // namespace

SettingsStore& SettingsStore::instance()
{
    static SettingsStore store;
    // Whatever ends the run writes what is pending first.
    static QPointer<QCoreApplication> hooked;
    static const bool routine = [] {
        qAddPostRoutine([] { SettingsStore::instance().flushForQuit(); });
        return true;
    }();
    Q_UNUSED(routine);
    if (QCoreApplication* app = QCoreApplication::instance(); app && hooked != app) {
        hooked = app;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { SettingsStore::instance().flushForQuit(); });
    }
    const QString path = currentSettingsPath();
    std::unique_lock<std::mutex> lock(store.d->mutex);
    store.d->setPath(path, lock);
    return store;
}

QVariant SettingsStore::value(const QString& name, const QVariant& fallback)
{
    const QString key = normalisedKey(name);
    // As in QSettings, a line with nothing before its '=' names no key
    // anyone can read.
    if (key.isEmpty())
        return fallback;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->ensureLoaded();
    const auto found = d->values.constFind(key);
    return found == d->values.constEnd() ? fallback : *found;
}

bool SettingsStore::contains(const QString& name)
{
    const QString key = normalisedKey(name);
    if (key.isEmpty())
        return false;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->ensureLoaded();
    return d->values.contains(key);
}

void SettingsStore::State::record(const QString& key, const std::optional<QVariant>& value)
{
    if (isBulkKey(key)) {
        QList<SettingsBulkChange> change(1);
        change.first().fileKey = iniEscapedKey(QStringView(key).sliced(kBulkPrefix.size()).toString());
        if (value)
            change.first().text = value->metaType().id() == QMetaType::QByteArray ? iniEncodedBytes(value->toByteArray())
                                                                               : iniEncodedValue(*value);
        change.first().removed = !value;
        recordBulk(std::move(change));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        noteChange();
        pending.keys.insert(key, value);
        if (loaded) {
            if (value)
                values.insert(key, *value);
            else
                values.remove(key);
        }
    }
    wake.notify_all();
}

void SettingsStore::State::recordBulk(QList<SettingsBulkChange>&& changes)
{
    if (changes.isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        noteChange();
        pending.bulkKeys.reserve(pending.bulkKeys.size() + changes.size());
        pending.bulkTexts.reserve(pending.bulkTexts.size() + changes.size());
        pending.bulkIndex.reserve(pending.bulkIndex.size() + changes.size());
        for (SettingsBulkChange& change : changes) {
            pending.setBulk(std::move(change.fileKey),
                            change.removed ? std::nullopt : std::optional<QByteArray>(std::move(change.text)));
        }
    }
    // One wake for the lot.
    wake.notify_all();
}

void SettingsStore::State::noteChange()
{
    const Clock::time_point now = Clock::now();
    if (pending.isEmpty())
        firstChange = now;
    lastChange = now;
    // A write that failed is tried again with the next change.
    retryHeld = false;
}

void SettingsStore::setBulkValues(QList<SettingsBulkChange> changes)
{
    d->recordBulk(std::move(changes));
}

void SettingsStore::setValue(const QString& name, const QVariant& value)
{
    d->record(normalisedKey(name), value);
}

void SettingsStore::remove(const QString& name)
{
    d->record(normalisedKey(name), std::nullopt);
}

bool SettingsStore::isEmpty()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->ensureLoaded();
    // A file that is there but cannot be read may hold anything.
    return d->values.isEmpty() && !d->bulkSeen && !d->unreadable && d->pending.isEmpty() && d->inFlight.isEmpty();
}

struct SettingsBulkGroup::Data
{
    // Where an entry's text stands in the file, or which change of this run
    // it is.
    struct Slot
    {
        qint64 offset = 0;
        qsizetype length = 0;
        qsizetype change = -1; // in `changes`; -1 for the file's text
    };

    std::unique_ptr<SettingsFile> file;
    // The keys as the file writes them, one after the other in a few long
    // texts that the entries' keys point into.
    QList<QByteArray> keyTexts;
    // The texts of this run's changes, as the file will hold them.
    QList<QByteArray> changes;
    QHash<QByteArrayView, Slot> entries;

    // The entries of `places` (null ones stay null), the texts that stand
    // close together in the file read at once.
    QList<SettingsBulkEntry> read(const QList<const Slot*>& places) const;
};

SettingsBulkGroup::SettingsBulkGroup() = default;
SettingsBulkGroup::~SettingsBulkGroup() = default;
SettingsBulkGroup::SettingsBulkGroup(const SettingsBulkGroup&) = default;
SettingsBulkGroup& SettingsBulkGroup::operator=(const SettingsBulkGroup&) = default;
SettingsBulkGroup::SettingsBulkGroup(SettingsBulkGroup&&) noexcept = default;
SettingsBulkGroup& SettingsBulkGroup::operator=(SettingsBulkGroup&&) noexcept = default;

qsizetype SettingsBulkGroup::size() const
{
    return d ? d->entries.size() : 0;
}

namespace {

// Entries whose texts lie at most this far apart are read with one read;
// one read holds at most about this much.
constexpr qint64 kReadGap = 4096;
constexpr qint64 kLongestRead = 1 << 20;

} // namespace

QList<SettingsBulkEntry> SettingsBulkGroup::Data::read(const QList<const Slot*>& places) const
{
    QList<SettingsBulkEntry> result(places.size());
    QList<qsizetype> order;
    order.reserve(places.size());
    for (qsizetype i = 0; i < places.size(); ++i) {
        const Slot* slot = places.at(i);
        if (!slot)
            continue;
        if (slot->change >= 0) {
            result[i].storage = changes.at(slot->change);
            result[i].stored = result[i].storage;
        } else if (slot->length == 0) {
            result[i].stored = QByteArrayView("", 0);
        } else {
            order.append(i);
        }
    }
    std::sort(order.begin(), order.end(),
              [&places](qsizetype a, qsizetype b) { return places.at(a)->offset < places.at(b)->offset; });
    for (qsizetype first = 0; first < order.size();) {
        const qint64 from = places.at(order.at(first))->offset;
        qint64 to = from + places.at(order.at(first))->length;
        qsizetype last = first + 1;
        while (last < order.size()) {
            const Slot* next = places.at(order.at(last));
            if (next->offset - to > kReadGap || next->offset + next->length - from > kLongestRead)
                break;
            to = qMax(to, next->offset + next->length);
            ++last;
        }
        QByteArray storage(qsizetype(to - from), Qt::Uninitialized);
        if (file->readAt(from, storage.data(), storage.size()) == storage.size()) {
            for (qsizetype k = first; k < last; ++k) {
                const Slot* slot = places.at(order.at(k));
                SettingsBulkEntry& entry = result[order.at(k)];
                entry.storage = storage;
                entry.stored = QByteArrayView(storage.constData() + (slot->offset - from), slot->length);
            }
        }
        first = last;
    }
    return result;
}

SettingsBulkEntry SettingsBulkGroup::find(QByteArrayView fileKey) const
{
    if (!d)
        return {};
    const auto found = d->entries.constFind(fileKey);
    if (found == d->entries.constEnd())
        return {};
    return d->read({&found.value()}).first();
}

QList<SettingsBulkEntry> SettingsBulkGroup::find(const QList<QByteArrayView>& fileKeys) const
{
    if (!d)
        return QList<SettingsBulkEntry>(fileKeys.size());
    QList<const Data::Slot*> places;
    places.reserve(fileKeys.size());
    for (const QByteArrayView key : fileKeys) {
        const auto found = d->entries.constFind(key);
        places.append(found == d->entries.constEnd() ? nullptr : &found.value());
    }
    return d->read(places);
}

void SettingsBulkGroup::forEach(
    const std::function<void(QByteArrayView fileKey, const SettingsBulkEntry& entry)>& visit) const
{
    if (!d)
        return;
    // In runs of entries, each run read at once.
    QList<QByteArrayView> keys;
    QList<const Data::Slot*> places;
    const auto flush = [&] {
        const QList<SettingsBulkEntry> entries = d->read(places);
        for (qsizetype i = 0; i < entries.size(); ++i)
            visit(keys.at(i), entries.at(i));
        keys.clear();
        places.clear();
    };
    for (auto it = d->entries.constBegin(); it != d->entries.constEnd(); ++it) {
        keys.append(it.key());
        places.append(&it.value());
        if (places.size() == 4096)
            flush();
    }
    flush();
}

QByteArray SettingsBulkEntry::bytes() const
{
    if (isChanged)
        return changed;
    return stored.isNull() ? QByteArray() : iniDecodedBytes(stored);
}

namespace {

// What one piece of the file holds, as a bulk group wants it: the lines in
// it that start with '[' with the section each opens, and every entry line
// with its key (as the store writes keys) and where its text stands.
struct PieceIndex
{
    struct Line
    {
        qint64 begin = 0;     // in the file
        qsizetype key = 0;    // in `keys`
        qsizetype keyLength = 0;
        qint64 value = 0;     // in the file
        qsizetype valueLength = 0;
    };
    QList<std::pair<qint64, QString>> sections;
    QByteArray keys;
    QList<Line> lines;
    bool failed = false;
};

// The lines of the file that start in the piece of `kPieceBytes` from
// `nominal` on, cut where the splitting of a section's text into runs of
// whole lines cuts it: after the first line end ('\n') at or after the
// piece's nominal start, and likewise at its end (the values the store
// writes never hold a raw line break). A line that starts with '[' ends the
// text before it, as it ends a section.
PieceIndex indexPiece(const SettingsFile& file, qint64 nominal, bool byteOrderMark)
{
    PieceIndex index;
    const qint64 size = file.size();
    const qint64 nominalEnd = qMin(size, nominal + kPieceBytes);
    const qint64 readFrom = nominal == 0 ? 0 : nominal - 1;
    PieceBuffer::Lease lease;
    PieceBuffer& buffer = *lease;
    const auto readUpTo = [&](qint64 end) {
        const qsizetype had = buffer.size();
        const qsizetype want = qsizetype(qMin(size, end) - readFrom);
        if (want <= had)
            return true;
        if (!buffer.resize(want) || file.readAt(readFrom + had, buffer.data() + had, want - had) != want - had) {
            index.failed = true;
            return false;
        }
        return true;
    };
    if (!readUpTo(nominalEnd + 4096))
        return index;
    // Where the piece's lines begin: the file's start, or after the first
    // line end from the byte before the nominal start on.
    qint64 begin = 0;
    if (nominal > 0) {
        const qsizetype end = buffer.view().indexOf('\n');
        if (end < 0 || readFrom + end >= nominalEnd - 1)
            return index; // the line that started earlier runs through the whole piece
        begin = readFrom + end + 1;
    }
    // And where they end: after the first line end from the byte before the
    // next piece's nominal start on, however far away that is.
    qint64 end = size;
    if (nominalEnd < size) {
        qsizetype from = qsizetype(nominalEnd - 1 - readFrom);
        for (;;) {
            const qsizetype found = buffer.view().indexOf('\n', from);
            if (found >= 0) {
                end = readFrom + found + 1;
                break;
            }
            if (readFrom + buffer.size() >= size)
                break;
            from = buffer.size();
            if (!readUpTo(readFrom + buffer.size() * 2))
                return index;
        }
    }
    const QByteArrayView all(buffer.data(), qsizetype(end - readFrom));
    const qsizetype first = qsizetype(begin - readFrom);
    index.lines.reserve((end - begin) / 512);
    index.keys.reserve((end - begin) / 16);

    const auto addLines = [&](qsizetype from, qsizetype to) {
        const QByteArrayView text = all.sliced(from, to - from);
        qsizetype pos = 0;
        IniLine line;
        while (readIniLine(text, pos, line)) {
            if (line.equals < 0)
                continue;
            const QByteArrayView key = text.sliced(line.begin, line.equals - line.begin).trimmed();
            PieceIndex::Line entry;
            entry.begin = readFrom + from + line.begin;
            entry.key = index.keys.size();
            if (isPlainFileKey(key)) {
                index.keys.append(key);
            } else {
                // A key the file spells another way (a hand-edited file)
                // is looked up by the form the store would write.
                index.keys.append(iniEscapedKey(iniUnescapedKey(key)));
            }
            entry.keyLength = index.keys.size() - entry.key;
            entry.value = readFrom + from + line.equals + 1;
            entry.valueLength = line.end - line.equals - 1;
            index.lines.append(entry);
        }
    };
    qsizetype textFrom = first;
    for (qsizetype at = all.indexOf('[', first); at >= 0; at = all.indexOf('[', at + 1)) {
        if (!startsLine(all, readFrom, at, byteOrderMark))
            continue;
        addLines(textFrom, at);
        qsizetype lineEnd = at;
        while (lineEnd < all.size() && all.at(lineEnd) != '\n' && all.at(lineEnd) != '\r')
            ++lineEnd;
        index.sections.append({readFrom + at, iniSectionPrefix(all.sliced(at, lineEnd - at))});
        textFrom = lineEnd;
        at = lineEnd - 1;
    }
    addLines(textFrom, all.size());
    return index;
}

} // namespace

SettingsBulkGroup SettingsStore::bulkGroup(const QString& group)
{
    const QString prefix = group + QLatin1Char('/');
    Changes changes;
    QString path;
    {
        // The changes are taken before the file is read: one that is
        // written in the meantime is in both, with the same value.
        std::lock_guard<std::mutex> lock(d->mutex);
        path = d->path;
        if (isBulkPrefix(prefix)) {
            changes = d->inFlight;
            changes.keys.clear();
            Changes newer = d->pending;
            newer.keys.clear();
            newer.takeOlder(changes);
            changes = std::move(newer);
        }
    }

    auto data = std::make_shared<SettingsBulkGroup::Data>();
    data->file = std::make_unique<SettingsFile>(path);
    const SettingsFile& file = *data->file;
    // The group is most of a large file: the file is gone through in pieces
    // on the pool, each piece read into memory of its own and let go once
    // its lines are found, and the pieces gathered in file order so that a
    // key given twice keeps its later value. No entry's text is read here.
    QList<PieceIndex> pieces;
    if (file.ok() && file.size() > 0) {
        char head[3] = {};
        const bool byteOrderMark = file.readAt(0, head, 3) == 3 && std::memcmp(head, "\xef\xbb\xbf", 3) == 0;
        QList<qint64> nominal;
        for (qint64 at = 0; at < file.size(); at += kPieceBytes)
            nominal.append(at);
        const auto index = [&file, byteOrderMark](qint64 from) { return indexPiece(file, from, byteOrderMark); };
        if (nominal.size() == 1)
            pieces.append(index(0));
        else
            pieces = QtConcurrent::blockingMapped<QList<PieceIndex>>(nominal, index);
        const bool failed = std::any_of(pieces.cbegin(), pieces.cend(), [](const PieceIndex& p) { return p.failed; });
        if (failed)
            pieces.clear(); // read as no entries, like a file that cannot be read
    }
    qsizetype total = 0;
    for (const PieceIndex& piece : std::as_const(pieces))
        total += piece.lines.size();
    data->entries.reserve(total + changes.bulkKeys.size());
    bool inGroup = false; // the text before any header is the general section's
    for (PieceIndex& piece : pieces) {
        data->keyTexts.append(piece.keys);
        const QByteArray& keys = data->keyTexts.last();
        qsizetype section = 0;
        for (const PieceIndex::Line& line : std::as_const(piece.lines)) {
            while (section < piece.sections.size() && piece.sections.at(section).first < line.begin)
                inGroup = piece.sections.at(section++).second == prefix;
            if (!inGroup)
                continue;
            SettingsBulkGroup::Data::Slot slot;
            slot.offset = line.value;
            slot.length = line.valueLength;
            data->entries.insert(QByteArrayView(keys.constData() + line.key, line.keyLength), slot);
        }
        while (section < piece.sections.size())
            inGroup = piece.sections.at(section++).second == prefix;
        piece.lines = QList<PieceIndex::Line>();
    }
    // This run's changes on top, in their file form, as if written.
    data->keyTexts.append(changes.bulkKeys);
    for (qsizetype i = 0; i < changes.bulkKeys.size(); ++i) {
        const QByteArrayView key(changes.bulkKeys.at(i));
        if (const std::optional<QByteArray>& text = changes.bulkTexts.at(i)) {
            SettingsBulkGroup::Data::Slot slot;
            slot.change = data->changes.size();
            data->changes.append(*text);
            data->entries.insert(key, slot);
        } else {
            data->entries.remove(key);
        }
    }
    SettingsBulkGroup result;
    result.d = std::move(data);
    return result;
}

QHash<QString, QByteArray> SettingsStore::groupBytes(const QString& group)
{
    QHash<QString, QByteArray> result;
    const SettingsBulkGroup entries = bulkGroup(group);
    result.reserve(entries.size());
    entries.forEach([&result](QByteArrayView fileKey, const SettingsBulkEntry& entry) {
        result.insert(iniUnescapedKey(fileKey), entry.bytes());
    });
    return result;
}

bool SettingsStore::flush()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->waitForWrites(lock);
}

bool SettingsStore::flushForQuit()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    d->beginQuit();
    return d->waitForWrites(lock);
}

QString SettingsStore::lastWriteError()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lastError;
}

bool SettingsStore::hasPendingWrites()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return !d->pending.isEmpty() || d->writing;
}

QString SettingsStore::fileName()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->path;
}

void SettingsStore::setWriteDelay(int milliseconds)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->delay = std::chrono::milliseconds(milliseconds);
    d->longest = std::max(d->delay, std::chrono::milliseconds(2000));
}

void SettingsStore::setLockWait(int milliseconds)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->lockWait = milliseconds < 0 ? kLockWait : std::chrono::milliseconds(milliseconds);
}

int SettingsStore::writeCount()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->writes;
}

bool flushSettingsStore()
{
    return SettingsStore::instance().flush();
}

bool flushSettingsStoreForQuit()
{
    return SettingsStore::instance().flushForQuit();
}

SettingsSaveNotices* SettingsSaveNotices::instance()
{
    static SettingsSaveNotices notices;
    return &notices;
}

QString SettingsSaveNotices::messageFor(const QString& reason)
{
    return QStringLiteral("settings could not be saved: %1").arg(reason);
}

void SettingsSaveNotices::writeFailed(const QString& reason)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_told)
            return;
        if (!isSignalConnected(QMetaMethod::fromSignal(&SettingsSaveNotices::saveFailed))) {
            m_untold = messageFor(reason);
            return;
        }
        m_told = true;
        m_untold.clear();
    }
    // Queued to each listener's own thread.
    emit saveFailed(messageFor(reason));
}

void SettingsSaveNotices::writeSucceeded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_told = false;
    m_untold.clear();
}

void SettingsSaveNotices::connectNotify(const QMetaMethod& signal)
{
    if (signal != QMetaMethod::fromSignal(&SettingsSaveNotices::saveFailed))
        return;
    QString message;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_untold.isEmpty())
            return;
        message = std::exchange(m_untold, QString());
        m_told = true;
    }
    // After the connection is made, from the event loop, so the new
    // listener hears it as it would hear any other.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [this, message] { emit saveFailed(message); }, Qt::QueuedConnection);
    }
}

