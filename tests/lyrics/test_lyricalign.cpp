/*
 * Tests how lyric lines get their times from audio frames, using frames and lines that are built
 * by hand or drawn from seeded generators. The usual path is frames to detectVoiceSegments(), then
 * alignLyricsSequential(), whose result alignLyricsRefined() takes as its starting point.
 * scoreLyricAlignment() rates a result and chooseLyricAlignment() picks between two, while
 * timeLyricsHeuristically() goes from lines and frames to a final result in one call. The smaller
 * estimates of syllables, durations and segments are pinned to exact values first. Each test
 * builds its own input, so the tests do not depend on their order.
 */
#include "LyricAlign.h"
#include "LyricRefine.h"
#include "LyricSync.h"

#include <QTest>

#include <limits>
#include <random>

namespace {

// A half-open stretch: a frame at fromMs is voiced, one at toMs is not.
struct Voiced
{
    qint64 fromMs;
    qint64 toMs;
};

// Frames every 20 ms: voice inside the given stretches with an onset at
// each start, quiet music elsewhere.
QList<LyricAudioFrame> handFrames(qint64 durationMs, const QList<Voiced>& voiced)
{
    QList<LyricAudioFrame> frames;
    // A frame is added only where 83 ms still fit before the end, so 10000 ms gives frames at 0 to
    // 9900.
    for (qint64 t = 0; t + 83 <= durationMs; t += 20) {
        LyricAudioFrame f{t, 0.05, 0.0, 0.08};
        for (const Voiced& v : voiced) {
            if (t >= v.fromMs && t < v.toMs) {
                f.vocal = 0.85;
                f.energy = 0.8;
                // With a start on a 20 ms step this marks two frames, for example 2000 and 2020
                // for a stretch from 2000.
                if (t - v.fromMs < 40)
                    f.onset = 0.9;
            }
        }
        frames.append(f);
    }
    return frames;
}

// Sets nothing but the text. A test that needs a line marked as parenthetical, or as following a
// blank line or section tag, must set that itself.
QList<LyricTextLine> textLines(const QStringList& texts)
{
    QList<LyricTextLine> lines;
    for (const QString& t : texts) {
        LyricTextLine line;
        line.text = t;
        lines.append(line);
    }
    return lines;
}

// Frames with no planned structure, for checking rules that must hold whatever the audio is. The
// same generator state gives the same frames with a given standard library.
QList<LyricAudioFrame> randomFrames(std::mt19937& rng, qint64 durationMs)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    QList<LyricAudioFrame> frames;
    double vocal = 0.2;
    for (qint64 t = 0; t + 83 <= durationMs; t += 20) {
        // The voice level jumps on about one frame in 25 and so holds for half a second on
        // average. A new level on each frame would leave hardly any stretch long enough to be a
        // segment.
        if (u(rng) < 0.04)
            vocal = u(rng);
        // The braces make the random draws happen from left to right; as plain function arguments
        // their order would be up to the compiler, and a seed could give other frames.
        frames.append({t, std::min(1.0, std::max(0.0, vocal + 0.1 * (u(rng) - 0.5))),
                       u(rng) < 0.05 ? u(rng) : 0.05 * u(rng), u(rng)});
    }
    return frames;
}

// Lines of one to eight words drawn with repeats, among them a bracketed word and words with
// punctuation.
QList<LyricTextLine> randomLines(std::mt19937& rng, int count)
{
    static const QStringList words = {"oh", "la", "night", "we", "run", "beautiful", "into", "the", "light",
                                      "(yeah)", "hey!", "again,", "never", "mind"};
    std::uniform_int_distribution<int> wordCount(1, 8);
    std::uniform_int_distribution<int> pick(0, int(words.size()) - 1);
    std::uniform_int_distribution<int> flag(0, 5);
    QList<LyricTextLine> lines;
    for (int i = 0; i < count; ++i) {
        QStringList parts;
        const int n = wordCount(rng);
        for (int w = 0; w < n; ++w)
            parts << words[pick(rng)];
        LyricTextLine line;
        line.text = parts.join(QLatin1Char(' '));
        // Only the two ends of the line are looked at, so "(yeah) la (yeah)" counts as
        // parenthetical too.
        line.parenthetical = line.text.startsWith(QLatin1Char('(')) && line.text.endsWith(QLatin1Char(')'));
        // The two flags use separate draws with a chance of one in six each, so a line may carry
        // both. The first line has nothing before it and gets neither.
        line.afterBlankLine = i > 0 && flag(rng) == 0;
        line.afterSectionTag = i > 0 && flag(rng) == 1;
        lines.append(line);
    }
    return lines;
}

