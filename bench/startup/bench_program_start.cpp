// Start-up of the program as a user meets it: the console and the window
// started as processes over the generated 10,000-track library with a warm
// scan cache, five runs each, printing the time from spawn to ready, the peak
// and settled resident memory, and how often the settings file was read and
// written during start-up; then, when an X display and xdotool are at hand,
// the console's quit time (Return on "quit" to process exit) on the display.
//
// Ready: the first moment the program's main thread sits blocked in the
// event loop's poll for a whole 50 ms stretch (sampled every 0.5 ms from
// /proc/<pid>/task/<pid>/syscall). Start-up work that runs from zero-delay
// timers (the console's first scan) keeps the thread busy or in futex waits,
// and a zero-timeout poll between events never lasts a sample, so the start
// of that stretch is when the program first waits for input. The starts run
// offscreen, where nothing else makes the thread wait in poll. Settled memory
// is read 2 s after ready; file reads and writes are counted by inotify on
// the settings folder from spawn until then.

#include "AppPaths.h"
#include "BenchLibrary.h"
#include "LibraryScanner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

const QString kIniName = QStringLiteral("tavrin audio player.ini");
const qint64 kReadyStretchMs = 50;
const qint64 kSettleMs = 2000;
const qint64 kGiveUpMs = 60000;

struct RunFigures
{
    double readyMs = -1;
    double peakMb = 0;
    double settledMb = 0;
    int reads = 0;
    int writes = 0;
    QString failure;
};

// The main thread's current system call, when it is blocked in one.
bool mainThreadWaitsInPoll(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/task/%1/syscall").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() < 4)
        return false;
    const QByteArray number = fields.at(0);
    if (number == "7") // poll: a zero timeout is not a wait
        return fields.at(3) != "0x0";
    return number == "271"; // ppoll
}

double statusMb(qint64 pid, const char* field)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Counts reads (an open for reading, then its close) and completed writes (a
// rename onto the name, or a close after writing into the file itself) of
// the settings file. Opens are watched too, so that two reads in a row are
// not merged into one event by inotify.
class SettingsFileWatch
{
public:
    explicit SettingsFileWatch(const QString& folder)
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                              IN_OPEN | IN_MODIFY | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~SettingsFileWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    void drain(int& reads, int& writes)
    {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            if (length <= 0)
                return;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && QFile::decodeName(event->name) == kIniName) {
                    if (event->mask & IN_MODIFY)
                        m_modified = true;
                    if (event->mask & IN_CLOSE_NOWRITE)
                        ++reads;
                    if ((event->mask & IN_CLOSE_WRITE) && m_modified)
                        ++writes;
                    if (event->mask & IN_MOVED_TO)
                        ++writes;
                    if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                        m_modified = false;
                }
                at += qsizetype(sizeof(inotify_event)) + event->len;
            }
        }
    }

private:
    int m_fd = -1;
    bool m_modified = false;
};

struct Setup
{
    QString appDir;   // holds the program copy, so config, data, cache sit beside it
    QString iniFolder;
    QProcessEnvironment environment;
    bool onDisplay = false;
};

void startChild(QProcess& child, const Setup& setup, const QStringList& arguments)
{
    child.setProcessEnvironment(setup.environment);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(setup.appDir + QStringLiteral("/tavrin"), arguments);
    child.waitForStarted(10000);
}

void endChild(QProcess& child)
{
    child.kill();
    child.waitForFinished(10000);
}

