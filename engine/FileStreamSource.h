#pragma once

#include "AudioSource.h"
#include "FileDecoder.h"

// Streams a local WAV, FLAC or MP3 file through the file decoder, converted
// to stereo at the device rate. Anything else (other formats, http(s) URLs)
// stays invalid, so that createAudioSource hands it to FFmpeg.
class FileStreamSource : public AudioSource
{
public:
    FileStreamSource(const QString& path, int sampleRate);

    qint64 readFrames(float* out, qint64 frames) override;
    void seekMs(qint64 ms) override;
    qint64 positionMs() const override;
    qint64 durationMs() const override;
    bool isValid() const override;
    QString errorString() const override;

private:
    FileDecoder m_decoder;
    bool m_opened = false;
    qint64 m_cursorFrames = 0;  // frames delivered since the last seek target
    qint64 m_totalFrames = 0;   // 0 when unknown
    QString m_error;
    int m_sampleRate;
};
