// The console's playlist commands over the shared playlist module: names
// that would hide their file or leave the folder, and paths a playlist line
// cannot hold.
#include "ConsoleFixture.h"

#include "TestAppDir.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

// Follows one playlist through add, list, show and delete, typing the same unusual name each time
// to show that the commands agree on its stored form.
class TestConsolePlaylists : public QObject
{
    Q_OBJECT

private slots:
    void namesAndUnholdablePaths()
    {
        TestAppDir dir;
        const QString music = dir.filePath("music");
        QVERIFY(QDir().mkpath(music + "/alpha"));
        QVERIFY(writeTaggedWav(music + "/alpha/1.wav", 200, "Dawn", "Ann", "Alpha", 1));
        // A playlist file holds one path per line, so this name would be read back as two entries.
        QVERIFY(writeTaggedWav(music + "/alpha/line\nbreak.wav", 200, "Noon", "Ann", "Alpha", 2));
        QVERIFY(writeTaggedWav(music + "/alpha/3.wav", 200, "Dusk", "Ann", "Alpha", 3));
        {
            // The inner scope destroys the settings object, which writes its changes out before
            // the console starts.
            QSettings settings;
            settings.setValue("library/folders", QStringList{music});
            settings.setValue("playback/autoplay", false);
        }
        ConsoleDriver d;
        QVERIFY(d.waitFor("scan complete: 1 albums, 3 tracks"));

        const QString playlists = dir.filePath("data/playlists");
        // Leading dots and slashes become underscores while the inner dots stay, so ../../evil is
        // stored as ___.._evil.
        const QStringList out = d.type("playlists add ../../evil 1");
        QCOMPARE(out.mid(out.size() - 2), (QStringList{"skipped 1 track whose name a playlist cannot hold",
                                                       "playlist ___.._evil: 2 tracks"}));
        QFile file(playlists + "/___.._evil.m3u8");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("#EXTM3U\n" + (music + "/alpha/1.wav\n" + music + "/alpha/3.wav\n").toUtf8()));
        // Two levels up from data/playlists is the test directory itself, where the unchanged name
        // would have put the file.
        QVERIFY(!QFile::exists(dir.filePath("evil.m3u8")));
        // The listing shows what show and delete find.
        QCOMPARE(d.type("playlists").mid(1), QStringList{"1. ___.._evil (2)"});
        // The tracks last 200 ms, hence 0:00. The skipped one leaves no gap in the numbering.
        QCOMPARE(d.type("playlists show ../../evil").mid(1), (QStringList{"1. Dawn - Ann [0:00]", "2. Dusk - Ann [0:00]"}));
        QCOMPARE(d.type("playlists delete ../../evil").last(), QString("deleted playlist ___.._evil"));
    }
};

QTEST_MAIN(TestConsolePlaylists)
#include "test_console_playlists.moc"
