/*
 * Plays one CD track by having a reader thread fetch 16-bit frames into a shared buffer, which
 * readFrames interpolates to the output rate. The constructor opens the stream, starts the reader
 * and waits briefly for a first stretch of sound. m_wake signals both ways: the reader sleeps on
 * it once enough is buffered, and reads, seeks and destruction wake it. A seek empties the buffer
 * at once but leaves moving the drive to the reader, so only that thread uses the stream between
 * its start and its join.
 */
#include "CdAudioSource.h"

#include <discwright.h>

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr int kSourceRate = 44100;
constexpr qint64 kPrebufferSamples = 88200;       // 1 s
constexpr int kPrebufferWaitMs = 1500;
// Counted in samples, two per frame: 705600 / 2 / 44100 = 8 s. kFillFrames counts frames instead,
// so the two must not be compared directly.
constexpr qint64 kSleepAboveSamples = 705600;     // 8 s buffered: the reader rests
constexpr qint64 kFillFrames = 529200;            // 12 s: the most it buffers
constexpr int kReadFrames = 22050;                // one library read, 0.5 s
constexpr qint64 kTrimSlackFrames = 4096;

QString libraryMessage(const char* buffer)
{
    return QString::fromUtf8(buffer, int(strnlen(buffer, 512)));
}

} // namespace

