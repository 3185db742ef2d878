#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include <memory>

// A small HTTP/1.1 server on 127.0.0.1 for tests. It serves fixed bodies per
// path with any status code, answers byte-range requests, records every
// request with its headers, and can stall a response to test time-outs,
// send a body of any size made as it goes (never held whole), send without
// a length (chunked), or trickle a body a byte at a time. It counts the
// bytes of every answer the network took, and writes a large body only as
// fast as the client reads it, so a client that stops early is sent little.
//
// It runs on a thread of its own, so a test may call blocking code (FFmpeg,
// a worker's wait) on its own thread while the server answers. Every method
// is thread-safe. Each response closes its connection.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT

public:
    enum class Stall {
        None,
        BeforeResponse, // read the request, never answer
        AfterHeaders,   // send the status line and headers, then nothing
        MidBody         // send the headers and `stallAfterBytes` of the body
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        // Extra headers, sent as given (a Location for a redirect, say).
        QList<QPair<QByteArray, QByteArray>> headers;
        // Answer "Range: bytes=..." with 206 (or 416) when the status is 200.
        bool ranges = true;
        Stall stall = Stall::None;
        qint64 stallAfterBytes = 0;
        // When not negative, the body is this many bytes of 'x', made as they
        // are sent (`body` is ignored, and ranges are not answered).
        qint64 generatedBytes = -1;
        // Sent with "Transfer-Encoding: chunked" and no Content-Length.
        bool chunked = false;
        // When false (and not chunked), no Content-Length: the body ends
        // where the connection closes.
        bool announceLength = true;
        // When positive, one byte of the body every this many milliseconds.
        int trickleMs = 0;
    };

    struct Request
    {
        QByteArray method;
        QByteArray target;  // as sent: path and query
        QByteArray path;    // without the query
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    };

    // Starts listening on 127.0.0.1 at a free port.
    explicit LoopbackHttpServer(QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>"; url("/a.mp3") appends the path.
    QString baseUrl() const;
    QString url(const QString& path) const;

    // What a path answers. A path is matched with its query first, then
    // without it; an unknown path answers 404 "not found".
    void setResponse(const QString& path, const Response& response);
    void setBody(const QString& path, const QByteArray& body,
                 const QByteArray& contentType = "application/octet-stream", int status = 200);
    void setStatus(const QString& path, int status, const QByteArray& body = QByteArray());
    void setStall(const QString& path, Stall stall, qint64 afterBytes = 0);
    void clearResponses();

    QList<Request> requests() const;
    QList<Request> requestsFor(const QString& path) const;
    int requestCount() const;
    int requestCount(const QString& path) const;
    // Bytes after the headers of every answer to `path` (chunk framing
    // included) that the network has taken so far; cleared with the requests.
    qint64 bytesSent(const QString& path) const;
    // Answers with a made, chunked or trickled body whose connection is
    // still open: once 0, bytesSent stays as it is.
    int answersSending() const;
    void clearRequests();

    // Waits until at least `count` requests arrived in total, running the
    // calling thread's events meanwhile. False on time-out.
    bool waitForRequests(int count, int timeoutMs = 5000) const;

signals:
    // Emitted on the server object's thread for every request received.
    void requestReceived(const QByteArray& path);

private:
    struct Shared;
    class Worker;
    std::shared_ptr<Shared> m_shared;
    class QThread* m_thread = nullptr;
    Worker* m_worker = nullptr;
    quint16 m_port = 0;
};
