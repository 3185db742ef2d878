// Naming patterns, sanitising, track paths and folder creation.
#include "core.h"

#include "TestAppDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cstring>
#include <memory>

namespace {

// Checks how a naming pattern, the caller's options and the disc's data become a relative track
// path, and how that path becomes real folders. discWith builds a zeroed disc with a single track,
// and the tests add a zeroed tvn_cd_options whose text fields only borrow pointers, so the strings
// behind them must outlive the library call. Results land in a buffer the test owns and are
// compared as text. Functions ending in _data supply the rows for the test of the same name, and
// the tests that touch the disk work inside a TestAppDir.
std::unique_ptr<tvn_cd_disc_info> discWith(const char* album, const char* artist, int number, const char* title)
{
    // The braces zero the whole record, so text not set here, such as the track's own artist,
    // reads as empty. Tests rely on that to reach the fallback names.
    std::unique_ptr<tvn_cd_disc_info> disc(new tvn_cd_disc_info{});
    disc->track_count = 1;
    // Eight characters that the disc id row of expand_data() expects back unchanged, so changing
    // them here means changing that row too.
    std::strcpy(disc->disc_id, "045d9cd2");
    tvn_cd_copy(disc->album, sizeof disc->album, album);
    tvn_cd_copy(disc->album_artist, sizeof disc->album_artist, artist);
    // The number is independent of the slot: the track sits at index 0 even when a row numbers it
    // 123.
    disc->tracks[0].number = number;
    tvn_cd_copy(disc->tracks[0].title, sizeof disc->tracks[0].title, title);
    return disc;
}

} // namespace

