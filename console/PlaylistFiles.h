#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The ".m3u8" playlist text: UTF-8, "\n" line ends, a first line "#EXTM3U",
// then one path per line; blank lines and "#" lines are no entries.

// A playlist name as a file base name: trimmed; the characters / \ : * ? " < >
// | become "_"; control characters are removed; a name that a Windows system
// would take for a device (con, prn, aux, nul, com0-9, lpt0-9, with or without
// an extension, any case) gets a leading "_", so the file stays an ordinary
// file wherever the portable folder is carried. Empty when nothing is left.
QString sanitizePlaylistName(const QString& text);

// The path lines of playlist text, trimmed, in order, duplicates kept.
QStringList playlistEntries(const QByteArray& text);

// Reads the path lines of a playlist file. false when the file cannot be
// opened (a missing file included); the list is then empty.
bool readPlaylistFile(const QString& filePath, QStringList* entries);

// Writes a playlist file whole through a save file, so an interrupted or
// failed write leaves the previous file untouched. With `existing` (the
// file's current bytes) the new paths go after them, and the header is only
// written when `existing` is empty.
bool writePlaylistFile(const QString& filePath, const QStringList& paths,
                       const QByteArray& existing = QByteArray());
