// The hidden distorted-interface mode: text scrambling, the distortion passes
// on the real window, the developer overlay's painting and the restart into
// the console.
#include "UiFixture.h"

#include "DistortedMode.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtTest>

// Runs the distorted mode against real widgets and compares what it leaves behind: texts, fonts,
// sizes, style rules, overlay pixels and stored settings. Before each case the random source is
// seeded and the argument list emptied, so the case starts from the same state whatever the test
// program was started with. Repeated passes over the same widgets matter most, because scrambling
// has to happen once per text while other changes go on. The overlay cases stop its timer and
// render it into an image, where the alpha of single pixels tells what was drawn.
class TestDistortedMode : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void garbleTextTable_data();
    void garbleTextTable();
    void treeCellsScrambledOnceBelowTheLimit();

    void switchMatchesOnlyTheWholeArgument_data();
    void switchMatchesOnlyTheWholeArgument();
    void passesOnTheWindow();
    void dialogViewsKeepTheirItemTexts();
    void overlayFollowsTheWindowAndThePointer();

    void overlayGridCaptionAndCrosshair();
    void overlaySkipsIgnoredWidgets();
    void overlayNamesOnlyWideEnoughWidgets();

    void restartIntoTheConsole();
};

void TestDistortedMode::init()
{
    // A fixed seed makes the random font and size changes repeat from run to run, so a failing
    // bound can be reproduced.
    seedDistortedModeRandom(20261212);
    // An empty list is still an override: windows made by a case see no switch unless the case
    // sets its own arguments.
    setDistortedModeArguments(QStringList());
}

void TestDistortedMode::cleanup()
{
    // Unlike the empty list, nullopt removes the override itself, so nothing carries over to the
    // next case.
    setDistortedModeArguments(std::nullopt);
}

void TestDistortedMode::garbleTextTable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("three letters") << "abc" << "/Ab C";
    QTest::newRow("blank unchanged") << "   " << "   ";
    QTest::newRow("empty") << "" << "";
    // Counting letters from 0, even ones turn upper case and extras go in between: a slash before
    // letter 0, a space after 1 and 5, a question mark after 3, a backslash before 6.
    QTest::newRow("question mark and backslash") << "abcdefgh" << "/Ab Cd?Ef \\Gh";
    QTest::newRow("second slash") << "abcdefghij" << "/Ab Cd?Ef \\GhI/j ";
    // The text first shrinks to "a b". Its inner space then counts as letter 1 and gets the extra
    // space after it, hence the two spaces in the result.
    QTest::newRow("white space simplified") << "  a \n b " << "/A  B";
}

void TestDistortedMode::garbleTextTable()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(garbleText(text), expected);
}

void TestDistortedMode::treeCellsScrambledOnceBelowTheLimit()
{
    // A long text keeps only its first 90 characters.
    const QString hundred(100, QLatin1Char('x'));
    // Both cases are counted because the scrambling turns some letters upper case; the 10 letters
    // past the limit are gone.
    QCOMPARE(garbleText(hundred).count(QLatin1Char('x')) + garbleText(hundred).count(QLatin1Char('X')), 90);

    QTreeWidget tree;
    tree.setColumnCount(2);
    // One cell on each side of the limit: 120 characters are left alone, 119 are still scrambled.
    auto* top = new QTreeWidgetItem(&tree, {QString(120, QLatin1Char('a')), QString(119, QLatin1Char('b'))});
    auto* child = new QTreeWidgetItem(top, {QStringLiteral("child"), QString()});
    garbleTreeTexts(&tree);
    // The second call must change nothing. Scrambling "/Ab C" again would add more signs, so the
    // comparisons with a single garbleText below would fail.
    garbleTreeTexts(&tree);
    QCOMPARE(top->text(0), QString(120, QLatin1Char('a')));
    // Item data role 333 marks a cell as done. It is kept per column, and a cell skipped for its
    // length does not get it.
    QVERIFY(!top->data(0, 333).toBool());
    QCOMPARE(top->text(1), garbleText(QString(119, QLatin1Char('b'))));
    QVERIFY(top->data(1, 333).toBool());
    QCOMPARE(child->text(0), garbleText(QStringLiteral("child")));
    QCOMPARE(child->text(1), QString());
    // An empty cell stays unmarked too.
    QVERIFY(!child->data(1, 333).toBool());
}

