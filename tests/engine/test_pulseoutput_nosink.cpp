// The engine against a sound server that offers no output at all (it never
// had a sink, or its last one was unloaded): nothing crashes, the device list
// is empty, play says the device could not start and keeps the track, and
// play plays once a sink is there. Every row starts the audio system afresh.
// Skipped when the daemon cannot be started here.

#include "EngineTestSources.h"
#include "PlaybackEngine.h"
#include "PrivatePulseServer.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

using Pulse = PrivatePulseServer;

class PulseNoSinkTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
        qRegisterMetaType<PlaybackEngine::State>("PlaybackEngine::State");
        const QString skip = server.start({});
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
    }

    void noOutputThenASink_data()
    {
        QTest::addColumn<QByteArray>("driver");
        QTest::addColumn<bool>("hadASink");
        QTest::newRow("driver named, never a sink") << QByteArray("pulseaudio") << false;
        QTest::newRow("driver left to SDL, never a sink") << QByteArray() << false;
        QTest::newRow("driver named, last sink unloaded") << QByteArray("pulseaudio") << true;
    }

    void noOutputThenASink()
    {
        QFETCH(QByteArray, driver);
        QFETCH(bool, hadASink);
        if (driver.isEmpty())
            qunsetenv("SDL_AUDIODRIVER");
        else
            qputenv("SDL_AUDIODRIVER", driver);
        if (hadASink) {
            const QString gone = Pulse::loadSink(QStringLiteral("gone"));
            QVERIFY(!gone.isEmpty());
            QVERIFY(Pulse::unloadModule(gone));
        }
        QCOMPARE(Pulse::defaultSink(), QStringLiteral("(null)"));
        QString zeta;
        auto unload = qScopeGuard([&] {
            if (!zeta.isEmpty())
                Pulse::unloadModule(zeta);
        });

        QCOMPARE(listOutputDevices(), QStringList());
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        QSignalSpy states(&engine, &PlaybackEngine::stateChanged);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:3:4800000")));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("could not start audio device"));
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QCOMPARE(states.count(), 2);
        QCOMPARE(states.at(0).at(0).value<PlaybackEngine::State>(), PlaybackEngine::Opening);
        QCOMPARE(engine.currentTrack().id, 1);
        // Asked again, the same plain answer, and still nothing listed.
        engine.resume();
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QCOMPARE(errors.count(), 2);
        QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("could not start audio device"));
        QCOMPARE(listOutputDevices(), QStringList());

        // A sink appears: it is listed, and play plays the held track there.
        zeta = Pulse::loadSink(QStringLiteral("zeta"));
        QVERIFY(!zeta.isEmpty());
        QCOMPARE(listOutputDevices(), QStringList{QStringLiteral("zeta-tone-sink")});
        MonitorRecorder heard(QStringLiteral("zeta"));
        engine.resume();
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(engine.currentTrack().id, 1);
        QTRY_VERIFY_WITH_TIMEOUT(heard.peakFrom(0) > 0.05f, 15000);
        QCOMPARE(errors.count(), 2);
    }

private:
    PrivatePulseServer server;
};

QTEST_GUILESS_MAIN(PulseNoSinkTest)
#include "test_pulseoutput_nosink.moc"
