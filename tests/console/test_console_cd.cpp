// The console's cd command over the fake drive: scanning, listing, playing,
// the disc lookup and the eject request.
#include "ConsoleFixture.h"
#include "FakeDrive.h"
#include "Launcher.h"
#include "LowEndConsole.h"
#include "TestAppDir.h"

#include <QSettings>
#include <QTest>

// Qt Test runs init before and cleanup after each slot, so scanListPlay and eject each have a
// TestAppDir of their own. Both wait for the line about missing library folders before typing, so
// that start-up output does not mix with a command's output.
class TestConsoleCd : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Nothing moves on by itself while a test looks at the queue.
        m_app = std::make_unique<TestAppDir>();
        QSettings().setValue("playback/autoplay", false);
        QSettings().setValue("downloads/checkForUpdates", false);
    }

    void cleanup()
    {
        // The starter set in eject captures that test's locals by reference, and they are gone by
        // now. Clearing it here works even when a failed check leaves the test early.
        setDetachedStarter({});
        // Without this reset, init's next assignment would build the new directory object while
        // the old one still lives.
        m_app.reset();
    }

    void scanListPlay()
    {
        // Declared before the driver, so it is destroyed after it and the console never outlives
        // its drive.
        FakeDrive drive;
        // Lengths are in CD frames, 75 to the second: 4500 is 1:00, 750 is 0:10 and 1500 is 0:20,
        // as the listings below show.
        drive.addAudioTrack(4500);
        drive.addAudioTrack(750);
        drive.addAudioTrack(1500);
        ConsoleDriver d;
        QVERIFY(d.waitFor("no library folders configured; return to gui mode and add one in settings"));

        // The first line returned is the echo of the command, which the later checks drop with
        // mid(1).
        QCOMPARE(d.type("cd"), (QStringList{"> cd", "cd: scan, albums, tracks, play, queue, lookup, eject",
                                            "album numbers in cd commands use the cd albums list"}));
        // Loading the disc's tracks rebuilds the library, which reports itself
        // as every rebuild does.
        const QStringList ready{"scanning cd ...", "scan complete: 1 albums, 3 tracks",
                                "type albums, find text, or play album_number", "cd ready: 3 tracks",
                                "try: cd albums, cd tracks 1, cd play 1"};
        // Three spellings of one command. Repeating the scan still reports one album, so a new
        // load replaces the earlier one instead of adding to it.
        QCOMPARE(d.type("cd scan").mid(1), ready);
        QCOMPARE(d.type("scan cd").mid(1), ready);
        QCOMPARE(d.type("disc load /dev/fakecd").mid(1), ready);
        QCOMPARE(drive.lastDriveText(), QString("/dev/fakecd"));

        QCOMPARE(d.type("cd albums").mid(1), QStringList{"1. audio cd - unknown artist (3)"});
        // A filter without a match gives the same line as having nothing loaded, yet the album is
        // still there for the next command.
        QCOMPARE(d.type("cd albums nothing").mid(1), QStringList{"no cd albums loaded; use cd scan"});
        QCOMPARE(d.type("cd tracks 1").mid(1),
                 (QStringList{"audio cd - unknown artist", "1. track 01 - unknown artist [1:00]",
                              "2. track 02 - unknown artist [0:10]", "3. track 03 - unknown artist [0:20]"}));
        QCOMPARE(d.type("cd tracks 2").mid(1), QStringList{"usage: cd tracks album_number [filter]"});

        QCOMPARE(d.type("cd play 0").mid(1), QStringList{"usage: cd play album_number [track_numbers|all]"});
        // The album number is valid here, so the complaint is about the track, unlike the usage
        // line for album 0.
        QCOMPARE(d.type("cd play 1 9").mid(1),
                 QStringList{"track selection not found; use numbers, ranges, comma lists, or all"});
        QVERIFY(d.type("cd play 1 2-3").contains("loaded 2 tracks"));
        // Track 2 plays from the drive; track 3 waits in the queue.
        QVERIFY(d.waitFor("playing: track 02 - unknown artist"));
        // Numbers here are places in the queue, so disc track 3 is listed as 1.
        QCOMPARE(d.type("queue").mid(1), QStringList{"1. track 03 - unknown artist [0:20]"});
        QVERIFY(d.type("cd queue 1 1").contains("added 1 track"));

        QCOMPARE(d.type("cd lookup").mid(1),
                 (QStringList{"drive: /dev/fakecd", "album: audio cd", "artist: unknown artist",
                              QString("disc id: %1").arg(d.type("cd info").at(4).mid(9)), "tracks: 3", "01. 1:00",
                              "02. 0:10", "03. 0:20"}));
        QVERIFY(d.type("cd toc").at(4).contains(QRegularExpression("^disc id: [0-9a-f]{8}$")));

        // No disc: the albums loaded before go away. Playback stops first:
        // the scan's own lines are shown at once, with events let through, and
        // a track still reading from the emptied drive could print among them.
        d.type("stop");
        QCoreApplication::processEvents();
        drive.clearTracks();
        QCOMPARE(d.type("cd scan").mid(1), (QStringList{"scanning cd ...", "scan complete: 0 albums, 0 tracks",
                                                         "type albums, find text, or play album_number",
                                                         "no playable cd tracks found"}));
        QCOMPARE(d.type("cd albums").mid(1), QStringList{"no cd albums loaded; use cd scan"});
        QCOMPARE(d.type("cd lookup").mid(1), QStringList{"no cd information available"});
        QCOMPARE(d.type("cd rip").mid(1), QStringList{"usage: cd scan|albums|tracks|play|queue|lookup|eject"});
    }

    void eject()
    {
        QStringList started;
        bool starts = true;
        setDetachedStarter([&](const QString& program, const QStringList& arguments, const QString&) {
            // The arguments are joined to the program name, so a bare "eject" below also shows
            // that none were passed.
            started << QStringList(QStringList{program} + arguments).join(' ');
            return starts;
        });
        ConsoleDriver d;
        QVERIFY(d.waitFor("no library folders configured; return to gui mode and add one in settings"));
        // The extra word "now" is ignored.
        QCOMPARE(d.type("cd eject now").mid(1), QStringList{"eject requested"});
        QCOMPARE(started, QStringList{"eject"});
        // The starter still records the call but now reports failure, so two entries show that the
        // start was tried and its result reported.
        starts = false;
        QCOMPARE(d.type("cd open").mid(1), QStringList{"could not eject cd drive"});
        QCOMPARE(started.size(), 2);
    }

private:
    std::unique_ptr<TestAppDir> m_app;
};

QTEST_MAIN(TestConsoleCd)
#include "test_console_cd.moc"