// Qt Test runs the private slots as tests, calling a matching _data slot first and then the test
// once for each row it added.
class TestNaming : public QObject
{
    Q_OBJECT

private slots:
    // A null QByteArray() in the pattern column is passed on as a null pointer and QByteArray("")
    // as an empty string. Both must select the default pattern, so the two spellings are not
    // interchangeable in these rows.
    void expand_data()
    {
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<QByteArray>("album");
        QTest::addColumn<QByteArray>("artist");
        QTest::addColumn<int>("number");
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QString>("expected");

        // Separators inside a value are replaced before the path is split into names: "AC/DC"
        // gives the one folder "AC_DC", not two.
        QTest::newRow("default pattern, unsafe names")
            << QByteArray() << QByteArray("Back: In") << QByteArray("AC/DC") << 3 << QByteArray("What?")
            << QByteArray("flac") << "AC_DC/Back_ In/03 - What_.flac";
        QTest::newRow("empty pattern means the default")
            << QByteArray("") << QByteArray("A") << QByteArray("B") << 12 << QByteArray("t") << QByteArray("wav")
            << "B/A/12 - t.wav";
        // Trailing dots belong to the name and are not trimmed. Only a name that is exactly ".."
        // is special, as a later row shows.
        QTest::newRow("album ending in dots stays whole")
            << QByteArray() << QByteArray("Live...") << QByteArray("Artist") << 1 << QByteArray("t")
            << QByteArray("flac") << "Artist/Live.../01 - t.flac";
        // The title's three dots plus the dot of ".wav" make the four dots in "....wav".
        QTest::newRow("artist ending in dots, title of dots")
            << QByteArray() << QByteArray("x") << QByteArray("Trio..") << 1 << QByteArray("...")
            << QByteArray("wav") << "Trio../x/01 - ....wav";
        // The folder name ".." is left out altogether, so "Artist/../01 - t" becomes "Artist/01 -
        // t.wav" and not a path one level up.
        QTest::newRow("album that is exactly two dots cannot climb")
            << QByteArray() << QByteArray("..") << QByteArray("Artist") << 1 << QByteArray("t")
            << QByteArray("wav") << "Artist/01 - t.wav";
        QTest::newRow("leading parent reference dropped") << QByteArray("../{title}") << QByteArray() << QByteArray()
                                                          << 1 << QByteArray("Song") << QByteArray("wav") << "Song.wav";
        // Parent references are removed, not resolved: "a" survives both of them, where normal
        // path resolution would have cancelled it and then left the root.
        QTest::newRow("inner parent reference dropped")
            << QByteArray("a/../../{title}") << QByteArray() << QByteArray() << 1 << QByteArray("Song")
            << QByteArray("wav") << "a/Song.wav";
        // Empty names vanish, so a leading slash cannot make the result absolute and "//" counts
        // as a single separator.
        QTest::newRow("leading and doubled separators") << QByteArray("/music//{title}") << QByteArray()
                                                        << QByteArray() << 1 << QByteArray("Song") << QByteArray("wav")
                                                        << "music/Song.wav";
        // Unescaped, the pattern is \a\\b\{track}. Backslashes in the pattern separate folders
        // just like slashes and come out as "/".
        QTest::newRow("backslash separator") << QByteArray("\\a\\\\b\\{track}") << QByteArray() << QByteArray() << 4
                                             << QByteArray("t") << QByteArray("wav") << "a/b/4.wav";
        QTest::newRow("track plain") << QByteArray("{track}") << QByteArray() << QByteArray() << 7 << QByteArray()
                                     << QByteArray("wav") << "7.wav";
        QTest::newRow("track width 3") << QByteArray("{track:3}") << QByteArray() << QByteArray() << 7
                                       << QByteArray() << QByteArray("wav") << "007.wav";
        QTest::newRow("track width 1") << QByteArray("{track:1}") << QByteArray() << QByteArray() << 7
                                       << QByteArray() << QByteArray("wav") << "7.wav";
        // The width is a minimum: 123 keeps its three digits under a width of 2.
        QTest::newRow("track number alias wider than value")
            << QByteArray("{track number:2}") << QByteArray() << QByteArray() << 123 << QByteArray()
            << QByteArray("wav") << "123.wav";
        // 69 zeros and the digit 7 make the 70 characters asked for, so padding must not depend on
        // a short scratch buffer.
        QTest::newRow("wide padding") << QByteArray("{track:70}") << QByteArray() << QByteArray() << 7
                                      << QByteArray() << QByteArray("wav") << QString(69, '0') + "7.wav";
        // The 7 is the track number and must not leak into {disc}, which gives 1 here although
        // neither the options nor discWith set a disc number. The width "02" means the same as 2.
        QTest::newRow("disc width 2") << QByteArray("{disc:02}") << QByteArray() << QByteArray() << 7 << QByteArray()
                                      << QByteArray("wav") << "01.wav";
        // The extension is added only when the name does not already end in it, which avoids
        // "Song.flac.flac".
        QTest::newRow("extension already there") << QByteArray("{title}.{ext}") << QByteArray() << QByteArray() << 1
                                                 << QByteArray("Song") << QByteArray("flac") << "Song.flac";
        // Only the extension of the chosen format counts as present, so ".mp3" stays as part of
        // the name and ".wav" follows it.
        QTest::newRow("other extension gets format's") << QByteArray("{title}.mp3") << QByteArray() << QByteArray()
                                                       << 1 << QByteArray("Song") << QByteArray("wav")
                                                       << "Song.mp3.wav";
        // Here ".ogg" is the entire name with nothing before it, so it is treated as a name and
        // still gets its extension.
        QTest::newRow("bare extension is not a name") << QByteArray(".{ext}") << QByteArray() << QByteArray() << 1
                                                      << QByteArray() << QByteArray("ogg") << ".ogg.ogg";
        QTest::newRow("unknown token") << QByteArray("{composer}x") << QByteArray() << QByteArray() << 1
                                       << QByteArray() << QByteArray("wav") << "x.wav";
        // Without a closing brace there is no token, and the text is copied as it stands, brace
        // included.
        QTest::newRow("unclosed brace is text") << QByteArray("{album") << QByteArray() << QByteArray() << 1
                                                << QByteArray() << QByteArray("wav") << "{album.wav";
        // An unknown token yields empty text. When that leaves no name at all, "track" stands in
        // so that the file is not just an extension.
        QTest::newRow("expands to nothing") << QByteArray("{composer}") << QByteArray() << QByteArray() << 1
                                            << QByteArray() << QByteArray("m4a") << "track.m4a";
        // The missing title falls back to "track 05", built from the track number with two digits,
        // which is why the number appears twice.
        QTest::newRow("fallback names") << QByteArray() << QByteArray() << QByteArray() << 5 << QByteArray()
                                        << QByteArray("aac") << "unknown artist/unknown album/05 - track 05.aac";
        QTest::newRow("pattern text sanitised") << QByteArray("a:b|c*{title}?") << QByteArray() << QByteArray() << 1
                                                << QByteArray("t") << QByteArray("wav") << "a_b_c_t_.wav";
        QTest::newRow("utf-8 kept") << QByteArray("{album artist} - {album}") << QByteArray("Hôtel")
                                    << QByteArray("Björk") << 1 << QByteArray() << QByteArray("wav")
                                    << QString::fromUtf8("Björk - Hôtel.wav");
        // {disc id} and {disc_id} give the same value, while {Title} with a capital is an unknown
        // token and gives nothing, so the two ids end up with only the hyphen between them.
        QTest::newRow("disc id and case-sensitive names")
            << QByteArray("{disc id}-{Title}{disc_id}") << QByteArray() << QByteArray() << 1 << QByteArray("t")
            << QByteArray("wav") << "045d9cd2-045d9cd2.wav";
    }

