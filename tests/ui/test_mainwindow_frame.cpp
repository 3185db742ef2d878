// The main window's frame: its widget tree and the values it takes from the
// settings, the Space key inside and outside the window, and closing the
// window while a track plays.
#include "UiFixture.h"

#include "ListWidgets.h"
#include "TextChipLabel.h"
#include "VisualizerWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Gives the first button with exactly this text, or null. Hidden buttons are found as well, which
// the check on "use heuristic" relies on.
QPushButton* buttonWithText(QWidget& window, const QString& text)
{
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

} // namespace

// Apart from the tree table, every test builds its own fixture. Settings are changed between the
// fixture and makeWindow(), because the window takes them over while it is being built.
class TestMainWindowFrame : public QObject
{
    Q_OBJECT

    // One window serves every row of the tree table, which only reads it;
    // it goes before any other test function starts.
    std::unique_ptr<UiFixture> m_treeFixture;

private slots:
    void init();
    void cleanupTestCase();
    void treeNamesAndClasses_data();
    void treeNamesAndClasses();
    void treeProperties();
    void trackHeaderFollowsSetting();
    void settingsAreClamped_data();
    void settingsAreClamped();
    void searchRefreshesOnceAfterTyping();
    void lyricSyncTick_data();
    void lyricSyncTick();
    void spaceTogglesPlaybackInTheWindow();
    void spaceReachesADialogsControls();
    void closingWhilePlaying();
};

// Qt Test calls this before every data row, not just once per function. The function name stays
// the same through all rows of the tree table, so the shared window survives them and goes with
// the first row of whatever runs next.
void TestMainWindowFrame::init()
{
    if (QLatin1String(QTest::currentTestFunction()) != QLatin1String("treeNamesAndClasses"))
        m_treeFixture.reset();
}

// No init() follows the last function, so when the tree table is the last or only one run, the
// shared window is released here.
void TestMainWindowFrame::cleanupTestCase()
{
    m_treeFixture.reset();
}

// The row name does double duty: it is the tag printed on a failure and the object name that the
// test looks up.
void TestMainWindowFrame::treeNamesAndClasses_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<bool>("hidden");
    // The class is the exact one from the meta object, so a widget swapped for a subclass or for
    // its base fails its row. The flag is true for widgets that start hidden.
    const QList<std::tuple<const char*, const char*, bool>> rows = {
        {"root", "QWidget", false},
        {"search", "QLineEdit", false},
        {"librarySplitter", "QSplitter", false},
        {"albumHost", "QWidget", false},
        {"albumTopBar", "QWidget", false},
        {"albumSort", "QComboBox", false},
        {"downloadAlbumButton", "QPushButton", true},
        {"albums", "PlaylistAlbumListWidget", false},
        {"trackHost", "QWidget", false},
        {"trackToolsSplitter", "QSplitter", false},
        {"tracks", "PlaylistTrackTreeWidget", false},
        {"toolsTabs", "QTabWidget", false},
        {"queue", "QueueTreeWidget", false},
        {"queueRandomCount", "QSpinBox", false},
        {"playlists", "QComboBox", false},
        {"playlistTracks", "PlaylistTrackTreeWidget", false},
        {"dspPanelScroll", "ExactScrollArea", false},
        {"lyricsScroll", "QScrollArea", false},
        {"lyricsLabel", "QLabel", false},
        {"infoScroll", "QScrollArea", false},
        {"infoLabel", "QLabel", false},
        {"history", "PlaylistTrackTreeWidget", false},
        {"miscTabs", "QTabWidget", false},
        {"miscToolsScroll", "QScrollArea", false},
        {"toolSubPanelButtons", "QWidget", false},
        {"nowPlayingContainer", "QWidget", false},
        {"cover", "QLabel", true},
        {"nowPlaying", "TextChipLabel", false},
        {"visualizer", "VisualizerWidget", true},
        {"controlsHost", "QWidget", false},
        {"backwardButton", "QPushButton", false},
        {"playPauseButton", "QPushButton", false},
        {"forwardButton", "QPushButton", false},
        {"autoplayWrap", "QWidget", false},
        {"autoplay", "QCheckBox", false},
        {"autoplayText", "QLabel", false},
        {"position", "ClickSlider", false},
        {"timeText", "QLabel", false},
        {"volume", "QSlider", false},
        {"settingsButton", "QPushButton", false},
        {"fetchingOverlay", "QWidget", true},
        {"fetchingOverlayLabel", "QLabel", false},
        {"updateOverlay", "QWidget", true},
        {"updateCard", "QWidget", false},
        {"updateOverlayLabel", "QLabel", false},
        {"updateReleaseNotesScroll", "QScrollArea", true},
        {"updateReleaseNotesLabel", "QLabel", false},
    };
    for (const auto& [name, className, hidden] : rows)
        QTest::newRow(name) << QString::fromLatin1(className) << hidden;
}