void TestDistortedMode::switchMatchesOnlyTheWholeArgument_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("applied");
    QTest::newRow("exact") << QStringList{"tavrin", "--gui-mode", "--mlgfsn-bjs"} << true;
    QTest::newRow("absent") << QStringList{"tavrin", "--gui-mode"} << false;
    QTest::newRow("longer") << QStringList{"tavrin", "--mlgfsn-bjsx"} << false;
    QTest::newRow("prefixed") << QStringList{"tavrin", "x--mlgfsn-bjs"} << false;
    QTest::newRow("other case") << QStringList{"tavrin", "--MLGFSN-BJS"} << false;
    // The switch stands after a space within a single argument, so a search for it as a part of
    // the text would wrongly match.
    QTest::newRow("inside one argument") << QStringList{"tavrin", "--gui-mode --mlgfsn-bjs"} << false;
}

void TestDistortedMode::switchMatchesOnlyTheWholeArgument()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, applied);
    setDistortedModeArguments(arguments);
    UiFixture fixture(1, 1, 200);
    MainWindow& window = fixture.makeWindow();
    // Never inside the constructor: the mode needs the finished window.
    QVERIFY(!window.property("secretMutilated").toBool());
    QVERIFY(!window.findChild<SecretDeveloperOverlay*>());
    // The mode is applied from the event loop, so its effects can only be looked for after events
    // have been processed.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(window.property("secretMutilated").toBool(), applied);
    // The overlay exists exactly when the mode was applied; the rows with a near miss check that
    // nothing was created.
    QCOMPARE(window.findChild<SecretDeveloperOverlay*>() != nullptr, applied);
    if (applied)
        QCOMPARE(window.windowTitle(), QStringLiteral("tavrin audio player????????"));
}

