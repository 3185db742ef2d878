// Every door the program takes bytes in through, against a loopback server
// that writes the wire shapes a hostile or broken server can: a chunk
// header announcing 2^63 bytes, a negative or unparsable chunk size, a chunk
// longer than its header says, a chunked body cut before its last chunk, a
// length that lies high and then a close. Each answer carries what the door
// would take as a good one, so a door that calls such a transfer whole
// shows it. The requesting thread is held busy while the server sends, as
// a busy front end would be. Every door must fail, at once rather than at
// its deadline, with the server having sent no more than the cap and the
// sockets' buffers, and no download may leave a file.
#include "AppPaths.h"
#include "BoundedReply.h"
#include "CatalogueDownload.h"
#include "CataloguePages.h"
#include "CatalogueRequest.h"
#include "CatalogueStore.h"
#include "DiscordRichPresence.h"
#include "Lastfm.h"
#include "ListenAlongService.h"
#include "RawHttpServer.h"
#include "ReleaseHost.h"
#include "TestAppDir.h"
#include "UpdateCheck.h"
#include "UpdateDownload.h"
#include "UpdatePackage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

enum class Door {
    LatestRelease,
    ReleaseList,
    LastfmPost,
    CoverLookup,
    Status,
    UpdateDownload,
    CataloguePage,
    Picture,
    Audio
};
const char* const doorNames[] = {"latest release", "release list", "last.fm post",   "cover look-up", "status",
                                 "update download", "catalogue page", "picture", "audio download"};

enum class Shape { HugeChunk, NegativeChunk, UnparsableChunk, LongChunk, CutChunked, LengthLiesHigh };
const char* const shapeNames[] = {"huge chunk header",          "negative chunk size",
                                  "unparsable chunk size",      "chunk longer than announced",
                                  "cut before the last chunk",  "length lies high, then a close"};

constexpr qint64 kMiB = qint64(1) << 20;
// Every door's cap, lowered to this for the test.
constexpr qint64 kCap = kMiB;
// Every door's deadline: a door that waits for it did not see the framing.
constexpr int kDeadlineMs = 30000;

// What the two sockets' kernel buffers may hold between the server's count
// and the client's reads: the most a receive buffer grows to, the most a
// send buffer does, and some.
qint64 socketBuffers()
{
    auto most = [](const QString& path, qint64 fallback) {
        QFile file(path);
        const qint64 value = file.open(QIODevice::ReadOnly)
            ? file.readAll().simplified().split(' ').value(2).toLongLong()
            : 0;
        return value > 0 ? value : fallback;
    };
    return most(QStringLiteral("/proc/sys/net/ipv4/tcp_rmem"), 6 * kMiB)
        + most(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"), 4 * kMiB) + kMiB;
}

// What the door takes as a good answer.
QByteArray goodBody(Door door)
{
    switch (door) {
    case Door::LatestRelease:
        return R"({"tag_name":"v9.0.0","body":"notes","assets":[]})";
    case Door::ReleaseList:
        return R"([{"tag_name":"v9.0.0","body":"notes"}])";
    case Door::LastfmPost:
        return R"({"scrobbles":{}})";
    case Door::CoverLookup:
        return R"({"album":{"image":[{"#text":"http://127.0.0.1/cover.png","size":"large"}]}})";
    case Door::Status:
        return R"({"generation":"g","stream":"http://127.0.0.1/a","state":"playing","positionMs":0})";
    default:
        return QByteArray(2000, 'a');
    }
}

RawHttpServer::Reply replyFor(Shape shape, const QByteArray& body)
{
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n";
    RawHttpServer::Reply reply;
    switch (shape) {
    case Shape::HugeChunk:
        // The body, then filler past the cap, the sockets' buffers and
        // some: a client that never stops shows.
        reply.head = chunkedHead + "7fffffffffffffff\r\n" + body;
        reply.fillerBytes = kCap + socketBuffers() + 16 * kMiB;
        reply.hold = true;
        break;
    case Shape::NegativeChunk:
        reply.head = chunkedHead + "-10\r\n";
        reply.fillerBytes = 100;
        reply.hold = true;
        break;
    case Shape::UnparsableChunk:
        reply.head = chunkedHead + "zz\r\n" + body + "\r\n0\r\n\r\n";
        reply.hold = true;
        break;
    case Shape::LongChunk:
        reply.head = chunkedHead + QByteArray::number(body.size() - 8, 16) + "\r\n" + body + "\r\n0\r\n\r\n";
        reply.hold = true;
        break;
    case Shape::CutChunked:
        reply.head = chunkedHead + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n";
        break;
    case Shape::LengthLiesHigh:
        // Valid JSON with blanks after it: only the length says it is cut.
        reply.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n" + body;
        reply.fillerBytes = 1000;
        break;
    }
    return reply;
}

// Holds the requesting thread, as a busy console or window would be, from
// when the request went out until the server has sent what it would send
// or stopped (the client took nothing for half a second): only the
// network's own count can stop a transfer meanwhile, and the reply is read
// after the connection's end.
void holdWhileSending(const RawHttpServer& server)
{
    QElapsedTimer quiet;
    quiet.start();
    QElapsedTimer all;
    all.start();
    for (qint64 seen = -1; quiet.elapsed() < 500 && all.elapsed() < 60000;) {
        const qint64 now = server.bytesTaken();
        if (now != seen) {
            seen = now;
            quiet.restart();
        }
        QThread::msleep(5);
    }
}

struct Outcome
{
    bool ended = false;   // the door finished with the request
    bool failed = false;  // and took it as a failure
    QString text;         // what it says, where it says anything
    bool fileLeft = false; // a download left a file
    qint64 elapsedMs = 0;
};

} // namespace

class NetDoorsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_sockets;

    Outcome use(Door door, RawHttpServer& server)
    {
        Outcome outcome;
        QNetworkAccessManager network;
        QElapsedTimer clock;
        clock.start();
        const int waitMs = 2 * kDeadlineMs;
        switch (door) {
        case Door::LatestRelease:
        case Door::ReleaseList: {
            setReleaseHostAddresses(server.url("/"), QString());
            QPointer<QNetworkReply> reply = door == Door::LatestRelease ? requestLatestRelease(network, "test")
                                                                        : requestReleaseList(network, "test");
            holdWhileSending(server);
            outcome.ended = QTest::qWaitFor([&] { return !reply || reply->isFinished(); }, waitMs);
            if (reply) {
                outcome.text = boundedReplyError(reply);
                outcome.failed = !outcome.text.isEmpty();
                delete reply;
            }
            break;
        }
        case Door::LastfmPost:
            // Fire and forget: only the server sees how it ended.
            setLastfmApiEndpoint(QUrl(server.url("/2.0/")));
            postLastfmRequest(network, {{"method", "track.scrobble"}, {"sk", "k"}});
            holdWhileSending(server);
            outcome.ended = server.waitForEnds(1, waitMs);
            outcome.failed = true;
            break;
        case Door::CoverLookup: {
            setLastfmApiEndpoint(QUrl(server.url("/2.0/")));
            DiscordRichPresence presence;
            presence.setEnabled(true);
            Track track;
            track.path = QStringLiteral("/music/a.flac");
            track.title = QStringLiteral("song");
            track.album = QStringLiteral("album");
            track.artists = {QStringLiteral("artist")};
            presence.updateTrack(track, true, 200000, 0, false);
            holdWhileSending(server);
            outcome.ended = QTest::qWaitFor([&] { return !presence.isLookingUpCover(); }, 2 * waitMs);
            // A cover found ends the look-up; a failed album look-up asks
            // for the track next.
            outcome.failed = server.requests() == 2;
            break;
        }
        case Door::Status: {
            ListenAlongService service(nullptr);
            ListenAlongService::Limits limits;
            limits.maxStatusBytes = kCap;
            limits.statusTimeoutMs = kDeadlineMs;
            service.setLimits(limits);
            if (!service.join(server.url("/0123")))
                break;
            holdWhileSending(server);
            outcome.ended = QTest::qWaitFor(
                [&] { return service.statusText() != QLatin1String("connecting"); }, waitMs);
            outcome.text = service.statusText();
            outcome.failed = outcome.text == QLatin1String("listen-along connection lost");
            service.leave();
            break;
        }
        case Door::UpdateDownload: {
            UpdateDownload download(&network, "test");
            QSignalSpy finished(&download, &UpdateDownload::finished);
            QString error;
            if (!download.start(server.url("/p.zip"), updateAssetName(false), &error)) {
                outcome.text = error;
                break;
            }
            holdWhileSending(server);
            outcome.ended = finished.wait(waitMs);
            if (outcome.ended)
                outcome.text = finished.first().first().toString();
            outcome.failed = !outcome.text.isEmpty();
            outcome.fileLeft = !QDir(updatesDir()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot
                                                             | QDir::Hidden).isEmpty();
            break;
        }
        case Door::CataloguePage:
        case Door::Picture: {
            QNetworkReply* reply = sendCatalogueRequest(network, server.url("/r1/page"), "test",
                                                        door == Door::Picture ? CatalogueResource::Image
                                                                              : CatalogueResource::Page);
            holdWhileSending(server);
            QSignalSpy finished(reply, &QNetworkReply::finished);
            outcome.ended = reply->isFinished() || finished.wait(waitMs);
            outcome.failed = readCatalogueAnswer(reply).isEmpty() && !catalogueReplySucceeded(reply);
            delete reply;
            break;
        }
        case Door::Audio: {
            const QString url = server.url("/r1/song.mp3");
            const QString target = orvaneDownloadPath(AppSettings(), url);
            QObject context;
            QList<bool> results;
            if (!startCatalogueDownload(network, url, target, "test", &context,
                                        [&](bool ok) { results << ok; }))
                break;
            holdWhileSending(server);
            outcome.ended = QTest::qWaitFor([&] { return !results.isEmpty(); }, waitMs);
            outcome.failed = !results.value(0, true);
            outcome.fileLeft = QFileInfo::exists(target);
            break;
        }
        }
        outcome.elapsedMs = clock.elapsed();
        return outcome;
    }

