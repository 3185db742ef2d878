// Local files that are decoded whole (everything but WAV, FLAC and MP3) open
// off the engine's thread, as tracks fetched over the network do: the thread
// the window and the console run on keeps turning while a file loads, a
// stop, another track or the engine's end lets go of the load at once, and
// what the listener does to a loading track (pause, resume, toggle, seek)
// decides how it arrives.

#include "AudioDecoder.h"
#include "AudioFixtures.h"
#include "LoopbackHttpServer.h"
#include "PlaybackEngine.h"
#include "ThreadWatch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Runs the ffmpeg command line with these arguments; false with its message.
bool ffmpeg(const QStringList& arguments, QString* error)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-v", "error", "-y"} + arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

Track fileTrack(const QString& path, const QString& title)
{
    Track track;
    track.id = 3;
    track.title = title;
    track.path = path;
    return track;
}

} // namespace

class LocalOpeningTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("SDL_AUDIODRIVER", "dummy");
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
        qRegisterMetaType<PlaybackEngine::State>("PlaybackEngine::State");
        QVERIFY(dir.isValid());
        QVERIFY2(AudioFixtures::ffmpegAvailable(), "the ffmpeg command line is needed for the fixtures");
        QString error;
        // A file of a few kilobytes that holds 2,000 s of silence at 1000 Hz
        // in frames of 32,768 samples: decoded at the device rate it would
        // take 768 MB.
        tiny = dir.filePath(QStringLiteral("tiny.ogg"));
        QVERIFY2(ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=1000:cl=stereo", "-t", "2000", "-c:a", "flac",
                         "-frame_size", "32768", "-metadata", "title=tiny", "-metadata", "artist=nobody",
                         "-metadata", "album=small hours", tiny},
                        &error),
                 qPrintable(error));
        QVERIFY(QFileInfo(tiny).size() < 8192);
        // An hour and a half of silence at 48 kHz, made by repeating a
        // minute's frames (quick to make, slow to decode: several gigabytes
        // at the device rate, well past any limit).
        const QString minute = dir.filePath(QStringLiteral("minute.flac"));
        QVERIFY2(ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "60", "-c:a", "flac",
                         "-frame_size", "32768", minute},
                        &error),
                 qPrintable(error));
        hours = dir.filePath(QStringLiteral("hours.ogg"));
        QVERIFY2(ffmpeg({"-stream_loop", "89", "-i", minute, "-c:a", "copy", hours}, &error), qPrintable(error));
        ogg = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("sine"), QStringLiteral("ogg"), 20, 44100, 2,
                                          &error);
        QVERIFY2(!ogg.isEmpty(), qPrintable(error));
        wav = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("other"), QStringLiteral("wav"), 2);
        QVERIFY(!wav.isEmpty());
    }

    // The file the player froze on: the engine's thread keeps its timers
    // while it loads, the track reads as loading until it arrives, and it
    // plays with its whole length at no more memory than its own rate needs.
    void tinyFileClaimingHoursLoadsInTheBackground()
    {
        PlaybackEngine engine;
        QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        const qint64 heapBefore = liveHeapBytes();
        TickWatch watch;
        watch.start();
        engine.playNow(fileTrack(tiny, QStringLiteral("tiny")));
        QCOMPARE(engine.state(), PlaybackEngine::Opening);
        QCOMPARE(engine.currentTrack().path, tiny);
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 60000);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(engine.durationMs(), qint64(2000000));
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
        QVERIFY2(watch.peakHeap() - heapBefore < 64 * kMiB,
                 qPrintable(QStringLiteral("%1 MiB").arg((watch.peakHeap() - heapBefore) / kMiB)));
        engine.stop();
        QCOMPARE(engine.state(), PlaybackEngine::Stopped);
    }

    // A stop, another track or the engine's end while a long decode runs:
    // the decode ends at once and gives its memory back; nothing arrives and
    // nothing is reported; nothing waits for the decode, not even the
    // engine's end, however much the decode has to free (hundreds of
    // megabytes take a good part of a second to give back) and however
    // long it waits for a processor to do it on.
    void stopAnotherTrackOrQuitCancels_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("busy");
        for (const bool busy : {false, true}) {
            const QByteArray load = busy ? ", every core busy" : "";
            QTest::newRow("stop" + load) << QStringLiteral("stop") << busy;
            QTest::newRow("another track" + load) << QStringLiteral("another") << busy;
            QTest::newRow("quit" + load) << QStringLiteral("quit") << busy;
        }
    }

    void stopAnotherTrackOrQuitCancels()
    {
        QFETCH(QString, action);
        QFETCH(bool, busy);
        const int threadsBefore = threadCount();
        const qint64 heapBefore = liveHeapBytes();
        auto engine = std::make_unique<PlaybackEngine>();
        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        QSignalSpy errors(engine.get(), &PlaybackEngine::errorOccured);
        TickWatch watch;
        watch.start();
        engine->playNow(fileTrack(hours, QStringLiteral("hours")));
        QCOMPARE(engine->state(), PlaybackEngine::Opening);
        // The decode is well under way.
        QTRY_VERIFY_WITH_TIMEOUT(liveHeapBytes() - heapBefore > 256 * kMiB, 60000);
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
        std::unique_ptr<ProcessorHogs> hogs;
        if (busy)
            hogs = std::make_unique<ProcessorHogs>();
        const qint64 heapAtAction = liveHeapBytes();
        watch.resetPeak();
        watch.restartLateness();
        QElapsedTimer took;
        took.start();
        if (action == QLatin1String("stop")) {
            engine->stop();
            QCOMPARE(engine->state(), PlaybackEngine::Stopped);
            QCOMPARE(engine->currentTrack().path, QString());
        } else if (action == QLatin1String("another")) {
            engine->playNow(fileTrack(wav, QStringLiteral("other")));
            QCOMPARE(engine->state(), PlaybackEngine::Playing);
        } else {
            // The end of the engine cancels the decode and does not wait:
            // the decode sees the cancel between two steps of its work and
            // frees what it holds on its own thread.
            engine.reset();
        }
        QVERIFY2(took.elapsed() < 2000, qPrintable(QString::number(took.elapsed())));
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
        hogs.reset();
        watch.restartLateness();
        QTRY_VERIFY_WITH_TIMEOUT(liveHeapBytes() - heapBefore < 8 * kMiB, 10000);
        // At most the one step of growth that may have been under way (which
        // the address sanitizer's realloc makes a copy).
        QVERIFY2(watch.peakHeap() - heapAtAction < (heapAtAction - heapBefore) * 3 / 2 + 64 * kMiB,
                 qPrintable(QStringLiteral("%1 MiB more").arg((watch.peakHeap() - heapAtAction) / kMiB)));
        if (engine) {
            // The cancelled load's result comes back and is dropped.
            QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= threadsBefore + 1, 10000);
            QCoreApplication::processEvents();
            QCOMPARE(errors.count(), 0);
            if (action == QLatin1String("another")) {
                QCOMPARE(started.count(), 1);
                QCOMPARE(started.at(0).at(0).value<Track>().path, wav);
            } else {
                QCOMPARE(started.count(), 0);
                QCOMPARE(engine->currentTrack().path, QString());
            }
            engine.reset();
        }
        // A cancelled load is not waited for: its thread ends on its own.
        QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= threadsBefore, 10000);
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
    }

    // A file that would decode to more than its limit fails with a message
    // that names the limit, having taken no more than that on the way:
    // whether the floor binds (a small file cannot vouch for more) or the
    // machine's share does. With every core busy, too: the thread the window
    // runs on never waits for the loading thread (to end, or to free what it
    // decoded), which then waits for a processor as long as the busy ones
    // let it.
    void decodedMemoryStopsAtItsLimit_data()
    {
        QTest::addColumn<qint64>("machine");
        QTest::addColumn<qint64>("bytesPerInputByte");
        QTest::addColumn<bool>("busy");
        for (const bool busy : {false, true}) {
            const QByteArray load = busy ? ", every core busy" : "";
            QTest::newRow("the floor" + load) << qint64(0) << qint64(0) << busy;
            // A kilobyte per byte of the file would vouch for more than 32
            // MiB; half of a 64 MiB machine does not.
            QTest::newRow("half the machine" + load) << 64 * kMiB << qint64(1024) << busy;
        }
    }

    void decodedMemoryStopsAtItsLimit()
    {
        QFETCH(qint64, machine);
        QFETCH(qint64, bytesPerInputByte);
        QFETCH(bool, busy);
        const DecodedMemoryRule rule = decodedMemoryRule();
        const auto restore = qScopeGuard([rule] { setDecodedMemoryRule(rule); });
        setDecodedMemoryRule({machine, 32 * kMiB, bytesPerInputByte});
        std::unique_ptr<ProcessorHogs> hogs;
        if (busy)
            hogs = std::make_unique<ProcessorHogs>();
        PlaybackEngine engine;
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
        const qint64 heapBefore = liveHeapBytes();
        TickWatch watch;
        watch.start();
        engine.playNow(fileTrack(hours, QStringLiteral("hours")));
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 60000);
        // 32 MiB hold 87 s at the file's 48 kHz in stereo.
        QCOMPARE(errors.at(0).at(0).toString(),
                 QStringLiteral("could not decode hours: audio is too long (over 1 min; decoded tracks are limited to "
                                "32 mb)"));
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QCOMPARE(started.count(), 0);
        QCOMPARE(engine.currentTrack().path, QString());
        // The samples stop at the limit; growing to it may hold the old and
        // the new room for a moment (the address sanitizer's realloc copies).
        QVERIFY2(watch.peakHeap() - heapBefore < 2 * 32 * kMiB + 16 * kMiB,
                 qPrintable(QStringLiteral("%1 MiB").arg((watch.peakHeap() - heapBefore) / kMiB)));
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
        QTRY_VERIFY_WITH_TIMEOUT(liveHeapBytes() - heapBefore < 8 * kMiB, 10000);
    }

    // Whatever the listener says last while a track loads decides how it
    // arrives: the state reads 3 (opening) while it will play and 2
    // (paused) while it will not. A seek meanwhile is where it starts.
    // Files decoded whole and tracks fetched over the network alike.
    void controlsWhileLoading_data()
    {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<bool>("startPaused");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<int>("whileLoading");
        QTest::addColumn<int>("arrived");
        QTest::addColumn<qint64>("seekMs");
        for (const bool remote : {false, true}) {
            const QByteArray road = remote ? "remote, " : "local, ";
            auto row = [&](const char* name, bool paused, const QStringList& actions, PlaybackEngine::State loading,
                           PlaybackEngine::State arrived, qint64 seekMs = -1) {
                QTest::newRow(road + name) << remote << paused << actions << int(loading) << int(arrived) << seekMs;
            };
            using S = PlaybackEngine;
            row("play", false, {}, S::Opening, S::Playing);
            row("pause", false, {"pause"}, S::Paused, S::Paused);
            row("pause, resume", false, {"pause", "resume"}, S::Opening, S::Playing);
            row("toggle", false, {"toggle"}, S::Paused, S::Paused);
            row("toggle, toggle", false, {"toggle", "toggle"}, S::Opening, S::Playing);
            row("pause, toggle", false, {"pause", "toggle"}, S::Opening, S::Playing);
            row("resume, pause", false, {"resume", "pause"}, S::Paused, S::Paused);
            row("opened paused", true, {}, S::Paused, S::Paused);
            row("opened paused, resume", true, {"resume"}, S::Opening, S::Playing);
            row("opened paused, toggle", true, {"toggle"}, S::Opening, S::Playing);
            row("opened paused, seek, resume", true, {"seek", "resume"}, S::Opening, S::Playing, 12000);
            row("seek, pause", false, {"seek", "pause"}, S::Paused, S::Paused, 7000);
        }
    }

    void controlsWhileLoading()
    {
        QFETCH(bool, remote);
        QFETCH(bool, startPaused);
        QFETCH(QStringList, actions);
        QFETCH(int, whileLoading);
        QFETCH(int, arrived);
        QFETCH(qint64, seekMs);
        LoopbackHttpServer server;
        QString location = ogg;
        if (remote) {
            QFile file(ogg);
            QVERIFY(file.open(QIODevice::ReadOnly));
            server.setBody(QStringLiteral("/sine.ogg"), file.readAll(), "audio/ogg");
            location = server.url(QStringLiteral("/sine.ogg"));
        }
        // What a listener reads as the current track when it hears of a state.
        QStringList currentAtState;
        PlaybackEngine engine;
        QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        connect(&engine, &PlaybackEngine::stateChanged, &engine,
                [&] { currentAtState.append(engine.currentTrack().path); });
        const Track track = fileTrack(location, QStringLiteral("sine"));
        if (startPaused)
            engine.playNowPaused(track);
        else
            engine.playNow(track);
        // The loading track is announced as the current one, so that the
        // window shows it as loading.
        QCOMPARE(currentAtState, QStringList{location});
        // Nothing can arrive before the event loop runs again.
        for (const QString& action : actions) {
            if (action == QLatin1String("pause"))
                engine.pause();
            else if (action == QLatin1String("resume"))
                engine.resume();
            else if (action == QLatin1String("toggle"))
                engine.toggle();
            else if (action == QLatin1String("seek"))
                engine.seek(seekMs);
        }
        QCOMPARE(int(engine.state()), whileLoading);
        QCOMPARE(engine.currentTrack().path, location);
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 60000);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(int(engine.state()), arrived);
        const qint64 position = engine.positionMs();
        if (seekMs >= 0)
            QVERIFY2(position >= seekMs && position < seekMs + 2000, qPrintable(QString::number(position)));
        else
            QVERIFY2(position < 2000, qPrintable(QString::number(position)));
        // Once it is there, the controls act on it as on any track.
        engine.toggle();
        QCOMPARE(int(engine.state()),
                 int(arrived == PlaybackEngine::Playing ? PlaybackEngine::Paused : PlaybackEngine::Playing));
    }

private:
    QTemporaryDir dir;
    QString tiny;
    QString hours;
    QString ogg;
    QString wav;
};

QTEST_GUILESS_MAIN(LocalOpeningTest)
#include "test_localopening.moc"
