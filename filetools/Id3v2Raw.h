// ID3v2.3 and 2.4 tags edited frame by frame, in MP3 files (the tag at the
// start) and WAV files (the tag in an "ID3 " chunk). Every frame an edit does
// not touch goes back as the bytes it was: a tag library that reads a tag
// into its own model and renders it anew drops or rewrites what it has no
// place for (v2.3's TRDA and TSIZ, "(17)Rock" genres, a second comment).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

struct Id3v2RawFrame {
    QByteArray id;    // four characters
    QByteArray bytes; // the whole frame as stored, its 10-byte header included
};

struct Id3v2RawTag {
    int version = 0; // 3 or 4
    QByteArray header; // the 10 bytes the tag began with
    QList<Id3v2RawFrame> frames;
};

// The tag's frames from its bytes, which start with its header and hold the
// whole tag. A v2.3 tag unsynchronised as a whole is read back to plain
// bytes; an extended header, padding and a footer are left out. False for
// other versions, a v2.4 tag with the header's unsynchronisation flag, and
// anything that is no ID3v2 header.
bool parseId3v2Tag(const QByteArray& bytes, Id3v2RawTag* tag);

// The bytes a tag occupies by its header (the header, the body and a v2.4
// footer); 0 when `header` is no ID3v2.3 or 2.4 header.
qint64 id3v2TagSize(const QByteArray& header);

// The tag in `size` bytes, its frames followed by zero padding; the size is
// raised to what the frames need. The header keeps version and revision and
// drops the unsynchronisation, extended-header and footer flags, none of
// which the rendered tag has.
QByteArray renderId3v2Tag(const Id3v2RawTag& tag, qint64 size);

// What a file has of an ID3v2 tag that this code edits.
enum class Id3v2Presence { None, Editable, Other };
// `riff`: the file is a WAV, whose tag sits in a chunk. Other covers v2.2
// tags, tags that do not parse, tags that claim more bytes than the file (or
// the chunk) holds, and files that cannot be read. `tag` receives an
// editable tag's frames.
Id3v2Presence id3v2Presence(const QString& path, bool riff, Id3v2RawTag* tag = nullptr);

// Reads the file's tag, lets `edit` change its frames and writes it back:
// in place when it fits the room the old tag had (the rest of the file is
// not touched), else the whole file anew through a temporary file that then
// replaces it, with room to spare for the next edit. False, with the file as
// it was, when there is no editable tag or the file cannot be written.
bool editId3v2InFile(const QString& path, bool riff, const std::function<void(Id3v2RawTag&)>& edit);