void TestMainWindowFrame::treeNamesAndClasses()
{
    QFETCH(QString, className);
    QFETCH(bool, hidden);
    // Built by whichever row runs first, so a single row picked on the command line works too.
    if (!m_treeFixture) {
        m_treeFixture = std::make_unique<UiFixture>(1, 1, 500);
        m_treeFixture->makeWindow();
    }
    MainWindow& window = m_treeFixture->window();
    // findChild() looks only below the window. The row "root" therefore finds the central widget
    // and not the window, although both have that name.
    QWidget* widget = window.findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(widget);
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    // isHidden() reports the widget's own flag, unlike !isVisible(), so a row may say false
    // although a widget around it is hidden.
    QCOMPARE(widget->isHidden(), hidden);
}

// Covers what the table of names cannot hold: texts, their order, dynamic properties and start
// values, all read from a window in which nothing has been scanned or played.
void TestMainWindowFrame::treeProperties()
{
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    QCOMPARE(window.objectName(), QStringLiteral("root"));
    QCOMPARE(window.windowTitle(), QStringLiteral("tavrin audio player"));
    QCOMPARE(window.minimumSize(), QSize(640, 480));
    QCOMPARE(window.centralWidget()->objectName(), QStringLiteral("root"));

    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("toolsTabs"));
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    QCOMPARE(texts, QStringList({"queue", "playlists", "dsp", "info", "history", "misc"}));
    auto* misc = window.findChild<QTabWidget*>(QStringLiteral("miscTabs"));
    texts.clear();
    for (int i = 0; i < misc->count(); ++i)
        texts << misc->tabText(i);
    QCOMPARE(texts, QStringList({"tagging", "cd", "files"}));
    // Collected page by page in tab order, so this fixes the order of the tools but not at which
    // button one page ends and the next begins.
    QStringList tools;
    for (int i = 0; i < misc->count(); ++i)
        for (QPushButton* button : misc->widget(i)->findChildren<QPushButton*>(QStringLiteral("miscToolButton")))
            tools << button->text();
    QCOMPARE(tools, QStringList({"edit tags", "fill missing tags", "rename from tags", "rip cd", "lookup cd", "eject",
                                 "convert", "verify", "dedupe"}));

    // The entries are also the values stored as albumSortMode. Renaming one makes a stored mode
    // unknown, and the window then falls back to "alphabetical".
    auto* sort = window.findChild<QComboBox*>(QStringLiteral("albumSort"));
    QStringList items;
    for (int i = 0; i < sort->count(); ++i)
        items << sort->itemText(i);
    QCOMPARE(items, QStringList({"alphabetical", "reverse alphabetical", "release date", "reverse release date", "cd",
                                 "orvane"}));
    QCOMPARE(sort->view()->objectName(), QStringLiteral("albumSortPopup"));
    QCOMPARE(sort->view()->viewport()->objectName(), QStringLiteral("albumSortPopupViewport"));

    // A property that was never set reads as an invalid variant and so as false, which means a
    // missing mark fails like a cleared one. The name is passed on as the failure message.
    for (const char* name : {"albumSort", "playlists"})
        QVERIFY2(window.findChild<QWidget*>(QLatin1String(name))->property("heavyBlur").toBool(), name);
    for (const char* name : {"autoplayText", "timeText", "infoLabel", "lyricsLabel", "fetchingOverlayLabel"})
        QVERIFY2(window.findChild<QWidget*>(QLatin1String(name))->property("readable").toBool(), name);
    // The loop passes over labels without the property, so only the count shows that a mark was
    // lost or that a further label gained one.
    int signifiers = 0;
    for (QLabel* label : window.findChildren<QLabel*>())
        if (label->property("formSignifier").toBool()) {
            QVERIFY(label->text() == QLatin1String("lyrics") || label->text() == QLatin1String("file"));
            ++signifiers;
        }
    QCOMPARE(signifiers, 2);
    // An unset property reads as 0 and fails here too.
    QVERIFY(window.findChild<QWidget*>(QStringLiteral("dspPanelScroll"))->property("exactScrollStep").toInt() >= 36);

    QCOMPARE(window.findChild<QLabel*>(QStringLiteral("nowPlaying"))->text(), QStringLiteral("nothing playing"));
    QCOMPARE(window.findChild<QLabel*>(QStringLiteral("timeText"))->text(), QStringLiteral("0:00 / 0:00"));
    QCOMPARE(window.findChild<QLabel*>(QStringLiteral("infoLabel"))->text(), QStringLiteral("nothing playing"));
    QCOMPARE(window.findChild<QPushButton*>(QStringLiteral("playPauseButton"))->text(), QStringLiteral("play"));
    QCOMPARE(window.findChild<QSlider*>(QStringLiteral("position"))->maximum(), 1000);
    QCOMPARE(window.findChild<QSpinBox*>(QStringLiteral("queueRandomCount"))->value(), 1);
    // Every push button of the tree is at least 32 px tall; those that copy
    // a button's height follow it.
    QCOMPARE(window.findChild<QSpinBox*>(QStringLiteral("queueRandomCount"))->height(), 32);
    QCOMPARE(window.findChild<QComboBox*>(QStringLiteral("playlists"))->minimumHeight(), 32);
    // The button is there from the start and merely hidden.
    QCOMPARE(buttonWithText(window, QStringLiteral("use heuristic"))->isHidden(), true);
    // The cast is unchecked; the row "playlistTracks" of the tree table is what confirms the
    // class.
    QCOMPARE(static_cast<PlaylistTrackTreeWidget*>(window.findChild<QWidget*>(QStringLiteral("playlistTracks")))
                 ->placeholderText(),
             QStringLiteral("drag here"));
}

