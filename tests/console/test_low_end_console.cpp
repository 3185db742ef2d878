/*
 * Types commands into the low-end console and checks the lines it prints, along with what reaches
 * the settings file, the playlist folder and the application's restart properties. A test first
 * makes its TestAppDir, then any library and settings, and the ConsoleDriver last, because the
 * console acts on the configuration it finds when it starts. Replies begin with the echo of the
 * typed line, which is why many checks skip the first entry. Settings are read back through
 * store(), which flushes the console's pending saves first. Tests that play music share one
 * library of ten-second tracks; the others write short files of their own.
 */
#include "AppPaths.h"
#include "AudioFixtures.h"
#include "AppSettings.h"
#include "ConsoleFixture.h"
#include "LowEndConsole.h"
#include "LowEndInputLine.h"
#include "SettingsStore.h"
#include "TestAppDir.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

namespace {

// The file as QSettings reads it once the console's saves are written.
QSettings store()
{
    flushSettingsStore();
    // QSettings cannot be copied. Returning the fresh object directly is allowed because the
    // caller's object is built in place.
    return QSettings();
}

QByteArray fileText(const QString& path)
{
    QFile file(path);
    // The marker text keeps a file that cannot be opened apart from one that is empty, so two
    // unreadable files are at least recognisable in a failed comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Runs the application's event loop until the console quits it; false when
// it did not quit within the time-out.
bool runsUntilQuit(ConsoleDriver& driver, const QString& line)
{
    bool timedOut = false;
    // The timers die with this scope: the time-out must not fire into a
    // later test once this function has returned.
    QObject scope;
    // Typed from inside the loop, since a quit asked for before exec() starts would be lost.
    QTimer::singleShot(0, &scope, [&] { driver.type(line); });
    QTimer::singleShot(5000, &scope, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    // The console's own quit returns 0, the time-out 1.
    const int code = QCoreApplication::exec();
    return code == 0 && !timedOut;
}

// Two albums: Alpha by Ann (Dawn, Noon, Dusk) and Beta by Bob (Rain, Snow).
bool makeLibrary(const QString& music, int ms)
{
    // The chain stops at the first step that fails, so one result covers folders and files alike.
    // The folders must come first, because the files are written into them. The track numbers set
    // the order that the album listings are checked against.
    return QDir().mkpath(music + "/alpha") && QDir().mkpath(music + "/beta")
        && writeTaggedWav(music + "/alpha/1.wav", ms, "Dawn", "Ann", "Alpha", 1)
        && writeTaggedWav(music + "/alpha/2.wav", ms, "Noon", "Ann", "Alpha", 2)
        && writeTaggedWav(music + "/alpha/3.wav", ms, "Dusk", "Ann", "Alpha", 3)
        && writeTaggedWav(music + "/beta/1.wav", ms, "Rain", "Bob", "Beta", 1)
        && writeTaggedWav(music + "/beta/2.wav", ms, "Snow", "Bob", "Beta", 2);
}

void useLibrary(const QString& music)
{
    // Use this before the console is built, as the console scans the folders it finds at its
    // start. The values are written out when this object is destroyed at the end of the function.
    QSettings settings;
    settings.setValue("library/folders", QStringList{music});
    // Nothing moves on by itself while a test looks at the queue.
    settings.setValue("playback/autoplay", false);
}

// Takes the second word of every queue line, so "1. Noon" gives "Noon". This works because every
// title in the test library is a single word.
QStringList queueTitles(ConsoleDriver& d)
{
    QStringList titles;
    const QStringList lines = d.type("queue").mid(1);
    // Without this case the word "empty" would be taken for a title.
    if (lines == QStringList{"queue empty"})
        return titles;
    for (const QString& line : lines)
        titles << line.section(' ', 1, 1);
    return titles;
}

} // namespace

// The tests share the application object and the long library below, so whatever a test leaves on
// the application has to be cleared in init().
class TestLowEndConsole : public QObject
{
    Q_OBJECT

private:
    // Ten seconds a track leave time to look at the queue and to seek before a track ends. The
    // folder is removed together with the test object.
    QTemporaryDir longTracks;

private slots:
    void initTestCase()
    {
        QVERIFY(makeLibrary(longTracks.filePath("music"), 10000));
    }

    void init()
    {
        // The properties live on the application and outlast a test. Without this reset the mark
        // that modeAndRestart() leaves would make secretRestart() fail, which checks that it is
        // not set.
        qApp->setProperty("restartGuiMode", QVariant());
        qApp->setProperty("restartMutilatedGuiMode", QVariant());
    }

    void shell()
    {
        TestAppDir dir;
        ConsoleDriver d;
        QVERIFY(d.waitFor("no library folders configured; return to gui mode and add one in settings"));
        QCOMPARE(d.lines().first(), QString("tavrin audio player low-end mode"));

        // Two of these are short forms, one of them in upper case, and each has to print the whole
        // help text.
        for (const char* word : {"help", "H", "?"}) {
            const QStringList help = d.type(word);
            // The echo plus 25 lines of help, so a new help line has to be counted here.
            QCOMPARE(help.size(), 26);
            QCOMPARE(help.at(1), QString("albums [text]                 list albums, optionally filtered"));
            QCOMPARE(help.at(10), QString("pause/resume/toggle/next/stop playback control"));
            QCOMPARE(help.last(), QString("track selections: all, 3, 2-5, 5-2, 1,4,7"));
        }
        // A line of blanks is dropped altogether: not even an echo appears.
        QCOMPARE(d.type("    "), QStringList());
        QCOMPARE(d.type("play \"abc"), (QStringList{"> play \"abc", "parse error; check quotes"}));
        // A quoted empty word is not a blank line. It is a command with an empty name and is
        // answered as an unknown one.
        QCOMPARE(d.type("\"\""), (QStringList{"> \"\"", "unknown command: "}));
        // The echo keeps the line as typed, while the reply names the command word in lower case
        // and leaves out the rest.
        QCOMPARE(d.type("Bogus thing"), (QStringList{"> Bogus thing", "unknown command: bogus"}));
        QCOMPARE(d.type("toggle"), (QStringList{"> toggle", "usage: toggle setting"}));
        QCOMPARE(d.type("cd rip").last(), QString("usage: cd scan|albums|tracks|play|queue|lookup|eject"));
        // The two words may come in either order; "scan cd" reaches the cd scan and not the
        // library scan.
        QCOMPARE(d.type("scan cd").last(), QString("no playable cd tracks found"));
        QCOMPARE(d.type("cd albums").last(), QString("no cd albums loaded; use cd scan"));
        QCOMPARE(d.type("orvane albums").last(), QString("no orvane albums loaded; use orvane fetch"));
        // Its place matters: it is the last command before the history checks, so it is what the
        // second press of Up has to find.
        QCOMPARE(d.type("update").first(), QString("> update"));

        // History: a repeat is stored once; Up and Down walk it.
        LowEndInputLine* input = d.input();
        QCOMPARE(input->submittedLines().count("help"), 1);
        QCOMPARE(input->submittedLines().count("? "), 0);
        d.type("status");
        d.type("status");
        QCOMPARE(input->submittedLines().count("status"), 1);
        // The first Up shows the newest entry. As the repeated "status" is stored once, the next
        // Up already reaches "update". Two presses of Down then go back over "status" and past the
        // newest entry, to an empty line.
        QTest::keyClick(input, Qt::Key_Up);
        QCOMPARE(input->text(), QString("status"));
        QTest::keyClick(input, Qt::Key_Up);
        QCOMPARE(input->text(), QString("update"));
        QTest::keyClick(input, Qt::Key_Down);
        QTest::keyClick(input, Qt::Key_Down);
        QCOMPARE(input->text(), QString());
    }

    // A line wider than the pane brings up its horizontal scroll bar, and
    // the pane a line shorter; the newest line stays in view after it, from
    // its start, as after any other.
    void newestLineInViewAfterAWideLine()
    {
        TestAppDir dir;
        ConsoleDriver d;
        QVERIFY(d.waitFor("no library folders configured; return to gui mode and add one in settings"));
        LowEndConsole& console = d.console();
        // The pane has to be shown for real, since its size and its scroll bars decide what is in
        // view.
        console.show();
        QVERIFY(QTest::qWaitForWindowExposed(&console));
        auto* output = console.findChild<QPlainTextEdit*>();
        auto newestInView = [&] {
            // As the pane is painted: that is when a new line is laid out.
            output->viewport()->repaint();
            // The first paint may bring up the scroll bar and change the pane's height. Handling
            // the events in between lets that take effect, and the second paint then shows the
            // settled state.
            QCoreApplication::processEvents();
            output->viewport()->repaint();
            // A cursor made from a block stands at the block's start, so the check asks for the
            // beginning of the line. The rectangle is in the viewport's own coordinates, like the
            // one it is compared with.
            const QRect line = output->cursorRect(QTextCursor(output->document()->lastBlock()));
            return output->viewport()->rect().contains(line);
        };
        // Two help texts put 52 lines into the pane before the wide one arrives.
        d.type("help");
        d.type("help");
        QVERIFY(newestInView());
        // An unknown command of 400 letters; its echo alone is wider than the pane.
        d.type(QString(400, QLatin1Char('x')));
        QVERIFY(newestInView());
        // Several short commands follow, because the view must keep up with later lines too and
        // not only with the wide one.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(d.type("volume").last().startsWith("volume: "));
            QVERIFY2(newestInView(), qPrintable(QString::number(i)));
        }
    }

    // A track that loads in the background (an Ogg file, decoded whole off
    // the console's thread) and is paused before it arrives says so when it
    // does; one left to play says it plays.
    void aLoadingTrackArrivesAsTold()
    {
        // The check comes before any folder or file is made, so a build without the engine skips
        // at no cost.
        if (!TAVRIN_CONSOLE_HAS_ENGINE)
            QSKIP("this build has no playback engine");
        if (!AudioFixtures::ffmpegAvailable())
            QSKIP("the ffmpeg command line is needed to make the Ogg file");
        TestAppDir dir;
        QTemporaryDir music;
        const QString wav = music.filePath("alpha/1.wav");
        QVERIFY(QDir().mkpath(music.filePath("alpha")));
        QVERIFY(writeTaggedWav(wav, 10000, "Dawn", "Ann", "Alpha", 1));
        QString error;
        QVERIFY2(AudioFixtures::encode(wav, "ogg", music.filePath("alpha/1.ogg"), &error), qPrintable(error));
        // The source file has to go, or the scan would find two tracks and "play 1" would start
        // with the one that is not an Ogg file.
        QVERIFY(QFile::remove(wav));
        useLibrary(music.path());
        ConsoleDriver d;
        QVERIFY(d.waitFor("scan complete: 1 albums, 1 tracks"));

        // Nothing arrives before the event loop runs again.
        d.type("play 1");
        // The position in square brackets is cut off, which leaves the state and the track name.
        QCOMPARE(d.type("status").at(1).section(" [", 0, 0), QString("loading: Dawn - Ann"));
        d.type("pause");
        QVERIFY(d.waitFor("paused: Dawn - Ann"));
        // The track was paused while it was loading, so it must never have claimed to play.
        QVERIFY(!d.lines().contains("playing: Dawn - Ann"));
        d.type("stop");

        // The same track again without a pause, for the other half of the rule.
        d.type("play 1");
        QVERIFY(d.waitFor("playing: Dawn - Ann"));
        d.type("stop");
    }

    // A start as the program makes it (store set up, main's record loaded,
    // the console built and its first scan run) over a library and a file
    // that an earlier start completed leaves the file as it was; a setting
    // typed afterwards is in the file before the command returns.
    void startLeavesSettingsFileAlone()
    {
        TestAppDir dir;
        QVERIFY(makeLibrary(dir.filePath("music"), 50));
        useLibrary(dir.filePath("music"));
        // Returns null when the scan does not report in time, and the caller checks for that. The
        // order of the calls matters: the store is set up before the record is loaded, and both
        // come before the console.
        const auto start = [] {
            setUpSettingsStore();
            AppSettings mainRecord;
            mainRecord.load();
            auto driver = std::make_unique<ConsoleDriver>();
            if (!driver->waitFor("scan complete: 2 albums, 5 tracks"))
                driver.reset();
            return driver;
        };
        {
            auto first = start();
            QVERIFY(first);
        }
        releaseStartupSettingsStore();
        const QString path = QSettings().fileName();
        // The first scan has stored its cache, so the file is complete and the second start has
        // nothing new to add.
        QVERIFY(store().childGroups().contains("libraryScanCache"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // An old time, so that any rewrite shows whatever the clock's grain.
            QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000), QFileDevice::FileModificationTime));
        }
        // Read back from the file instead of being taken from the value above, since a file system
        // may round a time when it stores it.
        const QDateTime modified = QFileInfo(path).lastModified();
        const QByteArray bytes = fileText(path);

