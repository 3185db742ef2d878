/*
 * Checks how the library code turns raw tag text and audio files into track data. The helper tests
 * feed table rows straight to small functions that split artists, parse numbers, clean text and
 * format times. The file tests write audio files into one shared directory, tag them, run
 * readTrackTags on them and compare the resulting Track with the row. The tests that need only
 * plain FLAC files copy a template encoded once before any test runs, while the others build their
 * own file and remove a leftover of the same name first. The last test also measures how many
 * bytes were read and compares the tag and audio lines with what TagLib reports when it opens the
 * same file by name.
 */
#include "LibraryFixtures.h"
#include "TagReader.h"
#include "TestAppDir.h"
#include "Track.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <id3v1tag.h>
#include <id3v2tag.h>
#include <mpegfile.h>
#include <wavfile.h>
#include <fileref.h>
#include <tpropertymap.h>

using Properties = QMap<QString, QStringList>;
// Needed for a Properties value to serve as a test data column. The alias matters too: written
// out, the comma between the map's two types would split the macro's argument.
Q_DECLARE_METATYPE(Properties)

class TestLibraryTags : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Qt Test pairs a slot ending in _data with the slot of the same name without that ending, and
    // runs the latter once per row. Rename the two together, or the test loses its rows.
    void supportedSuffixes_data();
    void supportedSuffixes();
    void splitArtistNames_data();
    void splitArtistNames();
    void leadingNumbers_data();
    void leadingNumbers();
    void tagStrings_data();
    void tagStrings();
    void durationText_data();
    void durationText();
    void artistTexts();
    void localTimesMatchQt_data();
    void localTimesMatchQt();

    void completeness_data();
    void completeness();
    void infoLinesAndLyrics();
    void unreadableFileStillGivesATrack();
    void everyArtistValue_data();
    void everyArtistValue();
    void wavInfoTags_data();
    void wavInfoTags();
    void filesAreReadAsFarAsTheTagsNeed_data();
    void filesAreReadAsFarAsTheTagsNeed();

private:
    // Returns the path of a copy of the template carrying the given tags, or an empty string when
    // copying or tagging fails. Callers check for the empty string before they read the file.
    QString taggedCopy(const QString& name, const Properties& properties);

    TestAppDir m_dir;
    // Path of the untagged FLAC file that taggedCopy starts from; set in initTestCase and only
    // read afterwards.
    QString m_flacTemplate;
};

// Runs once before the other slots. If the encoding fails here, Qt Test skips the remaining tests,
// so none of them works from a missing template.
void TestLibraryTags::initTestCase()
{
    m_flacTemplate = m_dir.filePath(QStringLiteral("template.flac"));
    QVERIFY(fixtures::encodeAudio(m_flacTemplate));
}

// Reports failure through its result because QVERIFY leaves the function with a plain return,
// which a function returning QString can't do.
QString TestLibraryTags::taggedCopy(const QString& name, const Properties& properties)
{
    const QString path = m_dir.filePath(name);
    if (!fixtures::copyFile(m_flacTemplate, path) || !fixtures::writeTags(path, properties))
        return QString();
    return path;
}

void TestLibraryTags::supportedSuffixes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("supported");
    QTest::newRow("upper-case flac") << "/music/Song.FLAC" << true;
    QTest::newRow("opus") << "/music/a.opus" << true;
    QTest::newRow("alac") << "/music/a.alac" << true;
    // Only the last suffix decides, so a supported one further left doesn't help.
    QTest::newRow("backup suffix") << "/music/song.flac.bak" << false;
    QTest::newRow("wma") << "/music/song.wma" << false;
    QTest::newRow("no suffix") << "/music/flac" << false;
    // The last dot of this path belongs to the folder. Searching the whole path for a dot would
    // find "mp3/song" here, so only the file name may count.
    QTest::newRow("dot only in folder") << "/music.mp3/song" << false;
}

