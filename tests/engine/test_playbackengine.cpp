// The engine's state machine, failure texts and queue, over in-memory sources
// on SDL's real-time null driver.

#include "EngineTestSources.h"
#include "PlaybackEngine.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QtTest>

#include <thread>

namespace {

// Reduces tracks to their paths, in order, so that queues can be compared as string lists.
QStringList paths(const QList<Track>& tracks)
{
    QStringList result;
    for (const Track& track : tracks)
        result.append(track.path);
    return result;
}

// Seeds count from 1 in each call and go into both the track and its path, so names {"a", "b"}
// give "mem:1:480000" and "mem:2:480000". The name is not part of the path: the first track of any
// two calls with the same frame count has the same path. The default of 480000 frames lasts ten
// seconds at 48000 frames a second, long enough not to end during a test.
QList<Track> memTracks(const QStringList& names, int frames = 480000)
{
    QList<Track> tracks;
    int seed = 1;
    for (const QString& name : names) {
        tracks.append(memTrack(seed, name, QStringLiteral("mem:%1:%2").arg(seed).arg(frames)));
        ++seed;
    }
    return tracks;
}

} // namespace

class PlaybackEngineTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // SDL reads this when its audio is initialised, so it has to be set before the first
        // engine exists.
        qputenv("SDL_AUDIODRIVER", "dummy");
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
    }

    // Runs before every test and every data row, so each starts with a stopped engine, an empty
    // queue and an empty log. The factory goes in before anything is played, since it is what
    // turns the "mem:", "bad:" and "null:" paths into sources.
    void init()
    {
        log = std::make_shared<SourceLog>();
        engine = std::make_unique<PlaybackEngine>();
        engine->setSourceFactory(patternFactory(log));
    }

    void cleanup() { engine.reset(); }

    void stateChangesOnlyWhenTheStateDoes()
    {
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        // With nothing loaded, resume and toggle leave the engine stopped and must stay silent.
        engine->resume();
        engine->toggle();
        QCOMPARE(states.count(), 0);
        engine->pause();
        QCOMPARE(engine->state(), PlaybackEngine::Paused);
        // A second pause changes nothing, so the count stays at one.
        engine->pause();
        QCOMPARE(states.count(), 1);
        QCOMPARE(states.at(0).at(0).value<PlaybackEngine::State>(), PlaybackEngine::Paused);
        // Paused without a source: neither resume nor toggle may play nothing.
        engine->resume();
        engine->toggle();
        QCOMPARE(engine->state(), PlaybackEngine::Paused);
        engine->stop();
        QCOMPARE(engine->state(), PlaybackEngine::Stopped);
        QCOMPARE(states.count(), 2);
    }

    void playAndPauseAndToggle()
    {
        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        // The main path fails to open, so the engine has to go on to the alternate and take it
        // over as the track's path.
        engine->playNowPaused(memTrack(7, QStringLiteral("seven"), QStringLiteral("bad:gone"), {QStringLiteral("mem:7:96000")}));
        QCOMPARE(started.count(), 1);
        const Track track = started.at(0).at(0).value<Track>();
        QCOMPARE(track.path, QStringLiteral("mem:7:96000"));  // the alternate that opened
        // 96000 frames at 48000 a second make 2000 ms; the duration comes from the opened source.
        QCOMPARE(track.durationMs, qint64(2000));
        QCOMPARE(engine->currentTrack().path, track.path);
        QCOMPARE(engine->durationMs(), qint64(2000));
        QCOMPARE(engine->state(), PlaybackEngine::Paused);
        QCOMPARE(states.count(), 2);  // opening, paused
        QCOMPARE(states.at(0).at(0).value<PlaybackEngine::State>(), PlaybackEngine::Opening);

        engine->toggle();
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        engine->toggle();
        QCOMPARE(engine->state(), PlaybackEngine::Paused);
        engine->resume();
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        // The position moves only once the output has consumed audio, so it is polled rather than
        // read once.
        QTRY_VERIFY(engine->positionMs() > 0);

        QSignalSpy positions(engine.get(), &PlaybackEngine::positionChanged);
        engine->stop();
        QCOMPARE(engine->state(), PlaybackEngine::Stopped);
        // An id of -1 means that there is no current track.
        QCOMPARE(engine->currentTrack().id, -1);
        QCOMPARE(positions.count(), 1);
        // Position and duration are both reset, in a single signal.
        QCOMPARE(positions.at(0).at(0).toLongLong(), 0);
        QCOMPARE(positions.at(0).at(1).toLongLong(), 0);
    }

    void failureTexts_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("alternates");
        QTest::addColumn<QString>("message");
        // The path fails with "first problem", then the first alternate with "second problem". The
        // second alternate repeats the path and is skipped; were it opened again, the message
        // would end in "first problem".
        QTest::newRow("last error wins") << "bad:first problem" << QStringList{"bad:second problem", "bad:first problem"}
                                         << "could not decode song: second problem";
        // A factory that returns no source and a source that fails without a text both get the
        // general "decode failed".
        QTest::newRow("no source object") << "null:" << QStringList{} << "could not decode song: decode failed";
        QTest::newRow("empty error") << "bad:" << QStringList{} << "could not decode song: decode failed";
    }

    void failureTexts()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, alternates);
        QFETCH(QString, message);
        QStringList events;
        QObject receiver;  // goes before `events`, so the engine's last signals find no one
        connect(engine.get(), &PlaybackEngine::stateChanged, &receiver, [&](PlaybackEngine::State s) { events << QString::number(s); });
        connect(engine.get(), &PlaybackEngine::errorOccured, &receiver, [&](const QString& m) { events << m; });
        engine->playNow(memTrack(1, QStringLiteral("song"), path, alternates));
        // The numbers are the enum values of the states passed through, ending in Error, so
        // renumbering State breaks this line. The list also fixes the order: listeners see the
        // error state before the text. No event loop runs in between, so opening and failing both
        // happen inside playNow.
        QCOMPARE(events, (QStringList{"3", "4", message}));
        QCOMPARE(engine->state(), PlaybackEngine::Error);
        // The alternates are tried once each, the duplicate path too.
        QCOMPARE(int(log->snapshot().size()), alternates.isEmpty() ? 1 : 2);
    }

    void queueEditsAndTheirSignals()
    {
        QSignalSpy changes(engine.get(), &PlaybackEngine::queueChanged);
        const QList<Track> tracks = memTracks({"a", "b", "c", "d", "e"});
        engine->enqueue(tracks[1]);
        // enqueueNext puts its track in front and enqueue at the back, so adding b, then a, then c
        // gives a, b, c.
        engine->enqueueNext(tracks[0]);
        engine->enqueue(tracks[2]);
        QCOMPARE(paths(engine->queue()), paths({tracks[0], tracks[1], tracks[2]}));
        QCOMPARE(changes.count(), 3);

        // With three tracks the valid indexes are 0 to 2; -1 and 3 are ignored and send no signal.
        engine->removeQueueIndex(-1);
        engine->removeQueueIndex(3);
        QCOMPARE(changes.count(), 3);
        engine->removeQueueIndex(1);
        QCOMPARE(paths(engine->queue()), paths({tracks[0], tracks[2]}));
        QCOMPARE(paths(changes.last().at(0).value<QList<Track>>()), paths(engine->queue()));

        engine->setQueue({tracks[0]});
        const int before = changes.count();
        // A queue of one track cannot be reordered or hold duplicates, so none of these edits may
        // announce a change.
        engine->shuffleQueue();
        engine->reverseQueue();
        engine->dedupeQueue();
        QCOMPARE(changes.count(), before);

        engine->setQueue(tracks);
        engine->reverseQueue();
        QCOMPARE(paths(engine->queue()), paths({tracks[4], tracks[3], tracks[2], tracks[1], tracks[0]}));
        engine->shuffleQueue();
        QStringList shuffled = paths(engine->queue());
        // The shuffled order is random, so both sides are sorted: the check is that no track was
        // lost or doubled.
        shuffled.sort();
        QStringList all = paths(tracks);
        all.sort();
        QCOMPARE(shuffled, all);

        // Paths that differ only in letter case are two files here (as the
        // library keeps them); only a case-folding file system makes them one.
        Track upper = tracks[1];
        upper.path = upper.path.toUpper();
        // Deduplication keeps the first occurrence and the order. The second tracks[0] goes
        // everywhere; the upper-case copy of tracks[1] goes only on Windows.
        engine->setQueue({tracks[0], tracks[1], upper, tracks[0], tracks[2]});
        int count = changes.count();
        engine->dedupeQueue();
#ifdef Q_OS_WIN
        QCOMPARE(paths(engine->queue()), paths({tracks[0], tracks[1], tracks[2]}));
#else
        QCOMPARE(paths(engine->queue()), paths({tracks[0], tracks[1], upper, tracks[2]}));
#endif
        // However many tracks are dropped, listeners get one signal.
        QCOMPARE(changes.count(), count + 1);

        engine->clearQueue();
        QVERIFY(engine->queue().isEmpty());
        QVERIFY(changes.last().at(0).value<QList<Track>>().isEmpty());
    }

    void playQueueIndexKeepsTheRest()
    {
        const QList<Track> tracks = memTracks({"a", "b", "c", "d", "e"});
        engine->setQueue(tracks);
        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        // Index 5 is one past the last of five tracks, so nothing starts.
        engine->playQueueIndex(5);
        QCOMPARE(started.count(), 0);
        engine->playQueueIndex(2);
        QCOMPARE(started.count(), 1);
        QCOMPARE(started.at(0).at(0).value<Track>().path, tracks[2].path);
        // Playing index 2 removes that track and the ones before it, a and b; only what followed
        // it stays.
        QCOMPARE(paths(engine->queue()), paths({tracks[3], tracks[4]}));
    }

    void nextPlaysTheHeadOrStops()
    {
        const QList<Track> tracks = memTracks({"a", "b"});
        engine->setQueuePlaybackEnabled(false);  // nothing gets prepared
        engine->playNow(tracks[0]);
        engine->enqueue(tracks[1]);
        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        // Turning queue playback off affects only the automatic advance; an explicit next still
        // takes the head and, with nothing prepared, opens it on the spot.
        engine->next();
        QCOMPARE(started.count(), 1);
        QCOMPARE(engine->currentTrack().path, tracks[1].path);
        QVERIFY(engine->queue().isEmpty());
        // The queue is empty now, so next has nothing to play and stops the engine.
        engine->next();
        QCOMPARE(engine->state(), PlaybackEngine::Stopped);
        QCOMPARE(engine->currentTrack().id, -1);
    }

    // A source prepared for the old head must never play after the head
    // changed, whichever edit changed it.
    void headChangesDropThePreparedSource_data()
    {
        QTest::addColumn<int>("edit");
        QTest::newRow("setQueue") << 0;
        QTest::newRow("enqueueNext") << 1;
        QTest::newRow("removeQueueIndex") << 2;
        QTest::newRow("reverseQueue") << 3;
        QTest::newRow("clearQueue and enqueue") << 4;
    }

    void headChangesDropThePreparedSource()
    {
        QFETCH(int, edit);
        const QList<Track> tracks = memTracks({"a", "b", "c"});
        engine->playNow(tracks[0]);
        engine->setQueue({tracks[1], tracks[2]});
        // The source for b must exist before the edit, or the test would pass without a stale
        // source ever being at risk.
        QTRY_VERIFY(engine->hasPreparedNext());
        // Starting from b, c, each edit leaves c at the head: the queue becomes c; c, b, c; c; c,
        // b; and c again. One expectation therefore serves all rows, and hearing b would mean that
        // the old prepared source survived.
        switch (edit) {
        case 0: engine->setQueue({tracks[2]}); break;
        case 1: engine->enqueueNext(tracks[2]); break;
        case 2: engine->removeQueueIndex(0); break;
        case 3: engine->reverseQueue(); break;
        case 4: engine->clearQueue(); engine->enqueue(tracks[2]); break;
        }
        engine->next();
        QCOMPARE(engine->currentTrack().path, tracks[2].path);
    }

    void sameHeadKeepsThePreparedSource()
    {
        const QList<Track> tracks = memTracks({"a", "b", "c"});
        engine->playNow(tracks[0]);
        engine->setQueue({tracks[1]});
        QTRY_VERIFY(engine->hasPreparedNext());
        // Only the tail changes here: the queue goes from b to b, c, then to b, c, c, and
        // deduplication brings it back to b, c. The head is b throughout, so its source stays
        // valid.
        engine->setQueue({tracks[1], tracks[2]});
        engine->enqueue(tracks[2]);
        engine->dedupeQueue();
        QVERIFY(engine->hasPreparedNext());
        engine->next();
        QCOMPARE(engine->currentTrack().path, tracks[1].path);
        QCOMPARE(log->countOpened(tracks[1].path), 1);  // the prepared one, not a second opening
        QCOMPARE(paths(engine->queue()), paths({tracks[2]}));
    }

    // The listener skips on (or stops) right after a gapless switch, before
    // the switch's signals have reached this thread: the announcement of the
    // track that was switched to must not come after the listener's choice,
    // and the queue the listeners see must still lose its head.
    void actingRightAfterAGaplessSwitch_data()
    {
        QTest::addColumn<bool>("skip");
        QTest::newRow("next") << true;
        QTest::newRow("stop") << false;
    }

    void actingRightAfterAGaplessSwitch()
    {
        QFETCH(bool, skip);
        // The first track lasts 2400 frames, 50 ms at 48000 a second, so the switch comes soon.
        // The others last ten seconds, so no second switch can disturb the checks.
        const QList<Track> tracks{memTrack(1, "a", "mem:1:2400"), memTrack(2, "b", "mem:2:480000"),
                                  memTrack(3, "c", "mem:3:480000"), memTrack(4, "d", "mem:4:480000")};
        // Starting paused keeps the short track from ending before the next source is prepared;
        // without that source there would be no gapless switch to test.
        engine->playNowPaused(tracks[0]);
        engine->setQueue({tracks[1], tracks[2], tracks[3]});
        QTRY_VERIFY(engine->hasPreparedNext());
        // The spies are attached after the first track has started, so its own announcement is not
        // among the recorded signals.
        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        QSignalSpy finished(engine.get(), &PlaybackEngine::trackFinished);
        QSignalSpy queues(engine.get(), &PlaybackEngine::queueChanged);
        engine->resume();
        // No events may run here: the switch's posted calls must still wait.
        QDeadlineTimer deadline(5000);
        // currentTrack() shows the switch before its signals are delivered, so this loop can watch
        // for it without running the event loop. Waiting with QTRY_VERIFY here would deliver the
        // posted calls and remove the very situation under test.
        while (engine->currentTrack().path != tracks[1].path && !deadline.hasExpired())
            std::this_thread::yield();
        QCOMPARE(engine->currentTrack().path, tracks[1].path);
        if (skip)
            engine->next();
        else
            engine->stop();
        // From here events run and the delayed calls arrive. The end of the first track is still
        // reported, once, even though the listener has acted since.
        QTRY_COMPARE(finished.count(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(finished.at(0).at(0).value<Track>().path, tracks[0].path);
        const QString current = skip ? tracks[2].path : QString();
        QCOMPARE(engine->currentTrack().path, current);
        // A late announcement of b would come after that of c and so be the last one recorded.
        if (skip)
            QCOMPARE(started.last().at(0).value<Track>().path, current);
        else
            QVERIFY(started.isEmpty());
        QVERIFY(!queues.isEmpty());
        QCOMPARE(paths(queues.last().at(0).value<QList<Track>>()), paths(engine->queue()));
        // The switch took b from the queue. Skipping then takes c and leaves d; stopping leaves c
        // and d.
        QCOMPARE(paths(engine->queue()), skip ? paths({tracks[3]}) : paths({tracks[2], tracks[3]}));
    }

    // The listener stops (or changes the output) just as the track ends,
    // before the end has reached this thread: the engine must still end up
    // stopped, device and all, and say so.
    void stoppingRightAfterTheEnd_data()
    {
        QTest::addColumn<bool>("newOutput");
        QTest::newRow("stop") << false;
        QTest::newRow("new output") << true;
    }

    void stoppingRightAfterTheEnd()
    {
        QFETCH(bool, newOutput);
        engine->playNow(memTrack(1, "a", "mem:1:2400"));
        // Attached after playNow, so the list holds only the changes that follow the start.
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        QDeadlineTimer deadline(5000);
        // state() reports the end before the stateChanged signal has been delivered; yielding
        // instead of processing events keeps that signal waiting.
        while (engine->state() != PlaybackEngine::Stopped && !deadline.hasExpired())
            std::this_thread::yield();
        if (newOutput)
            engine->setOutputConfig(QString(), 44100, 2);
        else
            engine->stop();
        // Being stopped already must not swallow the report: the listener still has to receive a
        // state change, and the last one has to be Stopped.
        QTRY_VERIFY(!states.isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(states.last().at(0).value<PlaybackEngine::State>(), PlaybackEngine::Stopped);
        // Playing again works: the device was stopped and starts afresh.
        engine->playNow(memTrack(2, "b", "mem:2:480000"));
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        QTRY_VERIFY(engine->positionMs() > 0);
    }

    void queuePlaybackOffStopsAtTheEnd()
    {
        // 24000 frames are half a second, which leaves time for the next source to be prepared and
        // for queue playback to be switched off before the end.
        const QList<Track> tracks = memTracks({"a", "b"}, 24000);
        engine->playNow(tracks[0]);
        engine->enqueue(tracks[1]);
        QTRY_VERIFY(engine->hasPreparedNext());
        engine->setQueuePlaybackEnabled(false);
        // The prepared source must go at once, or the audio would still run on into b.
        QVERIFY(!engine->hasPreparedNext());
        QSignalSpy finished(engine.get(), &PlaybackEngine::trackFinished);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        // The track is already playing, so the next state change is its end.
        QVERIFY(states.wait(5000));
        QCOMPARE(states.last().at(0).value<PlaybackEngine::State>(), PlaybackEngine::Stopped);
        // Ending this way reports only the state. trackFinished stays silent, and b stays in the
        // queue for a later play.
        QCOMPARE(finished.count(), 0);
        QCOMPARE(paths(engine->queue()), paths({tracks[1]}));
        QCOMPARE(engine->currentTrack().id, -1);
    }

    void endOfQueueReportsStopped()
    {
        engine->playNow(memTracks({"a"}, 2400).first());
        QSignalSpy queues(engine.get(), &PlaybackEngine::queueChanged);
        QSignalSpy positions(engine.get(), &PlaybackEngine::positionChanged);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        QVERIFY(states.wait(5000));
        QCOMPARE(states.last().at(0).value<PlaybackEngine::State>(), PlaybackEngine::Stopped);
        // The end of playback sends the queue to listeners even though it was empty all along.
        QVERIFY(queues.count() >= 1);
        QCOMPARE(positions.last().at(0).toLongLong(), 0);
        QCOMPARE(positions.last().at(1).toLongLong(), 0);
    }

    // The audio thread lets go of sources at a switch and at the end, but a
    // source may block or free a lot when destroyed: that happens elsewhere.
    void sourcesAreNeverDestroyedOnTheAudioThread()
    {
        const QList<Track> tracks = memTracks({"a", "b", "c"}, 4800);
        engine->playNow(tracks[0]);
        engine->setQueue({tracks[1], tracks[2]});
        QSignalSpy finished(engine.get(), &PlaybackEngine::trackFinished);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        // The last state is checked rather than the first change, so intermediate states do not
        // end the wait early.
        QTRY_VERIFY_WITH_TIMEOUT(!states.isEmpty() && states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 5000);
        // Three tracks give two finishes: a and b end in a switch to the next track, while the end
        // of c shows up only as Stopped.
        QCOMPARE(finished.count(), 2);
        int checked = 0;
        for (const SourceLog::Entry& entry : log->snapshot()) {
            QVERIFY(entry.destroyed);
            // A default thread id means that the source was never read. Ruling that out keeps the
            // comparison below from passing for a source that the audio thread never touched.
            QVERIFY(entry.readOn != std::thread::id());
            QVERIFY2(entry.destroyedOn != entry.readOn, qPrintable(entry.location));
            ++checked;
        }
        // Exactly three sources were opened; this also fails if the log was empty and the loop
        // checked nothing.
        QCOMPARE(checked, 3);
    }

    void volumeIsClamped_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("stored");
        QTest::newRow("above") << 1.5 << 1.0;
        QTest::newRow("below") << -0.1 << 0.0;
        QTest::newRow("inside") << 0.25 << 0.25;
        // NaN compares false with both bounds, so a plain range check can let it through; it has
        // to come out as silence.
        QTest::newRow("nan") << qQNaN() << 0.0;
    }

    void volumeIsClamped()
    {
        QFETCH(double, value);
        QFETCH(double, stored);
        engine->setVolume(value);
        QCOMPARE(engine->volume(), stored);
    }

    void outputConfigIsClampedAndSourcesFollowTheRate()
    {
        // Both values are out of range: the rate is raised from 4000 to 8000 and the channels are
        // cut from 12 to 8.
        engine->setOutputConfig(QString(), 4000, 12);
        engine->playNow(memTracks({"a"}).first());
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        QCOMPARE(log->snapshot().back().rate, 8000);
        // The same values again leave the device and the track alone.
        engine->setOutputConfig(QString(), 8000, 8);
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        // A real change reopens the device, which stops the track.
        engine->setOutputConfig(QString(), 44100, 2);
        QCOMPARE(engine->state(), PlaybackEngine::Stopped);
        engine->playNow(memTracks({"b"}).first());
        // Sources are opened at the rate of the current output, so the new track follows the
        // change.
        QCOMPARE(log->snapshot().back().rate, 44100);
    }

    void dspSettingsComeBackClamped()
    {
        DspSettings settings;
        settings.enabled = true;
        settings.preamp = 40.0;
        engine->setDspSettings(settings);
        QCOMPARE(engine->dspSettings().enabled, true);
        // The preamp is limited to 12, and the getter returns the value in use, not the 40 that
        // was passed in.
        QCOMPARE(engine->dspSettings().preamp, 12.0);
    }

    void deviceChoice_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<int>("chosen");
        const QStringList names{"USB Speakers Pro", "Speakers", "HDMI Output"};
        // "USB Speakers Pro" also contains the wanted text and comes first, so a single pass that
        // accepts either kind of match would wrongly return 0.
        QTest::newRow("exact beats an earlier containing name") << names << "speakers" << 1;
        QTest::newRow("exact ignores blanks and case") << names << "  SPEAKERS " << 1;
        QTest::newRow("containing, any case") << names << "hdmi" << 2;
        // More than one name contains an "e"; the lowest index wins.
        QTest::newRow("first containing") << names << "e" << 0;
        QTest::newRow("no match: default") << names << "bluetooth" << -1;
        // Blanks are trimmed away first. An empty text is contained in every name, so without its
        // own case it would choose index 0 instead of the default.
        QTest::newRow("empty: default") << names << "  " << -1;
        QTest::newRow("no devices") << QStringList{} << "speakers" << -1;
    }

    void deviceChoice()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, wanted);
        QFETCH(int, chosen);
        QCOMPARE(chooseOutputDevice(names, wanted), chosen);
    }

    void listingDevicesLeavesTheSystemUsable()
    {
        const QStringList devices = listOutputDevices();
        // The list may be empty on a machine without devices; the loop then checks nothing, and
        // the playback below still has to work.
        for (const QString& name : devices)
            QVERIFY(!name.trimmed().isEmpty());
        // An unknown name falls back to the default device, so playback starts all the same.
        engine->setOutputConfig(QStringLiteral("no such device"), 48000, 2);
        engine->playNow(memTracks({"a"}).first());
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
    }

private:
    std::shared_ptr<SourceLog> log;
    // Declared after the log and so destroyed before it, though cleanup() has normally released
    // the engine by then.
    std::unique_ptr<PlaybackEngine> engine;
};

// A core application without a GUI is enough here; its event loop delivers the signals that the
// engine posts from the audio thread.
QTEST_GUILESS_MAIN(PlaybackEngineTest)
#include "test_playbackengine.moc"
