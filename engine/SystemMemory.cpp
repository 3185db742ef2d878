#include "SystemMemory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <algorithm>
#include <limits>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Files of the kernel's own making are small; a bound all the same.
constexpr qint64 kMaxSystemFileBytes = 1 << 20;

QByteArray readSystemFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(kMaxSystemFileBytes);
}

// A path joined under the tree that stands for "/".
QString under(const QString& root, const QByteArray& path)
{
    QString joined = root;
    while (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    return joined + QString::fromUtf8(path);
}

// The mount table writes blanks, tabs, new lines and backslashes in its
// fields as three octal digits after a backslash.
QByteArray unescapeMountField(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        if (c == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && value < 256) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

// A limit written in a group's file: a number of bytes, or "max" (no
// limit). 0 for none, or when the file is missing or unreadable.
qint64 limitIn(const QString& path)
{
    bool ok = false;
    const qint64 value = readSystemFile(path).trimmed().toLongLong(&ok);
    return ok && value > 0 ? value : 0;
}

struct GroupMount
{
    QByteArray root;        // the group the mount shows at its mount point
    QByteArray mountPoint;  // where it is mounted
    bool unified = false;   // version 2
};

// The mounts of the memory controller's tree (version 1) and of the unified
// tree (version 2).
QList<GroupMount> groupMounts(const QString& root)
{
    QList<GroupMount> mounts;
    for (const QByteArray& line : readSystemFile(under(root, "/proc/self/mountinfo")).split('\n')) {
        // "id parent major:minor root mount-point options [optional...] - type source super-options"
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (dash < 6 || dash + 1 >= fields.size())
            continue;
        const QByteArray& type = fields.at(dash + 1);
        const QList<QByteArray> options = fields.value(dash + 3).split(',');
        GroupMount mount;
        mount.root = unescapeMountField(fields.at(3));
        mount.mountPoint = unescapeMountField(fields.at(4));
        if (type == "cgroup2") {
            mount.unified = true;
            mounts.append(mount);
        } else if (type == "cgroup" && options.contains("memory")) {
            mounts.append(mount);
        }
    }
    return mounts;
}

} // namespace

qint64 controlGroupMemoryLimit(const QString& root)
{
    // "hierarchy:controllers:path": version 1 names its controllers, the
    // unified tree is hierarchy 0 with none.
    QByteArray memoryGroup;
    QByteArray unifiedGroup;
    bool haveMemory = false;
    bool haveUnified = false;
    for (const QByteArray& line : readSystemFile(under(root, "/proc/self/cgroup")).split('\n')) {
        const qsizetype first = line.indexOf(':');
        const qsizetype second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        const QByteArray path = line.mid(second + 1).trimmed();
        if (line.left(first) == "0" && controllers.isEmpty()) {
            unifiedGroup = path;
            haveUnified = true;
        } else if (controllers.split(',').contains("memory")) {
            memoryGroup = path;
            haveMemory = true;
        }
    }

    qint64 lowest = 0;
    for (const GroupMount& mount : groupMounts(root)) {
        if (mount.unified ? !haveUnified : !haveMemory)
            continue;
        const QByteArray& group = mount.unified ? unifiedGroup : memoryGroup;
        // The group as seen below the mount's root; a group outside it (a
        // mount of another part of the tree) is not this process's.
        QByteArray relative;
        if (mount.root == "/")
            relative = group == "/" ? QByteArray() : group;
        else if (group == mount.root)
            relative.clear();
        else if (group.startsWith(mount.root + '/'))
            relative = group.mid(mount.root.size());
        else
            continue;
        // From the process's own group up to the mount's root, which may
        // carry a limit too (a container's group).
        const char* file = mount.unified ? "/memory.max" : "/memory.limit_in_bytes";
        QByteArray folder = relative;
        for (;;) {
            const qint64 limit = limitIn(under(root, mount.mountPoint + folder + file));
            if (limit > 0 && (lowest == 0 || limit < lowest))
                lowest = limit;
            if (folder.isEmpty())
                break;
            folder.truncate(std::max<qsizetype>(0, folder.lastIndexOf('/')));
        }
    }
    return lowest;
}

qint64 systemMemoryBytes()
{
    qint64 total = 0;
#ifdef Q_OS_WIN
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status))
        total = qint64(std::min<DWORDLONG>(status.ullTotalPhys, DWORDLONG(std::numeric_limits<qint64>::max())));
#else
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        total = qint64(pages) * qint64(pageSize);
#endif
#ifdef Q_OS_LINUX
    const qint64 granted = controlGroupMemoryLimit();
    if (granted > 0 && (total <= 0 || granted < total))
        total = granted;
#endif
    return total > 0 ? total : qint64(4) << 30;
}