void TestLibraryTags::supportedSuffixes()
{
    QFETCH(QString, path);
    QFETCH(bool, supported);
    QCOMPARE(isSupportedAudioFile(path), supported);
}

void TestLibraryTags::splitArtistNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("separators") << "A; B & C" << QStringList{"A", "B", "C"};
    // Blanks are trimmed and runs of them collapsed inside each name, and a comma splits even
    // without a blank after it.
    QTest::newRow("blanks simplified") << "  Anna   Li ,Bo  " << QStringList{"Anna Li", "Bo"};
    // The ampersand separates only with blanks around it, as in "B & C" above.
    QTest::newRow("ampersand without blanks stays") << "Simon&Garfunkel" << QStringList{"Simon&Garfunkel"};
    // When splitting leaves no name at all, the text comes back untouched, blanks included, rather
    // than as an empty list. Only an empty text gives an empty list.
    QTest::newRow("only separators kept whole") << " , " << QStringList{" , "};
    QTest::newRow("empty") << "" << QStringList{};
}

void TestLibraryTags::splitArtistNames()
{
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    QCOMPARE(splitArtists(text), names);
}

void TestLibraryTags::leadingNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("number");
    QTest::newRow("of total") << "03/12" << 3u;
    QTest::newRow("blanks around") << "  7 " << 7u;
    QTest::newRow("letters first") << "disc 2" << 0u;
    QTest::newRow("empty") << "" << 0u;
    // This value doesn't fit a 32-bit unsigned number. It must give 0, the same as no number, and
    // not a wrapped or clipped one.
    QTest::newRow("too large") << "99999999999999" << 0u;
}

void TestLibraryTags::leadingNumbers()
{
    QFETCH(QString, text);
    QFETCH(uint, number);
    QCOMPARE(leadingNumber(text), number);
}

void TestLibraryTags::tagStrings_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << "Song Title";
    QTest::newRow("empty") << "";
    QTest::newRow("blanks around and inside") << "  Two   Words ";
    QTest::newRow("tab and new line") << "a\tb\nc";
    // Qt doesn't count this character as white space, so simplified() leaves it in place. The
    // blank before the "b" also ends the hex escape, which would otherwise take the "b" as another
    // digit.
    QTest::newRow("control character kept") << "a\x1f b";
    // Covers characters of two, three and four UTF-8 bytes. The last one takes two UTF-16 units in
    // a QString, so a conversion that maps one character to one unit would break it.
    QTest::newRow("beyond ascii") << QString::fromUtf8("Bj\xc3\xb6rk  \xe6\xbc\xa2 \xf0\x9f\x8e\xb5");
    // A no-break space does count as white space, so together with the blank after it the result
    // is "a b".
    QTest::newRow("no-break space") << QString::fromUtf8("a\xc2\xa0 b");
}

void TestLibraryTags::tagStrings()
{
    QFETCH(QString, text);
    const QByteArray utf8 = text.toUtf8();
    // The expected value is computed by Qt and not listed in the rows: tagString has to match
    // converting to QString and then calling simplified().
    QCOMPARE(tagString(TagLib::String(utf8.constData(), TagLib::String::UTF8)), text.simplified());
}

void TestLibraryTags::durationText_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "--:--";
    QTest::newRow("negative") << qint64(-5) << "--:--";
    // Rounding is to the nearest second: 59499 ms is 59 s, while 59500 ms in the next row becomes
    // 60 s and has to carry into the minutes as 1:00.
    QTest::newRow("rounds down") << qint64(59499) << "0:59";
    QTest::newRow("rounds up") << qint64(59500) << "1:00";
    // Rounding comes before the split into units: 3599500 ms becomes 3600 s and so 1:00:00, not
    // 59:60 or 60:00.
    QTest::newRow("one hour") << qint64(3599500) << "1:00:00";
    QTest::newRow("hours") << qint64(3661000) << "1:01:01";
    QTest::newRow("minutes unpadded") << qint64(605000) << "10:05";
}

