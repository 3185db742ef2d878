// The pure steps of the render callback: the spectrum meter against a slow
// reference, and the stereo mix mapped to each device layout.

#include "ChannelMap.h"
#include "SpectrumMeter.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <complex>
#include <vector>

namespace {

// The same levels the obvious way: gain and clamp on the mono mix, then a
// direct DFT sum at each band's centre frequency in long double.
std::vector<double> referenceLevels(const std::vector<float>& stereo, int frames, int rate)
{
    // At most the first 512 frames count, and a shorter block is used whole. At least one frame is
    // needed, because n divides below.
    const int n = std::min(frames, 512);
    std::vector<long double> mono(static_cast<size_t>(n));
    long double sum = 0;
    for (int i = 0; i < n; ++i) {
        mono[size_t(i)] = (static_cast<long double>(stereo[2 * size_t(i)]) + stereo[2 * size_t(i) + 1]) / 2;
        sum += mono[size_t(i)] * mono[size_t(i)];
    }
    const long double rms = std::sqrt(sum / n);
    // The gain aims at an RMS of 0.2 and only ever raises: an RMS of 0.1 gives 2, 0.001 would give
    // 200 but stops at 80, and 0.8 would give 0.25 but stays at 1. At or below the threshold
    // nothing is boosted, which also avoids dividing by zero on silence.
    const long double gain = rms > 0.00005L ? std::clamp(0.2L / rms, 1.0L, 80.0L) : 1.0L;
    // The top band stays 50 Hz below half the rate and at most at 20 kHz: 48000 gives 20000, 8000
    // gives 3950. The floor of 21 keeps it above the lowest band's 20 Hz.
    const long double top = std::min(std::max(rate / 2.0L - 50, 21.0L), 20000.0L);
    std::vector<double> levels;
    for (int k = 0; k < 24; ++k) {
        const long double f = 20 * std::pow(top / 20, k / 23.0L);
        std::complex<long double> x = 0;
        for (int i = 0; i < n; ++i) {
            // Clamping comes after the gain, so boosted peaks are cut too and their distortion
            // shows in the bands.
            const long double sample = std::clamp(mono[size_t(i)] * gain, -1.0L, 1.0L);
            x += sample * std::polar(1.0L, -2 * 3.14159265358979323846264L * f * i / rate);
        }
        // A sine over whole cycles sums to half its amplitude times n, so an amplitude of 0.4
        // already reads 1.
        levels.push_back(double(std::clamp(std::abs(x) / n * 5, 0.0L, 1.0L)));
    }
    return levels;
}

// A few sines across the range plus seeded noise, at `amplitude`.
std::vector<float> testSignal(int frames, int rate, quint32 seed, double amplitude)
{
    QRandomGenerator random(seed);
    std::vector<float> stereo;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double v = 0;
        for (double hz : {31.0, 250.0, 1000.0, 3500.0, 9000.0, 15000.0})
            v += std::sin(2 * M_PI * hz * t) / 6;
        // The noise enters the two sides with opposite signs and different weights, so the mono
        // mix is 0.7 v - 0.1 noise, and reading one side alone would give other levels.
        const double noise = random.generateDouble() - 0.5;
        stereo.push_back(float(amplitude * (0.8 * v + 0.2 * noise)));
        stereo.push_back(float(amplitude * (0.6 * v - 0.4 * noise)));
    }
    return stereo;
}

} // namespace

