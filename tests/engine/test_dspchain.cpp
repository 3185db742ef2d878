/*
 * Checks an audio effects chain by feeding it interleaved stereo floats made here and comparing
 * what comes out with hand-worked values, measured gains or a second implementation. Most tests
 * take neutral settings, change a few, hand them to the chain and let it process a buffer in
 * place, so a copy of the input is kept where the two are compared. Noise exercises everything at
 * once, steady sines measure gain in dB, and constant frames test the mixing arithmetic. The last
 * test runs mixing and filters together against a slow double-precision model built from the same
 * settings. Each test builds its own chains, so the tests do not depend on their order.
 */
#include "DspChain.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Fills both channels with independent values between minus and plus amplitude. The generator is
// seeded, so a given seed yields the same samples on every run and a failure can be repeated.
std::vector<float> noise(qint64 frames, quint32 seed, float amplitude = 0.8f)
{
    QRandomGenerator rng(seed);
    std::vector<float> out(static_cast<size_t>(frames * 2));
    for (float& v : out)
        v = static_cast<float>((rng.generateDouble() * 2.0 - 1.0) * amplitude);
    return out;
}

// Both channels carry the same value, so the signal is all mid and no side. At amplitude 0.25 a
// boost of 18 dB (a factor of 7.94) peaks near 2.0, so gains that high can be measured only with
// the limiter and soft clip off.
std::vector<float> stereoSine(qint64 frames, double hz, double rate, float amplitude = 0.25f)
{
    std::vector<float> out(static_cast<size_t>(frames * 2));
    for (qint64 i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * i / rate));
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
    return out;
}

// Root mean square of one channel from a given frame on. The first index is fromFrame * 2 +
// channel and the step is 2, so the other channel is skipped; a start beyond the end leaves n at 0
// and gives 0 instead of dividing by zero.
double rms(const std::vector<float>& data, qint64 fromFrame, int channel)
{
    double sum = 0.0;
    qint64 n = 0;
    for (size_t i = static_cast<size_t>(fromFrame * 2 + channel); i < data.size(); i += 2, ++n)
        sum += double(data[i]) * data[i];
    return n ? std::sqrt(sum / n) : 0.0;
}

// Gain in dB that the chain applies to a steady sine, measured on the left
// channel after the filters have settled.
double measuredGainDb(DspChain& chain, double hz, double rate)
{
    // Two seconds of signal, of which the second one is measured: at 48000 Hz, 96000 frames with
    // the RMS taken from frame 48000. Input and output use the same window, so a cycle cut off at
    // its edge affects both alike. The rate has to be the one the chain runs at, or the tone
    // misses the filter's frequency.
    const qint64 frames = qint64(rate) * 2;
    std::vector<float> in = stereoSine(frames, hz, rate);
    std::vector<float> out = in;
    chain.process(out.data(), frames);
    return 20.0 * std::log10(rms(out, frames / 2, 0) / rms(in, frames / 2, 0));
}

// Switches the chain on and leaves the rest at its defaults, which defaultsAreTheIdentity shows to
// be neutral. A test that changes one field therefore sees the effect of that field alone.
DspSettings enabledDefaults()
{
    DspSettings s;
    s.enabled = true;
    return s;
}