void TestLibraryTags::durationText()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(formatDuration(ms), text);
}

void TestLibraryTags::artistTexts()
{
    Track track;
    QCOMPARE(track.artistText(), QStringLiteral("unknown artist"));
    track.albumArtist = QStringLiteral("Band");
    QCOMPARE(track.artistText(), QStringLiteral("Band"));
    // A list holding one empty name is not an empty list, yet it must still fall back to the album
    // artist. Testing the list for emptiness alone would give an empty text.
    track.artists = QStringList{QString()};
    QCOMPARE(track.artistText(), QStringLiteral("Band"));
    track.artists = QStringList{QStringLiteral("A"), QStringLiteral("B")};
    QCOMPARE(track.artistText(), QStringLiteral("A, B"));

    Album album;
    QCOMPARE(album.artistText(), QStringLiteral("unknown artist"));
    // An album always holds its first track's album artist, which may be empty.
    album.albumArtists = QStringList{QString()};
    QCOMPARE(album.artistText(), QStringLiteral("unknown artist"));
    album.albumArtists = QStringList{QStringLiteral("Band")};
    QCOMPARE(album.artistText(), QStringLiteral("Band"));
    // The flag wins over the album artist, which is still set to "Band" at this point.
    album.variousArtists = true;
    QCOMPARE(album.artistText(), QStringLiteral("various artists"));
}

void TestLibraryTags::localTimesMatchQt_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("utc") << QByteArray("UTC") << qint64(1700000000123);
    // The 999 ms must be cut off, not rounded up: the ISO text has whole seconds, so 22:13:20 UTC
    // shows as 23:13:20 in Berlin.
    QTest::newRow("berlin winter") << QByteArray("Europe/Berlin") << qint64(1700000000999);
    QTest::newRow("berlin summer") << QByteArray("Europe/Berlin") << qint64(1690000000000);
    // Before 1970 the seconds must round down, not towards zero. This is half a second before
    // 1969-12-31 00:00 UTC, so New York shows 18:59:59 on the 30th; dividing by 1000 towards zero
    // would give 19:00:00.
    QTest::newRow("new york, before 1970") << QByteArray("America/New_York") << qint64(-86400500);
}

void TestLibraryTags::localTimesMatchQt()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, ms);
    // A null result means TZ was not set, which differs from being set to an empty text; the
    // restore below depends on that difference.
    const QByteArray old = qgetenv("TZ");
    qputenv("TZ", zone);
    // Both texts are made while the row's zone is in force and compared only after the old one is
    // back. A failing QCOMPARE returns at once and would otherwise leave the wrong zone for later
    // tests.
    const QString expected = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(Qt::ISODate);
    const QString got = localIsoTime(ms);
    if (old.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", old);
    QDateTime::currentDateTime(); // let Qt pick the zone up again
    QCOMPARE(got, expected);
}

