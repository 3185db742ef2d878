/*
 * Does no decoding: each call returns no samples and a set error text.
 */
#include "LyricDecode.h"

DecodedAudio decodeLyricAudio(const QString& path, int sampleRate, int channels)
{
    Q_UNUSED(path);
    Q_UNUSED(sampleRate);
    Q_UNUSED(channels);
    DecodedAudio audio;
    audio.error = QStringLiteral("audio decoding is not available");
    return audio;
}
