// The network client against a loopback server that writes exactly the
// bytes each case names: framings that are whole, cut, malformed or lying,
// caps held at the wire, a reader that falls behind, redirects, the queue
// of six to a host and cancelling.
#include "NetClient.h"
#include "RawHttpServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

Q_DECLARE_METATYPE(NetFailure)

namespace {

constexpr qint64 kMiB = qint64(1) << 20;

// What the client's kernel may take in on a connection ahead of the program
// (the receive buffer grows to this on loopback), and the server's own
// small send buffer: bytes a server may count as taken that no reader saw.
qint64 socketBuffers()
{
    QFile file(QStringLiteral("/proc/sys/net/ipv4/tcp_rmem"));
    const qint64 most = file.open(QIODevice::ReadOnly)
        ? file.readAll().simplified().split(' ').value(2).toLongLong()
        : 0;
    return (most > 0 ? most : 6 * kMiB) + kMiB;
}

const QByteArray kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

QByteArray lengthHead(qint64 length)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

struct Outcome
{
    bool ended = false;
    NetFailure failure = NetFailure::None;
    QString error;
    QByteArray body;
    int status = 0;
    qint64 elapsedMs = 0;
};

NetRequest requestFor(const QString& url)
{
    NetRequest request;
    request.url = QUrl(url);
    request.deadlineMs = 60000;
    return request;
}

Outcome fetch(const NetRequest& request, int waitMs = 60000)
{
    Outcome outcome;
    QObject owner;
    QElapsedTimer clock;
    clock.start();
    NetReply* reply = sendNetRequest(request, &owner);
    QByteArray streamed;
    if (request.streamed)
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { streamed += reply->readAll(); });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    outcome.ended = finished.wait(waitMs);
    outcome.elapsedMs = clock.elapsed();
    outcome.failure = reply->failure();
    outcome.error = reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
    outcome.body = request.streamed ? streamed + reply->readAll() : reply->takeBody();
    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return outcome;
}

} // namespace

class NetClientTest : public QObject
{
    Q_OBJECT

private slots:
    // A reply is whole only when its framing says so; a framing that is
    // cut, malformed or lying fails at once, not at the deadline (the
    // server holds every connection open).
    void framing_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("hold");
        QTest::addColumn<NetFailure>("failure");
        QTest::addColumn<QByteArray>("body");

