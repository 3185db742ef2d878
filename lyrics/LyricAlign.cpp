/*
 * Places untimed lyric lines on a track's time axis using per-frame vocal, onset and energy
 * values. The frames are first reduced to voiced segments, then to a sorted list of likely line
 * starts; text-based duration estimates decide how much of the voiced time each line should take
 * up, and a cost picks the start near that point. A separate scorer rates a finished timing
 * against the same frames and segments, with its own duration estimate. Frames must be ascending
 * by timeMs and segments by startMs, because both are searched by bisection. Nothing is kept
 * between calls except constant tables and patterns.
 */
#include "LyricAlign.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

bool isMark(char32_t c)
{
    const QChar::Category cat = QChar::category(c);
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing;
}

// The list holds lower-case letters only, so the caller must fold case first. Code points above
// 0xFFFF are turned away before the cast to char16_t, which would cut them down to an unrelated
// character.
bool isSpeechVowel(char32_t c)
{
    static const QString vowels = QStringLiteral(u"aeiouyаеиоуыэюяёαεηιουω");
    if (c > 0xFFFF)
        return false;
    return vowels.contains(QChar(char16_t(c)));
}

bool isSyllabicScript(QChar::Script s)
{
    return s == QChar::Script_Thai || s == QChar::Script_Lao || s == QChar::Script_Hangul || s == QChar::Script_Khmer
        || s == QChar::Script_Hiragana || s == QChar::Script_Katakana || s == QChar::Script_Han;
}

// Scripts that countSpeechUnits already measures by vowel groups, letters or characters. Its
// grapheme pass skips them so that no letter is counted twice; a script added to one of the other
// counts must be added here too.
bool isCountedScript(QChar::Script s)
{
    return s == QChar::Script_Latin || s == QChar::Script_Greek || s == QChar::Script_Cyrillic
        || s == QChar::Script_Hebrew || s == QChar::Script_Arabic || isSyllabicScript(s);
}

double fieldOf(const LyricAudioFrame& f, LyricFrameField field)
{
    switch (field) {
    case LyricFrameField::Vocal:
        return f.vocal;
    case LyricFrameField::Onset:
        return f.onset;
    case LyricFrameField::Energy:
        return f.energy;
    }
    return 0.0;
}

QList<double> seriesOf(const QList<LyricAudioFrame>& frames, LyricFrameField field)
{
    QList<double> out;
    out.reserve(frames.size());
    for (const LyricAudioFrame& f : frames)
        out.append(fieldOf(f, field));
    return out;
}

double vocalAt(const QList<LyricAudioFrame>& frames, qint64 t)
{
    return interpolateSeries(frames, t, LyricFrameField::Vocal);
}
double onsetAt(const QList<LyricAudioFrame>& frames, qint64 t)
{
    return interpolateSeries(frames, t, LyricFrameField::Onset);
}
double energyAt(const QList<LyricAudioFrame>& frames, qint64 t)
{
    return interpolateSeries(frames, t, LyricFrameField::Energy);
}

// The same limits as `shortLine` in phraseDurationMs; keep the two in step, or a line gets the
// duration of one kind and the search window of the other. The size is in UTF-16 units.
bool isShortLine(const QString& text) { return lyricWordCount(text) <= 2 && text.size() <= 14; }

} // namespace

int lyricWordCount(const QString& text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return int(text.split(blanks, Qt::SkipEmptyParts).size());
}

// Counts runs of ASCII vowels. Decomposing first turns "é" into "e" plus a mark, and skipping
// marks keeps them from splitting a run: "Déjà vu" gives 3. Text without Latin vowels falls back
// to its word count, and empty text to 1.
int estimateSyllables(const QString& text)
{
    const QString normalised = text.normalized(QString::NormalizationForm_D).toLower();
    int groups = 0;
    bool inVowel = false;
    for (char32_t c : normalised.toUcs4()) {
        if (isMark(c))
            continue;
        const bool vowel = c < 0x80 && QByteArrayView("aeiouy").contains(char(c));
        if (vowel && !inVowel)
            ++groups;
        inVowel = vowel;
    }
    return std::max({groups, lyricWordCount(text), 1});
}

