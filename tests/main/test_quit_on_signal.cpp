#include "AudioFixtures.h"
#include "PrivatePulseServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Ends the real program by a signal while it plays, the way a logout, a
// shutdown or `kill` would, and checks that it went out through its own exit
// path: exit code 0 within two seconds, its settings on disk, its instance
// lock gone. The program runs from a copy of its folder (so its portable
// folders land in a temporary place) on the X server the test runs under,
// and commands are typed into it with xdotool.
//
// The bound holds in every build. What is held to it is the program's own
// time: the time on the clock from the signal to its end, less the time its
// main thread stood ready on a run queue while other programs held every
// processor (the kernel's count in /proc/<pid>/task/<pid>/schedstat). On a
// machine loaded with parallel builds that wait is most of the clock time of
// a sanitized build's way out; the program's own work and every wait of its
// own (a flush, a lock, a thread it joins) stay in. A program that ignores
// the signal never ends: the test gives up after a minute.
constexpr qint64 kEndWithinMs = 2000;
constexpr qint64 kGiveUpMs = 60000;

namespace {

// Nanoseconds the process's main thread has waited on a run queue so far;
// -1 once it has gone, or where the kernel does not count.
qint64 runQueueWaitNs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/task/%1/schedstat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = file.readAll().split(' ');
    bool ok = false;
    const qint64 ns = fields.size() >= 2 ? fields.at(1).toLongLong(&ok) : -1;
    return ok ? ns : -1;
}

// Processor time the process's main thread has used so far, in clock ticks;
// -1 once it has gone.
qint64 mainThreadTicks(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/task/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

// Waits until the main thread has finished what its start set off (a dialog
// that has just shown still lays out, paints and looks for its tools): half
// a second without a tick of processor time.
bool settled(qint64 pid)
{
    qint64 last = mainThreadTicks(pid);
    QElapsedTimer quiet;
    quiet.start();
    return QTest::qWaitFor(
        [&] {
            const qint64 now = mainThreadTicks(pid);
            if (now > last + 1) {
                last = now;
                quiet.restart();
            }
            return quiet.elapsed() >= 500;
        },
        30000);
}

// The threads of the process that run at a lower priority than its main
// thread (nicer, or only when nothing else wants the processor), each named
// with its niceness; empty when there is none.
QStringList threadsBelowTheMainThread(qint64 pid)
{
    struct Thread
    {
        QString name;
        int nice = 0;
        int policy = 0;
    };
    const auto read = [](const QString& task, Thread* thread) {
        QFile stat(task + QStringLiteral("/stat"));
        QFile comm(task + QStringLiteral("/comm"));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        // After the name: state is field 3 of the line, niceness 19, policy 41.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() <= 38)
            return false;
        thread->name = QString::fromUtf8(comm.readAll().trimmed());
        thread->nice = fields.at(16).toInt();
        thread->policy = fields.at(38).toInt();
        return true;
    };
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    Thread main;
    if (!read(QStringLiteral("%1/%2").arg(tasks).arg(pid), &main))
        return {QStringLiteral("(the main thread could not be read)")};
    QStringList below;
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        Thread thread;
        if (!read(tasks + QLatin1Char('/') + task, &thread))
            continue; // ended meanwhile
        const bool timeShared = thread.policy == SCHED_OTHER || thread.policy == SCHED_BATCH;
        if (thread.policy == SCHED_IDLE || (timeShared && thread.nice > main.nice))
            below.append(QStringLiteral("%1 (nice %2)").arg(thread.name).arg(thread.nice));
    }
    return below;
}

