#pragma once

#include "Track.h"

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <tpropertymap.h>
#include <tstring.h>

// Reading one local audio file into a Track. Everything here is safe to call
// from several threads at once: the scanner reads files on a thread pool.

// True for the audio suffixes the library lists ("Song.FLAC" included).
bool isSupportedAudioFile(const QString& path);

// A file's size and modification time (milliseconds since 1970 UTC); all
// zero when the file cannot be read.
struct FileStamp
{
    qint64 size = 0;
    qint64 modifiedMs = 0;
};
FileStamp fileStamp(const QString& fullPath);
FileStamp fileStamp(const QFileInfo& info);

// A modification time as local time in ISO form, as QDateTime::toString
// with Qt::ISODate gives it for a local date and time. Safe on many threads
// at once; it follows the time zone as of the last tzset(), which the scan
// and readTrackTags(path, id) call first.
QString localIsoTime(qint64 msecsSinceEpoch);

// A Track for one local file: tags, audio properties, "tag.", "audio." and
// "file." info lines, the completeness verdict and the fallbacks for missing
// tags. A file TagLib cannot open still gives a (incomplete) track.
Track readTrackTags(const QString& path, int id);
// The same, with the file's size and time already at hand (and tzset()
// already called, see localIsoTime).
Track readTrackTags(const QString& path, const FileStamp& stamp, int id);

// How many times readTrackTags has opened a file with TagLib in this
// process; lets tests see that a rescan served everything from the cache.
quint64 tagReadCount();
// How many bytes of files readTrackTags has read in this process (where it
// reads them itself, on Linux): lets tests see that it reads what the tag
// reader needs, not whole files.
quint64 tagBytesRead();

// Artist names in one tag text: ";" and " & " separate like ",", parts are
// simplified and empty ones dropped; a text made only of separators and
// blanks is kept whole as the one name.
QStringList splitArtists(const QString& text);

// The value of the leading digits of the trimmed text, 0 without any.
uint leadingNumber(const QString& text);

// A tag text as a simplified QString.
QString tagString(const TagLib::String& value);

// The first value of the first listed key (upper-cased) that has one.
QString firstTagValue(const TagLib::PropertyMap& map, const QStringList& keys);

// Every lyrics value of the map, unsynced lyrics first, joined by newlines;
// when there is none, the lyrics stored under a description ("LYRICS:" keys).
QString tagLyrics(const TagLib::PropertyMap& map);
