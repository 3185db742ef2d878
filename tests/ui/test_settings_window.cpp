// The settings dialog opened from the window's settings button: a cancelled
// run leaves the record as it was, a saved run with an edited DSP block
// reaches the record, the window's own DSP panel and the engine.
#include "../settings/SettingsTestSupport.h"
#include "UiFixture.h"

#include "ListenAlongService.h"

#include <QtTest>

using A = SettingsDialogTestAccess;

class TestSettingsWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { keepReleaseNotesLocal(); }

    void cancelKeepsTheRecord()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        const AppSettings before = f.settings;
        QString previewed;
        ModalAnswerer robot([&](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            if (!dialog)
                return;
            QTimer::singleShot(0, dialog, [&, dialog] {
                A::skinCombo(*dialog)->setCurrentText(QStringLiteral("dark"));
                previewed = f.settings.skin;
                A::coverSize(*dialog)->setValue(200);
                findButton(dialog, QStringLiteral("cancel"))->click();
            });
        });
        findButton(&w, QStringLiteral("settings"))->click();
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
        edited.eq = {3.0, 0, 0, 0, 0, 0, 0, 0, 0, -2.5};
        QStringList seen;
        ModalAnswerer robot([&](QWidget* modal) {
            seen << modal->windowTitle();
            if (auto* dialog = qobject_cast<SettingsDialog*>(modal)) {
                // The DSP row opens its dialog; once that is saved, save the
                // settings themselves.
                QTimer::singleShot(0, dialog, [dialog] {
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
        QCOMPARE(seen, (QStringList{"settings", "dsp"}));
        QVERIFY(f.settings.dsp == edited);
        QVERIFY(MainWindowTestAccess::dspPanel(w)->settings() == edited);
        QVERIFY(f.engine().dspSettings() == edited);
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
        emit service->statusChanged(QStringLiteral("listening along"));
        emit service->statusChanged(QStringLiteral("inactive"));
        QCoreApplication::processEvents();
    }
};

QTEST_MAIN(TestSettingsWindow)
#include "test_settings_window.moc"
