// The listen-along service's client role: joining, the status poll, and
// keeping the local engine on the host's track, state and position.

#include "ListenAlongService.h"

#include "AudioDecoder.h"
#include "BoundedReply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cmath>
#include <cstdlib>

namespace {

constexpr qint64 kTolerance = 900;

// JSON numbers are doubles; anything beyond what a position can be is
// clamped before it becomes an integer (the conversion would be undefined).
qint64 truncatedMs(const QJsonValue& value)
{
    const double number = value.toDouble();
    if (!std::isfinite(number))
        return 0;
    constexpr double limit = 1e15;
    return qint64(std::trunc(qBound(-limit, number, limit)));
}

bool isWebScheme(const QString& scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The host's stream as the engine opens it: the engine tells network
// locations by a lower-case scheme, so "HTTPS://..." is written "https://...".
QString playablePath(const QString& stream)
{
    const int colon = stream.indexOf(QLatin1Char(':'));
    return colon < 0 ? stream : stream.left(colon).toLower() + stream.mid(colon);
}

} // namespace

bool ListenAlongService::join(const QString& invite)
{
    QUrl url = QUrl::fromUserInput(invite.trimmed());
    if (!url.isValid() || !isWebScheme(url.scheme()) || url.host().isEmpty()) {
        setStatus(QStringLiteral("invalid listen-along invite"));
        return false;
    }
    stopHost();

    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path);
    m_sessionUrl = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    pinSessionOrigin(m_sessionUrl);

    abortPoll();
    m_lastGeneration.clear();
    m_lastStream.clear();
    m_stoppedByHost = false;
    setStatus(QStringLiteral("connecting"));
    m_pollTimer.start();
    pollStatus();
    return true;
}

void ListenAlongService::leave()
{
    m_pollTimer.stop();
    abortPoll();
    m_sessionUrl.clear();
    pinSessionOrigin(QUrl());
    m_lastGeneration.clear();
    m_lastStream.clear();
    m_stoppedByHost = false;
    if (!m_server.isListening())
        setStatus(QStringLiteral("inactive"));
}

void ListenAlongService::pinSessionOrigin(const QUrl& sessionUrl)
{
    if (!m_pinnedOrigin.isEmpty())
        removePinnedRemoteOrigin(m_pinnedOrigin);
    m_pinnedOrigin = sessionUrl.isEmpty() ? QString() : sessionUrl.adjusted(QUrl::RemovePath).toString();
    if (!m_pinnedOrigin.isEmpty())
        addPinnedRemoteOrigin(m_pinnedOrigin);
}

void ListenAlongService::abortPoll()
{
    m_pollInFlight = false;
    if (QNetworkReply* reply = m_pollReply) {
        // Cleared first, so the reply's own finished handler sees it is stale.
        m_pollReply = nullptr;
        reply->abort();
        reply->deleteLater();
    }
}

void ListenAlongService::pollStatus()
{
    if (m_sessionUrl.isEmpty() || m_pollInFlight)
        return;
    m_pollInFlight = true;
    m_pollClock.start();

    QUrl url = m_sessionUrl;
    const QString path = url.path();
    url.setPath(path.endsWith(QLatin1Char('/')) ? path + QStringLiteral("status") : path + QStringLiteral("/status"));
    // Only the invite's host is asked: a redirect would send the poll (and
    // this listener's address) wherever the host points it. A host that
    // sends too much or too slowly is a failed poll, not one that holds the
    // poll (and memory) for ever.
    QNetworkReply* reply = sendBoundedRequest(&m_network, url, {},
                                              {m_limits.maxStatusBytes, m_limits.statusTimeoutMs}, QByteArray(), false);
    m_pollReply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { pollFinished(reply); });
}

void ListenAlongService::pollFinished(QNetworkReply* reply)
{
    if (reply != m_pollReply) {
        reply->deleteLater();
        return;
    }
    m_pollReply = nullptr;
    const qint64 roundTripMs = m_pollClock.elapsed();
    m_pollInFlight = false;
    const QByteArray body = boundedReplyBody(reply);
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool failed = !boundedReplyError(reply).isEmpty() || (code >= 300 && code < 400);
    reply->deleteLater();
    if (m_sessionUrl.isEmpty())
        return;
    if (failed)
        setStatus(QStringLiteral("listen-along connection lost"));
    else
        applyHostStatus(body, roundTripMs);
}

bool ListenAlongService::isShareableStream(const QString& stream) const
{
    const QUrl url(stream, QUrl::StrictMode);
    if (!url.isValid() || !isWebScheme(url.scheme()) || url.host().isEmpty())
        return false;
    // The host's own audio, on the address the listener chose to trust.
    if (!m_sessionUrl.isEmpty() && url.host().compare(m_sessionUrl.host(), Qt::CaseInsensitive) == 0
        && url.port(url.scheme() == QLatin1String("https") ? 443 : 80)
            == m_sessionUrl.port(m_sessionUrl.scheme() == QLatin1String("https") ? 443 : 80))
        return true;
    // A host playing a catalogue track shares the catalogue's URL: its site
    // or one of its subdomains (the storage host).
    const QString catalogue = QUrl(remoteCatalogueOrigin()).host();
    if (catalogue.isEmpty())
        return false;
    const QString host = url.host();
    return host.compare(catalogue, Qt::CaseInsensitive) == 0
        || host.endsWith(QLatin1Char('.') + catalogue, Qt::CaseInsensitive);
}

