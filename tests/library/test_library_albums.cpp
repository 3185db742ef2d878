/*
 * Checks how LibraryScanner turns tracks into albums: which tracks share one, how both are
 * ordered, which duplicate wins and what a search finds. Tracks arrive by two roads: tagged WAV
 * files that scanLocal writes and scans, and Track values from makeTrack handed over as CD or
 * catalogue tracks. Each setter replaces the earlier tracks of its own source and leaves the other
 * sources alone. Results are read straight after a call, so the tests depend on the scan or
 * rebuild being finished on return.
 */
#include "LibraryFixtures.h"
#include "LibraryScanner.h"
#include "TestAppDir.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Separates the parts of an album key, and also the pieces of searchable text.
const QChar US(0x1F);

// Without a path the URL comes from album and title, so two tracks alike in both would share it
// unless given their own. The single artist equals the album artist, which a various-artists test
// has to change.
Track makeTrack(const QString& album, const QString& albumArtist, const QString& title, int trackNo,
                const QString& path = QString())
{
    Track track;
    track.album = album;
    track.albumArtist = albumArtist;
    track.title = title;
    track.trackNo = trackNo;
    track.artists = QStringList{albumArtist};
    track.path = path.isEmpty() ? QStringLiteral("https://example.test/%1/%2.flac").arg(album, title) : path;
    track.metadataComplete = true;
    return track;
}

QStringList titlesOf(const LibraryScanner& scanner, const Album& album)
{
    QStringList titles;
    for (int id : album.trackIds)
        titles.append(scanner.trackAt(id)->title);
    return titles;
}

} // namespace

class TestLibraryAlbums : public QObject
{
    Q_OBJECT

private slots:
    void localAlbumsGroupByFoldedAlbumArtist();
    void variousArtists_data();
    void variousArtists();
    void sourcesNeverShareAnAlbum();
    void catalogueAlbumsGroupByReleaseOrder();
    void releaseDateAndOrderAggregation();
    void trackAndAlbumOrder();
    void formatScores_data();
    void formatScores();
    void remoteDuplicatesKeepTheBestFormat();
    void searchFoldsCaseAndBlanks();
    void extraTracksRebuildAndAnnounce();

private:
    // Scans WAV files made from (album artist, album, artist, title, track).
    void scanLocal(LibraryScanner& scanner, const QList<QStringList>& files);
    TestAppDir m_dir;
    // Number of the last folder scanLocal made; extraTracksRebuildAndAnnounce uses it to find that
    // folder again.
    int m_folder = 0;
};

// Each call gets a new numbered folder, so files from other tests do not enter the scan. An entry
// needs all five strings. The final count takes in other sources too, so call this before adding
// CD or catalogue tracks. A failed QVERIFY leaves only this helper, not the test that called it.
void TestLibraryAlbums::scanLocal(LibraryScanner& scanner, const QList<QStringList>& files)
{
    const QString folder = m_dir.filePath(QStringLiteral("music %1").arg(++m_folder));
    QVERIFY(QDir().mkpath(folder));
    int n = 0;
    for (const QStringList& f : files) {
        const QString path = folder + QStringLiteral("/%1.wav").arg(++n);
        QVERIFY(fixtures::writeWav(path, 10));
        QVERIFY(fixtures::writeTags(path, {{"ALBUMARTIST", {f.at(0)}}, {"ALBUM", {f.at(1)}}, {"ARTIST", {f.at(2)}},
                                           {"TITLE", {f.at(3)}}, {"TRACKNUMBER", {f.at(4)}}}));
    }
    scanner.scan({folder});
    QCOMPARE(scanner.tracks().size(), files.size());
}

void TestLibraryAlbums::localAlbumsGroupByFoldedAlbumArtist()
{
    LibraryScanner scanner;
    scanLocal(scanner, {{"The Band", "Record", "The Band", "One", "1"},
                        {"THE BAND", "RECORD", "The Band", "Two", "2"},
                        {"Other Band", "Record", "Other Band", "Three", "1"}});
    // The first two files spell album artist and album in different case and fold into one key;
    // the third shares the album title but not the artist.
    QCOMPARE(scanner.albums().size(), 2);
    const Album& first = scanner.albums().at(0);
    QCOMPARE(first.albumArtists, QStringList{"Other Band"});
    QCOMPARE(first.key, QStringLiteral("local") + US + "other band" + US + "record");
    const Album& second = scanner.albums().at(1);
    QCOMPARE(second.trackIds.size(), 2);
    QCOMPARE(second.albumArtists.size(), 1);
    QVERIFY(!second.hasRemote);
    QVERIFY(!second.hasCd);
}

