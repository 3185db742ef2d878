// The sources the engine plays from: files streamed through the file
// decoder, whole tracks in memory, and the factory that picks between them.

#include "AudioFixtures.h"
#include "AudioDecoder.h"
#include "DecodedSource.h"
#include "FileStreamSource.h"

#include <QTemporaryDir>
#include <QtTest>

#include <limits>

#include <vector>

namespace {

// Builds interleaved test samples whose exact values can be compared. The counter runs over
// samples, not frames, so stereo starts -1/1024, 2/1024, -3/1024, 4/1024: left is always negative
// and right always positive, which exposes swapped channels. Dividing by 1024 is exact in float,
// no sample is zero and none exceeds 1000/1024 in size. The pattern repeats every 1000 samples.
QList<float> ramp(qint64 frames, int channels)
{
    QList<float> samples;
    for (qint64 i = 0; i < frames * channels; ++i)
        samples.append(float(i % 1000 + 1) / 1024.0f * ((i & 1) ? 1.0f : -1.0f));
    return samples;
}

// Drains a source from its current position to its end, so calling it after a seek returns just
// the remainder. The source must deliver two channels, since the buffer holds two floats per
// requested frame. A short read is kept and reading goes on; a count of zero or less ends the
// loop.
std::vector<float> readAll(AudioSource& source, qint64 block = 1000)
{
    std::vector<float> result;
    std::vector<float> buffer(size_t(block) * 2);
    for (;;) {
        const qint64 got = source.readFrames(buffer.data(), block);
        if (got <= 0)
            break;
        result.insert(result.end(), buffer.begin(), buffer.begin() + got * 2);
    }
    return result;
}

// Wraps samples as a finished decode without running a decoder. The error field is left untouched,
// so a test that wants a failed decode sets it on the returned object before building a source
// from it.
std::shared_ptr<DecodedAudio> decoded(const QList<float>& samples, int channels, int rate = 48000)
{
    auto audio = std::make_shared<DecodedAudio>();
    audio->samples = samples;
    audio->channels = channels;
    audio->sampleRate = rate;
    return audio;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the test of
// the same name, which then runs once per row and reads its values with QFETCH.
class AudioSourcesTest : public QObject
{
    Q_OBJECT

private slots:
    void fileStreamPlaysAndSeeksExactly()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ramp.wav"));
        const QList<float> samples = ramp(30000, 2);
        // Float32 stores the ramp without rounding to integers, which the sample-for-sample
        // comparisons below depend on.
        QVERIFY(AudioFixtures::writeWav(path, samples, 2, 48000, AudioFixtures::WavFormat::Float32));

        FileStreamSource source(path, 48000);
        QVERIFY(source.isValid());
        QCOMPARE(source.errorString(), QString());
        // 30000 frames at 48000 per second last 625 ms.
        QCOMPARE(source.durationMs(), qint64(625));
        // 777 does not divide 30000, so the last block is a partial one of 474 frames and must not
        // be lost or padded.
        const std::vector<float> all = readAll(source, 777);
        QCOMPARE(all, std::vector<float>(samples.cbegin(), samples.cend()));
        QCOMPARE(source.positionMs(), qint64(625));

        source.seekMs(250);  // frame 12000
        QCOMPARE(source.positionMs(), qint64(250));
        const std::vector<float> rest = readAll(source);
        // Frame 12000 starts at sample 24000, because each frame holds two samples.
        QCOMPARE(rest, std::vector<float>(samples.cbegin() + 24000, samples.cend()));

        source.seekMs(-40);
        QCOMPARE(source.positionMs(), qint64(0));
        source.seekMs(99999);
        QCOMPARE(source.positionMs(), qint64(625));
        // Absurd positions (a typed number, say) land on the ends.
        source.seekMs(std::numeric_limits<qint64>::min());
        QCOMPARE(source.positionMs(), qint64(0));
        source.seekMs(std::numeric_limits<qint64>::max());
        QCOMPARE(source.positionMs(), qint64(625));
        float frame[2];
        // The last seek left the source at its end, where a read reports zero frames.
        QCOMPARE(source.readFrames(frame, 1), qint64(0));
    }

    void fileStreamRefuses_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        // The scheme has to be recognised whatever its case; otherwise this row would get the
        // message for a local file that cannot be opened.
        QTest::newRow("https in capitals") << "HTTPS://example.invalid/a.mp3" << "remote file needs ffmpeg";
        QTest::newRow("http") << "http://127.0.0.1:1/a.flac" << "remote file needs ffmpeg";
        QTest::newRow("missing file") << "/nonexistent/a.wav" << "could not open file";
        // This source file serves as a file that exists but holds no audio.
        QTest::newRow("not audio") << QFINDTESTDATA("test_audiosources.cpp") << "could not open file";
    }

