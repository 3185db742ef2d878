// The listen-along host over raw sockets: request dispatch, the request
// reader's limits, status JSON, byte ranges, generations, transfers to slow
// readers, and the connection time-outs and cap.

#include "ListenAlongService.h"
#include "ListenAlongTestSupport.h"
#include "TestAppDir.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The bytes depend only on `size` and `seed`, so a test can rebuild the expected content with a
// second call instead of keeping it, and two seeds give two different files.
QByteArray pattern(qint64 size, quint32 seed = 7)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    // The array starts uninitialized, so the loop has to fill every position; each byte is the low
    // eight bits of one draw.
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(random.generate() & 0xff);
    return bytes;
}

// Replaces the file with exactly `bytes`. Truncating matters when a test writes one path twice,
// and a short write counts as a failure. Empty content succeeds, since writing it returns 0, which
// equals its size. The file is closed on return, so the host can read the bytes straight away.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Waits until `fd` is ready for `events`; false when `stop` is set, the
// deadline passed or polling failed.
bool waitForSocket(int fd, short events, const std::atomic<bool>& stop, const QDeadlineTimer& deadline = QDeadlineTimer(QDeadlineTimer::Forever))
{
    // The wait is cut into slices of at most 50 ms, so that `stop` or an expired deadline is
    // noticed even on a socket that never becomes ready. With the default deadline only `stop`,
    // readiness or an error ends it.
    while (!stop && !deadline.hasExpired()) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, 50);
        // poll() also reports errors and hang-ups nobody asked for, and those count as ready too:
        // the caller learns what happened from SO_ERROR or recv().
        if (ready > 0)
            return true;
        // A signal can interrupt poll() while the socket is fine, so EINTR goes round again.
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// A non-blocking TCP socket connecting from `local` (any when empty) to
// 127.0.0.1:`port`; -1 when it could not be started.
int startConnect(quint16 port, const char* local = nullptr)
{
    // Non-blocking, so that connect() returns at once and the waiting is left to waitForSocket(),
    // which can be stopped.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (local) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, local, &from.sin_addr);
        // Binding before connecting fixes the source address the host sees as the peer. The port
        // stays 0 from the zeroed struct, so the system picks a free one.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS means that the handshake has started, not that it failed; connectedInTime()
    // finds out how it ended. On a real failure the descriptor is closed here, because the caller
    // gets only -1 and could not close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Finishes what startConnect() began. A connecting socket turns writable when the handshake
// succeeds and also when it fails, so SO_ERROR has to be read to tell the two apart. The
// descriptor stays open either way and is still the caller's to close.
bool connectedInTime(int fd, const std::atomic<bool>& stop, const QDeadlineTimer& deadline = QDeadlineTimer(QDeadlineTimer::Forever))
{
    int error = 0;
    socklen_t length = sizeof error;
    return waitForSocket(fd, POLLOUT, stop, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
        && error == 0;
}

// Connections from 127.0.0.1 that send nothing, each opened again as soon
// as the host drops it, on threads of their own.
class Flood
{
public:
    // Each worker has one descriptor at a time, so `threads` is also the most connections this
    // object holds open together. `port` is captured by value because the workers outlive the
    // constructor call.
    Flood(quint16 port, int threads)
    {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, port] {
                while (!stop) {
                    const int fd = startConnect(port);
                    if (fd < 0)
                        continue;
                    // Only finished handshakes are counted. As nothing is sent, the worker then
                    // just waits for POLLIN, which a close by the host also triggers, and goes on
                    // to the next connection.
                    if (connectedInTime(fd, stop)) {
                        ++connected;
                        m_grew.notify_all();
                        waitForSocket(fd, POLLIN, stop);
                    }
                    ::close(fd);
                }
            });
        }
    }
    // `stop` has to be set before the joins, or they would never return; a worker waiting in
    // poll() sees it within about 50 ms. The joins are needed because the workers use this
    // object's members, and destroying a std::thread that is still joinable ends the program.
    ~Flood()
    {
        stop = true;
        m_grew.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }
    // Until at least `count` connections were made; false on time-out.
    bool waitForConnections(qint64 count, int timeoutMs)
    {
        // `connected` counts all connections since the start and never goes down, so `count` is a
        // total and not the number open now. A total already reached returns without waiting.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_grew.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return connected >= count; });
    }

    // Public so that a test can end the flood before destroying the object. The workers read it
    // without taking m_mutex, hence the atomic.
    std::atomic<bool> stop{false};
    std::atomic<qint64> connected{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_grew;
    std::vector<std::thread> m_threads;
};

// One status request from 127.0.0.2 on a plain socket: the milliseconds
// until the whole reply arrived and its status code, or -1 and 0 when it
// did not arrive within `timeoutMs`.
QPair<qint64, int> timedStatusRequest(quint16 port, const QByteArray& token, int timeoutMs)
{
    QElapsedTimer took;
    took.start();
    // One deadline covers connecting and reading together, so the two waits share `timeoutMs`
    // instead of each getting all of it.
    const QDeadlineTimer deadline(timeoutMs);
    // waitForSocket() wants a stop flag; this one stays false, which leaves the deadline in
    // charge.
    const std::atomic<bool> never{false};
    const int fd = startConnect(port, "127.0.0.2");
    if (fd < 0)
        return {-1, 0};
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    if (!connectedInTime(fd, never, deadline))
        return {-1, 0};
    const QByteArray request = "GET /" + token + "/status HTTP/1.1\r\n\r\n";
    // A partial send counts as a failure, so no loop is needed for so short a request.
    // MSG_NOSIGNAL turns writing to a connection the host already dropped into an error return;
    // otherwise SIGPIPE would end the test program.
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != ssize_t(request.size()))
        return {-1, 0};
    QByteArray reply;
    char buffer[4096];
    while (waitForSocket(fd, POLLIN, never, deadline)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // The host closes after its reply, so a recv() of 0 marks the end of it. An error ends the
        // reading as well, and whatever had arrived by then is parsed. The time returned therefore
        // runs from before the connect to the close.
        if (got <= 0)
            return {took.elapsed(), parseRawReply(reply).code};
        reply.append(buffer, int(got));
    }
    return {-1, 0};
}

} // namespace

