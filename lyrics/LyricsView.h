// What the lyrics view shows, without a window: the time estimates behind
// the sync and build status texts, the line that is current at a position,
// and the view's HTML.
#pragma once

#include "LyricTypes.h"

// Expected run time of one track's sync. Machine-learning mode:
// 55000 + trunc(1.15 x d) within 45000..540000; heuristic mode:
// 2500 + trunc(0.1 x d) within 3500..70000. The products are doubles
// truncated toward zero, so 1.15 x 180000 gives 206999; where the bounds
// cross, the lower one wins.
qint64 estimateLyricsSyncMs(qint64 durationMs, bool useMl);

// What one track weighs in a batch estimate: its duration, but at least
// three minutes, since short or unknown lengths still cost a full run.
qint64 lyricsBuildWeightMs(qint64 durationMs);

// Expected run time of a batch of `trackCount` tracks whose weights sum to
// `weightedMs`. Machine-learning mode: 45000 n + trunc(1.25 T) within
// 90000 n..720000 n; heuristic mode: 3000 n + trunc(0.12 T) within
// 8000 n..70000 n; the lower bound wins.
qint64 estimateLyricsBuildMs(int trackCount, qint64 weightedMs, bool useMl);

// The line to highlight at a position: none for a negative position, else
// the first line that contains it (start <= p < end), else the last line
// that has started, else none (-1).
int currentLyricLineAt(const QList<LyricLine>& lines, qint64 positionMs);

// The view's rich text for a result with lyrics: the status alone
// (escaped) when there are no lines; otherwise a status block (present even
// for an empty status) and one centred block per line, the current one bold
// and larger, the others dimmed. Every text is HTML-escaped, so a line
// reading "<b>&" shows literally.
QString lyricsViewHtml(const LyricsSyncResult& result, int currentLine);

// The sync status while a sync runs: "syncing lyrics" with 1..3 dots and a
// percentage within 0..95.
QString lyricsSyncStatusText(int phase, int percent);
