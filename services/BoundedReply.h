#pragma once

// The bound on every reply of the online services that is read whole: a
// deadline counted from the request (Qt's transfer time-out is an
// inactivity timer that every byte restarts, so a reply that trickles would
// never end) and a cap on the body, enforced while it arrives, so a hostile
// or broken server costs no more than the cap in memory and bandwidth.

#include <QByteArray>
#include <QString>

class QNetworkReply;

struct ReplyBound
{
    qint64 maxBytes = 0; // the largest body taken in whole
    int deadlineMs = 0;  // from the request to the reply's end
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

// Bounds a reply that was just sent (call it before the event loop runs
// again, and before connecting to its finished signal): the body is taken
// out of the reply as it arrives, and a body announced or arriving larger
// than maxBytes aborts the transfer there, as does the deadline. The reply
// then finishes with an error, and boundedReplyError names the bound. Read
// the body with boundedReplyBody, not from the reply.
void boundReply(QNetworkReply* reply, const ReplyBound& bound);
void boundReply(QNetworkReply* reply, ReplyDoor door);

// The body of a bounded reply: all of it once the reply has finished
// within its bound; empty when the bound stopped it. For a reply that was
// never bounded, whatever it holds.
QByteArray boundedReplyBody(QNetworkReply* reply);

// Empty when the reply finished within its bound and without an error;
// otherwise a lower-case reason: "reply is larger than 4 MiB", "no complete
// reply within 30 seconds", or Qt's own error text in lower case.
QString boundedReplyError(const QNetworkReply* reply);
