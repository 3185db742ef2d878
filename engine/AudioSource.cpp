#include "AudioSource.h"

#include "AudioDecoder.h"
#include "DecodedSource.h"
#include "FileStreamSource.h"

std::shared_ptr<AudioSource> createAudioSource(const QString& path, int sampleRate, const std::atomic<bool>* cancel)
{
    auto stream = std::make_shared<FileStreamSource>(path, sampleRate);
    if (stream->isValid())
        return stream;
    // Held at the track's own rate and converted as it plays.
    auto audio = std::make_shared<DecodedAudio>(decodeForPlayback(path, cancel));
    return std::make_shared<DecodedSource>(std::move(audio), sampleRate);
}
