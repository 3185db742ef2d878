// The batch build of lyric timings: which library tracks still need one, and
// the worker body that builds them one after another.
#pragma once

#include "LyricTypes.h"
#include "Track.h"

#include <QSet>

#include <functional>

// One track as the pending check sees it, copied on the GUI thread so the
// check can run on a worker: the library id, the path of the playable copy,
// the lyrics tag and the known duration.
struct LyricBuildCandidate
{
    int id = -1;
    QString path;
    QString lyrics;
    qint64 durationMs = 0;
};

// The cheap rules, for the GUI thread (no file access): remote tracks,
// blank lyrics and declined paths are never offered.
bool mayOfferLyricBuild(const Track& track, const QSet<QString>& declinedPaths);

// The ids of the candidates that need a build, in order: a file must exist
// at the path (so audio-CD tracks and vanished files drop out), and the
// lyrics must carry no timestamps and have no valid cache entry for the
// mode. Touches the file system; run it on a worker.
QList<int> pendingLyricBuildIds(const QList<LyricBuildCandidate>& candidates, bool useMl);

// Runs the jobs in order while the cancel flag stays unset (it is read
// before each job). Each job adds 1 to the progress counter, syncs when its
// file exists and its lyrics are not blank (the sync writes the cache; its
// result is dropped), and adds 1 again, so 2 x jobs means done and the bar
// moves at the start of a long job too.
void buildLyricsCacheBatch(const QList<Track>& jobs, bool useMl, const LyricCancelFlag& cancel,
                           const LyricProgress& progress);

// The same loop over any per-job sync, which receives the job and the
// cancel flag; buildLyricsCacheBatch passes the real one.
using LyricBuildSync = std::function<void(const Track& job, const LyricCancelFlag& cancel)>;
void runLyricsCacheBatch(const QList<Track>& jobs, const LyricCancelFlag& cancel, const LyricProgress& progress,
                         const LyricBuildSync& sync);
