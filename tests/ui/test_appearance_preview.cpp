// The settings dialog's live appearance preview on the real window, and the
// dialog's place on a 1920 x 1040 screen (offscreen platform configuration).
#include "AppearancePreviewState.h"
#include "ListWidgets.h"
#include "SettingsStore.h"
#include "UiFixture.h"

#include <QBuffer>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Checks how appearance values pass from a preview into the live settings record and out again.
// The tests take a state from the record with stateOf(), change it, push it through the window's
// preview calls and compare with sameAppearance(); finishSettings() then either restores the
// earlier state or applies a whole record. The remaining tests cover refused pictures, icon size
// limits, the dialog's place and the background filter. main() sets up the screen that the
// placement test counts on, before the application object exists.
AppearancePreviewState stateOf(const AppSettings& s)
{
    AppearancePreviewState state;
    state.skin = s.skin;
    state.backgroundImage = s.backgroundImage;
    state.fillBackground = s.fillBackground;
    state.coverSize = s.coverSize;
    state.albumCoverSize = s.albumCoverSize;
    return state;
}

// Compares the same five values that stateOf() copies. A value added to the preview state has to
// go into both functions, or the tests here will not notice when it is lost.
bool sameAppearance(const AppSettings& s, const AppearancePreviewState& t)
{
    return s.skin == t.skin && s.backgroundImage == t.backgroundImage && s.fillBackground == t.fillBackground
        && s.coverSize == t.coverSize && s.albumCoverSize == t.albumCoverSize;
}

} // namespace

// Each test function builds its own fixture, so no window or settings record carries over from one
// to the next.
class TestAppearancePreview : public QObject
{
    Q_OBJECT

private slots:
    void cancelRestoresTheFiveValues()
    {
        UiFixture f;
        const QString picture = QDir(f.musicDir()).filePath(QStringLiteral("bg.png"));
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::darkGreen);
        QVERIFY(pixmap.save(picture));
        MainWindow& w = f.makeWindow();
        // Taken after the window is made, so it holds the record as the window left it on
        // starting.
        const AppearancePreviewState before = stateOf(f.settings);

        AppearancePreviewState state = before;
        state.skin = QStringLiteral("dark");
        state.coverSize = 24;
        state.albumCoverSize = 16;
        MainWindowTestAccess::previewAppearance(w, state);
        // Writes the path and the fill flag into state as well, which is why the whole state can
        // be compared with the settings next.
        MainWindowTestAccess::previewBackgroundRequest(w, state, picture, false);
        QVERIFY(sameAppearance(f.settings, state));
        QCOMPARE(f.settings.backgroundImage, picture);
        QCOMPARE(f.settings.fillBackground, false);
        QVERIFY(w.findChild<QObject*>(QStringLiteral("__tavrin_background_filter")));
        // Previews are never saved.
        flushSettingsStore();
        // The flush has to come first: saves are delayed, so without it a wrongly saved preview
        // would still be waiting and this check would pass.
        QVERIFY(QSettings().value(QStringLiteral("appearance/skin")).toString() != QLatin1String("dark"));

