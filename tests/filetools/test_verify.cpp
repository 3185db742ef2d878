// The verifier with the real ffmpeg: which files pass and which fail, the
// declared lengths it measures against, the time limit and cancelling.
#include "FileTools.h"

#include "AudioFixtures.h"
#include "Id3Fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <limits>

#include <sys/stat.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A FLAC of noise (which compresses badly, so a cut lands inside a frame).
QString noiseFlac(const QString& dir, const QString& name)
{
    QRandomGenerator random(7);
    QList<float> samples(44100 * 2 * 2);
    for (float& s : samples)
        s = float(random.generateDouble() * 0.6 - 0.3);
    const QString wav = QDir(dir).filePath(name + QStringLiteral(".wav"));
    const QString flac = QDir(dir).filePath(name + QStringLiteral(".flac"));
    if (!AudioFixtures::writeWav(wav, samples, 2, 44100) || !AudioFixtures::encode(wav, "flac", flac))
        return QString();
    QFile::remove(wav);
    return flac;
}

// Runs the verifier to its end and returns the failures.
QStringList verify(const QStringList& paths, int limitMs = 30000)
{
    FileVerifier verifier(findFfmpeg(), paths);
    verifier.setTimeLimitMs(limitMs);
    QSignalSpy done(&verifier, &FileVerifier::finished);
    verifier.start();
    if (done.isEmpty())
        done.wait(60000);
    return verifier.failures();
}

// Runs the ffmpeg command line quietly; true when it ended well.
bool ffmpeg(const QStringList& arguments)
{
    return QProcess::execute(findFfmpeg(), QStringList{"-nostdin", "-v", "error", "-y"} + arguments) == 0;
}

// A stereo tone of `seconds` in `dir` as `name`, made with the output
// options `extra` (further inputs may come first in them).
QString tone(const QString& dir, const QString& name, const QStringList& extra, double seconds = 4)
{
    const QString path = QDir(dir).filePath(name);
    return ffmpeg(QStringList{"-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:duration=%1").arg(seconds)}
                      + extra
                  << "-ac" << "2" << path)
               ? path
               : QString();
}

// `source` copied to `name` with `length` bytes from the middle on replaced
// by zeros or by random bytes, or (length 0) cut to its first half.
QString damaged(const QString& source, const QString& name, int length, bool random)
{
    QByteArray bytes = readAll(source);
    const qsizetype middle = bytes.size() / 2;
    if (length == 0) {
        bytes.truncate(middle);
    } else {
        QRandomGenerator generator(11);
        for (qsizetype i = middle; i < middle + length && i < bytes.size(); ++i)
            bytes[i] = random ? char(generator.bounded(256)) : '\0';
    }
    const QString path = QFileInfo(source).dir().filePath(name);
    return writeBytes(path, bytes) ? path : QString();
}

// Where the Ogg pages of `bytes` start, in order, the end of the last whole
// one last.
QList<qsizetype> oggPageStarts(const QByteArray& bytes)
{
    QList<qsizetype> starts;
    qsizetype at = bytes.indexOf("OggS");
    while (at >= 0 && at + 27 <= bytes.size() && bytes.mid(at, 4) == "OggS") {
        const int segments = quint8(bytes.at(at + 26));
        qsizetype length = 27 + segments;
        for (int i = 0; i < segments && at + 27 + i < bytes.size(); ++i)
            length += quint8(bytes.at(at + 27 + i));
        if (at + length > bytes.size())
            break;
        starts << at;
        at += length;
    }
    starts << at;
    return starts;
}

// The CRC-8 of a FLAC frame header (polynomial 0x07, starting at 0).
quint8 flacHeaderCrc(const QByteArray& bytes, qsizetype begin, qsizetype end)
{
    quint8 crc = 0;
    for (qsizetype i = begin; i < end; ++i) {
        crc ^= quint8(bytes.at(i));
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80) ? quint8((crc << 1) ^ 0x07) : quint8(crc << 1);
    }
    return crc;
}

