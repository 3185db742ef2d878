// The player over a large collection: the generated 10,000-file collection
// ("collection"), and two libraries of 100,000 tracks built differently, each
// of hard-linked copies (cp -al) in differently named folders: ten copies of
// that collection ("copies"), and fifty of the 2,000-file small mix ("mix").
// For each, with a warm scan cache:
//   - the settings file's size (the scan cache lives in it);
//   - one settings save, the console's "set volume 40": the longest stall of
//     the console's thread from the command on, and resident memory before
//     and after it;
//   - five warm rescans in the running console ("rescan" to "scan
//     complete"), with resident memory and the allocator's bytes in use once
//     each has settled: memory that grows with every rescan is a leak when
//     the bytes in use grow with it, else the allocator's keeping;
//   - a console in a fresh program folder, as a new listener meets it:
//     "folders add", the first scan (cold), five rescans, with its resident
//     memory after each against the warm console's settled size;
//   - the console's warm start: its first wait for input, the start of its
//     first 50 ms wait (then it is idle: commands are answered at once), its
//     processor time by then and its settled memory (the program itself,
//     started as a process);
//   - the window's start to its first paint, and to the first paint that
//     shows the album list, with the longest stall of its thread after that
//     paint while the start-up rescan runs, and how many times the album
//     list was filled;
//   - five warm rescans in the running window, as the settings dialog's
//     "rescan" runs them, with the longest stall meanwhile and the memory
//     after each;
//   - quitting the window: what follows the closed window in the program's
//     own end (the settings saved and in the file, the window gone), and the
//     program itself ended by SIGTERM once its start-up work is done, to the
//     end of the process, with its peak and settled memory before, and the
//     settings file checked afterwards.
//   - a cold scan (empty scan cache, a fresh store) against the plain
//     eight-thread TagLib loop over the same files, runs taken in turn.
// The console and window figures come from this program started again as a
// child that builds the front end the way the program's start does
// (--child-console, --child-console-first-scan, --child-window), so each
// start is a fresh process. The load average is printed beside each figure:
// this machine is shared. At the end one row per library gathers the
// figures the goals are set on.
//
// The whole run has a time budget (--budget SECONDS, 2400 by default), so
// that it ends on a busy machine: every wait is cut to what is left of it,
// and what the budget no longer covers is skipped and said so.
//
// Options: --program PATH times the starts of that program (by default the
// one built beside this benchmark); --libraries copies,mix runs those;
// --only console-start times the console's warm starts alone (after the
// first start that warms the cache); --keep DIR keeps each library's program
// folder in DIR/<library> between runs, so a later run with a warm cache
// there skips that first start. The
// copies are kept in /tmp/tavrin-bench-library-100k and
// /tmp/tavrin-bench-small-mix-100k between runs; each one's cold scan (once
// per run, to warm the cache) is the slow part.

#include "AppPaths.h"
#include "AppSettings.h"
#include "BenchLibrary.h"
#include "LibraryScanner.h"
#include "LowEndConsole.h"
#include "MainWindow.h"
#include "SettingsStore.h"
#include "Skin.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>

#include <malloc.h>

// The window's scanner, reached as the window's tests reach it.
class MainWindowTestAccess
{
public:
    static LibraryScanner& scanner(MainWindow& w) { return w.scanner; }
    // The rescan the settings dialog's "rescan" starts, as far as its end:
    // the scan, the refill, playlists and the rest of its follow-up.
    static void rescan(MainWindow& w)
    {
        w.rescanLibrary(w.settings->folders, w.settings->includeIncompleteMetadata);
    }
};

namespace {

const QString kIniName = QStringLiteral("tavrin audio player.ini");
const int kRuns = 3;
const int kRescans = 5;

// What is left of the run's time budget.
QElapsedTimer g_run;
qint64 g_budgetMs = 2400 * 1000;

qint64 remainingMs()
{
    return qMax<qint64>(0, g_budgetMs - g_run.elapsed());
}

// A wait of up to `ms`, cut to the budget.
qint64 bounded(qint64 ms)
{
    return qMin(ms, remainingMs());
}

bool budgetSpent(const char* what)
{
    if (remainingMs() > 0)
        return false;
    std::printf("  %s: skipped, the run's time budget is spent\n", what);
    std::fflush(stdout);
    return true;
}

// The collections timed: the generated 10,000-file collection, and two
// libraries of 100,000 tracks built differently, each of hard-linked copies
// (cp -al) in differently named folders: ten of that collection (four
// formats, long tags), and fifty of the 2,000 small files of the mix (WAV,
// M4A, Ogg and FLAC, short tags).
struct Library
{
    QString name;
    QString root;
    int tracks = 0;
};

QList<Library> allLibraries()
{
    return {
        {QStringLiteral("collection"), benchLibraryRoot(), kBenchLibraryFiles},
        {QStringLiteral("copies"), QStringLiteral("/tmp/tavrin-bench-library-100k"), 10 * kBenchLibraryFiles},
        {QStringLiteral("mix"), QStringLiteral("/tmp/tavrin-bench-small-mix-100k"), 50 * kSmallFileMixFiles},
    };
}

// The figures the goals are set on, one row per library.
struct Row
{
    QString name;
    int tracks = 0;
    double consoleFirstWaitMs = -1; // the console's warm start: its first wait for input
    double consoleReadyMs = -1;     // ... the start of its first 50 ms wait
    double consoleRescansMb = -1;   // a warm console after five rescans
    double firstScanMb = -1;        // a fresh console after its first scan and five rescans, the most
    double consoleSettledMb = -1;   // a warm console settled after its start
    double windowPeakMb = -1;       // the window program's peak once its start is done
    double windowSettledMb = -1;    // ... and what it settles at
    double coldSeconds = -1;
    double floorSeconds = -1;
    QString load;
};
QList<Row> g_rows;

double statusMb(const QString& pid, const char* field)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

double selfMb(const char* field)
{
    return statusMb(QStringLiteral("self"), field);
}

// What the program holds through the allocator (every arena, and the
// blocks it maps apart), against the resident size.
double inUseMb()
{
    const struct mallinfo2 info = mallinfo2();
    return (info.uordblks + info.hblkhd) / 1048576.0;
}

// What the allocator keeps free in its arenas for reuse.
double keptFreeMb()
{
    const struct mallinfo2 info = mallinfo2();
    return info.fordblks / 1048576.0;
}

// --only console-start, --keep DIR
bool g_consoleStartOnly = false;
QString g_keepRoot;

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readAll().trimmed()).section(QLatin1Char(' '), 0, 2);
}

