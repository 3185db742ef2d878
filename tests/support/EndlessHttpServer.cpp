/*
 * Accepts loopback connections on a thread of its own and feeds each one a body that goes on until
 * the client leaves, a limit is reached or the server stops. serve takes one connection at a time
 * and passes it to serveOne, which reads the request, sends the head and then the body in pieces.
 * Both directions are watched through waitFor, so a hang-up is seen while sending or pausing. The
 * counters are atomic and the request lines are under a mutex, because the test reads them from
 * another thread.
 */
#include "EndlessHttpServer.h"

#include <QDeadlineTimer>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

EndlessHttpServer::EndlessHttpServer(const Options& options) : m_options(options)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // If a step fails, the port stays 0 and no thread is started; the destructor copes with both a
    // missing thread and a missing socket.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    // Started last, when the listener and port the thread works with are set.
    m_thread = std::thread([this] { serve(); });
}

EndlessHttpServer::~EndlessHttpServer()
{
    m_stop = true;
    // The thread is joined before the listener is closed, so serve never polls a closed
    // descriptor.
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

QString EndlessHttpServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QList<QByteArray> EndlessHttpServer::requestLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestLines;
}

bool EndlessHttpServer::waitForEnds(int count, int timeoutMs) const
{
    // Counts from the server's construction, not from this call. A client that left before its
    // request was complete is in neither counter.
    return QTest::qWaitFor([&] { return m_hangUps + m_ceilings >= count; }, timeoutMs);
}

// Waits up to `timeoutMs` (-1: until the server stops) for `events` on
// `fd`. Whatever the client sends meanwhile is read and dropped; its
// closing the connection sets `hungUp`.
bool EndlessHttpServer::waitFor(int fd, short events, int timeoutMs, bool* hungUp)
{
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (!m_stop) {
        // POLLIN is always asked for, because a client closing its side shows up as readable with
        // nothing to read.
        pollfd entry{fd, short(events | POLLIN), 0};
        // Waits in slices of at most 50 ms, so that m_stop is looked at even during an endless
        // wait.
        const int wait = timeoutMs < 0 ? 50 : int(qMin<qint64>(50, deadline.remainingTime()));
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
                char drop[4096];
                // Must not block: poll may have reported an error or a hang-up with no data behind
                // it. A result of 0 is the client's orderly close.
                const ssize_t got = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)
                    || (entry.revents & (POLLHUP | POLLERR))) {
                    *hungUp = true;
                    return false;
                }
            }
            // POLLIN is masked out, so incoming data never counts as success. A wait for POLLIN or
            // for nothing therefore ends only by time-out, hang-up, stop or a poll error, and
            // `hungUp` tells the hang-up from the rest.
            if (entry.revents & events & ~POLLIN)
                return true;
        }
        if (timeoutMs >= 0 && deadline.hasExpired())
            return false;
    }
    return false;
}

void EndlessHttpServer::serve()
{
    while (!m_stop) {
        pollfd entry{m_listener, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        // A fixed size also keeps the system from growing the buffer, which would let m_sent run
        // far ahead of the client.
        const int buffer = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        serveOne(fd);
        ::close(fd);
    }
}

void EndlessHttpServer::serveOne(int fd)
{
    // The request head, read without the drain of waitFor.
    QByteArray request;
    char chunk[4096];
    // The head may arrive in several pieces; the blank line marks its end.
    while (!request.contains("\r\n\r\n") && !m_stop) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 50);
        if (ready <= 0)
            continue;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // The client left before its request was complete: counted neither as a connection nor as
        // a hang-up.
        if (got <= 0)
            return;
        request.append(chunk, int(got));
    }
    if (m_stop)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requestLines.append(request.left(request.indexOf("\r\n")));
    }
    // Raised after the line is stored, so a test that sees the count also finds the line.
    ++m_connections;

    const Shape shape = m_options.shape;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(m_options.status) + " OK\r\nContent-Type: "
        + m_options.contentType + "\r\n";
    // NoLength, and Trickle with no announced length, get neither header: their body runs until
    // the connection closes.
    if (shape == Shape::Chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (shape == Shape::HugeLength || (shape == Shape::Trickle && m_options.announcedLength > 0))
        head += "Content-Length: " + QByteArray::number(m_options.announcedLength) + "\r\n";
    head += "Connection: close\r\n\r\n";

    bool hungUp = false;
    // Sends all of `out`, going on after partial writes. `body` is false for the head, which keeps
    // m_sent to body bytes. False means a hang-up, a stop or a failed poll.
    auto sendAll = [&](const QByteArray& out, bool body) {
        qint64 done = 0;
        while (done < out.size() && !m_stop && !hungUp) {
            if (!waitFor(fd, POLLOUT, -1, &hungUp))
                return false;
            // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
            // test program.
            const ssize_t wrote = ::send(fd, out.constData() + done, size_t(out.size() - done), MSG_NOSIGNAL);
            if (wrote < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                hungUp = true;
                return false;
            }
            done += wrote;
            if (body)
                m_sent += wrote;
        }
        return done == out.size();
    };

    if (!sendAll(head, false)) {
        if (hungUp)
            ++m_hangUps;
        return;
    }
    QByteArray body = m_options.prefix;
    const qint64 exact = m_options.bodyBytes;
    qint64 sentHere = 0;
    qint64 payloadHere = 0; // without chunk framing
    // With bodyBytes set the payload is measured, otherwise the bytes sent with their chunk
    // framing. The ceiling is tested between pieces, so it can be passed: one of 100000 without
    // chunking ends after 131072 bytes.
    while (!m_stop && !hungUp && (exact > 0 ? payloadHere < exact : sentHere < m_options.ceiling)) {
        QByteArray piece;
        if (shape == Shape::Trickle) {
            piece = body.isEmpty() ? QByteArray(1, m_options.filler) : body.left(1);
            body.remove(0, piece.size());
        } else {
            // Fills up to the next multiple of 64 KiB: a prefix of 10 bytes gets 65526 of filler.
            // With bodyBytes at 100000, the second piece is cut to 34464.
            piece = body + QByteArray(64 * 1024 - body.size() % (64 * 1024), m_options.filler);
            body.clear();
            if (exact > 0)
                piece.truncate(int(qMin<qint64>(piece.size(), exact - payloadHere)));
        }
        payloadHere += piece.size();
        // The size line is in hex: 65536 bytes go out as "10000", and framing makes them 65545.
        // The closing chunk of size 0 is never sent.
        if (shape == Shape::Chunked)
            piece = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        if (!sendAll(piece, true))
            break;
        sentHere += piece.size();
        // Serves as the pause between bytes, cut short when the client hangs up.
        if (shape == Shape::Trickle)
            waitFor(fd, POLLIN, m_options.trickleIntervalMs, &hungUp);
    }
    // The whole body went out and the reply is left open: only the client
    // can end it now.
    if (exact > 0 && !hungUp)
        waitFor(fd, 0, -1, &hungUp);
    if (hungUp)
        ++m_hangUps;
    else if (sentHere >= m_options.ceiling)
        ++m_ceilings;
}
