#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The one way the catalogue client talks to the network, through the
// program's network client (NetClient.h). Every request is a plain GET with
// the caller's User-Agent and nothing else of its own, and every request is
// guarded:
// - only the catalogue's two origins (scheme, host and port of the site and
//   of the storage) are requested; a link anywhere else, a file: link, or a
//   redirect leaving the two origins is never followed;
// - a page or a picture must arrive whole within its deadline, counted from
//   the moment its request goes out (every byte would restart an inactivity
//   timer: a host sending a byte a second would hold the request for ever);
//   an audio file, which streams to disk, has a deadline of its own and
//   fails as soon as it makes no progress for the stall time-out;
// - a body larger than the cap of its kind fails as soon as its length is
//   announced or the bytes received pass the cap, and the network is read
//   no further than the cap and one read buffer, whatever the framing
//   announces;
// - an answer is whole only when its framing says so (the last chunk seen,
//   every chunk well formed, the announced length reached exactly): a cut
//   or malformed transfer is a failed one;
// - only a 2xx answer without network error counts; an error page is no
//   answer at all.
// A refused request still yields a reply that finishes (with an error), so
// callers handle every outcome in their finished-handler.

enum class CatalogueResource { Page, Image, Audio };

struct CatalogueRequestLimits
{
    // From the send to the last byte of a page or a picture.
    int deadlineMs = 30000;
    // From the send to the last byte of an audio file (2 GiB in 30 minutes
    // is 1.2 MB/s; a track of 50 MB needs 28 kB/s), and the longest time
    // an audio file may go without a byte.
    int audioDeadlineMs = 30 * 60 * 1000;
    int audioStallMs = 30000;
    qint64 pageBytes = qint64(16) << 20;
    qint64 imageBytes = qint64(32) << 20;
    qint64 audioBytes = qint64(2) << 30;
};
CatalogueRequestLimits catalogueRequestLimits();
// Test seam: smaller limits make deadlines and caps quick to reach.
void setCatalogueRequestLimits(const CatalogueRequestLimits& limits);

// True for an http(s) URL on the catalogue site's or storage's origin.
bool isCatalogueOrigin(const QUrl& url);

// Sends the GET (parented to the manager). The caller connects to finished
// and deletes the reply with deleteLater as usual.
QNetworkReply* sendCatalogueRequest(QNetworkAccessManager& network, const QString& url,
                                    const QByteArray& userAgent, CatalogueResource kind);

// For a reply read as it arrives (an audio file streamed to disk): what has
// arrived since the last call. A reply refused at its cap gives nothing
// more.
QByteArray drainCatalogueReply(QNetworkReply* reply);
// After finished: whether the reply is a usable answer (allowed, in time, no
// network error, 2xx status, within its cap).
bool catalogueReplySucceeded(QNetworkReply* reply);
// After finished: the body when the reply succeeded, else empty.
QByteArray readCatalogueAnswer(QNetworkReply* reply);
