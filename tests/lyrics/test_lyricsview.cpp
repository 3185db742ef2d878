// The lyrics view and the batch build without a window: estimates, the
// current line, the view's HTML, the pending check and the batch loop.
#include "LyricBatch.h"
#include "LyricSync.h"
#include "LyricsView.h"
#include "TestAppDir.h"

#include <QDir>
#include <QFile>
#include <QTest>

using Durations = QList<qint64>;

// A slot ending in _data supplies the rows for the slot of the same name without the ending, which
// runs once per row. Qt Test pairs them by name alone, so both must be renamed together.
class TestLyricsView : public QObject
{
    Q_OBJECT

private slots:
    void syncEstimate_data();
    void syncEstimate();
    void buildEstimate_data();
    void buildEstimate();
    void currentLine_data();
    void currentLine();
    void htmlTemplatesAndEscaping();
    void statusAloneWithoutLines();
    void syncStatusText();
    void pendingSkipsWhatNeedsNoBuild();
    void batchCountsTwicePerJobAndStopsOnCancel();
    void batchSkipsVanishedFilesAndBlankLyrics();
};

// The ml estimate is 55000 plus 1.15 times the duration, cut off at 540000: for 10 s that is 55000
// + 11500 = 66500. An unknown length of 0 leaves just the fixed part.
void TestLyricsView::syncEstimate_data()
{
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<bool>("ml");
    QTest::addColumn<qint64>("expected");
    // 1.15 x 180000 lies just below 207000 as a double and is truncated.
    QTest::newRow("3 min, ml") << qint64(180000) << true << qint64(261999);
    QTest::newRow("3 min, heuristic") << qint64(180000) << false << qint64(20500);
    QTest::newRow("10 s, ml") << qint64(10000) << true << qint64(66500);
    // The heuristic estimate is held between 3500 and 70000, so very short and very long tracks
    // end up on these bounds.
    QTest::newRow("10 s, heuristic: lower bound") << qint64(10000) << false << qint64(3500);
    QTest::newRow("unknown length, ml") << qint64(0) << true << qint64(55000);
    QTest::newRow("2 h, ml: upper bound") << qint64(7200000) << true << qint64(540000);
    QTest::newRow("2 h, heuristic: upper bound") << qint64(7200000) << false << qint64(70000);
}

void TestLyricsView::syncEstimate()
{
    QFETCH(qint64, duration);
    QFETCH(bool, ml);
    QFETCH(qint64, expected);
    QCOMPARE(estimateLyricsSyncMs(duration, ml), expected);
}

// The batch estimate takes the number of tracks and the sum of their weights. A short track is
// raised to 180000, whereas the 300 s track counts with its own 300000, which gives the sum of
// 480000.
void TestLyricsView::buildEstimate_data()
{
    QTest::addColumn<Durations>("durations");
    QTest::addColumn<bool>("ml");
    QTest::addColumn<qint64>("expected");
    // 60 s weighs 180000: T = 480000.
    QTest::newRow("60 s + 300 s, ml") << Durations{60000, 300000} << true << qint64(690000);
    QTest::newRow("60 s + 300 s, heuristic") << Durations{60000, 300000} << false << qint64(63600);
    QTest::newRow("one short track, ml") << Durations{0} << true << qint64(270000);
    QTest::newRow("one short track, heuristic") << Durations{1000} << false << qint64(24600);
    // Ten hours would run far past any useful estimate, so the result stops at a bound that
    // differs for the two modes.
    QTest::newRow("10 h, ml: upper bound") << Durations{36000000} << true << qint64(720000);
    QTest::newRow("10 h, heuristic: upper bound") << Durations{36000000} << false << qint64(70000);
}

void TestLyricsView::buildEstimate()
{
    QFETCH(Durations, durations);
    QFETCH(bool, ml);
    QFETCH(qint64, expected);
    qint64 weighted = 0;
    // The weight is taken per track before adding up. Weighing the total instead would lose the
    // minimum that each short track brings along.
    for (qint64 d : durations)
        weighted += lyricsBuildWeightMs(d);
    QCOMPARE(estimateLyricsBuildMs(int(durations.size()), weighted, ml), expected);
}

// The first line containing the position wins. If none does, the last line already begun stays
// current, so the display does not go blank in a gap or after the end; -1 means that no line has
// begun yet.
void TestLyricsView::currentLine_data()
{
    QTest::addColumn<qint64>("position");
    QTest::addColumn<int>("expected");
    // Lines 1000..2000, 3000..4000 (a gap before it), 3500..5000 (overlapping).
    QTest::newRow("negative") << qint64(-1) << -1;
    QTest::newRow("before the first") << qint64(999) << -1;
    QTest::newRow("at the first start") << qint64(1000) << 0;
    QTest::newRow("at the first end: gap") << qint64(2000) << 0;
    QTest::newRow("in the gap") << qint64(2500) << 0;
    // 3600 lies in both 3000..4000 and 3500..5000, and the lower index is taken. At 4200 only the
    // last line still contains the position.
    QTest::newRow("overlap takes the first containing") << qint64(3600) << 1;
    QTest::newRow("after the second ends") << qint64(4200) << 2;
    QTest::newRow("past the end") << qint64(99000) << 2;
}

