// Scan speed of the media library over a generated collection of 10,000
// small tagged files: a cold scan (empty scan cache), a warm rescan in the
// same process and in a fresh one, the settings file the cache leaves, the
// cost that file adds to loading and saving the settings record, and the cold scan
// against a plain one-thread TagLib loop over the same files.
//
// The collection is made once in /tmp/tavrin-bench-library (a few templates
// encoded by ffmpeg, then copied and retagged in-process) and reused.

#include "AppPaths.h"
#include "BenchLibrary.h"
#include "AppSettings.h"
#include "LibraryScanner.h"
#include "TagReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <fileref.h>
#include <tag.h>

#include <cstdio>
#include <sys/resource.h>
#include <memory>

namespace {

const QString kRoot = benchLibraryRoot();

QStringList collectionFiles()
{
    QStringList files;
    QDirIterator it(kRoot, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (isSupportedAudioFile(path))
            files.append(path);
    }
    return files;
}

// What a plain player loop does: open each file once on one thread and read
// its generic tag and length.
double plainLoopSeconds(const QStringList& files)
{
    QElapsedTimer timer;
    timer.start();
    quint64 sum = 0;
    for (const QString& path : files) {
        const QByteArray name = QFile::encodeName(path);
        TagLib::FileRef ref(name.constData(), true, TagLib::AudioProperties::Average);
        if (ref.isNull())
            continue;
        if (const TagLib::Tag* tag = ref.tag())
            sum += tag->title().size() + tag->artist().size() + tag->album().size() + tag->track();
        if (const TagLib::AudioProperties* audio = ref.audioProperties())
            sum += audio->lengthInMilliseconds();
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (sum == 0)
        std::printf("(no tags read)\n");
    return seconds;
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
// scan cache: best of a few runs of each, in milliseconds.
struct SettingsTimes
{
    double loadMs = 1e9;
    double saveMs = 1e9;
};

SettingsTimes timeAppSettings()
{
    SettingsTimes times;
    for (int i = 0; i < 3; ++i) {
        AppSettings settings;
        QElapsedTimer timer;
        timer.start();
        settings.load();
        times.loadMs = qMin(times.loadMs, timer.nsecsElapsed() / 1e6);
        settings.volume = 0.5 + i * 0.1; // a real change, so the file is written
        timer.restart();
        settings.save();
        times.saveMs = qMin(times.saveMs, timer.nsecsElapsed() / 1e6);
    }
    return times;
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
    const QStringList args = app.arguments();

    // Child mode: one warm rescan in a fresh process over an existing store.
    if (args.size() == 3 && args.at(1) == QLatin1String("--warm-in")) {
        setUpStore(args.at(2));
        // The program has its settings store open (and parsed) before any
        // scan: time that apart from the scan itself.
        QElapsedTimer timer;
        timer.start();
        QSettings store;
        store.value(QStringLiteral("libraryScanCache/0"));
        const double parse = timer.nsecsElapsed() / 1e9;
        LibraryScanner scanner;
        const quint64 readsBefore = tagReadCount();
        const double seconds = scanSeconds(scanner);
        std::printf("%.6f %.6f %llu\n", parse, seconds,
                    static_cast<unsigned long long>(tagReadCount() - readsBefore));
        return 0;
    }

    if (!ensureBenchLibrary()) {
        std::printf("could not generate the collection\n");
        return 1;
    }
    const QStringList files = collectionFiles();
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    std::printf("collection: %d files, %d pool threads (figures: best of the runs, files in the page cache)\n",
                int(files.size()), threads);

    double plain = 1e9;
    for (int i = 0; i < 3; ++i)
        plain = qMin(plain, plainLoopSeconds(files));
    std::printf("plain one-thread TagLib loop:          %8.0f files/s (%.3f s)\n", files.size() / plain, plain);

    // Cold scans, each over an empty store of its own. The scan leaves its
    // cache writes to the store, which writes the file from the event loop
    // right after; that flush is timed apart.
    double cold = 1e9;
    double coldCpu = 0;
    double flush = 0;
    quint64 coldReads = 0;
    auto appDir = std::make_unique<QTemporaryDir>();
    for (int i = 0; i < 3; ++i) {
        appDir = std::make_unique<QTemporaryDir>();
        setUpStore(appDir->path());
        LibraryScanner scanner;
        const quint64 reads = tagReadCount();
        const double cpuBefore = cpuSeconds();
        const double seconds = scanSeconds(scanner);
        const double cpu = cpuSeconds() - cpuBefore;
        coldReads = tagReadCount() - reads;
        QElapsedTimer timer;
        timer.start();
        QCoreApplication::processEvents();
        const double flushSeconds = timer.nsecsElapsed() / 1e9;
        if (seconds < cold) {
            cold = seconds;
            coldCpu = cpu;
            flush = flushSeconds;
        }
    }
    std::printf("cold scan:                             %8.0f files/s (%.3f s, %.2f s of processor time, %llu tag reads)\n",
                files.size() / cold, cold, coldCpu, static_cast<unsigned long long>(coldReads));
    std::printf("  then the store writes its file:      %.3f s (%8.0f files/s counting it)\n", flush,
                files.size() / (cold + flush));

    auto scanner = std::make_unique<LibraryScanner>();
    scanner->scan({kRoot});
    double warm = 1e9;
    const quint64 reads = tagReadCount();
    for (int i = 0; i < 5; ++i)
        warm = qMin(warm, scanSeconds(*scanner));
    std::printf("warm rescan (scanner kept):            %8.0f files/s (%.3f s, %llu tag reads)\n",
                files.size() / warm, warm, static_cast<unsigned long long>(tagReadCount() - reads));

    double fresh = 1e9;
    double parse = 0;
    QByteArray freshReads = "?";
    for (int i = 0; i < 3; ++i) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--warm-in"), appDir->path()});
        if (!child.waitForFinished(120000))
            continue;
        const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
        if (parts.size() == 3 && parts.at(1).toDouble() < fresh) {
            parse = parts.at(0).toDouble();
            fresh = parts.at(1).toDouble();
            freshReads = parts.at(2);
        }
    }
    std::printf("warm rescan (new process, new scanner):%8.0f files/s (%.3f s, %s tag reads)\n",
                files.size() / fresh, fresh, freshReads.constData());
    std::printf("  after opening the store once:        %.3f s\n", parse);

    const QString iniPath = QSettings().fileName();
    std::printf("settings file with the scan cache: %.2f MB (%lld bytes)\n", QFileInfo(iniPath).size() / 1048576.0,
                static_cast<long long>(QFileInfo(iniPath).size()));

    // With a scanner alive its open store keeps the parsed file for every
    // other user; without one, each load parses the file again.
    const SettingsTimes open = timeAppSettings();
    scanner.reset();
    const SettingsTimes closed = timeAppSettings();
    QTemporaryDir emptyDir;
    setUpStore(emptyDir.path());
    const SettingsTimes empty = timeAppSettings();
    std::printf("AppSettings load / save, store without the cache:  %6.1f / %6.1f ms\n", empty.loadMs, empty.saveMs);
    std::printf("AppSettings load / save, with the cache, scanner alive: %6.1f / %6.1f ms\n", open.loadMs,
                open.saveMs);
    std::printf("AppSettings load / save, with the cache, no scanner:    %6.1f / %6.1f ms\n", closed.loadMs,
                closed.saveMs);

    std::printf("cold scan / plain loop: %.2fx (%.2fx counting the store's write)\n", plain / cold,
                plain / (cold + flush));
    return 0;
}
