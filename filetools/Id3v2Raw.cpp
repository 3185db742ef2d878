// Frame-level ID3v2 editing in MP3 and WAV files.
#include "Id3v2Raw.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

const int kHeaderBytes = 10;
// Room left after the frames when a tag has to grow, so the next edit
// fits in place.
const qint64 kSpareBytes = 1024;

quint32 bigEndian(const QByteArray& bytes, qsizetype at)
{
    quint32 value = 0;
    for (qsizetype i = at; i < at + 4; ++i)
        value = (value << 8) | quint8(bytes.at(i));
    return value;
}

quint32 littleEndian(const QByteArray& bytes, qsizetype at)
{
    quint32 value = 0;
    for (qsizetype i = at + 3; i >= at; --i)
        value = (value << 8) | quint8(bytes.at(i));
    return value;
}

QByteArray littleEndianBytes(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xff);
    return bytes;
}

// A synchsafe integer (7 bits a byte); false when a byte has its top bit.
bool synchsafe(const QByteArray& bytes, qsizetype at, quint32* value)
{
    quint32 result = 0;
    for (qsizetype i = at; i < at + 4; ++i) {
        const quint8 byte = quint8(bytes.at(i));
        if (byte & 0x80)
            return false;
        result = (result << 7) | byte;
    }
    *value = result;
    return true;
}

QByteArray synchsafeBytes(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 3; i >= 0; --i) {
        bytes[i] = char(value & 0x7f);
        value >>= 7;
    }
    return bytes;
}

bool isFrameId(const QByteArray& bytes, qsizetype at)
{
    if (at + 4 > bytes.size())
        return false;
    for (qsizetype i = at; i < at + 4; ++i) {
        const char c = bytes.at(i);
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// What may follow a frame: another frame, padding or the end of the body.
bool frameMayFollow(const QByteArray& body, qsizetype at)
{
    return at == body.size() || (at < body.size() && body.at(at) == '\0') || isFrameId(body, at);
}

QByteArray withoutUnsynchronisation(const QByteArray& bytes)
{
    QByteArray plain;
    plain.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        plain.append(bytes.at(i));
        if (quint8(bytes.at(i)) == 0xff && i + 1 < bytes.size() && bytes.at(i + 1) == '\0')
            ++i;
    }
    return plain;
}

qint64 framesSize(const Id3v2RawTag& tag)
{
    qint64 size = 0;
    for (const Id3v2RawFrame& frame : tag.frames)
        size += frame.bytes.size();
    return size;
}

// Where a file's tag lies: an MP3's at offset 0; a WAV's as the data of its
// "ID3 " or "id3 " chunk, which the tag may fill up to its end in place.
struct Place {
    Id3v2Presence presence = Id3v2Presence::None;
    qint64 offset = 0;    // the tag's first byte
    qint64 room = 0;      // bytes the tag may fill in place
    qint64 chunk = -1;    // a WAV's chunk header, else -1
    QByteArray chunkId;
    Id3v2RawTag tag;
};

Place locate(QFile& file, bool riff)
{
    Place place;
    const qint64 fileSize = file.size();
    if (!riff) {
        if (!file.seek(0))
            return place;
        const QByteArray header = file.read(kHeaderBytes);
        if (!header.startsWith("ID3"))
            return place;
        place.presence = Id3v2Presence::Other;
        const qint64 size = id3v2TagSize(header);
        if (size <= 0 || size > fileSize || !file.seek(0))
            return place;
        place.room = size;
        if (parseId3v2Tag(file.read(size), &place.tag))
            place.presence = Id3v2Presence::Editable;
        return place;
    }
    if (!file.seek(0))
        return place;
    const QByteArray riffHeader = file.read(12);
    if (riffHeader.size() < 12 || !riffHeader.startsWith("RIFF") || riffHeader.mid(8, 4) != "WAVE")
        return place;
    qint64 offset = 12;
    while (offset + 8 <= fileSize) {
        if (!file.seek(offset))
            return place;
        const QByteArray chunkHeader = file.read(8);
        if (chunkHeader.size() < 8)
            return place;
        const quint32 size = littleEndian(chunkHeader, 4);
        const QByteArray id = chunkHeader.left(4);
        if (id == "ID3 " || id == "id3 ") {
            place.presence = Id3v2Presence::Other;
            if (offset + 8 + qint64(size) > fileSize)
                return place;
            place.chunk = offset;
            place.chunkId = id;
            place.offset = offset + 8;
            place.room = size;
            const QByteArray data = file.read(size);
            if (data.size() == qint64(size) && id3v2TagSize(data.left(kHeaderBytes)) <= qint64(size)
                && parseId3v2Tag(data, &place.tag))
                place.presence = Id3v2Presence::Editable;
            return place;
        }
        offset += 8 + qint64(size) + (size & 1);
    }
    return place;
}

bool copyRange(QFile& from, QIODevice& to, qint64 begin, qint64 end)
{
    if (!from.seek(begin))
        return false;
    qint64 left = end - begin;
    while (left > 0) {
        const QByteArray block = from.read(qMin<qint64>(left, 1 << 20));
        if (block.isEmpty() || to.write(block) != block.size())
            return false;
        left -= block.size();
    }
    return true;
}

} // namespace

qint64 id3v2TagSize(const QByteArray& header)
{
    if (header.size() < kHeaderBytes || !header.startsWith("ID3"))
        return 0;
    const int version = quint8(header.at(3));
    if (version != 3 && version != 4)
        return 0;
    quint32 size = 0;
    if (!synchsafe(header, 6, &size))
        return 0;
    const bool footer = version == 4 && (quint8(header.at(5)) & 0x10);
    return kHeaderBytes + qint64(size) + (footer ? kHeaderBytes : 0);
}

