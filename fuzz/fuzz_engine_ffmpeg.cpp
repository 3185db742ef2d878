// The FFmpeg road (everything but WAV, FLAC and MP3, and those too when the
// file decoder refuses them) on a file of any content: Ogg Vorbis, Opus,
// FLAC in Ogg, M4A, chained streams whose rate and channels change midway.
// Checked against itself, as the player uses it:
// - every result, good or failed, carries the rate and channel count asked
//   for, whole frames of finite samples, and a failure carries no samples;
// - decoded at two output rates it gives the same verdict (unless one of
//   them reached the memory limit) and the same length, to within 1 % and
//   20 ms (each change of format midway rounds on its own);
// - the decode for playback, at the track's own rate, agrees with both;
// - no result holds more than the memory limit (a small one here), and no
//   single allocation passes twice that (run with -malloc_limit_mb).
//
// Input: one byte of options, then the file. Bits 0 and 1: the channel count
// asked for (1, 2, 6 or 2).
#include "AudioDecoder.h"
#include "FuzzSupport.h"

#include <cmath>

namespace {

constexpr qint64 kLimitBytes = qint64(32) << 20;

bool isMemoryLimit(const DecodedAudio& audio)
{
    return audio.error.startsWith(QLatin1String("audio is too long"));
}

double seconds(const DecodedAudio& audio)
{
    return audio.isUsable() ? double(audio.frameCount()) / audio.sampleRate : 0.0;
}

QString describe(const char* which, const DecodedAudio& audio)
{
    return QStringLiteral("%1: %2 Hz, %3 channels, %4 samples, error \"%5\"")
        .arg(QLatin1String(which))
        .arg(audio.sampleRate)
        .arg(audio.channels)
        .arg(audio.samples.size())
        .arg(audio.error);
}

void checkShape(const char* which, const DecodedAudio& audio, int rate, int channels)
{
    if ((rate > 0 && audio.sampleRate != rate) || audio.channels != channels)
        fuzzFail("the asked format was not kept", describe(which, audio));
    if (audio.error.isEmpty() == audio.samples.isEmpty())
        fuzzFail("a result is neither a good decode nor a clean failure", describe(which, audio));
    if (audio.samples.size() % channels != 0)
        fuzzFail("a result ends inside a frame", describe(which, audio));
    if (qint64(audio.samples.size()) * qint64(sizeof(float)) > kLimitBytes)
        fuzzFail("a result holds more than the memory limit", describe(which, audio));
    for (const float sample : audio.samples) {
        if (!std::isfinite(sample))
            fuzzFail("a sample is not a finite number", describe(which, audio));
    }
}

void checkAgree(const char* what, const DecodedAudio& a, const char* aName, const DecodedAudio& b, const char* bName)
{
    if (isMemoryLimit(a) || isMemoryLimit(b))
        return;
    if (a.isUsable() != b.isUsable())
        fuzzFail(what, describe(aName, a) + QStringLiteral("; ") + describe(bName, b));
    const double ta = seconds(a);
    const double tb = seconds(b);
    if (std::fabs(ta - tb) > 0.01 * std::max(ta, tb) + 0.02)
        fuzzFail(what, describe(aName, a) + QStringLiteral("; ") + describe(bName, b));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    if (size < 2)
        return 0;
    static const int kChannels[] = {1, 2, 6, 2};
    const int channels = kChannels[data[0] & 3];
    const QString path = fuzzWriteFile(QStringLiteral("cache/fuzz.audio"), fuzzBytes(data + 1, size - 1));
    // The input cannot vouch for more than the floor.
    setDecodedMemoryRule({0, kLimitBytes, 0});

    const DecodedAudio at48 = decodeWithFfmpeg(path, 48000, channels);
    checkShape("48 kHz", at48, 48000, channels);
    const DecodedAudio at44 = decodeWithFfmpeg(path, 44100, channels);
    checkShape("44.1 kHz", at44, 44100, channels);
    checkAgree("two output rates disagree", at48, "48 kHz", at44, "44.1 kHz");

    const DecodedAudio own = decodeForPlayback(path);
    checkShape("own rate", own, 0, 2);
    if (own.isUsable() && (own.sampleRate < 1000 || own.sampleRate > 768000))
        fuzzFail("the track's own rate is out of range", describe("own rate", own));
    checkAgree("the decode for playback disagrees", own, "own rate", at48, "48 kHz");
    return 0;
}
