// The spectrum meter's Goertzel bands.

#include "SpectrumMeter.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kPi = 3.14159265358979323846;
}

double SpectrumMeter::bandFrequency(int band, int sampleRate)
{
    // The floor of 21 keeps the top band above 20 Hz even at tiny rates; at 8000 Hz the top is
    // 3950, at 48000 it is capped to 20000.
    const double top = std::min(std::max(sampleRate * 0.5 - 50.0, 21.0), 20000.0);
    return 20.0 * std::pow(top / 20.0, double(band) / (kBands - 1));
}

void SpectrumMeter::measure(const float* stereo, int frames, int sampleRate, float* levels)
{
    const int count = std::min(frames, kMaxFrames);
    if (count <= 0 || sampleRate < 1) {
        std::fill_n(levels, kBands, 0.0f);
        return;
    }
    // m_rate starts at 0 and rates below 1 have already returned, so the first measured block
    // fills the table.
    if (sampleRate != m_rate) {
        for (int k = 0; k < kBands; ++k)
            m_coefficients[size_t(k)] = 2.0 * std::cos(2.0 * kPi * bandFrequency(k, sampleRate) / sampleRate);
        m_rate = sampleRate;
    }

    double sumSquares = 0.0;
    for (int i = 0; i < count; ++i) {
        const double m = (double(stereo[2 * i]) + double(stereo[2 * i + 1])) * 0.5;
        m_mono[size_t(i)] = m;
        sumSquares += m * m;
    }
    const double rms = std::sqrt(sumSquares / count);
    // An RMS of 0.01 gives a gain of 20; 0.001 would need 200 and is held to 80.
    const double gain = rms > 0.00005 ? std::clamp(0.2 / rms, 1.0, 80.0) : 1.0;
    for (int i = 0; i < count; ++i)
        m_mono[size_t(i)] = std::clamp(m_mono[size_t(i)] * gain, -1.0, 1.0);

    for (int k = 0; k < kBands; ++k) {
        const double c = m_coefficients[size_t(k)];
        double s1 = 0.0;
        double s2 = 0.0;
        for (int i = 0; i < count; ++i) {
            const double s = m_mono[size_t(i)] + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // Rounding can leave a tiny negative power, which the square root would turn into NaN.
        const double power = std::max(s2 * s2 + s1 * s1 - c * s1 * s2, 0.0);
        // A sine at the band's centre gives sqrt(power) near amplitude * count / 2, so an
        // amplitude of 0.4 already reaches 1.
        levels[k] = float(std::clamp(std::sqrt(power) / count * 5.0, 0.0, 1.0));
    }
}
