// The window following its size and skin: the text chip, short button texts,
// the misc tool grid, list columns, the play button text and the busy
// overlay.
#include "UiFixture.h"

#include "TextChipLabel.h"
#include "VisualizerWidget.h"

#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>

namespace {

// Renders with no flags set, so the window background and child widgets are left out and only the
// label's own painting gives a pixel any alpha. Without the transparent fill the image would start
// with undefined content.
QImage renderLabel(QLabel& label)
{
    QImage image(label.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    label.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// Takes direct children only, so buttons inside nested panels are left out. They come in child
// order, which the expected text lists rely on.
QList<QPushButton*> pageButtons(MainWindow& window, int tab)
{
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("toolsTabs"));
    return tabs->widget(tab)->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
}

} // namespace

class TestMainWindowResponsive : public QObject
{
    Q_OBJECT

private slots:
    void chipWithoutTextPaintsPlain();
    void chipColour_data();
    void chipColour();
    void shortTextsBelow640_data();
    void shortTextsBelow640();
    void downloadButtonFont_data();
    void downloadButtonFont();
    void miscGrid_data();
    void miscGrid();
    void miscGridInTheWindow();
    void columnWidths();
    void playButtonText_data();
    void playButtonText();
    void hiddenVisualizerWidensTheText();
    void fetchingOverlay();
};

void TestMainWindowResponsive::chipWithoutTextPaintsPlain()
{
    TextChipLabel chip;
    chip.resize(120, 40);
    chip.setProperty("chipColor", QStringLiteral("#ff00ff00"));
    chip.setProperty("chipPadding", 8);
    const QImage plain = renderLabel(chip);
    chip.setProperty("chipActive", true);
    // An active chip without text must give the same pixels as an inactive one, even with colour
    // and padding set. The check after it, with a text, shows that the rendering can change at
    // all.
    QCOMPARE(renderLabel(chip), plain);
    chip.setText(QStringLiteral("x"));
    QVERIFY(renderLabel(chip) != plain);
}

void TestMainWindowResponsive::chipColour_data()
{
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("invalid") << "not a colour" << QColor(0, 0, 0, 128);
    QTest::newRow("empty") << "" << QColor(0, 0, 0, 128);
    // Qt reads eight digits as #AARRGGBB: the alpha is 0x80 = 128 and ff0000 is red. Six digits,
    // as in the next row, mean an alpha of 255.
    QTest::newRow("argb") << "#80ff0000" << QColor(255, 0, 0, 128);
    QTest::newRow("opaque") << "#0000ff" << QColor(0, 0, 255);
}

void TestMainWindowResponsive::chipColour()
{
    QFETCH(QString, colour);
    QFETCH(QColor, expected);
    TextChipLabel chip(QStringLiteral("x"));
    chip.resize(200, 60);
    chip.setProperty("chipActive", true);
    chip.setProperty("chipPadding", 10);
    chip.setProperty("chipRadius", -4);
    chip.setProperty("chipColor", colour);
    const QImage image = renderLabel(chip);
    // Left of the text, inside the padding; the corners are square because
    // a negative radius counts as 0.
    const QFontMetrics metrics(chip.font());
    // The text is centred: with a contents width of 200 and an "x" 8 px wide it starts at (200 -
    // 8) / 2 = 96. Sampling at 91 then hits the 10 px of padding, clear of the glyph.
    const int textLeft = (chip.contentsRect().width() - metrics.horizontalAdvance(QStringLiteral("x"))) / 2;
    const QColor inside = image.pixelColor(textLeft - 5, chip.height() / 2);
    // rgb() leaves the alpha out, so the alpha needs its own comparison; half-transparent red
    // would otherwise equal opaque red.
    QCOMPARE(inside.alpha(), expected.alpha());
    QCOMPARE(inside.rgb(), expected.rgb());
    // Outside the chip nothing is painted.
    QCOMPARE(image.pixelColor(1, 1).alpha(), 0);
}

void TestMainWindowResponsive::shortTextsBelow640_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("queueTexts");
    QTest::addColumn<QStringList>("playlistTexts");
    // The two rows sit on either side of the limit: 639 gives the short texts, 640 already the
    // full ones. The lists follow the button order on tabs 0 and 1.
    QTest::newRow("639") << 639 << QStringList({"s", "?", "ra", "~", "r", "u", "c"})
                         << QStringList({"n", "s", "p", "d"});
    QTest::newRow("640") << 640
                         << QStringList({"queue selected", "random", "random album", "shuffle", "reverse", "dedupe",
                                         "clear"})
                         << QStringList({"new", "save queue as", "play", "delete"});
}

