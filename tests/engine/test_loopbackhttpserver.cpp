/*
 * Drives a LoopbackHttpServer with real Qt network clients and checks both ends: what the client
 * receives and what the server recorded. The range and recording tests go through fetch, which
 * blocks for one request and copies the outcome into a Reply. The stall test holds its own
 * QNetworkReply because it must inspect an answer still in flight, and the last test uses a bare
 * QTcpSocket to decide when the connection closes. Servers are local to a test or a round, so
 * bodies, stalls and recorded requests never carry over.
 */
#include "LoopbackHttpServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

// The shared test server's own behaviour: other tests rely on its ranges,
// statuses and recorded headers being right.
class TestLoopbackHttpServer : public QObject
{
    Q_OBJECT

    struct Reply
    {
        int status = 0;
        QByteArray body;
        QByteArray contentRange;
    };

    Reply fetch(LoopbackHttpServer& server, const QString& path, const QByteArray& range = QByteArray(),
                const QByteArray& method = "GET", const QByteArray& upload = QByteArray())
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(server.url(path)));
        request.setRawHeader("X-Probe", "yes");
        // An empty range sends no Range header at all, which is how the "whole" row asks for a
        // plain 200.
        if (!range.isEmpty())
            request.setRawHeader("Range", range);
        QNetworkReply* reply = manager.sendCustomRequest(request, method, upload);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The wait runs the event loop. If it times out, the status attribute is missing and
        // toInt() gives 0, so the caller's status comparison fails.
        finished.wait(5000);
        Reply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.contentRange = reply->rawHeader("Content-Range");
        delete reply;
        return out;
    }

private slots:
    void ranges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::newRow("whole") << QByteArray() << 200 << QByteArray("0123456789") << QByteArray();
        QTest::newRow("closed") << QByteArray("bytes=2-4") << 206 << QByteArray("234") << QByteArray("bytes 2-4/10");
        QTest::newRow("open") << QByteArray("bytes=7-") << 206 << QByteArray("789") << QByteArray("bytes 7-9/10");
        // A suffix counts back from the end: 10 - 2 = 8, so bytes 8 to 9.
        QTest::newRow("suffix") << QByteArray("bytes=-2") << 206 << QByteArray("89") << QByteArray("bytes 8-9/10");
        // The end is cut to the last offset, 9, and the answer is still a 206.
        QTest::newRow("end beyond body") << QByteArray("bytes=8-99") << 206 << QByteArray("89") << QByteArray("bytes 8-9/10");
        // Offset 10 is one past the last byte, so nothing can be served; the 416 names only the
        // full length.
        QTest::newRow("start beyond body") << QByteArray("bytes=10-") << 416 << QByteArray() << QByteArray("bytes */10");
    }

    void ranges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentRange);
        LoopbackHttpServer server;
        // Each digit equals its own offset, so the received body shows directly which bytes were
        // sent.
        server.setBody("/f", "0123456789");
        const Reply reply = fetch(server, "/f", range);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        QCOMPARE(reply.contentRange, contentRange);
    }

    void recordsRequestsAndAnswersStatuses()
    {
        LoopbackHttpServer server;
        QSignalSpy received(&server, &LoopbackHttpServer::requestReceived);
        server.setStatus("/gone", 410, "gone");
        // An entry for the full target wins over one for the bare path: "?x=1" gets "query", while
        // "?x=2" has no entry of its own and falls back to "/q".
        server.setBody("/q?x=1", "query");
        server.setBody("/q", "plain");
        QCOMPARE(fetch(server, "/gone").status, 410);
        QCOMPARE(fetch(server, "/nowhere").status, 404);
        QCOMPARE(fetch(server, "/q?x=1").body, QByteArray("query"));
        QCOMPARE(fetch(server, "/q?x=2").body, QByteArray("plain"));
        // No answer is set for this path, but the request must still be recorded with its method
        // and body.
        QCOMPARE(fetch(server, "/post", QByteArray(), "POST", "a=1&b=2").status, 404);
        QVERIFY(server.waitForRequests(5));
        QTRY_COMPARE(received.count(), 5);
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("/gone"));
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 5);
        QCOMPARE(requests[0].header("x-probe"), QByteArray("yes"));
        QCOMPARE(requests[2].target, QByteArray("/q?x=1"));
        QCOMPARE(requests[2].path, QByteArray("/q"));
        QCOMPARE(requests[4].method, QByteArray("POST"));
        QCOMPARE(requests[4].body, QByteArray("a=1&b=2"));
        // Counting goes by path without the query, so "?x=1" and "?x=2" both count.
        QCOMPARE(server.requestCount("/q"), 2);
    }

    void stalledResponseNeverFinishes()
    {
        LoopbackHttpServer server;
        server.setBody("/slow", QByteArray(1000, 'a'));
        server.setStall("/slow", LoopbackHttpServer::Stall::MidBody, 100);
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(server.url("/slow"))));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QTRY_COMPARE(reply->bytesAvailable(), qint64(100));
        // The first 100 of 1000 bytes have arrived, so the reply is under way; a wait that times
        // out shows that the rest is held back. The abort comes after this check because it would
        // itself emit finished.
        QVERIFY(!finished.wait(300));
        reply->abort();
        delete reply;
    }

    // A client that sends its request and leaves at once: the server's
    // writes of the answer then fail, and the socket goes away under it.
    // Ending the server afterwards must not touch that socket again.
    void clientGoneBeforeTheAnswer_data()
    {
        QTest::addColumn<int>("stall");
        QTest::newRow("stalled mid-body") << int(LoopbackHttpServer::Stall::MidBody);
        QTest::newRow("stalled after headers") << int(LoopbackHttpServer::Stall::AfterHeaders);
        // -1 is no stall value; it selects the branch that sends a generated body instead.
        QTest::newRow("paced body") << -1;
    }

    void clientGoneBeforeTheAnswer()
    {
        QFETCH(int, stall);
        // When the close meets the server's writes varies with timing, hence many rounds. The
        // server is created inside the loop, so each round also ends by destroying it.
        for (int round = 0; round < 20; ++round) {
            LoopbackHttpServer server;
            LoopbackHttpServer::Response response;
            response.body = QByteArray(64 * 1024, 'a');
            if (stall >= 0) {
                response.stall = LoopbackHttpServer::Stall(stall);
                response.stallAfterBytes = 32 * 1024;
            } else {
                response.generatedBytes = 8 * 1024 * 1024;
            }
            server.setResponse("/gone", response);
            QSignalSpy received(&server, &LoopbackHttpServer::requestReceived);
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, server.port());
            QVERIFY(client.waitForConnected(5000));
            client.write("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
            // Closing this way still flushes the pending request first, so the server gets a
            // complete request from a client that is leaving.
            client.disconnectFromHost();
            // The socket may already be closed here, and waitForDisconnected() would then return
            // false.
            if (client.state() != QAbstractSocket::UnconnectedState)
                QVERIFY(client.waitForDisconnected(5000));
            // wait() only notices a signal emitted during the call; the count covers a request
            // that was announced while the client was still closing.
            QVERIFY(received.wait(5000) || received.count() == 1);
        }
    }
};

QTEST_GUILESS_MAIN(TestLoopbackHttpServer)
#include "test_loopbackhttpserver.moc"
