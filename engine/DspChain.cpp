/*
 * Turns a settings record into filter coefficients and runs interleaved stereo float audio through
 * them in place. Settings pass through a clamp before they are stored, and a change of settings or
 * sample rate redesigns all sections from the stored record. The audio loop then only reads the
 * record and the sections, deriving its plain gains once per block. Left and right have separate
 * sections with equal coefficients, because each section carries the history of one channel. The
 * band sections do not exist until the first rebuild, so preparation or new settings must come
 * before processing for the equalizer to act.
 */
#include "DspChain.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMaxW0 = 3.078760800517997; // 0.98 pi: keeps bands near Nyquist stable
constexpr double kBandHz[DspChain::BandCount] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

double clampFinite(double value, double low, double high, double fallback)
{
    // Tested first because std::clamp hands a NaN straight back: its comparisons with both bounds
    // are false.
    if (!std::isfinite(value))
        return fallback;
    return std::clamp(value, low, high);
}

double omega(double frequency, double sampleRate)
{
    // The cap equals 0.49 of the sample rate. At 8000 Hz the 4, 8 and 16 kHz bands therefore all
    // land on 3920 Hz. Past pi the sine turns negative, and so would alpha, which puts the
    // filter's poles outside the unit circle.
    return std::clamp(2.0 * kPi * frequency / sampleRate, 0.0, kMaxW0);
}

void designPeaking(Biquad& section, double frequency, double q, double gainDb, double sampleRate)
{
    // Half the gain in dB, since the boost in the numerator and the cut in the denominator
    // multiply at the centre: +12 dB gives a = 1.995 and a peak of a * a = 3.98. At 0 dB a is 1,
    // both halves are equal and the band leaves the signal as it is. `q` must be above zero here.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = omega(frequency, sampleRate);
    const double cosW = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    section.setCoefficients(1.0 + alpha * a, -2.0 * cosW, 1.0 - alpha * a,
                            1.0 + alpha / a, -2.0 * cosW, 1.0 - alpha / a);
}

void designShelf(Biquad& section, bool low, double frequency, double q, double gainDb, double sampleRate)
{
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = omega(frequency, sampleRate);
    const double cosW = std::cos(w0);
    // 2 * sqrt(A) * alpha, with alpha = sin(w0) / (2Q)
    const double beta = std::sqrt(a) * std::sin(w0) / std::max(q, 0.1);
    if (low) {
        section.setCoefficients(a * ((a + 1) - (a - 1) * cosW + beta),
                                2 * a * ((a - 1) - (a + 1) * cosW),
                                a * ((a + 1) - (a - 1) * cosW - beta),
                                (a + 1) + (a - 1) * cosW + beta,
                                -2 * ((a - 1) + (a + 1) * cosW),
                                (a + 1) + (a - 1) * cosW - beta);
    } else {
        section.setCoefficients(a * ((a + 1) + (a - 1) * cosW + beta),
                                -2 * a * ((a - 1) + (a + 1) * cosW),
                                a * ((a + 1) + (a - 1) * cosW - beta),
                                (a + 1) - (a - 1) * cosW + beta,
                                2 * ((a - 1) - (a + 1) * cosW),
                                (a + 1) - (a - 1) * cosW - beta);
    }
}

void designPass(Biquad& section, bool high, double frequency, double q, double sampleRate)
{
    const double w0 = omega(frequency, sampleRate);
    const double cosW = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * std::max(q, 0.1));
    // The high-pass numerator sums to zero, so a constant offset is removed entirely; the low-pass
    // one cancels at Nyquist and has unit gain at 0 Hz.
    if (high)
        section.setCoefficients((1 + cosW) / 2, -(1 + cosW), (1 + cosW) / 2,
                                1 + alpha, -2 * cosW, 1 - alpha);
    else
        section.setCoefficients((1 - cosW) / 2, 1 - cosW, (1 - cosW) / 2,
                                1 + alpha, -2 * cosW, 1 - alpha);
}

inline float run(Biquad& section, float x)
{
    return static_cast<float>(section.process(x));
}

} // namespace

DspChain::DspChain()
{
    m_settings.eq = QList<double>(BandCount, 0.0);
}

