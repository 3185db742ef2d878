#pragma once

#include "AudioSource.h"
#include "DecodedAudio.h"

#include <memory>

// Plays a whole track already decoded into memory. Stereo audio plays as it
// is; any other channel count plays its first channel on both sides (a mono
// track sits in the centre). Invalid, with the decoder's error, when the
// audio is missing or failed.
class DecodedSource : public AudioSource
{
public:
    explicit DecodedSource(std::shared_ptr<DecodedAudio> audio);

    qint64 readFrames(float* out, qint64 frames) override;
    void seekMs(qint64 ms) override;
    qint64 positionMs() const override;
    qint64 durationMs() const override;
    bool isValid() const override;
    QString errorString() const override;

private:
    bool usable() const;
    qint64 totalFrames() const;

    std::shared_ptr<DecodedAudio> m_audio;
    qint64 m_positionFrames = 0;
    QString m_error;
};
