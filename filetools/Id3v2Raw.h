// ID3v2.3 and 2.4 tags edited frame by frame, in MP3 files (the tag at the
// start) and WAV files (the tag in an "ID3 " chunk). Every frame an edit does
// not touch goes back as the bytes it was: a tag library that reads a tag
// into its own model and renders it anew drops or rewrites what it has no
// place for (v2.3's TRDA and TSIZ, "(17)Rock" genres, a second comment).
// The frames are read by the library's reader (Id3v2Frames.h), which the
// library's lyrics go through too.
#pragma once

#include "Id3v2Frames.h"

#include <QByteArray>
#include <QString>

#include <functional>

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

// Reads the file's tag, lets `edit` change its frames and writes it back,
// in the file itself: in the room the old tag had when it fits (the rest of
// the file is not touched), else with the rest of the file moved on to make
// room, and some to spare for the next edit. Meant for a working copy: a
// write that fails half way leaves it half written. False when there is no
// editable tag or the file cannot be written.
bool editId3v2InFile(const QString& path, bool riff, const std::function<void(Id3v2RawTag&)>& edit);
