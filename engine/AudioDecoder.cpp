#include "AudioDecoder.h"

#include "CdTrackReader.h"
#include "FileDecoder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QUrl>
#include <QUrlQuery>
#include <QtEndian>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

namespace {

constexpr int kSourceRate = 44100;
constexpr int kIoBufferSize = 32768;
constexpr int kMaxChannels = 64;
constexpr int kMaxSampleRate = 768000;
const char* const kUserAgent = "tavrin audio player";

std::atomic<int> g_ioTimeoutMs{RemoteDecodeLimits().ioTimeoutMs};
std::atomic<int> g_maxSeconds{RemoteDecodeLimits().maxSeconds};
QMutex g_originMutex;
QString g_origin = QStringLiteral("https://orvane.net");

DecodedAudio failure(int sampleRate, int channels, const QString& error)
{
    DecodedAudio result;
    result.sampleRate = sampleRate;
    result.channels = channels;
    result.error = error;
    return result;
}

bool validRequest(int sampleRate, int channels)
{
    return sampleRate >= 1 && sampleRate <= kMaxSampleRate && channels >= 1 && channels <= kMaxChannels;
}

QString invalidRequest()
{
    return QStringLiteral("invalid decode request");
}

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

DecodedAudio cancelledResult(int sampleRate, int channels)
{
    return failure(sampleRate, channels, QStringLiteral("cancelled"));
}

// Frames read per step of a whole-track decode: large enough that the
// per-call cost vanishes, small enough that a cancel is seen soon.
constexpr qint64 kBlockFrames = 65536;

bool isRemote(const QString& location)
{
    return location.startsWith(QLatin1String("http://")) || location.startsWith(QLatin1String("https://"));
}

// How many of the frames a header claims may be allocated up front for an
// input of `inputBytes` bytes (unknown when negative): 0 when the claim is
// not believable, so that a damaged header cannot make a short file cost
// gigabytes. Audio that really packs that tightly is still decoded whole,
// its samples only grow as they come.
qint64 trustedFrames(qint64 claimed, qint64 inputBytes, int channels)
{
    if (claimed <= 0 || inputBytes < 0)
        return 0;
    const qint64 limitBytes = inputBytes * 128 + (qint64(64) << 20);
    return claimed <= limitBytes / (qint64(channels) * qint64(sizeof(float))) ? claimed : 0;
}

// Custom I/O over the toolkit's file class, so that any path the toolkit can
// open reaches FFmpeg without a second notion of file names.
int readFile(void* opaque, uint8_t* buffer, int size)
{
    auto* file = static_cast<QFile*>(opaque);
    const qint64 n = file->read(reinterpret_cast<char*>(buffer), size);
    return n > 0 ? int(n) : AVERROR_EOF;
}

int64_t seekFile(void* opaque, int64_t offset, int whence)
{
    auto* file = static_cast<QFile*>(opaque);
    if (whence & AVSEEK_SIZE)
        return file->size();
    whence &= ~AVSEEK_FORCE;
    qint64 target;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = file->pos() + offset; break;
    case SEEK_END: target = file->size() + offset; break;
    default: return -1;
    }
    if (target < 0 || !file->seek(target))
        return -1;
    return file->pos();
}

// Stops a blocked network call once nothing has moved for the time-out, or
// as soon as the caller cancels.
struct Watchdog
{
    QElapsedTimer sinceProgress;
    qint64 timeoutMs = 0;
    const std::atomic<bool>* cancel = nullptr;
    bool fired = false;

    void progress() { sinceProgress.restart(); }
    static int check(void* opaque)
    {
        auto* self = static_cast<Watchdog*>(opaque);
        if (self->cancel && self->cancel->load(std::memory_order_relaxed))
            return 1;
        if (self->timeoutMs > 0 && self->sinceProgress.elapsed() > self->timeoutMs) {
            self->fired = true;
            return 1;
        }
        return 0;
    }
};

// Every FFmpeg object of one decode, released on every path.
struct FfmpegDecode
{
    QFile file;
    unsigned char* ioBuffer = nullptr;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    Watchdog watchdog;

    ~FfmpegDecode()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer); // FFmpeg may have replaced the buffer we gave it
            avio_context_free(&io);
        } else {
            av_freep(&ioBuffer);
        }
    }
};

// Appends what the resampler makes of `in` (null: drain) to the samples.
// Returns FFmpeg's error code, or the frame count.
int convertInto(SwrContext* swr, QList<float>& samples, int channels, int capacity, const uint8_t** in, int inCount)
{
    if (capacity <= 0)
        return 0;
    const qsizetype start = samples.size();
    samples.resize(start + qsizetype(capacity) * channels);
    auto* out = reinterpret_cast<uint8_t*>(samples.data() + start);
    const int n = swr_convert(swr, &out, capacity, in, inCount);
    samples.resize(start + qsizetype(std::max(n, 0)) * channels);
    return n;
}

} // namespace

