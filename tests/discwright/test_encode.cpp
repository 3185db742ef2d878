// Encoding a ripped WAV to each output format: the decoded length matches the
// source, FLAC is bit-exact, and the tags read back.
#include "core.h"

#include "TestAppDir.h"
#include "TestDecode.h"
#include "TestPcm.h"

#include <QFile>
#include <QTest>

#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstring>
#include <memory>

namespace {

// The header goes out with a data size of 0 and is patched once the audio and tail are written, so
// the final size counts both. The file name is fixed, so a second call with the same directory
// replaces the first WAV.
QString writeSourceWav(const TestAppDir& dir, const QByteArray& pcm, const QByteArray& tail)
{
    const QString path = dir.filePath("source.wav");
    FILE* f = tvn_cd_fopen(QFile::encodeName(path).constData(), "wb");
    tvn_cd_write_wav_header(f, 0);
    fwrite(pcm.constData(), 1, size_t(pcm.size()), f);
    fwrite(tail.constData(), 1, size_t(tail.size()), f);
    tvn_cd_patch_wav_sizes(f, unsigned(pcm.size() + tail.size()), 0);
    fclose(f);
    return path;
}

} // namespace

class TestEncode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Runs once before the tests and sets the level for the whole process, keeping FFmpeg's
        // lesser messages out of the test output.
        av_log_set_level(AV_LOG_ERROR);
    }

    void formatsAreWritable()
    {
        char err[256] = "";
        // The empty string is accepted just like a named format. On failure, the reason left in
        // err becomes the test message.
        for (const char* format : {"wav", "", "flac", "mp3", "ogg", "m4a", "aac"})
            QVERIFY2(tvn_cd_can_write_format(format, err, sizeof err), err);
        QCOMPARE(tvn_cd_can_write_format(nullptr, err, sizeof err), 1); // a missing format is WAV
        QCOMPARE(tvn_cd_can_write_format("opus", err, sizeof err), 0);
        QCOMPARE(err, "opus output is not supported");
    }

    // Each format's decoded length, stated per format: FLAC is exact; MP3's
    // LAME header and Ogg granule positions carry the encoder delay and end
    // padding, so they decode to the source length exactly; the MP4 edit
    // list removes AAC's 1024-frame priming but this FFmpeg still decodes
    // the padding of the last AAC frame (under 1024 frames); raw ADTS
    // records neither, so priming and padding both come back (under 2048).
    void encodesEveryFormat_data()
    {
        QTest::addColumn<QByteArray>("format");
        // This is the name of the decoder that FFmpeg picks, not of the format, hence mp3float for
        // MP3 and vorbis for Ogg.
        QTest::addColumn<QString>("codec");
        QTest::addColumn<int>("maxExtraFrames");
        QTest::addColumn<bool>("tagged");
        QTest::newRow("flac") << QByteArray("flac") << "flac" << 0 << true;
        QTest::newRow("mp3") << QByteArray("mp3") << "mp3float" << 0 << true;
        QTest::newRow("ogg") << QByteArray("ogg") << "vorbis" << 0 << true;
        QTest::newRow("m4a") << QByteArray("m4a") << "aac" << 1023 << true;
        QTest::newRow("aac") << QByteArray("aac") << "aac" << 2047 << false;
    }

    void encodesEveryFormat()
    {
        QFETCH(QByteArray, format);
        QFETCH(int, maxExtraFrames);
        QFETCH(bool, tagged);
        TestAppDir dir;
        // That makes 89434 frames, or 357736 bytes at four bytes each; the WAV data is 357738
        // bytes with the two stray ones.
        const int frames = 44100 * 2 + 1234; // not a multiple of any codec's frame size
        const QByteArray pcm = generatedPcm(frames);
        // Two stray bytes after the last whole frame are not encoded.
        const QString wav = writeSourceWav(dir, pcm, QByteArray("\x7f\x7f", 2));

        // Value-initialised, so the fields not set below do not hold garbage.
        std::unique_ptr<tvn_cd_disc_info> disc(new tvn_cd_disc_info{});
        std::strcpy(disc->album, "Disc Album");
        std::strcpy(disc->album_artist, "Disc Artist");
        tvn_cd_track_info& track = disc->tracks[0];
        // The number differs from the array index 0, so the track tag checked below can only match
        // if it comes from this field.
        track.number = 4;
        std::strcpy(track.title, "Fourth Song");
        tvn_cd_options options{};
        // Differs from the disc's album on purpose: the tag check below expects this one to win.
        options.album = "Test Album";
        options.genre = "Jazz";
        options.year = "1987";
        options.format = format.constData();

        const QString out = dir.filePath("out." + QString::fromLatin1(format));
        char err[512] = "";
        // The byte count includes the stray tail, so it equals the size patched into the WAV
        // header.
        QVERIFY2(tvn_cd_encode_ffmpeg(QFile::encodeName(wav).constData(), QFile::encodeName(out).constData(),
                                      format.constData(), quint64(pcm.size() + 2), &options, disc.get(), &track,
                                      err, sizeof err),
                 err);

        const Decoded decoded = decode(out);
        // QTEST looks up the expected value in the current row's column itself, which is why codec
        // is not fetched above.
        QTEST(decoded.codec, "codec");
        QCOMPARE(decoded.rate, 44100);
        // Lossy rows with padding get a range, never fewer frames than the source: 89434 to 90457
        // for m4a and up to 91481 for aac.
        if (maxExtraFrames == 0) {
            QCOMPARE(decoded.frames, qint64(frames));
        } else {
            QVERIFY2(decoded.frames >= frames && decoded.frames <= frames + maxExtraFrames,
                     qPrintable(QString::number(decoded.frames)));
        }
        // Only FLAC is compared sample by sample, as the other codecs are lossy. Equality also
        // proves the stray bytes were left out, since they would change the length or content.
        if (format == "flac")
            QVERIFY(decoded.s16 == pcm);

        if (!tagged)
            return;
        TagLib::FileRef ref(QFile::encodeName(out).constData());
        // A failed QVERIFY returns from the test, so the tag calls below never run on a null
        // reference.
        QVERIFY(!ref.isNull() && ref.tag());
        QCOMPARE(QString::fromStdString(ref.tag()->title().to8Bit(true)), "Fourth Song");
        // The disc's album artist is the only artist supplied, and it is expected to fill the
        // plain artist tag as well as ALBUMARTIST.
        QCOMPARE(QString::fromStdString(ref.tag()->artist().to8Bit(true)), "Disc Artist");
        QCOMPARE(QString::fromStdString(ref.tag()->album().to8Bit(true)), "Test Album");
        QCOMPARE(QString::fromStdString(ref.tag()->genre().to8Bit(true)), "Jazz");
        QCOMPARE(ref.tag()->year(), 1987u);
        QCOMPARE(ref.tag()->track(), 4u);
        // TagLib's basic tag interface has no album artist accessor, so that one is read by
        // property name. The contains check comes first because front needs a non-empty list.
        const TagLib::PropertyMap properties = ref.file()->properties();
        QVERIFY(properties.contains("ALBUMARTIST"));
        QCOMPARE(QString::fromStdString(properties["ALBUMARTIST"].front().to8Bit(true)), "Disc Artist");
    }

    // With metadata set to none, neither the names from the disc nor the genre from the options
    // may reach the file, while the audio must still be encoded exactly. Both sources are filled
    // in so that an empty tag proves suppression and not just missing input.
    void untaggedWithMetadataNone()
    {
        TestAppDir dir;
        const QByteArray pcm = generatedPcm(4410);
        const QString wav = writeSourceWav(dir, pcm, QByteArray());
        std::unique_ptr<tvn_cd_disc_info> disc(new tvn_cd_disc_info{});
        std::strcpy(disc->album, "Disc Album");
        std::strcpy(disc->tracks[0].title, "Song");
        tvn_cd_options options{};
        options.metadata = "none";
        options.genre = "Jazz";
        const QString out = dir.filePath("plain.flac");
        char err[512] = "";
        QVERIFY2(tvn_cd_encode_ffmpeg(QFile::encodeName(wav).constData(), QFile::encodeName(out).constData(), "flac",
                                      quint64(pcm.size()), &options, disc.get(), &disc->tracks[0], err, sizeof err),
                 err);
        TagLib::FileRef ref(QFile::encodeName(out).constData());
        QVERIFY(!ref.isNull());
        QVERIFY(ref.tag()->title().isEmpty());
        QVERIFY(ref.tag()->album().isEmpty());
        QVERIFY(ref.tag()->genre().isEmpty());
        QCOMPARE(decode(out).s16, pcm);
    }

    // Covers an input that cannot be opened and an output that cannot be created. Both calls pass
    // null for options, disc and track, so the encoder has to cope without them.
    void failureLeavesNoOutput()
    {
        TestAppDir dir;
        const QString out = dir.filePath("broken.mp3");
        char err[512] = "";
        QCOMPARE(tvn_cd_encode_ffmpeg(QFile::encodeName(dir.filePath("missing.wav")).constData(),
                                      QFile::encodeName(out).constData(), "mp3", 4096, nullptr, nullptr, nullptr, err,
                                      sizeof err),
                 0);
        QCOMPARE(err, "could not open temporary wav for encoding");
        // A file here would mean the failed call left a partial output behind.
        QVERIFY(!QFile::exists(out));

        // The test creates no input named x either, yet the error expected is about the output, so
        // that problem must be the one reported.
        QCOMPARE(tvn_cd_encode_ffmpeg("x", QFile::encodeName(dir.filePath("nowhere/x.flac")).constData(), "flac",
                                      4096, nullptr, nullptr, nullptr, err, sizeof err),
                 0);
        // Only the prefix is compared, leaving the text after the colon free to vary.
        QVERIFY2(QByteArray(err).startsWith("could not open encoded output: "), err);
        // For wav the call reports success although the test creates neither x nor y, so this
        // format must not depend on opening the input.
        QCOMPARE(tvn_cd_encode_ffmpeg("x", "y", "wav", 0, nullptr, nullptr, nullptr, err, sizeof err), 1);
    }
};

QTEST_GUILESS_MAIN(TestEncode)
#include "test_encode.moc"
