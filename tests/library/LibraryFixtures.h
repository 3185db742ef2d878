#pragma once

#include <QByteArray>
#include <QColor>
#include <QMap>
#include <QSize>
#include <QString>
#include <QStringList>

// Small audio and picture files made while the tests run.
namespace fixtures {

// A short 16-bit stereo PCM WAV of silence written from code.
bool writeWav(const QString& path, int milliseconds = 100);

// The same with a RIFF INFO chunk after the audio, as rips to WAV write it:
// four-letter keys ("INAM", "IART", "IPRD", "ITRK", ...) and their texts.
bool writeWavWithInfo(const QString& path, const QList<QPair<QByteArray, QString>>& info, int milliseconds = 100);

// A short file encoded by the ffmpeg command line; the format follows the
// suffix (flac, mp3, ogg, opus, m4a). Returns false when ffmpeg fails.
bool encodeAudio(const QString& path, int milliseconds = 200);

// Replaces the file's tags with these properties (keys as TagLib names them:
// TITLE, ARTIST, ALBUM, ALBUMARTIST, TRACKNUMBER, ...).
bool writeTags(const QString& path, const QMap<QString, QStringList>& properties);

// Image bytes of a plain picture.
QByteArray imageBytes(const QSize& size, const char* format = "PNG", QColor colour = Qt::red);
bool writeImage(const QString& path, const QSize& size, const char* format, QColor colour = Qt::red);

// Adds pictures to an mp3 (APIC frames, in order), flac, ogg, opus or m4a file.
bool embedPictures(const QString& path, const QList<QByteArray>& pictures);

// Copies a file, replacing the target.
bool copyFile(const QString& from, const QString& to);

} // namespace fixtures
