#pragma once

#include <QList>
#include <QString>

#include <memory>

// A whole track in memory: interleaved float samples (frame n, channel c at
// n * channels + c), full scale 1.0. Usually held through a shared pointer.
struct DecodedAudio
{
    // What the samples hold of a memory bound shared with other tracks (a
    // remote track's share of the remote ceiling), given back with the last
    // copy; null for everything else. First, so that it is given back only
    // once the samples are freed.
    std::shared_ptr<const void> memoryShare;
    QList<float> samples;
    int sampleRate = 48000;
    int channels = 2;
    QString error; // empty on success

    // Usable audio: no error, some samples, a positive rate and channel count.
    bool isUsable() const { return error.isEmpty() && !samples.isEmpty() && channels > 0 && sampleRate > 0; }
    qint64 frameCount() const { return channels > 0 ? samples.size() / channels : 0; }
};