void TestLibraryAlbums::variousArtists_data()
{
    QTest::addColumn<QString>("albumArtist");
    QTest::addColumn<QStringList>("artists");
    QTest::addColumn<bool>("various");
    QTest::addColumn<QString>("shown");
    // The album artist must fold to "various artists" and the tracks must name more than one
    // artist. The name shown is then the lower-case form, not the spelling in the tag.
    QTest::newRow("various, two artists") << "VARIOUS Artists" << QStringList{"A", "B"} << true << "various artists";
    QTest::newRow("named artist featuring others") << "A" << QStringList{"A", "A & B"} << false << "A";
    // "A" and "a" fold to one artist, so the album does not count as various and keeps the tag's
    // spelling.
    QTest::newRow("various, one artist") << "Various Artists" << QStringList{"A", "a"} << false << "Various Artists";
}

void TestLibraryAlbums::variousArtists()
{
    QFETCH(QString, albumArtist);
    QFETCH(QStringList, artists);
    QList<QStringList> files;
    for (int i = 0; i < artists.size(); ++i)
        files.append({albumArtist, "Mix", artists.at(i), QStringLiteral("Song %1").arg(i), QString::number(i + 1)});
    LibraryScanner scanner;
    scanLocal(scanner, files);
    QCOMPARE(scanner.albums().size(), 1);
    QTEST(scanner.albums().first().variousArtists, "various");
    QTEST(scanner.albums().first().artistText(), "shown");
}

void TestLibraryAlbums::sourcesNeverShareAnAlbum()
{
    LibraryScanner scanner;
    scanLocal(scanner, {{"Band", "Record", "Band", "One", "1"}});
    // The CD goes in before the catalogue, yet the tracks are expected as local, catalogue, CD, so
    // their order does not follow the calls.
    scanner.setCdTracks({makeTrack("Record", "Band", "One", 1, "tvncd://track?track=1")});
    scanner.setRemoteTracks({makeTrack("Record", "Band", "One", 1)});
    QCOMPARE(scanner.albums().size(), 3);
    QStringList keys;
    for (const Album& album : scanner.albums())
        keys.append(album.key);
    // The three albums tie on artist and title, so sorting the keys frees the check from their
    // relative order.
    keys.sort();
    // The catalogue key carries the release order, here 0, in place of the artist.
    QCOMPARE(keys, (QStringList{QStringLiteral("cd") + US + "band" + US + "record",
                                QStringLiteral("local") + US + "band" + US + "record",
                                QStringLiteral("remote") + US + "0" + US + "record"}));
    // Local files first, then the catalogue, then the CD.
    QCOMPARE(scanner.tracks().size(), 3);
    QVERIFY(!scanner.tracks().at(0).remoteSite && !scanner.tracks().at(0).cdTrack);
    QVERIFY(scanner.tracks().at(1).remoteSite && !scanner.tracks().at(1).cdTrack);
    QVERIFY(!scanner.tracks().at(2).remoteSite && scanner.tracks().at(2).cdTrack);
    for (const Album& album : scanner.albums()) {
        QCOMPARE(album.hasCd, album.key.startsWith(QLatin1String("cd")));
        QCOMPARE(album.hasRemote, album.key.startsWith(QLatin1String("remote")));
    }
}

void TestLibraryAlbums::catalogueAlbumsGroupByReleaseOrder()
{
    LibraryScanner scanner;
    Track a = makeTrack("Live", "Band", "One", 1);
    a.releaseOrder = 1;
    Track b = makeTrack("Live", "Band", "Two", 2);
    b.releaseOrder = 2;
    scanner.setRemoteTracks({a, b});
    QCOMPARE(scanner.albums().size(), 2);

    Track c = makeTrack("Split", "First Band", "One", 1);
    c.releaseOrder = 3;
    Track d = makeTrack("Split", "Second Band", "Two", 2);
    d.releaseOrder = 3;
    // This call replaces the first pair. A shared release order and title join two album artists,
    // and the name comes from track 1 although track 2 is passed first.
    scanner.setRemoteTracks({d, c});
    QCOMPARE(scanner.albums().size(), 1);
    QCOMPARE(scanner.albums().first().albumArtists, QStringList{"First Band"});
    QCOMPARE(scanner.albums().first().releaseOrder, 3);
}

