/*
 * Judges whether an Ogg file is structurally whole, without decoding its audio. A check skips
 * leading ID3v2 tags, then pulls pages from the reader, which parses at its own offset and, where
 * the bytes are no page, searches ahead for one whose checksum holds. Per serial number the check
 * keeps the next expected page number and whether the stream ended, and it returns at the first
 * fault. Reader and caller share one device, but the reader seeks before it reads, so only its own
 * offset counts.
 */
#include "OggPages.h"

#include "Bytes.h"
#include "Id3v2Frames.h"

#include <QFile>
#include <QHash>

#include <array>

quint32 oggPageCrc(const QByteArray& page)
{
    // Entry i is the CRC register after byte i alone: for i = 1 seven shifts bring the bit to the
    // top and the eighth leaves 0x04c11db7.
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    quint32 crc = 0;
    for (qsizetype i = 0; i < page.size(); ++i) {
        const quint8 byte = (i >= 22 && i < 26) ? 0 : quint8(page.at(i));
        crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xff];
    }
    return crc;
}

qint64 afterLeadingId3v2Tags(QIODevice* file)
{
    qint64 at = 0;
    // The bound ends the walk on a file of endlessly stacked tags. A tag claiming more than the
    // file holds gives an offset past the end, where checkOggFile finds no "OggS".
    for (int tags = 0; tags < 16; ++tags) {
        if (!file->seek(at))
            break;
        const qint64 size = id3v2TagSize(file->read(10));
        if (size <= 0)
            break;
        at += size;
    }
    return at;
}

OggPageReader::OggPageReader(QIODevice* file, qint64 start, bool bodies)
    : m_file(file), m_at(start), m_bodies(bodies)
{
}

bool OggPageReader::pageAt(qint64 at, OggPage* page, bool* cut)
{
    *cut = false;
    if (!m_file->seek(at))
        return false;
    const QByteArray header = m_file->read(27);
    // Too few bytes for a header count as a cut page only if they could begin one: a file ending
    // in "Og" is cut, one ending in "xy" is not.
    if (header.size() < 27 || !header.startsWith("OggS") || header.at(4) != '\0') {
        *cut = header.size() < 27 && QByteArray("OggS").startsWith(header.left(4));
        return false;
    }
    const int segments = quint8(header.at(26));
    const QByteArray lacing = m_file->read(segments);
    if (lacing.size() < segments) {
        *cut = true;
        return false;
    }
    qint64 bodyLength = 0;
    // The cast matters where char is signed: a lacing value of 255 would otherwise subtract 1.
    for (const char lace : lacing)
        bodyLength += quint8(lace);
    const QByteArray body = m_file->read(bodyLength);
    if (body.size() < bodyLength) {
        *cut = true;
        return false;
    }
    page->offset = at;
    page->length = 27 + segments + bodyLength;
    page->flags = quint8(header.at(5));
    page->granule = qint64(littleEndian64(header, 6));
    page->serial = littleEndian32(header, 14);
    page->sequence = littleEndian32(header, 18);
    // A failed checksum still yields a page, so that the caller can report it; only the search in
    // nextSoundPage rejects such pages.
    page->sound = oggPageCrc(header + lacing + body) == littleEndian32(header, 22);
    page->lacing = lacing;
    page->body = m_bodies ? body : QByteArray();
    return true;
}

qint64 OggPageReader::nextSoundPage(qint64 from)
{
    const qint64 block = 1 << 16;
    const qint64 size = m_file->size();
    // Blocks overlap by 3 bytes so that a marker across their border is found: one at from + 65534
    // shows 2 bytes in the first block and lies whole at index 1 of the next.
    for (qint64 at = from; at + 27 <= size; at += block - 3) {
        if (!m_file->seek(at))
            return -1;
        const QByteArray bytes = m_file->read(block);
        for (qsizetype found = bytes.indexOf("OggS"); found >= 0; found = bytes.indexOf("OggS", found + 1)) {
            OggPage page;
            bool cut = false;
            if (pageAt(at + found, &page, &cut) && page.sound)
                return at + found;
        }
    }
    return -1;
}

