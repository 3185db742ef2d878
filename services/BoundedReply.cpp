// The deadline and byte cap on the services' replies that are read whole.
#include "BoundedReply.h"

#include <QHash>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

const char* const kBodyName = "tavrinBoundedBody";

ReplyBound defaultBound(ReplyDoor door)
{
    constexpr qint64 mib = qint64(1) << 20;
    switch (door) {
    case ReplyDoor::LatestRelease:
        return {4 * mib, 30000};
    case ReplyDoor::ReleaseList:
        return {16 * mib, 60000};
    case ReplyDoor::Lastfm:
    case ReplyDoor::CoverLookup:
        return {mib, 30000};
    }
    return {mib, 30000};
}

QHash<int, ReplyBound>& overrides()
{
    static QHash<int, ReplyBound> bounds;
    return bounds;
}

QString sizeText(qint64 bytes)
{
    if (bytes > 0 && bytes % (1 << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes > 0 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// The body as it arrives, taken out of the reply at once. Qt's own read
// buffer cannot serve as the cap: a reply whose buffer is full stops
// reading, at or a little below the buffer's size, so a body one byte over
// the cap would wait for the deadline instead of failing at once.
class BoundedBody : public QObject
{
public:
    BoundedBody(QNetworkReply* reply, qint64 maxBytes) : QObject(reply), m_reply(reply), m_maxBytes(maxBytes)
    {
        setObjectName(QLatin1String(kBodyName));
    }

    void take()
    {
        if (!m_failure.isEmpty() || !m_reply->isOpen())
            return;
        const QVariant declared = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (declared.isValid() && declared.toLongLong() > m_maxBytes) {
            stop(QStringLiteral("reply is larger than %1").arg(sizeText(m_maxBytes)));
            return;
        }
        // One byte past the cap is enough to tell. What is there, not the
        // most that may be read: read(n) sets n bytes aside first, the
        // whole cap at every piece, which makes a large body's cost grow
        // with the square of its size. Kept in pieces until the end: a body
        // grown in place is copied again at every doubling.
        const qint64 wanted = qMin(m_reply->bytesAvailable(), m_maxBytes + 1 - m_size);
        if (wanted <= 0)
            return;
        m_pieces << m_reply->read(wanted);
        m_size += m_pieces.last().size();
        if (m_size > m_maxBytes)
            stop(QStringLiteral("reply is larger than %1").arg(sizeText(m_maxBytes)));
    }

    void stop(const QString& why)
    {
        if (!m_failure.isEmpty())
            return;
        m_failure = why;
        m_pieces.clear();
        m_size = 0;
        if (!m_reply->isFinished())
            m_reply->abort();
    }

    void deadline(int ms)
    {
        if (!m_reply->isFinished())
            stop(QStringLiteral("no complete reply within %1 seconds").arg(ms / 1000.0));
    }

    QByteArray body()
    {
        take();
        if (!m_failure.isEmpty())
            return QByteArray();
        if (m_pieces.size() > 1)
            m_pieces = QList<QByteArray>{m_pieces.join()};
        return m_pieces.value(0);
    }
    QString failure() const { return m_failure; }

private:
    QNetworkReply* m_reply;
    qint64 m_maxBytes;
    QList<QByteArray> m_pieces;
    qint64 m_size = 0;
    QString m_failure;
};

BoundedBody* boundedBody(const QNetworkReply* reply)
{
    if (!reply)
        return nullptr;
    return dynamic_cast<BoundedBody*>(
        reply->findChild<QObject*>(QLatin1String(kBodyName), Qt::FindDirectChildrenOnly));
}

} // namespace

ReplyBound replyBound(ReplyDoor door)
{
    const auto found = overrides().constFind(int(door));
    return found != overrides().constEnd() ? found.value() : defaultBound(door);
}

void setReplyBound(ReplyDoor door, const ReplyBound& bound)
{
    if (bound.maxBytes <= 0 || bound.deadlineMs <= 0)
        overrides().remove(int(door));
    else
        overrides().insert(int(door), bound);
}

void boundReply(QNetworkReply* reply, ReplyDoor door)
{
    boundReply(reply, replyBound(door));
}

void boundReply(QNetworkReply* reply, const ReplyBound& bound)
{
    if (!reply || boundedBody(reply))
        return;
    auto* body = new BoundedBody(reply, bound.maxBytes);
    // The network thread reads no further ahead than this while the body
    // is taken out piece by piece.
    reply->setReadBufferSize(qMin<qint64>(bound.maxBytes + 1, 256 * 1024));
    QObject::connect(reply, &QNetworkReply::metaDataChanged, body, &BoundedBody::take);
    QObject::connect(reply, &QNetworkReply::readyRead, body, &BoundedBody::take);
    const int deadlineMs = bound.deadlineMs;
    // Precise: a coarse timer may fire up to 5 % early.
    QTimer::singleShot(deadlineMs, Qt::PreciseTimer, body, [body, deadlineMs] { body->deadline(deadlineMs); });
}

QByteArray boundedReplyBody(QNetworkReply* reply)
{
    if (BoundedBody* body = boundedBody(reply))
        return body->body();
    return reply ? reply->readAll() : QByteArray();
}

QString boundedReplyError(const QNetworkReply* reply)
{
    if (!reply)
        return QString();
    if (const BoundedBody* body = boundedBody(reply)) {
        if (!body->failure().isEmpty())
            return body->failure();
    }
    // Qt words its errors in sentence case; every text shown is lower-case.
    if (reply->error() != QNetworkReply::NoError)
        return reply->errorString().toLower();
    return QString();
}
