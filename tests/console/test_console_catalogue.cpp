// The console's orvane commands against a catalogue on a loopback server.
#include "AppSettings.h"
#include "CataloguePages.h"
#include "CatalogueRefresh.h"
#include "CatalogueRequest.h"
#include "CatalogueStore.h"
#include "ConsoleFixture.h"
#include "LoopbackHttpServer.h"
#include "LowEndConsole.h"
#include "TestAppDir.h"
#include "ThreadTurnWatch.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QFileInfo>
#include <QSettings>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

namespace {

// The longest turn of the console's loop allowed, in its own processor
// time: the goal is 100 ms in a release build, and the sanitizers make the
// thread's work two to three times slower.
constexpr double maxTurnMs = 250;

// The server sees paths as sent: blanks percent-encoded.
QString sent(QString path)
{
    return path.replace(' ', "%20");
}

QString storage(const LoopbackHttpServer& server, const QString& path)
{
    return server.url("/uploads/audio/" + path);
}

// Two releases: "First" (intro, song, outro in flac with an mp3 copy) and
// "Second" (an intro of the same file name). The listing also links a
// release on another server, which must never be asked for.
void serveCatalogue(LoopbackHttpServer& server, const LoopbackHttpServer& elsewhere)
{
    server.setBody("/audio",
                   "<a href='/audio/r1'>First</a><a href='/audio/r2'>Second</a>"
                   "<a href='" + elsewhere.url("/audio/r9").toUtf8() + "'>Far</a>",
                   "text/html");
    server.setBody("/audio/r1",
                   "<h1>First</h1><a href='/users/ann'>Ann</a>"
                   "<p>#1 intro.mp3</p><p>#2 song.mp3</p><p>#3 outro.flac</p>"
                   "<a href='/uploads/audio/r1/01 intro.mp3'>1</a><a href='/uploads/audio/r1/02 song.mp3'>2</a>"
                   "<a href='/uploads/audio/r1/03 outro.flac'>3</a><a href='/uploads/audio/r1/03 outro.mp3'>3</a>",
                   "text/html");
    server.setBody("/audio/r2", "<h1>Second</h1><p>#1 intro.mp3</p><a href='/uploads/audio/r2/01 intro.mp3'>1</a>",
                   "text/html");
    server.setBody(sent("/uploads/audio/r1/01 intro.mp3"), "first intro");
    server.setBody(sent("/uploads/audio/r1/02 song.mp3"), "song");
    server.setBody(sent("/uploads/audio/r1/03 outro.flac"), "outro");
    server.setBody(sent("/uploads/audio/r2/01 intro.mp3"), "second intro");
}

// A listing of `releases` links, each page with one track; the pages of
// `missing` answer nothing (404).
void serveListing(LoopbackHttpServer& server, int releases, const std::function<bool(int)>& missing)
{
    QByteArray listing;
    for (int r = 1; r <= releases; ++r) {
        const QByteArray n = QByteArray::number(r);
        listing += "<a href='/audio/r" + n + "'>release " + n + "</a>\n";
        if (!missing(r))
            server.setBody("/audio/r" + QString::number(r),
                           "<h1>release " + n + "</h1><p>#1 song " + n + ".mp3</p><a href='/uploads/audio/r" + n
                               + "/01 song " + n + ".mp3'>1</a>",
                           "text/html");
    }
    server.setBody("/audio", listing, "text/html");
}

int releaseRequests(const LoopbackHttpServer& server)
{
    QSet<QByteArray> seen;
    int count = 0;
    for (const LoopbackHttpServer::Request& request : server.requests()) {
        if (request.path.startsWith("/audio/r")) {
            ++count;
            seen.insert(request.path);
        }
    }
    return seen.size() == count ? count : -count;
}

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestConsoleCatalogue : public QObject
{
    Q_OBJECT

private:
    LoopbackHttpServer server;
    LoopbackHttpServer elsewhere;

private slots:
    void init()
    {
        server.clearResponses();
        server.clearRequests();
        elsewhere.clearRequests();
        setCatalogueOriginsOverride(server.baseUrl(), server.baseUrl());
        // A test that needs a short deadline or stall time-out sets it for
        // the answer that really stalls; loopback answers on a loaded
        // machine may take far longer than a few hundred milliseconds.
        setCatalogueRequestLimits(CatalogueRequestLimits());
    }

    void cleanupTestCase()
    {
        setCatalogueOriginsOverride(QString(), QString());
        setCatalogueRequestLimits(CatalogueRequestLimits());
    }

    void fetchListAndDownload()
    {
        TestAppDir dir;
        serveCatalogue(server, elsewhere);
        ConsoleDriver d;
        QCOMPARE(d.type("orvane fetch").mid(1, 1), QStringList{"fetching orvane ..."});
        QVERIFY(d.waitFor("orvane ready: 4 tracks"));
        QCOMPARE(d.lines().last(), QString("try: orvane albums, orvane play 1, orvane download 1"));
        QCOMPARE(elsewhere.requestCount(), 0);
        QCOMPARE(server.requestsFor("/audio/r1").first().header("user-agent"), QByteArray("tavrin audio player low-end"));
        QCOMPARE(d.type("orvane albums").mid(1),
                 (QStringList{"1. First - Ann (3) [remote]", "2. Second - orvane (1) [remote]"}));
        QCOMPARE(d.type("orvane tracks 1 outro").mid(1), (QStringList{"First - Ann", "3. outro - Ann [--:--] [remote]"}));

        QCOMPARE(d.type("orvane download 1").mid(1),
                 (QStringList{"downloading: intro", "downloading: song", "downloading: outro"}));
        // A second request while they run starts nothing.
        QCOMPARE(d.type("orvane download 1 1").mid(1), QStringList());
        QTRY_VERIFY2_WITH_TIMEOUT(d.lines().filter("downloaded: ").size() == 3, qPrintable(d.lines().join('\n')),
                                  60000);
        QVERIFY(d.lines().contains("downloaded: 03 outro.flac"));
        QCOMPARE(server.requestCount(sent("/uploads/audio/r1/01 intro.mp3")), 1);
        QCOMPARE(d.type("orvane download 1").mid(1), QStringList());
        QCOMPARE(d.type("orvane download 2").mid(1), QStringList{"downloading: intro"});
        QVERIFY(d.waitFor("downloaded: 01 intro.mp3"));

        // The two intros of the same name are two files.
        const AppSettings settings;
        QCOMPARE(fileText(orvaneDownloadPath(settings, storage(server, "r1/01 intro.mp3"))), QByteArray("first intro"));
        QCOMPARE(fileText(orvaneDownloadPath(settings, storage(server, "r2/01 intro.mp3"))), QByteArray("second intro"));
        QCOMPARE(d.type("orvane albums").mid(1),
                 (QStringList{"1. First - Ann (3) [downloaded]", "2. Second - orvane (1) [downloaded]"}));
        QCOMPARE(d.type("orvane downloaded").mid(1), (QStringList{"intro - Ann", "song - Ann", "outro - Ann", "intro - orvane"}));
        QCOMPARE(d.type("orvane tracks 2").mid(1), (QStringList{"Second - orvane", "1. intro - orvane [--:--] [downloaded]"}));
    }

    // Removing deletes the track's file and its alternate's; a second
    // removal finds nothing.
    void removeWithAlternate()
    {
        TestAppDir dir;
        serveCatalogue(server, elsewhere);
        ConsoleDriver d;
        d.type("orvane fetch");
        QVERIFY(d.waitFor("orvane ready: 4 tracks"));
        const AppSettings settings;
        const QString alternate = orvaneDownloadPath(settings, storage(server, "r1/03 outro.mp3"));
        // As a download makes it: a look-up leaves no release folder.
        QVERIFY(prepareOrvaneReleaseFolder(alternate));
        QFile file(alternate);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(d.type("orvane tracks 1 outro").mid(2), QStringList{"3. outro - Ann [--:--] [downloaded]"});
        QCOMPARE(d.type("orvane remove 1 3").mid(1), QStringList{"removed: outro"});
        QVERIFY(!QFile::exists(alternate));
        QCOMPARE(d.type("orvane remove 1 3").mid(1), QStringList{"not downloaded: outro"});
        QCOMPARE(d.type("orvane downloaded").mid(1), QStringList{"no orvane downloads found"});
    }

    // A copy saved before names were made for addresses that are not plain
    // ("01 Why_.wav" for ".../01 Why%3F.wav", now "01 Why_~<hash>.wav") is
    // the track's copy: listed as downloaded, played from disk without a
    // request, not downloaded again, and removed. Only the new name was
    // looked for: the track showed as remote and streamed, "remove" left
    // the old copy and a download stored a second one. A new download
    // keeps its own name.
    void downloadUnderItsOldName()
    {
        TestAppDir dir;
        const QByteArray page = "<h1>Odd</h1><p>#1 Why?.wav</p><a href='/uploads/audio/r1/01 Why%3F.wav'>1</a>";
        server.setBody("/audio", "<a href='/audio/r1'>Odd</a>", "text/html");
        server.setBody("/audio/r1", page, "text/html");
        const QString audio = "/uploads/audio/r1/01%20Why%3F.wav";
        server.setBody(audio, "fresh");
        const QList<Track> parsed = LowEndConsole::parseCatalogueAlbumPage(page, server.url("/audio/r1"), "Odd", 1);
        QCOMPARE(parsed.size(), 1);
        const QString url = parsed.first().path;
        const AppSettings settings;
        const QString made = orvaneDownloadPath(settings, url);
        const QString old = QFileInfo(made).path() + "/01 Why_.wav";
        QVERIFY(QFileInfo(made).fileName().startsWith("01 Why_~"));
        QVERIFY(QDir().mkpath(QFileInfo(old).path()));
        QVERIFY(writeTaggedWav(old, 400, "Why?", "orvane", "Odd", 1));

        ConsoleDriver d;
        d.type("orvane fetch");
        QVERIFY(d.waitFor("orvane ready: 1 tracks"));
        QCOMPARE(d.type("orvane tracks 1").mid(2), QStringList{"1. Why? - orvane [--:--] [downloaded]"});
        QCOMPARE(d.type("orvane downloaded").mid(1), QStringList{"Why? - orvane"});
        QCOMPARE(d.type("orvane download 1").mid(1), QStringList());
        d.type("orvane play 1");
        QVERIFY(d.waitFor("playing: Why? - orvane"));
        d.type("stop");
        QCOMPARE(server.requestCount(audio), 0);
        QVERIFY(!QFileInfo::exists(made));

        QCOMPARE(d.type("orvane remove 1").mid(1), QStringList{"removed: Why?"});
        QVERIFY(!QFileInfo::exists(old));
        QCOMPARE(d.type("orvane tracks 1").mid(2), QStringList{"1. Why? - orvane [--:--] [remote]"});
        QCOMPARE(d.type("orvane download 1").mid(1), QStringList{"downloading: Why?"});
        QVERIFY(d.waitFor("downloaded: " + QFileInfo(made).fileName()));
        QCOMPARE(fileText(made), QByteArray("fresh"));
        QVERIFY(!QFileInfo::exists(old));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("listing 500") << "listing";
        QTest::newRow("audio 500") << "audio";
        QTest::newRow("audio truncated") << "truncated";
    }

    void failures()
    {
        QFETCH(QString, what);
        TestAppDir dir;
        serveCatalogue(server, elsewhere);
        ConsoleDriver d;
        if (what == "listing") {
            server.setStatus("/audio", 500, "<a href='/audio/r1'>First</a>");
            d.type("orvane fetch");
            QVERIFY(d.waitFor("orvane fetch failed"));
            QCOMPARE(server.requestCount("/audio/r1"), 0);
            return;
        }
        const QString path = "/uploads/audio/r2/01 intro.mp3";
        if (what == "audio") {
            server.setStatus(sent(path), 500, "error page");
        } else {
            LoopbackHttpServer::Response response;
            response.body = QByteArray(50000, 'a');
            response.stall = LoopbackHttpServer::Stall::MidBody;
            response.stallAfterBytes = 1000;
            server.setResponse(sent(path), response);
            CatalogueRequestLimits limits;
            limits.audioStallMs = 1000;
            setCatalogueRequestLimits(limits);
        }
        d.type("orvane fetch");
        QVERIFY(d.waitFor("orvane ready: 4 tracks"));
        d.type("orvane download 2");
        QVERIFY(d.waitFor("download failed: " + server.url(path)));
        QVERIFY(!QFileInfo::exists(orvaneDownloadPath(AppSettings(), server.url(path))));
    }

    // A fetch started while an older one waits for its listing: only the
    // newer one reports, and the older one's late failure says nothing.
    void newerFetchWins()
    {
        TestAppDir dir;
        serveCatalogue(server, elsewhere);
        server.setStall("/audio", LoopbackHttpServer::Stall::BeforeResponse);
        ConsoleDriver d;
        d.type("orvane fetch");
        QVERIFY(server.waitForRequests(1));
        serveCatalogue(server, elsewhere);
        d.type("orvane fetch");
        QVERIFY(d.waitFor("orvane ready: 4 tracks"));
        // The older fetch is gone, and its stalled listing with it.
        QTRY_COMPARE_WITH_TIMEOUT(d.console().findChildren<CatalogueRefresh*>().size(), 1, 60000);
        QCOMPARE(d.lines().filter("orvane ready").size(), 1);
        QCOMPARE(d.lines().filter("orvane fetch failed").size(), 0);
    }

    // 20,000 release links, every 64th page missing: the console asks for a
    // few pages at a time, asks for each page once, and says how many it
    // could not fetch; no turn of its loop takes long, the hand-over of the
    // 19,688 tracks to the library included. Asking for them all at once
    // held the thread for seconds, and the pages queued behind the first
    // ones timed out unasked, without a word; handing the tracks over in
    // place held it for one long turn (2.6 s of processor time here).
    void longListing()
    {
        TestAppDir dir;
        const int releases = 20000;
        serveListing(server, releases, [](int r) { return r % 64 == 0; });
        ConsoleDriver d;
        // The fetch is timed from after the console's start-up.
        QVERIFY(d.waitFor("no library folders configured; return to gui mode and add one in settings"));
        ThreadTurnWatch turns;
        turns.start();
        QElapsedTimer clock;
        clock.start();
        d.type("orvane fetch");
        QVERIFY2(d.waitFor("try: orvane albums, orvane play 1, orvane download 1", 600000),
                 qPrintable(d.lines().mid(d.lines().size() - 5).join('\n')));
        turns.stop();
        const QStringList lines = d.lines();
        const int ready = int(lines.indexOf(QRegularExpression("orvane ready: \\d+ tracks")));
        QCOMPARE(lines.mid(ready, 3),
                 (QStringList{"orvane ready: 19688 tracks", "orvane: 312 releases could not be fetched",
                                       "try: orvane albums, orvane play 1, orvane download 1"}));
        QCOMPARE(releaseRequests(server), releases);
        const CatalogueRefresh* refresh = d.console().findChild<CatalogueRefresh*>();
        QVERIFY(refresh);
        QCOMPARE(refresh->peakInFlight(), CatalogueRefresh::maxInFlight);
        qInfo("console: %d links in %lld ms; longest turn of its loop %.1f ms of its processor time (%s); at most "
              "%d requests in flight",
              releases, clock.elapsed(), turns.longestMs(), qPrintable(turns.longestWhat()), refresh->peakInFlight());
        QVERIFY2(turns.longestMs() < maxTurnMs,
                 qPrintable(QStringLiteral("%1 ms, begun by %2").arg(turns.longestMs()).arg(turns.longestWhat())));
        QCOMPARE(d.type("orvane albums").size(), 1 + 19688);
    }

    // The first six pages never answer: they time out, and the other pages
    // are asked for only then, each with its own time-out. Sent all at once,
    // the others waited behind the six and timed out with them, unasked.
    void stalledPagesLeaveTheRest()
    {
        TestAppDir dir;
        CatalogueRequestLimits limits;
        limits.deadlineMs = 3000;
        setCatalogueRequestLimits(limits);
        serveListing(server, 20, [](int) { return false; });
        for (int r = 1; r <= 6; ++r)
            server.setStall("/audio/r" + QString::number(r), LoopbackHttpServer::Stall::BeforeResponse);
        ConsoleDriver d;
        d.type("orvane fetch");
        QVERIFY2(d.waitFor("try: orvane albums, orvane play 1, orvane download 1", 30000), qPrintable(d.lines().join('\n')));
        const QStringList lines = d.lines();
        const int ready = int(lines.indexOf(QRegularExpression("orvane ready: \\d+ tracks")));
        QCOMPARE(lines.mid(ready, 2),
                 (QStringList{"orvane ready: 14 tracks", "orvane: 6 releases could not be fetched"}));
        QCOMPARE(releaseRequests(server), 20);
    }

    // Twenty releases whose first pages trickle in a byte a second, or send
    // 200 MiB with or without a length. A trickling page is given up at its
    // deadline from the send (every byte restarted the old time-out, so the
    // fetch never ended, and six such pages held every place); a huge page
    // at the cap, having cost the host little more than the cap (all of
    // it crossed before, with the console's thread held for seconds). The
    // other pages are fetched and the console says how many were not.
    void badPages_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("bad");
        QTest::newRow("one page trickling") << "trickle" << 1;
        QTest::newRow("six pages trickling") << "trickle" << 6;
        QTest::newRow("200 MiB page with a length") << "length" << 1;
        QTest::newRow("200 MiB page chunked") << "chunked" << 1;
    }