// The service and the Qt clients share the test's thread, so the host moves only while a test
// turns the event loop, in qWaitFor() or a QEventLoop. A check that needs the host to act must
// wait that way; a blocking call here would stall both sides.
class ListenAlongHostTest : public QObject
{
    Q_OBJECT

private:
    // init() builds these three in this order and cleanup() releases them in reverse, because the
    // service is given a plain pointer to the engine.
    std::unique_ptr<TestAppDir> dir;
    std::unique_ptr<PlaybackEngine> engine;
    std::unique_ptr<ListenAlongService> service;
    // The invite and the two parts cut from it by the latest host() call. A test that calls
    // startHost() itself has to refresh `token`, since each call makes a new one.
    QString invite;
    quint16 port = 0;
    QByteArray token;

    // The invite's path is a slash followed by the token, so mid(1) leaves the bare token for
    // building requests. Tests call this before audioRequest() or exchange(), which use `token`
    // and `port`.
    void host()
    {
        invite = service->startHost();
        QVERIFY(!invite.isEmpty());
        const QUrl url(invite);
        port = quint16(url.port());
        token = url.path().mid(1).toLatin1();
    }

    // Plays `path` paused (any file: the engine's source is silence).
    void playPath(const QString& path)
    {
        // audioRequest() takes the generation from the engine's current track, so a test has to
        // play its file before it builds a request.
        Track track;
        track.title = QStringLiteral("song");
        track.path = path;
        engine->playNowPaused(track);
        QCOMPARE(engine->state(), PlaybackEngine::Paused);
    }

    // Sends one request and waits until the host closes the connection.
    RawReply exchange(const QByteArray& request)
    {
        RawClient client(port);
        client.send(request);
        // Waiting for the close, not just for some bytes, means that anything sent after the first
        // reply is caught too, which the checks on `statusLines` rely on. After 10 seconds a
        // default reply is returned for the caller's checks to judge.
        if (!QTest::qWaitFor([&] { return client.closed; }, 10000))
            return RawReply();
        return client.reply();
    }

    // A null `generation` stands for the current track's, while an empty one is sent as it is.
    // `extraHeaders` must bring its own line ends, because the blank line that closes the head
    // follows it directly.
    QByteArray audioRequest(const QByteArray& extraHeaders = QByteArray(), const QString& generation = QString())
    {
        const QString g = generation.isNull() ? ListenAlongService::trackGeneration(engine->currentTrack()) : generation;
        return "GET /" + token + "/audio?g=" + g.toLatin1() + " HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "\r\n";
    }

    // Accepted connections are direct children of the service, so this shows how many the host
    // still holds without reaching into it. A socket leaves the list when it is deleted, which can
    // be a little after it disconnected.
    QList<QTcpSocket*> hostSockets() const
    {
        return service->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly);
    }

