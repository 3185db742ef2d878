#include "FileDecoder.h"

#include "DecodedAudio.h"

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
    bool exactSeeks = true;
};

// Where the audio of a file starts: after an ID3v2 tag (and the zero
// padding that often follows one), else at 0.
qint64 audioStart(QFile& file)
{
    if (!file.seek(0))
        return 0;
    const QByteArray head = file.read(10);
    if (head.size() < 10 || !head.startsWith("ID3"))
        return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
    qint64 offset = 10 + ((qint64(b[6] & 0x7f) << 21) | (qint64(b[7] & 0x7f) << 14) | (qint64(b[8] & 0x7f) << 7)
                          | qint64(b[9] & 0x7f));
    if (b[5] & 0x10)
        offset += 10; // footer
    if (!file.seek(offset))
        return offset;
    const QByteArray after = file.read(16384);
    qsizetype skip = 0;
    while (skip < after.size() && after.at(skip) == '\0')
        ++skip;
    return offset + skip;
}

// A damaged stretch of a FLAC file is searched for its end at most this far
// ahead, in seconds and in tries (each a fresh decoder and a seek; on the
// audio thread they add up); beyond that the rest counts as unreadable.
constexpr qint64 kDamageSearchSeconds = 10;
constexpr int kMaxDamageProbes = 256;

// Reads WAV and FLAC through libsndfile. libsndfile reads past a damaged
// FLAC frame by dropping it and reporting the loss only as an error flag on
// the read (or by ending early with no error at all), so the frames after
// it would come out too early and the track short, by an amount that
// depends on the read sizes. Instead a read that meets damage (the flag, or
// an end before the header's length) is undone: the good frames up to the
// first damaged one are read again one by one, and the first block start
// after it that seeks and reads cleanly (a fresh decoder each time) is where
// the file goes on. The damaged stretch plays as silence, so every frame
// stays at its place and the result is the same whatever the read sizes.
// When nothing readable follows, the read fails.
class SndfileBackend : public Backend
{
public:
    ~SndfileBackend() override { closeFile(m_file); }

