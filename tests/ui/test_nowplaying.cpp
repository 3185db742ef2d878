// The window in step with the engine: track starts, state changes, position
// reports, the visualizer, rescans and the drive watcher.
#include "UiFixture.h"

#include "LibraryFixtures.h"
#include "ModalRobot.h"
#include "VisualizerWidget.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

#include <cmath>

// Builds main windows over small generated libraries and checks that labels, lists, timers and ids
// follow the engine and the scanner behind them. Some cases emit the engine's signals by hand and
// read the window right after; others start a real track, wait for the engine's state and then
// poll until the window has caught up. Private state is reached through MainWindowTestAccess. The
// visualizer and the root matching are also tested on their own, without a window. Functions
// ending in _data feed rows to the test of the same name, and the metatype declared here lets a
// volume list be one of their columns.
Q_DECLARE_METATYPE(QList<MainWindow::MountedVolume>)

class TestNowPlaying : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void historyNumbersWidenAtTheTenthRow();
    void infoLinesInOrderWithoutRepeats();
    void nowPlayingTextTable_data();
    void nowPlayingTextTable();
    void stripWhenIdleOrWithoutElements();
    void positionFillsDurationAndScrobblesOnce();

    void visualizerIntervalAndBars();
    void visualizerTicksOnlyWhileShownAndPlaying();
    void visualizerPaintsFivePixelBars();

    void rescanShowsTheOverlayFirstAndUsesItsOwnValues();
    void startScansOnlyWithFolders();
    void playingTrackFoundAgainAfterLibraryChanges();
    void rescanKeepsEveryViewOnTheSameFiles();
    void sourceSwitchDropsOtherTracks();

    void libraryRootsTable_data();
    void libraryRootsTable();
    void driveWatcherDebouncesAndRearms();
};

namespace {

// Runs the event loop until the engine reports the state, for at most ten seconds, and returns
// false on timeout, so callers wrap it in QVERIFY. It looks at the engine alone: a true result
// does not prove that the window has handled the change, which is why window checks after it often
// use QTRY_COMPARE.
bool waitForState(PlaybackEngine& engine, PlaybackEngine::State state)
{
    return QTest::qWaitFor([&] { return engine.state() == state; }, 10000);
}

// The id, duration and numbers keep the defaults of Track. The path is the same for any track made
// here, so texts that contain it can be compared whole.
Track makeTrack(const QString& title, const QStringList& artists, const QString& albumArtist = QString(),
                const QString& album = QString())
{
    Track t;
    t.title = title;
    t.artists = artists;
    t.albumArtist = albumArtist;
    t.album = album;
    t.path = QStringLiteral("/music/x.flac");
    return t;
}

} // namespace

// Qt Test calls this after a test function, also when it failed halfway. The provider is static
// and outlives the window, and the drive watcher test installs a lambda that refers to one of its
// locals, so it must not stay behind for the next test.
void TestNowPlaying::cleanup()
{
    MainWindow::setMountedVolumesProvider({});
}

void TestNowPlaying::historyNumbersWidenAtTheTenthRow()
{
    UiFixture fixture(1, 3, 300);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    auto* history = window.findChild<QTreeWidget*>(QStringLiteral("history"));
    QVERIFY(history);
    // The scan has to come first, because history rows are made only for tracks the library holds.
    const Track track = MainWindowTestAccess::scanner(window).tracks().first();
    // The same track starts nine times. Repeats are not merged, so this gives nine rows, still
    // numbered with one digit.
    for (int i = 0; i < 9; ++i)
        emit fixture.engine().trackStarted(track);
    QCOMPARE(history->topLevelItem(0)->text(0), QStringLiteral("1"));
    QCOMPARE(history->topLevelItem(8)->text(0), QStringLiteral("9"));
    QCOMPARE(history->topLevelItem(8)->text(1), track.title + QStringLiteral(" - artist 1"));
    // The row carries the track id in column 0; a rescan that renumbers the library has to update
    // it.
    QCOMPARE(history->topLevelItem(8)->data(0, Qt::UserRole).toInt(), track.id);
    // The tenth row needs two digits, so rows already present are rewritten: "1" becomes "01" and
    // "9" becomes "09".
    emit fixture.engine().trackStarted(track);
    QCOMPARE(history->topLevelItemCount(), 10);
    QCOMPARE(history->topLevelItem(0)->text(0), QStringLiteral("01"));
    QCOMPARE(history->topLevelItem(8)->text(0), QStringLiteral("09"));
    QCOMPARE(history->topLevelItem(9)->text(0), QStringLiteral("10"));
    // A track outside the library adds no row.
    emit fixture.engine().trackStarted(Track());
    QCOMPARE(history->topLevelItemCount(), 10);
}