void ListenAlongService::applyHostStatus(const QByteArray& body, qint64 roundTripMs)
{
    const QJsonObject status = QJsonDocument::fromJson(body).object();
    const QString generation = status.value(QStringLiteral("generation")).toString();
    const QString stream = status.value(QStringLiteral("stream")).toString();
    const QString state = status.value(QStringLiteral("state")).toString();
    if (generation.isEmpty() || stream.isEmpty() || !m_engine || !isShareableStream(stream)) {
        // A host that stopped takes its listeners' copy of its track with it;
        // anything the listener started on their own is left alone.
        if (m_engine && stream.isEmpty() && state == QLatin1String("stopped") && !m_lastStream.isEmpty()
            && m_engine->state() != PlaybackEngine::Stopped
            && m_engine->currentTrack().path == playablePath(m_lastStream)) {
            m_engine->stop();
            m_stoppedByHost = true;
        }
        setStatus(QStringLiteral("host is not playing a shareable track"));
        return;
    }

    m_hostPlaying = state == QLatin1String("playing");
    m_hostPaused = state == QLatin1String("paused");
    const qint64 travelMs = m_hostPlaying ? qMax<qint64>(roundTripMs, 0) / 2 : 0;
    m_targetPositionMs = qMax<qint64>(truncatedMs(status.value(QStringLiteral("positionMs"))) + travelMs, 0);

    const bool sameTrack = generation == m_lastGeneration && stream == m_lastStream;
    PlaybackEngine::State local = m_engine->state();
    // The host started its track again after it had stopped ours: start it
    // again too, where a stop by the local listener is respected.
    if (sameTrack && !(m_stoppedByHost && local == PlaybackEngine::Stopped && (m_hostPlaying || m_hostPaused))) {
        // Only the host's track is kept in step. A track the listener chose
        // while joined, or their own queue going on after the host's track
        // ended here, plays as they chose it: moving it to the host's
        // position would skip it (a short track at a long track's position
        // ends at once). The host's next track is followed again.
        if (m_engine->currentTrack().path != playablePath(m_lastStream)) {
            setStatus(QStringLiteral("listen-along playback stopped"));
            return;
        }
        bool checkPosition = false;
        if (m_hostPlaying) {
            if (local == PlaybackEngine::Paused)
                m_engine->resume();
            checkPosition = local == PlaybackEngine::Paused || local == PlaybackEngine::Playing;
        } else if (m_hostPaused) {
            if (local == PlaybackEngine::Playing)
                m_engine->pause();
            checkPosition = local == PlaybackEngine::Paused || local == PlaybackEngine::Playing;
        } else if (local != PlaybackEngine::Stopped) {
            m_engine->stop();
            m_stoppedByHost = true;
        }
        if (checkPosition && std::llabs(m_engine->positionMs() - m_targetPositionMs) > kTolerance)
            m_engine->seek(m_targetPositionMs);

        // Only a local player that really plays along is "listening along".
        local = m_engine->state();
        if (local == PlaybackEngine::Opening)
            setStatus(QStringLiteral("buffering listen-along audio"));
        else if (local == PlaybackEngine::Stopped || local == PlaybackEngine::Error)
            setStatus(QStringLiteral("listen-along playback stopped"));
        else
            setStatus(QStringLiteral("listening along"));
        return;
    }
    playHostTrack(status, stream);
}

void ListenAlongService::playHostTrack(const QJsonObject& status, const QString& stream)
{
    m_lastGeneration = status.value(QStringLiteral("generation")).toString();
    m_lastStream = stream;
    m_stoppedByHost = false;

    Track track;
    track.id = -1;
    track.title = status.value(QStringLiteral("title")).toString();
    track.album = status.value(QStringLiteral("album")).toString();
    track.albumArtist = status.value(QStringLiteral("albumArtist")).toString();
    track.durationMs = qMax<qint64>(truncatedMs(status.value(QStringLiteral("durationMs"))), 0);
    track.path = playablePath(stream);
    const QJsonArray artists = status.value(QStringLiteral("artists")).toArray();
    for (const QJsonValue& artist : artists)
        track.artists.append(artist.toString());
    track.metadataComplete = !track.title.isEmpty();

    // The engine announces the new source through trackStarted, where the
    // position and a pause are applied.
    if (m_hostPaused)
        m_engine->playNowPaused(track);
    else
        m_engine->playNow(track);
    setStatus(QStringLiteral("buffering listen-along audio"));
}

void ListenAlongService::onTrackStarted(const Track& track)
{
    if (m_sessionUrl.isEmpty() || m_lastStream.isEmpty() || track.path != playablePath(m_lastStream) || !m_engine)
        return;
    m_engine->seek(m_targetPositionMs);
    if (m_hostPaused)
        m_engine->pause();
}