void TestMainWindowResponsive::shortTextsBelow640()
{
    QFETCH(int, width);
    QFETCH(QStringList, queueTexts);
    QFETCH(QStringList, playlistTexts);
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("toolsTabs"));
    // The width is set on the tabs themselves and the update is called by hand, so the result does
    // not wait for a resize event.
    tabs->resize(width, 200);
    MainWindowTestAccess::updateResponsiveTexts(window);
    QStringList texts;
    for (QPushButton* button : pageButtons(window, 0))
        texts << button->text();
    QCOMPARE(texts, queueTexts);
    texts.clear();
    for (QPushButton* button : pageButtons(window, 1))
        texts << button->text();
    QCOMPARE(texts, playlistTexts);
}

void TestMainWindowResponsive::downloadButtonFont_data()
{
    QTest::addColumn<bool>("pixels");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("expected");
    // The button's font is smaller than its parent's, down to a floor: 10 px gives 9 and 9 px
    // stays 9; in points, 8 gives 7 and 7 stays 7.
    QTest::newRow("10 px") << true << 10 << 9;
    QTest::newRow("9 px") << true << 9 << 9;
    QTest::newRow("14 px") << true << 14 << 12;
    QTest::newRow("10 pt") << false << 10 << 8;
    QTest::newRow("8 pt") << false << 8 << 7;
    QTest::newRow("7 pt") << false << 7 << 7;
}

void TestMainWindowResponsive::downloadButtonFont()
{
    QFETCH(bool, pixels);
    QFETCH(int, size);
    QFETCH(int, expected);
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    auto* button = window.findChild<QPushButton*>(QStringLiteral("downloadAlbumButton"));
    // The size is set on the parent, from which the button's size is worked out. Setting one unit
    // makes QFont report -1 for the other, so the result has to be read in the unit that went in.
    QFont font = button->parentWidget()->font();
    if (pixels)
        font.setPixelSize(size);
    else
        font.setPointSize(size);
    button->parentWidget()->setFont(font);
    MainWindowTestAccess::updateResponsiveTexts(window);
    QCOMPARE(pixels ? button->font().pixelSize() : button->font().pointSize(), expected);
    QCOMPARE(button->toolTip(), QStringLiteral("download"));
    QVERIFY(button->height() >= 32);
}

void TestMainWindowResponsive::miscGrid_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("cell");
    QTest::addColumn<int>("available");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("height");
    // Seven buttons whose widest text needs 100 px, in a 250 px viewport:
    // one column of seven rows, 7 x 48 - 8 px tall (no extra row here).
    QTest::newRow("seven in 250") << 7 << 134 << 250 << 1 << 328;
    // Two cells of 134 with an 8 px gap need 2 x 134 + 8 = 276, so 275 still gives one column and
    // 276 gives two.
    QTest::newRow("seven in 275") << 7 << 134 << 275 << 1 << 328;
    QTest::newRow("seven in 276") << 7 << 134 << 276 << 2 << 184;
    // All seven would fit, as 7 x 134 + 6 x 8 = 986, but the columns stop at three. The next rows
    // show that they also stop at the number of buttons and stay at one even in 1 px.
    QTest::newRow("seven in 1000") << 7 << 134 << 1000 << 3 << 136;
    QTest::newRow("two in 1000") << 2 << 134 << 1000 << 2 << 40;
    QTest::newRow("one in 1") << 1 << 134 << 1 << 1 << 40;
}

void TestMainWindowResponsive::miscGrid()
{
    QFETCH(int, count);
    QFETCH(int, cell);
    QFETCH(int, available);
    QFETCH(int, columns);
    QFETCH(int, height);
    QCOMPARE(miscToolColumns(count, cell, available), columns);
    // Rounds up so that a part-filled last row counts: seven in two columns make (7 + 2 - 1) / 2 =
    // 4 rows, and 4 x 48 - 8 = 184.
    const int rows = (count + columns - 1) / columns;
    QCOMPARE(miscToolButtonsHeight(rows, 0), height);
}

