// The one playlist module of both front ends: the ".m3u8" text, playlist
// names, writing whole files, and finding the library track an entry names.
#pragma once

#include "Track.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The playlist text: UTF-8, a first line "#EXTM3U", then one path per line,
// each line ended by the platform's line end (LF here, CR LF on Windows).
// Reading trims every line (which also drops a CR), skips blank lines and
// lines that begin with "#"; a leading byte-order mark is ignored.

// An entry of a playlist file and the 0-based line of the file it stands on
// (lines counted at line feeds), so a view that shows only some entries can
// still name the lines it shows.
struct PlaylistEntry
{
    QString path;
    int line = 0;
};

// A playlist name as a file base name: trimmed; the characters / \ : * ? " < >
// | become "_"; control characters are removed; leading dots become "_", so
// no name makes a hidden file that a listing would skip; a name that a
// Windows system would take for a device (con, prn, aux, nul, com0-9,
// lpt0-9, with or without an extension, any case) gets a leading "_", so the
// file stays an ordinary file wherever the portable folder is carried.
// Empty when nothing is left.
QString sanitizePlaylistName(const QString& text);

// The entries of playlist text, in order, duplicates kept.
QList<PlaylistEntry> playlistEntryLines(const QByteArray& text);
// The same, paths only.
QStringList playlistEntries(const QByteArray& text);

// Reads the entries of a playlist file. false when the file cannot be read
// (a missing file included); the list is then empty.
bool readPlaylistFile(const QString& filePath, QList<PlaylistEntry>* entries);
bool readPlaylistFile(const QString& filePath, QStringList* entries);

// The line end written after every line.
QByteArray playlistLineEnd();

// True when a line holding `path` reads back as exactly `path`: not empty,
// no blank at either end, no CR or LF inside, not starting with "#", and
// UTF-8 carries it unchanged. Any other path would come back changed or as
// no entry at all, so the writer never writes it.
bool playlistCanHold(const QString& path);

// The message for paths the writer left out; empty for 0.
QString skippedPlaylistNamesText(int count);

// Writes a playlist file whole through a save file, so an interrupted or
// failed write leaves the previous file untouched. With `existing` (the
// file's current bytes) the new paths go after them, and the header is only
// written when `existing` is empty. Paths that `playlistCanHold` refuses are
// left out and counted in `skipped`.
bool writePlaylistFile(const QString& filePath, const QStringList& paths, const QByteArray& existing = QByteArray(),
                       int* skipped = nullptr);

// The path of playlist `name` (sanitised) + ".m3u8" in `folder`; empty when
// the name sanitises to nothing.
QString playlistFilePath(const QString& folder, const QString& name);

// The first of `base`, "`base` 2", "`base` 3", ... whose ".m3u8" file does not
// exist in `folder`.
QString freePlaylistName(const QString& folder, const QString& base);

// Finds the library track a playlist entry names: the first track, in
// library order, whose path text equals the entry or whose canonical path
// equals the entry's. Both are hashed once, so an entry costs one canonical
// look-up of its own instead of one per library track. Holds a copy of the
// track list; build a new index whenever the library changes.
class LibraryPathIndex
{
public:
    LibraryPathIndex() = default;
    explicit LibraryPathIndex(const QList<Track>& tracks);

    // The position in the track list, -1 when no track matches.
    int indexOf(const QString& entry) const;
    // The matching track; an empty track (id -1) when none matches.
    Track trackFor(const QString& entry) const;
    // The tracks the entries name, in order; entries that name no track, or
    // a track without an id, are dropped; duplicates stay.
    QList<Track> tracksFor(const QStringList& entries) const;

private:
    QList<Track> m_tracks;
    QHash<QString, int> m_byPath;
    QHash<QString, int> m_byCanonical;
};
