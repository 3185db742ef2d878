// Every reply the online services take in whole, against servers whose
// replies never end: a body without a length, chunked, announcing 200 MiB,
// or one byte at a time. (The cap's exactness at the wire, the framings and
// the other doors are the network client's tests.) Each door stops the transfer at its cap or its
// deadline (counted from the request, however often bytes arrive), and the
// server sees the client hang up having sent little more than the cap.
#include "AppPaths.h"
#include "BoundedReply.h"
#include "DiscordRichPresence.h"
#include "EndlessHttpServer.h"
#include "Lastfm.h"
#include "ReleaseHost.h"
#include "TestAppDir.h"
#include "UpdateCheck.h"
#include "UpdateDownload.h"
#include "UpdatePackage.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>


namespace {

enum class Door { LatestRelease, ReleaseList, UpdateDownload, LastfmPost, CoverLookup };

using Shape = EndlessHttpServer::Shape;

constexpr qint64 kMiB = qint64(1) << 20;
// The update download's cap is 512 MiB; the test lowers it to this.
constexpr qint64 kPackageCap = 4 * kMiB;
// Deadlines the test sets, short so a trickle meets one quickly.
constexpr int kDeadlineMs = 1500;

qint64 capOf(Door door)
{
    switch (door) {
    case Door::LatestRelease:
        return replyBound(ReplyDoor::LatestRelease).maxBytes;
    case Door::ReleaseList:
        return replyBound(ReplyDoor::ReleaseList).maxBytes;
    case Door::UpdateDownload:
        return kPackageCap;
    case Door::LastfmPost:
        return replyBound(ReplyDoor::Lastfm).maxBytes;
    case Door::CoverLookup:
        return replyBound(ReplyDoor::CoverLookup).maxBytes;
    }
    return 0;
}

// Requests a door makes for one use: the cover look-up asks for the album
// first and, when that fails, for the track.
int requestsOf(Door door)
{
    return door == Door::CoverLookup ? 2 : 1;
}

// What the system lets the client's kernel take in on a connection ahead of
// the program (the receive buffer grows to this on loopback): bytes a server
// may have sent that the client never read.
qint64 receiveBufferMax()
{
    QFile file(QStringLiteral("/proc/sys/net/ipv4/tcp_rmem"));
    const qint64 most = file.open(QIODevice::ReadOnly)
        ? file.readAll().simplified().split(' ').value(2).toLongLong()
        : 0;
    return most > 0 ? most : 6 * kMiB;
}

struct Outcome
{
    bool ended = false; // the caller saw its request end
    QString error;      // the text it got, where it gets one
    qint64 elapsedMs = 0;
};

} // namespace

class ReplyBoundsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_sockets;

    // Sends the door's request to `server` and waits until the caller is
    // done with it (or `waitMs` passed).
    Outcome use(Door door, const EndlessHttpServer& server, int waitMs)
    {
        Outcome outcome;
        QNetworkAccessManager network;
        QElapsedTimer clock;
        clock.start();
        switch (door) {
        case Door::LatestRelease:
        case Door::ReleaseList: {
            setReleaseHostAddresses(server.url("/"), QString());
            QPointer<QNetworkReply> reply = door == Door::LatestRelease ? requestLatestRelease(network, "test")
                                                                        : requestReleaseList(network, "test");
            outcome.ended = QTest::qWaitFor([&] { return !reply || reply->isFinished(); }, waitMs);
            if (reply) {
                outcome.error = boundedReplyError(reply);
                delete reply;
            }
            break;
        }
        case Door::UpdateDownload: {
            UpdateDownload download(&network, "test");
            QSignalSpy finished(&download, &UpdateDownload::finished);
            QString error;
            if (!download.start(server.url("/p.zip"), updateAssetName(false), &error)) {
                outcome.error = error;
                break;
            }
            outcome.ended = finished.wait(waitMs);
            if (outcome.ended)
                outcome.error = finished.first().first().toString();
            break;
        }
        case Door::LastfmPost:
            // Fire and forget: only the server sees where it ended.
            setLastfmApiEndpoint(QUrl(server.url("/2.0/")));
            postLastfmRequest(network, {{"method", "track.scrobble"}, {"sk", "k"}});
            outcome.ended = server.waitForEnds(1, waitMs);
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
            outcome.ended = QTest::qWaitFor([&] { return !presence.isLookingUpCover(); }, waitMs);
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
        UpdatePackageLimits limits;
        limits.downloadBytes = kPackageCap;
        setUpdatePackageLimits(limits);
    }

    void cleanupTestCase()
    {
        setUpdatePackageLimits({});
        setReleaseHostAddresses(QString(), QString());
        setLastfmApiEndpoint(QUrl());
    }

    void cleanup()
    {
        for (ReplyDoor door : {ReplyDoor::LatestRelease, ReplyDoor::ReleaseList, ReplyDoor::Lastfm,
                               ReplyDoor::CoverLookup})
            setReplyBound(door, {});
        UpdateDownload::setDeadlineMs(0);
    }

    // A body larger than the door's cap, with or without a length: the
    // caller fails with the cap's message and hangs up at the cap, long
    // before the server would stop. The server counts what left it, which
    // includes what the client's kernel took in ahead of the program.
    void overTheCap_data()
    {
        QTest::addColumn<int>("door");
        QTest::addColumn<int>("shape");
        QTest::addColumn<QString>("error"); // empty: the caller shows none

        const QList<QPair<Door, QString>> doors = {
            {Door::LatestRelease, "reply is larger than 4 MiB"},
            {Door::ReleaseList, "reply is larger than 16 MiB"},
            {Door::UpdateDownload, "update download failed: update zip is larger than 4 MiB"},
            {Door::LastfmPost, ""},
            {Door::CoverLookup, ""},
        };
        const QList<QPair<Shape, const char*>> shapes = {
            {Shape::NoLength, "no length"}, {Shape::Chunked, "chunked"}, {Shape::HugeLength, "200 MiB announced"}};
        const char* names[] = {"latest release", "release list", "update download", "last.fm post", "cover look-up"};
        for (const auto& door : doors) {
            for (const auto& shape : shapes) {
                QTest::addRow("%s, %s", names[int(door.first)], shape.second)
                    << int(door.first) << int(shape.first) << door.second;
            }
        }
    }

    void overTheCap()
    {
        QFETCH(int, door);
        QFETCH(int, shape);
        QFETCH(QString, error);
        TestAppDir app;
        const qint64 cap = capOf(Door(door));
        EndlessHttpServer::Options options;
        options.shape = Shape(shape);
        options.prefix = "{\"tag_name\":\"v9.0.0\",\"body\":\"";
        // Far enough past the cap and the buffers that a client that never
        // stops shows.
        const qint64 buffers = receiveBufferMax() + 2 * kMiB;
        options.ceiling = cap + buffers + 16 * kMiB;
        EndlessHttpServer server(options);
        QVERIFY(server.port() != 0);

        const Outcome outcome = use(Door(door), server, 60000);
        QVERIFY(outcome.ended);
        QVERIFY(server.waitForEnds(requestsOf(Door(door)), 60000));
        qInfo("%s: %lld bytes sent for a cap of %lld, %lld ms", QTest::currentDataTag(),
              static_cast<long long>(server.bytesSent()), static_cast<long long>(cap),
              static_cast<long long>(outcome.elapsedMs));
        if (!error.isEmpty())
            QCOMPARE(outcome.error, error);
        QCOMPARE(server.ceilingsReached(), 0);
        QCOMPARE(server.hangUps(), requestsOf(Door(door)));
        QVERIFY2(server.bytesSent() <= requestsOf(Door(door)) * (cap + buffers),
                 qPrintable(QString::number(server.bytesSent())));
    }

    // A body only just past the door's cap, or a few times it, that the
    // server then holds open: no more bytes come and the reply never ends,
    // so only the client's own count of what arrived can stop it, at once
    // and not at the deadline. The cover look-up and the Last.fm post are
    // given caps that are not a round buffer size.
    void justOverTheCap_data()
    {
        QTest::addColumn<int>("door");
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("shape");
        QTest::addColumn<QString>("error"); // empty: the caller shows none

        struct Row
        {
            Door door;
            const char* name;
            qint64 cap;
            QString error;
        };
        const QList<Row> doors = {
            {Door::ReleaseList, "release list", 16 * kMiB, "reply is larger than 16 MiB"},
            {Door::LastfmPost, "last.fm post", 65543, ""},
            {Door::CoverLookup, "cover look-up", 1000003, ""},
        };
        for (const Row& row : doors) {
            // The release list's cap is large: one byte over it stands
            // for the rest.
            QList<QPair<qint64, const char*>> sizes = {{row.cap + 1, "cap + 1"}};
            if (row.door != Door::ReleaseList)
                sizes << qMakePair(row.cap + 4096, "cap + 4 KiB") << qMakePair(3 * row.cap, "3 x cap");
            for (const auto& size : sizes) {
                for (const Shape shape : {Shape::NoLength, Shape::Chunked}) {
                    QTest::addRow("%s, %s, %s", row.name, size.second,
                                  shape == Shape::Chunked ? "chunked" : "no length")
                        << int(row.door) << row.cap << size.first << int(shape) << row.error;
                }
            }
        }
    }

    void justOverTheCap()
    {
        QFETCH(int, door);
        QFETCH(qint64, cap);
        QFETCH(qint64, size);
        QFETCH(int, shape);
        QFETCH(QString, error);
        TestAppDir app;
        // A deadline far beyond the wait: a reply that ends at all ended
        // at its cap.
        constexpr int deadlineMs = 10 * 60 * 1000;
        for (ReplyDoor each : {ReplyDoor::LatestRelease, ReplyDoor::ReleaseList, ReplyDoor::Lastfm,
                               ReplyDoor::CoverLookup})
            setReplyBound(each, {replyBound(each).maxBytes, deadlineMs});
        setReplyBound(ReplyDoor::Lastfm, {65543, deadlineMs});
        setReplyBound(ReplyDoor::CoverLookup, {1000003, deadlineMs});
        QCOMPARE(capOf(Door(door)), cap);

        EndlessHttpServer::Options options;
        options.shape = Shape(shape);
        options.prefix = "{\"tag_name\":\"v9.0.0\",\"body\":\"";
        options.bodyBytes = size;
        EndlessHttpServer server(options);
        QVERIFY(server.port() != 0);

        const int requests = requestsOf(Door(door));
        const Outcome outcome = use(Door(door), server, 60000);
        QVERIFY(outcome.ended);
        QVERIFY(server.waitForEnds(requests, 60000));
        qInfo("%s: ended after %lld ms, %lld bytes sent", QTest::currentDataTag(),
              static_cast<long long>(outcome.elapsedMs), static_cast<long long>(server.bytesSent()));
        if (!error.isEmpty())
            QCOMPARE(outcome.error, error);
        QCOMPARE(server.hangUps(), requests);
    }

    // One byte every 50 ms never lets an inactivity timer fire: the
    // deadline from the request ends it, and not before its time.
    void trickleMeetsTheDeadline_data()
    {
        QTest::addColumn<int>("door");
        QTest::addColumn<QString>("error"); // empty: the caller shows none
        QTest::newRow("latest release") << int(Door::LatestRelease) << "no complete reply within 1.5 seconds";
        QTest::newRow("release list") << int(Door::ReleaseList) << "no complete reply within 1.5 seconds";
        QTest::newRow("update download")
            << int(Door::UpdateDownload) << "update download failed: not complete within 1.5 seconds";
        QTest::newRow("last.fm post") << int(Door::LastfmPost) << "";
        QTest::newRow("cover look-up") << int(Door::CoverLookup) << "";
    }

    void trickleMeetsTheDeadline()
    {
        QFETCH(int, door);
        QFETCH(QString, error);
        TestAppDir app;
        for (ReplyDoor each : {ReplyDoor::LatestRelease, ReplyDoor::ReleaseList, ReplyDoor::Lastfm,
                               ReplyDoor::CoverLookup})
            setReplyBound(each, {replyBound(each).maxBytes, kDeadlineMs});
        UpdateDownload::setDeadlineMs(kDeadlineMs);

        EndlessHttpServer::Options options;
        options.shape = Shape::Trickle;
        options.announcedLength = 100000;
        options.trickleIntervalMs = 50;
        options.prefix = "{\"tag_name\":\"v9.0.0\",\"body\":\"";
        EndlessHttpServer server(options);
        QVERIFY(server.port() != 0);

        const int requests = requestsOf(Door(door));
        const Outcome outcome = use(Door(door), server, 20000 * requests);
        QVERIFY(outcome.ended);
        QVERIFY(server.waitForEnds(requests, 20000));
        qInfo("%s: ended after %lld ms, %lld bytes sent", QTest::currentDataTag(),
              static_cast<long long>(outcome.elapsedMs), static_cast<long long>(server.bytesSent()));
        if (!error.isEmpty())
            QCOMPARE(outcome.error, error);
        QCOMPARE(server.hangUps(), requests);
        // Each request had its whole time: nothing cut it off early.
        QVERIFY(outcome.elapsedMs >= requests * kDeadlineMs);
    }
};

QTEST_GUILESS_MAIN(ReplyBoundsTest)
#include "test_reply_bounds.moc"
