#pragma once

#include <array>

// The 24-band spectrum of one rendered block, as the level meters show it.
//
// Each band is a Goertzel filter at a centre frequency spaced
// logarithmically from 20 Hz to min(rate / 2 - 50, 20000) Hz, run over the
// mono mix (L + R) / 2 of the block's first 512 frames at most. The mix is
// first raised towards an RMS of 0.2 (gain 1..80, none below an RMS of
// 0.00005) and clamped to -1..1, so quiet music still moves the bars; a
// band's level is sqrt(power) / N * 5, clamped to 0..1.
//
// Made for the audio thread: measure() allocates nothing, takes no lock and
// keeps no state that changes its result (the filter coefficients are cached
// per sample rate). One meter per rendering thread.
class SpectrumMeter
{
public:
    static constexpr int kBands = 24;
    static constexpr int kMaxFrames = 512;

    // Centre frequency of `band` (0..23) in Hz at `sampleRate`.
    static double bandFrequency(int band, int sampleRate);

    // Levels 0..1 of the first min(frames, 512) frames of interleaved stereo
    // `stereo`, written to `levels`. No frames (or a rate below 1) gives
    // zeros.
    void measure(const float* stereo, int frames, int sampleRate, float* levels);

private:
    int m_rate = 0;
    std::array<double, kBands> m_coefficients{};
    std::array<double, kMaxFrames> m_mono{};
};
