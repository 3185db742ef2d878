/*
 * Checks playlist name cleaning, entry parsing and file writing against exact expected results.
 * The name cases run from a data table, one row at a time; the file cases write into a temporary
 * directory and compare raw bytes, so line ends and encoding count too.
 */
#include "PlaylistFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestPlaylistFiles : public QObject
{
    Q_OBJECT

private slots:
    void names_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::newRow("separators") << "a/b:c" << "a_b_c";
        QTest::newRow("all nine") << "/\\:*?\"<>|" << "_________";
        QTest::newRow("trimmed, inner kept") << "  Road Trip.v2  " << "Road Trip.v2";
        QTest::newRow("leading dot kept") << ".hidden" << ".hidden";
        // Control characters are dropped, not turned into underscores. The literal is split after
        // \x01 because the hex escape would otherwise take in the c.
        QTest::newRow("control characters") << QString("a\tb\x01" "c\nd") << "abcd";
        // Trimming has to follow the removal of control characters: the space becomes the leading
        // character only once \x07 is gone.
        QTest::newRow("control at the edge") << QString("\x07 x") << "x";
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
    }

    void entries()
    {
        // Repeated entries stay, in file order, and an indented # line still counts as a comment.
        const QByteArray text = "#EXTM3U\r\n/a/b.flac\r\n\n  # note\n #x\n  /c d.mp3  \n/a/b.flac";
        QCOMPARE(playlistEntries(text), (QStringList{"/a/b.flac", "/c d.mp3", "/a/b.flac"}));
        // A failed read must clear what the caller's list held before.
        QStringList read{"stale"};
        QVERIFY(!readPlaylistFile("/nonexistent/list.m3u8", &read));
        QVERIFY(read.isEmpty());
    }

    void writeAndAppend()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("list.m3u8");
        QVERIFY(writePlaylistFile(path, {QString::fromUtf8("/m/\xc3\xa9t\xc3\xa9.flac"), "/m/b.mp3"}));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("#EXTM3U\n/m/\xc3\xa9t\xc3\xa9.flac\n/m/b.mp3\n"));
        file.close();

        // Appending to text without a final line end keeps the last entry
        // whole and writes no second header.
        QVERIFY(writePlaylistFile(path, {"/m/c.wav"}, QByteArray("#EXTM3U\n/m/a.mp3")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("#EXTM3U\n/m/a.mp3\n/m/c.wav\n"));
        file.close();

        // A missing parent directory is a failure, not something to create.
        QVERIFY(!writePlaylistFile(dir.filePath("missing/list.m3u8"), {"/x"}));
        QVERIFY(!writePlaylistFile(QString(), {"/x"}));
    }
};

QTEST_GUILESS_MAIN(TestPlaylistFiles)
#include "test_playlist_files.moc"
