// Frame-level ID3v2 reading, shared by the library's lyrics and the editor.
#include "Id3v2Frames.h"

#include <memory>

#include <id3v2framefactory.h>
#include <id3v2header.h>
#include <id3v2tag.h>
#include <tfile.h>

namespace {

const int kHeaderBytes = 10;

quint32 bigEndian(const QByteArray& bytes, qsizetype at)
{
    quint32 value = 0;
    for (qsizetype i = at; i < at + 4; ++i)
        value = (value << 8) | quint8(bytes.at(i));
    return value;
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

quint32 littleEndian(const TagLib::ByteVector& bytes, uint at)
{
    return bytes.toUInt(at, false);
}

} // namespace

qint64 id3v2TagSize(const QByteArray& header)
{
    if (header.size() < kHeaderBytes || !header.startsWith("ID3"))
        return 0;
    const int version = quint8(header.at(3));
    if (version < 2 || version > 4)
        return 0;
    quint32 size = 0;
    if (!synchsafe(header, 6, &size))
        return 0;
    const bool footer = version == 4 && (quint8(header.at(5)) & 0x10);
    return kHeaderBytes + qint64(size) + (footer ? kHeaderBytes : 0);
}

namespace {

// The body of a tag (after its header, read back from a v2.3 tag's
// unsynchronisation) and where its first frame starts; false when `bytes`
// hold no whole ID3v2.3 or 2.4 tag this reader takes.
bool tagBody(const QByteArray& bytes, QByteArray* body, qsizetype* first)
{
    const qint64 size = id3v2TagSize(bytes.left(kHeaderBytes));
    if (size <= 0 || size > bytes.size())
        return false;
    const int version = quint8(bytes.at(3));
    if (version != 3 && version != 4)
        return false;
    const quint8 flags = quint8(bytes.at(5));
    quint32 bodySize = 0;
    synchsafe(bytes, 6, &bodySize);
    // A view of the caller's bytes, not a copy: a tag may hold pictures.
    *body = QByteArray::fromRawData(bytes.constData() + kHeaderBytes, qsizetype(bodySize));
    if (flags & 0x80) {
        // v2.3 unsynchronises the tag as a whole: read back, it is written
        // plain. A v2.4 tag flags each frame, but readers also take the
        // header's flag for every frame, which a new plain frame would
        // then not survive: such a tag is not edited here.
        if (version == 4)
            return false;
        *body = withoutUnsynchronisation(*body);
    }
    qsizetype at = 0;
    if (flags & 0x40) {
        if (body->size() < 4)
            return false;
        if (version == 3) {
            at = 4 + qsizetype(bigEndian(*body, 0));
        } else {
            quint32 extended = 0;
            if (!synchsafe(*body, 0, &extended))
                return false;
            at = qsizetype(extended);
        }
        if (at > body->size())
            return false;
    }
    *first = at;
    return true;
}

// The length of the frame at `at` in the body, its header included; 0 where
// no frame starts or the frame runs past the body (a frame cut short is
// dropped, as readers do, and so is everything after it).
qsizetype frameLength(const QByteArray& body, qsizetype at, int version)
{
    if (at + kHeaderBytes > body.size() || !isFrameId(body, at))
        return 0;
    qint64 frameSize = bigEndian(body, at + 4);
    if (version == 4) {
        // v2.4 sizes are synchsafe, but some writers put plain ones there;
        // the one that lands on what may follow wins.
        quint32 safe = 0;
        if (synchsafe(body, at + 4, &safe)
            && (frameMayFollow(body, at + kHeaderBytes + safe) || !frameMayFollow(body, at + kHeaderBytes + frameSize)))
            frameSize = safe;
    }
    if (at + kHeaderBytes + frameSize > body.size())
        return 0;
    return qsizetype(kHeaderBytes + frameSize);
}

// Each frame of a tag's bytes whose id `wanted` takes (every one when it is
// null), as stored.
bool readFrames(const QByteArray& bytes, Id3v2RawTag* tag, bool (*wanted)(const char* id))
{
    QByteArray body;
    qsizetype at = 0;
    if (!tagBody(bytes, &body, &at))
        return false;
    Id3v2RawTag parsed;
    parsed.header = bytes.left(kHeaderBytes);
    parsed.version = quint8(bytes.at(3));
    for (qsizetype length; (length = frameLength(body, at, parsed.version)) > 0; at += length) {
        if (!wanted || wanted(body.constData() + at))
            parsed.frames.append({QByteArray(body.constData() + at, 4), QByteArray(body.constData() + at, length)});
    }
    *tag = parsed;
    return true;
}

bool mayHoldLyrics(const char* id)
{
    return qstrncmp(id, "USLT", 4) == 0 || qstrncmp(id, "TXXX", 4) == 0;
}

} // namespace

bool parseId3v2Tag(const QByteArray& bytes, Id3v2RawTag* tag)
{
    return readFrames(bytes, tag, nullptr);
}

TagLib::PropertyMap id3v2LyricsProperties(const Id3v2RawTag& tag)
{
    const TagLib::ID3v2::Header header(TagLib::ByteVector(tag.header.constData(), uint(tag.header.size())));
    TagLib::ID3v2::Tag scratch;
    for (const Id3v2RawFrame& frame : tag.frames) {
        if (frame.id != "USLT" && frame.id != "TXXX")
            continue;
        TagLib::ID3v2::Frame* decoded = TagLib::ID3v2::FrameFactory::instance()->createFrame(
            TagLib::ByteVector(frame.bytes.constData(), uint(frame.bytes.size())), &header);
        if (decoded)
            scratch.addFrame(decoded);
    }
    return scratch.properties();
}

QByteArray id3v2TagBytes(TagLib::File* file, bool riff)
{
    const long fileSize = file->length();
    auto read = [file](long at, long length) {
        file->seek(at);
        const TagLib::ByteVector block = file->readBlock(ulong(length));
        return QByteArray(block.data(), qsizetype(block.size()));
    };
    long offset = 0;
    long room = fileSize;
    if (riff) {
        const QByteArray head = read(0, 12);
        if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
            return QByteArray();
        for (offset = 12;; ) {
            if (offset + 8 > fileSize)
                return QByteArray();
            file->seek(offset);
            const TagLib::ByteVector chunk = file->readBlock(8);
            if (chunk.size() < 8)
                return QByteArray();
            const quint32 size = littleEndian(chunk, 4);
            if (chunk.startsWith("ID3 ") || chunk.startsWith("id3 ")) {
                offset += 8;
                room = qint64(size);
                if (offset + room > fileSize)
                    return QByteArray();
                break;
            }
            offset += 8 + long(size) + long(size & 1);
        }
    }
    const qint64 size = id3v2TagSize(read(offset, kHeaderBytes));
    if (size <= 0 || size > room)
        return QByteArray();
    return read(offset, long(size));
}

TagLib::PropertyMap id3v2LyricsProperties(const QByteArray& tagBytes)
{
    // Most tags hold no lyrics: no tag is made to decode none.
    Id3v2RawTag tag;
    if (!readFrames(tagBytes, &tag, mayHoldLyrics) || tag.frames.isEmpty())
        return TagLib::PropertyMap();
    return id3v2LyricsProperties(tag);
}