void TestLibraryTags::completeness_data()
{
    QTest::addColumn<Properties>("tags");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("discNo");
    QTest::addColumn<int>("trackNo");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("album");
    QTest::addColumn<QString>("albumArtist");
    QTest::addColumn<QStringList>("artists");

    QTest::newRow("all tags")
        << Properties{{"TITLE", {"Song"}}, {"ARTIST", {"Anna"}}, {"ALBUM", {"Record"}}, {"TRACKNUMBER", {"03/12"}},
                      {"DISCNUMBER", {"2/2"}}}
        << true << 2 << 3 << "Song" << "Record" << "Anna" << QStringList{"Anna"};
    // An album equal to the title, ignoring case, marks a single. It needs no track number to be
    // complete and gets number 1, while the album keeps its own spelling.
    QTest::newRow("single: album is the title in other case")
        << Properties{{"TITLE", {"Song"}}, {"ARTIST", {"Anna"}}, {"ALBUM", {"SONG"}}}
        << true << 0 << 1 << "Song" << "SONG" << "Anna" << QStringList{"Anna"};
    QTest::newRow("single: no album")
        << Properties{{"TITLE", {"Song"}}, {"ARTIST", {"Anna"}}}
        << true << 0 << 1 << "Song" << "Song" << "Anna" << QStringList{"Anna"};
    // The same tags with a different album name are not a single, so the missing track number
    // stays 0 and the track counts as incomplete.
    QTest::newRow("other album without track number")
        << Properties{{"TITLE", {"Song"}}, {"ARTIST", {"Anna"}}, {"ALBUM", {"Record"}}}
        << false << 0 << 0 << "Song" << "Record" << "Anna" << QStringList{"Anna"};
    // The title "tagged" is the base name of the file that completeness() creates. Change the two
    // together.
    QTest::newRow("no title: base name shown")
        << Properties{{"ARTIST", {"Anna"}}, {"ALBUM", {"Record"}}, {"TRACKNUMBER", {"2"}}}
        << false << 0 << 2 << "tagged" << "Record" << "Anna" << QStringList{"Anna"};
    QTest::newRow("no artist")
        << Properties{{"TITLE", {"Song"}}, {"ALBUM", {"Record"}}, {"TRACKNUMBER", {"1"}}}
        << false << 0 << 1 << "Song" << "Record" << "unknown artist" << QStringList{"unknown artist"};
    QTest::newRow("album artist stands in for the artist")
        << Properties{{"TITLE", {"Song"}}, {"ALBUMARTIST", {"Band"}}, {"ALBUM", {"Record"}}, {"TRACKNUMBER", {"1"}}}
        << true << 0 << 1 << "Song" << "Record" << "Band" << QStringList{"Band"};
    QTest::newRow("artist split, album artist kept apart")
        << Properties{{"TITLE", {"Song"}}, {"ARTIST", {"A; B & C"}}, {"ALBUMARTIST", {"Band"}},
                      {"ALBUM", {"Record"}}, {"TRACKNUMBER", {"4"}}}
        << true << 0 << 4 << "Song" << "Record" << "Band" << QStringList{"A", "B", "C"};
    // The disc number falls to 0 as leadingNumber does for "disc 2", and that doesn't make the
    // track incomplete.
    QTest::newRow("disc text with letters first")
        << Properties{{"TITLE", {"Song"}}, {"ARTIST", {"Anna"}}, {"ALBUM", {"Record"}}, {"TRACKNUMBER", {"5"}},
                      {"DISCNUMBER", {"disc 2"}}}
        << true << 0 << 5 << "Song" << "Record" << "Anna" << QStringList{"Anna"};
    QTest::newRow("blanks simplified")
        << Properties{{"TITLE", {"  Two   Words "}}, {"ARTIST", {"Anna"}}, {"ALBUM", {" Big  Record"}},
                      {"TRACKNUMBER", {"1"}}}
        << true << 0 << 1 << "Two Words" << "Big Record" << "Anna" << QStringList{"Anna"};
}

void TestLibraryTags::completeness()
{
    QFETCH(Properties, tags);
    const QString path = taggedCopy(QStringLiteral("tagged.flac"), tags);
    QVERIFY(!path.isEmpty());

    const Track track = readTrackTags(path, 7);
    QCOMPARE(track.id, 7);
    QCOMPARE(track.path, path);
    // QTEST fetches the expected value from the row by column name, so these names must match
    // those given to addColumn.
    QTEST(track.metadataComplete, "complete");
    QTEST(track.discNo, "discNo");
    QTEST(track.trackNo, "trackNo");
    QTEST(track.title, "title");
    QTEST(track.album, "album");
    QTEST(track.albumArtist, "albumArtist");
    QTEST(track.artists, "artists");
}

