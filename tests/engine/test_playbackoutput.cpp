// What the engine hands the output device, sample by sample: SDL's disk
// driver records every block the render callback produced.

#include "AudioFixtures.h"
#include "EngineTestSources.h"
#include "PlaybackEngine.h"

#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Points SDL's disk driver at a fresh file; the engine's next device records
// into it. Read it only after the engine (and so the device) is gone.
class Recording
{
public:
    Recording()
        : m_path(m_dir.filePath(QStringLiteral("output.raw")))
    {
        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(m_path));
    }

    std::vector<float> samples() const
    {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        std::vector<float> result(size_t(bytes.size()) / sizeof(float));
        std::memcpy(result.data(), bytes.constData(), result.size() * sizeof(float));
        return result;
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

std::vector<float> pattern(int seed, qint64 frames, qint64 from = 0)
{
    std::vector<float> result;
    result.reserve(size_t(frames - from) * 2);
    for (qint64 i = from; i < frames; ++i) {
        result.push_back(patternSample(seed, i, 0));
        result.push_back(patternSample(seed, i, 1));
    }
    return result;
}

// The recording from its first sound on (the device writes silence while it
// is open and paused).
std::vector<float> fromFirstSound(const std::vector<float>& samples, int channels = 2)
{
    size_t start = 0;
    while (start < samples.size() && samples[start] == 0.0f)
        ++start;
    start -= start % size_t(channels);
    return std::vector<float>(samples.begin() + qsizetype(start), samples.end());
}

// Compares the start of `recorded` with `expected`; then only silence may
// follow. Reports the first differing sample.
bool playedExactly(const std::vector<float>& recorded, const std::vector<float>& expected, QString* where)
{
    if (recorded.size() < expected.size()) {
        *where = QStringLiteral("recorded %1 samples, expected %2").arg(recorded.size()).arg(expected.size());
        return false;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (recorded[i] != expected[i]) {
            *where = QStringLiteral("sample %1: %2 instead of %3").arg(i).arg(recorded[i]).arg(expected[i]);
            return false;
        }
    }
    for (size_t i = expected.size(); i < recorded.size(); ++i) {
        if (recorded[i] != 0.0f) {
            *where = QStringLiteral("sound after the end at sample %1").arg(i);
            return false;
        }
    }
    return true;
}

// Like playedExactly for tracks played one after another, but from the
// third track on the recording may hold silence before a track: its preload
// starts only when the track before it starts, and on a busy machine the
// device (running here at many times real time) can drain that track first.
// The engine then waits for the preload; what it must never do is lose,
// repeat or reorder a sample, or stop. `lateJoins` counts the joins that had
// silence.
bool playedInOrder(const std::vector<float>& recorded, const std::vector<std::vector<float>>& parts, QString* where,
                   int* lateJoins)
{
    size_t at = 0;
    *lateJoins = 0;
    for (size_t part = 0; part < parts.size(); ++part) {
        if (part >= 2) {
            const size_t before = at;
            while (at + 1 < recorded.size() && recorded[at] == 0.0f && recorded[at + 1] == 0.0f)
                at += 2;
            *lateJoins += at > before ? 1 : 0;
        }
        const std::vector<float>& expected = parts[part];
        for (size_t i = 0; i < expected.size(); ++i, ++at) {
            if (at >= recorded.size() || recorded[at] != expected[i]) {
                *where = QStringLiteral("track %1, sample %2: %3 instead of %4")
                             .arg(part)
                             .arg(i)
                             .arg(at < recorded.size() ? recorded[at] : qQNaN())
                             .arg(expected[i]);
                return false;
            }
        }
    }
    for (; at < recorded.size(); ++at) {
        if (recorded[at] != 0.0f) {
            *where = QStringLiteral("sound after the end at sample %1").arg(at);
            return false;
        }
    }
    return true;
}

// No Stopped (and no error) before the last state in `states`.
bool neverStoppedBeforeTheEnd(const QSignalSpy& states)
{
    for (int i = 0; i + 1 < states.count(); ++i) {
        const auto state = states.at(i).at(0).value<PlaybackEngine::State>();
        if (state == PlaybackEngine::Stopped || state == PlaybackEngine::Error)
            return false;
    }
    return true;
}

float maxLevel(const QList<float>& levels)
{
    return levels.isEmpty() ? 0.0f : *std::max_element(levels.cbegin(), levels.cend());
}

} // namespace

