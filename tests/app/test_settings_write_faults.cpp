// Writes of the settings file that fail, made to fail for real: a file size
// limit, a small file system that is full, a folder that cannot be written,
// a read-only file system, a file that cannot be read, a lock left behind by
// a program that has gone, a lock held by someone this machine cannot look
// for, a quit while another program holds the lock. Whatever the fault,
// every change survives it and reaches the file once the fault is lifted,
// the file on disk is never written over meanwhile, and the failure is told.
#include "AppPaths.h"
#include "AppSettings.h"
#include "FileSystemFaults.h"
#include "SettingsStore.h"
#include "TestAppDir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <QLockFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <sys/resource.h>

using namespace FileSystemFaults;

namespace {

const int kCacheEntries = 300;

QString cacheKey(int i)
{
    return QStringLiteral("libraryScanCache/%1").arg(i, 40, 10, QLatin1Char('0'));
}

QByteArray cacheEntry(int i)
{
    return "{\"album\":\"album " + QByteArray::number(i) + "\",\"title\":\"a title long enough to make the file "
           "a few tens of kilobytes\",\"size\":\"" + QByteArray::number(1000 + i) + "\"}";
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The file as a program started afterwards reads it.
std::unique_ptr<QSettings> readBack(const QString& path, const QString& folder)
{
    static int round = 0;
    const QString copy = QDir(folder).filePath(QStringLiteral("read-back-%1.ini").arg(++round));
    QFile::copy(path, copy);
    return std::make_unique<QSettings>(copy, QSettings::IniFormat);
}

// One fault: made, and lifted again at the latest when the test ends, so a
// failed check leaves no fault behind for the next row.
struct Fault
{
    std::function<QString()> make; // empty, or why it could not be made
    std::function<void()> undo;
    std::function<void()> cleanUp;
    bool made = false;

    QString apply()
    {
        const QString error = make();
        made = error.isEmpty();
        return error;
    }
    void lift()
    {
        if (made && undo)
            undo();
        made = false;
    }
    ~Fault()
    {
        lift();
        if (cleanUp)
            cleanUp();
    }
};

// A child that sets a value where a lock left by a program that has gone
// sits in a folder that has since become read-only, and flushes.
int flushBesideAStaleLock()
{
    TestAppDir dir;
    SettingsStore& store = SettingsStore::instance();
    AppSettings record;
    record.save();
    if (!store.flush())
        return 2;
    const QString ini = store.fileName();
    const QString folder = QFileInfo(ini).absolutePath();
    // The lock of a process that has ended.
    QProcess gone;
    gone.start(QStringLiteral("true"), QStringList());
    const qint64 pid = gone.waitForStarted(30000) ? gone.processId() : 0;
    if (pid <= 0 || !gone.waitForFinished(30000))
        return 3;
    {
        QFile lock(ini + QStringLiteral(".lock"));
        if (!lock.open(QIODevice::WriteOnly))
            return 4;
        lock.write(QByteArray::number(pid) + "\ntest\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    }
    ReadOnlyFolder readOnly(folder);
    if (!readOnly.isReadOnly())
        return 5;
    record.volume = 0.3;
    record.save();
    QElapsedTimer clock;
    clock.start();
    const bool written = store.flush();
    std::printf("flushed %s in %lld ms: %s\n", written ? "ok" : "failed", clock.elapsed(),
                qPrintable(store.lastWriteError()));
    std::fflush(stdout);
    readOnly.lift();
    QFile::remove(ini + QStringLiteral(".lock"));
    return 0;
}

// A child that quits the way the program does while it holds the settings
// file's lock itself (as another program would: a live holder): the flushes
// of the application's aboutToQuit, of main, of a restart and of Qt's post
// routines, and then the store's own last try as the process ends. It says
// how long the flushes took, and the store says on stderr what it could not
// write.
int quitWithTheFileLocked()
{
    // Made before the store, so that they outlast it: the lock is still held
    // when the store ends. (A TestAppDir would flush the store at its end.)
    static QTemporaryDir folder;
    setAppDirPathOverride(folder.path());
    useIniSettingsInConfigDir();
    static QLockFile holder(QSettings().fileName() + QStringLiteral(".lock"));
    SettingsStore& store = SettingsStore::instance();
    store.setWriteDelay(0);
    AppSettings record;
    record.save();
    if (!store.flush())
        return 2;
    if (!holder.tryLock(0))
        return 3;
    record.volume = 0.3;
    record.save();
    QElapsedTimer clock;
    clock.start();
    const bool written = store.flushForQuit() || store.flushForQuit() || store.flush() || store.flushForQuit();
    std::printf("%s after %lld ms: %s\n", written ? "written" : "not written", clock.elapsed(),
                qPrintable(store.lastWriteError()));
    std::fflush(stdout);
    return 0;
}

// A child that quits, as the program does on SIGTERM, a moment after a
// change, while its settings file holds a large scan cache on a file system
// with room for the file but not for a second copy of it: the store's
// writer is copying the file when the quit comes, and the copy runs out of
// room. It says when the quit starts; the store says on stderr what it
// could not write.
// The processor time the whole process has used, its ended threads
// included, in milliseconds.
long long processorMs()
{
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Said as the process ends, after the store's own end.
void sayProcessorTimeAtTheEnd()
{
    std::printf("ended %lld\n", processorMs());
    std::fflush(stdout);
}

int quitWithAFullDisk(const QString& appFolder)
{
    setAppDirPathOverride(appFolder);
    useIniSettingsInConfigDir();
    const QString ini = QSettings().fileName();
    const QString folder = QFileInfo(ini).absolutePath();
    QDir().mkpath(folder);
    // About what a hundred thousand tracks make.
    const int entries = 100000;
    const QByteArray entry = "=\"@ByteArray({\\\"album\\\":\\\"" + QByteArray(700, 'a') + "\\\"})\"\n";
    const qint64 fileBytes = 200 + entries * (40 + entry.size());
    QString why;
    if (!mountSmallFileSystem(folder, fileBytes + fileBytes * 9 / 10, &why)) {
        std::printf("no file system: %s\n", qPrintable(why));
        return 2;
    }
    {
        QFile file(ini);
        if (!file.open(QIODevice::WriteOnly))
            return 3;
        QByteArray text = "[libraryScanCache]\n";
        text.reserve(fileBytes);
        for (int i = 0; i < entries; ++i)
            text += QByteArray::number(i).rightJustified(40, '0') + entry;
        text += "\n[playback]\nvolume=0.8\n";
        if (file.write(text) != text.size())
            return 4;
    }
    SettingsStore& store = SettingsStore::instance();
    store.setValue(QStringLiteral("playback/volume"), 0.55);
    QTimer::singleShot(300, [] {
        std::printf("quitting %lld\n", processorMs());
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    // As main does once the loop has ended; Qt's post routines and the
    // store's own end follow.
    flushSettingsStoreForQuit();
    return 0;
}

} // namespace

class TestSettingsWriteFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString why;
        if (!canMount(&why))
            qInfo("file systems of their own are not made here: %s", qPrintable(why));
    }

    // A first start over a read-only config folder: the settings' own folder
    // cannot be made, and that is what the listener is told.
    void folderThatCannotBeMadeSaysWhy()
    {
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        store.setWriteDelay(0);
        const QString folder = QFileInfo(store.fileName()).absolutePath();
        const QString config = QFileInfo(folder).absolutePath();
        QVERIFY(QDir().mkpath(config));
        QDir(folder).removeRecursively();
        QString why;
        if (!canMount(&why))
            QSKIP(qPrintable("cannot mount a read-only file system: " + why));
        QVERIFY2(mountReadOnly(config, &why), qPrintable(why));
        store.setValue(QStringLiteral("playback/volume"), 0.37);
        const bool written = store.flush();
        const QString error = store.lastWriteError();
        unmount(config);
        QVERIFY(!written);
        QVERIFY2(error == folder + ": read-only file system", qPrintable(error));
        QVERIFY2(store.flush(), qPrintable(store.lastWriteError()));
        QCOMPARE(QSettings(store.fileName(), QSettings::IniFormat).value("playback/volume").toDouble(), 0.37);
    }

    void changesSurviveAFailedWrite_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason"); // what the failure says
        QTest::newRow("file size limit") << "file size limit" << "file too large";
        QTest::newRow("full small file system") << "full small file system" << "no space left on device";
        QTest::newRow("unwritable folder") << "unwritable folder" << "permission denied";
        QTest::newRow("read-only file system") << "read-only file system" << "read-only file system";
        QTest::newRow("unreadable file") << "unreadable file" << "permission denied";
    }

    void changesSurviveAFailedWrite()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        store.setWriteDelay(0);
        const QString ini = store.fileName();
        const QString folder = QFileInfo(ini).absolutePath();
        QVERIFY(QDir().mkpath(folder));

        rlimit oldLimit = {};
        QString filler;
        Fault made;
        if (fault == "file size limit") {
            made.make = [&] {
                ::getrlimit(RLIMIT_FSIZE, &oldLimit);
                rlimit low = oldLimit;
                low.rlim_cur = rlim_t(QFileInfo(ini).size() / 2);
                ::setrlimit(RLIMIT_FSIZE, &low);
                return QString();
            };
            made.undo = [&] { ::setrlimit(RLIMIT_FSIZE, &oldLimit); };
        } else if (fault == "full small file system") {
            QString why;
            if (!canMount(&why))
                QSKIP(qPrintable("cannot mount a small file system: " + why));
            QVERIFY2(mountSmallFileSystem(folder, 256 * 1024, &why), qPrintable(why));
            made.cleanUp = [folder] { unmount(folder); };
            made.make = [&] {
                filler = fillUp(folder);
                return QString();
            };
            made.undo = [&] { QFile::remove(filler); };
        } else if (fault == "unwritable folder") {
            made.make = [&] {
                QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
                return QString();
            };
            made.undo = [&] {
                QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            };
        } else if (fault == "read-only file system") {
            QString why;
            if (!canMount(&why))
                QSKIP(qPrintable("cannot mount a read-only file system: " + why));
            made.make = [&] {
                QString error;
                return mountReadOnly(folder, &error) ? QString() : error;
            };
            made.undo = [&] { unmount(folder); };
        } else if (fault == "unreadable file") {
            made.make = [&] {
                QFile::setPermissions(ini, QFileDevice::WriteOwner);
                return QString();
            };
            made.undo = [&] { QFile::setPermissions(ini, QFileDevice::ReadOwner | QFileDevice::WriteOwner); };
        }

        // The listener's settings and a scan cache, written by a good write.
        AppSettings record;
        record.volume = 0.8;
        record.outputDeviceName = QStringLiteral("headphones");
        record.save();
        for (int i = 0; i < kCacheEntries; ++i)
            store.setValue(cacheKey(i), cacheEntry(i));
        QVERIFY(store.flush());
        const QByteArray before = fileBytes(ini);
        QVERIFY(before.size() > 20000);

        QStringList told;
        QObject listener;
        connect(SettingsSaveNotices::instance(), &SettingsSaveNotices::saveFailed, &listener,
                [&](const QString& message) { told << message; });

        const QString cannot = made.apply();
        QVERIFY2(cannot.isEmpty(), qPrintable(cannot));
        record.volume = 0.37;
        record.extendedSearch = true;
        record.save();
        store.setValue(cacheKey(kCacheEntries), cacheEntry(kCacheEntries));
        store.remove(cacheKey(0));
        const bool written = store.flush();
        const QString error = store.lastWriteError();
        // A second change that fails too is not told again.
        record.dsp.preamp = -3.0;
        record.save();
        const bool writtenAgain = store.flush();
        made.lift();

        QVERIFY2(!written, "a write that failed was reported as written");
        QVERIFY(!writtenAgain);
        QVERIFY2(error.endsWith(": " + reason), qPrintable(error));
        QVERIFY2(error.startsWith(QDir::cleanPath(folder)), qPrintable(error));
        // Still what the program reads back.
        QCOMPARE(store.value("playback/volume").toDouble(), 0.37);
        QVERIFY(store.hasPendingWrites());
        QTRY_COMPARE(told, QStringList{SettingsSaveNotices::messageFor(error)});
        QCOMPARE(QDir(folder).entryList({"*.tmp"}, QDir::Files | QDir::Hidden), QStringList());
        // Nothing was written over the file.
        QCOMPARE(fileBytes(ini), before);

        QVERIFY2(store.flush(), qPrintable(store.lastWriteError()));
        QVERIFY(store.lastWriteError().isEmpty());
        QVERIFY(!store.hasPendingWrites());
        std::unique_ptr<QSettings> settings = readBack(ini, dir.path());
        QCOMPARE(settings->status(), QSettings::NoError);
        QCOMPARE(settings->value("playback/volume").toDouble(), 0.37);
        QCOMPARE(settings->value("library/extendedSearch").toBool(), true);
        QCOMPARE(settings->value("dsp/preamp").toDouble(), -3.0);
        QCOMPARE(settings->value("playback/outputDeviceName").toString(), QStringLiteral("headphones"));
        QVERIFY(!settings->contains(cacheKey(0)));
        for (int i = 1; i <= kCacheEntries; ++i)
            QCOMPARE(settings->value(cacheKey(i)).toByteArray(), cacheEntry(i));
        QCOMPARE(settings->allKeys().size(), AppSettingsKeyCount + kCacheEntries);
        QCOMPARE(told.size(), 1);
    }

    // Once a write has succeeded, the next failure is told again, and a
    // listener that connects after a failure hears of it.
    void eachRunOfFailuresIsToldOnce()
    {
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        store.setWriteDelay(0);
        const QString folder = QFileInfo(store.fileName()).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        AppSettings record;
        record.save();
        QVERIFY(store.flush());

        for (int round = 1; round <= 2; ++round) {
            ReadOnlyFolder readOnly(folder);
            QVERIFY(readOnly.isReadOnly());
            record.volume = round / 10.0;
            record.save();
            QVERIFY(!store.flush());
            // Heard by whoever listens first, even after the fact.
            QStringList told;
            QObject listener;
            connect(SettingsSaveNotices::instance(), &SettingsSaveNotices::saveFailed, &listener,
                    [&](const QString& message) { told << message; });
            QTRY_COMPARE(told.size(), 1);
            QVERIFY(told.first().startsWith("settings could not be saved: "));
            record.autoplay = !record.autoplay;
            record.save();
            QVERIFY(!store.flush());
            QTest::qWait(50);
            QCOMPARE(told.size(), 1);
            readOnly.lift();
            QVERIFY(store.flush());
        }
        QCOMPARE(QSettings().value("playback/volume").toDouble(), 0.2);
    }

    // A lock whose holder cannot be looked for is held: QLockFile makes the
    // file before it writes its holder into it, so an empty or unreadable
    // one is a lock being taken, and a holder on another machine may well
    // run. A write waits for it (here a short while) and fails rather than
    // write beside another writer; once the lock has gone, it goes through.
    void lockWhoseHolderCannotBeLookedForIsHeld_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("being taken, nothing written yet") << QByteArray();
        QTest::newRow("no holder in it") << QByteArray("not a lock\n");
        // A process number nothing here runs.
        QTest::newRow("a holder on another machine")
            << QByteArray("2147483646\ntavrin audio player\nanother-machine.invalid\n");
    }

    void lockWhoseHolderCannotBeLookedForIsHeld()
    {
        QFETCH(QByteArray, content);
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        store.setWriteDelay(0);
        store.setLockWait(300);
        const auto usualWait = qScopeGuard([&store] { store.setLockWait(-1); });
        AppSettings record;
        record.save();
        QVERIFY(store.flush());
        const QString ini = store.fileName();
        const QByteArray before = fileBytes(ini);
        {
            QFile lock(ini + QStringLiteral(".lock"));
            QVERIFY(lock.open(QIODevice::WriteOnly));
            QCOMPARE(lock.write(content), content.size());
        }
        const auto unlock = qScopeGuard([&ini] { QFile::remove(ini + QStringLiteral(".lock")); });

        record.volume = 0.37;
        record.save();
        QVERIFY2(!store.flush(), "written beside a lock that may be held");
        QCOMPARE(store.lastWriteError(), ini + ": locked by another program");
        QCOMPARE(fileBytes(ini), before);
        QCOMPARE(store.value("playback/volume").toDouble(), 0.37);

        QVERIFY(QFile::remove(ini + QStringLiteral(".lock")));
        QVERIFY2(store.flush(), qPrintable(store.lastWriteError()));
        QCOMPARE(readBack(ini, dir.path())->value("playback/volume").toDouble(), 0.37);
    }

    // Quitting while another program holds the lock: the quit's flushes,
    // however many, wait for it about half a second in all, and the store's
    // last try as the process ends does not wait again (each used to wait
    // five seconds). What could not be written is said on stderr, and the
    // file is left as it was.
    void quitWaitsForALockedFileOnceInAll()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--quit-with-the-file-locked"});
        QVERIFY(child.waitForStarted());
        const auto stop = qScopeGuard([&child] {
            if (child.state() != QProcess::NotRunning) {
                child.kill();
                child.waitForFinished(10000);
            }
        });
        QVERIFY2(child.waitForReadyRead(60000), "the child's quit flushes did not end");
        QElapsedTimer ending;
        ending.start();
        const QByteArray report = child.readLine().trimmed();
        QVERIFY2(child.waitForFinished(60000), "the child did not end");
        const qint64 endedAfter = ending.elapsed();
        const QByteArray errors = child.readAllStandardError();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        // "not written after <ms> ms: <path>: locked by another program"
        const QList<QByteArray> words = report.split(' ');
        QVERIFY2(report.startsWith("not written after ") && words.size() > 4, report.constData());
        const qint64 flushesMs = words.at(3).toLongLong();
        QVERIFY2(report.endsWith(".ini: locked by another program"), report.constData());
        // Half a second of waiting and the writer's few turns; the old
        // flushes waited twenty seconds here, its last try five more.
        QVERIFY2(flushesMs < 4000, report.constData());
        QVERIFY2(endedAfter < 4000, qPrintable(QStringLiteral("the store's end took %1 ms").arg(endedAfter)));
        const QByteArray path = report.mid(report.indexOf(": ") + 2).chopped(QByteArray(": locked by another program").size());
        QCOMPARE(errors.trimmed(), "settings could not be saved: " + path + ": locked by another program; not written: "
                                       "playback/volume");
        QVERIFY2(!fileBytes(QString::fromLocal8Bit(path)).contains("volume=0.3"), "written beside a held lock");
    }

