#pragma once

#include "LyricFeatures.h"
#include "LyricTypes.h"

// The built-in lyric aligner: text length estimates, voice segments found in
// the audio frames, boundary evidence and the sequential aligner, plus the
// score by which two alignments of the same lines are compared.

// A stretch of audio judged to hold singing. Lists are in time order and do
// not overlap.
struct VoiceSegment
{
    qint64 startMs = 0;
    qint64 endMs = 0;
    double strength = 0.0; // peak evidence inside the segment, normally 0..1
};

enum class LyricFrameField { Vocal, Onset, Energy };

int lyricWordCount(const QString& text);

// Vowel groups of Latin text, at least the word count and at least 1.
int estimateSyllables(const QString& text);
// Sung units across scripts (vowel groups, syllabic characters, other
// graphemes), at least the word count and at least 1.
int countSpeechUnits(const QString& text);
// How long the sequential aligner expects a line to take, ms.
qint64 phraseDurationMs(const QString& text);
// How long the scorer and the refined aligner expect a line to take, ms.
qint64 lineDurationMs(const LyricTextLine& line);

// A field of the frames at any time, linearly interpolated; the first or last
// value outside the frames, 0 without frames.
double interpolateSeries(const QList<LyricAudioFrame>& frames, qint64 timeMs, LyricFrameField field);

// Never empty: without evidence one segment covers the whole track.
QList<VoiceSegment> detectVoiceSegments(const QList<LyricAudioFrame>& frames, qint64 durationMs);
// Appends a closed segment: shorter than 180 ms it is dropped, starting at
// most 360 ms after the last one it is merged into it.
void mergeVoiceSegments(QList<VoiceSegment>& segments, const VoiceSegment& segment);

// The time at a fraction of the strength-weighted voiced length.
qint64 timeAtWeightedFraction(const QList<VoiceSegment>& segments, double fraction);
// exp(-d / 520) for the distance d to the nearest segment start; 0 without segments.
double segmentStartProximity(const QList<VoiceSegment>& segments, qint64 timeMs);

// How well a line start fits a time, 0..1.
double boundaryScoreAt(const QList<LyricAudioFrame>& frames, const QList<VoiceSegment>& segments, qint64 timeMs);
// Likely line starts, ascending and at least 105 ms apart.
QList<qint64> boundaryCandidates(const QList<LyricAudioFrame>& frames, const QList<VoiceSegment>& segments);
qint64 chooseLineStart(const QList<qint64>& candidates, const QList<LyricAudioFrame>& frames,
                       const QList<VoiceSegment>& segments, qint64 target, qint64 low, qint64 high, qint64 radius);

// One timed line per text line, in order, with strictly increasing starts.
QList<LyricLine> alignLyricsSequential(const QList<LyricTextLine>& lines, const QList<LyricAudioFrame>& frames,
                                       const QList<VoiceSegment>& segments, qint64 durationMs);

// Mean per-line fit of an alignment; the lowest finite double for an
// unusable one (empty, another line count, a start not after the previous).
double scoreLyricAlignment(const QList<LyricLine>& timed, const QList<LyricTextLine>& lines,
                           const QList<LyricAudioFrame>& frames, const QList<VoiceSegment>& segments);
