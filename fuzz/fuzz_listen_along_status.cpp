// A listen-along host's status answer, as a joined client reads it and
// drives its engine: new tracks, the same track's state and position, a host
// that stopped, and a track the listener plays of their own. The engine
// plays silence for any location (nothing named in an answer is ever
// opened) into the dummy audio driver, and the session's host is a closed
// loopback port that no poll reaches (no event loop runs).
//
// The oracle: what the engine was told matches the answer. Only a shareable
// stream (the invite's host and port, or the catalogue) is ever opened, and
// as the answer describes it (title, artists, length, paused or playing, at
// the answer's position); a track the listener plays of their own is never
// moved, paused or stopped; the host's track follows the answer's state and
// position; nothing else changes.
#include "AudioDecoder.h"
#include "AudioSource.h"
#include "FuzzSupport.h"
#include "ListenAlongService.h"
#include "PlaybackEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// A track's length: an answer may put it at any position up to this.
constexpr qint64 kSourceMs = qint64(1000) * 60 * 60 * 24 * 100;
const QString kInvite = QStringLiteral("http://127.0.0.1:1/tok");
const QString kOwnTrack = QStringLiteral("/music/own.flac");

// Silence that never runs out, even at its end: the engine never finishes
// a track on its own, so every change to what it plays is one the client
// made within the input.
class Silence : public AudioSource
{
public:
    explicit Silence(int rate) : m_rate(rate) {}
    qint64 readFrames(float* out, qint64 frames) override
    {
        std::fill(out, out + 2 * frames, 0.0f);
        m_position = std::min(m_position + frames, m_frames);
        return frames;
    }
    void seekMs(qint64 ms) override { m_position = std::clamp<qint64>(ms, 0, durationMs()) * m_rate / 1000; }
    qint64 positionMs() const override { return m_position * 1000 / m_rate; }
    qint64 durationMs() const override { return m_frames * 1000 / m_rate; }
    bool isValid() const override { return true; }
    QString errorString() const override { return QString(); }

private:
    int m_rate;
    qint64 m_frames = kSourceMs / 1000 * m_rate;
    qint64 m_position = 0;
};

QMutex openedMutex;
QStringList opened;

struct Setup
{
    PlaybackEngine* engine = nullptr;
    ListenAlongService* service = nullptr;
};

Setup joinedService()
{
    qputenv("SDL_AUDIODRIVER", "dummy");
    // libFuzzer keeps its own signal handlers.
    qputenv("SDL_NO_SIGNAL_HANDLERS", "1");
    Setup setup;
    setup.engine = new PlaybackEngine;
    setup.engine->setSourceFactory([](const QString& location, int rate) {
        QMutexLocker lock(&openedMutex);
        opened << location;
        return std::make_shared<Silence>(rate);
    });
    setup.service = new ListenAlongService(setup.engine);
    setup.service->join(kInvite);
    return setup;
}

// What the client reads of a JSON number in ms.
qint64 truncatedMs(const QJsonValue& value)
{
    const double number = value.toDouble();
    if (!std::isfinite(number))
        return 0;
    return qint64(std::trunc(std::clamp(number, -1e15, 1e15)));
}

// A stream the client may play: http(s) on the invite's host and port, or
// on the catalogue's site or one of its subdomains.
bool shareable(const QString& stream)
{
    const QUrl url(stream, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty())
        return false;
    if (url.host() == QLatin1String("127.0.0.1") && url.port(scheme == QLatin1String("https") ? 443 : 80) == 1)
        return true;
    const QString catalogue = QUrl(remoteCatalogueOrigin()).host();
    return !catalogue.isEmpty()
        && (url.host().compare(catalogue, Qt::CaseInsensitive) == 0
            || url.host().endsWith(QLatin1Char('.') + catalogue, Qt::CaseInsensitive));
}

// The stream as the engine is given it: the scheme in lower case.
QString playable(const QString& stream)
{
    const int colon = stream.indexOf(QLatin1Char(':'));
    return colon < 0 ? stream : stream.left(colon).toLower() + stream.mid(colon);
}

struct Seen
{
    PlaybackEngine::State state;
    Track track;
    qint64 positionMs;
};

Seen look(PlaybackEngine* engine)
{
    return {engine->state(), engine->currentTrack(), engine->positionMs()};
}

QString describe(const Seen& seen)
{
    return QStringLiteral("state %1, track \"%2\", position %3")
        .arg(int(seen.state))
        .arg(seen.track.path.left(200))
        .arg(seen.positionMs);
}

[[noreturn]] void finding(const char* what, const Seen& before, const Seen& after, const QByteArray& body)
{
    fuzzFail(what, QStringLiteral("before: %1\nafter: %2\nstatus: %3")
                       .arg(describe(before), describe(after), QString::fromUtf8(body.left(2000))));
}