    void badPages()
    {
        QFETCH(QString, shape);
        QFETCH(int, bad);
        TestAppDir dir;
        CatalogueRequestLimits limits;
        const bool trickle = shape == "trickle";
        if (trickle)
            limits.deadlineMs = 4000;
        setCatalogueRequestLimits(limits);
        const int releases = 20;
        serveListing(server, releases, [](int) { return false; });
        for (int r = 1; r <= bad; ++r) {
            LoopbackHttpServer::Response response;
            response.contentType = "text/html";
            if (trickle) {
                response.body = "<h1>slow</h1>" + QByteArray(100000, ' ');
                response.trickleMs = 1000;
            } else {
                response.generatedBytes = qint64(200) << 20;
                response.chunked = shape == "chunked";
            }
            server.setResponse("/audio/r" + QString::number(r), response);
        }
        ConsoleDriver d;
        QVERIFY(d.waitFor("no library folders configured; return to gui mode and add one in settings"));
        ThreadTurnWatch turns;
        turns.start();
        QElapsedTimer clock;
        clock.start();
        d.type("orvane fetch");
        QVERIFY2(d.waitFor("try: orvane albums, orvane play 1, orvane download 1", 60000),
                 qPrintable(d.lines().join('\n')));
        const qint64 elapsed = clock.elapsed();
        turns.stop();
        const QStringList lines = d.lines();
        const int ready = int(lines.indexOf(QRegularExpression("orvane ready: \\d+ tracks")));
        QCOMPARE(lines.mid(ready, 2),
                 (QStringList{QString("orvane ready: %1 tracks").arg(releases - bad),
                              catalogueMissingReleasesText(bad)}));
        QCOMPARE(releaseRequests(server), releases);
        QTRY_COMPARE_WITH_TIMEOUT(server.answersSending(), 0, 30000);
        qint64 sent = 0;
        for (int r = 1; r <= bad; ++r)
            sent += server.bytesSent("/audio/r" + QString::number(r));
        qInfo("%s: outcome after %lld ms, %d pages requested, %lld bytes sent by the bad pages, longest turn %.1f ms "
              "of processor time (%s)",
              QTest::currentDataTag(), elapsed, releaseRequests(server), sent, turns.longestMs(),
              qPrintable(turns.longestWhat()));
        if (trickle) {
            QVERIFY(elapsed >= limits.deadlineMs);
            QVERIFY(sent <= bad * 2 * limits.deadlineMs / 1000);
        } else {
            QVERIFY(sent < limits.pageBytes + (qint64(16) << 20));
        }
        QVERIFY2(turns.longestMs() < maxTurnMs,
                 qPrintable(QStringLiteral("%1 ms, begun by %2").arg(turns.longestMs()).arg(turns.longestWhat())));
        QCOMPARE(d.type("orvane albums").size(), 1 + releases - bad);
    }