OggPageReader::Result OggPageReader::next(OggPage* page)
{
    const qint64 size = m_file->size();
    m_gapBegin = m_gapEnd = m_at;
    if (m_at >= size)
        return End;
    bool cut = false;
    if (pageAt(m_at, page, &cut)) {
        m_at += page->length;
        return Page;
    }
    if (cut) {
        m_gapEnd = size;
        m_at = size;
        return Cut;
    }
    const qint64 found = nextSoundPage(m_at + 1);
    if (found < 0) {
        // Trailing bytes without a sound page become a gap and a plain End, so they are no fault
        // to checkOggFile.
        m_gapEnd = m_at = size;
        return End;
    }
    m_gapEnd = found;
    if (!pageAt(found, page, &cut))
        return Cut; // the file changed under the reader
    m_at = found + page->length;
    return Page;
}

OggCheck checkOggFile(const QString& path, const std::atomic_bool* cancel)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return OggCheck();
    return checkOggFile(&file, cancel);
}

OggCheck checkOggFile(QIODevice* file, const std::atomic_bool* cancel)
{
    OggCheck check;
    const qint64 start = afterLeadingId3v2Tags(file);
    if (!file->seek(start) || file->read(4) != "OggS")
        return check;
    check.ogg = true;
    auto fault = [&check](const char* what) {
        check.whole = false;
        check.fault = QString::fromLatin1(what);
        return check;
    };
    struct Stream {
        quint32 next = 0;
        bool ended = false;
    };
    // The streams of the link being read. Each numbers its pages 0, 1, 2,
    // ...: a number skipped is a page lost, which decoders pass over without
    // a word (they follow the granule positions).
    QHash<quint32, Stream> link;
    bool beginning = true; // only first pages read of this link so far
    auto allEnded = [&link] {
        for (const Stream& stream : link)
            if (!stream.ended)
                return false;
        return true;
    };
    // Checksums are still computed without bodies, which are read but not kept.
    OggPageReader reader(file, start, false);
    for (;;) {
        if (cancel && cancel->load())
            return fault("not checked to the end");
        OggPage page;
        const OggPageReader::Result result = reader.next(&page);
        if (result == OggPageReader::End)
            break;
        if (result == OggPageReader::Cut)
            return fault("the file is cut");
        if (!page.sound)
            return fault("a page fails its checksum");
        if (page.flags & 0x02) {
            // A first page: another stream of the link beginning, or the
            // first stream of the next link of a chain, which may begin only
            // once every stream of this one has ended.
            if (!beginning || (!link.isEmpty() && allEnded())) {
                if (!allEnded())
                    return fault("a stream lacks its last page");
                link.clear();
                beginning = true;
            }
            if (link.contains(page.serial))
                return fault("two streams of a link share a serial number");
            if (link.isEmpty())
                ++check.links;
            link.insert(page.serial, {page.sequence + 1, bool(page.flags & 0x04)});
            continue;
        }
        beginning = false;
        const auto stream = link.find(page.serial);
        if (stream == link.end())
            return fault("a stream lacks its first page");
        if (stream->ended)
            return fault("a page follows the last page of its stream");
        // Gaps the reader passed over are not judged themselves; a page lost in one shows up here,
        // as 7 arriving where 6 was due.
        if (page.sequence != stream->next)
            return fault("a page is missing or out of place");
        stream->next = page.sequence + 1;
        stream->ended = page.flags & 0x04;
    }
    if (link.isEmpty())
        return fault("no page is whole");
    // A file cut exactly between two pages reads as End, not Cut, and is caught by its unended
    // streams.
    if (!allEnded())
        return fault("the file is cut");
    return check;
}