// Sends the signal and waits for the program to end, doing `meanwhile`
// between looks; its own time to end in milliseconds (see above), or -1
// when it did not end.
qint64 ownTimeToEnd(QProcess& child, int signalNumber, const std::function<void()>& meanwhile = {})
{
    const qint64 pid = child.processId();
    const qint64 queuedBefore = runQueueWaitNs(pid);
    qint64 queued = queuedBefore;
    QElapsedTimer clock;
    clock.start();
    if (::kill(pid_t(pid), signalNumber) != 0)
        return -1;
    while (!child.waitForFinished(5)) {
        if (meanwhile)
            meanwhile();
        if (const qint64 now = runQueueWaitNs(pid); now >= 0)
            queued = now;
        if (clock.elapsed() > kGiveUpMs)
            return -1;
    }
    const qint64 onTheClock = clock.elapsed();
    const qint64 queuedMs = queuedBefore >= 0 ? (queued - queuedBefore) / 1000000 : 0;
    qInfo("ended %lld ms after the signal, %lld ms of it waiting for a processor", onTheClock, queuedMs);
    return onTheClock - queuedMs;
}

} // namespace

class TestQuitOnSignal : public QObject
{
    Q_OBJECT

private:
    // Ends a program a failed check left running.
    struct ChildGuard
    {
        QProcess& child;
        ~ChildGuard()
        {
            if (child.state() != QProcess::NotRunning) {
                child.kill();
                child.waitForFinished(10000);
            }
        }
    };

    QTemporaryDir m_dir;
    QTemporaryDir m_home;
    QTemporaryDir m_music;
    std::unique_ptr<PrivatePulseServer> m_soundServer;
    QString m_soundServerProblem;

