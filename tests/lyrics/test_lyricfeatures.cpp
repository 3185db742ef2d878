/*
 * Checks the audio measurements that lyric timing builds on, from window counts and frame times
 * down to single formulas. The signals are made in code from tones, synthetic voices, silence and
 * seeded noise, so the expected values follow from known input. Some tests send a whole track
 * through lyricAudioFrames(), while others call the voicing, band power, smoothing, quantile and
 * likelihood functions directly, which tells a broken formula from a broken pipeline. The tests
 * share no state and can run in any order.
 */
#include "LyricFeatures.h"
#include "SyntheticAudio.h"

#include <QTest>

#include <complex>
#include <random>

namespace {

// Averages whichever double field the member pointer selects, over frames whose time lies from
// fromMs up to but not including toMs. A range without frames gives 0.0 instead of a division by
// zero.
double meanVocal(const QList<LyricAudioFrame>& frames, qint64 fromMs, qint64 toMs, double LyricAudioFrame::*field)
{
    double sum = 0.0;
    int count = 0;
    for (const LyricAudioFrame& f : frames) {
        if (f.timeMs >= fromMs && f.timeMs < toMs) {
            sum += f.*field;
            ++count;
        }
    }
    return count ? sum / count : 0.0;
}

} // namespace

class TestLyricFeatures : public QObject
{
    Q_OBJECT

private slots:
    // The expected count is (frames - 1333) / 320 + 1 in whole numbers, or 0 when not even one
    // window fits. For 16000 frames, 14667 / 320 gives 45, and one more makes 46; a partial window
    // at the end is dropped.
    void windowCounts_data()
    {
        // At 16000 Hz the window is 1333 frames and the hop 320.
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("expected");
        QTest::newRow("one frame short of a window") << qint64(1332) << 2 << 0;
        QTest::newRow("exactly one window") << qint64(1333) << 2 << 1;
        QTest::newRow("one short of a second window") << qint64(1333 + 319) << 2 << 1;
        QTest::newRow("two windows") << qint64(1333 + 320) << 2 << 2;
        QTest::newRow("mono, two windows") << qint64(1333 + 320) << 1 << 2;
        QTest::newRow("one second") << qint64(16000) << 2 << 46;
    }

    void windowCounts()
    {
        QFETCH(qint64, frames);
        QFETCH(int, channels);
        QFETCH(int, expected);
        DecodedAudio audio = synth::silence(frames, channels);
        synth::addTone(audio, 440, 0.1, 0, 1000);
        const QList<LyricAudioFrame> out = lyricAudioFrames(audio);
        QCOMPARE(out.size(), expected);
        // Hops of 320 frames put the times 20 ms apart: frame 2 lies at 2 * 320 * 1000 / 16000 =
        // 40 ms.
        for (int i = 0; i < out.size(); ++i)
            QCOMPARE(out[i].timeMs, qint64(i) * 320 * 1000 / 16000);
    }

    void unusableAudioGivesNoFrames()
    {
        DecodedAudio audio = synth::silence(16000);
        // The samples stay intact, so the error text alone has to make the audio unusable.
        audio.error = QStringLiteral("could not open file");
        QVERIFY(lyricAudioFrames(audio).isEmpty());
        QVERIFY(!analyzeLyricAudioFrames(audio).ok);
        QVERIFY(lyricAudioFrames(DecodedAudio()).isEmpty());
        DecodedAudio noRate = synth::silence(16000);
        noRate.sampleRate = 0;
        QVERIFY(lyricAudioFrames(noRate).isEmpty());
    }

    void silenceIsFlat()
    {
        const QList<LyricAudioFrame> frames = lyricAudioFrames(synth::silence(16000 * 2));
        QVERIFY(frames.size() > 50);
        for (const LyricAudioFrame& f : frames) {
            // QCOMPARE allows doubles a relative tolerance, which shrinks to nothing at 0.0: the
            // energy must be exactly zero, and a NaN fails too.
            QCOMPARE(f.energy, 0.0);
            QCOMPARE(f.vocal, frames.first().vocal);
        }
        QVERIFY(frames.first().vocal < 0.5);
    }

    void steadyToneIsPeriodic()
    {
        DecodedAudio audio = synth::silence(16000);
        // At 16000 Hz a 200 Hz tone repeats every 80 samples, so the 1333 samples measured below
        // hold more than 16 periods.
        synth::addTone(audio, 200, 0.3, 0, 1000);
        const double v = voicingStrength(audio, 1000, 1333, 2, 16000);
        // Lag sums over every second sample put a perfect period near 0.71.
        QVERIFY2(v > 0.6 && v < 0.75, qPrintable(QString::number(v)));
        QCOMPARE(voicingStrength(synth::silence(2000), 0, 1333, 2, 16000), 0.0);
        // Noise has no period.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
        DecodedAudio noise = synth::silence(16000);
        for (float& s : noise.samples)
            s = dist(rng);
        QVERIFY(voicingStrength(noise, 0, 1333, 2, 16000) < 0.2);
    }

