#pragma once

#include "AudioSource.h"
#include "DecodedAudio.h"
#include "FileDecoder.h"

#include <memory>

// Plays a whole track already decoded into memory. Audio at the output rate
// plays as it is when stereo; any other channel count plays its first
// channel on both sides (a mono track sits in the centre). Audio held at
// another rate (a track kept at its own rate, so that its memory does not
// grow with the output rate) is converted as it plays, the way the file
// decoder converts a streamed file: lengths and seeks in output frames,
// exact. Invalid, with the decoder's error, when the audio is missing or
// failed. A large track is freed on a thread of its own, whichever thread
// lets go of the source.
class DecodedSource : public AudioSource
{
public:
    // `outputRate` 0: the audio's own rate.
    explicit DecodedSource(std::shared_ptr<DecodedAudio> audio, int outputRate = 0);
    ~DecodedSource() override;

    qint64 readFrames(float* out, qint64 frames) override;
    void seekMs(qint64 ms) override;
    qint64 positionMs() const override;
    qint64 durationMs() const override;
    bool isValid() const override;
    QString errorString() const override;

private:
    bool usable() const;
    qint64 totalFrames() const;
    int outputRate() const;

    std::shared_ptr<DecodedAudio> m_audio;
    // Set when the audio's rate differs from the output's.
    std::unique_ptr<FileDecoder> m_converter;
    qint64 m_positionFrames = 0;  // output frames
    QString m_error;
};
