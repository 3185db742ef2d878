/*
 * Serves scripted replies over plain sockets: one thread accepts, and each connection gets a
 * thread that reads a request, picks a reply by path and writes it in pieces. Each piece first
 * waits in pace() for its turn in the shared rate, then goes through sendAll(), which counts
 * accepted bytes and watches for the client leaving. Replies, request lines and pacing are shared
 * under m_mutex, while the counters are atomics that can be read without it. Blocking waits last
 * at most about 50 ms at a time, so that m_stop is noticed and the destructor can join every
 * thread.
 */
#include "RawHttpServer.h"

#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What is written at a time: small while paced, so connections share the
// rate evenly.
constexpr qint64 kPacedPiece = 16 * 1024;
// Also the size of the filler block in serveOne(), so a piece of filler never reaches past that
// block.
constexpr qint64 kPiece = 256 * 1024;

// Reads and drops what the client sends; false once it has hung up.
bool stillThere(int fd, short revents)
{
    // Takes the revents of a poll() just made on `fd`; without input, hang-up or error there is
    // nothing to check.
    if (!(revents & (POLLIN | POLLHUP | POLLERR)))
        return true;
    char drop[4096];
    const ssize_t got = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    // Zero bytes means the client closed its side. EAGAIN and EINTR only mean nothing was read
    // this time, so they do not count as leaving.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    return !(revents & (POLLHUP | POLLERR));
}

} // namespace

RawHttpServer::RawHttpServer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes the system choose a free one;
    // getsockname() then reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // On failure port() stays 0 and no thread is started, which is why the destructor tests
    // joinable().
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 64) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer()
{
    // The order matters: once the accepting thread is joined, m_connections can no longer grow and
    // may be walked without the mutex. Taking the mutex around these joins could deadlock, since
    // connection threads lock it too.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (std::thread& connection : m_connections)
        connection.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

void RawHttpServer::setReply(const QByteArray& path, const Reply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.insert(path, reply);
}

void RawHttpServer::setPace(qint64 bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pace = bytesPerSecond;
    // Drops the queue built up under the previous rate, so the next piece need not wait for slots
    // reserved at a slower pace. A piece already waiting keeps its slot.
    m_nextSlot = std::chrono::steady_clock::now();
}

QString RawHttpServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

int RawHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_requestLines.size());
}

QList<QByteArray> RawHttpServer::requestLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestLines;
}

bool RawHttpServer::waitForEnds(int count, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return m_ended >= count; }, timeoutMs);
}

void RawHttpServer::serve()
{
    while (!m_stop) {
        pollfd entry{m_listener, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int buffer = m_sendBuffer;
        if (buffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.emplace_back([this, fd] {
            const int open = ++m_open;
            // Raises the peak without a lock. A failed exchange reloads `peak`: with open 3 and
            // peak 2 it stores 3, but if another thread has stored 4 meanwhile, the loop ends and
            // 4 stays.
            for (int peak = m_peakOpen; open > peak && !m_peakOpen.compare_exchange_weak(peak, open);) {
            }
            serveOne(fd);
            --m_open;
            ::close(fd);
        });
    }
}

// Waits for the rate's next slot for `bytes`, however many connections
// share it.
void RawHttpServer::pace(qint64 bytes)
{
    // The slot is reserved under the lock but waited for outside it, so other connections can
    // queue behind it. At 163840 bytes a second a 16384-byte piece takes 100 ms: two connections
    // arriving together on an idle line get slots at 0 and 100 ms.
    std::chrono::steady_clock::time_point slot;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pace <= 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Taking the later of the two means idle time is not saved up for a burst.
        slot = std::max(now, m_nextSlot);
        m_nextSlot = slot + std::chrono::microseconds(bytes * 1000000 / m_pace);
    }
    while (!m_stop && std::chrono::steady_clock::now() < slot)
        std::this_thread::sleep_until(std::min(slot, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
}

bool RawHttpServer::sendAll(int fd, const char* data, qint64 size, bool* hungUp)
{
    qint64 done = 0;
    while (done < size && !m_stop) {
        // POLLIN is watched as well because a client that closes shows up as readable, even while
        // the send buffer is full.
        pollfd entry{fd, POLLOUT | POLLIN, 0};
        const int ready = ::poll(&entry, 1, 50);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        if (!stillThere(fd, entry.revents)) {
            *hungUp = true;
            return false;
        }
        if (!(entry.revents & POLLOUT))
            continue;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A short write is normal; the loop goes on from `done`.
        const ssize_t wrote = ::send(fd, data + done, size_t(size - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            *hungUp = true;
            return false;
        }
        done += wrote;
        m_taken += wrote;
    }
    // False after a stop too, but then `hungUp` stays unset, so serveOne() does not take it for
    // the client leaving.
    return done == size;
}

void RawHttpServer::serveOne(int fd)
{
    // The request: its head, and as many body bytes as it announces.
    QByteArray request;
    char chunk[4096];
    while (!m_stop) {
        const qsizetype headEnd = request.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            // Without the header the length is 0 and the request is complete at its blank line.
            // With "Content-Length: 5" and headEnd at 40, it is complete at 49 bytes.
            qint64 length = 0;
            for (const QByteArray& line : request.left(headEnd).split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (request.size() - (headEnd + 4) >= length)
                break;
        }
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // A client that leaves before its request is complete is not recorded and counts neither
        // as ended nor as a hang-up.
        if (got <= 0)
            return;
        request.append(chunk, int(got));
    }
    if (m_stop)
        return;
    const QByteArray line = request.left(request.indexOf("\r\n"));
    // "GET /a?x=1 HTTP/1.1" gives "/a" for the lookup, while the recorded line keeps the query.
    QByteArray path = line.split(' ').value(1);
    path = path.left(path.indexOf('?') < 0 ? path.size() : path.indexOf('?'));
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requestLines.append(line);
        // With neither a reply for the path nor one under the empty path, this is a default Reply:
        // nothing is sent and the connection closes.
        reply = m_replies.value(path, m_replies.value(QByteArray()));
    }

    bool hungUp = false;
    // Chosen once per connection; a later setPace() changes the waiting in pace() but not the
    // piece size used here.
    qint64 most = kPiece;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pace > 0)
            most = kPacedPiece;
    }
    auto send = [&](const char* data, qint64 size) {
        for (qint64 at = 0; at < size;) {
            const qint64 piece = qMin(most, size - at);
            pace(piece);
            if (!sendAll(fd, data + at, piece, &hungUp))
                return false;
            at += piece;
        }
        return true;
    };
    bool whole = send(reply.head.constData(), reply.head.size());
    const QByteArray filler(int(kPiece), reply.filler);
    // 600000 filler bytes go out as 262144, 262144 and 75712; `left` then drops below zero and
    // ends the loop.
    for (qint64 left = reply.fillerBytes; whole && left > 0; left -= kPiece)
        whole = send(filler.constData(), qMin(kPiece, left));
    whole = whole && send(reply.tail.constData(), reply.tail.size());
    if (whole && reply.hold) {
        while (!m_stop && !hungUp) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0 && !stillThere(fd, entry.revents))
                hungUp = true;
        }
    }
    // Raised before m_ended, so a test woken by waitForEnds() already sees this hang-up in
    // hangUps(). A reply cut short by the server's own stop raises neither.
    if (hungUp)
        ++m_hangUps;
    if (hungUp || whole)
        ++m_ended;
}
