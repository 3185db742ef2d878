// The output device against a real sound server: a private PulseAudio daemon
// with two null sinks, whose monitors show where the engine's sound went, and
// sinks loaded and unloaded while the engine plays. Skipped when the daemon
// cannot be started here.

#include "EngineTestSources.h"
#include "PlaybackEngine.h"
#include "PrivatePulseServer.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <pulse/subscribe.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr qsizetype kHalfSecond = 48000 * 2 * 4 / 2;

using Pulse = PrivatePulseServer;

// SDL takes a sink off its device list when the server's event about the
// sink's removal reaches its subscription, on a thread of its own; the
// device open on that sink finds its stream gone on another. Which comes
// first is up to the machine's load. Here the test decides: SDL's
// subscription goes through relayEvent, which, while sink removals are
// held, keeps them until the test lets them through, so that the list
// still names a sink that is gone.
struct SinkEvents
{
    std::mutex mutex;
    pa_context_subscribe_cb_t callback = nullptr;
    bool holding = false;
    struct Held
    {
        pa_context* context;
        pa_subscription_event_type_t type;
        uint32_t index;
        void* user;
    };
    std::vector<Held> held;
};

SinkEvents& sinkEvents()
{
    static SinkEvents events;
    return events;
}

void relayEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* user)
{
    SinkEvents& events = sinkEvents();
    pa_context_subscribe_cb_t callback;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        callback = events.callback;
        if (events.holding && (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK
            && (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            events.held.push_back({context, type, index, user});
            return;
        }
    }
    if (callback)
        callback(context, type, index, user);
}

void holdSinkRemovals()
{
    std::lock_guard<std::mutex> lock(sinkEvents().mutex);
    sinkEvents().holding = true;
}

// Hands the held removals to SDL, which takes the sinks off its list.
void releaseSinkRemovals()
{
    SinkEvents& events = sinkEvents();
    std::vector<SinkEvents::Held> held;
    pa_context_subscribe_cb_t callback;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        events.holding = false;
        held.swap(events.held);
        callback = events.callback;
    }
    for (const SinkEvents::Held& event : held)
        callback(event.context, event.type, event.index, event.user);
}

} // namespace

// Stands in for the library's own (SDL links to it by name), and passes
// every subscription on to it through relayEvent.
extern "C" void pa_context_set_subscribe_callback(pa_context* context, pa_context_subscribe_cb_t callback,
                                                  void* user)
{
    using Setter = void (*)(pa_context*, pa_context_subscribe_cb_t, void*);
    static const auto library = reinterpret_cast<Setter>(dlsym(RTLD_NEXT, "pa_context_set_subscribe_callback"));
    {
        std::lock_guard<std::mutex> lock(sinkEvents().mutex);
        sinkEvents().callback = callback;
    }
    library(context, callback ? &relayEvent : nullptr, user);
}

class PulseOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
        const QString skip = server.start({QStringLiteral("alpha"), QStringLiteral("beta")});
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        qputenv("SDL_AUDIODRIVER", "pulseaudio");
        // One silent stream on each sink keeps both running, so the engine's
        // stream is never the first on its sink (which can stall a moment).
        for (const char* sink : {"alpha", "beta"}) {
            auto silence = std::make_unique<QProcess>();
            silence->setStandardInputFile(QStringLiteral("/dev/zero"));
            silence->start(QStringLiteral("pacat"), {QStringLiteral("--device=%1").arg(QString::fromLatin1(sink)),
                                                     QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                                     QStringLiteral("--channels=2")});
            QVERIFY(silence->waitForStarted(5000));
            silences.push_back(std::move(silence));
        }
    }

    void cleanupTestCase()
    {
        for (auto& silence : silences) {
            silence->terminate();
            silence->waitForFinished(5000);
        }
        silences.clear();
    }

    void listNamesBothSinks()
    {
        const QStringList names = listOutputDevices();
        QVERIFY2(names.contains(QStringLiteral("alpha-tone-sink")), qPrintable(names.join(", ")));
        QVERIFY2(names.contains(QStringLiteral("beta-tone-sink")), qPrintable(names.join(", ")));
    }

    void soundGoesToTheChosenSink_data()
    {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QString>("sink");
        QTest::newRow("exact name") << "beta-tone-sink" << "beta";
        QTest::newRow("part of the name, other case") << "BETA-TONE" << "beta";
        QTest::newRow("the other one") << "alpha-tone-sink" << "alpha";
        // The default sink is the first one loaded.
        QTest::newRow("unknown name: default device") << "no such device" << "alpha";
        QTest::newRow("no name: default device") << "" << "alpha";
    }

    void soundGoesToTheChosenSink()
    {
        QFETCH(QString, wanted);
        QFETCH(QString, sink);
        const QString other = sink == QLatin1String("alpha") ? QStringLiteral("beta") : QStringLiteral("alpha");
        MonitorRecorder chosen(sink);
        MonitorRecorder elsewhere(other);

        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        engine.setOutputConfig(wanted, 48000, 2);
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:3:4800000")));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);

        // The sound reaches the chosen sink...
        QTRY_VERIFY_WITH_TIMEOUT(chosen.peakFrom(0) > 0.05f, 15000);
        // ...and for the next half second of both recordings, only that one.
        const qsizetype chosenFrom = chosen.size();
        const qsizetype elsewhereFrom = elsewhere.size();
        QTRY_VERIFY_WITH_TIMEOUT(chosen.size() > chosenFrom + kHalfSecond && elsewhere.size() > elsewhereFrom + kHalfSecond,
                                 15000);
        QVERIFY(chosen.peakFrom(chosenFrom) > 0.05f);
        QVERIFY2(elsewhere.peakFrom(0) < 1e-4f, qPrintable(QString::number(elsewhere.peakFrom(0))));
        QCOMPARE(errors.count(), 0);
    }

    // The default sink goes while another is left: the system moves the
    // stream there and the sound goes on, with no message.
    void losingTheDefaultOfTwoSinksKeepsPlaying()
    {
        const QString gamma = Pulse::loadSink(QStringLiteral("gamma"));
        QVERIFY(!gamma.isEmpty());
        auto unload = qScopeGuard([&] {
            Pulse::unloadModule(gamma);
            Pulse::pactl({QStringLiteral("set-default-sink"), QStringLiteral("alpha")});
        });
        QVERIFY(Pulse::pactl({QStringLiteral("set-default-sink"), QStringLiteral("gamma")}));
        MonitorRecorder chosen(QStringLiteral("gamma"));
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:5:48000000")));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(chosen.peakFrom(0) > 0.05f, 15000);

        MonitorRecorder alpha(QStringLiteral("alpha"));
        MonitorRecorder beta(QStringLiteral("beta"));
        QVERIFY(Pulse::unloadModule(gamma));
        QTRY_VERIFY_WITH_TIMEOUT(alpha.peakFrom(0) > 0.05f || beta.peakFrom(0) > 0.05f, 15000);
        const qint64 moved = engine.positionMs();
        QTRY_VERIFY_WITH_TIMEOUT(engine.positionMs() > moved + 500, 15000);
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(errors.count(), 0);
    }

    // The sink chosen by name goes: nothing would be heard any more, so the
    // engine stops and says so; the next play finds the name gone and plays
    // on the default sink, from where it stopped.
    void losingTheChosenSinkStopsAndTheNextPlayUsesTheDefault()
    {
        const QString gamma = Pulse::loadSink(QStringLiteral("gamma"));
        QVERIFY(!gamma.isEmpty());
        auto unload = qScopeGuard([&] { Pulse::unloadModule(gamma); });
        QTRY_VERIFY_WITH_TIMEOUT(listOutputDevices().contains(QStringLiteral("gamma-tone-sink")), 15000);
        MonitorRecorder chosen(QStringLiteral("gamma"));
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        engine.setOutputConfig(QStringLiteral("gamma-tone-sink"), 48000, 2);
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:5:48000000")));
        QTRY_VERIFY_WITH_TIMEOUT(chosen.peakFrom(0) > 0.05f, 15000);

        QVERIFY(Pulse::unloadModule(gamma));
        unload.dismiss();
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 15000);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("audio device lost"));
        QCOMPARE(engine.state(), PlaybackEngine::Paused);
        const qint64 lostAt = engine.positionMs();

        MonitorRecorder fallback(QStringLiteral("alpha"));
        engine.resume();
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(fallback.peakFrom(0) > 0.05f, 15000);
        QVERIFY(engine.positionMs() >= lostAt);
        QCOMPARE(errors.count(), 1);
    }

    // The chosen sink goes while the engine stands still (paused, or
    // stopped): no sound is lost, so nothing is heard to go, and the next
    // play finds the device gone, says so once, and plays on the default.
    void aLossWhileStillIsToldByTheNextPlay_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("paused, then resumed") << false;
        QTest::newRow("stopped, then a track started") << true;
    }

    void aLossWhileStillIsToldByTheNextPlay()
    {
        QFETCH(bool, stopped);
        const QString gamma = Pulse::loadSink(QStringLiteral("gamma"));
        QVERIFY(!gamma.isEmpty());
        auto unload = qScopeGuard([&] { Pulse::unloadModule(gamma); });
        QTRY_VERIFY_WITH_TIMEOUT(listOutputDevices().contains(QStringLiteral("gamma-tone-sink")), 15000);
        MonitorRecorder chosen(QStringLiteral("gamma"));
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        engine.setOutputConfig(QStringLiteral("gamma-tone-sink"), 48000, 2);
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:5:48000000")));
        QTRY_VERIFY_WITH_TIMEOUT(chosen.peakFrom(0) > 0.05f, 15000);
        if (stopped)
            engine.stop();
        else
            engine.pause();

        SDL_FlushEvent(SDL_AUDIODEVICEREMOVED);
        QVERIFY(Pulse::unloadModule(gamma));
        unload.dismiss();
        // SDL has marked the open device gone; the engine heard nothing.
        QVERIFY(QTest::qWaitFor(
            [] {
                SDL_Event event;
                while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_AUDIODEVICEREMOVED, SDL_AUDIODEVICEREMOVED) == 1) {
                    if (!event.adevice.iscapture)
                        return true;
                }
                return false;
            },
            15000));
        QCOMPARE(errors.count(), 0);

        MonitorRecorder fallback(QStringLiteral("alpha"));
        if (stopped)
            engine.playNow(memTrack(2, QStringLiteral("next"), QStringLiteral("mem:6:48000000")));
        else
            engine.resume();
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("audio device lost"));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(engine.currentTrack().id, stopped ? 2 : 1);
        QTRY_VERIFY_WITH_TIMEOUT(fallback.peakFrom(0) > 0.05f, 15000);
        QCOMPARE(errors.count(), 1);
    }

    // The chosen sink goes, and the system's list of devices has not caught
    // up with it when the next play comes: the name is still listed, but the
    // device is gone, so that play uses the default device all the same.
    void aLostSinkStillListedIsPassedOver_data()
    {
        QTest::addColumn<PlaybackEngine::State>("standing");
        QTest::newRow("playing") << PlaybackEngine::Playing;
        QTest::newRow("paused") << PlaybackEngine::Paused;
        QTest::newRow("stopped") << PlaybackEngine::Stopped;
    }

    void aLostSinkStillListedIsPassedOver()
    {
        QFETCH(PlaybackEngine::State, standing);
        const QString gamma = Pulse::loadSink(QStringLiteral("gamma"));
        QVERIFY(!gamma.isEmpty());
        auto unload = qScopeGuard([&] { Pulse::unloadModule(gamma); });
        QTRY_VERIFY_WITH_TIMEOUT(listOutputDevices().contains(QStringLiteral("gamma-tone-sink")), 15000);
        MonitorRecorder chosen(QStringLiteral("gamma"));
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        engine.setOutputConfig(QStringLiteral("gamma-tone-sink"), 48000, 2);
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:5:48000000")));
        QTRY_VERIFY_WITH_TIMEOUT(chosen.peakFrom(0) > 0.05f, 15000);
        if (standing == PlaybackEngine::Stopped)
            engine.stop();
        else if (standing == PlaybackEngine::Paused)
            engine.pause();

        holdSinkRemovals();
        // Let through on every way out, a failed check's too: the tests that
        // follow need the list to have caught up.
        auto release = qScopeGuard([] {
            releaseSinkRemovals();
            (void)QTest::qWaitFor([] { return !listOutputDevices().contains(QStringLiteral("gamma-tone-sink")); }, 15000);
        });
        SDL_FlushEvent(SDL_AUDIODEVICEREMOVED);
        QVERIFY(Pulse::unloadModule(gamma));
        unload.dismiss();
        // The open device has found its stream gone.
        if (standing == PlaybackEngine::Playing) {
            QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 15000);
            QCOMPARE(engine.state(), PlaybackEngine::Paused);
        } else {
            QVERIFY(QTest::qWaitFor(
                [] {
                    SDL_Event event;
                    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_AUDIODEVICEREMOVED, SDL_AUDIODEVICEREMOVED)
                           == 1) {
                        if (!event.adevice.iscapture)
                            return true;
                    }
                    return false;
                },
                15000));
            QCOMPARE(errors.count(), 0);
        }
        QVERIFY(listOutputDevices().contains(QStringLiteral("gamma-tone-sink")));

        MonitorRecorder fallback(QStringLiteral("alpha"));
        if (standing == PlaybackEngine::Stopped)
            engine.playNow(memTrack(2, QStringLiteral("next"), QStringLiteral("mem:6:48000000")));
        else
            engine.resume();
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("audio device lost"));
        QTRY_VERIFY_WITH_TIMEOUT(fallback.peakFrom(0) > 0.05f, 15000);
        QCOMPARE(errors.count(), 1);
    }

    // The only sink goes while a track plays: playback stops where the sound
    // stopped, says so, and keeps its queue; once a sink is back, the next
    // play opens it and goes on from there. Runs last: it unloads every sink
    // the daemon started with.
    void losingTheOnlySinkStopsAndTheNextPlayRecovers()
    {
        for (const QString& module : Pulse::nullSinkModules())
            QVERIFY(Pulse::unloadModule(module));
        const QString delta = Pulse::loadSink(QStringLiteral("delta"));
        QVERIFY(!delta.isEmpty());
        MonitorRecorder first(QStringLiteral("delta"));

        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        QSignalSpy states(&engine, &PlaybackEngine::stateChanged);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:5:48000000")));
        engine.enqueue(memTrack(2, QStringLiteral("next"), QStringLiteral("mem:6:4800000")));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(first.peakFrom(0) > 0.05f, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(engine.positionMs() > 500, 15000);

        QVERIFY(Pulse::unloadModule(delta));
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 15000);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("audio device lost"));
        QCOMPARE(engine.state(), PlaybackEngine::Paused);
        QCOMPARE(states.last().at(0).value<PlaybackEngine::State>(), PlaybackEngine::Paused);
        QCOMPARE(engine.currentTrack().id, 1);
        QCOMPARE(engine.queue().size(), 1);
        // The position no longer runs on into silence.
        const qint64 lostAt = engine.positionMs();
        QTest::qWait(400);
        QCOMPARE(engine.positionMs(), lostAt);

        // Still no sink: playing again says so plainly and changes nothing.
        engine.resume();
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QCOMPARE(engine.currentTrack().id, 1);

        const QString epsilon = Pulse::loadSink(QStringLiteral("epsilon"));
        QVERIFY(!epsilon.isEmpty());
        MonitorRecorder second(QStringLiteral("epsilon"));
        errors.clear();
        engine.resume();
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(second.peakFrom(0) > 0.05f, 15000);
        QVERIFY2(engine.positionMs() >= lostAt && engine.positionMs() < lostAt + 10000,
                 qPrintable(QStringLiteral("%1 after %2").arg(engine.positionMs()).arg(lostAt)));
        QCOMPARE(errors.count(), 0);
        // A track chosen anew plays on the new sink too.
        engine.playNow(memTrack(3, QStringLiteral("other"), QStringLiteral("mem:7:4800000")));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(errors.count(), 0);
    }

private:
    PrivatePulseServer server;
    std::vector<std::unique_ptr<QProcess>> silences;
};

QTEST_GUILESS_MAIN(PulseOutputTest)
#include "test_pulseoutput.moc"