// Adds up a different measure per script, so mixed-script text is handled in one pass, and returns
// at least the word count and at least 1. Unlike estimateSyllables, a combining mark ends a vowel
// run here: "éa" counts 2, not 1.
int countSpeechUnits(const QString& text)
{
    static const QRegularExpression wordPattern(QStringLiteral("[\\p{L}\\p{N}]+"),
                                                QRegularExpression::UseUnicodePropertiesOption);
    const QString folded = text.normalized(QString::NormalizationForm_D).toCaseFolded();
    int vowelGroups = 0;
    int syllabic = 0;
    int abjad = 0;
    bool inVowel = false;
    for (char32_t c : folded.toUcs4()) {
        const bool vowel = isSpeechVowel(c);
        if (vowel && !inVowel)
            ++vowelGroups;
        inVowel = vowel;
        const QChar::Script script = QChar::script(c);
        if (isSyllabicScript(script))
            ++syllabic;
        else if ((script == QChar::Script_Hebrew || script == QChar::Script_Arabic) && QChar::isLetter(c))
            ++abjad;
    }
    int words = 0;
    auto it = wordPattern.globalMatch(text);
    while (it.hasNext()) {
        it.next();
        ++words;
    }
    int clusters = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype to = finder.position();
        const QString cluster = text.mid(from, to - from);
        // A grapheme counts once however many letters it holds, hence the break after the first
        // match. This covers letters of scripts that have no count of their own above.
        for (char32_t c : cluster.toUcs4()) {
            if (QChar::isLetter(c) && !isCountedScript(QChar::script(c))) {
                ++clusters;
                break;
            }
        }
        from = to;
    }
    // Hebrew and Arabic text mostly leaves vowels unwritten, so three letters stand for one unit,
    // rounded up: 4 letters give (4 + 2) / 3 = 2.
    const int units = clusters + (abjad + 2) / 3 + syllabic + vowelGroups;
    return std::max({words, units, 1});
}

// The estimate alignLyricsSequential uses both as a line's share of the voiced time and as its
// display length. The result stays within 170 to 6400 ms, so even empty text has a positive
// weight.
qint64 phraseDurationMs(const QString& text)
{
    const qint64 syllables = estimateSyllables(text);
    const qint64 len = text.size();
    const int words = lyricWordCount(text);
    const bool shortLine = words <= 2 && len <= 14;
    const QChar last = text.isEmpty() ? QChar() : text.back();
    const bool punct = last == QLatin1Char('.') || last == QLatin1Char('!') || last == QLatin1Char('?')
        || last == QLatin1Char(',') || last == QLatin1Char(';') || last == QLatin1Char(':');
    // "Hello!" is a short line with 2 syllables and 6 characters: 118 * 2 + 120 + 130 + 9 * 6 =
    // 540 ms.
    const qint64 ms = (shortLine ? 118 : 190) * syllables + (shortLine ? 120 : (words > 4 || len > 26 ? 300 : 190))
        + (punct ? 130 : 0) + 9 * len;
    return std::max<qint64>(std::min<qint64>(ms, 6400), shortLine ? 170 : (words > 4 ? 420 : 270));
}

// The estimate scoreLyricAlignment compares gaps with. It rests on countSpeechUnits, so it also
// responds to non-Latin scripts, and is separate from phraseDurationMs: changing one does not
// change the other.
qint64 lineDurationMs(const LyricTextLine& line)
{
    const QString& text = line.text;
    const qint64 units = countSpeechUnits(text);
    const qint64 words = lyricWordCount(text);
    qint64 alnum = 0;
    for (char32_t c : text.toUcs4()) {
        if (QChar::isLetter(c) || QChar::isDigit(c))
            ++alnum;
    }
    const QChar last = text.isEmpty() ? QChar() : text.back();
    qint64 end = 0;
    if (last == QLatin1Char('.') || last == QLatin1Char('!') || last == QLatin1Char('?'))
        end = 180;
    else if (last == QLatin1Char(',') || last == QLatin1Char(';') || last == QLatin1Char(':'))
        end = 105;
    // "Hello!" has 2 units, 1 word and 5 letters: 350 + 28 + 40 + 180 + 110 = 708 ms, or 509 ms
    // when parenthetical.
    qint64 ms = 175 * units + 28 * words + 8 * alnum + end + 110;
    if (line.parenthetical)
        ms = qint64(double(ms) * 0.72);
    return std::max<qint64>(std::min<qint64>(ms, 7200), line.parenthetical ? 130 : 190);
}

