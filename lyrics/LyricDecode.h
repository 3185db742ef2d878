#pragma once

#include <QList>
#include <QString>

// Whole-track audio as the engine's decoder hands it over: interleaved
// floats, frame n channel c at n * channels + c.
struct DecodedAudio
{
    QList<float> samples;
    int sampleRate = 48000;
    int channels = 2;
    QString error;
};

// Decodes a whole file for lyric timing at the given rate and channel count.
DecodedAudio decodeLyricAudio(const QString& path, int sampleRate, int channels);