void TestLibraryAlbums::releaseDateAndOrderAggregation()
{
    // Makes one CD album with a track per date; the lists must be equally long and not empty. CD
    // keys hold no release order, whereas catalogue tracks with orders 0, 3 and 2 would split into
    // three albums. The album is returned as a copy, since the scanner ends with the lambda.
    const auto cdAlbum = [](const QStringList& dates, const QList<int>& orders) {
        QList<Track> tracks;
        for (int i = 0; i < dates.size(); ++i) {
            Track track = makeTrack("Disc", "Band", QStringLiteral("T%1").arg(i), i + 1);
            track.releaseDate = dates.at(i);
            track.releaseOrder = orders.at(i);
            track.coverPath = i == 1 ? QStringLiteral("second.jpg") : QString();
            tracks.append(track);
        }
        LibraryScanner scanner;
        scanner.setCdTracks(tracks);
        return scanner.albums().first();
    };
    // Empty dates and orders of 0 are passed over and the smallest of the rest wins: 1999-01-01
    // over 2003, and 2 over 3. The cover comes from the one track that has one.
    Album album = cdAlbum({"", "2003", "1999-01-01"}, {0, 3, 2});
    QCOMPARE(album.releaseDate, QStringLiteral("1999-01-01"));
    QCOMPARE(album.releaseOrder, 2);
    QCOMPARE(album.coverPath, QStringLiteral("second.jpg"));
    album = cdAlbum({"", "2003"}, {3, 0});
    QCOMPARE(album.releaseDate, QStringLiteral("2003"));
    QCOMPARE(album.releaseOrder, 3);
    // As text, a prefix sorts first, so "2003" is smaller than "2003-05-01".
    album = cdAlbum({"2003-05-01", "2003"}, {0, 0});
    QCOMPARE(album.releaseDate, QStringLiteral("2003"));
}

void TestLibraryAlbums::trackAndAlbumOrder()
{
    Track d2t1 = makeTrack("Set", "Band", "c", 1);
    d2t1.discNo = 2;
    Track d1t2 = makeTrack("Set", "Band", "b", 2);
    d1t2.discNo = 1;
    Track d1t1 = makeTrack("Set", "Band", "a", 1);
    d1t1.discNo = 1;
    Track zebra = makeTrack("Loose", "Band", "zebra", 0);
    Track apple = makeTrack("Loose", "Band", "Apple", 0);
    Track mix = makeTrack("Mix", "Various Artists", "x", 1);
    mix.artists = QStringList{"A"};
    Track mix2 = makeTrack("Mix", "Various Artists", "y", 2);
    mix2.artists = QStringList{"B"};
    Track early = makeTrack("Zed", "aardvark", "z", 1);

    LibraryScanner scanner;
    scanner.setCdTracks({d2t1, d1t2, d1t1, zebra, apple, mix, mix2, early});
    QStringList albums;
    for (const Album& album : scanner.albums())
        albums.append(album.title);
    // By folded display artist, then title; the various-artists album
    // sorts under that name.
    QCOMPARE(albums, (QStringList{"Zed", "Loose", "Set", "Mix"}));
    // Disc counts before track number: (1,1) a, (1,2) b, (2,1) c. By track number first, c would
    // come before b.
    QCOMPARE(titlesOf(scanner, scanner.albums().at(2)), (QStringList{"a", "b", "c"}));
    QCOMPARE(titlesOf(scanner, scanner.albums().at(1)), (QStringList{"Apple", "zebra"}));
}

void TestLibraryAlbums::formatScores_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("score");
    // The query and fragment must not hide the suffix, and its case is ignored, so FLAC scores 90.
    QTest::newRow("web flac with blank and query") << "https://example.test/a/My%20Song.FLAC?download=1#x" << 90;
    QTest::newRow("local upper-case mp3") << "/music/Song.MP3" << 50;
    QTest::newRow("no suffix") << "/music/Song" << 0;
    // The last dot lies in a folder name, so "2/song" must not be taken for a suffix.
    QTest::newRow("dot in folder only") << "https://example.test/v1.2/song" << 0;
    QTest::newRow("wav") << "/a/b.wav" << 80;
    QTest::newRow("alac") << "/a/b.alac" << 75;
    QTest::newRow("m4a") << "/a/b.m4a" << 70;
    QTest::newRow("opus") << "/a/b.opus" << 65;
    QTest::newRow("oga") << "/a/b.oga" << 60;
    QTest::newRow("aac") << "/a/b.aac" << 55;
    QTest::newRow("mp2") << "/a/b.mp2" << 40;
    QTest::newRow("mp4") << "/a/b.mp4" << 0;
}

void TestLibraryAlbums::formatScores()
{
    QFETCH(QString, path);
    QTEST(formatScore(path), "score");
}