// Linear between the two frames around timeMs, and flat beyond the first and last frame, so
// callers may ask for times outside the track. With 0.2 at 100 ms and 0.6 at 200 ms, time 150
// gives 0.4. Without frames the value is 0.
double interpolateSeries(const QList<LyricAudioFrame>& frames, qint64 timeMs, LyricFrameField field)
{
    if (frames.isEmpty())
        return 0.0;
    const auto it = std::lower_bound(frames.cbegin(), frames.cend(), timeMs,
                                     [](const LyricAudioFrame& f, qint64 t) { return f.timeMs < t; });
    if (it == frames.cbegin())
        return fieldOf(frames.first(), field);
    if (it == frames.cend())
        return fieldOf(frames.last(), field);
    const LyricAudioFrame& b = *it;
    const LyricAudioFrame& a = *(it - 1);
    qint64 span = b.timeMs - a.timeMs;
    if (span < 2)
        span = 1;
    const double x = double(timeMs - a.timeMs) / double(span);
    const double va = fieldOf(a, field);
    return va + (fieldOf(b, field) - va) * x;
}

// Segments must arrive in time order, since only the last one is compared. The length test comes
// first, so a piece under 180 ms is dropped even where it would have bridged two others. 0-500
// followed by 800-1200 has a gap of 300 ms and becomes 0-1200 with the greater strength.
void mergeVoiceSegments(QList<VoiceSegment>& segments, const VoiceSegment& segment)
{
    if (segment.endMs - segment.startMs < 180)
        return;
    if (!segments.isEmpty() && segment.startMs - segments.last().endMs <= 360) {
        VoiceSegment& last = segments.last();
        last.endMs = std::max(last.endMs, segment.endMs);
        last.strength = std::max(last.strength, segment.strength);
        return;
    }
    segments.append(segment);
}

// Opens and closes segments with two thresholds, so that a voice wavering around one level isn't
// chopped up. The result is never empty: without frames or findings, one weak segment covers the
// track, and alignLyricsSequential relies on that when it takes the first and last segment.
QList<VoiceSegment> detectVoiceSegments(const QList<LyricAudioFrame>& frames, qint64 durationMs)
{
    QList<VoiceSegment> segments;
    if (frames.isEmpty()) {
        segments.append({0, std::max<qint64>(durationMs, 1), 0.15});
        return segments;
    }
    const QList<double> vocal = seriesOf(frames, LyricFrameField::Vocal);
    const double q60 = sortedQuantile(vocal, 0.6);
    const double q74 = sortedQuantile(vocal, 0.74);
    const double q90 = sortedQuantile(vocal, 0.9);
    const double e12 = sortedQuantile(seriesOf(frames, LyricFrameField::Energy), 0.12);
    // The level follows the track's own vocal values, so quiet and loud mixes both yield segments;
    // the limits 0.22 and 0.72 stop it from drifting to an extreme on nearly silent or densely
    // sung tracks.
    const double threshold = std::max(std::min(0.42 * q60 + 0.38 * q74 + 0.2 * q90, 0.72), 0.22);
    const double threshold2 = std::max(0.62 * threshold, 0.12);

    bool open = false;
    VoiceSegment current;
    int quiet = 0;
    for (const LyricAudioFrame& f : frames) {
        const double v = f.vocal;
        const double o = f.onset;
        const qint64 t = f.timeMs;
        const bool loud = f.energy >= 0.62 * e12 || v >= 1.12 * threshold;
        const bool strongStart = o >= 0.36 && v >= std::max(0.72 * threshold, 1.14 * threshold2);
        const bool keep = v >= threshold && loud;
        // The lower threshold holds only while a segment is open. With a threshold of 0.5, a loud
        // frame at 0.35 continues a segment (limit 0.31) but cannot start one.
        const bool sustain = open && v >= threshold2 && loud;
        if (strongStart || keep || sustain) {
            if (!open) {
                open = true;
                // The start is moved back because the voice begins before it crosses the
                // threshold; a clear onset marks the moment more closely and needs less.
                current.startMs = std::max<qint64>(t - (strongStart ? 70 : 130), 0);
                current.endMs = t + 210;
                current.strength = std::max(0.72 * o, v);
                quiet = 0;
            } else {
                current.endMs = t + 220;
                current.strength = std::max({current.strength, 0.72 * o, v});
                // Weak frames that still sustain the segment count as quiet too, so after two of
                // them a single failing frame closes it. A firmer frame resets the count.
                quiet = v < 0.68 * threshold ? quiet + 1 : 0;
            }
        } else if (open) {
            ++quiet;
            // The end stays where the last accepted frame put it; the quiet frames waited through
            // here don't lengthen the segment.
            if (quiet >= 3) {
                mergeVoiceSegments(segments, current);
                open = false;
                quiet = 0;
            }
        }
    }
    if (open)
        mergeVoiceSegments(segments, current);

    // Removes faint segments, but gives long ones some allowance: with a floor of 0.5, a strength
    // of 0.4 survives at 1000 ms and not at 600 ms. If none would survive, the list is left as it
    // was.
    if (segments.size() > 1) {
        const double floor = std::max(sortedQuantile(vocal, 0.52), 0.16);
        QList<VoiceSegment> kept;
        for (const VoiceSegment& s : segments) {
            if (s.strength >= floor || (s.endMs - s.startMs >= 900 && s.strength >= 0.78 * floor))
                kept.append(s);
        }
        if (!kept.isEmpty())
            segments = kept;
    }
    if (segments.isEmpty())
        segments.append({0, durationMs > 0 ? durationMs : frames.last().timeMs + 2000, std::max(q74, 0.12)});
    return segments;
}