void TestNowPlaying::infoLinesInOrderWithoutRepeats()
{
    UiFixture fixture(1, 1, 300);
    MainWindow& window = fixture.makeWindow();
    auto* info = window.findChild<QLabel*>(QStringLiteral("infoLabel"));
    QVERIFY(info);
    // Two artists are given to show that they share one line, joined with a comma.
    Track track = makeTrack(QStringLiteral("song"), {QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("band"),
                            QStringLiteral("record"));
    track.trackNo = 5;
    track.discNo = 2;
    // 61000 ms is 61 seconds, shown as 1:01.
    track.durationMs = 61000;
    // Of these five entries two survive. The blank one is dropped, the second "cd.drive: e:"
    // repeats the first, and "track: song" equals a line already made from the title. The padded
    // entry keeps its spaces, so the text is not trimmed on the way.
    track.metadata = {QStringLiteral("cd.drive: e:"), QStringLiteral("   "), QStringLiteral(" padded "),
                      QStringLiteral("cd.drive: e:"), QStringLiteral("track: song")};
    emit fixture.engine().trackStarted(track);
    // The lines are compared as one string, so a swapped, missing or extra line fails the test,
    // not just a wrong value.
    const QStringList expected{
        QStringLiteral("artist: a, b"), QStringLiteral("album artist: band"), QStringLiteral("album: record"),
        QStringLiteral("track: song"), QStringLiteral("track number: 5"), QStringLiteral("disc number: 2"),
        QStringLiteral("length: 1:01"), QStringLiteral("metadata complete: no"), QStringLiteral("path: /music/x.flac"),
        QStringLiteral("cd.drive: e:"), QStringLiteral(" padded "),
    };
    QCOMPARE(info->text(), expected.join(QLatin1Char('\n')));
    // The engine never played here; the signal alone must reset the label.
    emit fixture.engine().stateChanged(PlaybackEngine::Stopped);
    QCOMPARE(info->text(), QStringLiteral("nothing playing"));
}

// The format column lists the elements in display order. Elements without text vanish together
// with their separator, and the artist has two fallbacks.
void TestNowPlaying::nowPlayingTextTable_data()
{
    QTest::addColumn<QStringList>("format");
    QTest::addColumn<Track>("track");
    QTest::addColumn<QString>("expected");
    const Track full = makeTrack(QStringLiteral("song"), {QStringLiteral("a"), QStringLiteral("b")},
                                 QStringLiteral("band"), QStringLiteral("record"));
    // The order comes from the format, not from a fixed layout.
    QTest::newRow("track then artist") << QStringList{"track", "artist"} << full << "song - a, b";
    // "cover" is a picture element and adds no text, so the line starts with the artist.
    QTest::newRow("default order") << QStringList{"cover", "artist", "album", "track"} << full << "a, b - record - song";
    // An empty artist list falls back to the album artist.
    QTest::newRow("album artist stands in")
        << QStringList{"track", "artist"} << makeTrack(QStringLiteral("song"), {}, QStringLiteral("band")) << "song - band";
    // Only when the album artist is missing too does the placeholder appear.
    QTest::newRow("no artists") << QStringList{"track", "artist"} << makeTrack(QStringLiteral("song"), {})
                                << "song - unknown artist";
    // The empty album takes its separator with it: "song", not " - song".
    QTest::newRow("empty parts dropped") << QStringList{"album", "track"} << makeTrack(QStringLiteral("song"), {}) << "song";
    // With no text element left the result is empty, without a placeholder.
    QTest::newRow("only cover") << QStringList{"cover"} << full << "";
}

void TestNowPlaying::nowPlayingTextTable()
{
    QFETCH(QStringList, format);
    QFETCH(Track, track);
    QFETCH(QString, expected);
    UiFixture fixture(1, 1, 300);
    fixture.settings.trackFormat = format;
    MainWindow& window = fixture.makeWindow();
    QCOMPARE(MainWindowTestAccess::nowPlayingText(window, track), expected);
}

void TestNowPlaying::stripWhenIdleOrWithoutElements()
{
    UiFixture fixture(1, 1, 2000);
    MainWindow& window = fixture.makeWindow();
    // isVisible() is false for a child of a hidden window. Without show() the positive checks
    // would fail and the negative ones would pass for the wrong reason.
    window.show();
    auto* strip = window.findChild<QWidget*>(QStringLiteral("nowPlayingContainer"));
    auto* text = window.findChild<QLabel*>(QStringLiteral("nowPlaying"));
    auto* cover = window.findChild<QLabel*>(QStringLiteral("cover"));
    QVERIFY(strip && text && cover);
    // Idle state with the fixture's own format: the strip stays for its text, while the cover
    // label is hidden.
    MainWindowTestAccess::updateNowPlaying(window);
    QCOMPARE(text->text(), QStringLiteral("nothing playing"));
    QVERIFY(strip->isVisible());
    QVERIFY(!cover->isVisible());

    // The changed setting takes effect with the next update call. With the cover as the only
    // element the text label is both hidden and emptied, yet the strip stays.
    fixture.settings.trackFormat = {QStringLiteral("cover")};
    MainWindowTestAccess::updateNowPlaying(window);
    QVERIFY(strip->isVisible());
    QVERIFY(!text->isVisible());
    QCOMPARE(text->text(), QString());

    // With no elements at all the strip itself goes.
    fixture.settings.trackFormat = {};
    MainWindowTestAccess::updateNowPlaying(window);
    QVERIFY(!strip->isVisible());

    // Playing: the text names the track.
    fixture.settings.trackFormat = {QStringLiteral("track"), QStringLiteral("artist")};
    // From here updateNowPlaying is not called by hand; the engine's signals must refresh the
    // text.
    fixture.scan();
    const Track track = MainWindowTestAccess::scanner(window).tracks().first();
    fixture.engine().playNow(track);
    QVERIFY(waitForState(fixture.engine(), PlaybackEngine::Playing));
    QTRY_COMPARE(text->text(), QStringLiteral("track 1 - artist 1"));
    fixture.engine().stop();
    QTRY_COMPARE(text->text(), QStringLiteral("nothing playing"));
    // -1 means that no library track is playing.
    QCOMPARE(MainWindowTestAccess::playingTrackId(window), -1);
}

void TestNowPlaying::positionFillsDurationAndScrobblesOnce()
{
    UiFixture fixture(1, 2, 3000);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    const Track track = MainWindowTestAccess::scanner(window).tracks().first();
    // Started paused, so playback does not run on while the test sends positions of its own.
    fixture.engine().playNowPaused(track);
    QVERIFY(waitForState(fixture.engine(), PlaybackEngine::Paused));
    // Delivers what the start has queued before the tree is emptied, so late signals do not land
    // among the hand-made rows.
    QCoreApplication::processEvents();
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    QVERIFY(tree);
    // The scanned rows give way to two whose length is still unknown. They are told apart by the
    // id in column 0, and only the first carries the id of the playing track.
    tree->clear();
    auto* row = new QTreeWidgetItem(tree, {QStringLiteral("1"), QStringLiteral("track 1"), QStringLiteral("--:--")});
    row->setData(0, Qt::UserRole, track.id);
    auto* other = new QTreeWidgetItem(tree, {QStringLiteral("2"), QStringLiteral("track 2"), QStringLiteral("--:--")});
    other->setData(0, Qt::UserRole, track.id + 1);
    // Sent again by hand now that the new rows exist; it sets the playing id and begins a fresh
    // scrobble state.
    emit fixture.engine().trackStarted(track);
    QCOMPARE(MainWindowTestAccess::playingTrackId(window), track.id);

    // 200000 ms is 200 seconds, so the row of the playing track gets 3:20 and the time label reads
    // 0:01 / 3:20. The other row must stay as it was.
    emit fixture.engine().positionChanged(1000, 200000);
    QCOMPARE(row->text(2), QStringLiteral("3:20"));
    QCOMPARE(other->text(2), QStringLiteral("--:--"));
    auto* time = window.findChild<QLabel*>(QStringLiteral("timeText"));
    QCOMPARE(time->text(), QStringLiteral("0:01 / 3:20"));

    // For a track of 200000 ms the edge lies at 180000, nine tenths of it. One millisecond less
    // does not count, and the edge itself does.
    emit fixture.engine().positionChanged(179999, 200000);
    QVERIFY(!MainWindowTestAccess::scrobbled(window));
    emit fixture.engine().positionChanged(180000, 200000);
    QVERIFY(MainWindowTestAccess::scrobbled(window));
    // A new start scrobbles anew.
    emit fixture.engine().trackStarted(track);
    QVERIFY(!MainWindowTestAccess::scrobbled(window));
    // This report jumps past the edge without touching 180000, so the test must be "at or beyond"
    // and not "equal".
    emit fixture.engine().positionChanged(190000, 200000);
    QVERIFY(MainWindowTestAccess::scrobbled(window));
    fixture.engine().stop();
}

void TestNowPlaying::visualizerIntervalAndBars()
{
    // The interval is held between 1 and 1000 ms: 0 and -5 become 1, 5000 becomes 1000 and 33
    // passes unchanged. A QTimer with interval 0 would fire on each turn of the event loop, and a
    // negative one is not valid.
    QCOMPARE(VisualizerWidget(0).refreshInterval(), 1);
    QCOMPARE(VisualizerWidget(-5).refreshInterval(), 1);
    QCOMPARE(VisualizerWidget(5000).refreshInterval(), 1000);
    QCOMPARE(VisualizerWidget(33).refreshInterval(), 33);

    // The bands span 20 Hz to 20000 Hz with both ends included. The upper end is checked with a
    // small tolerance for floating-point rounding.
    QCOMPARE(visualizerBandHz(0, 24), 20.0);
    QVERIFY(std::abs(visualizerBandHz(23, 24) - 20000.0) < 1e-6);

    // At 1 kHz nothing tilts; "bass" lifts bands below 220 Hz by 6 dB.
    const QList<float> levels(24, 0.1f);
    // An empty bar list is allowed as a start; the step brings it to one bar per level. The flat
    // run is the baseline for the boosted one.
    QList<float> flat;
    stepVisualizerBars(flat, levels, 0.0, 1.0, QStringLiteral("none"));
    QList<float> bass;
    stepVisualizerBars(bass, levels, 0.0, 1.0, QStringLiteral("bass"));
    QCOMPARE(bass.size(), 24);
    for (int i = 0; i < 24; ++i) {
        const double gain = bass.at(i) / flat.at(i);
        // 6 dB is a factor of 10^(6/20), about 1.995. Bands from 220 Hz up must come out the same
        // as in the flat run.
        if (visualizerBandHz(i, 24) < 220.0)
            QVERIFY2(std::abs(gain - std::pow(10.0, 6.0 / 20.0)) < 1e-4, qPrintable(QString::number(i)));
        else
            QCOMPARE(bass.at(i), flat.at(i));
    }
    // The tilt is 0 dB at 1 kHz and slope dB an octave above.
    QList<float> tilted;
    // Two bands lie at 20 Hz and 20000 Hz. For the first, log2(20/1000) is about -5.64 octaves;
    // times 4.5 that is about -25.4 dB, a factor near 0.054, so 0.1 becomes about 0.0054.
    stepVisualizerBars(tilted, {0.1f, 0.1f}, 4.5, 1.0, QString());
    QVERIFY(std::abs(tilted.at(0) - 0.1 * std::pow(10.0, 4.5 * std::log2(20.0 / 1000.0) / 20.0)) < 1e-6);
    // Bars fall by 0.82 when the meter is quiet or gives nothing.
    QList<float> bars{0.5f, 1.0f};
    // The first call has silent levels and turns 0.5 into 0.41. The second has no levels at all:
    // the bars are kept, not cleared, and fall once more, so 1.0 goes to 0.82 and then to 0.6724.
    stepVisualizerBars(bars, {0.0f, 0.0f}, 0.0, 1.0, QString());
    QCOMPARE(bars.at(0), 0.5f * 0.82f);
    stepVisualizerBars(bars, {}, 0.0, 1.0, QString());
    QCOMPARE(bars.at(1), 1.0f * 0.82f * 0.82f);
    // Levels above full scale are held at 1.
    QList<float> loud;
    // The list starts empty, so the result of 1 comes from the cap and not from an earlier bar.
    stepVisualizerBars(loud, {50.0f}, 0.0, 16.0, QString());
    QCOMPARE(loud.at(0), 1.0f);
}

void TestNowPlaying::visualizerTicksOnlyWhileShownAndPlaying()
{
    UiFixture fixture(1, 1, 20000);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    const Track track = MainWindowTestAccess::scanner(window).tracks().first();
    // A plain window holds the widget, so hiding and minimizing can be tried apart from the main
    // window, which is here only to scan a playable track.
    QWidget top;
    auto* widget = new VisualizerWidget(10, &top);
    top.show();
    // The widget must really be on screen first. Otherwise the next check would pass because it is
    // hidden, not because it lacks an engine.
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    QVERIFY(!widget->isRefreshing()); // no engine

    PlaybackEngine engine;
    widget->setEngine(&engine);
    QVERIFY(!widget->isRefreshing()); // stopped
    engine.playNow(track);
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));
    // waitForState watches the engine only; calling updateTimer directly makes the check
    // independent of when the widget hears of the change.
    widget->updateTimer();
    QVERIFY(widget->isRefreshing());

    // Hiding and showing must stop and restart the timer at once, with no further call.
    widget->hide();
    QVERIFY(!widget->isRefreshing());
    widget->show();
    QVERIFY(widget->isRefreshing());

    // Minimizing acts on the top window while the child is not hidden itself, and the window
    // system may report it late, hence the polling.
    top.showMinimized();
    QTRY_VERIFY(!widget->isRefreshing());
    top.showNormal();
    QTRY_VERIFY(widget->isRefreshing());

    engine.pause();
    QVERIFY(waitForState(engine, PlaybackEngine::Paused));
    // Stands in for a timer tick that finds the engine paused; after it the timer must be off.
    widget->tick();
    QVERIFY(!widget->isRefreshing());
    engine.resume();
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));
    widget->updateTimer();
    QVERIFY(widget->isRefreshing());
    engine.stop();
}