void TestMainWindowFrame::trackHeaderFollowsSetting()
{
    // Each pass needs a new window. The setting decides about the main track tree alone: the other
    // three keep their header hidden in both passes.
    for (bool shown : {true, false}) {
        UiFixture fixture(1, 1, 500);
        fixture.settings.showTrackHeader = shown;
        MainWindow& window = fixture.makeWindow();
        QCOMPARE(window.findChild<QTreeWidget*>(QStringLiteral("tracks"))->isHeaderHidden(), !shown);
        for (const char* name : {"queue", "playlistTracks", "history"}) {
            auto* tree = window.findChild<QTreeWidget*>(QLatin1String(name));
            QVERIFY2(tree->isHeaderHidden(), name);
            QCOMPARE(tree->columnCount(), 4);
            QVERIFY(!tree->rootIsDecorated());
        }
    }
}

// Each row brings its own setter and getter, so one test body serves settings of different types.
// Despite the function's name, some rows check that a valid value arrives unchanged.
void TestMainWindowFrame::settingsAreClamped_data()
{
    // Qt Test compares the type of each value with that of its column, and every lambda has a type
    // of its own. That is why each is wrapped in the exact std::function type, here, in the rows
    // and in QFETCH.
    QTest::addColumn<std::function<void(AppSettings&)>>("change");
    QTest::addColumn<std::function<QVariant(MainWindow&)>>("read");
    // A variant lets sizes, numbers, flags and texts share a column; each getter wraps its result
    // the same way.
    QTest::addColumn<QVariant>("expected");

    const auto iconSize = [](MainWindow& w) {
        return QVariant(w.findChild<QListWidget*>(QStringLiteral("albums"))->iconSize());
    };
    // The rows capture this helper by copy: they run after this function has returned, when a
    // reference to it would dangle.
    const auto visualizer = [](MainWindow& w) { return w.findChild<VisualizerWidget*>(QStringLiteral("visualizer")); };
    // This row and the next give both ends of the range: 200 comes down to 96 and 8 goes up to 16.
    QTest::newRow("album cover 200") << std::function<void(AppSettings&)>([](AppSettings& s) { s.albumCoverSize = 200; })
                                     << std::function<QVariant(MainWindow&)>(iconSize) << QVariant(QSize(96, 96));
    QTest::newRow("album cover 8") << std::function<void(AppSettings&)>([](AppSettings& s) { s.albumCoverSize = 8; })
                                   << std::function<QVariant(MainWindow&)>(iconSize) << QVariant(QSize(16, 16));
    // 0.755 is 75.5 on a slider of percents; the fraction is dropped, giving 75 and not 76.
    QTest::newRow("volume 0.755")
        << std::function<void(AppSettings&)>([](AppSettings& s) { s.volume = 0.755; })
        << std::function<QVariant(MainWindow&)>(
               [](MainWindow& w) { return QVariant(w.findChild<QSlider*>(QStringLiteral("volume"))->value()); })
        << QVariant(75);
    const auto sortText = [](MainWindow& w) {
        return QVariant(w.findChild<QComboBox*>(QStringLiteral("albumSort"))->currentText());
    };
    QTest::newRow("unknown sort mode")
        << std::function<void(AppSettings&)>([](AppSettings& s) { s.albumSortMode = QStringLiteral("by mood"); })
        << std::function<QVariant(MainWindow&)>(sortText) << QVariant(QStringLiteral("alphabetical"));
    // The counterpart to the row above: a known mode other than the fallback has to be kept.
    QTest::newRow("stored sort mode")
        << std::function<void(AppSettings&)>([](AppSettings& s) { s.albumSortMode = QStringLiteral("reverse release date"); })
        << std::function<QVariant(MainWindow&)>(sortText) << QVariant(QStringLiteral("reverse release date"));
    // The upper end: 40 is cut to 16.
    QTest::newRow("factor 40")
        << std::function<void(AppSettings&)>([](AppSettings& s) { s.visualizerFactor = 40; })
        << std::function<QVariant(MainWindow&)>([visualizer](MainWindow& w) { return QVariant(visualizer(w)->factor()); })
        << QVariant(16.0);
    // The lower end: -30 is raised to -24.
    QTest::newRow("slope -30")
        << std::function<void(AppSettings&)>([](AppSettings& s) { s.visualizerSlopeDbPerOctave = -30; })
        << std::function<QVariant(MainWindow&)>([visualizer](MainWindow& w) { return QVariant(visualizer(w)->slope()); })
        << QVariant(-24.0);
    // Blanks around the word and capital letters are accepted, and the widget holds the plain form
    // "bass".
    QTest::newRow("weighting")
        << std::function<void(AppSettings&)>([](AppSettings& s) { s.visualizerWeighting = QStringLiteral(" Bass "); })
        << std::function<QVariant(MainWindow&)>(
               [visualizer](MainWindow& w) { return QVariant(visualizer(w)->weighting()); })
        << QVariant(QStringLiteral("bass"));
    // The lower limit is 1 ms; a Qt timer with interval 0 would fire on every pass of the event
    // loop.
    QTest::newRow("refresh 0")
        << std::function<void(AppSettings&)>([](AppSettings& s) { s.visualizerRefreshMs = 0; })
        << std::function<QVariant(MainWindow&)>(
               [visualizer](MainWindow& w) { return QVariant(visualizer(w)->refreshInterval()); })
        << QVariant(1);
    QTest::newRow("autoplay off")
        << std::function<void(AppSettings&)>([](AppSettings& s) { s.autoplay = false; })
        << std::function<QVariant(MainWindow&)>(
               [](MainWindow& w) { return QVariant(w.findChild<QCheckBox*>(QStringLiteral("autoplay"))->isChecked()); })
        << QVariant(false);
    // Passed on unchanged as the maximum height, although the cover label itself starts hidden.
    QTest::newRow("cover height")
        << std::function<void(AppSettings&)>([](AppSettings& s) { s.coverSize = 77; })
        << std::function<QVariant(MainWindow&)>(
               [](MainWindow& w) { return QVariant(w.findChild<QLabel*>(QStringLiteral("cover"))->maximumHeight()); })
        << QVariant(77);
}

