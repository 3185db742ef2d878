// ID3v2.3 and 2.4 tags read frame by frame, as stored. The tag editor edits
// tags in this form, and the library reads a tag's lyrics through the same
// reader, so the editor shows what an edit of the lyrics replaces (a tag
// library that reads a tag into its own model reads no frames behind a
// v2.3 extended header, and stops at a frame it cannot parse).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <tpropertymap.h>

namespace TagLib {
class File;
}

struct Id3v2RawFrame {
    QByteArray id;    // four characters
    QByteArray bytes; // the whole frame as stored, its 10-byte header included
};

struct Id3v2RawTag {
    int version = 0; // 3 or 4
    QByteArray header; // the 10 bytes the tag began with
    QList<Id3v2RawFrame> frames;
};

// The bytes an ID3v2 tag (v2.2, 2.3 or 2.4) occupies by its header: the
// header, the body and a v2.4 footer; 0 when `header` (its first 10 bytes)
// is no ID3v2 header or its size is not synchsafe.
qint64 id3v2TagSize(const QByteArray& header);

// The tag's frames from its bytes, which start with its header and hold the
// whole tag. A v2.3 tag unsynchronised as a whole is read back to plain
// bytes; an extended header, padding and a footer are left out. False for
// other versions, a v2.4 tag with the header's unsynchronisation flag, and
// anything that is no ID3v2 header.
bool parseId3v2Tag(const QByteArray& bytes, Id3v2RawTag* tag);

// The properties of the tag's frames that may hold lyrics (USLT frames and
// user text frames), each decoded as the tag library decodes it; a frame it
// cannot parse is left out.
TagLib::PropertyMap id3v2LyricsProperties(const Id3v2RawTag& tag);
// The same from a tag's bytes (an empty map for bytes parseId3v2Tag does not
// take), without copying the frames that cannot hold lyrics.
TagLib::PropertyMap id3v2LyricsProperties(const QByteArray& tagBytes);

// The bytes of the ID3v2 tag a file opened by the tag library holds: an
// MP3's at its start, a WAV's in its "ID3 " or "id3 " chunk; empty without
// one, or when the tag claims more bytes than the file (or chunk) holds.
QByteArray id3v2TagBytes(TagLib::File* file, bool riff);
