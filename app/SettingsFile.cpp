#include "SettingsFile.h"

#include "IniFormat.h"

#include <QFileInfo>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <atomic>
#include <new>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/mman.h>
#include <unistd.h>
#endif

QString plainError(const QString& text)
{
    QString plain = text.trimmed();
    if (!plain.isEmpty())
        plain[0] = plain.at(0).toLower();
    return plain.isEmpty() ? QStringLiteral("unknown error") : plain;
}

SettingsFile::SettingsFile(const QString& path) : m_file(path)
{
    if (!m_file.open(QIODevice::ReadOnly)) {
        if (QFileInfo::exists(path))
            m_error = path + QLatin1String(": ") + plainError(m_file.errorString());
        return;
    }
    m_size = qMax<qint64>(0, m_file.size());
}

SettingsFile::~SettingsFile()
{
    if (m_mapped)
        m_file.unmap(m_mapped);
}

qsizetype SettingsFile::readAt(qint64 offset, char* out, qsizetype length) const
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

QByteArrayView SettingsFile::data()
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

void SettingsFile::releaseBefore(qsizetype offset)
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

namespace {

std::atomic<qint64> g_pieceBytes{kDefaultPieceBytes};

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

    // Room for a piece of the usual size and a little more.
    static constexpr qsizetype kUsual = kDefaultPieceBytes + 8192;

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

} // namespace

qint64 settingsPieceBytes()
{
    return g_pieceBytes.load(std::memory_order_relaxed);
}

void setSettingsPieceBytes(qint64 bytes)
{
    g_pieceBytes = bytes > 0 ? bytes : kDefaultPieceBytes;
}

namespace {

// The lines of `text`, which stands at `textOffset` in the file and starts
// a line, split as QSettings splits them: a line is cut where it ends
// outside quotes, so one may run over several line ends. Its headers go to
// `index`, and its entries when wanted. The piece is cut short when its last
// line runs past its end (inside quotes, or after an escaped line end): the
// line end it ends with is then inside that line.
void indexLines(QByteArrayView text, qint64 textOffset, bool wantEntries, qint64 fileSize, PieceIndex& index)
{
    qsizetype pos = 0;
    IniLine line;
    qsizetype lastEnd = -1;
    if (wantEntries) {
        index.lines.reserve(text.size() / 512);
        index.keys.reserve(text.size() / 16);
    }
    while (readIniLine(text, pos, line)) {
        lastEnd = line.end;
        const QByteArrayView read = text.sliced(line.begin, line.end - line.begin);
        if (read.startsWith('[')) {
            index.sections.append({textOffset + line.begin, iniSectionPrefix(read)});
            continue;
        }
        if (!wantEntries || line.equals < 0)
            continue;
        const QByteArrayView key = text.sliced(line.begin, line.equals - line.begin).trimmed();
        PieceIndex::Line entry;
        entry.begin = textOffset + line.begin;
        entry.key = index.keys.size();
        if (isPlainIniKey(key)) {
            index.keys.append(key);
        } else {
            // A key the file spells another way (a hand-edited file) is
            // looked up by the form the store would write.
            index.keys.append(iniEscapedKey(iniUnescapedKey(key)));
        }
        entry.keyLength = index.keys.size() - entry.key;
        entry.value = textOffset + line.equals + 1;
        entry.valueLength = line.end - line.equals - 1;
        index.lines.append(entry);
    }
    index.begin = textOffset;
    index.end = textOffset + text.size();
    index.cut = index.end < fileSize && lastEnd == text.size();
}

// The file's bytes from `from` on, read into `buffer` up to `end` (the
// file's end at most); false when the read failed.
bool readInto(const SettingsFile& file, PieceBuffer& buffer, qint64 from, qint64 end)
{
    const qsizetype length = qsizetype(qMin(file.size(), end) - from);
    return buffer.resize(length) && file.readAt(from, buffer.data(), length) == length;
}

// Where the first line end at or after `from` is, plus one: the start of
// the line after it; the file's size for none. -1 when a read failed.
qint64 afterLineEndFrom(const SettingsFile& file, PieceBuffer& buffer, qint64 from)
{
    for (qint64 at = from; at < file.size();) {
        if (!readInto(file, buffer, at, at + 65536))
            return -1;
        const qsizetype found = buffer.view().indexOf('\n');
        if (found >= 0)
            return at + found + 1;
        at += buffer.size();
    }
    return file.size();
}

// One piece of a file gone through in pieces of `pieceBytes` from `nominal`
// on, each on its own: its lines begin after the first line end from the
// byte before its nominal start on (at the file's start, past a byte-order
// mark, for the first), and end likewise at the next piece's start. Whether
// that is where a line begins shows once the piece before is gone through
// (see indexLines); for the files the store writes, whose values never hold
// a raw line end, it always is.
PieceIndex indexPiece(const SettingsFile& file, qint64 nominal, qint64 pieceBytes, qint64 origin, bool wantEntries)
{
    PieceIndex index;
    const qint64 size = file.size();
    const qint64 nominalEnd = qMin(size, nominal + pieceBytes);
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
    qint64 begin = origin;
    if (nominal > 0) {
        const qsizetype found = buffer.view().indexOf('\n');
        if (found < 0 || readFrom + found >= nominalEnd - 1) {
            // The line that started in an earlier piece runs through this one.
            index.begin = index.end = nominalEnd;
            return index;
        }
        begin = readFrom + found + 1;
    }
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
    indexLines(QByteArrayView(buffer.data() + (begin - readFrom), qsizetype(end - begin)), begin, wantEntries, size,
               index);
    return index;
}

// The file from `begin` on (where a line starts) in pieces one after the
// other, each grown until its last line ends inside it: for a file whose
// lines run over line ends where the pieces were cut.
bool indexInTurn(const SettingsFile& file, qint64 begin, qint64 pieceBytes, bool wantEntries, QList<PieceIndex>& into)
{
    PieceBuffer::Lease lease;
    const qint64 size = file.size();
    while (begin < size) {
        qint64 end = qMin(size, begin + pieceBytes);
        for (;;) {
            end = end >= size ? size : afterLineEndFrom(file, *lease, end - 1);
            if (end < 0 || !readInto(file, *lease, begin, end))
                return false;
            PieceIndex index;
            indexLines(lease->view(), begin, wantEntries, size, index);
            if (!index.cut) {
                into.append(std::move(index));
                break;
            }
            end = qMin(size, begin + 2 * (end - begin));
        }
        begin = end;
    }
    return true;
}

} // namespace