void TestMainWindowFrame::settingsAreClamped()
{
    QFETCH(std::function<void(AppSettings&)>, change);
    QFETCH(std::function<QVariant(MainWindow&)>, read);
    QFETCH(QVariant, expected);
    UiFixture fixture(1, 1, 500);
    // Has to come before makeWindow(); a change made later would not be seen by the construction
    // tested here.
    change(fixture.settings);
    MainWindow& window = fixture.makeWindow();
    QCOMPARE(read(window), expected);
}

void TestMainWindowFrame::searchRefreshesOnceAfterTyping()
{
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    QTimer& timer = MainWindowTestAccess::searchTimer(window);
    // The pause after the last change before the list is refreshed, in milliseconds. The limits
    // below are derived from it.
    QCOMPARE(timer.interval(), 55);
    QSignalSpy refreshed(&timer, &QTimer::timeout);
    auto* search = window.findChild<QLineEdit*>(QStringLiteral("search"));
    QElapsedTimer typing;
    typing.start();
    // The three changes follow one another without a turn of the event loop, so no timeout can
    // slip in between them and all must share one.
    search->setText(QStringLiteral("a"));
    search->setText(QStringLiteral("ab"));
    search->setText(QStringLiteral("abc"));
    QVERIFY(refreshed.wait(2000));
    // Five percent off 55 ms leaves 52.25 ms, so 50 is the nearest round limit below that. The
    // clock started before the first change, so it cannot read less than the pause itself.
    QVERIFY(typing.elapsed() >= 50); // a coarse timer may fire up to 5 % early
    // More than two further intervals, in which a repeating timer or a leftover start would show
    // up as a second timeout.
    QTest::qWait(150);
    QCOMPARE(refreshed.count(), 1);
}