void TestLibraryTags::infoLinesAndLyrics()
{
    const QString path = taggedCopy(
        QStringLiteral("lyrics.flac"),
        {{"TITLE", {"Song"}}, {"ARTIST", {"Anna"}}, {"ALBUM", {"Record"}}, {"TRACKNUMBER", {"1"}},
         {"LYRICS", {"second verse"}}, {"UNSYNCEDLYRICS", {" first verse "}}, {"COMMENT", {"   "}},
         {"DATE", {"2003"}}});
    QVERIFY(!path.isEmpty());
    const QFileInfo info(path);

    const Track track = readTrackTags(path, 0);
    // The blanks around "first verse" are gone, and UNSYNCEDLYRICS comes before LYRICS although
    // the keys sort the other way round.
    QCOMPARE(track.unsyncedLyrics, QStringLiteral("first verse\nsecond verse"));
    QCOMPARE(track.releaseDate, QStringLiteral("2003"));
    QVERIFY(track.durationMs > 150 && track.durationMs < 300);
    const QStringList& lines = track.metadata;
    QVERIFY(lines.contains(QStringLiteral("tag.title: Song")));
    QVERIFY(lines.contains(QStringLiteral("tag.date: 2003")));
    // The length is above zero but rounds down to 0 s, which gives 0:00; "--:--" is kept for
    // lengths of zero or less.
    QVERIFY(lines.contains(QStringLiteral("audio.length: 0:00")));
    QVERIFY(lines.contains(QStringLiteral("audio.sample rate: 44100 hz")));
    QVERIFY(lines.contains(QStringLiteral("audio.channels: 1")));
    QVERIFY(lines.contains(QStringLiteral("file.name: lyrics.flac")));
    QVERIFY(lines.contains(QStringLiteral("file.path: ") + QDir::toNativeSeparators(path)));
    QVERIFY(lines.contains(QStringLiteral("file.extension: flac")));
    QVERIFY(lines.contains(QStringLiteral("file.size: %1 bytes").arg(info.size())));
    QVERIFY(lines.contains(QStringLiteral("file.modified: ") + info.lastModified().toString(Qt::ISODate)));
    // The COMMENT tag holds only blanks, so it must produce no line at all.
    for (const QString& line : lines)
        QVERIFY2(!line.startsWith(QLatin1String("tag.comment")), qPrintable(line));
    // Tag lines come in the property map's key order.
    QVERIFY(lines.indexOf(QStringLiteral("tag.date: 2003")) < lines.indexOf(QStringLiteral("tag.title: Song")));
}

void TestLibraryTags::unreadableFileStillGivesATrack()
{
    const QString path = m_dir.filePath(QStringLiteral("Broken Song.flac"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(64, 'x'));
    // The bytes may still sit in QFile's buffer, so the file is closed before it is read by path.
    file.close();

    const Track track = readTrackTags(path, 3);
    QCOMPARE(track.title, QStringLiteral("Broken Song"));
    QCOMPARE(track.album, QStringLiteral("Broken Song"));
    QCOMPARE(track.artists, QStringList{QStringLiteral("unknown artist")});
    QCOMPARE(track.albumArtist, QStringLiteral("unknown artist"));
    // The album falls back to the title, as for a single, and the number is again 1. Unlike a
    // single, the track stays incomplete.
    QCOMPARE(track.trackNo, 1);
    QCOMPARE(track.durationMs, qint64(0));
    QVERIFY(!track.metadataComplete);
    // With no date tag to use, the file's modification time stands in for the release date.
    QCOMPARE(track.releaseDate, QFileInfo(path).lastModified().toString(Qt::ISODate));
    for (const QString& line : track.metadata)
        QVERIFY2(line.startsWith(QLatin1String("file.")), qPrintable(line));
    // Five fits the name, path, extension, size and modified lines that infoLinesAndLyrics looks
    // for. A new file line means raising this number.
    QCOMPARE(track.metadata.size(), 5);
}


// Every value of the first artist key counts (two ARTIST fields, an ID3v2.4
// frame with two texts), each split like one text, in order, each name once.
void TestLibraryTags::everyArtistValue_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("artists");
    QTest::newRow("flac, two fields") << "flac" << QStringList{"Anna", "Bob & Cleo"} << QStringList{"Anna", "Bob", "Cleo"};
    QTest::newRow("ogg, two fields") << "ogg" << QStringList{"Anna", "Bob"} << QStringList{"Anna", "Bob"};
    QTest::newRow("id3v2.4, two texts") << "mp3" << QStringList{"Anna", "Bob"} << QStringList{"Anna", "Bob"};
    // The first value splits into Anna and Bob, and the later fields add nothing new, so the order
    // of first appearance stays.
    QTest::newRow("a repeated name once") << "flac" << QStringList{"Anna; Bob", "Bob", "Anna"} << QStringList{"Anna", "Bob"};
    QTest::newRow("one value as before") << "flac" << QStringList{"A; B & C"} << QStringList{"A", "B", "C"};
    // "/" also stands inside names.
    QTest::newRow("id3v2.3 slash stays one name") << "mp3-v23" << QStringList{"AC/DC"} << QStringList{"AC/DC"};
}

