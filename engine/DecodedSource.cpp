#include "DecodedSource.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// A track this large is given back to the system on a thread of its own:
// freeing a gigabyte of samples takes the better part of a second, which
// neither the thread that answers the listener nor the one that plays sound
// may spend.
constexpr qint64 kLargeBytes = qint64(16) << 20;

// Holds what it is handed until its thread has let go of it, oldest first.
// It lives as long as the process (the process's end may come while it
// frees); its thread is never waited for, and ends when it has had nothing
// to do for a while.
class Releaser
{
public:
    static void letGo(std::shared_ptr<const DecodedAudio> audio)
    {
        static Releaser* releaser = new Releaser;
        std::unique_lock<std::mutex> lock(releaser->m_mutex);
        if (!releaser->m_started) {
            try {
                std::thread([] { releaser->run(); }).detach();
                releaser->m_started = true;
            } catch (const std::system_error&) {
                lock.unlock();
                return;  // no thread to be had: `audio` goes here after all
            }
        }
        releaser->m_waiting.push_back(std::move(audio));
        releaser->m_wake.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!m_wake.wait_for(lock, std::chrono::seconds(2), [this] { return !m_waiting.empty(); })) {
                m_started = false;
                return;
            }
            std::shared_ptr<const DecodedAudio> audio = std::move(m_waiting.front());
            m_waiting.pop_front();
            lock.unlock();
            audio.reset();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<const DecodedAudio>> m_waiting;
    bool m_started = false;
};

} // namespace

DecodedSource::DecodedSource(std::shared_ptr<DecodedAudio> audio, int outputRate)
    : m_audio(std::move(audio))
{
    if (!usable()) {
        m_error = m_audio ? m_audio->error : QStringLiteral("decode failed");
        return;
    }
    if (outputRate > 0 && outputRate != m_audio->sampleRate) {
        m_converter = std::make_unique<FileDecoder>();
        if (!m_converter->open(std::shared_ptr<const DecodedAudio>(m_audio), outputRate, 2)) {
            m_error = m_converter->errorString();
            m_converter.reset();
            m_audio.reset();
        }
    }
}

DecodedSource::~DecodedSource()
{
    // The converter holds the audio too: it goes first.
    m_converter.reset();
    if (!m_audio || qint64(m_audio->samples.size()) * qint64(sizeof(float)) < kLargeBytes)
        return;
    // What the audio holds of a bound shared with other tracks is given
    // back now: its memory goes within moments, and the track that follows
    // (opened as this one goes) must not be refused for it.
    if (m_audio.use_count() == 1)
        m_audio->memoryShare.reset();
    Releaser::letGo(std::move(m_audio));
}

bool DecodedSource::usable() const
{
    return m_audio && m_audio->error.isEmpty() && !m_audio->samples.isEmpty() && m_audio->channels > 0
        && m_audio->sampleRate > 0;
}

qint64 DecodedSource::totalFrames() const
{
    return m_converter ? m_converter->lengthFrames() : m_audio->samples.size() / m_audio->channels;
}

int DecodedSource::outputRate() const
{
    return m_converter ? m_converter->sampleRate() : m_audio->sampleRate;
}

qint64 DecodedSource::readFrames(float* out, qint64 frames)
{
    if (!usable() || frames <= 0)
        return 0;
    if (m_converter) {
        const qint64 got = m_converter->read(out, frames);
        if (got <= 0 && m_converter->hasError())
            m_error = m_converter->errorString();
        m_positionFrames = m_converter->positionFrames();
        return std::max<qint64>(0, got);
    }
    const qint64 available = std::max<qint64>(0, totalFrames() - m_positionFrames);
    const qint64 n = std::min(available, frames);
    const int channels = m_audio->channels;
    const float* in = m_audio->samples.constData() + m_positionFrames * channels;
    if (channels == 2) {
        std::memcpy(out, in, size_t(n) * 2 * sizeof(float));
    } else {
        for (qint64 i = 0; i < n; ++i) {
            out[2 * i] = in[i * channels];
            out[2 * i + 1] = in[i * channels];
        }
    }
    m_positionFrames += n;
    return n;
}

void DecodedSource::seekMs(qint64 ms)
{
    if (!usable())
        return;
    // Bounded first, so that an absurd position cannot overflow the product.
    const int rate = outputRate();
    const qint64 bound = std::numeric_limits<qint64>::max() / rate;
    const qint64 target = std::clamp<qint64>(std::clamp(ms, -bound, bound) * rate / 1000, 0, totalFrames());
    if (m_converter) {
        m_converter->seek(target);
        m_positionFrames = m_converter->positionFrames();
        return;
    }
    m_positionFrames = target;
}

qint64 DecodedSource::positionMs() const
{
    return usable() ? m_positionFrames * 1000 / outputRate() : 0;
}

qint64 DecodedSource::durationMs() const
{
    if (!usable())
        return 0;
    // Whole seconds first: the product of a long length and 1000 could overflow.
    const qint64 frames = totalFrames();
    const int rate = outputRate();
    return frames / rate * 1000 + frames % rate * 1000 / rate;
}

bool DecodedSource::isValid() const
{
    return usable();
}

QString DecodedSource::errorString() const
{
    return m_error;
}
