#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Test audio generated when the tests run: sines and silence as interleaved
// float samples, WAV files written from them, and compressed files made from
// a WAV with the ffmpeg command line.
namespace AudioFixtures {

// Interleaved samples of `frames` frames. Channel c carries a sine of
// hz * (c + 1), so a swapped or dropped channel shows.
QList<float> sine(qint64 frames, int channels, int sampleRate, double hz = 440.0, double amplitude = 0.5);
QList<float> silence(qint64 frames, int channels);

// Float samples to little-endian signed 16-bit (clamped, rounded), as a CD
// track or a 16-bit WAV holds them; and back (value / 32768).
QByteArray toPcm16(const QList<float>& samples);
QList<float> fromPcm16(const QByteArray& pcm);

enum class WavFormat { Pcm16, Pcm24, Float32 };

// Writes a RIFF/WAVE file. Returns false when the file cannot be written.
bool writeWav(const QString& path, const QList<float>& samples, int channels, int sampleRate,
              WavFormat format = WavFormat::Pcm16);

// True when the ffmpeg command line can be started (asked once per test
// program).
bool ffmpegAvailable();

// Runs `ffmpeg -v error -y -i input <arguments> output`. On failure returns
// false with ffmpeg's message (or why it did not run) in `error`. A run
// ends only when ffmpeg does, or hangs (ChildProcessWait): a busy machine
// that makes it slow does not fail it.
bool runFfmpeg(const QString& input, const QStringList& arguments, const QString& output,
               QString* error = nullptr);

// Encodes a WAV into another container. Known kinds: "flac", "mp3" (LAME,
// with its gapless tag), "mp3-notag" (no Xing/LAME frame), "ogg" (Vorbis),
// "m4a" (AAC in MP4), "aac" (ADTS), "wav". Unknown kinds fail.
bool encode(const QString& wavPath, const QString& kind, const QString& output, QString* error = nullptr);

// The sine of `seconds` written as a 16-bit WAV in `dir` and, unless kind is
// "wav", encoded to `dir/<name>.<ext>`. Returns the path of the encoded file,
// or an empty string with `error` set.
QString makeSineFile(const QString& dir, const QString& name, const QString& kind, double seconds,
                     int sampleRate = 44100, int channels = 2, QString* error = nullptr);

} // namespace AudioFixtures
