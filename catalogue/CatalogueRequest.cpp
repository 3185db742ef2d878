// The guarded GET shared by every catalogue request of both front ends.
#include "CatalogueRequest.h"

#include "CataloguePages.h"

#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

QMutex limitsMutex;
CatalogueRequestLimits currentLimits;

const char* const refusedProperty = "catalogueRefused";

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
    return limits.pageBytes;
}

void refuse(QNetworkReply* reply)
{
    reply->setProperty(refusedProperty, true);
    reply->abort();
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
    if (origin.scheme != QLatin1String("http") && origin.scheme != QLatin1String("https"))
        return false;
    return sameOrigin(origin, originOf(QUrl(catalogueSiteOrigin())))
        || sameOrigin(origin, originOf(QUrl(catalogueStorageOrigin())));
}

QNetworkReply* sendCatalogueRequest(QNetworkAccessManager& network, const QString& url,
                                    const QByteArray& userAgent, CatalogueResource kind)
{
    const CatalogueRequestLimits limits = catalogueRequestLimits();
    const QUrl target(url, QUrl::TolerantMode);
    if (!isCatalogueOrigin(target)) {
        // A reply of a scheme no one serves fails at once without touching
        // the network or the disk, so the caller's handler still runs.
        QNetworkReply* reply = network.get(QNetworkRequest(QUrl(QStringLiteral("tavrin-refused:request"))));
        reply->setProperty(refusedProperty, true);
        return reply;
    }
    QNetworkRequest request(target);
    request.setRawHeader("User-Agent", userAgent);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    request.setTransferTimeout(limits.transferTimeoutMs);
    QNetworkReply* reply = network.get(request);
    const qint64 cap = capFor(kind, limits);
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& next) {
        if (isCatalogueOrigin(next))
            emit reply->redirectAllowed();
        else
            refuse(reply);
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > cap)
            refuse(reply);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, cap](qint64 received, qint64) {
        if (received > cap)
            refuse(reply);
    });
    return reply;
}

bool catalogueReplySucceeded(QNetworkReply* reply)
{
    if (!reply || reply->property(refusedProperty).toBool() || reply->error() != QNetworkReply::NoError)
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

QByteArray readCatalogueAnswer(QNetworkReply* reply)
{
    if (!catalogueReplySucceeded(reply))
        return QByteArray();
    return reply->readAll();
}
