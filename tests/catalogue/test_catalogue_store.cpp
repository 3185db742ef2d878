// Download paths, caches, local copies and the download-folder move.
#include "AppPaths.h"
#include "SettingsStore.h"
#include "AudioFixtures.h"
#include "CatalogueStore.h"
#include "CatalogueTracks.h"
#include "TestAppDir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QTest>

namespace {

// Gives the first 16 hex digits (64 bits) of the SHA-1 of the UTF-8 text. The tests use it to work
// out expected paths on their own: release folders are named by it over the address up to the last
// slash plus any query, made file names over the whole address.
QString hex16(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
}

// Makes the parent folders first, because opening a QFile does not create them. Failure comes back
// as a value so that callers can wrap the call in QVERIFY, which returns only from the function it
// stands in. Empty data counts as written (0 == 0), which the empty mark file relies on.
bool writeFile(const QString& path, const QByteArray& data = "x")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// A file that cannot be opened reads as "<missing>", so a comparison tells it apart from an empty
// file and shows the difference in the failure text.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The address itself is the path until withLocalCopy puts a file there. Alternates travel as
// metadata lines, so the "audio alternate: " prefix has to stay the one the look-up reads, or
// localCopies finds no copy.
Track remoteTrack(const QString& url, const QStringList& alternates = {})
{
    Track track;
    track.remoteSite = true;
    track.title = "t";
    track.path = url;
    track.metadata << "source: orvane";
    for (const QString& alternate : alternates)
        track.metadata << "audio alternate: " + alternate;
    return track;
}

// downloadPaths_data unpacks this with a structured binding, so the number and order of the
// members matter there.
struct PathRow
{
    const char* row;
    QString url;
    QString name; // below the download folder
};

// "<readable>~<16 hex of the address>.<suffix>"
QString made(const QString& readable, const QString& url, const QString& suffix)
{
    // The hash covers the address as written, percent signs included, not the readable part:
    // "a%FFb.mp3" and "a%FEb.mp3" both read "a_b" and still become two files.
    return readable + "~" + hex16(url) + "." + suffix;
}

// Two tests share these rows: downloadPaths checks the exact path, distinctAddressesDistinctFiles
// that no path comes twice. A new row must therefore be a new address, not another spelling of one
// already here.
QList<PathRow> downloadPathTable()
{
    const QString r1 = "https://f.test/uploads/audio/r1/";
    const QString get = "https://f.test/get/";
    const QString slash = "https://f.test/uploads/audio/r1/folder/";
    // With nothing after the last slash there is no name to keep, so all 40 hex digits of the
    // address stand in for it, with ".audio" as the suffix. The folder address is then the whole
    // address, so the folder name is the first 16 digits of this same hash.
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(slash.toUtf8(), QCryptographicHash::Sha1).toHex());
    // 304 characters, more than the 255 that common file systems allow for one name. The made name
    // keeps 96 of them and comes to 96 + 1 + 16 + 4 = 117.
    const QString longName = QString(300, 'a') + ".mp3";
    // A decoded name that needs no change stays bare; one that was altered or cut, or that already
    // looks made, gets the hash. "..%2F..%2Fx.mp3" decodes to "../../x.mp3"; the slashes become
    // "_", then the leading dot does, giving "_._.._x". In "a%3A%3Fb%3Fc" the run ":?" becomes a
    // single "_", so it reads like the plain "a_b_c.mp3" and only the hash separates them.
    return {
        {"plain", r1 + "01 intro.mp3", hex16(r1) + "/01 intro.mp3"},
        {"other release", "https://f.test/uploads/audio/r2/01 intro.mp3",
         hex16("https://f.test/uploads/audio/r2/") + "/01 intro.mp3"},
        {"encoded", r1 + "01%20a%C3%A9.mp3", hex16(r1) + "/01 a\u00e9.mp3"},
        {"no file name", slash, hex16(slash) + "/" + sha + ".audio"},
        {"backslash kept", r1 + "a%5Cb.mp3", hex16(r1) + "/a\\b.mp3"},
        {"underscores", r1 + "a_b_c.mp3", hex16(r1) + "/a_b_c.mp3"},
        {"colon and question", r1 + "a%3A%3Fb%3Fc.mp3", hex16(r1) + "/" + made("a_b_c", r1 + "a%3A%3Fb%3Fc.mp3", "mp3")},
        {"encoded dots", r1 + "%2E%2E", hex16(r1) + "/" + made("_.", r1 + "%2E%2E", "audio")},
        {"get", get + "song.mp3", hex16(get) + "/song.mp3"},
        {"encoded slash", get + "a%2fsong.mp3", hex16(get) + "/" + made("a_song", get + "a%2fsong.mp3", "mp3")},
        {"encoded slash, upper case", get + "b%2Fsong.mp3", hex16(get) + "/" + made("b_song", get + "b%2Fsong.mp3", "mp3")},
        {"climbing", r1 + "..%2F..%2Fx.mp3", hex16(r1) + "/" + made("_._.._x", r1 + "..%2F..%2Fx.mp3", "mp3")},
        {"nul b", get + "a%00b.mp3", hex16(get) + "/" + made("a_b", get + "a%00b.mp3", "mp3")},
        {"nul c", get + "a%00c.mp3", hex16(get) + "/" + made("a_c", get + "a%00c.mp3", "mp3")},
        {"no utf-8 ff", get + "a%FFb.mp3", hex16(get) + "/" + made("a_b", get + "a%FFb.mp3", "mp3")},
        {"no utf-8 fe", get + "a%FEb.mp3", hex16(get) + "/" + made("a_b", get + "a%FEb.mp3", "mp3")},
        {"fragment", get + "x#y.mp3", hex16(get) + "/" + made("x", get + "x#y.mp3", "audio")},
        {"looks made", get + "x~0123456789abcdef.mp3",
         hex16(get) + "/" + made("x~0123456789abcdef", get + "x~0123456789abcdef.mp3", "mp3")},
        {"line feed after the suffix", get + "song.mp3%0A", hex16(get) + "/" + made("song.mp3_", get + "song.mp3%0A", "audio")},
        {"too long", get + longName, hex16(get) + "/" + made(QString(96, 'a'), get + longName, "mp3")},
        // Two tracks that differ only in the query are two files.
        {"query 1", r1 + "get.mp3?id=1", hex16(r1 + "?id=1") + "/get.mp3"},
        {"query 2", r1 + "get.mp3?id=2", hex16(r1 + "?id=2") + "/get.mp3"},
    };
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls a slot ending in
// "_data" first to fill the rows for the test of the same name. Tests that work with files create
// their own TestAppDir before asking for any path, since default paths hang below appDirPath().
class TestCatalogueStore : public QObject
{
    Q_OBJECT

private slots:
    // Every address gets a file of its own; the plain ones keep the path
    // they always had, so earlier downloads are found.
    void downloadPaths_data()
    {
        // QFETCH finds a column by this name and type, while the values streamed into a row are
        // matched by the order of these calls.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        for (const auto& [row, url, name] : downloadPathTable())
            QTest::newRow(row) << url << name;
    }

