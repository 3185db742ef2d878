// The guarded GET shared by every catalogue request of both front ends.
#include "CatalogueRequest.h"

#include "CataloguePages.h"
#include "NetClient.h"

#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// Guards currentLimits, which is handed out and replaced only as a whole copy under this lock, so
// a reader never sees half of a new set of limits.
QMutex limitsMutex;
CatalogueRequestLimits currentLimits;

struct Origin
{
    QString scheme;
    QString host;
    int port = -1;
};

Origin originOf(const QUrl& url)
{
    Origin origin;
    origin.scheme = url.scheme().toLower();
    origin.host = url.host().toLower();
    const int standard = origin.scheme == QLatin1String("https") ? 443 : origin.scheme == QLatin1String("http") ? 80 : -1;
    origin.port = url.port(standard);
    return origin;
}

bool sameOrigin(const Origin& a, const Origin& b)
{
    // Two URLs without a host, such as file: links, would otherwise compare equal.
    return !a.host.isEmpty() && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

qint64 capFor(CatalogueResource kind, const CatalogueRequestLimits& limits)
{
    switch (kind) {
    case CatalogueResource::Page:
        return limits.pageBytes;
    case CatalogueResource::Image:
        return limits.imageBytes;
    case CatalogueResource::Audio:
        return limits.audioBytes;
    }
    // Reached only by a value outside the enum, which then gets the page cap rather than no cap.
    return limits.pageBytes;
}

bool isWebOrigin(const Origin& origin)
{
    return origin.scheme == QLatin1String("http") || origin.scheme == QLatin1String("https");
}

} // namespace

CatalogueRequestLimits catalogueRequestLimits()
{
    QMutexLocker lock(&limitsMutex);
    return currentLimits;
}

void setCatalogueRequestLimits(const CatalogueRequestLimits& limits)
{
    QMutexLocker lock(&limitsMutex);
    currentLimits = limits;
}

bool isCatalogueOrigin(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const Origin origin = originOf(url);
    // The scheme is checked as well as the match, since the origins can be overridden: even an
    // origin set to another scheme lets nothing but http and https through.
    return isWebOrigin(origin)
        && (sameOrigin(origin, originOf(QUrl(catalogueSiteOrigin())))
            || sameOrigin(origin, originOf(QUrl(catalogueStorageOrigin()))));
}

QNetworkReply* sendCatalogueRequest(QNetworkAccessManager& network, const QString& url,
                                    const QByteArray& userAgent, CatalogueResource kind)
{
    // One snapshot serves the whole request, so its cap and its time-outs come from the same set
    // even if the limits are replaced meanwhile.
    const CatalogueRequestLimits limits = catalogueRequestLimits();
    const bool audio = kind == CatalogueResource::Audio;
    NetRequest request;
    request.url = QUrl(url, QUrl::TolerantMode);
    request.headers = {{"User-Agent", userAgent}};
    request.maxBytes = capFor(kind, limits);
    // An audio file streams to disk: it has a deadline of its own and fails
    // as soon as it makes no progress for the stall time-out.
    request.deadlineMs = audio ? limits.audioDeadlineMs : limits.deadlineMs;
    request.idleMs = audio ? limits.audioStallMs : 0;
    request.streamed = audio;
    request.readBufferBytes = qint64(1) << 20;
    request.maxRedirects = 10;
    // The two origins as they are now: the guard runs on the network's
    // thread, for the first address and every redirect.
    const Origin site = originOf(QUrl(catalogueSiteOrigin()));
    const Origin storage = originOf(QUrl(catalogueStorageOrigin()));
    // Both origins are captured by value because the guard is still called after this function has
    // returned. A later override of the origins therefore does not affect a request already sent.
    request.allowUrl = [site, storage](const QUrl& target) {
        if (!target.isValid())
            return false;
        const Origin origin = originOf(target);
        return isWebOrigin(origin) && (sameOrigin(origin, site) || sameOrigin(origin, storage));
    };
    return sendNetRequest(request, &network);
}

QByteArray drainCatalogueReply(QNetworkReply* reply)
{
    // What is there, in one piece: readAll would grow its answer step by
    // step.
    return reply->isOpen() ? reply->read(reply->bytesAvailable()) : QByteArray();
}

bool catalogueReplySucceeded(QNetworkReply* reply)
{
    if (!reply || reply->error() != QNetworkReply::NoError)
        return false;
    if (const NetReply* net = netReply(reply)) {
        if (net->failure() != NetFailure::None)
            return false;
    }
    // Without a status the attribute is an invalid variant and toInt gives 0, which fails the
    // range below. 204 passes; 304 and 404 do not.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

// An empty result means either a failed reply or a successful one with no body. A caller that must
// tell them apart, as handlePageReply does to count missing releases, also asks
// catalogueReplySucceeded.
QByteArray readCatalogueAnswer(QNetworkReply* reply)
{
    if (!catalogueReplySucceeded(reply))
        return QByteArray();
    if (NetReply* net = netReply(reply))
        return net->takeBody();
    return reply->readAll();
}