void TestLibraryTags::everyArtistValue()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, values);
    QFETCH(QStringList, artists);
    const bool v23 = suffix == QLatin1String("mp3-v23");
    const QString path = m_dir.filePath(QStringLiteral("artists.") + (v23 ? QStringLiteral("mp3") : suffix));
    // Several rows share a path: three use artists.flac and two use artists.mp3. Removing the file
    // keeps one row's tags out of the next.
    QFile::remove(path);
    QVERIFY(fixtures::encodeAudio(path));
    const Properties tags{{"TITLE", {"Song"}}, {"ARTIST", values}, {"ALBUMARTIST", {"Band"}},
                          {"ALBUM", {"Record"}}, {"TRACKNUMBER", {"1"}}};
    if (v23) {
        // Saved through TagLib directly because this row needs the ID3v2.3 format chosen
        // explicitly. The object lives in this block so that the file is closed before
        // readTrackTags opens it.
        TagLib::MPEG::File file(QFile::encodeName(path).constData());
        TagLib::PropertyMap map;
        // TagLib reads a std::string as Latin-1 by default while toStdString() gives UTF-8, so
        // this loop suits only ASCII tags like these.
        for (auto it = tags.begin(); it != tags.end(); ++it)
            map.insert(it.key().toStdString(), TagLib::String(it.value().join(QLatin1Char('/')).toStdString()));
        file.ID3v2Tag(true)->setProperties(map);
        // StripOthers drops tags of other kinds, which leaves the ID3v2.3 tag as the only source
        // for the artist.
        QVERIFY(file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3));
    } else {
        QVERIFY(fixtures::writeTags(path, tags));
    }
    const Track track = readTrackTags(path, 0);
    QCOMPARE(track.artists, artists);
    QCOMPARE(track.albumArtist, QStringLiteral("Band"));
    QVERIFY(track.metadataComplete);
}

// A WAV's title and album come from its RIFF INFO chunk too, as rips to WAV
// write them (track number under "ITRK"); an ID3v2 tag goes first.
void TestLibraryTags::wavInfoTags_data()
{
    QTest::addColumn<Properties>("id3");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("album");
    QTest::newRow("info only") << Properties{} << "Info Title" << "Info Album";
    QTest::newRow("id3v2 first")
        << Properties{{"TITLE", {"Id3 Title"}}, {"ALBUM", {"Id3 Album"}}} << "Id3 Title" << "Id3 Album";
    QTest::newRow("id3v2 title, info album") << Properties{{"TITLE", {"Id3 Title"}}} << "Id3 Title" << "Info Album";
}

