// Applying a changed settings record to the running window, the appearance
// pass and the tool dialogs' style.
#include "UiFixture.h"

#include "SettingsStore.h"
#include "Skin.h"

#include <QApplication>
#include <QCheckBox>
#include <QSlider>
#include <QStyleOptionButton>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QListWidget>
#include <QSettings>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

namespace {
// What the settings file holds once every pending save has been written:
// saves are coalesced and written a moment later.
QVariant storedValue(const QString& key)
{
    // A pending save would leave the old value on disk, so the flush has to come before the read.
    // The value then comes from a new QSettings object and not from the window's own record, so a
    // test sees what was really stored.
    flushSettingsStore();
    return QSettings().value(key);
}
} // namespace

namespace {

// Writes a one-colour still picture and hands the path back, so that a caller can create the file
// and assign it to a setting in one expression.
QString writePng(const QString& path)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    image.save(path, "PNG");
    return path;
}

// A 1 x 1 GIF.
QString writeGif(const QString& path)
{
    static const unsigned char bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                          0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00,
                                          0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02,
                                          0x44, 0x01, 0x00, 0x3b};
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    // The table holds zero bytes, so the length comes from sizeof, which works because bytes is an
    // array here and not a pointer. The file is closed when the function returns, before any
    // caller can load it.
    file.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    return path;
}

