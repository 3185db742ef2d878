// Guarded catalogue requests and streamed downloads against loopback servers.
#include "AudioDecoder.h"
#include "CatalogueDownload.h"
#include "CataloguePages.h"
#include "CatalogueRequest.h"
#include "CatalogueStore.h"
#include "LoopbackHttpServer.h"
#include "RawHttpServer.h"
#include "TestAppDir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

Q_DECLARE_METATYPE(CatalogueResource)

namespace {

// Sends one request and waits for it to finish; the answer it gave.
QByteArray answer(QNetworkAccessManager& network, const QString& url, CatalogueResource kind = CatalogueResource::Page)
{
    QNetworkReply* reply = sendCatalogueRequest(network, url, "test agent", kind);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(10000))
        return "<never finished>";
    const QByteArray body = readCatalogueAnswer(reply);
    reply->deleteLater();
    return body;
}

// Serves "/r1/slow.mp3" as half a body that waits for finish(); anything
// else is a 404 at once.
class HeldServer : public QTcpServer
{
public:
    HeldServer()
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                const QByteArray request = socket->readAll();
                if (request.startsWith("GET /r1/slow.mp3 ")) {
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nhalf");
                    m_held = socket;
                } else {
                    socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                }
            });
        });
    }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path); }
    bool holding() const { return m_held; }
    void finish()
    {
        m_held->write("done");
        m_held->disconnectFromHost();
    }

private:
    QPointer<QTcpSocket> m_held;
};

} // namespace

class TestCatalogueRequests : public QObject
{
    Q_OBJECT

private:
    LoopbackHttpServer site;
    LoopbackHttpServer elsewhere;
    QNetworkAccessManager network;

private slots:
    void init()
    {
        setCatalogueOriginsOverride(site.baseUrl(), site.baseUrl());
        setCatalogueRequestLimits(CatalogueRequestLimits());
        site.clearResponses();
        site.clearRequests();
        elsewhere.clearRequests();
    }

    void cleanupTestCase()
    {
        setCatalogueOriginsOverride(QString(), QString());
        setCatalogueRequestLimits(CatalogueRequestLimits());
    }

