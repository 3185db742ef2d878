// The verifier's walk over an Ogg file's pages. The input's pages (those
// that follow one another from its start) get their checksums made right, so
// that mutations of page numbers, flags and serial numbers reach the walk's
// rules rather than its checksum test. The walk must end on any input, and a
// file it calls whole must not be whole with one of its pages taken out or
// doubled: a lost page, or one sent twice, is what it is there to catch. The
// one exception is a page that is a whole stream by itself (first and last
// page at once): without it the file is a whole chain of fewer streams.
#include "FuzzSupport.h"
#include "OggPages.h"

#include <QBuffer>
#include <QList>

namespace {

struct Span {
    qsizetype at = 0;
    qsizetype length = 0;
    quint8 flags = 0;
};

// The pages that follow one another from the start, each given the
// checksum it should have.
QList<Span> repairPages(QByteArray& bytes)
{
    QList<Span> pages;
    for (qsizetype at = 0; at + 27 <= bytes.size() && bytes.mid(at, 4) == "OggS";) {
        bytes[at + 4] = '\0';
        const int segments = quint8(bytes.at(at + 26));
        if (at + 27 + segments > bytes.size())
            break;
        qsizetype length = 27 + segments;
        for (int i = 0; i < segments; ++i)
            length += quint8(bytes.at(at + 27 + i));
        if (at + length > bytes.size())
            break;
        const quint32 crc = oggPageCrc(bytes.mid(at, length));
        for (int i = 0; i < 4; ++i)
            bytes[at + 22 + i] = char((crc >> (8 * i)) & 0xff);
        pages.append({at, length, quint8(bytes.at(at + 5))});
        at += length;
    }
    return pages;
}

OggCheck check(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return checkOggFile(&buffer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<Span> pages = repairPages(bytes);
    const OggCheck whole = check(bytes);
    if (!whole.ogg || !whole.whole || pages.isEmpty())
        return 0;
    // The first and last pages, and a few between chosen by the input.
    QList<qsizetype> chosen{0, pages.size() - 1, pages.size() / 2};
    for (int k = 0; k < 4 && k < int(size); ++k)
        chosen << qsizetype(data[size - 1 - k]) * pages.size() / 256;
    for (const qsizetype index : chosen) {
        const Span& page = pages.at(index);
        if ((page.flags & 0x06) == 0x06)
            continue;
        QByteArray without = bytes;
        without.remove(page.at, page.length);
        const OggCheck dropped = check(without);
        if (dropped.ogg && dropped.whole)
            fuzzFail("whole with a page missing", QString::number(index));
        QByteArray twice = bytes;
        twice.insert(page.at + page.length, bytes.mid(page.at, page.length));
        if (check(twice).whole)
            fuzzFail("whole with a page doubled", QString::number(index));
    }
    return 0;
}