private slots:
    void initTestCase()
    {
        DiscordRichPresence::setSocketFolder(m_sockets.path());
        for (ReplyDoor door : {ReplyDoor::LatestRelease, ReplyDoor::ReleaseList, ReplyDoor::Lastfm,
                               ReplyDoor::CoverLookup})
            setReplyBound(door, {kCap, kDeadlineMs});
        UpdatePackageLimits packages;
        packages.downloadBytes = kCap;
        setUpdatePackageLimits(packages);
        UpdateDownload::setDeadlineMs(kDeadlineMs);
        CatalogueRequestLimits catalogue;
        catalogue.pageBytes = kCap;
        catalogue.imageBytes = kCap;
        catalogue.audioBytes = kCap;
        catalogue.deadlineMs = kDeadlineMs;
        catalogue.audioDeadlineMs = kDeadlineMs;
        catalogue.audioStallMs = kDeadlineMs;
        setCatalogueRequestLimits(catalogue);
    }

    void cleanupTestCase()
    {
        for (ReplyDoor door : {ReplyDoor::LatestRelease, ReplyDoor::ReleaseList, ReplyDoor::Lastfm,
                               ReplyDoor::CoverLookup})
            setReplyBound(door, {});
        setUpdatePackageLimits({});
        UpdateDownload::setDeadlineMs(0);
        setCatalogueRequestLimits(CatalogueRequestLimits());
        setCatalogueOriginsOverride(QString(), QString());
        setReleaseHostAddresses(QString(), QString());
        setLastfmApiEndpoint(QUrl());
    }

    void wireShapes_data()
    {
        QTest::addColumn<int>("door");
        QTest::addColumn<int>("shape");
        for (int shape = 0; shape <= int(Shape::LengthLiesHigh); ++shape) {
            for (int door = 0; door <= int(Door::Audio); ++door)
                QTest::addRow("%s, %s", doorNames[door], shapeNames[shape]) << door << shape;
        }
    }

    void wireShapes()
    {
        QFETCH(int, door);
        QFETCH(int, shape);
        TestAppDir app;
        RawHttpServer server;
        QVERIFY(server.port() != 0);
        setCatalogueOriginsOverride(server.url(), server.url());
        const RawHttpServer::Reply reply = replyFor(Shape(shape), goodBody(Door(door)));
        server.setReply({}, reply);
        // The filler goes out as fast as the machine sends: a server held to
        // a small send buffer let a client that reads without bound keep
        // within the count.
        if (Shape(shape) == Shape::HugeChunk)
            server.setSendBuffer(0);

        const Outcome outcome = use(Door(door), server);
        QVERIFY(outcome.ended);
        qInfo("%s: %s, %lld ms, %lld bytes taken", QTest::currentDataTag(),
              qPrintable(outcome.text.isEmpty() ? QStringLiteral("(no text)") : outcome.text),
              static_cast<long long>(outcome.elapsedMs), static_cast<long long>(server.bytesTaken()));
        QVERIFY2(outcome.failed, "taken as a good answer");
        QVERIFY(!outcome.fileLeft);
        // Told by the framing or the cap, not by the deadline.
        QVERIFY2(outcome.elapsedMs < kDeadlineMs / 2, qPrintable(QString::number(outcome.elapsedMs)));
        QVERIFY2(server.bytesTaken() <= server.requests() * (reply.head.size() + kCap + socketBuffers()),
                 qPrintable(QString::number(server.bytesTaken())));
        // Held connections are let go of by the client.
        QVERIFY(server.waitForEnds(server.requests() > 0 ? 1 : 0, kDeadlineMs));
        if (Door(door) == Door::UpdateDownload) {
            QVERIFY2(outcome.text.startsWith(QLatin1String("update download failed: ")), qPrintable(outcome.text));
            QVERIFY2(!outcome.text.contains(QLatin1String("damaged")), "the package check, not the transfer");
        }
    }
};

QTEST_GUILESS_MAIN(NetDoorsTest)
#include "test_net_doors.moc"
