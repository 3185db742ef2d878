// Styling of the settings dialog's secondary dialogs: the filled template,
// item views, file dialogs, the background filter and its blur.
#include "DialogStyle.h"

#include "AppPaths.h"
#include "Skin.h"
#include "TestAppDir.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QListView>
#include <QPainter>
#include <QRandomGenerator>
#include <QTreeView>
#include <QtTest>

namespace {

// Markers: %1 text, %2 dialog background, %3 control background, %4 and %5 accent and its text
// colour, %6 border. filledTemplateExactly() fills them in that order and compares the whole
// string, so a changed space or line break fails it.
const char* const expectedTemplate =
    "\n"
    "QDialog, QFileDialog { background: %2; color: %1; border: 0px; }\n"
    "QFileDialog QWidget, QFileDialog QSplitter, QFileDialog QFrame, QFileDialog QLabel, QFileDialog QCheckBox, QFileDialog QRadioButton, QFileDialog QStackedWidget { background: transparent; color: %1; border: 0px; }\n"
    "QFileDialog QAbstractScrollArea { background: transparent; color: %1; border: 0px; }\n"
    "QFileDialog QListView, QFileDialog QTreeView, QFileDialog QTableView, QFileDialog QAbstractItemView { background: transparent; color: %1; border: 0px; alternate-background-color: transparent; }\n"
    "QFileDialog QListView::item, QFileDialog QTreeView::item, QFileDialog QTableView::item { background: transparent; color: %1; padding: 3px 5px; }\n"
    "QFileDialog QListView::item:selected, QFileDialog QTreeView::item:selected, QFileDialog QTableView::item:selected { background-color: %4; color: %5; }\n"
    "QFileDialog QHeaderView, QFileDialog QHeaderView::section { background: transparent; color: %1; border: 0px; }\n"
    "QFileDialog QLineEdit, QFileDialog QComboBox, QFileDialog QSpinBox { background-color: %3; color: %1; border: 1px solid %6; padding: 3px 5px; }\n"
    "QFileDialog QPushButton { background-color: %3; color: %1; border: 1px solid %6; padding: 5px 10px; }\n"
    "QFileDialog QPushButton:hover { background-color: %4; color: %5; }\n";

// One horizontal then one vertical pass, every window summed afresh.
QImage referenceBlur(const QImage& input, int radius)
{
    // Same cap that boxBlurEdgeCases() expects of dialogBoxBlur(), where radius 50 must equal
    // radius 32.
    const int r = qMin(radius, 32);
    const QImage src = input.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = src.width(), h = src.height();
    // Averages along one axis only. The two passes together give the mean over a square, and each
    // reads a finished image, so no pixel is averaged from values already overwritten in the same
    // pass.
    auto pass = [&](const QImage& in, bool horizontal) {
        QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Sums for alpha, red, green and blue, plus the number of samples. At the cap a
                // window has 65 samples, so a sum reaches at most 65 * 255 = 16575.
                quint32 s[4] = {0, 0, 0, 0}, n = 0;
                for (int d = -r; d <= r; ++d) {
                    const int xx = horizontal ? x + d : x, yy = horizontal ? y : y + d;
                    // Samples outside the image are left out of the count too, so edges average
                    // fewer pixels instead of mixing in black. With r = 3, x = 0 uses four
                    // samples. The sample at d = 0 is inside, so n is at least 1.
                    if (xx < 0 || yy < 0 || xx >= w || yy >= h)
                        continue;
                    const quint32 p = in.pixel(xx, yy);
                    s[0] += p >> 24, s[1] += (p >> 16) & 0xff, s[2] += (p >> 8) & 0xff, s[3] += p & 0xff;
                    ++n;
                }
                // Integer division rounds down: 10 and 11 average to 10. Since
                // boxBlurMatchesReference() compares for equality, this rounding is part of the
                // expected result.
                reinterpret_cast<quint32*>(out.scanLine(y))[x] =
                    (s[0] / n) << 24 | (s[1] / n) << 16 | (s[2] / n) << 8 | (s[3] / n);
            }
        return out;
    };
    // The order matters because the vertical pass works on values already rounded down by the
    // horizontal one.
    return pass(pass(src, true), false);
}