bool parseId3v2Tag(const QByteArray& bytes, Id3v2RawTag* tag)
{
    const qint64 size = id3v2TagSize(bytes.left(kHeaderBytes));
    if (size <= 0 || size > bytes.size())
        return false;
    Id3v2RawTag parsed;
    parsed.header = bytes.left(kHeaderBytes);
    parsed.version = quint8(bytes.at(3));
    const quint8 flags = quint8(bytes.at(5));
    quint32 bodySize = 0;
    synchsafe(bytes, 6, &bodySize);
    QByteArray body = bytes.mid(kHeaderBytes, bodySize);
    if (flags & 0x80) {
        // v2.3 unsynchronises the tag as a whole: read back, it is written
        // plain. A v2.4 tag flags each frame, but readers also take the
        // header's flag for every frame, which a new plain frame would
        // then not survive: such a tag is not edited here.
        if (parsed.version == 4)
            return false;
        body = withoutUnsynchronisation(body);
    }

    qsizetype at = 0;
    if (flags & 0x40) {
        if (body.size() < 4)
            return false;
        if (parsed.version == 3) {
            at = 4 + qsizetype(bigEndian(body, 0));
        } else {
            quint32 extended = 0;
            if (!synchsafe(body, 0, &extended))
                return false;
            at = qsizetype(extended);
        }
        if (at > body.size())
            return false;
    }
    while (at + kHeaderBytes <= body.size() && isFrameId(body, at)) {
        qint64 frameSize = bigEndian(body, at + 4);
        if (parsed.version == 4) {
            // v2.4 sizes are synchsafe, but some writers put plain ones
            // there; the one that lands on what may follow wins.
            quint32 safe = 0;
            if (synchsafe(body, at + 4, &safe)
                && (frameMayFollow(body, at + kHeaderBytes + safe) || !frameMayFollow(body, at + kHeaderBytes + frameSize)))
                frameSize = safe;
        }
        if (at + kHeaderBytes + frameSize > body.size())
            break; // a frame cut short is dropped, as readers do
        parsed.frames.append({body.mid(at, 4), body.mid(at, kHeaderBytes + frameSize)});
        at += kHeaderBytes + frameSize;
    }
    *tag = parsed;
    return true;
}

QByteArray renderId3v2Tag(const Id3v2RawTag& tag, qint64 size)
{
    size = qMax<qint64>(size, kHeaderBytes + framesSize(tag));
    QByteArray bytes;
    bytes.reserve(size);
    bytes.append("ID3");
    bytes.append(char(tag.version));
    bytes.append(tag.header.size() > 4 ? tag.header.at(4) : '\0');
    // Only the experimental flag carries over.
    bytes.append(char(tag.header.size() > 5 ? quint8(tag.header.at(5)) & 0x20 : 0));
    bytes.append(synchsafeBytes(quint32(size - kHeaderBytes)));
    for (const Id3v2RawFrame& frame : tag.frames)
        bytes.append(frame.bytes);
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

Id3v2Presence id3v2Presence(const QString& path, bool riff, Id3v2RawTag* tag)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Id3v2Presence::Other;
    const Place place = locate(file, riff);
    if (tag && place.presence == Id3v2Presence::Editable)
        *tag = place.tag;
    return place.presence;
}

bool editId3v2InFile(const QString& path, bool riff, const std::function<void(Id3v2RawTag&)>& edit)
{
    // A link is followed: the file it names is what changes.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString target = canonical.isEmpty() ? path : canonical;
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    Place place = locate(file, riff);
    if (place.presence != Id3v2Presence::Editable)
        return false;
    edit(place.tag);
    const qint64 needed = kHeaderBytes + framesSize(place.tag);
    const quint32 maxSize = 0xfffffff; // what 28 synchsafe bits hold
    if (needed - kHeaderBytes > qint64(maxSize))
        return false;

    if (needed <= place.room) {
        const QByteArray tagBytes = renderId3v2Tag(place.tag, place.room);
        file.close();
        QFile inPlace(target);
        if (!inPlace.open(QIODevice::ReadWrite) || !inPlace.seek(place.offset))
            return false;
        return inPlace.write(tagBytes) == tagBytes.size() && inPlace.flush();
    }

    qint64 newSize = qMin<qint64>(needed + kSpareBytes, kHeaderBytes + qint64(maxSize));
    if (riff && (newSize & 1))
        --newSize; // a chunk of even size needs no pad byte
    const QByteArray tagBytes = renderId3v2Tag(place.tag, newSize);
    QByteArray replacement = tagBytes;
    qint64 begin = 0;
    qint64 end = place.room;
    if (riff) {
        replacement = place.chunkId + littleEndianBytes(quint32(tagBytes.size())) + tagBytes;
        begin = place.chunk;
        end = place.chunk + 8 + place.room + (place.room & 1);
    }
    QByteArray prefix;
    if (!file.seek(0))
        return false;
    prefix = file.read(begin);
    if (prefix.size() != begin)
        return false;
    if (riff) {
        // The RIFF size grows by what the chunk grew, unless the writer of a
        // stream left it unset.
        const quint32 riffSize = littleEndian(prefix, 4);
        const qint64 grown = qint64(riffSize) + replacement.size() - (end - begin);
        if (riffSize != 0 && riffSize != 0xffffffffu) {
            if (grown > qint64(0xfffffffeu))
                return false;
            prefix.replace(4, 4, littleEndianBytes(quint32(grown)));
        }
    }
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    if (out.write(prefix) != prefix.size() || out.write(replacement) != replacement.size()
        || !copyRange(file, out, end, file.size())) {
        out.cancelWriting();
        return false;
    }
    file.close();
    return out.commit();
}