    // A hostile release page (4 MiB of audio attributes, one track in the
    // end) is parsed away from the console's thread: no turn of its loop
    // takes more than a fraction of the parse's processor time, where
    // reading the page in place held the loop for the whole parse. Both are
    // the thread's own processor time, which a loaded machine does not
    // stretch.
    void hostilePageLeavesTheLoopRunning()
    {
        TestAppDir dir;
        QByteArray page = "<h1>Many</h1>";
        while (page.size() < (4 << 20))
            page += "src='a.mp3?";
        server.setBody("/audio", "<a href='/audio/r1'>Many</a>", "text/html");
        server.setBody("/audio/r1", page, "text/html");

        // What the parse costs here, warm (the first one pays for fresh
        // memory): reading the page in place would hold the loop that long.
        QCOMPARE(LowEndConsole::parseCatalogueAlbumPage(page, server.url("/audio/r1"), "Many", 1).size(), 1);
        const qint64 before = ThreadTurnWatch::threadCpuNs();
        LowEndConsole::parseCatalogueAlbumPage(page, server.url("/audio/r1"), "Many", 1);
        const double parseMs = (ThreadTurnWatch::threadCpuNs() - before) / 1e6;

        ConsoleDriver d;
        ThreadTurnWatch turns;
        d.type("orvane fetch");
        turns.start();
        QVERIFY(d.waitFor("orvane ready: 1 tracks", 60000));
        turns.stop();
        QCOMPARE(d.type("orvane albums").mid(1), QStringList{"1. Many - orvane (1) [remote]"});
        qInfo("longest turn %.1f ms of processor time; the parse takes %.1f ms", turns.longestMs(), parseMs);
        QVERIFY2(turns.longestMs() < parseMs / 3,
                 qPrintable(QStringLiteral("longest turn %1 ms; the parse takes %2 ms")
                                .arg(turns.longestMs())
                                .arg(parseMs)));
    }
};

QTEST_MAIN(TestConsoleCatalogue)
#include "test_console_catalogue.moc"