// A slow, obvious model of the whole chain: textbook direct-form-I sections
// designed straight from the cookbook, everything in double.
struct RefSection
{
    // The starting coefficients pass the input through unchanged. There is no a0 because refDesign
    // has already divided the others by it.
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    // The last two inputs and outputs. They belong to one signal, so each channel needs sections
    // of its own.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double run(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older value moves first; storing x in x1 before this would lose the sample that x2
        // needs.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Designs one section for corner or centre f at sample rate fs. The pass filters ignore db, and a
// kind that matches none of the names falls through to the low-pass.
RefSection refDesign(const QString& kind, double f, double q, double db, double fs)
{
    // The clamp keeps the angle below pi, where the sine and so alpha are still positive. For
    // example, 16 kHz at a rate of 8000 would be 4 pi and becomes 0.98 pi; at 44100 it is about
    // 0.73 pi and stays.
    const double w0 = std::min(2 * kPi * f / fs, 0.98 * kPi);
    const double cs = std::cos(w0), sn = std::sin(w0);
    // Divided by 40, not 20, because A is the square root of the gain: the peak and shelf formulas
    // reach A squared. For 6 dB, A is about 1.41 and the gain about 2.
    const double A = std::pow(10.0, db / 40.0);
    const double alpha = sn / (2 * q);
    double b0, b1, b2, a0, a1, a2;
    if (kind == "peak") {
        // At 0 dB A is 1, the numerator equals the denominator, and the section changes nothing.
        b0 = 1 + alpha * A; b1 = -2 * cs; b2 = 1 - alpha * A;
        a0 = 1 + alpha / A; a1 = -2 * cs; a2 = 1 - alpha / A;
    } else if (kind == "lowshelf") {
        const double t = 2 * std::sqrt(A) * alpha;
        // Gain is A squared at 0 Hz and 1 at the top of the spectrum; the high shelf below mirrors
        // this by flipping the sign of the cosine terms.
        b0 = A * ((A + 1) - (A - 1) * cs + t); b1 = 2 * A * ((A - 1) - (A + 1) * cs);
        b2 = A * ((A + 1) - (A - 1) * cs - t); a0 = (A + 1) + (A - 1) * cs + t;
        a1 = -2 * ((A - 1) + (A + 1) * cs); a2 = (A + 1) + (A - 1) * cs - t;
    } else if (kind == "highshelf") {
        const double t = 2 * std::sqrt(A) * alpha;
        b0 = A * ((A + 1) + (A - 1) * cs + t); b1 = -2 * A * ((A - 1) + (A + 1) * cs);
        b2 = A * ((A + 1) + (A - 1) * cs - t); a0 = (A + 1) - (A - 1) * cs + t;
        a1 = 2 * ((A - 1) - (A + 1) * cs); a2 = (A + 1) - (A - 1) * cs - t;
    } else if (kind == "highpass") {
        // The three b terms add up to zero, which is what removes a steady offset completely.
        b0 = (1 + cs) / 2; b1 = -(1 + cs); b2 = (1 + cs) / 2;
        a0 = 1 + alpha; a1 = -2 * cs; a2 = 1 - alpha;
    } else {
        // The b terms add up to the sum of the a terms, so a steady offset passes at gain 1.
        b0 = (1 - cs) / 2; b1 = 1 - cs; b2 = (1 - cs) / 2;
        a0 = 1 + alpha; a1 = -2 * cs; a2 = 1 - alpha;
    }
    RefSection s;
    s.b0 = b0 / a0; s.b1 = b1 / a0; s.b2 = b2 / a0; s.a1 = a1 / a0; s.a2 = a2 / a0;
    return s;
}

} // namespace

class TestDspChain : public QObject
{
    Q_OBJECT

private slots:
    void disabledIsBitExact()
    {
        // No prepare call here: a switched-off chain has to leave the buffer alone without one.
        DspChain chain;
        DspSettings s;
        s.enabled = false;
        // Each setting from here on would alter the signal if it were applied.
        s.limiter = true;
        s.preamp = 12;
        s.bassBoost = 9;
        s.lowCut = 200;
        s.softClip = true;
        s.swapChannels = true;
        chain.setSettings(s);
        std::vector<float> in = noise(4096, 1, 3.0f); // far outside -1..1
        in[7] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> out = in;
        chain.process(out.data(), 4096);
        // Compared as bytes because a NaN is unequal to itself, so a comparison by value would
        // fail even on an untouched buffer.
        QVERIFY(std::memcmp(in.data(), out.data(), in.size() * sizeof(float)) == 0);
    }

    void defaultsAreTheIdentity()
    {
        DspChain chain;
        chain.prepare(44100);
        chain.setSettings(enabledDefaults());
        std::vector<float> in = noise(20000, 2);
        std::vector<float> out = in;
        // Twenty calls of 1000 frames, so a disturbance at a block boundary would show up too. The
        // pointer moves by 2 * at because it counts floats, not frames.
        for (qint64 at = 0; at < 20000; at += 1000)
            chain.process(out.data() + 2 * at, 1000);
        for (size_t i = 0; i < in.size(); ++i)
            QVERIFY2(std::fabs(out[i] - in[i]) <= 1e-6f, qPrintable(QString::number(i)));
    }

