#pragma once

#include <QByteArray>
#include <QString>

// Reads one whole audio-CD track from a drive into memory through the
// discwright library, opening and closing the drive within the call. `drive` is the device (empty: the
// system's first drive); `track` counts from 1. On success `pcm` holds
// 44100 Hz interleaved stereo little-endian 16-bit samples, the whole track.
// On failure returns false with `error` set: "could not read audio cd",
// "cd track not found", "could not read cd track" or the CD library's own
// message.
bool readCdTrackPcm(const QString& drive, int track, QByteArray* pcm, QString* error);