// Walks through voiced time only, so the silence between segments takes up no share of the lyrics.
// Each segment weighs its length times its strength, limited to 0.18..1. For 0-1000 at strength 1
// and 2000-3000 at 0.5 the weights are 1000 and 500; fraction 0.8 is 1200, which leaves 200 of 500
// for the second segment and gives 2400.
qint64 timeAtWeightedFraction(const QList<VoiceSegment>& segments, double fraction)
{
    if (segments.isEmpty())
        return 0;
    QList<double> weights;
    weights.reserve(segments.size());
    double total = 0.0;
    for (const VoiceSegment& s : segments) {
        qint64 length = s.endMs - s.startMs;
        if (length < 2)
            length = 1;
        const double w = std::max(std::min(s.strength, 1.0), 0.18) * double(length);
        weights.append(w);
        total += w;
    }
    if (total <= 0.0)
        return segments.first().startMs;
    const double goal = std::max(std::min(fraction, 1.0), 0.0) * total;
    double before = 0.0;
    for (int i = 0; i < segments.size(); ++i) {
        if (before + weights[i] >= goal) {
            const VoiceSegment& s = segments[i];
            return s.startMs
                + qint64((goal - before) / std::max(weights[i], 1e-6) * double(s.endMs - s.startMs));
        }
        before += weights[i];
    }
    return segments.last().endMs;
}

// Falls from 1 at a segment start to about 0.37 at 520 ms from the nearest one, on either side.
// Only the neighbours of the bisection point are looked at, which is enough because the starts are
// sorted.
double segmentStartProximity(const QList<VoiceSegment>& segments, qint64 timeMs)
{
    if (segments.isEmpty())
        return 0.0;
    const auto it = std::lower_bound(segments.cbegin(), segments.cend(), timeMs,
                                     [](const VoiceSegment& s, qint64 t) { return s.startMs < t; });
    qint64 d = std::numeric_limits<qint64>::max();
    if (it != segments.cend())
        d = it->startMs - timeMs;
    if (it != segments.cbegin())
        d = std::min(d, timeMs - (it - 1)->startMs);
    return std::exp(-double(d) / 520.0);
}

// Rates from 0 to 1 how much a moment resembles the start of a phrase: voice and onset present,
// and voice and energy rising from 140 ms before to shortly after. A voice that is fading costs
// points. Without frames only the nearness to a segment start counts, up to 0.55.
double boundaryScoreAt(const QList<LyricAudioFrame>& frames, const QList<VoiceSegment>& segments, qint64 timeMs)
{
    if (frames.isEmpty())
        return 0.55 * segmentStartProximity(segments, timeMs);
    const qint64 tb = std::max<qint64>(timeMs - 140, 0);
    const double vAhead = vocalAt(frames, timeMs + 110);
    const double vNow = vocalAt(frames, timeMs);
    const double vBefore = vocalAt(frames, tb);
    const double score = 0.24 * vAhead + 0.2 * vNow + 0.31 * onsetAt(frames, timeMs)
        + 0.14 * std::max(std::max(vAhead, vNow) - vBefore, 0.0)
        + 0.05 * std::max(energyAt(frames, timeMs + 70) - energyAt(frames, tb), 0.0)
        + 0.08 * segmentStartProximity(segments, timeMs) - 0.1 * std::max(vNow - vAhead, 0.0);
    return clamp01(score);
}

