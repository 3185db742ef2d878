// Frame-level ID3v2 editing in MP3 and WAV files.
#include "Id3v2Raw.h"

#include "Bytes.h"

#include <QFile>

namespace {

const int kHeaderBytes = 10;
// Room left after the frames when a tag has to grow, so the next edit
// fits in place.
const qint64 kSpareBytes = 1024;

QByteArray synchsafeBytes(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 3; i >= 0; --i) {
        bytes[i] = char(value & 0x7f);
        value >>= 7;
    }
    return bytes;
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
        const quint32 size = littleEndian32(chunkHeader, 4);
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

// Moves everything from `from` to the end of the file on by `by` bytes, the
// file growing by as much: from the last block back, so no byte is read after
// it was written over.
bool moveTail(QFile& file, qint64 from, qint64 by)
{
    const qint64 size = file.size();
    if (!file.resize(size + by))
        return false;
    for (qint64 end = size; end > from;) {
        const qint64 begin = qMax(from, end - (qint64(1) << 20));
        if (!file.seek(begin))
            return false;
        const QByteArray block = file.read(end - begin);
        if (block.size() != end - begin || !file.seek(begin + by) || file.write(block) != block.size())
            return false;
        end = begin;
    }
    return true;
}

} // namespace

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
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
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
        return file.seek(place.offset) && file.write(tagBytes) == tagBytes.size();
    }

    qint64 newSize = qMin<qint64>(needed + kSpareBytes, kHeaderBytes + qint64(maxSize));
    if (riff && (newSize & 1))
        --newSize; // a chunk of even size needs no pad byte
    const QByteArray tagBytes = renderId3v2Tag(place.tag, newSize);
    QByteArray replacement = tagBytes;
    qint64 begin = 0;
    qint64 end = place.room;
    if (riff) {
        replacement = place.chunkId + littleEndian32Bytes(quint32(tagBytes.size())) + tagBytes;
        begin = place.chunk;
        end = place.chunk + 8 + place.room + (place.room & 1);
    }
    const qint64 grown = replacement.size() - (end - begin);
    if (riff) {
        // The RIFF size grows by what the chunk grew, unless the writer of a
        // stream left it unset.
        if (!file.seek(4))
            return false;
        const QByteArray size = file.read(4);
        if (size.size() != 4)
            return false;
        const quint32 riffSize = littleEndian32(size, 0);
        if (riffSize != 0 && riffSize != 0xffffffffu) {
            if (qint64(riffSize) + grown > qint64(0xfffffffeu) || !file.seek(4)
                || file.write(littleEndian32Bytes(quint32(riffSize + grown))) != 4)
                return false;
        }
    }
    return moveTail(file, end, grown) && file.seek(begin) && file.write(replacement) == replacement.size();
}
