#pragma once

// Last.fm web API 2.0: the request signature, the form body every signed
// POST carries, the endpoint, and the now-playing and scrobble calls.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
struct ReplyBound;
struct Track;

// Request parameters, one value per name. QMap keeps the names in ordinal
// order of their UTF-16 units, so "Z..." sorts before "a...": the order both
// the signature and the body are written in.
using LastfmParams = QMap<QString, QString>;

// The application's own key and shared secret. The secret only ever enters
// the signature; it is never sent.
extern const char* const lastfmApiKey;
extern const char* const lastfmSharedSecret;

// MD5 over every name and value in order, with no separator and no encoding,
// followed by the secret; UTF-8, 32 lower-case hexadecimal digits. It covers
// exactly the parameters given: callers add "api_sig" and "format" after.
QString lastfmApiSignature(const LastfmParams& params);

// The parameters plus "api_sig" (over the parameters as given) and "format"
// = "json": what a signed request sends.
LastfmParams signLastfmParams(LastfmParams params);

// The urlencoded form body: name=value pairs in map order joined by "&",
// each name and value as UTF-8 with every byte outside A-Z a-z 0-9 - . _ ~
// percent-encoded. "+" in particular is encoded, since a form reader takes a
// bare "+" for a space and the signature it recomputes would then differ.
QByteArray lastfmFormBody(const LastfmParams& params);
// The same encoding for pairs in the order given (the cover look-up's query).
QByteArray percentEncodedQuery(const QList<QPair<QString, QString>>& pairs);

// The endpoint (https, path "/2.0/"). Tests point it at a loopback server;
// an empty URL restores the default.
QUrl lastfmApiEndpoint();
void setLastfmApiEndpoint(const QUrl& endpoint);

// Signs the parameters, adds "api_sig" and "format", and POSTs the form
// body to the endpoint with the form Content-Type and no other header, as
// every signed call (and the settings dialog's login) sends it, bounded by
// `bound` (BoundedReply.h: read the answer with boundedReplyBody). The reply
// is a child of `network`.
QNetworkReply* sendLastfmPost(QNetworkAccessManager& network, const LastfmParams& params, const ReplyBound& bound);

// Unix time in seconds as the scrobble timestamp reads it. Tests replace the
// clock; an empty function restores the system clock.
qint64 lastfmNow();
void setLastfmClock(std::function<qint64()> clock);

// sendLastfmPost at the Last.fm door, fire and forget: the reply is
// released when it finishes, never read.
void postLastfmRequest(QNetworkAccessManager& network, LastfmParams params);

// "track.updateNowPlaying" for a track that starts; nothing without a
// session key or when the track cannot be scrobbled (Track::canScrobble).
void updateNowPlaying(QNetworkAccessManager& network, const QString& sessionKey, const Track& track);

// "track.scrobble", dated one track length before now; nothing without a
// session key, for a track shorter than 30 s by its own record, or one that
// cannot be scrobbled.
void scrobbleTrack(QNetworkAccessManager& network, const QString& sessionKey, const Track& track);
