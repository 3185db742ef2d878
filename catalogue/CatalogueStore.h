#pragma once

#include "AppSettings.h"
#include "Track.h"

#include <QString>
#include <QStringList>

// Everything the player keeps on disk and in the settings store for the
// catalogue: the download folder and its files, the two cover caches, the
// duration cache, the lookup of a downloaded copy, and the move of the
// downloads when their folder changes.
//
// Downloads are kept per release: the download file of a URL is
//   <download folder>/<release folder>/<file name>
// where the release folder is the first 16 hex digits of the SHA-1 of the
// URL up to its last "/", so "01 intro.mp3" of two releases are two files.
// A URL with a query hashes its query too ("<URL up to its last "/">?<query>"),
// so two URLs that differ only there are two files; a URL without one keeps
// the folder it always had. A release folder is made, with a mark file
// inside, only when a download writes into it.
// The file name is the URL's decoded file name, the name downloads have
// always had, when that name belongs to this URL alone within its folder
// (other spellings of the URL only percent-encode the same characters) and
// a file may carry it whole. When the URL names no file, the name is the
// SHA-1 of the URL and ".audio". Any other URL gets a name of its own,
//   <the readable start of its name>~<16 hex digits of its SHA-1>.<suffix>
// ("a_song~0123456789abcdef.mp3" for ".../a%2fsong.mp3"): an encoded "/" or
// a NUL in the name, bytes that are no UTF-8, a character a file name
// cannot hold (/ : * ? " < > | and control characters, "\" too on
// Windows), "." or "..", a fragment, or a name over 248 bytes. Decoded as
// is, such names were cut or changed, and several URLs shared one file. No
// name taken from a URL may have the shape of the names made so.

// "downloads/location" trimmed, else <app folder>/cache/downloads/orvane;
// clean, not created.
QString orvaneDownloadDirFor(const AppSettings& settings);
// The same, created.
QString orvaneDownloadDir(const AppSettings& settings);
// 16 lower-case hex digits naming the release folder of a URL.
QString orvaneReleaseFolderName(const QString& url);
// The download file of a URL. Only the download folder is created: looking
// a path up leaves no release folder behind.
QString orvaneDownloadPath(const AppSettings& settings, const QString& url);
// Makes the release folder of a download file, with its mark, before a
// download writes into it; false when it cannot be made.
bool prepareOrvaneReleaseFolder(const QString& downloadFile);
// Removes the release folder of a download file, and its mark, when nothing
// else is in it (after a download failed or a copy was deleted) and no
// download is writing into it.
void removeEmptyReleaseFolder(const QString& downloadFile);
// A download writing into the release folder of `downloadFile`, from its
// start to its end. Its temporary file need not show in the folder, so the
// folder may look empty while it runs.
void holdReleaseFolder(const QString& downloadFile);
void releaseReleaseFolder(const QString& downloadFile);
// Where copies of a URL may lie: its download file; when that name is one
// made for an address that is not plain, the name the URL's downloads had
// before (its decoded file name, each run of characters a file name cannot
// hold made one "_"); and, for a URL with a query, the file of that older
// name in the folder it had before the query named the folder (the URL up
// to its last "/"). An older file may be the copy of another URL that gave
// the same name (differing only in the query, or in which of those
// characters it holds): those shared it. New downloads only ever go to the
// download file.
QStringList orvaneDownloadCandidates(const AppSettings& settings, const QString& url);
// The first of the candidates of a URL that exists, empty when none does;
// makes no folder.
QString orvaneExistingDownload(const AppSettings& settings, const QString& url);
// The mark file ".orvane-release" in every release folder the catalogue made.
extern const char* const orvaneReleaseMarkName;

// <app folder>/cache/covers/orvane/full|thumbs/<sha1 of URL>.<suffix|png>
// (the folder is created).
QString orvaneCoverCachePath(const QString& coverUrl);
QString orvaneThumbCachePath(const QString& coverUrl);

// "orvane/duration/" + 40 lower-case hex digits of the SHA-1 of the URL.
QString orvaneDurationKey(const QString& url);
// The cached duration in ms, 0 when none.
qint64 cachedOrvaneDuration(const QString& url);
// Stores a positive duration for a non-empty URL; nothing otherwise.
void saveCachedDuration(const QString& url, qint64 ms);
// The length of an audio file in ms from its header (the file decoder's
// exact length, else the container's duration), without decoding it; 0
// when unknown.
qint64 measureAudioDurationMs(const QString& path);

// The downloaded copy of a catalogue track: the first of the candidates of
// its URL, then of each "audio alternate: " URL, that exists; empty for a
// track that is not remote, has no URL or has no copy.
QString orvaneLocalCopy(const AppSettings& settings, const Track& track);
// A copy of the track playing from `localPath`, with `infoLine` appended to
// its info lines; the track itself when `localPath` is empty.
Track withLocalCopy(const Track& track, const QString& localPath, const QString& infoLine);
// Deletes every candidate file of a track's URL and alternates, and the
// release folders that leaves empty; whether any file was deleted.
bool removeOrvaneDownloads(const AppSettings& settings, const Track& track);

// Moves the catalogue's release folders from `source` into `target`: a
// folder named by 16 lower-case hex digits that carries the mark, or (made
// before folders were marked) that holds no folder and only audio files
// named as the catalogue names them (an audio suffix or ".audio"). Nothing else of the source folder (it
// may be a folder of the user's),
// nothing that would replace a file already there, nothing into itself.
// What cannot move stays where it was. Returns the number of files moved.
int moveDownloadTree(const QString& source, const QString& target);
// Moves the downloads into the download folder of `after` from that of
// `before` and from the two older default folders.
void migrateOrvaneDownloads(const AppSettings& before, const AppSettings& after);

// QDir::cleanPath, separators made "/", lower case: equal keys name the
// same folder on a case-insensitive file system.
QString libraryPathKey(const QString& path);
// Whether a local track's file lies directly in one of `folders` (not in a
// subfolder); false for a catalogue track or an empty path.
bool isInLibraryFolders(const Track& track, const QStringList& folders);