// Pseudo-random pixels from a fixed seed, so a failure can be repeated. With opaque set, alpha is
// 255; otherwise it varies from 0 to 255 as the colours do.
QImage noise(int w, int h, quint32 seed, bool opaque)
{
    QRandomGenerator rng(seed);
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgba(rng.bounded(256), rng.bounded(256), rng.bounded(256),
                                       opaque ? 255 : rng.bounded(256)));
    return image;
}

// Writes a minimal skin whose file name is what AppSettings::skin selects. The file is closed when
// the function returns, so the text is on disk before the skin is loaded. A failed QVERIFY marks
// the test failed but only leaves this helper; the caller goes on.
void writeSkin(const QString& name, int blurRadius)
{
    QFile file(skinsDir() + QStringLiteral("/%1.json").arg(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("{\"backgroundBlurRadius\": %1, \"panel\": \"#204060\", "
                              "\"backgroundPanelOpacity\": 100}")
                   .arg(blurRadius)
                   .toUtf8());
}

// Looks at direct children only, matching by object name, so it needs no access to the filter's
// type.
int filterCount(QWidget* dialog)
{
    int n = 0;
    for (QObject* child : dialog->children())
        if (child->objectName() == QLatin1String("__tavrin_dialog_background_filter"))
            ++n;
    return n;
}

} // namespace

class TestDialogStyle : public QObject
{
    Q_OBJECT
    TestAppDir app;
    // The picture exists both as a file, which the dialog loads, and in memory, from which the
    // expected result is computed.
    QString picture;
    QImage pictureImage;

private slots:
    // Qt Test runs this once before the other slots. PNG is lossless, so the saved file and
    // pictureImage hold the same opaque pixels.
    void initTestCase()
    {
        pictureImage = noise(64, 48, 4, true);
        picture = app.filePath(QStringLiteral("bg.png"));
        QVERIFY(pictureImage.save(picture));
    }

    void filledTemplateExactly()
    {
        // Guards the expected text itself against an accidental edit.
        QCOMPARE(int(qstrlen(expectedTemplate)), 1278);
        AppSettings settings; // "classic": opaque panel and controls without a picture
        const Skin skin = loadSkin(settings.skin);
        const QString plain = QString::fromLatin1(expectedTemplate)
                                  .arg(skin.text, QStringLiteral("#ff1a1a1a"), QStringLiteral("#ff333333"),
                                       skin.accent, skin.accentText, skin.border);
        QCOMPARE(dialogStyleSheet(settings, false), plain);
        // With a picture behind the dialog only the alpha byte changes, from ff to 80 (128 of
        // 255), so the picture shows through panel and controls.
        const QString over = QString::fromLatin1(expectedTemplate)
                                 .arg(skin.text, QStringLiteral("#801a1a1a"), QStringLiteral("#80333333"),
                                      skin.accent, skin.accentText, skin.border);
        QCOMPARE(dialogStyleSheet(settings, true), over);

        // Set before styling, because the dialog's sheet is expected to begin with the
        // application's sheet.
        qApp->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
        QDialog dialog;
        applyDialogStyle(&dialog, settings);
        QCOMPARE(dialog.styleSheet(), QStringLiteral("QLabel { color: red; }") + plain);
        QCOMPARE(dialog.palette().color(QPalette::Window), QColor(skin.base));
        QCOMPARE(dialog.palette().color(QPalette::Base), QColor(skin.panelAlt));
        QVERIFY(dialog.autoFillBackground());
        QCOMPARE(filterCount(&dialog), 0);
        // The application object is shared by all tests here, so the sheet must not carry over
        // into later ones.
        qApp->setStyleSheet(QString());
    }

