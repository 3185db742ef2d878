#pragma once

// The online services' doors on the network client (NetClient.h): each
// reply they take in whole has a deadline counted from the moment its
// request goes out and a cap on its body held at the wire, and counts only
// when its framing says it is whole, so a hostile or broken server costs no
// more than the cap in memory and bandwidth and a cut answer is no answer.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QObject;

struct ReplyBound
{
    qint64 maxBytes = 0; // the largest body taken in whole
    int deadlineMs = 0;  // from the send to the reply's end
};

// The services' doors, each with its bound:
//   LatestRelease  the release host's latest-release object: 4 MiB, 30 s
//   ReleaseList    the release host's list of releases: 16 MiB, 60 s
//   Lastfm         a Last.fm post's answer (scrobble, now playing, login): 1 MiB, 30 s
//   CoverLookup    a Last.fm album or track look-up for a cover: 1 MiB, 30 s
enum class ReplyDoor { LatestRelease, ReleaseList, Lastfm, CoverLookup };

ReplyBound replyBound(ReplyDoor door);
// Test seam: a smaller bound reaches each refusal quickly. A
// default-constructed bound restores the door's own. Not thread-safe: set it
// before the requests start.
void setReplyBound(ReplyDoor door, const ReplyBound& bound);

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

// Sends a GET of `url` (a POST of `postBody` when it is not empty) with
// exactly `headers`, bounded by `bound`. Redirects are followed as a
// browser follows them (never from https to http), or with
// `followRedirects` false not at all: the redirect is then the reply. The
// reply is a child of `owner`; read its outcome with boundedReplyError and
// its body with boundedReplyBody.
QNetworkReply* sendBoundedRequest(QObject* owner, const QUrl& url, const RawHeaders& headers, const ReplyBound& bound,
                                  const QByteArray& postBody = QByteArray(), bool followRedirects = true);

// The body of a finished reply: all of it when it arrived whole within its
// bound (an error status's page included); empty when the bound stopped it
// or the transfer broke off.
QByteArray boundedReplyBody(QNetworkReply* reply);

// Empty when the reply arrived whole and without an error; otherwise a
// lower-case reason: "reply is larger than 4 MiB", "no complete reply
// within 30 seconds", "connection closed before the end of the reply",
// "malformed chunked reply", or the network's or the server's error.
QString boundedReplyError(const QNetworkReply* reply);
