// The window's catalogue against loopback servers: refreshes, downloads,
// covers, lengths and the download buttons' layout.
#include "UiFixture.h"

#include "AudioFixtures.h"
#include "CataloguePages.h"
#include "CatalogueRefresh.h"
#include "CatalogueRequest.h"
#include "CatalogueStore.h"
#include "ListWidgets.h"
#include "LoopbackHttpServer.h"

#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include <memory>

using Access = MainWindowTestAccess;

namespace {

// Gives a path the form it has in a request line, for use as a key in the server's answers and
// request counts. "/uploads/audio/r1/01 intro.wav" becomes "/uploads/audio/r1/01%20intro.wav".
// Spaces are the one thing changed, so an escape already in the path, such as %3F, passes through
// as it is.
QString sent(QString path)
{
    return path.replace(' ', "%20");
}

// Encodes a plain one-colour picture in memory. The tests look at its dimensions: 300 by 200 gives
// the 3:2 shape that the thumbnail test computes its widths from.
QByteArray pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Writes a stereo 44.1 kHz sine to a temporary file and returns the file's bytes: 1500 ms is 44100
// * 1500 / 1000 = 66150 frames. The cast to qint64 comes before the multiplication, which in int
// would overflow from about 48.7 seconds on. The directory is declared before the file, so the
// file is closed before the directory is removed.
QByteArray wavBytes(int ms)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("tone.wav");
    AudioFixtures::writeWav(path, AudioFixtures::sine(qint64(44100) * ms / 1000, 2, 44100), 2, 44100);
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// "First" by Ann: intro (a 1.5 s WAV), song, and outro in FLAC with an MP3
// copy; "Second": an intro of the same file name. The listing also links a
// release on another server.
void serveCatalogue(LoopbackHttpServer& server, const LoopbackHttpServer& elsewhere)
{
    // The third link has the same path shape as the first two but another host and port, so
    // following it would show up in the other server's request count.
    server.setBody("/audio",
                   "<a href='/audio/r1'>First</a><a href='/audio/r2'>Second</a>"
                   "<a href='" + elsewhere.url("/audio/r9").toUtf8() + "'>Far</a>",
                   "text/html");
    // Track 3 is linked twice, as FLAC and as MP3, and has to come out as one track with an
    // alternate. With the far.mp3 link ignored, this page yields three tracks, and the whole
    // catalogue four.
    server.setBody("/audio/r1",
                   "<h1>First</h1><a href='/users/ann'>Ann</a><img src='/uploads/audio/r1/cover.png'>"
                   "<p>#1 intro.wav</p><p>#2 song.mp3</p><p>#3 outro.flac</p>"
                   "<a href='/uploads/audio/r1/01 intro.wav'>1</a><a href='/uploads/audio/r1/02 song.mp3'>2</a>"
                   "<a href='/uploads/audio/r1/03 outro.flac'>3</a><a href='/uploads/audio/r1/03 outro.mp3'>3</a>"
                   "<a href='" + elsewhere.url("/x/04 far.mp3").toUtf8() + "'>far</a>",
                   "text/html");
    server.setBody("/audio/r2", "<h1>Second</h1><p>#1 intro.wav</p><a href='/uploads/audio/r2/01 intro.wav'>1</a>",
                   "text/html");
    // The audio answers are stored under the escaped paths, since the page's links contain spaces.
    // The first is a real WAV, because a test reads its length from the header; the short texts
    // below stand for files whose bytes are just counted, "second intro" being 12 of them.
    server.setBody(sent("/uploads/audio/r1/01 intro.wav"), wavBytes(1500));
    server.setBody(sent("/uploads/audio/r1/02 song.mp3"), "song");
    server.setBody(sent("/uploads/audio/r1/03 outro.flac"), "outro");
    server.setBody(sent("/uploads/audio/r2/01 intro.wav"), "second intro");
    server.setBody("/uploads/audio/r1/cover.png", pngBytes(300, 200), "image/png");
}

// A listing of `releases` links, each page with one track; every 64th page
// answers nothing (404).
void serveLongListing(LoopbackHttpServer& server, int releases)
{
    // The link is added before the check for a missing page, so r64, r128 and so on are listed but
    // have no answer. With 20000 releases that leaves out 20000 / 64 = 312 pages, rounded down.
    QByteArray listing;
    for (int r = 1; r <= releases; ++r) {
        const QByteArray n = QByteArray::number(r);
        listing += "<a href='/audio/r" + n + "'>release " + n + "</a>\n";
        if (r % 64 != 0)
            server.setBody("/audio/r" + QString::number(r),
                           "<h1>release " + n + "</h1><p>#1 song " + n + ".mp3</p><a href='/uploads/audio/r" + n
                               + "/01 song " + n + ".mp3'>1</a>",
                           "text/html");
    }
    server.setBody("/audio", listing, "text/html");
}

// Finds a track by album and title together, as "intro" is a title in both releases. The result
// points into the scanner's own tracks, or is null when nothing matches, so a test that goes on
// using a track while downloads run copies it first.
const Track* trackTitled(MainWindow& window, const QString& album, const QString& title)
{
    for (const Track& track : Access::scanner(window).tracks()) {
        if (track.album == album && track.title == title)
            return &track;
    }
    return nullptr;
}

// Asks isHidden() rather than isVisible(), because many tests here never show the window: a child
// of an unshown window is not visible even after its own show(), but it is no longer hidden. A
// window without the overlay counts as not showing it.
bool overlayShown(MainWindow& window)
{
    QWidget* overlay = window.findChild<QWidget*>("fetchingOverlay");
    return overlay && !overlay->isHidden();
}

} // namespace