    void downloadPaths()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        TestAppDir dir;
        AppSettings settings;
        // Default settings name no location, so downloads go below the cache in the app folder.
        const QString folder = appDirPath() + "/cache/downloads/orvane";
        QCOMPARE(orvaneDownloadDirFor(settings), folder);
        const QString path = orvaneDownloadPath(settings, url);
        QCOMPARE(path, folder + "/" + name);
        // A look-up makes the download folder, never a release folder.
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(!QFileInfo::exists(QFileInfo(path).path()));
        // A chosen location may carry blanks around it and a closing slash. Both are dropped
        // before the name is joined on, so the result has neither a doubled slash nor a folder
        // name that starts with spaces.
        settings.location = "  " + dir.filePath("mine") + "/ ";
        QCOMPARE(orvaneDownloadPath(settings, url), dir.filePath("mine") + "/" + name);
    }

    // No two addresses of the table share a file; only spellings of one
    // address (the same characters percent-encoded or not) do.
    void distinctAddressesDistinctFiles()
    {
        TestAppDir dir;
        const AppSettings settings;
        // Keyed by path with the address as value, so that a clash can report both addresses.
        QHash<QString, QString> urlByPath;
        for (const PathRow& row : downloadPathTable()) {
            const QString path = orvaneDownloadPath(settings, row.url);
            QVERIFY2(!urlByPath.contains(path), qPrintable(row.url + " and " + urlByPath.value(path)));
            urlByPath.insert(path, row.url);
            // System file calls end a path at its first NUL, so a decoded "%00" left in place
            // would turn the "nul b" and "nul c" rows into the same file "a".
            QVERIFY(!path.contains(QChar(0)));
        }
        const QString get = "https://f.test/get/";
        // "%6F" is the letter "o", so both spellings decode to "song.mp3". Hashing happens only
        // for made names, which is why the spelling leaves no trace here.
        QCOMPARE(orvaneDownloadPath(settings, get + "s%6Fng.mp3"), orvaneDownloadPath(settings, get + "song.mp3"));
        QCOMPARE(orvaneDownloadPath(settings, get + "a b.mp3"), orvaneDownloadPath(settings, get + "a%20b.mp3"));
    }

