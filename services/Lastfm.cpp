// Last.fm signing, form bodies and the now-playing and scrobble posts.
#include "Lastfm.h"

#include "BoundedReply.h"
#include "Track.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>

// Turns a track into a signed Last.fm POST. The now-playing and scrobble calls check their
// preconditions, collect parameters in a sorted map and hand it to one shared path that signs,
// encodes and sends it. A parameter must be in the map before that path starts, because the
// signature covers what it finds there. The endpoint and the clock are process-wide overrides,
// looked up again on each use, so a change affects the next request and not one already sent.
const char* const lastfmApiKey = "5df86d9b45b39685bc9153cf0f8a0f83";
const char* const lastfmSharedSecret = "b8b3ff7b156bb075544fc4fff1f33ab3";

namespace {

const QUrl& defaultEndpoint()
{
    static const QUrl url(QStringLiteral("https://ws.audioscrobbler.com/2.0/"));
    return url;
}

QUrl& endpointOverride()
{
    // Built on the first call and returned by reference, so the getter and the setter work on the
    // same object.
    static QUrl url;
    return url;
}

std::function<qint64()>& clockOverride()
{
    static std::function<qint64()> clock;
    return clock;
}

LastfmParams trackParams(const QString& method, const QString& sessionKey, const Track& track)
{
    LastfmParams params;
    params.insert(QStringLiteral("method"), method);
    params.insert(QStringLiteral("artist"), track.artistText());
    params.insert(QStringLiteral("track"), track.title);
    // An empty album stays in the map, so it is signed and sent as "album=".
    params.insert(QStringLiteral("album"), track.album);
    params.insert(QStringLiteral("api_key"), QString::fromLatin1(lastfmApiKey));
    params.insert(QStringLiteral("sk"), sessionKey);
    return params;
}

} // namespace

QString lastfmApiSignature(const LastfmParams& params)
{
    QString text;
    // With api_key=k and method=m the text is "api_keykmethodm" before the secret is appended.
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        text += it.key() + it.value();
    text += QString::fromLatin1(lastfmSharedSecret);
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

LastfmParams signLastfmParams(LastfmParams params)
{
    // Taken before the two inserts below, which would otherwise become part of the signed text.
    const QString signature = lastfmApiSignature(params);
    params.insert(QStringLiteral("api_sig"), signature);
    params.insert(QStringLiteral("format"), QStringLiteral("json"));
    return params;
}

QByteArray lastfmFormBody(const LastfmParams& params)
{
    QList<QPair<QString, QString>> pairs;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        pairs.append({it.key(), it.value()});
    return percentEncodedQuery(pairs);
}

QByteArray percentEncodedQuery(const QList<QPair<QString, QString>>& pairs)
{
    // toPercentEncoding leaves exactly the unreserved set alone.
    QByteArray query;
    for (const auto& pair : pairs) {
        // Every pair adds at least "=", so an empty query can only mean the first pair.
        if (!query.isEmpty())
            query += '&';
        // Names and values are encoded separately from the separators: "A&B=C" becomes "A%26B%3DC"
        // and cannot split into a second pair.
        query += pair.first.toUtf8().toPercentEncoding();
        query += '=';
        query += pair.second.toUtf8().toPercentEncoding();
    }
    return query;
}

QUrl lastfmApiEndpoint()
{
    return endpointOverride().isEmpty() ? defaultEndpoint() : endpointOverride();
}

void setLastfmApiEndpoint(const QUrl& endpoint)
{
    endpointOverride() = endpoint;
}

QNetworkReply* sendLastfmPost(QNetworkAccessManager& network, const LastfmParams& params, const ReplyBound& bound)
{
    return sendBoundedRequest(&network, lastfmApiEndpoint(),
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, bound,
                              lastfmFormBody(signLastfmParams(params)));
}

qint64 lastfmNow()
{
    if (clockOverride())
        return clockOverride()();
    return QDateTime::currentSecsSinceEpoch();
}

void setLastfmClock(std::function<qint64()> clock)
{
    clockOverride() = std::move(clock);
}

void postLastfmRequest(QNetworkAccessManager& network, LastfmParams params)
{
    // Never read, but bounded all the same: an endless answer would still
    // hold the connection and the bandwidth.
    QNetworkReply* reply = sendLastfmPost(network, params, replyBound(ReplyDoor::Lastfm));
    // With the reply as its own context object, the connection needs nothing else to stay alive.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

void updateNowPlaying(QNetworkAccessManager& network, const QString& sessionKey, const Track& track)
{
    if (sessionKey.isEmpty() || !track.canScrobble())
        return;
    postLastfmRequest(network, trackParams(QStringLiteral("track.updateNowPlaying"), sessionKey, track));
}

void scrobbleTrack(QNetworkAccessManager& network, const QString& sessionKey, const Track& track)
{
    // 29999 ms is refused and 30000 ms passes; a duration of 0 is refused too.
    if (sessionKey.isEmpty() || track.durationMs <= 29999 || !track.canScrobble())
        return;
    LastfmParams params = trackParams(QStringLiteral("track.scrobble"), sessionKey, track);
    // Whole seconds: at 1000000, a track of 200500 ms gives 1000000 - 200 = 999800.
    params.insert(QStringLiteral("timestamp"), QString::number(lastfmNow() - track.durationMs / 1000));
    postLastfmRequest(network, params);
}
