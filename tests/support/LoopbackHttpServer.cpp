/*
 * Serves prepared answers over HTTP on the loopback address, from a thread of its own, so that a
 * test can block or run its event loop while a client is being answered. The public methods run on
 * the caller's thread and meet the worker only in Shared, under its mutex. On the worker's thread
 * a connection goes from accept() to readFrom(), which collects one request, records it and looks
 * up its answer, and then to respond(). Plain answers are written whole; paced ones go out through
 * pump() or a timer and end in finish(). Each connection carries one request and is then closed,
 * unless a stall holds it open.
 */
#include "LoopbackHttpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

namespace {

// A status that isn't listed still gets a phrase, so the status line keeps its three parts.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Parses "bytes=a-b", "bytes=a-" and "bytes=-n" against a body of `size`
// bytes. Returns false for anything it does not understand (then the whole
// body is sent); sets `unsatisfiable` for a range beyond the body.
bool parseRange(const QByteArray& value, qint64 size, qint64& first, qint64& last, bool& unsatisfiable)
{
    unsatisfiable = false;
    const QByteArray v = value.trimmed();
    // A list of several ranges counts as not understood, so the whole body is sent.
    if (!v.startsWith("bytes=") || v.contains(','))
        return false;
    const QByteArray spec = v.mid(6).trimmed();
    const int dash = spec.indexOf('-');
    if (dash < 0)
        return false;
    const QByteArray a = spec.left(dash).trimmed();
    const QByteArray b = spec.mid(dash + 1).trimmed();
    bool okA = true, okB = true;
    if (a.isEmpty()) {
        const qint64 suffix = b.toLongLong(&okB);
        if (!okB || suffix <= 0)
            return false;
        // An empty body has no last byte to count back from, so even a valid suffix can't be met.
        if (size == 0) {
            unsatisfiable = true;
            return true;
        }
        // With 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to 0 to 999.
        first = qMax<qint64>(0, size - suffix);
        last = size - 1;
    } else {
        first = a.toLongLong(&okA);
        // With 1000 bytes, "bytes=900-" gives 900 to 999. The qMax matters for "bytes=1000-": last
        // becomes 1000 rather than 999, so the range isn't rejected as reversed and reaches the
        // unsatisfiable case below.
        last = b.isEmpty() ? qMax(first, size - 1) : b.toLongLong(&okB);
        if (!okA || !okB || first < 0 || last < first)
            return false;
        if (first >= size) {
            unsatisfiable = true;
            return true;
        }
        // An end beyond the body is cut, not refused: "bytes=900-5000" of 1000 bytes gives 900 to
        // 999.
        last = qMin(last, size - 1);
    }
    return true;
}

} // namespace

// What both threads touch. The mutex guards every field, and `arrived` is woken whenever a request
// is added.
struct LoopbackHttpServer::Shared
{
    mutable QMutex mutex;
    mutable QWaitCondition arrived;
    QHash<QString, Response> responses;
    QList<Request> requests;
    QHash<QByteArray, qint64> sent; // body bytes taken by the network, by path
    int sending = 0;                // paced answers whose connection is open
};

// Lives on the server's thread. After construction its methods run there alone, so m_buffers and
// m_outgoing need no lock; only m_shared does.
class LoopbackHttpServer::Worker : public QObject
{
public:
    Worker(std::shared_ptr<Shared> shared, LoopbackHttpServer* owner)
        : m_shared(std::move(shared))
        , m_owner(owner)
    {
    }

    // Must be invoked on the worker's thread, where the server and its sockets then belong. Port 0
    // lets the system choose a free one, and a return of 0 means that listening failed.
    quint16 listen()
    {
        m_server = new QTcpServer(this);
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] { accept(); });
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        return m_server->serverPort();
    }

    // Every connection still open is a child of this worker until its
    // deferred delete runs, so the children are the ones to close. A table
    // of them could hold one already gone: a write to a client that left
    // aborts its socket and schedules its delete in the middle of an answer.
    void shutDown()
    {
        // The list is a copy, so it stays valid while abort() runs the disconnected handlers.
        const QList<QTcpSocket*> sockets = findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly);
        for (QTcpSocket* socket : sockets)
            socket->abort();
        if (m_server)
            m_server->close();
    }