    // The two popups are told apart from other views by object name. They get an opaque panel
    // colour, while the tree view turns transparent but keeps its own style sheet and an
    // accent-coloured highlight.
    void popupsPanelColouredOtherViewsTransparent()
    {
        AppSettings settings;
        QDialog dialog;
        auto* skinPopup = new QListView(&dialog);
        skinPopup->setObjectName(QStringLiteral("skinComboPopup"));
        auto* devicePopup = new QListView(&dialog);
        devicePopup->setObjectName(QStringLiteral("outputDevicePopup"));
        auto* other = new QTreeView(&dialog);
        other->setStyleSheet(QStringLiteral("QTreeView { margin: 1px; }"));
        applyDialogStyle(&dialog, settings);

        const Skin skin = loadSkin(settings.skin);
        for (QAbstractItemView* popup : {static_cast<QAbstractItemView*>(skinPopup), static_cast<QAbstractItemView*>(devicePopup)}) {
            QCOMPARE(popup->palette().color(QPalette::Base), QColor(skin.panel));
            QCOMPARE(popup->viewport()->styleSheet(), QStringLiteral("background: #ff1a1a1a; color: %1;").arg(skin.text));
            QVERIFY(popup->styleSheet().startsWith(QStringLiteral("QAbstractItemView#%1 { background: #ff1a1a1a;")
                                                       .arg(popup->objectName())));
        }
        QCOMPARE(other->palette().color(QPalette::Base), QColor(Qt::transparent));
        QCOMPARE(other->palette().color(QPalette::Highlight), QColor(skin.accent));
        QCOMPARE(other->styleSheet(), QStringLiteral("QTreeView { margin: 1px; }"));
        QCOMPARE(other->viewport()->styleSheet(), QStringLiteral("background: #00000000; color: %1;").arg(skin.text));
    }

