#pragma once

#include "DecodedAudio.h"

#include <QtMath>

#include <cmath>
#include <random>

// Generated test signals at 16000 Hz stereo, the rate lyric timing decodes at.
namespace synth {

constexpr int kRate = 16000;

inline DecodedAudio silence(qint64 frames, int channels = 2)
{
    DecodedAudio audio;
    audio.sampleRate = kRate;
    audio.channels = channels;
    audio.samples = QList<float>(frames * channels, 0.0f);
    return audio;
}

// Adds a sine to both channels over [fromMs, toMs).
inline void addTone(DecodedAudio& audio, double hz, double amplitude, qint64 fromMs, qint64 toMs)
{
    const qint64 frames = audio.samples.size() / audio.channels;
    const qint64 a = std::max<qint64>(fromMs * kRate / 1000, 0);
    const qint64 b = std::min<qint64>(toMs * kRate / 1000, frames);
    for (qint64 n = a; n < b; ++n) {
        const float v = float(amplitude * std::sin(2.0 * M_PI * hz * double(n) / kRate));
        for (int c = 0; c < audio.channels; ++c)
            audio.samples[n * audio.channels + c] += v;
    }
}

// A sung-vowel-like sound over [fromMs, toMs): a gliding pitch around
// 140..220 Hz with harmonics shaped by two formants, syllable-rate amplitude
// changes and a little breath noise, centred in the stereo image.
inline void addVoice(DecodedAudio& audio, qint64 fromMs, qint64 toMs, double amplitude = 0.3, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const qint64 frames = audio.samples.size() / audio.channels;
    const qint64 a = std::max<qint64>(fromMs * kRate / 1000, 0);
    const qint64 b = std::min<qint64>(toMs * kRate / 1000, frames);
    double phase = 0.0;
    for (qint64 n = a; n < b; ++n) {
        const double t = double(n - a) / kRate;
        const double pitch = 170.0 + 35.0 * std::sin(2.0 * M_PI * 0.9 * t) + 6.0 * std::sin(2.0 * M_PI * 5.5 * t);
        phase += 2.0 * M_PI * pitch / kRate;
        double v = 0.0;
        for (int h = 1; h <= 18; ++h) {
            const double f = pitch * h;
            if (f > 3800)
                break;
            const double formant = std::exp(-std::pow((f - 700.0) / 260.0, 2)) + 0.7 * std::exp(-std::pow((f - 1400.0) / 380.0, 2))
                + 0.15;
            v += formant * std::sin(h * phase) / h;
        }
        const double syllable = 0.55 + 0.45 * std::sin(2.0 * M_PI * 3.2 * t);
        const double edge = std::min({1.0, t / 0.03, double(b - n) / kRate / 0.03});
        const double sample = amplitude * edge * (syllable * v * 0.6 + 0.01 * noise(rng));
        for (int c = 0; c < audio.channels; ++c)
            audio.samples[n * audio.channels + c] += float(sample);
    }
}

} // namespace synth