void TestLibraryTags::wavInfoTags()
{
    QFETCH(Properties, id3);
    const QString path = m_dir.filePath(QStringLiteral("info.wav"));
    QFile::remove(path);
    QVERIFY(fixtures::writeWavWithInfo(path, {{"INAM", "Info Title"}, {"IART", "Anna"}, {"IPRD", "Info Album"},
                                              {"ITRK", "4"}}));
    // The "info only" row skips this block, so its file keeps just the INFO chunk.
    if (!id3.isEmpty()) {
        TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
        TagLib::PropertyMap map;
        for (auto it = id3.begin(); it != id3.end(); ++it)
            map.insert(it.key().toStdString(), TagLib::String(it.value().front().toStdString()));
        file.ID3v2Tag()->setProperties(map);
        // StripNone keeps the INFO chunk beside the new ID3v2 tag; the fallback rows depend on
        // both being there.
        QVERIFY(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone));
    }
    const Track track = readTrackTags(path, 0);
    QTEST(track.title, "title");
    QTEST(track.album, "album");
    // No row puts a track number or an artist into the ID3v2 tag, so these two must come from INFO
    // even when the title and album don't.
    QCOMPARE(track.trackNo, 4);
    QCOMPARE(track.artists, QStringList{QStringLiteral("Anna")});
    QVERIFY(track.metadataComplete);
}

namespace {

// What TagLib itself makes of a file opened by name, through its own file
// stream: the tag and audio lines readTrackTags writes from it.
QStringList tagLinesByName(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const TagLib::FileRef ref(name.constData(), true, TagLib::AudioProperties::Average);
    QStringList lines;
    if (ref.isNull())
        return lines;
    const TagLib::PropertyMap map = ref.file()->properties();
    for (auto it = map.begin(); it != map.end(); ++it) {
        QStringList values;
        for (const TagLib::String& value : it->second) {
            // Blank values are left out, and below a key without any remaining value gets no line,
            // matching the blank COMMENT case in infoLinesAndLyrics.
            if (!tagString(value).isEmpty())
                values.append(tagString(value));
        }
        if (!values.isEmpty())
            lines.append(QStringLiteral("tag.%1: %2").arg(tagString(it->first).toLower(), values.join(", ")));
    }
    // TagLib gives a null pointer when it has no audio properties; the result then holds tag lines
    // only.
    if (const TagLib::AudioProperties* audio = ref.audioProperties()) {
        lines.append(QStringLiteral("audio.length: ") + formatDuration(audio->lengthInMilliseconds()));
        lines.append(QStringLiteral("audio.bitrate: %1 kbps").arg(audio->bitrate()));
        lines.append(QStringLiteral("audio.sample rate: %1 hz").arg(audio->sampleRate()));
        lines.append(QStringLiteral("audio.channels: %1").arg(audio->channels()));
    }
    return lines;
}

} // namespace

// A file is read as far as TagLib looks into it: the tags at its head, a tag
// or index behind the audio, a footer tag at its end; the audio in between
// is not read. What comes out is what TagLib reads from the file by name.
void TestLibraryTags::filesAreReadAsFarAsTheTagsNeed_data()
{
    // The name does more than label the file: its suffix selects how the test writes it, and
    // ".mp3" also adds an ID3v1 tag. The length and picture size must keep the file within the
    // size limits checked at the end of the test.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<int>("pictureBytes");
    QTest::newRow("small flac") << "small.flac" << 200 << 0;
    QTest::newRow("flac") << "long.flac" << 10000 << 0;
    QTest::newRow("flac with a large picture") << "picture.flac" << 10000 << 100000;
    QTest::newRow("mp3, id3v2 and id3v1") << "long.mp3" << 15000 << 0;
    QTest::newRow("mp3 with a picture") << "picture.mp3" << 15000 << 40000;
    QTest::newRow("ogg") << "long.ogg" << 60000 << 0;
    QTest::newRow("m4a, index behind the audio") << "long.m4a" << 12000 << 0;
    QTest::newRow("wav, tags behind the audio") << "long.wav" << 1000 << 0;
}