// Processor time (user and system) a process has used, from /proc.
double cpuSecondsOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// Runs the loop until `done` or `ms` have passed, noting the longest gap
// between two turns of a 1 ms timer: how long the thread could not answer.
double loopUntil(const std::function<bool()>& done, qint64 ms)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = qMax(longest, now - last);
        last = now;
    });
    ticker.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    QCoreApplication::processEvents();
    longest = qMax(longest, clock.nsecsElapsed() - last);
    return longest / 1e6;
}

void nameApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
}

// ---- children -------------------------------------------------------------

// The console as main builds it: the store set up, the console shown, the
// start-up hold let go once the start-up scan has run.
int runConsoleChild(int argc, char** argv, const QString& appDir)
{
    QApplication app(argc, argv);
    nameApplication();
    setAppDirPathOverride(appDir);
    setUpSettingsStore();
    LowEndConsole console(nullptr);
    console.show();
    auto* output = console.findChild<QPlainTextEdit*>(QStringLiteral("consoleOutput"));
    auto scansDone = [output] { return output->toPlainText().count(QStringLiteral("scan complete")); };
    loopUntil([&] { return scansDone() >= 1; }, 600000);
    releaseStartupSettingsStore();
    loopUntil([] { return false; }, 1000);

    const double rssBefore = selfMb("VmRSS");
    QElapsedTimer call;
    call.start();
    console.executeCommand(QStringLiteral("set volume 40"));
    const double callMs = call.nsecsElapsed() / 1e6;
    const double stallMs = qMax(callMs, loopUntil([] { return false; }, 3000));
    const double rssAfter = selfMb("VmRSS");

    std::printf("save_stall_ms=%.1f save_call_ms=%.1f rss_before_mb=%.1f rss_after_mb=%.1f in_use_mb=%.1f ",
                stallMs, callMs, rssBefore, rssAfter, inUseMb());
    QList<double> rescans;
    for (int i = 0; i < kRescans; ++i) {
        const int before = scansDone();
        QElapsedTimer rescan;
        rescan.start();
        console.executeCommand(QStringLiteral("rescan"));
        loopUntil([&] { return scansDone() > before; }, 600000);
        rescans.append(rescan.nsecsElapsed() / 1e6);
        // Settled: what the rescan left once the program is idle again (it
        // hands freed memory back two seconds after a scan).
        loopUntil([] { return false; }, 3000);
        std::printf("rescan%d_ms=%.1f rescan%d_rss_mb=%.1f rescan%d_in_use_mb=%.1f ", i + 1, rescans.last(), i + 1,
                    selfMb("VmRSS"), i + 1, inUseMb());
    }
    std::sort(rescans.begin(), rescans.end());
    std::printf("rescan_ms=%.1f rescan_best_ms=%.1f\n", rescans.at(rescans.size() / 2), rescans.first());
    std::fflush(stdout);
    return 0;
}