void TestMainWindowResponsive::miscGridInTheWindow()
{
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    window.resize(1280, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("toolsTabs"));
    // The misc page has to be the current one: a tab page that is not shown is not laid out, and
    // its buttons would have no real positions to compare.
    tabs->setCurrentIndex(5);
    MainWindowTestAccess::updateToolSubPanelLayout(window);
    auto* misc = window.findChild<QTabWidget*>(QStringLiteral("miscTabs"));
    QWidget* buttons = misc->currentWidget()->findChild<QWidget*>(QStringLiteral("toolSubPanelButtons"));
    const QList<QPushButton*> list = buttons->findChildren<QPushButton*>();
    QCOMPARE(list.size(), 3);
    for (QPushButton* button : list)
        QCOMPARE(button->height(), 40);
    auto* area = misc->currentWidget()->findChild<QScrollArea*>(QStringLiteral("miscToolsScroll"));
    QCOMPARE(area->property("miscRowStep").toInt(), 48);
    // Wide enough for the three side by side: one row.
    QTRY_COMPARE(list.at(0)->y(), list.at(2)->y());
}

void TestMainWindowResponsive::columnWidths()
{
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    QTreeWidget list;
    list.setColumnCount(4);
    // With no viewport width there is nothing to share out, so the title column (1) falls back to
    // its minimum of 40.
    list.viewport()->resize(0, 0);
    MainWindowTestAccess::syncTrackColumnWidths(window, &list, 0, 1, 2, 3);
    QCOMPARE(list.columnWidth(1), 40);
    const QFontMetrics metrics(list.font());
    // The duration column must hold "88:88" with 20 px to spare: if the text is 35 px wide, at
    // least 55.
    QVERIFY(list.columnWidth(2) >= metrics.horizontalAdvance(QStringLiteral("88:88")) + 20);
    QVERIFY(list.columnWidth(3) >= metrics.horizontalAdvance(QStringLiteral("x")) + 20);
    QVERIFY(list.columnWidth(0) >= 24);

    // The two-column form: title and duration only.
    QTreeWidget two;
    two.setColumnCount(2);
    // By default a tree's header stretches its last section, which would replace the duration
    // width that the formula below reads back.
    two.header()->setStretchLastSection(false);
    two.resize(300, 200);
    two.show();
    QVERIFY(QTest::qWaitForWindowExposed(&two));
    // Here -1 marks a column the list does not have.
    MainWindowTestAccess::syncTrackColumnWidths(window, &two, -1, 0, 1, -1);
    // The title takes what the duration leaves, less 8 px: a 298 px viewport and a 55 px duration
    // column give 235.
    QCOMPARE(two.columnWidth(0), two.viewport()->width() - two.columnWidth(1) - 8);
}

void TestMainWindowResponsive::playButtonText_data()
{
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("pause");
    QTest::addColumn<bool>("preferPause");
    QTest::addColumn<QString>("text");
    // With nothing selected only the engine's state counts. With another track selected the text
    // is "play", unless preferPauseOverPlay is set and the engine is playing. In both paused rows
    // it is "play".
    QTest::newRow("nothing selected, playing") << -1 << false << false << "pause";
    QTest::newRow("nothing selected, paused") << -1 << true << false << "play";
    QTest::newRow("playing one selected") << 0 << false << false << "pause";
    QTest::newRow("other selected") << 1 << false << false << "play";
    QTest::newRow("other selected, prefer pause") << 1 << false << true << "pause";
    QTest::newRow("other selected, prefer pause, paused") << 1 << true << true << "play";
}