bool isHostTrack(const Track& track)
{
    return track.path.startsWith(QLatin1String("http://")) || track.path.startsWith(QLatin1String("https://"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    static const Setup setup = joinedService();
    PlaybackEngine* engine = setup.engine;
    const QByteArray body = fuzzBytes(data, size);

    // The listener's own hand, chosen by the input's length so the body
    // stays what the corpus holds: a track of their own, a pause, a stop.
    switch (size % 11) {
    case 0: {
        Track own;
        own.path = kOwnTrack;
        own.title = QStringLiteral("own");
        engine->playNow(own);
        break;
    }
    case 1:
        engine->pause();
        break;
    case 2:
        engine->stop();
        break;
    default:
        break;
    }
    QCoreApplication::sendPostedEvents();
    {
        QMutexLocker lock(&openedMutex);
        opened.clear();
    }

    const Seen before = look(engine);
    QElapsedTimer clock;
    clock.start();
    setup.service->applyHostStatus(body, qint64(size));
    const Seen after = look(engine);
    // The dummy device plays in real time: a playing track moves on by as
    // much as passed, and a block more.
    const qint64 drift = clock.elapsed() + 100;
    QStringList openedNow;
    {
        QMutexLocker lock(&openedMutex);
        openedNow = opened;
    }

    const QJsonObject status = QJsonDocument::fromJson(body).object();
    const QString generation = status.value(QStringLiteral("generation")).toString();
    const QString stream = status.value(QStringLiteral("stream")).toString();
    const QString state = status.value(QStringLiteral("state")).toString();
    const bool hostPlaying = state == QLatin1String("playing");
    const bool hostPaused = state == QLatin1String("paused");
    const bool usable = !generation.isEmpty() && !stream.isEmpty() && shareable(stream);
    const qint64 target = std::max<qint64>(
        truncatedMs(status.value(QStringLiteral("positionMs"))) + (hostPlaying ? qint64(size) / 2 : 0), 0);
    const qint64 reachable = std::min(target, kSourceMs);
    const bool moving = before.state == PlaybackEngine::Playing || after.state == PlaybackEngine::Playing;
    auto near = [&](qint64 position, qint64 expected, qint64 tolerance) {
        // A seek lands on a whole frame: a millisecond may be lost.
        return position >= expected - tolerance - 1 && position <= expected + tolerance + (moving ? drift : 0);
    };
    auto unchanged = [&] {
        return after.state == before.state && after.track.path == before.track.path
            && near(after.positionMs, before.positionMs, 0);
    };

    if (!openedNow.isEmpty()) {
        // A new host track: only the answer's own stream, as it describes it.
        if (!usable || openedNow != QStringList{playable(stream)})
            finding("opened something the answer does not share", before, after, body);
        QStringList artists;
        for (const QJsonValue& artist : status.value(QStringLiteral("artists")).toArray())
            artists << artist.toString();
        const qint64 duration = std::max<qint64>(truncatedMs(status.value(QStringLiteral("durationMs"))), 0);
        const Track& track = after.track;
        if (track.path != playable(stream) || track.title != status.value(QStringLiteral("title")).toString()
            || track.album != status.value(QStringLiteral("album")).toString()
            || track.albumArtist != status.value(QStringLiteral("albumArtist")).toString()
            || track.artists != artists || track.durationMs != (duration >= 1 ? duration : kSourceMs))
            finding("the track played is not the one the answer describes", before, after, body);
        if (after.state != (hostPaused ? PlaybackEngine::Paused : PlaybackEngine::Playing))
            finding("a new host track is not in the host's state", before, after, body);
        if (!near(after.positionMs, reachable, 0))
            finding("a new host track is not at the host's position", before, after, body);
        return 0;
    }

    if (!isHostTrack(before.track)) {
        // The listener's own track, or none: never the answer's to change.
        if (!unchanged())
            finding("the listener's own playback was changed", before, after, body);
        return 0;
    }

    if (!usable) {
        // Only a host that stopped takes its track along.
        const bool stops = stream.isEmpty() && state == QLatin1String("stopped")
            && before.state != PlaybackEngine::Stopped;
        if (stops ? after.state != PlaybackEngine::Stopped : !unchanged())
            finding("an answer with nothing to share changed the playback", before, after, body);
        return 0;
    }

    // The host's track again: its state and position follow the answer.
    const bool loaded = before.state == PlaybackEngine::Playing || before.state == PlaybackEngine::Paused;
    if (after.track.path != before.track.path && after.state != PlaybackEngine::Stopped)
        finding("the host's track was swapped without an open", before, after, body);
    if (hostPlaying || hostPaused) {
        if (!loaded) {
            if (!unchanged())
                finding("a host track that is not loaded was changed", before, after, body);
            return 0;
        }
        if (after.state != (hostPlaying ? PlaybackEngine::Playing : PlaybackEngine::Paused))
            finding("the host's track is not in the host's state", before, after, body);
        // Left where it was while within 900 ms of the host, else moved to
        // the host's position; the engine moved on a little meanwhile.
        const qint64 off = std::llabs(before.positionMs - target);
        const bool stayed = near(after.positionMs, before.positionMs, 0) && off <= 900 + drift;
        const bool moved = near(after.positionMs, reachable, 0) && off + drift >= 900;
        if (!stayed && !moved)
            finding("the host's track is not kept at the host's position", before, after, body);
        return 0;
    }
    if (before.state == PlaybackEngine::Stopped ? !unchanged() : after.state != PlaybackEngine::Stopped)
        finding("a stopped host left its track playing", before, after, body);
    return 0;
}