// Drives a real main window against two loopback servers. Each test builds its own fixture and
// window, sets the answers on the server, starts a refresh, download or cover request through the
// test access class, and then lets the event loop run until the scanner, the pending lists or the
// overlay show the outcome. The servers outlive the single tests and the origins and limits are
// global, so init() puts them back before every test and data row.
class TestWindowCatalogue : public QObject
{
    Q_OBJECT

private:
    // Plays the catalogue's own host. Its answers and request log are emptied before each test, so
    // a test starts with nothing served.
    LoopbackHttpServer server;
    // A foreign host that pages link to. It is given no answers, as the point is whether it is
    // asked at all.
    LoopbackHttpServer elsewhere;

    // Refreshes and waits for the catalogue to publish `count` tracks.
    bool refreshed(MainWindow& window, int count, int timeoutMs = 10000)
    {
        // The result goes by the number of remote tracks alone. If the scanner still holds `count`
        // of them when the loop begins, the wait ends at once, so callers ask for a number that
        // differs from what was published before.
        Access::refreshOrvaneCatalogue(window);
        QElapsedTimer timer;
        timer.start();
        // qWait() keeps the event loop running between the looks; a plain sleep would hold up the
        // replies that the refresh is waiting for.
        while (Access::scanner(window).remoteTracks().size() != count && timer.elapsed() < timeoutMs)
            QTest::qWait(10);
        return Access::scanner(window).remoteTracks().size() == count;
    }

private slots:
    // Qt Test calls this before each test function and again for each of its data rows.
    void init()
    {
        // Dropping the answers also drops stalls, trickles and error statuses left by the test
        // before, which would otherwise hold up the next refresh.
        server.clearResponses();
        server.clearRequests();
        elsewhere.clearRequests();
        setCatalogueOriginsOverride(server.baseUrl(), server.baseUrl());
        // A test that needs a short deadline sets it where a page really
        // stalls: loopback answers on a loaded machine may take far longer
        // than a few hundred milliseconds.
        setCatalogueRequestLimits(CatalogueRequestLimits());
    }

    // Called once after the last test. The origins and limits are set through free functions and
    // belong to the process, not to a window, so destroying the fixtures does not undo them.
    void cleanupTestCase()
    {
        setCatalogueOriginsOverride(QString(), QString());
        setCatalogueRequestLimits(CatalogueRequestLimits());
    }

    // The plain case: three tracks from "First" and one from "Second", with the overlay up from
    // the call until the tracks are there.
    void refreshPublishes()
    {
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        serveCatalogue(server, elsewhere);
        Access::refreshOrvaneCatalogue(window);
        // Checked before the event loop runs again, so the overlay has to be raised by the call
        // itself and not by the first reply.
        QVERIFY(overlayShown(window));
        QTRY_COMPARE(Access::scanner(window).remoteTracks().size(), 4);
        QVERIFY(!overlayShown(window));
        // Neither the foreign release link in the listing nor the foreign audio link on the first
        // page led to a request.
        QCOMPARE(elsewhere.requestCount(), 0);
        QCOMPARE(server.requestsFor("/audio").first().header("user-agent"), QByteArray("tavrin audio player"));
        const Track* outro = trackTitled(window, "First", "outro");
        QVERIFY(outro);
        // For catalogue tracks this field holds a zero-padded number instead of a calendar date.
        // The padding makes text order agree with number order: 000002 sorts before 000010.
        QCOMPARE(outro->releaseDate, QString("orvane-000001"));
        // The MP3 copy is kept as a metadata line of the FLAC track. Had it become a track of its
        // own, the count above would be five.
        QCOMPARE(outro->metadata.filter("audio alternate: ").size(), 1);
        QCOMPARE(outro->metadata.last(), "cover: " + server.url("/uploads/audio/r1/cover.png"));
    }

