// The maintenance actions for real in a temporary application folder, the
// removal scripts as text, and the sh script run for real.
#include "AppDataRemoval.h"
#include "AppPaths.h"
#include "Launcher.h"
#include "SettingsStore.h"
#include "LyricSync.h"
#include "SettingsTestSupport.h"
#include "TestAppDir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using A = SettingsDialogTestAccess;

namespace {

// One launch the program asked for, kept as data so a test can check it. The fake starter fills it
// and drops the starter's third argument.
struct StartRecord
{
    QString program;
    QStringList arguments;
};

// Parent folders are made first because opening a file for writing does not create them. The
// QVERIFY returns only from this helper, so after a failed open the calling test carries on with
// the failure already recorded. The bytes reach the disk when the QFile goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Snapshot of every key and value, so two states of the store can be compared with one QCOMPARE.
QMap<QString, QVariant> storeContents()
{
    flushSettingsStore(); // what the program's saves left waiting
    QSettings store;
    QMap<QString, QVariant> keys;
    const QStringList names = store.allKeys();
    for (const QString& key : names)
        keys.insert(key, store.value(key));
    return keys;
}

} // namespace

// Runs the dialog's maintenance actions with their message boxes answered by a robot, then checks
// the boxes, the disk, the settings store and two properties on qApp. Launches go to a fake
// starter that only records them, except in shellScriptRunsForReal, which takes the fake out for
// one call. Since the store, the properties and the record outlive a single test, init() resets
// what it can and the tests that touch files or settings make a TestAppDir first.
class SettingsMaintenanceTest : public QObject
{
    Q_OBJECT

private:
    // Launches recorded since init() last ran, in call order.
    QList<StartRecord> starts;
    // What the fake starter reports back. It is read at the time of the call, so a test can set it
    // to false just before running an action to force the path without a script.
    bool starterSucceeds = true;

    // Runs one action with every question answered `answer`; returns the
    // boxes shown as "title|text".
    QStringList run(void (*action)(SettingsDialog&), QMessageBox::StandardButton answer)
    {
        SettingsDialog dialog(AppSettings(), nullptr);
        // The answering callback has to exist before the robot it belongs to, so it gets the
        // address of this pointer. The pointer must be filled in before the action runs, because
        // that is when the first box can open.
        ModalAnswerer* self = nullptr;
        ModalAnswerer robot(ModalAnswerer::boxesAnswered(&self, answer));
        self = &robot;
        action(dialog);
        return robot.boxes;
    }

private slots:
    void initTestCase()
    {
        keepReleaseNotesLocal();
        // An empty list keeps the dialogs independent of the audio devices of the machine running
        // the tests.
        setOutputDeviceLister([] { return QStringList(); });
        // The lambda captures this test object, so it must not stay installed after the object is
        // gone; cleanupTestCase() removes it.
        setDetachedStarter([this](const QString& program, const QStringList& arguments, const QString&) {
            starts.append({program, arguments});
            return starterSucceeds;
        });
    }

    void cleanupTestCase() { setDetachedStarter({}); }

    // Qt Test calls this before every test function and every data row. Setting a dynamic property
    // to an invalid QVariant removes it, which is why a test can use isValid() to tell "never
    // requested" from "requested".
    void init()
    {
        starts.clear();
        starterSucceeds = true;
        qApp->setProperty("settingsResetRequested", QVariant());
        qApp->setProperty("restartAppRequested", QVariant());
    }