// Each row is one tick: the percent shown before it, whether the clock runs, the task's count, and
// the percent expected afterwards. A counter of -1 stands for no shared count at all.
void TestMainWindowFrame::lyricSyncTick_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<bool>("clock");
    QTest::addColumn<int>("counter");
    QTest::addColumn<int>("expected");
    // Without a clock the display creeps up, slower past each 20 %.
    QTest::newRow("0") << 0 << false << -1 << 6;
    // 0 and 18 both gain 6, 24 gains 5 and 60 gains 3: the step shrinks by one for each full 20 %
    // already shown.
    QTest::newRow("18") << 18 << false << -1 << 24;
    QTest::newRow("24") << 24 << false << -1 << 29;
    QTest::newRow("60") << 60 << false << -1 << 63;
    QTest::newRow("93 capped") << 93 << false << -1 << 95;
    // At the cap a tick changes nothing, so the display does not claim an end that has not been
    // reported.
    QTest::newRow("95 stays") << 95 << false << -1 << 95;
    // With a clock just started the estimate gives 0, raised to the task's
    // own count, never past 95.
    QTest::newRow("clock") << 50 << true << -1 << 0;
    // The row before drops from 50 to 0, so with a clock the percent shown earlier is not kept as
    // a floor. Here the count of 40 beats the estimate of 0.
    QTest::newRow("clock, counter 40") << 0 << true << 40 << 40;
    QTest::newRow("clock, counter 99") << 0 << true << 99 << 95;
}

void TestMainWindowFrame::lyricSyncTick()
{
    QFETCH(int, percent);
    QFETCH(bool, clock);
    QFETCH(int, counter);
    QFETCH(int, expected);
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    // The access functions return references, so the test puts the window straight into the state
    // of a running sync without starting one.
    MainWindowTestAccess::lyricsSyncPercent(window) = percent;
    // Ten minutes: one percent of it is 6 seconds, so the few milliseconds between start and tick
    // still count as 0 %.
    MainWindowTestAccess::lyricsSyncEstimateMs(window) = 600000;
    if (clock)
        MainWindowTestAccess::lyricsSyncElapsed(window).start();
    // Stands in for the count a running task would share with the window; without it the pointer
    // keeps its initial value.
    if (counter >= 0)
        MainWindowTestAccess::lyricsSyncProgress(window) = std::make_shared<std::atomic_int>(counter);
    MainWindowTestAccess::lyricsSyncTick(window);
    QCOMPARE(MainWindowTestAccess::lyricsSyncPercent(window), expected);
    // The phases cycle 1, 2, 3, 1.
    QList<int> phases;
    // The first build tick leads to 1, and 3 is followed by 1 again, so the start value does not
    // come back.
    for (int i = 0; i < 4; ++i) {
        MainWindowTestAccess::lyricsBuildTick(window);
        phases << MainWindowTestAccess::lyricsBuildPhase(window);
    }
    QCOMPARE(phases, QList<int>({1, 2, 3, 1}));
    // The one sync tick above set this. The two phases are counted apart: with a shared counter
    // the build ticks would have begun at 2.
    QCOMPARE(MainWindowTestAccess::lyricsSyncPhase(window), 1);
}