// A console over a fresh program folder, as a new listener meets it: the
// start with no library, "folders add" and "scan" (the first scan, cold),
// then rescans, with the resident memory once each has settled.
int runConsoleFirstScanChild(int argc, char** argv, const QString& appDir, const QString& library)
{
    QApplication app(argc, argv);
    nameApplication();
    setAppDirPathOverride(appDir);
    setUpSettingsStore();
    LowEndConsole console(nullptr);
    console.show();
    auto* output = console.findChild<QPlainTextEdit*>(QStringLiteral("consoleOutput"));
    auto scansDone = [output] { return output->toPlainText().count(QStringLiteral("scan complete")); };
    loopUntil([] { return false; }, 500);
    releaseStartupSettingsStore();
    loopUntil([] { return false; }, 500);
    const double startMb = selfMb("VmRSS");
    console.executeCommand(QStringLiteral("folders add ") + library);
    QElapsedTimer scan;
    scan.start();
    console.executeCommand(QStringLiteral("scan"));
    loopUntil([&] { return scansDone() >= 1; }, 900000);
    const double scanMs = scan.nsecsElapsed() / 1e6;
    // Settled: the new cache written, the freed memory handed back.
    flushSettingsStore();
    loopUntil([] { return false; }, 3000);
    std::printf("start_rss_mb=%.1f first_scan_ms=%.1f first_scan_rss_mb=%.1f first_scan_in_use_mb=%.1f "
                "first_scan_kept_free_mb=%.1f first_scan_peak_mb=%.1f ",
                startMb, scanMs, selfMb("VmRSS"), inUseMb(), keptFreeMb(), selfMb("VmHWM"));
    if (qEnvironmentVariableIsSet("TAVRIN_BENCH_MALLOC_INFO"))
        malloc_info(0, stderr);
    for (int i = 0; i < kRescans; ++i) {
        const int before = scansDone();
        console.executeCommand(QStringLiteral("rescan"));
        loopUntil([&] { return scansDone() > before; }, 600000);
        loopUntil([] { return false; }, 3000);
        std::printf("rescan%d_rss_mb=%.1f rescan%d_in_use_mb=%.1f ", i + 1, selfMb("VmRSS"), i + 1, inUseMb());
    }
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

// Notes the first paint of any widget, and the first paint of the album
// list's viewport while it holds rows.
class PaintWatch : public QObject
{
public:
    QListWidget* albums = nullptr;
    qint64 firstPaint = 0;
    qint64 albumPaint = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            if (firstPaint == 0)
                firstPaint = now;
            if (albumPaint == 0 && albums && watched == albums->viewport() && albums->count() > 0)
                albumPaint = now;
        }
        return false;
    }
};

// The window as main builds it, timed from the parent's spawn.
int runWindowChild(int argc, char** argv, const QString& appDir, qint64 spawnedAt)
{
    QApplication app(argc, argv);
    nameApplication();
    PaintWatch paint;
    app.installEventFilter(&paint);
    setAppDirPathOverride(appDir);
    setUpSettingsStore();
    AppSettings settings;
    settings.load();
    if (settings.saveMode) {
        settings.savedInterfaceMode = QStringLiteral("gui");
        settings.save();
    }
    applySkinStyleSheet(loadSkin(settings.skin), false);
    MainWindow window(&settings, nullptr);
    paint.albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    int scans = 0;
    QObject::connect(&MainWindowTestAccess::scanner(window), &LibraryScanner::scanFinished, [&] { ++scans; });
    window.resize(1280, 800);
    window.show();

    loopUntil([&] { return paint.firstPaint != 0; }, 600000);
    // From the first paint on: how long the thread stays unanswering while
    // the start-up rescan runs.
    const double stallMs = loopUntil([&] { return scans > 0; }, 600000);
    const qint64 scannedAt = QDateTime::currentMSecsSinceEpoch();
    // The rescan's own follow-up (playlists, the lyric offer) runs once
    // the scan is in place: the thread must stay answering through it too.
    const double afterScanMs = qMax(loopUntil([&] { return paint.albumPaint != 0; }, 5000),
                                    loopUntil([] { return false; }, 500));
    const int startScans = scans;
    const double startPeakMb = selfMb("VmHWM");

    loopUntil([] { return false; }, 3000);
    std::printf("paint_ms=%lld album_paint_ms=%lld scanned_ms=%lld stall_after_paint_ms=%.1f "
                "stall_after_scan_ms=%.1f scans=%d rows=%d peak_mb=%.1f rss_mb=%.1f in_use_mb=%.1f ",
                paint.firstPaint - spawnedAt, paint.albumPaint ? paint.albumPaint - spawnedAt : -1LL,
                scannedAt - spawnedAt, stallMs, afterScanMs, startScans, paint.albums ? paint.albums->count() : -1,
                startPeakMb, selfMb("VmRSS"), inUseMb());

    // Warm rescans in the running window, the way the settings dialog's
    // "rescan" runs them, with the longest stall of the thread meanwhile and
    // the memory each leaves once the window is idle again.
    QList<double> rescanTimes;
    double rescanStallMs = 0;
    for (int i = 0; i < kRescans; ++i) {
        double rescanMs = -1;
        bool rescanned = false;
        QTimer::singleShot(0, [&] {
            QElapsedTimer clock;
            clock.start();
            MainWindowTestAccess::rescan(window);
            rescanMs = clock.nsecsElapsed() / 1e6;
            rescanned = true;
        });
        rescanStallMs = qMax(rescanStallMs, loopUntil([&] { return rescanned; }, 600000));
        rescanTimes.append(rescanMs);
        loopUntil([] { return false; }, 3000);
        std::printf("rescan%d_ms=%.1f rescan%d_rss_mb=%.1f rescan%d_in_use_mb=%.1f ", i + 1, rescanMs, i + 1,
                    selfMb("VmRSS"), i + 1, inUseMb());
    }
    std::sort(rescanTimes.begin(), rescanTimes.end());
    std::printf("rescan_ms=%.1f rescan_stall_ms=%.1f rescan_scans=%d rescan_peak_mb=%.1f ",
                rescanTimes.at(rescanTimes.size() / 2), rescanStallMs, scans - startScans, selfMb("VmHWM"));

    // Quitting as the program does once its window has closed: the record
    // saved, the settings in the file, the window gone.
    const qint64 quitStartedAt = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer quit;
    quit.start();
    window.close();
    QCoreApplication::processEvents();
    settings.save();
    const double savedMs = quit.nsecsElapsed() / 1e6;
    flushSettingsStore();
    const double flushedMs = quit.nsecsElapsed() / 1e6;
    std::printf("quit_save_ms=%.1f quit_flush_ms=%.1f quit_started_at=%lld\n", savedMs, flushedMs, quitStartedAt);
    std::fflush(stdout);
    return 0; // the window goes with main's scope: the parent times the rest
}

