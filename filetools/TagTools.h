// Writing tags of local audio files through TagLib, filling empty tag fields,
// and the file names the rename tool gives files after their tags.
#pragma once

#include "Track.h"

#include <QString>
#include <QStringList>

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

// Sets the chosen fields, and only them, in every tag the file has, and
// saves it; every other field, frame and item stays as it was (an ID3v2.3 or
// 2.4 tag is edited frame by frame). An empty text removes its field, as
// does a track or disc number below 1; a number replaces the number of a
// "3/12" style field and keeps its total. Lyrics that differ from the
// file's only in what the editor's text box changes (CRLF line ends) are
// not written. An edit of the lyrics replaces the lyrics the library shows
// (`tagLyrics`): lyrics stored under a description are edited in their own
// frame when there are no others, and left alone beside plain ones. An MP3
// or WAV without an ID3v2 tag gets one holding what its ID3v1, APE or INFO
// tag has besides the edit; a WAV's INFO chunk takes the edited title,
// artist, album and track number too.
// The edit is made on a copy beside the file, which takes its place only
// when every write went through (a full disk, a file-size limit), the audio
// is as it was (MP3 and WAV byte for byte, FLAC its frames, Ogg its packets,
// MP4 its media data and sample tables) and every edited field reads back
// through the library's reader; the file keeps its owner, group, mode,
// extended attributes and hard links (its bytes are written back into it
// where a new file could not have them). False leaves the file as it was.
// An MP3 whose ID3v2 tag claims more bytes than the file holds, or a WAV
// with a chunk running past its end (cut, or written as a stream), is not
// edited: its new tag would be written over its audio, or read as part of
// it; nor is a file the listener may not write, nor an MP4 whose tags are
// keyed ("mdta") items, which the tag library would drop. A frame the
// library's reader cannot parse (it stops reading the tag there) is
// dropped from an ID3v2 tag the edit touches.
// True when the file was saved, or when nothing was to be written; false
// when the file cannot be opened, has no tag, does not hold together, or
// does not save, with `error` (when given) saying why in a few lower-case
// words.
bool writeTags(const QString& path, const QString& title, const QString& artist, const QString& album,
               const QString& albumArtist, int trackNumber, int discNumber, const QString& lyrics,
               int fields = AllTagFields, QString* error = nullptr);

// Fills the title, artist, album and track number of the file from the
// track (the title from the file name when the track has none) where none
// of its tags has them (a WAV's INFO chunk counts); disc, album artist and
// lyrics are never filled. The stand-ins the library shows for
// missing tags (the base name as title or album, "unknown artist") are not
// written: the title then comes from the file name, the others stay empty.
// True only when something was written and the file saved; a file with
// nothing to fill is not saved. `error` as for writeTags.
bool fillMissingTagFields(const Track& track, QString* error = nullptr);

// The file's complete base name without a leading number and the separators
// after it, simplified: "03 - intro.flac" gives "intro", "07.flac" nothing.
QString titleFromFileName(const QString& path);

// A text as a file name: simplified, every run of \ / : * ? " < > | made one
// "_", control and invisible format characters (zero-width spaces and
// joiners, direction marks and overrides) removed, blanks made single, trimmed, leading dots
// and blanks removed (a name starting with a dot is hidden, and the library
// skips it); "untitled" when nothing is left. Trailing dots stay ("a." stays
// "a.").
QString sanitizeFileName(const QString& text);

// The name the rename tool gives the track's file: "NN - " with the track
// number in two digits when it is not 0, then the title (else the title from
// the file name), cleaned by sanitizeFileName, then the file's suffix; cut
// to what the file system of the file's folder allows. Empty when no such
// name fits.
QString fileNameFromTags(const Track& track);

enum class RenameOutcome { Renamed, AlreadyNamed, TargetExists, Failed };

// Renames the track's file to `fileNameFromTags` in its own folder. A file
// already named so, or a name taken by another file, is left alone. For a
// file not renamed, `error` says why in a few lower-case words.
RenameOutcome renameFileFromTags(const Track& track, QString* newPath = nullptr, QString* error = nullptr);

// The rename over a selection: the files renamed, and each file that could
// not be as "<name>: <why>" (a file already named right is neither).
struct RenameReport {
    int renamed = 0;
    QStringList failures;
    // "renamed 1 file" or "renamed %1 files", followed, when files could
    // not be renamed, by an empty line, "could not rename 1 file:" or
    // "could not rename %1 files:" and the failures, one a line.
    QString text() const;
};
RenameReport renameTrackFiles(const QList<Track>& tracks);
