/*
 * Decodes small generated audio files by each road (the file decoder, FFmpeg, the CD reader, HTTP
 * from a loopback server) and compares samples, lengths, error texts and memory use with what the
 * fixtures must give. initTestCase() fills one temporary directory with a three-second sine in
 * several formats and with damaged variants, and the tests look files up there through path().
 * Lossless results are compared sample for sample, often one road against another; lossy ones
 * within a small tolerance. Limits, memory rule and catalogue origin are global to the process, so
 * a test that changes them holds a RemoteSettingsGuard first.
 */
#include "AudioDecoder.h"
#include "AudioFixtures.h"
#include "FileDecoder.h"
#include "FileStreamSource.h"
#include "LoopbackHttpServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kRate = 44100;
// 132300 frames. Several expectations below rest on this length, among them the one-megabyte
// memory limit, which has to be slightly too small for it.
constexpr qint64 kFrames = 3 * kRate;

// On Linux ru_maxrss is in kilobytes and is the highest mark of the process's whole life. It never
// falls, so a difference of two calls shows only growth beyond every earlier peak.
long peakResidentKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A file that can't be opened gives an empty array, the same as an empty file.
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

// A FLAC file with the total sample count of its STREAMINFO replaced (0: not
// known). The count is the low 36 bits of the 8 bytes at offset 18.
QByteArray withFlacTotal(QByteArray flac, quint64 total)
{
    // Offset 18 is the 4-byte marker, the 4-byte block header and 10 bytes of STREAMINFO. The
    // array must hold at least 26 bytes.
    const quint64 fields = qFromBigEndian<quint64>(flac.constData() + 18);
    // The mask clears the low 36 bits and keeps the upper 28, which hold the rate, channel count
    // and sample size. total is simply or-ed in, so it must fit in 36 bits.
    qToBigEndian<quint64>((fields & ~((quint64(1) << 36) - 1)) | total, flac.data() + 18);
    return flac;
}

// key must include the colon. A line such as "VmRSS:   1234 kB" loses its key and leading blanks,
// is split at the space and gives 1234. -1 stands for an unreadable file or an absent key.
long statusKb(const char* key)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// How far the process's resident memory peaked above where it stood while
// `work` ran, in kB. The kernel's peak mark is reset first, so that each
// case is measured on its own.
long peakGrowthKb(const std::function<void()>& work)
{
    QFile clear("/proc/self/clear_refs");
    // Writing "5" asks the kernel to reset the peak resident size. Where that isn't allowed, both
    // readings come from peakResidentKb(), so the difference still compares like with like but
    // misses growth below an older peak.
    const bool reset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    // The byte may sit in QFile's buffer until the file is closed, so this has to come before the
    // starting value is read and the work begins.
    clear.close();
    const long before = reset ? statusKb("VmRSS:") : peakResidentKb();
    work();
    return (reset ? statusKb("VmHWM:") : peakResidentKb()) - before;
}

// The reference for the seek and whole-track tests: one decoder read from start to end in blocks
// of 1000 frames. A failed open gives an empty vector, and a read error ends the loop just as the
// end of the file does, so callers must check that the result is long enough.
std::vector<float> plainRead(const QString& path, int rate)
{
    std::vector<float> out;
    FileDecoder decoder;
    if (!decoder.open(path, rate, 2))
        return out;
    std::vector<float> block(2 * 1000);
    for (;;) {
        const qint64 n = decoder.read(block.data(), 1000);
        if (n <= 0)
            break;
        // read() counts frames while the block holds interleaved stereo, hence 2 * n samples. The
        // last block is usually short, and its stale tail must not be copied.
        out.insert(out.end(), block.begin(), block.begin() + 2 * n);
    }
    return out;
}

// Restores the remote limits, the memory rule and the origin a test changed.
struct RemoteSettingsGuard
{
    // The members take the current settings as the guard is constructed, so it must be declared
    // before the first setter is called. The destructor also runs when a failed check returns
    // early, which keeps one test's limits out of the next.
    RemoteDecodeLimits limits = remoteDecodeLimits();
    DecodedMemoryRule memory = decodedMemoryRule();
    QString origin = remoteCatalogueOrigin();
    ~RemoteSettingsGuard()
    {
        setRemoteDecodeLimits(limits);
        setDecodedMemoryRule(memory);
        setRemoteCatalogueOrigin(origin);
    }
};

// 64-bit on purpose: products such as 16 * kGiB would overflow an int.
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kGiB = 1024 * kMiB;

} // namespace

