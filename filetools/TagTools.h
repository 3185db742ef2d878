// Writing tags of local audio files through TagLib, filling empty tag fields,
// and the file names the rename tool gives files after their tags.
#pragma once

#include "Track.h"

#include <QString>

// The fields `writeTags` sets. A field left out keeps what the file holds, so
// an editor that writes only what the listener changed never turns a display
// fallback ("unknown artist") or a joined artist list ("a, b") into a tag.
enum TagField {
    TagTitle = 0x01,
    TagArtist = 0x02,
    TagAlbum = 0x04,
    TagAlbumArtist = 0x08,
    TagTrackNumber = 0x10,
    TagDiscNumber = 0x20,
    TagLyrics = 0x40,
    AllTagFields = 0x7f,
};

// The candidates the file tools may act on, in order: not a catalogue or CD
// track, a path that names an existing file, and each file once (two paths
// of one file, through a link for example, count as one).
QList<Track> localFileTracks(const QList<Track>& candidates);

// Sets the chosen fields and saves the file. Title, artist and album through
// the generic tag; the track number (below 1 written as 0); "ALBUMARTIST",
// "DISCNUMBER" (decimal, an empty text below 1) and "LYRICS" through the
// file's property map. Texts go to TagLib as UTF-8, empty ones as they are.
// True when the file was saved, or when no field was chosen (nothing to do);
// false when the file cannot be opened, has no tag, or does not save.
bool writeTags(const QString& path, const QString& title, const QString& artist, const QString& album,
               const QString& albumArtist, int trackNumber, int discNumber, const QString& lyrics,
               int fields = AllTagFields);

// Fills the empty title, artist, album and track number of the file from the
// track (the title from the file name when the track has none); disc, album
// artist and lyrics are never filled. The stand-ins the library shows for
// missing tags (the base name as title or album, "unknown artist") are not
// written: the title then comes from the file name, the others stay empty.
// True only when something was written and the file saved; a file with
// nothing to fill is not saved.
bool fillMissingTagFields(const Track& track);

// The file's complete base name without a leading number and the separators
// after it, simplified: "03 - intro.flac" gives "intro", "07.flac" nothing.
QString titleFromFileName(const QString& path);

// A text as a file name: simplified, every run of \ / : * ? " < > | made one
// "_", blanks made single, trimmed; "untitled" when nothing is left. Dots
// stay ("a." stays "a.").
QString sanitizeFileName(const QString& text);

// The name the rename tool gives the track's file: "NN - " with the track
// number in two digits when it is not 0, then the title (else the title from
// the file name), cleaned by sanitizeFileName, then the file's suffix.
QString fileNameFromTags(const Track& track);

enum class RenameOutcome { Renamed, AlreadyNamed, TargetExists, Failed };

// Renames the track's file to `fileNameFromTags` in its own folder. A file
// already named so, or a name taken by another file, is left alone.
RenameOutcome renameFileFromTags(const Track& track, QString* newPath = nullptr);