    // Each of the four actions must ask first and do nothing on No. One file under cache, one
    // under data and one stored setting cover the things the actions could remove.
    void answeringNoChangesNothing()
    {
        TestAppDir app;
        writeFile(app.filePath(QStringLiteral("cache/a/b.bin")));
        writeFile(app.filePath(QStringLiteral("data/skins/x.json")));
        {
            QSettings store;
            store.setValue(QStringLiteral("playback/volume"), 0.5);
        }
        for (auto action : {&A::deleteGeneratedData, &A::deleteCachedLyrics, &A::resetSettings, &A::deleteAllAppData}) {
            const QStringList boxes = run(action, QMessageBox::No);
            // Exactly one box is the question alone. A second one would be a result message,
            // meaning the action went on despite the No.
            QCOMPARE(boxes.size(), 1);
        }
        QVERIFY(QFile::exists(app.filePath(QStringLiteral("cache/a/b.bin"))));
        QVERIFY(QFile::exists(app.filePath(QStringLiteral("data/skins/x.json"))));
        QCOMPARE(QSettings().value(QStringLiteral("playback/volume")).toDouble(), 0.5);
        QVERIFY(starts.isEmpty());
        QVERIFY(!qApp->property("settingsResetRequested").isValid());
    }

    // The plain file named cache is there because removing a folder tree and removing a file are
    // different operations, and both must work and give the same message.
    void deleteSafeAppData_data()
    {
        QTest::addColumn<QString>("cacheKind");
        QTest::addColumn<QString>("message");
        QTest::newRow("cache folder") << "folder" << "app data|deleted: cache";
        QTest::newRow("cache as a file") << "file" << "app data|deleted: cache";
        QTest::newRow("no cache") << "none" << "app data|nothing safe to delete was found";
    }

    void deleteSafeAppData()
    {
        QFETCH(QString, cacheKind);
        QFETCH(QString, message);
        TestAppDir app;
        const QString cache = app.filePath(QStringLiteral("cache"));
        if (cacheKind == QLatin1String("folder"))
            writeFile(cache + QStringLiteral("/covers/deep/c.jpg"));
        else if (cacheKind == QLatin1String("file"))
            writeFile(cache);
        writeFile(app.filePath(QStringLiteral("data/keep.txt")));
        const QStringList boxes = run(&A::deleteGeneratedData, QMessageBox::Yes);
        // The question comes first and the outcome second; comparing the whole list also rules out
        // extra boxes.
        QCOMPARE(boxes, (QStringList{"app data|delete safe generated app data from the executable folder", message}));
        QVERIFY(!QFileInfo::exists(cache));
        // Only cache counts as safe to delete, so a file under data has to survive. The empty
        // launch record below shows that the deletion happened inside the process, without a
        // script.
        QVERIFY(QFile::exists(app.filePath(QStringLiteral("data/keep.txt"))));
        QVERIFY(starts.isEmpty());
    }

