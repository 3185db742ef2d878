#include "AudioDecoder.h"

#include "CdTrackReader.h"
#include "FfmpegOnDemand.h"
#include "FileDecoder.h"
#include "SystemMemory.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QThread>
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
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif
#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

constexpr int kSourceRate = 44100;
constexpr int kIoBufferSize = 32768;
constexpr int kMaxChannels = 64;
constexpr int kMaxSampleRate = 768000;
const char* const kUserAgent = "tavrin audio player";

std::atomic<int> g_ioTimeoutMs{RemoteDecodeLimits().ioTimeoutMs};
std::atomic<int> g_maxSeconds{RemoteDecodeLimits().maxSeconds};
std::atomic<qint64> g_machineBytes{DecodedMemoryRule().machineBytes};
std::atomic<qint64> g_floorBytes{DecodedMemoryRule().floorBytes};
std::atomic<qint64> g_bytesPerInputByte{DecodedMemoryRule().bytesPerInputByte};
std::atomic<qint64> g_remoteCeilingBytes{DecodedMemoryRule().remoteCeilingBytes};
// The bytes every remote track alive holds against the ceiling.
std::atomic<qint64> g_remoteHeldBytes{0};
QMutex g_originMutex;
QString g_origin = QStringLiteral("https://orvane.net");
QMutex g_pinnedMutex;
QHash<QString, int> g_pinned;