    void mixing_data()
    {
        // Each row carries a function that edits the neutral settings, followed by the left and
        // right values expected for the one input frame.
        QTest::addColumn<std::function<void(DspSettings&)>>("change");
        QTest::addColumn<float>("left");
        QTest::addColumn<float>("right");
        using F = std::function<void(DspSettings&)>;
        // Input frame is (0.6, -0.2): mid 0.2, side 0.4.
        QTest::newRow("width 0 is mono") << F([](DspSettings& s) { s.stereoWidth = 0; }) << 0.2f << 0.2f;
        // Side becomes 0.8, so left is 0.2 + 0.8 and right is 0.2 - 0.8.
        QTest::newRow("width 2 doubles side") << F([](DspSettings& s) { s.stereoWidth = 2; }) << 1.0f << -0.6f;
        // Mid is dropped, leaving plus and minus the side of 0.4.
        QTest::newRow("vocal cut keeps side") << F([](DspSettings& s) { s.vocalCut = true; }) << 0.4f << -0.4f;
        QTest::newRow("crossfeed 1 swaps") << F([](DspSettings& s) { s.crossfeed = 1; }) << -0.2f << 0.6f;
        // Each output is half of either input: 0.5 * 0.6 + 0.5 * -0.2 = 0.2.
        QTest::newRow("crossfeed 0.5 equal") << F([](DspSettings& s) { s.crossfeed = 0.5; }) << 0.2f << 0.2f;
        QTest::newRow("balance 1 silences left") << F([](DspSettings& s) { s.balance = 1; }) << 0.0f << -0.2f;
        QTest::newRow("balance -1 silences right") << F([](DspSettings& s) { s.balance = -1; }) << 0.6f << 0.0f;
        // Balance turns down the side it moves away from and leaves the other as it is: left is
        // 0.6 * (1 - 0.5), right stays at -0.2.
        QTest::newRow("balance 0.5") << F([](DspSettings& s) { s.balance = 0.5; }) << 0.3f << -0.2f;
        QTest::newRow("balance clamped") << F([](DspSettings& s) { s.balance = 7; }) << 0.0f << -0.2f;
        QTest::newRow("mono") << F([](DspSettings& s) { s.mono = true; }) << 0.2f << 0.2f;
        QTest::newRow("swap") << F([](DspSettings& s) { s.swapChannels = true; }) << -0.2f << 0.6f;
        QTest::newRow("invert") << F([](DspSettings& s) { s.invertPolarity = true; }) << -0.6f << 0.2f;
        // 20 * log10(2) is about 6.02 dB, a factor of exactly 2. The left result of 1.2 also shows
        // that nothing clips while the limiter is off.
        QTest::newRow("preamp +6 dB") << F([](DspSettings& s) { s.preamp = 20 * std::log10(2.0); }) << 1.2f << -0.4f;
        // 12 dB is a factor of 10^0.6, about 3.98, so left comes to about 2.39 and right to about
        // -0.80.
        QTest::newRow("preamp clamped to +12 dB") << F([](DspSettings& s) { s.preamp = 40; })
                                                  << float(0.6 * std::pow(10, 0.6)) << float(-0.2 * std::pow(10, 0.6));
        // The doubled left sample of 1.2 is held at 1.0 while the right one keeps its full -0.4,
        // so the limiter must not turn both channels down together.
        QTest::newRow("limiter") << F([](DspSettings& s) { s.preamp = 20 * std::log10(2.0); s.limiter = true; }) << 1.0f << -0.4f;
        QTest::newRow("side gain +6 dB") << F([](DspSettings& s) { s.sideGain = 20 * std::log10(2.0); }) << 1.0f << -0.6f;
        // Mid is halved to 0.1, giving 0.1 + 0.4 and 0.1 - 0.4.
        QTest::newRow("mid gain -6 dB") << F([](DspSettings& s) { s.midGain = -20 * std::log10(2.0); }) << 0.5f << -0.3f;
        QTest::newRow("nan preamp is neutral") << F([](DspSettings& s) { s.preamp = std::nan(""); }) << 0.6f << -0.2f;
        // Infinity falls back to the neutral width and is not treated as a very large one, so the
        // side stays at 0.4.
        QTest::newRow("infinite width is neutral")
            << F([](DspSettings& s) { s.stereoWidth = std::numeric_limits<double>::infinity(); }) << 0.6f << -0.2f;
        QTest::newRow("nan balance is neutral") << F([](DspSettings& s) { s.balance = std::nan(""); }) << 0.6f << -0.2f;
    }