CdAudioSource::CdAudioSource(const Track& track, int sampleRate)
    : m_outputRate(sampleRate < 1 ? 48000 : sampleRate)
{
    const int number = track.cdTrackNumber();
    const QString drive = track.cdDrive();
    // Must outlive the open call below, since options.drive points into it.
    const QByteArray driveBytes = QFile::encodeName(drive);

    tvn_cd_options options;
    std::memset(&options, 0, sizeof options);
    options.backend = 1;
    options.drive = drive.isEmpty() ? nullptr : driveBytes.constData();
    options.correction = "none";

    char error[512] = {};
    m_stream = tvn_cd_open_audio_stream(&options, number, nullptr, error, int(sizeof error));
    if (!m_stream) {
        m_error = libraryMessage(error);
        if (m_error.isEmpty())
            m_error = QStringLiteral("could not open cd stream");
        return;
    }
    m_lengthFrames = tvn_cd_audio_stream_duration(m_stream);
    if (m_lengthFrames <= 0) {
        m_error = QStringLiteral("cd track is empty");
        tvn_cd_close_audio_stream(m_stream);
        m_stream = nullptr;
        return;
    }

    m_reader = std::thread([this] { readerLoop(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waiting releases the mutex, which lets the reader fill the buffer. A track shorter than the
    // prebuffer ends the wait through m_readerAtEnd; a slow drive ends it by timeout, and playback
    // then starts with silence.
    m_wake.wait_for(lock, std::chrono::milliseconds(kPrebufferWaitMs), [this] {
        return m_stopRequested || m_readerAtEnd || !m_error.isEmpty() || m_buffer.size() >= kPrebufferSamples;
    });
}

CdAudioSource::~CdAudioSource()
{
    {
        // The flag is set under the mutex so that the reader cannot miss the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopRequested = true;
        m_seekPending = false;
    }
    m_wake.notify_all();
    if (m_reader.joinable())
        m_reader.join();
    // Closed only after the join, because the reader may still be inside a library call on this
    // stream.
    if (m_stream)
        tvn_cd_close_audio_stream(m_stream);
}

// Each pass decides under the lock what to seek and read, drops the lock for the drive work, then
// takes it again to publish the result.
void CdAudioSource::readerLoop()
{
    std::vector<qint16> scratch(size_t(kReadFrames) * 2);
    char error[512];
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // After the track's end or an error the reader stays asleep until a seek or a stop.
        m_wake.wait(lock, [this] {
            return m_stopRequested || m_seekPending
                || (!m_readerAtEnd && m_error.isEmpty() && m_buffer.size() < kSleepAboveSamples);
        });
        if (m_stopRequested)
            return;

        bool seekTaken = false;
        int target = 0;
        // Seeks that pile up during one drive read collapse into one: only the latest m_seekTarget
        // is used.
        if (m_seekPending) {
            target = m_seekTarget;
            seekTaken = true;
            m_readerAtEnd = false;
            m_seekPending = false;
            ++m_bufferGeneration;
            m_readPos = target;
            m_bufferStart = target;
            m_buffer.clear();
        }

        const qint64 bufferedEnd = m_bufferStart + bufferedFrames();
        int size = 0;
        // The smallest of the room left, the frames left in the track and one library read. A
        // 30000-frame track is read as 22050 and then 7950 frames.
        if (!m_readerAtEnd && m_error.isEmpty() && bufferedEnd < m_lengthFrames)
            size = int(std::min({kFillFrames - bufferedFrames(), qint64(m_lengthFrames) - bufferedEnd, qint64(kReadFrames)}));
        const int generation = m_bufferGeneration;

        // The drive can be slow, so readFrames must be able to take the mutex meanwhile.
        lock.unlock();
        if (seekTaken && !tvn_cd_audio_stream_seek(m_stream, target)) {
            lock.lock();
            m_error = QStringLiteral("could not seek cd stream");
            m_wake.notify_all();
            continue;
        }
        if (size > 0) {
            error[0] = '\0';
            const int got = tvn_cd_audio_stream_read(m_stream, scratch.data(), size, error, int(sizeof error));
            lock.lock();
            // A seek made during the read has changed the generation; these frames belong to the
            // old position and are dropped.
            if (generation == m_bufferGeneration) {
                const qint64 end = m_bufferStart + bufferedFrames();
                if (got > 0) {
                    const qsizetype old = m_buffer.size();
                    m_buffer.resize(old + qsizetype(got) * 2);
                    std::memcpy(m_buffer.data() + old, scratch.data(), size_t(got) * 2 * sizeof(qint16));
                    if (m_bufferStart + bufferedFrames() >= m_lengthFrames)
                        m_readerAtEnd = true;
                } else if (end < m_lengthFrames) {
                    m_error = libraryMessage(error);
                    if (m_error.isEmpty())
                        m_error = QStringLiteral("cd read failed");
                } else {
                    m_readerAtEnd = true;
                }
            }
            m_wake.notify_all();
        } else {
            lock.lock();
            // Reached with nothing to read, for example after a seek to the very end, where the
            // empty buffer already starts at m_lengthFrames.
            if (m_bufferStart + bufferedFrames() >= m_lengthFrames)
                m_readerAtEnd = true;
            m_wake.notify_all();
        }
    }
}

bool CdAudioSource::bufferedToEnd() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readerAtEnd;
}

qint64 CdAudioSource::readFrames(float* out, qint64 frames)
{
    if (!out || frames < 1)
        return 0;
    qint64 written = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stream || m_lengthFrames <= 0 || !m_error.isEmpty())
            return 0;
        // Source frames per output frame: 44100 / 48000 = 0.91875. At m_readPos 10.5 the output is
        // halfway between frames 10 and 11.
        const double step = double(kSourceRate) / double(m_outputRate);
        const qint64 buffered = bufferedFrames();
        const qint16* data = m_buffer.constData();
        while (written < frames) {
            if (m_readPos >= m_lengthFrames)
                break;
            const qint64 i = qint64(m_readPos);
            // The last frame has no successor, so it is blended with itself.
            const qint64 j = std::min<qint64>(i + 1, m_lengthFrames - 1);
            if (i < m_bufferStart || i >= m_bufferStart + buffered || j < m_bufferStart || j >= m_bufferStart + buffered)
                break;
            const double t = m_readPos - double(i);
            for (int c = 0; c < 2; ++c) {
                const double a = std::clamp(data[(i - m_bufferStart) * 2 + c] / 32768.0, -1.0, 1.0);
                const double b = std::clamp(data[(j - m_bufferStart) * 2 + c] / 32768.0, -1.0, 1.0);
                out[written * 2 + c] = float(a + (b - a) * t);
            }
            ++written;
            m_readPos += step;
        }

        // Played frames are dropped in batches, so the buffer is not shifted on every call. With
        // m_bufferStart 0 and m_readPos 5000, keep is 4996, which exceeds the slack, and 4996
        // frames go.
        const qint64 keep = std::max<qint64>(0, qint64(m_readPos) - 4);
        const qint64 drop = keep - m_bufferStart;
        if (drop > kTrimSlackFrames && drop < bufferedFrames()) {
            m_buffer.remove(0, drop * 2);
            m_bufferStart += drop;
        }

        // A drive that falls behind plays silence; only the real end (or an
        // error) ends the track.
        if (written < frames && !(m_readPos >= m_lengthFrames && m_readerAtEnd) && m_error.isEmpty()) {
            std::fill(out + written * 2, out + frames * 2, 0.0f);
            written = frames;
        }
    }
    m_wake.notify_all();
    return written;
}

// Returns without waiting for the drive; silence plays until the reader delivers. Clearing m_error
// lets a track that failed be tried again.
void CdAudioSource::seekMs(qint64 ms)
{
    if (!m_stream)
        return;
    double target = double(ms) * kSourceRate / 1000.0;
    int frame;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        target = std::clamp(target, 0.0, double(m_lengthFrames));
        frame = int(target);
        m_seekTarget = frame;
        m_readerAtEnd = false;
        m_seekPending = true;
        ++m_bufferGeneration;
        m_error.clear();
        m_readPos = frame;
        m_bufferStart = frame;
        m_buffer.clear();
    }
    m_wake.notify_all();
}

qint64 CdAudioSource::positionMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return qint64(m_readPos * 1000.0 / kSourceRate);
}

qint64 CdAudioSource::durationMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Widened first: in int the product would overflow after 2147483 frames, about 48 s.
    return qint64(m_lengthFrames) * 1000 / kSourceRate;
}

bool CdAudioSource::isValid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stream && m_lengthFrames > 0 && m_error.isEmpty();
}

QString CdAudioSource::errorString() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}
