#pragma once

// In-memory sources for the engine tests, opened through the engine's source
// factory from locations of the form:
//   "mem:<seed>:<frames>"  a pattern of <frames> stereo frames, never zero
//   "fail:<seed>:<frames>:<message>"  the same pattern, whose read then
//                          fails with <message> instead of ending
//   "bad:<message>"        an invalid source whose error is <message>
//   "null:"                no source object at all
// Every source records which threads read it and which thread destroyed it.

#include "AudioSource.h"
#include "PlaybackEngine.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct SourceLog
{
    struct Entry
    {
        QString location;
        std::thread::id openedOn;
        std::thread::id readOn;
        std::thread::id destroyedOn;
        bool destroyed = false;
        int rate = 0;
        int emptyReads = 0;  // reads that found the source drained
    };

    mutable std::mutex mutex;
    std::vector<Entry> entries;

    int add(const QString& location, int rate)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Entry entry;
        entry.location = location;
        entry.openedOn = std::this_thread::get_id();
        entry.rate = rate;
        entries.push_back(entry);
        return int(entries.size()) - 1;
    }
    std::vector<Entry> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    int emptyReads(const QString& location) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        int reads = 0;
        for (const Entry& e : entries) {
            if (e.location == location)
                reads += e.emptyReads;
        }
        return reads;
    }
    int countOpened(const QString& location) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.location == location; }));
    }
};

// The sample of channel `channel` in frame `frame` of pattern `seed`: never
// zero, so silence in a recording is always the engine's own.
inline float patternSample(int seed, qint64 frame, int channel)
{
    const quint32 h = quint32(seed) * 2654435761u ^ quint32(frame * 2 + channel) * 40503u;
    const float magnitude = float((h >> 8) % 1000 + 1) / 2048.0f;
    return (h & 1u) ? magnitude : -magnitude;
}

class PatternSource : public AudioSource
{
public:
    PatternSource(int seed, qint64 frames, int rate, std::shared_ptr<SourceLog> log, int index,
                  QString failure = QString())
        : m_seed(seed), m_frames(frames), m_rate(rate), m_log(std::move(log)), m_index(index),
          m_failure(std::move(failure))
    {
    }
    ~PatternSource() override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->entries[size_t(m_index)].destroyedOn = std::this_thread::get_id();
        m_log->entries[size_t(m_index)].destroyed = true;
    }

    qint64 readFrames(float* out, qint64 frames) override
    {
        {
            std::lock_guard<std::mutex> lock(m_log->mutex);
            m_log->entries[size_t(m_index)].readOn = std::this_thread::get_id();
            if (m_position >= m_frames)
                ++m_log->entries[size_t(m_index)].emptyReads;
        }
        const qint64 n = std::max<qint64>(0, std::min(frames, m_frames - m_position));
        for (qint64 i = 0; i < n; ++i) {
            out[2 * i] = patternSample(m_seed, m_position + i, 0);
            out[2 * i + 1] = patternSample(m_seed, m_position + i, 1);
        }
        m_position += n;
        return n;
    }
    void seekMs(qint64 ms) override { m_position = std::clamp<qint64>(ms * m_rate / 1000, 0, m_frames); }
    qint64 positionMs() const override { return m_position * 1000 / m_rate; }
    qint64 durationMs() const override { return m_frames * 1000 / m_rate; }
    bool isValid() const override { return true; }
    QString errorString() const override { return m_position >= m_frames ? m_failure : QString(); }

private:
    int m_seed;
    qint64 m_frames;
    qint64 m_position = 0;
    int m_rate;
    std::shared_ptr<SourceLog> m_log;
    int m_index;
    QString m_failure;
};

class BrokenSource : public AudioSource
{
public:
    explicit BrokenSource(QString error) : m_error(std::move(error)) {}
    qint64 readFrames(float*, qint64) override { return 0; }
    void seekMs(qint64) override {}
    qint64 positionMs() const override { return 0; }
    qint64 durationMs() const override { return 0; }
    bool isValid() const override { return false; }
    QString errorString() const override { return m_error; }

private:
    QString m_error;
};

// Holds back the opening of one location on a preload thread until
// released: a preload stuck on a slow disk, for as long as the test wants.
// The engine's own thread passes at once (a gate there would only hang the
// test).
struct SourceGate
{
    QString location;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool waiting = false;

    void passThrough()
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            return;
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool isWaiting()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return waiting;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

inline PlaybackEngine::SourceFactory patternFactory(std::shared_ptr<SourceLog> log,
                                                    std::shared_ptr<SourceGate> gate = nullptr)
{
    return [log, gate](const QString& location, int rate) -> std::shared_ptr<AudioSource> {
        if (gate && location == gate->location)
            gate->passThrough();
        const int index = log->add(location, rate);
        const QStringList parts = location.split(QLatin1Char(':'));
        if (parts.value(0) == QLatin1String("mem") && parts.size() == 3)
            return std::make_shared<PatternSource>(parts[1].toInt(), parts[2].toLongLong(), rate, log, index);
        if (parts.value(0) == QLatin1String("fail") && parts.size() >= 4)
            return std::make_shared<PatternSource>(parts[1].toInt(), parts[2].toLongLong(), rate, log, index,
                                                   location.section(QLatin1Char(':'), 3));
        if (parts.value(0) == QLatin1String("null"))
            return nullptr;
        return std::make_shared<BrokenSource>(location.section(QLatin1Char(':'), 1));
    };
}

inline Track memTrack(int id, const QString& title, const QString& path, const QStringList& alternates = {})
{
    Track track;
    track.id = id;
    track.title = title;
    track.path = path;
    for (const QString& alternate : alternates)
        track.metadata.append(QStringLiteral("audio alternate: ") + alternate);
    return track;
}
