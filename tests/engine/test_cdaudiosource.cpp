// Audio-CD tracks streamed from the fake drive: exact samples, resampling,
// seeks, stalls, read errors, and the engine playing a disc.

#include "CdAudioSource.h"
#include "EngineTestSources.h"
#include "FakeDrive.h"
#include "PlaybackEngine.h"

#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr int kFramesPerSector = 588;

Track cdTrack(int trackNo, const QStringList& metadata = {})
{
    Track track;
    track.id = 3;
    track.title = QStringLiteral("disc track");
    track.trackNo = trackNo;
    track.cdTrack = true;
    track.path = QStringLiteral("tvncd://track?track=%1").arg(trackNo);
    track.metadata = metadata;
    return track;
}

float pcmSample(const QByteArray& pcm, qint64 frame, int channel)
{
    qint16 value = 0;
    const qsizetype at = qsizetype(frame * 2 + channel) * 2;
    if (at + 2 <= pcm.size())
        std::memcpy(&value, pcm.constData() + at, sizeof value);
    return float(qFromLittleEndian(value) / 32768.0);
}

std::vector<float> readFrames(AudioSource& source, qint64 frames)
{
    std::vector<float> out(size_t(frames) * 2);
    const qint64 got = source.readFrames(out.data(), frames);
    out.resize(size_t(std::max<qint64>(got, 0)) * 2);
    return out;
}

} // namespace

class CdAudioSourceTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("SDL_AUDIODRIVER", "dummy");
        qRegisterMetaType<Track>("Track");
    }

    void init()
    {
        drive = std::make_unique<FakeDrive>();
        for (int i = 0; i < 7; ++i)
            drive->addAudioTrack(150 + 10 * i);  // about 2 s each
    }

    void cleanup()
    {
        drive.reset();
    }

    // At the disc's own rate every frame comes through untouched, scaled
    // by 1/32768, and the track ends exactly at its length.
    void streamsTheTrackExactly()
    {
        const QByteArray pcm = drive->trackPcm(2);
        const qint64 frames = pcm.size() / 4;
        {
            CdAudioSource source(cdTrack(2), 44100);
            QVERIFY2(source.isValid(), qPrintable(source.errorString()));
            // Reading faster than the drive would play silence for the gaps;
            // let the reader buffer the whole (short) track first.
            QTRY_VERIFY(source.bufferedToEnd());
            QCOMPARE(drive->sectorsRead(), drive->trackSectors(2));
            QCOMPARE(source.durationMs(), frames * 1000 / 44100);
            std::vector<float> all;
            for (;;) {
                const std::vector<float> block = readFrames(source, 4096);
                if (block.empty())
                    break;
                all.insert(all.end(), block.begin(), block.end());
            }
            QCOMPARE(qint64(all.size()), frames * 2);
            for (qint64 i = 0; i < frames; ++i) {
                QCOMPARE(all[size_t(2 * i)], pcmSample(pcm, i, 0));
                QCOMPARE(all[size_t(2 * i + 1)], pcmSample(pcm, i, 1));
            }
        }
        // Destruction joined the reader and closed the drive.
        QCOMPARE(drive->closeCount(), drive->openCount());
    }

    void resamplesToTheDeviceRate()
    {
        const QByteArray pcm = drive->trackPcm(1);
        const qint64 frames = pcm.size() / 4;
        CdAudioSource source(cdTrack(1), 48000);
        QTRY_VERIFY(source.bufferedToEnd());
        QCOMPARE(drive->sectorsRead(), drive->trackSectors(1));
        qint64 total = 0;
        std::vector<float> first;
        for (;;) {
            const std::vector<float> block = readFrames(source, 1000);
            if (block.empty())
                break;
            if (first.empty())
                first = block;
            total += qint64(block.size()) / 2;
        }
        // 0.91875 disc frames per output frame.
        QVERIFY(qAbs(total - frames * 48000 / 44100) <= 1);
        const double position = 11 * 0.91875;
        const int i = int(position);
        const double t = position - i;
        const float expected = float(pcmSample(pcm, i, 0) + (pcmSample(pcm, i + 1, 0) - pcmSample(pcm, i, 0)) * t);
        QVERIFY(qAbs(first[22] - expected) < 1e-6f);
    }

    void chosenTrack_data()
    {
        QTest::addColumn<QStringList>("metadata");
        QTest::addColumn<int>("trackNo");
        QTest::addColumn<int>("streamed");
        QTest::newRow("cd.track line with a leading zero") << QStringList{"cd.track: 07"} << 2 << 7;
        QTest::newRow("key in capitals") << QStringList{"CD.TRACK: 4"} << 2 << 4;
        QTest::newRow("no line: trackNo") << QStringList{} << 5 << 5;
        QTest::newRow("not a number: trackNo") << QStringList{"cd.track: x"} << 3 << 3;
    }

    void chosenTrack()
    {
        QFETCH(QStringList, metadata);
        QFETCH(int, trackNo);
        QFETCH(int, streamed);
        CdAudioSource source(cdTrack(trackNo, metadata), 44100);
        QVERIFY(source.isValid());
        QCOMPARE(source.durationMs(), qint64(drive->trackSectors(streamed)) * kFramesPerSector * 1000 / 44100);
    }

    void drivePathComesFromItsLine()
    {
        CdAudioSource source(cdTrack(1, {"cd.drive: /dev/sr7 "}), 44100);
        QVERIFY(source.isValid());
        QCOMPARE(drive->lastDriveText(), QStringLiteral("/dev/sr7"));
    }

    void seeks()
    {
        const QByteArray pcm = drive->trackPcm(3);
        const qint64 frames = pcm.size() / 4;
        CdAudioSource source(cdTrack(3), 44100);
        source.seekMs(-5000);
        QCOMPARE(source.positionMs(), qint64(0));
        source.seekMs(1000);
        QCOMPARE(source.positionMs(), qint64(1000));
        std::vector<float> block;
        bool sound = false;
        // Right after a seek the reader may not have caught up: silence
        // first, then the audio from the target on.
        QTRY_VERIFY(sound || (block = readFrames(source, 64), sound = block.at(0) != 0.0f));
        for (int i = 0; i < 64; ++i)
            QCOMPARE(block[size_t(2 * i)], pcmSample(pcm, 44100 + i, 0));
        source.seekMs(1000000);
        QCOMPARE(source.positionMs(), frames * 1000 / 44100);
        // Once the reader has seen the seek, the track is over.
        QTRY_COMPARE(readFrames(source, 64).size(), size_t(0));
    }

    // A drive that falls behind plays silence of the full length asked for,
    // and the track goes on from the same place once the data arrives.
    void stallPlaysSilence()
    {
        const QByteArray pcm = drive->trackPcm(4);
        CdAudioSource source(cdTrack(4), 44100);
        QVERIFY(source.isValid());
        drive->setReadLatency(std::chrono::milliseconds(300));
        source.seekMs(500);
        const std::vector<float> silent = readFrames(source, 1024);
        QCOMPARE(silent.size(), size_t(2048));
        QVERIFY(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }));
        QCOMPARE(source.positionMs(), qint64(500));
        std::vector<float> block;
        bool sound = false;
        QTRY_VERIFY(sound || (block = readFrames(source, 16), sound = block.at(0) != 0.0f));
        QCOMPARE(block[0], pcmSample(pcm, 22050, 0));
    }

    void readErrorEndsTheTrack()
    {
        // The bad sector lies 14 s into a 20 s track, beyond the 12 s the
        // reader buffers ahead, so it is reached only once the track plays:
        // the source opens valid however fast the reader runs.
        drive->addAudioTrack(75 * 20);
        drive->failReadsAt(drive->trackStart(8) + 75 * 14, QStringLiteral("sector unreadable"));
        CdAudioSource source(cdTrack(8), 44100);
        QVERIFY(source.isValid());
        // Play it, a second at a time (silence while the reader lags), until
        // the read error ends it.
        qint64 played = 0;
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            const qint64 got = qint64(readFrames(source, 44100).size() / 2);
            played += got;
            return got == 0;
        }(), 30000);
        // It ends as soon as the reader, reading up to 8.5 s ahead, meets
        // the bad sector, buffered audio or not.
        QVERIFY2(played >= 44100 * 5, qPrintable(QString::number(played)));
        QVERIFY(!source.isValid());
        QVERIFY2(source.errorString().contains(QLatin1String("sector unreadable")), qPrintable(source.errorString()));
        // Buffered audio or not, the next read ends the track.
        QCOMPARE(readFrames(source, 16).size(), size_t(0));
    }

    void openFailures()
    {
        drive->failOpen(QStringLiteral("no linux cd drive found"));
        CdAudioSource source(cdTrack(1), 44100);
        QVERIFY(!source.isValid());
        QCOMPARE(source.errorString(), QStringLiteral("no linux cd drive found"));
        float frame[2];
        QCOMPARE(source.readFrames(frame, 1), qint64(0));
        QCOMPARE(source.durationMs(), qint64(0));
    }

    // A CD track plays from its file when its "cd.file: " line says so (in
    // any case); otherwise it streams from the drive and never reaches the
    // file factory.
    void cdTracksStreamUnlessTheyAreFiles_data()
    {
        QTest::addColumn<QStringList>("metadata");
        QTest::addColumn<bool>("streamed");
        QTest::newRow("no cd.file line") << QStringList{"cd.track: 1"} << true;
        QTest::newRow("cd.file false") << QStringList{"cd.file: false"} << true;
        QTest::newRow("capitals") << QStringList{"CD.FILE: TRUE"} << false;
        QTest::newRow("padded") << QStringList{"cd.File:  true "} << false;
    }

    void cdTracksStreamUnlessTheyAreFiles()
    {
        QFETCH(QStringList, metadata);
        QFETCH(bool, streamed);
        Track track = memTrack(1, QStringLiteral("t"), QStringLiteral("mem:1:48000"));
        track.cdTrack = true;
        track.trackNo = 1;
        track.metadata = metadata;
        auto log = std::make_shared<SourceLog>();
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(log));
        QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
        engine.playNow(track);
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(log->snapshot().size(), size_t(streamed ? 0 : 1));
        QCOMPARE(drive->openCount(), streamed ? 1 : 0);
        // A streamed track takes its length from the disc.
        QCOMPARE(started.at(0).at(0).value<Track>().durationMs,
                 streamed ? qint64(drive->trackSectors(1)) * kFramesPerSector * 1000 / 44100 : qint64(1000));
    }

    // Disc tracks are never prepared ahead, so the end of the track before
    // one hands back to the engine's thread, which opens it from the queue.
    void endOfTrackOpensAnUnpreparedHead()
    {
        auto log = std::make_shared<SourceLog>();
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(log));
        engine.playNow(memTrack(1, QStringLiteral("short"), QStringLiteral("mem:1:4800")));
        engine.enqueue(cdTrack(2));
        QVERIFY(!engine.hasPreparedNext());
        QStringList events;
        QObject receiver;
        connect(&engine, &PlaybackEngine::stateChanged, &receiver, [&](PlaybackEngine::State s) { events << QString::number(s); });
        connect(&engine, &PlaybackEngine::trackFinished, &receiver, [&](const Track&) { events << QStringLiteral("finished"); });
        connect(&engine, &PlaybackEngine::trackStarted, &receiver, [&](const Track& t) { events << t.title; });
        QTRY_VERIFY_WITH_TIMEOUT(events.contains(QLatin1String("disc track")), 10000);
        QCOMPARE(events, (QStringList{"0", "3", "disc track", "1"}));
        QVERIFY(engine.queue().isEmpty());
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
    }

    // A read error while the track plays reaches the listener with the
    // drive's own words, and the track ends as any track ends.
    void engineReportsAReadErrorMidTrack()
    {
        // 10 s in: past what the reader buffers before the track starts.
        drive->addAudioTrack(75 * 12);
        drive->failReadsAt(drive->trackStart(8) + 75 * 10, QStringLiteral("sector unreadable"));
        PlaybackEngine engine;
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        QSignalSpy states(&engine, &PlaybackEngine::stateChanged);
        engine.playNow(cdTrack(8));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 15000);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("sector unreadable"));
        QTRY_COMPARE(engine.state(), PlaybackEngine::Stopped);
        QCOMPARE(states.last().at(0).value<PlaybackEngine::State>(), PlaybackEngine::Stopped);
        QCOMPARE(errors.count(), 1);
    }

    void enginePlaysADisc()
    {
        PlaybackEngine engine;
        QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
        engine.playNow(cdTrack(1));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(started.count(), 1);
        QCOMPARE(started.at(0).at(0).value<Track>().durationMs, qint64(drive->trackSectors(1)) * kFramesPerSector * 1000 / 44100);
        // The next disc track is not opened ahead of time.
        engine.enqueue(cdTrack(2));
        QVERIFY(!engine.hasPreparedNext());
        QTRY_VERIFY(engine.positionMs() > 0);

        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        drive->failOpen(QStringLiteral("drive is busy"));
        engine.playNow(cdTrack(3));
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("could not decode disc track: drive is busy"));
    }

private:
    std::unique_ptr<FakeDrive> drive;
};

QTEST_GUILESS_MAIN(CdAudioSourceTest)
#include "test_cdaudiosource.moc"
