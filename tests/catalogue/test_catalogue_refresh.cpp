// One catalogue refresh against a loopback catalogue: how many release
// requests it keeps in flight, when their time-outs start, what it counts as
// missing, and that destroying it ends it.
#include "CataloguePages.h"
#include "CatalogueRefresh.h"
#include "CatalogueRequest.h"
#include "LibraryScanner.h"
#include "LoopbackHttpServer.h"
#include "RawHttpServer.h"
#include "TestAppDir.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

namespace {

QByteArray releasePage(int release)
{
    const QByteArray n = QByteArray::number(release);
    return "<h1>release " + n + "</h1><p>#1 song " + n + ".mp3</p><a href='/uploads/audio/r" + n + "/01 song " + n
        + ".mp3'>1</a>";
}

// A listing of `releases` links, each page answering one track.
void serve(LoopbackHttpServer& server, int releases)
{
    QByteArray listing;
    for (int r = 1; r <= releases; ++r) {
        listing += "<a href='/audio/r" + QByteArray::number(r) + "'>release " + QByteArray::number(r) + "</a>";
        server.setBody("/audio/r" + QString::number(r), releasePage(r), "text/html");
    }
    server.setBody("/audio", listing, "text/html");
}

// Tracks of `releases` albums of two tracks, each track also in a worse
// format (which the library drops).
QList<Track> catalogueTracks(int releases)
{
    QList<Track> tracks;
    for (int r = releases; r >= 1; --r) {
        for (int n = 1; n <= 2; ++n) {
            for (const char* suffix : {"mp3", "flac"}) {
                Track track;
                track.album = QString("album %1").arg(r);
                track.albumArtist = "ann";
                track.artists = {"ann"};
                track.title = QString("song %1").arg(n);
                track.trackNo = n;
                track.releaseOrder = r;
                track.path = QString("https://f.test/uploads/audio/r%1/0%2 song.%3").arg(r).arg(n).arg(suffix);
                tracks << track;
            }
        }
    }
    return tracks;
}

QStringList describe(const LibraryScanner& scanner)
{
    QStringList lines;
    for (const Track& track : scanner.tracks())
        lines << QString("%1 %2 %3 %4").arg(track.id).arg(track.album, track.path).arg(track.remoteSite);
    for (const Album& album : scanner.albums()) {
        QStringList ids;
        for (int id : album.trackIds)
            ids << QString::number(id);
        lines << album.title + ": " + ids.join(',');
    }
    return lines;
}

int releaseRequests(const LoopbackHttpServer& server)
{
    int count = 0;
    for (const LoopbackHttpServer::Request& request : server.requests())
        count += request.path.startsWith("/audio/r") ? 1 : 0;
    return count;
}

} // namespace

class TestCatalogueRefresh : public QObject
{
    Q_OBJECT

private:
    LoopbackHttpServer server;
    LoopbackHttpServer elsewhere;
    QNetworkAccessManager network;

private slots:
    void init()
    {
        server.clearResponses();
        server.clearRequests();
        setCatalogueOriginsOverride(server.baseUrl(), server.baseUrl());
        setCatalogueRequestLimits(CatalogueRequestLimits());
    }

    void cleanupTestCase()
    {
        setCatalogueOriginsOverride(QString(), QString());
        setCatalogueRequestLimits(CatalogueRequestLimits());
    }

    // The first six pages never answer. They hold the six places until they
    // time out; then the other fourteen go out, each with a time-out of its
    // own from then on, and all answer. Sent all at once, the fourteen would
    // wait behind the six in the network's queue, their time-outs running,
    // and fail with them without ever being sent.
    void boundedAndTimedFromTheSend()
    {
        TestAppDir dir;
        CatalogueRequestLimits limits;
        limits.deadlineMs = 3000;
        setCatalogueRequestLimits(limits);
        serve(server, 20);
        for (int r = 1; r <= 6; ++r)
            server.setStall("/audio/r" + QString::number(r), LoopbackHttpServer::Stall::BeforeResponse);
        CatalogueRefresh refresh(network, "test agent", false);
        QSignalSpy finished(&refresh, &CatalogueRefresh::finished);
        refresh.start();
        QVERIFY(server.waitForRequests(1 + CatalogueRefresh::maxInFlight));
        // Well within the time-out: nothing more goes out while six wait.
        QTest::qWait(200);
        QCOMPARE(releaseRequests(server), CatalogueRefresh::maxInFlight);
        QVERIFY(finished.wait(20000));
        const QList<Track> tracks = finished.first().at(0).value<QList<Track>>();
        QCOMPARE(finished.first().at(1).toInt(), 20);
        QCOMPARE(finished.first().at(2).toInt(), 6);
        QCOMPARE(tracks.size(), 14);
        QCOMPARE(releaseRequests(server), 20);
        QCOMPARE(refresh.peakInFlight(), CatalogueRefresh::maxInFlight);
        QCOMPARE(server.requestsFor("/audio/r9").first().header("user-agent"), QByteArray("test agent"));
    }

