// A native FLAC file decoded whole by the format's reference decoder, for
// the verifier: a FLAC's frames carry their own positions, which a decoder
// that follows them reports as the full length with frames missing, so the
// samples are counted as they come, each frame's position checked against
// the count, and the decoded audio checked against the MD5 signature the
// stream information holds (when the encoder set one).
#pragma once

#include <QString>

#include <atomic>

struct FlacCheck {
    bool flac = false; // a native FLAC stream (behind ID3v2 tags too)
    bool whole = true;
    QString fault; // what is wrong, in a few words, when not whole
};

// `cancel` stops the decoding between two frames (a false verdict).
FlacCheck checkFlacFile(const QString& path, const std::atomic_bool* cancel = nullptr);