        auto second = start();
        QVERIFY(second);
        releaseStartupSettingsStore();
        // Time and content are both compared: a rewrite with the same bytes would show only in the
        // time.
        QCOMPARE(QFileInfo(path).lastModified(), modified);
        QCOMPARE(fileText(path), bytes);

        QCOMPARE(second->type("volume 40").last(), QString("volume: 40"));
        flushSettingsStore();
        QVERIFY(QFileInfo(path).lastModified() != modified);
        // The line breaks on both sides make sure that this is a whole line of the file and not
        // the end of a longer key.
        QVERIFY(fileText(path).contains("\nvolume=0.4\n"));
    }

    // Typing goes to the command line as soon as the window shows, not to
    // the read-only output above it.
    void inputHasFocusAtStart()
    {
        TestAppDir dir;
        ConsoleDriver d;
        d.console().show();
        // Asks for the window to become active, as a window that is only visible need not hold the
        // keyboard focus.
        d.console().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&d.console()));
        // The cast gives both sides the same pointer type, which QCOMPARE needs.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.input()));
    }

    void emptyHistoryIgnoresArrows()
    {
        TestAppDir dir;
        ConsoleDriver d;
        d.input()->setText("abc");
        // The cursor is put inside the text on purpose. Setting a line edit's text moves the
        // cursor to the end, so an unchanged position shows that the line was not written again
        // with the same words.
        d.input()->setCursorPosition(1);
        QTest::keyClick(d.input(), Qt::Key_Up);
        QCOMPARE(d.input()->text(), QString("abc"));
        QCOMPARE(d.input()->cursorPosition(), 1);
    }

    void modeAndRestart()
    {
        TestAppDir dir;
        ConsoleDriver d;
        // Starting the console remembers it as the saved mode.
        QCOMPARE(store().value("lowend/savedInterfaceMode").toString(), QString("lowend"));
        // Switching the saving off leaves the stored mode as it is; it does not erase it.
        QCOMPARE(d.type("SaveMode off").mid(1),
                 (QStringList{"current mode: lowend", "save mode: off", "saved mode: lowend"}));
        QCOMPARE(d.type("mode save maybe").last(), QString("usage: mode save on|off"));
        QCOMPARE(d.type("mode what").last(), QString("mode commands: mode, mode save on|off, mode gui, mode lowend"));
        // An explicit value is stored even while saving is off, and in lower case whatever the
        // spelling typed.
        d.type("set savedmode GUI");
        QCOMPARE(store().value("lowend/savedInterfaceMode").toString(), QString("gui"));
        // Naming the mode that is already running stores it without a restart, so the console can
        // go on with the next command.
        d.type("mode lowend");
        QCOMPARE(store().value("lowend/savedInterfaceMode").toString(), QString("lowend"));
        d.type("mode save on");

        // The command ends the event loop. The property it leaves behind tells the code after the
        // loop which mode to start next.
        QVERIFY(runsUntilQuit(d, "mode gui"));
        QCOMPARE(qApp->property("restartGuiMode").toBool(), true);
        QCOMPARE(store().value("lowend/savedInterfaceMode").toString(), QString("gui"));
    }

    void secretRestart()
    {
        TestAppDir dir;
        ConsoleDriver d;
        // The first "secret" only answers, with six lines after its echo; it is the second one
        // that quits.
        QCOMPARE(d.type("secret").size(), 7);
        QVERIFY(runsUntilQuit(d, "secret"));
        QCOMPARE(qApp->property("restartMutilatedGuiMode").toBool(), true);
        // The two restarts have a property each, and only the one that was asked for may be set.
        QVERIFY(!qApp->property("restartGuiMode").toBool());
    }

    void settings()
    {
        TestAppDir dir;
        ConsoleDriver d;
        QCOMPARE(d.type("set volume 1").last(), QString("volume: 1"));
        // Volumes are typed in percent and stored as a fraction, so 1 becomes 0.01 and not full
        // volume.
        QCOMPARE(store().value("playback/volume").toDouble(), 0.01);
        // A fraction is refused, not rounded to 50 or 51.
        QCOMPARE(d.type("set volume 50.5").last(), QString("usage: set key value"));
        // This is 2 to the power of 32 plus 1. Cut down to 32 bits it would be 1, a valid volume,
        // so it has to be refused before any such cut.
        QCOMPARE(d.type("set volume 4294967297").last(), QString("usage: set key value"));
        QCOMPARE(d.type("set autoplay Y").last(), QString("autoplay: on"));
        QCOMPARE(d.type("autoplay disabled").last(), QString("autoplay: off"));
        QCOMPARE(store().value("playback/autoplay").toBool(), false);
        QCOMPARE(d.type("set autoplay maybe").last(), QString("usage: set key value"));
        QCOMPARE(d.type("set savedmode x").mid(1), QStringList{"saved mode must be gui or lowend"});
        QCOMPARE(d.type("set outputdevice default").last(), QString("output device: default"));
        // A device name keeps the case in which it was typed, unlike the words for modes and
        // weightings.
        QCOMPARE(d.type("settings set outputdevice Default").last(), QString("output device: Default"));
        QCOMPARE(d.type("set visualizerweighting A").last(), QString("visualizer weighting: a"));
        QCOMPARE(d.type("set visualizerweighting c").last(), QString("usage: set key value"));
        // Exponent notation is accepted for decimal settings: 1e1 is 10.
        QCOMPARE(d.type("set preamp 1e1").last(), QString("preamp: 10 db"));
        // The word reads as a number in many parsers, but it is no usable level and must not be
        // stored.
        QCOMPARE(d.type("set preamp inf").last(), QString("usage: set key value"));
        QCOMPARE(d.type("set balance -1").last(), QString("balance: -1"));
        QCOMPARE(d.type("set visualizerfactor 0.05").last(), QString("visualizer factor: 0.05"));
        QCOMPARE(d.type("set drivepoll 999").last(), QString("usage: set key value"));
        // The lowest accepted value; 249 is refused below. That refusal is worded differently
        // because it goes through "settings set".
        QCOMPARE(d.type("set rescan-debounce 250").last(), QString("rescan debounce: 250"));
        QCOMPARE(d.type("settings set rescandebounce 249").last(), QString("could not set rescandebounce"));
        QCOMPARE(d.type("settings set drivepoll").last(), QString("usage: settings set key value"));
        // Case, hyphens and dots in a key are ignored, so this finds the same setting as
        // "scanonstart".
        QCOMPARE(d.type("get Scan-On.Start").last(), QString("scan on start: on"));
        QCOMPARE(d.type("settings scanonstart").last(), QString("scan on start: on"));
        QCOMPARE(d.type("get gpu animated backgrounds").last(),
                 QString("unknown low-end setting: gpu animated backgrounds"));
        // An on/off value is not enough to be toggled: this one can be set, as the next line
        // shows, but not flipped.
        QCOMPARE(d.type("toggle check updates").last(), QString("not a toggle setting: check updates"));
        QCOMPARE(d.type("set checkupdates off").last(), QString("check updates: off"));
        // The two commands undo each other, so the store is expected to hold "off" afterwards.
        QCOMPARE(d.type("toggle dsp").last(), QString("dsp: on"));
        QCOMPARE(d.type("settings flip DSP").last(), QString("dsp: off"));
        QCOMPARE(store().value("dsp/enabled").toBool(), false);
        QCOMPARE(d.type("settings list dsp").mid(1, 3), (QStringList{"[dsp]", "", "dsp: off"}));
        // A filter that matches nothing gets a message of its own and no empty headings.
        QCOMPARE(d.type("settings list zzz").last(), QString("no low-end settings match: zzz"));

        const QStringList playback = d.type("settings list playback");
        QCOMPARE(playback.mid(1), (QStringList{"[playback]", "", "playback errors: on"}));
        const QStringList all = d.type("settings");
        QVERIFY(all.contains("[lyric sync]"));
        // Rebuilds a table row: each cell is padded to 36 columns and the blanks after the last
        // one are cut. "volume: 1" has 9 characters, so 27 blanks follow it.
        auto cells = [](const QStringList& texts) {
            QString row;
            for (const QString& text : texts)
                row += text.leftJustified(36);
            return row.trimmed();
        };
        // These are the values set earlier in this test, so the overview has to show current
        // values and not defaults.
        QVERIFY(all.contains(cells({"volume: 1", "autoplay: off", "gapless queue: on"})));
        QVERIFY(all.contains(cells({"output device: Default", "output rate: 48000", "output channels: 2"})));

        // A session key never shows: not in the echo, the history or a line.
        const QStringList secret = d.type("set lastfmsession S3cr3tKey");
        // The echo is changed before it is printed, and the reply says only that a key is set.
        QCOMPARE(secret, (QStringList{"> set lastfmsession [hidden]", "last.fm session key: set"}));
        // The key is typed in three ways here, once quoted with a blank in it and once without
        // "set", because every way has to be hidden.
        d.type("settings set last.fm-session \"Other Key\"");
        d.type("lastfmsession Third");
        QCOMPARE(store().value("lastfm/sessionKey").toString(), QString("Third"));
        // The history is searched as well as the output, since a hidden echo would help little if
        // Up brought the key back.
        const QString everything = d.lines().join('\n') + d.input()->submittedLines().join('\n');
        QVERIFY(!everything.contains("S3cr3t"));
        QVERIFY(!everything.contains("Other"));
        QVERIFY(!everything.contains("Third"));
        // An empty value is refused and does not clear the key, as the next line shows.
        QCOMPARE(d.type("set lastfmsession").last(), QString("usage: set key value"));
        QCOMPARE(d.type("get lastfmsession").last(), QString("last.fm session key: set"));

        // Every change is in the store at once.
        AppSettings reloaded;
        // A separate record reads everything again, so these checks do not depend on what the
        // console holds in memory.
        reloaded.load();
        QCOMPARE(reloaded.outputDeviceName, QString("Default"));
        QCOMPARE(reloaded.visualizerWeighting, QString("a"));
        QCOMPARE(reloaded.dsp.preamp, 10.0);
        QCOMPARE(reloaded.dsp.balance, -1.0);
        QCOMPARE(reloaded.rescanDebounceMs, 250);
        QCOMPARE(reloaded.checkForUpdates, false);
    }

    void folders()
    {
        TestAppDir dir;
        ConsoleDriver d;
        QCOMPARE(d.type("folders").last(), QString("no library folders"));
        // The folder need not exist to be added.
        QCOMPARE(d.type("folders add /music/a").last(), QString("added folder: /music/a"));
        // The rest of the line is one path, blanks included, without any quotes.
        d.type("folder + /music/b c");
        d.type("dirs add /music/c");
        // Adding a folder twice gives the same answer, but the list that follows holds it once.
        QCOMPARE(d.type("folders add /music/a").last(), QString("added folder: /music/a"));
        QCOMPARE(d.type("folders list").mid(1), (QStringList{"1. /music/a", "2. /music/b c", "3. /music/c"}));
        // Numbers count from 1 as listed. After this the list has two entries, so number 7 is not
        // found.
        QCOMPARE(d.type("folders remove 2").last(), QString("removed folder: /music/b c"));
        QCOMPARE(d.type("folders remove 7").last(), QString("folder not found"));
        // Cut down to 32 bits this would be 1 and would remove the first folder. The check of the
        // stored list below would notice it.
        QCOMPARE(d.type("folders remove 4294967297").last(), QString("folder not found"));
        QCOMPARE(d.type("folders rm /music/c").last(), QString("removed folder: /music/c"));
        QCOMPARE(d.type("folders remove").last(), QString("usage: folders remove number|path"));
        QCOMPARE(d.type("folders add").last(), QString("usage: folders add path"));
        QCOMPARE(store().value("library/folders").toStringList(), QStringList{"/music/a"});

        // Nothing in front of the console expands "~"; it does so itself.
        const QString home = QDir::homePath();
        QCOMPARE(d.type("folders add ~/My\\ Music").last(), QString("added folder: %1/My Music").arg(home));
        QCOMPARE(d.type("folders add ~").last(), QString("added folder: %1").arg(home));
        QCOMPARE(store().value("library/folders").toStringList(),
                 (QStringList{"/music/a", home + "/My Music", home}));
        // The tilde is expanded for removal too, or the typed path would not match the stored one.
        QCOMPARE(d.type("folders remove ~/My Music").last(), QString("removed folder: %1/My Music").arg(home));
    }

    void libraryAndPlaylists()
    {
        TestAppDir dir;
        const QString music = dir.filePath("music");
        // Tracks of 300 ms last less than a second, which is why every length below reads 0:00.
        QVERIFY(makeLibrary(music, 300));
        useLibrary(music);
        ConsoleDriver d;
        QVERIFY(d.waitFor("scan complete: 2 albums, 5 tracks"));

        QCOMPARE(d.type("albums").mid(1), (QStringList{"1. Alpha - Ann (3)", "2. Beta - Bob (2)"}));
        // A filtered listing keeps the album's own number, so the 2 shown here can be typed after
        // "play".
        QCOMPARE(d.type("ls bob").mid(1), QStringList{"2. Beta - Bob (2)"});
        QCOMPARE(d.type("albums zzz").last(), QString("no albums found"));
        QCOMPARE(d.type("tracks 1").mid(1),
                 (QStringList{"1. Alpha - Ann", "1. Dawn - Ann [0:00]", "2. Noon - Ann [0:00]", "3. Dusk - Ann [0:00]"}));
        // The track keeps its number under the filter as well.
        QCOMPARE(d.type("tracks 1 noon").mid(1), (QStringList{"1. Alpha - Ann", "2. Noon - Ann [0:00]"}));
        // There are two albums, so number 3 is answered with the usage line.
        QCOMPARE(d.type("tracks 3").last(), QString("usage: tracks album_number [filter]"));
        // A found track is shown with its album number and its track number, here album 2, track
        // 2.
        QCOMPARE(d.type("find sno").mid(1), (QStringList{"albums:", "none", "tracks:", "2.2. Snow - Bob [0:00]"}));
        QCOMPARE(d.type("find").last(), QString("usage: find text"));
        QCOMPARE(d.type("play a").last(), QString("usage: play album_number [track_numbers|all]"));
        // Tracks count from 1, so 0 is an invalid selection.
        QCOMPARE(d.type("play 1 0").last(),
                 QString("track selection not found; use numbers, ranges like 2-5, comma lists, or all"));
        // Separators without a number are no error in the selection; they select nothing, which
        // has its own message.
        QCOMPARE(d.type("play 1 ,,").last(), QString("nothing to play"));
        QCOMPARE(d.type("queue 9").last(), QString("usage: queue album_number [track_numbers|all]"));
        QCOMPARE(d.type("remove 5").last(), QString("queue item not found"));
        QCOMPARE(d.type("playqueue 0").last(), QString("usage: playqueue queue_number"));
        QCOMPARE(d.type("seek 1:2:3:4").last(), QString("usage: seek seconds, seek +seconds, seek -seconds, or seek m:ss"));
        // The number still fits into 64 bits as seconds, but a thousand times as much, in
        // milliseconds, would not.
        QCOMPARE(d.type("seek 99999999999999999").last(),
                 QString("usage: seek seconds, seek +seconds, seek -seconds, or seek m:ss"));
        // Whole numbers outside 0 to 100 are brought to the nearest limit; text that is not a
        // number is refused.
        QCOMPARE(d.type("volume 150").last(), QString("volume: 100"));
        QCOMPARE(d.type("volume -5").last(), QString("volume: 0"));
        QCOMPARE(d.type("volume 7x").last(), QString("usage: volume 0-100"));

        // Playlists built from album selections.
        const QString playlists = dir.filePath("data/playlists");
        // The name ends where the album number begins. Slash and colon cannot stay in a file name
        // and become underscores, and the tracks are saved in the order typed, 3 before 1.
        QCOMPARE(d.type("playlists add a/b:c 1 3,1").last(), QString("playlist a_b_c: 2 tracks"));
        QCOMPARE(fileText(playlists + "/a_b_c.m3u8"),
                 QByteArray("#EXTM3U\n" + (music + "/alpha/3.wav\n" + music + "/alpha/1.wav\n").toUtf8()));
        // The quoted name loses its outer blanks and leads to the same file. The whole album is
        // added, but tracks 3 and 1 are in it already, so one is new.
        QCOMPARE(d.type("pl add \" a/b:c \" album 1").last(), QString("playlist a_b_c: 1 track"));
        // The last number is the album, and the words before it form the name "road trip".
        QCOMPARE(d.type("playlists add road trip 2").last(), QString("playlist road trip: 2 tracks"));
        // Album 1 has no track 9, so no playlist is made; the listing below shows only two.
        QCOMPARE(d.type("playlists add x 1 9").last(), QString("usage: playlists add name album_number [tracks]"));
        QCOMPARE(d.type("playlists").mid(1), (QStringList{"1. a_b_c (3)", "2. road trip (2)"}));
        // Playlists are numbered anew under a filter, unlike albums. The filter ignores case.
        QCOMPARE(d.type("playlists list ROAD").mid(1), QStringList{"1. road trip (2)"});
        // The name is turned into a file name in the same way for reading, so the spelling used to
        // create the playlist finds it.
        QCOMPARE(d.type("playlists show a/b:c").mid(1),
                 (QStringList{"1. Dusk - Ann [0:00]", "2. Dawn - Ann [0:00]", "3. Noon - Ann [0:00]"}));
        QCOMPARE(d.type("playlists show").last(), QString("usage: playlists show name"));
        QCOMPARE(d.type("playlists show nothing").last(), QString("playlist empty or not found"));
        QCOMPARE(d.type("playlists play").last(), QString("nothing to play"));

        // Saving an empty queue creates an empty playlist but never wipes
        // one that exists.
        QCOMPARE(d.type("playlists save fresh").last(), QString("playlist fresh: 0 tracks"));
        QCOMPARE(fileText(playlists + "/fresh.m3u8"), QByteArray("#EXTM3U\n"));
        // The text is kept so that the refused save can be shown to have left every byte in place.
        const QByteArray before = fileText(playlists + "/road trip.m3u8");
        QCOMPARE(d.type("playlists save road trip").last(), QString("queue empty; playlist road trip left as it was"));
        QCOMPARE(fileText(playlists + "/road trip.m3u8"), before);

        // A hand-written playlist: lines name library tracks by path text or
        // by canonical path; comments, blanks and unknown files drop out,
        // repeats stay; appending skips what the file already names.
        {
            QFile hand(playlists + "/hand.m3u8");
            QVERIFY(hand.open(QIODevice::WriteOnly));
            hand.write(("#EXTM3U\r\n" + music + "/alpha/../alpha/2.wav\r\n\n# note\n/nowhere/x.wav\n" + music
                        + "/beta/1.wav\n" + music + "/alpha/2.wav")
                           .toUtf8());
        }
        // The first path takes a detour through "..", yet it is matched to the track. Of the five
        // lines that are neither blank nor comment marks only the known files remain, and the
        // repeated one shows twice.
        QCOMPARE(d.type("playlists show hand").mid(1),
                 (QStringList{"1. Noon - Ann [0:00]", "2. Rain - Bob [0:00]", "3. Noon - Ann [0:00]"}));
        QVERIFY(d.type("playlists list hand").contains("1. hand (3)"));
        // Track 2 is named in the file already, so only track 1 is written.
        QCOMPARE(d.type("playlists add hand 1 2,1").last(), QString("playlist hand: 1 track"));
        // The file ended without a line break. One has to be written before the new path, or the
        // two paths would run together into one line.
        QVERIFY(fileText(playlists + "/hand.m3u8").endsWith(("/alpha/2.wav\n" + music + "/alpha/1.wav\n").toUtf8()));

        QCOMPARE(d.type("playlists delete road trip").last(), QString("deleted playlist road trip"));
        QCOMPARE(d.type("playlists delete road trip").last(), QString("playlist not found"));
        QCOMPARE(d.type("playlists frob").last(),
                 QString("playlist commands: list, show name, play name, queue name, save name, add name album "
                         "[tracks], delete name"));
    }

    // Names are printed as they are, even when they look like the
    // placeholders of the lines they stand in.
    void percentSignsInNames()
    {
        TestAppDir dir;
        const QString music = dir.filePath("music");
        QVERIFY(QDir().mkpath(music));
        // Filling in a text with a chain of arg() calls searches the words already put in. A name
        // such as "Mix %1" could then swallow the value meant for a later place.
        QVERIFY(writeTaggedWav(music + "/1.wav", 300, "Take %1", "Dj %2", "Mix %1", 1));
        useLibrary(music);
        ConsoleDriver d;
        QVERIFY(d.waitFor("scan complete: 1 albums, 1 tracks"));
        QCOMPARE(d.type("albums").mid(1), QStringList{"1. Mix %1 - Dj %2 (1)"});
        QCOMPARE(d.type("find mix").mid(1, 2), (QStringList{"albums:", "1. Mix %1 - Dj %2 (1)"}));
        // The playlist name comes from the typed line and not from a tag, and its percent sign has
        // to survive both in the file name and in the reply.
        QCOMPARE(d.type("playlists add 100%2 1").last(), QString("playlist 100%2: 1 track"));
        QCOMPARE(d.type("playlists").mid(1), QStringList{"1. 100%2 (1)"});
    }

    // Playback needs the engine; a build without one skips these.
    void playSelections_data()
    {
        // An empty "playing" means that nothing is to start. The queue column leaves out the track
        // that plays, so "play 1" expects Dawn to play and only Noon and Dusk to wait.
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("playing");
        QTest::addColumn<QStringList>("queue");
        QTest::newRow("album") << "play 1" << "loaded 3 tracks" << "Dawn" << QStringList{"Noon", "Dusk"};
        QTest::newRow("album keyword") << "PA album 1" << "loaded 3 tracks" << "Dawn" << QStringList{"Noon", "Dusk"};
        QTest::newRow("short keyword") << "play a 2" << "loaded 2 tracks" << "Rain" << QStringList{"Snow"};
        // A range typed backwards is played backwards: 3, 2, 1.
        QTest::newRow("reversed range") << "play 1 3-1" << "loaded 3 tracks" << "Dusk" << QStringList{"Noon", "Dawn"};
        // The selection reads 1, 3, 2 and 1 again. The second mention is dropped, which leaves
        // Dawn, Dusk and Noon.
        QTest::newRow("lists, first mention") << "play 1 1,3 2 1" << "loaded 3 tracks" << "Dawn"
                                              << QStringList{"Dusk", "Noon"};
        QTest::newRow("dots") << "p 1 2..3" << "loaded 2 tracks" << "Noon" << QStringList{"Dusk"};
        // The star already covers track 2, so the 2 after it adds nothing.
        QTest::newRow("all then more") << "play 1 * 2" << "loaded 3 tracks" << "Dawn" << QStringList{"Noon", "Dusk"};
        QTest::newRow("one track") << "play 2 2" << "loaded 1 track" << "Snow" << QStringList{};
        // Queueing while nothing plays starts nothing: both tracks stay in the queue.
        QTest::newRow("queue album") << "queue 2" << "added 2 tracks" << "" << QStringList{"Rain", "Snow"};
        QTest::newRow("queue one") << "qa 1 2" << "added 1 track" << "" << QStringList{"Noon"};
    }

    void playSelections()
    {
        QFETCH(QString, command);
        QFETCH(QString, reply);
        QFETCH(QString, playing);
        QFETCH(QStringList, queue);
        if (!TAVRIN_CONSOLE_HAS_ENGINE)
            QSKIP("this build has no playback engine");
        TestAppDir dir;
        useLibrary(longTracks.filePath("music"));
        ConsoleDriver d;
        QVERIFY(d.waitFor("scan complete: 2 albums, 5 tracks"));
        const QStringList lines = d.type(command);
        QVERIFY2(lines.contains(reply), qPrintable(lines.join('|')));
        // The artist follows from the title, as Rain and Snow are the two tracks by Bob.
        if (!playing.isEmpty())
            QVERIFY(d.waitFor(QString("playing: %1 - %2").arg(playing, playing == "Rain" || playing == "Snow" ? "Bob" : "Ann")));
        QCOMPARE(queueTitles(d), queue);
    }

    void queueAndPlayback()
    {
        if (!TAVRIN_CONSOLE_HAS_ENGINE)
            QSKIP("this build has no playback engine");
        TestAppDir dir;
        useLibrary(longTracks.filePath("music"));
        ConsoleDriver d;
        QVERIFY(d.waitFor("scan complete: 2 albums, 5 tracks"));
        d.type("play 2");
        QVERIFY(d.waitFor("playing: Rain - Bob"));
        const QStringList added = d.type("queue 1");
        // Snow is waiting already, so the three tracks of album 1 bring the count to 2, 3 and 4,
        // one line for each. They are counted and not compared in place, as other lines may stand
        // between them.
        QCOMPARE(added.count("queue: 2") + added.count("queue: 3") + added.count("queue: 4"), 3);
        QCOMPARE(queueTitles(d), (QStringList{"Snow", "Dawn", "Noon", "Dusk"}));
        // Both numbers mean places in the queue as it was before the command, here Dawn and Noon.
        // If the second were looked up after the first removal, Dusk would go instead of Noon.
        QCOMPARE(d.type("remove 2 3").mid(1), (QStringList{"queue: 3", "queue: 2"}));
        QCOMPARE(queueTitles(d), (QStringList{"Snow", "Dusk"}));
        QCOMPARE(d.type("remove 5").last(), QString("queue item not found"));

        // The queue saved as a playlist, then played and queued from it.
        QCOMPARE(d.type("playlists save mix").last(), QString("playlist mix: 2 tracks"));
        // The playlist holds Snow and Dusk, so Dawn and Noon are new. After that all of album 1 is
        // in it, and of album 2 only Rain is missing, which gives the counts 0 and 1 below.
        QCOMPARE(d.type("playlists add mix 1 1-2").last(), QString("playlist mix: 2 tracks"));
        QCOMPARE(d.type("playlists add mix 1").last(), QString("playlist mix: 0 tracks"));
        QCOMPARE(d.type("playlists add mix 2").last(), QString("playlist mix: 1 track"));
        QCOMPARE(d.type("pl show mix").mid(1), (QStringList{"1. Snow - Bob [0:10]", "2. Dusk - Ann [0:10]",
                                                            "3. Dawn - Ann [0:10]", "4. Noon - Ann [0:10]",
                                                            "5. Rain - Bob [0:10]"}));
        // One of the five plays and four wait.
        QVERIFY(d.type("playlists play mix").contains("loaded 5 tracks"));
        QVERIFY(d.waitFor("playing: Snow - Bob"));
        QVERIFY(d.type("playlists queue mix").contains("added 5 tracks"));
        // Four were waiting and five were added.
        QCOMPARE(queueTitles(d).size(), 9);
        d.type("dedupe");
        // The first mention of each track stays in its place. Snow stays in the queue although it
        // is playing, because the playing track is not compared.
        QCOMPARE(queueTitles(d), (QStringList{"Dusk", "Dawn", "Noon", "Rain", "Snow"}));
        d.type("remove all");
        QCOMPARE(d.type("queue").last(), QString("queue empty"));

        // Seeking, volume and status on a paused track.
        d.type("pause");
        // The command is typed again on each try, since the engine may take a moment to report the
        // pause.
        QTRY_VERIFY(d.type("status").at(1).startsWith("paused: Snow - Bob ["));
        d.type("seek 5");
        QCOMPARE(d.type("seek").last(), QString("position: 0:05/0:10"));
        d.type("seek +2");
        QCOMPARE(d.type("seek").last(), QString("position: 0:07/0:10"));
        // Seven seconds less ninety is before the start, so the track goes to its beginning.
        // Position zero is shown as dashes.
        d.type("seek -1:30");
        QCOMPARE(d.type("seek").last(), QString("position: --:--/0:10"));
        // Moves off the start again, so that the status line below has a time to show.
        d.type("seek 0:03");
        QCOMPARE(d.type("volume 40").last(), QString("volume: 40"));
        QCOMPARE(store().value("playback/volume").toDouble(), 0.4);
        QCOMPARE(d.type("status").mid(1), (QStringList{"paused: Snow - Bob [0:03/0:10]", "queue: 0, volume: 40"}));
        QCOMPARE(d.type("get volume").last(), QString("volume: 40"));
        d.type("stop");
        // Stopping may take a moment too. The volume is kept, and the track and its position are
        // gone.
        QTRY_COMPARE(d.type("status").mid(1), (QStringList{"stopped", "queue: 0, volume: 40"}));
        // The queue is empty, so place 9 does not exist; only the echo appears, with no message.
        QCOMPARE(d.type("playqueue 9").mid(1), QStringList());
    }
};

// The generated main function makes the one application object for all the tests, the same one
// whose loop runsUntilQuit() enters.
QTEST_MAIN(TestLowEndConsole)
#include "test_low_end_console.moc"