    // Downloads made while the query did not name the release folder are
    // found under their old folder, and removed from there.
    void queryDownloadsFromBefore()
    {
        TestAppDir dir;
        const AppSettings settings;
        const QString get = "https://f.test/get/";
        // The release folder is now hashed from the folder address with "?id=1" on its end; the
        // older rule hashed the folder address alone, which is where the old file is put below.
        const Track track = remoteTrack(get + "song.mp3?id=1");
        const QString old = orvaneDownloadDirFor(settings) + "/" + hex16(get) + "/song.mp3";
        QVERIFY(writeFile(old, "old"));
        QCOMPARE(orvaneLocalCopy(settings, track), old);
        QVERIFY(writeFile(orvaneDownloadPath(settings, track.path), "new"));
        // With both files present the current path wins; the old place is only a fallback.
        QCOMPARE(orvaneLocalCopy(settings, track), orvaneDownloadPath(settings, track.path));
        // One call has to clear both places, or the old file would turn up again as the track's
        // copy once the new one is gone. Each release folder held a single file, so both are empty
        // afterwards and go too.
        QVERIFY(removeOrvaneDownloads(settings, track));
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(!QFileInfo::exists(QFileInfo(old).path()));
        QVERIFY(!QFileInfo::exists(QFileInfo(orvaneDownloadPath(settings, track.path)).path()));
        // An address without a query has one place only; a made name never
        // existed in the old folder.
        QCOMPARE(orvaneDownloadCandidates(settings, get + "song.mp3"), QStringList{old});
        QVERIFY(writeFile(orvaneDownloadDirFor(settings) + "/" + hex16(get) + "/"
                          + QFileInfo(orvaneDownloadPath(settings, get + "a%00b.mp3?id=1")).fileName()));
        QCOMPARE(orvaneLocalCopy(settings, remoteTrack(get + "a%00b.mp3?id=1")), QString());
    }