// Returns ascending times at least 105 ms apart; alignLyricsSequential runs a binary search on
// them. Each segment offers its start and the frames inside it with a strong onset, leaving out
// the first 80 and last 70 ms.
QList<qint64> boundaryCandidates(const QList<LyricAudioFrame>& frames, const QList<VoiceSegment>& segments)
{
    QList<qint64> times;
    if (frames.isEmpty())
        return times;
    const double onsetQ = std::min(sortedQuantile(seriesOf(frames, LyricFrameField::Onset), 0.8), 0.7);
    const double vocalQ = std::min(sortedQuantile(seriesOf(frames, LyricFrameField::Vocal), 0.54), 0.6);
    const double mx = std::max(onsetQ, 0.2);
    const double lv = std::max(vocalQ, 0.16);
    for (const VoiceSegment& s : segments) {
        times.append(s.startMs);
        qint64 last = s.startMs;
        double lastVocal = vocalAt(frames, s.startMs);
        auto it = std::lower_bound(frames.cbegin(), frames.cend(), s.startMs + 80,
                                   [](const LyricAudioFrame& f, qint64 t) { return f.timeMs < t; });
        for (; it != frames.cend() && it->timeMs <= s.endMs - 70; ++it) {
            const bool a = it->onset >= mx && it->vocal >= lv;
            // A weaker onset is accepted when the voice has kept at least 76% of its level at the
            // previous pick, which finds phrase changes in continuous singing.
            const bool b = it->onset >= 0.68 * mx && it->vocal >= std::max(0.74 * lv, 0.13)
                && it->vocal >= 0.76 * lastVocal;
            if (it->timeMs - last > 134 && (a || b)) {
                times.append(it->timeMs);
                last = it->timeMs;
                lastVocal = it->vocal;
            }
        }
    }
    std::sort(times.begin(), times.end());
    QList<qint64> kept;
    for (qint64 t : times) {
        // Of two times closer than 105 ms, the one with the larger sum of vocal and onset stays:
        // 1000 and 1080 become a single entry.
        if (!kept.isEmpty() && t - kept.last() < 105) {
            const qint64 k = kept.last();
            if (vocalAt(frames, t) + onsetAt(frames, t) > vocalAt(frames, k) + onsetAt(frames, k))
                kept.last() = t;
            continue;
        }
        kept.append(t);
    }
    return kept;
}

// Gathers possible starts around the target and returns the cheapest. Without a candidate in the
// window, `nearest` is still the unbounded target, so the result can lie outside low..high and the
// caller has to limit it again.
qint64 chooseLineStart(const QList<qint64>& candidates, const QList<LyricAudioFrame>& frames,
                       const QList<VoiceSegment>& segments, qint64 target, qint64 low, qint64 high, qint64 radius)
{
    QList<qint64> options;
    // The window can be inverted when earlier lines have run past the anchor; this order of min
    // and max then yields `low`, whereas std::clamp would be undefined.
    options.append(std::max(low, std::min(high, target)));
    qint64 nearest = target;
    qint64 nearestCost = std::numeric_limits<qint64>::max();
    for (qint64 c : candidates) {
        if (c < low || c > high)
            continue;
        // Being late costs 70 ms extra: for target 1000, a candidate at 940 (cost 60) beats one at
        // 1020 (cost 90).
        const qint64 cost = std::abs(c - target) + (c > target ? 70 : 0);
        if (cost < nearestCost) {
            nearestCost = cost;
            nearest = c;
        }
        if (std::abs(c - target) <= radius)
            options.append(c);
    }
    options.append(nearest);
    for (const VoiceSegment& s : segments) {
        if (s.startMs >= low && s.startMs <= high)
            options.append(s.startMs);
    }
    std::sort(options.begin(), options.end());
    options.erase(std::unique(options.begin(), options.end()), options.end());

    const double radiusScale = double(std::max<qint64>(radius, 280));
    qint64 best = options.first();
    double bestCost = std::numeric_limits<double>::infinity();
    for (qint64 t : options) {
        bool inside = false;
        for (const VoiceSegment& s : segments) {
            if (t >= s.startMs - 160 && t <= s.endMs + 120) {
                inside = true;
                break;
            }
        }
        // Lower is better. With target 1000 and radius 800, a voiced time 1200 (vocal 0.9, onset
        // 0.5) costs 0.092 + 0.29 + 0.14 + 0.1 = 0.622, while the target itself at vocal 0.2
        // without onset costs 0.986, both inside a segment. Options are sorted and the comparison
        // is strict, so a tie goes to the earlier time.
        const double cost = (1.0 - vocalAt(frames, t)) * 0.92 + double(std::abs(t - target)) / radiusScale * 1.16
            + (1.0 - onsetAt(frames, t)) * 0.28 + (inside ? 0.0 : 0.35) + (t > target ? 0.1 : -0.03);
        if (cost < bestCost) {
            bestCost = cost;
            best = t;
        }
    }
    return best;
}

