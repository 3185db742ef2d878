// What a program holds after its first scan of a large library, against the
// same program started again over the cache that scan wrote: the same, once
// each has handed back what it let go. A first scan reads tags on the pool's
// threads and makes every file's cache entry there too; what it keeps must
// not stand scattered among what it let go, or the allocator can give none
// of that back, and the program stays a hundred megabytes larger at a
// hundred thousand tracks until it is restarted.
//
// Each scan runs in a child process of its own, as the program would, and
// reports its resident size. Figures of the system's allocator: a sanitizer
// build has an allocator of its own, which keeps what is freed on purpose.
#include "AppPaths.h"
#include "LibraryFixtures.h"
#include "LibraryScanner.h"
#include "SettingsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

namespace {

const int kAlbums = 100;
const int kTracksPerAlbum = 300;
const int kRescans = 3;

double residentMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// What the program does once a scan's work is done: it hands what the scan
// let go back to the system.
double settledMb()
{
    flushSettingsStore();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    return residentMb();
}

// The child: a scan of the library in the given program folder (cold when
// its settings hold no cache yet), then rescans; the resident size after
// each, settled, on one line.
int scanAndReport(const QString& appFolder, const QString& library)
{
    setAppDirPathOverride(appFolder);
    useIniSettingsInConfigDir();
    LibraryScanner scanner;
    scanner.scan({library});
    if (scanner.tracks().size() != kAlbums * kTracksPerAlbum)
        return 2;
    QList<double> sizes{settledMb()};
    for (int i = 0; i < kRescans; ++i) {
        scanner.scan({library});
        sizes.append(settledMb());
    }
    for (double size : std::as_const(sizes))
        std::printf("%.1f ", size);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

class TestScanMemory : public QObject
{
    Q_OBJECT

private slots:
    void firstScanHoldsWhatARestartHolds()
    {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
        QSKIP("measures what the system's allocator keeps");
#endif
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Many tracks cheaply: a tagged file per album, linked under a name
        // of its own for each track.
        const QString library = dir.filePath(QStringLiteral("music"));
        for (int album = 0; album < kAlbums; ++album) {
            const QString folder = library + QStringLiteral("/Artist %1/Album %2").arg(album / 4).arg(album);
            QVERIFY(QDir().mkpath(folder));
            const QString first = folder + QStringLiteral("/track 000.wav");
            QVERIFY(fixtures::writeWav(first, 20));
            QVERIFY(fixtures::writeTags(
                first, {{"TITLE", {QStringLiteral("A song of album %1 with a title of some length").arg(album)}},
                        {"ARTIST", {QStringLiteral("Artist %1").arg(album / 4)}},
                        {"ALBUMARTIST", {QStringLiteral("Artist %1").arg(album / 4)}},
                        {"ALBUM", {QStringLiteral("Album %1").arg(album)}},
                        {"TRACKNUMBER", {QStringLiteral("1")}},
                        {"DATE", {QStringLiteral("%1").arg(1970 + album % 50)}},
                        {"GENRE", {QStringLiteral("Genre %1").arg(album % 17)}}}));
            for (int track = 1; track < kTracksPerAlbum; ++track) {
                const QString name = folder + QStringLiteral("/track %1.wav").arg(track, 3, 10, QLatin1Char('0'));
                QCOMPARE(::link(QFile::encodeName(first).constData(), QFile::encodeName(name).constData()), 0);
            }
        }
        const QString appFolder = dir.filePath(QStringLiteral("app"));
        QVERIFY(QDir().mkpath(appFolder));
        const auto run = [&] {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {"--scan-and-report", appFolder, library});
            QList<double> sizes;
            if (!child.waitForFinished(-1) || child.exitCode() != 0)
                return sizes;
            for (const QByteArray& size : child.readAllStandardOutput().trimmed().split(' '))
                sizes.append(size.toDouble());
            return sizes;
        };
        // The first scan, and the program started again over its cache.
        const QList<double> first = run();
        QCOMPARE(first.size(), kRescans + 1);
        const QList<double> restarted = run();
        QCOMPARE(restarted.size(), kRescans + 1);
        const double settled = restarted.first();
        const auto shown = [](const QList<double>& sizes) {
            QStringList texts;
            for (double size : sizes)
                texts.append(QString::number(size, 'f', 1));
            return texts.join(QLatin1Char(' '));
        };
        qInfo("resident MB after the scan and each rescan: first scan %s; restarted %s", qPrintable(shown(first)),
              qPrintable(shown(restarted)));
        for (qsizetype i = 0; i < first.size(); ++i) {
            QVERIFY2(first.at(i) <= settled + 10,
                     qPrintable(QStringLiteral("after the first scan and %1 rescans %2 MB resident; restarted %3 MB")
                                    .arg(i)
                                    .arg(first.at(i))
                                    .arg(settled)));
        }
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    if (argc == 4 && std::strcmp(argv[1], "--scan-and-report") == 0)
        return scanAndReport(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestScanMemory test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_scan_memory.moc"
