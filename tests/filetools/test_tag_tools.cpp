// Tag writing and filling over real TagLib on generated FLAC and MP3 files,
// file names from tags and the rename.
#include "TagTools.h"

#include "AudioFixtures.h"
#include "TagReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fileref.h>
#include <id3v1tag.h>
#include <id3v2tag.h>
#include <infotag.h>
#include <mpegfile.h>
#include <tpropertymap.h>
#include <wavfile.h>

namespace {

using Properties = QMap<QString, QStringList>;

// Goes through UTF-8 and names the encoding, because TagLib reads a plain char pointer as Latin-1
// by default: an "é" sent without the flag would arrive as two characters. The byte array is a
// temporary, which is enough as TagLib::String copies the bytes before the statement ends.
TagLib::String tl(const QString& text) { return TagLib::String(text.toUtf8().constData(), TagLib::String::UTF8); }

// Puts a file into a known starting state by talking to TagLib directly, not through writeTags, so
// a test's setup does not rest on the function it checks. The map replaces the properties the file
// has, so a key left out is dropped and an empty map clears what the encoder wrote. False means
// the file could not be opened as audio or not saved.
bool setProperties(const QString& path, const Properties& properties)
{
    TagLib::FileRef ref(QFile::encodeName(path).constData());
    if (ref.isNull() || !ref.file())
        return false;
    TagLib::PropertyMap map;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        TagLib::StringList values;
        for (const QString& value : it.value())
            values.append(tl(value));
        map.insert(tl(it.key()), values);
    }
    ref.file()->setProperties(map);
    return ref.save();
}

// Opens the file anew on each call, so the result is what is on disk and not what a writer still
// holds in memory. Keys come back in upper case, as TagLib's property map stores them, and QMap
// lookups are case-sensitive: ask for "TITLE", not "title". A file that cannot be opened gives the
// same empty map as one without tags.
Properties properties(const QString& path)
{
    Properties result;
    TagLib::FileRef ref(QFile::encodeName(path).constData());
    if (ref.isNull() || !ref.file())
        return result;
    const TagLib::PropertyMap map = ref.file()->properties();
    for (auto it = map.begin(); it != map.end(); ++it) {
        QStringList values;
        for (const TagLib::String& value : it->second)
            values << QString::fromStdString(value.to8Bit(true));
        result.insert(QString::fromStdString(it->first.to8Bit(true)), values);
    }
    return result;
}

// A missing or unreadable file gives an empty array, so comparing the result with known contents
// also proves that the file exists.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short encoded sine named `name` in `dir`; the WAV it came from is
// removed so only the encoded file is there.
QString audioFile(const QTemporaryDir& dir, const QString& name, const QString& kind)
{
    // Only the last suffix goes, so "05 my song.mp3" is encoded under the base "05 my song". The
    // callers pass "flac" or "mp3" as the kind.
    const QString base = QFileInfo(name).completeBaseName();
    QString error;
    const QString made = AudioFixtures::makeSineFile(dir.path(), base, kind, 0.3, 44100, 2, &error);
    if (made.isEmpty())
        return QString();
    QFile::remove(dir.filePath(base + QStringLiteral(".wav")));
    const QString wanted = dir.filePath(name);
    // The rename is skipped when the encoder already used the wanted name. QFile::rename does not
    // overwrite, so a name already in use ends in the empty string, which callers must check for
    // before using the path.
    if (made != wanted && !QFile::rename(made, wanted))
        return QString();
    return wanted;
}

// Runs the ffmpeg command line quietly; true when it ended well.
bool ffmpeg(const QStringList& arguments)
{
    // An ffmpeg that is not on the PATH gives false, which the callers turn into a failed test,
    // not a skipped one. The call blocks until the process ends; a failed start and a crash return
    // negative numbers, so 0 stands for a clean exit alone. "-nostdin" and "-y" keep it from
    // waiting for an answer on the terminal.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    return !program.isEmpty()
           && QProcess::execute(program, QStringList{"-nostdin", "-v", "error", "-y"} + arguments) == 0;
}