// One forward pass fixes the starts, each depending on the line before; a second pass sets the
// ends, which need the following start. Starts are strictly increasing, as scoreLyricAlignment
// demands. Empty segments are detected here from the frames.
QList<LyricLine> alignLyricsSequential(const QList<LyricTextLine>& lines, const QList<LyricAudioFrame>& frames,
                                       const QList<VoiceSegment>& segmentsIn, qint64 durationMs)
{
    QList<LyricLine> out;
    if (lines.isEmpty())
        return out;
    const QList<VoiceSegment> segments = segmentsIn.isEmpty() ? detectVoiceSegments(frames, durationMs) : segmentsIn;
    const qint64 n = lines.size();
    const qint64 first = std::max<qint64>(segments.first().startMs - 240, 0);
    // Leaves room for at least 280 ms per line, even if the track or its voiced part is shorter
    // than the text needs.
    const qint64 endLimit = std::max({first + 280 * n, durationMs, segments.last().endMs + 520});

    QList<qint64> weights;
    QList<int> wordCounts;
    qint64 total = 0;
    for (const LyricTextLine& line : lines) {
        weights.append(phraseDurationMs(line.text));
        wordCounts.append(lyricWordCount(line.text));
        total += weights.last();
    }
    const QList<qint64> candidates = boundaryCandidates(frames, segments);

    qint64 cursor = first;
    qint64 before = 0;
    for (qint64 i = 0; i < n; ++i) {
        const QString& text = lines[i].text;
        const qint64 est = weights[i];
        const bool shortLine = isShortLine(text);
        const bool chant = shortLine && ((i >= 1 && wordCounts[i - 1] < 4) || (i + 1 < n && wordCounts[i + 1] <= 3));
        // The share of text before this line plus a small part of its own, so the anchor falls
        // just inside the line. With weights 400 and 600, an ordinary second line gets (0.22 * 600
        // + 400) / 1000 = 0.532.
        const double fraction = total > 0
            ? ((chant ? 0.06 : shortLine ? 0.1 : 0.22) * double(est) + double(before)) / double(total)
            : double(i) / double(std::max<qint64>(n, 1));
        const qint64 anchor = timeAtWeightedFraction(segments, fraction);
        const qint64 minDur = chant ? 135 : shortLine ? 170 : std::min<qint64>(std::max<qint64>(est / 3, 240), 560);
        // Keeps 160 ms free for each line still to come; the first of 10 lines must start 1440 ms
        // before the limit. If the cursor is already later, the cursor wins.
        const qint64 latest = std::max(cursor, endLimit - (n - 1 - i) * 160);
        // The cursor is only the previous start plus a minimum duration, so a line may reach back
        // a little before it if the audio fits better there.
        const qint64 earliest = cursor - std::min<qint64>(chant ? 520 : 360, 2 * minDur);
        const qint64 low = std::max(first, earliest);
        const qint64 radius = std::max<qint64>(std::min<qint64>(chant ? 2400 : 5200, est + (chant ? 900 : 1500)),
                                               chant ? 420 : 760);
        const qint64 lead = chant ? 220 : shortLine ? 150 : 90;
        const qint64 target = std::max(cursor - std::min(minDur, lead), anchor - lead);
        const qint64 high = std::min(latest, anchor + radius);

        qint64 t = chooseLineStart(candidates, frames, segments, target, low, high, radius);
        if (t < earliest)
            t = cursor - std::min<qint64>(chant ? 260 : 180, minDur);
        // A start too far from the anchor is given up for the target, so that one misleading onset
        // doesn't shift the lines after it.
        if (std::abs(t - anchor) > radius)
            t = std::max(low, target);
        qint64 start = std::max(first, std::min(latest, t));
        // The look-back above may reach behind the previous line; a line
        // never starts before or together with its predecessor.
        if (!out.isEmpty() && start <= out.last().startMs)
            start = out.last().startMs + 1;
        const qint64 end = std::min(endLimit, start + est);

        // Stays at 0.22 without audio to support the start; with frames it lies between 0.26 and
        // 0.94. Vocal 0.8 and onset 0.5 at a candidate give 0.272 + 0.38 + 0.09 + 0.1 = 0.842.
        double confidence = 0.22;
        if (!frames.isEmpty()) {
            const bool isCandidate = std::binary_search(candidates.cbegin(), candidates.cend(), start);
            confidence = std::min(std::max(0.34 * vocalAt(frames, start) + 0.38 + 0.18 * onsetAt(frames, start)
                                               + (isCandidate ? 0.1 : 0.0),
                                           0.26),
                                  0.94);
        }
        out.append({start, end, text, confidence});
        cursor = start + minDur;
        before += est;
    }

    for (int i = 0; i + 1 < out.size(); ++i) {
        LyricLine& line = out[i];
        const qint64 limit = out[i + 1].startMs - 28;
        const qint64 base = wordCounts[i] < 3 ? 105 : 170;
        if (line.startMs + base < limit)
            line.endMs = std::max(line.startMs + base, std::min(line.startMs + weights[i], limit));
        else
            line.endMs = std::max(line.startMs + 75, limit);
    }
    LyricLine& last = out.last();
    // No line follows to limit this one, so it keeps its full estimated duration, even past
    // endLimit.
    last.endMs = std::max(last.endMs, last.startMs + weights.last());
    return out;
}