    void mixing()
    {
        QFETCH(std::function<void(DspSettings&)>, change);
        QFETCH(float, left);
        QFETCH(float, right);
        DspChain chain;
        DspSettings s = enabledDefaults();
        change(s);
        chain.setSettings(s);
        std::vector<float> block;
        for (int i = 0; i < 64; ++i) {
            block.push_back(0.6f);
            block.push_back(-0.2f);
        }
        chain.process(block.data(), 64);
        // Samples 126 and 127 are the left and right of frame 63, the last of the block.
        QVERIFY2(std::fabs(block[126] - left) < 1e-5f, qPrintable(QString::number(block[126])));
        QVERIFY2(std::fabs(block[127] - right) < 1e-5f, qPrintable(QString::number(block[127])));
    }

    void saturation_data()
    {
        QTest::addColumn<double>("drive");
        QTest::addColumn<bool>("softClip");
        QTest::addColumn<float>("input");
        QTest::addColumn<float>("expected");
        QTest::newRow("drive 1 keeps full scale") << 1.0 << false << 1.0f << 1.0f;
        // Both drive rows fit tanh(k * x) / tanh(k) with k = 1 + 5 * drive: 6 here, 2 at drive
        // 0.2. Dividing by tanh(k) keeps full scale at 1, and half scale rises to about 0.995.
        QTest::newRow("drive 1 at half") << 1.0 << false << 0.5f << float(std::tanh(3.0) / std::tanh(6.0));
        QTest::newRow("drive 0.2") << 0.2 << false << -0.3f << float(-std::tanh(0.6) / std::tanh(2.0));
        // The same curve with k = 1.15, which is much gentler: 0.5 becomes about 0.635.
        QTest::newRow("soft clip") << 0.0 << true << 0.5f << float(std::tanh(0.575) / std::tanh(1.15));
        QTest::newRow("nan drive is off") << std::nan("") << false << 0.5f << 0.5f;
    }

    void saturation()
    {
        QFETCH(double, drive);
        QFETCH(bool, softClip);
        QFETCH(float, input);
        QFETCH(float, expected);
        DspChain chain;
        DspSettings s = enabledDefaults();
        s.drive = drive;
        s.softClip = softClip;
        chain.setSettings(s);
        // A single frame is enough because the expected value depends on the current sample alone;
        // it also means the curve must apply from the very first frame.
        float frame[2] = {input, input};
        chain.process(frame, 1);
        QVERIFY2(std::fabs(frame[0] - expected) < 2e-6f, qPrintable(QString::number(frame[0], 'g', 9)));
        QCOMPARE(frame[0], frame[1]);
    }

    // The high-pass runs from 20 Hz up when asked for, the low-pass only below
    // 19999 Hz; both are Butterworth sections, -3 dB at their corner.
    void passFilterSwitchPoints_data()
    {
        QTest::addColumn<double>("lowCut");
        QTest::addColumn<bool>("dcBlock");
        QTest::addColumn<double>("highCut");
        QTest::addColumn<double>("highPassCorner"); // 0 = off
        QTest::addColumn<double>("lowPassCorner");  // 0 = off
        QTest::newRow("defaults: neither") << 0.0 << false << 20000.0 << 0.0 << 0.0;
        QTest::newRow("low cut 10 Hz runs at 20 Hz") << 10.0 << false << 20000.0 << 20.0 << 0.0;
        QTest::newRow("dc block alone runs at 20 Hz") << 0.0 << true << 20000.0 << 20.0 << 0.0;
        // With both switches set, the low cut's own 150 Hz is expected, not the 20 Hz of the dc
        // block.
        QTest::newRow("low cut 150 Hz") << 150.0 << true << 20000.0 << 150.0 << 0.0;
        QTest::newRow("low cut clamped to 400 Hz") << 5000.0 << false << 20000.0 << 400.0 << 0.0;
        // This row and the next pin the switch point from both sides, 1 Hz apart.
        QTest::newRow("high cut 19998 Hz is on") << 0.0 << false << 19998.0 << 0.0 << 19998.0;
        QTest::newRow("high cut 19999 Hz is off") << 0.0 << false << 19999.0 << 0.0 << 0.0;
        QTest::newRow("high cut clamped to 2 kHz") << 0.0 << false << 100.0 << 0.0 << 2000.0;
    }