private slots:
    // Runs once, before the first test. The address override pins the invites to the loopback
    // interface, so they do not depend on the network of the machine running the tests.
    void initTestCase()
    {
        qRegisterMetaType<Track>("Track");
        ListenAlongService::setLanAddressOverride(QStringLiteral("127.0.0.1"));
    }

    // Runs before each test function and again for each data row, so limits, a file opener or a
    // track set by one row cannot reach the next. The source factory is set before any track is
    // played.
    void init()
    {
        dir = std::make_unique<TestAppDir>();
        engine = std::make_unique<PlaybackEngine>();
        engine->setSourceFactory(silentFactory());
        service = std::make_unique<ListenAlongService>(engine.get());
    }

    // The service goes first because it was given a pointer to the engine. The directory goes
    // last, once nothing that might have a file open in it is left.
    void cleanup()
    {
        service.reset();
        engine.reset();
        dir.reset();
    }

    void startHostMakesAFreshSecretInvite()
    {
        // Attached before host(), so that the change to hosting is counted as well.
        QSignalSpy statuses(service.get(), &ListenAlongService::statusChanged);
        host();
        // The token is 32 hex digits, that is 128 bits, with no slash after it; host() relies on
        // this shape when it cuts the token from the path.
        QVERIFY(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:\\d+/[0-9a-f]{32}$")).match(invite).hasMatch());
        QCOMPARE(service->inviteUrl(), invite);
        QCOMPARE(service->statusText(), QStringLiteral("hosting on the local network"));
        // Starting again while hosting keeps the listening port, so the two invites differ in
        // their token.
        const QString second = service->startHost();
        QCOMPARE(QUrl(second).port(), QUrl(invite).port());
        QVERIFY(second != invite);
        QCOMPARE(statuses.count(), 1); // "hosting" once: an equal text emits nothing
        service->stopHost();
        QCOMPARE(service->inviteUrl(), QString());
        QCOMPARE(service->statusText(), QStringLiteral("inactive"));
    }

    // `setup` names what dispatch() does before sending: "rehost", "stop", "noengine" or nothing
    // special. The empty `body` of the 200 rows is not compared, since the status JSON changes
    // with the time.
    void dispatch_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("body");
        // "%t" stands for the current token, "%o" for a superseded one.
        QTest::newRow("status") << "" << QByteArray("GET /%t/status HTTP/1.1\r\n\r\n") << 200 << QByteArray();
        QTest::newRow("status with query") << "" << QByteArray("GET /%t/status?x=1 HTTP/1.1\r\n\r\n") << 200 << QByteArray();
        QTest::newRow("no version") << "" << QByteArray("GET /%t/status\r\n\r\n") << 200 << QByteArray();
        QTest::newRow("status trailing slash") << "" << QByteArray("GET /%t/status/ HTTP/1.1\r\n\r\n") << 404 << QByteArray("not found");
        QTest::newRow("unknown resource") << "" << QByteArray("GET /%t/cover HTTP/1.1\r\n\r\n") << 404 << QByteArray("not found");
        QTest::newRow("token absent") << "" << QByteArray("GET /status HTTP/1.1\r\n\r\n") << 404 << QByteArray("not found");
        QTest::newRow("token alone") << "" << QByteArray("GET /%t HTTP/1.1\r\n\r\n") << 404 << QByteArray("not found");
        QTest::newRow("wrong token") << "" << QByteArray("GET /0123456789abcdef0123456789abcdef/status HTTP/1.1\r\n\r\n") << 404 << QByteArray("not found");
        // An outdated token gets the same 404 and body as a wrong one, so the reply does not tell
        // the two apart.
        QTest::newRow("superseded token") << "rehost" << QByteArray("GET /%o/status HTTP/1.1\r\n\r\n") << 404 << QByteArray("not found");
        QTest::newRow("not hosting") << "stop" << QByteArray("GET /%o/status HTTP/1.1\r\n\r\n") << 404 << QByteArray("not found");
        QTest::newRow("lower-case method") << "" << QByteArray("get /%t/status HTTP/1.1\r\n\r\n") << 405 << QByteArray("get only");
        QTest::newRow("post") << "" << QByteArray("POST /%t/status HTTP/1.1\r\n\r\n") << 405 << QByteArray("get only");
        // A request line without a path gets the 405, although its method is right; the empty line
        // in the next row is answered the same way.
        QTest::newRow("one part") << "" << QByteArray("GET\r\n\r\n") << 405 << QByteArray("get only");
        QTest::newRow("empty head") << "" << QByteArray("\r\n\r\n") << 405 << QByteArray("get only");
        // Without an engine the two resources answer differently: status says 503, while audio
        // gives the same 404 as when an engine is there but has no track.
        QTest::newRow("no engine") << "noengine" << QByteArray("GET /%t/status HTTP/1.1\r\n\r\n") << 503 << QByteArray("player unavailable");
        QTest::newRow("audio, no engine") << "noengine" << QByteArray("GET /%t/audio?g=1 HTTP/1.1\r\n\r\n") << 404 << QByteArray("audio unavailable");
        QTest::newRow("audio, no track") << "" << QByteArray("GET /%t/audio?g=1 HTTP/1.1\r\n\r\n") << 404 << QByteArray("audio unavailable");
    }

    void dispatch()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, request);
        QFETCH(int, code);
        QFETCH(QByteArray, body);
        // Swapped before host(), so that the invite and token come from the service without an
        // engine.
        if (setup == QLatin1String("noengine"))
            service = std::make_unique<ListenAlongService>(nullptr);
        host();
        // Kept because "rehost" overwrites `token`; "%o" is filled from this copy below.
        const QByteArray old = token;
        if (setup == QLatin1String("rehost")) {
            QVERIFY(!service->startHost().isEmpty());
            token = QUrl(service->inviteUrl()).path().mid(1).toLatin1();
        } else if (setup == QLatin1String("stop")) {
            service->stopHost();
            // Stopped servers accept nothing; a connection accepted while
            // hosting is what can still arrive. Host again to get a socket,
            // then stop before the request is complete.
            host();
            RawClient client(port);
            // The client can be connected while the host has not yet accepted it, and such a
            // connection would be lost when the server stops. Waiting for the host's own socket
            // makes sure that there is one to answer on.
            QVERIFY(QTest::qWaitFor([&] { return !hostSockets().isEmpty(); }, 5000));
            service->stopHost();
            // "%o" takes `token` here, which was valid until the stop just above, and not `old`,
            // which belongs to the first host() call.
            client.send(request.replace("%o", token));
            QVERIFY(QTest::qWaitFor([&] { return client.closed; }, 10000));
            QCOMPARE(client.reply().code, code);
            QCOMPARE(client.reply().body, body);
            return;
        }
        const RawReply reply = exchange(request.replace("%t", token).replace("%o", old));
        QCOMPARE(reply.code, code);
        QCOMPARE(reply.statusLines, 1);
        if (code != 200) {
            QCOMPARE(reply.body, body);
            QCOMPARE(reply.headers.value("content-type"), QByteArray("text/plain"));
            QCOMPARE(reply.headers.value("content-length"), QByteArray::number(body.size()));
            QCOMPARE(reply.headers.value("cache-control"), QByteArray("no-store"));
            QCOMPARE(reply.headers.value("connection"), QByteArray("close"));
        } else {
            QCOMPARE(reply.headers.value("content-type"), QByteArray("application/json"));
            QVERIFY(QJsonDocument::fromJson(reply.body).isObject());
        }
    }

    void requestInPiecesIsAnsweredWhenComplete()
    {
        host();
        RawClient client(port);
        const QByteArray request = "GET /" + token + "/status HTTP/1.1\r\nHost: x\r\n\r\n";
        // The cuts fall at awkward places. "GET /" is 5 bytes, so the second piece of 30 ends two
        // digits short of the 32-digit token, and the third leaves out only the final newline, so
        // the head lacks a single byte.
        const QList<QByteArray> pieces = {request.left(5), request.mid(5, 30), request.mid(35, request.size() - 36),
                                          request.right(1)};
        qsizetype sent = 0;
        for (int i = 0; i < pieces.size() - 1; ++i) {
            client.send(pieces.at(i));
            sent += pieces.at(i).size();
            // The host has read the piece and keeps it, answering nothing yet.
            QVERIFY(QTest::qWaitFor([&] {
                // The host collects the bytes in the socket's "request" property. Comparing its
                // size with `sent` proves that each piece was read on its own; sent without this
                // wait, TCP could join them into one.
                const QList<QTcpSocket*> sockets = hostSockets();
                return sockets.size() == 1 && sockets.first()->property("request").toByteArray().size() == sent;
            }, 5000));
            QVERIFY(client.received.isEmpty());
        }
        client.send(pieces.last());
        QVERIFY(QTest::qWaitFor([&] { return client.closed; }, 10000));
        QCOMPARE(client.reply().code, 200);
    }

    void requestSizeCap_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("code");
        // The largest head accepted is 64 KiB, closing blank line included; one byte more is
        // refused.
        QTest::newRow("65536 bytes") << 65536 << 200;
        QTest::newRow("65537 bytes") << 65537 << 431;
    }

    void requestSizeCap()
    {
        QFETCH(int, size);
        QFETCH(int, code);
        host();
        const QByteArray start = "GET /" + token + "/status HTTP/1.1\r\nX-Pad: ";
        const QByteArray end = "\r\n\r\n";
        // The pad fills what the fixed parts leave. With a 32-digit token `start` has 62 bytes and
        // `end` has 4, so 65536 needs 65470 pad bytes and 65537 needs one more.
        const QByteArray request = start + QByteArray(size - start.size() - end.size(), 'a') + end;
        QCOMPARE(request.size(), size);
        const RawReply reply = exchange(request);
        QCOMPARE(reply.code, code);
        QCOMPARE(reply.statusLines, 1);
        if (code == 431) {
            QCOMPARE(reply.reason, QByteArray("request header fields too large"));
            QCOMPARE(reply.body, QByteArray("request too large"));
        }
    }

    void tooLargeIsAnsweredOnce()
    {
        host();
        RawClient client(port);
        // These bytes hold no blank line, so the limit has to act on a head that is still
        // unfinished and not only on a complete one.
        client.send(QByteArray(70000, 'x'));
        QVERIFY(QTest::qWaitFor([&] { return client.received.contains("request too large"); }, 10000));
        // More bytes on the same connection draw no further reply.
        for (int i = 0; i < 8 && client.socket.state() == QAbstractSocket::ConnectedState; ++i)
            client.send(QByteArray(10000, 'y'));
        QVERIFY(QTest::qWaitFor([&] { return client.closed; }, 10000));
        QCOMPARE(client.reply().statusLines, 1);
        QCOMPARE(client.reply().code, 431);
    }

    void pipelinedBytesGetOneExactReply()
    {
        const QByteArray content = pattern(300000);
        const QString path = dir->filePath(QStringLiteral("a.bin"));
        QVERIFY(writeFile(path, content));
        playPath(path);
        host();
        // A second request (with a range) and junk follow the first head in
        // the same packet: neither may change or follow the first reply.
        const QByteArray request = audioRequest() + "GET /" + token + "/status HTTP/1.1\r\nRange: bytes=100-\r\n\r\n"
            + QByteArray(5000, 'z');
        const RawReply reply = exchange(request);
        // A 206 here would mean that the Range line of the second request was read as part of the
        // first head. Answering the second request or the junk would show as a longer body or a
        // second status line.
        QCOMPARE(reply.code, 200);
        QCOMPARE(reply.statusLines, 1);
        QCOMPARE(reply.headers.value("content-length"), QByteArray::number(content.size()));
        QCOMPARE(reply.body.size(), content.size());
        QVERIFY(reply.body == content);
    }

    // `start` and `end` are inclusive positions in a file of 1000 bytes. The 200 rows span the
    // whole file, and the 416 rows do not use them.
    void ranges_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::newRow("none") << QByteArray() << 200 << 0 << 999;
        QTest::newRow("open end") << QByteArray("Range: bytes=100-\r\n") << 206 << 100 << 999;
        // An end past the last byte is cut to it: 0-5000 is answered as 0-999.
        QTest::newRow("end beyond size") << QByteArray("Range: bytes=0-5000\r\n") << 206 << 0 << 999;
        QTest::newRow("closed") << QByteArray("Range: bytes=10-19\r\n") << 206 << 10 << 19;
        QTest::newRow("last byte") << QByteArray("Range: bytes=999-999\r\n") << 206 << 999 << 999;
        // The header's name and the unit match in any letter case, and blanks around the value are
        // ignored.
        QTest::newRow("other letter case") << QByteArray("rANGE:   BYTES=100-199  \r\n") << 206 << 100 << 199;
        // Position 1000 is the first one past the end, as counting starts at 0, so there is no
        // byte to serve.
        QTest::newRow("from size") << QByteArray("Range: bytes=1000-\r\n") << 416 << 0 << 0;
        QTest::newRow("end before start") << QByteArray("Range: bytes=5-4\r\n") << 416 << 0 << 0;
        // This start is 2^64, one more than an unsigned 64-bit number holds; wrapped round it
        // would become 0 and serve the whole file. The end in the next row does not fit either,
        // and it is refused where 5000 was merely cut.
        QTest::newRow("20-digit start") << QByteArray("Range: bytes=18446744073709551616-\r\n") << 416 << 0 << 0;
        QTest::newRow("20-digit end") << QByteArray("Range: bytes=0-99999999999999999999\r\n") << 416 << 0 << 0;
        // Ranges counted from the end and lists of ranges are ignored, not refused: the whole file
        // comes back with a plain 200.
        QTest::newRow("suffix") << QByteArray("Range: bytes=-100\r\n") << 200 << 0 << 999;
        QTest::newRow("list") << QByteArray("Range: bytes=0-1,5-9\r\n") << 200 << 0 << 999;
    }

    void ranges()
    {
        QFETCH(QByteArray, header);
        QFETCH(int, code);
        QFETCH(int, start);
        QFETCH(int, end);
        const QByteArray content = pattern(1000);
        const QString path = dir->filePath(QStringLiteral("song.wav"));
        QVERIFY(writeFile(path, content));
        playPath(path);
        host();
        const RawReply reply = exchange(audioRequest(header));
        QCOMPARE(reply.code, code);
        QCOMPARE(reply.statusLines, 1);
        if (code == 416) {
            QCOMPARE(reply.reason, QByteArray("range not satisfiable"));
            // `connection` is the only header of a 416. With no content-length, the close is what
            // tells the client that no body follows.
            QCOMPARE(reply.headers.keys(), QList<QByteArray>{"connection"});
            QVERIFY(reply.body.isEmpty());
            return;
        }
        // Both ends are inclusive, hence the + 1: 10-19 is 19 - 10 + 1 = 10 bytes and 999-999 is a
        // single one.
        QCOMPARE(reply.body, content.mid(start, end - start + 1));
        QCOMPARE(reply.headers.value("content-length"), QByteArray::number(end - start + 1));
        QCOMPARE(reply.headers.value("accept-ranges"), QByteArray("bytes"));
        QVERIFY(!reply.headers.value("content-type").isEmpty());
        // Unlike the text replies checked in dispatch(), audio carries no cache-control.
        QVERIFY(!reply.headers.contains("cache-control"));
        if (code == 206)
            QCOMPARE(reply.headers.value("content-range"), QStringLiteral("bytes %1-%2/1000").arg(start).arg(end).toLatin1());
        else
            QVERIFY(!reply.headers.contains("content-range"));
    }

    void emptyFile_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("code");
        QTest::newRow("whole") << QByteArray() << 200;
        // In a file of no bytes even position 0 lies past the end, so the range is refused, while
        // a request for the whole file is a valid empty 200.
        QTest::newRow("range") << QByteArray("Range: bytes=0-\r\n") << 416;
    }

    void emptyFile()
    {
        QFETCH(QByteArray, header);
        QFETCH(int, code);
        const QString path = dir->filePath(QStringLiteral("empty.wav"));
        QVERIFY(writeFile(path, QByteArray()));
        playPath(path);
        host();
        const RawReply reply = exchange(audioRequest(header));
        QCOMPARE(reply.code, code);
        QVERIFY(reply.body.isEmpty());
        if (code == 200)
            QCOMPARE(reply.headers.value("content-length"), QByteArray("0"));
    }

    void generations_data()
    {
        QTest::addColumn<QString>("generation");
        QTest::newRow("missing") << QString();
        QTest::newRow("empty") << QStringLiteral("");
        QTest::newRow("stale") << QStringLiteral("0000000000000000000000000000000000000000000000000000000000000000");
    }

    void generations()
    {
        QFETCH(QString, generation);
        const QString path = dir->filePath(QStringLiteral("a.bin"));
        QVERIFY(writeFile(path, pattern(100)));
        playPath(path);
        host();
        // audioRequest() would replace a null generation with the current one, so the request
        // without the parameter is written out here.
        const QByteArray request = generation.isNull() ? "GET /" + token + "/audio HTTP/1.1\r\n\r\n"
                                                       : audioRequest(QByteArray(), generation);
        const RawReply reply = exchange(request);
        QCOMPARE(reply.code, 409);
        QCOMPARE(reply.body, QByteArray("track changed"));
    }

    void rewrittenFileIsANewGeneration()
    {
        const QString path = dir->filePath(QStringLiteral("a.bin"));
        QVERIFY(writeFile(path, pattern(100, 1)));
        playPath(path);
        host();
        const QString before = ListenAlongService::trackGeneration(engine->currentTrack());
        // The size changes along with the bytes, so the new generation does not depend on the
        // file's time stamp moving on between two writes so close together.
        QVERIFY(writeFile(path, pattern(101, 2)));
        const QString after = ListenAlongService::trackGeneration(engine->currentTrack());
        QVERIFY(before != after);
        // The engine still plays the same Track, so this 409 shows that the host looks at the file
        // when the request comes and does not keep the generation from when hosting began.
        QCOMPARE(exchange(audioRequest(QByteArray(), before)).code, 409);
        const RawReply reply = exchange(audioRequest(QByteArray(), after));
        QCOMPARE(reply.code, 200);
        QCOMPARE(reply.body, pattern(101, 2));
    }

    void openFailureAfterTheChecksIsRefused()
    {
        const QString path = dir->filePath(QStringLiteral("a.bin"));
        QVERIFY(writeFile(path, pattern(100)));
        playPath(path);
        host();
        // Only the opening itself is replaced. The file exists and the generation is current, so
        // the request gets through the earlier checks and fails at the last step. The single 404
        // then shows that no 200 head had gone out before.
        service->setFileOpener([](QFile&) { return false; });
        const RawReply reply = exchange(audioRequest());
        QCOMPARE(reply.code, 404);
        QCOMPARE(reply.body, QByteArray("audio unavailable"));
        QCOMPARE(reply.statusLines, 1);
    }

    // Two cells are keywords that statusJson() fills in: the path "file" becomes a real file in
    // the test's directory, and the stream "audio" becomes the invite's audio link with the
    // generation.
    void statusJson_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("stream");
        QTest::addColumn<QString>("state");
        QTest::newRow("local file") << QStringLiteral("file") << QStringLiteral("audio") << QStringLiteral("paused");
        // A web track is handed to listeners under its own address, letter for letter, and its
        // scheme is recognised in capitals too. The CD track in the next row is neither a web
        // address nor a file to serve, so its stream is empty.
        QTest::newRow("capital https") << QStringLiteral("HTTPS://Example.com/a.flac")
                                       << QStringLiteral("HTTPS://Example.com/a.flac") << QStringLiteral("playing");
        QTest::newRow("cd track") << QStringLiteral("tvncd://track?track=1") << QString() << QStringLiteral("paused");
        QTest::newRow("no track") << QString() << QString() << QStringLiteral("stopped");
    }

    void statusJson()
    {
        QFETCH(QString, path);
        QFETCH(QString, stream);
        QFETCH(QString, state);
        if (path == QLatin1String("file")) {
            path = dir->filePath(QStringLiteral("a.flac"));
            QVERIFY(writeFile(path, pattern(100)));
        }
        if (!path.isEmpty()) {
            Track track;
            track.title = QStringLiteral("a title");
            track.album = QStringLiteral("an album");
            track.albumArtist = QStringLiteral("someone");
            track.artists = QStringList{QStringLiteral("one"), QStringLiteral("two")};
            track.path = path;
            if (state == QLatin1String("playing"))
                engine->playNow(track);
            else
                engine->playNowPaused(track);
            engine->seek(1234);
        }
        host();
        const RawReply reply = exchange("GET /" + token + "/status HTTP/1.1\r\n\r\n");
        QCOMPARE(reply.code, 200);
        const QJsonObject json = QJsonDocument::fromJson(reply.body).object();
        // Compact, keys in sorted order.
        QCOMPARE(reply.body, QJsonDocument(json).toJson(QJsonDocument::Compact));
        // The same ten keys come back in each row, even with no track, so a listener need not cope
        // with missing ones.
        QCOMPARE(json.keys(), (QStringList{"album", "albumArtist", "artists", "durationMs", "generation", "positionMs",
                                           "serverTimeMs", "state", "stream", "title"}));
        QCOMPARE(json.value("state").toString(), state);
        const QString generation = json.value("generation").toString();
        if (path.isEmpty()) {
            // Without a track the generation is still 64 hex digits: the SHA-256 of the text "00".
            QCOMPARE(generation, QString::fromLatin1(QCryptographicHash::hash("00", QCryptographicHash::Sha256).toHex()));
            QCOMPARE(json.value("durationMs").toDouble(), 0.0);
            QCOMPARE(json.value("title").toString(), QString());
        } else {
            QCOMPARE(generation, ListenAlongService::trackGeneration(engine->currentTrack()));
            QCOMPARE(json.value("title").toString(), QStringLiteral("a title"));
            QCOMPARE(json.value("album").toString(), QStringLiteral("an album"));
            QCOMPARE(json.value("albumArtist").toString(), QStringLiteral("someone"));
            QCOMPARE(json.value("artists").toArray(), QJsonArray({"one", "two"}));
            QCOMPARE(json.value("durationMs").toDouble(), 60000.0);
            // Compared with >= because in the "playing" row the position can move on from 1234
            // before the host answers.
            QVERIFY(json.value("positionMs").toDouble() >= 1234);
        }
        // A minute leaves room for a slow machine and still catches a wrong unit, such as seconds
        // in place of milliseconds.
        QVERIFY(qAbs(json.value("serverTimeMs").toDouble() - QDateTime::currentMSecsSinceEpoch()) < 60000);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(generation).hasMatch());
        if (stream == QLatin1String("audio"))
            QCOMPARE(json.value("stream").toString(), invite + QStringLiteral("/audio?g=") + generation);
        else
            QCOMPARE(json.value("stream").toString(), stream);
    }

    void slowReaderNeverQueuesMuchAndGetsEveryByte()
    {
        const qint64 size = 16 << 20;
        const QByteArray content = pattern(size, 3);
        const QString path = dir->filePath(QStringLiteral("big.bin"));
        QVERIFY(writeFile(path, content));
        playPath(path);
        host();

        RawClient client(port);
        client.paused = true;
        // Without a limit Qt would take in all that arrives whether or not anyone reads it, and
        // the host would never notice a slow reader. Capped at 64 KiB, the system's buffers fill
        // up and the data backs up to the host.
        client.socket.setReadBufferSize(64 * 1024);
        client.send(audioRequest());
        // The largest amount seen in Qt's write buffer on the host's side, sampled at each tick;
        // bytes already handed to the system are not part of it.
        qint64 mostQueued = 0;
        QByteArray received;
        QTimer reader;
        // A reader far slower than the disk: 64 KiB per tick.
        connect(&reader, &QTimer::timeout, this, [&] {
            for (QTcpSocket* socket : hostSockets())
                mostQueued = qMax(mostQueued, socket->bytesToWrite());
            received += client.socket.read(64 * 1024);
        });
        reader.start(1);
        QVERIFY(QTest::qWaitFor([&] {
            // The close can arrive while bytes are still unread, so the wait goes on until the
            // buffer is empty as well.
            return client.closed && (!client.socket.isOpen() || client.socket.bytesAvailable() == 0);
        }, 120000));
        reader.stop();
        // The tail that arrived with the close was collected by the client.
        received += client.received;
        const RawReply reply = parseRawReply(received);
        QCOMPARE(reply.code, 200);
        QCOMPARE(reply.body.size(), content.size());
        QVERIFY(reply.body == content);
        // Zero would mean that the samples missed the transfer, and the upper bound would then
        // prove nothing. That bound, 768 KiB, is far below the 16 MiB file, so a host that queued
        // the file whole would fail it.
        QVERIFY(mostQueued > 0);
        QVERIFY2(mostQueued < 768 * 1024, QByteArray::number(mostQueued));
    }

    void idleConnectionsTimeOut()
    {
        ListenAlongService::Limits limits;
        limits.headTimeoutMs = 300;
        limits.idleTimeoutMs = 300;
        // Set before host(), so that both connections below get the short times.
        service->setLimits(limits);
        const QString path = dir->filePath(QStringLiteral("big.bin"));
        QVERIFY(writeFile(path, pattern(16 << 20, 4)));
        playPath(path);
        host();

        // A head that never completes.
        RawClient partial(port);
        partial.send("GET /" + token + "/sta");
        // A transfer whose reader stops reading: the host's queue stops
        // moving once the system's buffers are full.
        RawClient stalled(port);
        stalled.paused = true;
        // With a read buffer of one byte Qt takes almost nothing from the system, so the transfer
        // gets stuck long before 16 MiB are through.
        stalled.socket.setReadBufferSize(1);
        stalled.send(audioRequest());
        QVERIFY(QTest::qWaitFor([&] { return partial.closed; }, 10000));
        // The time-out closes the connection without sending any reply.
        QVERIFY(partial.received.isEmpty());
        // Checked on the host's side, because a client that has stopped reading need not notice
        // the close.
        QVERIFY(QTest::qWaitFor([&] { return hostSockets().isEmpty(); }, 20000));
    }

    // Idle connections from one address take at most that address's share:
    // a listener on another address still gets its status.
    void onePeerCannotTakeEverySlot()
    {
        host();
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < 300; ++i)
            flood.push_back(std::make_unique<RawClient>(port));
        // Each of the 300 clients is either seen closed or still held by the host. The sum reaches
        // 300 only when none is on its way between the two, so the count further down is taken
        // from a settled state.
        auto settled = [&] {
            int closed = 0;
            for (const auto& client : flood)
                closed += client->closed ? 1 : 0;
            return closed + int(hostSockets().size()) == 300;
        };
        QVERIFY(QTest::qWaitFor(settled, 30000));

        RawClient listener(port, QStringLiteral("127.0.0.2"));
        listener.send("GET /" + token + "/status HTTP/1.1\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return listener.closed; }, 10000));
        QCOMPARE(listener.reply().code, 200);
        // The listener's socket may still be in the list, so the flood's sockets are told apart by
        // peer address and not by the list's size.
        int fromFlood = 0;
        for (QTcpSocket* socket : hostSockets())
            fromFlood += socket->peerAddress() == QHostAddress(QHostAddress::LocalHost) ? 1 : 0;
        // This test sets no limits, so a default-constructed Limits holds the value to compare
        // with.
        QVERIFY(fromFlood <= ListenAlongService::Limits().maxConnectionsPerPeer);
    }

    // One address reconnecting in a flood, 300 connections at a time each
    // opened again as soon as the host drops it: refusing them costs the
    // host's thread next to nothing, so it keeps turning and another
    // address's status requests are answered within a second. The listener
    // asks from a thread of its own, so its times hold even while the host's
    // thread is stuck.
    void floodFromOneAddressLeavesOthersServed()
    {
        host();
        auto flood = std::make_unique<Flood>(port, 300);
        // The longest wait of this thread (the host's) between two ticks.
        QElapsedTimer clock;
        clock.start();
        qint64 lastTick = 0;
        qint64 longestTick = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            // The timer fires every 10 ms, so a much longer gap is time this thread spent on other
            // work, such as dropping flood connections.
            longestTick = qMax(longestTick, clock.elapsed() - lastTick);
            lastTick = clock.elapsed();
        });

        // A plain event loop, as the program runs: it waits for its sockets
        // instead of sleeping between checks.
        QEventLoop loop;
        QList<QPair<qint64, int>> answers;
        std::atomic<bool> listened{false};
        std::thread listener([&] {
            // Each request once the flood is in full swing, and goes on.
            for (int i = 0; i < 8; ++i) {
                // The thresholds run 1000, 1300 and so on up to 3100. With 300 workers such totals
                // are reached only if the host keeps dropping connections, which spreads the
                // requests over a flood in progress. A time-out leaves fewer than 8 answers, and
                // the size check then fails.
                if (!flood->waitForConnections(1000 + 300 * i, 60000))
                    break;
                answers << timedStatusRequest(port, token, 5000);
            }
            flood->stop = true;
            // Set before the quit is queued, so that it is already true when the loop returns for
            // that reason.
            listened = true;
            // Queued, so that it is handled inside exec() even if this thread is done before the
            // loop starts; a direct quit() on a loop not yet running would be lost.
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        // Taken again just before the timer starts, so that setting up the threads does not count
        // as a long tick.
        lastTick = clock.elapsed();
        ticker.start(10);
        // Ends the loop after five minutes if the listener never finishes. It is tied to `loop`,
        // so it lapses with it when the test ends sooner.
        QTimer::singleShot(300000, &loop, &QEventLoop::quit);
        loop.exec();
        // Read before the join, to tell a listener that finished from a loop ended by the timer.
        // The join then makes `answers` ready to read, and all threads are gone before the first
        // check that could leave the test early.
        const bool done = listened;
        ticker.stop();
        listener.join();
        const qint64 floodSeen = flood->connected;
        flood.reset();
        QVERIFY(done);

        QStringList times;
        for (const auto& answer : answers)
            times << QString::number(answer.first);
        qInfo("flood connections %lld; status answered in %s ms (-1: not within 5 s); longest tick of the "
              "host's thread %lld ms",
              static_cast<long long>(floodSeen), qPrintable(times.join(QLatin1Char(' '))),
              static_cast<long long>(longestTick));
        QCOMPARE(answers.size(), 8);
        for (const auto& answer : answers) {
            QCOMPARE(answer.second, 200);
            // -1 stands for no reply and would pass the upper bound alone, hence the lower one.
            QVERIFY2(answer.first >= 0 && answer.first < 1000, qPrintable(QString::number(answer.first)));
        }
    }

    // A peer that read its whole reply and never closes loses the
    // connection after the short idle time, not the transfer time-out.
    void answeredPeerThatNeverClosesIsDropped()
    {
        ListenAlongService::Limits limits;
        // Ten minutes for a transfer against 300 ms once answered: a drop within the 10 seconds
        // waited below cannot come from the transfer time-out.
        limits.idleTimeoutMs = 600000;
        limits.answeredIdleMs = 300;
        service->setLimits(limits);
        host();
        // A plain socket: Qt's own would close as soon as the host shuts
        // its sending side.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        auto closeFd = qScopeGuard([fd] { ::close(fd); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This blocking connect() does not lock up although the host runs on the same thread: the
        // system completes the handshake for a listening socket before anyone accepts it.
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const QByteArray request = "GET /" + token + "/status HTTP/1.1\r\n\r\n";
        QCOMPARE(::send(fd, request.constData(), size_t(request.size()), 0), ssize_t(request.size()));
        // The host has to be seen holding the connection first; before it accepts, the list is
        // empty and the next wait would pass at once.
        QVERIFY(QTest::qWaitFor([&] { return hostSockets().size() == 1; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return hostSockets().isEmpty(); }, 10000));
        char reply[512] = {};
        // The reply is read only after the drop, from the system's receive buffer. MSG_DONTWAIT
        // makes a missing reply fail the check instead of hanging, and the byte held back keeps a
        // zero at the end for the QByteArray below.
        QVERIFY(::recv(fd, reply, sizeof reply - 1, MSG_DONTWAIT) > 0);
        QVERIFY(QByteArray(reply).startsWith("HTTP/1.1 200"));
    }

    void connectionCap()
    {
        ListenAlongService::Limits limits;
        limits.maxConnections = 3;
        service->setLimits(limits);
        host();
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<RawClient>(port));
            // Waiting after each one makes sure that these three hold the slots, so the next
            // client is the one over the cap.
            QVERIFY(QTest::qWaitFor([&] { return int(hostSockets().size()) == i + 1; }, 5000));
        }
        RawClient refused(port);
        QVERIFY(QTest::qWaitFor([&] { return refused.closed; }, 5000));
        // A connection over the cap is closed without a status line or any other byte.
        QVERIFY(refused.received.isEmpty());
        QCOMPARE(hostSockets().size(), 3);
        // A held connection still gets its answer, and once it is gone a new
        // one is served.
        held.front()->send("GET /" + token + "/status HTTP/1.1\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return held.front()->closed; }, 5000));
        QCOMPARE(held.front()->reply().code, 200);
        // The host's socket can outlive the close that the client saw by a moment, and until it is
        // gone the slot counts as taken and the next request would be refused.
        QVERIFY(QTest::qWaitFor([&] { return hostSockets().size() == 2; }, 5000));
        QCOMPARE(exchange("GET /" + token + "/status HTTP/1.1\r\n\r\n").code, 200);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The include after it brings in
// the meta-object code of the class above, which is needed because that class is declared in a
// .cpp.
QTEST_GUILESS_MAIN(ListenAlongHostTest)
#include "test_listenalong_host.moc"
