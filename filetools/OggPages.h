// Ogg files read page by page: the verifier's judgement of a file's
// structure (every page there, in order and sound, every stream of every
// link of a chain ended), and the pages' packets for comparing the audio of
// a file before and after a tag edit.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <atomic>

// The CRC of an Ogg page (polynomial 0x04c11db7, not reflected, starting
// at 0), its own checksum field counted as zeros.
quint32 oggPageCrc(const QByteArray& page);

struct OggPage {
    qint64 offset = 0;
    qint64 length = 0; // header, lacing values and body
    quint8 flags = 0;  // 0x01 continued packet, 0x02 first page, 0x04 last page
    qint64 granule = 0;
    quint32 serial = 0;
    quint32 sequence = 0;
    bool sound = false; // its checksum holds
    QByteArray lacing;
    QByteArray body; // only when the reader was asked for bodies
};

// Reads the pages of a file one after another from `start`. Bytes that are
// no page are passed over to the next page whose checksum holds; a page
// cut by the end of the file ends the reading.
class OggPageReader
{
public:
    OggPageReader(QIODevice* file, qint64 start, bool bodies);
    enum Result { Page, End, Cut };
    Result next(OggPage* page);
    // The bytes passed over before the page `next` last gave (or before the
    // end), as [begin, end) in the file; empty when none.
    qint64 gapBegin() const { return m_gapBegin; }
    qint64 gapEnd() const { return m_gapEnd; }

private:
    bool pageAt(qint64 at, OggPage* page, bool* cut);
    qint64 nextSoundPage(qint64 from);

    QIODevice* m_file;
    qint64 m_at;
    const bool m_bodies;
    qint64 m_gapBegin = 0;
    qint64 m_gapEnd = 0;
};

// Where the data after the ID3v2 tags a file starts with begins (0 without
// any): some taggers put one before an Ogg stream, which readers skip.
qint64 afterLeadingId3v2Tags(QIODevice* file);

// The verifier's judgement of an Ogg file (behind leading ID3v2 tags too).
// Each link of a chain is one or more streams that begin together (their
// first pages first); a link is whole when every stream in it numbers its
// pages without a gap, every page's checksum holds and every stream ends
// with its last page before the next link begins. `cancel` ends the walk
// early (a false verdict).
struct OggCheck {
    bool ogg = false;   // the file starts (after its ID3v2 tags) with a page
    bool whole = true;  // false: a page is missing, out of place or unsound,
                        // or a stream or the file was cut
    int links = 0;      // links of the chain seen
    QString fault;      // what is wrong, in a few words, when not whole
};
OggCheck checkOggFile(const QString& path, const std::atomic_bool* cancel = nullptr);
OggCheck checkOggFile(QIODevice* file, const std::atomic_bool* cancel = nullptr);