class RenderStepsTest : public QObject
{
    Q_OBJECT

private slots:
    void spectrumMatchesReference_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("frames");
        QTest::addColumn<double>("amplitude");
        QTest::newRow("48 kHz block") << 48000 << 1024 << 0.5;
        QTest::newRow("44.1 kHz short block") << 44100 << 300 << 0.5;
        QTest::newRow("8 kHz") << 8000 << 512 << 0.5;
        QTest::newRow("quiet, full gain") << 48000 << 1024 << 0.001;
        // The mono mix cannot exceed 0.75 times the amplitude, 0.00003 here, so its RMS stays
        // under 0.00005 and the gain is 1.
        QTest::newRow("below the gain threshold") << 96000 << 700 << 0.00004;
        QTest::newRow("loud, clamped") << 48000 << 512 << 4.0;
    }

    // Every band within 0.5 dB of the reference (or both at zero), and the
    // meter reused across rates gives what a fresh one gives.
    void spectrumMatchesReference()
    {
        QFETCH(int, rate);
        QFETCH(int, frames);
        QFETCH(double, amplitude);
        const std::vector<float> stereo = testSignal(frames, rate, quint32(rate + frames), amplitude);
        const std::vector<double> expected = referenceLevels(stereo, frames, rate);

        static SpectrumMeter shared;  // keeps the last row's rate
        SpectrumMeter fresh;
        float levels[24];
        float again[24];
        fresh.measure(stereo.data(), frames, rate, levels);
        shared.measure(stereo.data(), frames, rate, again);
        bool anyAboveZero = false;
        for (int k = 0; k < 24; ++k) {
            QCOMPARE(again[k], levels[k]);
            QVERIFY(levels[k] >= 0.0f && levels[k] <= 1.0f);
            // A ratio in dB means nothing against a reference of zero, so such a band is held to
            // an absolute bound instead.
            if (expected[size_t(k)] < 1e-9) {
                QVERIFY2(levels[k] < 1e-6f, qPrintable(QString("band %1: %2").arg(k).arg(levels[k])));
                continue;
            }
            anyAboveZero = true;
            // 0.5 dB allows about 6 percent either way. A level of zero gives minus infinity and
            // fails.
            const double db = 20 * std::log10(double(levels[k]) / expected[size_t(k)]);
            QVERIFY2(std::fabs(db) < 0.5, qPrintable(QString("band %1: %2 dB off (%3 vs %4)").arg(k).arg(db).arg(levels[k]).arg(expected[size_t(k)])));
        }
        // Without this a row whose bands all took the zero branch would pass without one dB
        // comparison.
        QVERIFY(anyAboveZero);
    }

    void spectrumOfNothing()
    {
        SpectrumMeter meter;
        float levels[24];
        std::fill_n(levels, 24, 0.5f);
        const std::vector<float> silence(2048, 0.0f);
        meter.measure(silence.data(), 1024, 48000, levels);
        for (float level : levels)
            QCOMPARE(level, 0.0f);
        // Filled again, since the zeros of the first call would hide levels left unwritten for an
        // empty block.
        std::fill_n(levels, 24, 0.5f);
        meter.measure(silence.data(), 0, 48000, levels);
        for (float level : levels)
            QCOMPARE(level, 0.0f);
    }

    void bandFrequencies()
    {
        QCOMPARE(SpectrumMeter::bandFrequency(0, 48000), 20.0);
        QCOMPARE(qRound(SpectrumMeter::bandFrequency(23, 44100)), 20000);
        // Half of 8000 less 50.
        QCOMPARE(qRound(SpectrumMeter::bandFrequency(23, 8000)), 3950);
    }

    void channelMap_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<QList<float>>("expected");
        // Two frames: (0.5, -0.25) and (1, 0.5).
        QTest::newRow("mono: the mean") << 1 << QList<float>{0.125f, 0.75f};
        QTest::newRow("stereo: as is") << 2 << QList<float>{0.5f, -0.25f, 1.0f, 0.5f};
        QTest::newRow("six: left, right, silence")
            << 6 << QList<float>{0.5f, -0.25f, 0, 0, 0, 0, 1.0f, 0.5f, 0, 0, 0, 0};
    }

    void channelMap()
    {
        QFETCH(int, channels);
        QFETCH(QList<float>, expected);
        const float stereo[] = {0.5f, -0.25f, 1.0f, 0.5f};
        // Filled with a marker, so a channel left unwritten shows.
        QList<float> output(expected.size() + 1, 9.0f);
        mapStereoToChannels(stereo, 2, output.data(), channels);
        // The extra element past the last frame must keep its marker, which shows a write beyond
        // frames times channels.
        QCOMPARE(output.last(), 9.0f);
        output.removeLast();
        QCOMPARE(output, expected);
    }
};

QTEST_GUILESS_MAIN(RenderStepsTest)
#include "test_rendersteps.moc"
