#pragma once

#include "Biquad.h"
#include "DspSettings.h"

#include <QtGlobal>

#include <vector>

// The engine's sound-shaping stage: a fixed chain of stereo gain, mixing and
// filter steps driven by one DspSettings record.
//
// Order of a block: mid/side gains, stereo width and vocal cut; crossfeed,
// preamp and balance; mono; high-pass; low-pass; bass shelf (120 Hz); ten
// peaking bands (31 Hz .. 16 kHz); treble shelf (8 kHz); channel swap;
// polarity; drive; soft clip; limiter.
//
// Coefficients are worked out when the settings or the sample rate change,
// never per block. The chain has no lock of its own: the engine calls every
// method under its one mutex, `process` from the audio thread, which is why
// `process` allocates nothing and computes no transcendental function per
// sample except the tanh of drive and soft clip.
class DspChain
{
public:
    static constexpr int BandCount = 10;

    DspChain();

    // Takes the output rate (Hz); anything below 8000, and anything that is
    // not a finite number, is replaced (8000 and 48000 respectively). Filter
    // states are kept.
    void prepare(double sampleRate);
    double sampleRate() const { return m_sampleRate; }

    // Copies the record, clamps every field to its range (a non-finite value
    // becomes the field's neutral default, so no NaN or infinity ever reaches
    // a filter), pads or trims `eq` to ten bands and rebuilds the
    // coefficients. Filter states are kept.
    void setSettings(const DspSettings& settings);
    // The current record as clamped by setSettings.
    DspSettings settings() const { return m_settings; }

    // Zeroes the state of every filter section; coefficients stay.
    void reset();

    // Works in place on `frames` interleaved stereo frames. Does nothing at
    // all while the chain is disabled.
    void process(float* interleavedStereo, qint64 frames);

    // Read-only views of the sections, for tests.
    const std::vector<Biquad>& eqLeft() const { return m_eqLeft; }
    const Biquad& highPassLeft() const { return m_highPassLeft; }
    const Biquad& lowPassLeft() const { return m_lowPassLeft; }
    bool highPassActive() const;
    bool lowPassActive() const;

    // The clamping of setSettings on its own, for callers that want to show
    // what the chain will use.
    static DspSettings clamped(const DspSettings& settings);

private:
    void rebuild();

    double m_sampleRate = 48000.0;
    DspSettings m_settings;
    std::vector<Biquad> m_eqLeft;
    std::vector<Biquad> m_eqRight;
    Biquad m_bassLeft;
    Biquad m_bassRight;
    Biquad m_trebleLeft;
    Biquad m_trebleRight;
    Biquad m_highPassLeft;
    Biquad m_highPassRight;
    Biquad m_lowPassLeft;
    Biquad m_lowPassRight;
};
