// Numbers as file headers store them, read and written in one place: RIFF
// chunk sizes, Ogg page fields and FLAC and MP4 headers.
#pragma once

#include <QByteArray>

inline quint32 littleEndian32(const QByteArray& bytes, qsizetype at)
{
    quint32 value = 0;
    for (qsizetype i = at + 3; i >= at; --i)
        value = (value << 8) | quint8(bytes.at(i));
    return value;
}

inline quint64 littleEndian64(const QByteArray& bytes, qsizetype at)
{
    return quint64(littleEndian32(bytes, at)) | quint64(littleEndian32(bytes, at + 4)) << 32;
}

inline QByteArray littleEndian32Bytes(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xff);
    return bytes;
}

// Big-endian, `count` bytes (up to 8).
inline quint64 bigEndian(const QByteArray& bytes, qsizetype at, int count)
{
    quint64 value = 0;
    for (qsizetype i = at; i < at + count; ++i)
        value = (value << 8) | quint8(bytes.at(i));
    return value;
}