// Where the frames of a FLAC of fixed block size start, in order, the end
// of the file last: each a header whose checksum holds and whose frame
// number is the next.
QList<qsizetype> flacFrameStarts(const QByteArray& bytes)
{
    QList<qsizetype> starts;
    for (qsizetype at = bytes.indexOf("\xff\xf8"); at >= 0 && at + 16 < bytes.size();
         at = bytes.indexOf("\xff\xf8", at + 1)) {
        const int blockCode = quint8(bytes.at(at + 2)) >> 4;
        const int rateCode = quint8(bytes.at(at + 2)) & 0x0f;
        const quint8 lead = quint8(bytes.at(at + 4));
        int length = 1;
        while (length < 7 && (lead & (0x80 >> (length - 1))) && (lead & (0x80 >> length)))
            ++length;
        if ((lead & 0xc0) == 0x80 || blockCode == 0 || rateCode == 15)
            continue;
        quint64 number = length == 1 ? lead : lead & (0x7f >> length);
        for (int i = 1; i < length; ++i)
            number = number << 6 | (quint8(bytes.at(at + 4 + i)) & 0x3f);
        qsizetype header = at + 4 + length + (blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0)
                           + (rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0);
        if (number != quint64(starts.size()) || flacHeaderCrc(bytes, at, header) != quint8(bytes.at(header)))
            continue;
        starts << at;
    }
    starts << bytes.size();
    return starts;
}

} // namespace

