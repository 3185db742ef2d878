// Scan speed of the media library over a generated collection of 10,000
// small tagged files (or, with --copies N, N hard-linked copies of it in
// differently named folders): a cold scan (empty scan cache) against one-
// and eight-thread TagLib loops over the same files, with the bytes each
// reads per file, a warm rescan in the same process, the first scan of a
// new one and the library a new one shows from the cache before its first
// scan (as the window starts), the settings file the cache leaves, and what
// a settings save costs the calling thread and the process's memory with
// that file behind it. The load average is printed beside the figures;
// processor time beside wall time, since this machine is shared.
//
// The collection is made once in /tmp/tavrin-bench-library (a few templates
// encoded by ffmpeg, then copied and retagged in-process) and reused.

#include "AppPaths.h"
#include "BenchLibrary.h"
#include "AppSettings.h"
#include "LibraryScanner.h"
#include "SettingsStore.h"
#include "TagReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>


#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <memory>

namespace {

QString kRoot = benchLibraryRoot();

// Resident memory of the process in kilobytes.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Bytes the process has read through system calls (read, pread), from
// /proc/self/io: what a scan reads of the files.
qint64 bytesReadSoFar()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readAll().trimmed()).section(QLatin1Char(' '), 0, 2);
}

// Processor time of the whole process (every thread), to tell a slow scan
// from a machine busy with other work.
double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double scanSeconds(LibraryScanner& scanner)
{
    QElapsedTimer timer;
    timer.start();
    scanner.scan({kRoot});
    return timer.nsecsElapsed() / 1e9;
}

// Loading and saving the settings record against the store that holds the
// scan cache: the worst of a few runs of each on the calling thread, then
// how long until the save is in the file, and the memory around it.
struct SettingsTimes
{
    double loadMs = 0;
    double saveMs = 0;
    double onDiskMs = 0;
    long rssBeforeKb = 0;
    long rssAfterKb = 0;
    int writes = 0;
};

SettingsTimes timeAppSettings()
{
    SettingsTimes times;
    SettingsStore& store = SettingsStore::instance();
    store.flush();
    times.rssBeforeKb = residentKb();
    const int writesBefore = store.writeCount();
    for (int i = 0; i < 5; ++i) {
        AppSettings settings;
        QElapsedTimer timer;
        timer.start();
        settings.load();
        times.loadMs = qMax(times.loadMs, timer.nsecsElapsed() / 1e6);
        settings.volume = 0.4 + i * 0.1; // a real change, so the file is written
        timer.restart();
        settings.save();
        times.saveMs = qMax(times.saveMs, timer.nsecsElapsed() / 1e6);
        timer.restart();
        store.flush();
        times.onDiskMs = qMax(times.onDiskMs, timer.nsecsElapsed() / 1e6);
    }
    times.writes = store.writeCount() - writesBefore;
    times.rssAfterKb = residentKb();
    return times;
}

// A burst: twenty saves in a row, as console commands in quick succession.
int writesForABurst()
{
    SettingsStore& store = SettingsStore::instance();
    store.flush();
    const int before = store.writeCount();
    AppSettings settings;
    settings.load();
    for (int i = 0; i < 20; ++i) {
        settings.volume = i / 20.0;
        settings.save();
    }
    store.flush();
    return store.writeCount() - before;
}

// N hard-linked copies of the collection in differently named folders.
QString makeCopies(int copies)
{
    const QString root = benchLibraryRoot() + QStringLiteral("-x%1").arg(copies);
    const QString marker = root + QStringLiteral("/.complete");
    if (QFileInfo::exists(marker))
        return root;
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    for (int i = 0; i < copies; ++i) {
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-al"), benchLibraryRoot(),
                                                     root + QStringLiteral("/copy %1").arg(i)}) != 0)
            return QString();
    }
    QFile file(marker);
    file.open(QIODevice::WriteOnly);
    return root;
}