// Waits for ready; -1 when the program ended or never settled.
double waitForReady(qint64 pid, const QElapsedTimer& sinceSpawn)
{
    double stretchStart = -1;
    while (sinceSpawn.elapsed() < kGiveUpMs) {
        const double now = sinceSpawn.nsecsElapsed() / 1e6;
        if (!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
            return -1;
        if (mainThreadWaitsInPoll(pid)) {
            if (stretchStart < 0)
                stretchStart = now;
            else if (now - stretchStart >= kReadyStretchMs)
                return stretchStart;
        } else {
            stretchStart = -1;
        }
        QThread::usleep(500);
    }
    return -1;
}

RunFigures runOnce(const Setup& setup, const QStringList& arguments)
{
    RunFigures figures;
    SettingsFileWatch watch(setup.iniFolder);
    QProcess child;
    QElapsedTimer sinceSpawn;
    sinceSpawn.start();
    startChild(child, setup, arguments);
    const qint64 pid = child.processId();
    figures.readyMs = waitForReady(pid, sinceSpawn);
    if (figures.readyMs >= 0) {
        while (sinceSpawn.elapsed() < figures.readyMs + kSettleMs)
            QThread::msleep(5);
        figures.settledMb = statusMb(pid, "VmRSS");
        figures.peakMb = statusMb(pid, "VmHWM");
    }
    watch.drain(figures.reads, figures.writes);
    if (child.waitForFinished(0) || child.state() == QProcess::NotRunning)
        figures.failure = QStringLiteral("ended early with exit code %1").arg(child.exitCode());
    else if (figures.readyMs < 0)
        figures.failure = QStringLiteral("still busy after %1 s").arg(kGiveUpMs / 1000);
    endChild(child);
    return figures;
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

void runMode(const char* label, const Setup& setup, const QStringList& arguments)
{
    // One start first, untimed: it completes whatever the file still lacks.
    runOnce(setup, arguments);
    QList<double> ready;
    QList<double> settled;
    QList<double> peak;
    std::printf("%s:\n", label);
    for (int i = 0; i < 5; ++i) {
        const RunFigures f = runOnce(setup, arguments);
        if (f.readyMs < 0) {
            std::printf("  run %d: never ready (%s)\n", i + 1, qPrintable(f.failure));
            continue;
        }
        std::printf("  run %d: ready %7.1f ms, peak rss %6.1f MB, settled rss %6.1f MB, settings file read %d, "
                    "written %d\n",
                    i + 1, f.readyMs, f.peakMb, f.settledMb, f.reads, f.writes);
        ready.append(f.readyMs);
        settled.append(f.settledMb);
        peak.append(f.peakMb);
    }
    if (ready.isEmpty())
        return;
    std::printf("  median: ready %.1f ms (best %.1f), peak rss %.1f MB, settled rss %.1f MB\n", median(ready),
                *std::min_element(ready.begin(), ready.end()), median(peak), median(settled));
    std::fflush(stdout);
}

bool runTool(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(20000) || tool.exitCode() != 0)
        return false;
    if (output)
        *output = tool.readAllStandardOutput().trimmed();
    return true;
}

// Types "quit" into the console's command line and times Return to exit.
// The figure includes starting xdotool for the key press; one press alone is
// timed and printed too.
void timeConsoleQuit(const Setup& setup)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (!setup.onDisplay || xdotool.isEmpty()) {
        std::printf("console quit: skipped (needs DISPLAY and xdotool)\n");
        return;
    }
    QElapsedTimer keyOnly;
    keyOnly.start();
    runTool(xdotool, {QStringLiteral("key"), QStringLiteral("shift")});
    const double xdotoolMs = keyOnly.nsecsElapsed() / 1e6;

    Setup onDisplay = setup;
    onDisplay.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QList<double> quits;
    std::printf("console quit (Return on \"quit\" to process exit):\n");
    for (int i = 0; i < 5; ++i) {
        QProcess child;
        QElapsedTimer sinceSpawn;
        sinceSpawn.start();
        startChild(child, onDisplay, {QStringLiteral("--low-end-mode")});
        const qint64 pid = child.processId();
        const double ready = waitForReady(pid, sinceSpawn);
        QByteArray window;
        if (ready < 0
            || !runTool(xdotool, {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--pid"),
                                  QString::number(pid), QStringLiteral("--name"), QStringLiteral("low-end")},
                        &window)) {
            std::printf("  run %d: console window not found\n", i + 1);
            endChild(child);
            continue;
        }
        window = window.split('\n').first();
        while (sinceSpawn.elapsed() < ready + kSettleMs)
            QThread::msleep(5);
        runTool(xdotool, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(window)});
        runTool(xdotool, {QStringLiteral("type"), QStringLiteral("quit")});
        QThread::msleep(100);
        QElapsedTimer quit;
        quit.start();
        runTool(xdotool, {QStringLiteral("key"), QStringLiteral("Return")});
        if (!child.waitForFinished(20000)) {
            std::printf("  run %d: did not quit\n", i + 1);
            endChild(child);
            continue;
        }
        const double ms = quit.nsecsElapsed() / 1e6;
        quits.append(ms);
        std::printf("  run %d: %7.1f ms (exit code %d)\n", i + 1, ms, child.exitCode());
    }
    if (!quits.isEmpty())
        std::printf("  median %.1f ms (one xdotool key press alone took %.1f ms)\n", median(quits), xdotoolMs);
}