// "scheme://host:port" with the default port written out, so that two
// spellings of one origin compare equal; empty for anything but http(s).
QString originKey(const QString& location)
{
    const QUrl url(location, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QString();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') + QString::number(port);
}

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

bool acceptedSourceRate(int rate)
{
    return rate >= FileDecoder::kMinSampleRate && rate <= FileDecoder::kMaxSampleRate;
}

QString unsupportedRate()
{
    return QStringLiteral("unsupported sample rate");
}

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

DecodedAudio cancelledResult(int sampleRate, int channels)
{
    return failure(sampleRate, channels, QStringLiteral("cancelled"));
}

// Frames of `channels` float samples in `bytes`.
qint64 framesIn(qint64 bytes, int channels)
{
    return bytes / (qint64(std::max(channels, 1)) * qint64(sizeof(float)));
}

// The message of a decode stopped at its memory limit.
QString tooLongForMemory(bool remote, qint64 limitBytes, int sampleRate, int channels)
{
    const qint64 minutes = framesIn(limitBytes, channels) / std::max(sampleRate, 1) / 60;
    return QStringLiteral("%1 is too long (over %2 min; decoded tracks are limited to %3 mb)")
        .arg(remote ? QStringLiteral("remote audio") : QStringLiteral("audio"))
        .arg(minutes)
        .arg(limitBytes >> 20);
}

// One remote track's share of the ceiling that every remote track alive
// counts against: it follows the samples as they are decoded, and is given
// back when the last copy of the decoded audio lets go of it.
class RemoteShare
{
public:
    RemoteShare() = default;
    RemoteShare(const RemoteShare&) = delete;
    RemoteShare& operator=(const RemoteShare&) = delete;
    ~RemoteShare() { g_remoteHeldBytes.fetch_sub(m_bytes); }

    // Takes the share to `bytes`. False, leaving it as it was, when the
    // others hold so much that the total would pass `ceiling`; `left` then
    // says what they left.
    bool resize(qint64 bytes, qint64 ceiling, qint64* left)
    {
        const qint64 delta = bytes - m_bytes;
        const qint64 total = g_remoteHeldBytes.fetch_add(delta) + delta;
        if (delta > 0 && total > ceiling) {
            g_remoteHeldBytes.fetch_sub(delta);
            *left = std::max<qint64>(0, ceiling - (total - bytes));
            return false;
        }
        m_bytes = bytes;
        return true;
    }

private:
    qint64 m_bytes = 0;
};

// Frames read per step of a whole-track decode: large enough that the
// per-call cost vanishes, small enough that a cancel is seen soon.
constexpr qint64 kBlockFrames = 65536;
// A whole-track decode of a file whose length is known is split into spans
// decoded side by side, each by a decoder of its own; a span is at least
// this many seconds, so that opening and seeking stay a small part of it.
constexpr qint64 kMinSpanSeconds = 10;
constexpr int kMaxSpans = 8;

// The interleaved samples of a whole-track decode while it is being made:
// room is taken without zero-filling it first (every sample is written by
// the decoder anyway) and grows by realloc, which moves a large block by
// remapping pages rather than copying them. take() hands the samples over
// as the list DecodedAudio holds, without a copy.
//
// A whole track is tens or hundreds of megabytes of fresh memory, and the
// kernel's work of mapping it in (page faults, zeroing) would otherwise fall
// on the decoding thread: on Linux the room is asked for in large pages and
// mapped in ahead of the decoder by a helper thread, which never touches
// what the pages hold.
class SampleBuffer
{
public:
    SampleBuffer() = default;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;
    ~SampleBuffer()
    {
        stopMapping();
        if (m_header)
            QTypedArrayData<float>::deallocate(m_header);
    }

    qsizetype size() const { return m_size; }
    float* data() { return m_data; }
    // Growth stops short of `count` samples (beyond it only what is asked
    // for at once is added), so that a decode stopped at a limit never held
    // half as much again. 0: no limit. A limited buffer that has to grow
    // is kept in normal pages: growing one in large pages moves them at a
    // cost that, measured, doubles the peak memory, which is what the limit
    // is there to bound. Room reserved once for a known length keeps them.
    void setGrowthLimit(qsizetype count) { m_limit = count; }

    // Capacity for at least `count` samples; false when memory ran out.
    bool reserve(qsizetype count)
    {
        if (count <= m_capacity)
            return true;
        stopMapping();
        if (!m_header) {
            auto [header, data] = QTypedArrayData<float>::allocate(count);
            if (!header)
                return false;
            m_header = header;
            m_data = data;
        } else {
            auto [header, data] = QTypedArrayData<float>::reallocateUnaligned(m_header, m_data, count,
                                                                             QArrayData::KeepSize);
            if (!header)
                return false;
            m_header = header;
            m_data = data;
        }
        m_capacity = count;
        mapAhead();
        return true;
    }

    // `count` more samples at the end, left for the caller to write; null
    // when memory ran out. Capacity grows by half again each time.
    float* grow(qsizetype count)
    {
        if (m_size + count > m_capacity) {
            qsizetype wanted = std::max(m_size + count, m_capacity + m_capacity / 2);
            if (m_limit > 0) {
                wanted = std::min(wanted, std::max(m_size + count, m_limit));
                m_smallPages = true;
            }
            if (!reserve(wanted))
                return nullptr;
        }
        float* at = m_data + m_size;
        m_size += count;
        return at;
    }

    // Sets the size, at most the capacity (samples beyond what was written
    // must be written before take()).
    void setSize(qsizetype count) { m_size = std::clamp<qsizetype>(count, 0, m_capacity); }

    QList<float> take()
    {
        stopMapping();
        if (!m_header || m_size == 0)
            return {};
        // Large tails left by a short read are given back.
        if (m_capacity - m_size > (qsizetype(1) << 20)) {
            auto [header, data] = QTypedArrayData<float>::reallocateUnaligned(m_header, m_data, m_size,
                                                                             QArrayData::KeepSize);
            if (header) {
                m_header = header;
                m_data = data;
            }
        }
        QList<float> list(QArrayDataPointer<float>(m_header, m_data, m_size));
        m_header = nullptr;
        m_data = nullptr;
        m_size = m_capacity = 0;
        return list;
    }

private:
    void mapAhead()
    {
#ifdef Q_OS_LINUX
        const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
        const quintptr begin = (quintptr(m_data + m_size) + page - 1) & ~(page - 1);
        const quintptr end = (quintptr(m_data + m_capacity)) & ~(page - 1);
        if (end <= begin || end - begin < (quintptr(8) << 20))
            return;
        if (!m_smallPages)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        m_stopMapping = false;
        try {
            m_mapper = std::thread([this, begin, end] {
                // In steps, so that a stop is seen soon; a kernel without this
                // request refuses it and the decoder maps the pages in itself.
                constexpr quintptr step = quintptr(4) << 20;
                for (quintptr at = begin; at < end && !m_stopMapping.load(std::memory_order_relaxed); at += step) {
                    if (madvise(reinterpret_cast<void*>(at), std::min(step, end - at), kPopulateWrite) != 0)
                        break;
                }
            });
        } catch (const std::system_error&) {
            // No helper: the decoder maps the pages in as it writes them.
        }
#endif
    }

    void stopMapping()
    {
        if (m_mapper.joinable()) {
            m_stopMapping = true;
            m_mapper.join();
        }
    }

#ifdef Q_OS_LINUX
#ifdef MADV_POPULATE_WRITE
    static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
    static constexpr int kPopulateWrite = 23;
#endif
#endif
    std::thread m_mapper;
    std::atomic<bool> m_stopMapping{false};
    QTypedArrayData<float>* m_header = nullptr;
    float* m_data = nullptr;
    qsizetype m_size = 0;
    qsizetype m_capacity = 0;
    qsizetype m_limit = 0;
    bool m_smallPages = false;
};

// Reads up to `frames` frames from the decoder's position into `out`, in
// blocks, until the end, a failure or a cancel. Returns the frames read.
qint64 readSpan(FileDecoder& decoder, float* out, qint64 frames, int channels, const std::atomic<bool>* cancel)
{
    qint64 done = 0;
    while (done < frames && !cancelled(cancel)) {
        const qint64 got = decoder.read(out + done * channels, std::min(kBlockFrames, frames - done));
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

int spanCount(qint64 frames, int sampleRate)
{
    // The cores this process may run on, not all the machine has.
    const qint64 cores = std::max(1, QThread::idealThreadCount());
    const qint64 bySize = frames / (kMinSpanSeconds * sampleRate);
    return int(std::clamp<qint64>(std::min(cores, bySize), 1, kMaxSpans));
}

// Frames each span decodes past its end, to be compared with the start of
// the next span, and how many of those samples must be non-zero for the
// comparison to count: silence matches whatever decoded it.
constexpr qint64 kJointFrames = 8192;
constexpr qint64 kJointAudibleSamples = 1024;

std::atomic<qint64> g_spanFrames{0};  // 0: kMinSpanSeconds at the file's rate

// Decodes the `length` frames of an open decoder (at frame 0) into `out`.
// Spans after the first are decoded on threads of their own by decoders of
// their own, each seeked to its start. Seeks are exact (a file whose seeks
// are not, an MPEG-2 or 2.5 Layer III one, is read in one span), and still
// no joint is taken on trust: every span decodes on past its end, and the
// next span is kept only where it starts with exactly those frames (enough
// of them audible to tell). A span that does not is decoded again by the
// decoder of the span before, reading on from there, so the result is
// exactly what one plain read from start to end gives. Returns the frames
// decoded; on a failure of any decoder that reads on, `error` says so.
qint64 decodeKnownLength(FileDecoder& decoder, const QString& path, float* out, qint64 length,
                         const std::atomic<bool>* cancel, QString* error)
{
    const int channels = decoder.channels();
    const qint64 spanFrames = g_spanFrames.load();
    // Where seeks are not exact, spans would mostly be decoded twice.
    const int spans = !decoder.seeksBitExactly() ? 1
        : spanFrames > 0
        ? int(std::clamp<qint64>(std::min<qint64>(QThread::idealThreadCount(), length / spanFrames), 1, kMaxSpans))
        : spanCount(length, decoder.sampleRate());
    auto failed = [&](FileDecoder& d) {
        if (d.hasError())
            *error = d.errorString();
        return d.hasError();
    };
    if (spans <= 1) {
        const qint64 got = readSpan(decoder, out, length, channels, cancel);
        failed(decoder);
        return got;
    }
    std::vector<qint64> starts(size_t(spans) + 1);
    for (int i = 0; i <= spans; ++i)
        starts[size_t(i)] = length * i / spans;
    std::vector<qint64> got(size_t(spans), 0);
    // Span k's decoder, and what it decoded past its end.
    std::vector<std::unique_ptr<FileDecoder>> decoders(static_cast<size_t>(spans));
    std::vector<std::vector<float>> tails(static_cast<size_t>(spans));
    auto decodeTail = [&](int k, FileDecoder& d) {
        if (k + 1 >= spans || got[size_t(k)] != starts[size_t(k) + 1] - starts[size_t(k)])
            return;
        // Never past the next span's end: a joint is judged on the next
        // span's frames alone.
        const qint64 frames = std::min(kJointFrames, starts[size_t(k) + 2] - starts[size_t(k) + 1]);
        std::vector<float>& tail = tails[size_t(k)];
        tail.resize(size_t(frames * channels));
        tail.resize(size_t(readSpan(d, tail.data(), frames, channels, cancel) * channels));
    };
    std::vector<std::thread> workers;
    workers.reserve(size_t(spans) - 1);
    for (int i = 1; i < spans; ++i) {
        try {
            workers.emplace_back([&, i] {
                auto own = std::make_unique<FileDecoder>();
                const qint64 start = starts[size_t(i)];
                if (!own->open(path, decoder.sampleRate(), channels) || own->lengthFrames() != length
                    || !own->seek(start))
                    return;
                got[size_t(i)] = readSpan(*own, out + start * channels, starts[size_t(i) + 1] - start, channels, cancel);
                decodeTail(i, *own);
                decoders[size_t(i)] = std::move(own);
            });
        } catch (const std::system_error&) {
            break; // no thread to be had: the first decoder reads on by itself
        }
    }
    got[0] = readSpan(decoder, out, starts[1], channels, cancel);
    decodeTail(0, decoder);
    for (std::thread& worker : workers)
        worker.join();
    if (failed(decoder) || got[0] < starts[1] || cancelled(cancel))
        return cancelled(cancel) ? 0 : got[0];

    // The decoder that read span k - 1 without doubt, standing where its
    // tail ended.
    FileDecoder* reference = &decoder;
    for (int k = 1; k < spans; ++k) {
        const qint64 start = starts[size_t(k)];
        const qint64 end = starts[size_t(k) + 1];
        const std::vector<float>& tail = tails[size_t(k) - 1];
        const qint64 tailFrames = qint64(tail.size()) / channels;
        const float* head = out + start * channels;
        const qint64 expected = std::min(kJointFrames, end - start);
        const bool whole = got[size_t(k)] == end - start && tailFrames == expected;
        const bool same = whole && std::equal(tail.begin(), tail.end(), head);
        const bool audible = std::count_if(tail.begin(), tail.end(), [](float v) { return v != 0.0f; })
            >= std::min<qint64>(kJointAudibleSamples, qint64(tail.size()));
        if (same && audible && decoders[size_t(k)]) {
            reference = decoders[size_t(k)].get();
            continue;
        }
        // Span k again, from where the reference stands.
        std::copy(tail.begin(), tail.end(), out + start * channels);
        if (tailFrames < expected) {
            failed(*reference);
            return start + tailFrames;
        }
        const qint64 from = start + tailFrames;
        const qint64 more = readSpan(*reference, out + from * channels, std::max<qint64>(0, end - from), channels, cancel);
        if (failed(*reference) || cancelled(cancel))
            return cancelled(cancel) ? 0 : from + more;
        if (from + more < end)
            return from + more;
        got[size_t(k)] = end - start;
        decodeTail(k, *reference);
    }
    return length;
}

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
    // The input format the resampler was made for.
    AVChannelLayout inLayout{};
    int inRate = 0;
    int inFormat = -1;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    Watchdog watchdog;

    ~FfmpegDecode()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        av_channel_layout_uninit(&inLayout);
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

// A layout the resampler takes: the decoder's own, the default one for its
// channel count when it does not say which channels they are, or the
// default one for `fallbackChannels` when it has none.
void usableLayout(const AVChannelLayout& from, int fallbackChannels, AVChannelLayout* layout)
{
    if (from.nb_channels <= 0)
        av_channel_layout_default(layout, std::max(1, fallbackChannels));
    else if (from.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(layout, from.nb_channels);
    else
        av_channel_layout_copy(layout, &from);
}

} // namespace

QString avErrorString(int code)
{
    char buffer[64] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

void setWholeTrackSpanFrames(qint64 frames)
{
    g_spanFrames.store(std::max<qint64>(0, frames));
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

DecodedMemoryRule decodedMemoryRule()
{
    DecodedMemoryRule rule;
    rule.machineBytes = g_machineBytes.load();
    rule.floorBytes = g_floorBytes.load();
    rule.bytesPerInputByte = g_bytesPerInputByte.load();
    rule.remoteCeilingBytes = g_remoteCeilingBytes.load();
    return rule;
}

void setDecodedMemoryRule(const DecodedMemoryRule& rule)
{
    g_machineBytes.store(std::max<qint64>(0, rule.machineBytes));
    g_floorBytes.store(std::max<qint64>(1, rule.floorBytes));
    g_bytesPerInputByte.store(std::max<qint64>(0, rule.bytesPerInputByte));
    g_remoteCeilingBytes.store(std::max<qint64>(1, rule.remoteCeilingBytes));
}

namespace {

// Half the memory counted as the machine's: no decode takes more.
qint64 machineShare()
{
    static const qint64 machine = systemMemoryBytes();
    const qint64 counted = g_machineBytes.load();
    return (counted > 0 ? counted : machine) / 2;
}

// A kilobyte (or what the rule says) of samples for each byte of input;
// saturating: a large file times a kilobyte passes any share anyway.
qint64 vouchedBytes(qint64 inputBytes)
{
    const qint64 perByte = g_bytesPerInputByte.load();
    if (inputBytes <= 0)
        return 0;
    return perByte > 0 && inputBytes > std::numeric_limits<qint64>::max() / perByte
        ? std::numeric_limits<qint64>::max()
        : inputBytes * perByte;
}

qint64 remoteCeiling()
{
    return std::min(machineShare(), g_remoteCeilingBytes.load());
}

} // namespace

qint64 decodedMemoryLimit(qint64 inputBytes)
{
    return std::min(machineShare(), std::max(g_floorBytes.load(), vouchedBytes(inputBytes)));
}

qint64 remoteDecodedMemoryLimit(qint64 statedBytes)
{
    const qint64 ceiling = remoteCeiling();
    const qint64 vouched = vouchedBytes(statedBytes);
    return vouched > 0 ? std::min(ceiling, vouched) : ceiling;
}

qint64 remoteDecodedMemoryHeld()
{
    return g_remoteHeldBytes.load();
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

const char* const pinnedRedirectError = "listen-along audio was redirected; only the invite's host is played";

void addPinnedRemoteOrigin(const QString& origin)
{
    const QString key = originKey(origin);
    if (key.isEmpty())
        return;
    QMutexLocker lock(&g_pinnedMutex);
    ++g_pinned[key];
}

void removePinnedRemoteOrigin(const QString& origin)
{
    const QString key = originKey(origin);
    QMutexLocker lock(&g_pinnedMutex);
    const auto found = g_pinned.find(key);
    if (found != g_pinned.end() && --*found <= 0)
        g_pinned.erase(found);
}

bool isPinnedRemoteLocation(const QString& location)
{
    const QString key = originKey(location);
    QMutexLocker lock(&g_pinnedMutex);
    return !key.isEmpty() && g_pinned.contains(key);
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
    const qint64 fileBytes = QFileInfo(path).size();
    const qint64 limitBytes = decodedMemoryLimit(fileBytes);
    const qint64 limitFrames = framesIn(limitBytes, channels);
    // A length past the limit is not taken on trust either: the samples then
    // grow as they come, up to the limit.
    const qint64 length = decoder.lengthFrames() <= limitFrames
        ? trustedFrames(decoder.lengthFrames(), fileBytes, channels)
        : 0;
    SampleBuffer buffer;
    buffer.setGrowthLimit(qsizetype(limitFrames + 1) * channels);
    if (length > 0 && length < INT_MAX / std::max(channels, 1) && buffer.reserve(length * channels)) {
        // Known length: one allocation, decoded straight into it.
        QString spanError;
        buffer.setSize(decodeKnownLength(decoder, path, buffer.data(), length, cancel, &spanError) * channels);
        if (!spanError.isEmpty() && !cancelled(cancel))
            return failure(sampleRate, channels, spanError);
    } else {
        // Unknown or unbelievable length: the samples grow as they come.
        while (!cancelled(cancel)) {
            float* at = buffer.grow(kBlockFrames * channels);
            if (!at) {
                decoder.close();
                return failure(sampleRate, channels, QStringLiteral("decode buffer allocation failed"));
            }
            const qint64 got = std::max<qint64>(0, decoder.read(at, kBlockFrames));
            buffer.setSize(buffer.size() - (kBlockFrames - got) * channels);
            if (got == 0)
                break;
            if (buffer.size() / channels > limitFrames)
                return failure(sampleRate, channels, tooLongForMemory(false, limitBytes, sampleRate, channels));
        }
    }
    if (cancelled(cancel))
        return cancelledResult(sampleRate, channels);
    result.samples = buffer.take();
    if (decoder.hasError()) {
        result.samples.clear();
        result.error = decoder.errorString();
    } else if (result.samples.isEmpty()) {
        result.error = QStringLiteral("empty decoded audio");
    }
    return result;
}

namespace {

// The FFmpeg road at `sampleRate`, or at the track's own rate when it is 0.
DecodedAudio decodeFfmpeg(const QString& location, int sampleRate, int channels, const std::atomic<bool>* cancel)
{
    if (const char* why = tavrin_ffmpeg_load_failure())
        return failure(sampleRate > 0 ? sampleRate : 48000, channels, QString::fromUtf8(why));
    // The player has no log: FFmpeg's notes on stderr would be the only one.
    static std::once_flag quietOnce;
    std::call_once(quietOnce, [] { av_log_set_level(AV_LOG_QUIET); });

    DecodedAudio result = failure(sampleRate > 0 ? sampleRate : 48000, channels, QString());
    const bool remote = isRemote(location);
    const bool pinned = remote && isPinnedRemoteLocation(location);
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
        // A listen-along host is trusted with its own address only: a
        // redirect would send the listener's requests anywhere.
        if (pinned)
            av_dict_set(&options, "max_redirects", "0", 0);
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
    // FFmpeg ends a redirect it may not follow as an input/output error.
    if (rc == AVERROR(EIO) && pinned && !timedOut(rc))
        return fail(QLatin1String(pinnedRedirectError));
    if (rc < 0)
        return ffmpegFail(rc); // the format context is freed by the failed open
    rc = avformat_find_stream_info(d.format, nullptr);
    if (rc < 0)
        return ffmpegFail(rc);
    const int streamIndex = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0)
        return fail(QStringLiteral("no audio stream"));
    AVStream* stream = d.format->streams[streamIndex];
    // Before anything is sized by it; 0 means the decoder will tell.
    if (stream->codecpar->sample_rate != 0 && !acceptedSourceRate(stream->codecpar->sample_rate))
        return fail(unsupportedRate());
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        return fail(QStringLiteral("decoder not found"));
    d.codec = avcodec_alloc_context3(decoder);
    if (!d.codec)
        return fail(QStringLiteral("decoder allocation failed"));
    if ((rc = avcodec_parameters_to_context(d.codec, stream->codecpar)) < 0)
        return ffmpegFail(rc);
    // Decoders that can (FLAC among them) decode several frames at once.
    d.codec->thread_count = 0;
    d.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if ((rc = avcodec_open2(d.codec, decoder, nullptr)) < 0)
        return ffmpegFail(rc);
    // The track's own rate, when that is what was asked for: the decoder's,
    // else the container's (both checked above or below), else a common one.
    if (sampleRate == 0) {
        sampleRate = d.codec->sample_rate > 0 ? d.codec->sample_rate
            : stream->codecpar->sample_rate > 0 ? stream->codecpar->sample_rate
                                                : 48000;
        result.sampleRate = sampleRate;
    }

    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.packet || !d.frame)
        return fail(QStringLiteral("decode buffer allocation failed"));

    SampleBuffer out;
    QString error;
    // Converts `in` (null: what the resampler still holds) straight into
    // the output. Returns the frames made, or -1 with the error set.
    auto convert = [&](const uint8_t** in, int inCount, int capacity) {
        if (capacity <= 0)
            return 0;
        float* at = out.grow(qsizetype(capacity) * channels);
        if (!at) {
            error = QStringLiteral("decode buffer allocation failed");
            return -1;
        }
        auto* target = reinterpret_cast<uint8_t*>(at);
        const int n = swr_convert(d.swr, &target, capacity, in, inCount);
        out.setSize(out.size() - qsizetype(capacity - std::max(n, 0)) * channels);
        if (n < 0) {
            error = avErrorString(n);
            return -1;
        }
        return n;
    };
    auto drain = [&]() {
        while (error.isEmpty()) {
            const int pending = int(swr_get_delay(d.swr, sampleRate));
            if (pending < 1 || convert(nullptr, 0, pending) <= 0)
                break;
        }
    };
    // The resampler is made for the decoder's format and made again whenever
    // a frame comes in another one (a chained Ogg file whose next stream is
    // mono, an MP3 whose frames change channel count), after the old one has
    // given up what it still holds.
    auto setUpResampler = [&](int rate, const AVChannelLayout& layout, int format) {
        if (!acceptedSourceRate(rate)) {
            error = unsupportedRate();
            return false;
        }
        if (d.swr) {
            drain();
            if (!error.isEmpty())
                return false;
            swr_free(&d.swr);
        }
        av_channel_layout_uninit(&d.inLayout);
        av_channel_layout_copy(&d.inLayout, &layout);
        d.inRate = rate;
        d.inFormat = format;
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, channels);
        int code = swr_alloc_set_opts2(&d.swr, &outLayout, AV_SAMPLE_FMT_FLT, sampleRate, &d.inLayout,
                                       AVSampleFormat(format), rate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        if (code >= 0 && !d.swr)
            code = AVERROR(ENOMEM);
        if (code >= 0)
            code = swr_init(d.swr);
        if (code < 0)
            error = avErrorString(code);
        return code >= 0;
    };
    {
        AVChannelLayout layout{};
        usableLayout(d.codec->ch_layout, 2, &layout);
        const bool ready = setUpResampler(d.codec->sample_rate > 0 ? d.codec->sample_rate : sampleRate, layout,
                                          d.codec->sample_fmt);
        av_channel_layout_uninit(&layout);
        if (!ready)
            return fail(error);
    }

    // What the samples may take; the input's size vouches for more than the
    // floor (a remote one only when the host tells its length).
    const qint64 inputBytes = remote ? avio_size(d.format->pb) : d.file.size();
    const qint64 limitBytes = remote ? remoteDecodedMemoryLimit(inputBytes) : decodedMemoryLimit(inputBytes);
    const qint64 memoryFrames = framesIn(limitBytes, channels);
    // A remote track's samples count against the ceiling all remote tracks
    // share, from the first block on.
    std::shared_ptr<RemoteShare> share = remote ? std::make_shared<RemoteShare>() : nullptr;
    const qint64 ceiling = remoteCeiling();
    auto shareLeft = [&] { return std::max<qint64>(0, ceiling - remoteDecodedMemoryHeld()); };
    out.setGrowthLimit(qsizetype(std::min<qint64>(memoryFrames + 1, std::numeric_limits<qsizetype>::max() / channels)
                                 * channels));
    // Room for the whole track when the container tells its length.
    if (d.format->duration > 0) {
        const qint64 expected = trustedFrames(av_rescale(d.format->duration, sampleRate, AV_TIME_BASE) + sampleRate,
                                              inputBytes, channels);
        if (expected > 0 && expected < qint64(remote ? g_maxSeconds.load() : 6 * 3600) * sampleRate
            && expected <= memoryFrames && (!remote || expected <= framesIn(shareLeft(), channels)))
            out.reserve(expected * channels);
    }
    const qint64 maxFrames = remote ? qint64(g_maxSeconds.load()) * sampleRate : 0;

    auto convertFrame = [&](const AVFrame* frame) {
        AVChannelLayout layout{};
        if (frame->ch_layout.nb_channels > 0)
            usableLayout(frame->ch_layout, 2, &layout);
        else
            av_channel_layout_copy(&layout, &d.inLayout); // a frame that names no layout keeps the last one
        const int rate = frame->sample_rate > 0 ? frame->sample_rate : d.inRate;
        const bool changed = rate != d.inRate || frame->format != d.inFormat
            || av_channel_layout_compare(&layout, &d.inLayout) != 0;
        const bool ready = !changed || setUpResampler(rate, layout, frame->format);
        av_channel_layout_uninit(&layout);
        if (!ready)
            return;
        const int capacity = int(av_rescale_rnd(swr_get_delay(d.swr, d.inRate) + frame->nb_samples, sampleRate,
                                                d.inRate, AV_ROUND_UP));
        const int n = convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, capacity);
        qint64 left = 0;
        if (n >= 0 && maxFrames > 0 && out.size() / channels > maxFrames)
            error = QStringLiteral("remote audio is too long");
        else if (n >= 0 && out.size() / channels > memoryFrames)
            error = tooLongForMemory(remote, limitBytes, sampleRate, channels);
        else if (n > 0 && share && !share->resize(qint64(out.size()) * qint64(sizeof(float)), ceiling, &left))
            error = tooLongForMemory(remote, std::min(left, limitBytes), sampleRate, channels);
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
    drain();
    if (error.isEmpty())
        result.samples = out.take();
    if (!error.isEmpty())
        return fail(error);
    if (result.samples.isEmpty())
        return fail(QStringLiteral("empty decoded audio"));
    if (share) {
        // What the drain added, and what the trim gave back: a smaller share
        // is always granted, a larger one only within the ceiling.
        qint64 left = 0;
        if (!share->resize(qint64(result.samples.size()) * qint64(sizeof(float)), ceiling, &left))
            return fail(tooLongForMemory(remote, std::min(left, limitBytes), sampleRate, channels));
        result.memoryShare = std::move(share);
    }
    return result;
}

} // namespace

DecodedAudio decodeWithFfmpeg(const QString& location, int sampleRate, int channels, const std::atomic<bool>* cancel)
{
    if (!validRequest(sampleRate, channels))
        return failure(sampleRate, channels, invalidRequest());
    return decodeFfmpeg(location, sampleRate, channels, cancel);
}

DecodedAudio decodeForPlayback(const QString& location, const std::atomic<bool>* cancel)
{
    if (location.startsWith(QLatin1String("tvncd://")))
        return decodeCdTrack(location, kSourceRate, 2, cancel);
    return decodeFfmpeg(location, 0, 2, cancel);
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