// The way back from tl: UTF-8 out of TagLib, then into a QString, so that QCOMPARE can print both
// sides. Tests with a local variable named text hide this function in their scope.
QString text(const TagLib::String& value) { return QString::fromStdString(value.to8Bit(true)); }

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table of
// rows for the slot it is named after. Tests that touch files build them in a QTemporaryDir of
// their own, so they share no state and can run in any order. The usual path is to make a file,
// give it known tags through TagLib or ffmpeg, call one function from TagTools.h, then read the
// file again through TagLib or byte by byte.
class TestTagTools : public QObject
{
    Q_OBJECT

private slots:
    void writeTagsRoundTrip_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("flac") << "flac";
        QTest::newRow("mp3") << "mp3";
    }

    void writeTagsRoundTrip()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = audioFile(dir, "x." + kind, kind);
        QVERIFY(!path.isEmpty());
        // The artist is one value holding a separator, not two values: readTrackTags splits it
        // into "a" and "b", while the raw property stays "a; b".
        QVERIFY(setProperties(path, {{"TITLE", {"old"}},
                                     {"ARTIST", {"a; b"}},
                                     {"ALBUM", {"al"}},
                                     {"DISCNUMBER", {"2"}},
                                     {"TRACKNUMBER", {"3"}}}));

        // Retitled alone: the artist tag stays as it was, two artists.
        QVERIFY(writeTags(path, "retitled", "a, b", "al", QString(), 3, 2, QString(), TagTitle));
        Track read = readTrackTags(path, 0);
        QCOMPARE(read.title, QStringLiteral("retitled"));
        QCOMPARE(read.artists, (QStringList{"a", "b"}));
        // The raw tag is checked as well as the parsed list, because a rewritten value could split
        // into the same two artists. The call was handed "a, b" as the artist, and without the
        // artist flag that text must not reach the file.
        QCOMPARE(properties(path).value("ARTIST"), QStringList{"a; b"});
        QCOMPARE(read.discNo, 2);

        // Every field: disc 0 empties DISCNUMBER; album artist and lyrics
        // go through the property map.
        QVERIFY(writeTags(path, "t", "x", "al2", "the band", 7, 0, "la la\nline two", AllTagFields));
        const Properties after = properties(path);
        QCOMPARE(after.value("TITLE"), QStringList{"t"});
        QCOMPARE(after.value("ARTIST"), QStringList{"x"});
        QCOMPARE(after.value("ALBUM"), QStringList{"al2"});
        QCOMPARE(after.value("ALBUMARTIST"), QStringList{"the band"});
        QCOMPARE(after.value("TRACKNUMBER"), QStringList{"7"});
        // Joining the values accepts both ways an emptied field can look: the key gone, or the key
        // present with an empty string.
        QVERIFY(after.value("DISCNUMBER").join(QString()).isEmpty());
        QCOMPARE(after.value("LYRICS"), QStringList{"la la\nline two"});
        read = readTrackTags(path, 0);
        QCOMPARE(read.discNo, 0);
        QCOMPARE(read.trackNo, 7);
        QCOMPARE(read.albumArtist, QStringLiteral("the band"));

        // Track 0 writes no track number.
        QVERIFY(writeTags(path, "t", "x", "al2", "the band", 0, 0, QString(), TagTrackNumber));
        // The file held track 7 from the previous call, so this shows that 0 clears an existing
        // number and is not just ignored.
        QVERIFY(properties(path).value("TRACKNUMBER").join(QString()).isEmpty());

        // Nothing chosen: the file is not touched at all.
        const QByteArray bytes = readAll(path);
        QVERIFY(writeTags(path, "y", "y", "y", "y", 9, 9, "y", 0));
        // Comparing the bytes catches a save that would rewrite the same tags, which a comparison
        // of properties would miss.
        QCOMPARE(readAll(path), bytes);
    }

    // An MP3 keeps its own ID3v2 version and every frame the edit did not
    // touch, and gets no ID3v1 tag it did not have (one it had is kept and
    // agrees), whether the editor or the filler saves it.
    void mp3TagFormatKept_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("id3v1");
        QTest::addColumn<bool>("filler");
        QTest::newRow("v2.3, edited") << 3 << false << false;
        QTest::newRow("v2.3, filled") << 3 << false << true;
        QTest::newRow("v2.4, edited") << 4 << false << false;
        QTest::newRow("v2.3 with ID3v1, edited") << 3 << true << false;
    }

    void mp3TagFormatKept()
    {
        QFETCH(int, version);
        QFETCH(bool, id3v1);
        QFETCH(bool, filler);
        QTemporaryDir dir;
        const QString cover = dir.filePath("cover.jpg");
        const QString path = dir.filePath("a.mp3");
        // One 32x32 test picture, encoded as JPEG, serves as the cover to embed.
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1", cover}));
        // Builds an MP3 with one frame of each sort the test looks for later. The copied picture
        // marked attached_pic becomes APIC, the title TIT2 and the album artist TPE2; a metadata
        // key with no frame of its own ends up in TXXX. The ID3v2 version and the ID3v1 tag follow
        // the row.
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-i", cover, "-map", "0", "-map", "1", "-c:v", "copy",
                        "-disposition:v", "attached_pic", "-c:a", "libmp3lame", "-id3v2_version",
                        QString::number(version), "-write_id3v1", id3v1 ? "1" : "0", "-metadata", "title=old",
                        "-metadata", "album_artist=the band", "-metadata", "tavrin note=kept", path}));
        // An ID3v2 tag opens the file with the letters "ID3" and then the major version, so byte 3
        // is 3 for v2.3 and 4 for v2.4. Checked before the edit, so that a wrong fixture is not
        // mistaken for a wrong save.
        QCOMPARE(int(readAll(path).at(3)), version);

        // Both branches must really save, or the format checks below would prove nothing. The
        // filler's track repeats the title the file already has and adds track number 5, which the
        // file lacks; the editor changes the title alone.
        if (filler) {
            Track track;
            track.id = 0;
            track.path = path;
            track.title = QStringLiteral("old");
            track.trackNo = 5;
            QVERIFY(fillMissingTagFields(track));
        } else {
            QVERIFY(writeTags(path, "new", QString(), QString(), QString(), 0, 0, QString(), TagTitle));
        }

        const QByteArray bytes = readAll(path);
        QCOMPARE(int(bytes.at(3)), version);
        // An ID3v1 tag is the last 128 bytes of the file and starts with "TAG". Comparing with the
        // flag checks both directions: a tag that was there stays, and none is added.
        QCOMPARE(bytes.right(128).startsWith("TAG"), id3v1);
        TagLib::MPEG::File file(QFile::encodeName(path).constData());
        QVERIFY(file.hasID3v2Tag());
        const TagLib::ID3v2::FrameListMap frames = file.ID3v2Tag()->frameListMap();
        // The frame's name is passed as the failure message, so a failing run tells which of the
        // four was lost.
        for (const char* id : {"APIC", "TXXX", "TPE2", "TIT2"})
            QVERIFY2(frames.contains(id), id);
        QCOMPARE(text(file.ID3v2Tag()->title()), filler ? QStringLiteral("old") : QStringLiteral("new"));
        // The file starts without a track number, so the edited rows must still read 0, which is
        // what TagLib returns for a missing one.
        QCOMPARE(file.ID3v2Tag()->track(), filler ? 5u : 0u);
        QCOMPARE(text(frames["TPE2"].front()->toString()), QStringLiteral("the band"));
        // The one row with an ID3v1 tag is an edited one, so the expected title is "new". A filled
        // row with ID3v1 would need "old" here.
        if (id3v1)
            QCOMPARE(text(file.ID3v1Tag()->title()), QStringLiteral("new"));
    }

    // A WAV's INFO chunk takes the edited fields too, the track number under
    // the key the file uses; fields the edit left alone stay, and a WAV
    // without INFO gets none.
    void wavInfoFollowsTheEdit_data()
    {
        QTest::addColumn<QByteArray>("trackKey");
        QTest::addColumn<bool>("info");
        QTest::addColumn<int>("fields");
        // The fields are bits joined into one mask; writeTags gets the mask as its last argument
        // and leaves fields outside it alone.
        const int titleAndTrack = TagTitle | TagTrackNumber;
        // The album artist goes through the property map, which TagLib
        // would also copy into INFO wholesale.
        const int withAlbumArtist = titleAndTrack | TagAlbumArtist;
        QTest::newRow("ITRK, title and track") << QByteArray("ITRK") << true << titleAndTrack;
        QTest::newRow("ITRK, with album artist") << QByteArray("ITRK") << true << withAlbumArtist;
        QTest::newRow("IPRT, title and track") << QByteArray("IPRT") << true << titleAndTrack;
        QTest::newRow("IPRT, with album artist") << QByteArray("IPRT") << true << withAlbumArtist;
        QTest::newRow("no track key") << QByteArray() << true << titleAndTrack;
        QTest::newRow("no INFO") << QByteArray() << false << withAlbumArtist;
    }

    void wavInfoFollowsTheEdit()
    {
        QFETCH(QByteArray, trackKey);
        QFETCH(bool, info);
        QFETCH(int, fields);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.wav");
        // Bit-exact: no INFO chunk naming the encoder.
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-fflags", "+bitexact", path}));
        {
            // The inner scope closes this TagLib file before writeTags opens the same path.
            TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
            file.ID3v2Tag()->setTitle("old");
            // The two years differ on purpose of the check further down: if a save copied the
            // ID3v2 tag into INFO wholesale, ICRD would turn from 1999 into 2001.
            file.ID3v2Tag()->setYear(2001);
            if (info) {
                file.InfoTag()->setFieldText("INAM", "old");
                file.InfoTag()->setFieldText("ICRD", "1999");
                if (!trackKey.isEmpty())
                    file.InfoTag()->setFieldText(TagLib::ByteVector(trackKey.constData()), "3");
            }
            // Saves only the chunks the row asks for and strips nothing. The tag is written as
            // ID3v2.3, not TagLib's default of 2.4, so the version check after the edit can tell a
            // kept version from a default one.
            QVERIFY(file.save(info ? TagLib::RIFF::WAV::File::AllTags : TagLib::RIFF::WAV::File::ID3v2,
                              TagLib::File::StripNone, TagLib::ID3v2::v3));
        }

        // Artist and album are passed empty and are not in the mask in any row, so the empty
        // strings must not be taken as an order to write or clear them.
        QVERIFY(writeTags(path, "new", QString(), QString(), "the band", 7, 0, QString(), fields));

        TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
        QVERIFY(file.hasID3v2Tag());
        QCOMPARE(file.ID3v2Tag()->header()->majorVersion(), 3u);
        QCOMPARE(text(file.ID3v2Tag()->title()), QStringLiteral("new"));
        QCOMPARE(file.ID3v2Tag()->track(), 7u);
        // Holds in both directions: an INFO chunk that was there survives, and a WAV without one
        // does not gain it. The checks after this need the chunk, so the row without it ends here.
        QCOMPARE(file.hasInfoTag(), info);
        if (!info)
            return;
        const TagLib::RIFF::Info::Tag* infoTag = file.InfoTag();
        QCOMPARE(text(infoTag->fieldText("INAM")), QStringLiteral("new"));
        QCOMPARE(text(infoTag->fieldText("ICRD")), QStringLiteral("1999"));
        QVERIFY(infoTag->fieldText("IART").isEmpty());
        // A file with no track key yet gets ITRK. In the loop below just one of the two keys may
        // hold "7": with IPRT in the file, IPRT reads "7" and ITRK stays empty, so the number is
        // never stored twice. The comparison of kept with key is by content, as kept is a
        // QByteArray.
        const QByteArray kept = trackKey.isEmpty() ? QByteArray("ITRK") : trackKey;
        for (const char* key : {"ITRK", "IPRT"})
            QCOMPARE(text(infoTag->fieldText(key)), kept == key ? QStringLiteral("7") : QString());
        // What the library shows agrees.
        const Track read = readTrackTags(path, 0);
        QCOMPARE(read.title, QStringLiteral("new"));
        QCOMPARE(read.trackNo, 7);
    }

    // The filler reads a WAV's INFO chunk too: what INFO holds is not
    // missing. What it lacks goes into INFO and into a new ID3v2 chunk that
    // carries INFO's fields as well.
    void fillerLeavesWavInfoFieldsAlone()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.wav");
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-fflags", "+bitexact", path}));
        {
            TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
            // The artist is the one field the file starts with, and it is saved to INFO alone, so
            // there is no ID3v2 chunk yet.
            file.InfoTag()->setFieldText("IART", "singer");
            QVERIFY(file.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripNone));
        }
        Track track;
        track.id = 0;
        track.path = path;
        track.title = QStringLiteral("song");
        // Differs from the "singer" in the file, so the checks below can tell which source won:
        // the new ID3v2 artist has to come from INFO and not from the track.
        track.artists = {QStringLiteral("the band")};
        track.trackNo = 4;
        QVERIFY(fillMissingTagFields(track));
        TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
        QCOMPARE(text(file.ID3v2Tag()->artist()), QStringLiteral("singer"));
        QCOMPARE(text(file.ID3v2Tag()->title()), QStringLiteral("song"));
        QCOMPARE(text(file.InfoTag()->fieldText("IART")), QStringLiteral("singer"));
        QCOMPARE(text(file.InfoTag()->fieldText("INAM")), QStringLiteral("song"));
        QCOMPARE(text(file.InfoTag()->fieldText("ITRK")), QStringLiteral("4"));
    }

    // A WAV whose INFO chunk holds every field the filler fills has
    // nothing missing: it is neither saved nor counted.
    void fillerFindsNothingMissingInAFullInfoChunk()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.wav");
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-fflags", "+bitexact", path}));
        {
            TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
            file.InfoTag()->setFieldText("INAM", "song");
            file.InfoTag()->setFieldText("IART", "singer");
            file.InfoTag()->setFieldText("IPRD", "record");
            file.InfoTag()->setFieldText("ITRK", "4");
            QVERIFY(file.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripNone));
        }
        // Taken after the fixture is saved and before the filler runs. The track repeats the
        // values in the file, so only the return value and these bytes can show a needless save.
        const QByteArray bytes = readAll(path);
        Track track;
        track.id = 0;
        track.path = path;
        track.title = QStringLiteral("song");
        track.artists = {QStringLiteral("singer")};
        track.album = QStringLiteral("record");
        track.trackNo = 4;
        QVERIFY(!fillMissingTagFields(track));
        QCOMPARE(readAll(path), bytes);
    }

    // A title-only edit of a FLAC with two ARTIST values keeps both.
    void flacArtistsKeptOnRetitle()
    {
        QTemporaryDir dir;
        const QString path = audioFile(dir, "a.flac", "flac");
        QVERIFY(!path.isEmpty());
        QVERIFY(setProperties(path, {{"TITLE", {"old"}}, {"ARTIST", {"anna", "ben"}}}));
        // The artist argument is the joined text "anna, ben". Written out, it would turn the two
        // ARTIST values into one, so the title flag alone has to keep it away from the file.
        QVERIFY(writeTags(path, "new", "anna, ben", QString(), QString(), 0, 0, QString(), TagTitle));
        const Properties after = properties(path);
        QCOMPARE(after.value("TITLE"), QStringList{"new"});
        QCOMPARE(after.value("ARTIST"), (QStringList{"anna", "ben"}));
    }

    // Two ways to fail: a file with an audio suffix but no audio in it, and a path where nothing
    // exists. The mask is left out, so the default from the declaration applies.
    void writeTagsFailures()
    {
        QTemporaryDir dir;
        const QString text = dir.filePath("notes.flac");
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not audio at all");
        // Closing flushes the text to disk, so writeTags meets the contents and not an empty file.
        file.close();
        QVERIFY(!writeTags(text, "t", "a", "b", "c", 1, 1, "l"));
        QVERIFY(!writeTags(dir.filePath("missing.mp3"), "t", "a", "b", "c", 1, 1, "l"));
    }

    void fill_data()
    {
        // The columns are the file to make, the tags it starts with, the library's title, album
        // and track number, whether the filler should report a save, and the tags to find
        // afterwards. Only keys listed in the last column are compared, and an empty list there
        // means the key must be absent.
        QTest::addColumn<QString>("name");
        QTest::addColumn<Properties>("tags");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("album");
        QTest::addColumn<int>("trackNo");
        QTest::addColumn<bool>("filled");
        QTest::addColumn<Properties>("expected");
        // The library has no title here, so the file name supplies one: "05 my song" loses its
        // number and becomes "my song".
        QTest::newRow("title from the file name") << "05 my song.mp3" << Properties{} << "" << "" << 0 << true
                                                  << Properties{{"TITLE", {"my song"}}};
        QTest::newRow("library fields fill empty tags")
            << "a.flac" << Properties{{"TITLE", {"kept"}}} << "other" << "lib album" << 4 << true
            << Properties{{"TITLE", {"kept"}}, {"ALBUM", {"lib album"}}, {"TRACKNUMBER", {"4"}}};
        // A title or album equal to the bare file name "07 tune" is not real data. The title is
        // therefore made from the file name, giving "tune", and the album stays absent. The track
        // number 2 comes from the library, not from the 07 in the name.
        QTest::newRow("the library's stand-ins are not written")
            << "07 tune.flac" << Properties{} << "07 tune" << "07 tune" << 2 << true
            << Properties{{"TITLE", {"tune"}}, {"ALBUM", {}}, {"TRACKNUMBER", {"2"}}};
        // Each library value differs from the tag in the file, so a filler that overwrote instead
        // of filling would be caught.
        QTest::newRow("complete tags are not saved")
            << "b.flac"
            << Properties{{"TITLE", {"t"}}, {"ARTIST", {"a"}}, {"ALBUM", {"b"}}, {"TRACKNUMBER", {"1"}}} << "x"
            << "y" << 2 << false << Properties{{"TITLE", {"t"}}, {"ARTIST", {"a"}}, {"ALBUM", {"b"}}};
    }

    void fill()
    {
        QFETCH(QString, name);
        QFETCH(Properties, tags);
        QFETCH(QString, title);
        QFETCH(QString, album);
        QFETCH(int, trackNo);
        QFETCH(bool, filled);
        QFETCH(Properties, expected);
        QTemporaryDir dir;
        const QString path = audioFile(dir, name, QFileInfo(name).suffix());
        QVERIFY(!path.isEmpty());
        QVERIFY(setProperties(path, tags));
        const QByteArray before = readAll(path);
        Track track;
        track.id = 0;
        track.path = path;
        track.title = title;
        track.album = album;
        track.trackNo = trackNo;
        track.artists = {QString::fromLatin1(QTest::currentDataTag()).contains("stand-in") ? "unknown artist"
                                                                                            : "lib artist"};
        QCOMPARE(fillMissingTagFields(track), filled);
        const Properties after = properties(path);
        // QMap::value gives an empty list for a missing key, which is how an expected empty list
        // comes to mean absent.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(after.value(it.key()), it.value());
        if (!filled)
            QCOMPARE(readAll(path), before);
        else if (!tags.contains("ARTIST"))
            QCOMPARE(after.value("ARTIST"), track.artists.first() == "unknown artist" ? QStringList()
                                                                                      : QStringList{"lib artist"});
    }

    void titles_data()
    {
        // The paths are not created on disk: the title is worked out from the text of the path
        // alone.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::newRow("number and dash") << "/m/03 - intro.flac" << "intro";
        // With the number gone nothing is left, and the result is empty; it does not fall back to
        // the number.
        QTest::newRow("number only") << "/m/07.flac" << "";
        QTest::newRow("number and blank") << "/m/05 my song.mp3" << "my song";
        QTest::newRow("separators, blanks simplified") << "/m/10_-_ a   b.ogg" << "a b";
        QTest::newRow("no number") << "/m/no number.flac" << "no number";
        // Stripping happens once: "1" and the dot after it go, and "2 x" is not looked at again,
        // though it starts with a number too.
        QTest::newRow("only the first number goes") << "/m/1.2 x.flac" << "2 x";
    }

    void titles()
    {
        QFETCH(QString, path);
        QFETCH(QString, title);
        QCOMPARE(titleFromFileName(path), title);
    }

    void sanitize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "" << "untitled";
        QTest::newRow("blanks only") << " \t " << "untitled";
        // A run of unsafe characters becomes one underscore, but a blank ends the run: "/" gives
        // one, ":" gives another, the blank stays, and "?" gives the third.
        QTest::newRow("runs of unsafe characters") << "a/b: c?" << "a_b_ c_";
        QTest::newRow("one run, one underscore") << "<<\\//>>" << "_";
        QTest::newRow("blanks made single") << "  my \t  song " << "my song";
        QTest::newRow("trailing dot kept") << "a." << "a.";
        // The first quote stands alone and gives one underscore; the second quote and the bar are
        // neighbours and share one.
        QTest::newRow("quotes and bars") << "say \"hi\"|bye" << "say _hi_bye";
        // A leading dot hides a file, and the scanner skips hidden files.
        QTest::newRow("leading dots") << "...And Justice for All" << "And Justice for All";
        QTest::newRow("leading dots and blanks") << " . .x. " << "x.";
        QTest::newRow("dots only") << "..." << "untitled";
        // The literal is split after \x07 because a hex escape takes every hex digit that follows,
        // and "b" is one. Only the escape character itself is removed, so the printable "[31m"
        // after it stays in the name.
        QTest::newRow("control characters removed") << QStringLiteral("a\x07" "b\x1b[31mc\x7f\u0085" "d") << "ab[31mc d";
        QTest::newRow("tab and line end are blanks") << "a\tb\r\nc" << "a b c";
        // Invisible format characters: a right-to-left override shows the
        // rest of the name reversed, so "invoice\u202egnp.exe" reads as
        // ending in ".png".
        QTest::newRow("direction override") << QStringLiteral("invoice\u202egnp.exe") << "invoicegnp.exe";
        QTest::newRow("direction marks and isolates")
            << QStringLiteral("\u200fa\u2066b\u2069\u200e") << "ab";
        // Pins the order of the steps: the invisible character has to go before blanks are made
        // single. The other way round, the blanks on its two sides would be left next to each
        // other.
        QTest::newRow("zero width space between blanks") << QStringLiteral("a \u200b b\ufeff") << "a b";
        // Also about order: the dot only becomes the first character once the invisible ones
        // before it are gone, so leading dots must be stripped after them.
        QTest::newRow("format characters before a dot") << QStringLiteral("\u200b\u00ad.hidden") << "hidden";
        // These characters take two UTF-16 units each in a QString, so a filter that looks at one
        // QChar at a time would not recognise them.
        QTest::newRow("tag characters beyond the basic plane")
            << QStringLiteral("flag\U000E0067\U000E0062\U000E007F") << "flag";
        QTest::newRow("nothing but format characters") << QStringLiteral("\u200b\u202e") << "untitled";
    }

    void sanitize()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QCOMPARE(sanitizeFileName(text), name);
    }

    // Catalogue, CD and missing files never reach a file tool; one file
    // selected under two paths counts once.
    void localFiles()
    {
        QTemporaryDir dir;
        // Empty files are enough, as the selection does not depend on audio contents.
        for (const char* name : {"a.flac", "b.flac"}) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(dir.filePath("a.flac"), dir.filePath("link.flac")));
        auto make = [](int id, const QString& path) {
            Track t;
            t.id = id;
            t.path = path;
            return t;
        };
        Track remote = make(1, "https://h/a.flac");
        remote.remoteSite = true;
        Track cd = make(2, "tvncd://track?track=1");
        cd.cdTrack = true;
        // The path is a real file in the directory, so the cdTrack flag alone must keep it out. It
        // also must not count as the first sight of b.flac, or track 8 would be dropped as its
        // duplicate.
        Track cdFile = make(3, dir.filePath("b.flac"));
        cdFile.cdTrack = true;
        const QList<Track> local = localFileTracks({make(0, dir.filePath("link.flac")), remote, cd, cdFile,
                                                    make(4, dir.filePath("gone.flac")), make(5, QString()),
                                                    make(6, dir.path()), make(7, dir.filePath("a.flac")),
                                                    make(8, dir.path() + "/./b.flac"), make(9, dir.filePath("b.flac"))});
        QList<int> ids;
        for (const Track& t : local)
            ids << t.id;
        // The first path seen for a file wins and the order of the input is kept. Track 0 is the
        // link to a.flac, so 7 is its duplicate; 8 reaches b.flac through "/./", so 9 is the
        // duplicate there. Tracks 4, 5 and 6 have a missing file, an empty path and a directory.
        QCOMPARE(ids, (QList<int>{0, 8}));
    }

    void rename_data()
    {
        // The last column is the name under which the source's contents must be found afterwards.
        // When the target is taken, that is still the old name.
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("trackNo");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("occupied");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("name");
        QTest::newRow("number and cleaned title") << "x.flac" << 5 << "a/b: c?" << "" << int(RenameOutcome::Renamed)
                                                  << "05 - a_b_ c_.flac";
        QTest::newRow("title from the file name") << "y.mp3" << 12 << "  " << "" << int(RenameOutcome::Renamed)
                                                  << "12 - y.mp3";
        QTest::newRow("already named") << "03 - intro.flac" << 3 << "intro" << ""
                                       << int(RenameOutcome::AlreadyNamed) << "03 - intro.flac";
        // Track number 0 gives no prefix and the empty title falls back to the file name, so the
        // target is "x.flac" again and there is nothing to rename.
        QTest::newRow("no number, same name") << "x.flac" << 0 << "" << "" << int(RenameOutcome::AlreadyNamed)
                                              << "x.flac";
        QTest::newRow("name taken by another file") << "x.flac" << 5 << "song" << "05 - song.flac"
                                                    << int(RenameOutcome::TargetExists) << "x.flac";
        QTest::newRow("leading dots, no number: not hidden")
            << "x.mp3" << 0 << "...And Justice for All" << "" << int(RenameOutcome::Renamed) << "And Justice for All.mp3";
        QTest::newRow("control characters") << "x.flac" << 2 << QStringLiteral("bell\x07 and escape\x1b") << ""
                                            << int(RenameOutcome::Renamed) << "02 - bell and escape.flac";
        // The ".exe" belongs to the title and stays in it; the file's own suffix is added after
        // it, so the name still ends in ".flac".
        QTest::newRow("right-to-left override") << "x.flac" << 4 << QStringLiteral("song\u202e\u200bcalf.exe") << ""
                                                << int(RenameOutcome::Renamed) << "04 - songcalf.exe.flac";
    }

    void rename()
    {
        QFETCH(QString, file);
        QFETCH(int, trackNo);
        QFETCH(QString, title);
        QFETCH(QString, occupied);
        QFETCH(int, outcome);
        QFETCH(QString, name);
        QTemporaryDir dir;
        // QVERIFY leaves the enclosing function with a plain return, so the lambda must return
        // void, and a failure in it ends the lambda and not the test slot.
        auto write = [&](const QString& fileName, const QByteArray& bytes) {
            QFile f(dir.filePath(fileName));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        write(file, "source");
        if (!occupied.isEmpty())
            write(occupied, "other");
        Track track;
        track.id = 0;
        track.path = dir.filePath(file);
        track.trackNo = trackNo;
        track.title = title;
        QCOMPARE(int(renameFileFromTags(track)), outcome);
        // The contents identify the file: "source" is the one being renamed and "other" the one in
        // its way, so an overwritten file would show.
        QCOMPARE(readAll(dir.filePath(name)), QByteArray("source"));
        if (!occupied.isEmpty())
            QCOMPARE(readAll(dir.filePath(occupied)), QByteArray("other"));
        // Counting the files shows that nothing was copied, lost or left behind under a second
        // name.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), occupied.isEmpty() ? 1 : 2);
    }

    // A name over the file system's limit (255 bytes here) is cut to it
    // where a character ends, and keeps its suffix.
    void renameLongTitle_data()
    {
        // "05 - " and ".flac" take 10 of the 255 bytes and leave 245 for the title. The 2-byte
        // letters fit 122 times (254 bytes in all), the 3-byte pairs 81 times (253) and the 4-byte
        // characters 61 times (254), so in each row the limit falls inside a character.
        QTest::addColumn<QString>("title");
        QTest::newRow("two-byte letters") << QString(200, QChar(0x00e9));
        QTest::newRow("letters with a combining accent") << QStringLiteral("e\u0301").repeated(120);
        QTest::newRow("four-byte characters") << QStringLiteral("\U0001F3B5").repeated(80);
    }

    void renameLongTitle()
    {
        QFETCH(QString, title);
        QTemporaryDir dir;
        QFile source(dir.filePath("x.flac"));
        QVERIFY(source.open(QIODevice::WriteOnly));
        source.write("source");
        source.close();
        Track track;
        track.id = 0;
        track.path = dir.filePath("x.flac");
        track.trackNo = 5;
        track.title = title;
        QString target;
        QCOMPARE(int(renameFileFromTags(track, &target)), int(RenameOutcome::Renamed));
        QCOMPARE(readAll(target), QByteArray("source"));
        const QString name = QFileInfo(target).fileName();
        const QByteArray encoded = QFile::encodeName(name);
        // The lower bound matters too: a name cut much shorter than needed would meet the limit
        // but lose part of the title.
        QVERIFY2(encoded.size() <= 255 && encoded.size() > 240, encoded.constData());
        QVERIFY(name.endsWith(".flac"));
        // Takes off the five characters of ".flac"; what remains must be an unaltered beginning of
        // the full name.
        const QString base = name.chopped(5);
        QVERIFY(("05 - " + title).startsWith(base));
        // Whole characters only: the cut leaves no half of one behind.
        QCOMPARE(QString::fromUtf8(encoded), name);
        // A letter cut off from its accent is still valid UTF-8, so the check above would not
        // notice it. The name has to end with the accent, not with a bare "e".
        if (title.startsWith('e'))
            QVERIFY(base.endsWith(QChar(0x0301)));
    }

    // The rename over a selection counts what it renamed and lists each file
    // it could not rename, with the reason.
    void renameReport()
    {
        QTemporaryDir dir;
        for (const char* name : {"a.flac", "b.flac", "05 - song.flac", "01 - right.flac"}) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        auto make = [&dir](const char* file, int number, const char* title) {
            Track t;
            t.id = 0;
            t.path = dir.filePath(file);
            t.trackNo = number;
            t.title = title;
            return t;
        };
        // One track for each result: a.flac is renamed, b.flac finds its target taken, "01 -
        // right.flac" already has its name, and gone.flac does not exist. The already named one
        // counts neither as renamed nor as a failure, hence 1 and 2 below.
        const RenameReport report = renameTrackFiles({make("a.flac", 3, "fine"), make("b.flac", 5, "song"),
                                                         make("01 - right.flac", 1, "right"),
                                                         make("gone.flac", 9, "vanished")});
        QCOMPARE(report.renamed, 1);
        QCOMPARE(report.failures.size(), 2);
        QVERIFY(QFileInfo::exists(dir.filePath("03 - fine.flac")));
        QCOMPARE(report.failures.at(0), QStringLiteral("b.flac: \"05 - song.flac\" already exists"));
        // Only the file name is fixed here; the wording of the reason is left open.
        QVERIFY(report.failures.at(1).startsWith("gone.flac: "));
        QVERIFY(report.text().startsWith("renamed 1 file\n\ncould not rename 2 files:\nb.flac: "));
        // Without failures the second paragraph is left out. The counts choose the wording: 1
        // gives "file", while 0 and 2 give "files".
        QCOMPARE((RenameReport{2, {}}.text()), QStringLiteral("renamed 2 files"));
        QCOMPARE((RenameReport{0, {"x.flac: why"}}.text()),
                 QStringLiteral("renamed 0 files\n\ncould not rename 1 file:\nx.flac: why"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// after the class because Q_OBJECT is used in a .cpp file and the generated code needs the full
// class definition.
QTEST_GUILESS_MAIN(TestTagTools)
#include "test_tag_tools.moc"