DspSettings DspChain::clamped(const DspSettings& in)
{
    const DspSettings neutral;
    // The copy carries the on/off switches through; the lines below replace only the numeric
    // fields.
    DspSettings s = in;
    s.preamp = clampFinite(in.preamp, -24.0, 12.0, neutral.preamp);
    s.balance = clampFinite(in.balance, -1.0, 1.0, neutral.balance);
    s.stereoWidth = clampFinite(in.stereoWidth, 0.0, 2.0, neutral.stereoWidth);
    s.crossfeed = clampFinite(in.crossfeed, 0.0, 1.0, neutral.crossfeed);
    s.midGain = clampFinite(in.midGain, -24.0, 12.0, neutral.midGain);
    s.sideGain = clampFinite(in.sideGain, -24.0, 12.0, neutral.sideGain);
    s.drive = clampFinite(in.drive, 0.0, 1.0, neutral.drive);
    s.lowCut = clampFinite(in.lowCut, 0.0, 400.0, neutral.lowCut);
    s.highCut = clampFinite(in.highCut, 2000.0, 20000.0, neutral.highCut);
    s.bassBoost = clampFinite(in.bassBoost, -12.0, 12.0, neutral.bassBoost);
    s.trebleBoost = clampFinite(in.trebleBoost, -12.0, 12.0, neutral.trebleBoost);
    s.eq.resize(BandCount, 0.0);
    for (double& gain : s.eq)
        gain = clampFinite(gain, -18.0, 18.0, 0.0);
    return s;
}

void DspChain::prepare(double sampleRate)
{
    // std::max would return a NaN first argument unchanged, and infinity would pass the lower
    // bound.
    if (!std::isfinite(sampleRate))
        sampleRate = 48000.0;
    m_sampleRate = std::max(sampleRate, 8000.0);
    rebuild();
}

void DspChain::setSettings(const DspSettings& settings)
{
    m_settings = clamped(settings);
    rebuild();
}

bool DspChain::highPassActive() const
{
    return m_settings.dcBlock || m_settings.lowCut > 0.0;
}

bool DspChain::lowPassActive() const
{
    // The top of the range, 20000, means no low-pass at all, while 18000 switches it on.
    return m_settings.highCut < 19999.0;
}

void DspChain::rebuild()
{
    // After the first call these sizes no longer change, so the existing sections stay in place
    // with their histories.
    m_eqLeft.resize(BandCount);
    m_eqRight.resize(BandCount);
    m_settings.eq.resize(BandCount, 0.0);
    for (int i = 0; i < BandCount; ++i) {
        designPeaking(m_eqLeft[i], kBandHz[i], 1.1, m_settings.eq[i], m_sampleRate);
        designPeaking(m_eqRight[i], kBandHz[i], 1.1, m_settings.eq[i], m_sampleRate);
    }
    designShelf(m_bassLeft, true, 120.0, 0.8, m_settings.bassBoost, m_sampleRate);
    designShelf(m_bassRight, true, 120.0, 0.8, m_settings.bassBoost, m_sampleRate);
    designShelf(m_trebleLeft, false, 8000.0, 0.8, m_settings.trebleBoost, m_sampleRate);
    designShelf(m_trebleRight, false, 8000.0, 0.8, m_settings.trebleBoost, m_sampleRate);
    // With only the DC block on, lowCut is 0 and the corner is 20 Hz. A lowCut of 5 also gives 20,
    // and 80 gives 80. The pass filters are designed even while inactive, so their coefficients
    // are ready when switched on.
    const double corner = std::max(20.0, m_settings.lowCut);
    designPass(m_highPassLeft, true, corner, 0.707, m_sampleRate);
    designPass(m_highPassRight, true, corner, 0.707, m_sampleRate);
    designPass(m_lowPassLeft, false, m_settings.highCut, 0.707, m_sampleRate);
    designPass(m_lowPassRight, false, m_settings.highCut, 0.707, m_sampleRate);
}

void DspChain::reset()
{
    for (Biquad& section : m_eqLeft)
        section.resetState();
    for (Biquad& section : m_eqRight)
        section.resetState();
    // A filter member added to the class must be listed here too, or its old samples would ring on
    // after a reset.
    for (Biquad* section : {&m_bassLeft, &m_bassRight, &m_trebleLeft, &m_trebleRight,
                            &m_highPassLeft, &m_highPassRight, &m_lowPassLeft, &m_lowPassRight})
        section->resetState();
}