// Flattens a state spy into the first argument of each emission, in order. Tests can then ask
// whether a state was passed through on the way, which comparing only the final state would miss.
QList<int> states(const QSignalSpy& spy)
{
    QList<int> list;
    for (const QList<QVariant>& args : spy)
        list << args.at(0).toInt();
    return list;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. Each test builds its own UiFixture, fills fixture.settings and then makes the
// window. A later change is made on a copy and handed to applySettings, so that old and new values
// differ.
class TestMainWindowApply : public QObject
{
    Q_OBJECT

private slots:
    void outputChangeKeepsPlaybackWhereItWas_data();
    void outputChangeKeepsPlaybackWhereItWas();
    void outputChangeWhileStoppedStartsNothing();
    void rejectedBackgroundKeepsTheOldOne();
    void appearanceBlursOnlyAStillPicture_data();
    void appearanceBlursOnlyAStillPicture();
    void dialogTemplate();
    void dialogStyledTwiceKeepsOneFilter();
    void viewSettingsReachTheWidgets();
    void checkedBoxShowsATick_data();
    void checkedBoxShowsATick();
};

void TestMainWindowApply::outputChangeKeepsPlaybackWhereItWas_data()
{
    QTest::addColumn<bool>("paused");
    QTest::newRow("paused") << true;
    QTest::newRow("playing") << false;
}

// Changes only the output sample rate while a track is at 42 seconds, then checks that the track,
// state and position survive. It runs once paused and once playing, because only the playing
// position may move on.
void TestMainWindowApply::outputChangeKeepsPlaybackWhereItWas()
{
    QFETCH(bool, paused);
    UiFixture fixture(1, 1, 60000);
    MainWindow& window = fixture.makeWindow();
    // The scan has to come before the track lookup: constFirst needs a list that is not empty.
    fixture.scan();
    PlaybackEngine& engine = fixture.engine();
    const Track track = MainWindowTestAccess::scanner(window).tracks().constFirst();
    engine.playNow(track);
    // Playback does not start within the call, so this waits while events are processed. Seeking
    // or pausing comes only after the engine really plays.
    QTRY_COMPARE(engine.state(), PlaybackEngine::Playing);
    engine.seek(42000);
    if (paused) {
        engine.pause();
        QCOMPARE(engine.state(), PlaybackEngine::Paused);
    }
    const qint64 before = engine.positionMs();
    QVERIFY(before >= 42000);

    // Created after playback has started and, in that row, been paused, so the spy records only
    // the state changes caused by applying the settings.
    QSignalSpy stateSpy(&engine, &PlaybackEngine::stateChanged);
    // Work on a copy: editing fixture.settings directly would leave no difference for the window
    // to notice. The last check of this test shows that the accepted value is written back to that
    // record.
    AppSettings changed = fixture.settings;
    changed.outputSampleRate = 44100;
    // Playing, the position moves on in real time while the device reopens,
    // however slow the machine: bound it by the time that really passed.
    QElapsedTimer sinceBefore;
    sinceBefore.start();
    MainWindowTestAccess::applySettings(window, changed);

    QCOMPARE(engine.currentTrack().path, track.path);
    QCOMPARE(MainWindowTestAccess::playingTrackId(window), track.id);
    if (paused) {
        // Never playing on the way: nothing sounded.
        QVERIFY2(!states(stateSpy).contains(PlaybackEngine::Playing), qPrintable(QString::number(states(stateSpy).size())));
        QCOMPARE(engine.state(), PlaybackEngine::Paused);
        // Paused, the position may be off by 25 ms either way: from 42000 anything from 41975 to
        // 42025 passes.
        QVERIFY(qAbs(engine.positionMs() - before) <= 25);
    } else {
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QVERIFY(engine.positionMs() >= before - 25);
        const qint64 position = engine.positionMs();
        // Upper bound for the playing case: if before is 42000 and 300 ms have passed, the
        // position must stay below 43300. The extra second is slack for the reopening.
        QVERIFY2(position < before + sinceBefore.elapsed() + 1000,
                 qPrintable(QStringLiteral("%1 after %2 ms").arg(position - before).arg(sinceBefore.elapsed())));
    }
    QCOMPARE(fixture.settings.outputSampleRate, 44100);
}

// Changes two output values with nothing playing. The final state alone would not reveal a track
// that was opened and stopped again, so the spies also rule out Opening, Playing and a
// trackStarted signal.
void TestMainWindowApply::outputChangeWhileStoppedStartsNothing()
{
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    PlaybackEngine& engine = fixture.engine();
    QSignalSpy stateSpy(&engine, &PlaybackEngine::stateChanged);
    QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
    AppSettings changed = fixture.settings;
    changed.outputSampleRate = 96000;
    changed.outputChannels = 1;
    MainWindowTestAccess::applySettings(window, changed);
    QCOMPARE(engine.state(), PlaybackEngine::Stopped);
    QCOMPARE(started.count(), 0);
    QVERIFY(!states(stateSpy).contains(PlaybackEngine::Playing));
    QVERIFY(!states(stateSpy).contains(PlaybackEngine::Opening));
}

// A picture and its fill flag are accepted or refused together, while unrelated fields of the same
// record still go through. Both the live record and the stored settings are checked.
void TestMainWindowApply::rejectedBackgroundKeepsTheOldOne()
{
    UiFixture fixture(1, 1, 500);
    const QString picture = writePng(fixture.musicDir() + QStringLiteral("/back.png"));
    const QString text = fixture.musicDir() + QStringLiteral("/notes.txt");
    {
        // The inner block closes the file, so its text is on disk before the window tries to load
        // it. The file exists and can be read; only its content is no picture.
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a picture\n");
    }
    fixture.settings.backgroundImage = picture;
    fixture.settings.fillBackground = true;
    MainWindow& window = fixture.makeWindow();

    AppSettings changed = fixture.settings;
    changed.backgroundImage = text;
    // This flag must be dropped along with the refused picture, whereas the volume below must be
    // taken over.
    changed.fillBackground = false;
    changed.volume = 0.5;
    MainWindowTestAccess::applySettings(window, changed);
    QCOMPARE(fixture.settings.backgroundImage, picture);
    QCOMPARE(fixture.settings.fillBackground, true);
    QCOMPARE(fixture.settings.volume, 0.5);
    QCOMPARE(storedValue(QStringLiteral("appearance/backgroundImage")).toString(), picture);
    QCOMPARE(storedValue(QStringLiteral("appearance/fillBackground")).toBool(), true);

    // Clearing the picture is accepted.
    changed.backgroundImage.clear();
    // The same copy is applied again, still carrying fillBackground false. With an empty path
    // there is nothing to refuse, so this time the flag takes effect too.
    MainWindowTestAccess::applySettings(window, changed);
    QCOMPARE(fixture.settings.backgroundImage, QString());
    QCOMPARE(fixture.settings.fillBackground, false);
    QCOMPARE(storedValue(QStringLiteral("appearance/backgroundImage")).toString(), QString());
}

// The first two columns are input, the last two the expected window properties. The expected
// radius is 0 whenever blur is off, even if the skin asks for 20.
void TestMainWindowApply::appearanceBlursOnlyAStillPicture_data()
{
    QTest::addColumn<QString>("picture");
    QTest::addColumn<int>("skinRadius");
    QTest::addColumn<bool>("blur");
    QTest::addColumn<int>("radius");
    QTest::newRow("still, radius 20") << "png" << 20 << true << 20;
    QTest::newRow("still, radius 0") << "png" << 0 << false << 0;
    QTest::newRow("animated, radius 20") << "gif" << 20 << false << 0;
    QTest::newRow("no picture, radius 20") << "" << 20 << false << 0;
}

void TestMainWindowApply::appearanceBlursOnlyAStillPicture()
{
    QFETCH(QString, picture);
    QFETCH(int, skinRadius);
    QFETCH(bool, blur);
    QFETCH(int, radius);
    // GIF reading depends on the image plugins present, so this row is skipped where there is
    // none.
    if (picture == QLatin1String("gif") && !QImageReader::supportedImageFormats().contains("gif"))
        QSKIP("no gif reader");
    UiFixture fixture(1, 1, 500);
    Skin skin;
    skin.name = QStringLiteral("blurry");
    skin.backgroundBlurRadius = skinRadius;
    // The settings refer to a skin by name, so it has to be saved before the window is made and
    // looks it up.
    QVERIFY(saveSkin(skin));
    fixture.settings.skin = QStringLiteral("blurry");
    if (picture == QLatin1String("png"))
        fixture.settings.backgroundImage = writePng(fixture.musicDir() + QStringLiteral("/back.png"));
    else if (picture == QLatin1String("gif"))
        fixture.settings.backgroundImage = writeGif(fixture.musicDir() + QStringLiteral("/back.gif"));
    fixture.settings.gpuAnimatedBackground = false;
    MainWindow& window = fixture.makeWindow();
    // A second top-level widget with no tie to the window. It must exist before applyAppearance
    // runs, since the pass is expected to set the same properties on it as on the window.
    QWidget other;
    other.show();
    MainWindowTestAccess::applyAppearance(window);
    for (QWidget* widget : {static_cast<QWidget*>(&window), &other}) {
        QCOMPARE(widget->property("backgroundBlur").toBool(), blur);
        QCOMPARE(widget->property("backgroundBlurRadius").toInt(), radius);
        QCOMPARE(widget->property("gpuAnimatedBackground").toBool(), false);
    }
    // Unlike the blur, chipActive depends only on whether a picture is set, so it is true for the
    // animated one as well.
    QCOMPARE(window.findChild<QWidget*>(QStringLiteral("nowPlaying"))->property("chipActive").toBool(),
             !picture.isEmpty());
}

void TestMainWindowApply::dialogTemplate()
{
    const QString templateText = QStringLiteral(
        "\n"
        "QDialog#editTagsDialog, QDialog#ripCdDialog, QDialog#lookupCdDialog, QDialog#dedupeDialog, "
        "QProgressDialog#ripCdProgressDialog { background: %2; color: %1; border: 0px; }\n"
        "QDialog#editTagsDialog QWidget, QDialog#ripCdDialog QWidget, QDialog#lookupCdDialog QWidget, "
        "QDialog#dedupeDialog QWidget, QProgressDialog#ripCdProgressDialog QWidget { color: %1; }\n"
        "QDialog#ripCdDialog QWidget#ripCdBody, QDialog#ripCdDialog QWidget#ripCdSection, "
        "QDialog#ripCdDialog QScrollArea#ripCdScroll, QDialog#ripCdDialog QScrollArea#ripCdScroll > QWidget > QWidget "
        "{ background: transparent; border: 0px; }\n"
        "QDialog#editTagsDialog QPlainTextEdit, QDialog#lookupCdDialog QPlainTextEdit, "
        "QDialog#dedupeDialog QPlainTextEdit, QDialog#ripCdDialog QPlainTextEdit "
        "{ background-color: %3; color: %1; border: 1px solid %4; }\n");
    // Guards the expected text itself: an accidental edit to this long literal fails here, before
    // the comparisons below become hard to read.
    QCOMPARE(templateText.size(), 795);

    UiFixture fixture(1, 1, 500);
    Skin skin;
    skin.name = QStringLiteral("tinted");
    skin.text = QStringLiteral("#102030");
    skin.panel = QStringLiteral("#405060");
    skin.panelAlt = QStringLiteral("#708090");
    skin.border = QStringLiteral("#a0b0c0");
    // The four opacities differ so that each expected colour shows which one was used. They become
    // the leading alpha byte in #AARRGGBB form: 200 is c8, 100 is 64, 50 is 32 and 25 is 19.
    skin.panelOpacity = 200;
    skin.controlOpacity = 100;
    skin.backgroundPanelOpacity = 50;
    skin.backgroundControlOpacity = 25;
    QVERIFY(saveSkin(skin));
    fixture.settings.skin = QStringLiteral("tinted");
    MainWindow& window = fixture.makeWindow();

    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("editTagsDialog"));
    // The list is added before the dialog is styled, because the call also sets a style sheet on
    // the viewport of the list inside.
    auto* list = new QListWidget(&dialog);
    (new QVBoxLayout(&dialog))->addWidget(list);
    window.applyDialogStyle(&dialog);
    // The dialog's sheet is the application's sheet followed by the template, so at equal
    // specificity the template wins. The arguments fill %1 to %4 by number, not by place in the
    // text: text, panel, alternate panel, border.
    QCOMPARE(dialog.styleSheet(),
             qApp->styleSheet() + templateText.arg(QStringLiteral("#102030"), QStringLiteral("#c8405060"),
                                                    QStringLiteral("#64708090"), QStringLiteral("#a0b0c0")));
    QCOMPARE(list->viewport()->styleSheet(), QStringLiteral("background: transparent; color: #102030;"));

    // Over a background picture the panels take the background opacities.
    fixture.settings.backgroundImage = writePng(fixture.musicDir() + QStringLiteral("/back.png"));
    // The record was changed directly, without applySettings, so this also shows that
    // applyDialogStyle reads the current settings on each call. This dialog has no object name and
    // still receives the full template.
    QDialog second(&window);
    window.applyDialogStyle(&second);
    QVERIFY(second.styleSheet().endsWith(templateText.arg(QStringLiteral("#102030"), QStringLiteral("#32405060"),
                                                           QStringLiteral("#19708090"), QStringLiteral("#a0b0c0"))));
}