void TestLyricsView::currentLine()
{
    QFETCH(qint64, position);
    QFETCH(int, expected);
    const QList<LyricLine> lines = {{1000, 2000, "a", 1.0}, {3000, 4000, "b", 1.0}, {3500, 5000, "c", 1.0}};
    QCOMPARE(currentLyricLineAt(lines, position), expected);
    // Without lines there is no index to return, whatever the position.
    QCOMPARE(currentLyricLineAt({}, position), -1);
}

// Spells out the exact markup, so that a change to a template, to the escaping or to the choice of
// the highlighted line shows up as a difference in the string.
void TestLyricsView::htmlTemplatesAndEscaping()
{
    LyricsSyncResult result;
    result.hasLyrics = true;
    result.status = QStringLiteral("heuristic <sync> & co");
    // The second text holds a literal %1 and a bare percent sign. Both must come out as they went
    // in, though the templates use %1 as their own placeholder.
    result.lines = {{0, 1000, "<b>&", 0.5}, {1000, 2000, "100% \"sure\" %1", 0.5}};
    const QString status = "<div align=\"center\" style=\"margin-bottom:4px\"><span style=\"opacity:.72\">"
                           "heuristic &lt;sync&gt; &amp; co</span></div>";
    const QString line0 = "&lt;b&gt;&amp;";
    const QString line1 = "100% &quot;sure&quot; %1";
    const QString current = "<div align=\"center\"><span style=\"font-weight:700; font-size:115%\">%1</span></div>";
    const QString other = "<div align=\"center\"><span style=\"opacity:.64\">%1</span></div>";

    // replace() changes its string in place, so each use works on a copy of the template. It does
    // not search the text it has just inserted, which keeps the %1 of the second line.
    QCOMPARE(lyricsViewHtml(result, 0), status + QString(current).replace("%1", line0) + QString(other).replace("%1", line1));
    QCOMPARE(lyricsViewHtml(result, 1), status + QString(other).replace("%1", line0) + QString(current).replace("%1", line1));
    // The index -1 matches no line, so both take the dimmed template.
    QCOMPARE(lyricsViewHtml(result, -1), status + QString(other).replace("%1", line0) + QString(other).replace("%1", line1));

    result.status.clear();
    // An empty status still produces its block, so the lines keep their place below it.
    QVERIFY(lyricsViewHtml(result, -1).startsWith(
        "<div align=\"center\" style=\"margin-bottom:4px\"><span style=\"opacity:.72\"></span></div>"));
}

void TestLyricsView::statusAloneWithoutLines()
{
    LyricsSyncResult result;
    result.hasLyrics = true;
    result.status = QStringLiteral("lyrics tag has no <usable> lines");
    // With no lines the escaped status is returned bare, without the block that surrounds it above
    // a list of lines.
    QCOMPARE(lyricsViewHtml(result, -1), QStringLiteral("lyrics tag has no &lt;usable&gt; lines"));
}

// The first argument sets the number of dots, with at least one even for 0. The percentage is
// capped at 95, so a running sync does not claim to be finished: 120 shows as 95%.
void TestLyricsView::syncStatusText()
{
    QCOMPARE(lyricsSyncStatusText(0, 0), QStringLiteral("syncing lyrics . 0%"));
    QCOMPARE(lyricsSyncStatusText(3, 40), QStringLiteral("syncing lyrics ... 40%"));
    QCOMPARE(lyricsSyncStatusText(2, 120), QStringLiteral("syncing lyrics .. 95%"));
}