    // Quitting with the disk full at a large library: the copy that runs
    // out of room is the quit's one try; none is made again before the
    // process ends (each copied the hundred-megabyte file up to the full
    // disk again, seconds of work). Timed by the processor time the process
    // spends from the quit to its end: on a busy machine its wall-clock time
    // is mostly waits (for a processor, for memory the system must first
    // reclaim), and the threads that have ended take their count of waits
    // with them.
    void quitWithAFullDiskTriesOnce()
    {
        QString why;
        if (!canMount(&why))
            QSKIP(qPrintable("cannot mount a small file system: " + why));
        QTemporaryDir folder;
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--quit-with-a-full-disk", folder.path()});
        QVERIFY(child.waitForStarted());
        const auto stop = qScopeGuard([&child] {
            if (child.state() != QProcess::NotRunning) {
                child.kill();
                child.waitForFinished(10000);
            }
        });
        while (!child.canReadLine() && child.state() != QProcess::NotRunning)
            child.waitForReadyRead(100);
        QElapsedTimer quit;
        quit.start();
        const QList<QByteArray> quitting = child.readLine().trimmed().split(' ');
        QCOMPARE(quitting.value(0), QByteArray("quitting"));
        QVERIFY2(child.waitForFinished(120000), "the quit did not end");
        const qint64 wallMs = quit.elapsed();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QList<QByteArray> ended = child.readAllStandardOutput().trimmed().split(' ');
        QCOMPARE(ended.value(0), QByteArray("ended"));
        const qint64 quitMs = ended.value(1).toLongLong() - quitting.value(1).toLongLong();
        const QByteArray errors = child.readAllStandardError().trimmed();
        QVERIFY2(errors.startsWith("settings could not be saved: ") && errors.endsWith(
                     ": no space left on device; not written: playback/volume"),
                 errors.constData());
        qInfo("quit: %lld ms of processor time, %lld ms wall-clock", quitMs, wallMs);
        QVERIFY2(quitMs < 2000, qPrintable(QStringLiteral("the quit took %1 ms of processor time (%2 ms wall-clock)")
                                               .arg(quitMs)
                                               .arg(wallMs)));
    }