void TestMainWindowApply::dialogStyledTwiceKeepsOneFilter()
{
    UiFixture fixture(1, 1, 500);
    fixture.settings.backgroundImage = writePng(fixture.musicDir() + QStringLiteral("/back.png"));
    MainWindow& window = fixture.makeWindow();
    QDialog dialog(&window);
    window.applyDialogStyle(&dialog);
    window.applyDialogStyle(&dialog);
    int filters = 0;
    // Looks through the dialog's direct children for the filter by object name. A second styling
    // must reuse the first one, or filters would pile up with every call.
    for (QObject* child : dialog.children())
        if (child->objectName() == QLatin1String("__tavrin_target_dialog_background_filter"))
            ++filters;
    QCOMPARE(filters, 1);
    QVERIFY(dialog.testAttribute(Qt::WA_NoSystemBackground));

    // Without a settings record nothing is touched.
    QDialog untouched;
    MainWindow bare(nullptr);
    bare.applyDialogStyle(&untouched);
    QCOMPARE(untouched.styleSheet(), QString());
    // A null dialog must be tolerated too; the test passes here simply by getting past the call.
    bare.applyDialogStyle(nullptr);
}

// Checks how record values are turned into widget values, which are not always the same number.
void TestMainWindowApply::viewSettingsReachTheWidgets()
{
    UiFixture fixture(1, 1, 500);
    MainWindow& window = fixture.makeWindow();
    AppSettings changed = fixture.settings;
    changed.albumCoverSize = 300;
    changed.autoplay = false;
    changed.volume = 0.339;
    MainWindowTestAccess::applySettings(window, changed);
    // The icon size stops at 96 although 300 was asked for. The limit applies to the widget only:
    // the last check finds the full 300 in the stored settings.
    QCOMPARE(window.findChild<QListWidget*>(QStringLiteral("albums"))->iconSize(), QSize(96, 96));
    // The slider takes whole percent, cut off and not rounded: 0.339 gives 33.9 and so 33, where
    // rounding would give 34.
    QCOMPARE(window.findChild<QSlider*>(QStringLiteral("volume"))->value(), 33);
    QCOMPARE(window.findChild<QCheckBox*>(QStringLiteral("autoplay"))->isChecked(), false);
    QCOMPARE(storedValue(QStringLiteral("appearance/albumCoverSize")).toInt(), 300);
}