    // Album and artist go in through the options while the disc's own are blank. Number and title
    // can only come from the track, so they are set on the disc.
    void expand()
    {
        QFETCH(QByteArray, pattern);
        QFETCH(QByteArray, album);
        QFETCH(QByteArray, artist);
        QFETCH(int, number);
        QFETCH(QByteArray, title);
        QFETCH(QByteArray, format);
        auto disc = discWith("", "", number, title.constData());
        tvn_cd_options options{};
        // Keeps null apart from empty, since constData() on a null QByteArray would still return a
        // valid pointer to an empty string.
        options.pattern = pattern.isNull() ? nullptr : pattern.constData();
        options.album = album.constData();
        options.artist = artist.constData();
        options.format = format.constData();
        char out[1024];
        tvn_cd_apply_naming_pattern(&options, disc.get(), &disc->tracks[0], out, sizeof out);
        QTEST(QString::fromUtf8(out), "expected");
    }

    void tokenValues()
    {
        auto disc = discWith("Disc Album", "Disc Artist", 2, "T");
        std::strcpy(disc->tracks[0].artist, "Guest/Star");
        tvn_cd_options options{};
        options.genre = "Rock/Pop";
        options.year = "1999";
        options.format = "ogg";
        char out[1024];
        options.pattern = "{artist}|{album_artist}|{genre}|{year}|{extension}";
        tvn_cd_apply_naming_pattern(&options, disc.get(), &disc->tracks[0], out, sizeof out);
        // The "|" characters of the pattern are replaced as well, so every join reads "_". The
        // text ends in "_ogg" rather than ".ogg", hence the added extension.
        QCOMPARE(out, "Guest_Star_Disc Artist_Rock_Pop_1999_ogg.ogg");
        // Without a track artist, {artist} is the album artist; options win over the disc.
        disc->tracks[0].artist[0] = '\0';
        // With the track artist blank, {artist} could give "Disc Artist", but the option takes
        // precedence. No album option is set, so {album} still comes from the disc.
        options.artist = "Opt";
        options.pattern = "{artist} {album}";
        tvn_cd_apply_naming_pattern(&options, disc.get(), &disc->tracks[0], out, sizeof out);
        QCOMPARE(out, "Opt Disc Album.ogg");
    }

