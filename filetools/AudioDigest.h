// What a tag edit must not change in a file, as a digest to compare the
// file with its edited copy before the copy may take its place: the audio
// and whatever else the file holds that is not a tag, for every container
// the library lists. A tag library's save that ran out of room, or that
// misread a damaged file, leaves a file whose digest differs.
#pragma once

#include <QByteArray>
#include <QString>

enum class AudioContainer {
    Other, // no digest: an edit cannot be checked
    Mpeg,  // MP3 (MPEG audio behind ID3v2, before APE and ID3v1 tags)
    Riff,  // WAV
    Flac,  // native FLAC
    Ogg,   // Vorbis, Opus, Speex or FLAC in Ogg
    Mp4,   // M4A and MP4
};

// The digest of the file's audio and its other parts a tag save keeps:
// - MP3: the bytes between the ID3v2 tag it starts with and the APE and
//   ID3v1 tags it ends with;
// - WAV: every chunk in order but its ID3v2 and INFO chunks;
// - FLAC: every metadata block but comments, pictures and padding, and the
//   frames;
// - Ogg: every packet of every stream but a comment header, and the granule
//   positions (a save numbers pages anew and may lay the headers out on
//   other pages);
// - MP4: the media data and every box of the movie but user data and
//   metadata, with the chunk offsets counted from the media data they point
//   into (a save that grows the movie before the media data moves it).
// Empty when the file cannot be read or does not hold together: an ID3v2 tag
// or a chunk, block or box claiming more bytes than the file holds, a chunk
// offset outside the media data. A tag written behind such a part would be
// written over the audio, or read as part of it.
QByteArray audioDigest(const QString& path, AudioContainer container);

// True for an MP4 whose metadata is keyed ("mdta" items named in a keys box,
// as written with ffmpeg's "use_metadata_tags"): the tag library reads none
// of it, and its save keeps none of it.
bool hasKeyedMp4Metadata(const QString& path);