void TestLibraryAlbums::remoteDuplicatesKeepTheBestFormat()
{
    LibraryScanner scanner;
    QSignalSpy finished(&scanner, &LibraryScanner::scanFinished);
    // mp3 and flac agree on folded album, artist and title and on track number 3, so they count as
    // one song, and the flac wins with 90 over 50. otherTrack has number 4 and stays, which leaves
    // two.
    const Track mp3 = makeTrack("Album", "Band", "Song", 3, "https://example.test/a/03 - Song.mp3");
    const Track flac = makeTrack("album", "BAND", "Song", 3, "https://example.test/b/Song.flac");
    const Track otherTrack = makeTrack("Album", "Band", "Song", 4, "https://example.test/a/04 - Song.mp3");
    scanner.setRemoteTracks({mp3, flac, otherTrack});
    // The signal must be sent within the call, as no event loop runs before this check.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(scanner.remoteTracks().size(), 2);
    // Sorted by album in code-unit order: "Album" before "album".
    QCOMPARE(scanner.remoteTracks().at(0).path, otherTrack.path);
    QCOMPARE(scanner.remoteTracks().at(1).path, flac.path);
    QVERIFY(scanner.remoteTracks().at(1).remoteSite);

    // Both score 90, and the track passed first is kept.
    const Track first = makeTrack("Album", "Band", "Song", 3, "https://example.test/a/01 Song.flac");
    const Track second = makeTrack("Album", "Band", "Song", 3, "https://example.test/b/Song.flac");
    scanner.setRemoteTracks({first, second});
    QCOMPARE(scanner.remoteTracks().size(), 1);
    QCOMPARE(scanner.remoteTracks().first().path, first.path);
}

void TestLibraryAlbums::searchFoldsCaseAndBlanks()
{
    Track quiet = makeTrack("Quiet Night", "LOUD ARTIST", "Opening Theme", 1);
    Track other = makeTrack("Morning", "Someone", "Sunrise", 1);
    other.unsyncedLyrics = QStringLiteral("a WHISPERED verse");
    other.metadata = QStringList{QStringLiteral("release page: Far Away")};
    Track second = makeTrack("Quiet Night", "LOUD ARTIST", "Closing", 2);
    LibraryScanner scanner;
    scanner.setRemoteTracks({quiet, other, second});
    QCOMPARE(scanner.albums().size(), 2);
    // The position depends on the sorting, so it is looked up; with two albums the other index is
    // 1 minus it.
    const int quietIndex = scanner.albums().at(0).title == QLatin1String("Quiet Night") ? 0 : 1;
    const int otherIndex = 1 - quietIndex;

    // Outer blanks are trimmed and inner runs shrink to one, so this query becomes "quiet night".
    QCOMPARE(scanner.searchAlbums(QStringLiteral("  quiet   NIGHT "), false), QList<int>{quietIndex});
    QCOMPARE(scanner.searchAlbums(QStringLiteral("loud artist"), false), QList<int>{quietIndex});
    QCOMPARE(scanner.searchAlbums(QStringLiteral("SUNRISE"), false), QList<int>{otherIndex});
    // Lyrics and metadata are searched only when the second argument is true, so the same word
    // fails here and matches in the next check.
    QCOMPARE(scanner.searchAlbums(QStringLiteral("whispered"), false), QList<int>{});
    QCOMPARE(scanner.searchAlbums(QStringLiteral("Whispered"), true), QList<int>{otherIndex});
    QCOMPARE(scanner.searchAlbums(QStringLiteral("far away"), false), QList<int>{});
    QCOMPARE(scanner.searchAlbums(QStringLiteral("far away"), true), QList<int>{otherIndex});
    // An album's text runs on into its tracks' texts, so a query holding
    // the separator may join the album's artist to its first title.
    const QString joined = QStringLiteral("artist") + QChar(0x1F) + QStringLiteral("opening");
    QCOMPARE(scanner.searchAlbums(joined, false), QList<int>{quietIndex});
    QCOMPARE(scanner.searchAlbums(QStringLiteral("   "), false), (QList<int>{0, 1}));
    QCOMPARE(scanner.searchAlbums(QString(), true), (QList<int>{0, 1}));

    const QList<int> quietIds = scanner.albums().at(quietIndex).trackIds;
    QCOMPARE(scanner.searchTracks(quietIndex, QStringLiteral("closing"), false), QList<int>{quietIds.at(1)});
    // The artist belongs to a track's searchable text, so this finds both tracks.
    QCOMPARE(scanner.searchTracks(quietIndex, QStringLiteral("Loud Artist"), false), quietIds);
    QCOMPARE(scanner.searchTracks(quietIndex, QString(), false), quietIds);
    QCOMPARE(scanner.searchTracks(otherIndex, QStringLiteral("whispered"), false), QList<int>{});
    QCOMPARE(scanner.searchTracks(otherIndex, QStringLiteral("WHISPERED"), true).size(), 1);
    // Indexes just below and just above the valid range give an empty list.
    QVERIFY(scanner.searchTracks(-1, QString(), false).isEmpty());
    QVERIFY(scanner.searchTracks(int(scanner.albums().size()), QString(), false).isEmpty());

    // Letters beyond ASCII fold as Qt folds them, in keys and texts alike.
    Track greek = makeTrack(QString::fromUtf8("\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\x99\xce\x91"),
                            QString::fromUtf8("Bj\xc3\x96RK"), QString::fromUtf8("GRO\xc3\x9f"), 1);
    greek.unsyncedLyrics = QString::fromUtf8("\xc3\x85ngstr\xc3\xb6m");
    // As a copy it keeps title and lyrics, so the title search further down finds two tracks. The
    // new number and path keep it a track of its own.
    Track lower = greek;
    lower.album = greek.album.toLower();
    lower.albumArtist = greek.albumArtist.toLower();
    lower.trackNo = 2;
    lower.path = QStringLiteral("https://example.test/other.flac");
    // The catalogue albums stay, so the loop finds the new one by hasCd. The setter makes these CD
    // tracks, whatever their URLs look like.
    scanner.setCdTracks({greek, lower});
    int greekIndex = -1;
    for (int i = 0; i < scanner.albums().size(); ++i) {
        if (scanner.albums().at(i).hasCd)
            greekIndex = i;
    }
    QCOMPARE(scanner.albums().at(greekIndex).trackIds.size(), 2);
    QCOMPARE(scanner.albums().at(greekIndex).key, QStringLiteral("cd") + US + greek.albumArtist.toCaseFolded() + US
                                                       + greek.album.toCaseFolded());
    QCOMPARE(scanner.searchAlbums(greek.album.toLower(), false), QList<int>{greekIndex});
    QCOMPARE(scanner.searchAlbums(QString::fromUtf8("bj\xc3\xb6rk"), false), QList<int>{greekIndex});
    QCOMPARE(scanner.searchTracks(greekIndex, QString::fromUtf8("gro\xc3\x9f"), false).size(), 2);
    QCOMPARE(scanner.searchAlbums(QString::fromUtf8("\xc3\xa5NGSTR\xc3\x96M"), true), QList<int>{greekIndex});
}

