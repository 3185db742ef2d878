/*
 * Sorts a raw request head by the first line alone, then reads further only for audio: two regular
 * expressions over the whole head yield the generation and the byte range. Each early return
 * leaves the later fields at their defaults, so a caller has to look at the resource first, then
 * at lineValid, before it uses the rest.
 */
#include "ListenAlongRequest.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

ListenAlongRequest readListenAlongRequest(const QByteArray& head, const QByteArray& token)
{
    ListenAlongRequest request;
    const QByteArray line = head.left(head.indexOf("\r\n"));
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() < 2 || parts.at(0) != "GET") {
        request.resource = ListenAlongRequest::NotGet;
        return request;
    }
    const QByteArray prefix = '/' + token + '/';
    const QByteArray& target = parts.at(1);
    // With an empty token the prefix would be "//" and "//status" would match, so an empty token
    // matches nothing.
    if (token.isEmpty() || !target.startsWith(prefix))
        return request;
    QByteArray resource = target.mid(prefix.size());
    const int query = resource.indexOf('?');
    if (query >= 0)
        resource.truncate(query);
    if (resource == "status") {
        request.resource = ListenAlongRequest::Status;
        return request;
    }
    if (resource != "audio")
        return request;
    request.resource = ListenAlongRequest::Audio;

    const QString text = QString::fromLatin1(head);
    static const QRegularExpression requestLine(QStringLiteral("^GET\\s+(\\S+)\\s+HTTP/"));
    const QRegularExpressionMatch lineMatch = requestLine.match(text);
    request.lineValid = lineMatch.hasMatch();
    if (!request.lineValid)
        return request;
    const QUrl url = QUrl::fromEncoded(lineMatch.captured(1).toLatin1());
    request.generation = QUrlQuery(url).queryItemValue(QStringLiteral("g"));

    // The \s* before $ takes the carriage return of the line end. "bytes=100-" gives start 100 and
    // leaves the end at -1; "bytes=-500" or a list of ranges does not match and counts as no
    // range.
    static const QRegularExpression rangeHeader(QStringLiteral("(?im)^Range:\\s*bytes=(\\d+)-(\\d*)\\s*$"));
    const QRegularExpressionMatch range = rangeHeader.match(text);
    request.rangeGiven = range.hasMatch();
    if (request.rangeGiven) {
        bool ok = false;
        request.rangeStart = range.capturedView(1).toLongLong(&ok);
        request.rangeValid = ok;
        if (ok && !range.capturedView(2).isEmpty()) {
            request.rangeEnd = range.capturedView(2).toLongLong(&ok);
            request.rangeValid = ok;
        }
    }
    return request;
}