private:
    // What is left to send of one answer, and how much of its head the
    // network has not taken yet (what it takes beyond that is body).
    struct Outgoing
    {
        QByteArray path;
        // Set before the head is written and counted down in account().
        qint64 headLeft = 0;
        QByteArray body;
        bool generated = false;
        bool chunked = false;
        // Body bytes handed to the socket so far, without chunk framing; the answer is complete
        // when it reaches `size`.
        qint64 offset = 0;
        qint64 size = 0;
        // True exactly while this answer is counted in Shared::sending, so the disconnect handler
        // knows whether to count it down.
        bool paced = false;
        bool trickling = false;
        bool done = false;
    };
    // A large body goes out a piece at a time, as the network takes it,
    // with a few pieces always waiting so that the network is never short
    // of bytes: a client that reads as fast as it can gets the body as fast
    // as the machine moves it, one that stops reading stops the sending.
    static constexpr qint64 piece = 256 * 1024;
    // The level below which pump() adds another piece: 4 times 256 KiB, or 1 MiB.
    static constexpr qint64 queued = 4 * piece;

    void accept()
    {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            // The server is the socket's parent at first; shutDown() finds only direct children of
            // the worker.
            socket->setParent(this);
            m_buffers.insert(socket, QByteArray());
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_buffers.remove(socket);
                // take() gives a default entry, with paced false, for a connection that never got
                // an answer, so the count drops only for those that raised it.
                if (m_outgoing.take(socket).paced) {
                    QMutexLocker lock(&m_shared->mutex);
                    --m_shared->sending;
                }
                // Deferred because this runs inside one of the socket's own signals.
                socket->deleteLater();
            });
            QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this, socket](qint64 written) {
                // Counts first, since pump() may finish the answer.
                account(socket, written);
                pump(socket);
            });
        }
    }

    void readFrom(QTcpSocket* socket)
    {
        // The entry is gone once the request is complete, so late bytes are ignored.
        if (!m_buffers.contains(socket))
            return;
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        // A head may arrive in parts; until the blank line is there, the bytes stay buffered for
        // the next readyRead.
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        // "/a?b=1" gives the path "/a"; the target keeps the query.
        request.path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size()
                                                                             : request.target.indexOf('?'));
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            // Skips lines without a name before the colon. Names are stored in lower case, which
            // the lookups of "content-length" and "range" rely on.
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // Gives 0 when the header is absent or no number, so the request ends with its head.
        const qint64 length = request.headers.value("content-length").toLongLong();
        // The 4 is the blank line's "\r\n\r\n": with the head ending at 100 and a length of 20,
        // 124 bytes are needed.
        if (buffer.size() < end + 4 + length)
            return; // wait for the rest of the body
        request.body = buffer.mid(end + 4, length);
        buffer.clear();
        m_buffers.remove(socket); // one request per connection
        QObject::disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

        Response response;
        bool known = false;
        {
            QMutexLocker lock(&m_shared->mutex);
            // Recorded before an answer is chosen, so requests that get a 404 or a stall are
            // counted too.
            m_shared->requests.append(request);
            const QString target = QString::fromUtf8(request.target);
            const QString path = QString::fromUtf8(request.path);
            // An answer set for the full target, query included, wins over one for the bare path.
            // It is copied out under the lock, so a later setResponse() doesn't alter an answer
            // already under way.
            if (m_shared->responses.contains(target)) {
                response = m_shared->responses.value(target);
                known = true;
            } else if (m_shared->responses.contains(path)) {
                response = m_shared->responses.value(path);
                known = true;
            }
            m_shared->arrived.wakeAll();
        }
        if (!known) {
            response.status = 404;
            response.body = "not found";
            response.contentType = "text/plain";
        }
        const QByteArray path = request.path;
        // Queued to the owner, so the signal is emitted on the owner's thread and not on this one.
        QMetaObject::invokeMethod(m_owner, [owner = m_owner, path] { emit owner->requestReceived(path); },
                                  Qt::QueuedConnection);
        respond(socket, request, response);
    }

    void respond(QTcpSocket* socket, const Request& request, const Response& response)
    {
        // Nothing is written and the connection stays open, so the client waits until it gives up
        // or the server shuts down.
        if (response.stall == Stall::BeforeResponse)
            return;
        const bool generated = response.generatedBytes >= 0;
        // Paced answers are sent bit by bit and counted in answersSending(); the others are
        // written in one go.
        const bool paced = generated || response.chunked || response.trickleMs > 0;
        int status = response.status;
        QByteArray body = response.body;
        QList<QPair<QByteArray, QByteArray>> headers;
        auto add = [&headers](const QByteArray& name, const QByteArray& value) { headers.append(qMakePair(name, value)); };
        const qint64 size = response.body.size();
        const QByteArray range = request.headers.value("range");
        // Only a stored body with status 200 is cut to a range; a generated one has no bytes to
        // cut from.
        if (status == 200 && response.ranges && !generated) {
            add("Accept-Ranges", "bytes");
            qint64 first = 0, last = 0;
            bool unsatisfiable = false;
            if (!range.isEmpty() && parseRange(range, size, first, last, unsatisfiable)) {
                if (unsatisfiable) {
                    status = 416;
                    body.clear();
                    add("Content-Range", "bytes */" + QByteArray::number(size));
                } else {
                    status = 206;
                    // Both ends are inclusive: "bytes=0-99" of 1000 bytes sends 100 bytes and
                    // "Content-Range: bytes 0-99/1000".
                    body = response.body.mid(first, last - first + 1);
                    add("Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                                             + QByteArray::number(size));
                }
            }
        }
        // Taken after the range was applied, so Content-Length gives the part and not the whole.
        const qint64 bodySize = generated ? response.generatedBytes : body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        head += "Content-Type: " + response.contentType + "\r\n";
        // Chunked framing takes the place of a length. With neither, the client can tell the end
        // only by the close.
        if (response.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (response.announceLength)
            head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
        head += "Connection: close\r\n";
        for (const auto& header : headers)
            head += header.first + ": " + header.second + "\r\n";
        // The answer's own headers are added after the built-in ones and don't replace them: a
        // name used in both is sent twice.
        for (const auto& header : response.headers)
            head += header.first + ": " + header.second + "\r\n";
        head += "\r\n";
        // The entry exists and knows the head's size before the first write, so that account() can
        // tell head from body.
        Outgoing& out = m_outgoing[socket];
        out.path = request.path;
        out.headLeft = head.size();
        socket->write(head);
        if (response.stall == Stall::AfterHeaders || response.stall == Stall::MidBody) {
            // The head has already announced the full length, so the client goes on waiting for
            // the rest on an open connection.
            if (response.stall == Stall::MidBody && request.method != "HEAD")
                socket->write(body.left(qMax<qint64>(0, response.stallAfterBytes)));
            socket->flush();
            return;
        }
        if (!paced) {
            if (request.method != "HEAD")
                socket->write(body);
            // The socket sends what is still buffered before it closes, so the body isn't cut off.
            socket->disconnectFromHost();
            return;
        }
        out.body = generated ? QByteArray() : body;
        out.generated = generated;
        out.chunked = response.chunked;
        // For HEAD there is no body to send, although the Content-Length above still gives its
        // size.
        out.size = request.method == "HEAD" ? 0 : bodySize;
        out.paced = true;
        {
            QMutexLocker lock(&m_shared->mutex);
            // Balanced by the disconnected handler, not by finish(), so an answer counts until its
            // connection is closed.
            ++m_shared->sending;
        }
        if (response.trickleMs > 0 && out.size > 0) {
            out.trickling = true;
            // A child of the socket, so it can't outlive the socket that its handler uses.
            auto* timer = new QTimer(socket);
            timer->setInterval(response.trickleMs);
            QObject::connect(timer, &QTimer::timeout, this, [this, socket, timer] {
                // Looked up on each tick, because the entry is removed when the client
                // disconnects.
                const auto found = m_outgoing.find(socket);
                if (found == m_outgoing.end() || socket->state() != QAbstractSocket::ConnectedState) {
                    timer->stop();
                    return;
                }
                // One byte per tick: 100 bytes at 50 ms take about 5 seconds.
                sendPiece(socket, *found, 1);
                if (found->offset >= found->size) {
                    timer->stop();
                    finish(socket, *found);
                }
            });
            timer->start();
            return;
        }
        pump(socket);
    }

    void account(QTcpSocket* socket, qint64 written)
    {
        const auto found = m_outgoing.find(socket);
        if (found == m_outgoing.end())
            return;
        // The head goes out first, so written bytes are charged to it first. With headLeft 120 and
        // 300 written, 120 are head and 180 are added to the path's count.
        const qint64 ofHead = qMin(written, found->headLeft);
        found->headLeft -= ofHead;
        if (written > ofHead) {
            QMutexLocker lock(&m_shared->mutex);
            m_shared->sent[found->path] += written - ofHead;
        }
    }

    void sendPiece(QTcpSocket* socket, Outgoing& out, qint64 length)
    {
        // A generated body is made piece by piece, so a huge one never sits in memory whole.
        const QByteArray data = out.generated ? QByteArray(length, 'x') : out.body.mid(out.offset, length);
        if (out.chunked)
            socket->write(QByteArray::number(length, 16) + "\r\n" + data + "\r\n");
        else
            socket->write(data);
        out.offset += length;
    }

    void finish(QTcpSocket* socket, Outgoing& out)
    {
        // Bytes still leaving the buffer call pump() again after the end; without this mark the
        // closing chunk could be written twice.
        if (out.done)
            return;
        out.done = true;
        if (out.chunked)
            socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
    }

    // Tops the socket's buffer up to a piece while the answer lasts: a
    // client that stops reading stops the sending too.
    void pump(QTcpSocket* socket)
    {
        const auto found = m_outgoing.find(socket);
        // A trickling answer is left to its timer; otherwise each byte sent would make this fill
        // the buffer and defeat the slow pace.
        if (found == m_outgoing.end() || !found->paced || found->trickling || found->done
            || socket->state() != QAbstractSocket::ConnectedState)
            return;
        // A body of 600 KiB goes out as 256, 256 and 88 KiB. The level is checked before a piece
        // is added, so the buffer can pass 1 MiB by less than one piece.
        while (found->offset < found->size && socket->bytesToWrite() < queued)
            sendPiece(socket, *found, qMin(piece, found->size - found->offset));
        if (found->offset >= found->size)
            finish(socket, *found);
    }

    std::shared_ptr<Shared> m_shared;
    LoopbackHttpServer* m_owner;
    QTcpServer* m_server = nullptr;
    // Holds a connection only until its request is complete; m_outgoing holds it from its head
    // until it disconnects.
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QHash<QTcpSocket*, Outgoing> m_outgoing;
};

LoopbackHttpServer::LoopbackHttpServer(QObject* parent)
    : QObject(parent)
    , m_shared(std::make_shared<Shared>())
{
    m_thread = new QThread;
    m_worker = new Worker(m_shared, this);
    m_worker->moveToThread(m_thread);
    // The worker belongs to the other thread, so it is deleted there as that thread ends.
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    quint16 port = 0;
    // Blocks until listen() has returned: the lambda writes to a local variable, and the port has
    // to be known when the constructor ends.
    QMetaObject::invokeMethod(m_worker, [&port, worker = m_worker] { port = worker->listen(); },
                              Qt::BlockingQueuedConnection);
    m_port = port;
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Sockets may be touched only on their own thread, so they are closed there, while its event
    // loop still runs; only then is the thread stopped, waited for and deleted.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->shutDown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool LoopbackHttpServer::isListening() const { return m_port != 0; }
quint16 LoopbackHttpServer::port() const { return m_port; }

QString LoopbackHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString LoopbackHttpServer::url(const QString& path) const
{
    return baseUrl() + (path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path);
}

void LoopbackHttpServer::setResponse(const QString& path, const Response& response)
{
    QMutexLocker lock(&m_shared->mutex);
    // Replaces the whole earlier answer for this key, its stall included. The key may be a path or
    // a full target with its query.
    m_shared->responses.insert(path, response);
}

void LoopbackHttpServer::setBody(const QString& path, const QByteArray& body, const QByteArray& contentType, int status)
{
    Response response;
    response.status = status;
    response.body = body;
    response.contentType = contentType;
    setResponse(path, response);
}

void LoopbackHttpServer::setStatus(const QString& path, int status, const QByteArray& body)
{
    setBody(path, body, "text/plain", status);
}

void LoopbackHttpServer::setStall(const QString& path, Stall stall, qint64 afterBytes)
{
    QMutexLocker lock(&m_shared->mutex);
    // Keeps an answer that is already set. For a new path it creates a default one, so that path
    // no longer falls to the 404.
    Response& response = m_shared->responses[path];
    response.stall = stall;
    response.stallAfterBytes = afterBytes;
}

void LoopbackHttpServer::clearResponses()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->responses.clear();
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->requests;
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requestsFor(const QString& path) const
{
    QList<Request> out;
    const QByteArray p = path.toUtf8();
    QMutexLocker lock(&m_shared->mutex);
    for (const Request& request : m_shared->requests)
        if (request.path == p || request.target == p)
            out.append(request);
    return out;
}

int LoopbackHttpServer::requestCount() const
{
    QMutexLocker lock(&m_shared->mutex);
    return int(m_shared->requests.size());
}

int LoopbackHttpServer::requestCount(const QString& path) const
{
    return int(requestsFor(path).size());
}

qint64 LoopbackHttpServer::bytesSent(const QString& path) const
{
    QMutexLocker lock(&m_shared->mutex);
    // Counted by path without the query, so requests that differ only there add up; 0 for a path
    // never answered.
    return m_shared->sent.value(path.toUtf8());
}

int LoopbackHttpServer::answersSending() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->sending;
}

void LoopbackHttpServer::clearRequests()
{
    QMutexLocker lock(&m_shared->mutex);
    // `sending` stays, since it follows connections that are still open.
    m_shared->requests.clear();
    m_shared->sent.clear();
}

bool LoopbackHttpServer::waitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        {
            QMutexLocker lock(&m_shared->mutex);
            if (m_shared->requests.size() >= count)
                return true;
            if (deadline.hasExpired())
                return false;
            // Waits at most 10 ms at a time, so this thread's own events, which the client under
            // test may need to send its request, keep being handled.
            m_shared->arrived.wait(&m_shared->mutex, QDeadlineTimer(qMin<qint64>(10, deadline.remainingTime())));
        }
        // Run after the lock is released: a handler may call a method of this server that takes
        // the same mutex.
        QCoreApplication::processEvents();
    }
}