// ---- parent ---------------------------------------------------------------

struct Setup
{
    QString programDir;  // a copy of the program; config, data, cache beside it
    QString iniPath;
    QProcessEnvironment environment;
};

QMap<QString, double> parseFields(const QByteArray& line)
{
    QMap<QString, double> fields;
    for (const QByteArray& field : line.trimmed().split(' ')) {
        const QList<QByteArray> pair = field.split('=');
        if (pair.size() == 2)
            fields.insert(QString::fromLatin1(pair.at(0)), pair.at(1).toDouble());
    }
    return fields;
}

QMap<QString, double> runChild(const Setup& setup, const QStringList& arguments)
{
    QProcess child;
    child.setProcessEnvironment(setup.environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(int(qMax<qint64>(1, bounded(900000))))) {
        child.kill();
        child.waitForFinished(10000);
        return {};
    }
    QMap<QString, double> fields = parseFields(child.readAllStandardOutput());
    fields.insert(QStringLiteral("ended_at"), double(QDateTime::currentMSecsSinceEpoch()));
    return fields;
}

// The main thread blocked in poll with a timeout (a zero timeout is no wait).
bool mainThreadWaitsInPoll(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/task/%1/syscall").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() < 4)
        return false;
    if (fields.at(0) == "7")
        return fields.at(3) != "0x0";
    return fields.at(0) == "271";
}

