#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// One library entry: a scanned file, a catalogue track or a CD track. Copied
// by value everywhere; `id` is only meaningful until the library changes.
struct Track
{
    int id = -1;
    int discNo = 0;
    int trackNo = 0;
    qint64 durationMs = 0;
    QString album;
    QString albumArtist;
    QString title;
    // A local file path, an http(s) URL or a "tvncd://" URL.
    QString path;
    QStringList artists;
    bool metadataComplete = false;
    // Info lines "key: value" through which the library, the catalogue, the
    // CD tools and the engine pass facts about the track's source.
    QStringList metadata;
    QString coverPath;
    QString releaseDate;
    QString unsyncedLyrics;
    int releaseOrder = 0;
    bool remoteSite = false;
    bool cdTrack = false;

    // Readers of the info lines, so that every subsystem matches a key the
    // same way. Values are trimmed; the first matching line wins.
    // Every "audio alternate: " value (key matched exactly), in order: the
    // other locations the track's audio can be fetched from.
    QStringList audioAlternates() const;
    // The value of the first line whose key matches `key` ("cd.drive: ")
    // ignoring case; empty when there is none.
    QString infoValue(const QString& key) const;
    // A CD track plays from its drive unless its "cd.file: " value is "true"
    // (in any case): a ripped file standing in for the disc.
    bool isCdStream() const;
    // The "cd.track: " value as a decimal number, else `trackNo`.
    int cdTrackNumber() const;
    // The "cd.drive: " value; empty for the first drive.
    QString cdDrive() const;
    // The "remote source: " value (key matched exactly): the catalogue URL a
    // downloaded copy stands in for; empty when the track plays as listed.
    QString remoteSource() const;

    // The artists joined with ", ", else the album artist, else
    // "unknown artist".
    QString artistText() const;
    // Complete metadata, a title and a non-empty display artist: what
    // Last.fm needs to accept the track.
    bool canScrobble() const;
};

Q_DECLARE_METATYPE(Track)

// A group of tracks of one source sharing an album artist (a release order
// for catalogue albums) and an album title.
struct Album
{
    QString key;
    QString title;
    // Exactly one entry: the album artist of the album's first track.
    QStringList albumArtists;
    // Track ids in album order (disc, track number, title).
    QList<int> trackIds;
    bool variousArtists = false;
    QString coverPath;
    // The smallest non-empty release date text of its tracks.
    QString releaseDate;
    int releaseOrder = 0;
    bool hasRemote = false;
    bool hasCd = false;

    // "various artists" when flagged, else the album artists joined with
    // ", ", else "unknown artist".
    QString artistText() const;
};

// formatDuration lives with the core's text helpers; included here because
// every user of a track shows its length.
#include "TextFormat.h"