    bool open(const QString& path)
    {
        m_path = path;
        SF_INFO info;
        m_file = openFile(&info);
        if (!m_file)
            return false;
        switch (info.format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
            break;
        case SF_FORMAT_FLAC:
            m_step = flacBlockStep();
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
        qint64 done = 0;
        while (done < frames) {
            if (m_broken)
                return done > 0 ? done : -1;
            float* at = out + done * channels;
            if (m_silence > 0) {
                const qint64 n = std::min(m_silence, frames - done);
                std::fill_n(at, n * channels, 0.0f);
                m_silence -= n;
                m_position += n;
                done += n;
                continue;
            }
            const qint64 wanted = frames - done;
            const sf_count_t got = std::max<sf_count_t>(0, sf_readf_float(m_file, at, wanted));
            const bool flagged = sf_error(m_file) != SF_ERR_NO_ERROR;
            const bool endsEarly = got < wanted && length > 0 && m_position + got < length;
            if (!flagged && !endsEarly) {
                m_position += got;
                done += got;
                if (got < wanted)
                    break; // the end
                continue;
            }
            const qint64 good = recover(at, wanted);
            m_position += good;
            done += good;
            if (good < wanted && m_silence == 0 && !m_broken)
                break; // read cleanly up to the end after all
        }
        return done;
    }

    bool seek(qint64 frame) override
    {
        m_silence = 0;
        m_broken = false;
        if (sf_seek(m_file, frame, SEEK_SET) == frame && sf_error(m_file) == SF_ERR_NO_ERROR) {
            m_position = frame;
            return true;
        }
        // A target in a damaged stretch plays the silence up to where the
        // file can be read again, as a read from before it would.
        if (length <= 0)
            return false;
        const qint64 resume = firstReadableAfter(frame - 1);
        if (resume < 0)
            return false;
        m_position = frame;
        m_silence = resume - frame;
        return true;
    }

private:
    SNDFILE* openFile(SF_INFO* info) const
    {
        std::memset(info, 0, sizeof *info);
        return sf_open(QFile::encodeName(m_path).constData(), SFM_READ, info);
    }

    static void closeFile(SNDFILE*& file)
    {
        if (file)
            sf_close(file);
        file = nullptr;
    }

    // A fresh decoder of the same file at `frame`, or null when it cannot
    // seek there cleanly.
    SNDFILE* openAt(qint64 frame) const
    {
        SF_INFO info;
        SNDFILE* file = openFile(&info);
        if (!file)
            return nullptr;
        if (info.channels != channels || info.samplerate != rate
            || (frame > 0 && (sf_seek(file, frame, SEEK_SET) != frame || sf_error(file) != SF_ERR_NO_ERROR))) {
            closeFile(file);
            return nullptr;
        }
        return file;
    }

    // FLAC frames start at multiples of the block size when it is fixed:
    // the places worth trying after damage. When it varies, a coarser grid
    // of its own (a frame that starts off the grid loses its head to the
    // silence, the same way on every road).
    qint64 flacBlockStep() const
    {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return 16;
        const qint64 start = audioStart(file);
        if (!file.seek(start))
            return 16;
        const QByteArray head = file.read(12);
        if (head.size() < 12 || !head.startsWith("fLaC") || (head.at(4) & 0x7f) != 0)
            return 16;
        const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
        const int minBlock = (b[8] << 8) | b[9];
        const int maxBlock = (b[10] << 8) | b[11];
        return minBlock == maxBlock ? std::max(16, minBlock) : std::max(1024, minBlock);
    }

    // The first block start after `frame` where a fresh decoder seeks and
    // reads one frame cleanly, left in m_file at that place; -1 when there
    // is none within reach (the rest of the file is unreadable).
    qint64 firstReadableAfter(qint64 frame)
    {
        qint64 probe = (std::max<qint64>(frame, -1) / m_step + 1) * m_step;
        if (frame < 0)
            probe = 0;
        std::vector<float> one(static_cast<size_t>(channels));
        const qint64 limit = probe + kDamageSearchSeconds * rate;
        for (int tries = 0; tries < kMaxDamageProbes && probe <= limit && (length <= 0 || probe < length);
             ++tries, probe += m_step) {
            SNDFILE* file = openAt(probe);
            if (!file)
                continue;
            const bool clean = sf_readf_float(file, one.data(), 1) == 1 && sf_error(file) == SF_ERR_NO_ERROR
                && (probe == 0 ? sf_seek(file, 0, SEEK_SET) == 0 : sf_seek(file, probe, SEEK_SET) == probe)
                && sf_error(file) == SF_ERR_NO_ERROR;
            if (clean) {
                closeFile(m_file);
                m_file = file;
                return probe;
            }
            closeFile(file);
        }
        return -1;
    }

    // A read from m_position met damage somewhere in the next `wanted`
    // frames. Writes the good frames before it to `out` and returns their
    // count, with the silence up to the next readable place pending, or the
    // failure when the file cannot be read on (the frames before it still
    // count, whatever the read sizes).
    qint64 recover(float* out, qint64 wanted)
    {
        qint64 good = 0;
        if (SNDFILE* file = openAt(m_position)) {
            while (good < wanted && sf_readf_float(file, out + good * channels, 1) == 1
                   && sf_error(file) == SF_ERR_NO_ERROR)
                ++good;
            closeFile(m_file);
            m_file = file;
            // A read that went wrong only the first time goes on as it is,
            // up to the end of the file.
            if (good == wanted || (length > 0 && m_position + good >= length))
                return good;
        }
        const qint64 resume = firstReadableAfter(m_position + good);
        if (resume < 0)
            m_broken = true;
        else
            m_silence = resume - (m_position + good);
        return good;
    }

    QString m_path;
    SNDFILE* m_file = nullptr;
    qint64 m_position = 0;  // the frame the next read returns
    qint64 m_silence = 0;   // frames of a damaged stretch still to come as silence
    qint64 m_step = 1;      // where a damaged stretch may end: at multiples of this
    bool m_broken = false;  // nothing readable follows: the next read fails
};

// Reads MP3 (and MP2) through libmpg123. A LAME/Xing frame tells the length;
// without one the file is scanned once so that the length is exact. Two
// things the header cannot know are checked against the file's size: more
// audio after the frames it counts (MP3 files joined end to end) is scanned
// and played, with the true length; a stream that ends before the header's
// length although the file has every byte it claims (damaged frames that
// the decoder skipped) is made up to that length with silence at its end,
// and one whose file is shorter than the header says (cut off), or that
// falls short by more than damage explains, fails there.
// A stream whose frames change sample rate is refused, so that FFmpeg,
// which follows such changes, decodes it.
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
        // Frames decoded ahead of a seek target, for the bit reservoir: at
        // low bit rates (MPEG-2 and 2.5) a frame may reach back over several
        // small ones.
        mpg123_param(m_handle, MPG123_PREFRAMES, 16, 0.0);
        // Damage of up to this many bytes is read past (and its frames
        // lost) rather than ending the stream.
        mpg123_param(m_handle, MPG123_RESYNC_LIMIT, 65536, 0.0);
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
        // is a guess from the file size; a scan counts the frames. With one,
        // its byte count tells whether the file holds more (or less).
        long delay = -1;
        bool scan = mpg123_getstate(m_handle, MPG123_ENC_DELAY, &delay, nullptr) != MPG123_OK || delay == -1;
        if (!scan) {
            const qint64 declared = declaredBytes(path);
            const qint64 present = audioBytes(path);
            // A frame of slack either way: encoders round, tags come and go.
            constexpr qint64 kSlack = 2048;
            scan = declared <= 0 || present > declared + kSlack;
            m_cutShort = declared > 0 && present + kSlack < declared;
        }
        if (scan) {
            mpg123_scan(m_handle);
            if (!sameRateThroughout(path))
                return false;
        }
        const off_t samples = mpg123_length(m_handle);
        // MPEG-2 and 2.5 Layer III decode one granule per frame, and after a
        // seek the decoder's synthesis may run a frame out of step with a
        // plain read, which shows in the last bit of the samples.
        mpg123_frameinfo2 info{};
        if (mpg123_info2(m_handle, &info) == MPG123_OK && info.layer == 3 && info.version != MPG123_1_0)
            exactSeeks = false;
        rate = int(fileRate);
        channels = fileChannels;
        length = samples > 0 ? qint64(samples) : 0;
        return true;
    }

    qint64 read(float* out, qint64 frames) override
    {
        const size_t frameBytes = sizeof(float) * size_t(channels);
        qint64 done = 0;
        if (m_broken)
            return -1;
        if (m_silence > 0) {
            done = std::min(m_silence, frames);
            std::fill_n(out, done * channels, 0.0f);
            m_silence -= done;
            m_position += done;
            return done;
        }
        for (;;) {
            size_t bytes = 0;
            const int rc = mpg123_read(m_handle, out, size_t(frames) * frameBytes, &bytes);
            done = qint64(bytes / frameBytes);
            if (rc == MPG123_NEW_FORMAT && done == 0)
                continue; // the format is locked: this only announces it
            if (rc != MPG123_OK && rc != MPG123_DONE && rc != MPG123_NEW_FORMAT) {
                // What was decoded before the failure still counts.
                m_broken = true;
                m_position += done;
                return done > 0 ? done : -1;
            }
            m_position += done;
            if (rc == MPG123_DONE && done == 0 && length > 0 && m_position < length) {
                // The stream ended before its header's length: frames were
                // lost to damage, or the file was cut off (or its header
                // lies: more than a few frames' worth is no damage).
                if (m_cutShort || length - m_position > kDamageSearchSeconds * rate) {
                    m_broken = true;
                    return -1;
                }
                m_silence = length - m_position;
                return read(out, frames);
            }
            return done;
        }
    }

    bool seek(qint64 frame) override
    {
        m_silence = 0;
        m_broken = false;
        const off_t at = mpg123_seek(m_handle, off_t(frame), SEEK_SET);
        if (at < 0)
            return false;
        m_position = qint64(at);
        return true;
    }