    void originsReachTheEngine()
    {
        QCOMPARE(remoteCatalogueOrigin(), site.baseUrl());
        QVERIFY(isCatalogueOrigin(QUrl(site.url("/x"))));
        QVERIFY(!isCatalogueOrigin(QUrl(elsewhere.url("/x"))));
        QVERIFY(!isCatalogueOrigin(QUrl("file:///etc/passwd")));
        QVERIFY(!isCatalogueOrigin(QUrl(QString(site.baseUrl()).replace("http:", "https:"))));
    }

    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("200") << 200 << QByteArray("page");
        QTest::newRow("204 empty") << 204 << QByteArray();
        QTest::newRow("404") << 404 << QByteArray();
        QTest::newRow("500 error page") << 500 << QByteArray();
    }

    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, expected);
        site.setBody("/p", "page", "text/html", status);
        QCOMPARE(answer(network, site.url("/p")), expected);
        QCOMPARE(site.requestsFor("/p").size(), 1);
        QCOMPARE(site.requestsFor("/p").first().header("user-agent"), QByteArray("test agent"));
    }

    void stalledTransferTimesOut()
    {
        CatalogueRequestLimits limits;
        limits.deadlineMs = 300;
        setCatalogueRequestLimits(limits);
        site.setBody("/slow", "never");
        site.setStall("/slow", LoopbackHttpServer::Stall::BeforeResponse);
        QCOMPARE(answer(network, site.url("/slow")), QByteArray());
        site.setResponse("/half", {200, QByteArray(4000, 'x'), "text/html", {}, true,
                                   LoopbackHttpServer::Stall::MidBody, 1000});
        QCOMPARE(answer(network, site.url("/half")), QByteArray());
    }

    void oversizeRefused()
    {
        CatalogueRequestLimits limits;
        limits.pageBytes = 1000;
        limits.imageBytes = 3000;
        setCatalogueRequestLimits(limits);
        site.setBody("/big", QByteArray(2000, 'x'));
        QCOMPARE(answer(network, site.url("/big")), QByteArray());
        QCOMPARE(answer(network, site.url("/big"), CatalogueResource::Image), QByteArray(2000, 'x'));
        // A body that does not announce its length is cut off as it grows.
        site.setResponse("/stream", {200, QByteArray(5000, 'y'), "text/html", {}, false,
                                     LoopbackHttpServer::Stall::None, 0});
        QCOMPARE(answer(network, site.url("/stream"), CatalogueResource::Image), QByteArray());
    }

    // An answer that trickles in, a byte every 50 ms, never goes quiet long
    // enough for a time-out that every byte restarts: it fails at its
    // deadline from the send, and the host has sent a few dozen bytes.
    void tricklingAnswerMeetsItsDeadline_data()
    {
        QTest::addColumn<CatalogueResource>("kind");
        QTest::newRow("page") << CatalogueResource::Page;
        QTest::newRow("picture") << CatalogueResource::Image;
        QTest::newRow("audio") << CatalogueResource::Audio;
    }

    void tricklingAnswerMeetsItsDeadline()
    {
        QFETCH(CatalogueResource, kind);
        CatalogueRequestLimits limits;
        limits.deadlineMs = 1000;
        limits.audioDeadlineMs = 1000;
        limits.audioStallMs = 1000;
        setCatalogueRequestLimits(limits);
        LoopbackHttpServer::Response response;
        response.body = QByteArray(100000, 'x');
        response.trickleMs = 50;
        site.setResponse("/slow", response);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(answer(network, site.url("/slow"), kind), QByteArray());
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= 1000, qPrintable(QString::number(elapsed)));
        QTRY_COMPARE(site.answersSending(), 0);
        QVERIFY(site.bytesSent("/slow") < 1000);
        qInfo("failed after %lld ms; %lld bytes sent", elapsed, site.bytesSent("/slow"));
    }

    // A 200 MiB answer, announced or chunked, to a client whose thread is
    // busy when the answer starts (a console parsing, a window painting):
    // the request fails, and the host could send no more than the cap and
    // what the connection's buffers hold, because the network thread stops
    // taking bytes at the cap on its own. Without a bounded read buffer it
    // took all it was sent until the busy thread got round to refusing.
    void hugeAnswerStopsAtTheCap_data()
    {
        QTest::addColumn<CatalogueResource>("kind");
        QTest::addColumn<bool>("chunked");
        QTest::newRow("page with a length") << CatalogueResource::Page << false;
        QTest::newRow("page chunked") << CatalogueResource::Page << true;
        QTest::newRow("picture with a length") << CatalogueResource::Image << false;
        QTest::newRow("picture chunked") << CatalogueResource::Image << true;
        QTest::newRow("audio chunked") << CatalogueResource::Audio << true;
    }

    void hugeAnswerStopsAtTheCap()
    {
        QFETCH(CatalogueResource, kind);
        QFETCH(bool, chunked);
        const qint64 cap = qint64(1) << 20;
        CatalogueRequestLimits limits;
        limits.pageBytes = cap;
        limits.imageBytes = cap;
        limits.audioBytes = cap;
        setCatalogueRequestLimits(limits);
        LoopbackHttpServer::Response response;
        response.generatedBytes = qint64(200) << 20;
        response.chunked = chunked;
        site.setResponse("/huge", response);
        // The thread is held from when the host has the request until it has
        // sent the whole answer or has stopped sending (half a second
        // without a byte taken).
        const qint64 all = response.generatedBytes;
        QMetaObject::Connection hold = connect(&site, &LoopbackHttpServer::requestReceived, this, [&] {
            QElapsedTimer quiet;
            quiet.start();
            for (qint64 seen = -1; site.bytesSent("/huge") < all && quiet.elapsed() < 500;) {
                const qint64 now = site.bytesSent("/huge");
                if (now != seen) {
                    seen = now;
                    quiet.restart();
                }
                QThread::msleep(5);
            }
        });
        QNetworkReply* reply = sendCatalogueRequest(network, site.url("/huge"), "test agent", kind);
        qint64 drained = 0;
        if (kind == CatalogueResource::Audio)
            connect(reply, &QNetworkReply::readyRead, reply, [&] { drained += drainCatalogueReply(reply).size(); });
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(reply->isFinished() || finished.wait(60000));
        disconnect(hold);
        QVERIFY(!catalogueReplySucceeded(reply));
        QCOMPARE(readCatalogueAnswer(reply), QByteArray());
        reply->deleteLater();
        // The host stops once the connection is closed.
        const bool closed = QTest::qWaitFor([&] { return site.answersSending() == 0; }, 30000);
        const qint64 sent = site.bytesSent("/huge");
        qInfo("cap 1 MiB: %.1f MiB sent, %.1f MiB drained%s", sent / 1048576.0, drained / 1048576.0,
              closed ? "" : ", still sending");
        QVERIFY(closed);
        // Beyond the cap, at most what the connection's buffers hold.
        QVERIFY2(sent < cap + (qint64(32) << 20), qPrintable(QString::number(sent)));
        QVERIFY(drained <= cap);
    }

    // An answer a little or far over its cap fails as soon as the bytes
    // pass the cap, whatever the cap's size and however the body is framed,
    // long before its deadline. Qt's read buffer stops the network thread at
    // or a little below its size: a cap enforced by it alone left such an
    // answer waiting for the deadline.
    void overCapFailsAtOnce_data()
    {
        QTest::addColumn<CatalogueResource>("kind");
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("chunked");
        for (const qint64 cap : {qint64(65543), qint64(1000003), qint64(1) << 20}) {
            for (const qint64 over : {qint64(1), qint64(4096), 3 * cap}) {
                for (const bool chunked : {false, true}) {
                    const QByteArray name = QByteArray::number(cap) + " + " + QByteArray::number(over)
                                            + (chunked ? " chunked" : " unannounced");
                    QTest::newRow(("page " + name).constData()) << CatalogueResource::Page << cap << cap + over << chunked;
                    QTest::newRow(("picture " + name).constData()) << CatalogueResource::Image << cap << cap + over << chunked;
                }
            }
        }
    }

    void overCapFailsAtOnce()
    {
        QFETCH(CatalogueResource, kind);
        QFETCH(qint64, cap);
        QFETCH(qint64, size);
        QFETCH(bool, chunked);
        CatalogueRequestLimits limits;
        limits.pageBytes = cap;
        limits.imageBytes = cap;
        limits.deadlineMs = 10 * 60 * 1000;
        setCatalogueRequestLimits(limits);
        LoopbackHttpServer::Response response;
        response.generatedBytes = size;
        response.chunked = chunked;
        response.announceLength = false;
        site.setResponse("/over", response);
        QCOMPARE(answer(network, site.url("/over"), kind), QByteArray());
    }

    void onlyTheCatalogueIsRequested()
    {
        elsewhere.setBody("/p", "elsewhere");
        site.setResponse("/away", {302, QByteArray(), "text/html", {{"Location", elsewhere.url("/p").toUtf8()}}});
        site.setResponse("/file", {302, QByteArray(), "text/html", {{"Location", "file:///etc/hostname"}}});
        site.setResponse("/near", {301, QByteArray(), "text/html", {{"Location", site.url("/p").toUtf8()}}});
        site.setBody("/p", "near");
        QCOMPARE(answer(network, elsewhere.url("/p")), QByteArray());
        QCOMPARE(answer(network, "file:///etc/hostname"), QByteArray());
        QCOMPARE(answer(network, site.url("/away")), QByteArray());
        QCOMPARE(answer(network, site.url("/file")), QByteArray());
        QCOMPARE(answer(network, site.url("/near")), QByteArray("near"));
        QCOMPARE(elsewhere.requestCount(), 0);
    }

    // A failed download leaves no file, and no release folder made for it
    // that holds nothing else; a folder holding another download stays.
    void downloads_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("truncated");
        QTest::addColumn<bool>("neighbour");
        QTest::addColumn<bool>("saved");
        QTest::newRow("whole 200") << 200 << false << false << true;
        QTest::newRow("500") << 500 << false << false << false;
        QTest::newRow("truncated") << 200 << true << false << false;
        QTest::newRow("500 beside another download") << 500 << false << true << false;
    }

    void downloads()
    {
        QFETCH(int, status);
        QFETCH(bool, truncated);
        QFETCH(bool, neighbour);
        QFETCH(bool, saved);
        TestAppDir dir;
        // Long enough for a whole answer on a loaded machine: only the
        // truncated one waits for it.
        CatalogueRequestLimits limits;
        limits.audioStallMs = 2000;
        setCatalogueRequestLimits(limits);
        const QByteArray body(300000, 'a');
        LoopbackHttpServer::Response response;
        response.status = status;
        response.body = body;
        if (truncated) {
            response.stall = LoopbackHttpServer::Stall::MidBody;
            response.stallAfterBytes = 100000;
        }
        site.setResponse("/r1/a.mp3", response);
        const QString target = orvaneDownloadPath(AppSettings(), site.url("/r1/a.mp3"));
        const QString folder = QFileInfo(target).path();
        const QString other = QDir(folder).filePath("b.mp3");
        if (neighbour) {
            QVERIFY(prepareOrvaneReleaseFolder(other));
            QFile file(other);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QObject context;
        QList<bool> outcomes;
        QVERIFY(startCatalogueDownload(network, site.url("/r1/a.mp3"), target, "agent", &context,
                                       [&](bool ok) { outcomes.append(ok); }));
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 10000);
        QCOMPARE(outcomes.first(), saved);
        QCOMPARE(QFile::exists(target), saved);
        QCOMPARE(QFileInfo(folder).isDir(), saved || neighbour);
        if (neighbour)
            QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2);
        if (saved) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), body);
        }
        // A release folder that cannot be made (a file stands in its way):
        // nothing is sent.
        QFile blocker(dir.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(!startCatalogueDownload(network, site.url("/a.mp3"), dir.filePath("blocker/folder/a.mp3"), "agent",
                                        &context, [](bool) {}));
    }

    // A whole album over a slow line: 2 Mbit/s for all its twenty tracks
    // together, each track taking 2.4 s of it while six share the line. The
    // album takes 8 s, longer than one track's deadline (5 s): the tracks go
    // out six at a time and each deadline counts from its own send, so all
    // twenty arrive whole. Counted from the moment the album was asked for,
    // the last eight would fail however fast their own transfer was.
    void albumOverASlowLine()
    {
        TestAppDir dir;
        RawHttpServer raw;
        raw.setPace(250000);
        setCatalogueOriginsOverride(raw.url(), raw.url());
        CatalogueRequestLimits limits;
        limits.audioDeadlineMs = 5000;
        limits.audioStallMs = 5000;
        setCatalogueRequestLimits(limits);
        constexpr qint64 size = 100000;
        constexpr int tracks = 20;
        raw.setReply({}, {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n", size,
                          'a', {}, false});
        QObject context;
        QList<bool> outcomes;
        QStringList targets;
        QElapsedTimer clock;
        clock.start();
        for (int n = 1; n <= tracks; ++n) {
            const QString url = raw.url(QStringLiteral("/r1/%1 song.mp3").arg(n, 2, 10, QLatin1Char('0')));
            targets << orvaneDownloadPath(AppSettings(), url);
            QVERIFY(startCatalogueDownload(network, url, targets.last(), "agent", &context,
                                           [&](bool ok) { outcomes.append(ok); }));
        }
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), tracks, 120000);
        qInfo("album of %d tracks in %lld ms, at most %d connections at once", tracks,
              static_cast<long long>(clock.elapsed()), raw.peakOpen());
        QCOMPARE(outcomes, QList<bool>(tracks, true));
        for (const QString& target : qAsConst(targets))
            QCOMPARE(QFileInfo(target).size(), size);
    }

    // A download that fails beside one still running leaves their folder
    // to it: the running one's temporary file need not show in the folder.
    void failureBesideARunningDownload()
    {
        TestAppDir dir;
        HeldServer held;
        setCatalogueOriginsOverride(held.url(QString()), held.url(QString()));
        QObject context;
        QList<bool> slow;
        QList<bool> missing;
        const QString slowTarget = orvaneDownloadPath(AppSettings(), held.url("/r1/slow.mp3"));
        const QString missingTarget = orvaneDownloadPath(AppSettings(), held.url("/r1/missing.mp3"));
        QCOMPARE(QFileInfo(slowTarget).path(), QFileInfo(missingTarget).path());
        QVERIFY(startCatalogueDownload(network, held.url("/r1/slow.mp3"), slowTarget, "agent", &context,
                                       [&](bool ok) { slow.append(ok); }));
        QTRY_VERIFY(held.holding());
        QVERIFY(startCatalogueDownload(network, held.url("/r1/missing.mp3"), missingTarget, "agent", &context,
                                       [&](bool ok) { missing.append(ok); }));
        QTRY_COMPARE(missing, QList<bool>{false});
        QVERIFY(QFileInfo(QFileInfo(slowTarget).path()).isDir());
        held.finish();
        QTRY_COMPARE(slow, QList<bool>{true});
        QFile file(slowTarget);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("halfdone"));
        QVERIFY(!QFile::exists(missingTarget));
    }

    // Names with a NUL in them: two files, each whole and with its suffix,
    // where both were cut to one file "a".
    void downloadsNamedWithNul()
    {
        TestAppDir dir;
        site.setBody("/get/a%00b.mp3", "bee");
        site.setBody("/get/a%00c.mp3", "sea");
        QObject context;
        int done = 0;
        QStringList targets;
        for (const QString& name : {QString("a%00b.mp3"), QString("a%00c.mp3")}) {
            const QString url = site.url("/get/" + name);
            targets << orvaneDownloadPath(AppSettings(), url);
            QVERIFY(startCatalogueDownload(network, url, targets.last(), "agent", &context, [&](bool ok) {
                QVERIFY(ok);
                ++done;
            }));
        }
        QTRY_COMPARE_WITH_TIMEOUT(done, 2, 10000);
        QCOMPARE(site.requestCount(), 2);
        QStringList files = QDir(QFileInfo(targets.first()).path()).entryList(QDir::Files);
        files.sort();
        QCOMPARE(files, (QStringList{QFileInfo(targets.at(0)).fileName(), QFileInfo(targets.at(1)).fileName()}));
        for (int i = 0; i < 2; ++i) {
            QVERIFY(targets.at(i).endsWith(".mp3"));
            QFile file(targets.at(i));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), i == 0 ? QByteArray("bee") : QByteArray("sea"));
        }
    }
};

QTEST_GUILESS_MAIN(TestCatalogueRequests)
#include "test_catalogue_requests.moc"