void TestMainWindowResponsive::playButtonText()
{
    QFETCH(int, selected);
    QFETCH(bool, pause);
    QFETCH(bool, preferPause);
    QFETCH(QString, text);
    UiFixture fixture(1, 2, 20000);
    fixture.settings.preferPauseOverPlay = preferPause;
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    const QList<Track> tracks = MainWindowTestAccess::scanner(window).tracks();
    for (const Track& track : tracks) {
        // Rows are added in the scanner's order, each with its track id under Qt::UserRole, so row
        // 0 stands for the track that is played and row 1 for the other.
        auto* item = new QTreeWidgetItem(tree);
        item->setData(0, Qt::UserRole, track.id);
    }
    PlaybackEngine& engine = fixture.engine();
    engine.playNow(tracks.at(0));
    QTRY_COMPARE(engine.state(), PlaybackEngine::Playing);
    QCOMPARE(MainWindowTestAccess::playingTrackId(window), tracks.at(0).id);
    if (pause)
        engine.pause();
    tree->setCurrentItem(selected >= 0 ? tree->topLevelItem(selected) : nullptr);
    MainWindowTestAccess::updatePlayButtonText(window);
    QCOMPARE(window.findChild<QPushButton*>(QStringLiteral("playPauseButton"))->text(), text);
}

void TestMainWindowResponsive::hiddenVisualizerWidensTheText()
{
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    window.resize(700, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* label = window.findChild<QLabel*>(QStringLiteral("nowPlaying"));
    // Far wider than the window, so the limit comes from the free space and not from the text;
    // only then can hiding the visualizer make a difference.
    label->setText(QString(200, QLatin1Char('m')));
    auto* visualizer = window.findChild<VisualizerWidget*>(QStringLiteral("visualizer"));
    visualizer->show();
    MainWindowTestAccess::updateNowPlayingChipWidth(window);
    const int withVisualizer = label->maximumWidth();
    QVERIFY(window.findChild<QWidget*>(QStringLiteral("nowPlayingBalance"))->isHidden());
    visualizer->hide();
    MainWindowTestAccess::updateNowPlayingChipWidth(window);
    QVERIFY(label->maximumWidth() > withVisualizer);

    // The label's own border and padding from the skin come on top of the
    // text, so "nothing playing" stays on one line.
    label->setText(QStringLiteral("nothing playing"));
    MainWindowTestAccess::updateNowPlayingChipWidth(window);
    QVERIFY(label->width() > label->contentsRect().width());
    QTRY_VERIFY(label->contentsRect().width() > label->fontMetrics().horizontalAdvance(label->text()));

    // A short text leaves room for the balancing spacers.
    label->setText(QStringLiteral("a"));
    MainWindowTestAccess::updateNowPlayingChipWidth(window);
    QVERIFY(!window.findChild<QWidget*>(QStringLiteral("nowPlayingBalance"))->isHidden());
    QVERIFY(label->maximumWidth() < 200);
}

void TestMainWindowResponsive::fetchingOverlay()
{
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    window.resize(900, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* overlay = window.findChild<QWidget*>(QStringLiteral("fetchingOverlay"));
    auto* label = window.findChild<QLabel*>(QStringLiteral("fetchingOverlayLabel"));
    QTimer& timer = MainWindowTestAccess::fetchingAnimationTimer(window);
    QSignalSpy ticks(&timer, &QTimer::timeout);

    MainWindowTestAccess::setFetching(window, true);
    // The second call must not move the animation on or double it: the label still has one dot,
    // and the first wait below counts a single tick.
    MainWindowTestAccess::setFetching(window, true);
    QVERIFY(overlay->isVisible());
    QVERIFY(timer.isActive());
    QCOMPARE(label->text(), QStringLiteral("fetching ."));
    QCOMPARE(overlay->geometry(), window.centralWidget()->rect());
    QVERIFY(ticks.wait(2000));
    QCOMPARE(ticks.count(), 1);
    QCOMPARE(label->text(), QStringLiteral("fetching .."));
    QVERIFY(ticks.wait(2000));
    QVERIFY(ticks.wait(2000));
    // The dots repeat after three ticks: two dots after the first tick, one again after the third.
    QCOMPARE(label->text(), QStringLiteral("fetching ."));

    MainWindowTestAccess::setFetching(window, false);
    QVERIFY(!overlay->isVisible());
    QVERIFY(!timer.isActive());
}

QTEST_MAIN(TestMainWindowResponsive)
#include "test_mainwindow_responsive.moc"