        const QByteArray hello = "hello world";
        QTest::newRow("length, whole") << lengthHead(11) << hello << true << NetFailure::None << hello;
        QTest::newRow("chunked, whole") << kChunkedHead << QByteArray("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
                                        << true << NetFailure::None << hello;
        QTest::newRow("chunk extensions and trailers")
            << kChunkedHead << QByteArray("b;name=x\r\nhello world\r\n0\r\nX-Trailer: t\r\n\r\n") << true
            << NetFailure::None << hello;
        QTest::newRow("no length, ended by the close")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") << hello << false << NetFailure::None
            << hello;
        QTest::newRow("length lies low") << lengthHead(5) << hello << true << NetFailure::None
                                         << QByteArray("hello");
        QTest::newRow("length lies high, then a close")
            << lengthHead(1000000) << QByteArray(1000, 'x') << false << NetFailure::Broken << QByteArray();
        QTest::newRow("cut before the last chunk") << kChunkedHead << QByteArray("5\r\nhello\r\n") << false
                                                   << NetFailure::Broken << QByteArray();
        QTest::newRow("cut inside a chunk") << kChunkedHead << QByteArray("b\r\nhello") << false
                                            << NetFailure::Broken << QByteArray();
        QTest::newRow("chunk longer than announced")
            << kChunkedHead << QByteArray("5\r\nhello world\r\n0\r\n\r\n") << true << NetFailure::Broken
            << QByteArray();
        QTest::newRow("negative chunk size") << kChunkedHead << QByteArray("-10\r\n") + QByteArray(100, 'x')
                                             << true << NetFailure::Broken << QByteArray();
        QTest::newRow("unparsable chunk size") << kChunkedHead << QByteArray("zz\r\nhello\r\n0\r\n\r\n") << true
                                               << NetFailure::Broken << QByteArray();
        QTest::newRow("chunk size beyond 64 bits")
            << kChunkedHead << QByteArray("1ffffffffffffffff\r\nhello") << true << NetFailure::Broken
            << QByteArray();
        QTest::newRow("no status line") << QByteArray("hello world\r\n\r\n") << QByteArray() << true
                                        << NetFailure::Broken << QByteArray();
        QByteArray headers = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 5000; ++i)
            headers += "X-Pad: 0123456789012345678901234567890123456789012345678901234567890123\r\n";
        QTest::newRow("300 KiB of headers") << headers << QByteArray("\r\n") << true << NetFailure::Broken
                                            << QByteArray();
        QTest::newRow("error status keeps its page")
            << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\n") << QByteArray("missing") << true
            << NetFailure::Http << QByteArray("missing");
    }

    void framing()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, tail);
        QFETCH(bool, hold);
        QFETCH(NetFailure, failure);
        QFETCH(QByteArray, body);
        RawHttpServer server;
        server.setReply({}, {head, 0, ' ', tail, hold});
        NetRequest request = requestFor(server.url("/r"));
        request.deadlineMs = 60000;
        const Outcome outcome = fetch(request);
        QVERIFY(outcome.ended);
        qInfo("%s: %s after %lld ms", QTest::currentDataTag(), qPrintable(outcome.error),
              static_cast<long long>(outcome.elapsedMs));
        QCOMPARE(outcome.failure, failure);
        QCOMPARE(outcome.body, body);
        QCOMPARE(outcome.error.isEmpty(), failure == NetFailure::None);
        QVERIFY2(outcome.elapsedMs < 20000, "ended by its framing, not by its deadline");
    }

    // The cap holds at the wire, exactly, whatever the framing: a body of
    // the cap's size arrives whole, one byte more fails at once, and the
    // server has sent no more than the cap and the sockets' buffers.
    void capAtTheWire_data()
    {
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("framing");

        for (const QString& framing : {QStringLiteral("length"), QStringLiteral("chunked"), QStringLiteral("none")}) {
            for (const qint64 cap : {qint64(1000003), 16 * kMiB}) {
                const QByteArray name = QByteArray::number(cap) + ", " + framing.toLatin1() + ", ";
                QTest::newRow((name + "at the cap").constData()) << cap << cap << framing;
                QTest::newRow((name + "cap + 1").constData()) << cap << cap + 1 << framing;
            }
            QTest::newRow(("1000003, " + framing.toLatin1() + ", 3 x cap").constData())
                << qint64(1000003) << qint64(3000009) << framing;
            QTest::newRow(("1000003, " + framing.toLatin1() + ", empty").constData())
                << qint64(1000003) << qint64(0) << framing;
        }
        QTest::newRow("huge chunk header") << qint64(1000003) << 64 * kMiB << "huge chunk";
    }

    void capAtTheWire()
    {
        QFETCH(qint64, cap);
        QFETCH(qint64, size);
        QFETCH(QString, framing);
        const bool over = size > cap;
        RawHttpServer::Reply reply;
        reply.filler = 'a';
        reply.fillerBytes = size;
        if (framing == QLatin1String("length")) {
            reply.head = lengthHead(size);
        } else if (framing == QLatin1String("chunked")) {
            // One chunk as large as the body: only the cap can stop it.
            reply.head = kChunkedHead + (size > 0 ? QByteArray::number(size, 16) + "\r\n" : QByteArray());
            reply.tail = size > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
        } else if (framing == QLatin1String("huge chunk")) {
            reply.head = kChunkedHead + "7fffffffffffffff\r\n";
        } else {
            reply.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        }
        // Over the cap the connection stays open: only the client's count
        // can end the reply.
        reply.hold = over;
        RawHttpServer server;
        server.setReply({}, reply);
        NetRequest request = requestFor(server.url("/r"));
        request.maxBytes = cap;
        request.deadlineMs = 10 * 60 * 1000;
        const Outcome outcome = fetch(request);
        QVERIFY(outcome.ended);
        qInfo("%s: %lld bytes taken, %lld ms", QTest::currentDataTag(), static_cast<long long>(server.bytesTaken()),
              static_cast<long long>(outcome.elapsedMs));
        if (over) {
            QCOMPARE(outcome.failure, NetFailure::TooLarge);
            QCOMPARE(outcome.error, QStringLiteral("reply is larger than %1").arg(netSizeText(cap)));
            QCOMPARE(outcome.body, QByteArray());
            QVERIFY(server.waitForEnds(1, 30000));
            QCOMPARE(server.hangUps(), 1);
            QVERIFY2(server.bytesTaken() <= cap + reply.head.size() + socketBuffers(),
                     qPrintable(QString::number(server.bytesTaken())));
        } else {
            QCOMPARE(outcome.failure, NetFailure::None);
            QCOMPARE(outcome.body.size(), size);
            QCOMPARE(outcome.body.count('a'), size);
        }
    }

    // A streamed reply whose reader stops reading holds its read buffer and
    // no more: the wire waits, and the idle bound does not count the wait.
    // Read again, the reply goes on and arrives whole.
    void readerSetsThePace()
    {
        const qint64 size = 64 * kMiB;
        RawHttpServer server;
        server.setReply({}, {lengthHead(size), size, 'b', QByteArray(), false});
        NetRequest request = requestFor(server.url("/r"));
        request.streamed = true;
        request.readBufferBytes = 256 * 1024;
        request.maxBytes = 2 * size;
        request.idleMs = 300;
        QObject owner;
        NetReply* reply = sendNetRequest(request, &owner);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The server stops being able to send: what it sent no longer grows.
        qint64 seen = -1;
        QElapsedTimer quiet;
        quiet.start();
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (server.bytesTaken() != seen) {
                    seen = server.bytesTaken();
                    quiet.restart();
                }
                return seen > 0 && quiet.elapsed() > 1000;
            },
            60000));
        qInfo("reader away: %lld bytes taken, %lld held", static_cast<long long>(server.bytesTaken()),
              static_cast<long long>(reply->bytesAvailable()));
        QVERIFY(finished.isEmpty());
        QVERIFY(reply->bytesAvailable() <= request.readBufferBytes + 64 * 1024);
        QVERIFY2(server.bytesTaken() <= request.readBufferBytes + socketBuffers() + 128 * 1024,
                 qPrintable(QString::number(server.bytesTaken())));
        qint64 read = 0;
        connect(reply, &QNetworkReply::readyRead, reply, [&] { read += reply->readAll().size(); });
        read += reply->readAll().size();
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 60000);
        read += reply->readAll().size();
        QCOMPARE(reply->failure(), NetFailure::None);
        QCOMPARE(read, size);
    }

    // Redirects are followed where the request allows, past its guard, and
    // no further than its limit; a request that may not follow them gets
    // the redirect itself.
    void redirects_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<int>("maxRedirects");
        QTest::addColumn<bool>("guarded"); // the guard refuses the target
        QTest::addColumn<QByteArray>("location"); // empty: the target server
        QTest::addColumn<NetFailure>("failure");
        QTest::addColumn<int>("status");

        QTest::newRow("one, followed") << 1 << 10 << false << QByteArray() << NetFailure::None << 200;
        QTest::newRow("ten, followed") << 10 << 10 << false << QByteArray() << NetFailure::None << 200;
        QTest::newRow("eleven, too many") << 11 << 10 << false << QByteArray() << NetFailure::Network << 0;
        QTest::newRow("not followed") << 1 << 0 << false << QByteArray() << NetFailure::None << 302;
        QTest::newRow("guard refuses the target") << 1 << 10 << true << QByteArray() << NetFailure::Refused << 0;
        QTest::newRow("to a file") << 1 << 10 << false << QByteArray("file:///etc/hostname") << NetFailure::Refused
                                   << 0;
    }

    void redirects()
    {
        QFETCH(int, hops);
        QFETCH(int, maxRedirects);
        QFETCH(bool, guarded);
        QFETCH(QByteArray, location);
        QFETCH(NetFailure, failure);
        QFETCH(int, status);
        RawHttpServer target;
        target.setReply({}, {lengthHead(6), 0, ' ', "target", false});
        RawHttpServer hop;
        for (int i = 0; i < hops; ++i) {
            const QByteArray next = i + 1 < hops ? hop.url(QStringLiteral("/%1").arg(i + 1)).toUtf8()
                                                 : location.isEmpty() ? target.url("/t").toUtf8() : location;
            hop.setReply("/" + QByteArray::number(i),
                         {"HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\n\r\n", 0, ' ', {},
                          false});
        }
        NetRequest request = requestFor(hop.url("/0"));
        request.maxRedirects = maxRedirects;
        const quint16 refusedPort = target.port();
        if (guarded)
            request.allowUrl = [refusedPort](const QUrl& url) { return url.port() != refusedPort; };
        const Outcome outcome = fetch(request);
        QVERIFY(outcome.ended);
        QVERIFY2(outcome.failure == failure, qPrintable(outcome.error));
        if (failure == NetFailure::None)
            QCOMPARE(outcome.status, status);
        if (status == 200)
            QCOMPARE(outcome.body, QByteArray("target"));
        QCOMPARE(target.requests(), status == 200 ? 1 : 0);
    }

    // A POST redirected with 303 is fetched with GET.
    void postRedirectedWithSeeOther()
    {
        RawHttpServer target;
        target.setReply({}, {lengthHead(2), 0, ' ', "ok", false});
        RawHttpServer first;
        first.setReply({}, {"HTTP/1.1 303 See Other\r\nLocation: " + target.url("/t").toUtf8()
                                + "\r\nContent-Length: 0\r\n\r\n",
                            0, ' ', {}, false});
        NetRequest request = requestFor(first.url("/form"));
        request.method = "POST";
        request.body = "a=b";
        request.maxRedirects = 5;
        const Outcome outcome = fetch(request);
        QCOMPARE(outcome.failure, NetFailure::None);
        QCOMPARE(outcome.body, QByteArray("ok"));
        QCOMPARE(first.requestLines().value(0), QByteArray("POST /form HTTP/1.1"));
        QCOMPARE(target.requestLines().value(0), QByteArray("GET /t HTTP/1.1"));
    }

    // Six requests run to one host at a time; the seventh waits for a place
    // and its deadline starts when it goes out, so it ends a whole deadline
    // after the first six, not with them.
    void deadlineCountsFromTheSend()
    {
        constexpr int deadlineMs = 1000;
        RawHttpServer server;
        server.setReply({}, {lengthHead(100), 0, ' ', QByteArray(), true});
        QObject owner;
        QElapsedTimer clock;
        clock.start();
        QList<QPointer<NetReply>> replies;
        QList<qint64> endedAt;
        for (int i = 0; i < netRequestsPerHost + 1; ++i) {
            NetRequest request = requestFor(server.url(QStringLiteral("/%1").arg(i)));
            request.deadlineMs = deadlineMs;
            NetReply* reply = sendNetRequest(request, &owner);
            connect(reply, &QNetworkReply::finished, reply, [&endedAt, &clock] { endedAt << clock.elapsed(); });
            replies << reply;
        }
        QTRY_COMPARE_WITH_TIMEOUT(endedAt.size(), netRequestsPerHost + 1, 60000);
        for (const QPointer<NetReply>& reply : replies)
            QCOMPARE(reply->failure(), NetFailure::PastDeadline);
        qInfo("ended at %s ms", qPrintable([&] {
                  QStringList texts;
                  for (const qint64 at : endedAt)
                      texts << QString::number(at);
                  return texts.join(QStringLiteral(", "));
              }()));
        QVERIFY(endedAt.first() >= deadlineMs);
        QVERIFY(endedAt.last() >= 2 * deadlineMs);
        QCOMPARE(replies.last()->errorString(), QStringLiteral("no complete reply within 1 seconds"));
    }

    // abort() finishes a reply there and then; deleting one ends its
    // transfer too. Either way the server sees the client hang up, and a
    // request waiting for its host is dropped without being sent.
    void cancellingEndsAtOnce()
    {
        RawHttpServer server;
        server.setReply({}, {kChunkedHead, 0, ' ', "5\r\nhello\r\n", true});
        auto owner = std::make_unique<QObject>();
        QList<NetReply*> replies;
        for (int i = 0; i < netRequestsPerHost + 2; ++i) {
            NetRequest request = requestFor(server.url(QStringLiteral("/%1").arg(i)));
            replies << sendNetRequest(request, owner.get());
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.requests(), netRequestsPerHost, 30000);
        QSignalSpy finished(replies.first(), &QNetworkReply::finished);
        replies.first()->abort();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(replies.first()->failure(), NetFailure::Aborted);
        QVERIFY(server.waitForEnds(1, 30000));
        // Its place went to the seventh; the eighth is dropped unsent with
        // the others.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests(), netRequestsPerHost + 1, 30000);
        delete replies.last();
        owner.reset();
        QVERIFY(server.waitForEnds(netRequestsPerHost + 1, 30000));
        QCOMPARE(server.hangUps(), netRequestsPerHost + 1);
        QTest::qWait(200);
        QCOMPARE(server.requests(), netRequestsPerHost + 1);
    }

    // An address the request may not reach fails without going out, from
    // the event loop, as any reply does.
    void refusedWithoutSending()
    {
        RawHttpServer server;
        NetRequest request = requestFor(server.url("/r"));
        request.allowUrl = [](const QUrl&) { return false; };
        QObject owner;
        NetReply* reply = sendNetRequest(request, &owner);
        QVERIFY(!reply->isFinished());
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->failure(), NetFailure::Refused);
        const Outcome file = fetch(requestFor(QStringLiteral("file:///etc/hostname")));
        QCOMPARE(file.failure, NetFailure::Refused);
        QCOMPARE(server.requests(), 0);
    }
};

QTEST_GUILESS_MAIN(NetClientTest)
#include "test_net_client.moc"
