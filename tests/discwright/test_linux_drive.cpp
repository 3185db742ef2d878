// The Linux drive backend, through the library's public interface: a drive
// path that is not a block device, or that does not fit whole, is refused
// before anything opens it.
#include "discwright.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The IN_OPEN events queued on `fd` for the entry `name`; the kernel queues
// them during open(), so nothing needs waiting for.
int opensOf(int fd, const QByteArray& name)
{
    int count = 0;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(at);
            if ((event->mask & IN_OPEN) && event->len > 0 && name == event->name)
                ++count;
            at += sizeof(struct inotify_event) + event->len;
        }
    }
    return count;
}

} // namespace

class TestLinuxDrive : public QObject
{
    Q_OBJECT

private slots:
    void notABlockDevice_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("regular file") << "file";
        QTest::newRow("character device") << "char";
        QTest::newRow("fifo") << "fifo";
    }

    void notABlockDevice()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath("drive"));
        if (kind == "file") {
            QFile file(dir.filePath("drive"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("root:x:0:0:root:/root:/bin/sh\n");
        } else if (kind == "fifo") {
            QCOMPARE(mkfifo(path.constData(), 0600), 0);
        } else if (mknod(path.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
            QSKIP("no permission to make a device node");
        }

        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_OPEN) >= 0);

        tvn_cd_options options;
        std::memset(&options, 0, sizeof options);
        options.drive = path.constData();
        char err[256] = "";
        tvn_cd_audio_stream* stream = tvn_cd_open_audio_stream(&options, 1, nullptr, err, sizeof err);
        QVERIFY(!stream);
        QCOMPARE(QString::fromUtf8(err), QStringLiteral("could not open linux cd drive: %1").arg(strerror(ENOTBLK)));
        tvn_cd_disc_info disc;
        QCOMPARE(tvn_cd_probe_disc(&options, &disc), 0);

        QCOMPARE(opensOf(watch, "drive"), 0);
        // The watch does see an open of that entry.
        const int fd = open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(fd >= 0);
        close(fd);
        QCOMPARE(opensOf(watch, "drive"), 1);
        close(watch);
    }

    // A drive path is used whole or not at all. Cut to the 255 bytes of a
    // path buffer, "<folder>//...//driveNOTEXIST" named the block device
    // "<folder>/drive" and ran the CD ioctls on it; cut to the disc info's
    // 64-byte device field, the path the player opens again later names
    // another file too.
    void longDrivePath_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("refused");
        QTest::newRow("cut at 255 bytes would name the device") << 263 << QByteArray("NOTEXIST") << true;
        QTest::newRow("one byte over the device field") << 64 << QByteArray() << true;
        QTest::newRow("as long as the device field holds") << 63 << QByteArray() << false;
    }

    void longDrivePath()
    {
        QFETCH(int, length);
        QFETCH(QByteArray, tail);
        QFETCH(bool, refused);
        QTemporaryDir dir;
        const QByteArray folder = QFile::encodeName(dir.path());
        const QByteArray node = folder + "/drive";
        if (mknod(node.constData(), S_IFBLK | 0600, makedev(7, 0)) != 0)
            QSKIP("no permission to make a device node");
        // Extra slashes leave the file named the same.
        QByteArray path = folder + QByteArray(length - folder.size() - 5 - tail.size(), '/') + "drive" + tail;
        QCOMPARE(path.size(), length);
        QVERIFY(path.size() < 255 || path.left(255).endsWith("/drive"));

        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(inotify_add_watch(watch, folder.constData(), IN_OPEN) >= 0);
        tvn_cd_options options;
        std::memset(&options, 0, sizeof options);
        options.drive = path.constData();
        char err[256] = "";
        QVERIFY(!tvn_cd_open_audio_stream(&options, 1, nullptr, err, sizeof err));
        tvn_cd_disc_info disc;
        QCOMPARE(tvn_cd_probe_disc(&options, &disc), 0);
        if (refused) {
            QCOMPARE(QString::fromUtf8(err),
                     QStringLiteral("could not open linux cd drive: %1").arg(strerror(ENAMETOOLONG)));
            QCOMPARE(opensOf(watch, "drive"), 0);
        } else {
            // Opened, and found to be no CD drive. (The kernel merges the
            // two opens into one event when nobody read between them.)
            QVERIFY2(QString::fromUtf8(err).startsWith("could not read linux cd toc: "), err);
            QVERIFY(opensOf(watch, "drive") >= 1);
        }
        close(watch);
    }

    // The path of the report: /dev/ and 245 slashes before "loop0NOTEXIST".
    void longPathUnderDev()
    {
        const QByteArray path = "/dev/" + QByteArray(245, '/') + "loop0NOTEXIST";
        tvn_cd_options options;
        std::memset(&options, 0, sizeof options);
        options.drive = path.constData();
        char err[256] = "";
        QVERIFY(!tvn_cd_open_audio_stream(&options, 1, nullptr, err, sizeof err));
        QCOMPARE(QString::fromUtf8(err), QStringLiteral("could not open linux cd drive: %1").arg(strerror(ENAMETOOLONG)));
    }

    // A path that does not exist keeps the system's own text.
    void missingPath()
    {
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath("none"));
        tvn_cd_options options;
        std::memset(&options, 0, sizeof options);
        options.drive = path.constData();
        char err[256] = "";
        QVERIFY(!tvn_cd_open_audio_stream(&options, 1, nullptr, err, sizeof err));
        QCOMPARE(QString::fromUtf8(err), QStringLiteral("could not open linux cd drive: %1").arg(strerror(ENOENT)));
    }
};

QTEST_GUILESS_MAIN(TestLinuxDrive)
#include "test_linux_drive.moc"