    void longValuesAreCut()
    {
        QByteArray title(2000, 'a');
        auto disc = discWith("x", "y", 1, "");
        tvn_cd_options options{};
        options.album = title.constData();
        // Five values of 255 bytes would make 1275, so both the limit on a value and the limit on
        // a path name come into play.
        options.pattern = "{album}{album}{album}{album}{album}";
        char out[1024];
        tvn_cd_apply_naming_pattern(&options, disc.get(), &disc->tracks[0], out, sizeof out);
        // Each prepared text is at most 255 bytes, and so is each name of the
        // path, the extension included.
        QCOMPARE(QByteArray(out), QByteArray(251, 'a') + ".wav");
        // Five characters and the terminator fill the buffer. With so little room the text is
        // simply cut and the extension is lost.
        char small[6];
        tvn_cd_apply_naming_pattern(&options, disc.get(), &disc->tracks[0], small, sizeof small);
        QCOMPARE(small, "aaaaa");
    }

    // However long the expansion, the path fits in 1023 bytes with its
    // extension, names stay within 255 bytes and whole UTF-8 characters, no
    // name is "..", and the file can be made.
    void longNamesStayCreatable_data()
    {
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<QByteArray>("genre");
        // Four folders of 250 bytes and a slash each take 1004 bytes, which leaves little of the
        // 1023 for the file name and so puts the cut inside it.
        QByteArray folders;
        for (int i = 0; i < 4; ++i)
            folders += QByteArray(250, 'a' + char(i)) + '/';
        // 1,022 bytes ending in "/.": the extension used to push the cut into
        // the dot and leave a last name of "..".
        QTest::newRow("cut leaving two dots") << folders + QByteArray(16, 'x') + "/." << QByteArray();
        // The genre is twenty two-byte characters. After 1004 bytes of folders and 4 for ".wav",
        // 15 bytes remain, so a plain byte cut would split the eighth character.
        QTest::newRow("cut inside a character") << folders + "{genre}" << QByteArray("\xc3\xa9").repeated(20);
        QTest::newRow("one name too long") << QByteArray("{genre}") << QByteArray(500, 'g');
        // 1004 + 30 + 4 is 1038 bytes, so the extension written by the pattern lies beyond the
        // limit and must still be there after the cut.
        QTest::newRow("pattern with its extension") << folders + QByteArray(30, 'y') + ".{ext}" << QByteArray();
    }

    void longNamesStayCreatable()
    {
        QFETCH(QByteArray, pattern);
        QFETCH(QByteArray, genre);
        auto disc = discWith("Album", "Artist", 1, "Title");
        tvn_cd_options options{};
        options.pattern = pattern.constData();
        options.genre = genre.constData();
        char out[1024];
        tvn_cd_apply_naming_pattern(&options, disc.get(), &disc->tracks[0], out, sizeof out);
        const QByteArray path(out);
        QVERIFY(path.size() <= 1023);
        QVERIFY2(path.endsWith(".wav"), path.right(40).constData());
        // A character cut in half would decode to a replacement character and encode back to other
        // bytes, so equality shows that the UTF-8 is whole.
        QCOMPARE(QString::fromUtf8(path).toUtf8(), path);
        for (const QByteArray& name : path.split('/')) {
            QVERIFY(name.size() <= 255);
            QVERIFY(name != "..");
        }
        TestAppDir dir;
        const QByteArray full = QFile::encodeName(dir.filePath(QString())) + '/' + path;
        char parent[2048];
        tvn_cd_parent_dir(full.constData(), parent, sizeof parent);
        // Opening a file for writing does not create its folders, so they have to exist before the
        // open below.
        QCOMPARE(tvn_cd_mkdirs(parent), 1);
        QFile file(QFile::decodeName(full));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    }

    void sanitising()
    {
        char text[] = "a/b\\c<d>e:f|g?h*i\"j\x01k\xc3\xa9.";
        // Both functions edit their argument in place, so the second one needs a copy taken before
        // the first runs. sizeof text includes the terminator.
        char token[sizeof text];
        std::memcpy(token, text, sizeof text);
        tvn_cd_sanitize(text);
        // tvn_cd_sanitize leaves both kinds of slash alone because it works on whole paths.
        // tvn_cd_sanitize_token replaces them too, since a token must stay a single name.
        QCOMPARE(text, "a/b\\c_d_e_f_g_h_i_j_k\xc3\xa9.");
        tvn_cd_sanitize_token(token);
        QCOMPARE(token, "a_b_c_d_e_f_g_h_i_j_k\xc3\xa9.");
    }