// Checks the rules each timing must keep: one result per line, no negative start, an end after its
// start, and strictly rising starts. Lines may overlap, since an end is not compared with the next
// start. A failure here returns from this helper only, so the calling test runs on unless it asks
// currentTestFailed().
void verifyOrdered(const QList<LyricLine>& timed, int count)
{
    QCOMPARE(timed.size(), count);
    for (int i = 0; i < timed.size(); ++i) {
        QVERIFY2(timed[i].startMs < timed[i].endMs, qPrintable(QStringLiteral("line %1 ends before it starts").arg(i)));
        QVERIFY(timed[i].startMs >= 0);
        if (i > 0)
            QVERIFY2(timed[i].startMs > timed[i - 1].startMs,
                     qPrintable(QStringLiteral("line %1 starts at %2, not after %3")
                                    .arg(i)
                                    .arg(timed[i].startMs)
                                    .arg(timed[i - 1].startMs)));
    }
}

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data supplies the rows for the slot
// of the same name without that ending.
class TestLyricAlign : public QObject
{
    Q_OBJECT

private slots:
    void textEstimates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("syllables");
        QTest::addColumn<qint64>("phrase");
        // The expected time is 118 ms a syllable, 120 ms fixed and 9 ms a character: 118 + 120 +
        // 72 = 310 ms.
        QTest::newRow("strength") << "strength" << 1 << qint64(118 * 1 + 120 + 9 * 8);
        // The blank counts as a character, which makes 13: 472 + 120 + 117 = 709 ms.
        QTest::newRow("beautiful day") << "beautiful day" << 4 << qint64(118 * 4 + 120 + 9 * 13);
        QTest::newRow("hey") << "hey" << 1 << qint64(265);
        // The exclamation mark adds 139 ms to the 265 of "hey": 9 as a character and 130 as a
        // mark.
        QTest::newRow("hey!") << "hey!" << 1 << qint64(404);
        // Empty text still counts as one syllable, so it lasts 118 + 120 = 238 ms instead of
        // nothing.
        QTest::newRow("empty") << "" << 1 << qint64(238);
        QTest::newRow("accents are marks") << QString::fromUtf8("caf\xc3\xa9 o\xc3\xb9") << 3 << qint64(118 * 3 + 120 + 9 * 7);
        // Sixty times "ba " would need 118 * 60 = 7080 ms for the syllables alone, so the cap of
        // 6400 decides.
        QTest::newRow("long line is capped") << QString(60, QLatin1Char('a')).replace(QLatin1Char('a'), "ba ")
                                             << 60 << qint64(6400);
    }

    void textEstimates()
    {
        QFETCH(QString, text);
        QFETCH(int, syllables);
        QFETCH(qint64, phrase);
        QCOMPARE(estimateSyllables(text), syllables);
        QCOMPARE(phraseDurationMs(text), phrase);
    }

    // Each row name states how its script is counted; the number is the expected count of units.
    void speechUnitsAcrossScripts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("units");
        QTest::newRow("latin") << "beautiful day" << 4;
        QTest::newRow("cyrillic vowels") << QString::fromUtf8("\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82") << 2;
        QTest::newRow("hiragana, one each") << QString::fromUtf8("\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf") << 5;
        QTest::newRow("hebrew letters by three") << QString::fromUtf8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d") << 2;
        QTest::newRow("devanagari clusters") << QString::fromUtf8("\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87") << 3;
        // Digits hold no vowels to count, so each number standing alone gives one unit.
        QTest::newRow("digits are words") << "1 2 3" << 3;
        // The count does not fall below one, even for empty text.
        QTest::newRow("nothing") << "" << 1;
    }

    void speechUnitsAcrossScripts()
    {
        QFETCH(QString, text);
        QFETCH(int, units);
        QCOMPARE(countSpeechUnits(text), units);
    }

    void lineDurationBounds()
    {
        LyricTextLine longLine;
        longLine.text = QStringLiteral("la ").repeated(60).trimmed();
        // Sixty units at 175 ms come to 10500 ms, so the upper bound of 7200 applies.
        QCOMPARE(lineDurationMs(longLine), qint64(7200));
        LyricTextLine paren;
        paren.text = QStringLiteral("(o)");
        paren.parenthetical = true;
        // The sum is 321 and 321 * 0.72 = 231.12, cut to 231 by the cast. Only the "o" counts as a
        // letter; the brackets add nothing.
        QCOMPARE(lineDurationMs(paren), qint64((175 + 28 + 8 + 110) * 0.72));
        LyricTextLine plain;
        plain.text = QStringLiteral("we run.");
        // 175 * 2 units + 28 * 2 words + 8 * 5 letters + 180 + 110
        QCOMPARE(lineDurationMs(plain), qint64(350 + 56 + 40 + 180 + 110));
    }

    // Times outside the frames take the nearest end value, and times between two frames are
    // interpolated: 130 lies halfway from 120 to 140, so 0.6 and 1.0 give 0.8. With no frames the
    // value is 0.
    void seriesLookup()
    {
        const QList<LyricAudioFrame> frames = {{100, 0.2, 0, 0}, {120, 0.6, 0, 0}, {140, 1.0, 0, 0}};
        QCOMPARE(interpolateSeries(frames, 0, LyricFrameField::Vocal), 0.2);
        QCOMPARE(interpolateSeries(frames, 500, LyricFrameField::Vocal), 1.0);
        QCOMPARE(interpolateSeries(frames, 130, LyricFrameField::Vocal), 0.8);
        QCOMPARE(interpolateSeries({}, 130, LyricFrameField::Vocal), 0.0);
    }

    void voiceSegments()
    {
        // Without frames there is still one weak segment, and it ends at 1 even for a duration of
        // 0, so it is not empty.
        const QList<VoiceSegment> none = detectVoiceSegments({}, 0);
        QCOMPARE(none.size(), 1);
        QCOMPARE(none[0].startMs, 0);
        QCOMPARE(none[0].endMs, 1);
        QCOMPARE(none[0].strength, 0.15);

        QList<VoiceSegment> list;
        // A segment of 179 ms is too short to be kept.
        mergeVoiceSegments(list, {0, 179, 0.9});
        QVERIFY(list.isEmpty());
        mergeVoiceSegments(list, {0, 1000, 0.5});
        // The gap is exactly 360 ms and still joins the two. The joined segment runs to the later
        // end and takes the greater strength, 0.7 over 0.5.
        mergeVoiceSegments(list, {1360, 2000, 0.7});
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].endMs, 2000);
        QCOMPARE(list[0].strength, 0.7);
        // One millisecond more, 2361 - 2000 = 361, starts a new segment.
        mergeVoiceSegments(list, {2361, 3000, 0.1});
        QCOMPARE(list.size(), 2);

        // The pause of 3000 ms is far too long to be bridged. Detected edges may differ from the
        // built ones, by up to 140 ms at a start and 300 at an end.
        const QList<VoiceSegment> found = detectVoiceSegments(handFrames(12000, {{1000, 3000}, {6000, 9000}}), 12000);
        QCOMPARE(found.size(), 2);
        QVERIFY(qAbs(found[0].startMs - 1000) <= 140 && qAbs(found[0].endMs - 3000) <= 300);
        QVERIFY(qAbs(found[1].startMs - 6000) <= 140 && qAbs(found[1].endMs - 9000) <= 300);
    }

    // The fraction runs over voiced time only and skips the gap. Two equal segments of 1000 ms
    // make 2000, so 0.75 is 1500 in, which is 500 into the second: 5500. Fractions outside 0 to 1
    // are clamped, and no segments give 0.
    void weightedFraction()
    {
        const QList<VoiceSegment> segments = {{1000, 2000, 1.0}, {5000, 6000, 1.0}};
        QCOMPARE(timeAtWeightedFraction(segments, 0.0), qint64(1000));
        QCOMPARE(timeAtWeightedFraction(segments, -3.0), qint64(1000));
        QCOMPARE(timeAtWeightedFraction(segments, 0.75), qint64(5500));
        QCOMPARE(timeAtWeightedFraction(segments, 7.0), timeAtWeightedFraction(segments, 1.0));
        QCOMPARE(timeAtWeightedFraction({}, 0.5), qint64(0));
    }

    void sequentialFollowsHandBuiltVoice()
    {
        const QList<Voiced> voiced = {{2000, 4200}, {6000, 8200}, {10000, 12200}, {14000, 16200}};
        const QList<LyricAudioFrame> frames = handFrames(18000, voiced);
        const QList<LyricTextLine> lines = textLines({QStringLiteral("walking down the empty road"),
                                                      QStringLiteral("counting every single light"),
                                                      QStringLiteral("nobody waits for me there"),
                                                      QStringLiteral("so i keep on going on")});
        const QList<VoiceSegment> segments = detectVoiceSegments(frames, 18000);
        // The pauses of 1800 ms keep the stretches apart, so there is one segment for each line;
        // the start checks below rely on that.
        QCOMPARE(segments.size(), 4);
        const QList<LyricLine> timed = alignLyricsSequential(lines, frames, segments, 18000);
        verifyOrdered(timed, 4);
        for (int i = 0; i < 4; ++i) {
            // The sequential aligner aims a little into the phrase.
            QVERIFY2(timed[i].startMs >= voiced[i].fromMs - 100 && timed[i].startMs <= voiced[i].fromMs + 700,
                     qPrintable(QStringLiteral("line %1 at %2").arg(i).arg(timed[i].startMs)));
            QCOMPARE(timed[i].text, lines[i].text);
            QVERIFY(timed[i].confidence >= 0.26 && timed[i].confidence <= 0.94);
        }
        const QList<LyricLine> chosen = timeLyricsHeuristically(lines, frames, 18000);
        verifyOrdered(chosen, 4);
        // The refined search lands on the onsets and wins by a wide margin.
        for (int i = 0; i < 4; ++i)
            QVERIFY(qAbs(chosen[i].startMs - voiced[i].fromMs) <= 80);
    }

    // With no frames a line still gets at least its estimated phrase time, but a confidence of
    // 0.22, below the 0.26 required where there is audio. No lines give an empty list.
    void singleLineAndNoAudio()
    {
        const QList<LyricTextLine> one = textLines({QStringLiteral("only line here")});
        const QList<LyricLine> timed = alignLyricsSequential(one, {}, detectVoiceSegments({}, 30000), 30000);
        QCOMPARE(timed.size(), 1);
        QVERIFY(timed[0].endMs >= timed[0].startMs + phraseDurationMs(one[0].text));
        QCOMPARE(timed[0].confidence, 0.22);
        QVERIFY(alignLyricsSequential({}, {}, detectVoiceSegments({}, 0), 0).isEmpty());
    }

    // Short chant lines can look back past the previous line; starts must
    // still rise strictly, with or without audio, whichever aligner wins.
    void startsAlwaysIncrease()
    {
        // A fixed seed makes a failing round come back on the next run.
        std::mt19937 rng(20240611);
        for (int round = 0; round < 40; ++round) {
            const qint64 duration = 20000 + qint64(rng() % 160000);
            // Every fifth round, 8 of the 40, has no frames at all.
            const QList<LyricAudioFrame> frames = round % 5 == 0 ? QList<LyricAudioFrame>() : randomFrames(rng, duration);
            const QList<LyricTextLine> lines = randomLines(rng, 2 + int(rng() % 40));
            const QList<VoiceSegment> segments = detectVoiceSegments(frames, duration);
            const QList<LyricLine> sequential = alignLyricsSequential(lines, frames, segments, duration);
            verifyOrdered(sequential, int(lines.size()));
            // The lowest double is the score of an unusable alignment, so this asks that the
            // sequential result be usable.
            QVERIFY(scoreLyricAlignment(sequential, lines, frames, segments) > std::numeric_limits<double>::lowest());
            // An empty result means that the refined search does not apply, as in the rounds
            // without frames, and is no failure.
            const QList<LyricLine> refined = alignLyricsRefined(lines, frames, segments, duration, sequential);
            if (!refined.isEmpty())
                verifyOrdered(refined, int(lines.size()));
            verifyOrdered(timeLyricsHeuristically(lines, frames, duration), int(lines.size()));
            // verifyOrdered() cannot end this function, so without this check the remaining rounds
            // would run on after a failure.
            if (QTest::currentTestFailed())
                return;
        }
    }

    void chantLinesDoNotStepBack()
    {
        // Many one-word lines over short voiced stretches: the look-back of
        // chant lines reaches furthest here.
        QList<Voiced> voiced;
        QStringList texts;
        for (int i = 0; i < 30; ++i) {
            // Stretches of 150 ms with pauses of 250, the last ending at 12750, inside the 14000
            // ms of frames.
            voiced.append({1000 + i * 400, 1000 + i * 400 + 150});
            texts << (i % 2 ? QStringLiteral("hey") : QStringLiteral("ho"));
        }
        const QList<LyricAudioFrame> frames = handFrames(14000, voiced);
        const QList<LyricTextLine> lines = textLines(texts);
        const QList<VoiceSegment> segments = detectVoiceSegments(frames, 14000);
        verifyOrdered(alignLyricsSequential(lines, frames, segments, 14000), 30);
        // Thirty lines in 2000 ms leave about 66 ms each. Only the order is checked here, not that
        // the lines end within the duration.
        verifyOrdered(alignLyricsSequential(lines, {}, detectVoiceSegments({}, 2000), 2000), 30);
    }

    void unusableAlignmentsScoreLowest()
    {
        const QList<LyricTextLine> lines = textLines({QStringLiteral("a b c"), QStringLiteral("d e f")});
        const QList<VoiceSegment> segments = {{0, 5000, 0.5}};
        const double lowest = std::numeric_limits<double>::lowest();
        // Two lines with the same start make an alignment unusable, and so do a wrong number of
        // lines and an empty alignment. The last check moves the second start to 2000, exactly
        // where the first line ends, and that is usable.
        QCOMPARE(scoreLyricAlignment({{1000, 2000, "a b c", 0.5}, {1000, 3000, "d e f", 0.5}}, lines, {}, segments), lowest);
        QCOMPARE(scoreLyricAlignment({{1000, 2000, "a b c", 0.5}}, lines, {}, segments), lowest);
        QCOMPARE(scoreLyricAlignment({}, {}, {}, segments), lowest);
        QVERIFY(scoreLyricAlignment({{1000, 2000, "a b c", 0.5}, {2000, 3000, "d e f", 0.5}}, lines, {}, segments) > lowest);
    }

    void refinedDoesNotApply()
    {
        const QList<LyricAudioFrame> frames = handFrames(10000, {{1000, 4000}, {5000, 8000}});
        const QList<VoiceSegment> segments = detectVoiceSegments(frames, 10000);
        const QList<LyricTextLine> two = textLines({QStringLiteral("one two"), QStringLiteral("three four")});
        const QList<LyricLine> a = alignLyricsSequential(two, frames, segments, 10000);
        // Each of these calls breaks one condition: at least two lines, some frames, and a
        // sequential result with as many lines as the text.
        QVERIFY(alignLyricsRefined(two.mid(0, 1), frames, segments, 10000, a.mid(0, 1)).isEmpty());
        QVERIFY(alignLyricsRefined(two, {}, segments, 10000, a).isEmpty());
        QVERIFY(alignLyricsRefined(two, frames, segments, 10000, a.mid(0, 1)).isEmpty());
        // With all conditions met the search gives a result. Its last line may run past the 10000
        // ms duration: for a start up to 10480 the limit is 10900 - 28 = 10872.
        const QList<LyricLine> b = alignLyricsRefined(two, frames, segments, 10000, a);
        verifyOrdered(b, 2);
        // The last line ends no later than 28 ms before max(start + 420, endLimit + 900).
        QVERIFY(b.last().endMs <= std::max(b.last().startMs + 420, qint64(10000) + 900) - 28);
    }

    // Thinning keeps every protected time even when a better-scoring time
    // lies just after it.
    void refinedCandidatesKeepProtectedTimes()
    {
        std::mt19937 rng(99);
        for (int round = 0; round < 12; ++round) {
            const qint64 duration = 30000 + qint64(rng() % 60000);
            QList<LyricAudioFrame> frames = randomFrames(rng, duration);
            const QList<LyricTextLine> lines = randomLines(rng, 6 + int(rng() % 20));
            const QList<VoiceSegment> segments = detectVoiceSegments(frames, duration);
            QList<LyricLine> sequential = alignLyricsSequential(lines, frames, segments, duration);
            // Put each sequential start 20 ms before an onset peak.
            for (LyricLine& line : sequential) {
                // This is the next 20 ms step after the start: 1000 and 1013 both give 1020. If
                // that lies beyond the last frame, nothing is raised for the line.
                const qint64 peak = (line.startMs / 20 + 1) * 20;
                for (LyricAudioFrame& f : frames) {
                    if (f.timeMs == peak) {
                        f.onset = 1.0;
                        f.vocal = 1.0;
                    }
                }
            }
            // The segments and sequential starts come from the frames before the peaks were
            // raised; only this call sees the changed frames.
            const QList<qint64> candidates = refinedCandidateTimes(frames, segments, sequential, lines);
            for (int i = 1; i < candidates.size(); ++i)
                QVERIFY(candidates[i] > candidates[i - 1]);
            // The protected times are the sequential starts and the segment starts, and each must
            // appear exactly, not merely have a candidate nearby.
            for (const LyricLine& line : sequential)
                QVERIFY2(candidates.contains(line.startMs), qPrintable(QString::number(line.startMs)));
            for (const VoiceSegment& s : segments)
                QVERIFY(candidates.contains(s.startMs));
        }
    }

    // The refined result replaces the sequential one only when it scores at
    // least 0.024 better.
    void refinedWinsOnlyByTheMargin()
    {
        const QList<Voiced> voiced = {{2000, 4200}, {6000, 8200}, {10000, 12200}, {14000, 16200}};
        const QList<LyricAudioFrame> frames = handFrames(18000, voiced);
        const QList<LyricTextLine> lines = textLines({QStringLiteral("walking down the empty road"),
                                                      QStringLiteral("counting every single light"),
                                                      QStringLiteral("nobody waits for me there"),
                                                      QStringLiteral("so i keep on going on")});
        const QList<VoiceSegment> segments = detectVoiceSegments(frames, 18000);
        const QList<LyricLine> a = alignLyricsSequential(lines, frames, segments, 18000);
        const double scoreA = scoreLyricAlignment(a, lines, frames, segments);
        const auto starts = [](const QList<LyricLine>& l) {
            QList<qint64> out;
            for (const LyricLine& x : l)
                out << x.startMs;
            return out;
        };
        // Candidates a few ms away from the sequential result: some score a
        // little better (kept out by the margin), some clearly better.
        bool sawSmallGain = false;
        bool sawLargeGain = false;
        for (qint64 shift = -400; shift <= 400; shift += 10) {
            QList<LyricLine> b = a;
            // Only one start is moved, so a difference in score comes from that line's place, and
            // comparing starts is enough to tell which alignment was chosen.
            b[1].startMs += shift;
            const double gain = scoreLyricAlignment(b, lines, frames, segments) - scoreA;
            const QList<LyricLine> chosen = chooseLyricAlignment(a, b, lines, frames, segments);
            QCOMPARE(starts(chosen), gain >= 0.024 ? starts(b) : starts(a));
            sawSmallGain = sawSmallGain || (gain > 0.0 && gain < 0.024);
            sawLargeGain = sawLargeGain || gain >= 0.024;
        }
        // Without both kinds of gain the loop could pass without ever testing the margin from
        // either side.
        QVERIFY(sawSmallGain && sawLargeGain);
        // Another line count never replaces the sequential result; an
        // unusable sequential result gives way to a usable refined one.
        QCOMPARE(starts(chooseLyricAlignment(a, a.mid(0, 3), lines, frames, segments)), starts(a));
        QList<LyricLine> broken = a;
        // Equal starts give the lowest score, so this result must lose both as the first and as
        // the second argument.
        broken[1].startMs = broken[0].startMs;
        const QList<LyricLine> b = alignLyricsRefined(lines, frames, segments, 18000, a);
        QCOMPARE(starts(chooseLyricAlignment(broken, b, lines, frames, segments)), starts(b));
        QCOMPARE(starts(chooseLyricAlignment(b, broken, lines, frames, segments)), starts(b));
    }
};

// Supplies a main() with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestLyricAlign)
#include "test_lyricalign.moc"