void TestDistortedMode::passesOnTheWindow()
{
    UiFixture fixture(1, 2, 200);
    MainWindow& window = fixture.makeWindow();
    window.resize(1000, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    auto* host = new QWidget(&window);
    host->setGeometry(10, 10, 400, 200);
    auto* ignored = new QLabel(QStringLiteral("keep me"), host);
    // Set before the first pass, since the property is what makes the passes step over a widget.
    ignored->setProperty("secretIgnored", true);
    ignored->setGeometry(5, 5, 120, 30);
    auto* label = new QLabel(QStringLiteral("now playing"), host);
    auto* empty = new QLabel(host);
    auto* pixelFont = new QLabel(QStringLiteral("px"), host);
    QFont px = pixelFont->font();
    // QFont reports a point size of -1 once a pixel size is set, so the pass cannot simply add to
    // the old value here.
    px.setPixelSize(40);
    pixelFont->setFont(px);
    auto* slider = new QSlider(Qt::Horizontal, host);
    // With a range of only 2 the tick interval is tested at its low end; it has to come out as 1.
    slider->setRange(0, 2);
    slider->setPageStep(3);
    auto* tiny = new QWidget(host);
    // Smaller than the 8 px minimum checked below, so the pass has to enlarge it.
    tiny->setGeometry(50, 50, 2, 2);
    // Children added to a window that is already shown stay hidden until they are shown
    // themselves.
    host->show();

    // Kept to show that the rules are appended: the window's own style sheet must still stand in
    // front of them.
    const QString before = window.styleSheet();
    applyGlitchMode(&window);
    QVERIFY(window.styleSheet().startsWith(before));
    QVERIFY(window.styleSheet().endsWith(distortedStyleRules()));
    // The appended rules keep their order.
    const QString rules = distortedStyleRules();
    // The line break keeps the first rule apart from whatever ends the existing style sheet.
    QVERIFY(rules.startsWith(QLatin1Char('\n')));
    int last = -1;
    for (const char* selector : {"QWidget {", "QLineEdit, QComboBox", "QTreeView::item", "QHeaderView::section",
                                 "QSplitter::handle", "QSlider::groove:horizontal", "QSlider::handle:horizontal",
                                 "QScrollBar:vertical", "secretDevEnabled", "secretDevPhase=\"0\"",
                                 "secretDevPhase=\"1\"", "secretDevPhase=\"2\"", "QWidget:focus",
                                 "QProgressBar::chunk", "QTabBar::tab"}) {
        // Order matters because, between equally specific rules, the later one wins. A missing
        // selector gives -1, which is never above last, so it fails as well, even as the first in
        // the list.
        const int at = rules.indexOf(QLatin1String(selector));
        QVERIFY2(at > last, selector);
        last = at;
    }

    auto* overlay = window.findChild<SecretDeveloperOverlay*>(QStringLiteral("secretDeveloperOverlay"));
    QVERIFY(overlay);
    // The overlay carries the same mark as ignored widgets, so the passes do not distort it.
    QVERIFY(overlay->property("secretIgnored").toBool());
    // The overlay lies over the whole window: without mouse transparency it would take the clicks
    // meant for the widgets below, and without translucency it would hide them.
    for (Qt::WidgetAttribute a : {Qt::WA_TransparentForMouseEvents, Qt::WA_NoSystemBackground,
                                  Qt::WA_TranslucentBackground, Qt::WA_MouseTracking})
        QVERIFY(overlay->testAttribute(a));
    QCOMPARE(overlay->geometry(), QRect(QPoint(0, 0), window.size()));
    QCOMPARE(overlay->refreshTimer().interval(), 980);

    const QString scrambled = garbleText(QStringLiteral("now playing"));
    // Read after applyGlitchMode, so later passes are measured against the step it left. The step
    // may grow or stay, but not shrink.
    int pageStep = slider->pageStep();
    for (int pass = 0; pass < 4; ++pass) {
        // Each pass has to set the title again, not only the first one.
        window.setWindowTitle(QStringLiteral("something else"));
        garbleWidgetTexts(&window);
        QCOMPARE(window.windowTitle(), QStringLiteral("tavrin audio player????????"));

        QCOMPARE(ignored->text(), QStringLiteral("keep me"));
        QCOMPARE(ignored->geometry(), QRect(5, 5, 120, 30));
        // (Its font follows the appended rules like any widget's; the pass
        // itself leaves it alone.)
        QVERIFY(ignored->toolTip().isEmpty());
        QVERIFY(!ignored->property("secretDevPhase").isValid());

        // Equal to a single scrambling after each of the four passes, so the label is not
        // scrambled twice.
        QCOMPARE(label->text(), scrambled);
        QVERIFY(slider->pageStep() >= pageStep);
        pageStep = slider->pageStep();
        QCOMPARE(slider->tickInterval(), 1);

        for (QWidget* w : window.findChildren<QWidget*>()) {
            if (w->property("secretIgnored").toBool())
                continue;
            // The lower bound also catches fonts still sized in pixels, whose point size reads -1.
            QVERIFY2(w->font().pointSize() >= 5 && w->font().pointSize() <= 26, w->metaObject()->className());
        }
        // Outside layouts, the sizes the pass draws stay at 8 px or more.
        for (QWidget* w : host->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!w->property("secretIgnored").toBool())
                QVERIFY(w->width() >= 8 && w->height() >= 8);
        if (auto* splitter = window.findChild<QSplitter*>(QStringLiteral("librarySplitter")))
            for (int size : splitter->sizes())
                QVERIFY(size >= 40);
        if (auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums")))
            QVERIFY(albums->gridSize().width() >= 40);

        if (pass == 0) {
            // A label without text is not marked as scrambled, so a text it receives later can
            // still be.
            QVERIFY(!empty->property("secretMutilatedText").toBool());
            QCOMPARE(empty->text(), QString());
            empty->setText(QStringLiteral("late"));
        } else if (pass == 1) {
            QCOMPARE(empty->text(), garbleText(QStringLiteral("late")));
            // The label was marked when "late" was scrambled, so this new text has to survive the
            // two remaining passes unchanged.
            empty->setText(QStringLiteral("plain again"));
        } else {
            QCOMPARE(empty->text(), QStringLiteral("plain again"));
        }
    }
    // A pixel-sized font counts as 10 points before the random change.
    QVERIFY(pixelFont->font().pointSize() >= 6 && pixelFont->font().pointSize() <= 14);
}

void TestDistortedMode::dialogViewsKeepTheirItemTexts()
{
    UiFixture fixture(1, 1, 200);
    MainWindow& window = fixture.makeWindow();
    // Never shown, but as a child of the window it is still reached by the passes.
    auto* dialog = new QDialog(&window);
    auto* layout = new QVBoxLayout(dialog);
    auto* folders = new QListWidget(dialog);
    folders->setObjectName(QStringLiteral("foldersList"));
    folders->addItems({QStringLiteral("/music/first"), QStringLiteral("/mnt/data/music")});
    auto* tree = new QTreeWidget(dialog);
    new QTreeWidgetItem(tree, {QStringLiteral("/skins/dark")});
    auto* title = new QLabel(QStringLiteral("folders"), dialog);
    layout->addWidget(folders);
    layout->addWidget(tree);
    layout->addWidget(title);
    // A list outside any dialog is scrambled as usual.
    auto* plainList = new QListWidget(&window);
    plainList->addItem(QStringLiteral("queue entry"));

    for (int pass = 0; pass < 3; ++pass)
        garbleWidgetTexts(&window);
    // Item texts inside a dialog stay readable through all three passes.
    QCOMPARE(folders->item(0)->text(), QStringLiteral("/music/first"));
    QCOMPARE(folders->item(1)->text(), QStringLiteral("/mnt/data/music"));
    QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("/skins/dark"));
    // The rest of the dialog distorts as any widget does.
    QCOMPARE(title->text(), garbleText(QStringLiteral("folders")));
    QCOMPARE(plainList->item(0)->text(), garbleText(QStringLiteral("queue entry")));
}

void TestDistortedMode::overlayFollowsTheWindowAndThePointer()
{
    QWidget window;
    window.resize(400, 300);
    auto* other = new QWidget(&window);
    other->setGeometry(10, 10, 50, 50);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* overlay = new SecretDeveloperOverlay(&window);

    window.resize(500, 350);
    QCoreApplication::processEvents();
    QTRY_COMPARE(overlay->geometry(), QRect(0, 0, 500, 350));
    // Another widget's resize leaves the overlay where it is.
    overlay->setGeometry(0, 0, 100, 100);
    other->resize(80, 80);
    // The event is also sent by hand, so the overlay surely sees a resize of a widget other than
    // its window.
    QResizeEvent resize(QSize(80, 80), QSize(50, 50));
    QApplication::sendEvent(other, &resize);
    QCOMPARE(overlay->geometry(), QRect(0, 0, 100, 100));

    // Pointer events of any widget reach the trail through the application;
    // double-clicks add nothing.
    for (int i = 0; i < 20; ++i) {
        const QPointF local(5 + i, 6 + i);
        QMouseEvent move(QEvent::MouseMove, local, other->mapToGlobal(local), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(other, &move);
    }
    // Twenty moves overfill the trail, which drops the oldest points and stays at its fixed
    // length.
    QCOMPARE(overlay->trail().size(), SecretDeveloperOverlay::TrailLength);
    const QPoint newest = overlay->trail().last();
    // Points are stored in the overlay's coordinates: the last move, at (24, 25) in a widget
    // placed at (10, 10), becomes (34, 35).
    QCOMPARE(newest, overlay->mapFromGlobal(other->mapToGlobal(QPoint(24, 25))));
    QCOMPARE(overlay->pointer(), newest);
    // Differs from the last move, so a double-click taken as a move would show up in the trail and
    // the pointer.
    const QPointF at(30, 30);
    QMouseEvent twice(QEvent::MouseButtonDblClick, at, other->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(other, &twice);
    QCOMPARE(overlay->trail().last(), newest);
    QCOMPARE(overlay->pointer(), newest);
}

namespace {

QImage paintOverlay(SecretDeveloperOverlay* overlay)
{
    QImage image(overlay->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren without the window background flag leaves pixels the overlay does not paint
    // transparent, which is what painted() relies on.
    overlay->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool painted(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) > 0; }

} // namespace

void TestDistortedMode::overlayGridCaptionAndCrosshair()
{
    QWidget target;
    target.resize(400, 300);
    auto* overlay = new SecretDeveloperOverlay(&target);
    // A running timer could advance the frame between two renderings and shift the grid.
    overlay->refreshTimer().stop();

    // Drifts of 25 and 50 px that wrap round leave a vertical line at x = 1 and a horizontal one
    // at y = 2, so (0, 0) and (0, 1) lie between lines.
    overlay->setFrame(25);
    QImage image = paintOverlay(overlay);
    // The grid drifts one pixel right and two down per frame.
    QVERIFY(painted(image, 1, 0));
    QVERIFY(!painted(image, 0, 0));
    QVERIFY(painted(image, 0, 2));
    QVERIFY(!painted(image, 0, 1));
    overlay->setFrame(0);
    image = paintOverlay(overlay);
    QVERIFY(painted(image, 0, 1));

    // The caption box covers (7, 7) to (298, 88).
    const QColor inside = image.pixelColor(298, 88);
    QVERIFY(inside.red() > 200 && inside.green() > 200 && inside.blue() < 60);
    QVERIFY(!painted(image, 299, 89));
    QVERIFY(!painted(image, 6, 50));

    // No crosshair until the pointer has moved.
    QVERIFY(!painted(image, 200, 295));
    overlay->setPointer(QPoint(200, 250));
    image = paintOverlay(overlay);
    QVERIFY(painted(image, 200, 295));
    QVERIFY(painted(image, 395, 250));
}

void TestDistortedMode::overlaySkipsIgnoredWidgets()
{
    QWidget target;
    target.resize(400, 300);
    auto* child = new QWidget(&target);
    child->setGeometry(120, 140, 100, 60);
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    auto* overlay = new SecretDeveloperOverlay(&target);
    overlay->refreshTimer().stop();

    const QImage outlined = paintOverlay(overlay);
    child->setProperty("secretIgnored", true);
    const QImage ignored = paintOverlay(overlay);
    // Setting an invalid QVariant removes the dynamic property, so the last picture differs from
    // the first only by the hidden child.
    child->setProperty("secretIgnored", QVariant());
    child->hide();
    const QImage hidden = paintOverlay(overlay);
    // Without this check, the comparison below would also pass if the overlay drew no outlines at
    // all.
    QVERIFY(outlined != hidden);
    QCOMPARE(ignored, hidden);
}

void TestDistortedMode::overlayNamesOnlyWideEnoughWidgets()
{
    // The two widths lie on either side of the limit for drawing a name.
    for (int width : {60, 65}) {
        QWidget target;
        target.resize(400, 300);
        QWidget* named = nullptr;
        // Index 11 (the twelfth descendant) is the first after 0 to carry a
        // name; hidden widgets keep their numbers.
        for (int i = 0; i < 12; ++i) {
            named = new QWidget(&target);
            named->setGeometry(100, 120, width, 30);
            // Only the last widget is visible, so the eleven before it, which share its place,
            // cannot add to the picture.
            named->setVisible(i == 11);
        }
        target.show();
        QVERIFY(QTest::qWaitForWindowExposed(&target));
        auto* overlay = new SecretDeveloperOverlay(&target);
        overlay->refreshTimer().stop();
        named->setObjectName(QStringLiteral("MMMMMMMM"));
        const QImage withName = paintOverlay(overlay);
        // Same widget, same frame, another name of clearly different width: the pictures can
        // differ only if the name is drawn.
        named->setObjectName(QStringLiteral("iiii"));
        const QImage otherName = paintOverlay(overlay);
        // Checks both directions: equal pictures at 60 px, different ones at 65 px.
        QCOMPARE(withName != otherName, width == 65);
    }
}

void TestDistortedMode::restartIntoTheConsole()
{
    UiFixture fixture(1, 1, 200);
    fixture.settings.saveMode = false;
    // Both settings start at the opposite of what the restart has to leave, so the checks below
    // cannot pass by default.
    fixture.settings.savedInterfaceMode = QStringLiteral("gui");
    MainWindow& window = fixture.makeWindow();
    // The property sits on the application object and outlives the window, so it is cleared before
    // and after the case.
    qApp->setProperty("restartLowEndMode", QVariant());

    bool quitReached = false;
    // Queued to run inside exec(), because a quit requested before the loop starts has no effect.
    QTimer::singleShot(0, &window, [&] { MainWindowTestAccess::restartInMode(window, true); });
    // A quit that never comes ends the loop as a failure.
    QTimer failsafe;
    failsafe.setSingleShot(true);
    connect(&failsafe, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    failsafe.start(10000);
    // An ordinary quit returns 0, while the failsafe ends the loop with 1 after 10 seconds.
    quitReached = QCoreApplication::exec() == 0;
    QVERIFY(quitReached);
    QVERIFY(qApp->property("restartLowEndMode").toBool());
    QCOMPARE(fixture.settings.saveMode, true);
    QCOMPARE(fixture.settings.savedInterfaceMode, QStringLiteral("lowend"));
    // Read through a separate QSettings object, so the values must have reached the store and not
    // just the settings in memory.
    QSettings store;
    QCOMPARE(store.value(QStringLiteral("lowend/saveMode")).toBool(), true);
    QCOMPARE(store.value(QStringLiteral("lowend/savedInterfaceMode")).toString(), QStringLiteral("lowend"));
    qApp->setProperty("restartLowEndMode", QVariant());
}

QTEST_MAIN(TestDistortedMode)
#include "test_distorted_mode.moc"
