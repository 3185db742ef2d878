// The settings dialog opened from the window's settings button: a cancelled
// run leaves the record as it was, a saved run with an edited DSP block
// reaches the record, the window's own DSP panel and the engine.
#include "../settings/SettingsTestSupport.h"
#include "UiFixture.h"

#include "ListenAlongService.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>

using A = SettingsDialogTestAccess;

namespace {

// The result runs from 0 for black to 1 for white. The three weights add up to 1, so a grey has
// the luminance of its one linear channel: 128 gives 128 / 255 = 0.502, and ((0.502 + 0.055) /
// 1.055) ^ 2.4 is about 0.216.
double luminance(QRgb c)
{
    auto linear = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
}

// The text's contrast as the screen shows the box (a translucent box over
// black): the median luminance of the 5% of the text area's pixels farthest
// from its median pixel, against that median.
double textContrast(QMessageBox* box)
{
    // qt_msgbox_label is the object name QMessageBox gives its text label. Without that label the
    // contrast is 0, which fails the caller's 4.5 limit instead of passing unmeasured.
    const QLabel* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label)
        return 0;
    // pixel() hands back the stored components of a premultiplied image as they are, so a
    // translucent pixel reads as if it lay on black; half-transparent white comes out near 128.
    const QImage shot = box->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The label's rectangle is moved into the box's coordinates and cut to the picture, so pixel()
    // is not asked for a point outside it.
    const QRect area = QRect(label->mapTo(box, QPoint(0, 0)), label->size()) & shot.rect();
    QList<double> values;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            values << luminance(shot.pixel(x, y));
    if (values.size() < 100)
        return 0;
    std::sort(values.begin(), values.end());
    // The median is the background only while the glyphs cover less than half of the label's area.
    const double ground = values.at(values.size() / 2);
    // Sorted again by distance from the background, so the pixels of the text come first whether
    // it is lighter or darker than its ground.
    std::sort(values.begin(), values.end(),
              [ground](double a, double b) { return std::abs(a - ground) > std::abs(b - ground); });
    // size / 40 is the middle of the first 5%: of 4000 pixels, number 100 among the 200 farthest.
    // One stray pixel or the blended glyph edges thus do not decide the value.
    const double text = values.at(values.size() / 40);
    // The lighter value goes on top, so the ratio is at least 1: 1 for equal colours, 1.05 / 0.05
    // = 21 for white against black.
    return (std::max(text, ground) + 0.05) / (std::min(text, ground) + 0.05);
}

} // namespace

class TestSettingsWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { keepReleaseNotesLocal(); }

    void cancelKeepsTheRecord()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        // A copy is needed because the preview writes into f.settings while the dialog is open.
        const AppSettings before = f.settings;
        QString previewed;
        ModalAnswerer robot([&](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            if (!dialog)
                return;
            // The work waits for the dialog's own event loop. The dialog pointer is captured by
            // value because the handler has returned by the time the timer fires; the other
            // captures live in the test function, which is still inside the click below.
            QTimer::singleShot(0, dialog, [&, dialog] {
                A::skinCombo(*dialog)->setCurrentText(QStringLiteral("dark"));
                previewed = f.settings.skin;
                A::coverSize(*dialog)->setValue(200);
                findButton(dialog, QStringLiteral("cancel"))->click();
            });
        });
        findButton(&w, QStringLiteral("settings"))->click();
        // This shows that the dark skin did reach the record, so the comparison after it proves a
        // restore and not merely that nothing had changed.
        QCOMPARE(previewed, QStringLiteral("dark"));
        QCOMPARE(f.settings.skin, before.skin);
        QCOMPARE(f.settings.coverSize, before.coverSize);
    }

    void savedDspReachesTheWindow()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        DspSettings edited;
        edited.enabled = true;
        edited.preamp = -6.5;
        // Values in the first and the last band make a shifted or shortened list of bands show up
        // in the comparisons.
        edited.eq = {3.0, 0, 0, 0, 0, 0, 0, 0, 0, -2.5};
        QStringList seen;
        ModalAnswerer robot([&](QWidget* modal) {
            seen << modal->windowTitle();
            if (auto* dialog = qobject_cast<SettingsDialog*>(modal)) {
                // The DSP row opens its dialog; once that is saved, save the
                // settings themselves.
                QTimer::singleShot(0, dialog, [dialog] {
                    // The save click belongs after the inner dialog, so this order relies on
                    // setCurrentRow returning only once the dsp dialog has closed. That dialog is
                    // answered by the same handler, called a second time.
                    A::categories(*dialog)->setCurrentRow(3);
                    findButton(dialog, QStringLiteral("save"))->click();
                });
            } else if (modal->windowTitle() == QLatin1String("dsp")) {
                QTimer::singleShot(0, modal, [modal, edited] {
                    modal->findChild<DspPanel*>()->setSettings(edited);
                    findButton(modal, QStringLiteral("save"))->click();
                });
            }
        });
        findButton(&w, QStringLiteral("settings"))->click();
        // The exact list also shows that no other modal window came up and that neither dialog
        // opened twice.
        QCOMPARE(seen, (QStringList{"settings", "dsp"}));
        QVERIFY(f.settings.dsp == edited);
        QVERIFY(MainWindowTestAccess::dspPanel(w)->settings() == edited);
        QVERIFY(f.engine().dspSettings() == edited);
    }

    void messageBoxesReadableOverAPicture_data()
    {
        QTest::addColumn<QString>("skin");
        QTest::newRow("classic") << QStringLiteral("classic");
        QTest::newRow("light") << QStringLiteral("light");
        QTest::newRow("dark") << QStringLiteral("dark");
    }
    void messageBoxesReadableOverAPicture()
    {
        QFETCH(QString, skin);
        UiFixture f;
        const QString picture = QDir(f.musicDir()).filePath(QStringLiteral("grey.png"));
        // Mid grey is a hard ground for text: with a luminance of 0.216 it gives white text only
        // 1.05 / 0.266 = 3.9, below the limit of 4.5, and black text 5.3.
        QImage grey(64, 48, QImage::Format_RGB32);
        grey.fill(QColor(128, 128, 128));
        QVERIFY(grey.save(picture));
        f.settings.skin = skin;
        f.settings.backgroundImage = picture;
        MainWindow& w = f.makeWindow();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        QStringList measured;
        // The handler needs the answerer that is being constructed from it, so it goes through
        // this pointer, which has to be set before the first click opens a modal window.
        ModalAnswerer* self = nullptr;
        ModalAnswerer robot([&](QWidget* modal) {
            if (auto* dialog = qobject_cast<SettingsDialog*>(modal)) {
                // A maintenance question over the dialog, then cancel.
                QTimer::singleShot(0, dialog, [dialog] {
                    findButton(dialog, QStringLiteral("delete cached lyrics"))->click();
                    findButton(dialog, QStringLiteral("cancel"))->click();
                });
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                // Measured before the answer, because the answer closes the box.
                measured << QStringLiteral("%1: %2").arg(box->text()).arg(textContrast(box), 0, 'f', 2);
                self->answer(box, box->icon() == QMessageBox::Question ? QMessageBox::No : QMessageBox::Ok);
            }
        });
        self = &robot;
        findButton(&w, QStringLiteral("settings"))->click();
        // A result box of the window's own.
        MainWindowTestAccess::editTags(w);
        // Two boxes are expected, the maintenance question and the window's own; without this
        // count an empty list would pass the loop below.
        QCOMPARE(measured.size(), 2);
        // The number follows the last ": ", so a colon in the box's own text does no harm. 4.5 is
        // the WCAG AA minimum for text of normal size.
        for (const QString& line : std::as_const(measured))
            QVERIFY2(line.section(QStringLiteral(": "), -1).toDouble() >= 4.5, qPrintable(line));
    }

    void backgroundPreviewRefitsTheDialog()
    {
        UiFixture f;
        const QString picture = QDir(f.musicDir()).filePath(QStringLiteral("grey.png"));
        QImage grey(64, 48, QImage::Format_RGB32);
        grey.fill(QColor(128, 128, 128));
        QVERIFY(grey.save(picture));
        MainWindow& w = f.makeWindow();
        QStringList clipped;
        bool previewed = false;
        ModalAnswerer robot([&](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            if (!dialog)
                return;
            QTimer::singleShot(0, dialog, [&, dialog] {
                A::categories(*dialog)->setCurrentRow(1);
                A::background(*dialog)->setText(picture);
                // The search starts at the field's parent, so a button of the same name elsewhere
                // in the dialog is not clicked by mistake.
                findButton(A::background(*dialog)->parentWidget(), QStringLiteral("preview"))->click();
                previewed = f.settings.backgroundImage == picture;
                QWidget* page = A::pages(*dialog)->widget(1);
                // A label narrower than its size hint shows its text cut: a hint of 120 in a width
                // of 100 is listed. Hidden and empty labels are left out.
                auto cut = [page] {
                    QStringList words;
                    for (QLabel* label : page->findChildren<QLabel*>())
                        if (label->isVisible() && !label->text().isEmpty()
                            && label->width() < label->sizeHint().width())
                            words << label->text();
                    return words;
                };
                (void)QTest::qWaitFor([&] { return cut().isEmpty(); }, 2000);
                // The result of the wait is dropped because the labels are measured once more
                // here, and those still cut are named in the failure message.
                clipped = cut();
                findButton(dialog, QStringLiteral("cancel"))->click();
            });
        });
        findButton(&w, QStringLiteral("settings"))->click();
        // Checked first, since a handler that never ran would leave the list of cut labels empty
        // and let the next check pass.
        QVERIFY(previewed);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral(", "))));
    }

    void listenStatusAfterCloseIsHarmless()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        ListenAlongService* service = MainWindowTestAccess::listenAlong(w);
        QVERIFY(service);
        bool shown = false;
        ModalAnswerer robot([&](QWidget* modal) {
            if (auto* dialog = qobject_cast<SettingsDialog*>(modal)) {
                shown = true;
                QTimer::singleShot(0, dialog, [dialog] { findButton(dialog, QStringLiteral("cancel"))->click(); });
            }
        });
        findButton(&w, QStringLiteral("settings"))->click();
        QVERIFY(shown);
        // The dialog is gone: its status rows must not be reached any more.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Deferred deletions were flushed just above, because processEvents alone does not carry
        // them out. The test has no value to compare: it passes when these signals reach no
        // destroyed receiver.
        emit service->statusChanged(QStringLiteral("listening along"));
        emit service->statusChanged(QStringLiteral("inactive"));
        QCoreApplication::processEvents();
    }
};

// QTEST_MAIN would not do here: QT_QPA_PLATFORM has to be set before QApplication is constructed.
// The temporary folder is declared before the application and so outlives it.
int main(int argc, char** argv)
{
    // One screen of 1280 x 800, as the offscreen platform reads it from a
    // configuration file: the dialog is sized from it.
    QTemporaryDir config;
    const QString path = config.filePath(QStringLiteral("screens.json"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        // A device pixel ratio of 1 keeps the pixels of grab() equal to widget coordinates, which
        // textContrast relies on.
        file.write("{\"screens\": [{\"name\": \"main\", \"x\": 0, \"y\": 0, \"width\": 1280, \"height\": 800, "
                   "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}");
        // Closing writes the buffered text out before the platform plugin reads the file.
        file.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toUtf8());
    }
    QApplication app(argc, argv);
    TestSettingsWindow test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_settings_window.moc"