void TestMainWindowFrame::spaceTogglesPlaybackInTheWindow()
{
    UiFixture fixture(1, 2, 20000);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    window.resize(1280, 800);
    window.show();
    // Keyboard focus takes effect only in the active window, so the focus changes below must wait
    // for this.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    PlaybackEngine& engine = fixture.engine();
    engine.playNow(MainWindowTestAccess::scanner(window).tracks().constFirst());
    // Playback does not have to begin within the call, so the state is polled. Once it runs, the
    // key presses below are checked without waiting, since they act at once.
    QTRY_COMPARE(engine.state(), PlaybackEngine::Playing);

    // A focused button of the window does not take Space: "clear" would
    // empty the queue again and again.
    QPushButton* clear = buttonWithText(window, QStringLiteral("clear"));
    QVERIFY(clear);
    clear->setFocus();
    // Attached before the first key, to show that neither press nor release got through to the
    // button as a click.
    QSignalSpy clicked(clear, &QPushButton::clicked);
    // The key is delivered to the button itself, so the window has to take it before the button's
    // own handling does.
    QTest::keyClick(clear, Qt::Key_Space);
    QCOMPARE(engine.state(), PlaybackEngine::Paused);
    QTest::keyClick(clear, Qt::Key_Space);
    QCOMPARE(engine.state(), PlaybackEngine::Playing);
    QCOMPARE(clicked.count(), 0);

    // Typing a space into the search field stays typing.
    auto* search = window.findChild<QLineEdit*>(QStringLiteral("search"));
    // A text field is the exception to the rule above: it receives the key, and the playback state
    // stays as it was.
    search->setFocus();
    QTest::keyClick(search, Qt::Key_Space);
    QCOMPARE(search->text(), QStringLiteral(" "));
    QCOMPARE(engine.state(), PlaybackEngine::Playing);
}

void TestMainWindowFrame::spaceReachesADialogsControls()
{
    // Declared before the dialog, which is a child of the window but lives on the stack. The
    // dialog is thus destroyed first; the other way round the window would delete an object it did
    // not allocate.
    UiFixture fixture(1, 2, 20000);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    PlaybackEngine& engine = fixture.engine();
    engine.playNow(MainWindowTestAccess::scanner(window).tracks().constFirst());
    QTRY_COMPARE(engine.state(), PlaybackEngine::Playing);

    // A tool dialog open beside the window, not modal.
    QDialog dialog(&window);
    auto* layout = new QVBoxLayout(&dialog);
    auto* button = new QPushButton(QStringLiteral("x"), &dialog);
    auto* check = new QCheckBox(QStringLiteral("flag"), &dialog);
    auto* combo = new QComboBox(&dialog);
    combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
    auto* slider = new QSlider(Qt::Horizontal, &dialog);
    // By default a slider takes its focus policy from the style; setting it keeps the test
    // independent of the platform.
    slider->setFocusPolicy(Qt::StrongFocus);
    for (QWidget* widget : {static_cast<QWidget*>(button), static_cast<QWidget*>(check), static_cast<QWidget*>(combo),
                            static_cast<QWidget*>(slider)})
        layout->addWidget(widget);
    // Shown with show() and not exec(), so the call returns and the window behind stays open to
    // input.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));

    // These three controls have a use for Space: the button is clicked, the box ticked and the
    // list opened. Each effect is checked by itself, because playback that goes on would not prove
    // that the key arrived.
    QSignalSpy clicked(button, &QPushButton::clicked);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
    QCOMPARE(clicked.count(), 1);
    check->setFocus();
    QTest::keyClick(check, Qt::Key_Space);
    QVERIFY(check->isChecked());
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Space);
    QTRY_VERIFY(combo->view()->isVisible());
    // An open popup takes the keyboard, so it is closed before the next key is sent.
    combo->hidePopup();
    QCOMPARE(engine.state(), PlaybackEngine::Playing);

    // Elsewhere in the dialog Space is still the playback key.
    slider->setFocus();
    // A slider has no use for Space, so in the same dialog the key goes to playback and pauses it.
    QTest::keyClick(slider, Qt::Key_Space);
    QCOMPARE(engine.state(), PlaybackEngine::Paused);
}

void TestMainWindowFrame::closingWhilePlaying()
{
    UiFixture fixture(1, 2, 20000);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    window.show();
    PlaybackEngine& engine = fixture.engine();
    // A copy of the list, from which one track is played and the other queued, so that something
    // is still waiting when the window closes.
    const QList<Track> tracks = MainWindowTestAccess::scanner(window).tracks();
    engine.playNow(tracks.at(0));
    engine.enqueue(tracks.at(1));
    // Closing counts only once playback really runs; before that there might be nothing to stop.
    QTRY_COMPARE(engine.state(), PlaybackEngine::Playing);
    // No check follows: the test passes when closing and then destroying the window go through
    // without a crash.
    window.close();
    // The engine stops in its destructor and reports it; the window must
    // not hear it any more (AddressSanitizer watches this).
    fixture.destroyWindow();
}

QTEST_MAIN(TestMainWindowFrame)
#include "test_mainwindow_frame.moc"