void TestNowPlaying::visualizerPaintsFivePixelBars()
{
    VisualizerWidget widget(33);
    widget.resize(170, 44);
    QPalette palette = widget.palette();
    // Black bars on a white image make a bar show up as a drop in the red channel.
    palette.setColor(QPalette::WindowText, Qt::black);
    widget.setPalette(palette);
    QImage image(170, 44, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    // Without DrawWindowBackground the white fill stays behind the bars; the default flags would
    // paint the widget's background over it.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Quiet bars are 2 px tall at the bottom, 5 px wide with 2 px gaps:
    // bar i spans x = 7i .. 7i + 4.
    const int y = 44 - 3; // the lower of the two rows
    // The limit is 250 rather than 0, so faint or blended bars still count as dark.
    auto dark = [&](int x) { return qRed(image.pixel(x, y)) < 250; };
    // Samples the first two bars, one in the middle and the last. Column 7i + 2 is the middle of a
    // bar, and 7i + 5 and 7i + 6 are its gap: bar 23 is dark at 163 and light at 166 and 167.
    for (int bar : {0, 1, 12, 23}) {
        QVERIFY2(dark(7 * bar + 2), qPrintable(QString::number(bar)));
        QVERIFY2(!dark(7 * bar + 5) && !dark(7 * bar + 6), qPrintable(QString::number(bar)));
    }
    // Bar 23 ends at x = 165, so the right edge stays empty and no further bar is squeezed in.
    QVERIFY(!dark(169));
    // Row 30 lies in the column of bar 0 but above its two pixels, so it must be pure white.
    QCOMPARE(qRed(image.pixel(2, 30)), 255);
}

void TestNowPlaying::rescanShowsTheOverlayFirstAndUsesItsOwnValues()
{
    UiFixture fixture(2, 2, 300);
    MainWindow& window = fixture.makeWindow();
    window.show();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    // Collects the library size at the end of each scan, because the scanner itself shows only the
    // latest list.
    QList<int> sizes;
    connect(&scanner, &LibraryScanner::scanFinished, this, [&] { sizes << int(scanner.tracks().size()); });
    auto* overlay = window.findChild<QWidget*>(QStringLiteral("fetchingOverlay"));
    QVERIFY(overlay);

    MainWindowTestAccess::scheduleRescan(window);
    // The overlay shows at once; the scan runs one turn later.
    QVERIFY(overlay->isVisible());
    QVERIFY(sizes.isEmpty());
    // Each call keeps the folders of its own moment.
    fixture.settings.folders = {QDir(fixture.musicDir()).filePath(QStringLiteral("album 1"))};
    MainWindowTestAccess::scheduleRescan(window);
    QTRY_VERIFY(!overlay->isVisible());
    QTRY_VERIFY(sizes.contains(4) && sizes.last() == 2);
    // The first recorded size is 4, so the earlier call was neither merged into the later one nor
    // given its folders.
    QCOMPARE(sizes.indexOf(4), 0);
}

void TestNowPlaying::startScansOnlyWithFolders()
{
    for (bool withFolders : {false, true}) {
        UiFixture fixture(1, 1, 300);
        // Set before the window is built, since the scan on start belongs to the window's first
        // turns.
        fixture.settings.scanOnStart = true;
        if (!withFolders)
            fixture.settings.folders.clear();
        // Without folders the window opens the settings dialog on its first
        // turn; close it as a user would.
        QTimer closer;
        // It repeats because the moment the dialog opens is not known. A modal dialog runs an
        // event loop of its own, in which this timer still fires.
        closer.setInterval(5);
        connect(&closer, &QTimer::timeout, [] {
            // The cast gives null when there is no modal widget or it is not a dialog, and that
            // tick does nothing.
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                dialog->reject();
        });
        closer.start();
        MainWindow& window = fixture.makeWindow();
        QSignalSpy scans(&MainWindowTestAccess::scanner(window), &LibraryScanner::scanFinished);
        if (withFolders)
            QTRY_COMPARE(MainWindowTestAccess::scanner(window).tracks().size(), 1);
        // Gives an unwanted scan time to show itself; checked at once, the case without folders
        // would pass before the window had its first turn.
        QTest::qWait(50);
        QCOMPARE(scans.isEmpty(), !withFolders);
    }
}

void TestNowPlaying::playingTrackFoundAgainAfterLibraryChanges()
{
    UiFixture fixture(1, 2, 20000);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    // A copy, because rescans replace the scanner's list. Its id goes stale after the first one;
    // the path is what stays comparable.
    const Track second = scanner.tracks().at(1);
    fixture.engine().playNow(second);
    QVERIFY(waitForState(fixture.engine(), PlaybackEngine::Playing));
    QTRY_COMPARE(MainWindowTestAccess::playingTrackId(window), second.id);

    // A new album sorting first renumbers every track.
    writeTaggedLibrary(QDir(fixture.musicDir()).filePath(QStringLiteral("0 first")), 1, 2, 300);
    MainWindowTestAccess::scheduleRescan(window);
    // Two old tracks plus two new ones.
    QTRY_COMPARE(scanner.tracks().size(), 4);
    const int id = MainWindowTestAccess::playingTrackId(window);
    // Checked before the result of trackAt is dereferenced. The id may differ from the old one; it
    // only has to lead to the same path.
    QVERIFY(id >= 0);
    QCOMPARE(scanner.trackAt(id)->path, second.path);

    // Injected CD tracks renumber too.
    Track cd;
    cd.title = QStringLiteral("cd track");
    cd.path = QStringLiteral("tvncd://track?track=1");
    cd.cdTrack = true;
    // No rescan and no waiting here: the playing id must be right as soon as the call returns.
    scanner.setCdTracks({cd});
    const int afterCd = MainWindowTestAccess::playingTrackId(window);
    QVERIFY(afterCd >= 0);
    QCOMPARE(scanner.trackAt(afterCd)->path, second.path);

    // Gone from the library: no id names it any more.
    fixture.settings.folders = {QDir(fixture.musicDir()).filePath(QStringLiteral("0 first"))};
    MainWindowTestAccess::scheduleRescan(window);
    QTRY_COMPARE(scanner.tracks().size(), 2);
    // The engine has not been stopped yet, so -1 here means "not in the library", not "nothing
    // plays".
    QCOMPARE(MainWindowTestAccess::playingTrackId(window), -1);
    fixture.engine().stop();
}

void TestNowPlaying::rescanKeepsEveryViewOnTheSameFiles()
{
    UiFixture fixture(3, 3, 20000);
    // Nothing here should ask anything; a box that does is noted and closed.
    QStringList boxes;
    ModalRobot robot([&boxes](QWidget* modal) {
        // Title and text are kept so that the final comparison shows what was asked.
        boxes << modal->windowTitle() + QLatin1Char('|') + modal->property("text").toString();
        // The close waits for the next turn of the event loop. With the modal as context the call
        // is dropped if the modal is destroyed first.
        QTimer::singleShot(0, modal, [modal] { modal->close(); });
    });
    MainWindow& window = fixture.makeWindow();
    window.show();
    fixture.scan();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    auto* tracks = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    auto* history = window.findChild<QTreeWidget*>(QStringLiteral("history"));
    auto* playButton = window.findChild<QPushButton*>(QStringLiteral("playPauseButton"));
    QVERIFY(albums && tracks && history && playButton);
    // Ids change with a rescan but paths do not, so views are compared by path. An unknown id
    // gives an empty string.
    const auto pathOf = [&scanner](const QVariant& id) {
        const Track* track = scanner.trackAt(id.toInt());
        return track ? track->path : QString();
    };

    // The third album shown, its second track playing and selected with the
    // third; autoplay queued the third.
    const QList<QListWidgetItem*> third = albums->findItems(QStringLiteral("album 3"), Qt::MatchContains);
    QCOMPARE(third.size(), 1);
    albums->setCurrentItem(third.first());
    QCOMPARE(tracks->topLevelItemCount(), 3);
    // Index 1 is the second track of the album; its id is read from the row, as a click on it
    // would do.
    MainWindowTestAccess::startTrack(window, tracks->topLevelItem(1)->data(0, Qt::UserRole).toInt());
    QVERIFY(waitForState(fixture.engine(), PlaybackEngine::Playing));
    // Extends the selection without moving the current item, so both can be checked separately
    // later.
    tracks->topLevelItem(2)->setSelected(true);
    // Three tracks per album put album 3 at indexes 6 to 8, so its second track is 7 and its third
    // is 8.
    const QString playing = fixture.paths.at(7);
    auto selectedPaths = [&] {
        QStringList paths;
        for (QTreeWidgetItem* item : tracks->selectedItems())
            paths << pathOf(item->data(0, Qt::UserRole));
        // Sorted, because the order of selectedItems() is not what is tested.
        paths.sort();
        return paths;
    };
    const QStringList selected = selectedPaths();
    QVERIFY(selected.contains(fixture.paths.at(8)));
    QCOMPARE(pathOf(tracks->currentItem()->data(0, Qt::UserRole)), playing);
    QTRY_COMPARE(history->topLevelItemCount(), 1);
    QCOMPARE(fixture.engine().queue().size(), 1);
    QCOMPARE(playButton->text(), QStringLiteral("pause"));

    // A drive with an album that sorts and scans first renumbers everything.
    const QString drive = QDir(fixture.musicDir()).filePath(QStringLiteral("0 drive"));
    QDir().mkpath(drive);
    for (int n = 1; n <= 2; ++n) {
        const QString path = QDir(drive).filePath(QStringLiteral("0%1.wav").arg(n));
        QVERIFY(QFile::copy(fixture.paths.first(), path));
        // The copies carry the tags of the first track, so they are rewritten to form an album of
        // their own.
        QVERIFY(fixtures::writeTags(path, {{QStringLiteral("TITLE"), {QStringLiteral("drive %1").arg(n)}},
                                           {QStringLiteral("ARTIST"), {QStringLiteral("artist 0")}},
                                           {QStringLiteral("ALBUM"), {QStringLiteral("a first album")}},
                                           {QStringLiteral("TRACKNUMBER"), {QString::number(n)}}}));
    }
    // Created after the first scan, so it counts only the rescan below.
    QSignalSpy refills(&scanner, &LibraryScanner::scanFinished);
    MainWindowTestAccess::scheduleRescan(window);
    QTRY_COMPARE(scanner.tracks().size(), 11);
    // The scanner can have its new list before the window has refilled its views; the hidden
    // overlay marks the end of that.
    QTRY_VERIFY(!window.findChild<QWidget*>(QStringLiteral("fetchingOverlay"))->isVisible());
    QCOMPARE(refills.size(), 1);

    // Items are fetched anew, because pointers from before the refill may no longer be valid.
    QVERIFY(albums->currentItem());
    QVERIFY(albums->currentItem()->text().contains(QStringLiteral("album 3")));
    QVERIFY(tracks->currentItem());
    QCOMPARE(pathOf(tracks->currentItem()->data(0, Qt::UserRole)), playing);
    QCOMPARE(selectedPaths(), selected);
    QCOMPARE(pathOf(history->topLevelItem(0)->data(0, Qt::UserRole)), playing);
    // Queued tracks are copies with ids of their own, so these must be renumbered along with the
    // views.
    const QList<Track> queued = fixture.engine().queue();
    QCOMPARE(queued.size(), 1);
    QCOMPARE(pathOf(queued.first().id), fixture.paths.at(8));
    QCOMPARE(pathOf(MainWindowTestAccess::playingTrackId(window)), playing);

    // Space pauses what plays, and the button says what the next press does.
    MainWindowTestAccess::togglePlayPause(window);
    QVERIFY(waitForState(fixture.engine(), PlaybackEngine::Paused));
    QCOMPARE(fixture.engine().currentTrack().path, playing);
    QCOMPARE(playButton->text(), QStringLiteral("play"));

    // The shown album gone: nothing shown, as after a search without match.
    fixture.settings.folders = {drive};
    MainWindowTestAccess::scheduleRescan(window);
    QTRY_COMPARE(scanner.tracks().size(), 2);
    QCOMPARE(MainWindowTestAccess::currentAlbumIndex(window), -1);
    QCOMPARE(tracks->topLevelItemCount(), 0);
    // The history row survives as a record of what was played, but its id no longer names a track.
    QCOMPARE(history->topLevelItem(0)->data(0, Qt::UserRole).toInt(), -1);
    fixture.engine().stop();
    QCOMPARE(boxes, QStringList());
}

void TestNowPlaying::sourceSwitchDropsOtherTracks()
{
    UiFixture fixture(1, 1, 300);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    Track cd;
    cd.title = QStringLiteral("cd track");
    // Hand-made entries stand for a disc and a remote catalogue, so no drive or server is needed
    // to fill the lists.
    cd.path = QStringLiteral("tvncd://track?track=1");
    cd.cdTrack = true;
    Track remote;
    remote.title = QStringLiteral("remote");
    remote.path = QStringLiteral("https://example.invalid/a.mp3");
    remote.remoteSite = true;

    int cdGen = MainWindowTestAccess::cdFetchGeneration(window);
    int remoteGen = MainWindowTestAccess::orvaneRequestGeneration(window);
    scanner.setRemoteTracks({remote});
    // Switching to "cd" must empty the remote list and raise the remote request counter. The check
    // is "greater than", so the size of the step is left open.
    MainWindowTestAccess::onAlbumSortChanged(window, QStringLiteral("cd"));
    QCOMPARE(fixture.settings.albumSortMode, QStringLiteral("cd"));
    QVERIFY(scanner.remoteTracks().isEmpty());
    QVERIFY(MainWindowTestAccess::orvaneRequestGeneration(window) > remoteGen);

    scanner.setCdTracks({cd});
    // Both counters are read again, as the switch before may have moved them.
    cdGen = MainWindowTestAccess::cdFetchGeneration(window);
    remoteGen = MainWindowTestAccess::orvaneRequestGeneration(window);
    // Going back to a local order drops the CD tracks and raises both counters, while the one
    // scanned track stays.
    MainWindowTestAccess::onAlbumSortChanged(window, QStringLiteral("release date"));
    QVERIFY(scanner.cdTracks().isEmpty());
    QVERIFY(MainWindowTestAccess::cdFetchGeneration(window) > cdGen);
    QVERIFY(MainWindowTestAccess::orvaneRequestGeneration(window) > remoteGen);
    QCOMPARE(scanner.tracks().size(), 1);
}

void TestNowPlaying::libraryRootsTable_data()
{
    using Volumes = QList<MainWindow::MountedVolume>;
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<Volumes>("volumes");
    // The path rules are passed in rather than taken from the platform, so both sets can be tested
    // anywhere.
    QTest::addColumn<bool>("windowsRules");
    QTest::addColumn<QStringList>("roots");
    // Case and the kind of slash do not matter under these rules, and the root comes back as
    // "d:/". C: holds no library folder and is left out.
    QTest::newRow("windows drive") << QStringList{"d:/music"} << Volumes{{"D:\\", true}, {"C:\\", true}} << true
                                   << QStringList{"d:/"};
    QTest::newRow("case kept on linux") << QStringList{"/mnt/Music/a"}
                                        << Volumes{{"/mnt/Music", true}, {"/mnt/music", true}} << false
                                        << QStringList{"/mnt/Music/"};
    // "/mnt/d" is the start of the text "/mnt/data" but not a parent of it. A folder that is
    // itself the volume does count.
    QTest::newRow("whole segments") << QStringList{"/mnt/d"} << Volumes{{"/mnt/data", true}, {"/mnt/d", true}}
                                    << false << QStringList{"/mnt/d/"};
    // The match works in both directions: here the volume lies below the library folder.
    // "/srv/other" is merely a sibling.
    QTest::newRow("volume inside a folder") << QStringList{"/srv/music"}
                                            << Volumes{{"/srv/music/usb", true}, {"/srv/other", true}} << false
                                            << QStringList{"/srv/music/usb/"};
    // The second field says whether the volume is ready.
    QTest::newRow("unready ignored") << QStringList{"/media/x/music"} << Volumes{{"/media/x", false}} << false
                                     << QStringList{};
    QTest::newRow("no folders") << QStringList{} << Volumes{{"/", true}} << false << QStringList{};
}

void TestNowPlaying::libraryRootsTable()
{
    using Volumes = QList<MainWindow::MountedVolume>;
    QFETCH(QStringList, folders);
    QFETCH(Volumes, volumes);
    QFETCH(bool, windowsRules);
    QFETCH(QStringList, roots);
    // A set, because the order of the roots carries no meaning.
    const QSet<QString> expected(roots.begin(), roots.end());
    QCOMPARE(MainWindow::libraryRootsFor(folders, volumes, windowsRules), expected);
}

void TestNowPlaying::driveWatcherDebouncesAndRearms()
{
    // Declared before the fixture so that it outlives the window, whose timer asks the provider.
    // The lambda refers to this list, so appending to it acts as mounting a volume.
    QList<MainWindow::MountedVolume> volumes{{QStringLiteral("/"), true}};
    MainWindow::setMountedVolumesProvider([&volumes] { return volumes; });

    UiFixture fixture(1, 1, 300);
    fixture.settings.watchMountedVolumes = false;
    MainWindow& window = fixture.makeWindow();
    QVERIFY(!MainWindowTestAccess::drivePollTimer(window).isActive());

    fixture.settings.watchMountedVolumes = true;
    // Polling each millisecond keeps the test short, while the long debounce leaves room for three
    // changes before it runs out.
    fixture.settings.drivePollIntervalMs = 1;
    fixture.settings.rescanDebounceMs = 1000;
    MainWindowTestAccess::setupDriveWatcher(window);
    MainWindowTestAccess::setupDriveWatcher(window); // twice: still one connection
    QVERIFY(MainWindowTestAccess::drivePollTimer(window).isActive());
    QSignalSpy scans(&MainWindowTestAccess::rescanDebounceTimer(window), &QTimer::timeout);
    QSignalSpy scanned(&MainWindowTestAccess::scanner(window), &LibraryScanner::scanFinished);

    // An unrelated volume causes nothing.
    volumes.append({QStringLiteral("/unrelated/usb"), true});
    // Long enough for many polls to have seen the new volume.
    QTest::qWait(60);
    QVERIFY(!MainWindowTestAccess::rescanDebounceTimer(window).isActive());

    // Three changes within one debounce interval give one rescan.
    const QString music = fixture.musicDir();
    for (const QString& root : {music + QStringLiteral("/a"), music + QStringLiteral("/b"), music + QStringLiteral("/c")}) {
        volumes.append({root, true});
        // Waits until a poll has noticed this root before adding the next, so the three arrive as
        // separate changes. Stored roots end in a slash.
        QTRY_VERIFY(MainWindowTestAccess::mountedRoots(window).contains(root + QLatin1Char('/')));
    }
    QTRY_COMPARE(scans.count(), 1);
    QTRY_VERIFY(!scanned.isEmpty());
    QTest::qWait(200);
    QCOMPARE(scans.count(), 1);

    fixture.settings.watchMountedVolumes = false;
    // Setup also applies the switch being turned off: it stops a poll timer that is already
    // running.
    MainWindowTestAccess::setupDriveWatcher(window);
    QVERIFY(!MainWindowTestAccess::drivePollTimer(window).isActive());
}

// QTEST_MAIN creates a QApplication, which widgets need. The moc output is included below it
// because the Q_OBJECT class is defined in a source file and must be complete by then.
QTEST_MAIN(TestNowPlaying)
#include "test_nowplaying.moc"
