#include "FileDecoder.h"

#include <QFile>

#include <mpg123.h>
#include <sndfile.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

namespace {

const char* const kOpenFailed = "could not open file";
const char* const kReadFailed = "read failed";
const char* const kUnsupportedRate = "unsupported sample rate";

// Input frames decoded per step when converting; fewer when the rate goes
// up steeply, so that one step never yields more than about kChunkOutFrames.
constexpr qint64 kChunkFrames = 4096;
constexpr qint64 kChunkOutFrames = 8192;
// Input frames decoded ahead of a seek target, so that the rate converter's
// filter is filled with real signal by the time the target frame comes out.
constexpr qint64 kSeekPrerollFrames = 2048;

class Backend
{
public:
    virtual ~Backend() = default;
    // Frames read (0 at the end), or -1 on failure.
    virtual qint64 read(float* out, qint64 frames) = 0;
    virtual bool seek(qint64 frame) = 0;
    int rate = 0;
    int channels = 0;
    qint64 length = 0; // frames; 0 when unknown
};

class SndfileBackend : public Backend
{
public:
    ~SndfileBackend() override
    {
        if (m_file)
            sf_close(m_file);
    }

    bool open(const QString& path)
    {
        SF_INFO info;
        std::memset(&info, 0, sizeof info);
        m_file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
        if (!m_file)
            return false;
        switch (info.format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
        case SF_FORMAT_FLAC:
            break;
        default:
            return false; // libsndfile reads more, but everything else goes to FFmpeg
        }
        if (info.channels < 1 || info.samplerate < 1 || info.frames < 0)
            return false;
        rate = info.samplerate;
        channels = info.channels;
        // A stream written without its total (a FLAC from a pipe) reports
        // the largest count: that is an unknown length, not a real one.
        length = info.frames == SF_COUNT_MAX ? 0 : info.frames;
        return true;
    }

    qint64 read(float* out, qint64 frames) override
    {
        const sf_count_t got = sf_readf_float(m_file, out, frames);
        if (got <= 0 && sf_error(m_file) != SF_ERR_NO_ERROR)
            return -1;
        return std::max<sf_count_t>(got, 0);
    }

    bool seek(qint64 frame) override { return sf_seek(m_file, frame, SEEK_SET) == frame; }

private:
    SNDFILE* m_file = nullptr;
};

class Mpg123Backend : public Backend
{
public:
    ~Mpg123Backend() override
    {
        if (m_handle) {
            mpg123_close(m_handle);
            mpg123_delete(m_handle);
        }
    }

    bool open(const QString& path)
    {
        static std::once_flag initOnce;
        std::call_once(initOnce, [] { mpg123_init(); });
        int err = MPG123_OK;
        m_handle = mpg123_new(nullptr, &err);
        if (!m_handle)
            return false;
        mpg123_param(m_handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT, 0.0);
        if (mpg123_open(m_handle, QFile::encodeName(path).constData()) != MPG123_OK)
            return false;
        long fileRate = 0;
        int fileChannels = 0;
        int encoding = 0;
        if (mpg123_getformat(m_handle, &fileRate, &fileChannels, &encoding) != MPG123_OK)
            return false;
        if (fileRate < 1 || fileChannels < 1)
            return false;
        // Keep the format fixed for the whole file.
        mpg123_format_none(m_handle);
        if (mpg123_format(m_handle, fileRate, fileChannels, MPG123_ENC_FLOAT_32) != MPG123_OK)
            return false;
        // Without a LAME tag the encoder delay is unknown (-1) and the length
        // is a guess from the file size; a scan counts the frames.
        long delay = -1;
        if (mpg123_getstate(m_handle, MPG123_ENC_DELAY, &delay, nullptr) != MPG123_OK || delay == -1)
            mpg123_scan(m_handle);
        const off_t samples = mpg123_length(m_handle);
        rate = int(fileRate);
        channels = fileChannels;
        length = samples > 0 ? qint64(samples) : 0;
        return true;
    }

    qint64 read(float* out, qint64 frames) override
    {
        const size_t frameBytes = sizeof(float) * size_t(channels);
        size_t done = 0;
        for (;;) {
            const int rc = mpg123_read(m_handle, out, size_t(frames) * frameBytes, &done);
            if (rc == MPG123_OK || rc == MPG123_DONE || (rc == MPG123_NEW_FORMAT && done > 0))
                return qint64(done / frameBytes);
            if (rc == MPG123_NEW_FORMAT)
                continue; // the format is locked: this only announces it
            return -1;
        }
    }