void TestLyricsView::pendingSkipsWhatNeedsNoBuild()
{
    TestAppDir app;
    const QString plain = QStringLiteral("first line\nsecond line");
    // The file is closed when the lambda returns, so its size on disk is final before a cache path
    // is worked out from it.
    auto file = [&](const QString& name) {
        const QString path = app.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("audio");
        return path;
    };
    const QString uncached = file("uncached.wav");
    const QString cachedHeuristic = file("cached.wav");
    const QString lrc = file("lrc.wav");
    LyricsSyncResult stored;
    stored.hasLyrics = true;
    stored.status = QStringLiteral("heuristic lyric sync");
    stored.lines = {{0, 1000, "first line", 0.5}, {1000, 2000, "second line", 0.5}};
    // Only the heuristic entry is written, so that the two calls below can tell the modes apart.
    writeLyricSyncCache(lyricSyncCachePath(plain, cachedHeuristic, 60000, false), stored);

    // Candidate 1 is the only one that needs a build in both modes. The others have a cached
    // result, carry timestamps of their own, or name something that is not an existing file.
    const QList<LyricBuildCandidate> candidates = {
        {1, uncached, plain, 60000},
        {2, cachedHeuristic, "  " + plain + "\n", 60000}, // trimmed like the sync's key
        {3, lrc, "[00:01.00]first line\n[00:03.00]second line", 60000},
        {4, "tvncd://0/1", plain, 60000},
        {5, app.filePath("vanished.wav"), plain, 60000},
        {6, QString(), plain, 60000},
        {7, app.path(), plain, 60000}, // a folder is no file
    };
    QCOMPARE(pendingLyricBuildIds(candidates, false), (QList<int>{1}));
    // The other mode's cache is separate: the cached track is offered again.
    QCOMPARE(pendingLyricBuildIds(candidates, true), (QList<int>{1, 2}));

    Track local;
    local.path = uncached;
    local.unsyncedLyrics = plain;
    QVERIFY(mayOfferLyricBuild(local, {}));
    // A path listed in the second argument is not offered again, although the track itself still
    // qualifies.
    QVERIFY(!mayOfferLyricBuild(local, {uncached}));
    Track remote = local;
    remote.remoteSite = true;
    // Each refused track is a copy of the accepted one with a single change, so the refusal can
    // only come from that change.
    QVERIFY(!mayOfferLyricBuild(remote, {}));
    Track blank = local;
    blank.unsyncedLyrics = QStringLiteral(" \n\t ");
    QVERIFY(!mayOfferLyricBuild(blank, {}));
}

void TestLyricsView::batchCountsTwicePerJobAndStopsOnCancel()
{
    TestAppDir app;
    QList<Track> jobs;
    // The files must really exist, because the batch passes over jobs whose file is gone and the
    // callback would not run.
    for (int i = 0; i < 4; ++i) {
        Track job;
        job.path = app.filePath(QStringLiteral("%1.wav").arg(i));
        QFile f(job.path);
        f.open(QIODevice::WriteOnly);
        job.unsyncedLyrics = QStringLiteral("line %1").arg(i);
        jobs << job;
    }
    auto cancel = std::make_shared<std::atomic_bool>(false);
    auto progress = std::make_shared<std::atomic_int>(0);
    QList<int> seen;
    runLyricsCacheBatch(jobs, cancel, progress, [&](const Track& job, const LyricCancelFlag& flag) {
        // Comparing shared pointers checks that the callback gets the very same flag. A copy of
        // its value would miss a cancel that arrives later.
        QCOMPARE(flag, cancel);
        seen << progress->load();
        if (job.unsyncedLyrics == QLatin1String("line 1"))
            cancel->store(true); // pressed while the second job runs
    });
    // The counter is odd while a job syncs; the job that saw the cancel
    // finishes its count and no further job starts.
    QCOMPARE(seen, (QList<int>{1, 3}));
    QCOMPARE(progress->load(), 4);

    cancel->store(false);
    progress->store(0);
    seen.clear();
    runLyricsCacheBatch(jobs, cancel, progress, [&](const Track&, const LyricCancelFlag&) { seen << progress->load(); });
    // Each job adds one before its sync and one after it, so the four syncs see 1, 3, 5 and 7 and
    // the total ends at 8.
    QCOMPARE(seen, (QList<int>{1, 3, 5, 7}));
    QCOMPARE(progress->load(), 8);

    // Cancelled before the start: nothing runs.
    cancel->store(true);
    progress->store(0);
    // This goes through the real build function, where the counter staying at 0 shows that not
    // even the first job was begun.
    buildLyricsCacheBatch(jobs, false, cancel, progress);
    QCOMPARE(progress->load(), 0);
}

void TestLyricsView::batchSkipsVanishedFilesAndBlankLyrics()
{
    TestAppDir app;
    Track vanished;
    vanished.path = app.filePath(QStringLiteral("gone.wav"));
    vanished.unsyncedLyrics = QStringLiteral("la");
    Track blank;
    blank.path = app.filePath(QStringLiteral("blank.wav"));
    // Opening for writing creates the file, so this job can only be skipped for its blank lyrics.
    QFile(blank.path).open(QIODevice::WriteOnly);
    blank.unsyncedLyrics = QStringLiteral("   ");
    auto progress = std::make_shared<std::atomic_int>(0);
    int syncs = 0;
    // The empty braces pass a null cancel flag, which the batch has to accept.
    runLyricsCacheBatch({vanished, blank}, {}, progress, [&](const Track&, const LyricCancelFlag&) { ++syncs; });
    QCOMPARE(syncs, 0);
    // Skipped jobs still add their two counts, 2 * 2 = 4, so the progress reaches its full total
    // even when nothing is synced.
    QCOMPARE(progress->load(), 4);
}

QTEST_GUILESS_MAIN(TestLyricsView)
#include "test_lyricsview.moc"