class TestVerify : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (findFfmpeg().isEmpty())
            QSKIP("ffmpeg is not installed");
    }

    void verification()
    {
        QTemporaryDir dir;
        const QString good = noiseFlac(dir.path(), "good");
        QVERIFY(!good.isEmpty());
        const QByteArray bytes = readAll(good);
        const QString cut = dir.filePath("cut.flac");
        QVERIFY(writeBytes(cut, bytes.left(bytes.size() / 2)));
        QVERIFY(writeBytes(dir.filePath("text.mp3"), "not audio"));
        QCOMPARE(verify({good, cut, dir.filePath("text.mp3"), dir.filePath("gone.flac"), good}),
                 (QStringList{"cut.flac", "text.mp3", "gone.flac"}));
        QCOMPARE(verify({good}), QStringList());
        QCOMPARE(verify({}), QStringList());

        // A program that cannot start fails every file.
        FileVerifier missing(dir.filePath("no-such-program"), {good});
        QSignalSpy done(&missing, &FileVerifier::finished);
        missing.start();
        QVERIFY(done.count() == 1 || done.wait(10000));
        QCOMPARE(missing.failures(), QStringList{"good.flac"});
    }

    // Damage ffmpeg decodes past with exit code 0 (a zeroed or scrambled
    // stretch of FLAC, an Ogg page failing its checksum) or without a word (a
    // cut MP3 whose LAME frame count says it is twice as long) is reported;
    // intact files of every kind pass, cover pictures included.
    void verifyTellsDamagedFromIntact()
    {
        QTemporaryDir dir;
        const QString cover = dir.filePath("cover.jpg");
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", cover}));
        const QStringList withCover{"-i", cover, "-map", "0", "-map", "1", "-disposition:v", "attached_pic",
                                    "-c:v", "copy"};
        QStringList intact{
            tone(dir.path(), "a.flac", {}),
            tone(dir.path(), "lame.mp3", {"-c:a", "libmp3lame"}),
            tone(dir.path(), "plain.mp3", {"-c:a", "libmp3lame", "-write_xing", "0"}),
            tone(dir.path(), "a.ogg", {"-c:a", "libvorbis"}),
            tone(dir.path(), "a.opus", {"-c:a", "libopus"}),
            tone(dir.path(), "a.m4a", {"-c:a", "aac"}),
            tone(dir.path(), "a.wav", {}),
            tone(dir.path(), "cover.flac", withCover + QStringList{"-c:a", "flac"}),
            tone(dir.path(), "cover.mp3", withCover + QStringList{"-c:a", "libmp3lame", "-id3v2_version", "3"}),
            tone(dir.path(), "cover.m4a", withCover + QStringList{"-c:a", "aac"}),
            // Short files, where the encoder's delay and padding (which the
            // header's length counts and the decoder drops) weigh most.
            tone(dir.path(), "short.mp3", {"-c:a", "libmp3lame", "-ar", "8000", "-b:a", "32k"}, 0.3),
            tone(dir.path(), "short.m4a", {"-c:a", "aac", "-ar", "8000"}, 0.3),
            tone(dir.path(), "short.flac", {}, 0.05),
        };
        QVERIFY(!intact.contains(QString()));
        const QStringList broken{
            damaged(intact.at(0), "zeroed.flac", 4096, false),
            damaged(intact.at(0), "scrambled.flac", 20480, true),
            damaged(intact.at(1), "cut.mp3", 0, false),
            damaged(intact.at(3), "scrambled.ogg", 2048, true),
            damaged(intact.at(5), "cut.m4a", 0, false),
        };
        QVERIFY(!broken.contains(QString()));

        // One run over both, as over an album holding broken copies.
        QCOMPARE(verify(broken + intact),
                 (QStringList{"zeroed.flac", "scrambled.flac", "cut.mp3", "scrambled.ogg", "cut.m4a"}));
    }

    void declaredLengths()
    {
        QTemporaryDir dir;
        const QString lame = tone(dir.path(), "lame.mp3", {"-c:a", "libmp3lame"});
        const QString flac = tone(dir.path(), "a.flac", {});
        const QString m4a = tone(dir.path(), "a.m4a", {"-c:a", "aac"});
        // The LAME tag's delay and padding are not part of the length.
        QCOMPARE(declaredAudioLength(lame).ms(), qint64(4000));
        QCOMPARE(declaredAudioLength(flac).samples, qint64(4 * 44100));
        QCOMPARE(declaredAudioLength(flac).sampleRate, 44100);
        QCOMPARE(declaredAudioLength(flac).slackSamples, qint64(0));
        QVERIFY(qAbs(declaredAudioLength(m4a).ms() - 4000) < 100);
        // A length guessed from the bit rate is no promise.
        for (const QString& path : {tone(dir.path(), "plain.mp3", {"-c:a", "libmp3lame", "-write_xing", "0"}),
                                    tone(dir.path(), "a.ogg", {"-c:a", "libvorbis"}), dir.filePath("gone.flac")})
            QCOMPARE(declaredAudioLength(path).samples, qint64(0));
    }

    // The decoded length as ffmpeg reports it (microseconds, rounded to the
    // nearest) against the declared samples: one sample short is short at
    // every rate, and the slack is counted in samples.
    void decodedLengthAgainstDeclared_data()
    {
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<int>("rate");
        QTest::addColumn<qint64>("slack");
        QTest::addColumn<qint64>("decodedUs");
        QTest::addColumn<bool>("fallsShort");
        QTest::newRow("whole, 44.1k") << qint64(176400) << 44100 << qint64(0) << qint64(4000000) << false;
        QTest::newRow("a sample short, 44.1k") << qint64(176401) << 44100 << qint64(0) << qint64(4000000) << true;
        QTest::newRow("forty short, 44.1k") << qint64(176440) << 44100 << qint64(0) << qint64(4000000) << true;
        QTest::newRow("whole, odd count") << qint64(176399) << 44100 << qint64(0) << qint64(3999977) << false;
        QTest::newRow("whole, rounded up, 96k") << qint64(12345) << 96000 << qint64(0) << qint64(128594) << false;
        QTest::newRow("a sample short, 192k") << qint64(12346) << 192000 << qint64(0) << qint64(64297) << true;
        QTest::newRow("within the slack") << qint64(10000) << 48000 << qint64(1152) << qint64(184333) << false;
        QTest::newRow("past the slack") << qint64(10000) << 48000 << qint64(1152) << qint64(184313) << true;
        QTest::newRow("more than declared") << qint64(100) << 8000 << qint64(0) << qint64(1000000) << false;
        QTest::newRow("nothing declared") << qint64(0) << 0 << qint64(0) << qint64(0) << false;
        QTest::newRow("nothing decoded") << qint64(1) << 44100 << qint64(0) << qint64(-1) << true;
        QTest::newRow("a wild length") << qint64(1) << 44100 << qint64(0) << std::numeric_limits<qint64>::max() << false;
    }

    void decodedLengthAgainstDeclared()
    {
        QFETCH(qint64, samples);
        QFETCH(int, rate);
        QFETCH(qint64, slack);
        QFETCH(qint64, decodedUs);
        QFETCH(bool, fallsShort);
        DeclaredLength declared;
        declared.samples = samples;
        declared.sampleRate = rate;
        declared.slackSamples = slack;
        QCOMPARE(decodedLengthFallsShort(declared, decodedUs), fallsShort);
    }

    // Every kind of damage that decodes without an error exit (a FLAC frame
    // failing its checksum, an Ogg stream without its end, an MP3 cut short
    // of its LAME frame count by less than 2 %) fails; intact files of every
    // kind pass at 8 to 192 kHz, 1 to 6 channels and one frame long, and so
    // do WAVs written as a stream, whose header states no length.
    void verifyTable_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("passes");
        const QString sine = QStringLiteral("sine=frequency=440:duration=1:sample_rate=%1");
        const QString noise =
            QStringLiteral("anoisesrc=duration=4:color=white:amplitude=0.3:sample_rate=44100:seed=42");
        auto intact = [&](const char* name, int rate, int channels, const QStringList& codec,
                          const QString& trim = QString()) {
            QStringList options = codec + QStringList{"-ar", QString::number(rate), "-ac", QString::number(channels)};
            if (!trim.isEmpty())
                options << "-af" << trim;
            QTest::newRow(name) << name << sine.arg(rate) << options << "" << true;
        };
        const QStringList flac{"-c:a", "flac"}, mp3{"-c:a", "libmp3lame"}, vorbis{"-c:a", "libvorbis"},
            opus{"-c:a", "libopus"}, aac{"-c:a", "aac"};
        intact("8k mono.flac", 8000, 1, flac);
        intact("44k stereo.flac", 44100, 2, flac);
        intact("96k 6ch.flac", 96000, 6, flac);
        intact("192k stereo.flac", 192000, 2, flac);
        intact("one frame.flac", 44100, 2, flac, "atrim=end_sample=4608");
        intact("8k mono.mp3", 8000, 1, mp3);
        intact("48k stereo.mp3", 48000, 2, mp3 + QStringList{"-b:a", "320k"});
        intact("one frame.mp3", 44100, 2, mp3, "atrim=end_sample=1152");
        intact("8k mono.ogg", 8000, 1, vorbis);
        intact("96k stereo.ogg", 96000, 2, vorbis);
        intact("48k 6ch.ogg", 48000, 6, vorbis);
        intact("one frame.ogg", 44100, 2, vorbis, "atrim=end_sample=256");
        intact("8k mono.opus", 8000, 1, opus);
        intact("48k 6ch.opus", 48000, 6, opus + QStringList{"-mapping_family", "1"});
        intact("one frame.opus", 48000, 2, opus, "atrim=end_sample=960");
        intact("8k mono.m4a", 8000, 1, aac);
        intact("96k 6ch.m4a", 96000, 6, aac);
        intact("one frame.m4a", 44100, 2, aac, "atrim=end_sample=1024");
        intact("8k mono u8.wav", 8000, 1, {"-c:a", "pcm_u8"});
        intact("192k 6ch s24.wav", 192000, 6, {"-c:a", "pcm_s24le"});
        intact("one frame.wav", 44100, 2, {}, "atrim=end_sample=1");
        // Written to a pipe: RIFF and data sizes 0xFFFFFFFF, or left at 0.
        const QString twoSeconds = QStringLiteral("sine=frequency=440:duration=2.01");
        QTest::newRow("streamed.wav") << "streamed.wav" << twoSeconds << QStringList{"-ac", "2"} << "stream" << true;
        QTest::newRow("streamed, sizes 0.wav") << "streamed zero.wav" << twoSeconds << QStringList{"-ac", "2"}
                                               << "stream zero" << true;
        QTest::newRow("streamed 96k 6ch.wav") << "streamed 6ch.wav" << sine.arg(96000)
                                              << QStringList{"-ac", "6", "-c:a", "pcm_s24le"} << "stream" << true;

        QTest::newRow("one flipped bit.flac") << "one bit.flac" << noise << flac << "flip 1" << false;
        QTest::newRow("eight flipped bits.flac") << "eight bits.flac" << noise << flac << "flip 8" << false;
        QTest::newRow("16 random bytes at 33 %.flac") << "sixteen bytes.flac" << noise << flac << "random 16" << false;
        // Cut between two pages: every page left is whole and sound.
        const QString eightSeconds = QStringLiteral("sine=frequency=440:duration=8:sample_rate=%1");
        QTest::newRow("vorbis cut in half.ogg") << "half.ogg" << eightSeconds.arg(44100) << vorbis << "half page"
                                                << false;
        QTest::newRow("opus cut in half.opus") << "half.opus" << eightSeconds.arg(48000) << opus << "half page"
                                               << false;
        // One page taken out of the middle, about a second of audio: every
        // page left is sound and decoders follow the granule positions, but
        // the page numbers skip one. The originals pass, also behind an
        // ID3v2 tag and chained (the next stream numbers its pages anew).
        QTest::newRow("vorbis 8 s.ogg") << "whole.ogg" << eightSeconds.arg(44100) << vorbis << "" << true;
        QTest::newRow("opus 8 s.opus") << "whole.opus" << eightSeconds.arg(48000) << opus << "" << true;
        QTest::newRow("vorbis page missing.ogg") << "page missing.ogg" << eightSeconds.arg(44100) << vorbis
                                                 << "drop page" << false;
        QTest::newRow("opus page missing.opus") << "page missing.opus" << eightSeconds.arg(48000) << opus
                                                << "drop page" << false;
        QTest::newRow("vorbis behind id3v2.ogg") << "tagged.ogg" << eightSeconds.arg(44100) << vorbis << "id3v2"
                                                 << true;
        QTest::newRow("opus behind id3v2.opus") << "tagged.opus" << eightSeconds.arg(48000) << opus << "id3v2"
                                                << true;
        QTest::newRow("vorbis cut behind id3v2.ogg") << "tagged half.ogg" << eightSeconds.arg(44100) << vorbis
                                                     << "id3v2 half page" << false;
        QTest::newRow("opus cut behind id3v2.opus") << "tagged half.opus" << eightSeconds.arg(48000) << opus
                                                    << "id3v2 half page" << false;
        // A FLAC whose stream information counts more samples than its
        // frames hold: the decoded length must reach it to the sample.
        QTest::newRow("claims a sample more.flac") << "one more.flac" << sine.arg(44100) << flac << "claim 1"
                                                   << false;
        QTest::newRow("claims forty samples more.flac") << "forty more.flac" << sine.arg(44100) << flac
                                                        << "claim 40" << false;
        QTest::newRow("cut by 1.5 %.mp3") << "short.mp3"
                                          << QStringLiteral("sine=frequency=440:duration=20:sample_rate=44100")
                                          << mp3 << "cut 1.5" << false;
        QTest::newRow("sized wav cut in half") << "half.wav" << sine.arg(44100) << QStringList{} << "half" << false;
    }

    void verifyTable()
    {
        QFETCH(QString, name);
        QFETCH(QString, source);
        QFETCH(QStringList, options);
        QFETCH(QString, damage);
        QFETCH(bool, passes);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        const QStringList input{"-f", "lavfi", "-i", source};
        if (damage.startsWith("stream")) {
            QProcess writer;
            writer.setStandardOutputFile(path);
            writer.start(findFfmpeg(), QStringList{"-nostdin", "-v", "error"} + input + options
                                           + QStringList{"-f", "wav", "-"});
            QVERIFY(writer.waitForFinished(60000));
            QCOMPARE(writer.exitCode(), 0);
            QByteArray bytes = readAll(path);
            QCOMPARE(bytes.mid(4, 4), QByteArray(4, '\xff'));
            if (damage == "stream zero") {
                bytes.replace(4, 4, QByteArray(4, '\0'));
                bytes.replace(bytes.indexOf("data") + 4, 4, QByteArray(4, '\0'));
                QVERIFY(writeBytes(path, bytes));
            }
        } else {
            QVERIFY(ffmpeg(input + options << path));
        }
        QByteArray bytes = readAll(path);
        QVERIFY(!bytes.isEmpty());
        QRandomGenerator random(5);
        if (damage == "flip 1") {
            bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x10);
        } else if (damage == "flip 8") {
            for (int k = 0; k < 8; ++k)
                bytes[bytes.size() / 2 + k * 37] = char(bytes.at(bytes.size() / 2 + k * 37) ^ (1 << k));
        } else if (damage == "random 16") {
            for (qsizetype i = bytes.size() / 3; i < bytes.size() / 3 + 16; ++i)
                bytes[i] = char(random.bounded(256));
        } else if (damage == "half") {
            bytes.truncate(bytes.size() / 2);
        } else if (damage == "half page") {
            bytes.truncate(bytes.lastIndexOf("OggS", bytes.size() / 2));
            QVERIFY(bytes.size() > 4096);
        } else if (damage == "drop page") {
            const QList<qsizetype> starts = oggPageStarts(bytes);
            qsizetype page = 0;
            while (page + 1 < starts.size() && starts.at(page + 1) <= bytes.size() / 2)
                ++page;
            QVERIFY(page >= 3 && page + 2 < starts.size());
            QCOMPARE(starts.last(), bytes.size());
            bytes.remove(starts.at(page), starts.at(page + 1) - starts.at(page));
        } else if (damage.startsWith("id3v2")) {
            if (damage.endsWith("half page"))
                bytes.truncate(bytes.lastIndexOf("OggS", bytes.size() / 2));
            bytes.prepend(Id3Fixtures::tag(3, {{"TIT2", Id3Fixtures::latin1Text("tagged")}}, 256));
        } else if (damage.startsWith("claim")) {
            // The 36-bit total at the end of the STREAMINFO block's 18th
            // byte; the block's MD5 stays, as a header edit leaves it.
            QVERIFY(bytes.startsWith("fLaC") && bytes.at(4) % 128 == 0);
            quint64 packed = 0;
            for (int i = 21; i < 26; ++i)
                packed = packed << 8 | quint8(bytes.at(i));
            packed += damage.section(' ', 1).toULongLong();
            for (int i = 25; i >= 21; --i, packed >>= 8)
                bytes[i] = char(packed & 0xff);
        } else if (damage == "cut 1.5") {
            bytes.truncate(bytes.size() - bytes.size() * 15 / 1000);
            // Inside the old 2 % allowance, and a length the LAME tag states.
            QVERIFY(declaredAudioLength(path).ms() == 20000);
        }
        QVERIFY(writeBytes(path, bytes));
        QCOMPARE(verify({path}), passes ? QStringList() : QStringList{name});
    }

    // A FLAC with whole frames taken out, or two frames swapped: every frame
    // left is sound, and a decoder that follows the positions in the frame
    // headers reports the full length. The frames are counted as they
    // decode, their positions checked against the count, and the audio
    // against the MD5 signature; without a signature the count still
    // tells. Intact files pass, without a signature or with an ID3v1 tag
    // after the frames too.
    void flacFramesMissing_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("withSignature");
        QTest::addColumn<bool>("passes");
        for (const bool signature : {true, false}) {
            const char* how = signature ? "signed" : "unsigned";
            QTest::addRow("intact, %s", how) << "" << signature << true;
            QTest::addRow("one frame missing, %s", how) << "drop 1" << signature << false;
            QTest::addRow("two frames missing, %s", how) << "drop 2" << signature << false;
            QTest::addRow("ten frames missing, %s", how) << "drop 10" << signature << false;
            QTest::addRow("two frames swapped, %s", how) << "swap" << signature << false;
        }
        QTest::newRow("intact, an id3v1 tag after the frames") << "id3v1" << true << true;
    }

    void flacFramesMissing()
    {
        QFETCH(QString, damage);
        QFETCH(bool, withSignature);
        QFETCH(bool, passes);
        QTemporaryDir dir;
        const QString path = tone(dir.path(), "frames.flac", {"-c:a", "flac"}, 4);
        QVERIFY(!path.isEmpty());
        QByteArray bytes = readAll(path);
        const QList<qsizetype> starts = flacFrameStarts(bytes);
        QVERIFY(starts.size() > 20);
        const int middle = int(starts.size()) / 2;
        if (damage.startsWith("drop")) {
            const int count = damage.section(' ', 1).toInt();
            bytes.remove(starts.at(middle), starts.at(middle + count) - starts.at(middle));
        } else if (damage == "swap") {
            const QByteArray first = bytes.mid(starts.at(middle), starts.at(middle + 1) - starts.at(middle));
            const QByteArray second = bytes.mid(starts.at(middle + 1), starts.at(middle + 2) - starts.at(middle + 1));
            bytes.replace(starts.at(middle), first.size() + second.size(), second + first);
        } else if (damage == "id3v1") {
            bytes += Id3Fixtures::id3v1("title", "artist", "album", "2001", "", 1, 0);
        }
        QVERIFY(bytes.startsWith("fLaC") && (quint8(bytes.at(4)) & 0x7f) == 0);
        QVERIFY(bytes.mid(26, 16) != QByteArray(16, '\0'));
        if (!withSignature)
            bytes.replace(26, 16, QByteArray(16, '\0'));
        QVERIFY(writeBytes(path, bytes));
        QCOMPARE(verify({path}), passes ? QStringList() : QStringList{"frames.flac"});
    }

    // Chains of separate encodes (each link its own serial number), which
    // ffmpeg decodes whole while it writes errors of its own; a chain whose
    // first link lost its last page, or whose second link lost a page in
    // the middle, fails.
    void chainedOgg_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<QStringList>>("links");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("passes");
        const QStringList vorbisMono{"-ac", "1", "-c:a", "libvorbis"};
        const QStringList vorbisStereo{"-ac", "2", "-c:a", "libvorbis"};
        const QStringList vorbis48k{"-ac", "2", "-ar", "48000", "-c:a", "libvorbis"};
        const QStringList opusMono{"-ac", "1", "-c:a", "libopus"};
        const QStringList opusStereo{"-ac", "2", "-c:a", "libopus"};
        const QList<QStringList> vorbisChain{vorbisMono, vorbisStereo};
        QTest::newRow("vorbis, mono then stereo") << "chain.ogg" << vorbisChain << "" << true;
        QTest::newRow("vorbis, 44.1 then 48 kHz") << "rates.ogg" << QList<QStringList>{vorbisMono, vorbis48k} << ""
                                                  << true;
        QTest::newRow("vorbis, three links") << "three.ogg"
                                             << QList<QStringList>{vorbisStereo, vorbisMono, vorbisStereo} << ""
                                             << true;
        QTest::newRow("opus, mono then stereo") << "chain.opus" << QList<QStringList>{opusMono, opusStereo} << ""
                                                << true;
        QTest::newRow("vorbis, the first link's last page lost") << "no end.ogg" << vorbisChain << "first end"
                                                                 << false;
        QTest::newRow("vorbis, a page of the second link lost") << "lost page.ogg" << vorbisChain << "second page"
                                                                << false;
        QTest::newRow("opus, the first link's last page lost") << "no end.opus"
                                                               << QList<QStringList>{opusMono, opusStereo}
                                                               << "first end" << false;
    }

    void chainedOgg()
    {
        QFETCH(QString, name);
        QFETCH(QList<QStringList>, links);
        QFETCH(QString, damage);
        QFETCH(bool, passes);
        QTemporaryDir dir;
        QByteArray chain;
        for (int i = 0; i < links.size(); ++i) {
            const QString link = dir.filePath(QStringLiteral("link %1.%2").arg(i).arg(QFileInfo(name).suffix()));
            QVERIFY(ffmpeg(QStringList{"-f", "lavfi", "-i", QStringLiteral("sine=frequency=%1:duration=10").arg(330 * (i + 1))}
                           + links.at(i) + QStringList{link}));
            QByteArray bytes = readAll(link);
            const QList<qsizetype> starts = oggPageStarts(bytes);
            QCOMPARE(starts.last(), bytes.size());
            if (i == 0 && damage == "first end")
                bytes.truncate(starts.at(starts.size() - 2));
            if (i == 1 && damage == "second page") {
                const qsizetype page = starts.size() / 2;
                bytes.remove(starts.at(page), starts.at(page + 1) - starts.at(page));
            }
            chain += bytes;
        }
        const QString path = dir.filePath(name);
        QVERIFY(writeBytes(path, chain));
        QCOMPARE(verify({path}), passes ? QStringList() : QStringList{name});
    }

    // A check that runs past the time limit tells nothing about the file: a
    // long valid file (here a stand-in ffmpeg that takes its time) is
    // listed as not checked in time, apart from the failures.
    void slowCheckIsNotAFailure()
    {
        QTemporaryDir dir;
        const QString slow = dir.filePath("slow-ffmpeg");
        QVERIFY(writeBytes(slow, "#!/bin/sh\nexec sleep 60\n"));
        QVERIFY(QFile::setPermissions(slow, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString good = tone(dir.path(), "long.m4a", {"-c:a", "aac"}, 1);
        QVERIFY(!good.isEmpty());
        FileVerifier verifier(slow, {good});
        verifier.setTimeLimitMs(300);
        QSignalSpy done(&verifier, &FileVerifier::finished);
        verifier.start();
        QVERIFY(done.wait(20000));
        QCOMPARE(verifier.failures(), QStringList());
        QCOMPARE(verifier.notChecked(), QStringList{"long.m4a"});

        QCOMPARE(verificationProblems({}, {}), QString());
        QCOMPARE(verificationProblems({"a.flac", "b.mp3"}, {}), QStringLiteral("failed verification:\na.flac\nb.mp3"));
        QCOMPARE(verificationProblems({"a.flac"}, {"long.m4a"}),
                 QStringLiteral("failed verification:\na.flac\n\nnot checked in time:\nlong.m4a"));
        QCOMPARE(verificationProblems({}, {"long.m4a"}), QStringLiteral("not checked in time:\nlong.m4a"));
    }

    // ffmpeg waits forever for a FIFO nobody writes: the child is killed at
    // the limit, listed as not checked in time, and the event loop ran all
    // the while.
    void hangingChildIsKilledAtTheLimit()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath("stuck.flac");
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        int ticks = 0;
        QTimer gui;
        gui.setInterval(20);
        QObject::connect(&gui, &QTimer::timeout, [&ticks] { ++ticks; });
        gui.start();
        QElapsedTimer clock;
        clock.start();
        FileVerifier verifier(findFfmpeg(), {fifo});
        verifier.setTimeLimitMs(600);
        QSignalSpy done(&verifier, &FileVerifier::finished);
        verifier.start();
        QVERIFY(verifier.isRunning());
        QVERIFY(done.wait(20000));
        QVERIFY(clock.elapsed() >= 600);
        QCOMPARE(done.first().first().toBool(), false);
        QCOMPARE(verifier.failures(), QStringList());
        QCOMPARE(verifier.notChecked(), QStringList{"stuck.flac"});
        // A loop blocked in a wait for the child would tick once at most;
        // a loaded machine may run fewer than the 30 ticks due.
        QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
    }

    void cancelEndsTheChild()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath("stuck.flac");
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        FileVerifier verifier(findFfmpeg(), {fifo, fifo});
        QSignalSpy started(&verifier, &FileVerifier::fileStarted);
        QSignalSpy done(&verifier, &FileVerifier::finished);
        verifier.start();
        QTimer::singleShot(100, &verifier, &FileVerifier::cancel);
        QVERIFY(done.wait(20000));
        QCOMPARE(done.first().first().toBool(), true);
        QCOMPARE(started.count(), 1);
        QVERIFY(!verifier.isRunning());
    }

};

QTEST_GUILESS_MAIN(TestVerify)
#include "test_verify.moc"