    bool seek(qint64 frame) override { return mpg123_seek(m_handle, off_t(frame), SEEK_SET) >= 0; }

private:
    mpg123_handle* m_handle = nullptr;
};

bool isMpegAudioSync(const unsigned char* b)
{
    if (b[0] != 0xff || (b[1] & 0xe0) != 0xe0)
        return false;
    const int version = (b[1] >> 3) & 3;
    const int layer = (b[1] >> 1) & 3;
    const int bitrate = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    return version != 1 && layer != 0 && bitrate != 15 && rateIndex != 3;
}

enum class Kind { Unknown, Sndfile, Mpeg };

Kind sniff(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Kind::Unknown;
    QByteArray head = file.read(16);
    qint64 offset = 0;
    if (head.size() >= 10 && head.startsWith("ID3")) {
        const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
        offset = 10 + ((qint64(b[6] & 0x7f) << 21) | (qint64(b[7] & 0x7f) << 14) | (qint64(b[8] & 0x7f) << 7) | qint64(b[9] & 0x7f));
        if (b[5] & 0x10)
            offset += 10; // footer
        if (!file.seek(offset))
            return Kind::Unknown;
        // Tags are often followed by zero padding.
        QByteArray after = file.read(16384);
        qsizetype skip = 0;
        while (skip < after.size() && after.at(skip) == '\0')
            ++skip;
        head = after.mid(skip, 16);
    }
    if (head.size() < 4)
        return Kind::Unknown;
    if (head.startsWith("RIFF") || head.startsWith("RIFX") || head.startsWith("RF64") || head.startsWith("fLaC")
        || head.startsWith("riff"))
        return Kind::Sndfile;
    if (isMpegAudioSync(reinterpret_cast<const unsigned char*>(head.constData())))
        return Kind::Mpeg;
    return Kind::Unknown;
}

enum class Mapping { Direct, MonoToAll, AllToMono, Remix };

std::unique_ptr<Backend> openBackend(const QString& path)
{
    const Kind kind = sniff(path);
    if (kind == Kind::Sndfile) {
        auto backend = std::make_unique<SndfileBackend>();
        if (backend->open(path))
            return backend;
    } else if (kind == Kind::Mpeg) {
        auto backend = std::make_unique<Mpg123Backend>();
        if (backend->open(path))
            return backend;
    }
    return nullptr;
}

} // namespace

struct FileDecoder::Private
{
    std::unique_ptr<Backend> backend;
    QString path;
    SwrContext* swr = nullptr;
    Mapping mapping = Mapping::Direct;
    int outRate = 0;
    int outChannels = 0;
    qint64 length = 0;
    qint64 position = 0;
    bool sourceDone = false; // the backend ended and the converter is drained
    bool pastEnd = false;    // sought beyond the end of a file of unknown length
    bool failed = false;
    QString error;

    std::vector<float> input;   // backend frames
    std::vector<float> mapped;  // after the mono mappings
    std::vector<float> staging; // converted frames not yet handed out
    qint64 stagingFrames = 0;
    qint64 stagingRead = 0;

    ~Private() { swr_free(&swr); }

    bool converting() const { return swr != nullptr || mapping != Mapping::Direct; }

    void fail(const char* message)
    {
        failed = true;
        error = QString::fromLatin1(message);
    }

    qint64 chunkFrames() const
    {
        if (!swr)
            return kChunkFrames;
        return std::clamp<qint64>(kChunkOutFrames * backend->rate / outRate, 16, kChunkFrames);
    }

    bool setUpConverter()
    {
        const int inRate = backend->rate;
        const int inChannels = backend->channels;
        if (inChannels == outChannels)
            mapping = Mapping::Direct;
        else if (inChannels == 1)
            mapping = Mapping::MonoToAll;
        else if (outChannels == 1)
            mapping = Mapping::AllToMono;
        else
            mapping = Mapping::Remix;
        if (inRate == outRate && mapping != Mapping::Remix)
            return true;
        AVChannelLayout inLayout{};
        AVChannelLayout outLayout{};
        av_channel_layout_default(&inLayout, mapping == Mapping::Remix ? inChannels : outChannels);
        av_channel_layout_default(&outLayout, outChannels);
        const int rc = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout,
                                           AV_SAMPLE_FMT_FLT, inRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        return rc >= 0 && swr && swr_init(swr) >= 0;
    }

