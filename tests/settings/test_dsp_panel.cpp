// The DSP panel's round trips, texts and signals, and the settings dialog's
// DSP dialog.
#include "DspPanel.h"
#include "SettingsTestSupport.h"
#include "TestAppDir.h"

#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QtTest>

#include <cmath>
#include <limits>

using A = SettingsDialogTestAccess;

namespace {

// Sliders in the order the panel creates them: the eleven scalar ones, then
// the ten equaliser bands.
QList<QSlider*> sliders(DspPanel& panel)
{
    return panel.findChildren<QSlider*>();
}

// Finds a slider by its range, since the tests have no name to ask for. nth is zero-based and
// counts matches alone, because the decrement runs after both range checks have passed: nth 9 with
// -180 to 180 skips nine bands and returns the tenth. Too few matches give nullptr.
QSlider* sliderWithRange(DspPanel& panel, int min, int max, int nth = 0)
{
    for (QSlider* slider : sliders(panel)) {
        if (slider->minimum() == min && slider->maximum() == max && nth-- == 0)
            return slider;
    }
    return nullptr;
}

// The value label in the same row as the slider.
QLabel* textOf(QSlider* slider)
{
    // The value label is taken to be the last label that is a direct child of the row, so a label
    // added after it in the same row would be picked up instead.
    QWidget* row = slider->parentWidget();
    const QList<QLabel*> labels = row->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    return labels.isEmpty() ? nullptr : labels.constLast();
}

// Each number sits exactly on a slider step, so going to an integer position and back loses
// nothing: a preamp of -7.5 dB is position -75 and a high cut of 16000 is position 160. Off-grid
// values here would break the tests that compare whole blocks for equality.
DspSettings everyFieldOnTheGrid()
{
    DspSettings s;
    s.enabled = true;
    s.limiter = true;
    s.preamp = -7.5;
    s.balance = 0.25;
    s.stereoWidth = 1.35;
    s.crossfeed = 0.4;
    s.midGain = 3.2;
    s.sideGain = -12.1;
    s.drive = 0.07;
    s.lowCut = 120;
    s.highCut = 16000;
    s.bassBoost = 4.4;
    s.trebleBoost = -2.9;
    s.mono = true;
    s.invertPolarity = true;
    s.softClip = true;
    s.swapChannels = true;
    s.vocalCut = true;
    s.dcBlock = true;
    s.eq = {1.1, -2.2, 3.3, -4.4, 5.5, -6.6, 7.7, -8.8, 9.9, -18.0};
    return s;
}

} // namespace

class DspPanelTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        keepReleaseNotesLocal();
        setOutputDeviceLister([] { return QStringList(); });
    }

    void gridValuesRoundTripExactly()
    {
        DspPanel panel;
        const DspSettings s = everyFieldOnTheGrid();
        panel.setSettings(s);
        QVERIFY(panel.settings() == s);
    }

    void valuesMoveToTheNearestStep_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<double>("stored");
        QTest::addColumn<double>("read");
        QTest::addColumn<QString>("text");
        QTest::newRow("preamp rounds to nearest") << "preamp" << -3.57 << -3.6 << "-3.6 dB";
        // In binary floating point 0.29 * 100 comes out just under 29, so a conversion that
        // truncated would land on 28. The row demands rounding.
        QTest::newRow("width just below the step") << "stereoWidth" << 0.29 << 0.29 << "29%";
        // In steps of 100 this would be position 10, below the slider's minimum of 20, so the
        // value read back is the low end, 2000.
        QTest::newRow("high cut below range") << "highCut" << 1000.0 << 2000.0 << "2.0 khz";
        QTest::newRow("high cut at top") << "highCut" << 20000.0 << 20000.0 << "20.0 khz";
        QTest::newRow("preamp above range") << "preamp" << 40.0 << 12.0 << "12.0 dB";
        QTest::newRow("balance") << "balance" << -0.333 << -0.33 << "-0.33";
        QTest::newRow("low cut") << "lowCut" << 99.6 << 100.0 << "100 hz";
        // NaN has no nearest step and compares false with both ends of a range, so it is expected
        // to read as 0.0, while infinity in the next row ends at the top of its range.
        QTest::newRow("not a number") << "preamp" << std::numeric_limits<double>::quiet_NaN() << 0.0 << "0.0 dB";
        QTest::newRow("infinite") << "drive" << std::numeric_limits<double>::infinity() << 1.0 << "100%";
    }

    void valuesMoveToTheNearestStep()
    {
        QFETCH(QString, field);
        QFETCH(double, stored);
        QFETCH(double, read);
        QFETCH(QString, text);
        DspSettings s;
        // A pointer to member lets one test body serve several fields. The last branch takes
        // whatever name is left as drive, so a row for a new field needs its own branch here and
        // in the slider chain below.
        double DspSettings::*member = field == QLatin1String("preamp")        ? &DspSettings::preamp
                                      : field == QLatin1String("stereoWidth") ? &DspSettings::stereoWidth
                                      : field == QLatin1String("highCut")     ? &DspSettings::highCut
                                      : field == QLatin1String("balance")     ? &DspSettings::balance
                                      : field == QLatin1String("lowCut")      ? &DspSettings::lowCut
                                                                              : &DspSettings::drive;
        s.*member = stored;
        DspPanel panel;
        panel.setSettings(s);
        QCOMPARE(panel.settings().*member, read);
        QSlider* slider = field == QLatin1String("preamp")        ? sliderWithRange(panel, -240, 120, 0)
                          : field == QLatin1String("stereoWidth") ? sliderWithRange(panel, 0, 200)
                          : field == QLatin1String("highCut")     ? sliderWithRange(panel, 20, 200)
                          : field == QLatin1String("balance")     ? sliderWithRange(panel, -100, 100)
                          : field == QLatin1String("lowCut")      ? sliderWithRange(panel, 0, 400)
                                                                  : sliderWithRange(panel, 0, 100, 0);
        // Must come before textOf, which dereferences the slider at once.
        QVERIFY(slider);
        QCOMPARE(textOf(slider)->text(), text);
    }

    void equaliserListLength_data()
    {
        QTest::addColumn<QList<double>>("eq");
        QTest::addColumn<QList<double>>("read");
        // The list read back has ten entries whatever was stored: missing bands become 0, and
        // entries past the tenth are dropped, as the row named long shows with 11 and 12.
        QTest::newRow("short") << QList<double>{2.5, -1.0} << QList<double>{2.5, -1.0, 0, 0, 0, 0, 0, 0, 0, 0};
        QTest::newRow("empty") << QList<double>{} << QList<double>(10, 0.0);
        QTest::newRow("long") << QList<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}
                              << QList<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    }

    void equaliserListLength()
    {
        QFETCH(QList<double>, eq);
        QFETCH(QList<double>, read);
        DspSettings s;
        s.eq = eq;
        DspPanel panel;
        panel.setSettings(s);
        QCOMPARE(panel.settings().eq, read);
    }

    void textHelpers()
    {
        // The helpers take slider positions, not decibels: -35 is in tenths and reads as -3.5 dB.
        QCOMPARE(dspDecibelText(-35), QStringLiteral("-3.5 dB"));
        QCOMPARE(dspDecibelText(0), QStringLiteral("0.0 dB"));
        QCOMPARE(dspDecibelText(120), QStringLiteral("12.0 dB"));
        QCOMPARE(dspPercentText(100), QStringLiteral("100%"));
        QCOMPARE(dspPercentText(0), QStringLiteral("0%"));
    }

    void setSettingsIsSilent()
    {
        DspPanel panel;
        QSignalSpy changes(&panel, &DspPanel::settingsChanged);
        // Two calls, so that widgets move away from the defaults and back again. Either direction
        // would be counted if a programmatic change were announced.
        panel.setSettings(everyFieldOnTheGrid());
        panel.setSettings(DspSettings());
        QCOMPARE(changes.count(), 0);
    }

    void oneStepEmitsOnceAfterItsText()
    {
        DspPanel panel;
        QSlider* preamp = sliderWithRange(panel, -240, 120, 0);
        QSlider* band = sliderWithRange(panel, -180, 180, 9);
        QVERIFY(band);
        QList<QPair<double, QString>> seen;
        // The label is read inside the handler, at the moment of emission. The recorded pair
        // therefore proves that the text was updated before the signal went out, which a check
        // after the step could not show.
        connect(&panel, &DspPanel::settingsChanged, &panel, [&](const DspSettings& s) {
            seen.append({s.preamp, textOf(preamp)->text()});
        });
        // Moves the slider as one arrow key press would, from position 0 to 1, which is 0.1 dB.
        preamp->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].first, 0.1);
        QCOMPARE(seen[0].second, QStringLiteral("0.1 dB"));

        // Created after the preamp step, so the count covers the band's step alone.
        QSignalSpy changes(&panel, &DspPanel::settingsChanged);
        band->triggerAction(QAbstractSlider::SliderSingleStepSub);
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.at(0).at(0).value<DspSettings>().eq.constLast(), -0.1);
    }

    void toggleChangesOnlyItsField()
    {
        DspPanel panel;
        const DspSettings before = everyFieldOnTheGrid();
        panel.setSettings(before);
        QSignalSpy changes(&panel, &DspPanel::settingsChanged);
        auto* enable = panel.findChild<QCheckBox*>();
        QCOMPARE(enable->text(), QStringLiteral("enable dsp"));
        // The block starts with enabled set, so the click switches it off. Comparing the whole
        // block then shows that no other field moved with it.
        enable->click();
        QCOMPARE(changes.count(), 1);
        DspSettings expected = before;
        expected.enabled = false;
        QVERIFY(changes.at(0).at(0).value<DspSettings>() == expected);
    }

    void dialogSaveCopiesSilentlyAndCancelChangesNothing()
    {
        TestAppDir app;
        AppSettings settings;
        // Off the grid and with two bands instead of ten, on purpose: if the dialog read its page
        // panel back after a cancel, it would return -3.6 and a padded list, and the comparison
        // with the original block would fail.
        settings.dsp.preamp = -3.57;
        settings.dsp.eq = {1.0, 2.0};
        SettingsDialog dialog(settings, nullptr);
        DspPanel* page = A::pagePanel(dialog);
        QSignalSpy pageChanges(page, &DspPanel::settingsChanged);

        // Cancelled after moving a slider: the page panel and the returned
        // block stay as they were.
        const DspSettings pageBefore = page->settings();
        {
            // The work is queued with a zero timer so that it runs from the event loop after this
            // callback has returned. The enclosing braces destroy this answerer before the one
            // that saves is created.
            ModalAnswerer cancelling([](QWidget* w) {
                QTimer::singleShot(0, w, [w] {
                    auto* panel = w->findChild<DspPanel*>();
                    panel->findChildren<QSlider*>().constFirst()->setValue(-100);
                    static_cast<QDialog*>(w)->reject();
                });
            });
            A::openDspDialog(dialog);
        }
        QVERIFY(page->settings() == pageBefore);
        QVERIFY(dialog.settings().dsp == settings.dsp);

        QString title;
        ModalAnswerer saving([&title](QWidget* w) {
            title = w->windowTitle();
            QTimer::singleShot(0, w, [w] {
                auto* panel = w->findChild<DspPanel*>();
                DspSettings s = everyFieldOnTheGrid();
                panel->setSettings(s);
                findButton(w, QStringLiteral("save"))->click();
            });
        });
        A::openDspDialog(dialog);
        QCOMPARE(title, QStringLiteral("dsp"));
        QVERIFY(page->settings() == everyFieldOnTheGrid());
        QVERIFY(dialog.settings().dsp == everyFieldOnTheGrid());
        // The spy has been attached since before the cancelled run, so this covers both the cancel
        // and the save.
        QCOMPARE(pageChanges.count(), 0);
    }
};

QTEST_MAIN(DspPanelTest)
#include "test_dsp_panel.moc"
