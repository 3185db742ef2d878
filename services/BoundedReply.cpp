// The services' doors: their bounds, sent through the network client.
#include "BoundedReply.h"

#include "NetClient.h"

#include <QHash>
#include <QNetworkReply>

namespace {

// Qt's own default: a chain longer than this is a loop.
constexpr int maxRedirects = 50;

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

QNetworkReply* sendBoundedRequest(QObject* owner, const QUrl& url, const RawHeaders& headers, const ReplyBound& bound,
                                  const QByteArray& postBody, bool followRedirects)
{
    NetRequest request;
    request.url = url;
    if (!postBody.isEmpty()) {
        request.method = "POST";
        request.body = postBody;
    }
    request.headers = headers;
    request.maxBytes = bound.maxBytes;
    request.deadlineMs = bound.deadlineMs;
    request.maxRedirects = followRedirects ? maxRedirects : 0;
    return sendNetRequest(request, owner);
}

QByteArray boundedReplyBody(QNetworkReply* reply)
{
    if (NetReply* net = netReply(reply)) {
        const NetFailure failure = net->failure();
        return failure == NetFailure::None || failure == NetFailure::Http ? net->takeBody() : QByteArray();
    }
    return reply ? reply->readAll() : QByteArray();
}

QString boundedReplyError(const QNetworkReply* reply)
{
    if (!reply || reply->error() == QNetworkReply::NoError)
        return QString();
    // The client's own texts are as they are shown ("reply is larger than
    // 4 MiB"); a server's error is worded in sentence case, as Qt words it,
    // and every text shown is lower-case.
    const NetReply* net = netReply(reply);
    if (net && net->failure() != NetFailure::Http)
        return reply->errorString();
    return reply->errorString().toLower();
}