void DspChain::process(float* data, qint64 frames)
{
    const DspSettings& s = m_settings;
    if (!s.enabled || data == nullptr || frames <= 0)
        return;

    const float preamp = static_cast<float>(std::pow(10.0, s.preamp / 20.0));
    const float midGain = static_cast<float>(std::pow(10.0, s.midGain / 20.0));
    const float sideGain = static_cast<float>(std::pow(10.0, s.sideGain / 20.0));
    const float width = static_cast<float>(s.stereoWidth);
    const float feed = static_cast<float>(s.crossfeed);
    const float balance = static_cast<float>(s.balance);
    // Balance only turns the far side down: 0.5 halves the left and keeps the right at 1, and 1.0
    // silences the left.
    const float leftTrim = balance > 0.0f ? 1.0f - balance : 1.0f;
    const float rightTrim = balance < 0.0f ? 1.0f + balance : 1.0f;
    const bool highPass = highPassActive();
    const bool lowPass = lowPassActive();
    const bool drive = s.drive > 0.0;
    const float driveK = static_cast<float>(s.drive * 5.0 + 1.0);
    // Dividing by tanh of the same factor keeps full scale at full scale: with drive 0.5 the
    // factor is 3.5, an input of 1.0 stays 1.0 and 0.5 rises to about 0.94.
    const float driveNorm = std::tanh(driveK);
    const float clipNorm = std::tanh(1.15f);
    const size_t bands = std::min(m_eqLeft.size(), m_eqRight.size());

    for (qint64 f = 0; f < frames; ++f) {
        float* frame = data + 2 * f;
        const float inL = frame[0];
        const float inR = frame[1];

        // For inputs 0.8 and 0.4, mid is 0.6 and side 0.2, and their sum and difference restore
        // the pair. Width 0 leaves 0.6 on both sides, width 2 gives 1.0 and 0.2. Vocal cut drops
        // whatever both channels share.
        const float mid = s.vocalCut ? 0.0f : (inL + inR) * 0.5f * midGain;
        const float side = (inL - inR) * 0.5f * width * sideGain;
        // Crossfeed blends in the opposite channel: 0.25 turns 0.8 and 0.4 into 0.7 and 0.5, 0.5
        // makes both sides equal, and 1.0 exchanges them.
        float left = ((1.0f - feed) * (mid + side) + feed * (mid - side)) * preamp * leftTrim;
        float right = ((1.0f - feed) * (mid - side) + feed * (mid + side)) * preamp * rightTrim;

        if (s.mono) {
            const float both = (left + right) * 0.5f;
            left = both;
            right = both;
        }
        if (highPass) {
            left = run(m_highPassLeft, left);
            right = run(m_highPassRight, right);
        }
        if (lowPass) {
            left = run(m_lowPassLeft, left);
            right = run(m_lowPassRight, right);
        }
        left = run(m_bassLeft, left);
        right = run(m_bassRight, right);
        for (size_t b = 0; b < bands; ++b) {
            left = run(m_eqLeft[b], left);
            right = run(m_eqRight[b], right);
        }
        left = run(m_trebleLeft, left);
        right = run(m_trebleRight, right);

        // Swapping after the filters keeps each section on the same input channel, so its history
        // stays continuous when the switch changes. The balance trim is already applied and moves
        // with its channel.
        if (s.swapChannels)
            std::swap(left, right);
        if (s.invertPolarity) {
            left = -left;
            right = -right;
        }
        if (drive) {
            left = std::tanh(driveK * left) / driveNorm;
            right = std::tanh(driveK * right) / driveNorm;
        }
        // Inputs above full scale can still leave this step above 1, up to 1 / tanh(1.15), about
        // 1.22.
        if (s.softClip) {
            left = std::tanh(1.15f * left) / clipNorm;
            right = std::tanh(1.15f * right) / clipNorm;
        }
        // Last, because the filters and both tanh steps can exceed full scale. It cuts each sample
        // on its own, with no gain carried between samples.
        if (s.limiter) {
            left = std::clamp(left, -1.0f, 1.0f);
            right = std::clamp(right, -1.0f, 1.0f);
        }
        frame[0] = left;
        frame[1] = right;
    }
}
