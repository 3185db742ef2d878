/*
 * Picks a start time for each lyric line by dynamic programming over a sorted pool of candidate
 * times. The pool is gathered from boundaries, segment starts, earlier estimates and frame peaks,
 * then thinned. Each line scores the candidates in a window around its prior time and links them
 * to the cheapest fitting state of the line before, and a beam of the cheapest states survives.
 * The path is read back from the last line through predecessor indices, and end times follow from
 * the chosen starts. Frames must ascend in time, because they are searched by bisection.
 */
#include "LyricRefine.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int kMaxCandidates = 2800;

// One partial alignment: candidate indexes the candidate times, predecessor indexes the sorted
// state list of the line before (-1 for the first line), and cost is the sum of the whole path so
// far.
struct SearchState
{
    int candidate = 0;
    int predecessor = -1;
    double cost = 0.0;
};

// Places a line by its share of the text: the durations before it plus a tenth of its own, over
// the total. With durations 2000, 3000 and 5000, the second line gets (2000 + 300) / 10000 = 0.23.
// With no total it falls back to i / n.
qint64 priorTime(const QList<VoiceSegment>& segments, const QList<qint64>& durations, qint64 total,
                 const QList<qint64>& before, int i, int n)
{
    const double fraction = total > 0 ? (0.1 * double(durations[i]) + double(before[i])) / double(total)
                                      : double(i) / double(std::max(n, 1));
    return timeAtWeightedFraction(segments, fraction);
}

} // namespace

QList<qint64> refinedCandidateTimes(const QList<LyricAudioFrame>& frames, const QList<VoiceSegment>& segments,
                                    const QList<LyricLine>& sequential, const QList<LyricTextLine>& lines)
{
    QList<qint64> times;
    QSet<qint64> protectedTimes;
    // Clamps before inserting, so that the later lookups, which use clamped times, find the same
    // value in the set.
    const auto protect = [&](qint64 t) {
        t = std::max<qint64>(t, 0);
        times.append(t);
        protectedTimes.insert(t);
    };

    for (qint64 b : boundaryCandidates(frames, segments)) {
        times.append(b);
        times.append(std::max<qint64>(b - 120, 0));
        times.append(std::max<qint64>(b - 55, 0));
    }
    for (const VoiceSegment& s : segments) {
        protect(s.startMs);
        times.append(std::max<qint64>(s.startMs - 100, 0));
    }
    const int n = int(lines.size());
    QList<qint64> durations;
    QList<qint64> before;
    qint64 total = 0;
    for (const LyricTextLine& line : lines) {
        before.append(total);
        durations.append(lineDurationMs(line));
        total += durations.last();
    }
    for (int i = 0; i < n; ++i) {
        if (i < sequential.size())
            protect(sequential[i].startMs);
        protect(priorTime(segments, durations, total, before, i, n));
    }
    if (frames.size() > 2) {
        QList<double> onsets;
        onsets.reserve(frames.size());
        for (const LyricAudioFrame& f : frames)
            onsets.append(f.onset);
        // The floor of 0.1 applied below keeps a quiet track from turning noise into peaks: with a
        // quantile of 0.03, an onset still has to reach 0.1.
        const double q = sortedQuantile(onsets, 0.62);
        for (int i = 1; i + 1 < frames.size(); ++i) {
            const LyricAudioFrame& p = frames[i - 1];
            const LyricAudioFrame& f = frames[i];
            const LyricAudioFrame& x = frames[i + 1];
            const bool onsetPeak = f.onset >= std::max(q, 0.1) && f.onset >= p.onset && f.onset >= x.onset;
            const bool vocalRise = f.vocal >= 0.18 && f.vocal - p.vocal >= 0.075;
            const bool energyRise = f.energy > p.energy && f.energy >= x.energy && f.energy - p.energy >= 0.06
                && f.vocal >= 0.12;
            if (onsetPeak || vocalRise || energyRise)
                times.append(f.timeMs);
            // Onset peaks and vocal rises also offer a point 70 ms earlier; a frame that qualifies
            // by energy alone does not.
            if (onsetPeak || vocalRise)
                times.append(std::max<qint64>(f.timeMs - 70, 0));
        }
    }

    // Thinning compares a time only with the last one kept, so the list has to be ascending.
    std::sort(times.begin(), times.end());
    QList<qint64> kept;
    for (qint64 raw : times) {
        const qint64 t = std::max<qint64>(raw, 0);
        if (!kept.isEmpty() && t == kept.last())
            continue;
        // Of unprotected times less than 55 ms apart the better boundary score stays. If 1000 is
        // kept and 1040 scores higher, 1040 replaces it, and 1090 is then measured from 1040. A
        // protected time is appended however close it is, so gaps under 55 ms can remain.
        if (!kept.isEmpty() && t - kept.last() < 55 && !protectedTimes.contains(t)) {
            // A protected time is never displaced by a nearby better-scoring one.
            if (!protectedTimes.contains(kept.last())
                && boundaryScoreAt(frames, segments, t) > boundaryScoreAt(frames, segments, kept.last()))
                kept.last() = t;
            continue;
        }
        kept.append(t);
    }

    if (kept.size() > kMaxCandidates) {
        QList<qint64> result;
        QList<QPair<double, qint64>> others;
        for (qint64 t : kept) {
            if (protectedTimes.contains(t))
                result.append(t);
            else
                others.append({boundaryScoreAt(frames, segments, t), t});
        }
        std::stable_sort(others.begin(), others.end(),
                         [](const QPair<double, qint64>& a, const QPair<double, qint64>& b) { return a.first > b.first; });
        // Negative when protected times alone exceed the cap; the loop then adds nothing and the
        // result stays above the cap.
        const qsizetype room = kMaxCandidates - result.size();
        for (qsizetype i = 0; i < room && i < others.size(); ++i)
            result.append(others[i].second);
        // The caller bisects this list, so time order has to be restored after the ordering by
        // score.
        std::sort(result.begin(), result.end());
        kept = result;
    }
    return kept;
}

