#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The one way the catalogue client talks to the network. Every request is a
// plain GET with the caller's User-Agent and nothing else of its own, and
// every request is guarded:
// - only the catalogue's two origins (scheme, host and port of the site and
//   of the storage) are requested; a link anywhere else, a file: link, or a
//   redirect leaving the two origins is never followed;
// - a transfer that makes no progress for the time-out fails;
// - a body larger than the cap of its kind (announced or received) fails;
// - only a 2xx answer without network error counts; an error page is no
//   answer at all.
// A refused request still yields a reply that finishes (with an error), so
// callers handle every outcome in their finished-handler.

enum class CatalogueResource { Page, Image, Audio };

struct CatalogueRequestLimits
{
    int transferTimeoutMs = 30000;
    qint64 pageBytes = qint64(16) << 20;
    qint64 imageBytes = qint64(32) << 20;
    qint64 audioBytes = qint64(2) << 30;
};
CatalogueRequestLimits catalogueRequestLimits();
// Test seam: smaller limits make time-outs and caps quick to reach.
void setCatalogueRequestLimits(const CatalogueRequestLimits& limits);

// True for an http(s) URL on the catalogue site's or storage's origin.
bool isCatalogueOrigin(const QUrl& url);

// Sends the GET (parented to the manager). The caller connects to finished
// and deletes the reply with deleteLater as usual.
QNetworkReply* sendCatalogueRequest(QNetworkAccessManager& network, const QString& url,
                                    const QByteArray& userAgent, CatalogueResource kind);

// After finished: whether the reply is a usable answer (allowed, no network
// error, 2xx status, within its cap).
bool catalogueReplySucceeded(QNetworkReply* reply);
// After finished: the rest of the body when the reply succeeded, else empty.
QByteArray readCatalogueAnswer(QNetworkReply* reply);
