// The engine's own decoders against a plain sequential read: damaged files
// keep the length their header gives or fail, whatever the read size; the
// spans of a whole-track decode join sample for sample on every MPEG version;
// MP3 files joined end to end play whole.

#include "AudioDecoder.h"
#include "AudioFixtures.h"
#include "AudioSource.h"
#include "FileDecoder.h"
#include "FileStreamSource.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <cmath>
#include <vector>

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct PlainRead
{
    bool opened = false;
    qint64 length = 0;  // what the decoder says at open
    std::vector<float> samples;
    QString error;
};

// Every frame a FileDecoder gives, `block` frames per read.
PlainRead plainRead(const QString& path, int rate, qint64 block)
{
    PlainRead result;
    FileDecoder decoder;
    result.opened = decoder.open(path, rate, 2);
    if (!result.opened)
        return result;
    result.length = decoder.lengthFrames();
    std::vector<float> buffer(size_t(block) * 2);
    for (;;) {
        const qint64 n = decoder.read(buffer.data(), block);
        if (n <= 0)
            break;
        result.samples.insert(result.samples.end(), buffer.begin(), buffer.begin() + 2 * n);
    }
    result.error = decoder.errorString();
    return result;
}

// Sign changes of the left channel in frames [from, from + frames): twice
// the frequency of a sine over a second's worth.
int signChanges(const std::vector<float>& samples, qint64 from, qint64 frames)
{
    int changes = 0;
    for (qint64 i = from + 1; i < from + frames && 2 * i < qint64(samples.size()); ++i)
        changes += (samples[size_t(2 * i)] >= 0) != (samples[size_t(2 * i - 2)] >= 0);
    return changes;
}

} // namespace

class DecodeExactnessTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // `seconds` of a sine at `rate` written as WAV and, unless kind is
    // "wav", encoded with `arguments` for ffmpeg.
    void make(const QString& name, double seconds, int rate, int channels, double hz, const QStringList& arguments)
    {
        const QString wav = path(name + ".wav");
        QVERIFY(AudioFixtures::writeWav(wav, AudioFixtures::sine(qint64(seconds * rate), channels, rate, hz, 0.5),
                                        channels, rate));
        if (arguments.isEmpty())
            return;
        QString error;
        QVERIFY2(AudioFixtures::runFfmpeg(wav, arguments, path(name), &error), qPrintable(error));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(AudioFixtures::ffmpegAvailable(), "the ffmpeg command line is needed for the fixtures");
        const QStringList flac{"-c:a", "flac", "-f", "flac"};
        const QStringList lame{"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"};
        // 25 seconds at 8 kHz: 200,000 frames.
        make("long8k", 25, 8000, 2, 523, {});
        make("long8k.flac", 25, 8000, 2, 523, flac);
        make("long.mp3", 25, 44100, 2, 523, lame);
        QVERIFY(AudioFixtures::writeWav(path("silence.wav"), AudioFixtures::silence(25 * 8000, 2), 2, 8000));
        // Every MPEG version at a low bit rate, as speech and podcasts come.
        make("mpeg2-16k.mp3", 60, 16000, 2, 523, {"-c:a", "libmp3lame", "-b:a", "24k", "-f", "mp3"});
        make("mpeg25-8k.mp3", 25, 8000, 2, 523, {"-c:a", "libmp3lame", "-b:a", "16k", "-f", "mp3"});
        make("mpeg2-22k.mp3", 25, 22050, 2, 523, {"-c:a", "libmp3lame", "-b:a", "32k", "-f", "mp3"});
        make("mpeg1-44k.mp3", 25, 44100, 2, 523, lame);
        // Parts to join.
        make("a.mp3", 3, 44100, 2, 440, lame);
        make("b.mp3", 3, 44100, 2, 660, lame);
        make("mono16k.mp3", 4, 16000, 1, 300, {"-c:a", "libmp3lame", "-b:a", "32k", "-f", "mp3"});
        make("stereo48k.mp3", 4, 48000, 2, 500, lame);
        QVERIFY(writeFile(path("joined.mp3"), readFile(path("a.mp3")) + readFile(path("b.mp3"))));
        QVERIFY(writeFile(path("joined-rates.mp3"), readFile(path("mono16k.mp3")) + readFile(path("stereo48k.mp3"))));
    }

    // A damaged stretch is read the same way whatever the read size: the
    // file keeps its length (the stretch silent) or fails, and a whole-track
    // decode gives exactly what the reads give.
    void damagedFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("rate");
        QTest::addColumn<double>("at");     // where the damage starts, as a share of the file
        QTest::addColumn<int>("bytes");     // bytes overwritten; -1: the file ends there
        QTest::addColumn<bool>("keeps");    // keeps its length; else fails
        QTest::newRow("flac, 651 bytes a quarter in") << "long8k.flac" << 8000 << 0.25 << 651 << true;
        QTest::newRow("flac, 651 bytes halfway") << "long8k.flac" << 8000 << 0.5 << 651 << true;
        QTest::newRow("flac, 4 kB a third in") << "long8k.flac" << 8000 << 0.33 << 4096 << true;
        QTest::newRow("flac, 651 bytes, read at 48 kHz") << "long8k.flac" << 48000 << 0.25 << 651 << true;
        QTest::newRow("flac, its last bytes") << "long8k.flac" << 8000 << 0.999 << 100 << false;
        QTest::newRow("flac cut off halfway") << "long8k.flac" << 8000 << 0.5 << -1 << false;
        QTest::newRow("wav, 651 bytes a quarter in") << "long8k.wav" << 8000 << 0.25 << 651 << true;
        QTest::newRow("mp3, 651 bytes a third in") << "long.mp3" << 44100 << 0.33 << 651 << true;
        QTest::newRow("mp3, 2 kB halfway") << "long.mp3" << 44100 << 0.5 << 2048 << true;
        QTest::newRow("mp3 cut off halfway") << "long.mp3" << 44100 << 0.5 << -1 << false;
    }

    void damagedFiles()
    {
        QFETCH(QString, file);
        QFETCH(int, rate);
        QFETCH(double, at);
        QFETCH(int, bytes);
        QFETCH(bool, keeps);
        QByteArray data = readFile(path(file));
        QVERIFY(data.size() > 10000);
        const qsizetype from = qsizetype(double(data.size()) * at);
        if (bytes < 0) {
            data.truncate(from);
        } else {
            for (int i = 0; i < bytes && from + i < data.size(); ++i)
                data[from + i] = char((i * 37 + 11) & 0xff);
        }
        const QString damaged = path("damaged-" + file);
        QVERIFY(writeFile(damaged, data));
        const qint64 intact = plainRead(path(file), rate, 65536).length;
        QVERIFY(intact > 0);

        const PlainRead reference = plainRead(damaged, rate, 8192);
        QVERIFY(reference.opened);
        QCOMPARE(reference.length, intact);
        for (const qint64 block : {qint64(1), qint64(512), qint64(65536)}) {
            const PlainRead read = plainRead(damaged, rate, block);
            QCOMPARE(read.error, reference.error);
            QCOMPARE(read.samples.size(), reference.samples.size());
            QVERIFY2(read.samples == reference.samples, qPrintable(QStringLiteral("read size %1").arg(block)));
        }
        const DecodedAudio whole = decodeWithFileDecoder(damaged, rate, 2);
        if (keeps) {
            QCOMPARE(reference.error, QString());
            QCOMPARE(qint64(reference.samples.size()), 2 * intact);
            QVERIFY2(whole.isUsable(), qPrintable(whole.error));
            QVERIFY(std::equal(reference.samples.begin(), reference.samples.end(), whole.samples.constBegin(),
                               whole.samples.constEnd()));
        } else {
            QCOMPARE(reference.error, QStringLiteral("read failed"));
            QVERIFY(qint64(reference.samples.size()) < 2 * intact);
            QCOMPARE(whole.error, QStringLiteral("read failed"));
            QVERIFY(whole.samples.isEmpty());
        }
    }

    // The spans of a whole-track decode, each from a decoder of its own,
    // join exactly: the result is the plain read, sample for sample.
    void wholeTrackJoinsExactly_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("rate");
        QTest::newRow("mpeg-2, 16 kHz, 24 kbit/s") << "mpeg2-16k.mp3" << 16000;
        QTest::newRow("mpeg-2.5, 8 kHz, 16 kbit/s") << "mpeg25-8k.mp3" << 8000;
        QTest::newRow("mpeg-2, 22.05 kHz, 32 kbit/s") << "mpeg2-22k.mp3" << 22050;
        QTest::newRow("mpeg-1, 44.1 kHz, 128 kbit/s") << "mpeg1-44k.mp3" << 44100;
        QTest::newRow("mpeg-2 at 48 kHz") << "mpeg2-16k.mp3" << 48000;
        QTest::newRow("flac") << "long8k.flac" << 8000;
        // Silence matches whatever decoded it: no joint is taken on its word.
        QTest::newRow("wav of silence") << "silence.wav" << 8000;
    }

    void wholeTrackJoinsExactly()
    {
        QFETCH(QString, file);
        QFETCH(int, rate);
        if (QThread::idealThreadCount() < 2)
            QSKIP("one core: nothing is decoded side by side");
        const PlainRead plain = plainRead(path(file), rate, 4096);
        QVERIFY(plain.opened);
        QCOMPARE(plain.error, QString());
        QCOMPARE(qint64(plain.samples.size()), 2 * plain.length);
        const DecodedAudio whole = decodeWithFileDecoder(path(file), rate, 2);
        QVERIFY2(whole.isUsable(), qPrintable(whole.error));
        QCOMPARE(size_t(whole.samples.size()), plain.samples.size());
        qint64 first = -1;
        float worst = 0;
        for (size_t i = 0; i < plain.samples.size(); ++i) {
            const float off = std::fabs(plain.samples[i] - whole.samples.at(qsizetype(i)));
            if (off > 0 && first < 0)
                first = qint64(i / 2);
            worst = std::max(worst, off);
        }
        QVERIFY2(first < 0, qPrintable(QStringLiteral("off by up to %1 from frame %2").arg(worst).arg(first)));
    }

    // Two MP3 files joined end to end, as `cat a.mp3 b.mp3` makes: the
    // second plays too, and the length says so.
    void joinedFilesPlayWhole()
    {
        const PlainRead parts = plainRead(path("a.mp3"), 44100, 4096);
        const PlainRead joined = plainRead(path("joined.mp3"), 44100, 4096);
        QVERIFY(joined.opened);
        QCOMPARE(joined.error, QString());
        QCOMPARE(qint64(joined.samples.size()), 2 * joined.length);
        QVERIFY2(joined.length > 2 * parts.length - 4410, qPrintable(QString::number(joined.length)));
        QVERIFY2(joined.length < 2 * parts.length + 4410, qPrintable(QString::number(joined.length)));
        // The second half is the second file's tone.
        const int changes = signChanges(joined.samples, joined.length - 30000, 22050);
        QVERIFY2(std::abs(changes - 660) < 20, qPrintable(QString::number(changes)));
        FileStreamSource source(path("joined.mp3"), 44100);
        QVERIFY(source.isValid());
        QCOMPARE(source.durationMs(), joined.length * 1000 / 44100);
        const DecodedAudio whole = decodeAudioFile(path("joined.mp3"), 44100, 2);
        QVERIFY2(whole.isUsable(), qPrintable(whole.error));
        QVERIFY(std::equal(joined.samples.begin(), joined.samples.end(), whole.samples.constBegin(),
                           whole.samples.constEnd()));
    }

    // Joined files of different rates cannot be read at one rate by the
    // file decoder: FFmpeg, which follows the change, plays all of it, and
    // the length it reports is the length that plays.
    void joinedFilesOfTwoRatesPlayWhole()
    {
        FileDecoder decoder;
        QVERIFY(!decoder.open(path("joined-rates.mp3"), 48000, 2));
        const std::shared_ptr<AudioSource> source = createAudioSource(path("joined-rates.mp3"), 48000);
        QVERIFY2(source->isValid(), qPrintable(source->errorString()));
        QVERIFY2(std::llabs(source->durationMs() - 8000) < 200, qPrintable(QString::number(source->durationMs())));
        std::vector<float> block(2 * 4096);
        qint64 frames = 0;
        for (qint64 got; (got = source->readFrames(block.data(), 4096)) > 0;)
            frames += got;
        QCOMPARE(frames * 1000 / 48000, source->durationMs());
    }
};

QTEST_GUILESS_MAIN(DecodeExactnessTest)
#include "test_decodeexactness.moc"
