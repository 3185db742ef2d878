#pragma once

#include "LyricAlign.h"

// The refined aligner: a beam search over candidate start times that weighs
// the boundary evidence, the expected line lengths and the spacing of lines,
// with the sequential result as one source of evidence. The caller keeps the
// sequential result unless this one scores clearly better.

// Candidate start times, ascending. Segment starts, the sequential starts and
// the text-weighted prior times are protected: thinning and the size cap
// never drop them.
QList<qint64> refinedCandidateTimes(const QList<LyricAudioFrame>& frames, const QList<VoiceSegment>& segments,
                                    const QList<LyricLine>& sequential, const QList<LyricTextLine>& lines);

// Empty when it does not apply: fewer than two lines, no frames, a
// sequential result of another length, too few candidates, or a line that
// no candidate can take.
QList<LyricLine> alignLyricsRefined(const QList<LyricTextLine>& lines, const QList<LyricAudioFrame>& frames,
                                    const QList<VoiceSegment>& segments, qint64 durationMs,
                                    const QList<LyricLine>& sequential);
