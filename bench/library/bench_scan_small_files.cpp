// Cold scan of 2,000 small files (5 to 20 KB of WAV, M4A, Ogg and FLAC, with
// title, artist, album and track number), where the cost of opening each
// file outweighs the reading: the scanner's scan over an empty scan cache,
// to every track stored, against a one-thread TagLib loop that opens each
// file and reads its tags and audio properties, as the scanner needs them
// (and an eight-thread loop beside it).
//
// The files are made once in /tmp/tavrin-bench-small-mix and reused; every
// figure is the best of several runs with the files in the page cache.

#include "AppPaths.h"
#include "BenchLibrary.h"
#include "LibraryScanner.h"
#include "SettingsStore.h"
#include "TagReader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>


#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// A scan over an empty store of its own, until the scan returns with every
// track in place and its cache entries handed to the store, and until the
// store has them in the file.
struct ColdScan
{
    double seconds = 0;
    double written = 0;
    qsizetype tracks = 0;
    qsizetype complete = 0;
};

ColdScan coldScan()
{
    QTemporaryDir appDir;
    setAppDirPathOverride(appDir.path());
    useIniSettingsInConfigDir();
    ColdScan result;
    {
        LibraryScanner scanner;
        QElapsedTimer timer;
        timer.start();
        scanner.scan({smallFileMixRoot()});
        result.seconds = timer.nsecsElapsed() / 1e9;
        flushSettingsStore();
        result.written = timer.nsecsElapsed() / 1e9;
        result.tracks = scanner.tracks().size();
        for (const Track& track : scanner.tracks())
            result.complete += track.metadataComplete ? 1 : 0;
    }
    setAppDirPathOverride(QString());
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    if (!ensureSmallFileMix()) {
        std::printf("could not generate the small-file mix\n");
        return 1;
    }
    // For a profiler: cold scans only, as many as asked.
    if (argc == 3 && qstrcmp(argv[1], "--cold-scans") == 0) {
        for (int i = 0; i < atoi(argv[2]); ++i)
            std::printf("cold scan: %.3f s\n", coldScan().seconds);
        return 0;
    }
    const QStringList files = audioFilesUnder(smallFileMixRoot());
    qint64 smallest = -1;
    qint64 largest = 0;
    for (const QString& path : files) {
        const qint64 size = QFileInfo(path).size();
        smallest = smallest < 0 ? size : std::min(smallest, size);
        largest = std::max(largest, size);
    }
    std::printf("small-file mix: %d files of %.1f to %.1f KB in %s, %d pool threads\n", int(files.size()),
                smallest / 1024.0, largest / 1024.0, qPrintable(smallFileMixRoot()),
                QThreadPool::globalInstance()->maxThreadCount());

    const int runs = 5;
    double one = 1e9;
    double eight = 1e9;
    ColdScan best;
    best.seconds = 1e9;
    for (int i = 0; i < runs; ++i) {
        one = std::min(one, plainTagLoopSeconds(files, 1));
        eight = std::min(eight, plainTagLoopSeconds(files, 8));
        const ColdScan scan = coldScan();
        if (scan.seconds < best.seconds)
            best = scan;
    }
    std::printf("one-thread TagLib loop:   %8.0f files/s (%.3f s)\n", files.size() / one, one);
    std::printf("eight-thread TagLib loop: %8.0f files/s (%.3f s)\n", files.size() / eight, eight);
    std::printf("cold scan:                %8.0f files/s (%.3f s; %lld tracks, %lld with complete tags; "
                "in the settings file after %.3f s)\n",
                files.size() / best.seconds, best.seconds, static_cast<long long>(best.tracks),
                static_cast<long long>(best.complete), best.written);
    std::printf("cold scan / one-thread loop: %.2fx faster (goal 1.5x); / eight-thread loop: %.2fx the time\n",
                one / best.seconds, best.seconds / eight);
    std::printf("  counting until the cache entries are in the settings file: %.2fx faster than the one-thread loop\n",
                one / best.written);
    return best.tracks == files.size() ? 0 : 1;
}