void TestLibraryTags::filesAreReadAsFarAsTheTagsNeed()
{
    QFETCH(QString, name);
    QFETCH(int, milliseconds);
    QFETCH(int, pictureBytes);
    const QString path = m_dir.filePath(name);
    QFile::remove(path);
    if (name.endsWith(QLatin1String(".wav")))
        QVERIFY(fixtures::writeWav(path, milliseconds));
    else
        QVERIFY(fixtures::encodeAudio(path, milliseconds));
    QVERIFY(fixtures::writeTags(path, {{"TITLE", {"Song"}}, {"ARTIST", {"Anna; Ben"}}, {"ALBUM", {"Record"}},
                                       {"TRACKNUMBER", {"4"}}, {"DATE", {"2001"}}}));
    if (pictureBytes > 0) {
        // Noise, so the picture's bytes stay as large as asked.
        QByteArray picture(pictureBytes, Qt::Uninitialized);
        // A fixed, non-zero start value gives the same noise on each run. From zero, the shifts
        // and XORs would yield nothing but zeros.
        quint32 x = 2463534242u;
        for (char& c : picture) {
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            c = char(x);
        }
        // Replaces three bytes by three, so the picture keeps exactly the size that the read limit
        // below counts with.
        picture.replace(0, 3, "\xff\xd8\xff");
        QVERIFY(fixtures::embedPictures(path, {picture}));
    }
    if (name.endsWith(QLatin1String(".mp3"))) {
        // An ID3v1 tag occupies the last 128 bytes, so the reader has to visit both ends of the
        // file. StripNone keeps the ID3v2 tag, and the closing brace closes the file before its
        // size is taken.
        TagLib::MPEG::File file(QFile::encodeName(path).constData());
        file.ID3v1Tag(true)->setComment("footer");
        QVERIFY(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone));
    }
    const qint64 size = QFileInfo(path).size();

    // Only the difference around this one call counts, since earlier tests have already read
    // files. Keep other tag reading out of these three lines.
    const quint64 before = tagBytesRead();
    const Track track = readTrackTags(path, 0);
    const quint64 read = tagBytesRead() - before;

    QVERIFY(track.metadataComplete);
    QCOMPARE(track.title, QStringLiteral("Song"));
    // The extra parentheses keep the comma in the list from splitting the macro's arguments.
    QCOMPARE(track.artists, (QStringList{QStringLiteral("Anna"), QStringLiteral("Ben")}));
    QCOMPARE(track.trackNo, 4);
    QStringList lines;
    for (const QString& line : track.metadata) {
        if (line.startsWith(QLatin1String("tag.")) || line.startsWith(QLatin1String("audio.")))
            lines.append(line);
    }
    // Compares order as well as content: tag lines in key order, then the audio lines. File lines
    // are filtered out above because tagLinesByName doesn't make them.
    QCOMPARE(lines, tagLinesByName(path));
    // Allows for the encoder not hitting the length exactly: 15000 ms may come out as 14901 to
    // 15099.
    QVERIFY(track.durationMs > milliseconds - 100 && track.durationMs < milliseconds + 100);

    // A small file in one read; a larger one (these are all well under the
    // 256 KB once read whole) in the places TagLib reads, the picture
    // included, and not its audio.
    if (size <= 16 * 1024) {
        QCOMPARE(read, quint64(size));
    } else {
        // Guards the test itself. Without its picture the file must exceed 96 KB, twice the 48 KB
        // allowed below, so reading the audio too would break the limit. A row whose file lands
        // between 16 KB and 96 KB fails here.
        QVERIFY2(size - pictureBytes > 96 * 1024 && size < 256 * 1024, qPrintable(QString::number(size)));
        // The picture is allowed in full plus 48 KB for the rest: 49152 bytes without a picture,
        // 149152 for the FLAC file with 100000 bytes of picture.
        QVERIFY2(read <= quint64(pictureBytes + 48 * 1024),
                 qPrintable(QStringLiteral("%1 of %2 bytes").arg(read).arg(size)));
    }
}

QTEST_MAIN(TestLibraryTags)
#include "test_library_tags.moc"