    void passFilterSwitchPoints()
    {
        QFETCH(double, lowCut);
        QFETCH(bool, dcBlock);
        QFETCH(double, highCut);
        QFETCH(double, highPassCorner);
        QFETCH(double, lowPassCorner);
        const double rate = 48000;
        DspSettings s = enabledDefaults();
        s.lowCut = lowCut;
        s.dcBlock = dcBlock;
        s.highCut = highCut;

        // A steady offset survives only without a high-pass.
        DspChain dc;
        dc.prepare(rate);
        dc.setSettings(s);
        // One second of a constant 0.5. Even the 20 Hz high-pass, the slowest to settle here, has
        // decayed far below the tolerance by the last sample, and a low-pass lets the offset
        // through.
        std::vector<float> block(2 * 48000, 0.5f);
        dc.process(block.data(), 48000);
        if (highPassCorner > 0)
            QVERIFY2(std::fabs(block.back()) < 1e-3f, qPrintable(QString::number(block.back())));
        else
            QVERIFY2(std::fabs(block.back() - 0.5f) < 1e-4f, qPrintable(QString::number(block.back())));

        if (highPassCorner > 0) {
            // A fresh chain, so that what the offset left in the filters of the first one cannot
            // colour this measurement.
            DspChain chain;
            chain.prepare(rate);
            chain.setSettings(s);
            // A Butterworth section has a gain of 0.707 at its corner, which is -3.01 dB. No row
            // turns both pass filters on, so the other one adds nothing.
            QVERIFY(std::fabs(measuredGainDb(chain, highPassCorner, rate) + 3.01) < 0.1);
        }
        DspChain top;
        top.prepare(rate);
        top.setSettings(s);
        // With the low-pass off, the tone sits just below the switch point. A filter running there
        // by mistake would cost about 3 dB, far more than the 0.05 dB allowed.
        const double at = lowPassCorner > 0 ? lowPassCorner : 19998.0;
        const double gain = measuredGainDb(top, at, rate);
        if (lowPassCorner > 0)
            QVERIFY2(std::fabs(gain + 3.01) < 0.1, qPrintable(QString::number(gain)));
        else
            QVERIFY2(std::fabs(gain) < 0.05, qPrintable(QString::number(gain)));
    }

    void bandGainAtCentre_data()
    {
        QTest::addColumn<int>("band");
        QTest::addColumn<double>("hz");
        QTest::addColumn<double>("gainDb");
        QTest::addColumn<double>("expectedDb");
        QTest::newRow("31 Hz +6") << 0 << 31.0 << 6.0 << 6.0;
        QTest::newRow("1 kHz +6") << 5 << 1000.0 << 6.0 << 6.0;
        QTest::newRow("1 kHz -6") << 5 << 1000.0 << -6.0 << -6.0;
        QTest::newRow("16 kHz +6") << 9 << 16000.0 << 6.0 << 6.0;
        QTest::newRow("30 dB clamps to 18") << 4 << 500.0 << 30.0 << 18.0;
        QTest::newRow("-40 dB clamps to -18") << 4 << 500.0 << -40.0 << -18.0;
    }

