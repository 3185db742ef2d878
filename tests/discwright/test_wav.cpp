// The WAV writer: header, RIFF INFO chunk with its padding, size patching and
// the length check, byte for byte.
#include "core.h"

#include "TestAppDir.h"
#include "TestPcm.h"

#include <QFile>
#include <QTest>
#include <QtEndian>

#include <cstring>
#include <memory>

namespace {

QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray u16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray expectedHeader(quint32 dataBytes, quint32 infoBytes)
{
    // RIFF's size counts what follows its own first 8 bytes: 36 of the 44 header bytes, the
    // samples and the info chunk, while the size after "data" counts the samples alone. A frame is
    // 2 channels of 2 bytes, hence 4 and 44100 * 4 = 176400 bytes a second.
    return "RIFF" + u32(dataBytes + infoBytes + 36) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(2) + u32(44100) +
           u32(176400) + u16(4) + u16(16) + "data" + u32(dataBytes);
}

QByteArray entry(const char* id, const QByteArray& text)
{
    // The size field counts the text and its terminating NUL but not the pad byte. "Hi" gives 3
    // and takes 4 + 4 + 3 + 1 = 12 bytes; "Hey" gives 4 and takes 12 with no pad.
    QByteArray e = QByteArray(id) + u32(quint32(text.size() + 1)) + text + '\0';
    if ((text.size() + 1) % 2)
        e += '\0';
    return e;
}

// The samples' and the chunk's lengths are settled only once both are written, so the header goes
// out with size 0 and is patched last. Returns an empty array, with *infoBytes untouched, if the
// file can't be opened.
QByteArray writeWav(const QString& path, const QByteArray& pcm, const tvn_cd_options& options,
                    const tvn_cd_disc_info& disc, const tvn_cd_track_info& track, unsigned* infoBytes)
{
    FILE* f = tvn_cd_fopen(QFile::encodeName(path).constData(), "wb");
    if (!f)
        return QByteArray();
    tvn_cd_write_wav_header(f, 0);
    fwrite(pcm.constData(), 1, size_t(pcm.size()), f);
    *infoBytes = tvn_cd_write_wav_info(f, &options, &disc, &track);
    tvn_cd_patch_wav_sizes(f, unsigned(pcm.size()), *infoBytes);
    // Closing flushes the stdio buffer; reading the file back before that could miss bytes.
    fclose(f);
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

class TestWav : public QObject
{
    Q_OBJECT

private slots:
    void writesHeaderDataAndInfo_data()
    {
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QByteArray>("genre");
        QTest::addColumn<QByteArray>("year");
        QTest::addColumn<QByteArray>("trackArtist");
        QTest::addColumn<QByteArray>("metadata");
        QTest::addColumn<QByteArray>("expectedInfo");
        // The artist set in the options wins over the disc's "Disc Artist", which no row expects.
        // A track's own artist wins over both, as the "Guest" row shows.
        const QByteArray art = entry("IART", "Opt Artist");
        const QByteArray prd = entry("IPRD", "Disc Album");
        // The title entry is spelled out here instead of built by entry(), so the padding is
        // checked against literal bytes.
        QTest::newRow("two-character title is padded")
            << QByteArray("Hi") << QByteArray("Rock") << QByteArray("1999") << QByteArray() << QByteArray()
            << QByteArray("INAM" + u32(3) + "Hi" + QByteArray(2, '\0') + art + prd + entry("IGNR", "Rock") +
                          entry("ICRD", "1999") + entry("ITRK", "7"));
        QTest::newRow("three-character title is not")
            << QByteArray("Hey") << QByteArray() << QByteArray() << QByteArray() << QByteArray("manual")
            << QByteArray("INAM" + u32(4) + "Hey" + QByteArray(1, '\0') + art + prd + entry("ITRK", "7"));
        QTest::newRow("track artist first, empty title skipped")
            << QByteArray() << QByteArray() << QByteArray("2001") << QByteArray("Guest") << QByteArray()
            << QByteArray(entry("IART", "Guest") + prd + entry("ICRD", "2001") + entry("ITRK", "7"));
        QTest::newRow("metadata none: no chunk") << QByteArray("Hi") << QByteArray("Rock") << QByteArray()
                                                 << QByteArray() << QByteArray("none") << QByteArray();
    }

    void writesHeaderDataAndInfo()
    {
        QFETCH(QByteArray, title);
        QFETCH(QByteArray, genre);
        QFETCH(QByteArray, year);
        QFETCH(QByteArray, trackArtist);
        QFETCH(QByteArray, metadata);
        QFETCH(QByteArray, expectedInfo);
        TestAppDir dir;
        // Value-initialised, so text fields left unset are empty strings. track below refers into
        // this record, which has to outlive it.
        std::unique_ptr<tvn_cd_disc_info> disc(new tvn_cd_disc_info{});
        std::strcpy(disc->album, "Disc Album");
        std::strcpy(disc->album_artist, "Disc Artist");
        tvn_cd_track_info& track = disc->tracks[0];
        track.number = 7;
        std::strcpy(track.title, title.constData());
        std::strcpy(track.artist, trackArtist.constData());
        tvn_cd_options options{};
        options.artist = "Opt Artist";
        options.genre = genre.constData();
        options.year = year.constData();
        options.metadata = metadata.constData();

        const QByteArray pcm = generatedPcm(588 * 3);
        // An odd start value can't equal a chunk length, which is even, so a count left unset
        // fails the comparison.
        unsigned infoBytes = 99;
        const QByteArray file = writeWav(dir.filePath("t.wav"), pcm, options, *disc, track, &infoBytes);
        QByteArray info;
        // LIST's size covers "INFO" and the entries. For "Hey" the entries take 12 + 20 + 20 + 10
        // = 62 bytes, so the size is 66 and the chunk 74.
        if (!expectedInfo.isEmpty())
            info = "LIST" + u32(quint32(expectedInfo.size() + 4)) + "INFO" + expectedInfo;
        QCOMPARE(infoBytes, unsigned(info.size()));
        QCOMPARE(file.left(44), expectedHeader(quint32(pcm.size()), quint32(info.size())));
        QCOMPARE(file.mid(44, pcm.size()), pcm);
        QCOMPARE(file.mid(44 + pcm.size()), info);
        QVERIFY(info.size() % 2 == 0);
    }

    // A null options, disc or file yields 0. The last call expects 12 bytes for "LIST", size and
    // "INFO", 8 for the entry's id and size, and 2 for "0" with its NUL.
    void infoWriterNeedsItsRecords()
    {
        TestAppDir dir;
        FILE* f = tvn_cd_fopen(QFile::encodeName(dir.filePath("x.wav")).constData(), "wb");
        QVERIFY(f);
        tvn_cd_options options{};
        tvn_cd_disc_info* disc = new tvn_cd_disc_info{};
        QCOMPARE(tvn_cd_write_wav_info(f, nullptr, disc, &disc->tracks[0]), 0u);
        QCOMPARE(tvn_cd_write_wav_info(f, &options, nullptr, &disc->tracks[0]), 0u);
        QCOMPARE(tvn_cd_write_wav_info(nullptr, &options, disc, &disc->tracks[0]), 0u);
        // Even an empty track record carries its number.
        QCOMPARE(tvn_cd_write_wav_info(f, &options, disc, &disc->tracks[0]), 12u + 8u + 2u);
        fclose(f);
        delete disc;
    }

    // The file holds a 44-byte header's worth and 1000 more. The check asks for at least the given
    // length: 999 and 1000 pass, 1001 doesn't, and a missing file fails even for 0.
    void verifiesLength()
    {
        TestAppDir dir;
        const QString path = dir.filePath("v.wav");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(44 + 1000, '\0'));
        file.close();
        const QByteArray name = QFile::encodeName(path);
        QCOMPARE(tvn_cd_verify_file_size(name.constData(), 1000), 1);
        QCOMPARE(tvn_cd_verify_file_size(name.constData(), 999), 1);
        QCOMPARE(tvn_cd_verify_file_size(name.constData(), 1001), 0);
        QCOMPARE(tvn_cd_verify_file_size(QFile::encodeName(dir.filePath("missing.wav")).constData(), 0), 0);
    }
};

QTEST_GUILESS_MAIN(TestWav)
#include "test_wav.moc"
