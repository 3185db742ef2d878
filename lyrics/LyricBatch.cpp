// Pending tracks of the batch lyric build and the batch's worker body.
#include "LyricBatch.h"

#include "LyricSync.h"
#include "LyricText.h"

#include <QFileInfo>

bool mayOfferLyricBuild(const Track& track, const QSet<QString>& declinedPaths)
{
    // Trimming makes a tag of nothing but spaces or newlines count as blank.
    if (track.remoteSite || track.unsyncedLyrics.trimmed().isEmpty())
        return false;
    return !declinedPaths.contains(track.path);
}

QList<int> pendingLyricBuildIds(const QList<LyricBuildCandidate>& candidates, bool useMl)
{
    QList<int> ids;
    for (const LyricBuildCandidate& candidate : candidates) {
        if (candidate.path.isEmpty() || !QFileInfo(candidate.path).isFile())
            continue;
        if (hasTimedLyrics(candidate.lyrics, candidate.durationMs))
            continue;
        // This lookup comes last, so lyrics that already carry timestamps skip it.
        if (hasCachedLyricSync(candidate.lyrics, candidate.path, candidate.durationMs, useMl))
            continue;
        ids.append(candidate.id);
    }
    return ids;
}

void runLyricsCacheBatch(const QList<Track>& jobs, const LyricCancelFlag& cancel, const LyricProgress& progress,
                         const LyricBuildSync& sync)
{
    for (const Track& job : jobs) {
        if (cancel && cancel->load())
            return;
        // Counted before the file check, so a skipped job still moves the counter by 2; three jobs
        // end at 6 even if no file exists.
        if (progress)
            progress->fetch_add(1);
        // Looked up when the job's turn comes, so a file removed while earlier jobs ran is
        // skipped.
        const bool exists = !job.path.isEmpty() && QFileInfo(job.path).isFile();
        // Calling an empty std::function throws, so a missing sync is passed over like a missing
        // file.
        if (exists && !job.unsyncedLyrics.trimmed().isEmpty() && sync)
            sync(job, cancel);
        if (progress)
            progress->fetch_add(1);
    }
}

void buildLyricsCacheBatch(const QList<Track>& jobs, bool useMl, const LyricCancelFlag& cancel,
                           const LyricProgress& progress)
{
    runLyricsCacheBatch(jobs, cancel, progress, [useMl](const Track& job, const LyricCancelFlag& flag) {
        syncLyrics(job.unsyncedLyrics, job.path, job.durationMs, useMl, flag, {});
    });
}