    // Copies saved before names were made for addresses that are not plain
    // (the decoded name, each run of characters a file name cannot hold
    // made one "_") are found, counted as the track's copy and removed; a
    // new download still goes to the made name. Only the new name was
    // looked for: the old copies were orphaned. Where the old rule cut the
    // name to another address's (an encoded "/", a NUL), nothing older is
    // looked for.
    void oldNamesFound_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("oldName");
        QTest::addColumn<bool>("found");
        const QString r1 = "https://f.test/uploads/audio/r1/";
        const QString get = "https://f.test/get/";
        QTest::newRow("question mark") << r1 + "Why%3F.mp3" << "Why_.mp3" << true;
        QTest::newRow("colon and question marks") << r1 + "a%3A%3Fb%3Fc.mp3" << "a_b_c.mp3" << true;
        QTest::newRow("quotes") << r1 + "say%20%22hi%22.flac" << "say _hi_.flac" << true;
        QTest::newRow("bar, star and angles") << r1 + "a%7Cb%2Ac%3Cd%3E.mp3" << "a_b_c_d_.mp3" << true;
        QTest::newRow("fragment") << get + "song.mp3#part" << "song.mp3" << true;
        QTest::newRow("question mark and a query") << r1 + "Why%3F.mp3?id=1" << "Why_.mp3" << true;
        // The old rule's name here is another address's file.
        QTest::newRow("encoded slash") << get + "a%2Fsong.mp3" << "song.mp3" << false;
        QTest::newRow("nul") << get + "a%00b.mp3" << "a" << false;
        // The old rule's name is the name made now for another address of
        // the release: that download is not this track's.
        const QString made = QFileInfo(orvaneDownloadPath(AppSettings(), r1 + "x%3F.mp3")).fileName();
        QTest::newRow("another's made name") << r1 + made + "#f" << made << false;
    }

    void oldNamesFound()
    {
        QFETCH(QString, url);
        QFETCH(QString, oldName);
        QFETCH(bool, found);
        TestAppDir dir;
        const AppSettings settings;
        const Track track = remoteTrack(url);
        const QString made = orvaneDownloadPath(settings, url);
        const QString folder = QFileInfo(made).path();
        // Guards the rows: if the old and the made name were the same, the checks below would pass
        // without an old name ever being looked for.
        QVERIFY(QFileInfo(made).fileName() != oldName);
        // The file under the old name belongs to another address here, so it must be neither
        // offered as a copy nor deleted. Removal returns false because it found nothing of this
        // track's.
        if (!found) {
            const QString other = folder + "/" + oldName;
            QVERIFY(writeFile(other, "another's"));
            QCOMPARE(orvaneLocalCopy(settings, track), QString());
            QVERIFY(!removeOrvaneDownloads(settings, track));
            QCOMPARE(readFile(other), QByteArray("another's"));
            return;
        }
        const QString old = folder + "/" + oldName;
        QVERIFY(writeFile(old, "old"));
        QCOMPARE(orvaneLocalCopy(settings, track), old);
        QCOMPARE(orvaneExistingDownload(settings, url), old);
        // The path taken from the look-up replaces the address, so an old name is used just like a
        // new one.
        QCOMPARE(withLocalCopy(track, orvaneLocalCopy(settings, track), "x").path, old);
        // Both: the new one is the copy; removal takes both and the folder.
        QVERIFY(writeFile(made, "new"));
        QCOMPARE(orvaneLocalCopy(settings, track), made);
        QVERIFY(removeOrvaneDownloads(settings, track));
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(!QFileInfo::exists(made));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(orvaneLocalCopy(settings, track), QString());
        // Saved before the query named the folder, under the old name.
        if (url.contains('?')) {
            const QString before = orvaneDownloadDirFor(settings) + "/" + hex16(url.left(url.lastIndexOf('/') + 1)) + "/"
                + oldName;
            QVERIFY(writeFile(before, "older"));
            QCOMPARE(orvaneLocalCopy(settings, track), before);
            QVERIFY(removeOrvaneDownloads(settings, track));
            QVERIFY(!QFileInfo::exists(before));
        }
    }

    void cachePathsAndDurations()
    {
        TestAppDir dir;
        const QString bare = "https://f.test/c/cover";
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(bare.toUtf8(), QCryptographicHash::Sha1).toHex());
        // Cover files are named by the full hash of the address, and full covers and thumbs differ
        // only in their folder. An address without a suffix gets ".png".
        QCOMPARE(orvaneCoverCachePath(bare), appDirPath() + "/cache/covers/orvane/full/" + sha + ".png");
        QCOMPARE(orvaneThumbCachePath(bare), appDirPath() + "/cache/covers/orvane/thumbs/" + sha + ".png");
        // A known suffix is used in lower case. When the text after the dot holds a backslash or a
        // line feed once decoded, ".png" is used instead, so such characters do not reach the file
        // name.
        QVERIFY(orvaneThumbCachePath("https://f.test/c/Cover.JPG").endsWith(".jpg"));
        QVERIFY(orvaneThumbCachePath("https://f.test/c/x.p%5C..%5Cq").endsWith(".png"));
        QVERIFY(orvaneThumbCachePath("https://f.test/c/x.jpg%0A").endsWith(".png"));

        // Written out instead of computed, so a change to the hash or the key prefix fails here;
        // durations already stored would no longer be found under a different key.
        QCOMPARE(orvaneDurationKey("abc"), QString("orvane/duration/a9993e364706816aba3e25717850c26c9cd0d89d"));
        // Long keys are hashed in pieces: a surrogate pair across a piece's
        // end, and a lone high surrogate at the very end, give the bytes of
        // the whole text.
        for (const qsizetype at : {qsizetype(65535), qsizetype(65536), qsizetype(200000)}) {
            // The address start is 15 characters long, so the surrogate pair begins at index "at".
            // With 65535 its halves sit at 65535 and 65536, on either side of the 64 Ki mark; with
            // 65536 the pair starts right on it.
            QString url = "https://f.test/" + QString(at - 15, QLatin1Char('a')) + QString::fromUtf8("\xf0\x9f\x8e\xb5") + "b";
            // A converter fed in pieces holds back a high surrogate until its partner comes. None
            // comes here, so the held unit has to be flushed at the end to match the bytes of a
            // whole conversion.
            url += QChar(0xd834);
            const QByteArray whole = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha1).toHex();
            QCOMPARE(orvaneDurationKey(url), "orvane/duration/" + QString::fromLatin1(whole));
        }
        saveCachedDuration("abc", 0);
        saveCachedDuration("", 5);
        QVERIFY(QSettings().allKeys().isEmpty());
        saveCachedDuration("abc", 61000);
        // Read before the flush, so a saved duration must be available at once; the stored value
        // is checked through QSettings only after flushSettingsStore().
        QCOMPARE(cachedOrvaneDuration("abc"), qint64(61000));
        flushSettingsStore();
        QCOMPARE(QSettings().value("orvane/duration/a9993e364706816aba3e25717850c26c9cd0d89d").toLongLong(), 61000);
    }

    void durationsFromHeaders_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("rate");
        // Milliseconds of allowed difference from 2500. Only the ogg row has any; the others must
        // be exact.
        QTest::addColumn<qint64>("tolerance");
        QTest::newRow("wav") << "wav" << 44100 << qint64(0);
        QTest::newRow("flac") << "flac" << 48000 << qint64(0);
        QTest::newRow("mp3") << "mp3" << 44100 << qint64(0);
        QTest::newRow("ogg by container") << "ogg" << 44100 << qint64(30);
    }

    void durationsFromHeaders()
    {
        QFETCH(QString, kind);
        QFETCH(int, rate);
        QFETCH(qint64, tolerance);
        // The wav row runs without ffmpeg; the other kinds are skipped, not failed, where it is
        // not installed.
        if (kind != "wav" && !AudioFixtures::ffmpegAvailable())
            QSKIP("no ffmpeg");
        TestAppDir dir;
        QString error;
        const QString file = AudioFixtures::makeSineFile(dir.path(), "tone", kind, 2.5, rate, 2, &error);
        QVERIFY2(!file.isEmpty(), qPrintable(error));
        QVERIFY(qAbs(measureAudioDurationMs(file) - 2500) <= tolerance);
        // An unknown length is 0, both for a file that does not exist and for one with no audio in
        // it. The junk is 3000 times the letter "j", which never contains the 0xFF byte that
        // starts an MP3 frame.
        QCOMPARE(measureAudioDurationMs(dir.filePath("missing.flac")), qint64(0));
        QVERIFY(writeFile(dir.filePath("junk.mp3"), QByteArray(3000, 'j')));
        QCOMPARE(measureAudioDurationMs(dir.filePath("junk.mp3")), qint64(0));
    }

    // An alternate's copy counts as the track's; removal deletes both names,
    // and a track without a copy is passed on unchanged.
    void localCopies()
    {
        TestAppDir dir;
        AppSettings settings;
        const QString main = "https://f.test/uploads/audio/r1/01 a.flac";
        const QString alternate = "https://f.test/uploads/audio/r1/01 a.mp3";
        const Track track = remoteTrack(main, {alternate});
        QCOMPARE(orvaneLocalCopy(settings, track), QString());
        // An empty copy path means there is no copy, so the note about the remote source must not
        // be added.
        QCOMPARE(withLocalCopy(track, orvaneLocalCopy(settings, track), "remote source: " + main).metadata, track.metadata);

        // Only the alternate is on disk at this point. Once the main file is written as well, it
        // is preferred.
        QVERIFY(writeFile(orvaneDownloadPath(settings, alternate)));
        QCOMPARE(orvaneLocalCopy(settings, track), orvaneDownloadPath(settings, alternate));
        const Track local = withLocalCopy(track, orvaneLocalCopy(settings, track), "remote source: " + main);
        QCOMPARE(local.path, orvaneDownloadPath(settings, alternate));
        // The note is appended last and keeps the remote address, which would otherwise be lost
        // when the path is replaced. The track still counts as remote.
        QCOMPARE(local.metadata.last(), "remote source: " + main);
        QVERIFY(local.remoteSite);

        QVERIFY(writeFile(orvaneDownloadPath(settings, main)));
        QCOMPARE(orvaneLocalCopy(settings, track), orvaneDownloadPath(settings, main));
        // Both files exist by now, so the empty answer comes from the flag alone: local tracks are
        // not looked up among the downloads.
        Track localFile = track;
        localFile.remoteSite = false;
        QCOMPARE(orvaneLocalCopy(settings, localFile), QString());

        QVERIFY(removeOrvaneDownloads(settings, track));
        QVERIFY(!QFile::exists(orvaneDownloadPath(settings, main)));
        QVERIFY(!QFile::exists(orvaneDownloadPath(settings, alternate)));
        // Nothing is left to delete, so the second call reports false.
        QVERIFY(!removeOrvaneDownloads(settings, track));
    }

    // Changing the folder moves the release folders there and back; the
    // user's own files in the chosen folder never move.
    void migrateThereAndBack()
    {
        TestAppDir dir;
        AppSettings before;
        AppSettings after;
        // "before" keeps the default folder and "after" names a chosen one; the same two settings
        // are swapped for the way back.
        after.location = dir.filePath("music");
        const QString url = "https://f.test/uploads/audio/r1/01 a.mp3";
        QVERIFY(writeFile(orvaneDownloadPath(before, url), "song"));
        QVERIFY(writeFile(dir.filePath("music/mine.mp3"), "mine"));
        // Sixteen characters, but "X" is not a hex digit, so this is not a release folder and has
        // to stay.
        QVERIFY(writeFile(dir.filePath("music/0123456789abcdeX/keep.mp3"), "keep"));
        // An earlier download folder, cache/orvane/downloads, is emptied into the chosen one too.
        // The loose file beside it lies outside that folder and stays.
        QVERIFY(writeFile(appDirPath() + "/cache/orvane/downloads/" + hex16("old/") + "/old.mp3", "old"));
        QVERIFY(writeFile(appDirPath() + "/cache/orvane/loose.mp3", "loose"));

        migrateOrvaneDownloads(before, after);
        QCOMPARE(readFile(orvaneDownloadPath(after, url)), QByteArray("song"));
        QVERIFY(!QFile::exists(orvaneDownloadPath(before, url)));
        QVERIFY(QFileInfo(orvaneDownloadDirFor(before)).isDir());
        QCOMPARE(readFile(dir.filePath("music/" + hex16("old/") + "/old.mp3")), QByteArray("old"));
        QCOMPARE(readFile(appDirPath() + "/cache/orvane/loose.mp3"), QByteArray("loose"));

        migrateOrvaneDownloads(after, before);
        QCOMPARE(readFile(orvaneDownloadPath(before, url)), QByteArray("song"));
        QCOMPARE(readFile(dir.filePath("music/mine.mp3")), QByteArray("mine"));
        QCOMPARE(readFile(dir.filePath("music/0123456789abcdeX/keep.mp3")), QByteArray("keep"));
        // The folder from the earlier place came along on the first move and has no mark. It holds
        // audio only, so it is still recognised and leaves the user's folder again.
        QVERIFY(!QFile::exists(dir.filePath("music/" + hex16("old/"))));
    }

    void moveReplacesNothing()
    {
        TestAppDir dir;
        const QString release = "0123456789abcdef";
        // The mark is needed here: a folder without it that holds a sub-folder such as "deeper"
        // would not be taken for the catalogue's.
        QVERIFY(writeFile(dir.filePath("from/" + release + "/.orvane-release"), ""));
        QVERIFY(writeFile(dir.filePath("from/" + release + "/same.mp3"), "new"));
        QVERIFY(writeFile(dir.filePath("from/" + release + "/other.mp3"), "other"));
        QVERIFY(writeFile(dir.filePath("from/" + release + "/deeper/d.mp3"), "d"));
        QVERIFY(writeFile(dir.filePath("to/" + release + "/same.mp3"), "old"));
        // The mark moves with its folder: three files.
        QCOMPARE(moveDownloadTree(dir.filePath("from"), dir.filePath("to")), 3);
        QCOMPARE(readFile(dir.filePath("to/" + release + "/same.mp3")), QByteArray("old"));
        QCOMPARE(readFile(dir.filePath("from/" + release + "/same.mp3")), QByteArray("new"));
        QCOMPARE(readFile(dir.filePath("to/" + release + "/other.mp3")), QByteArray("other"));
        QCOMPARE(readFile(dir.filePath("to/" + release + "/deeper/d.mp3")), QByteArray("d"));
    }

    // Moving back takes the catalogue's folders (marked, or from before the
    // mark: audio files only) and leaves a listener's 16-hex folders alone.
    void moveTakesOnlyTheCataloguesFolders_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("moves");
        QTest::newRow("marked") << QStringList{".orvane-release", "a.mp3", "b.opus"} << true;
        // Without a mark the suffixes decide, in any letter case, and ".audio" counts because
        // downloads without a usable suffix are given it.
        QTest::newRow("from before the mark") << QStringList{"01 a.mp3", "2.FLAC", "x.audio"} << true;
        // One file that is not audio keeps the whole folder in place, the audio beside it
        // included.
        QTest::newRow("a listener's notes") << QStringList{"a.mp3", "notes.txt"} << false;
        QTest::newRow("a listener's sub-folder") << QStringList{"disc 1/a.flac"} << false;
    }

    void moveTakesOnlyTheCataloguesFolders()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, moves);
        TestAppDir dir;
        const QString folder = "0123456789abcdef";
        for (const QString& file : files)
            QVERIFY(writeFile(dir.filePath("music/" + folder + "/" + file), "x"));
        moveDownloadTree(dir.filePath("music"), dir.filePath("cache"));
        for (const QString& file : files) {
            // A folder moves whole or not at all, so each file must be in exactly one of the two
            // places.
            QCOMPARE(QFile::exists(dir.filePath("music/" + folder + "/" + file)), !moves);
            QCOMPARE(QFile::exists(dir.filePath("cache/" + folder + "/" + file)), moves);
        }
    }

    void moveNeverIntoItself()
    {
        TestAppDir dir;
        const QString release = dir.filePath("from/0123456789abcdef");
        QVERIFY(writeFile(release + "/a.mp3", "a"));
        // The target lies inside the very folder that would be moved, so nothing may start.
        QCOMPARE(moveDownloadTree(dir.filePath("from"), release + "/inner"), 0);
        QCOMPARE(readFile(release + "/a.mp3"), QByteArray("a"));
        // "from/." is the source spelled differently; comparing the two as plain text would miss
        // that.
        QCOMPARE(moveDownloadTree(dir.filePath("from"), dir.filePath("from/.")), 0);
        // The source is itself a release folder and the target its parent. The folder's own files
        // are not moved up out of it.
        QCOMPARE(moveDownloadTree(release, dir.filePath("from")), 0);
        QCOMPARE(readFile(release + "/a.mp3"), QByteArray("a"));
        // QDir takes an empty path as the current directory, so an empty source has to be refused
        // before anything is listed.
        QCOMPARE(moveDownloadTree(QString(), dir.filePath("x")), 0);
        QCOMPARE(moveDownloadTree(dir.filePath("missing"), dir.filePath("x")), 0);
    }

    void libraryFolders()
    {
        Track track;
        track.path = "/music/Album/01.flac";
        // Letter case, doubled slashes and a closing slash make no difference when folders are
        // compared.
        QVERIFY(isInLibraryFolders(track, {"/other", "/MUSIC//album/"}));
        // The file has to lie directly in a listed folder; "/music" is only a parent of its album
        // folder, so it does not match.
        QVERIFY(!isInLibraryFolders(track, {"/music"}));
        // Same path, but a remote track is never in the library, whatever its path looks like.
        track.remoteSite = true;
        QVERIFY(!isInLibraryFolders(track, {"/music/Album"}));
        QCOMPARE(libraryPathKey("/A/./b//C/"), QString("/a/b/c"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The class with Q_OBJECT is
// defined in this .cpp, so its moc output has to be included after it or the link fails.
QTEST_GUILESS_MAIN(TestCatalogueStore)
#include "test_catalogue_store.moc"