QList<LyricLine> alignLyricsRefined(const QList<LyricTextLine>& lines, const QList<LyricAudioFrame>& frames,
                                    const QList<VoiceSegment>& segmentsIn, qint64 durationMs,
                                    const QList<LyricLine>& sequential)
{
    const int n = int(lines.size());
    if (n < 2 || frames.isEmpty() || sequential.size() != n)
        return {};
    const QList<VoiceSegment> segments = segmentsIn.isEmpty() ? detectVoiceSegments(frames, durationMs) : segmentsIn;
    const QList<qint64> cands = refinedCandidateTimes(frames, segments, sequential, lines);
    // Two lines cannot share a candidate, because the smallest permitted gap is above zero.
    if (cands.size() <= 1)
        return {};

    const qint64 start0 = std::max<qint64>(segments.first().startMs - 300, 0);
    const qint64 lastEnd = segments.last().endMs;
    const qint64 duration = durationMs >= 1 ? durationMs : lastEnd + 1000;
    const qint64 endLimit = std::max(start0 + 1, std::min(duration, lastEnd + 900));
    const qint64 span = std::max<qint64>(endLimit - start0, 1);
    const qint64 perLine = span / (n < 3 ? 2 : n);
    // The tolerance scales with the average room per line, and wide is twice g. A span of 180000
    // ms over 60 lines gives perLine 3000, g 12000 and wide 24000; at perLine 500 the floors 2200
    // and 4400 apply.
    const qint64 g = std::max<qint64>(4 * perLine, 2200);
    const qint64 wide = 4 * perLine > 2200 ? 8 * perLine : 4400;

    QList<qint64> durations;
    QList<qint64> before;
    QList<int> words;
    qint64 total = 0;
    for (const LyricTextLine& line : lines) {
        before.append(total);
        durations.append(lineDurationMs(line));
        words.append(lyricWordCount(line.text));
        total += durations.last();
    }
    // Stretches text durations to the available span. A span of 180000 over a text total of 120000
    // gives 1.5, so a 2000 ms line is expected to fill 3000 ms.
    const double tempo = std::max(std::min(double(span) / double(std::max<qint64>(total, 1)), 3.8), 0.34);
    QList<qint64> priors;
    for (int i = 0; i < n; ++i)
        priors.append(priorTime(segments, durations, total, before, i, n));

    const int frameCount = int(frames.size());
    const int candCount = int(cands.size());
    QList<double> boundary(candCount);
    QList<double> proximity(candCount);
    QList<int> frameIndex(candCount);
    for (int k = 0; k < candCount; ++k) {
        boundary[k] = boundaryScoreAt(frames, segments, cands[k]);
        proximity[k] = segmentStartProximity(segments, cands[k]);
        // First frame at or after the candidate, or the last frame when the candidate lies beyond
        // them all.
        const auto it = std::lower_bound(frames.cbegin(), frames.cend(), cands[k],
                                         [](const LyricAudioFrame& f, qint64 t) { return f.timeMs < t; });
        frameIndex[k] = std::min(int(it - frames.cbegin()), frameCount - 1);
    }
    // Prefix sums give the mean vocal level between two frames without a scan in the innermost
    // loop. The extra entry makes the index fhi + 1 valid for the last frame.
    QList<double> vocalSums(frameCount + 1);
    vocalSums[0] = 0.0;
    for (int i = 0; i < frameCount; ++i)
        vocalSums[i + 1] = vocalSums[i] + frames[i].vocal;

    const int beam = n < 97 ? 144 : 104;
    QList<QList<SearchState>> states(n);
    for (int j = 0; j < n; ++j) {
        const LyricTextLine& line = lines[j];
        // Reserves 80 ms for each line still to come: with two lines left, the latest start is 160
        // ms before endLimit.
        const qint64 hiLimit = std::max(start0, endLimit - qint64(n - 1 - j) * 80);
        const qint64 window = 3 * ((j == 0 || j == n - 1) ? wide : g);
        const qint64 lo = std::max(start0, priors[j] - window);
        const qint64 hi = std::min(hiLimit, priors[j] + window);
        const int kFirst = int(std::lower_bound(cands.cbegin(), cands.cend(), lo) - cands.cbegin());
        const int kEnd = int(std::upper_bound(cands.cbegin(), cands.cend(), hi) - cands.cbegin());
        const bool marked = line.afterBlankLine || line.afterSectionTag;

        QList<SearchState>& current = states[j];
        for (int k = kFirst; k < kEnd; ++k) {
            const qint64 h = cands[k];
            // Lower is better. With g 12000 and wide 24000, a boundary score of 0.8, 3000 ms from
            // the prior and 6000 ms from the sequential start cost 0.236 + 0.19 + 0.025 = 0.451.
            double node = (1.0 - boundary[k]) * 1.18
                + double(std::abs(h - priors[j])) / double(std::max<qint64>(g, 1200)) * 0.76
                + double(std::abs(h - sequential[j].startMs)) / double(std::max<qint64>(wide, 1800)) * 0.1;
            // A line after a break is charged for lying away from a segment start, more after a
            // section tag. Only unmarked parenthetical lines get the onset discount: an onset of
            // 0.84 saves 0.06.
            if (marked)
                node += (1.0 - proximity[k]) * (line.afterSectionTag ? 0.46 : 0.3);
            else if (line.parenthetical)
                node -= std::max(interpolateSeries(frames, h, LyricFrameField::Onset) - 0.34, 0.0) * 0.12;

            if (j == 0) {
                current.append({k, -1,
                                node + double(std::abs(h - priors[0])) / double(std::max<qint64>(g, 2000)) * 0.18});
                continue;
            }
            const LyricTextLine& previous = lines[j - 1];
            // The floor depends on the previous line, whose words have to fit before this start. A
            // 3000 ms line gives 750, capped to 520; an 800 ms line gives 200.
            const qint64 gapFloor = previous.parenthetical
                ? 90
                : words[j - 1] <= 2 ? 125 : std::min<qint64>(std::max<qint64>(durations[j - 1] / 4, 165), 520);
            const qint64 minGap = line.parenthetical ? std::min<qint64>(gapFloor, 65)
                : previous.parenthetical             ? std::min<qint64>(gapFloor, 90)
                                                     : gapFloor;
            const double expected = std::max(tempo * double(durations[j - 1]), double(minGap));
            const QList<SearchState>& prev = states[j - 1];
            int bestPred = -1;
            double bestTotal = std::numeric_limits<double>::infinity();
            for (int s = 0; s < prev.size(); ++s) {
                const qint64 gap = h - cands[prev[s].candidate];
                // Also rejects negative and zero gaps, which is what keeps the chosen starts
                // strictly ascending.
                if (gap < minGap)
                    continue;
                const double ratio = double(gap) / expected;
                // The logarithm treats half and double the expected gap alike, at about 0.69. The
                // floor of 0.08 limits the deviation to about 2.53.
                const double dev = std::abs(std::log(std::max(ratio, 0.08)));
                const int fa = frameIndex[prev[s].candidate];
                const int fb = frameIndex[k];
                const int flo = std::min(fa, fb);
                const int fhi = std::max(fa, fb);
                const double sung = fhi > flo ? (vocalSums[fhi + 1] - vocalSums[flo]) / double(fhi - flo + 1)
                                              : frames[flo].vocal;
                double t;
                // After a break a long gap is normal: short gaps are charged, and longer ones earn
                // up to 0.16 when little is sung in between.
                if (marked) {
                    t = 0.28 * dev;
                    if (gap < qint64(1.18 * expected))
                        t += (1.18 - ratio) * 0.46;
                    else
                        t -= std::min(0.16, (1.0 - sung) * 0.16);
                } else {
                    // Both surcharges add up beyond 2.6 times the expected gap, and they grow with
                    // the vocal level, since singing inside the gap suggests a skipped line. At
                    // ratio 3.6 and level 0.5 they add 0.16 and about 0.118.
                    t = 0.5 * dev;
                    if (gap > qint64(2.6 * expected))
                        t += std::min(0.58, (0.16 * sung + 0.08) * (ratio - 2.6));
                    if (gap > qint64(1.45 * expected))
                        t += std::min(0.44, (ratio - 1.45) * sung * 0.11);
                }
                const double totalCost = t + prev[s].cost + node;
                if (totalCost < bestTotal) {
                    bestTotal = totalCost;
                    bestPred = s;
                }
            }
            if (bestPred >= 0)
                current.append({k, bestPred, bestTotal});
        }
        // No path can pass through a line without states, so the whole alignment fails.
        if (current.isEmpty())
            return {};
        // Sorting and trimming must come before the next line stores indices into this list;
        // reordering it later would break the way back.
        std::stable_sort(current.begin(), current.end(),
                         [](const SearchState& a, const SearchState& b) { return a.cost < b.cost; });
        if (current.size() > beam)
            current.resize(beam);
    }

    const QList<SearchState>& finals = states[n - 1];
    int chosen = 0;
    double chosenValue = std::numeric_limits<double>::infinity();
    for (int s = 0; s < finals.size(); ++s) {
        const double value = finals[s].cost
            + double(std::abs(cands[finals[s].candidate] - priors[n - 1])) / double(std::max<qint64>(g, 2000)) * 0.14;
        if (value < chosenValue) {
            chosenValue = value;
            chosen = s;
        }
    }
    QList<int> pickedCandidate(n);
    for (int j = n - 1, s = chosen; j >= 0; --j) {
        pickedCandidate[j] = states[j][s].candidate;
        s = states[j][s].predecessor;
    }

    QList<LyricLine> out;
    out.reserve(n);
    for (int k = 0; k < n; ++k) {
        const qint64 start = cands[pickedCandidate[k]];
        const qint64 expectedEnd = start + durations[k];
        // The last line has no successor, so a virtual start after endLimit bounds its end.
        const qint64 next = k + 1 < n ? cands[pickedCandidate[k + 1]] : std::max(start + 420, endLimit + 900);
        const qint64 floorEnd = start + std::min<qint64>(std::max<qint64>(durations[k] / 4, 90), 360);
        qint64 g2 = std::max(floorEnd, next - 32);
        // A gap over 1.55 times the text duration probably holds a pause, so the end moves back to
        // the last sung frame plus 170 ms. For a 2000 ms line with the next one 6000 ms away and
        // singing until 2400, the end is 2570 after the start; with no sung frame it is 2000.
        if (qint64(double(expectedEnd - start) * 1.55) < next - start) {
            auto it = std::lower_bound(frames.cbegin(), frames.cend(), start + 80,
                                       [](const LyricAudioFrame& f, qint64 t) { return f.timeMs < t; });
            qint64 lastSung = -1;
            bool found = false;
            for (; it != frames.cend() && it->timeMs < g2; ++it) {
                if (it->vocal >= 0.16 || it->onset >= 0.24) {
                    lastSung = it->timeMs;
                    found = true;
                }
            }
            g2 = found ? std::max(floorEnd, std::min(g2, lastSung + 170)) : std::max(floorEnd, std::min(g2, expectedEnd));
        }
        // The minimum of 70 ms wins over the distance to the next line: with starts 65 ms apart,
        // the line ends 5 ms after the next one begins.
        const qint64 end = std::max(start + 70, std::min(next - 28, g2));
        const double confidence = std::min(std::max(boundary[pickedCandidate[k]] * 0.62 + 0.3, 0.28), 0.96);
        out.append({start, end, lines[k].text, confidence});
    }
    return out;
}
