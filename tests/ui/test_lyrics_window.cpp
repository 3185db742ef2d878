// The lyrics view and the lyric-cache build in the window: the single-track
// sync started by the info page, late results dropped, the post-rescan
// prompt, its buttons, the batch with its summary, and overlay sessions.
#include "UiFixture.h"
#include "SettingsStore.h"

#include "LibraryFixtures.h"
#include "LyricSync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>

#include <algorithm>
#include <QSettings>
#include <QTabWidget>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

namespace {

using Access = MainWindowTestAccess;

// Holds the global pool at one thread and keeps it busy with `blockers`
// tasks, so tasks queued behind them wait until released one by one.
class PoolGate
{
public:
    explicit PoolGate(int blockers) : m_old(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        for (int i = 0; i < blockers; ++i)
            addBlocker();
    }
    // Queues one more blocker behind whatever is queued now.
    void addBlocker() { m_tasks << QtConcurrent::run([s = m_gate] { s->acquire(); }); }
    ~PoolGate()
    {
        m_gate->release(int(m_tasks.size()));
        for (QFuture<void>& task : m_tasks)
            task.waitForFinished();
        QThreadPool::globalInstance()->setMaxThreadCount(m_old);
    }
    void releaseOne() { m_gate->release(); }

private:
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>(0);
    QList<QFuture<void>> m_tasks;
    int m_old;
};

QString plainLyrics(int n)
{
    return QStringLiteral("first line of song %1\nsecond line of song %1\n\nthird line of song %1").arg(n);
}

// Six 12 s tracks with lyrics in one album: 1 and 2 need a build, 3 has
// LRC timestamps, 4 was declined earlier, 5 is cached for the heuristic
// mode, 6 vanishes after the scan; a CD track and a remote track with
// lyrics join them. The window is shown in the heuristic mode.
struct LyricsWindow
{
    UiFixture fixture{1, 6, 12000};
    MainWindow* window = nullptr;

    LyricsWindow()
    {
        for (int i = 0; i < fixture.paths.size(); ++i) {
            const QString lyrics = i == 2 ? QStringLiteral("[00:01.00]timed one\n[00:04.00]timed two") : plainLyrics(i + 1);
            fixtures::writeTags(fixture.paths.at(i), {{"TITLE", {QStringLiteral("track %1").arg(i + 1)}},
                                                      {"ARTIST", {"artist"}},
                                                      {"ALBUM", {"album"}},
                                                      {"TRACKNUMBER", {QString::number(i + 1)}},
                                                      {"LYRICS", {lyrics}}});
        }
        QSettings().setValue(QStringLiteral("lyrics/declinedBuildTracks"), QStringList{fixture.paths.at(3)});
        fixture.settings.lyricsUseMl = false;
        window = &fixture.makeWindow();
        window->resize(1100, 700);
        window->show();
        fixture.scan();
    }

    LibraryScanner& scanner() { return Access::scanner(*window); }
    const Track& track(int n) const
    {
        for (const Track& t : Access::scanner(*window).tracks())
            if (t.path == fixture.paths.at(n - 1))
                return t;
        static const Track none;
        return none;
    }
    // Library ids of the numbered tracks, in library order.
    QList<int> ids(const QList<int>& numbers) const
    {
        QList<int> out;
        for (int n : numbers)
            out << track(n).id;
        std::sort(out.begin(), out.end());
        return out;
    }
    // Cache for track 5, the missing file, the CD and the remote track.
    void addSkippedKinds()
    {
        const Track& cached = track(5);
        LyricsSyncResult stored;
        stored.hasLyrics = true;
        stored.status = QStringLiteral("heuristic lyric sync");
        stored.lines = {{0, 4000, "first line of song 5", 0.5}, {4000, 8000, "second line of song 5", 0.5}};
        writeLyricSyncCache(lyricSyncCachePath(cached.unsyncedLyrics.trimmed(), cached.path, cached.durationMs, false),
                            stored);
        QVERIFY(hasCachedLyricSync(cached.unsyncedLyrics, cached.path, cached.durationMs, false));
        QVERIFY(QFile::remove(fixture.paths.at(5)));
        Track cd;
        cd.title = QStringLiteral("cd track");
        cd.album = QStringLiteral("disc");
        cd.path = QStringLiteral("tvncd://0/1");
        cd.cdTrack = true;
        cd.durationMs = 60000;
        cd.unsyncedLyrics = plainLyrics(7);
        scanner().setCdTracks({cd});
        Track remote = cd;
        remote.cdTrack = false;
        remote.remoteSite = true;
        remote.title = QStringLiteral("remote track");
        remote.path = QStringLiteral("http://127.0.0.1:9/uploads/audio/1/a.mp3");
        scanner().setRemoteTracks({remote});
    }

