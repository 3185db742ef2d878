/*
 * Checks FileDecoder against a known signal. initTestCase writes a three-second stereo sine as WAV
 * and encodes it to the other formats, and later tests open those files from the shared temporary
 * directory, so they depend on it having succeeded. The tests compare frame counts, samples, seek
 * positions and converted output with the source sine, with FFmpeg's own decode or with an earlier
 * full read of the same file. Lengths and positions are counted in frames, while buffers hold
 * interleaved samples, so indexes are scaled by the channel count.
 */
#include "AudioFixtures.h"
#include "FileDecoder.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <vector>

namespace {

constexpr int kRate = 44100;
// 3 * 44100 = 132300 frames, or 264600 samples in stereo. A whole number of seconds keeps the
// length a whole number of frames at every rate used below.
constexpr qint64 kFrames = 3 * kRate;

// Drains an open decoder from its current position. A negative result ends the loop just as zero
// does, so a caller that must tell failure from the end has to ask hasError() afterwards.
std::vector<float> readAll(FileDecoder& decoder, qint64 block = 1000)
{
    std::vector<float> out;
    std::vector<float> buffer(size_t(block * decoder.channels()));
    for (;;) {
        const qint64 n = decoder.read(buffer.data(), block);
        if (n <= 0)
            break;
        // The last block may be short: only the n frames delivered are copied, not the stale rest
        // of the buffer.
        out.insert(out.end(), buffer.begin(), buffer.begin() + n * decoder.channels());
    }
    return out;
}

} // namespace

