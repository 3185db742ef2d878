// The playlist module: names, the reading rules, whole-file writes that only
// hold what reads back, and finding the library track an entry names.
#include "Playlists.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Checks how playlist names become file names, how playlist text is read, what a write puts on
// disk, and how an entry is matched to a library track. Name and reading rules run from tables,
// one row per case; the other tests work mostly on real files in temporary folders. Written files
// are compared as raw bytes where the exact format matters, and through readPlaylistFile where
// only the round trip does.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets just the id and the path, the two fields that the index test looks at.
Track track(int id, const QString& path)
{
    Track t;
    t.id = id;
    t.path = path;
    return t;
}

} // namespace

class TestPlaylists : public QObject
{
    Q_OBJECT

private slots:
    void names_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::newRow("separators") << "a/b:c" << "a_b_c";
        // Each forbidden character gives one underscore, so nine go in and nine come out.
        QTest::newRow("all nine") << "/\\:*?\"<>|" << "_________";
        QTest::newRow("trimmed, inner kept") << "  Road Trip.v2  " << "Road Trip.v2";
        QTest::newRow("leading dot") << ".hidden" << "_hidden";
        // Each slash becomes an underscore and so does every dot of the leading run, while the
        // later pair of dots stays: two dots and a slash give "___", then "..", "_" and "evil".
        QTest::newRow("climbing out") << "../../evil" << "___.._evil";
        QTest::newRow("dots only") << ".." << "__";
        // Control characters are dropped, not replaced. The literal is split after \x01 because
        // the c is a hex digit and would otherwise be read as part of the escape.
        QTest::newRow("control characters") << QString("a\tb\x01" "c\nd") << "abcd";
        // The control character has to go before trimming; in the other order the blank behind it
        // would survive and give " x".
        QTest::newRow("control at the edge") << QString("\x07 x") << "x";
        // Windows reserves these names in any case and with any suffix. The underscore goes in
        // front and the original spelling is kept; "console" below shows that a mere prefix does
        // not count.
        QTest::newRow("device") << "CON" << "_CON";
        QTest::newRow("device with suffix") << "nul.txt" << "_nul.txt";
        QTest::newRow("numbered device") << "Lpt3" << "_Lpt3";
        QTest::newRow("not a device") << "console" << "console";
        QTest::newRow("empty") << "   " << "";
    }

    void names()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QCOMPARE(sanitizePlaylistName(text), name);
        // Whatever the name, its file stays directly inside the folder.
        if (!name.isEmpty()) {
            // Passes the raw text, not the expected name, so playlistFilePath has to clean it by
            // itself.
            const QString path = playlistFilePath(QStringLiteral("/p/lists"), text);
            QCOMPARE(QFileInfo(path).absolutePath(), QStringLiteral("/p/lists"));
            QVERIFY(!QFileInfo(path).fileName().startsWith(QLatin1Char('.')));
        }
    }

    void readingRules_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("paths");
        // Line numbers count from 0 over all lines of the text, including the header, comments and
        // blank lines.
        QTest::addColumn<QList<int>>("lines");
        QTest::newRow("header and entries") << QByteArray("#EXTM3U\n/a.flac\n/b.mp3\n") << QStringList{"/a.flac", "/b.mp3"}
                                            << QList<int>{1, 2};
        QTest::newRow("crlf") << QByteArray("#EXTM3U\r\n/a.flac\r\n/b.mp3\r\n") << QStringList{"/a.flac", "/b.mp3"}
                              << QList<int>{1, 2};
        QTest::newRow("comments, indented ones too") << QByteArray("#EXTM3U\n#EXTINF:1,x\n/a\n   # note\n\t#x\n/b")
                                                     << QStringList{"/a", "/b"} << QList<int>{2, 5};
        QTest::newRow("blank and blank-only lines") << QByteArray("\n   \n/a\n\t\n") << QStringList{"/a"}
                                                    << QList<int>{2};
        QTest::newRow("surrounding blanks trimmed") << QByteArray("  /c d.mp3  \n") << QStringList{"/c d.mp3"}
                                                    << QList<int>{0};
        // The mark must be removed before the lines are judged, or the header would not start with
        // # and would be taken for an entry.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF#EXTM3U\n/a\n") << QStringList{"/a"}
                                         << QList<int>{1};
        QTest::newRow("duplicates kept, no final line end") << QByteArray("/a\n/a") << QStringList{"/a", "/a"}
                                                            << QList<int>{0, 1};
        QTest::newRow("utf-8") << QByteArray("/m/\xc3\xa9t\xc3\xa9.flac\n")
                               << QStringList{QString::fromUtf8("/m/\xc3\xa9t\xc3\xa9.flac")} << QList<int>{0};
        QTest::newRow("a url") << QByteArray("https://h/a.mp3\n") << QStringList{"https://h/a.mp3"} << QList<int>{0};
    }

    void readingRules()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, paths);
        QFETCH(QList<int>, lines);
        QCOMPARE(playlistEntries(text), paths);
        // The same text goes through both readers, so they have to agree on which lines are
        // entries.
        QList<int> got;
        for (const PlaylistEntry& entry : playlistEntryLines(text))
            got << entry.line;
        QCOMPARE(got, lines);
    }

    void readingFiles()
    {
        // Starts with content to show that a failed read empties the list instead of leaving the
        // old entries in it.
        QStringList read{"stale"};
        QVERIFY(!readPlaylistFile("/nonexistent/list.m3u8", &read));
        QVERIFY(read.isEmpty());
        QVERIFY(!readPlaylistFile(QString(), &read));
    }

    void writeAndAppend()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("list.m3u8");
        QVERIFY(writePlaylistFile(path, {QString::fromUtf8("/m/\xc3\xa9t\xc3\xa9.flac"), "/m/b.mp3"}));
        // Compares raw bytes to fix the format: one header, UTF-8 without a byte-order mark, and a
        // line feed after every entry, the last included.
        QCOMPARE(readAll(path), QByteArray("#EXTM3U\n/m/\xc3\xa9t\xc3\xa9.flac\n/m/b.mp3\n"));

        // Appending to text without a final line end keeps the last entry
        // whole and writes no second header.
        QVERIFY(writePlaylistFile(path, {"/m/c.wav"}, QByteArray("#EXTM3U\n/m/a.mp3")));
        // The two entries written earlier are gone: the text passed in, not the file on disk, is
        // what gets extended.
        QCOMPARE(readAll(path), QByteArray("#EXTM3U\n/m/a.mp3\n/m/c.wav\n"));

        // A missing parent folder is not created; the write fails, as it does for an empty path.
        QVERIFY(!writePlaylistFile(dir.filePath("missing/list.m3u8"), {"/x"}));
        QVERIFY(!writePlaylistFile(QString(), {"/x"}));
    }

    // Only paths the reading rules give back unchanged are written; the rest
    // are counted, and every written path reads back as itself.
    void hostileNamesRoundTrip()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("list.m3u8");
        const QStringList holdable{"/m/plain.flac", "/m/with  inner  blanks.mp3", "/m/a,b;c#d.wav",
                                   QString::fromUtf8("/m/\xe2\x80\x94 em dash.ogg"), "relative/x.flac",
                                   "https://h/a b.mp3"};
        // Edge blanks would be trimmed on reading, a CR or LF would break the line, a leading #
        // would make it a comment, a lone surrogate has no UTF-8 form, and an empty path would
        // leave a blank line.
        const QStringList refused{" /m/leading.flac", "/m/trailing.flac ", "/m/cr\rinside.flac",
                                  "/m/lf\ninside.flac", "#/m/comment.flac", "\t/m/tab.flac",
                                  QString("/m/lone") + QChar(0xD800) + ".flac", QString()};
        // Alternates refused and holdable paths, so that a skip in between must not disturb the
        // neighbours or their order. With eight refused and six holdable, the last two refused
        // paths follow each other.
        QStringList mixed;
        for (int i = 0; i < qMax(holdable.size(), refused.size()); ++i) {
            if (i < refused.size())
                mixed << refused.at(i);
            if (i < holdable.size())
                mixed << holdable.at(i);
        }
        // Starts at a value no count can have, so the check below also proves that it was set.
        int skipped = -1;
        QVERIFY(writePlaylistFile(path, mixed, QByteArray(), &skipped));
        QCOMPARE(skipped, int(refused.size()));
        QStringList read;
        QVERIFY(readPlaylistFile(path, &read));
        QCOMPARE(read, holdable);
        for (const QString& p : refused)
            QVERIFY2(!playlistCanHold(p), qPrintable(p));
        QCOMPARE(skippedPlaylistNamesText(1), QStringLiteral("skipped 1 track whose name a playlist cannot hold"));
        QCOMPARE(skippedPlaylistNamesText(3), QStringLiteral("skipped 3 tracks whose names a playlist cannot hold"));
    }

    // A write that cannot finish leaves the old file as it was: a name so
    // long that the save file's temporary name does not fit fails even for
    // an owner that permission bits do not stop.
    void failedWriteKeepsOldFile()
    {
        QTemporaryDir dir;
        // The name is 249 + 5 = 254 characters, just within the usual limit of 255 bytes, so the
        // file itself can be created but a longer temporary name cannot.
        const QString path = dir.filePath(QString(249, QLatin1Char('n')) + QStringLiteral(".m3u8"));
        {
            // The block closes the file, which puts the old content on disk before the write is
            // tried.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#EXTM3U\n/old.flac\n");
        }
        QVERIFY(!writePlaylistFile(path, {"/new.flac"}));
        QCOMPARE(readAll(path), QByteArray("#EXTM3U\n/old.flac\n"));
    }

    void freeNames()
    {
        QTemporaryDir dir;
        QCOMPARE(freePlaylistName(dir.path(), "new playlist"), QStringLiteral("new playlist"));
        // An empty list still creates a file, and that file is what makes the name taken. The
        // numbers start at 2, since the plain name counts as the first.
        QVERIFY(writePlaylistFile(dir.filePath("new playlist.m3u8"), {}));
        QCOMPARE(freePlaylistName(dir.path(), "new playlist"), QStringLiteral("new playlist 2"));
        QVERIFY(writePlaylistFile(dir.filePath("new playlist 2.m3u8"), {}));
        QCOMPARE(freePlaylistName(dir.path(), "new playlist"), QStringLiteral("new playlist 3"));
    }

    // Entries find tracks by exact text or by canonical path, the first track
    // in library order winning; URLs and missing files by exact text only.
    void pathIndex()
    {
        QTemporaryDir dir;
        const QString real = dir.filePath("real.flac");
        const QString other = dir.filePath("other.flac");
        const QString link = dir.filePath("link.flac");
        // The files have to exist, even if empty, because Qt gives an empty canonical path for a
        // missing one.
        for (const QString& p : {real, other}) {
            QFile file(p);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(real, link));
        const QString missing = dir.filePath("gone.flac");
        // Apart from the last track, each id equals its position in the list, so an index can be
        // read as an id in the checks below.
        const QList<Track> tracks{track(0, link), track(1, real), track(2, "https://h/a.mp3"), track(3, missing),
                                  track(4, other), track(-1, dir.filePath("noid.flac"))};
        {
            // Created before the index is built, so this track has a valid canonical path and its
            // missing id is the only reason to leave it out.
            QFile file(dir.filePath("noid.flac"));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const LibraryPathIndex index(tracks);
        // The real file's own path names track 1 exactly, but track 0 (the
        // link) shares its canonical path and comes first.
        QCOMPARE(index.indexOf(real), 0);
        // Neither spelling equals a stored path, so these two lookups can only succeed through the
        // canonical path.
        QCOMPARE(index.indexOf(dir.path() + "/./other.flac"), 4);
        QCOMPARE(index.indexOf(dir.path() + "//other.flac"), 4);
        QCOMPARE(index.indexOf("https://h/a.mp3"), 2);
        QCOMPARE(index.indexOf("https://h/./a.mp3"), -1);
        QCOMPARE(index.indexOf(missing), 3);
        QCOMPARE(index.indexOf(dir.path() + "/./gone.flac"), -1);
        QCOMPARE(index.indexOf(QString()), -1);
        // An unknown path yields a track with id -1, which callers can test for.
        QCOMPARE(index.trackFor("/nowhere").id, -1);
        // Tracks without an id are never handed out; duplicates stay.
        const QList<Track> found = index.tracksFor({other, dir.filePath("noid.flac"), "https://h/a.mp3", other});
        // Four paths are asked for and the one without an id drops out, leaving ids 4, 2 and 4 in
        // the order of the request.
        QCOMPARE(found.size(), 3);
        QCOMPARE(found.at(0).id, 4);
        QCOMPARE(found.at(1).id, 2);
        QCOMPARE(found.at(2).id, 4);
    }
};

QTEST_GUILESS_MAIN(TestPlaylists)
#include "test_playlists.moc"
