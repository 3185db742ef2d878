#pragma once

// The one client every byte from the network comes through: release host,
// Last.fm, listen-along, the catalogue and update packages alike.
//
// Qt's HTTP stack takes a reply's bytes on a thread of its own and decides
// by itself what a body is: it can be made to take without bound (a chunk
// header announcing 2^63 bytes), to spin (a negative chunk size) or to call
// a cut transfer whole. Bounds put on its replies from outside count only
// what it has already taken. So the transfers run here, on one worker
// thread of libcurl, whose chunk parser is strict and whose body bytes pass
// through a callback before anything keeps them:
// - the byte cap holds at the wire: a body announced larger than the cap is
//   refused at its headers, and the piece that takes a body past it stops
//   the transfer there, so the network is read no further than the cap and
//   one read buffer (what the kernel's socket buffers hold besides);
// - a reply is whole only when its framing says so: every chunk well formed
//   and the last one seen, or the announced length reached exactly. A cut,
//   a malformed chunk or a length that lies fails the reply;
// - the deadline counts from the moment the request goes out, not from the
//   call: at most six requests run to one host at a time and the rest wait
//   their turn without their clock running;
// - a streamed reply may also be bounded by its idle time, and holds at
//   most its read buffer for the reader: the wire waits while the reader
//   (a disk, a busy thread) is behind;
// - redirects are followed only where the request allows, to http(s), never
//   from https to http, and past the request's own guard.
// Cancelling (abort, deleting the reply, the application's end) takes
// effect at once: the worker never blocks on a name look-up or a socket.

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// Why a reply failed; None for a whole reply (an HTTP error status is a
// whole reply too, with NetFailure::Http).
enum class NetFailure {
    None,
    Http,         // the server answered with an error status (400 and up); the body is kept
    Refused,      // the address, or a redirect's, is not one the request may reach
    TooLarge,     // the body was announced or arrived larger than the cap
    PastDeadline, // not whole within the deadline, counted from the send
    Stalled,      // no byte for the idle time
    Broken,       // the framing says the reply is not whole: cut, malformed or lying about its length
    Network,      // no connection, a reset, TLS, too many redirects
    Aborted       // the caller (or the application's end) cancelled it
};

struct NetRequest
{
    QUrl url;
    // "GET" or "POST"; a POST sends `body`.
    QByteArray method = "GET";
    QByteArray body;
    // Sent as given, and no other header of the client's own.
    QList<QPair<QByteArray, QByteArray>> headers;
    // The most body bytes taken in (after the chunk framing).
    qint64 maxBytes = qint64(1) << 20;
    // From the moment the request goes out to the reply's last byte.
    int deadlineMs = 30000;
    // Above 0: the reply also fails when no byte arrives for this long
    // (while the reader keeps up).
    int idleMs = 0;
    // Streamed: the reader takes the body as it arrives (readyRead), and
    // the wire waits once `readBufferBytes` are unread. Otherwise the body
    // is kept whole (up to the cap) for takeNetReplyBody.
    bool streamed = false;
    qint64 readBufferBytes = qint64(1) << 20;
    // The most redirects followed; 0: a redirect is the reply itself (its
    // 3xx status, no error).
    int maxRedirects = 0;
    // Asked for the first address and every redirect target, on any thread:
    // false refuses the request. Empty: every http(s) address.
    std::function<bool(const QUrl&)> allowUrl;
};

// A reply of the client. It is a QNetworkReply, read and signalled the
// usual way on the thread that made the request (readyRead,
// downloadProgress, metaDataChanged, finished; error(), errorString(), the
// status attribute and the headers), and it finishes exactly once: abort()
// finishes it at once. Deleting it cancels the transfer.
class NetReply : public QNetworkReply
{
    Q_OBJECT

public:
    struct Transfer;

    ~NetReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;

    NetFailure failure() const { return m_failure; }
    // The body kept whole, taken out in one piece (a streamed reply: what
    // was not read yet). Empty after a failure other than Http.
    QByteArray takeBody();
    // Body bytes that arrived so far.
    qint64 bytesReceived() const { return m_received; }
    // The length the reply announced, -1 when none.
    qint64 announcedLength() const { return m_announced; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    friend NetReply* sendNetRequest(const NetRequest& request, QObject* parent);
    NetReply(const NetRequest& request, QObject* parent);
    // Takes what the worker posted: headers, body bytes, the end.
    void sync();
    void finishWith(NetFailure failure, NetworkError code, const QString& text);

    std::shared_ptr<Transfer> m_transfer;
    NetFailure m_failure = NetFailure::None;
    bool m_headSeen = false;
    qint64 m_received = 0;
    qint64 m_announced = -1;
};

// Sends the request. The reply is a child of `parent` (a network access
// manager, say, so that deleting it ends its transfers); the caller
// connects to finished after the call, as with Qt's own replies, and
// deletes the reply with deleteLater. A request that may not go out at all
// still finishes, from the event loop, with NetFailure::Refused.
NetReply* sendNetRequest(const NetRequest& request, QObject* parent);

// The client's reply behind a QNetworkReply pointer, or null.
inline NetReply* netReply(QNetworkReply* reply)
{
    return qobject_cast<NetReply*>(reply);
}
inline const NetReply* netReply(const QNetworkReply* reply)
{
    return qobject_cast<const NetReply*>(reply);
}

// "4 MiB", "64 KiB" or "1000003 bytes": how a cap is named in messages.
QString netSizeText(qint64 bytes);
// "30", "1.5": a time in whole or fractional seconds, as messages name it.
QString netSecondsText(int ms);

// The most requests running to one host (scheme, host and port) at once;
// the rest wait their turn.
constexpr int netRequestsPerHost = 6;