void setUpStore(const QString& appDir)
{
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    setAppDirPathOverride(appDir);
    useIniSettingsInConfigDir();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();

    // Child mode: a fresh process over an existing store shows the library
    // the cache holds, as the window does at start, then scans to confirm it.
    if (args.size() == 4 && args.at(1) == QLatin1String("--shown-in")) {
        kRoot = args.at(3);
        setUpStore(args.at(2));
        LibraryScanner scanner;
        int refills = 0;
        QObject::connect(&scanner, &LibraryScanner::scanFinished, [&] { ++refills; });
        QElapsedTimer timer;
        timer.start();
        const double cpu0 = cpuSeconds();
        scanner.showCachedLibrary({kRoot});
        while (refills == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double shown = timer.nsecsElapsed() / 1e9;
        const double shownCpu = cpuSeconds() - cpu0;
        const qsizetype shownTracks = scanner.tracks().size();
        timer.restart();
        scanner.scanKeepingEventsRunning({kRoot});
        const double confirmed = timer.nsecsElapsed() / 1e9;
        QFile status(QStringLiteral("/proc/self/status"));
        status.open(QIODevice::ReadOnly);
        long peakKb = 0;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                peakKb = line.mid(6).trimmed().split(' ').first().toLong();
        std::printf("%.6f %.6f %.6f %lld %d %ld\n", shown, shownCpu, confirmed, (long long)shownTracks, refills,
                    peakKb);
        return 0;
    }

    // Child mode: the first scan in a fresh process over an existing store.
    if (args.size() == 4 && args.at(1) == QLatin1String("--warm-in")) {
        kRoot = args.at(3);
        setUpStore(args.at(2));
        const long rssBefore = residentKb();
        QElapsedTimer timer;
        timer.start();
        AppSettings settings;
        settings.load();
        const double load = timer.nsecsElapsed() / 1e9;
        LibraryScanner scanner;
        const quint64 readsBefore = tagReadCount();
        const double cpu0 = cpuSeconds();
        const double seconds = scanSeconds(scanner);
        const double cpu1 = cpuSeconds();
        const double rescan = scanSeconds(scanner);
        std::fprintf(stderr, "settings load %.3f s; first scan %.3f s with %.3f s of processor time; rescan %.3f s "
                     "with %.3f s\n", load, seconds, cpu1 - cpu0, rescan, cpuSeconds() - cpu1);
        std::printf("%.6f %.6f %llu %ld %ld\n", seconds, rescan,
                    static_cast<unsigned long long>(tagReadCount() - readsBefore), rssBefore, residentKb());
        return 0;
    }

    if (!ensureBenchLibrary()) {
        std::printf("could not generate the collection\n");
        return 1;
    }
    const int copies = args.size() == 3 && args.at(1) == QLatin1String("--copies") ? args.at(2).toInt() : 1;
    if (copies > 1) {
        kRoot = makeCopies(copies);
        if (kRoot.isEmpty()) {
            std::printf("could not make the copies\n");
            return 1;
        }
    }
    const QStringList files = audioFilesUnder(kRoot);
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    std::printf("collection: %d files in %s, %d pool threads (figures: best of the runs, files in the page cache)\n",
                int(files.size()), qPrintable(kRoot), threads);

    const int runs = copies > 1 ? 1 : 3;
    double plain = 1e9;
    double plain8 = 1e9;
    qint64 plainBytes = 0;
    for (int i = 0; i < runs; ++i) {
        plain = qMin(plain, plainTagLoopSeconds(files));
        const qint64 before = bytesReadSoFar();
        plain8 = qMin(plain8, plainTagLoopSeconds(files, 8));
        plainBytes = bytesReadSoFar() - before;
    }
    std::printf("plain one-thread TagLib loop:          %8.0f files/s (%.3f s)\n", files.size() / plain, plain);
    std::printf("plain eight-thread TagLib loop:        %8.0f files/s (%.3f s; reads %.1f KB per file) [load %s]\n",
                files.size() / plain8, plain8, plainBytes / 1024.0 / files.size(), qPrintable(loadAverage()));

    // Cold scans, each over an empty store of its own. The scan hands its
    // cache entries to the store, which writes them on its own thread; the
    // wait for that write is timed apart.
    double cold = 1e9;
    double coldCpu = 0;
    double flush = 0;
    quint64 coldReads = 0;
    qint64 coldBytes = 0;
    auto appDir = std::make_unique<QTemporaryDir>();
    for (int i = 0; i < runs; ++i) {
        appDir = std::make_unique<QTemporaryDir>();
        setUpStore(appDir->path());
        LibraryScanner scanner;
        const quint64 reads = tagReadCount();
        const double cpuBefore = cpuSeconds();
        const qint64 bytesBefore = bytesReadSoFar();
        const double seconds = scanSeconds(scanner);
        const double cpu = cpuSeconds() - cpuBefore;
        coldBytes = bytesReadSoFar() - bytesBefore;
        coldReads = tagReadCount() - reads;
        QElapsedTimer timer;
        timer.start();
        flushSettingsStore();
        const double flushSeconds = timer.nsecsElapsed() / 1e9;
        if (seconds < cold) {
            cold = seconds;
            coldCpu = cpu;
            flush = flushSeconds;
        }
    }
    qint64 fileBytes = 0;
    for (const QString& file : files)
        fileBytes += QFileInfo(file).size();
    std::printf("cold scan:                             %8.0f files/s (%.3f s, %.2f s of processor time, %llu tag reads) [load %s]\n",
                files.size() / cold, cold, coldCpu, static_cast<unsigned long long>(coldReads),
                qPrintable(loadAverage()));
    std::printf("  bytes read per file: %.1f KB of files of %.1f KB on average\n", coldBytes / 1024.0 / files.size(),
                fileBytes / 1024.0 / files.size());
    std::printf("  then the store's own thread writes the file: %.3f s\n", flush);
    std::printf("cold scan / one-thread loop: %.2fx faster; eight-thread loop / cold scan: %.2fx the time\n",
                plain / cold, cold / plain8);

    auto scanner = std::make_unique<LibraryScanner>();
    scanner->scan({kRoot});
    double warm = 1e9;
    const quint64 reads = tagReadCount();
    for (int i = 0; i < 5; ++i)
        warm = qMin(warm, scanSeconds(*scanner));
    std::printf("warm rescan (scanner kept, no settings file read): %8.0f files/s (%.3f s, %.3f s per 10,000, %llu tag reads) [load %s]\n",
                files.size() / warm, warm, warm * 10000 / files.size(),
                static_cast<unsigned long long>(tagReadCount() - reads), qPrintable(loadAverage()));

    double fresh = 1e9;
    double freshRescan = 0;
    QByteArray freshReads = "?";
    long freshRss = 0;
    for (int i = 0; i < runs; ++i) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--warm-in"), appDir->path(), kRoot});
        if (!child.waitForFinished(600000))
            continue;
        const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
        if (parts.size() == 5 && parts.at(0).toDouble() < fresh) {
            fresh = parts.at(0).toDouble();
            freshRescan = parts.at(1).toDouble();
            freshReads = parts.at(2);
            freshRss = parts.at(4).toLong();
        }
    }
    std::printf("first scan of a new process (cache read from the file): %8.0f files/s (%.3f s, %s tag reads; "
                "its rescan %.3f s; RSS after %.0f MB)\n",
                files.size() / fresh, fresh, freshReads.constData(), freshRescan, freshRss / 1024.0);

    // The window's start: the library shown from the cache, then a scan
    // that confirms it.
    double shown = 1e9;
    QList<QByteArray> shownFigures;
    for (int i = 0; i < runs; ++i) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--shown-in"), appDir->path(), kRoot});
        if (!child.waitForFinished(600000))
            continue;
        const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
        if (parts.size() == 6 && parts.at(0).toDouble() < shown) {
            shown = parts.at(0).toDouble();
            shownFigures = parts;
        }
    }
    if (!shownFigures.isEmpty()) {
        std::printf("library shown from the cache in a new process: %.3f s (%.2f s of processor time, %s tracks); "
                    "the scan confirming it %.3f s; %s refill(s); peak RSS %.0f MB [load %s]\n",
                    shown, shownFigures.at(1).toDouble(), shownFigures.at(3).constData(),
                    shownFigures.at(2).toDouble(), shownFigures.at(4).constData(),
                    shownFigures.at(5).toDouble() / 1024.0, qPrintable(loadAverage()));
    }

    const QString iniPath = SettingsStore::instance().fileName();
    std::printf("settings file with the scan cache: %.2f MB (%lld bytes)\n", QFileInfo(iniPath).size() / 1048576.0,
                static_cast<long long>(QFileInfo(iniPath).size()));

    const SettingsTimes withCache = timeAppSettings();
    const int burst = writesForABurst();
    scanner.reset();
    QTemporaryDir emptyDir;
    setUpStore(emptyDir.path());
    const SettingsTimes empty = timeAppSettings();
    std::printf("AppSettings load / save on the calling thread, store without the cache: %6.1f / %6.1f ms (worst of 5)\n",
                empty.loadMs, empty.saveMs);
    std::printf("AppSettings load / save on the calling thread, with the cache:          %6.1f / %6.1f ms (worst of 5)\n",
                withCache.loadMs, withCache.saveMs);
    std::printf("  a save is in the file after %.0f ms (worst of 5, written on the store's thread); "
                "RSS %.1f MB before the 5 saves, %.1f MB after\n",
                withCache.onDiskMs, withCache.rssBeforeKb / 1024.0, withCache.rssAfterKb / 1024.0);
    std::printf("  20 saves in a row cost %d write(s) of the file\n", burst);
    return 0;
}
