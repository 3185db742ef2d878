// The guarded GET shared by every catalogue request of both front ends.
#include "CatalogueRequest.h"

#include "CataloguePages.h"

#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

QMutex limitsMutex;
CatalogueRequestLimits currentLimits;

const char* const refusedProperty = "catalogueRefused";
const char* const capProperty = "catalogueCap";
const char* const drainedProperty = "catalogueDrained";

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
    const bool audio = kind == CatalogueResource::Audio;
    // Qt's transfer time-out restarts with every byte: for audio it is the
    // stall time-out, the deadline below is the one that bounds the whole.
    if (audio)
        request.setTransferTimeout(limits.audioStallMs);
    QNetworkReply* reply = network.get(request);
    const qint64 cap = capFor(kind, limits);
    reply->setProperty(capProperty, cap);
    // The network thread reads no further than the read buffer allows. A
    // page or picture is read whole at the end: its buffer holds the cap
    // and one byte more, so an answer over the cap shows in the buffer and
    // stops there. An audio file is drained as it arrives: a small buffer
    // keeps a busy thread from piling up megabytes.
    reply->setReadBufferSize(audio ? qint64(1) << 20 : cap + 1);
    QTimer::singleShot(audio ? limits.audioDeadlineMs : limits.deadlineMs, reply, [reply] {
        if (!reply->isFinished())
            refuse(reply);
    });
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
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap] {
        if (reply->bytesAvailable() > cap)
            refuse(reply);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, cap](qint64 received, qint64) {
        if (received > cap)
            refuse(reply);
    });
    return reply;
}

QByteArray drainCatalogueReply(QNetworkReply* reply)
{
    if (!reply->isOpen() || reply->property(refusedProperty).toBool())
        return QByteArray();
    QByteArray chunk = reply->readAll();
    const qint64 drained = reply->property(drainedProperty).toLongLong() + chunk.size();
    reply->setProperty(drainedProperty, drained);
    const QVariant cap = reply->property(capProperty);
    if (cap.isValid() && drained > cap.toLongLong()) {
        refuse(reply);
        return QByteArray();
    }
    return chunk;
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