private:
    // The byte count a LAME/Xing frame gives for the stream (with itself),
    // or 0 when there is none.
    static qint64 declaredBytes(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(audioStart(file)))
            return 0;
        const QByteArray frame = file.read(256);
        for (qsizetype at = 4; at + 16 <= frame.size() && at < 64; ++at) {
            const QByteArray tag = frame.mid(at, 4);
            if (tag != "Xing" && tag != "Info")
                continue;
            const auto* b = reinterpret_cast<const unsigned char*>(frame.constData() + at + 4);
            auto word = [](const unsigned char* p) {
                return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
            };
            const quint32 flags = word(b);
            if (!(flags & 2))
                return 0;
            return word(b + ((flags & 1) ? 8 : 4));
        }
        return 0;
    }

    // The bytes of the file from its first frame to before its trailing
    // tags (ID3v1, APEv2).
    static qint64 audioBytes(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        qint64 end = file.size();
        if (end >= 128 && file.seek(end - 128) && file.read(3) == "TAG")
            end -= 128;
        if (end >= 32 && file.seek(end - 32)) {
            const QByteArray footer = file.read(32);
            if (footer.startsWith("APETAGEX")) {
                const auto* b = reinterpret_cast<const unsigned char*>(footer.constData() + 12);
                end -= qint64(b[0] | (b[1] << 8) | (b[2] << 16) | (quint32(b[3]) << 24)) + 32;
            }
        }
        return std::max<qint64>(0, end - audioStart(file));
    }

    // After a scan, whether the frames the scan's index points at all have
    // the first frame's version, layer and sample rate: a stream joined
    // from files of different rates cannot be read at one rate here.
    bool sameRateThroughout(const QString& path) const
    {
        off_t* offsets = nullptr;
        off_t step = 0;
        size_t fill = 0;
        if (mpg123_index(m_handle, &offsets, &step, &fill) != MPG123_OK || fill == 0)
            return true;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return true;
        // Version (2 bits), layer (2) and rate index (2) of the 32-bit header.
        constexpr quint32 kMask = (3u << 19) | (3u << 17) | (3u << 10);
        quint32 first = 0;
        for (size_t i = 0; i < fill; ++i) {
            if (!file.seek(offsets[i]))
                continue;
            const QByteArray head = file.read(4);
            if (head.size() < 4)
                continue;
            const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
            const quint32 header = (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | b[3];
            if ((header & 0xffe00000u) != 0xffe00000u)
                continue;
            if (first == 0)
                first = header | 0x1u; // never 0 once set
            else if ((header & kMask) != (first & kMask))
                return false;
        }
        return true;
    }

    mpg123_handle* m_handle = nullptr;
    qint64 m_position = 0;  // the frame the next read returns
    qint64 m_silence = 0;   // frames still to come as silence before the end
    bool m_cutShort = false;
    bool m_broken = false;  // a read has failed: the next one fails too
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
    if (!file.seek(audioStart(file)))
        return Kind::Unknown;
    const QByteArray head = file.read(16);
    if (head.size() < 4)
        return Kind::Unknown;
    if (head.startsWith("RIFF") || head.startsWith("RIFX") || head.startsWith("RF64") || head.startsWith("fLaC")
        || head.startsWith("riff"))
        return Kind::Sndfile;
    if (isMpegAudioSync(reinterpret_cast<const unsigned char*>(head.constData())))
        return Kind::Mpeg;
    return Kind::Unknown;
}

