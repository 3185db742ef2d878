#pragma once

// The downloaded update package checked before anything is installed from
// it: its length, the archive's structure, every entry's CRC, and whether
// any entry could write outside the extraction folder or over the user's
// settings, library data or caches.

#include <QString>

#include <functional>

// Failure texts, each shown after "update download failed: ".
extern const char* const updateZipDamaged; // "update zip is damaged"
extern const char* const updateZipUnsafe;  // "update zip has unsafe entries"
extern const char* const updateZipUnpackFailed;

// What a package may be. The download stops at `downloadBytes`; the entries'
// declared sizes may add up to `unpackedBytes`, and no entry yields more
// than its declared size; an entry of 1 MiB or more may be at most
// `maxRatio` times larger than its compressed data; the archive may hold at
// most `maxEntries` entries (a real package has hundreds); an entry's name
// may hold at most `maxNameBytes` bytes (UTF-8) and `maxNameDepth` path
// segments (a real package's deepest names have a few hundred bytes in
// twenty segments), and no segment more than `maxNamePartBytes` (what a
// file system takes for one name); on Linux the program entry must hold at least
// `minProgramBytes` and carry its owner's execute bit. Each comfortably
// admits the largest package (the one with the machine-learning tools).
struct UpdatePackageLimits
{
    qint64 downloadBytes = qint64(512) << 20;
    qint64 unpackedBytes = qint64(768) << 20;
    qint64 maxRatio = 100;
    qint64 maxEntries = 10000;
    qint64 maxNameBytes = 1024;
    int maxNameDepth = 64;
    qint64 maxNamePartBytes = 255;
    qint64 minProgramBytes = qint64(64) << 10;
};
UpdatePackageLimits updatePackageLimits();
// Test seam: smaller limits make each refusal quick to reach; a
// default-constructed record restores the defaults.
void setUpdatePackageLimits(const UpdatePackageLimits& limits);

// The program file at the top of what the installation copies ("tavrin").
extern const char* const updateProgramName;

// Refusal texts of the limits, each shown after "update download failed: ".
QString updateZipTooLargeText();  // "update zip is larger than 512 MiB"
QString updateZipUnpacksTooLargeText(); // "update zip would unpack to more than 768 MiB"
QString updateZipTooManyEntriesText(); // "update zip has more than 10000 entries"
QString updateZipLongNameText(); // "update zip has an entry name longer than 1024 bytes"
QString updateZipDeepNameText(); // "update zip has an entry nested deeper than 64 levels"
QString updateZipLongNamePartText(); // "update zip has an entry name with a part longer than 255 bytes"
extern const char* const updateZipRatio;     // "update zip has an entry compressed beyond 100 to 1"
extern const char* const updateZipNoModes;   // "update zip has no unix file modes"
extern const char* const updateZipNoProgram; // "update zip has no program \"tavrin\""
extern const char* const updateZipTinyProgram;
extern const char* const updateZipProgramNotExecutable;

// Called while unpacking with the bytes written so far and the total;
// returning false stops the unpack (it then fails as "could not unpack").
using UpdateUnpackProgress = std::function<bool(qint64 done, qint64 total)>;

// Checks the package at `zipPath`. `announcedLength` is the length its
// response announced, or -1 when none was given (the CRCs alone decide).
// With `extractDir` set, the folder is emptied and the package unpacked into
// it: the program as 0755, every other file with its own mode less group
// and other write (and with owner read and write, so a later update can
// replace it); on any failure the folder is removed again. Refused before
// anything is unpacked: a length other than announced, an archive that
// fails its consistency check (damaged); more entries than the limit, told
// from the archive's end records before libzip reads its directory; an
// entry name longer or deeper than the limits, or with a segment longer
// than a file name may be; an entry name that is
// absolute, has a drive letter, a backslash or a ".."
// segment, an entry that is a link or a special file, or a top-level
// "config", "data" or "cache" (any case) in the folder the installation
// copies from (unsafe); a package beyond the limits above, or (on Linux) one
// without Unix modes or without a runnable program. Found while reading
// (damaged), before more than the entry's declared size is written: an
// entry whose data runs past its declared size, falls short of it or does
// not match its CRC.
// Returns an empty text on success, else the failure text.
QString checkUpdatePackage(const QString& zipPath, qint64 announcedLength, const QString& extractDir = QString(),
                           const UpdateUnpackProgress& progress = {});