void TestLibraryAlbums::extraTracksRebuildAndAnnounce()
{
    LibraryScanner scanner;
    scanLocal(scanner, {{"Band", "Record", "Band", "One", "1"}});
    scanner.setRemoteTracks({makeTrack("Web", "Band", "Two", 1)});
    scanner.setCdTracks({makeTrack("Disc", "Band", "Three", 1, "tvncd://track?track=1")});
    QCOMPARE(scanner.tracks().size(), 3);

    // Created after the setup, so the earlier updates are not counted.
    QSignalSpy finished(&scanner, &LibraryScanner::scanFinished);
    scanner.setCdTracks({});
    QCOMPARE(finished.count(), 1);
    QCOMPARE(scanner.tracks().size(), 2);
    for (const Album& album : scanner.albums())
        QVERIFY(!album.hasCd);

    // A rescan appends the catalogue tracks again after the local files.
    scanner.scan({m_dir.filePath(QStringLiteral("music %1").arg(m_folder))});
    // The rescan reads the folder scanLocal made, since m_folder has not moved on. The catalogue
    // track's id, 1, is also its place in the list.
    QCOMPARE(scanner.tracks().size(), 2);
    QVERIFY(scanner.tracks().at(1).remoteSite);
    QCOMPARE(scanner.tracks().at(1).id, 1);

    scanner.clearExtraTracks();
    // One signal each for the emptied CD list, the rescan and this call.
    QCOMPARE(finished.count(), 3);
    QCOMPARE(scanner.tracks().size(), 1);
    QCOMPARE(scanner.albums().size(), 1);
    // The album "Web" must be gone from the search as well as from the lists.
    QCOMPARE(scanner.searchAlbums(QStringLiteral("web"), true), QList<int>{});
}

// The moc include after this is needed because the Q_OBJECT class is declared in this source file;
// without it the link fails.
QTEST_MAIN(TestLibraryAlbums)
#include "test_library_albums.moc"