class TestAudioDecoder : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QList<float> m_source;
    // A name with a dot is taken as it is, anything else as a format of the common sine: "flac"
    // gives sine.flac, "nolength.flac" stays itself.
    QString path(const QString& kind) const
    {
        return m_dir.filePath(kind.contains('.') ? kind : "sine." + kind);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(AudioFixtures::ffmpegAvailable(), "the ffmpeg command line is needed for the fixtures");
        // The left channel is at 440 Hz and the right at 880 Hz; channelCounts() relies on the two
        // being different.
        m_source = AudioFixtures::sine(kFrames, 2, kRate, 440.0, 0.5);
        QVERIFY(AudioFixtures::writeWav(path("wav"), m_source, 2, kRate));
        // All formats are encoded from the one WAV, so every road can be measured against the same
        // signal.
        for (const QString kind : {"flac", "mp3", "ogg", "m4a"}) {
            QString error;
            QVERIFY2(AudioFixtures::encode(path("wav"), kind, path(kind), &error), qPrintable(error));
        }
        QFile garbage(m_dir.filePath("garbage.bin"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(5000, 'x'));
        // Has to come last: it cuts up and patches the FLAC, WAV and MP3 files made above.
        makeHostileFiles();
    }

    // Called from initTestCase(), but as a private slot it is also run by Qt Test as a test of its
    // own, writing the same files again. It must therefore stay repeatable.
    void makeHostileFiles()
    {
        using AudioFixtures::sine;
        QString error;
        // Writes one second of sine (rate frames at that rate) as WAV and encodes it next to it.
        // The kind "mp3-notag" is passed on to the encoder, but the file is named .mp3. A failed
        // encode leaves its text in the shared error.
        auto encodeSine = [&](const QString& name, const QString& kind, int rate, int channels) {
            const QString wav = m_dir.filePath(name + ".wav");
            const QString out = m_dir.filePath(name + "." + (kind == "mp3-notag" ? QString("mp3") : kind));
            return AudioFixtures::writeWav(wav, sine(rate, channels, rate, 330.0, 0.4), channels, rate)
                && AudioFixtures::encode(wav, kind, out, &error);
        };
        // Two Ogg streams one after the other, as `cat a.ogg b.ogg` makes:
        // stereo at 44.1 kHz, then mono at 22.05 kHz.
        QVERIFY2(encodeSine("part-a", "ogg", 44100, 2) && encodeSine("part-b", "ogg", 22050, 1), qPrintable(error));
        // One second of each, so a decoder that goes on past the first stream gives two seconds
        // and one that stops there gives one. hostileFiles() tells them apart by length.
        QVERIFY(writeFile(path("chained.ogg"), readFile(path("part-a.ogg")) + readFile(path("part-b.ogg"))));
        // MPEG frames that go from stereo to mono halfway.
        QVERIFY2(encodeSine("part-c", "mp3-notag", 44100, 2) && encodeSine("part-d", "mp3-notag", 44100, 1),
                 qPrintable(error));
        QVERIFY(writeFile(path("channels.mp3"), readFile(path("part-c.mp3")) + readFile(path("part-d.mp3"))));
        // Headers claiming absurd rates: 4 KB at 1 Hz, 60 bytes at 688 MHz,
        // and a WAV named .mp3 at 707 MHz, which FFmpeg finds by content.
        QVERIFY(AudioFixtures::writeWav(path("rate1.wav"), sine(2000, 1, 8000), 1, 1));
        // Eight mono 16-bit frames are 16 bytes, 60 with the header. The 1 Hz file above is the
        // opposite danger: its 2000 frames claim 2000 seconds, which at 48 kHz stereo float would
        // be 96 million frames or 768 MB.
        QVERIFY(AudioFixtures::writeWav(path("rate688m.wav"), sine(8, 1, 8000), 1, 688000000));
        QVERIFY(AudioFixtures::writeWav(path("rate707m.mp3"), sine(167, 1, 8000), 1, 707000000));
        // In FLAC a total of 0 means that the length isn't known; the audio itself is untouched.
        QVERIFY(writeFile(path("nolength.flac"), withFlacTotal(readFile(path("flac")), 0)));
        for (const QString kind : {"flac", "wav", "mp3"}) {
            const QByteArray whole = readFile(path(kind));
            // The first half keeps the header, so the file still claims the length of the whole.
            QVERIFY(writeFile(path("truncated." + kind), whole.left(whole.size() / 2)));
        }
        QVERIFY(writeFile(path("empty.wav"), QByteArray()));
    }

    // WAV, FLAC and MP3 come from the file decoder with their exact length;
    // everything else from FFmpeg.
    void localFiles_data()
    {
        // The last column says whether decodeAudioFile() must give the file decoder's own result.
        // Some rows ask for 48 kHz, so resampling is covered on both roads.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("fileDecoder");
        QTest::newRow("wav") << "wav" << kRate << true;
        QTest::newRow("flac at 48 kHz") << "flac" << 48000 << true;
        QTest::newRow("mp3") << "mp3" << kRate << true;
        QTest::newRow("ogg") << "ogg" << kRate << false;
        QTest::newRow("m4a at 48 kHz") << "m4a" << 48000 << false;
    }

    void localFiles()
    {
        QFETCH(QString, kind);
        QFETCH(int, rate);
        QFETCH(bool, fileDecoder);
        const DecodedAudio audio = decodeAudioFile(path(kind), rate, 2);
        QVERIFY2(audio.isUsable(), qPrintable(audio.error));
        QCOMPARE(audio.sampleRate, rate);
        QCOMPARE(audio.channels, 2);
        // At 48 kHz 132300 * 48000 / 44100 is exactly 144000 frames.
        const qint64 expected = kFrames * rate / kRate;
        const DecodedAudio direct = decodeWithFileDecoder(path(kind), rate, 2);
        if (fileDecoder) {
            QCOMPARE(audio.frameCount(), expected);
            QVERIFY(audio.samples == direct.samples);
        } else {
            // The file decoder has to refuse these formats; the result of the whole decode then
            // has to be FFmpeg's, sample for sample.
            QCOMPARE(direct.error, QStringLiteral("could not open file"));
            QVERIFY(audio.samples == decodeWithFfmpeg(path(kind), rate, 2).samples);
            // Lossy encoders may add delay and padding, so the length is allowed to differ by up
            // to 2048 frames.
            QVERIFY2(std::llabs(audio.frameCount() - expected) <= 2048, qPrintable(QString::number(audio.frameCount())));
        }
        // The middle of the track is the source's sine (the left channel).
        const qint64 at = expected / 2;
        const double want = 0.5 * std::sin(2 * M_PI * 440 * double(at) / rate);
        QVERIFY2(std::fabs(audio.samples[at * 2] - want) < 0.05, qPrintable(QString::number(audio.samples[at * 2])));
    }

    // The FFmpeg road, decoding on several threads where the decoder can,
    // gives a lossless file frame for frame what the file decoder gives.
    void ffmpegRoadIsExactForLosslessFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("flac") << "flac";
        QTest::newRow("wav") << "wav";
    }

    void ffmpegRoadIsExactForLosslessFiles()
    {
        QFETCH(QString, kind);
        const DecodedAudio viaFfmpeg = decodeWithFfmpeg(path(kind), kRate, 2);
        QVERIFY2(viaFfmpeg.isUsable(), qPrintable(viaFfmpeg.error));
        // No tolerance here: a frame lost or repeated where threads hand over would show in the
        // count or in the comparison below.
        QCOMPARE(viaFfmpeg.frameCount(), kFrames);
        QVERIFY(viaFfmpeg.samples == decodeWithFileDecoder(path(kind), kRate, 2).samples);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("error");
        // When neither road can read the file, the text shown is FFmpeg's. The file decoder's
        // "could not open file" is kept for a file that isn't there.
        QTest::newRow("unreadable file gets ffmpeg's text")
            << "garbage.bin" << 48000 << 2 << "Invalid data found when processing input";
        QTest::newRow("missing file") << "missing.flac" << 48000 << 2 << "could not open file";
        QTest::newRow("no channels") << "sine.wav" << 48000 << 0 << "invalid decode request";
        QTest::newRow("no rate") << "sine.wav" << 0 << 2 << "invalid decode request";
        // A CD location needs a track number from 1 up. Both rows fail with the text for a bad
        // location, not with one about the drive.
        QTest::newRow("cd url without track") << "tvncd://track?drive=/dev/sr0" << 48000 << 2 << "invalid cd track path";
        QTest::newRow("cd url with track 0") << "tvncd://track?track=0" << 48000 << 2 << "invalid cd track path";
    }

    void failures()
    {
        QFETCH(QString, location);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(QString, error);
        // Only plain names are looked up in the fixture directory; a CD location would be spoiled
        // by a path put before it.
        const QString full = location.contains("://") ? location : m_dir.filePath(location);
        const DecodedAudio audio = decodeAudioFile(full, rate, channels);
        QCOMPARE(audio.error, error);
        QVERIFY(audio.samples.isEmpty());
        // A failed decode still reports the format that was asked for, even a zero rate or channel
        // count.
        QCOMPARE(audio.sampleRate, rate);
        QCOMPARE(audio.channels, channels);
    }

    void channelCounts_data()
    {
        // WAV goes through the file decoder and Ogg through FFmpeg, so both are asked to mix down
        // to one channel and to spread to six.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("channels");
        QTest::newRow("wav mono") << "wav" << 1;
        QTest::newRow("wav six") << "wav" << 6;
        QTest::newRow("ogg mono") << "ogg" << 1;
        QTest::newRow("ogg six") << "ogg" << 6;
    }

    void channelCounts()
    {
        QFETCH(QString, kind);
        QFETCH(int, channels);
        const DecodedAudio audio = decodeAudioFile(path(kind), kRate, channels);
        QVERIFY2(audio.isUsable(), qPrintable(audio.error));
        QCOMPARE(audio.channels, channels);
        QVERIFY(std::llabs(audio.frameCount() - kFrames) <= 2048);
        // The exact middle is 1.5 s, where both sines cross zero (440 * 1.5 = 660 whole periods)
        // and the ratio below would divide by nothing. 17 frames later both sides are near 0.43.
        const qint64 at = kFrames / 2 + 17;
        const double t = double(at) / kRate;
        const double left = 0.5 * std::sin(2 * M_PI * 440 * t), right = 0.5 * std::sin(2 * M_PI * 880 * t);
        const float* frame = audio.samples.constData() + at * channels;
        if (channels == 1) {
            // Proportional to the sum of both sides, whoever mixed it.
            const double ratio = frame[0] / ((left + right) / 2);
            // Two mixes are accepted: the mean of both sides gives a ratio of 1, and the sum
            // scaled by 1/sqrt(2) gives sqrt(2), about 1.414.
            QVERIFY2(std::fabs(ratio - 1.0) < 0.1 || std::fabs(ratio - std::sqrt(2.0)) < 0.1,
                     qPrintable(QString::number(ratio)));
        } else {
            QVERIFY(std::fabs(frame[0] - left) < 0.05);
            QVERIFY(std::fabs(frame[1] - right) < 0.05);
            // Stereo goes to the first two channels unchanged; the others must be exactly silent,
            // not merely quiet.
            for (int c = 2; c < channels; ++c)
                QCOMPARE(frame[c], 0.0f);
        }
    }

    // A FLAC whose header claims hours of audio for a few seconds of data
    // decodes to what is really there, without allocating what it claims.
    void damagedLengthHeaderCostsNoMemory()
    {
        QByteArray flac = readFile(path("flac"));
        // The 8 bytes read and rewritten below end at offset 26.
        QVERIFY(flac.startsWith("fLaC") && flac.size() > 26);
        // STREAMINFO follows the marker and its block header; bytes 10..17 of
        // it end in the 36-bit total sample count.
        const quint64 fields = qFromBigEndian<quint64>(flac.constData() + 18);
        // As stereo floats the claim would take 150000000 * 8 bytes, about 1.2 GB, far above the
        // 256 MB allowed below.
        const quint64 claimed = 150000000;  // almost an hour at 44.1 kHz
        qToBigEndian<quint64>((fields & ~((quint64(1) << 36) - 1)) | claimed, flac.data() + 18);
        const QString damaged = m_dir.filePath("damaged.flac");
        QFile file(damaged);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(flac) == flac.size());
        file.close();

        const long before = peakResidentKb();
        // This goes through decodeAudioFile(), which must still deliver the real three seconds.
        // The file decoder alone fails a FLAC that claims too much, as
        // wholeTrackEqualsAPlainRead() shows.
        const DecodedAudio audio = decodeAudioFile(damaged, kRate, 2);
        QVERIFY2(audio.isUsable(), qPrintable(audio.error));
        QCOMPARE(audio.frameCount(), kFrames);
        QVERIFY2(peakResidentKb() - before < 256 * 1024, qPrintable(QString::number(peakResidentKb() - before)));
    }

    // A set cancel flag stops every road with "cancelled" and no samples.
    void cancelStopsEveryRoad_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("location");
        QTest::newRow("whole decode, file decoder") << "any" << "sine.flac";
        QTest::newRow("whole decode, ffmpeg") << "any" << "sine.ogg";
        QTest::newRow("file decoder") << "file" << "sine.wav";
        QTest::newRow("ffmpeg") << "ffmpeg" << "sine.mp3";
        QTest::newRow("cd") << "cd" << "tvncd://track?track=2&drive=/nonexistent/sr9";
    }

    void cancelStopsEveryRoad()
    {
        QFETCH(QString, road);
        QFETCH(QString, location);
        const QString full = location.contains("://") ? location : m_dir.filePath(location);
        // Set before the decode starts, so each road must look at the flag by itself, with no
        // timing involved.
        const std::atomic<bool> cancel{true};
        DecodedAudio audio;
        if (road == "any")
            audio = decodeAudioFile(full, 48000, 2, &cancel);
        else if (road == "file")
            audio = decodeWithFileDecoder(full, 48000, 2, &cancel);
        else if (road == "ffmpeg")
            audio = decodeWithFfmpeg(full, 48000, 2, &cancel);
        else
            audio = decodeCdTrack(full, 48000, 2, &cancel);
        QCOMPARE(audio.error, QStringLiteral("cancelled"));
        QVERIFY(audio.samples.isEmpty());
        QCOMPARE(audio.sampleRate, 48000);
        // An unset flag changes nothing.
        const std::atomic<bool> idle{false};
        // The CD location names a drive that doesn't exist, so it can't succeed with or without a
        // flag.
        if (road != "cd")
            QVERIFY(decodeAudioFile(full, 48000, 2, &idle).isUsable());
    }

    // A decode blocked on a stalled connection gives up as soon as it is
    // cancelled, long before the network time-out.
    void cancelEndsABlockedRemoteDecode()
    {
        LoopbackHttpServer server;
        server.setBody("/a.mp3", readFile(path("mp3")), "audio/mpeg");
        // The server sends 20000 bytes and then goes silent, which leaves the decoder waiting in
        // the middle of the body.
        server.setStall("/a.mp3", LoopbackHttpServer::Stall::MidBody, 20000);
        std::atomic<bool> cancel{false};
        DecodedAudio audio;
        QElapsedTimer timer;
        timer.start();
        std::thread worker([&] { audio = decodeAudioFile(server.url("/a.mp3"), kRate, 2, &cancel); });
        // Cancelling before the request has arrived would test only a flag set in advance, so the
        // server is asked first. The answer is kept and checked later.
        const bool asked = server.waitForRequests(1);
        cancel = true;
        // The join comes before any check: a failed QVERIFY returns at once, and destroying a
        // thread that can still be joined ends the program. It also makes audio, which the worker
        // writes, ready to be read here.
        worker.join();
        QVERIFY(asked);
        QCOMPARE(audio.error, QStringLiteral("cancelled"));
        QVERIFY(audio.samples.isEmpty());
        // Half the time-out is the bound, so a decode that merely ran into the time-out can't pass
        // for a cancelled one.
        QVERIFY2(timer.elapsed() < remoteDecodeLimits().ioTimeoutMs / 2, qPrintable(QString::number(timer.elapsed())));
    }

    // Damaged and hostile files through both roads and the streaming
    // source: a decode or a clear error, never a crash, and never more than
    // a few megabytes of memory for a file of a few kilobytes. An expected
    // text of "" means a good decode of `seconds`, "*" either a good decode
    // or some error.
    void hostileFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("fileRoad");
        QTest::addColumn<QString>("ffmpegRoad");
        QTest::addColumn<QString>("stream");
        QTest::addColumn<double>("seconds");
        const QString notMine = "could not open file", rate = "unsupported sample rate";
        // The file decoder and the stream refuse Ogg outright, while FFmpeg must carry on into the
        // second stream: one second and one second make 2.0.
        QTest::newRow("chained ogg, stereo then mono at another rate") << "chained.ogg" << notMine << "" << notMine << 2.0;
        QTest::newRow("mp3 going from stereo to mono") << "channels.mp3" << "" << "" << "" << 2.0;
        QTest::newRow("wav at 1 hz") << "rate1.wav" << rate << rate << rate << 0.0;
        QTest::newRow("wav at 688 mhz") << "rate688m.wav" << rate << rate << rate << 0.0;
        QTest::newRow("wav named mp3 at 707 mhz") << "rate707m.mp3" << rate << rate << rate << 0.0;
        QTest::newRow("flac without its length") << "nolength.flac" << "" << "" << "" << 3.0;
        QTest::newRow("truncated flac") << "truncated.flac" << "*" << "*" << "*" << 0.0;
        QTest::newRow("truncated wav") << "truncated.wav" << "*" << "*" << "*" << 0.0;
        QTest::newRow("truncated mp3") << "truncated.mp3" << "*" << "*" << "*" << 0.0;
        // FFmpeg's answer to an empty file is left open; the other two must say that they couldn't
        // open it.
        QTest::newRow("zero bytes") << "empty.wav" << notMine << "*" << notMine << 0.0;
    }

    void hostileFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, fileRoad);
        QFETCH(QString, ffmpegRoad);
        QFETCH(QString, stream);
        QFETCH(double, seconds);
        const QString full = path(file);
        const int rate = 48000;
        constexpr long kLimitKb = 64 * 1024;
        // The checks return from this lambda only. A failure is recorded, but the test goes on to
        // the next road.
        auto check = [&](const char* road, const DecodedAudio& audio, const QString& expected) {
            const QString where = QStringLiteral("%1: %2").arg(road, audio.error);
            // Exactly one of the two must hold: usable audio or an error text. Both at once, or
            // neither, fails.
            QVERIFY2(audio.isUsable() != !audio.error.isEmpty(), qPrintable(where));
            QVERIFY2(audio.isUsable() || audio.samples.isEmpty(), qPrintable(where));
            QCOMPARE(audio.sampleRate, rate);
            QCOMPARE(audio.channels, 2);
            if (expected == "*")
                return;
            QCOMPARE(audio.error, expected);
            // The length may be off by a tenth of a second, 4800 frames at 48 kHz, which still
            // tells two seconds from one.
            if (expected.isEmpty() && seconds > 0)
                QVERIFY2(std::fabs(audio.frameCount() - seconds * rate) < 0.1 * rate,
                         qPrintable(QStringLiteral("%1: %2 frames").arg(road).arg(audio.frameCount())));
        };

        DecodedAudio audio;
        long growth = peakGrowthKb([&] { audio = decodeWithFileDecoder(full, rate, 2); });
        check("file road", audio, fileRoad);
        QVERIFY2(growth < kLimitKb, qPrintable(QStringLiteral("file road: %1 kB").arg(growth)));
        // Released before the next starting value is taken, so one road's samples don't count in
        // the measurement of the next.
        audio = DecodedAudio();

        growth = peakGrowthKb([&] { audio = decodeWithFfmpeg(full, rate, 2); });
        check("ffmpeg road", audio, ffmpegRoad);
        QVERIFY2(growth < kLimitKb, qPrintable(QStringLiteral("ffmpeg road: %1 kB").arg(growth)));
        audio = DecodedAudio();

        growth = peakGrowthKb([&] { audio = decodeAudioFile(full, rate, 2); });
        // Where the file decoder must succeed, the whole decode must as well; otherwise FFmpeg's
        // outcome is the one expected. For the rates that both refuse, that is the same text.
        check("whole decode", audio, fileRoad == "" ? fileRoad : ffmpegRoad);
        QVERIFY2(growth < kLimitKb, qPrintable(QStringLiteral("whole decode: %1 kB").arg(growth)));
        audio = DecodedAudio();

        qint64 streamed = 0;
        QString streamError;
        bool valid = false;
        // Starts at a value the check below rejects, so a duration must really have been reported.
        qint64 durationMs = -1;
        growth = peakGrowthKb([&] {
            // Opened and destroyed inside the measured work, so memory taken while opening counts
            // too.
            FileStreamSource source(full, rate);
            valid = source.isValid();
            durationMs = source.durationMs();
            std::vector<float> block(2 * 4096);
            // Stops at the end, on an error, or after an hour's worth of frames, so a source that
            // never ends fails the test instead of hanging it. An invalid source isn't read at
            // all.
            for (qint64 got; valid && (got = source.readFrames(block.data(), 4096)) > 0 && streamed < 3600LL * rate;)
                streamed += got;
            streamError = source.errorString();
        });
        QVERIFY2(growth < kLimitKb, qPrintable(QStringLiteral("stream: %1 kB").arg(growth)));
        // Bounds the reported length even for files with "*": a damaged header mustn't turn into a
        // negative or enormous duration.
        QVERIFY(durationMs >= 0 && durationMs < 3600 * 1000);
        if (stream == "*")
            return;
        QCOMPARE(streamError, stream);
        QCOMPARE(valid, stream.isEmpty());
        if (valid && seconds > 0)
            QVERIFY2(std::fabs(streamed - seconds * rate) < 0.1 * rate, qPrintable(QString::number(streamed)));
    }

    // A FLAC whose header leaves its length open reads to its end, and its
    // length is reported as unknown rather than as some huge number.
    void flacWithoutLengthIsUnknownLength()
    {
        FileDecoder decoder;
        QVERIFY(decoder.open(path("nolength.flac"), 48000, 2));
        // 0 is the value for an unknown length, here and in durationMs() below.
        QCOMPARE(decoder.lengthFrames(), qint64(0));
        FileStreamSource source(path("nolength.flac"), 48000);
        QVERIFY(source.isValid());
        QCOMPARE(source.durationMs(), qint64(0));
        // A seek past its end ends it, without a read error; a seek back
        // plays on.
        std::vector<float> block(2 * 1024);
        // Ten minutes into a three-second file. As the length isn't known, the seek can't be
        // limited to it beforehand.
        source.seekMs(600000);
        QCOMPARE(source.readFrames(block.data(), 1024), qint64(0));
        QCOMPARE(source.errorString(), QString());
        source.seekMs(1000);
        QCOMPARE(source.positionMs(), qint64(1000));
        QCOMPARE(source.readFrames(block.data(), 1024), qint64(1024));
        const std::vector<float> plain = plainRead(path("flac"), 48000);
        // One second at 48 kHz is frame 48000, sample 96000 of the interleaved data. Exact
        // equality means that neither the seek nor the resampler has shifted the sound, even after
        // the failed seek.
        QVERIFY(std::equal(block.begin(), block.end(), plain.begin() + 2 * 48000));
        // The whole decode also has to work without the length, and must give the same samples as
        // the file that states it.
        const DecodedAudio audio = decodeWithFileDecoder(path("nolength.flac"), kRate, 2);
        QVERIFY(audio.samples == decodeWithFileDecoder(path("flac"), kRate, 2).samples);
    }

    // Long tracks are decoded in spans side by side; the result is exactly
    // what one plain read from start to end gives. A header that claims more
    // than the file holds is no excuse for a short track: both fail.
    void wholeTrackEqualsAPlainRead_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("fails");
        QTest::newRow("flac") << "long.flac" << kRate << false;
        QTest::newRow("mp3 at 48 kHz") << "long.mp3" << 48000 << false;
        QTest::newRow("wav at 22.05 kHz") << "long.wav" << 22050 << false;
        QTest::newRow("flac claiming twice its length") << "lying.flac" << 48000 << true;
    }

    void wholeTrackEqualsAPlainRead()
    {
        QFETCH(QString, file);
        QFETCH(int, rate);
        QFETCH(bool, fails);
        if (QThread::idealThreadCount() < 2)
            QSKIP("one core: nothing is decoded side by side");
        // The first row that runs makes the files and later rows reuse them, since the directory
        // lives as long as the test object. 25 seconds are meant to be long enough for decoding in
        // spans.
        if (!QFile::exists(path("long.wav"))) {
            QVERIFY(AudioFixtures::writeWav(path("long.wav"), AudioFixtures::sine(25 * kRate, 2, kRate, 523.0, 0.5), 2,
                                            kRate));
            QString error;
            QVERIFY2(AudioFixtures::encode(path("long.wav"), "flac", path("long.flac"), &error), qPrintable(error));
            QVERIFY2(AudioFixtures::encode(path("long.wav"), "mp3", path("long.mp3"), &error), qPrintable(error));
            // Claims 50 seconds for 25 of audio, with the FLAC data itself intact.
            QVERIFY(writeFile(path("lying.flac"), withFlacTotal(readFile(path("long.flac")), 50 * kRate)));
        }
        const std::vector<float> plain = plainRead(path(file), rate);
        // Guards the reference: two empty results would compare equal. It holds for the lying file
        // too, because a plain read just goes on to the real end.
        QVERIFY(plain.size() >= size_t(2 * 24 * rate));
        const DecodedAudio audio = decodeWithFileDecoder(path(file), rate, 2);
        if (fails) {
            // The missing half has to be reported, and the good first half isn't handed out as if
            // it were the track.
            QCOMPARE(audio.error, QStringLiteral("read failed"));
            QVERIFY(audio.samples.isEmpty());
            return;
        }
        QVERIFY2(audio.isUsable(), qPrintable(audio.error));
        QCOMPARE(size_t(audio.samples.size()), plain.size());
        QVERIFY(std::equal(plain.begin(), plain.end(), audio.samples.constBegin()));
    }

    void remoteRequestCarriesUserAgentAndReferer_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("mp3") << "mp3";
        QTest::newRow("m4a needs ranges") << "m4a";
    }

    void remoteRequestCarriesUserAgentAndReferer()
    {
        QFETCH(QString, kind);
        RemoteSettingsGuard guard;
        // Set with a trailing slash; the Referer expected below has just one slash before "audio",
        // so the two mustn't simply be joined.
        setRemoteCatalogueOrigin("https://catalogue.test/");
        LoopbackHttpServer server;
        QVERIFY(server.isListening());
        server.setBody("/audio/track." + kind, readFile(path(kind)), "audio/mpeg");
        // The query is part of the request but not of the path under which the server keeps the
        // body and its record of requests.
        const DecodedAudio audio = decodeAudioFile(server.url("/audio/track." + kind + "?id=7"), kRate, 2);
        QVERIFY2(audio.isUsable(), qPrintable(audio.error));
        QVERIFY(std::llabs(audio.frameCount() - kFrames) <= 2048);
        const auto requests = server.requestsFor("/audio/track." + kind);
        QVERIFY(!requests.isEmpty());
        // One decode may take several requests, as with an M4A read by ranges, and each of them
        // must carry both headers.
        for (const auto& request : requests) {
            QCOMPARE(request.header("User-Agent"), QByteArray("tavrin audio player"));
            QCOMPARE(request.header("Referer"), QByteArray("https://catalogue.test/audio"));
        }
    }

    void remoteFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("stall");
        QTest::addColumn<QString>("error");
        // An HTTP error passes on FFmpeg's text, while both kinds of stall give one message of the
        // decoder's own. The stall travels as an int and is cast back in the test.
        QTest::newRow("404") << 404 << int(LoopbackHttpServer::Stall::None) << "Server returned 404 Not Found";
        QTest::newRow("stalled before answering")
            << 200 << int(LoopbackHttpServer::Stall::BeforeResponse) << "remote audio timed out";
        QTest::newRow("stalled in the body") << 200 << int(LoopbackHttpServer::Stall::MidBody) << "remote audio timed out";
    }

    void remoteFailures()
    {
        QFETCH(int, status);
        QFETCH(int, stall);
        QFETCH(QString, error);
        RemoteSettingsGuard guard;
        // A network time-out of 1000 ms lets the stalled rows finish well inside the 4000 ms
        // allowed at the end.
        setRemoteDecodeLimits({1000, 3600});
        LoopbackHttpServer server;
        LoopbackHttpServer::Response response;
        response.status = status;
        response.body = status == 200 ? readFile(path("mp3")) : QByteArray("gone");
        response.contentType = "audio/mpeg";
        response.stall = LoopbackHttpServer::Stall(stall);
        // Counts only for the stall in the body, where some audio has already arrived; that part
        // must be dropped as well.
        response.stallAfterBytes = 20000;
        server.setResponse("/a.mp3", response);
        QElapsedTimer timer;
        timer.start();
        const DecodedAudio audio = decodeAudioFile(server.url("/a.mp3"), kRate, 2);
        QCOMPARE(audio.error, error);
        QVERIFY(audio.samples.isEmpty());
        QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
    }

    void redirectsStayOnHttp()
    {
        LoopbackHttpServer server;
        server.setBody("/real.mp3", readFile(path("mp3")), "audio/mpeg");
        LoopbackHttpServer::Response toHttp;
        toHttp.status = 302;
        toHttp.headers.append(qMakePair(QByteArray("Location"), server.url("/real.mp3").toUtf8()));
        server.setResponse("/moved.mp3", toHttp);
        // Copies the 302 status; only the target is replaced.
        LoopbackHttpServer::Response toFile = toHttp;
        // The target is a good WAV that decodes when opened directly, so an error here comes from
        // the redirect and not from the file.
        toFile.headers = {qMakePair(QByteArray("Location"), ("file://" + path("wav")).toUtf8())};
        server.setResponse("/local.wav", toFile);

        QVERIFY(decodeAudioFile(server.url("/moved.mp3"), kRate, 2).isUsable());
        const DecodedAudio local = decodeAudioFile(server.url("/local.wav"), kRate, 2);
        QVERIFY(!local.error.isEmpty());
        QVERIFY(local.samples.isEmpty());
    }

    void remoteLengthIsCapped()
    {
        RemoteSettingsGuard guard;
        // The cap is one second and the file lasts three. The decode must fail rather than return
        // a shortened track.
        setRemoteDecodeLimits({5000, 1});
        LoopbackHttpServer server;
        server.setBody("/long.mp3", readFile(path("mp3")), "audio/mpeg");
        const DecodedAudio audio = decodeAudioFile(server.url("/long.mp3"), kRate, 2);
        QCOMPARE(audio.error, QStringLiteral("remote audio is too long"));
        QVERIFY(audio.samples.isEmpty());
    }

    // Half the machine at most; no more than the floor unless the input is
    // large enough to vouch for more.
    void memoryLimitRule_data()
    {
        // The limit is the larger of the floor and 1024 times the input, but at most half the
        // machine. 3 MiB * 1024 = 3 GiB stands; 100 MiB would allow 100 GiB and is held to 8 of
        // 16. 2^62 * 1024 doesn't fit in 64 bits, so the product can't be formed unchecked.
        QTest::addColumn<qint64>("machine");
        QTest::addColumn<qint64>("inputBytes");
        QTest::addColumn<qint64>("limit");
        QTest::newRow("length unknown: the floor") << 16 * kGiB << qint64(-1) << kGiB;
        QTest::newRow("a few kilobytes: the floor") << 16 * kGiB << qint64(1300) << kGiB;
        QTest::newRow("three megabytes vouch for three gigabytes") << 16 * kGiB << 3 * kMiB << 3 * kGiB;
        QTest::newRow("never past half the machine") << 16 * kGiB << 100 * kMiB << 8 * kGiB;
        QTest::newRow("a small machine's half is below the floor") << kGiB << qint64(-1) << kGiB / 2;
        QTest::newRow("a vast input does not overflow") << 16 * kGiB << (qint64(1) << 62) << 8 * kGiB;
    }

    void memoryLimitRule()
    {
        QFETCH(qint64, machine);
        QFETCH(qint64, inputBytes);
        QFETCH(qint64, limit);
        RemoteSettingsGuard guard;
        setDecodedMemoryRule({machine, kGiB, 1024});
        QCOMPARE(decodedMemoryLimit(inputBytes), limit);
    }

    // Without a stand-in the machine's own memory counts.
    void memoryLimitFollowsTheMachine()
    {
        // No guard and no rule of its own: this test needs the default settings, so the tests that
        // change the rule have to restore it.
        const qint64 machine = qint64(sysconf(_SC_PHYS_PAGES)) * qint64(sysconf(_SC_PAGESIZE));
        // An input of 2^50 bytes vouches for more than a real machine has, which leaves half the
        // memory as the only bound.
        const qint64 limit = decodedMemoryLimit(qint64(1) << 50);
        QVERIFY2(limit > 0 && limit <= machine / 2, qPrintable(QString::number(limit)));
        // With the length unknown the floor of 1 GiB applies, or half the machine where that is
        // less.
        QCOMPARE(decodedMemoryLimit(-1), std::min(kGiB, limit));
    }

    // Every road stops at its limit, with a message that names it, and
    // holds no samples.
    void decodesStopAtTheMemoryLimit_data()
    {
        // Each road is written as the way to decode, a space, and the fixture, and the test splits
        // it there.
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("ffmpeg road, ogg") << "ffmpeg ogg" << "audio";
        QTest::newRow("ffmpeg road, flac") << "ffmpeg flac" << "audio";
        QTest::newRow("file road, flac") << "file flac" << "audio";
        QTest::newRow("file road, flac without its length") << "file nolength.flac" << "audio";
        QTest::newRow("whole-track decode, m4a") << "whole m4a" << "audio";
        QTest::newRow("playback decode, ogg") << "playback ogg" << "audio";
        QTest::newRow("remote") << "remote mp3" << "remote audio";
    }

    void decodesStopAtTheMemoryLimit()
    {
        QFETCH(QString, road);
        QFETCH(QString, prefix);
        // The limit set below holds 1048576 / 8 = 131072 stereo float frames, and the fixtures
        // have about 132300. A decoder can't know from a rough estimate alone that they are too
        // long.
        RemoteSettingsGuard guard;
        // A megabyte: just under three seconds at 44.1 kHz stereo, a little
        // less than every fixture.
        setDecodedMemoryRule({0, kMiB, 0, kMiB});
        const QString kind = road.section(' ', 1);
        LoopbackHttpServer server;
        server.setBody("/a.mp3", readFile(path("mp3")), "audio/mpeg");
        const QString way = road.section(' ', 0, 0);
        // Anything not named here is the remote row, which takes the file from the server.
        const DecodedAudio audio = way == "ffmpeg" ? decodeWithFfmpeg(path(kind), kRate, 2)
            : way == "file"                        ? decodeWithFileDecoder(path(kind), kRate, 2)
            : way == "whole"                       ? decodeAudioFile(path(kind), kRate, 2)
            : way == "playback"                    ? decodeForPlayback(path(kind))
                                                   : decodeAudioFile(server.url("/a.mp3"), kRate, 2);
        // The message gives whole minutes, so a limit of just under three seconds reads as 0.
        QCOMPARE(audio.error, prefix + " is too long (over 0 min; decoded tracks are limited to 1 mb)");
        QVERIFY(audio.samples.isEmpty());
    }

    // Held at its own rate, a track keeps its format whatever the device's.
    void playbackDecodeKeepsTheTracksRate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("ogg") << "ogg";
        QTest::newRow("m4a") << "m4a";
        QTest::newRow("flac") << "flac";
        QTest::newRow("chained ogg, stereo then mono at another rate") << "chained.ogg";
    }

    void playbackDecodeKeepsTheTracksRate()
    {
        QFETCH(QString, kind);
        // No rate is passed in; the first stream of the file decides it.
        const DecodedAudio audio = decodeForPlayback(path(kind));
        QVERIFY2(audio.isUsable(), qPrintable(audio.error));
        QCOMPARE(audio.sampleRate, kRate);
        QCOMPARE(audio.channels, 2);
        // The chained file's second half, at half the rate, is converted to
        // the first's: two seconds in all.
        const double seconds = kind.startsWith("chained") ? 2.0 : double(kFrames) / kRate;
        // Within 0.05 s. Left unconverted, the chained file's second part would be 22050 frames
        // and the total 1.5 seconds.
        QVERIFY2(std::fabs(audio.frameCount() - seconds * kRate) < 0.05 * kRate,
                 qPrintable(QString::number(audio.frameCount())));
    }

    void unreachableHostGivesFfmpegError()
    {
        quint16 port;
        {
            // The server lives just long enough to be given a free port. Once it is gone nothing
            // listens there, and the connection is refused at once.
            LoopbackHttpServer server;
            port = server.port();
        }
        const DecodedAudio audio = decodeAudioFile(QStringLiteral("http://127.0.0.1:%1/x.mp3").arg(port), kRate, 2);
        QCOMPARE(audio.error, QStringLiteral("Connection refused"));
    }

    void cdTrackUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("drive");
        QTest::addColumn<int>("track");
        // The parameters may come in any order, unknown ones are ignored and percent signs are
        // decoded. The drive may be absent, but the track must be a number from 1 up, and the
        // scheme must be in small letters.
        QTest::newRow("track and drive") << "tvncd://track?track=3&drive=/dev/sr0" << true << "/dev/sr0" << 3;
        QTest::newRow("encoded drive, disc ignored")
            << "tvncd://track?disc=7f0a2c09&drive=%2Fdev%2Fsr1&track=12" << true << "/dev/sr1" << 12;
        QTest::newRow("leading zero") << "tvncd://track?track=07" << true << "" << 7;
        QTest::newRow("no track") << "tvncd://track?drive=/dev/sr0" << false << "" << 0;
        QTest::newRow("track 0") << "tvncd://track?track=0" << false << "" << 0;
        QTest::newRow("negative track") << "tvncd://track?track=-2" << false << "" << 0;
        QTest::newRow("track not a number") << "tvncd://track?track=three" << false << "" << 0;
        QTest::newRow("other scheme") << "cd://track?track=3" << false << "" << 0;
        QTest::newRow("scheme in capitals") << "TVNCD://track?track=3" << false << "" << 0;
    }

    void cdTrackUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        QFETCH(QString, drive);
        QFETCH(int, track);
        // Start values that no row expects, so a valid address must really fill in both, even
        // where the drive is empty. After a refusal they aren't looked at.
        QString gotDrive = "unchanged";
        int gotTrack = -9;
        QCOMPARE(parseCdTrackUrl(url, gotDrive, gotTrack), valid);
        if (valid) {
            QCOMPARE(gotDrive, drive);
            QCOMPARE(gotTrack, track);
        }
    }

    // No drive here: whichever way the CD road fails, it says so and keeps
    // the requested format.
    void cdTrackWithoutDriveFailsCleanly()
    {
        const DecodedAudio audio = decodeAudioFile("tvncd://track?track=2&drive=/nonexistent/sr9", 16000, 1);
        QVERIFY(!audio.error.isEmpty());
        // The address itself is well formed, so the failure has to come from a later step. Its
        // wording is left open because it can depend on the system.
        QVERIFY(audio.error != QStringLiteral("invalid cd track path"));
        QVERIFY(audio.samples.isEmpty());
        QCOMPARE(audio.sampleRate, 16000);
        QCOMPARE(audio.channels, 1);
    }

    void cdPcmConversion_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("44.1 kHz stereo is exact") << 44100 << 2;
        QTest::newRow("48 kHz stereo") << 48000 << 2;
        QTest::newRow("mono is the mean") << 44100 << 1;
        QTest::newRow("six channels") << 44100 << 6;
        QTest::newRow("defaults for nonsense") << 0 << 0;
    }

    void cdPcmConversion()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QByteArray pcm(4 * 1000, '\0');
        for (int i = 0; i < 1000; ++i) {
            // Two straight ramps, the left up to 29970 and the right down to -6993, both within 16
            // bits. Linear interpolation of a ramp is exact, so the value at any position between
            // two frames can be worked out below.
            qToLittleEndian<qint16>(qint16(i * 30), pcm.data() + 4 * i);
            qToLittleEndian<qint16>(qint16(-i * 7), pcm.data() + 4 * i + 2);
        }
        const QList<float> out = pcm16ToFloat(pcm.constData(), pcm.size(), rate, channels);
        // A rate or channel count below 1 falls back to 44.1 kHz and stereo.
        const int r = rate < 1 ? 44100 : rate;
        const int c = channels < 1 ? 2 : channels;
        // The frame count is rounded down before the channels are multiplied in: 1000 * 48000 /
        // 44100 gives 1088 frames, 2176 samples in stereo.
        QCOMPARE(out.size(), qsizetype(1000LL * r / 44100 * c));
        for (qint64 j = 0; j < out.size() / c; j += 37) {
            // Output frame j lies at this place in the input; at 48 kHz frame 37 is at 33.99,
            // between two input frames.
            const double p = double(j) * 44100 / r;
            const double left = 30 * p / 32768, right = -7 * p / 32768;
            if (c == 1) {
                QVERIFY(std::fabs(out[j] - (left + right) / 2) < 1e-5);
            } else {
                QVERIFY(std::fabs(out[j * c] - left) < 1e-5);
                QVERIFY(std::fabs(out[j * c + 1] - right) < 1e-5);
                for (int k = 2; k < c; ++k)
                    QCOMPARE(out[j * c + k], 0.0f);
            }
        }
        // Three bytes don't make up one 4-byte frame, so nothing comes out.
        QVERIFY(pcm16ToFloat(pcm.constData(), 3, rate, channels).isEmpty());
    }

    // frames x rate passes 2^31 after a second at 48 kHz: a two-minute CD
    // track must still come out at its full length.
    void cdPcmConversionOfALongTrack()
    {
        const qint64 frames = 120LL * 44100;
        QByteArray pcm(frames * 4, '\0');
        // Only the last 100 frames carry sound, so the final samples are right only if positions
        // are still correct at the very end. A run of equal values keeps interpolation from
        // blurring them: 16384 / 32768 = 0.5.
        for (qint64 i = frames - 100; i < frames; ++i) {
            qToLittleEndian<qint16>(qint16(16384), pcm.data() + 4 * i);
            qToLittleEndian<qint16>(qint16(-16384), pcm.data() + 4 * i + 2);
        }
        const QList<float> out = pcm16ToFloat(pcm.constData(), pcm.size(), 48000, 2);
        // 5292000 input frames become 5760000 at 48 kHz. Their product with the rate is about 2.5
        // * 10^11, far beyond 32 bits.
        QCOMPARE(out.size(), qsizetype(120LL * 48000 * 2));
        QCOMPARE(out[out.size() - 2], 0.5f);
        QCOMPARE(out[out.size() - 1], -0.5f);
    }
};

QTEST_GUILESS_MAIN(TestAudioDecoder)
#include "test_audiodecoder.moc"