    // One page answers with a negative chunk size and holds its connection
    // open. It fails there and then: it neither keeps its place until its
    // deadline nor sets the network spinning, so the other nineteen pages
    // arrive and only the one is missing.
    void malformedPageLeavesTheOthers()
    {
        TestAppDir dir;
        RawHttpServer raw;
        setCatalogueOriginsOverride(raw.url(), raw.url());
        CatalogueRequestLimits limits;
        limits.deadlineMs = 20000;
        setCatalogueRequestLimits(limits);
        QByteArray listing;
        for (int r = 1; r <= 20; ++r) {
            const QByteArray n = QByteArray::number(r);
            listing += "<a href='/audio/r" + n + "'>release " + n + "</a>";
            const QByteArray page = releasePage(r);
            raw.setReply("/audio/r" + n, {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(page.size())
                                              + "\r\n\r\n" + page,
                                          0, ' ', {}, false});
        }
        raw.setReply("/audio/r7", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-10\r\n", 100, 'x', {},
                                   true});
        raw.setReply("/audio", {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(listing.size())
                                    + "\r\n\r\n" + listing,
                                0, ' ', {}, false});
        CatalogueRefresh refresh(network, "test agent", false);
        QSignalSpy finished(&refresh, &CatalogueRefresh::finished);
        QElapsedTimer clock;
        clock.start();
        refresh.start();
        QVERIFY(finished.wait(60000));
        qInfo("refresh done in %lld ms", static_cast<long long>(clock.elapsed()));
        QCOMPARE(finished.first().at(1).toInt(), 20);
        QCOMPARE(finished.first().at(2).toInt(), 1);
        QCOMPARE(finished.first().at(0).value<QList<Track>>().size(), 19);
        QVERIFY2(clock.elapsed() < limits.deadlineMs, "the malformed page waited for its deadline");
    }

    // What counts as a release that could not be fetched.
    void missingReleases_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("tracks");
        QTest::newRow("page") << "page" << 0 << 2;
        QTest::newRow("empty 200") << "empty" << 0 << 1;
        QTest::newRow("no tracks") << "no tracks" << 0 << 1;
        QTest::newRow("404") << "404" << 1 << 1;
        QTest::newRow("500 with a page") << "500" << 1 << 1;
        QTest::newRow("over the cap") << "big" << 1 << 1;
        QTest::newRow("another origin") << "elsewhere" << 1 << 1;
    }

    void missingReleases()
    {
        QFETCH(QString, answer);
        QFETCH(int, failed);
        QFETCH(int, tracks);
        TestAppDir dir;
        serve(server, 2);
        CatalogueRequestLimits limits;
        limits.pageBytes = 4000;
        setCatalogueRequestLimits(limits);
        if (answer == "empty")
            server.setBody("/audio/r2", QByteArray(), "text/html");
        else if (answer == "no tracks")
            server.setBody("/audio/r2", "<h1>nothing</h1>", "text/html");
        else if (answer == "404")
            server.setStatus("/audio/r2", 404, "gone");
        else if (answer == "500")
            server.setStatus("/audio/r2", 500, releasePage(2));
        else if (answer == "big")
            server.setBody("/audio/r2", releasePage(2) + QByteArray(5000, ' '), "text/html");
        else if (answer == "elsewhere")
            server.setBody("/audio",
                           "<a href='/audio/r1'>one</a><a href='" + elsewhere.url("/audio/r2").toUtf8() + "'>two</a>",
                           "text/html");
        CatalogueRefresh refresh(network, "test agent", true);
        QSignalSpy finished(&refresh, &CatalogueRefresh::finished);
        refresh.start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first().at(2).toInt(), failed);
        QCOMPARE(finished.first().at(0).value<QList<Track>>().size(), tracks);
        QCOMPARE(elsewhere.requestCount(), 0);
    }

    void missingText()
    {
        QCOMPARE(catalogueMissingReleasesText(1), QString("orvane: 1 release could not be fetched"));
        QCOMPARE(catalogueMissingReleasesText(312), QString("orvane: 312 releases could not be fetched"));
    }

    void listingOutcomes()
    {
        TestAppDir dir;
        server.setStatus("/audio", 500, "<a href='/audio/r1'>one</a>");
        {
            CatalogueRefresh refresh(network, "test agent", false);
            QSignalSpy failed(&refresh, &CatalogueRefresh::listingFailed);
            refresh.start();
            QVERIFY(failed.wait(10000));
        }
        server.setBody("/audio", "<a href='/audio'>audio</a>", "text/html");
        CatalogueRefresh refresh(network, "test agent", false);
        QSignalSpy none(&refresh, &CatalogueRefresh::noReleases);
        refresh.start();
        QVERIFY(none.wait(10000));
        QCOMPARE(releaseRequests(server), 0);
    }

    // Once its front end has moved on, a refresh asks for no further page.
    void unwantedStops()
    {
        TestAppDir dir;
        CatalogueRequestLimits limits;
        limits.deadlineMs = 1500;
        setCatalogueRequestLimits(limits);
        serve(server, 20);
        for (int r = 1; r <= 6; ++r)
            server.setStall("/audio/r" + QString::number(r), LoopbackHttpServer::Stall::BeforeResponse);
        bool wanted = true;
        CatalogueRefresh refresh(network, "test agent", false);
        refresh.setWanted([&wanted] { return wanted; });
        QSignalSpy finished(&refresh, &CatalogueRefresh::finished);
        refresh.start();
        QVERIFY(server.waitForRequests(1 + CatalogueRefresh::maxInFlight));
        wanted = false;
        // The six time out meanwhile; nothing takes their places.
        QVERIFY(!finished.wait(3000));
        QCOMPARE(releaseRequests(server), CatalogueRefresh::maxInFlight);
    }

    // A hand-over to the library gives what setRemoteTracks gives, put in
    // place once the work off the thread is done; a later change of the
    // catalogue tracks drops it; a library changed meanwhile (CD tracks
    // here) gets the tracks all the same.
    void handOverToTheLibrary()
    {
        const QList<Track> tracks = catalogueTracks(50);
        LibraryScanner reference;
        reference.setRemoteTracks(tracks);
        QCOMPARE(reference.remoteTracks().size(), 100);

        LibraryScanner scanner;
        QSignalSpy regrouped(&scanner, &LibraryScanner::scanFinished);
        int done = 0;
        QObject context;
        scanner.handOverRemoteTracks(tracks, &context, [&] { ++done; });
        QCOMPARE(scanner.tracks().size(), 0);
        QTRY_COMPARE(done, 1);
        QCOMPARE(regrouped.size(), 1);
        QCOMPARE(describe(scanner), describe(reference));
        QCOMPARE(scanner.searchAlbums("album 7", false).size(), 1);

        // Dropped by a later change.
        scanner.handOverRemoteTracks(catalogueTracks(3), &context, [&] { ++done; });
        scanner.setRemoteTracks({});
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(done, 1);
        QVERIFY(scanner.tracks().isEmpty());

        // The CD tracks changed meanwhile: both are there.
        Track cd;
        cd.title = "cd track";
        cd.album = "disc";
        cd.path = "tvncd://track?track=1";
        scanner.handOverRemoteTracks(tracks, &context, [&] { ++done; });
        scanner.setCdTracks({cd});
        QTRY_COMPARE(done, 2);
        QCOMPARE(scanner.remoteTracks().size(), 100);
        QCOMPARE(scanner.tracks().size(), 101);
        QCOMPARE(scanner.tracks().last().title, QString("cd track"));

        // A context gone: the tracks go in, nothing is called.
        auto gone = std::make_unique<QObject>();
        scanner.handOverRemoteTracks(catalogueTracks(2), gone.get(), [&] { ++done; });
        gone.reset();
        QTRY_COMPARE(scanner.remoteTracks().size(), 4);
        QCOMPARE(done, 2);
    }

    // A refresh destroyed while its pages are out says nothing more and asks
    // for nothing more.
    void destroyedEndsIt()
    {
        TestAppDir dir;
        serve(server, 20);
        for (int r = 1; r <= 20; ++r)
            server.setStall("/audio/r" + QString::number(r), LoopbackHttpServer::Stall::BeforeResponse);
        auto refresh = std::make_unique<CatalogueRefresh>(network, "test agent", false);
        QSignalSpy finished(refresh.get(), &CatalogueRefresh::finished);
        refresh->start();
        QVERIFY(server.waitForRequests(1 + CatalogueRefresh::maxInFlight));
        refresh.reset();
        QTest::qWait(300);
        QCOMPARE(releaseRequests(server), CatalogueRefresh::maxInFlight);
        QCOMPARE(finished.size(), 0);
        // Its requests were aborted, not left to time out.
        QTRY_VERIFY(network.findChildren<QNetworkReply*>().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCatalogueRefresh)
#include "test_catalogue_refresh.moc"
