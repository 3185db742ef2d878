/*
 * Changes a file by way of a copy, so that a failed edit need not damage the original. make()
 * fills a hidden temporary file in the target's folder, which can be edited under path(), and
 * replaceTarget() then brings the result back. It prefers renaming the copy over the target, and
 * writes into the target where the copy cannot take on the file's owner, mode or attributes. The
 * `why` text steers that choice: left empty, a failed rename step allows the second way, while a
 * filled one ends the attempt. A copy left behind is recognised by its name, age and missing lock,
 * and removed by removeStaleEditCopies().
 */
#include "EditCopy.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/xattr.h>
#endif

namespace {

const qint64 kBlockBytes = qint64(1) << 20;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error)).toLower();
}

// Qt's error texts in this system's voice: lower case, no full stop.
QString plainError(QString text)
{
    text = text.toLower();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// The copy sits in the target's folder so that the rename stays within one file system. The last
// suffix is kept, so "a.flac" gets a name like ".tavrin-tags-a1B2c3.flac"; isEditCopyName() has to
// match whatever is built here.
QString copyTemplate(const QString& target)
{
    const QFileInfo info(target);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    return info.dir().filePath(QStringLiteral(".tavrin-tags-XXXXXX") + suffix);
}

#ifdef Q_OS_UNIX
// Unlike a plain read, reaching the end of the file before `length` bytes is a failure here.
bool readFully(int fd, qint64 at, char* data, qint64 length)
{
    for (qint64 done = 0; done < length;) {
        const ssize_t got = ::pread(fd, data + done, size_t(length - done), off_t(at + done));
        if (got > 0)
            done += got;
        else if (got < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

bool writeFully(int fd, qint64 at, const char* data, qint64 length)
{
    for (qint64 done = 0; done < length;) {
        const ssize_t put = ::pwrite(fd, data + done, size_t(length - done), off_t(at + done));
        if (put > 0)
            done += put;
        else if (put < 0 && errno == EINTR)
            continue;
        else {
            // A write of 0 bytes leaves errno alone, so it is set for the caller, which builds its
            // message from it.
            if (put == 0)
                errno = ENOSPC;
            return false;
        }
    }
    return true;
}

// The target's extended attributes (access control lists among them) given
// to the copy; false where one cannot be.
bool copyAttributes(const QByteArray& target, int copy)
{
#ifdef Q_OS_LINUX
    const ssize_t size = ::listxattr(target.constData(), nullptr, 0);
    // A file system without extended attributes has none to lose, so that case counts as success.
    if (size < 0)
        return errno == ENOTSUP;
    if (size == 0)
        return true;
    QByteArray names(size, '\0');
    const ssize_t listed = ::listxattr(target.constData(), names.data(), size_t(names.size()));
    // A list that grew between the two calls no longer fits and fails here, rather than being
    // copied in part.
    if (listed < 0 || listed > size)
        return false;
    // The names come as one run with a NUL after each, so the split leaves an empty last piece,
    // which is skipped.
    for (const QByteArray& name : names.left(listed).split('\0')) {
        if (name.isEmpty())
            continue;
        const ssize_t length = ::getxattr(target.constData(), name.constData(), nullptr, 0);
        if (length < 0)
            return false;
        QByteArray value(length, '\0');
        const ssize_t got = ::getxattr(target.constData(), name.constData(), value.data(), size_t(value.size()));
        if (got < 0 || ::fsetxattr(copy, name.constData(), value.constData(), size_t(got), 0) != 0)
            return false;
    }
    return true;
#else
    // Elsewhere attributes are not looked at: the bytes go into the file.
    Q_UNUSED(target);
    Q_UNUSED(copy);
    // With this answer renameOverTarget() gives up without an error, and replaceTarget() goes on
    // to writeIntoTarget().
    return false;
#endif
}
#endif

} // namespace

bool mayWriteFile(const QString& path, QString* why)
{
#ifdef Q_OS_UNIX
    // The system is asked with the effective user's rights, so access lists and read-only mounts
    // count as well as the mode bits.
    if (::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK, AT_EACCESS) == 0)
        return true;
    if (why)
        *why = errorText(errno);
    return false;
#else
    if (QFileInfo(path).isWritable())
        return true;
    if (why)
        *why = QStringLiteral("the file is read-only");
    return false;
#endif
}

// Only the name pattern is set here; the file itself comes into being when make() opens it.
EditCopy::EditCopy(const QString& target) : m_target(target), m_copy(copyTemplate(target)) {}

EditCopy::~EditCopy()
{
    // After the rename the copy has become the target and its temporary name is no longer this
    // object's to delete. In every other case the temporary file is removed.
    if (m_replaced)
        m_copy.setAutoRemove(false);
}

QString EditCopy::path() const
{
    return m_copy.fileName();
}

bool EditCopy::make(QString* why)
{
    QFile source(m_target);
    if (!source.open(QIODevice::ReadOnly)) {
        *why = plainError(source.errorString());
        return false;
    }
    if (!m_copy.open()) {
        *why = plainError(m_copy.errorString());
        return false;
    }
#ifdef Q_OS_UNIX
    // Held for as long as the copy exists: a copy no one holds is stale.
    ::flock(m_copy.handle(), LOCK_EX | LOCK_NB);
#endif
    for (;;) {
        // An empty block means either the end or a read error; the check after the loop tells them
        // apart.
        const QByteArray block = source.read(kBlockBytes);
        if (block.isEmpty())
            break;
        if (m_copy.write(block) != block.size()) {
            *why = plainError(m_copy.errorString());
            return false;
        }
    }
    // Buffered bytes must reach the file before its size is compared and before anyone opens it by
    // name.
    if (!m_copy.flush()) {
        *why = plainError(m_copy.errorString());
        return false;
    }
    // Catches a source that was cut or extended during the copying, which would otherwise replace
    // the target with a partial file.
    if (!source.atEnd() || m_copy.size() != source.size()) {
        *why = source.error() != QFileDevice::NoError ? plainError(source.errorString())
                                                      : QStringLiteral("the file changed while it was copied");
        return false;
    }
    return true;
}

bool EditCopy::replaceTarget(QString* why)
{
    if (renameOverTarget(why))
        return true;
    // An empty `why` means the copy could not carry the file's identity and nothing was renamed. A
    // filled one is a real error, and trying the other way would hide it.
    return why->isEmpty() && writeIntoTarget(why);
}

#ifdef Q_OS_UNIX

// False with `why` empty where the copy cannot carry the target's identity,
// and the bytes must go into the target instead.
bool EditCopy::renameOverTarget(QString* why)
{
    why->clear();
    const QByteArray target = QFile::encodeName(m_target);
    struct stat status;
    if (::stat(target.constData(), &status) != 0) {
        *why = errorText(errno);
        return false;
    }
    // The order of the checks below matters: changing the owner can clear the set-user-id bits, so
    // the mode is set after it. The mask drops the file type, turning 0100644 into 0644.
    const int copy = m_copy.handle();
    // A second name would keep the old file; a new owner, mode or
    // attributes would be the editing user's, not the file's.
    if (status.st_nlink != 1 || ::fchown(copy, status.st_uid, status.st_gid) != 0
        || ::fchmod(copy, status.st_mode & 07777) != 0 || !copyAttributes(target, copy))
        return false;
    // The bytes go to the disk before the name does; otherwise a crash after the rename could
    // leave the target's name on an incomplete file.
    if (::fsync(copy) != 0) {
        *why = errorText(errno);
        return false;
    }
    if (::rename(QFile::encodeName(path()).constData(), target.constData()) != 0) {
        *why = errorText(errno);
        return false;
    }
    // Set at once, since the replacement is done. Syncing the folder below only makes the new name
    // durable, and its failure does not change the result.
    m_replaced = true;
    const int folder = ::open(QFile::encodeName(QFileInfo(m_target).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool EditCopy::writeIntoTarget(QString* why)
{
    // Opened without truncation: the same file is kept, with its owner, mode and other names, and
    // its old bytes are needed for the comparison.
    const int out = ::open(QFile::encodeName(m_target).constData(), O_RDWR | O_CLOEXEC);
    if (out < 0) {
        *why = errorText(errno);
        return false;
    }
    const int in = m_copy.handle();
    struct stat before, copy;
    if (::fstat(out, &before) != 0 || ::fstat(in, &copy) != 0) {
        *why = errorText(errno);
        ::close(out);
        return false;
    }
    const qint64 size = copy.st_size;
    if (size > before.st_size) {
        // Room first: a full disk or a size limit stops the edit here, with
        // the file as it was.
        const int error = ::posix_fallocate(out, before.st_size, size - before.st_size);
        // posix_fallocate returns its error instead of setting errno, so the reason survives the
        // ftruncate that takes back any partial growth.
        if (error != 0) {
            if (::ftruncate(out, before.st_size) != 0) {
            }
            *why = errorText(error);
            ::close(out);
            return false;
        }
    }
    // Only the blocks that differ are written: a tag edit changes a few.
    QByteArray wanted(kBlockBytes, '\0');
    QByteArray present(kBlockBytes, '\0');
    bool written = true;
    for (qint64 at = 0; at < size && written; at += kBlockBytes) {
        const qint64 length = qMin(kBlockBytes, size - at);
        // How much of this block the old file holds. With 1.5 MiB before and 3 MiB wanted, the
        // blocks at 0, 1 and 2 MiB have 1 MiB, 0.5 MiB and 0 bytes to compare; the last two are
        // short and so are written without comparing.
        const qint64 old = qBound<qint64>(0, before.st_size - at, length);
        if (!readFully(in, at, wanted.data(), length) || !readFully(out, at, present.data(), old)) {
            written = false;
            break;
        }
        if (old != length || std::memcmp(wanted.constData(), present.constData(), size_t(length)) != 0)
            written = writeFully(out, at, wanted.constData(), length);
    }
    // A shorter result is cut only once all its blocks are in place.
    if (written && size < before.st_size)
        written = ::ftruncate(out, size) == 0;
    if (written)
        written = ::fsync(out) == 0;
    // errno is read before the close below, which could change it.
    if (!written)
        *why = errorText(errno);
    ::close(out);
    return written;
}

#else

bool EditCopy::renameOverTarget(QString* why)
{
    why->clear();
    QFile copy(path());
    // Failing here leaves `why` empty, so replaceTarget() moves on to writeIntoTarget(), which
    // supplies the message.
    if (!copy.setPermissions(QFileInfo(m_target).permissions()))
        return false;
    // Windows can refuse to rename a file that is still open, so the handle is given up first.
    m_copy.close();
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(path().toStdWString()),
                            std::filesystem::path(m_target.toStdWString()), error);
    if (error) {
        *why = QString::fromStdString(error.message()).toLower();
        return false;
    }
    m_replaced = true;
    return true;
}

bool EditCopy::writeIntoTarget(QString* why)
{
    *why = QStringLiteral("the file's permissions could not be kept");
    // There is no in-place way on these systems: the target is left untouched and the edit fails.
    return false;
}

#endif

bool isEditCopyName(const QString& name)
{
    // Stricter than the folder filter below: exactly six letters or digits, then nothing or a
    // suffix. ".tavrin-tags-a1B2c3.mp3" matches, ".tavrin-tags-old.mp3" does not.
    static const QRegularExpression pattern(QStringLiteral("^\\.tavrin-tags-[A-Za-z0-9]{6}(\\..*)?$"));
    return pattern.match(name).hasMatch();
}

void removeStaleEditCopies(const QString& folder)
{
    const QDir dir(folder);
    // With a lock to tell a live edit's copy, a minute covers the moment
    // between making a copy and locking it; without, an hour.
#ifdef Q_OS_UNIX
    const qint64 unchangedFor = 60;
#else
    const qint64 unchangedFor = 3600;
#endif
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The names begin with a dot, so they are listed only with the Hidden flag.
    const QStringList names =
        dir.entryList({QStringLiteral(".tavrin-tags-*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!isEditCopyName(name))
            continue;
        const QString path = dir.filePath(name);
        const QFileInfo info(path);
        // A time in the future gives a negative age, which is below the limit, so such a file is
        // kept.
        if (info.isSymLink() || !info.isFile() || info.lastModified().toUTC().secsTo(now) < unchangedFor)
            continue;
#ifdef Q_OS_UNIX
        const QByteArray encoded = QFile::encodeName(path);
        // The name may have changed hands since the check: O_NOFOLLOW refuses a link, and
        // O_NONBLOCK keeps a pipe from stalling the open.
        const int fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        // make() holds this lock while an edit is alive, so getting it shows that the copy was
        // abandoned. If it is refused, the file stays.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(encoded.constData());
        ::close(fd);
#else
        QFile::remove(path);
#endif
    }
}
