/*
 * Prepares the process once so that it can make mounts of its own and is bound by file
 * permissions, then offers folders that are full, small or read-only. setUp() records in
 * mountsAllowed and noMountsBecause whether mounting works, and canMount() reports it. The mount
 * functions don't consult that state on Linux; they try, and hand back the system's error text.
 * ReadOnlyFolder picks between a read-only mount and plain permissions, and undoes whichever it
 * used.
 */
#include "FileSystemFaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace FileSystemFaults {

namespace {

bool mountsAllowed = false;
QString noMountsBecause = QStringLiteral("FileSystemFaults::setUp() was not called");

#ifdef Q_OS_LINUX
// Reads errno, so call it straight after the failed call, before another one can overwrite it.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool writeProcFile(const char* path, const QByteArray& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel takes an id map only in a single write, so a short write counts as failure and
    // isn't continued.
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// Gives up the capabilities that let a process read and write whatever the
// file permissions say; every thread started afterwards inherits that.
void dropPermissionOverride()
{
    // Version 3 passes 64 capability bits as two 32-bit words, hence the array of two.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // CAP_DAC_READ_SEARCH is 2, so it is bit 2 (value 4) of word 0. Clearing it in the
        // permitted set too keeps the process from raising it again.
        const unsigned bit = 1u << (capability % 32);
        data[capability / 32].effective &= ~bit;
        data[capability / 32].permitted &= ~bit;
        data[capability / 32].inheritable &= ~bit;
    }
    ::syscall(SYS_capset, &header, data);
}

// Mounts made from here on stay in this process's namespace.
bool makeMountsPrivate()
{
    // Where "/" is mounted shared, a new namespace would still pass its mounts back to the system;
    // MS_REC covers the mounts below as well.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return true;
    noMountsBecause = QStringLiteral("cannot make the mounts private: %1").arg(errnoText());
    return false;
}
#endif

} // namespace

void setUp()
{
#ifdef Q_OS_LINUX
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) == 0)
            mountsAllowed = makeMountsPrivate();
        else
            noMountsBecause = QStringLiteral("no mount namespace of its own: %1").arg(errnoText());
    } else {
        // A user namespace in which this user may mount, mapped to itself,
        // so that files keep their owner.
        const QByteArray uid = QByteArray::number(::getuid());
        // Both ids are read before unshare(): in a new user namespace without a map they would
        // read as the overflow id.
        const QByteArray gid = QByteArray::number(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            // The order matters: without privilege the kernel accepts gid_map only after setgroups
            // is denied. For uid 1000 the map is "1000 1000 1", one id mapped to itself.
            if (writeProcFile("/proc/self/setgroups", "deny") && writeProcFile("/proc/self/uid_map", uid + ' ' + uid + " 1")
                && writeProcFile("/proc/self/gid_map", gid + ' ' + gid + " 1"))
                mountsAllowed = makeMountsPrivate();
            else
                noMountsBecause = QStringLiteral("cannot map the user into a namespace: %1").arg(errnoText());
        } else {
            noMountsBecause = QStringLiteral("needs root or user namespaces to mount: %1").arg(errnoText());
        }
    }
    // Comes last because entering a user namespace grants a full set of capabilities, which would
    // undo an earlier drop. The right to mount isn't among those given up.
    dropPermissionOverride();
#else
    noMountsBecause = QStringLiteral("mounts are made on linux only");
#endif
}

// Leaves `why` untouched when mounts can be made.
bool canMount(QString* why)
{
    if (!mountsAllowed && why)
        *why = noMountsBecause;
    return mountsAllowed;
}

bool mountSmallFileSystem(const QString& folder, qint64 bytes, QString* error)
{
#ifdef Q_OS_LINUX
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData())
        == 0)
        return true;
    if (error)
        *error = errnoText();
#else
    Q_UNUSED(folder);
    Q_UNUSED(bytes);
    if (error)
        *error = noMountsBecause;
#endif
    return false;
}

bool mountReadOnly(const QString& folder, QString* error)
{
#ifdef Q_OS_LINUX
    const QByteArray path = QFile::encodeName(folder);
    // A remount inside a user namespace must keep the flags the mount it
    // copies was locked with.
    struct statvfs info = {};
    unsigned long kept = 0;
    if (::statvfs(path.constData(), &info) == 0) {
        // statvfs reports ST_ flags while mount() wants MS_ ones, so each is translated. If
        // statvfs fails, nothing is kept and the remount decides.
        kept = (info.f_flag & ST_NOSUID ? MS_NOSUID : 0) | (info.f_flag & ST_NODEV ? MS_NODEV : 0)
            | (info.f_flag & ST_NOEXEC ? MS_NOEXEC : 0) | (info.f_flag & ST_NOATIME ? MS_NOATIME : 0)
            | (info.f_flag & ST_NODIRATIME ? MS_NODIRATIME : 0) | (info.f_flag & ST_RELATIME ? MS_RELATIME : 0);
    }
    // Two steps, since the kernel ignores MS_RDONLY on the first bind and applies it only on a
    // remount. If the remount fails, the bind is detached again, after errno has been read.
    if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) == 0) {
        if (::mount(nullptr, path.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | kept, nullptr) == 0)
            return true;
        if (error)
            *error = errnoText();
        ::umount2(path.constData(), MNT_DETACH);
        return false;
    }
    if (error)
        *error = errnoText();
#else
    Q_UNUSED(folder);
    if (error)
        *error = noMountsBecause;
#endif
    return false;
}

bool unmount(const QString& folder)
{
#ifdef Q_OS_LINUX
    const QByteArray path = QFile::encodeName(folder);
    // A plain unmount fails while a file in the folder is open; the detach then takes it out of
    // the tree at once and frees it later.
    return ::umount2(path.constData(), 0) == 0 || ::umount2(path.constData(), MNT_DETACH) == 0;
#else
    Q_UNUSED(folder);
    return false;
#endif
}

QString fillUp(const QString& folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("filler"));
    QFile file(path);
    // Unbuffered, so that write() itself reports the full disk. The path is returned even if the
    // file can't be opened.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return path;
    const QByteArray block(4096, 'x');
    // Down to single bytes, so not even a small write fits afterwards.
    for (qint64 size = block.size(); size > 0; size /= 2) {
        // Repeats one size until a write falls short, then halves it: 4096, 2048 and so on down to
        // 1.
        while (file.write(block.constData(), size) == size) {
        }
    }
    file.close();
    return path;
}

ReadOnlyFolder::ReadOnlyFolder(const QString& folder) : m_folder(folder)
{
    if (canMount()) {
        m_mounted = mountReadOnly(folder);
        m_readOnly = m_mounted;
    }
    // Also reached when the mount was tried and failed. If this fails too, isReadOnly() stays
    // false, so a test can check it.
    if (!m_readOnly) {
        m_readOnly = QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                                       | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                       | QFileDevice::ReadOther | QFileDevice::ExeOther);
    }
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    lift();
}

void ReadOnlyFolder::lift()
{
    if (!m_readOnly)
        return;
    // Cleared first, so the destructor does nothing after an explicit lift().
    m_readOnly = false;
    if (m_mounted) {
        m_mounted = false;
        unmount(m_folder);
        return;
    }
    // Sets a fixed 0755; the permissions from before the constructor aren't remembered.
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                        | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                        | QFileDevice::ExeOther);
}

} // namespace FileSystemFaults