    QWidget* overlay() { return window->findChild<QWidget*>(QStringLiteral("updateOverlay")); }
    QLabel* overlayLabel() { return window->findChild<QLabel*>(QStringLiteral("updateOverlayLabel")); }
    QProgressBar* progress() { return overlay()->findChild<QProgressBar*>(); }
    QPushButton* button(const QString& text)
    {
        for (QPushButton* b : overlay()->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    QList<QPushButton*> buttons() { return overlay()->findChildren<QPushButton*>(); }
    bool promptShown()
    {
        return overlay()->isVisible() && overlay()->property("lyricsBuildPrompt").toBool()
            && !overlay()->property("lyricsBuildRunning").toBool();
    }
    bool checksPending() { return !window->findChildren<QFutureWatcher<QList<int>>*>().isEmpty(); }

    QLabel* lyricsLabel() { return window->findChild<QLabel*>(QStringLiteral("lyricsLabel")); }
    QTabWidget* tabs() { return window->findChild<QTabWidget*>(QStringLiteral("toolsTabs")); }
    void showInfo(bool on) { tabs()->setCurrentIndex(on ? 3 : 0); }
    bool play(int n)
    {
        Access::engine(*window).playNow(track(n));
        return QTest::qWaitFor([&] { return Access::playingTrackId(*window) == track(n).id; }, 10000);
    }
};

QString prompt(int n, const QString& eta, const QString& mode)
{
    return QStringLiteral("build lyrics for %1 uncached track%2?\nestimated time: %3\nmode: %4")
        .arg(n)
        .arg(n == 1 ? "" : "s", eta, mode);
}

} // namespace

class TestLyricsWindow : public QObject
{
    Q_OBJECT

private slots:
    void infoPageSyncsAndHighlightsTheLine();
    void leavingCancelsAndDropsTheLateResult();
    void trackChangeRestartsAndTheOldEndKeepsTheNewStatus();
    void rescanThatRenumbersKeepsTheViewFollowing();
    void promptOffersOnlyUncachedLocalFilesAndModeRecounts();
    void declineStoresEachPathOnceSorted();
    void yesBuildsBothCachesThenTheSummaryHides();
    void cancelStopsBeforeTheNextJobAndRunningBuildKeepsTheOverlay();
    void promptShownWithinTheSummaryStays();
    void twoQuickRescansApplyOnlyTheSecondCheck();
};

void TestLyricsWindow::infoPageSyncsAndHighlightsTheLine()
{
    LyricsWindow w;
    QVERIFY(w.play(1));
    QCOMPARE(w.lyricsLabel()->text(), QStringLiteral("open info to sync lyrics"));
    w.showInfo(true);
    QCOMPARE(w.lyricsLabel()->text(), QStringLiteral("syncing lyrics . 0%"));
    QVERIFY(Access::lyricsSyncTimer(*w.window).isActive());

    QTRY_VERIFY_WITH_TIMEOUT(!Access::lyricsResult(*w.window).lines.isEmpty(), 60000);
    QVERIFY(!Access::lyricsSyncTimer(*w.window).isActive());
    QVERIFY(!Access::lyricsSyncCancel(*w.window));
    QVERIFY(w.lyricsLabel()->text().contains(QStringLiteral("heuristic lyric sync")));
    QVERIFY(w.lyricsLabel()->text().contains(QStringLiteral("second line of song 1")));
    // The position reports move the highlight onto a started line.
    QTRY_VERIFY_WITH_TIMEOUT(Access::currentLyricLine(*w.window) >= 0, 15000);
    const int line = Access::currentLyricLine(*w.window);
    QVERIFY(w.lyricsLabel()->text().contains(
        QStringLiteral("<span style=\"font-weight:700; font-size:115%\">%1</span>")
            .arg(Access::lyricsResult(*w.window).lines.at(line).text)));

    // Stopping empties the view.
    Access::engine(*w.window).stop();
    QTRY_COMPARE(w.lyricsLabel()->text(), QStringLiteral("nothing playing"));
}

void TestLyricsWindow::leavingCancelsAndDropsTheLateResult()
{
    LyricsWindow w;
    QVERIFY(w.play(1));
    std::shared_ptr<std::atomic_bool> flag;
    {
        PoolGate gate(1);
        w.showInfo(true);
        QCOMPARE(w.lyricsLabel()->text(), QStringLiteral("syncing lyrics . 0%"));
        flag = Access::lyricsSyncCancel(*w.window);
        QVERIFY(flag);
        w.showInfo(false);
        QVERIFY(flag->load());
        QVERIFY(!Access::lyricsSyncCancel(*w.window));
        QVERIFY(!Access::lyricsSyncTimer(*w.window).isActive());
        // The task runs only now, after the cancel; its end is taken back
        // (the flag's last other holder goes) and dropped.
        gate.releaseOne();
        QTRY_COMPARE(flag.use_count(), 1L);
    }
    QVERIFY(!Access::lyricsResult(*w.window).hasLyrics);
    QCOMPARE(w.lyricsLabel()->text(), QStringLiteral("syncing lyrics . 0%"));

    // Coming back starts over and this time takes the result.
    w.showInfo(true);
    QCOMPARE(w.lyricsLabel()->text(), QStringLiteral("syncing lyrics . 0%"));
    QTRY_VERIFY_WITH_TIMEOUT(!Access::lyricsResult(*w.window).lines.isEmpty(), 60000);
}

void TestLyricsWindow::trackChangeRestartsAndTheOldEndKeepsTheNewStatus()
{
    LyricsWindow w;
    QVERIFY(w.play(1));
    PoolGate gate(1);
    w.showInfo(true);
    const std::shared_ptr<std::atomic_bool> first = Access::lyricsSyncCancel(*w.window);
    QVERIFY(first);
    Access::lyricsSyncTick(*w.window);
    Access::lyricsSyncTick(*w.window);
    QVERIFY(w.lyricsLabel()->text().startsWith(QStringLiteral("syncing lyrics ...")));

    // A second blocker queued behind the first sync keeps the new one
    // waiting until the old one has ended.
    gate.addBlocker();
    QVERIFY(w.play(2));
    QCOMPARE(Access::lyricsTrackId(*w.window), w.track(2).id);
    QCOMPARE(w.lyricsLabel()->text(), QStringLiteral("syncing lyrics . 0%"));
    QVERIFY(first->load());

    gate.releaseOne();
    QTRY_COMPARE(first.use_count(), 1L);
    QVERIFY(Access::lyricsSyncTimer(*w.window).isActive());
    QVERIFY(Access::lyricsSyncCancel(*w.window));
    QVERIFY(!Access::lyricsResult(*w.window).hasLyrics);

    gate.releaseOne();
    QTRY_VERIFY_WITH_TIMEOUT(!Access::lyricsResult(*w.window).lines.isEmpty(), 60000);
    QVERIFY(w.lyricsLabel()->text().contains(QStringLiteral("first line of song 2")));
}

void TestLyricsWindow::rescanThatRenumbersKeepsTheViewFollowing()
{
    LyricsWindow w;
    // Play the plain-lyrics track listed last and remove the one listed
    // first, so the rescan gives the playing track a smaller id.
    int playing = 1, removed = 1;
    for (int n : {1, 2, 4, 5, 6}) {
        if (w.track(n).id > w.track(playing).id)
            playing = n;
    }
    for (int n = 1; n <= 6; ++n) {
        if (w.track(n).id < w.track(removed).id)
            removed = n;
    }
    QVERIFY(playing != removed);
    QVERIFY(w.play(playing));
    w.showInfo(true);
    QTRY_VERIFY_WITH_TIMEOUT(!Access::lyricsResult(*w.window).lines.isEmpty(), 60000);
    const int before = w.track(playing).id;
    QVERIFY(QFile::remove(w.fixture.paths.at(removed - 1)));
    Access::scheduleRescan(*w.window);
    QTRY_VERIFY(w.track(playing).id >= 0 && w.track(playing).id < before);
    QCOMPARE(Access::playingTrackId(*w.window), w.track(playing).id);
    QCOMPARE(Access::lyricsTrackId(*w.window), w.track(playing).id);
    // The highlight still moves with the position.
    const QList<LyricLine> lines = Access::lyricsResult(*w.window).lines;
    QVERIFY(lines.size() >= 2);
    const int next = Access::currentLyricLine(*w.window) == 1 ? 0 : 1;
    Access::engine(*w.window).seek(lines.at(next).startMs + 10);
    QTRY_COMPARE(Access::currentLyricLine(*w.window), next);
}

void TestLyricsWindow::promptOffersOnlyUncachedLocalFilesAndModeRecounts()
{
    LyricsWindow w;
    w.addSkippedKinds();
    Access::promptLyricsCacheBuild(*w.window);
    QTRY_VERIFY(w.promptShown());
    // Two 12 s tracks weigh 3 min each: 6000 + 43200 ms.
    QCOMPARE(w.overlayLabel()->text(), prompt(2, "0:49", "heuristic"));
    QCOMPARE(Access::pendingLyricsBuildIds(*w.window), w.ids({1, 2}));
    QCOMPARE(Access::lyricsBuildEstimateMs(*w.window), qint64(49200));
    QVERIFY(!w.overlay()->property("variantPrompt").toBool());
    QVERIFY(w.progress()->isHidden());
    for (const char* text : {"yes", "no", "ask again next time"}) {
        QVERIFY2(w.button(text) && w.button(text)->isVisible() && w.button(text)->isEnabled(), text);
        QVERIFY(w.button(text)->toolTip().isEmpty());
    }
    QPushButton* mode = w.button(QStringLiteral("use ml hybrid"));
    QVERIFY(mode && mode->isVisible());
    QCOMPARE(mode->toolTip(), QStringLiteral("switch lyric cache build mode"));

    // The other mode has no cache for track 5: three tracks.
    const int session = Access::overlaySession(*w.window);
    mode->click();
    QVERIFY(w.fixture.settings.lyricsUseMl);
    QTRY_COMPARE(w.overlayLabel()->text(), prompt(3, "13:30", "ml hybrid"));
    QCOMPARE(mode->text(), QStringLiteral("use heuristic"));
    QCOMPARE(Access::overlaySession(*w.window), session + 1);
    flushSettingsStore(); // saves reach the file behind the window's back
    QVERIFY(QSettings().value(QStringLiteral("advanced/lyricsUseMl")).toBool());
    mode->click();
    QTRY_COMPARE(w.overlayLabel()->text(), prompt(2, "0:49", "heuristic"));
    flushSettingsStore();
    QVERIFY(!QSettings().value(QStringLiteral("advanced/lyricsUseMl")).toBool());
}

void TestLyricsWindow::declineStoresEachPathOnceSorted()
{
    LyricsWindow w;
    w.addSkippedKinds();
    Access::promptLyricsCacheBuild(*w.window);
    QTRY_VERIFY(w.promptShown());
    w.button(QStringLiteral("no"))->click();
    QVERIFY(Access::pendingLyricsBuildIds(*w.window).isEmpty());
    QStringList expected = {w.fixture.paths.at(0), w.fixture.paths.at(1), w.fixture.paths.at(3)};
    expected.sort(Qt::CaseSensitive);
    flushSettingsStore();
    QCOMPARE(QSettings().value(QStringLiteral("lyrics/declinedBuildTracks")).toStringList(), expected);

    // Nothing is left to offer; the next check shows no prompt.
    const int session = Access::overlaySession(*w.window);
    Access::promptLyricsCacheBuild(*w.window);
    QTRY_VERIFY(!w.checksPending());
    QCOMPARE(Access::overlaySession(*w.window), session);
    QVERIFY(Access::pendingLyricsBuildIds(*w.window).isEmpty());
}

void TestLyricsWindow::yesBuildsBothCachesThenTheSummaryHides()
{
    LyricsWindow w;
    w.addSkippedKinds();
    Access::promptLyricsCacheBuild(*w.window);
    QTRY_VERIFY(w.promptShown());
    w.button(QStringLiteral("yes"))->click();
    QVERIFY(w.overlay()->property("lyricsBuildRunning").toBool());
    QVERIFY(!w.overlay()->property("lyricsBuildPrompt").toBool());
    QVERIFY(w.progress()->isVisible());
    QCOMPARE(w.progress()->maximum(), 4);
    QCOMPARE(w.progress()->format(), QStringLiteral("building lyric cache: %p%"));
    QCOMPARE(w.overlayLabel()->text(), QStringLiteral("building lyric cache .\neta: 0:49"));
    QPushButton* cancel = w.button(QStringLiteral("cancel"));
    QVERIFY(cancel && cancel->isVisible() && cancel->isEnabled());
    QVERIFY(!w.button("yes")->isVisible() && !w.button("no")->isVisible() && !w.button("use ml hybrid")->isVisible());

    // The summary's hide is timed from when the text was set, which lies after
    // the last look that still saw another text: measure from that look, so a
    // late poll on a loaded machine cannot shorten what the test sees.
    const QString summary = QStringLiteral("built lyric cache for 2 tracks");
    QElapsedTimer clock;
    clock.start();
    qint64 lastOtherText = 0;
    for (;;) {
        const qint64 now = clock.elapsed();
        if (w.overlayLabel()->text() == summary)
            break;
        lastOtherText = now;
        QVERIFY2(now < 120000, qPrintable(w.overlayLabel()->text()));
        QTest::qWait(5);
    }
    for (int n : {1, 2}) {
        const Track& t = w.track(n);
        QVERIFY2(hasCachedLyricSync(t.unsyncedLyrics, t.path, t.durationMs, false), qPrintable(t.path));
    }
    QVERIFY(!w.overlay()->property("lyricsBuildRunning").toBool());
    QVERIFY(w.progress()->isHidden());
    QCOMPARE(w.progress()->format(), QStringLiteral("downloading: %p%"));
    QCOMPARE(w.progress()->maximum(), 100);
    // The third button keeps its "cancel" while the summary shows.
    for (const char* text : {"yes", "no", "cancel"})
        QVERIFY2(w.button(text)->isVisible() && !w.button(text)->isEnabled(), text);
    QVERIFY(!w.button("use ml hybrid")->isVisible());
    QVERIFY(!Access::lyricsBuildCancel(*w.window));

    // Nothing is pending any more once the caches exist: the summary's own
    // delayed hide takes the overlay away.
    QVERIFY(w.overlay()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!w.overlay()->isVisible(), 5000);
    QVERIFY2(clock.elapsed() - lastOtherText >= 1300, qPrintable(QString::number(clock.elapsed() - lastOtherText)));
}

void TestLyricsWindow::cancelStopsBeforeTheNextJobAndRunningBuildKeepsTheOverlay()
{
    LyricsWindow w;
    w.addSkippedKinds();
    Access::promptLyricsCacheBuild(*w.window);
    QTRY_VERIFY(w.promptShown());
    const QList<int> offered = Access::pendingLyricsBuildIds(*w.window);
    PoolGate gate(1);
    w.button(QStringLiteral("yes"))->click();
    const int session = Access::overlaySession(*w.window);

    // A check answering while the build runs leaves the overlay alone.
    Access::applyLyricsBuildCheck(*w.window, {{offered.at(0), w.track(1).path, w.track(1).unsyncedLyrics, 12000}},
                                  {offered.at(0)});
    QVERIFY(w.overlay()->property("lyricsBuildRunning").toBool());
    QCOMPARE(Access::overlaySession(*w.window), session);
    QVERIFY(Access::pendingLyricsBuildIds(*w.window).isEmpty());

    QPushButton* cancel = w.button(QStringLiteral("cancel"));
    QVERIFY(cancel);
    cancel->click();
    QCOMPARE(cancel->text(), QStringLiteral("cancelling"));
    QVERIFY(!cancel->isEnabled());
    gate.releaseOne();
    QTRY_COMPARE_WITH_TIMEOUT(w.overlayLabel()->text(), QStringLiteral("cancelled lyric cache build after 0/2 tracks"),
                              30000);
    for (int n : {1, 2}) {
        const Track& t = w.track(n);
        QVERIFY(!hasCachedLyricSync(t.unsyncedLyrics, t.path, t.durationMs, false));
    }
    QCOMPARE(w.progress()->format(), QStringLiteral("downloading: %p%"));
}

void TestLyricsWindow::promptShownWithinTheSummaryStays()
{
    LyricsWindow w;
    w.addSkippedKinds();
    Access::promptLyricsCacheBuild(*w.window);
    QTRY_VERIFY(w.promptShown());
    w.button(QStringLiteral("yes"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.overlayLabel()->text(), QStringLiteral("built lyric cache for 2 tracks"), 120000);

    // The other mode still has three tracks to offer, within the 1400 ms.
    w.fixture.settings.lyricsUseMl = true;
    Access::promptLyricsCacheBuild(*w.window);
    QTRY_VERIFY(w.promptShown());
    QCOMPARE(w.overlayLabel()->text(), prompt(3, "13:30", "ml hybrid"));
    QTest::qWait(1700); // past the summary's hide, which must not act
    QVERIFY(w.promptShown());
    QCOMPARE(w.overlayLabel()->text(), prompt(3, "13:30", "ml hybrid"));
    QVERIFY(w.button(QStringLiteral("yes"))->isEnabled());
}

void TestLyricsWindow::twoQuickRescansApplyOnlyTheSecondCheck()
{
    LyricsWindow w;
    const int generation = Access::lyricsBuildCheckGeneration(*w.window);
    const int session = Access::overlaySession(*w.window);
    // Both rescans are posted before either check can answer, so the first
    // answer arrives after the second check began.
    Access::scheduleRescan(*w.window);
    Access::scheduleRescan(*w.window);
    QTRY_COMPARE(Access::lyricsBuildCheckGeneration(*w.window), generation + 2);
    QTRY_VERIFY(!w.checksPending());
    QVERIFY(w.promptShown());
    QCOMPARE(Access::overlaySession(*w.window), session + 1);
    // Tracks 1, 2, 5 and 6 (all on disk, nothing cached).
    QCOMPARE(w.overlayLabel()->text(), prompt(4, "1:38", "heuristic"));
    QCOMPARE(Access::pendingLyricsBuildIds(*w.window), w.ids({1, 2, 5, 6}));
}

QTEST_MAIN(TestLyricsWindow)
#include "test_lyrics_window.moc"