    void fileDialogsNonNativeWithLowerCaseLabels()
    {
        AppSettings settings;
        QFileDialog dialog;
        applyFileDialogLabels(&dialog, settings);
        // Labels and style sheets only take effect on Qt's own file dialog, not on the platform's.
        QVERIFY(dialog.testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(dialog.labelText(QFileDialog::LookIn), QStringLiteral("look in"));
        QCOMPARE(dialog.labelText(QFileDialog::FileName), QStringLiteral("name"));
        QCOMPARE(dialog.labelText(QFileDialog::FileType), QStringLiteral("files of type"));
        QCOMPARE(dialog.labelText(QFileDialog::Accept), QStringLiteral("open"));
        QCOMPARE(dialog.labelText(QFileDialog::Reject), QStringLiteral("cancel"));
        QVERIFY(dialog.styleSheet().endsWith(dialogStyleSheet(settings, false)));
        // Null dialogs must be accepted; reaching the end of the test is the check.
        applyFileDialogLabels(nullptr, settings);
        applyDialogStyle(nullptr, settings);
    }

    // The skin's radius is clamped to 12 to 32: 0 is raised to 12, 20 is kept and 40 is lowered to
    // 32.
    void backgroundBlurredAtTwelveToThirtyTwo_data()
    {
        QTest::addColumn<int>("skinRadius");
        QTest::addColumn<int>("used");
        QTest::newRow("0 blurs as 12") << 0 << 12;
        QTest::newRow("20") << 20 << 20;
        QTest::newRow("40 blurs as 32") << 40 << 32;
    }
    void backgroundBlurredAtTwelveToThirtyTwo()
    {
        QFETCH(int, skinRadius);
        QFETCH(int, used);
        const QString name = QStringLiteral("r%1").arg(skinRadius);
        writeSkin(name, skinRadius);
        AppSettings settings;
        settings.skin = name;
        settings.backgroundImage = picture;
        settings.fillBackground = false;
        QDialog dialog;
        // Same size as the picture, so its pixels map one to one and no scaling enters the
        // comparison.
        dialog.setFixedSize(64, 48);
        applyDialogStyle(&dialog, settings);
        applyDialogStyle(&dialog, settings); // styled twice: one filter
        // No event loop runs here, so objects released with deleteLater() would still be counted
        // as children without this flush.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(filterCount(&dialog), 1);
        QVERIFY(!dialog.autoFillBackground());
        QVERIFY(dialog.testAttribute(Qt::WA_NoSystemBackground));

        // Blur first, then the skin's panel colour over it at alpha 100. A blurred red of 200
        // under the panel's 32 becomes (32 * 100 + 200 * 155) / 255, about 134.
        QImage expected = dialogBoxBlur(pictureImage, used);
        {
            QPainter painter(&expected);
            QColor veil(QStringLiteral("#204060"));
            veil.setAlpha(100);
            painter.fillRect(expected.rect(), veil);
        }
        const QImage shown = dialog.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage want = expected.convertToFormat(QImage::Format_RGB32);
        // Must hold before the loop, which reads both images with the same coordinates.
        QCOMPARE(shown.size(), want.size());
        int worst = 0;
        for (int y = 0; y < want.height(); ++y)
            for (int x = 0; x < want.width(); ++x) {
                const QRgb a = shown.pixel(x, y), b = want.pixel(x, y);
                worst = qMax(worst, qMax(qAbs(qRed(a) - qRed(b)), qMax(qAbs(qGreen(a) - qGreen(b)), qAbs(qBlue(a) - qBlue(b)))));
            }
        // One step per channel is allowed for rounding in blending: 134 against 135 passes, 136
        // does not.
        QVERIFY2(worst <= 1, qPrintable(QStringLiteral("largest channel difference %1").arg(worst)));
    }

    void boxBlurMatchesReference_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("radius");
        QTest::newRow("radius 1") << QSize(41, 29) << 1;
        QTest::newRow("radius 3") << QSize(41, 29) << 3;
        QTest::newRow("radius 32, the cap") << QSize(90, 80) << 32;
        // Here each window covers the whole row or column, so the result is one flat colour.
        QTest::newRow("wider than the image") << QSize(7, 5) << 20;
    }
    void boxBlurMatchesReference()
    {
        QFETCH(QSize, size);
        QFETCH(int, radius);
        // Varying alpha makes the comparison cover the premultiplied handling as well.
        const QImage input = noise(size.width(), size.height(), quint32(radius + 1), false);
        QCOMPARE(dialogBoxBlur(input, radius), referenceBlur(input, radius));
    }

    void boxBlurEdgeCases()
    {
        const QImage input = noise(90, 80, 8, false);
        QCOMPARE(dialogBoxBlur(input, 50), dialogBoxBlur(input, 32));

        QImage uniform(30, 20, QImage::Format_ARGB32_Premultiplied);
        uniform.fill(qRgba(90, 60, 30, 255));
        // The mean of equal values is that value, so rounding down must not darken a flat image.
        QCOMPARE(dialogBoxBlur(uniform, 9), uniform);

        QImage bright(30, 20, QImage::Format_ARGB32_Premultiplied);
        bright.fill(qRgba(250, 250, 250, 255));
        // Along each axis the corner has 33 samples in range. Dividing by the full 65 would give
        // 33 * 250 / 65, or 126, after the first pass.
        QCOMPARE(dialogBoxBlur(bright, 32).pixel(0, 0), bright.pixel(0, 0)); // no dark border

        // A radius of zero or less must leave the image alone, and RGB888 makes an unwanted format
        // conversion visible.
        const QImage rgb = input.convertToFormat(QImage::Format_RGB888);
        QCOMPARE(dialogBoxBlur(rgb, 0), rgb);
        QCOMPARE(dialogBoxBlur(rgb, -3).format(), QImage::Format_RGB888);
        QVERIFY(dialogBoxBlur(QImage(), 5).isNull());
    }
};

QTEST_MAIN(TestDialogStyle)
#include "test_dialogstyle.moc"