std::optional<QList<PieceIndex>> indexSettingsFile(const SettingsFile& file, bool wantEntries)
{
    QList<PieceIndex> pieces;
    const qint64 size = file.size();
    if (!file.ok())
        return std::nullopt;
    if (size == 0)
        return pieces;
    char head[3] = {};
    const qint64 origin = file.readAt(0, head, 3) == 3 && std::memcmp(head, "\xef\xbb\xbf", 3) == 0 ? 3 : 0;
    const qint64 pieceBytes = settingsPieceBytes();
    QList<qint64> nominal;
    for (qint64 at = 0; at < size; at += pieceBytes)
        nominal.append(at);
    const auto index = [&](qint64 from) { return indexPiece(file, from, pieceBytes, origin, wantEntries); };
    if (nominal.size() == 1)
        pieces.append(index(0));
    else
        pieces = QtConcurrent::blockingMapped<QList<PieceIndex>>(nominal, index);
    if (std::any_of(pieces.cbegin(), pieces.cend(), [](const PieceIndex& p) { return p.failed; }))
        return std::nullopt;
    // Each piece began where a line begins if the one before ended where
    // its last line does: from the first that did not, the rest is gone
    // through again, in turn.
    const auto cut = std::find_if(pieces.cbegin(), pieces.cend(), [](const PieceIndex& p) { return p.cut; });
    if (cut != pieces.cend()) {
        const qsizetype first = cut - pieces.cbegin();
        const qint64 from = pieces.at(first).begin;
        pieces.resize(first);
        if (!indexInTurn(file, from, pieceBytes, wantEntries, pieces))
            return std::nullopt;
    }
    return pieces;
}
