#pragma once

// Library tracks for the audio CD in the drive, one builder for the window
// and the console, and the disc's per-track lookup line.

#include "Track.h"

#include <discwright.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>

// The bytes of a fixed-size text field of a disc record up to its first NUL,
// never past the field's end: the library NUL-terminates its copies, but a
// record from elsewhere (or a damaged one) may fill a field to the brim.
QByteArray cdFieldBytes(const char* field, std::size_t size);
template <std::size_t N>
QByteArray cdFieldBytes(const char (&field)[N])
{
    return cdFieldBytes(field, N);
}

// The record's track count kept within 0 .. the size of its track table.
int cdTrackCount(const tvn_cd_disc_info& disc);

// Probes the drive (empty text: the first CD drive) into a zero-filled
// record; true when the disc holds at least one audio track. Blocks while
// the drive answers.
bool probeCdDisc(const QString& drive, tvn_cd_disc_info* disc);

// One CD track per entry of the record's track table, in table order: a
// "tvncd://track?track=n[&drive=..][&disc=..]" path, the "cd." info lines
// the engine streams from, and fallbacks for texts the disc lacks ("audio
// cd", "unknown artist"; an empty title field gives "track", a blank one
// "track 07").
QList<Track> cdTracksFromDiscInfo(const tvn_cd_disc_info& disc);

// Probes the drive and builds its tracks; empty when the probe fails.
QList<Track> cdTracksFromDrive(const QString& drive);

// "05. 3:00": the track number in two digits, the whole minutes and the
// seconds in two digits of the track's length (a negative length counts
// as 0).
QString cdLookupTrackLine(const tvn_cd_track_info& track);