// Supplies main() with a QApplication, which widgets need. The moc include after it is required
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestMainWindowApply)
#include "test_mainwindow_apply.moc"

void TestMainWindowApply::checkedBoxShowsATick_data()
{
    QTest::addColumn<QString>("skin");
    QTest::addColumn<bool>("background");
    QTest::newRow("classic") << QStringLiteral("classic") << false;
    QTest::newRow("light over a picture") << QStringLiteral("light") << true;
    QTest::newRow("dark") << QStringLiteral("dark") << false;
}

// Renders the box unchecked and checked and counts the pixels near the skin's text colour inside
// the indicator. This tests what is really drawn, whatever style sheet or style draws it.
void TestMainWindowApply::checkedBoxShowsATick()
{
    QFETCH(QString, skin);
    QFETCH(bool, background);
    UiFixture f(1, 1, 300);
    f.settings.skin = skin;
    if (background)
        f.settings.backgroundImage = writePng(QDir(f.musicDir()).filePath(QStringLiteral("bg.png")));
    MainWindow& w = f.makeWindow();
    w.show();
    // Waits until the window is on screen, so that layout and styling are settled before the
    // indicator is measured.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* box = w.findChild<QCheckBox*>(QStringLiteral("autoplay"));
    QVERIFY(box);
    QStyleOptionButton option;
    option.initFrom(box);
    // The inside of the indicator, its border left out.
    const QRect inside = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).adjusted(2, 2, -2, -2);
    // Keeps the count meaningful: with an empty rectangle the tick check would compare 0 with 0
    // and pass. At the minimum of 6 x 6 it asks for 36 / 8, that is 4 pixels.
    QVERIFY(inside.width() >= 6 && inside.height() >= 6);
    const QColor text(loadSkin(skin).text);
    auto tickPixels = [&](bool checked) {
        box->setChecked(checked);
        const QImage shot = box->grab().toImage();
        int count = 0;
        // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=
        // in both loops.
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // Sums the differences of the three channels, so smoothed edges still count: 29
                // off in each gives 87 and is counted, 30 in each gives 90 and is not.
                if (qAbs(c.red() - text.red()) + qAbs(c.green() - text.green()) + qAbs(c.blue() - text.blue()) < 90)
                    ++count;
            }
        return count;
    };
    const int unchecked = tickPixels(false);
    const int checked = tickPixels(true);
    // A tick in the text colour over a good share of the inside.
    QVERIFY2(checked >= inside.width() * inside.height() / 8,
             qPrintable(QStringLiteral("%1 tick pixels of %2").arg(checked).arg(inside.width() * inside.height())));
    // With the box unchecked no pixel may match, which proves that those counted above come from
    // the tick and not from the border or the background.
    QCOMPARE(unchecked, 0);
}