    // Where `frames` converted frames go: straight to the caller's `direct`
    // when it has room for all of them, so that most frames are written
    // once; else to the staging buffer, handed out from there.
    float* target(float* direct, qint64 room, qint64 frames)
    {
        if (direct && frames <= room)
            return direct;
        staging.resize(size_t(frames) * size_t(outChannels));
        return staging.data();
    }

    // Decodes one chunk; at the end drains the converter. Returns the frames
    // written to `direct` (room for `room` frames); what did not fit there
    // is staged. Leaves sourceDone set when nothing more will come.
    qint64 refill(float* direct, qint64 room)
    {
        stagingFrames = 0;
        stagingRead = 0;
        const int inChannels = backend->channels;
        const qint64 chunk = chunkFrames();
        input.resize(size_t(chunk * inChannels));
        const qint64 got = backend->read(input.data(), chunk);
        if (got < 0) {
            fail(kReadFailed);
            return 0;
        }
        auto finish = [&](float* to, qint64 n) {
            if (to == direct)
                return n;
            stagingFrames = n;
            return qint64(0);
        };
        if (got == 0) {
            sourceDone = true;
            if (!swr)
                return 0;
            // Drain what the converter still holds.
            const int pending = std::max(0, swr_get_out_samples(swr, 0)) + 256;
            float* to = target(direct, room, pending);
            auto* out = reinterpret_cast<uint8_t*>(to);
            return finish(to, std::max(0, swr_convert(swr, &out, pending, nullptr, 0)));
        }
        const float* source = input.data();
        if (mapping == Mapping::MonoToAll || mapping == Mapping::AllToMono) {
            float* to = swr ? (mapped.resize(size_t(got * outChannels)), mapped.data()) : target(direct, room, got);
            for (qint64 f = 0; f < got; ++f) {
                if (mapping == Mapping::MonoToAll) {
                    std::fill_n(to + f * outChannels, outChannels, input[size_t(f)]);
                } else {
                    float sum = 0.0f;
                    for (int c = 0; c < inChannels; ++c)
                        sum += input[size_t(f * inChannels + c)];
                    to[f] = sum / float(inChannels);
                }
            }
            if (!swr)
                return finish(to, got);
            source = to;
        }
        const int capacity = std::max(1, swr_get_out_samples(swr, int(got)));
        float* to = target(direct, room, capacity);
        auto* out = reinterpret_cast<uint8_t*>(to);
        const auto* in = reinterpret_cast<const uint8_t*>(source);
        const int n = swr_convert(swr, &out, capacity, &in, int(got));
        if (n < 0) {
            fail(kReadFailed);
            return 0;
        }
        return finish(to, n);
    }

    qint64 readConverted(float* out, qint64 frames)
    {
        qint64 done = 0;
        while (done < frames && !failed) {
            const qint64 available = stagingFrames - stagingRead;
            if (available > 0) {
                const qint64 n = std::min(available, frames - done);
                std::copy_n(staging.data() + stagingRead * outChannels, n * outChannels, out + done * outChannels);
                stagingRead += n;
                done += n;
                continue;
            }
            if (sourceDone)
                break;
            done += refill(out + done * outChannels, frames - done);
        }
        return done;
    }
};

FileDecoder::FileDecoder()
    : d(std::make_unique<Private>())
{
}

FileDecoder::~FileDecoder() = default;

bool FileDecoder::open(const QString& path, int sampleRate, int channels)
{
    close();
    d->outRate = sampleRate;
    d->outChannels = channels;
    if (sampleRate >= 1 && sampleRate <= kMaxSampleRate && channels >= 1 && channels <= 64)
        d->backend = openBackend(path);
    d->path = path;
    // A header can claim any rate; one outside what audio uses would make
    // the converter's set-up and buffers enormous.
    if (d->backend && (d->backend->rate < kMinSampleRate || d->backend->rate > kMaxSampleRate)) {
        close();
        d->fail(kUnsupportedRate);
        return false;
    }
    if (!d->backend || !d->setUpConverter()) {
        close();
        d->fail(kOpenFailed);
        return false;
    }
    const qint64 sourceLength = d->backend->length;
    d->length = sourceLength <= 0 || d->backend->rate == sampleRate
        ? std::max<qint64>(0, sourceLength)
        : qint64(av_rescale_rnd(sourceLength, sampleRate, d->backend->rate, AV_ROUND_UP));
    return true;
}