    QString program() const { return m_dir.filePath(QFileInfo(TAVRIN_EXECUTABLE).fileName()); }
    QString iniPath() const { return m_dir.filePath("config/kolvar/tavrin audio player.ini"); }
    QString lockPath() const { return m_dir.filePath("data/instance.lock"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", m_home.path());
        env.insert("XDG_CONFIG_HOME", m_home.path() + "/.config");
        env.insert("XDG_RUNTIME_DIR", m_home.path() + "/runtime");
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("SDL_AUDIODRIVER", "dummy");
        return env;
    }

    // A fresh record: the music folder (or none), nothing online, no saved
    // mode, so nothing writes the whole record before the program ends.
    void writeSettings(bool withLibrary)
    {
        for (const char* folder : { "config", "data", "cache" })
            QDir(m_dir.filePath(folder)).removeRecursively();
        QDir().mkpath(QFileInfo(iniPath()).absolutePath());
        QSettings ini(iniPath(), QSettings::IniFormat);
        if (withLibrary)
            ini.setValue("library/folders", QStringList { m_music.path() });
        ini.setValue("advanced/includeIncompleteMetadata", true);
        ini.setValue("advanced/watchMountedVolumes", false);
        ini.setValue("downloads/checkForUpdates", false);
        ini.setValue("discord/richPresence", false);
        ini.setValue("lowend/saveMode", false);
        ini.setValue("playback/volume", 1.0);
    }

    // A sound server of the test's own, started by the first test that
    // plays through one; why it cannot run here, or an empty text.
    QString startSoundServer()
    {
        if (!m_soundServer) {
            m_soundServer = std::make_unique<PrivatePulseServer>();
            m_soundServerProblem = m_soundServer->start({"speakers"});
        }
        return m_soundServerProblem;
    }

    static QByteArray fileBytes(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static bool xdotool(const QStringList& arguments, QByteArray* output = nullptr)
    {
        QProcess tool;
        tool.start(TAVRIN_XDOTOOL, arguments);
        if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return false;
        if (output)
            *output = tool.readAllStandardOutput().trimmed();
        return true;
    }

    // The first visible window of the process whose title matches.
    static QByteArray findWindow(qint64 pid, const QString& titlePattern)
    {
        QByteArray found;
        (void)QTest::qWaitFor(
            [&] {
                QByteArray output;
                if (!xdotool({ "search", "--onlyvisible", "--pid", QString::number(pid), "--name", titlePattern },
                             &output))
                    return false;
                found = output.split('\n').first();
                return !found.isEmpty();
            },
            60000);
        return found;
    }

    static bool typeLine(const QByteArray& window, const QString& line)
    {
        return xdotool({ "windowfocus", "--sync", QString::fromLatin1(window) })
            && xdotool({ "type", "--delay", "5", line }) && xdotool({ "key", "Return" });
    }

    // SDL plays through a thread of its own, named after the device.
    static bool playing(qint64 pid)
    {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(task + "/comm"));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("SDLAudioP"))
                return true;
        }
        return false;
    }

    // Repeats `start` until the program plays: what is typed before the
    // start-up scan has finished finds no album yet.
    static bool startPlaying(qint64 pid, const std::function<bool()>& start)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (!start())
                return false;
            if (QTest::qWaitFor([pid] { return playing(pid); }, 3000))
                return true;
        }
        return false;
    }

    // Sends the signal and checks the program went out the normal way.
    void endBySignal(QProcess& child, int signalNumber)
    {
        const qint64 ms = ownTimeToEnd(child, signalNumber);
        QVERIFY2(ms >= 0, "the program kept running after the signal");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(ms < kEndWithinMs, qPrintable(QStringLiteral("ending took %1 ms").arg(ms)));
        QVERIFY2(!QFileInfo::exists(lockPath()), "the instance lock was left behind");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(m_home.filePath("runtime")));
        QFile::setPermissions(m_home.filePath("runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QFileInfo executable(TAVRIN_EXECUTABLE);
        QVERIFY(QFile::copy(executable.absoluteFilePath(), program()));
        const QFileInfoList libraries = executable.dir().entryInfoList({ "*.so", "*.so.*" }, QDir::Files);
        for (const QFileInfo& library : libraries)
            QVERIFY(QFile::copy(library.absoluteFilePath(), m_dir.filePath(library.fileName())));
        // A minute of sound, so it still plays when the signal comes.
        QVERIFY(QDir().mkpath(m_music.filePath("album")));
        QString error;
        QVERIFY2(!AudioFixtures::makeSineFile(m_music.filePath("album"), "song", "wav", 60.0, 22050, 1, &error)
                      .isEmpty(),
                 qPrintable(error));
    }

    void consoleEndsOnSignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void consoleEndsOnSignal()
    {
        QFETCH(int, signalNumber);
        writeSettings(true);
        QProcess child;
        child.setProcessEnvironment(environment());
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(program(), { "--low-end-mode" });
        QVERIFY(child.waitForStarted());
        ChildGuard guard { child };
        const QByteArray window = findWindow(child.processId(), "low-end$");
        QVERIFY2(!window.isEmpty(), "the console window did not show");

        QVERIFY(typeLine(window, "set volume 40"));
        QVERIFY2(startPlaying(child.processId(), [&] { return typeLine(window, "play 1"); }),
                 "the console did not start playing");
        endBySignal(child, signalNumber);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(QSettings(iniPath(), QSettings::IniFormat).value("playback/volume").toDouble(), 0.4);
    }

    // A start-up scan that is slow to get through: the library's first root
    // holds a file that reads from a pipe, which stays empty until the test
    // fills it; then come many small files, and last a second such file that
    // is never filled. The console reads on one thread (it runs on one
    // processor), so the scan reaches that last file only after all others.
    // The signal comes while the scan waits at the first pipe: the console
    // ends once that read ends, without reading on, its lock released.
    void consoleEndsOnSignalDuringItsStartUpScan()
    {
        const QString taskset = QStandardPaths::findExecutable("taskset");
        if (taskset.isEmpty())
            QSKIP("needs taskset");
        QTemporaryDir library;
        QVERIFY(library.isValid());
        QStringList roots;
        QStringList pipes;
        for (const char* name : { "first", "files", "last" }) {
            roots.append(library.filePath(name));
            QVERIFY(QDir().mkpath(roots.last()));
        }
        for (const QString& root : { roots.first(), roots.last() }) {
            pipes.append(root + "/pipe");
            QCOMPARE(::mkfifo(QFile::encodeName(pipes.last()).constData(), 0644), 0);
            QVERIFY(QFile::link(pipes.last(), root + "/slow.wav"));
        }
        QString error;
        const QString song = AudioFixtures::makeSineFile(roots.at(1), "0000", "wav", 0.05, 8000, 1, &error);
        QVERIFY2(!song.isEmpty(), qPrintable(error));
        for (int i = 1; i < 1280; ++i)
            QVERIFY(QFile::copy(song, roots.at(1) + QStringLiteral("/%1.wav").arg(i, 4, 10, QLatin1Char('0'))));
        writeSettings(false);
        {
            QSettings ini(iniPath(), QSettings::IniFormat);
            ini.setValue("library/folders", roots);
        }
        QProcess child;
        child.setProcessEnvironment(environment());
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(taskset, { "-c", "0", program(), "--low-end-mode" });
        QVERIFY(child.waitForStarted());
        ChildGuard guard { child };
        const QString firstPipe = QFileInfo(pipes.first()).canonicalFilePath();
        const QString fds = QStringLiteral("/proc/%1/fd").arg(child.processId());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QStringList links =
                             QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
                         for (const QString& link : links) {
                             if (QFile::symLinkTarget(fds + '/' + link) == firstPipe)
                                 return true;
                         }
                         return false;
                     },
                     60000),
                 "the start-up scan did not reach the first pipe");

        // Zeros, read by nothing that knows them, end the read; the test's
        // own read end keeps its writes from ever failing.
        const int pipe = ::open(QFile::encodeName(pipes.first()).constData(), O_RDWR | O_NONBLOCK);
        QVERIFY(pipe >= 0);
        const QByteArray zeros(4096, '\0');
        const qint64 ms = ownTimeToEnd(child, SIGTERM, [&] {
            [[maybe_unused]] const ssize_t written = ::write(pipe, zeros.constData(), size_t(zeros.size()));
        });
        ::close(pipe);
        QVERIFY2(ms >= 0, "the console read on through its library after the signal");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(ms < kEndWithinMs, qPrintable(QStringLiteral("ending took %1 ms").arg(ms)));
        QVERIFY2(!QFileInfo::exists(lockPath()), "the instance lock was left behind");
    }

    void windowEndsOnSignal_data()
    {
        QTest::addColumn<bool>("withLibrary");
        // Playing the library's one album.
        QTest::newRow("playing") << true;
        // With no library folder the settings dialog opens at once, modal;
        // listing its output devices has started the audio output.
        QTest::newRow("settings dialog open") << false;
    }

    void windowEndsOnSignal()
    {
        QFETCH(bool, withLibrary);
        writeSettings(withLibrary);
        QProcess child;
        child.setProcessEnvironment(environment());
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(program(), { "--gui-mode" });
        QVERIFY(child.waitForStarted());
        ChildGuard guard { child };
        const QByteArray window = findWindow(child.processId(), "^tavrin audio player$");
        QVERIFY2(!window.isEmpty(), "the window did not show");

        if (withLibrary) {
            // A double click on the album list's first row (the window
            // opens at a fixed share of the screen).
            QVERIFY2(startPlaying(child.processId(),
                                  [&] {
                                      return xdotool({ "mousemove", "--sync", "--window", QString::fromLatin1(window),
                                                       "140", "107" })
                                          && xdotool({ "click", "--repeat", "2", "--delay", "80", "1" });
                                  }),
                     "the window did not start playing");
        } else {
            QVERIFY2(!findWindow(child.processId(), "^settings$").isEmpty(), "the settings dialog did not open");
            QVERIFY2(settled(child.processId()), "the window kept busy with the settings dialog open");
        }
        // The record is written whole only on the way out.
        QVERIFY(!QSettings(iniPath(), QSettings::IniFormat).contains("dsp/eq"));
        endBySignal(child, SIGTERM);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(QSettings(iniPath(), QSettings::IniFormat).contains("dsp/eq"), "the settings were not saved");
    }

    void endsOnSignalWithTheSettingsLocked_data()
    {
        QTest::addColumn<bool>("console");
        QTest::newRow("console") << true;
        QTest::newRow("window") << false;
    }

    // Another program (here the test) holds the settings file's lock from
    // before the start to after the end: the start-up scan's cache entry, a
    // setting changed, and on the way out the window's record, cannot be
    // written. The program waits for the lock a moment in all, says on
    // stderr what it could not write, writes nothing beside the lock, and
    // ends within the bound all the same.
    void endsOnSignalWithTheSettingsLocked()
    {
        QFETCH(bool, console);
        writeSettings(true);
        const QByteArray before = fileBytes(iniPath());
        QLockFile holder(iniPath() + ".lock");
        QVERIFY(holder.tryLock(0));
        QProcess child;
        child.setProcessEnvironment(environment());
        child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        child.start(program(), {console ? "--low-end-mode" : "--gui-mode"});
        QVERIFY(child.waitForStarted());
        ChildGuard guard {child};
        const QByteArray window = findWindow(child.processId(), console ? "low-end$" : "^tavrin audio player$");
        QVERIFY2(!window.isEmpty(), "the program's window did not show");
        if (console)
            QVERIFY(typeLine(window, "set volume 40"));
        QVERIFY2(settled(child.processId()), "the program kept busy after its start");

        endBySignal(child, SIGTERM);
        if (QTest::currentTestFailed())
            return;
        const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(errors.contains("settings could not be saved: " + iniPath()
                                 + ": locked by another program; not written: "),
                 qPrintable(errors));
        QVERIFY2(errors.contains(console ? "playback/volume" : "dsp/eq"), qPrintable(errors));
        QVERIFY2(errors.contains("1 entry of libraryScanCache"), qPrintable(errors));
        holder.unlock();
        QCOMPARE(fileBytes(iniPath()), before);
    }

    void endsOnSignalWhilePlayingThroughASoundServer_data()
    {
        QTest::addColumn<bool>("console");
        QTest::addColumn<bool>("serverStalls");
        QTest::newRow("console") << true << false;
        QTest::newRow("window") << false << false;
        // The server stops asking for sound (its sink suspended): closing
        // the device would wait for its next request, for ever.
        QTest::newRow("console, the server stalls") << true << true;
        QTest::newRow("window, the server stalls") << false << true;
    }

    // Playing through a sound server, as on a desktop. A process ends only
    // once every thread of it has run to its end, and on a busy machine a
    // thread that runs at a lower priority than the rest waits seconds for
    // a processor: the program has none while it plays (SDL used to make
    // its watcher of the server's devices the nicest thread there is). Nor
    // does its end wait for the sound server: it ends within the bound.
    void endsOnSignalWhilePlayingThroughASoundServer()
    {
        QFETCH(bool, console);
        QFETCH(bool, serverStalls);
        const QString problem = startSoundServer();
        if (!problem.isEmpty())
            QSKIP(qPrintable(problem));
        writeSettings(true);
        QProcessEnvironment env = environment();
        env.insert("SDL_AUDIODRIVER", "pulseaudio"); // PULSE_SERVER names the test's server
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(program(), {console ? "--low-end-mode" : "--gui-mode"});
        QVERIFY(child.waitForStarted());
        ChildGuard guard {child};
        const qint64 pid = child.processId();
        const QByteArray window = findWindow(pid, console ? "low-end$" : "^tavrin audio player$");
        QVERIFY2(!window.isEmpty(), "the program's window did not show");
        QVERIFY2(startPlaying(pid,
                              [&] {
                                  if (console)
                                      return typeLine(window, "play 1");
                                  return xdotool({"mousemove", "--sync", "--window", QString::fromLatin1(window), "140",
                                                  "107"})
                                      && xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
                              }),
                 "the program did not start playing");
        QVERIFY2(QTest::qWaitFor(
                     [] {
                         QString streams;
                         return PrivatePulseServer::pactl({"list", "short", "sink-inputs"}, &streams)
                             && !streams.isEmpty();
                     },
                     30000),
                 "nothing plays through the sound server");

        const QStringList below = threadsBelowTheMainThread(pid);
        QVERIFY2(below.isEmpty(), qPrintable("threads below the program's priority: " + below.join(", ")));
        const auto resume = qScopeGuard([] { PrivatePulseServer::pactl({"suspend-sink", "speakers", "0"}); });
        if (serverStalls)
            QVERIFY2(PrivatePulseServer::pactl({"suspend-sink", "speakers", "1"}), "the sink could not be suspended");
        endBySignal(child, SIGTERM);
    }
};

QTEST_GUILESS_MAIN(TestQuitOnSignal)
#include "test_quit_on_signal.moc"
