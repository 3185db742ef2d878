// A listen-along host's status answer, as a joined client reads it and
// drives its engine: new tracks, the same track's state and position, a host
// that stopped. The engine plays silence for any location (nothing named in
// an answer is ever opened) into the dummy audio driver, and the session's
// host is a closed loopback port that no poll reaches (no event loop runs).
#include "AudioSource.h"
#include "FuzzSupport.h"
#include "ListenAlongService.h"
#include "PlaybackEngine.h"

#include <QCoreApplication>

#include <algorithm>
#include <memory>

namespace {

class Silence : public AudioSource
{
public:
    explicit Silence(int rate) : m_rate(rate) {}
    qint64 readFrames(float* out, qint64 frames) override
    {
        const qint64 n = std::clamp<qint64>(m_frames - m_position, 0, frames);
        std::fill(out, out + 2 * n, 0.0f);
        m_position += n;
        return n;
    }
    void seekMs(qint64 ms) override { m_position = std::clamp<qint64>(ms, 0, durationMs()) * m_rate / 1000; }
    qint64 positionMs() const override { return m_position * 1000 / m_rate; }
    qint64 durationMs() const override { return m_frames * 1000 / m_rate; }
    bool isValid() const override { return true; }
    QString errorString() const override { return QString(); }

private:
    int m_rate;
    qint64 m_frames = qint64(m_rate) * 600;
    qint64 m_position = 0;
};

ListenAlongService* joinedService()
{
    qputenv("SDL_AUDIODRIVER", "dummy");
    // libFuzzer keeps its own signal handlers.
    qputenv("SDL_NO_SIGNAL_HANDLERS", "1");
    auto* engine = new PlaybackEngine;
    engine->setSourceFactory([](const QString&, int rate) { return std::make_shared<Silence>(rate); });
    auto* service = new ListenAlongService(engine);
    service->join(QStringLiteral("http://127.0.0.1:1/tok"));
    return service;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    static ListenAlongService* service = joinedService();
    service->applyHostStatus(fuzzBytes(data, size), qint64(size));
    // What the engine queued for its thread (no event loop runs here), so
    // the queue does not grow with every input.
    QCoreApplication::sendPostedEvents();
    return 0;
}
