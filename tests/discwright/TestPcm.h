#pragma once

#include <QByteArray>

#include <cmath>
#include <cstdint>

// Interleaved stereo 16-bit PCM at 44.1 kHz: a 440 Hz sine on the left and a
// 660 Hz one on the right, at half scale, starting at `firstFrame`.
inline QByteArray generatedPcm(int frames, int firstFrame = 0)
{
    QByteArray pcm(frames * 4, Qt::Uninitialized);
    auto* out = reinterpret_cast<int16_t*>(pcm.data());
    const double step = 2.0 * M_PI / 44100.0;
    for (int i = 0; i < frames; ++i) {
        const double t = double(firstFrame + i);
        out[2 * i] = int16_t(std::lround(16000.0 * std::sin(step * 440.0 * t)));
        out[2 * i + 1] = int16_t(std::lround(16000.0 * std::sin(step * 660.0 * t)));
    }
    return pcm;
}