void FileDecoder::close()
{
    const int rate = d->outRate;
    const int channels = d->outChannels;
    d = std::make_unique<Private>();
    d->outRate = rate;
    d->outChannels = channels;
}

bool FileDecoder::isOpen() const
{
    return d->backend != nullptr;
}

qint64 FileDecoder::read(float* out, qint64 frames)
{
    if (!d->backend || d->failed || d->pastEnd || !out || frames <= 0)
        return 0;
    if (d->length > 0)
        frames = std::min(frames, d->length - d->position);
    if (frames <= 0)
        return 0;
    qint64 done = 0;
    if (!d->converting()) {
        while (done < frames) {
            const qint64 got = d->backend->read(out + done * d->outChannels, frames - done);
            if (got < 0) {
                d->fail(kReadFailed);
                break;
            }
            if (got == 0)
                break;
            done += got;
        }
    } else {
        done = d->readConverted(out, frames);
        // The converter's last output can fall a few frames short of the
        // rounded-up length; those frames are silence, so the length holds.
        const qint64 shortfall = std::min(frames - done, d->length - (d->position + done));
        if (d->sourceDone && !d->failed && shortfall > 0 && shortfall <= 64) {
            std::fill_n(out + done * d->outChannels, shortfall * d->outChannels, 0.0f);
            done += shortfall;
        }
    }
    d->position += done;
    return done;
}

bool FileDecoder::seek(qint64 frame)
{
    if (!d->backend)
        return false;
    frame = std::max<qint64>(0, frame);
    if (d->length > 0)
        frame = std::min(frame, d->length);
    d->failed = false;
    d->error.clear();
    d->sourceDone = false;
    d->pastEnd = false;
    d->stagingFrames = d->stagingRead = 0;
    // Without a known length a target past the end cannot be clamped, and
    // the backend refuses it: that is the end of the file, not a failure.
    // A decoder may be left unusable by a refused seek, so a fresh one
    // stands ready for the next.
    auto seekFailed = [&] {
        std::unique_ptr<Backend> fresh = d->length > 0 ? nullptr : openBackend(d->path);
        if (!fresh || fresh->rate != d->backend->rate || fresh->channels != d->backend->channels) {
            d->fail(kReadFailed);
            return false;
        }
        d->backend = std::move(fresh);
        d->pastEnd = true;
        d->position = frame;
        return true;
    };
    if (!d->swr) {
        if (!d->backend->seek(frame))
            return seekFailed();
        d->position = frame;
        return true;
    }
    // Start the converter afresh on an input frame whose output frame is a
    // whole number, some way before the target, and skip up to the target:
    // the frames then come out as they would from an uninterrupted read.
    const qint64 inRate = d->backend->rate;
    const qint64 outRate = d->outRate;
    const qint64 g = std::gcd(inRate, outRate);
    const qint64 stepIn = inRate / g;
    const qint64 stepOut = outRate / g;
    qint64 startIn = std::max<qint64>(0, av_rescale_rnd(frame, inRate, outRate, AV_ROUND_DOWN) - kSeekPrerollFrames);
    startIn -= startIn % stepIn;
    const qint64 startOut = startIn / stepIn * stepOut;
    if (swr_init(d->swr) < 0) {
        d->fail(kReadFailed);
        return false;
    }
    if (!d->backend->seek(startIn))
        return seekFailed();
    d->position = startOut;
    std::vector<float> scratch(size_t(1024 * d->outChannels));
    while (d->position < frame) {
        const qint64 n = read(scratch.data(), std::min<qint64>(1024, frame - d->position));
        if (n <= 0)
            break;
    }
    if (d->failed)
        return false;
    d->position = frame;
    return true;
}

qint64 FileDecoder::lengthFrames() const { return d->length; }
qint64 FileDecoder::positionFrames() const { return d->position; }
int FileDecoder::sampleRate() const { return d->outRate; }
int FileDecoder::channels() const { return d->outChannels; }
int FileDecoder::sourceSampleRate() const { return d->backend ? d->backend->rate : 0; }
int FileDecoder::sourceChannels() const { return d->backend ? d->backend->channels : 0; }
bool FileDecoder::hasError() const { return d->failed; }
QString FileDecoder::errorString() const { return d->error; }
