// The guarded GET shared by every catalogue request of both front ends.
#include "CatalogueRequest.h"

#include "CataloguePages.h"

#include <QByteArrayList>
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
const char* const bodyName = "catalogueBody";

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

// The body of a page or a picture, taken out of the reply as it arrives.
// Qt's read buffer cannot serve as the cap: a reply whose buffer is full
// stops reading at or a little below the buffer's size, so an answer just
// over the cap would sit there until its deadline instead of failing.
class CatalogueBody : public QObject
{
public:
    CatalogueBody(QNetworkReply* reply, qint64 cap) : QObject(reply), m_reply(reply), m_cap(cap)
    {
        setObjectName(QLatin1String(bodyName));
    }

    void take()
    {
        if (m_reply->property(refusedProperty).toBool() || !m_reply->isOpen())
            return;
        // One byte past the cap is enough to tell. What is there, not the
        // most that may be read: read(n) sets n bytes aside first, 16 MiB
        // at every piece of a page. Kept in pieces until the end: a body
        // grown in place is copied again at every doubling.
        const qint64 wanted = qMin(m_reply->bytesAvailable(), m_cap + 1 - m_size);
        if (wanted <= 0)
            return;
        m_pieces << m_reply->read(wanted);
        m_size += m_pieces.last().size();
        if (m_size > m_cap) {
            m_pieces.clear();
            m_size = 0;
            refuse(m_reply);
        }
    }

    QByteArray body()
    {
        take();
        if (m_pieces.size() > 1)
            m_pieces = QList<QByteArray>{m_pieces.join()};
        return m_pieces.value(0);
    }

private:
    QNetworkReply* m_reply;
    qint64 m_cap;
    QList<QByteArray> m_pieces;
    qint64 m_size = 0;
};

CatalogueBody* catalogueBody(QNetworkReply* reply)
{
    return reply->findChild<CatalogueBody*>(QLatin1String(bodyName), Qt::FindDirectChildrenOnly);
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
    // The network thread reads no further ahead than the read buffer while
    // the body is taken out as it arrives (a page or a picture here, an
    // audio file by its caller): a thread busy elsewhere piles up no more.
    reply->setReadBufferSize(audio ? qint64(1) << 20 : qMin(cap + 1, qint64(256) << 10));
    if (!audio) {
        auto* body = new CatalogueBody(reply, cap);
        QObject::connect(reply, &QNetworkReply::readyRead, body, [body] { body->take(); });
    }
    // Precise: a coarse timer may fire up to 5 % early.
    QTimer::singleShot(audio ? limits.audioDeadlineMs : limits.deadlineMs, Qt::PreciseTimer, reply, [reply] {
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
    // The last bytes of a page may still be in the reply: past the cap, they
    // make it fail.
    if (reply) {
        if (CatalogueBody* body = catalogueBody(reply))
            body->take();
    }
    if (!reply || reply->property(refusedProperty).toBool() || reply->error() != QNetworkReply::NoError)
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

QByteArray readCatalogueAnswer(QNetworkReply* reply)
{
    if (!reply)
        return QByteArray();
    if (CatalogueBody* body = catalogueBody(reply)) {
        const QByteArray whole = body->body();
        return catalogueReplySucceeded(reply) ? whole : QByteArray();
    }
    return catalogueReplySucceeded(reply) ? reply->readAll() : QByteArray();
}
