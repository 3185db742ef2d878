#pragma once

#include "TagReader.h"
#include "Track.h"

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>

// The per-file scan cache: one compact JSON value per local file under
// "libraryScanCache/" in the settings store, holding the finished Track with
// the file's size and modification time. A rescan takes a file's track from
// here while both still match and opens the file only otherwise.
//
// Entries are read and written through the SettingsStore; a scanner reads
// them once and keeps them in memory (LibraryScanner).

// "libraryScanCache/" + the lower-case hex SHA-1 of the full path's UTF-8.
QString scanCacheKey(const QString& fullPath);
// The hex digits of that key, the part after the group's name, as the file
// writes them: made without allocating, for a lookup per file.
struct ScanCacheFileKey
{
    char hex[40];
    QByteArrayView view() const { return QByteArrayView(hex, sizeof hex); }
};
ScanCacheFileKey scanCacheFileKey(const QString& fullPath);

// An entry's bytes as SettingsBulkEntry::bytes() gives them, read straight
// from the file's text in the form the store writes them (a few times
// faster over a large library), else through the store.
struct SettingsBulkEntry;
QByteArray scanCacheEntryBytes(const SettingsBulkEntry& entry);

// Fills `track` and returns true when a valid, current entry exists; leaves
// `track` alone and returns false otherwise. Reads the file's cache group:
// for tests and tools, not for a loop over many files.
bool loadCachedTrack(const QString& fullPath, const QFileInfo& info, int id, Track& track);

// Writes or replaces the entry of the file.
void saveCachedTrack(const QFileInfo& info, const Track& track);

// An entry must match the file's FileStamp (TagReader.h).
//
// The halves of a load and a save, for callers that do the JSON work apart
// from the store. cachedTrackData fetches the stored bytes (empty for
// none); the encoder and decoder need no settings store and are thread-safe.
// The decoder reads what the encoder writes in one pass, and any other
// JSON the slow way, with the same result.
QByteArray cachedTrackData(const QString& fullPath);
bool decodeCachedTrack(const QByteArray& data, const QString& fullPath, const FileStamp& stamp, int id,
                       Track& track);
QByteArray encodeCachedTrack(const FileStamp& stamp, const Track& track);
// The slow way alone: any JSON, through QJsonDocument. decodeCachedTrack
// must always give what this gives (the fuzz target compares them).
bool decodeCachedTrackThroughQtJson(const QByteArray& data, const QString& fullPath, const FileStamp& stamp, int id,
                                    Track& track);

// An entry read for what it holds, whatever its file is like now: the
// track (without id and path) and the size and time it was read at. False
// for bytes that are not a JSON object.
bool decodeCachedEntry(const QByteArray& data, FileStamp& stamp, Track& track);
// The full path a decoded entry was read from, as its "file.path: " info
// line names it (the key is a hash of it); empty without that line.
QString cachedEntryPath(const Track& track);
// The same read from an entry's bytes, without decoding the rest; empty when
// the line is not found where the writer writes it.
QString cachedEntryPath(const QByteArray& data);
// And from an entry of the stored group, without decoding its bytes when the
// path is plain ASCII.
QString cachedEntryPath(const SettingsBulkEntry& entry);

// Decodes many entries one after the other, as decodeCachedTrack and
// decodeCachedEntry do, with the texts that repeat from entry to entry (an
// album's name, artists and date, most info lines) given as one shared
// QString each: found by their bytes in the entry before anything is
// decoded, so a repeat costs no allocation and a large library keeps one
// copy of each. Keeps the bytes of the entries it decoded while it lives:
// one per run of neighbouring entries, on one thread.
class ScanCacheDecoder
{
public:
    ScanCacheDecoder();
    ~ScanCacheDecoder();
    bool decode(const QByteArray& data, const QString& fullPath, const FileStamp& stamp, int id, Track& track);
    bool decodeEntry(const QByteArray& data, FileStamp& stamp, Track& track);
    // The same for an entry of the stored group, read straight from the
    // file's text where the store wrote it in its usual form (no copy of the
    // entry made). An entry whose text the caller made (`storage` empty)
    // must outlive the decoder.
    bool decodeStored(const SettingsBulkEntry& entry, const QString& fullPath, const FileStamp& stamp, int id,
                      Track& track);
    bool decodeStoredEntry(const SettingsBulkEntry& entry, FileStamp& stamp, Track& track);

    struct Texts;

private:
    std::unique_ptr<Texts> m_texts;
};