    // Only a count of one takes the singular "file"; zero takes the plural like three does.
    void cachedLyricCounts_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("message");
        QTest::newRow("none") << 0 << "lyric cache|deleted 0 cached lyric files";
        QTest::newRow("one") << 1 << "lyric cache|deleted 1 cached lyric file";
        QTest::newRow("three") << 3 << "lyric cache|deleted 3 cached lyric files";
    }

    void cachedLyricCounts()
    {
        QFETCH(int, files);
        QFETCH(QString, message);
        TestAppDir app;
        // For 3 this writes 0.json, 1.json and 2.json, so the number of files on disk is the
        // number the second box must name.
        for (int i = 0; i < files; ++i)
            writeFile(QDir(lyricCacheRoot()).filePath(QStringLiteral("%1.json").arg(i)), "{}");
        const QStringList boxes = run(&A::deleteCachedLyrics, QMessageBox::Yes);
        QCOMPARE(boxes, (QStringList{"lyric cache|delete all cached lyrics", message}));
    }

    // Compares the store after a reset with a store that was emptied and then given the default
    // settings. The two must be equal, so neither an old value such as the volume 0.25 nor a
    // leftover key can slip through.
    void resetLeavesExactlyTheDefaults()
    {
        TestAppDir app;
        {
            QSettings store;
            store.setValue(QStringLiteral("playback/volume"), 0.25);
            store.setValue(QStringLiteral("appearance/skin"), QStringLiteral("dark"));
            store.setValue(QStringLiteral("libraryScanCache/abc"), QStringLiteral("{}"));
            store.setValue(QStringLiteral("downloads/ignoredUpdateTag"), QStringLiteral("v9"));
        }
        const QStringList boxes = run(&A::resetSettings, QMessageBox::Yes);
        QCOMPARE(boxes, (QStringList{"settings|reset all settings and restart the app",
                                     "settings|settings were reset, restarting now"}));
        const QMap<QString, QVariant> afterReset = storeContents();
        // Guards against a reset that leaves too few or too many keys, which the map comparison
        // alone would miss if saving the defaults had the same error.
        QCOMPARE(afterReset.size(), AppSettingsKeyCount);
        {
            QSettings store;
            // The reference has to start from an empty store; otherwise keys left by the reset
            // would appear on both sides and the comparison would prove nothing.
            store.clear();
        }
        AppSettings().save();
        QCOMPARE(storeContents(), afterReset);
        QCOMPARE(qApp->property("settingsResetRequested").toBool(), true);
        QCOMPARE(qApp->property("restartAppRequested").toBool(), true);
    }

    // The normal path: the store is emptied at once, while the folders are left to a script that
    // acts after the program has ended.
    void deleteAllSchedulesTheScript()
    {
        TestAppDir app;
        writeFile(app.filePath(QStringLiteral("cache/c.bin")));
        {
            QSettings store;
            store.setValue(QStringLiteral("playback/volume"), 0.25);
        }
        const QStringList boxes = run(&A::deleteAllAppData, QMessageBox::Yes);
        // value(1) gives an empty string when there is no second box, so a missing message shows
        // up as a failed comparison and not as an out-of-range access.
        QCOMPARE(boxes.value(1),
                 QStringLiteral("app data|app data will be deleted as the app closes, then the app will restart"));
        QVERIFY(storeContents().isEmpty());
        QCOMPARE(qApp->property("settingsResetRequested").toBool(), true);
        // No restart is requested from the program here because the script is given the
        // executable's path and starts it again. Requesting both would start it twice.
        QVERIFY(!qApp->property("restartAppRequested").toBool());
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts[0].program, QStringLiteral("/bin/sh"));
        const QString script = app.filePath(QStringLiteral("delete-app-data.sh"));
        QCOMPARE(starts[0].arguments, QStringList{script});
        QFile file(script);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Built with the same function the action uses, so this checks the inputs and not the
        // wording: this process's id, the folders in the order cache, data, config, and the
        // program to restart. Another folder order would change the bytes and fail.
        const QByteArray expected =
            appDataRemovalShellScript(QCoreApplication::applicationPid(),
                                      {app.filePath(QStringLiteral("cache")), app.filePath(QStringLiteral("data")),
                                       app.filePath(QStringLiteral("config"))},
                                      QCoreApplication::applicationFilePath());
        QCOMPARE(file.readAll(), expected);
        // The script does the removal; nothing is gone before it runs.
        QVERIFY(QFile::exists(app.filePath(QStringLiteral("cache/c.bin"))));
    }

    void deleteAllWithoutTheScriptNamesWhatStayed_data()
    {
        QTest::addColumn<bool>("blocked");
        QTest::newRow("everything removable") << false;
        QTest::newRow("a file that cannot go") << true;
    }

    // When the script cannot be started the action deletes the folders itself and reports by name
    // what it could not remove.
    void deleteAllWithoutTheScriptNamesWhatStayed()
    {
        QFETCH(bool, blocked);
        TestAppDir app;
        starterSucceeds = false;
        writeFile(app.filePath(QStringLiteral("cache/c.bin")));
        const QString stuck = app.filePath(QStringLiteral("data/locked/d.bin"));
        writeFile(stuck);
        // Nothing stops root but an immutable file; others a folder they
        // cannot write.
        const QString lockedDir = app.filePath(QStringLiteral("data/locked"));
        // Called with true to lock and false to unlock. It returns false when the change did not
        // take; for chattr that includes the tool being absent, since QProcess::execute then
        // returns a negative code and not 0.
        auto lock = [&](bool on) {
            if (geteuid() == 0)
                return QProcess::execute(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"), stuck}) == 0;
            return QFile::setPermissions(lockedDir, on ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                                       : QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                             | QFileDevice::ExeOwner);
        };
        if (blocked && !lock(true))
            QSKIP("no way to make a file undeletable here");
        const QStringList boxes = run(&A::deleteAllAppData, QMessageBox::Yes);
        // Unlocked before the checks, because a failing check returns from the test at once and
        // would leave a file that the temporary folder's cleanup cannot delete.
        if (blocked)
            lock(false);
        // Both must be gone in the blocked row too: one folder that cannot be removed does not
        // keep the others.
        QVERIFY(!QFileInfo::exists(app.filePath(QStringLiteral("cache"))));
        QVERIFY(!QFileInfo::exists(app.filePath(QStringLiteral("config"))));
        QCOMPARE(QFileInfo::exists(stuck), blocked);
        // Without a script nobody else restarts the program, so the request goes through the
        // property, the reverse of the scheduled case. It is made even when a folder stayed
        // behind.
        QCOMPARE(qApp->property("restartAppRequested").toBool(), true);
        QCOMPARE(qApp->property("settingsResetRequested").toBool(), true);
        // The message names the top folder, data, and not the nested file that blocked it.
        QCOMPARE(boxes.value(1), blocked ? QStringLiteral("app data|could not delete: data")
                                         : QStringLiteral("app data|app data was deleted, the app will restart"));
    }

    // The result tells whether something was removed, so a missing path gives false. A folder goes
    // with its contents: removing d also takes d/e/f.
    void removePathCases()
    {
        QTemporaryDir root;
        QVERIFY(!removePath(root.filePath(QStringLiteral("missing"))));
        writeFile(root.filePath(QStringLiteral("f")));
        QVERIFY(removePath(root.filePath(QStringLiteral("f"))));
        writeFile(root.filePath(QStringLiteral("d/e/f")));
        QVERIFY(removePath(root.filePath(QStringLiteral("d"))));
        QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("d"))));
    }

    void powerShellQuoting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "C:\\app\\cache" << "'C:\\app\\cache'";
        QTest::newRow("apostrophe") << "C:\\o'neil" << "'C:\\o''neil'";
        // PowerShell accepts the curly single quotes U+2018 to U+201B as string delimiters just
        // like the straight one, so each has to be doubled or it would end the string early.
        QTest::newRow("typographic quotes")
            << QString::fromUtf8("a\u2018b\u2019c\u201Ad\u201Be") << QString::fromUtf8("'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'");
        // Inside a single-quoted PowerShell string double quotes are ordinary characters, and
        // doubling them would change the path.
        QTest::newRow("double quotes untouched") << QString::fromUtf8("a\"b\u201Cc") << QString::fromUtf8("'a\"b\u201Cc'");
        QTest::newRow("empty") << "" << "''";
    }

    void powerShellQuoting()
    {
        QFETCH(QString, text);
        QFETCH(QString, quoted);
        QCOMPARE(powerShellQuote(text), quoted);
    }

    // Compares the whole script byte for byte, including CRLF line ends and the order of steps:
    // wait for the process, pause, remove, restart, then delete the script itself.
    void powerShellScriptText()
    {
        const QByteArray withRestart = appDataRemovalPowerShellScript(
            4242, {QStringLiteral("C:/app/cache"), QString::fromUtf8("C:/app/d\u00e4ta o'k")},
            QStringLiteral("C:/app/tavrin.exe"));
        // The UTF-8 byte order mark makes Windows PowerShell read the file as UTF-8. Without it a
        // path with a letter like the one in the second folder would be read in the local code
        // page and not match.
        QByteArray expected("\xEF\xBB\xBF");
        expected += "$ErrorActionPreference='SilentlyContinue'\r\n"
                    "Wait-Process -Id 4242\r\n"
                    "Start-Sleep -Milliseconds 250\r\n";
#ifdef Q_OS_WIN
        // On Windows the forward slashes passed in come out as backslashes; elsewhere they stay as
        // given. The apostrophe in the second path is doubled in both cases.
        expected += "Remove-Item -LiteralPath 'C:\\app\\cache' -Recurse -Force\r\n";
        expected += QString::fromUtf8("Remove-Item -LiteralPath 'C:\\app\\d\u00e4ta o''k' -Recurse -Force\r\n").toUtf8();
        expected += "Start-Process -FilePath 'C:\\app\\tavrin.exe'\r\n";
#else
        expected += "Remove-Item -LiteralPath 'C:/app/cache' -Recurse -Force\r\n";
        expected += QString::fromUtf8("Remove-Item -LiteralPath 'C:/app/d\u00e4ta o''k' -Recurse -Force\r\n").toUtf8();
        expected += "Start-Process -FilePath 'C:/app/tavrin.exe'\r\n";
#endif
        expected += "Remove-Item -LiteralPath $MyInvocation.MyCommand.Path -Force\r\n";
        QCOMPARE(withRestart, expected);

        const QByteArray noRestart = appDataRemovalPowerShellScript(7, {QStringLiteral("x")}, QString());
        QVERIFY(noRestart.startsWith("\xEF\xBB\xBF$ErrorActionPreference"));
        QVERIFY(!noRestart.contains("Start-Process"));
        // Five lines: error preference, wait, pause, one removal for the single path, and the
        // script's own removal. An empty program path drops the restart line.
        QCOMPARE(noRestart.count("\r\n"), 5);
    }

    void shellScriptRunsForReal()
    {
        QTemporaryDir root;
        // Names that break careless quoting: an apostrophe, spaces, a variable the shell would
        // expand, and a line break. The third is a plain file, so both kinds of entry are removed.
        const QStringList paths = {root.filePath(QStringLiteral("it's a $HOME dir")),
                                   root.filePath(QStringLiteral("new\nline")),
                                   root.filePath(QStringLiteral("plain-file"))};
        writeFile(paths[0] + QStringLiteral("/inner/f"));
        writeFile(paths[1] + QStringLiteral("/g"));
        writeFile(paths[2]);
        // This is the first word of the first path. If that path were split at its spaces, this
        // file would be deleted, so its survival shows the quoting held.
        const QString keep = root.filePath(QStringLiteral("it's"));
        writeFile(keep);
        const QString marker = root.filePath(QStringLiteral("restarted"));
        const QString standIn = root.filePath(QStringLiteral("stand in's player"));
        // Takes the place of the restarted program and leaves a marker file as proof that it ran.
        // Its own name has a space and an apostrophe, so the restart line is tested for quoting as
        // well.
        writeFile(standIn, "#!/bin/sh\ntouch " + shellQuote(marker).toUtf8() + "\n");
        QFile::setPermissions(standIn, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        // The player's stand-in: a child that lives until its input closes.
        QProcess child;
        child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("read line")});
        QVERIFY(child.waitForStarted());

        // An empty starter lets the script launch for real. The recording one goes back in before
        // the result is checked, since a failing check would return and leave later tests
        // launching real processes.
        setDetachedStarter({});
        const bool started = startAppDataRemovalScript(root.path(), child.processId(), paths, standIn);
        setDetachedStarter([this](const QString& program, const QStringList& arguments, const QString&) {
            starts.append({program, arguments});
            return starterSucceeds;
        });
        QVERIFY(started);
        const QString script = root.filePath(QStringLiteral("delete-app-data.sh"));
        QVERIFY(QFile::exists(script));

        // While the child lives the script waits. Half a second is well past
        // its 50 ms poll and its 250 ms pause.
        QTest::qWait(500);
        for (const QString& path : paths)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));

        child.write("done\n");
        child.closeWriteChannel();
        // Waiting also collects the ended child. Until then its process id would still exist on
        // Unix.
        QVERIFY(child.waitForFinished());
        // The script deletes itself after its other removals, so once it has vanished the paths
        // can be checked at once without polling.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(script), 10000);
        for (const QString& path : paths)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        QVERIFY(QFile::exists(keep));
        // Polled separately because the restarted program runs on its own and may create the
        // marker after the script is gone.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    }
};

QTEST_MAIN(SettingsMaintenanceTest)
#include "test_settings_maintenance.moc"
