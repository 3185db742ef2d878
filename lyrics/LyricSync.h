#pragma once

#include "LyricAlign.h"
#include "LyricText.h"
#include "LyricTypes.h"

// Lyric synchronisation of one track: embedded timestamps, then the cache,
// then the machine-learning script when asked for, then the built-in aligners
// on the decoded audio. Synchronous; run it on a worker thread. Progress
// moves through 1, 5, 8, 12, 28, 58, 78, 94 and reaches 100 on every
// successful return; a set cancel flag is honoured at the next check.
LyricsSyncResult syncLyrics(const QString& lyrics, const QString& audioPath, qint64 durationMs, bool useMl,
                            const LyricCancelFlag& cancel, const LyricProgress& progress);

// The built-in road on ready frames: voice segments, the sequential aligner
// and the refined one, which replaces it only when it scores at least 0.024
// better.
QList<LyricLine> timeLyricsHeuristically(const QList<LyricTextLine>& lines, const QList<LyricAudioFrame>& frames,
                                         qint64 durationMs, const LyricProgress& progress = {});
// The refined result when it has as many lines and scores at least 0.024
// better, else the sequential one.
QList<LyricLine> chooseLyricAlignment(const QList<LyricLine>& sequential, const QList<LyricLine>& refined,
                                      const QList<LyricTextLine>& lines, const QList<LyricAudioFrame>& frames,
                                      const QList<VoiceSegment>& segments);

// Cache of synchronised lyrics: one compact JSON file per input, named by the
// SHA-1 of the mode, the trimmed lyrics, the audio path, its size and
// modification time and the known duration.
bool hasCachedLyricSync(const QString& lyrics, const QString& audioPath, qint64 durationMs, bool useMl);
int clearLyricCache();
QString lyricCacheRoot();
QString lyricSyncCachePath(const QString& trimmedLyrics, const QString& audioPath, qint64 durationMs, bool useMl);
// Fills *result only for a valid file (hasLyrics true and at least one line).
bool parseLyricSyncResult(const QString& path, LyricsSyncResult* result);
// Writes atomically, and only results with lyrics, lines, and lines whose
// starts never go back and that end after they start.
void writeLyricSyncCache(const QString& path, const LyricsSyncResult& result);