        // The default record passed here must not reach the settings on a cancel.
        MainWindowTestAccess::finishSettings(w, before, false, AppSettings());
        QVERIFY(sameAppearance(f.settings, before));
        // The sizes shown go back too.
        const int albumIcons = qBound(16, before.albumCoverSize, 96);
        // The list shows the size bounded to 16 to 96, while the cover label takes its size
        // unbounded.
        QCOMPARE(MainWindowTestAccess::albumList(w)->iconSize(), QSize(albumIcons, albumIcons));
        QCOMPARE(MainWindowTestAccess::coverLabel(w)->minimumSize(), QSize(before.coverSize, before.coverSize));
        // An object given to deleteLater() goes only when its DeferredDelete event is delivered.
        // No event loop runs here, so the events are sent by hand before the filter is looked up.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!w.findChild<QObject*>(QStringLiteral("__tavrin_background_filter")));
    }

    void acceptAppliesTheDialogsRecord()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        const AppearancePreviewState before = stateOf(f.settings);
        AppearancePreviewState state = before;
        state.skin = QStringLiteral("light");
        MainWindowTestAccess::previewAppearance(w, state);

        // Copied after the preview, so it starts with the previewed "light"; the "dark" set next
        // shows that the final skin comes from this record and not from the preview.
        AppSettings result = f.settings;
        result.skin = QStringLiteral("dark");
        result.coverSize = 120;
        // Not one of the five previewed values: it shows that accepting applies the rest of the
        // record too.
        result.volume = 0.5;
        MainWindowTestAccess::finishSettings(w, before, true, result);
        QCOMPARE(f.settings.skin, QStringLiteral("dark"));
        QCOMPARE(f.settings.coverSize, 120);
        QCOMPARE(f.settings.volume, 0.5);
        flushSettingsStore(); // saves are written a moment later
        QCOMPARE(QSettings().value(QStringLiteral("appearance/skin")).toString(), QStringLiteral("dark"));
    }

    void invalidBackgroundToastsAndChangesNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("text") << QStringLiteral("notes.txt") << QByteArray("not a picture");
        // A sound header over nothing: the header check passes, decoding
        // fails.
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(Qt::darkGreen);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        // The PNG signature takes 8 bytes and the IHDR chunk 25, so 40 bytes hold the full header
        // and only 7 bytes of what follows.
        QTest::newRow("truncated png") << QStringLiteral("cut.png") << png.left(40);
    }
    void invalidBackgroundToastsAndChangesNothing()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        UiFixture f;
        const QString path = QDir(f.musicDir()).filePath(name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        MainWindow& w = f.makeWindow();
        AppearancePreviewState state = stateOf(f.settings);
        // The request below asks for false, so a refusal that still took the flag would show up in
        // the state.
        state.fillBackground = true;
        const AppearancePreviewState before = state;
        QDialog dialog(&w);
        MainWindowTestAccess::previewBackgroundRequest(w, state, path, false, &dialog);
        QVERIFY(sameAppearance(f.settings, before));
        QCOMPARE(state.backgroundImage, before.backgroundImage);
        QCOMPARE(state.fillBackground, true);
        // On the window, and on the dialog that covers the window's notice.
        for (QWidget* host : {static_cast<QWidget*>(&w), static_cast<QWidget*>(&dialog)}) {
            // Direct children only: the dialog is itself a child of the window, so a recursive
            // search from the window would also count the dialog's notice and find 2.
            const QList<QLabel*> toasts = host->findChildren<QLabel*>(QStringLiteral("coverCopiedOverlay"),
                                                                      Qt::FindDirectChildrenOnly);
            QCOMPARE(toasts.size(), 1);
            QCOMPARE(toasts.first()->text(), QStringLiteral("invalid background ignored"));
        }
        // Both old notices are removed, so the one found after applySettings() must be new. The
        // dialog's has to go too, since the search from the window reaches into the dialog.
        delete dialog.findChild<QLabel*>(QStringLiteral("coverCopiedOverlay"));
        auto* toast = w.findChild<QLabel*>(QStringLiteral("coverCopiedOverlay"));

        // Saved through the dialog, it is refused the same way.
        delete toast;
        AppSettings result = f.settings;
        result.backgroundImage = path;
        MainWindowTestAccess::applySettings(w, result);
        QCOMPARE(f.settings.backgroundImage, before.backgroundImage);
        toast = w.findChild<QLabel*>(QStringLiteral("coverCopiedOverlay"));
        QVERIFY(toast);
        QCOMPARE(toast->text(), QStringLiteral("invalid background ignored"));

        // An empty path is acceptable: the background goes, silently.
        MainWindowTestAccess::previewBackgroundRequest(w, state, QString(), false);
        // Unlike the refused file above, the empty path takes the requested fill flag.
        QCOMPARE(state.fillBackground, false);
    }

    void albumCoverSizeClamped_data()
    {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("shown");
        // One row above the range, one below it and one inside, which must come through unchanged.
        QTest::newRow("200") << 200 << 96;
        QTest::newRow("8") << 8 << 16;
        QTest::newRow("40") << 40 << 40;
    }
    void albumCoverSizeClamped()
    {
        QFETCH(int, asked);
        QFETCH(int, shown);
        UiFixture f;
        MainWindow& w = f.makeWindow();
        AppearancePreviewState state = stateOf(f.settings);
        state.albumCoverSize = asked;
        MainWindowTestAccess::previewAppearance(w, state);
        QCOMPARE(MainWindowTestAccess::albumList(w)->iconSize(), QSize(shown, shown));
        // The limit applies only to what is shown; the record keeps the number asked for, such as
        // 200 beside icons of 96.
        QCOMPARE(f.settings.albumCoverSize, asked);
    }

    void dialogSizedAndCentredOnTheScreen()
    {
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // The expected geometry holds for this screen only, so on any other the test is skipped
        // rather than failed.
        if (screen->availableGeometry() != QRect(0, 0, 1920, 1040))
            QSKIP("the offscreen screen configuration was not taken");
        UiFixture f;
        MainWindow& w = f.makeWindow();
        QDialog dialog(&w);
        MainWindowTestAccess::placeSettingsDialog(w, &dialog);
        QCOMPARE(dialog.size(), QSize(872, 472));
        // Centring 872 x 472 on 1920 x 1040 puts the top left corner at (524, 284); both centres
        // are then (959, 519) in QRect's whole numbers.
        QCOMPARE(dialog.geometry().center(), screen->availableGeometry().center());
    }

    void windowBlurForTheDialog()
    {
        UiFixture f;
        const QString picture = QDir(f.musicDir()).filePath(QStringLiteral("bg.png"));
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::darkGreen);
        QVERIFY(pixmap.save(picture));
        // Set before makeWindow(), so the window starts with the picture and no preview is
        // involved.
        f.settings.backgroundImage = picture;
        f.settings.skin = QStringLiteral("classic"); // radius 0: no blur, radius kept
        MainWindow& w = f.makeWindow();
        MainWindowTestAccess::prepareSettingsBackground(w);
        QVERIFY(!w.property("backgroundBlur").toBool());
        QCOMPARE(w.property("backgroundBlurRadius").toInt(), 0);
        // The filter is there even without blur, since the picture still has to be drawn.
        QVERIFY(w.findChild<QObject*>(QStringLiteral("__tavrin_background_filter")));
    }
};

// Written by hand instead of using a QTest main macro, because the platform variable must be set
// before QApplication reads it. The temporary folder is declared before the application and so
// outlives it.
int main(int argc, char** argv)
{
    // One screen of 1920 x 1040, as the offscreen platform reads it from a
    // configuration file.
    QTemporaryDir config;
    const QString path = config.filePath(QStringLiteral("screens.json"));
    QFile file(path);
    // If the file cannot be opened, the platform variable stays as it was, and the placement test
    // skips itself unless the screen happens to match.
    if (file.open(QIODevice::WriteOnly)) {
        file.write("{\"screens\": [{\"name\": \"main\", \"x\": 0, \"y\": 0, \"width\": 1920, \"height\": 1040, "
                   "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}");
        file.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toUtf8());
    }
    QApplication app(argc, argv);
    TestAppearancePreview test;
    // qExec() returns the number of failed tests, so the process exits with 0 only when none
    // failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_appearance_preview.moc"
