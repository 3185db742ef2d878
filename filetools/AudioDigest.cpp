#include "AudioDigest.h"

#include "Bytes.h"
#include "Id3v2Frames.h"
#include "OggPages.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QList>

#include <functional>

namespace {

// A hash fed with labelled parts, so that parts of different kinds or
// lengths never run together into the same bytes.
class Digest
{
public:
    explicit Digest(QFile& file) : m_file(file), m_hash(QCryptographicHash::Sha1) {}

    void add(const char* label, const QByteArray& bytes)
    {
        m_hash.addData(QByteArray(label) + ':' + QByteArray::number(bytes.size()) + ':');
        m_hash.addData(bytes);
    }

    void addNumber(const char* label, qint64 value) { add(label, QByteArray::number(value)); }

    // The file's bytes in [begin, end); false when they cannot be read.
    bool addRange(const char* label, qint64 begin, qint64 end)
    {
        if (end < begin || !m_file.seek(begin))
            return false;
        m_hash.addData(QByteArray(label) + ':' + QByteArray::number(end - begin) + ':');
        for (qint64 left = end - begin; left > 0;) {
            const QByteArray block = m_file.read(qMin<qint64>(left, 1 << 20));
            if (block.isEmpty())
                return false;
            m_hash.addData(block);
            left -= block.size();
        }
        return true;
    }