    void trackPathAndParent()
    {
        auto disc = discWith("Al", "Ar", 1, "T");
        tvn_cd_options options{};
        options.dest = "/rips";
        char out[2048];
        tvn_cd_track_path(&options, disc.get(), 0, out, sizeof out);
        QCOMPARE(out, "/rips/Ar/Al/01 - T.wav");
        // The index is zero-based and the disc has one track, so 1 is out of range and yields an
        // empty path, as does a null disc.
        tvn_cd_track_path(&options, disc.get(), 1, out, sizeof out);
        QCOMPARE(out, "");
        tvn_cd_track_path(&options, nullptr, 0, out, sizeof out);
        QCOMPARE(out, "");

        tvn_cd_parent_dir("/rips/Ar/Al/01 - T.wav", out, sizeof out);
        QCOMPARE(out, "/rips/Ar/Al");
        // Either kind of slash ends the parent, whichever comes last: here it is the backslash
        // before "b.wav", and earlier separators are kept as written.
        tvn_cd_parent_dir("C:\\rips/a\\b.wav", out, sizeof out);
        QCOMPARE(out, "C:\\rips/a");
        tvn_cd_parent_dir("file.wav", out, sizeof out);
        QCOMPARE(out, "");
    }

    void windowsDrivePaths_data()
    {
        QTest::addColumn<QByteArray>("drive");
        QTest::addColumn<QByteArray>("device");
        // The letter keeps its case; only the device prefix and the colon are added.
        QTest::newRow("lower-case letter") << QByteArray("d") << QByteArray("\\\\.\\d:");
        QTest::newRow("letter and colon") << QByteArray("E:") << QByteArray("\\\\.\\E:");
        QTest::newRow("device path kept") << QByteArray("\\\\.\\CdRom0") << QByteArray("\\\\.\\CdRom0");
        QTest::newRow("slashed device path kept") << QByteArray("//./F:") << QByteArray("//./F:");
        // Only a lone letter, or a letter and a colon, is rewritten. The third character here
        // makes the text pass through unchanged.
        QTest::newRow("other words kept") << QByteArray("E:\\") << QByteArray("E:\\");
        QTest::newRow("digit is no letter") << QByteArray("1") << QByteArray("1");
    }

    void windowsDrivePaths()
    {
        QFETCH(QByteArray, drive);
        char out[64];
        tvn_cd_drive_device_path(drive.constData(), out, sizeof out);
        QTEST(QByteArray(out), "device");
    }

    void folderCreation()
    {
        TestAppDir dir;
        const QByteArray deep = QFile::encodeName(dir.filePath("a/b\\c/d"));
        QCOMPARE(tvn_cd_mkdirs(deep.constData()), 1);
        // A backslash is a separator on Windows and an ordinary name character on Linux, so either
        // resulting folder tree is accepted.
        QVERIFY(QFileInfo(dir.filePath("a/b\\c/d")).isDir() || QFileInfo(dir.filePath("a/b/c/d")).isDir());
        QCOMPARE(tvn_cd_mkdirs(deep.constData()), 1); // already there
        QCOMPARE(tvn_cd_mkdirs(""), 0);
        QFile file(dir.filePath("plain"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // An existing path counts as success only if it is a folder. A plain file fails both as
        // the target and, on the next line, as a parent.
        QCOMPARE(tvn_cd_mkdirs(QFile::encodeName(dir.filePath("plain")).constData()), 0);
        QCOMPARE(tvn_cd_mkdirs(QFile::encodeName(dir.filePath("plain/sub")).constData()), 0);
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The .moc include after it
// supplies the meta-object code for the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TestNaming)
#include "test_naming.moc"