    void voiceStandsOutOverBackgroundTone()
    {
        DecodedAudio audio = synth::silence(16000 * 8);
        synth::addTone(audio, 110, 0.05, 0, 8000);
        synth::addVoice(audio, 3000, 6000);
        const QList<LyricAudioFrame> frames = lyricAudioFrames(audio);
        // Both ranges keep 200 ms away from the start of the voice. A window spans about 83 ms, so
        // one that starts just before 2800 still ends before 3000 and holds only the tone.
        const double voiceVocal = meanVocal(frames, 3200, 5800, &LyricAudioFrame::vocal);
        const double toneVocal = meanVocal(frames, 500, 2800, &LyricAudioFrame::vocal);
        QVERIFY2(voiceVocal > toneVocal + 0.1, qPrintable(QStringLiteral("%1 %2").arg(voiceVocal).arg(toneVocal)));
        QVERIFY(meanVocal(frames, 3200, 5800, &LyricAudioFrame::energy) > 0.4);
        QVERIFY(meanVocal(frames, 500, 2800, &LyricAudioFrame::energy) < 0.05);
        // The strongest onset lies at the start of the voice.
        const LyricAudioFrame* peak = nullptr;
        for (const LyricAudioFrame& f : frames) {
            // The tone itself begins at 0 and may count as an onset, so the first 300 ms stay out
            // of the search.
            if (f.timeMs > 300 && (!peak || f.onset > peak->onset))
                peak = &f;
        }
        QVERIFY(peak);
        QVERIFY2(qAbs(peak->timeMs - 3000) <= 120, qPrintable(QString::number(peak->timeMs)));
        for (const LyricAudioFrame& f : frames) {
            QVERIFY(f.vocal >= 0.0 && f.vocal <= 1.0);
            QVERIFY(f.onset >= 0.0 && f.onset <= 1.0);
            QVERIFY(f.energy >= 0.0 && f.energy <= 1.0);
        }
    }

    // Recomputes the power as a plain Fourier sum over the mono mix, weighted with a Hann window,
    // and allows a relative error of 1e-6. A change to the window or the channel mix in
    // goertzelPower() has to be made here as well.
    void goertzelMatchesDirectTransform()
    {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        DecodedAudio audio = synth::silence(3000);
        for (float& s : audio.samples)
            s = dist(rng);
        const int length = 1333;
        // A start other than 0 shows up mistakes in the offset; 700 + 1333 = 2033 still fits in
        // the 3000 frames.
        const qint64 start = 700;
        for (double hz : {95.0, 1100.0, 6500.0}) {
            std::complex<double> sum;
            for (int i = 0; i < length; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (length - 1));
                const double x = (double(audio.samples[(start + i) * 2]) + double(audio.samples[(start + i) * 2 + 1])) * 0.5;
                sum += x * w * std::polar(1.0, -2.0 * M_PI * hz * i / 16000.0);
            }
            const double reference = std::norm(sum);
            const double power = goertzelPower(audio, start, length, 2, 16000, hz);
            QVERIFY2(qAbs(power - reference) <= 1e-6 * reference,
                     qPrintable(QStringLiteral("%1 %2").arg(power).arg(reference)));
        }
        QCOMPARE(goertzelPower(audio, 0, 0, 2, 16000, 440), 0.0);
    }

    void smoothing()
    {
        // Radius 1 gives the weights 1, 2, 1 with the sum 4, so a single 1 spreads to 0.25, 0.5,
        // 0.25. A radius of 0, or one too large for a short list, returns the values unchanged.
        QCOMPARE(smoothSeriesTriangular({0, 0, 1, 0, 0}, 1), (QList<double>{0, 0.25, 0.5, 0.25, 0}));
        QCOMPARE(smoothSeriesTriangular({3, 5}, 4), (QList<double>{3, 5}));
        QCOMPARE(smoothSeriesTriangular({1, 2, 3}, 0), (QList<double>{1, 2, 3}));
        // At the edge only the weights of existing neighbours count: (5*1 + 4*0) / 9.
        QCOMPARE(smoothSeriesTriangular({1, 0, 0, 0, 0, 0}, 4).first(), 5.0 / 15.0);
    }

    void quantile()
    {
        // The result is an element of the list, not a blend: interpolating at 0.15 would give 1.3
        // here. The input need not be sorted, an empty list gives 0.0, and a fraction above 1
        // gives the largest value.
        QCOMPARE(sortedQuantile({3, 1, 2}, 0.15), 1.0);
        QCOMPARE(sortedQuantile({3, 1, 2}, 0.94), 3.0);
        QCOMPARE(sortedQuantile({3, 1, 2}, 0.5), 2.0);
        QCOMPARE(sortedQuantile({}, 0.5), 0.0);
        QCOMPARE(sortedQuantile({4, 1}, 1.5), 4.0);
    }

    void likelihoodSaturates()
    {
        LyricFrameMeasurements m;
        QCOMPARE(vocalLikelihood(m, 100.0, 0.0, 0.0), 1.0);
        QCOMPARE(vocalLikelihood(m, -100.0, 0.0, 0.0), 0.0);
        // A steady periodic tone inside the vocal band loses the tone penalty
        // once its level starts to move.
        m.voicing = 0.71;
        m.vocalBandRatio = 0.9;
        m.centreRatio = 1.0;
        m.zeroCrossingRate = 0.03;
        // Only the last argument differs, so the rise can come from nothing but the lifted
        // penalty.
        QVERIFY(vocalLikelihood(m, 0.5, 0.0, 0.0) < vocalLikelihood(m, 0.5, 0.0, 0.05));
    }
};

QTEST_GUILESS_MAIN(TestLyricFeatures)
#include "test_lyricfeatures.moc"