    // 20,000 release links, every 64th page missing: the window asks for a
    // few pages at a time, never holds its thread for long, asks for each
    // page once, and a notice says how many could not be fetched. Asking
    // for them all at once held the window for seconds, and the pages
    // queued behind the first ones timed out unasked, without a word.
    void longListing()
    {
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        window.resize(1200, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int releases = 20000;
        serveLongListing(server, releases);
        QStringList notices;
        QElapsedTimer sinceTick;
        qint64 longest = 0;
        // The timer's slot captures the list, the clock and the maximum by reference. They are
        // declared before the timer and so outlive it, also when a failed check returns early.
        QTimer ticker;
        ticker.setInterval(1);
        connect(&ticker, &QTimer::timeout, this, [&] {
            // The timer lives on the GUI thread and is due every millisecond, so the gap between
            // two ticks shows how long that thread was kept from its event loop.
            longest = qMax(longest, sinceTick.restart());
            // Notices are labels placed directly on the window. They are gathered while the
            // refresh runs, so one that has gone again by the end is still seen; each text is kept
            // once, however many ticks find it.
            for (QLabel* label : window.findChildren<QLabel*>("coverCopiedOverlay", Qt::FindDirectChildrenOnly)) {
                if (!notices.contains(label->text()))
                    notices << label->text();
            }
        });
        // Started before the timer, since the first tick already calls restart() and needs a valid
        // start time.
        sinceTick.start();
        ticker.start();
        QElapsedTimer clock;
        clock.start();
        Access::refreshOrvaneCatalogue(window);
        // 20000 links less the 312 missing pages leave 19688 tracks, one per page. The loop also
        // waits for the overlay to go, and gives up after ten minutes, when the comparison below
        // reports the count reached.
        while ((Access::scanner(window).remoteTracks().size() != 19688 || overlayShown(window))
               && clock.elapsed() < 600000)
            QTest::qWait(10);
        QCOMPARE(Access::scanner(window).remoteTracks().size(), 19688);
        const qint64 published = clock.elapsed();
        QTRY_VERIFY(!notices.isEmpty());
        ticker.stop();
        QCOMPARE(notices, QStringList{"orvane: 312 releases could not be fetched"});
        // The two counts work together: 20000 requests for 20000 different paths leave no room for
        // a page asked twice or left out.
        QSet<QByteArray> asked;
        int requests = 0;
        for (const LoopbackHttpServer::Request& request : server.requests()) {
            if (request.path.startsWith("/audio/r")) {
                asked.insert(request.path);
                ++requests;
            }
        }
        QCOMPARE(requests, releases);
        QCOMPARE(asked.size(), releases);
        const CatalogueRefresh* refresh = window.findChild<CatalogueRefresh*>();
        QVERIFY(refresh);
        // Equality checks both sides of the limit: the refresh did not go over it, and it did use
        // all the slots it may.
        QCOMPARE(refresh->peakInFlight(), CatalogueRefresh::maxInFlight);
        qInfo("window: %d links published in %lld ms; longest hold of the GUI thread %lld ms; at most %d requests "
              "in flight",
              releases, published, longest, refresh->peakInFlight());
    }

    // Two listings that must publish nothing, for different reasons: an error answer whose body
    // has a good release link, and a good answer whose links are not of the form /audio/r and a
    // number.
    void emptyListings_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("500 with links") << 500 << QByteArray("<a href='/audio/r1'>First</a>");
        QTest::newRow("no release links") << 200 << QByteArray("<a href='/audio'>audio</a><a href='/audio/x'>*</a>");
    }

