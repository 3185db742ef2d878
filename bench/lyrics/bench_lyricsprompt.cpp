// The check after a rescan that finds the tracks to offer for a lyric-cache
// build, over 10,000 local tracks with lyrics of which half are cached: the
// part left on the GUI thread (copying the inputs, then applying the answer)
// and the part on the worker (file checks and cache lookups), in ms.
#include "AppPaths.h"
#include "LyricBatch.h"
#include "LyricSync.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kTracks = 10000;
constexpr int kRuns = 5;

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    setAppDirPathOverride(dir.path());
    const QString music = dir.filePath(QStringLiteral("music"));
    QDir().mkpath(music);

    QList<Track> library;
    library.reserve(kTracks);
    for (int i = 0; i < kTracks; ++i) {
        Track t;
        t.id = i;
        t.path = QStringLiteral("%1/album %2/%3 - track.flac").arg(music).arg(i / 12).arg(i % 12, 2, 10, QLatin1Char('0'));
        QDir().mkpath(QFileInfo(t.path).path());
        QFile f(t.path);
        f.open(QIODevice::WriteOnly);
        f.write("x");
        t.durationMs = 180000 + i;
        t.title = QStringLiteral("track %1").arg(i);
        t.unsyncedLyrics = QStringLiteral("verse one of song %1\nverse two of song %1\n\nchorus of song %1").arg(i);
        library.append(t);
    }
    for (int i = 0; i < kTracks; i += 2) {
        LyricsSyncResult stored;
        stored.hasLyrics = true;
        stored.status = QStringLiteral("heuristic lyric sync");
        stored.lines = {{0, 1000, QStringLiteral("verse one of song %1").arg(i), 0.5}};
        const Track& t = library.at(i);
        writeLyricSyncCache(lyricSyncCachePath(t.unsyncedLyrics.trimmed(), t.path, t.durationMs, false), stored);
    }
    const QSet<QString> declined = {library.at(1).path};

    QList<double> collectMs, workerMs, applyMs;
    int pendingCount = 0;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        // What the window does on its thread before handing over.
        QList<LyricBuildCandidate> candidates;
        for (const Track& track : library) {
            if (!mayOfferLyricBuild(track, declined))
                continue;
            const Track copy = track; // the playable copy of a local track is itself
            candidates.append({track.id, copy.path, track.unsyncedLyrics, copy.durationMs});
        }
        collectMs << timer.nsecsElapsed() / 1e6;

        timer.restart();
        const QList<int> ids = pendingLyricBuildIds(candidates, false);
        workerMs << timer.nsecsElapsed() / 1e6;

        // The answer applied: each id still names the same file.
        timer.restart();
        QList<int> pending;
        int at = 0;
        for (int id : ids) {
            while (at < candidates.size() && candidates.at(at).id != id)
                ++at;
            if (at == candidates.size())
                break;
            if (id < library.size() && library.at(id).path == candidates.at(at).path)
                pending.append(id);
        }
        applyMs << timer.nsecsElapsed() / 1e6;
        pendingCount = int(pending.size());
    }

    std::printf("post-rescan lyric-cache check, %d tracks with lyrics, half cached, %d offered (median of %d)\n",
                kTracks, pendingCount, kRuns);
    std::printf("  gui thread: %.2f ms (copy inputs %.2f ms + apply answer %.2f ms), goal <= 10\n",
                median(collectMs) + median(applyMs), median(collectMs), median(applyMs));
    std::printf("  worker: %.1f ms (file checks, timestamp test, cache key and read)\n", median(workerMs));
    return 0;
}