// Reads a whole track already decoded into memory, in its own format.
class MemoryBackend : public Backend
{
public:
    explicit MemoryBackend(std::shared_ptr<const DecodedAudio> audio)
        : m_audio(std::move(audio))
    {
        rate = m_audio->sampleRate;
        channels = m_audio->channels;
        length = m_audio->frameCount();
    }

    qint64 read(float* out, qint64 frames) override
    {
        const qint64 n = std::clamp<qint64>(length - m_position, 0, frames);
        std::copy_n(m_audio->samples.constData() + m_position * channels, n * channels, out);
        m_position += n;
        return n;
    }

    bool seek(qint64 frame) override
    {
        m_position = std::clamp<qint64>(frame, 0, length);
        return true;
    }

private:
    std::shared_ptr<const DecodedAudio> m_audio;
    qint64 m_position = 0;
};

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

    ~Private()
    {
        // Only a converter that exists: a decoder that never converted
        // (or never opened) has no reason to bring in FFmpeg.
        if (swr)
            swr_free(&swr);
    }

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
    if (sampleRate >= 1 && sampleRate <= kMaxSampleRate && channels >= 1 && channels <= 64)
        d->backend = openBackend(path);
    d->path = path;
    return finishOpen(sampleRate, channels);
}

bool FileDecoder::open(std::shared_ptr<const DecodedAudio> audio, int sampleRate, int channels)
{
    close();
    if (audio && audio->isUsable() && sampleRate >= 1 && sampleRate <= kMaxSampleRate && channels >= 1
        && channels <= 64)
        d->backend = std::make_unique<MemoryBackend>(std::move(audio));
    return finishOpen(sampleRate, channels);
}

bool FileDecoder::finishOpen(int sampleRate, int channels)
{
    d->outRate = sampleRate;
    d->outChannels = channels;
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
bool FileDecoder::seeksBitExactly() const { return !d->backend || d->backend->exactSeeks; }
bool FileDecoder::hasError() const { return d->failed; }
QString FileDecoder::errorString() const { return d->error; }
