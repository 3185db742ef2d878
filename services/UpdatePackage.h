#pragma once

// The downloaded update package checked before anything is installed from
// it: its length, the archive's structure, every entry's CRC, and whether
// any entry could write outside the extraction folder or over the user's
// settings, library data or caches.

#include <QString>

// Failure texts, each shown after "update download failed: ".
extern const char* const updateZipDamaged; // "update zip is damaged"
extern const char* const updateZipUnsafe;  // "update zip has unsafe entries"
extern const char* const updateZipUnpackFailed;

// Checks the package at `zipPath`. `announcedLength` is the length its
// response announced, or -1 when none was given (the CRCs alone decide).
// With `extractDir` set, the folder is emptied and the package unpacked into
// it (file modes kept, so the program stays executable); on any failure the
// folder is removed again. Refused: a length other than announced, an
// archive that fails its consistency check, an entry whose data does not
// match its CRC (damaged); an entry name that is absolute, has a drive
// letter, a backslash or a ".." segment, an entry that is a link or a
// special file, or a top-level "config", "data" or "cache" (any case) in the
// folder the installation copies from (unsafe). Returns an empty text on
// success, else one of the three failure texts.
QString checkUpdatePackage(const QString& zipPath, qint64 announcedLength, const QString& extractDir = QString());