    void bandGainAtCentre()
    {
        QFETCH(int, band);
        QFETCH(double, hz);
        QFETCH(double, gainDb);
        QFETCH(double, expectedDb);
        DspChain chain;
        DspSettings s = enabledDefaults();
        // A full list of ten, so indexing by band stays in range, and the nine flat bands add no
        // gain of their own.
        s.eq = QList<double>(10, 0.0);
        s.eq[band] = gainDb;
        chain.setSettings(s);
        // settings() returns the cleaned values, so the clamp is checked on what is stored as well
        // as on the measured sound. There is no prepare call: the chain's initial rate has to
        // match the 48000 used below.
        QCOMPARE(chain.settings().eq.at(band), expectedDb);
        const double measured = measuredGainDb(chain, hz, 48000);
        QVERIFY2(std::fabs(measured - expectedDb) < 0.05, qPrintable(QString::number(measured)));
    }

    void eqListIsPaddedAndCleaned()
    {
        DspChain chain;
        DspSettings s = enabledDefaults();
        // Too short and partly unusable: the 3 is kept, the NaN and the infinity both become 0
        // (minus infinity is not clamped to -18), and seven zeros are added.
        s.eq = {3.0, std::nan(""), -std::numeric_limits<double>::infinity()};
        chain.setSettings(s);
        QCOMPARE(chain.settings().eq, QList<double>({3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        // Too long: the list is cut from 14 entries to 10.
        s.eq = QList<double>(14, 1.0);
        chain.setSettings(s);
        QCOMPARE(chain.settings().eq.size(), 10);
    }

    void nonFiniteSettingsNeverReachTheFilters()
    {
        const double nan = std::nan("");
        const double inf = std::numeric_limits<double>::infinity();
        DspChain chain;
        // A rate that is not a number falls back to 48000, since the filter designs divide by it.
        chain.prepare(nan);
        QCOMPARE(chain.sampleRate(), 48000.0);
        DspSettings s = enabledDefaults();
        s.preamp = inf;
        s.midGain = -inf;
        s.sideGain = nan;
        s.crossfeed = nan;
        s.drive = inf;
        s.lowCut = nan;
        s.highCut = -inf;
        s.bassBoost = nan;
        s.trebleBoost = inf;
        s.eq = QList<double>(10, nan);
        chain.setSettings(s);
        const DspSettings c = chain.settings();
        for (double v : {c.preamp, c.balance, c.stereoWidth, c.crossfeed, c.midGain, c.sideGain, c.drive,
                         c.lowCut, c.highCut, c.bassBoost, c.trebleBoost})
            QVERIFY(std::isfinite(v));
        // A filter feeds its output back into itself, so one NaN in a coefficient or state would
        // spoil the samples after it; that is why the whole block is examined.
        std::vector<float> block = noise(4096, 3);
        chain.process(block.data(), 4096);
        for (float v : block)
            QVERIFY(std::isfinite(v));
    }

    void rateFloorAndTopBand()
    {
        DspChain chain;
        // Rates below 8000 are raised to 8000.
        chain.prepare(4000);
        QCOMPARE(chain.sampleRate(), 8000.0);
        DspSettings s = enabledDefaults();
        s.eq = QList<double>(10, 0.0);
        s.eq[9] = 12; // 16 kHz lies above Nyquist here: built at 0.98 pi
        chain.setSettings(s);
        // Read before any audio has passed, so the coefficients must be ready once setSettings
        // returns.
        const Biquad& top = chain.eqLeft().at(9);
        const double w0 = 3.078760800517997;
        const double cosW = std::cos(w0);
        // The peak formula written out: b1 is -2 cos(w0) divided by a0 = 1 + alpha / A, with alpha
        // = sin(w0) / (2 * 1.1) and A = 10^(12/40).
        QVERIFY(std::fabs(top.b1 - (-2 * cosW) / (1 + std::sin(w0) / 2.2 / std::pow(10, 12.0 / 40))) < 1e-12);
        std::vector<float> block = noise(8000, 4, 0.5f);
        chain.process(block.data(), 8000);
        for (float v : block)
            QVERIFY(std::isfinite(v) && std::fabs(v) < 8.0f);
    }

    void resetClearsStatesButKeepsCoefficients()
    {
        DspChain chain;
        DspSettings s = enabledDefaults();
        // The low shelf and the high-pass both ring on after the input stops, so without a reset
        // the silence below would come out as a fading tail.
        s.bassBoost = 9;
        s.lowCut = 80;
        chain.setSettings(s);
        std::vector<float> block = noise(2048, 5);
        chain.process(block.data(), 2048);
        chain.reset();
        std::vector<float> silence(2 * 256, 0.0f);
        chain.process(silence.data(), 256);
        // Comparing with 0.0f leaves no tolerance, as Qt's fuzzy comparison is relative: the
        // output has to be exactly zero.
        for (float v : silence)
            QCOMPARE(v, 0.0f);
        QCOMPARE(chain.settings().bassBoost, 9.0);
    }

    // Every filter stage at once against the slow double-precision model.
    void matchesSlowReference_data()
    {
        QTest::addColumn<double>("rate");
        QTest::newRow("44.1 kHz") << 44100.0;
        QTest::newRow("96 kHz") << 96000.0;
    }

    void matchesSlowReference()
    {
        QFETCH(double, rate);
        DspSettings s = enabledDefaults();
        // The values lie inside the limits, so the model can use them as they stand without
        // repeating the clamping. Limiter, drive and soft clip stay off because the model is
        // purely linear.
        s.preamp = -3;
        s.stereoWidth = 1.4;
        s.crossfeed = 0.2;
        s.balance = -0.25;
        s.midGain = 1.5;
        s.sideGain = -2;
        s.lowCut = 45;
        s.highCut = 15000;
        s.bassBoost = 4;
        s.trebleBoost = -5;
        s.eq = {3, -2, 5, 0, -7, 2, 6, -4, 1, 8};
        DspChain chain;
        chain.prepare(rate);
        chain.setSettings(s);

        const qint64 frames = 30000;
        std::vector<float> in = noise(frames, 6, 0.5f);
        std::vector<float> out = in;
        chain.process(out.data(), 10000);
        // The offset counts floats, so 20000 is frame 10000, right where the first call stopped.
        // Splitting the run unevenly checks that filter state carries over between calls.
        chain.process(out.data() + 20000, 20000);

        const double hz[10] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
        // One list for each channel, because every section remembers its own past samples. The
        // sections are linear, so their order affects rounding only.
        std::vector<RefSection> sections[2];
        for (auto& side : sections) {
            side.push_back(refDesign("highpass", 45, 0.707, 0, rate));
            side.push_back(refDesign("lowpass", 15000, 0.707, 0, rate));
            side.push_back(refDesign("lowshelf", 120, 0.8, 4, rate));
            for (int b = 0; b < 10; ++b)
                side.push_back(refDesign("peak", hz[b], 1.1, s.eq[b], rate));
            side.push_back(refDesign("highshelf", 8000, 0.8, -5, rate));
        }
        // Preamp, mid and side gains as plain factors: about 0.708, 1.189 and 0.794.
        const double p = std::pow(10, -3 / 20.0), m = std::pow(10, 1.5 / 20.0), g = std::pow(10, -2 / 20.0);
        double worst = 0;
        for (qint64 i = 0; i < frames; ++i) {
            const double l = in[2 * i], r = in[2 * i + 1];
            const double mid = (l + r) * 0.5 * m, side = (l - r) * 0.5 * 1.4 * g;
            // Mid plus side is left and mid minus side is right. Crossfeed 0.2 mixes 0.8 of a
            // channel with 0.2 of the other, and balance -0.25 leaves the right one at 0.75.
            double y[2] = {(0.8 * (mid + side) + 0.2 * (mid - side)) * p,
                           (0.8 * (mid - side) + 0.2 * (mid + side)) * p * 0.75};
            for (int c = 0; c < 2; ++c) {
                for (RefSection& sec : sections[c])
                    y[c] = sec.run(y[c]);
                // Counted from the first frame with no settling time, so the chain must start from
                // empty filters and apply its gains at full strength at once, without a fade.
                worst = std::max(worst, std::fabs(y[c] - out[2 * i + c]));
            }
        }
        QVERIFY2(worst < 2e-5, qPrintable(QString::number(worst)));
    }
};

// Runs the tests on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestDspChain)
#include "test_dspchain.moc"