QString avErrorString(int code)
{
    char buffer[64] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

RemoteDecodeLimits remoteDecodeLimits()
{
    RemoteDecodeLimits limits;
    limits.ioTimeoutMs = g_ioTimeoutMs.load();
    limits.maxSeconds = g_maxSeconds.load();
    return limits;
}

void setRemoteDecodeLimits(const RemoteDecodeLimits& limits)
{
    g_ioTimeoutMs.store(std::max(1, limits.ioTimeoutMs));
    g_maxSeconds.store(std::max(1, limits.maxSeconds));
}

QString remoteCatalogueOrigin()
{
    QMutexLocker lock(&g_originMutex);
    return g_origin;
}

void setRemoteCatalogueOrigin(const QString& origin)
{
    QMutexLocker lock(&g_originMutex);
    g_origin = origin;
    while (g_origin.endsWith(QLatin1Char('/')))
        g_origin.chop(1);
}

QList<float> pcm16ToFloat(const char* bytes, qint64 length, int sampleRate, int channels)
{
    QList<float> out;
    if (!bytes || length < 4)
        return out;
    const qint64 n = length / 4;
    const int c = channels < 1 ? 2 : channels;
    const qint64 r = sampleRate < 1 ? kSourceRate : sampleRate;
    // 64-bit: n x r passes 2^31 after about a second of audio.
    const qint64 m = std::max<qint64>(1, n * r / kSourceRate);
    auto left = [bytes](qint64 i) { return qFromLittleEndian<qint16>(bytes + 4 * i) / 32768.0f; };
    auto right = [bytes](qint64 i) { return qFromLittleEndian<qint16>(bytes + 4 * i + 2) / 32768.0f; };
    out.resize(m * c);
    float* dst = out.data();
    const double step = double(kSourceRate) / double(r);
    for (qint64 j = 0; j < m; ++j) {
        const double p = double(j) * step;
        const qint64 i = std::max<qint64>(0, std::min<qint64>(n - 1, qint64(p)));
        const qint64 k = std::min(i + 1, n - 1);
        const float t = float(p - double(i));
        const float l = left(i) + (left(k) - left(i)) * t;
        const float rr = right(i) + (right(k) - right(i)) * t;
        float* frame = dst + j * c;
        if (c == 1) {
            frame[0] = (l + rr) * 0.5f;
        } else {
            frame[0] = l;
            frame[1] = rr;
            std::fill(frame + 2, frame + c, 0.0f);
        }
    }
    return out;
}

bool parseCdTrackUrl(const QString& location, QString& drive, int& track)
{
    drive.clear();
    track = 0;
    if (!location.startsWith(QLatin1String("tvncd://")))
        return false;
    const QUrl url(location);
    if (!url.isValid())
        return false;
    const QUrlQuery query(url);
    bool ok = false;
    const int number = query.queryItemValue(QStringLiteral("track"), QUrl::FullyDecoded).trimmed().toInt(&ok, 10);
    if (!ok || number <= 0)
        return false;
    track = number;
    drive = query.queryItemValue(QStringLiteral("drive"), QUrl::FullyDecoded);
    return true;
}

DecodedAudio decodeCdTrack(const QString& location, int sampleRate, int channels, const std::atomic<bool>* cancel)
{
    QString drive;
    int track = 0;
    if (!parseCdTrackUrl(location, drive, track))
        return failure(sampleRate, channels, QStringLiteral("invalid cd track path"));
    if (cancelled(cancel))
        return cancelledResult(sampleRate, channels);
    QByteArray pcm;
    QString error;
    if (!readCdTrackPcm(drive, track, &pcm, &error))
        return failure(sampleRate, channels, error.isEmpty() ? QStringLiteral("could not read cd track") : error);
    if (cancelled(cancel))
        return cancelledResult(sampleRate, channels);
    DecodedAudio result = failure(sampleRate, channels, QString());
    result.samples = pcm16ToFloat(pcm.constData(), pcm.size(), sampleRate, channels);
    if (result.samples.isEmpty())
        result.error = QStringLiteral("empty cd track");
    return result;
}

DecodedAudio decodeWithFileDecoder(const QString& path, int sampleRate, int channels, const std::atomic<bool>* cancel)
{
    if (!validRequest(sampleRate, channels))
        return failure(sampleRate, channels, invalidRequest());
    DecodedAudio result = failure(sampleRate, channels, QString());
    FileDecoder decoder;
    if (!decoder.open(path, sampleRate, channels)) {
        result.error = decoder.errorString();
        return result;
    }
    const qint64 length = trustedFrames(decoder.lengthFrames(), QFileInfo(path).size(), channels);
    if (length > 0 && length < INT_MAX / std::max(channels, 1)) {
        // Known length: one allocation, read in blocks straight into it.
        result.samples.resize(length * channels);
        qint64 done = 0;
        while (done < length && !cancelled(cancel)) {
            const qint64 got = decoder.read(result.samples.data() + done * channels, std::min(kBlockFrames, length - done));
            if (got <= 0)
                break;
            done += got;
        }
        result.samples.resize(done * channels);
    } else {
        QList<float> block(4096 * channels);
        while (!cancelled(cancel)) {
            const qint64 got = decoder.read(block.data(), 4096);
            if (got <= 0)
                break;
            const qsizetype at = result.samples.size();
            result.samples.resize(at + got * channels);
            std::copy_n(block.constData(), got * channels, result.samples.data() + at);
        }
    }
    if (cancelled(cancel))
        return cancelledResult(sampleRate, channels);
    if (decoder.hasError()) {
        result.samples.clear();
        result.error = decoder.errorString();
    } else if (result.samples.isEmpty()) {
        result.error = QStringLiteral("empty decoded audio");
    }
    return result;
}

DecodedAudio decodeWithFfmpeg(const QString& location, int sampleRate, int channels, const std::atomic<bool>* cancel)
{
    // The player has no log: FFmpeg's notes on stderr would be the only one.
    static std::once_flag quietOnce;
    std::call_once(quietOnce, [] { av_log_set_level(AV_LOG_QUIET); });

    if (!validRequest(sampleRate, channels))
        return failure(sampleRate, channels, invalidRequest());
    DecodedAudio result = failure(sampleRate, channels, QString());
    const bool remote = isRemote(location);
    FfmpegDecode d;
    // Whatever went wrong after a cancel (an interrupted open, a lost
    // stream) is the cancel's doing.
    auto fail = [&](const QString& error) {
        result.samples.clear();
        result.samples.squeeze();
        result.error = cancelled(cancel) ? QStringLiteral("cancelled") : error;
        return result;
    };
    // A stalled connection ends in the watchdog's exit code or in FFmpeg's
    // own time-out, whichever comes first: say plainly what happened.
    auto timedOut = [&](int code) { return d.watchdog.fired || (remote && code == AVERROR(ETIMEDOUT)); };
    auto ffmpegFail = [&](int code) {
        return fail(timedOut(code) ? QStringLiteral("remote audio timed out") : avErrorString(code));
    };

    d.format = avformat_alloc_context();
    if (!d.format)
        return fail(QStringLiteral("decode buffer allocation failed"));
    AVDictionary* options = nullptr;
    QByteArray url;
    if (remote) {
        const RemoteDecodeLimits limits = remoteDecodeLimits();
        const QByteArray headers = QByteArray("User-Agent: ") + kUserAgent + "\r\nReferer: "
            + remoteCatalogueOrigin().toUtf8() + "/audio\r\n";
        av_dict_set(&options, "user_agent", kUserAgent, 0);
        av_dict_set(&options, "headers", headers.constData(), 0);
        // A redirect must not lead FFmpeg to a local file or another protocol.
        av_dict_set(&options, "protocol_whitelist", "http,https,tcp,tls", 0);
        av_dict_set(&options, "rw_timeout", QByteArray::number(qint64(limits.ioTimeoutMs) * 1000).constData(), 0);
        d.watchdog.timeoutMs = limits.ioTimeoutMs;
        url = location.toUtf8();
    } else {
        d.file.setFileName(location);
        if (!d.file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("could not open file"));
        d.ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
        if (d.ioBuffer)
            d.io = avio_alloc_context(d.ioBuffer, kIoBufferSize, 0, &d.file, &readFile, nullptr, &seekFile);
        if (!d.io)
            return fail(QStringLiteral("decode buffer allocation failed"));
        d.format->pb = d.io;
        d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    d.watchdog.cancel = cancel;
    d.format->interrupt_callback.callback = &Watchdog::check;
    d.format->interrupt_callback.opaque = &d.watchdog;
    d.watchdog.progress();
    int rc = avformat_open_input(&d.format, remote ? url.constData() : nullptr, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0)
        return ffmpegFail(rc); // the format context is freed by the failed open
    rc = avformat_find_stream_info(d.format, nullptr);
    if (rc < 0)
        return ffmpegFail(rc);
    const int streamIndex = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0)
        return fail(QStringLiteral("no audio stream"));
    AVStream* stream = d.format->streams[streamIndex];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        return fail(QStringLiteral("decoder not found"));
    d.codec = avcodec_alloc_context3(decoder);
    if (!d.codec)
        return fail(QStringLiteral("decoder allocation failed"));
    if ((rc = avcodec_parameters_to_context(d.codec, stream->codecpar)) < 0)
        return ffmpegFail(rc);
    if ((rc = avcodec_open2(d.codec, decoder, nullptr)) < 0)
        return ffmpegFail(rc);

    AVChannelLayout inLayout{};
    if (d.codec->ch_layout.nb_channels <= 0)
        av_channel_layout_default(&inLayout, 2);
    else if (d.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, d.codec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&inLayout, &d.codec->ch_layout);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, channels);
    const int inRate = d.codec->sample_rate > 0 ? d.codec->sample_rate : sampleRate;
    rc = swr_alloc_set_opts2(&d.swr, &outLayout, AV_SAMPLE_FMT_FLT, sampleRate, &inLayout, d.codec->sample_fmt,
                             inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (rc >= 0 && !d.swr)
        rc = AVERROR(ENOMEM);
    if (rc >= 0)
        rc = swr_init(d.swr);
    if (rc < 0)
        return fail(avErrorString(rc));

    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.packet || !d.frame)
        return fail(QStringLiteral("decode buffer allocation failed"));

    // Reserve for the whole track when the container tells its length.
    if (d.format->duration > 0) {
        const qint64 expected = trustedFrames(av_rescale(d.format->duration, sampleRate, AV_TIME_BASE) + sampleRate,
                                              remote ? avio_size(d.format->pb) : d.file.size(), channels);
        if (expected > 0 && expected < qint64(remote ? g_maxSeconds.load() : 6 * 3600) * sampleRate)
            result.samples.reserve(expected * channels);
    }
    const qint64 maxFrames = remote ? qint64(g_maxSeconds.load()) * sampleRate : 0;

    QString error;
    auto convertFrame = [&](const AVFrame* frame) {
        const int capacity = int(av_rescale_rnd(swr_get_delay(d.swr, inRate) + frame->nb_samples, sampleRate,
                                                inRate, AV_ROUND_UP));
        const int n = convertInto(d.swr, result.samples, channels, capacity,
                                  const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (n < 0)
            error = avErrorString(n);
        else if (maxFrames > 0 && result.samples.size() / channels > maxFrames)
            error = QStringLiteral("remote audio is too long");
    };
    auto receiveAll = [&]() {
        for (;;) {
            const int r = avcodec_receive_frame(d.codec, d.frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0) {
                error = avErrorString(r);
                return;
            }
            convertFrame(d.frame);
            av_frame_unref(d.frame);
            if (!error.isEmpty())
                return;
        }
    };

    bool stopped = false;
    for (;;) {
        if (cancelled(cancel)) {
            stopped = true;
            break;
        }
        rc = av_read_frame(d.format, d.packet);
        if (rc < 0 && cancelled(cancel)) {
            stopped = true;
            break;
        }
        if (rc < 0) {
            // The end of the input; a stalled or broken connection is an error,
            // not a short track.
            if (timedOut(rc))
                error = QStringLiteral("remote audio timed out");
            else if (rc != AVERROR_EOF && remote)
                error = avErrorString(rc);
            break;
        }
        d.watchdog.progress();
        if (d.packet->stream_index == streamIndex && avcodec_send_packet(d.codec, d.packet) >= 0)
            receiveAll();
        av_packet_unref(d.packet);
        if (!error.isEmpty())
            break;
    }
    if (stopped)
        return fail(QStringLiteral("cancelled"));
    if (error.isEmpty()) {
        avcodec_send_packet(d.codec, nullptr);
        receiveAll();
    }
    if (cancelled(cancel))
        return fail(QStringLiteral("cancelled"));
    while (error.isEmpty()) {
        const int pending = int(swr_get_delay(d.swr, sampleRate));
        if (pending < 1)
            break;
        const int n = convertInto(d.swr, result.samples, channels, pending, nullptr, 0);
        if (n <= 0)
            break;
    }
    if (!error.isEmpty())
        return fail(error);
    if (result.samples.isEmpty())
        return fail(QStringLiteral("empty decoded audio"));
    return result;
}

DecodedAudio decodeAudioFile(const QString& location, int sampleRate, int channels, const std::atomic<bool>* cancel)
{
    if (!validRequest(sampleRate, channels))
        return failure(sampleRate, channels, invalidRequest());
    if (location.startsWith(QLatin1String("tvncd://")))
        return decodeCdTrack(location, sampleRate, channels, cancel);
    if (!isRemote(location)) {
        DecodedAudio local = decodeWithFileDecoder(location, sampleRate, channels, cancel);
        if (cancelled(cancel))
            return cancelledResult(sampleRate, channels);
        if (local.isUsable())
            return local;
    }
    // The file decoder has had its chance at a local file and cannot read a
    // URL, so FFmpeg's result is the answer.
    return decodeWithFfmpeg(location, sampleRate, channels, cancel);
}
