// The memory limit a process's control groups put on it, read from its own
// group and every group above it, through the mount table: each row is a
// tree of its own standing for "/" (the process's group list, its mount
// table and the groups' files), the way a desktop's scope, a container or
// a hybrid machine lays them out.

#include "SystemMemory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kGiB = 1024 * kMiB;

const char* const kUnifiedMount = "41 31 0:38 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n";
const char* const kHybridMounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "40 31 0:37 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// What version 1 writes for "no limit".
const char* const kV1Unlimited = "9223372036854771712";

} // namespace

class SystemMemoryTest : public QObject
{
    Q_OBJECT

private slots:
    void limitOfTheProcesssOwnGroup_data()
    {
        QTest::addColumn<QByteArray>("groups");     // proc/self/cgroup
        QTest::addColumn<QByteArray>("mounts");     // proc/self/mountinfo
        QTest::addColumn<QStringList>("files");     // "path=content" under the tree
        QTest::addColumn<qint64>("limit");

        const QByteArray scope = "/user.slice/user-1000.slice/user@1000.service/app.slice/run-r7.scope";
        const QString unified = QStringLiteral("/sys/fs/cgroup") + QString::fromLatin1(scope);
        // A desktop's scope started with a memory limit: the hierarchy's
        // root has no limit file at all.
        QTest::newRow("version 2, a scope's own limit")
            << "0::" + scope + "\n" << QByteArray(kUnifiedMount)
            << QStringList{unified + "/memory.max=2147483648", "/sys/fs/cgroup/user.slice/memory.max=max"} << 2 * kGiB;
        QTest::newRow("version 2, a parent's lower limit")
            << "0::" + scope + "\n" << QByteArray(kUnifiedMount)
            << QStringList{unified + "/memory.max=3221225472",
                           "/sys/fs/cgroup/user.slice/user-1000.slice/memory.max=1073741824",
                           "/sys/fs/cgroup/user.slice/memory.max=max"}
            << kGiB;
        QTest::newRow("version 2, no limit on the way up")
            << "0::" + scope + "\n" << QByteArray(kUnifiedMount)
            << QStringList{unified + "/memory.max=max", "/sys/fs/cgroup/user.slice/memory.max=max"} << qint64(0);
        // This machine's layout: the memory controller on version 1, the
        // unified tree without it.
        QTest::newRow("version 1 on a hybrid machine")
            << QByteArray("9:name=systemd:/\n4:memory:/process_api/b889ad12\n1:cpu:/\n0::/\n")
            << QByteArray(kHybridMounts)
            << QStringList{"/sys/fs/cgroup/memory/process_api/b889ad12/memory.limit_in_bytes=536870912",
                           QStringLiteral("/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes=") + kV1Unlimited,
                           QStringLiteral("/sys/fs/cgroup/memory/memory.limit_in_bytes=") + kV1Unlimited}
            << 512 * kMiB;
        QTest::newRow("version 1, a parent's lower limit")
            << QByteArray("4:memory:/build/job\n0::/\n") << QByteArray(kHybridMounts)
            << QStringList{QStringLiteral("/sys/fs/cgroup/memory/build/job/memory.limit_in_bytes=") + kV1Unlimited,
                           "/sys/fs/cgroup/memory/build/memory.limit_in_bytes=805306368"}
            << 768 * kMiB;
        // Inside a container with a namespace of its own the process sees
        // its group as the root, and the limit lies at the mount point.
        QTest::newRow("container, its group as the root")
            << QByteArray("0::/\n") << QByteArray(kUnifiedMount)
            << QStringList{"/sys/fs/cgroup/memory.max=4294967296"} << 4 * kGiB;
        // Without one, the mount shows the container's group at its root.
        QTest::newRow("container, the mount's root is its group")
            << QByteArray("4:memory:/docker/4f2a\n")
            << QByteArray("35 31 0:32 /docker/4f2a /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n")
            << QStringList{"/sys/fs/cgroup/memory/memory.limit_in_bytes=1073741824"} << kGiB;
        QTest::newRow("a mount of another part of the tree")
            << QByteArray("4:memory:/elsewhere\n")
            << QByteArray("35 31 0:32 /docker/4f2a /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n")
            << QStringList{"/sys/fs/cgroup/memory/memory.limit_in_bytes=1073741824"} << qint64(0);
        QTest::newRow("a mount point with a blank in it")
            << QByteArray("0::/player\n")
            << QByteArray("41 31 0:38 / /run/my\\040groups rw - cgroup2 cgroup2 rw\n")
            << QStringList{"/run/my groups/player/memory.max=268435456"} << 256 * kMiB;
        QTest::newRow("version 1 without the memory controller mounted")
            << QByteArray("4:memory:/process_api/b889ad12\n")
            << QByteArray("32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n")
            << QStringList{"/sys/fs/cgroup/memory/process_api/b889ad12/memory.limit_in_bytes=536870912"}
            << qint64(0);
        QTest::newRow("nothing to read") << QByteArray() << QByteArray() << QStringList{} << qint64(0);
    }

    void limitOfTheProcesssOwnGroup()
    {
        QFETCH(QByteArray, groups);
        QFETCH(QByteArray, mounts);
        QFETCH(QStringList, files);
        QFETCH(qint64, limit);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        auto write = [&](const QString& path, const QByteArray& content) {
            const QString full = root.path() + path;
            QVERIFY(QDir().mkpath(QFileInfo(full).absolutePath()));
            QFile file(full);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        };
        if (!groups.isEmpty())
            write(QStringLiteral("/proc/self/cgroup"), groups);
        if (!mounts.isEmpty())
            write(QStringLiteral("/proc/self/mountinfo"), mounts);
        for (const QString& entry : files)
            write(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1).toLatin1() + "\n");
        QCOMPARE(controlGroupMemoryLimit(root.path()), limit);
    }

    // The machine's own memory, or less where this process's groups say so.
    void systemMemoryIsNeverMoreThanTheMachines()
    {
        const qint64 machine = qint64(sysconf(_SC_PHYS_PAGES)) * qint64(sysconf(_SC_PAGESIZE));
        const qint64 groups = controlGroupMemoryLimit();
        QCOMPARE(systemMemoryBytes(), groups > 0 ? std::min(machine, groups) : machine);
    }
};

QTEST_GUILESS_MAIN(SystemMemoryTest)
#include "test_systemmemory.moc"