    // A lock file left by a program that has gone, in a folder that has
    // since become read-only, cannot be removed: a flush (the one at quit
    // among them) gives up at once rather than wait on it forever.
    void flushDoesNotWaitOnALockNobodyHolds()
    {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {"--flush-beside-a-stale-lock"});
        QVERIFY(child.waitForStarted());
        const bool ended = child.waitForFinished(60000);
        if (!ended) {
            child.kill();
            child.waitForFinished(10000);
        }
        QVERIFY2(ended, "the flush waited on a lock nobody holds");
        const QByteArray output = child.readAllStandardOutput();
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(output.startsWith("flushed failed"), output.constData());
    }
};

int main(int argc, char** argv)
{
    // Registered before anything the process ends with is made, so that it
    // runs after all of it.
    if (argc == 3 && qstrcmp(argv[1], "--quit-with-a-full-disk") == 0)
        std::atexit(sayProcessorTimeAtTheEnd);
    setUp();
    // A write past a file size limit fails with an error instead of ending
    // the process, as in the program.
    std::signal(SIGXFSZ, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    if (argc == 2 && qstrcmp(argv[1], "--flush-beside-a-stale-lock") == 0)
        return flushBesideAStaleLock();
    if (argc == 2 && qstrcmp(argv[1], "--quit-with-the-file-locked") == 0)
        return quitWithTheFileLocked();
    if (argc == 3 && qstrcmp(argv[1], "--quit-with-a-full-disk") == 0)
        return quitWithAFullDisk(QString::fromLocal8Bit(argv[2]));
    TestSettingsWriteFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_write_faults.moc"