// Higher is better. The sum is divided by the number of lines, so it is a mean per line. Timings
// that don't match the text in count, or whose starts aren't strictly increasing, get the lowest
// double and lose to any real score.
double scoreLyricAlignment(const QList<LyricLine>& timed, const QList<LyricTextLine>& lines,
                           const QList<LyricAudioFrame>& frames, const QList<VoiceSegment>& segments)
{
    const double lowest = std::numeric_limits<double>::lowest();
    if (timed.isEmpty() || timed.size() != lines.size())
        return lowest;
    for (int i = 1; i < timed.size(); ++i) {
        if (timed[i].startMs <= timed[i - 1].startMs)
            return lowest;
    }
    double sum = 0.0;
    for (int i = 0; i < timed.size(); ++i) {
        const qint64 start = timed[i].startMs;
        sum += boundaryScoreAt(frames, segments, start);
        if (lines[i].afterBlankLine || lines[i].afterSectionTag)
            sum += 0.18 * segmentStartProximity(segments, start);
    }
    for (int i = 1; i < timed.size(); ++i) {
        const qint64 gap = timed[i].startMs - timed[i - 1].startMs;
        qint64 expected = lineDurationMs(lines[i - 1]);
        if (expected < 2)
            expected = 1;
        // The logarithm treats too long and too short alike: a gap of twice or half the expected
        // length costs 0.075 * 0.693, about 0.05. The floor of 0.08 bounds the value for tiny
        // gaps.
        const double dev = std::abs(std::log(std::max(double(gap) / double(expected), 0.08)));
        // A pause is expected after a blank line or section tag, so a deviation costs less than
        // half as much there and a long gap brings no further penalty.
        if (lines[i].afterBlankLine || lines[i].afterSectionTag) {
            sum -= std::min(0.42, 0.035 * dev);
        } else {
            sum -= std::min(0.42, 0.075 * dev);
            // In a gap over three times the expected length, voice at its midpoint suggests
            // singing that the previous line doesn't account for; an instrumental break costs
            // little.
            if (gap > 3 * expected)
                sum -= 0.1 * vocalAt(frames, timed[i - 1].startMs + gap / 2);
        }
    }
    return sum / double(timed.size());
}
