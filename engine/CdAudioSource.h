#pragma once

#include "AudioSource.h"
#include "Track.h"

#include <QList>

#include <condition_variable>
#include <mutex>
#include <thread>

struct tvn_cd_audio_stream;

// Streams an audio-CD track from its drive through the CD library: a reader
// thread keeps up to 12 s of 44100 Hz 16-bit frames buffered ahead, and
// readFrames resamples them linearly to the device rate. The track number
// comes from the track's "cd.track: " info line (else its trackNo) and the
// drive from "cd.drive: " (empty = the first drive).
//
// A stalled drive plays silence rather than ending the track; a read or seek
// error ends it at the next readFrames. The destructor joins the reader and
// closes the drive, so it may block for one drive read: the engine never
// destroys a source on the audio thread.
class CdAudioSource : public AudioSource
{
public:
    CdAudioSource(const Track& track, int sampleRate);
    ~CdAudioSource() override;
    CdAudioSource(const CdAudioSource&) = delete;
    CdAudioSource& operator=(const CdAudioSource&) = delete;

    qint64 readFrames(float* out, qint64 frames) override;
    void seekMs(qint64 ms) override;
    qint64 positionMs() const override;
    qint64 durationMs() const override;
    bool isValid() const override;
    QString errorString() const override;

    // True once the reader has buffered the track to its end: from then on
    // reads never wait on the drive. Lets a caller (a test) tell a drive
    // that is merely behind from one that is done.
    bool bufferedToEnd() const;

private:
    void readerLoop();
    qint64 bufferedFrames() const { return m_buffer.size() / 2; }

    tvn_cd_audio_stream* m_stream = nullptr;
    int m_outputRate = 48000;

    // m_mutex guards everything below; the reader holds it except around the
    // library's seek and read calls.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    double m_readPos = 0.0;        // in 44100 Hz frames
    qint64 m_bufferStart = 0;      // frame index of the first buffered frame
    QList<qint16> m_buffer;        // interleaved stereo
    QString m_error;
    int m_lengthFrames = 0;
    bool m_stopRequested = false;
    bool m_readerAtEnd = false;
    bool m_seekPending = false;
    int m_seekTarget = 0;
    // Bumped by every seek, so a read begun before it is thrown away.
    int m_bufferGeneration = 0;

    std::thread m_reader;
};
