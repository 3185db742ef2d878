#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>

// What the render callback pulls sound from: interleaved stereo 32-bit float
// frames at the output device's rate.
//
// Sources are made on the GUI thread or a preload thread and held by
// std::shared_ptr. The engine reads, seeks and queries the installed source
// only under its own mutex, so one source is never read and sought at once;
// a source needs no lock of its own unless it runs a thread of its own.
// The engine never destroys a source on the audio thread: a source may block
// in its destructor (joining a reader, closing a drive, freeing a large
// buffer).
class AudioSource
{
public:
    virtual ~AudioSource() = default;

    // Writes up to `frames` stereo frames (2 × frames floats) to `out` and
    // returns how many it wrote. 0 means the source has ended or failed.
    virtual qint64 readFrames(float* out, qint64 frames) = 0;
    virtual void seekMs(qint64 ms) = 0;
    virtual qint64 positionMs() const = 0;
    // 0 when the length is unknown.
    virtual qint64 durationMs() const = 0;
    virtual bool isValid() const = 0;
    // Empty when there is no error.
    virtual QString errorString() const = 0;
};

// The source for a local file or an http(s) URL at `sampleRate`: a
// FileStreamSource when the file decoder opens it, else a DecodedSource over
// the whole track decoded by decodeForPlayback (held at its own rate,
// converted as it plays). Never null; check isValid(). The decode can take
// as long as the track is big or the host is slow: the engine calls this
// off its own thread.
// A set `cancel` flag stops a whole-track decode between blocks (the source
// is then invalid, its error "cancelled").
std::shared_ptr<AudioSource> createAudioSource(const QString& path, int sampleRate,
                                               const std::atomic<bool>* cancel = nullptr);
