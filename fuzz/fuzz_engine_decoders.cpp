// The engine's own decoders (WAV, FLAC, MP3 through FileDecoder) on a file
// of any content, checked against themselves: reads of different sizes give
// the same frames, a file either reads to the length it reported at open or
// fails, and the whole-track decode (in spans side by side, joined where the
// spans meet) gives exactly what a plain read gives.
//
// Input: one byte of options, then the file. Bit 0: decode at 48 kHz rather
// than at the file's own rate; bit 1: one output channel rather than two.
#include "AudioDecoder.h"
#include "FileDecoder.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <vector>

namespace {

// Reads beyond this many output frames are not followed: a header may claim
// hours, and what a read yields up to here already tells whether it agrees.
constexpr qint64 kMaxFrames = 1 << 20;

struct Read
{
    std::vector<float> samples;
    QString error;
    bool capped = false;
};

Read readAll(const QString& path, int rate, int channels, qint64 block, qint64 maxFrames = kMaxFrames)
{
    Read result;
    FileDecoder decoder;
    if (!decoder.open(path, rate, channels)) {
        result.error = decoder.errorString();
        return result;
    }
    std::vector<float> buffer(size_t(block * channels));
    qint64 frames = 0;
    for (;;) {
        if (frames >= maxFrames) {
            result.capped = true;
            break;
        }
        const qint64 n = decoder.read(buffer.data(), block);
        if (n < 0 || n > block)
            fuzzFail("a read returned more than asked", QString::number(n));
        if (n == 0)
            break;
        frames += n;
        result.samples.insert(result.samples.end(), buffer.begin(), buffer.begin() + n * channels);
    }
    result.error = decoder.errorString();
    if (!result.capped && result.error.isEmpty() && decoder.lengthFrames() > 0 && frames != decoder.lengthFrames())
        fuzzFail("a clean read ended off the reported length",
                 QStringLiteral("%1 of %2 frames").arg(frames).arg(decoder.lengthFrames()));
    return result;
}

QString describe(const Read& read)
{
    return QStringLiteral("%1 samples, error \"%2\"").arg(read.samples.size()).arg(read.error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    if (size < 2)
        return 0;
    const uint8_t options = data[0];
    const QString path = fuzzWriteFile(QStringLiteral("cache/fuzz.audio"), fuzzBytes(data + 1, size - 1));
    // Short inputs are decoded in many spans too.
    setWholeTrackSpanFrames(1024);

    int rate = 48000;
    if (!(options & 1)) {
        FileDecoder probe;
        if (probe.open(path, 48000, 2))
            rate = std::clamp(probe.sourceSampleRate(), 8000, 192000);
    }
    const int channels = (options & 2) ? 1 : 2;

    const Read reference = readAll(path, rate, channels, 4096);
    // Single frames cost a call each: a prefix of them is enough.
    for (const qint64 block : {qint64(1), qint64(333)}) {
        const Read other = readAll(path, rate, channels, block, block == 1 ? 4096 : kMaxFrames);
        const size_t compared = std::min(reference.samples.size(), other.samples.size());
        if (reference.capped || other.capped) {
            if (!std::equal(other.samples.begin(), other.samples.begin() + qsizetype(compared),
                            reference.samples.begin()))
                fuzzFail("reads of another size differ", QString::number(block));
            continue;
        }
        if (other.samples != reference.samples || other.error != reference.error)
            fuzzFail("reads of another size differ",
                     QStringLiteral("%1: %2; 4096: %3").arg(block).arg(describe(other), describe(reference)));
    }
    if (reference.capped)
        return 0;

    const DecodedAudio whole = decodeWithFileDecoder(path, rate, channels);
    if (!reference.error.isEmpty() || reference.samples.empty()) {
        if (whole.error.isEmpty() || !whole.samples.isEmpty())
            fuzzFail("the whole-track decode succeeded where a read fails",
                     QStringLiteral("whole: %1 samples; read: %2").arg(whole.samples.size()).arg(describe(reference)));
        return 0;
    }
    if (!whole.error.isEmpty())
        fuzzFail("the whole-track decode failed where a read succeeds",
                 QStringLiteral("whole: %1; read: %2").arg(whole.error, describe(reference)));
    if (size_t(whole.samples.size()) != reference.samples.size()
        || !std::equal(reference.samples.begin(), reference.samples.end(), whole.samples.constBegin())) {
        qsizetype first = 0;
        while (first < whole.samples.size() && size_t(first) < reference.samples.size()
               && whole.samples.at(first) == reference.samples[size_t(first)])
            ++first;
        fuzzFail("the whole-track decode differs from a plain read",
                 QStringLiteral("%1 against %2 samples, first difference at sample %3")
                     .arg(whole.samples.size())
                     .arg(reference.samples.size())
                     .arg(first));
    }
    return 0;
}
