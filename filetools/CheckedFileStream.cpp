/*
 * Gives the tag library a file it can read, write, grow and shrink, while remembering the first
 * system error. Reads and writes name their own offset, so the only cursor is m_position, which
 * moves after the bytes have been transferred. Inserting and removing shift the rest of the file
 * in blocks through moveTail() before the cursor is set. The library's interface returns no result
 * for a write, so a failure lands in m_error through fail(), and whoever saves has to ask error()
 * afterwards. Where there are no POSIX files, open() gives null and the remaining methods only
 * satisfy the interface.
 */
#include "CheckedFileStream.h"

#include <QFile>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Bounds the memory moveTail() needs, whatever the length of the file.
const qint64 kBlockBytes = qint64(1) << 20;

} // namespace

#ifdef Q_OS_UNIX

std::unique_ptr<CheckedFileStream> CheckedFileStream::open(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // The new object owns the descriptor and closes it when destroyed. The constructor is private,
    // so std::make_unique could not call it.
    return std::unique_ptr<CheckedFileStream>(new CheckedFileStream(fd, name));
}

CheckedFileStream::CheckedFileStream(int fd, QByteArray name) : m_fd(fd), m_name(std::move(name)) {}

CheckedFileStream::~CheckedFileStream()
{
    ::close(m_fd);
}

TagLib::FileName CheckedFileStream::name() const
{
    return m_name.constData();
}

void CheckedFileStream::fail(int error)
{
    // Only the first error is kept, as later ones are often its consequences. An error of 0
    // becomes EIO, since 0 in m_error means that nothing failed.
    if (m_error == 0)
        m_error = error != 0 ? error : EIO;
}

// True also when the file ends early, with fewer bytes in `done` than asked for; callers that need
// them all must compare the two.
bool CheckedFileStream::readAt(qint64 at, char* data, qint64 length, qint64* done)
{
    *done = 0;
    while (*done < length) {
        const ssize_t got = ::pread(m_fd, data + *done, size_t(length - *done), off_t(at + *done));
        if (got > 0) {
            *done += got;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            fail(errno);
            return false;
        }
        break; // the end of the file
    }
    return true;
}

bool CheckedFileStream::writeAt(qint64 at, const char* data, qint64 length)
{
    for (qint64 done = 0; done < length;) {
        const ssize_t put = ::pwrite(m_fd, data + done, size_t(length - done), off_t(at + done));
        if (put > 0) {
            done += put;
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        // A write that takes no bytes sets no errno, so it is recorded as a lack of room instead
        // of being retried forever.
        fail(put < 0 ? errno : ENOSPC);
        return false;
    }
    return true;
}

TagLib::ByteVector CheckedFileStream::readBlock(unsigned long length)
{
    const long size = this->length();
    if (length == 0 || m_position >= size)
        return TagLib::ByteVector();
    // Cut to what the file still holds before the buffer is allocated: at position 90 of a
    // 100-byte file, a request for 64 bytes allocates 10.
    const qint64 wanted = qMin<qint64>(qint64(length), size - m_position);
    TagLib::ByteVector block(uint(wanted), '\0');
    qint64 done = 0;
    readAt(m_position, block.data(), wanted, &done);
    block.resize(uint(done));
    m_position += long(done);
    return block;
}

void CheckedFileStream::writeBlock(const TagLib::ByteVector& data)
{
    // After a failed write the cursor stays where it was, even if some of the bytes reached the
    // file.
    if (writeAt(m_position, data.data(), qint64(data.size())))
        m_position += long(data.size());
}

bool CheckedFileStream::moveTail(qint64 from, qint64 by)
{
    const qint64 size = length();
    if (by == 0 || from >= size) {
        // Nothing to move: an insert at the end writes there, a removal
        // reaching the end cuts the file.
        if (by < 0 && from + by < size && ::ftruncate(m_fd, off_t(from + by)) != 0)
            fail(errno);
        return m_error == 0;
    }
    QByteArray block;
    if (by > 0) {
        // Growing: from the last block back, so nothing is read after it
        // was written over.
        for (qint64 end = size; end > from;) {
            const qint64 begin = qMax(from, end - kBlockBytes);
            block.resize(end - begin);
            qint64 done = 0;
            if (!readAt(begin, block.data(), end - begin, &done) || done != end - begin) {
                fail(EIO);
                return false;
            }
            if (!writeAt(begin + by, block.constData(), done))
                return false;
            end = begin;
        }
        return true;
    }
    // Shrinking goes from the front, because each block lands before its source and overwrites
    // only bytes already moved or being removed.
    for (qint64 begin = from; begin < size;) {
        const qint64 end = qMin(size, begin + kBlockBytes);
        block.resize(end - begin);
        qint64 done = 0;
        if (!readAt(begin, block.data(), end - begin, &done) || done != end - begin) {
            fail(EIO);
            return false;
        }
        if (!writeAt(begin + by, block.constData(), done))
            return false;
        begin = end;
    }
    // The cut comes last: until every block has moved, the end of the file still holds bytes that
    // have no other copy.
    if (::ftruncate(m_fd, off_t(size + by)) != 0) {
        fail(errno);
        return false;
    }
    return true;
}

void CheckedFileStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace)
{
    // Putting 30 bytes in place of 10 at offset 100 gives 20: the tail moves from 110 to 130, then
    // the data fills 100 to 129. Writing first would overwrite the tail, so a failed move also
    // skips the write.
    const qint64 by = qint64(data.size()) - qint64(replace);
    if (by != 0 && !moveTail(qint64(start) + qint64(replace), by))
        return;
    if (writeAt(qint64(start), data.data(), qint64(data.size())))
        m_position = long(start + data.size());
}

void CheckedFileStream::removeBlock(unsigned long start, unsigned long length)
{
    // Removing 20 bytes at 100 moves the tail from 120 back to 100.
    if (length > 0 && moveTail(qint64(start) + qint64(length), -qint64(length)))
        m_position = long(start);
}

void CheckedFileStream::seek(long offset, Position p)
{
    const long base = p == Beginning ? 0 : p == Current ? m_position : length();
    // A target before the start is ignored and the cursor stays. One past the end is accepted, and
    // readBlock() returns nothing there.
    if (base + offset >= 0)
        m_position = base + offset;
}

long CheckedFileStream::length()
{
    // Asked of the system each time, so it follows the growing and cutting done by the other
    // methods.
    struct stat status;
    if (::fstat(m_fd, &status) != 0) {
        fail(errno);
        return 0;
    }
    return long(status.st_size);
}

void CheckedFileStream::truncate(long length)
{
    if (::ftruncate(m_fd, off_t(length)) != 0)
        fail(errno);
}

#else

std::unique_ptr<CheckedFileStream> CheckedFileStream::open(const QString&)
{
    return nullptr;
}

CheckedFileStream::CheckedFileStream(int fd, QByteArray name) : m_fd(fd), m_name(std::move(name)) {}
CheckedFileStream::~CheckedFileStream() = default;
TagLib::FileName CheckedFileStream::name() const { return m_name.constData(); }
TagLib::ByteVector CheckedFileStream::readBlock(unsigned long) { return TagLib::ByteVector(); }
void CheckedFileStream::writeBlock(const TagLib::ByteVector&) {}
void CheckedFileStream::insert(const TagLib::ByteVector&, unsigned long, unsigned long) {}
void CheckedFileStream::removeBlock(unsigned long, unsigned long) {}
void CheckedFileStream::seek(long, Position) {}
long CheckedFileStream::length() { return 0; }
void CheckedFileStream::truncate(long) {}

#endif