// Ready: the start of the first 50 ms stretch in which the program's main
// thread waits in poll (offscreen, nothing else makes it wait there), the
// first moment it waits for input after start-up. -1 when it never got there.
double waitForReady(qint64 pid, const QElapsedTimer& sinceSpawn, qint64 giveUpMs, double* firstWaitMs = nullptr)
{
    double stretchStart = -1;
    while (sinceSpawn.elapsed() < giveUpMs) {
        const double now = sinceSpawn.nsecsElapsed() / 1e6;
        if (!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
            return -1;
        if (mainThreadWaitsInPoll(pid)) {
            if (firstWaitMs && *firstWaitMs < 0)
                *firstWaitMs = now;
            if (stretchStart < 0)
                stretchStart = now;
            else if (now - stretchStart >= 50)
                return stretchStart;
        } else {
            stretchStart = -1;
        }
        QThread::usleep(500);
    }
    return -1;
}

// Ends a started program the way a logout does, and waits for it; a
// program that does not end on SIGTERM is killed.
void endProgram(QProcess& program)
{
    ::kill(pid_t(program.processId()), SIGTERM);
    if (!program.waitForFinished(20000)) {
        program.kill();
        program.waitForFinished(10000);
    }
}

struct ConsoleStart
{
    double firstWaitMs = -1; // the first wait for input of any length
    double readyMs = -1;
    double cpuMs = -1; // processor time used by then
    double settledMb = 0;
};

ConsoleStart startConsole(const Setup& setup, qint64 giveUpMs)
{
    ConsoleStart start;
    QProcess program;
    program.setProcessEnvironment(setup.environment);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer sinceSpawn;
    sinceSpawn.start();
    program.start(setup.programDir + QStringLiteral("/tavrin"), {QStringLiteral("--low-end-mode")});
    if (!program.waitForStarted(10000))
        return start;
    start.readyMs = waitForReady(program.processId(), sinceSpawn, bounded(giveUpMs), &start.firstWaitMs);
    if (start.readyMs >= 0) {
        start.cpuMs = cpuSecondsOf(program.processId()) * 1000;
        while (sinceSpawn.elapsed() < start.readyMs + 2000)
            QThread::msleep(5);
        start.settledMb = statusMb(QString::number(program.processId()), "VmRSS");
    }
    endProgram(program);
    return start;
}

// The window program started as a listener starts it, left until its
// start-up work is done (its processor time still for a second), then ended
// by SIGTERM: the time from the signal to the end of the process, and
// whether the settings file still holds the library folder afterwards.
struct WindowQuit
{
    double quitMs = -1;
    double settledMb = 0;
    double peakMb = 0;
    bool settingsKept = false;
};

WindowQuit quitWindowProgram(const Setup& setup, const QString& library)
{
    WindowQuit result;
    QProcess program;
    program.setProcessEnvironment(setup.environment);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    program.start(setup.programDir + QStringLiteral("/tavrin"), {QStringLiteral("--gui-mode")});
    if (!program.waitForStarted(10000))
        return result;
    QElapsedTimer waited;
    waited.start();
    double lastCpu = -1;
    qint64 stillSince = 0;
    const qint64 waitMs = bounded(300000);
    while (waited.elapsed() < waitMs) {
        QThread::msleep(100);
        const double cpu = cpuSecondsOf(program.processId());
        if (cpu < 0)
            return result;
        if (cpu - lastCpu > 0.02) {
            lastCpu = cpu;
            stillSince = waited.elapsed();
        } else if (waited.elapsed() - stillSince >= 1000) {
            break;
        }
    }
    result.settledMb = statusMb(QString::number(program.processId()), "VmRSS");
    result.peakMb = statusMb(QString::number(program.processId()), "VmHWM");
    QElapsedTimer quit;
    quit.start();
    ::kill(pid_t(program.processId()), SIGTERM);
    if (!program.waitForFinished(60000)) {
        program.kill();
        program.waitForFinished(10000);
        return result;
    }
    result.quitMs = quit.nsecsElapsed() / 1e6;
    QSettings ini(setup.iniPath, QSettings::IniFormat);
    result.settingsKept = ini.value(QStringLiteral("library/folders")).toStringList() == QStringList{library};
    return result;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1.0 : values.at(values.size() / 2);
}

QString range(QList<double> values, const char* format)
{
    if (values.isEmpty())
        return QStringLiteral("n/a");
    std::sort(values.begin(), values.end());
    return QString::asprintf(format, values.at(values.size() / 2)) + QStringLiteral(" (")
        + QString::asprintf(format, values.first()) + QStringLiteral("-")
        + QString::asprintf(format, values.last()) + QStringLiteral(")");
}

// Hard-linked copies of a generated collection, each under a name of its
// own; made once and kept.
bool ensureCopies(const QString& source, const Library& library)
{
    const QString marker = library.root + QStringLiteral("/.complete-%1").arg(library.tracks);
    if (QFileInfo::exists(marker))
        return true;
    const int files = int(audioFilesUnder(source).size());
    const int copies = files > 0 ? library.tracks / files : 0;
    if (copies <= 0)
        return false;
    std::printf("linking %d copies of %s into %s (once)...\n", copies, qPrintable(source), qPrintable(library.root));
    std::fflush(stdout);
    QDir(library.root).removeRecursively();
    QDir().mkpath(library.root);
    for (int copy = 1; copy <= copies; ++copy) {
        const QString target = library.root + QStringLiteral("/Shelf %1").arg(copy, 2, 10, QLatin1Char('0'));
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-al"), source, target}) != 0)
            return false;
        // Only the music: the copy's encoder templates and marker go.
        QDir(target + QStringLiteral("/.templates")).removeRecursively();
        for (const QString& name : QDir(target).entryList({QStringLiteral(".complete-*")}, QDir::Files | QDir::Hidden))
            QFile::remove(target + QLatin1Char('/') + name);
    }
    QFile file(marker);
    return file.open(QIODevice::WriteOnly);
}

bool ensureLibrary(const Library& library)
{
    if (library.name == QLatin1String("collection"))
        return ensureBenchLibrary();
    if (library.name == QLatin1String("copies"))
        return ensureBenchLibrary() && ensureCopies(benchLibraryRoot(), library);
    return ensureSmallFileMix() && ensureCopies(smallFileMixRoot(), library);
}

bool prepare(const QString& root, const QString& program, const QString& library, Setup& setup)
{
    setup.programDir = root + QStringLiteral("/bin");
    QDir().mkpath(setup.programDir);
    const QFileInfo programInfo(program);
    const QStringList names{programInfo.fileName(), QStringLiteral("libdiscwright.so")};
    for (const QString& name : names) {
        QFile::remove(setup.programDir + QLatin1Char('/') + name); // a kept folder's older copy
        if (!QFile::copy(programInfo.absolutePath() + QLatin1Char('/') + name,
                         setup.programDir + QLatin1Char('/') + name)) {
            std::printf("could not copy %s from %s\n", qPrintable(name), qPrintable(programInfo.absolutePath()));
            return false;
        }
    }
    setup.iniPath = setup.programDir + QStringLiteral("/config/kolvar/") + kIniName;
    QDir().mkpath(QFileInfo(setup.iniPath).absolutePath());
    if (!QFileInfo::exists(setup.iniPath)) { // a kept folder's file is left as the program wrote it
        QSettings ini(setup.iniPath, QSettings::IniFormat);
        ini.setValue(QStringLiteral("library/folders"), QStringList{library});
        // Nothing but the machine's own addresses.
        ini.setValue(QStringLiteral("downloads/checkForUpdates"), false);
        ini.setValue(QStringLiteral("discord/richPresence"), false);
        ini.setValue(QStringLiteral("advanced/watchMountedVolumes"), false);
    }
    for (const char* folder : {"home", "xdg", "runtime"}) {
        const QString path = root + QLatin1Char('/') + QLatin1String(folder);
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    setup.environment = QProcessEnvironment::systemEnvironment();
    setup.environment.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    setup.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/xdg"));
    setup.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
    setup.environment.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    setup.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return true;
}

// Resident memory and the allocator's bytes in use after each of the
// rescans, settled, against those after the first.
void printRescanMemory(const char* front, const QMap<QString, double>& figures)
{
    QStringList rss;
    QStringList inUse;
    for (int i = 1; i <= kRescans; ++i) {
        rss.append(QString::number(figures.value(QStringLiteral("rescan%1_rss_mb").arg(i)), 'f', 1));
        inUse.append(QString::number(figures.value(QStringLiteral("rescan%1_in_use_mb").arg(i)), 'f', 1));
    }
    const double first = figures.value(QStringLiteral("rescan1_rss_mb"));
    const double last = figures.value(QStringLiteral("rescan%1_rss_mb").arg(kRescans));
    std::printf("  %s memory: before the rescans RSS %.1f MB (in use %.1f MB); after each of %d rescans RSS %s MB "
                "(in use %s MB); after the last %+.1f %% of after the first\n",
                front, figures.value("rss_after_mb", figures.value("rss_mb")), figures.value("in_use_mb"), kRescans,
                qPrintable(rss.join(QLatin1Char(' '))), qPrintable(inUse.join(QLatin1Char(' '))),
                first > 0 ? (last - first) * 100 / first : 0.0);
}

// Cold scans, each in a fresh store of its own as a first run makes it,
// taken in turn with the plain eight-thread TagLib loop over the same files:
// the best of each. The store's write of the new cache, on its own thread,
// is timed apart.
void coldScanAgainstFloor(const QString& library, Row& row)
{
    if (budgetSpent("cold scan against the TagLib loop"))
        return;
    const QStringList files = audioFilesUnder(library);
    double flushSeconds = 0;
    for (int i = 0; i < kRuns && remainingMs() > 0; ++i) {
        const double floor = plainTagLoopSeconds(files, 8);
        if (row.floorSeconds < 0 || floor < row.floorSeconds)
            row.floorSeconds = floor;
        QTemporaryDir appDir;
        setAppDirPathOverride(appDir.path());
        useIniSettingsInConfigDir();
        double seconds = 0;
        {
            LibraryScanner scanner;
            QElapsedTimer timer;
            timer.start();
            scanner.scan({library});
            seconds = timer.nsecsElapsed() / 1e9;
        }
        QElapsedTimer flush;
        flush.start();
        flushSettingsStore();
        if (row.coldSeconds < 0 || seconds < row.coldSeconds) {
            row.coldSeconds = seconds;
            flushSeconds = flush.nsecsElapsed() / 1e9;
        }
    }
    setAppDirPathOverride(QString());
    std::printf("  cold scan %.3f s against the eight-thread TagLib loop's %.3f s over %d files: %.2fx (best of "
                "each; then the store's thread writes the cache in %.3f s) [load %s]\n",
                row.coldSeconds, row.floorSeconds, int(files.size()), row.coldSeconds / row.floorSeconds,
                flushSeconds, qPrintable(loadAverage()));
    std::fflush(stdout);
}

// A console in a fresh program folder: "folders add", the first scan, five
// rescans; its resident memory after each, against the warm console's.
void firstScanInAFreshConsole(const Setup& setup, const QString& library, Row& row)
{
    if (budgetSpent("a first scan in a fresh console"))
        return;
    QTemporaryDir fresh;
    const QMap<QString, double> figures =
        runChild(setup, {QStringLiteral("--child-console-first-scan"), fresh.path(), library});
    if (figures.isEmpty()) {
        std::printf("  fresh console: no figures\n");
        return;
    }
    QStringList rescans;
    double most = figures.value("first_scan_rss_mb");
    for (int i = 1; i <= kRescans; ++i) {
        const double rss = figures.value(QStringLiteral("rescan%1_rss_mb").arg(i));
        rescans.append(QString::number(rss, 'f', 1));
        most = qMax(most, rss);
    }
    row.firstScanMb = most;
    std::printf("  fresh console, folders add and scan: first scan %.1f s, RSS %.1f MB after it (in use %.1f MB, kept "
                "free by the allocator %.1f MB, peak %.1f MB); after each of %d rescans %s MB [load %s]\n",
                figures.value("first_scan_ms") / 1000.0, figures.value("first_scan_rss_mb"),
                figures.value("first_scan_in_use_mb"), figures.value("first_scan_kept_free_mb"),
                figures.value("first_scan_peak_mb"), kRescans, qPrintable(rescans.join(QLatin1Char(' '))),
                qPrintable(loadAverage()));
    std::fflush(stdout);
}

// The console's warm starts, kRuns of them: the medians go in the row.
void consoleWarmStarts(const Setup& setup, Row& row)
{
    QList<double> firstWaits;
    QList<double> ready;
    QList<double> readyCpu;
    QList<double> settled;
    for (int i = 0; i < kRuns && !budgetSpent("a console start"); ++i) {
        const ConsoleStart start = startConsole(setup, 120000);
        if (start.readyMs < 0) {
            std::printf("  console start %d: never ready\n", i + 1);
            continue;
        }
        firstWaits.append(start.firstWaitMs);
        ready.append(start.readyMs);
        readyCpu.append(start.cpuMs);
        settled.append(start.settledMb);
    }
    std::printf("  console warm start: first wait for input %s ms, the first 50 ms wait from %s ms (processor time by "
                "then %s ms); settled RSS %s MB [load %s]\n",
                qPrintable(range(firstWaits, "%.0f")), qPrintable(range(ready, "%.0f")),
                qPrintable(range(readyCpu, "%.0f")), qPrintable(range(settled, "%.1f")), qPrintable(loadAverage()));
    std::fflush(stdout);
    if (!ready.isEmpty()) {
        row.consoleFirstWaitMs = median(firstWaits);
        row.consoleReadyMs = median(ready);
        row.consoleSettledMb = median(settled);
        row.load = loadAverage();
    }
}

void runLibrary(const Library& library, const QString& program)
{
    const int tracks = library.tracks;
    QTemporaryDir temporaryRoot;
    const QString root = g_keepRoot.isEmpty() ? temporaryRoot.path() : g_keepRoot + QLatin1Char('/') + library.name;
    Setup setup;
    if (!prepare(root, program, library.root, setup))
        return;
    std::printf("\n%d tracks, %s (%s)\n", tracks, qPrintable(library.name), qPrintable(library.root));
    std::fflush(stdout);
    g_rows.append(Row());
    Row& row = g_rows.last();
    row.name = library.name;
    row.tracks = tracks;

    if (!g_consoleStartOnly)
        coldScanAgainstFloor(library.root, row);

    // The program's own first start scans cold and leaves the cache; a kept
    // folder whose settings file already holds it needs none.
    const bool warm = !g_keepRoot.isEmpty() && QFileInfo(setup.iniPath).size() > tracks * 100LL;
    if (!warm) {
        if (budgetSpent("the program's first start"))
            return;
        const ConsoleStart first = startConsole(setup, 900000);
        std::printf("  first start (cold scan, cache written): ready after %.1f s\n", first.readyMs / 1000.0);
    }
    std::printf("  settings file (holds the scan cache): %.1f MB\n", QFileInfo(setup.iniPath).size() / 1e6);
    std::fflush(stdout);

    if (g_consoleStartOnly) {
        consoleWarmStarts(setup, row);
        return;
    }

    if (budgetSpent("the console's saves and rescans"))
        return;
    const QMap<QString, double> console =
        runChild(setup, {QStringLiteral("--child-console"), setup.programDir});
    row.consoleRescansMb = console.value(QStringLiteral("rescan%1_rss_mb").arg(kRescans), -1);
    if (console.isEmpty()) {
        std::printf("  console child: no figures\n");
    } else {
        std::printf("  one settings save (console set volume 40): %.1f ms longest stall (the call itself %.1f ms); "
                    "RSS %.1f -> %.1f MB 3 s later [load %s]\n",
                    console.value("save_stall_ms"), console.value("save_call_ms"), console.value("rss_before_mb"),
                    console.value("rss_after_mb"), qPrintable(loadAverage()));
        std::printf("  console warm rescans in a running process: %.3f s median of %d (best %.3f s) [load %s]\n",
                    console.value("rescan_ms") / 1000.0, kRescans, console.value("rescan_best_ms") / 1000.0,
                    qPrintable(loadAverage()));
        printRescanMemory("console", console);
    }
    std::fflush(stdout);

    firstScanInAFreshConsole(setup, library.root, row);

    consoleWarmStarts(setup, row);

    QList<double> paints;
    QList<double> albumPaints;
    QList<double> stalls;
    QList<double> afterScan;
    QList<double> peaks;
    QList<double> rescans;
    QList<double> rescanStalls;
    QList<double> rescanPeaks;
    QList<double> quits;
    QList<double> quitFlushes;
    QMap<QString, double> lastWindow;
    int rescanScans = 0;
    int scans = 0;
    int rows = 0;
    for (int i = 0; i < kRuns && !budgetSpent("a window start"); ++i) {
        const qint64 spawnedAt = QDateTime::currentMSecsSinceEpoch();
        const QMap<QString, double> window = runChild(
            setup, {QStringLiteral("--child-window"), setup.programDir, QString::number(spawnedAt)});
        if (!window.contains(QStringLiteral("quit_started_at"))) {
            std::printf("  window start %d: no figures\n", i + 1);
            continue;
        }
        lastWindow = window;
        paints.append(window.value("paint_ms"));
        albumPaints.append(window.value("album_paint_ms"));
        stalls.append(window.value("stall_after_paint_ms"));
        afterScan.append(window.value("stall_after_scan_ms"));
        peaks.append(window.value("peak_mb"));
        scans = int(window.value("scans"));
        rows = int(window.value("rows"));
        rescans.append(window.value("rescan_ms") / 1000.0);
        rescanStalls.append(window.value("rescan_stall_ms"));
        rescanPeaks.append(window.value("rescan_peak_mb"));
        rescanScans = int(window.value("rescan_scans"));
        quits.append(window.value("ended_at") - window.value("quit_started_at"));
        quitFlushes.append(window.value("quit_flush_ms"));
    }
    std::printf("  window start to first paint: %s ms; to the first paint showing albums: %s ms [load %s]\n",
                qPrintable(range(paints, "%.0f")), qPrintable(range(albumPaints, "%.0f")), qPrintable(loadAverage()));
    std::printf("  window: longest stall after first paint while the start-up rescan runs %s ms; peak RSS at start "
                "%s MB; the album list filled %d time(s) by the start-up rescan's end, %d album rows\n",
                qPrintable(range(stalls, "%.0f")), qPrintable(range(peaks, "%.1f")), scans, rows);
    std::printf("  window: longest stall in the half second after the rescan is in place %s ms\n",
                qPrintable(range(afterScan, "%.0f")));
    std::printf("  window: warm rescans in the running window %s s (longest stall meanwhile %s ms, %d scanFinished "
                "for %d rescans); peak RSS by then %s MB [load %s]\n",
                qPrintable(range(rescans, "%.3f")), qPrintable(range(rescanStalls, "%.0f")), rescanScans, kRescans,
                qPrintable(range(rescanPeaks, "%.1f")), qPrintable(loadAverage()));
    if (!lastWindow.isEmpty())
        printRescanMemory("window", lastWindow);
    std::printf("  window closed to the end of its process, settings saved and in the file: %s ms (of which saving "
                "and the file %s ms) [load %s]\n",
                qPrintable(range(quits, "%.0f")), qPrintable(range(quitFlushes, "%.0f")), qPrintable(loadAverage()));
    std::fflush(stdout);

    QList<double> sigterms;
    QList<double> windowSettled;
    QList<double> windowPeaks;
    bool kept = true;
    for (int i = 0; i < kRuns && !budgetSpent("a window program's quit"); ++i) {
        const WindowQuit quit = quitWindowProgram(setup, library.root);
        if (quit.quitMs < 0) {
            std::printf("  window program %d: did not end\n", i + 1);
            continue;
        }
        sigterms.append(quit.quitMs);
        windowSettled.append(quit.settledMb);
        windowPeaks.append(quit.peakMb);
        kept = kept && quit.settingsKept;
    }
    std::printf("  window program, peak RSS %s MB, settled RSS %s MB; SIGTERM to the end of the process %s ms; "
                "settings file %s [load %s]\n",
                qPrintable(range(windowPeaks, "%.1f")), qPrintable(range(windowSettled, "%.1f")),
                qPrintable(range(sigterms, "%.0f")),
                kept ? "intact" : "LOST its folders", qPrintable(loadAverage()));
    std::fflush(stdout);
    row.windowPeakMb = median(windowPeaks);
    row.windowSettledMb = median(windowSettled);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && qstrcmp(argv[1], "--child-console-first-scan") == 0)
        return runConsoleFirstScanChild(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc >= 3 && qstrcmp(argv[1], "--child-console") == 0)
        return runConsoleChild(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc >= 4 && qstrcmp(argv[1], "--child-window") == 0)
        return runWindowChild(argc, argv, QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong());

    QCoreApplication app(argc, argv);
    g_run.start();
    nameApplication();
    QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/tavrin");
    QList<Library> libraries = allLibraries();
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--program"))
            program = QFileInfo(arguments.at(i + 1)).absoluteFilePath();
        else if (arguments.at(i) == QLatin1String("--only"))
            g_consoleStartOnly = arguments.at(i + 1) == QLatin1String("console-start");
        else if (arguments.at(i) == QLatin1String("--keep"))
            g_keepRoot = QFileInfo(arguments.at(i + 1)).absoluteFilePath();
        else if (arguments.at(i) == QLatin1String("--budget"))
            g_budgetMs = arguments.at(i + 1).toLongLong() * 1000;
        else if (arguments.at(i) == QLatin1String("--libraries")) {
            const QStringList names = arguments.at(i + 1).split(QLatin1Char(','));
            libraries.removeIf([&names](const Library& library) { return !names.contains(library.name); });
        }
    }
    std::printf("program %s; offscreen; load average %s (1, 5, 15 min)\n", qPrintable(program),
                qPrintable(loadAverage()));
    for (const Library& library : std::as_const(libraries)) {
        if (!ensureLibrary(library)) {
            std::printf("could not make the %s library in %s\n", qPrintable(library.name), qPrintable(library.root));
            return 1;
        }
    }
    for (const Library& library : std::as_const(libraries))
        runLibrary(library, program);

    // One row per library: the console's warm start (its first wait for
    // input, and the start of its first 50 ms wait, medians) and its
    // resident memory settled after the start, after five rescans, and in a
    // fresh folder after its first scan and five rescans (the most); the
    // window program's peak and settled memory (medians); the cold scan
    // against the eight-thread TagLib loop.
    std::printf("\nrows (-1: not measured; memory in MB, times in ms):\n");
    std::printf("  %-10s %7s  %11s %11s  %15s %15s %15s  %11s %14s  %16s  %s\n", "library", "tracks",
                "console", "console", "console settled", "after rescans", "fresh, scanned", "window peak",
                "window settled", "cold scan / loop", "load");
    std::printf("  %-10s %7s  %11s %11s  %15s %15s %15s  %11s %14s  %16s\n", "", "", "first wait", "idle 50 ms",
                "", "", "", "", "", "");
    for (const Row& row : std::as_const(g_rows)) {
        std::printf("  %-10s %7d  %11.0f %11.0f  %15.1f %15.1f %15.1f  %11.1f %14.1f  %9.2fx %5.1fs  %s\n",
                    qPrintable(row.name), row.tracks, row.consoleFirstWaitMs, row.consoleReadyMs, row.consoleSettledMb,
                    row.consoleRescansMb, row.firstScanMb, row.windowPeakMb, row.windowSettledMb,
                    row.floorSeconds > 0 ? row.coldSeconds / row.floorSeconds : -1.0, row.coldSeconds,
                    qPrintable(row.load));
    }
    std::printf("load average at the end %s; %.0f s of the %lld s budget used\n", qPrintable(loadAverage()),
                g_run.elapsed() / 1000.0, static_cast<long long>(g_budgetMs / 1000));
    return 0;
}