    QByteArray result() const { return m_hash.result(); }

private:
    QFile& m_file;
    QCryptographicHash m_hash;
};

// The size of the ID3v2 tag at the file's start: 0 without one, -1 for one
// whose size cannot be read or runs past the end.
qint64 leadingId3v2(QFile& file)
{
    if (!file.seek(0))
        return -1;
    const QByteArray head = file.read(10);
    if (!head.startsWith("ID3"))
        return 0;
    const qint64 size = id3v2TagSize(head);
    if (size <= 0 || size > file.size())
        return head.size() == 10 && quint8(head.at(3)) >= 2 && quint8(head.at(3)) <= 4 ? -1 : 0;
    return size;
}

bool mpegDigest(QFile& file, Digest& digest)
{
    const qint64 size = file.size();
    const qint64 begin = leadingId3v2(file);
    if (begin < 0)
        return false;
    qint64 end = size;
    if (end - 128 >= begin && file.seek(end - 128) && file.read(3) == "TAG")
        end -= 128;
    if (end - 32 >= begin && file.seek(end - 32)) {
        const QByteArray footer = file.read(32);
        if (footer.size() == 32 && footer.startsWith("APETAGEX")) {
            const qint64 whole =
                qint64(littleEndian32(footer, 12)) + ((littleEndian32(footer, 20) & 0x80000000u) ? 32 : 0);
            if (whole >= 32 && end - whole >= begin)
                end -= whole;
        }
    }
    return digest.addRange("audio", begin, end);
}

bool riffDigest(QFile& file, Digest& digest)
{
    const qint64 size = file.size();
    if (!file.seek(0))
        return false;
    const QByteArray head = file.read(12);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
        return false;
    for (qint64 at = 12; at + 8 <= size;) {
        if (!file.seek(at))
            return false;
        const QByteArray chunk = file.read(8);
        if (chunk.size() < 8)
            return false;
        const quint32 length = littleEndian32(chunk, 4);
        // A chunk running past the end (a cut file, a WAV written as a
        // stream, a tag chunk claiming too much): a chunk written after it
        // would be read as part of it. A chunk whose name is not printable:
        // the tag library stops reading there and writes its tag over what
        // follows.
        if (at + 8 + qint64(length) > size)
            return false;
        for (int i = 0; i < 4; ++i)
            if (quint8(chunk.at(i)) < 32 || quint8(chunk.at(i)) > 127)
                return false;
        const QByteArray id = chunk.left(4);
        bool tagChunk = id == "ID3 " || id == "id3 ";
        if (id == "LIST" && length >= 4)
            tagChunk = file.read(4) == "INFO";
        if (!tagChunk && !digest.addRange(id.constData(), at + 8, at + 8 + qint64(length)))
            return false;
        at += 8 + qint64(length) + (length & 1);
    }
    return true;
}

bool flacDigest(QFile& file, Digest& digest)
{
    const qint64 size = file.size();
    qint64 at = leadingId3v2(file);
    if (at < 0 || !file.seek(at) || file.read(4) != "fLaC")
        return false;
    at += 4;
    for (bool last = false; !last;) {
        if (!file.seek(at))
            return false;
        const QByteArray header = file.read(4);
        if (header.size() < 4)
            return false;
        last = quint8(header.at(0)) & 0x80;
        const int type = quint8(header.at(0)) & 0x7f;
        const qint64 length = qint64(bigEndian(header, 1, 3));
        if (type == 127 || at + 4 + length > size)
            return false;
        // Comments, pictures and padding are what a tag save rewrites.
        if (type != 1 && type != 4 && type != 6 && !digest.addRange(header.left(1).toHex().constData(), at + 4, at + 4 + length))
            return false;
        at += 4 + length;
    }
    qint64 end = size;
    if (end - 128 >= at && file.seek(end - 128) && file.read(3) == "TAG")
        end -= 128;
    return digest.addRange("frames", at, end);
}

// The codec of an Ogg stream by its first packet, and which of its header
// packets is the comment header a tag save rewrites.
enum class OggCodec { Other, Vorbis, Opus, Speex, Flac };

OggCodec oggCodec(const QByteArray& firstPacket)
{
    if (firstPacket.startsWith("\x01vorbis"))
        return OggCodec::Vorbis;
    if (firstPacket.startsWith("OpusHead"))
        return OggCodec::Opus;
    if (firstPacket.startsWith("Speex   "))
        return OggCodec::Speex;
    if (firstPacket.startsWith("\x7f" "FLAC"))
        return OggCodec::Flac;
    return OggCodec::Other;
}

bool isOggComment(OggCodec codec, int index, const QByteArray& packet)
{
    switch (codec) {
    case OggCodec::Vorbis:
    case OggCodec::Opus:
    case OggCodec::Speex:
        return index == 1;
    case OggCodec::Flac:
        // Metadata blocks follow the first packet, each a packet of its
        // own; audio frames begin with their sync code (0xff).
        return index >= 1 && !packet.isEmpty() && quint8(packet.at(0)) != 0xff && (quint8(packet.at(0)) & 0x7f) == 4;
    case OggCodec::Other:
        break;
    }
    return false;
}

// A header packet, which may be the comment header (a first packet tells
// the codec, so it is one too).
bool mayBeHeader(OggCodec codec, int index, const QByteArray& packet)
{
    switch (codec) {
    case OggCodec::Vorbis:
    case OggCodec::Opus:
    case OggCodec::Speex:
        return index <= 1;
    case OggCodec::Flac:
        return index == 0 || (!packet.isEmpty() && quint8(packet.at(0)) != 0xff);
    case OggCodec::Other:
        break;
    }
    return index == 0;
}

const qsizetype kPacketPart = 1 << 22;
const qsizetype kLongestHeader = qsizetype(1) << 28;

bool oggDigest(QFile& file, Digest& digest)
{
    struct Stream {
        OggCodec codec = OggCodec::Other;
        int index = 0;
        QByteArray packet; // the packet being gathered
    };
    QHash<quint32, Stream> streams;
    auto packetDone = [&digest](quint32 serial, Stream& stream) {
        if (stream.index == 0)
            stream.codec = oggCodec(stream.packet);
        if (!isOggComment(stream.codec, stream.index, stream.packet)) {
            digest.addNumber("serial", serial);
            digest.add("packet", stream.packet);
        }
        ++stream.index;
        stream.packet.clear();
    };
    OggPageReader reader(&file, 0, true);
    for (;;) {
        OggPage page;
        const OggPageReader::Result result = reader.next(&page);
        if (reader.gapEnd() > reader.gapBegin() && !digest.addRange("other", reader.gapBegin(), reader.gapEnd()))
            return false;
        if (result != OggPageReader::Page)
            break;
        if (page.flags & 0x02)
            streams[page.serial] = Stream();
        Stream& stream = streams[page.serial];
        qint64 at = 0;
        for (const char lace : page.lacing) {
            const int length = quint8(lace);
            stream.packet.append(page.body.mid(at, length));
            at += length;
            if (length < 255) {
                packetDone(page.serial, stream);
            } else if (stream.packet.size() >= kPacketPart) {
                // A long packet is taken in parts, unless it may be a header
                // (a comment with pictures, say), which is judged whole.
                if (mayBeHeader(stream.codec, stream.index, stream.packet)) {
                    if (stream.packet.size() > kLongestHeader)
                        return false;
                } else {
                    digest.addNumber("serial", page.serial);
                    digest.add("part", stream.packet);
                    stream.packet.clear();
                }
            }
        }
        // Header pages carry 0 and pages where no packet ends -1; the others
        // place the audio in time.
        if (page.granule != 0 && page.granule != -1) {
            digest.addNumber("serial", page.serial);
            digest.addNumber("granule", page.granule);
            digest.addNumber("last", page.flags & 0x04);
        }
    }
    for (auto it = streams.begin(); it != streams.end(); ++it)
        if (!it->packet.isEmpty())
            digest.add("unfinished", it->packet);
    return true;
}

// ---- MP4 -----------------------------------------------------------------

struct Box {
    QByteArray type;
    qint64 offset = 0;
    qint64 header = 8;
    qint64 size = 0; // the whole box
    qint64 content() const { return offset + header; }
    qint64 end() const { return offset + size; }
};

// The boxes in [begin, end); false when one does not fit.
bool readBoxes(QFile& file, qint64 begin, qint64 end, QList<Box>* boxes)
{
    for (qint64 at = begin; at < end;) {
        if (end - at < 8 || !file.seek(at))
            return false;
        const QByteArray head = file.read(16);
        if (head.size() < 8)
            return false;
        Box box;
        box.type = head.mid(4, 4);
        box.offset = at;
        box.size = qint64(bigEndian(head, 0, 4));
        if (box.size == 1) {
            if (head.size() < 16)
                return false;
            box.header = 16;
            const quint64 large = bigEndian(head, 8, 8);
            if (large > quint64(end - at))
                return false;
            box.size = qint64(large);
        } else if (box.size == 0) {
            box.size = end - at; // to the end
        }
        if (box.size < box.header || box.size > end - at)
            return false;
        boxes->append(box);
        at += box.size;
    }
    return true;
}

bool mp4Digest(QFile& file, Digest& digest)
{
    QList<Box> top;
    if (!readBoxes(file, 0, file.size(), &top))
        return false;
    QList<Box> media;
    for (const Box& box : top)
        if (box.type == "mdat")
            media << box;
    // A chunk offset as the media data box it points into and the place
    // there; false for one pointing elsewhere.
    auto addOffset = [&digest, &media](quint64 offset) {
        for (qsizetype i = 0; i < media.size(); ++i) {
            if (offset >= quint64(media.at(i).content()) && offset <= quint64(media.at(i).end())) {
                digest.addNumber("mdat", i);
                digest.addNumber("at", qint64(offset) - media.at(i).content());
                return true;
            }
        }
        return false;
    };
    int depth = 0;
    std::function<bool(const Box&)> addBox = [&](const Box& box) -> bool {
        static const QList<QByteArray> containers{"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                  "dinf", "mvex", "moof", "traf"};
        if (box.type == "udta" || box.type == "meta" || box.type == "free" || box.type == "skip")
            return true;
        if (box.type == "mdat")
            return digest.addRange("mdat", box.content(), box.end());
        if (containers.contains(box.type)) {
            QList<Box> children;
            if (++depth > 16 || !readBoxes(file, box.content(), box.end(), &children))
                return false;
            digest.add("box", box.type);
            for (const Box& child : children)
                if (!addBox(child))
                    return false;
            digest.add("end", box.type);
            --depth;
            return true;
        }
        const bool offsets = box.type == "stco" || box.type == "co64" || box.type == "tfhd";
        if (!offsets)
            return digest.addRange(box.type.constData(), box.content(), box.end());
        if (box.end() - box.content() > qint64(1) << 28 || !file.seek(box.content()))
            return false;
        const QByteArray content = file.read(box.end() - box.content());
        if (content.size() != box.end() - box.content())
            return false;
        if (box.type == "stco" || box.type == "co64") {
            const int width = box.type == "stco" ? 4 : 8;
            if (content.size() < 8)
                return false;
            const quint64 count = bigEndian(content, 4, 4);
            if (quint64(content.size()) < 8 + count * quint64(width))
                return false;
            digest.add(box.type.constData(), content.left(8));
            for (quint64 i = 0; i < count; ++i)
                if (!addOffset(bigEndian(content, qsizetype(8 + i * width), width)))
                    return false;
            return true;
        }
        if (box.type == "tfhd" && content.size() >= 16 && (bigEndian(content, 0, 4) & 0x1)) {
            // A fragment's base data offset.
            digest.add("tfhd", content.left(8) + content.mid(16));
            return addOffset(bigEndian(content, 8, 8));
        }
        digest.add(box.type.constData(), content);
        return true;
    };
    for (const Box& box : top)
        if (!addBox(box))
            return false;
    return true;
}

} // namespace

QByteArray audioDigest(const QString& path, AudioContainer container)
{
    QFile file(path);
    if (container == AudioContainer::Other || !file.open(QIODevice::ReadOnly))
        return QByteArray();
    Digest digest(file);
    bool whole = false;
    switch (container) {
    case AudioContainer::Mpeg:
        whole = mpegDigest(file, digest);
        break;
    case AudioContainer::Riff:
        whole = riffDigest(file, digest);
        break;
    case AudioContainer::Flac:
        whole = flacDigest(file, digest);
        break;
    case AudioContainer::Ogg:
        whole = oggDigest(file, digest);
        break;
    case AudioContainer::Mp4:
        whole = mp4Digest(file, digest);
        break;
    case AudioContainer::Other:
        break;
    }
    return whole ? digest.result() : QByteArray();
}

bool hasKeyedMp4Metadata(const QString& path)
{
    QFile file(path);
    QList<Box> top;
    if (!file.open(QIODevice::ReadOnly) || !readBoxes(file, 0, file.size(), &top))
        return false;
    // A metadata box whose handler is "mdta", in the movie or its user data.
    std::function<bool(const Box&, int)> keyed = [&](const Box& box, int depth) {
        if (box.type == "meta") {
            if (!file.seek(box.content()))
                return false;
            const QByteArray head = file.read(64);
            const qsizetype handler = head.indexOf("hdlr");
            return handler >= 0 && head.mid(handler + 12, 4) == "mdta";
        }
        if (depth > 1 || (box.type != "moov" && box.type != "udta"))
            return false;
        QList<Box> children;
        if (!readBoxes(file, box.content(), box.end(), &children))
            return false;
        for (const Box& child : children)
            if (keyed(child, depth + 1))
                return true;
        return false;
    };
    for (const Box& box : top)
        if (box.type == "moov" && keyed(box, 0))
            return true;
    return false;
}