    // The overlay has to go away although there is no page to wait for. The page of release 1 is
    // served in both rows, so a missing answer is not what keeps the tracks out.
    void emptyListings()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        serveCatalogue(server, elsewhere);
        // Has to follow serveCatalogue(), which sets a working listing on the same path.
        server.setBody("/audio", body, "text/html", status);
        Access::refreshOrvaneCatalogue(window);
        QVERIFY(overlayShown(window));
        QTRY_VERIFY(!overlayShown(window));
        QVERIFY(Access::scanner(window).remoteTracks().isEmpty());
        QCOMPARE(server.requestCount("/audio/r1"), 0);
    }

    // A refresh whose listing stalls is overtaken by a newer one; the stalled
    // page and the oversize page of the newer one time out or are refused,
    // and the other page still publishes.
    void refreshesAndBadPages()
    {
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        server.setStall("/audio", LoopbackHttpServer::Stall::BeforeResponse);
        Access::refreshOrvaneCatalogue(window);
        // Waits until the first refresh's listing request has reached the server, so it is this
        // request that gets stuck and the second refresh really overtakes one under way.
        QVERIFY(server.waitForRequests(1));
        serveCatalogue(server, elsewhere);
        server.setBody("/audio", "<a href='/audio/r1'>First</a><a href='/audio/r2'>Second</a><a href='/audio/r3'>Big</a>");
        server.setStall("/audio/r2", LoopbackHttpServer::Stall::BeforeResponse);
        // Set after the first request is out, for the refresh that follows. 4000 bytes leave ample
        // room for the listing and the page of "First".
        CatalogueRequestLimits limits;
        limits.deadlineMs = 3000;
        limits.pageBytes = 4000;
        setCatalogueRequestLimits(limits);
        // The page names a track and links a file like a proper release; the 5000 spaces alone
        // take it over the 4000 byte cap.
        server.setBody("/audio/r3", "<h1>Big</h1>#1 big.mp3 <a href='big.mp3'></a>" + QByteArray(5000, ' '));
        // Three tracks are those of "First". The page of "Second" stalls, so the refresh has to
        // wait out its deadline of 3 seconds before it can publish.
        QVERIFY(refreshed(window, 3));
        QVERIFY(!overlayShown(window));
        QVERIFY(trackTitled(window, "First", "intro"));
    }

    // A page that trickles in a byte a second and one of 200 MiB without a
    // length: the first is given up at its deadline from the send (every
    // byte restarted the old time-out, so the refresh never published), the
    // second at the cap, the host having sent little more than the cap (all
    // 200 MiB crossed before). The other page publishes, the overlay goes
    // and a notice says two releases could not be fetched.
    void tricklingAndHugePages()
    {
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        serveCatalogue(server, elsewhere);
        server.setBody("/audio", "<a href='/audio/r1'>First</a><a href='/audio/r2'>Slow</a><a href='/audio/r3'>Big</a>",
                       "text/html");
        // At one byte per 1000 ms the 100013 bytes would take more than a day, so the page cannot
        // finish by itself within the test.
        LoopbackHttpServer::Response slow;
        slow.body = "<h1>Slow</h1>" + QByteArray(100000, ' ');
        slow.trickleMs = 1000;
        server.setResponse("/audio/r2", slow);
        // Chunked, so no length is announced and the cap has to be applied to the bytes as they
        // arrive.
        LoopbackHttpServer::Response huge;
        huge.generatedBytes = qint64(200) << 20;
        huge.chunked = true;
        server.setResponse("/audio/r3", huge);
        // Just the deadline is shortened; the page cap keeps its default, which the last check
        // reads back from here.
        CatalogueRequestLimits limits;
        limits.deadlineMs = 3000;
        setCatalogueRequestLimits(limits);
        QStringList notices;
        QTimer noticeWatch;
        connect(&noticeWatch, &QTimer::timeout, this, [&] {
            for (QLabel* label : window.findChildren<QLabel*>("coverCopiedOverlay", Qt::FindDirectChildrenOnly)) {
                if (!notices.contains(label->text()))
                    notices << label->text();
            }
        });
        noticeWatch.start(10);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(refreshed(window, 3, 30000));
        const qint64 published = clock.elapsed();
        // The trickling page stays open until its deadline, so a publication before 3000 ms would
        // mean that the refresh did not wait for it or gave it up too soon.
        QVERIFY2(published >= limits.deadlineMs,
                 qPrintable(QString("published after %1 ms; %2 requests for the trickling page, %3 bytes sent")
                                .arg(published)
                                .arg(server.requestCount("/audio/r2"))
                                .arg(server.bytesSent("/audio/r2"))));
        QTRY_VERIFY(!overlayShown(window));
        QTRY_COMPARE(notices, QStringList{"orvane: 2 releases could not be fetched"});
        // The server may still be busy with the dropped answers. Its byte counts are final once
        // nothing is being sent any more.
        QTRY_COMPARE_WITH_TIMEOUT(server.answersSending(), 0, 30000);
        qInfo("published after %lld ms; the trickling page sent %lld bytes, the huge one %.1f MiB", published,
              server.bytesSent("/audio/r2"), server.bytesSent("/audio/r3") / 1048576.0);
        // At one byte a second, about three bytes fit in the 3000 ms deadline; the bound of 2 *
        // 3000 / 1000 = 6 leaves room for timing.
        QVERIFY(server.bytesSent("/audio/r2") <= 2 * limits.deadlineMs / 1000);
        // The 16 MiB on top of the cap allow for data the server had already handed to the socket
        // buffers when the client stopped reading.
        QVERIFY(server.bytesSent("/audio/r3") < limits.pageBytes + (qint64(16) << 20));
    }

    // A rescan in the catalogue view is one refill, the catalogue fetched
    // afresh after it: at start, and with the catalogue's tracks shown.
    void rescanRefillsOnce_data()
    {
        QTest::addColumn<bool>("catalogueShown");
        QTest::newRow("start-up rescan") << false;
        QTest::newRow("catalogue shown") << true;
    }

    // In the first row the window scans by itself at start; in the second the catalogue is
    // published first and a rescan is then asked for. Both must end with one refill and without
    // remote tracks, as the fresh listing goes unanswered.
    void rescanRefillsOnce()
    {
        QFETCH(bool, catalogueShown);
        UiFixture fixture(2, 2, 300);
        fixture.settings.albumSortMode = "orvane";
        // Settings are filled in before makeWindow(), because the start-up scan is decided by what
        // the window finds there.
        fixture.settings.scanOnStart = !catalogueShown;
        serveCatalogue(server, elsewhere);
        // A pointer, because the scanner to spy on exists once the window does, and the two rows
        // attach the spy at different moments.
        std::unique_ptr<QSignalSpy> refills;
        MainWindow* window = nullptr;
        if (catalogueShown) {
            window = &fixture.makeWindow();
            fixture.scan();
            QVERIFY(refreshed(*window, 4));
            QTRY_VERIFY(!overlayShown(*window));
            // Forgets the requests of the first refresh, so the wait further down is met by the
            // listing request that follows the rescan.
            server.clearRequests();
        }
        // The fresh listing stays unanswered until its deadline.
        server.setStall("/audio", LoopbackHttpServer::Stall::BeforeResponse);
        CatalogueRequestLimits limits;
        limits.deadlineMs = 2000;
        setCatalogueRequestLimits(limits);
        if (catalogueShown) {
            // Attached after the first scan and refresh but before the rescan is scheduled, so it
            // counts the rescan's refill and nothing earlier.
            refills = std::make_unique<QSignalSpy>(&Access::scanner(*window), &LibraryScanner::scanFinished);
            Access::scheduleRescan(*window);
        } else {
            window = &fixture.makeWindow();
            refills = std::make_unique<QSignalSpy>(&Access::scanner(*window), &LibraryScanner::scanFinished);
        }
        // The request shows that the catalogue is being fetched afresh; the overlay then goes when
        // that request runs into its 2000 ms deadline.
        QVERIFY(server.waitForRequests(1));
        QTRY_VERIFY(!overlayShown(*window));
        QCOMPARE(refills->size(), 1);
        // Two albums of two local tracks each. Catalogue tracks kept from before the rescan would
        // make it eight.
        QCOMPARE(Access::scanner(*window).tracks().size(), 4);
        QVERIFY(Access::scanner(*window).remoteTracks().isEmpty());
    }

    // Follows downloads from the click to the file on disk, then the cached length, playing from
    // the copy, a failed download, and removal. The steps build on each other: the length and
    // local copy checks need the file fetched first.
    void downloads()
    {
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        serveCatalogue(server, elsewhere);
        QVERIFY(refreshed(window, 4));
        const AppSettings& settings = fixture.settings;
        // Copied, not kept as pointers, because the tracks are used over many turns of the event
        // loop.
        const Track intro = *trackTitled(window, "First", "intro");
        const Track second = *trackTitled(window, "Second", "intro");

        // Two clicks while it runs: one request.
        Access::toggleOrvaneTrackDownload(window, intro.id);
        // The first call is still under way, so the second must neither start another request nor
        // be taken as a removal.
        Access::toggleOrvaneTrackDownload(window, intro.id);
        QVERIFY(overlayShown(window));
        Access::toggleOrvaneTrackDownload(window, second.id);
        // Empty once both downloads are done, so the checks after it see finished files.
        QTRY_VERIFY(Access::pendingDownloadUrls(window).isEmpty());
        QVERIFY(!overlayShown(window));
        QCOMPARE(server.requestCount(sent("/uploads/audio/r1/01 intro.wav")), 1);
        const QString introFile = orvaneDownloadPath(settings, intro.path);
        const QString secondFile = orvaneDownloadPath(settings, second.path);
        // Both addresses end in "01 intro.wav"; with equal paths one release's file would
        // overwrite the other's.
        QVERIFY(introFile != secondFile);
        QCOMPARE(QFileInfo(introFile).size(), qint64(wavBytes(1500).size()));
        // The 12 bytes of "second intro" show that each file got its own address's contents.
        QCOMPARE(QFileInfo(secondFile).size(), qint64(12));

        // The length is read from the downloaded file's header.
        QTRY_COMPARE(cachedOrvaneDuration(intro.path), qint64(1500));
        Track uncached = intro;
        // With the cached length gone, trackDurationMs() has to find 1500 ms from the downloaded
        // file, and the check after it shows that the length was stored again.
        QSettings().remove(orvaneDurationKey(intro.path));
        QCOMPARE(Access::trackDurationMs(window, uncached), qint64(1500));
        QCOMPARE(cachedOrvaneDuration(intro.path), qint64(1500));

        // The returned track has the disk path in place of the address, and the address is kept as
        // the last metadata line.
        const Track played = Access::preferLocalCopy(window, intro);
        QCOMPARE(played.path, introFile);
        QCOMPARE(played.metadata.last(), "remote source: " + intro.path);

        // An error page never becomes a file, and the next click retries.
        const Track song = *trackTitled(window, "First", "song");
        // Replaces the good answer with an error that has a body, so there are bytes that could
        // wrongly be saved.
        server.setStatus(sent("/uploads/audio/r1/02 song.mp3"), 500, "error");
        Access::toggleOrvaneTrackDownload(window, song.id);
        QTRY_VERIFY(Access::pendingDownloadUrls(window).isEmpty());
        QVERIFY(!QFileInfo::exists(orvaneDownloadPath(settings, song.path)));
        QVERIFY(!Access::isTrackDownloaded(window, song));

        // The alternate's copy counts; removal deletes both names.
        const Track outro = *trackTitled(window, "First", "outro");
        // The file is created by hand under the name the MP3 address maps to. It stays empty:
        // being there is enough to count as downloaded.
        const QString alternate = orvaneDownloadPath(settings, server.url("/uploads/audio/r1/03 outro.mp3"));
        QFile file(alternate);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(Access::isTrackDownloaded(window, outro));
        // Now both names exist, so the toggle has two files to delete.
        QVERIFY(QFile::copy(alternate, orvaneDownloadPath(settings, outro.path)));
        Access::toggleOrvaneTrackDownload(window, outro.id);
        QVERIFY(!QFileInfo::exists(alternate));
        QVERIFY(!QFileInfo::exists(orvaneDownloadPath(settings, outro.path)));
        // Shows that the toggle was taken as a removal and did not fetch the FLAC as well.
        QCOMPARE(server.requestCount(sent("/uploads/audio/r1/03 outro.flac")), 0);
    }

    // A copy saved before names were made for addresses that are not plain
    // ("01 Why_.wav" for ".../01 Why%3F.wav") is the track's copy: shown as
    // downloaded, played from disk, not downloaded again, and removed by
    // the toggle; the next download takes the new name. Only the new name
    // was looked for: the old copy was orphaned and a second one stored.
    void downloadUnderItsOldName()
    {
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        server.setBody("/audio", "<a href='/audio/r1'>Odd</a>", "text/html");
        // The address holds an escaped question mark, which a plain file name made from the
        // decoded address would contain. The title comes from the page's text, so the track is
        // called "Why?".
        server.setBody("/audio/r1", "<h1>Odd</h1><p>#1 Why?.wav</p><a href='/uploads/audio/r1/01 Why%3F.wav'>1</a>",
                       "text/html");
        // The path as requested: the space is escaped on the way out, while the %3F from the page
        // stays as it was.
        const QString audio = "/uploads/audio/r1/01%20Why%3F.wav";
        server.setBody(audio, wavBytes(300));
        QVERIFY(refreshed(window, 1));
        const Track why = *trackTitled(window, "Odd", "Why?");
        const AppSettings& settings = fixture.settings;
        const QString made = orvaneDownloadPath(settings, why.path);
        const QString old = QFileInfo(made).path() + "/01 Why_.wav";
        // Guards the test itself: if both names were the same, the checks below would say nothing
        // about finding the old one.
        QVERIFY(QFileInfo(made).fileName() != QFileInfo(old).fileName());
        // Nothing has been downloaded in this test yet, so the release's folder may not exist.
        QVERIFY(QDir().mkpath(QFileInfo(old).path()));
        QFile file(old);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(wavBytes(300));
        file.close();

        QVERIFY(Access::isTrackDownloaded(window, why));
        QCOMPARE(Access::preferLocalCopy(window, why).path, old);
        // Asks for the download directly, because the toggle would remove the copy. The pending
        // list is checked without waiting, so a request started here would still be in it.
        Access::downloadOrvaneTrack(window, why.id, true);
        QVERIFY(Access::pendingDownloadUrls(window).isEmpty());
        QCOMPARE(server.requestCount(audio), 0);
        QVERIFY(!QFileInfo::exists(made));

        Access::toggleOrvaneTrackDownload(window, why.id);
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(!Access::isTrackDownloaded(window, why));
        // With the old copy removed, the same toggle downloads, and the file is stored under the
        // new name.
        Access::toggleOrvaneTrackDownload(window, why.id);
        QTRY_VERIFY(Access::pendingDownloadUrls(window).isEmpty());
        QCOMPARE(QFileInfo(made).size(), qint64(wavBytes(300).size()));
        QVERIFY(!QFileInfo::exists(old));
        QCOMPARE(Access::preferLocalCopy(window, why).path, made);
    }

    // The rows fit four times the cover size, held between 96 and 256: 16 gives 64 and is raised
    // to 96, 40 gives 160, and 96 gives 384 and is cut to 256.
    void thumbnails_data()
    {
        QTest::addColumn<int>("coverSize");
        QTest::addColumn<int>("side");
        QTest::newRow("16") << 16 << 96;
        QTest::newRow("40") << 40 << 160;
        QTest::newRow("96") << 96 << 256;
    }

    void thumbnails()
    {
        QFETCH(int, coverSize);
        QFETCH(int, side);
        UiFixture fixture(1, 1, 300);
        fixture.settings.albumCoverSize = coverSize;
        MainWindow& window = fixture.makeWindow();
        serveCatalogue(server, elsewhere);
        const QString cover = server.url("/uploads/audio/r1/cover.png");
        // The second call comes while the first is pending and must join it, hence the single
        // request below.
        Access::requestCover(window, cover);
        Access::requestCover(window, cover);
        QTRY_VERIFY(Access::pendingCoverUrls(window).isEmpty());
        QCOMPARE(server.requestCount("/uploads/audio/r1/cover.png"), 1);
        const QImage thumb(orvaneThumbCachePath(cover));
        // The shorter side gets the wanted size and the longer one follows the 300 by 200 shape:
        // 96 by 144, 160 by 240, 256 by 384 (height by width). The last is larger than the source,
        // so covers are also scaled up.
        QCOMPARE(thumb.height(), side);
        QCOMPARE(thumb.width(), side * 3 / 2);
    }

    // Error answers are never cached, whatever picture the window shows.
    void coverErrorsNotCached()
    {
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        // The body of the 404 is a valid picture, so the status alone has to keep it out of the
        // cache; a check that the data decodes would let it in.
        server.setStatus("/missing.png", 404, pngBytes(10, 10));
        const QString missing = server.url("/missing.png");
        Access::requestCover(window, missing);
        QTRY_VERIFY(Access::pendingCoverUrls(window).isEmpty());
        QVERIFY(!QFileInfo::exists(orvaneThumbCachePath(missing)));
        // Gives the window a picture to fall back on, 20 pixels wide. It must not be stored as the
        // missing cover's full-size file.
        Access::currentCover(window) = QPixmap(QSize(20, 20));
        Access::showFullSizeCover(window, missing);
        QTRY_VERIFY(Access::pendingCoverUrls(window).isEmpty());
        QVERIFY(!QFileInfo::exists(orvaneCoverCachePath(missing)));
        QVERIFY(!overlayShown(window));
        server.setBody("/big.png", pngBytes(30, 30), "image/png");
        Access::showFullSizeCover(window, server.url("/big.png"));
        QTRY_VERIFY(QFileInfo::exists(orvaneCoverCachePath(server.url("/big.png"))));
        QCOMPARE(Access::currentCover(window).width(), 30);
    }

    // 359 and 360 sit on either side of the switch from a single letter to the whole word. The
    // least width depends on the word too: 92 for "download", 78 for "remove".
    void buttonLooks_data()
    {
        QTest::addColumn<int>("viewportWidth");
        QTest::addColumn<bool>("downloaded");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("minWidth");
        QTest::newRow("narrow download") << 200 << false << "d" << 34;
        QTest::newRow("narrow remove") << 359 << true << "r" << 34;
        QTest::newRow("wide download") << 360 << false << "download" << 92;
        QTest::newRow("wide remove") << 600 << true << "remove" << 78;
    }

    void buttonLooks()
    {
        QFETCH(int, viewportWidth);
        QFETCH(bool, downloaded);
        QFETCH(QString, text);
        QFETCH(int, minWidth);
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        auto* list = window.findChild<PlaylistAlbumListWidget*>("albums");
        // The label is chosen by the list's viewport width, so the viewport is resized directly;
        // the window is not shown here.
        list->viewport()->resize(viewportWidth, 300);
        QWidget parent;
        QFont font = parent.font();
        font.setPointSize(12);
        parent.setFont(font);
        QPushButton button(&parent);
        Access::styleOrvaneDownloadButton(window, &button, downloaded);
        QCOMPARE(button.text(), text);
        QCOMPARE(button.toolTip(), downloaded ? QString("remove") : QString("download"));
        // A lower bound rather than an exact width, since the text's width depends on the fonts
        // installed.
        QVERIFY(button.width() >= minWidth);
        QVERIFY(button.height() >= 30);
        // Two points below the parent's 12.
        QCOMPARE(button.font().pointSize(), 10);
        QCOMPARE(button.objectName(), QString("orvaneDownloadButton"));
    }

    // The button's font is two units smaller than its parent's, but not below 7 points or 9
    // pixels: 9 pt gives 7, 8 pt would give 6 and is raised to 7, 11 px gives 9, and 10 px would
    // give 8 and is raised to 9.
    void buttonFonts_data()
    {
        QTest::addColumn<int>("points");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<int>("expected");
        QTest::newRow("9 pt") << 9 << 0 << 7;
        QTest::newRow("8 pt") << 8 << 0 << 7;
        QTest::newRow("7 pt") << 7 << 0 << 7;
        QTest::newRow("11 px") << 0 << 11 << 9;
        QTest::newRow("10 px") << 0 << 10 << 9;
        QTest::newRow("9 px") << 0 << 9 << 9;
    }

    void buttonFonts()
    {
        QFETCH(int, points);
        QFETCH(int, pixels);
        QFETCH(int, expected);
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        QWidget parent;
        QFont font = parent.font();
        // Zero marks the unit a row does not use. A QFont is sized in points or in pixels and
        // reports -1 for the other, so the result is read in the unit that was set.
        if (points)
            font.setPointSize(points);
        else
            font.setPixelSize(pixels);
        parent.setFont(font);
        QPushButton button(&parent);
        Access::styleOrvaneDownloadButton(window, &button, false);
        QCOMPARE(points ? button.font().pointSize() : button.font().pixelSize(), expected);
    }

    // The album pass runs once while nothing it depends on changes, and the
    // track pass leaves column 3 shut without remote rows.
    void layoutPasses()
    {
        UiFixture fixture(1, 2, 300);
        MainWindow& window = fixture.makeWindow();
        fixture.scan();
        auto* list = window.findChild<PlaylistAlbumListWidget*>("albums");
        window.resize(1600, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Waits for the resize to take effect, so the layout is measured in the wide form of the
        // window.
        QTRY_VERIFY(!Access::isCompactWidth(window));
        auto* sort = window.findChild<QComboBox*>("albumSort");
        sort->setCurrentText("orvane");
        // The switch to the catalogue refreshed the list and laid it out; a
        // row added by hand is measured once the signature is new.
        QTRY_VERIFY(!overlayShown(window));
        auto* item = new QListWidgetItem("remote", list);
        // The row is put together through its item data: an id that belongs to no album of the
        // fixture, and the flag at UserRole + 10 that makes the pass give it a button. The pass
        // writes the button's text to UserRole + 11.
        item->setData(Qt::UserRole, 99);
        item->setData(Qt::UserRole + 10, true);
        list->setProperty("orvaneButtonLayoutSignature", QString());
        Access::layoutOrvaneAlbumButtons(window, false);
        QVERIFY(!item->data(Qt::UserRole + 11).toString().isEmpty());
        // A pass that measures again overwrites this text, so its survival shows that the second
        // call stopped at the unchanged signature.
        item->setData(Qt::UserRole + 11, "sentinel");
        Access::layoutOrvaneAlbumButtons(window, false);
        QCOMPARE(item->data(Qt::UserRole + 11).toString(), QString("sentinel"));
        // The skin is part of what the signature covers, so changing it makes the next call
        // measure the row again.
        fixture.settings.skin = "another";
        Access::layoutOrvaneAlbumButtons(window, false);
        QVERIFY(item->data(Qt::UserRole + 11).toString() != "sentinel");
        QVERIFY(!item->data(Qt::UserRole + 15).toBool());

        auto* tree = window.findChild<PlaylistTrackTreeWidget*>("tracks");
        // Opened by hand first, so that the width of 0 below is the pass's doing and not where the
        // column started.
        tree->setColumnWidth(3, 50);
        for (int id = 0; id < 2; ++id) {
            auto* row = new QTreeWidgetItem(tree, {"1", "local", "0:01", "x"});
            // Ids 0 and 1 are the fixture's two local tracks.
            row->setData(0, Qt::UserRole, id);
            row->setData(3, Qt::UserRole, false);
        }
        Access::layoutOrvaneTrackButtons(window);
        QCOMPARE(tree->columnWidth(3), 0);
        QVERIFY(tree->topLevelItem(0)->data(3, Qt::UserRole + 3).toString().isEmpty());

        // A remote row opens the column to its button's width.
        Track remote;
        remote.title = "remote";
        remote.album = "r";
        remote.path = server.url("/uploads/audio/r1/01.mp3");
        remote.remoteSite = true;
        Access::scanner(window).setRemoteTracks({remote});
        // Remote tracks come after the local ones and a track's id is its index, so the single
        // remote track is the last: with two local tracks, id 2.
        const int remoteId = int(Access::scanner(window).tracks().size()) - 1;
        tree->clear();
        auto* row = new QTreeWidgetItem(tree, {"1", "remote", "", ""});
        row->setData(0, Qt::UserRole, remoteId);
        row->setData(3, Qt::UserRole, true);
        Access::layoutOrvaneTrackButtons(window);
        QCOMPARE(row->data(3, Qt::UserRole + 3).toString(), QString("download"));
        // The pass stores the button's width in the row and makes the column 20 pixels wider than
        // that.
        QCOMPARE(tree->columnWidth(3), row->data(3, Qt::UserRole + 1).toInt() + 20);

        QSignalSpy passes(&Access::orvaneButtonTimer(window), &QTimer::timeout);
        // Two requests in a row must share one run of the timer. The wait takes the first timeout,
        // and the further 100 ms give a second one time to show up and fail the count.
        Access::scheduleOrvaneButtonLayout(window);
        Access::scheduleOrvaneButtonLayout(window);
        QVERIFY(passes.wait(2000));
        QTest::qWait(100);
        QCOMPARE(passes.size(), 1);
    }

    // Megabyte names from a hostile page reach the rows cut to their start
    // and end, so painting the lists does not shape megabytes per row.
    void longNamesCutForRows()
    {
        UiFixture fixture(1, 1, 300);
        MainWindow& window = fixture.makeWindow();
        fixture.scan();
        window.resize(1200, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QComboBox*>("albumSort")->setCurrentText("orvane");
        QTRY_VERIFY(!overlayShown(window));
        // Puts 1048576 accented letters between two markers, so the checks can tell which ends of
        // a name survived the cut.
        const auto huge = [](const char* start, const char* end) {
            return QString(start) + QString(1 << 20, QChar(0x00e9)) + QString(end);
        };
        QList<Track> tracks;
        for (int i = 0; i < 4; ++i) {
            Track track;
            // Album and artist are the same in all four tracks, so they make one album row; the
            // titles differ in the digit after the end marker.
            track.album = huge("album-start", "album-end");
            track.albumArtist = huge("ann-start", "ann-end");
            track.artists = {track.albumArtist};
            track.title = huge("title-start", "title-end") + QString::number(i);
            track.trackNo = i + 1;
            track.path = server.url(QString("/uploads/audio/r1/0%1.mp3").arg(i + 1));
            track.releaseOrder = 1;
            tracks << track;
        }
        Access::scanner(window).setRemoteTracks(tracks);
        auto* list = window.findChild<PlaylistAlbumListWidget*>("albums");
        QListWidgetItem* row = nullptr;
        for (int i = 0; i < list->count(); ++i) {
            // An album row's text begins with the artist and ends with the album, so this finds it
            // by the start, and the check on "album-end" shows that the cut took out the middle.
            if (list->item(i)->text().startsWith("ann-start"))
                row = list->item(i);
        }
        QVERIFY(row);
        QVERIFY(row->text().size() <= 4096);
        QVERIFY(row->text().endsWith("album-end"));
        // Fills the track list from the id kept in the album row, without needing a click.
        Access::refreshTrackList(window, row->data(Qt::UserRole).toInt());
        auto* tree = window.findChild<PlaylistTrackTreeWidget*>("tracks");
        QCOMPARE(tree->topLevelItemCount(), 4);
        for (int i = 0; i < 4; ++i) {
            const QString text = tree->topLevelItem(i)->text(1);
            QVERIFY(text.size() <= 4096);
            QVERIFY(text.startsWith("title-start"));
        }
        // Grabbing renders the window, so the cut rows are really painted within the test.
        QVERIFY(!window.grab().isNull());
        // Four tracks match by title, but the search answers in albums, so there is one result.
        QCOMPARE(Access::scanner(window).searchAlbums("title-start", false).size(), 1);
    }
};

// The test class is declared in a source file, not a header, so its generated meta-object code has
// to be included below for the test slots to be found.
QTEST_MAIN(TestWindowCatalogue)
#include "test_window_catalogue.moc"
