// Tags written and read byte by byte, without a tag library: ID3v2.3 and
// 2.4 tags with exactly the frames a test asks for (frames a library would
// rewrite or drop, such as v2.3's TRDA), ID3v1 tags, and a WAV's "id3 "
// chunk; and the frames of a file's tag as stored, to compare before and
// after an edit.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>

namespace Id3Fixtures {

using Frame = QPair<QByteArray, QByteArray>; // id, content after the frame header

inline QByteArray fourBytes(quint32 a, quint32 b, quint32 c, quint32 d)
{
    QByteArray bytes(4, '\0');
    bytes[0] = char(a);
    bytes[1] = char(b);
    bytes[2] = char(c);
    bytes[3] = char(d);
    return bytes;
}

inline QByteArray bigEndian32(quint32 v) { return fourBytes(v >> 24, v >> 16, v >> 8, v); }

inline QByteArray synchsafe32(quint32 v)
{
    return fourBytes((v >> 21) & 0x7f, (v >> 14) & 0x7f, (v >> 7) & 0x7f, v & 0x7f);
}

inline QByteArray littleEndian32(quint32 v) { return fourBytes(v, v >> 8, v >> 16, v >> 24); }

inline quint32 readLittleEndian32(const QByteArray& b, qsizetype at)
{
    return quint32(quint8(b.at(at))) | quint32(quint8(b.at(at + 1))) << 8 | quint32(quint8(b.at(at + 2))) << 16
           | quint32(quint8(b.at(at + 3))) << 24;
}

// A text frame's content in Latin-1 (encoding 0).
inline QByteArray latin1Text(const QByteArray& text)
{
    return QByteArray(1, '\0') + text;
}

// A text frame's content in UTF-16 with a byte-order mark (encoding 1).
inline QByteArray utf16Text(const QString& text)
{
    QByteArray bytes(1, '\1');
    bytes.append("\xff\xfe", 2);
    for (const QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

// COMM and USLT content: Latin-1, a language, a description, the text.
inline QByteArray languageText(const QByteArray& language, const QByteArray& description, const QByteArray& text)
{
    return QByteArray(1, '\0') + language + description + QByteArray(1, '\0') + text;
}

// A whole tag of `version` (3 or 4) holding the frames in order, no padding.
inline QByteArray tag(int version, const QList<Frame>& frames, int padding = 0)
{
    QByteArray body;
    for (const Frame& frame : frames) {
        body.append(frame.first);
        body.append(version == 4 ? synchsafe32(quint32(frame.second.size())) : bigEndian32(quint32(frame.second.size())));
        body.append(QByteArray(2, '\0'));
        body.append(frame.second);
    }
    body.append(QByteArray(padding, '\0'));
    return QByteArray("ID3") + char(version) + QByteArray(2, '\0') + synchsafe32(quint32(body.size())) + body;
}

// An ID3v1.1 tag.
inline QByteArray id3v1(const QByteArray& title, const QByteArray& artist, const QByteArray& album,
                        const QByteArray& year, const QByteArray& comment, int track, int genre)
{
    auto field = [](const QByteArray& text, int size) { return text.left(size) + QByteArray(size - qMin<qsizetype>(text.size(), size), '\0'); };
    return QByteArray("TAG") + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4)
           + field(comment, 28) + QByteArray(1, '\0') + char(track) + char(genre);
}

// A WAV's bytes with a chunk appended to the RIFF list.
inline QByteArray withChunk(QByteArray wav, const QByteArray& id, const QByteArray& data)
{
    wav.append(id + littleEndian32(quint32(data.size())) + data);
    if (data.size() & 1)
        wav.append('\0');
    wav.replace(4, 4, littleEndian32(quint32(wav.size() - 8)));
    return wav;
}

// The offset of a WAV chunk's data (first of that id), -1 without one.
inline qsizetype chunkData(const QByteArray& wav, const QByteArray& id, quint32* size = nullptr)
{
    for (qsizetype at = 12; at + 8 <= wav.size();) {
        const quint32 length = readLittleEndian32(wav, at + 4);
        if (wav.mid(at, 4).toLower() == id.toLower()) {
            if (size)
                *size = length;
            return at + 8;
        }
        at += 8 + qsizetype(length) + (length & 1);
    }
    return -1;
}

// The tag's version and frames as stored (content without the frame
// header); an empty list when the bytes at `at` hold no ID3v2 tag.
inline QList<Frame> frames(const QByteArray& bytes, qsizetype at = 0, int* version = nullptr)
{
    QList<Frame> result;
    if (bytes.mid(at, 3) != "ID3")
        return result;
    const int v = quint8(bytes.at(at + 3));
    if (version)
        *version = v;
    const quint32 size = quint32(quint8(bytes.at(at + 6))) << 21 | quint32(quint8(bytes.at(at + 7))) << 14
                         | quint32(quint8(bytes.at(at + 8))) << 7 | quint32(quint8(bytes.at(at + 9)));
    const QByteArray body = bytes.mid(at + 10, size);
    for (qsizetype p = 0; p + 10 <= body.size() && body.at(p) != '\0';) {
        const QByteArray s = body.mid(p + 4, 4);
        const quint32 length = v == 4 ? (quint32(quint8(s[0])) << 21 | quint32(quint8(s[1])) << 14
                                         | quint32(quint8(s[2])) << 7 | quint32(quint8(s[3])))
                                      : (quint32(quint8(s[0])) << 24 | quint32(quint8(s[1])) << 16
                                         | quint32(quint8(s[2])) << 8 | quint32(quint8(s[3])));
        result.append({body.mid(p, 4), body.mid(p + 10, length)});
        p += 10 + length;
    }
    return result;
}

// The frames of a file's tag: an MP3's at its start, a WAV's in its chunk.
inline QList<Frame> fileFrames(const QString& path, int* version = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (bytes.startsWith("RIFF")) {
        const qsizetype at = chunkData(bytes, "id3 ");
        return at < 0 ? QList<Frame>() : frames(bytes, at, version);
    }
    return frames(bytes, 0, version);
}

} // namespace Id3Fixtures