// The disk driver writes a 1024-frame buffer every SDL_DISKAUDIODELAY
// milliseconds, read when the device opens; cases that must act while a
// track is still playing open it with a longer delay.
struct SlowerDiskDevice
{
    SlowerDiskDevice() { qputenv("SDL_DISKAUDIODELAY", "5"); }
    ~SlowerDiskDevice() { qputenv("SDL_DISKAUDIODELAY", "1"); }
};

class PlaybackOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIODELAY", "1");
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
    }

    void init()
    {
        recording = std::make_unique<Recording>();
        log = std::make_shared<SourceLog>();
        engine = std::make_unique<PlaybackEngine>();
        engine->setSourceFactory(patternFactory(log));
    }

    void cleanup()
    {
        engine.reset();
        recording.reset();
    }

    // Three tracks whose lengths are no multiple of the device block: both
    // transitions fall inside a block and must join without a sample lost,
    // repeated or zeroed (the first, prepared before playback starts,
    // without a single sample of silence).
    void queuePlaysGaplessly()
    {
        const QList<Track> tracks{memTrack(1, "a", "mem:1:70001"), memTrack(2, "b", "mem:2:50117"),
                                  memTrack(3, "c", "mem:3:30303")};
        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        QSignalSpy finished(engine.get(), &PlaybackEngine::trackFinished);
        engine->playNowPaused(tracks[0]);
        engine->setQueue({tracks[1], tracks[2]});
        QTRY_VERIFY(engine->hasPreparedNext());
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        engine->resume();
        QTRY_VERIFY_WITH_TIMEOUT(states.count() >= 2 && states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 20000);
        QCOMPARE(started.count(), 3);
        QCOMPARE(finished.count(), 2);
        QCOMPARE(finished.at(0).at(0).value<Track>().path, tracks[0].path);
        QCOMPARE(finished.at(1).at(0).value<Track>().path, tracks[1].path);
        QCOMPARE(started.at(2).at(0).value<Track>().path, tracks[2].path);
        QVERIFY(engine->queue().isEmpty());
        QVERIFY(neverStoppedBeforeTheEnd(states));
        engine.reset();

        QString where;
        int lateJoins = 0;
        QVERIFY2(playedInOrder(fromFirstSound(recording->samples()), {pattern(1, 70001), pattern(2, 50117), pattern(3, 30303)},
                               &where, &lateJoins),
                 qPrintable(where));
        if (lateJoins > 0)
            qInfo("the last join waited for its preload");
    }

    // The same through real files: three WAVs streamed by the file decoder,
    // both joins sample-exact.
    void wavQueuePlaysGaplessly()
    {
        engine->setSourceFactory({});
        QTemporaryDir dir;
        const qint64 lengths[] = {60013, 44101, 25000};
        QList<Track> tracks;
        std::vector<std::vector<float>> expected;
        for (int i = 0; i < 3; ++i) {
            const std::vector<float> samples = pattern(20 + i, lengths[i]);
            const QString path = dir.filePath(QStringLiteral("%1.wav").arg(i));
            QVERIFY(AudioFixtures::writeWav(path, QList<float>(samples.begin(), samples.end()), 2, 48000,
                                            AudioFixtures::WavFormat::Float32));
            tracks.append(memTrack(i, QString::number(i), path));
            expected.push_back(samples);
        }
        QSignalSpy finished(engine.get(), &PlaybackEngine::trackFinished);
        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        engine->playNowPaused(tracks[0]);
        engine->setQueue({tracks[1], tracks[2]});
        QTRY_VERIFY(engine->hasPreparedNext());
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        engine->resume();
        QTRY_VERIFY_WITH_TIMEOUT(states.count() >= 2 && states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 20000);
        QCOMPARE(started.count(), 3);
        QCOMPARE(started.at(1).at(0).value<Track>().durationMs, qint64(918));  // filled in from the source
        QCOMPARE(finished.count(), 2);
        QVERIFY(neverStoppedBeforeTheEnd(states));
        engine.reset();

        QString where;
        int lateJoins = 0;
        QVERIFY2(playedInOrder(fromFirstSound(recording->samples()), expected, &where, &lateJoins), qPrintable(where));
        if (lateJoins > 0)
            qInfo("the last join waited for its preload");
    }

    // A track decoded whole (held at its own rate, converted as it plays)
    // follows a streamed FLAC without a gap: what the device gets is each
    // source read alone, one after the other, sample for sample.
    void decodedTrackFollowsAFlacGaplessly_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("encoder");
        QTest::newRow("ogg") << QStringLiteral("ogg") << QStringList{"-c:a", "libvorbis", "-q:a", "4"};
        QTest::newRow("opus") << QStringLiteral("opus") << QStringList{"-c:a", "libopus", "-b:a", "96k"};
        QTest::newRow("m4a") << QStringLiteral("m4a") << QStringList{"-c:a", "aac", "-b:a", "128k", "-f", "ipod"};
    }

    void decodedTrackFollowsAFlacGaplessly()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, encoder);
        if (!AudioFixtures::ffmpegAvailable())
            QSKIP("the ffmpeg command line is needed to make the files");
        engine->setSourceFactory({});
        QTemporaryDir dir;
        QString error;
        const QString flac = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("first"), QStringLiteral("flac"), 1.5,
                                                         44100, 2, &error);
        QVERIFY2(!flac.isEmpty(), qPrintable(error));
        const QString wav = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("second"), QStringLiteral("wav"), 1.5,
                                                        44100, 2, &error);
        const QString second = dir.filePath(QStringLiteral("second.") + kind);
        QVERIFY2(AudioFixtures::runFfmpeg(wav, encoder, second, &error), qPrintable(error));
        // Each source read alone, at the device's rate.
        std::vector<std::vector<float>> expected;
        for (const QString& path : {flac, second}) {
            std::shared_ptr<AudioSource> alone = createAudioSource(path, 48000);
            QVERIFY2(alone->isValid(), qPrintable(alone->errorString()));
            std::vector<float> samples;
            std::vector<float> block(2 * 1024);
            for (qint64 got; (got = alone->readFrames(block.data(), 1024)) > 0;)
                samples.insert(samples.end(), block.begin(), block.begin() + 2 * got);
            expected.push_back(samples);
        }
        // The recording starts at the first sound; so does the first track.
        expected[0] = fromFirstSound(expected[0]);

        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        QSignalSpy finished(engine.get(), &PlaybackEngine::trackFinished);
        engine->playNowPaused(memTrack(1, "first", flac));
        engine->setQueue({memTrack(2, "second", second)});
        QTRY_VERIFY_WITH_TIMEOUT(engine->hasPreparedNext(), 20000);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        engine->resume();
        QTRY_VERIFY_WITH_TIMEOUT(states.count() >= 2 && states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 20000);
        QCOMPARE(started.count(), 2);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(started.at(1).at(0).value<Track>().path, second);
        QVERIFY(neverStoppedBeforeTheEnd(states));
        engine.reset();

        QString where;
        int lateJoins = 0;
        QVERIFY2(playedInOrder(fromFirstSound(recording->samples()), expected, &where, &lateJoins), qPrintable(where));
        QCOMPARE(lateJoins, 0);
    }

    // The next track's preload is held back past the end of the current
    // track: the engine keeps playing silence instead of stopping, and joins
    // the moment the source arrives, with the switch's signals and nothing
    // lost.
    void slowPreloadJoinsWithoutStopping()
    {
        auto gate = std::make_shared<SourceGate>();
        gate->location = QStringLiteral("mem:12:30011");
        const auto releaseOnFailure = qScopeGuard([gate] { gate->release(); });
        engine->setSourceFactory(patternFactory(log, gate));
        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        QSignalSpy finished(engine.get(), &PlaybackEngine::trackFinished);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        QSignalSpy errors(engine.get(), &PlaybackEngine::errorOccured);
        engine->playNow(memTrack(1, "a", "mem:11:20011"));
        engine->enqueue(memTrack(2, "b", gate->location));
        QTRY_VERIFY(gate->isWaiting());
        // The device has found the first track drained several times over.
        QTRY_VERIFY(log->emptyReads(QStringLiteral("mem:11:20011")) >= 3);
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        QCOMPARE(finished.count(), 0);
        gate->release();
        QTRY_COMPARE(finished.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 20000);
        QVERIFY(neverStoppedBeforeTheEnd(states));
        QCOMPARE(started.count(), 2);
        QCOMPARE(started.at(1).at(0).value<Track>().path, gate->location);
        QCOMPARE(errors.count(), 0);
        engine.reset();

        // The first track, the wait, then the second track whole.
        const std::vector<float> recorded = fromFirstSound(recording->samples());
        const std::vector<float> first = pattern(11, 20011);
        const std::vector<float> second = pattern(12, 30011);
        QVERIFY(recorded.size() > first.size() + second.size());
        QVERIFY(std::equal(first.begin(), first.end(), recorded.begin()));
        size_t at = first.size();
        QVERIFY(recorded[at] == 0.0f);
        while (at < recorded.size() && recorded[at] == 0.0f)
            ++at;
        QString where;
        QVERIFY2(playedExactly(std::vector<float>(recorded.begin() + qsizetype(at), recorded.end()), second, &where),
                 qPrintable(where));
    }

    // A source that fails in the middle of its track says why, once, and the
    // queue goes on as at any other end of a track.
    void midTrackFailureIsReported_data()
    {
        QTest::addColumn<bool>("prepared");
        QTest::newRow("next track prepared") << true;
        QTest::newRow("queue playback off") << false;
    }

    void midTrackFailureIsReported()
    {
        QFETCH(bool, prepared);
        engine->setQueuePlaybackEnabled(prepared);
        QSignalSpy errors(engine.get(), &PlaybackEngine::errorOccured);
        QSignalSpy started(engine.get(), &PlaybackEngine::trackStarted);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        engine->playNowPaused(memTrack(1, "a", "fail:13:20000:read failed"));
        engine->enqueue(memTrack(2, "b", "mem:14:10000"));
        if (prepared)
            QTRY_VERIFY(engine->hasPreparedNext());
        engine->resume();
        QTRY_VERIFY_WITH_TIMEOUT(states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 20000);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("read failed"));
        QCOMPARE(started.count(), prepared ? 2 : 1);
        QCOMPARE(engine->queue().size(), prepared ? 0 : 1);
    }

    void volumeAndDspShapeTheOutput()
    {
        DspSettings settings;
        settings.enabled = true;
        settings.invertPolarity = true;
        settings.swapChannels = true;
        engine->setDspSettings(settings);
        engine->setVolume(0.5);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        engine->playNow(memTrack(1, "a", "mem:4:40000"));
        QTRY_VERIFY_WITH_TIMEOUT(states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 20000);
        engine.reset();

        const std::vector<float> source = pattern(4, 40000);
        const std::vector<float> recorded = fromFirstSound(recording->samples());
        QVERIFY(recorded.size() >= source.size());
        for (size_t i = 0; i < source.size(); i += 2) {
            // Swapped, inverted and halved; the chain's filters at 0 dB may
            // round in the last bits.
            const float left = -0.5f * source[i + 1];
            const float right = -0.5f * source[i];
            if (std::fabs(recorded[i] - left) > 1e-5f || std::fabs(recorded[i + 1] - right) > 1e-5f)
                QFAIL(qPrintable(QStringLiteral("frame %1: %2 %3 instead of %4 %5").arg(i / 2).arg(recorded[i]).arg(recorded[i + 1]).arg(left).arg(right)));
        }
    }

    void seekStartsThereExactly()
    {
        QSignalSpy positions(engine.get(), &PlaybackEngine::positionChanged);
        engine->playNowPaused(memTrack(1, "a", "mem:5:96000"));
        engine->seek(1500);
        QCOMPARE(engine->positionMs(), qint64(1500));
        QCOMPARE(positions.last().at(0).toLongLong(), 1500);
        QCOMPARE(positions.last().at(1).toLongLong(), 2000);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        engine->resume();
        QTRY_VERIFY_WITH_TIMEOUT(states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 20000);
        engine.reset();

        QString where;
        QVERIFY2(playedExactly(fromFirstSound(recording->samples()), pattern(5, 96000, 72000), &where), qPrintable(where));
    }

    // A pause in the middle silences the output and loses or repeats nothing.
    void pauseAndResumeLoseNothing()
    {
        // Slower than the other cases (about 4x real time), so a loaded
        // machine cannot reach the end of the track before the pause lands.
        SlowerDiskDevice slower;
        engine->setPositionRefreshMs(8);
        QSignalSpy positions(engine.get(), &PlaybackEngine::positionChanged);
        engine->playNow(memTrack(1, "a", "mem:6:480000"));
        QTRY_VERIFY(!positions.isEmpty() && positions.last().at(0).toLongLong() > 0);
        engine->pause();
        QCOMPARE(engine->state(), PlaybackEngine::Paused);
        const qint64 pausedAt = engine->positionMs();
        QVERIFY(pausedAt < 10000);
        // Let the paused device write some silence.
        QTest::qWait(50);
        QCOMPARE(engine->positionMs(), pausedAt);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        engine->resume();
        QTRY_VERIFY_WITH_TIMEOUT(states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 30000);
        engine.reset();

        const std::vector<float> recorded = fromFirstSound(recording->samples());
        std::vector<float> sound;
        bool gap = false;
        for (size_t i = 0; i + 1 < recorded.size(); i += 2) {
            if (recorded[i] == 0.0f && recorded[i + 1] == 0.0f) {
                gap = gap || sound.size() < 960000;
                continue;
            }
            sound.push_back(recorded[i]);
            sound.push_back(recorded[i + 1]);
        }
        QVERIFY(gap);
        QString where;
        QVERIFY2(playedExactly(sound, pattern(6, 480000), &where), qPrintable(where));
    }

    void metersMoveWhilePlaying()
    {
        SlowerDiskDevice slower;
        QCOMPARE(engine->spectrumLevels().size(), 24);
        engine->playNow(memTrack(1, "a", "mem:7:960000"));
        QTRY_VERIFY(maxLevel(engine->spectrumLevels()) > 0.0f);
        for (float level : engine->spectrumLevels())
            QVERIFY(level >= 0.0f && level <= 1.0f);
        engine->stop();
        for (float level : engine->spectrumLevels())
            QCOMPARE(level, 0.0f);
    }

    void channelLayouts_data()
    {
        QTest::addColumn<int>("channels");
        QTest::newRow("mono") << 1;
        QTest::newRow("stereo") << 2;
        QTest::newRow("six") << 6;
    }

    // One channel gets the mean of left and right; more than two get left,
    // right and silence.
    void channelLayouts()
    {
        QFETCH(int, channels);
        engine->setOutputConfig(QString(), 48000, channels);
        QSignalSpy states(engine.get(), &PlaybackEngine::stateChanged);
        engine->playNow(memTrack(1, "a", "mem:8:20000"));
        QTRY_VERIFY_WITH_TIMEOUT(states.last().at(0).value<PlaybackEngine::State>() == PlaybackEngine::Stopped, 20000);
        engine.reset();

        const std::vector<float> stereo = pattern(8, 20000);
        std::vector<float> expected;
        for (size_t i = 0; i < stereo.size(); i += 2) {
            if (channels == 1) {
                expected.push_back((stereo[i] + stereo[i + 1]) * 0.5f);
                continue;
            }
            expected.push_back(stereo[i]);
            expected.push_back(stereo[i + 1]);
            for (int c = 2; c < channels; ++c)
                expected.push_back(0.0f);
        }
        QString where;
        QVERIFY2(playedExactly(fromFirstSound(recording->samples(), channels), expected, &where), qPrintable(where));
    }

private:
    std::unique_ptr<Recording> recording;
    std::shared_ptr<SourceLog> log;
    std::unique_ptr<PlaybackEngine> engine;
};

QTEST_GUILESS_MAIN(PlaybackOutputTest)
#include "test_playbackoutput.moc"