    void fileStreamRefuses()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        // A failed open still leaves a usable object: it carries the error, reads zero frames and
        // reports zero length.
        FileStreamSource source(path, 48000);
        QVERIFY(!source.isValid());
        QCOMPARE(source.errorString(), error);
        float frame[2];
        QCOMPARE(source.readFrames(frame, 1), qint64(0));
        QCOMPARE(source.durationMs(), qint64(0));
    }

    void factoryFallsBackToTheWholeTrackDecoder()
    {
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("a.wav"));
        QVERIFY(AudioFixtures::writeWav(wav, ramp(4800, 2), 2, 48000));
        auto streamed = createAudioSource(wav, 48000);
        // The cast reveals which class the factory chose, as the returned interface alone does not
        // show it.
        QVERIFY(dynamic_cast<FileStreamSource*>(streamed.get()));
        QVERIFY(streamed->isValid());

        // Nothing can read it: the decoder's own error comes back.
        auto missing = createAudioSource(dir.filePath(QStringLiteral("missing.flac")), 48000);
        // The factory returns an object even when nothing can be opened, so callers learn of the
        // failure from isValid() and errorString().
        QVERIFY(dynamic_cast<DecodedSource*>(missing.get()));
        QVERIFY(!missing->isValid());
        QVERIFY(!missing->errorString().isEmpty());
    }

    void factoryDecodesWhatTheStreamCannot()
    {
        if (!AudioFixtures::ffmpegAvailable())
            QSKIP("ffmpeg is not installed");
        QTemporaryDir dir;
        QString error;
        const QString ogg = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("a"), QStringLiteral("ogg"), 0.5, 44100, 2, &error);
        QVERIFY2(!ogg.isEmpty(), qPrintable(error));
        auto source = createAudioSource(ogg, 48000);
        QVERIFY(dynamic_cast<DecodedSource*>(source.get()));
        QVERIFY2(source->isValid(), qPrintable(source->errorString()));
        // The length is only compared to within 30 ms of the half second requested, because the
        // track has been through a lossy-style container and a decoder rather than copied sample
        // for sample.
        QVERIFY(qAbs(source->durationMs() - 500) <= 30);
    }

    void decodedSourceChannels_data()
    {
        QTest::addColumn<int>("channels");
        QTest::newRow("mono") << 1;
        QTest::newRow("stereo") << 2;
        QTest::newRow("six") << 6;
    }

    // Stereo plays as it is; any other count puts its first channel on both
    // sides.
    void decodedSourceChannels()
    {
        QFETCH(int, channels);
        const QList<float> samples = ramp(100, channels);
        DecodedSource source(decoded(samples, channels));
        QVERIFY(source.isValid());
        // Blocks of 33 split the 100 frames into three full reads and one of a single frame. The
        // output is always stereo, hence 200 samples whatever the input count.
        const std::vector<float> out = readAll(source, 33);
        QCOMPARE(out.size(), size_t(200));
        for (int i = 0; i < 100; ++i) {
            const float left = samples[i * channels];
            // With six channels, frame 2 starts at sample 12 and that value is expected on both
            // sides; samples 13 to 17 are dropped.
            const float right = channels == 2 ? samples[i * 2 + 1] : left;
            QCOMPARE(out[size_t(2 * i)], left);
            QCOMPARE(out[size_t(2 * i + 1)], right);
        }
    }

    void decodedSourceSeeksAndTimes()
    {
        DecodedSource source(decoded(ramp(48000, 2), 2));
        QCOMPARE(source.durationMs(), qint64(1000));
        source.seekMs(500);
        QCOMPARE(source.positionMs(), qint64(500));
        source.seekMs(5000);
        QCOMPARE(source.positionMs(), qint64(1000));
        source.seekMs(std::numeric_limits<qint64>::min());
        QCOMPARE(source.positionMs(), qint64(0));
        source.seekMs(std::numeric_limits<qint64>::max());
        QCOMPARE(source.positionMs(), qint64(1000));
        float frame[2];
        QCOMPARE(source.readFrames(frame, 1), qint64(0));
    }

    // Audio held at its own rate plays at the output's exactly as the file
    // decoder streams the same samples from a file: every frame, the length
    // and the frames after a seek, bit for bit.
    void decodedSourceConvertsAsAStreamedFileDoes_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("fileRate");
        QTest::addColumn<int>("outputRate");
        QTest::newRow("44.1 kHz stereo at 48 kHz") << 2 << 44100 << 48000;
        QTest::newRow("44.1 kHz mono at 48 kHz") << 1 << 44100 << 48000;
        QTest::newRow("48 kHz stereo at 192 kHz") << 2 << 48000 << 192000;
        QTest::newRow("96 kHz stereo at 44.1 kHz") << 2 << 96000 << 44100;
        QTest::newRow("1 kHz stereo at 48 kHz") << 2 << 1000 << 48000;
    }

    void decodedSourceConvertsAsAStreamedFileDoes()
    {
        QFETCH(int, channels);
        QFETCH(int, fileRate);
        QFETCH(int, outputRate);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ramp.wav"));
        // Seven tenths of a second is a whole number of frames at every rate in the table: 44100
        // gives 30870 frames, and 48000 gives 33600. Multiplying before dividing keeps the integer
        // arithmetic exact.
        const QList<float> samples = AudioFixtures::sine(qint64(fileRate) * 7 / 10, channels, fileRate, 97.0);
        QVERIFY(AudioFixtures::writeWav(path, samples, channels, fileRate, AudioFixtures::WavFormat::Float32));

        FileStreamSource streamed(path, outputRate);
        DecodedSource held(decoded(samples, channels, fileRate), outputRate);
        QVERIFY(streamed.isValid());
        QVERIFY2(held.isValid(), qPrintable(held.errorString()));
        QCOMPARE(held.durationMs(), streamed.durationMs());
        QCOMPARE(held.durationMs(), qint64(700));
        const std::vector<float> all = readAll(held, 777);
        QCOMPARE(all.size(), size_t(qint64(outputRate) * 7 / 10 * 2));
        // The two sources are read in different block sizes, so the converted samples must not
        // depend on how reads are divided.
        QVERIFY(all == readAll(streamed, 1000));
        QCOMPARE(held.positionMs(), qint64(700));

        // Both sources have just been drained, so the first seek also has to bring them back from
        // the end. The others go back to the start and to the last millisecond.
        for (const qint64 ms : {qint64(333), qint64(0), qint64(699)}) {
            held.seekMs(ms);
            streamed.seekMs(ms);
            // The positions are compared with each other, not with ms: 333 ms at 44100 is 14685.3
            // frames, so a seek cannot always land on the exact millisecond.
            QCOMPARE(held.positionMs(), streamed.positionMs());
            QVERIFY(readAll(held, 500) == readAll(streamed, 300));
        }
    }

    void decodedSourceErrors()
    {
        // A null decode is accepted and reported with a general message, while a decode that
        // carries its own error passes that text on.
        DecodedSource none(nullptr);
        QVERIFY(!none.isValid());
        QCOMPARE(none.errorString(), QStringLiteral("decode failed"));

        auto failed = decoded({}, 2);
        failed->error = QStringLiteral("no audio stream");
        DecodedSource broken(failed);
        QVERIFY(!broken.isValid());
        QCOMPARE(broken.errorString(), QStringLiteral("no audio stream"));
        float frame[2];
        QCOMPARE(broken.readFrames(frame, 1), qint64(0));
        QCOMPARE(broken.durationMs(), qint64(0));

        // No samples and no error still counts as invalid, so an empty track is not mistaken for a
        // playable one.
        DecodedSource empty(decoded({}, 2));
        QVERIFY(!empty.isValid());
    }
};

// Runs the tests under a QCoreApplication, without a display. The moc file is included after it
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(AudioSourcesTest)
#include "test_audiosources.moc"