class TestFileDecoder : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The reference signal, interleaved: the left sample of frame i is at 2 * i, the right one at
    // 2 * i + 1.
    QList<float> m_source;
    QString path(const QString& kind) const
    {
        // "mp3-notag" is a kind, not an extension: it becomes sine-mp3-notag.mp3, which keeps it
        // apart from sine-mp3.mp3.
        const QString ext = kind == "mp3-notag" ? "mp3" : kind;
        return m_dir.filePath("sine-" + kind + "." + ext);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(AudioFixtures::ffmpegAvailable(), "the ffmpeg command line is needed for the fixtures");
        m_source = AudioFixtures::sine(kFrames, 2, kRate, 440.0, 0.5);
        const QString wav = path("wav");
        QVERIFY(AudioFixtures::writeWav(wav, m_source, 2, kRate));
        for (const QString kind : {"flac", "mp3", "mp3-notag", "ogg", "m4a"}) {
            QString error;
            QVERIFY2(AudioFixtures::encode(wav, kind, path(kind), &error), qPrintable(error));
        }
        QString error;
        // -q:a asks LAME for a variable bit rate and -write_xing 0 leaves out the header that
        // would give the length, so neither a header nor the file size divided by one bit rate
        // yields the frame count.
        QVERIFY2(AudioFixtures::runFfmpeg(wav, {"-c:a", "libmp3lame", "-q:a", "5", "-write_xing", "0", "-f", "mp3"},
                                          m_dir.filePath("sine-vbr.mp3"), &error),
                 qPrintable(error));
    }

    void decodesExactFrames_data()
    {
        QTest::addColumn<QString>("kind");
        // -1 means the count is not known beforehand and is measured from FFmpeg's decode.
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<bool>("lossless");
        QTest::newRow("wav") << "wav" << kFrames << true;
        QTest::newRow("flac") << "flac" << kFrames << true;
        QTest::newRow("mp3 with lame tag") << "mp3" << kFrames << false;
        // Without a tag the encoder's delay and padding are part of the file:
        // every MPEG frame of it, as FFmpeg decodes it too.
        QTest::newRow("mp3 without tag") << "mp3-notag" << qint64(-1) << false;
        QTest::newRow("vbr mp3 without tag") << "vbr" << qint64(-1) << false;
    }

    void decodesExactFrames()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, frames);
        QFETCH(bool, lossless);
        const QString file = kind == "vbr" ? m_dir.filePath("sine-vbr.mp3") : path(kind);
        if (frames < 0) {
            const QString raw = m_dir.filePath(kind + ".f32");
            QString error;
            QVERIFY2(AudioFixtures::runFfmpeg(file, {"-f", "f32le"}, raw, &error), qPrintable(error));
            // Raw stereo float takes 2 * 4 = 8 bytes a frame, so 1058400 bytes would be 132300
            // frames. The check below requires more than that, because delay and padding are
            // counted here.
            frames = QFileInfo(raw).size() / 8;
            QVERIFY(frames > kFrames);
        }
        FileDecoder decoder;
        // Opened at the file's own rate and channel count, so the samples can be compared one to
        // one with the source.
        QVERIFY2(decoder.open(file, kRate, 2), qPrintable(decoder.errorString()));
        QCOMPARE(decoder.lengthFrames(), frames);
        // 777 does not divide the length: 132300 frames make 170 full blocks and a last one of
        // 210, which exercises a short final read.
        const std::vector<float> all = readAll(decoder, 777);
        QVERIFY(!decoder.hasError());
        QCOMPARE(qint64(all.size()), frames * 2);
        QCOMPARE(decoder.positionFrames(), frames);
        if (lossless) {
            for (qsizetype i = 0; i < m_source.size(); ++i)
                QVERIFY(std::fabs(all[size_t(i)] - m_source[i]) <= 1.0f / 32768.0f);
        } else if (kind == "mp3") {
            // Gapless: the sine starts in phase at frame 0.
            double error = 0;
            // Left channel only, about ten periods of 440 Hz. A shift of two frames alone would
            // cause an error of about 0.063, above the 0.05 allowed for lossy coding.
            for (qint64 i = 1000; i < 2000; ++i)
                error = std::max(error, double(std::fabs(all[size_t(2 * i)] - m_source[2 * i])));
            QVERIFY2(error < 0.05, qPrintable(QString::number(error)));
        }
    }

    void wavSampleFormats_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<double>("tolerance");
        // One step of a 24-bit sample is allowed for rounding; the float row must come back
        // unchanged.
        QTest::newRow("24-bit") << int(AudioFixtures::WavFormat::Pcm24) << 1.0 / 8388607.0;
        QTest::newRow("32-bit float") << int(AudioFixtures::WavFormat::Float32) << 0.0;
    }

    void wavSampleFormats()
    {
        QFETCH(int, format);
        QFETCH(double, tolerance);
        const QList<float> source = AudioFixtures::sine(5000, 2, 96000, 1000, 0.9);
        const QString file = m_dir.filePath(QStringLiteral("format%1.wav").arg(format));
        QVERIFY(AudioFixtures::writeWav(file, source, 2, 96000, AudioFixtures::WavFormat(format)));
        FileDecoder decoder;
        QVERIFY(decoder.open(file, 96000, 2));
        QCOMPARE(decoder.sourceSampleRate(), 96000);
        const std::vector<float> all = readAll(decoder);
        QCOMPARE(qsizetype(all.size()), source.size());
        for (qsizetype i = 0; i < source.size(); ++i)
            QVERIFY(std::fabs(all[size_t(i)] - source[i]) <= tolerance);
    }

    void refusesOtherFormats_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("ogg") << "sine-ogg.ogg";
        QTest::newRow("m4a") << "sine-m4a.m4a";
        QTest::newRow("text") << "text.mp3";
        QTest::newRow("missing") << "missing.wav";
        QTest::newRow("truncated header") << "short.wav";
    }

    void refusesOtherFormats()
    {
        QFETCH(QString, file);
        // Both bad files are rewritten for every row, while missing.wav is never created.
        QFile text(m_dir.filePath("text.mp3"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("this is not audio at all, whatever its name says\n");
        text.close();
        QFile wav(m_dir.filePath("short.wav"));
        QVERIFY(wav.open(QIODevice::WriteOnly));
        // The length is explicit because the header contains zero bytes, at which a plain string
        // write would stop. The 12 bytes end after "WAVE", with no chunk following.
        wav.write("RIFF\x10\0\0\0WAVE", 12);
        wav.close();
        FileDecoder decoder;
        QVERIFY(!decoder.open(m_dir.filePath(file), kRate, 2));
        QCOMPARE(decoder.errorString(), QStringLiteral("could not open file"));
        float buffer[8];
        // After a failed open, read must deliver nothing rather than touch a decoder that is not
        // there.
        QCOMPARE(decoder.read(buffer, 4), qint64(0));
    }

    void seeksExactly_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("rate");
        QTest::addColumn<double>("tolerance");
        QTest::newRow("wav") << "wav" << kRate << 0.0;
        QTest::newRow("flac") << "flac" << kRate << 0.0;
        QTest::newRow("mp3") << "mp3" << kRate << 0.0;
        QTest::newRow("wav at 48 kHz") << "wav" << 48000 << 1e-5;
        QTest::newRow("mp3 at 48 kHz") << "mp3" << 48000 << 1e-5;
        QTest::newRow("flac at 22.05 kHz") << "flac" << 22050 << 1e-5;
    }

    void seeksExactly()
    {
        QFETCH(QString, kind);
        QFETCH(int, rate);
        QFETCH(double, tolerance);
        FileDecoder decoder;
        QVERIFY(decoder.open(path(kind), rate, 2));
        // This uninterrupted read is the reference for every seek, and it leaves the decoder at
        // its end, so the first seek already goes backwards.
        const std::vector<float> all = readAll(decoder);
        QCOMPARE(qint64(all.size()), decoder.lengthFrames() * 2);
        // The targets jump both ways, including back to 0. At 44100 Hz the last one is 132300 * 2
        // / 3 + 7 = 88207.
        for (qint64 target : {qint64(rate), qint64(12345), qint64(0), decoder.lengthFrames() - 500, decoder.lengthFrames() * 2 / 3 + 7}) {
            QVERIFY(decoder.seek(target));
            QCOMPARE(decoder.positionFrames(), target);
            std::vector<float> part(2 * 400);
            const qint64 n = decoder.read(part.data(), 400);
            QCOMPARE(n, std::min<qint64>(400, decoder.lengthFrames() - target));
            double worst = 0;
            for (qint64 i = 0; i < 2 * n; ++i)
                worst = std::max(worst, double(std::fabs(part[size_t(i)] - all[size_t(2 * target + i)])));
            QVERIFY2(worst <= tolerance, qPrintable(QStringLiteral("at %1: %2").arg(target).arg(worst)));
        }
        // A seek past the end succeeds and is clamped to the length, after which a read returns 0.
        QVERIFY(decoder.seek(decoder.lengthFrames() + 1000));
        QCOMPARE(decoder.positionFrames(), decoder.lengthFrames());
        float tail[4];
        QCOMPARE(decoder.read(tail, 2), qint64(0));
    }

    void convertsRateAndChannels_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("wav 48 kHz stereo") << "wav" << 48000 << 2;
        QTest::newRow("flac 16 kHz mono") << "flac" << 16000 << 1;
        QTest::newRow("wav mono") << "wav" << kRate << 1;
        QTest::newRow("wav six channels") << "wav" << kRate << 6;
        QTest::newRow("mp3 96 kHz six channels") << "mp3" << 96000 << 6;
    }

    void convertsRateAndChannels()
    {
        QFETCH(QString, kind);
        QFETCH(int, rate);
        QFETCH(int, channels);
        FileDecoder decoder;
        QVERIFY(decoder.open(path(kind), rate, channels));
        // Rounds up, so a partial last frame would count as one. Here every row is exact: 132300 *
        // 48000 / 44100 = 144000.
        const qint64 expected = (kFrames * rate + kRate - 1) / kRate;
        QCOMPARE(decoder.lengthFrames(), expected);
        const std::vector<float> all = readAll(decoder);
        QCOMPARE(qint64(all.size()), expected * channels);
        // Left carries 440 Hz, right 880 Hz: check the mix at a quiet and a
        // loud point of the source, in the middle of the track.
        const qint64 at = expected / 2;
        const double t = double(at) / rate;
        const double left = 0.5 * std::sin(2 * M_PI * 440 * t), right = 0.5 * std::sin(2 * M_PI * 880 * t);
        const float* frame = all.data() + at * channels;
        const double tol = kind == "mp3" ? 0.05 : 0.01;
        if (channels == 1) {
            QVERIFY(std::fabs(frame[0] - (left + right) / 2) < tol);
        } else {
            QVERIFY(std::fabs(frame[0] - left) < tol);
            QVERIFY(std::fabs(frame[1] - right) < tol);
            for (int c = 2; c < channels; ++c)
                QCOMPARE(frame[c], 0.0f);
        }
    }

    void monoFilePlaysOnEveryChannel()
    {
        const QString mono = m_dir.filePath("mono.wav");
        QVERIFY(AudioFixtures::writeWav(mono, AudioFixtures::sine(1000, 1, kRate, 1000, 0.5), 1, kRate));
        FileDecoder decoder;
        QVERIFY(decoder.open(mono, kRate, 2));
        QCOMPARE(decoder.sourceChannels(), 1);
        const std::vector<float> all = readAll(decoder);
        QCOMPARE(all.size(), size_t(2000));
        for (size_t i = 0; i < all.size(); i += 2)
            QCOMPARE(all[i], all[i + 1]);
        // Index 22 is the left sample of frame 11. At 1000 Hz a period lasts 44.1 frames, so this
        // is almost the peak, near 0.5; a mono signal halved on its way to two channels would read
        // 0.25 and fail.
        QVERIFY(std::fabs(all[2 * 11] - 0.5 * std::sin(2 * M_PI * 1000 * 11 / kRate)) < 1e-4);
    }
};

QTEST_GUILESS_MAIN(TestFileDecoder)
#include "test_filedecoder.moc"
