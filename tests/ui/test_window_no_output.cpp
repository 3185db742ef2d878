// The window against a sound server that offers no output at all: the
// settings dialog that a first start opens lists what there is (the default
// entry alone), play says the device could not start and keeps the track,
// and once a sink is loaded the dialog lists it and play plays. Skipped when
// the daemon cannot be started here.
#include "../settings/SettingsTestSupport.h"
#include "PrivatePulseServer.h"
#include "UiFixture.h"

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

using A = SettingsDialogTestAccess;
using Pulse = PrivatePulseServer;

class TestWindowNoOutput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        keepReleaseNotesLocal();
        const QString skip = server.start({});
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        qputenv("SDL_AUDIODRIVER", "pulseaudio");
    }

    void firstStartThenASink()
    {
        QCOMPARE(Pulse::defaultSink(), QStringLiteral("(null)"));
        UiFixture f(1, 2, 20000);
        f.settings.autoplay = false;
        f.settings.showPlaybackErrors = true;
        const QStringList folders = f.settings.folders;
        // No music folder yet: the window opens the settings at once.
        f.settings.folders.clear();
        QStringList listed;
        // Each playback error box, with what the play button reads under it.
        QPushButton* play = nullptr;
        QStringList shown;
        ModalAnswerer* self = nullptr;
        ModalAnswerer robot([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                shown << box->text() + QStringLiteral(" / ") + (play ? play->text() : QString());
                self->answer(box, QMessageBox::Ok);
                return;
            }
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            if (!dialog)
                return;
            QStringList items;
            for (int i = 0; i < A::device(*dialog)->count(); ++i)
                items << A::device(*dialog)->itemText(i);
            listed << items.join(QLatin1Char('|'));
            QTimer::singleShot(0, dialog, [dialog] { findButton(dialog, QStringLiteral("cancel"))->click(); });
        });
        self = &robot;
        MainWindow& window = f.makeWindow();
        play = window.findChild<QPushButton*>(QStringLiteral("playPauseButton"));
        QTRY_COMPARE_WITH_TIMEOUT(listed, QStringList{QStringLiteral("default")}, 15000);

        f.settings.folders = folders;
        f.scan();
        PlaybackEngine& engine = f.engine();
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        auto* tracks = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
        MainWindowTestAccess::refreshTrackList(window, 0);
        QCOMPARE(tracks->topLevelItemCount(), 2);
        const int first = tracks->topLevelItem(0)->data(0, Qt::UserRole).toInt();
        tracks->setCurrentItem(tracks->topLevelItem(0));
        MainWindowTestAccess::startTrack(window, first);
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("could not start audio device"));
        QCOMPARE(engine.currentTrack().id, first);
        QCOMPARE(play->text(), QStringLiteral("play"));
        // The box came up over a button that already said so.
        QCOMPARE(shown, QStringList{QStringLiteral("could not start audio device / play")});

        // A sink appears: the settings list it, and play plays there.
        const QString zeta = Pulse::loadSink(QStringLiteral("zeta"));
        QVERIFY(!zeta.isEmpty());
        auto unload = qScopeGuard([&] { Pulse::unloadModule(zeta); });
        findButton(&window, QStringLiteral("settings"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(listed.size(), 2, 15000);
        QCOMPARE(listed.at(1), QStringLiteral("default|zeta-tone-sink"));
        MonitorRecorder heard(QStringLiteral("zeta"));
        play->click();
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(engine.currentTrack().id, first);
        QCOMPARE(play->text(), QStringLiteral("pause"));
        QTRY_VERIFY_WITH_TIMEOUT(heard.peakFrom(0) > 0.05f, 15000);
        QCOMPARE(errors.count(), 1);
        engine.stop();
    }

private:
    PrivatePulseServer server;
};

QTEST_MAIN(TestWindowNoOutput)
#include "test_window_no_output.moc"
