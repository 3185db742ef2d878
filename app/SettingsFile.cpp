#include "SettingsFile.h"

#include "IniFormat.h"

#include <QFileInfo>
#include <QtConcurrent/QtConcurrentMap>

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

} // namespace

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
            if (isPlainIniKey(key)) {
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