// A folder of its own for the program: a copy of it (its portable folders
// sit beside the executable), a settings file naming the collection, and a
// warm scan cache written by a scan in this process.
bool prepare(const QString& root, Setup& setup)
{
    const QString bin = QCoreApplication::applicationDirPath();
    setup.appDir = root + QStringLiteral("/bin");
    QDir().mkpath(setup.appDir);
    for (const QString& name : {QStringLiteral("tavrin"), QStringLiteral("libdiscwright.so")}) {
        if (!QFile::copy(bin + QLatin1Char('/') + name, setup.appDir + QLatin1Char('/') + name)) {
            std::printf("could not copy %s from %s (build the program first)\n", qPrintable(name), qPrintable(bin));
            return false;
        }
    }
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    setAppDirPathOverride(setup.appDir);
    useIniSettingsInConfigDir();
    {
        QSettings store;
        store.setValue(QStringLiteral("library/folders"), QStringList{benchLibraryRoot()});
        // The benchmark reaches no address but the machine's own.
        store.setValue(QStringLiteral("downloads/checkForUpdates"), false);
        setup.iniFolder = QFileInfo(store.fileName()).absolutePath();
    }
    int tracks = 0;
    int albums = 0;
    {
        LibraryScanner scanner;
        scanner.scan({benchLibraryRoot()});
        tracks = int(scanner.tracks().size());
        albums = int(scanner.albums().size());
    }
    std::printf("library: %d tracks in %d albums, settings file %.2f MB\n", tracks, albums,
                QFileInfo(setup.iniFolder + QLatin1Char('/') + kIniName).size() / 1048576.0);

    for (const char* folder : {"home", "xdg", "runtime"}) {
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(folder));
        QFile::setPermissions(root + QLatin1Char('/') + QLatin1String(folder),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    setup.environment = QProcessEnvironment::systemEnvironment();
    setup.environment.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    setup.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/xdg"));
    setup.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
    setup.environment.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    // Start-up is timed offscreen: on a display the main thread also waits
    // in poll for the X server's replies while it starts, which would read
    // as ready. The quit is typed on the display when there is one.
    setup.onDisplay = !qEnvironmentVariableIsEmpty("DISPLAY");
    setup.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!ensureBenchLibrary()) {
        std::printf("could not generate the collection\n");
        return 1;
    }
    QTemporaryDir root;
    Setup setup;
    if (!prepare(root.path(), setup))
        return 1;
    std::printf("offscreen; ready = start of the first %lld ms the main thread waits in poll; settled = %lld ms "
                "later\n",
                static_cast<long long>(kReadyStretchMs), static_cast<long long>(kSettleMs));
    runMode("console (--low-end-mode)", setup, {QStringLiteral("--low-end-mode")});
    runMode("window (--gui-mode)", setup, {QStringLiteral("--gui-mode")});
    timeConsoleQuit(setup);
    return 0;
}
