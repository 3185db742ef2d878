/*
 * Builds a whole WAV file in memory, a 44-byte header and then the samples, and returns true only
 * if the file opens and accepts every byte.
 */
#pragma once

#include "DecodedAudio.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>

// Writes decoded audio as a 16-bit PCM WAV file, for tests that go through
// the real decoder.
inline bool writeWav(const QString& path, const DecodedAudio& audio)
{
    const qint64 dataBytes = audio.samples.size() * 2;
    QByteArray bytes;
    bytes.reserve(44 + dataBytes);
    const auto u32 = [&](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        bytes.append(b, 4);
    };
    const auto u16 = [&](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        bytes.append(b, 2);
    };
    bytes.append("RIFF");
    // The RIFF size excludes its own tag and size field: 44 - 8 = 36, plus the data.
    u32(quint32(36 + dataBytes));
    bytes.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(quint16(audio.channels));
    u32(quint32(audio.sampleRate));
    u32(quint32(audio.sampleRate * audio.channels * 2));
    u16(quint16(audio.channels * 2));
    u16(16);
    bytes.append("data");
    u32(quint32(dataBytes));
    // Clamping comes before scaling so loud samples cannot wrap round: 1.5 is written as 32767,
    // -1.5 as -32767.
    for (float s : audio.samples)
        u16(quint16(qint16(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f))));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
