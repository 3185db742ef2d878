// Start-up of the window mode over the library benchmark's collection of
// 10,000 files: milliseconds from the start of a fresh process to the
// window's first paint, and the peak resident memory once the start-up
// rescan has filled the album list. One warm-up process fills the scan cache
// and the file cache, then five fresh processes are measured.
//
// The collection is the one bench_scan makes in /tmp/tavrin-bench-library;
// it is made by running bench_scan when missing.

#include "AppPaths.h"
#include "AppSettings.h"
#include "MainWindow.h"
#include "Skin.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

// The bench reaches the window's scanner the way the tests do.
class MainWindowTestAccess
{
public:
    static LibraryScanner& scanner(MainWindow& w) { return w.scanner; }
    static void refreshAlbumList(MainWindow& w) { w.refreshAlbumList(); }
};

namespace {

// Both paths have to match what bench_scan writes. kRoot must stay above kMarker, because
// constants of one source file are initialised in order and kMarker is built from kRoot.
const QString kRoot = QStringLiteral("/tmp/tavrin-bench-library");
const QString kMarker = kRoot + QStringLiteral("/.complete-10000");
const int kRuns = 5;

// Reads one figure of this process from Linux's /proc. The key includes the colon: for "VmHWM:" a
// line such as "VmHWM:   153600 kB" is cut after the key, trimmed to "153600 kB" and split at the
// space, giving 153600. The result is -1 when the file can't be opened or no line starts with the
// key.
qint64 statusKb(const char* key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines)
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Notes the first paint of any widget of the window.
class FirstPaint : public QObject
{
public:
    // Milliseconds since the epoch, with 0 meaning that nothing has been painted yet.
    qint64 at = 0;

protected:
    // Installed on the application object, the filter sees events before their receivers do, so
    // the time noted is the moment a paint is about to be delivered, not when it is done. The test
    // for 0 keeps later paints from overwriting it, and returning false lets the event go on to
    // its widget.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (at == 0 && event->type() == QEvent::Paint && watched->isWidgetType())
            at = QDateTime::currentMSecsSinceEpoch();
        return false;
    }
};

// The measured process. startedAt was read by the parent just before launching it; both sides use
// the wall clock since the epoch, so the difference includes process creation and library loading.
// The directory override and the switch to ini settings come before load, so that it reads the
// record the parent saved.
int runChild(int argc, char** argv, const QString& appDir, qint64 startedAt)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QApplication::setOrganizationName(QStringLiteral("kolvar"));
    setAppDirPathOverride(appDir);
    useIniSettingsInConfigDir();
    FirstPaint paint;
    // In place before the window is made, so the first paint can't slip past it.
    app.installEventFilter(&paint);

    AppSettings settings;
    settings.load();
    applySkinStyleSheet(loadSkin(settings.skin), false);
    MainWindow window(&settings, nullptr);
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    bool scanned = false;
    // Connected before show and before events are first pumped, so that a rescan finishing in
    // either is noticed.
    QObject::connect(&scanner, &LibraryScanner::scanFinished, [&] { scanned = true; });
    window.resize(1280, 800);
    window.show();

    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    // One limit of 60 s from here covers both the wait for the paint and the wait for the album
    // rows further down.
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + 60000;
    while (paint.at == 0 && QDateTime::currentMSecsSinceEpoch() < deadline)
        app.processEvents(QEventLoop::AllEvents, 20);
    // Sampled before the waits for the scan, to give the memory in use at about the first paint
    // apart from the later peak.
    const qint64 paintRssKb = statusKb("VmRSS:");
    // The start-up rescan; should the window not start one, the bench scans
    // through the window's scanner itself so the library is in memory.
    const qint64 scanWait = QDateTime::currentMSecsSinceEpoch() + 1000;
    while (!scanned && QDateTime::currentMSecsSinceEpoch() < scanWait)
        app.processEvents(QEventLoop::AllEvents, 20);
    // Copied now because the bench's own scan below may also emit scanFinished and set the flag,
    // which would hide who did the scanning.
    bool windowScanned = scanned;
    if (!scanned) {
        scanner.scan(settings.folders);
        MainWindowTestAccess::refreshAlbumList(window);
    }
    // The rows may turn up some time after the scan. This wait ends once a row exists, or about 4
    // s after the scan wait began: its 1 s plus 3 s more.
    while (albums->count() == 0 && QDateTime::currentMSecsSinceEpoch() < deadline) {
        app.processEvents(QEventLoop::AllEvents, 20);
        if (QDateTime::currentMSecsSinceEpoch() > scanWait + 3000)
            break;
    }
    // A few more rounds let work still queued after the list was filled run before memory is read.
    for (int i = 0; i < 10; ++i)
        app.processEvents(QEventLoop::AllEvents, 10);
    // runOnce picks this line apart by name, so the fields must stay single words of the form
    // name=value with one space between them. A renamed field would be ignored there and its
    // default kept.
    std::printf("paint_ms=%lld paint_rss_kb=%lld peak_kb=%lld rss_kb=%lld tracks=%d album_rows=%d window_scan=%d\n",
                paint.at - startedAt, paintRssKb, statusKb("VmHWM:"), statusKb("VmRSS:"), int(scanner.tracks().size()),
                albums->count(), windowScanned ? 1 : 0);
    // Sends the line down the pipe before the window is torn down.
    std::fflush(stdout);
    return 0;
}

// The values of -1 mark times and sizes that were not obtained, as when the child does not finish
// in time.
struct Result
{
    qint64 paintMs = -1;
    qint64 peakKb = -1;
    qint64 paintRssKb = -1;
    int tracks = 0;
    int rows = 0;
    int windowScan = 0;
};

// Starts one fresh child and reads its report. Standard output is captured for parsing, while
// standard error goes straight through to the terminal.
Result runOnce(const QString& program, const QString& appDir, const QProcessEnvironment& env)
{
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Taken before start, so that creating the process counts towards the time to first paint.
    const qint64 startedAt = QDateTime::currentMSecsSinceEpoch();
    child.start(program, {QStringLiteral("--child"), appDir, QString::number(startedAt)});
    Result result;
    // Also false when the program could not be started. After five minutes the defaults are
    // returned, and the QProcess destructor kills a child that is still running.
    if (!child.waitForFinished(300000))
        return result;
    const QByteArray out = child.readAllStandardOutput();
    for (const QByteArray& field : out.trimmed().split(' ')) {
        const QList<QByteArray> pair = field.split('=');
        // Words that are not exactly one name and one value are skipped, so other text on standard
        // output does little harm.
        if (pair.size() != 2)
            continue;
        if (pair[0] == "paint_ms")
            result.paintMs = pair[1].toLongLong();
        else if (pair[0] == "paint_rss_kb")
            result.paintRssKb = pair[1].toLongLong();
        else if (pair[0] == "peak_kb")
            result.peakKb = pair[1].toLongLong();
        else if (pair[0] == "tracks")
            result.tracks = pair[1].toInt();
        else if (pair[0] == "album_rows")
            result.rows = pair[1].toInt();
        else if (pair[0] == "window_scan")
            result.windowScan = pair[1].toInt();
    }
    return result;
}

// Five runs give index 2, the true middle value. Unlike a bare lookup, an empty list gives -1.
qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the QCoreApplication below, since a process may hold only one application
    // object and the child makes a QApplication. The arguments after --child are the app directory
    // and the start time, in the order runOnce passes them.
    if (argc >= 4 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong());

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    const QString binDir = QCoreApplication::applicationDirPath();
    if (!QFileInfo::exists(kMarker)) {
        std::printf("making the collection with bench_scan first...\n");
        std::fflush(stdout);
        QProcess::execute(binDir + QStringLiteral("/bench_scan"), {});
        // The marker, not bench_scan's exit code, decides whether the collection is complete.
        if (!QFileInfo::exists(kMarker)) {
            std::printf("no collection in %s\n", qPrintable(kRoot));
            return 1;
        }
    }

    // Both directories serve the warm-up and all measured runs, which is how what the warm-up
    // leaves there reaches the later processes. They are deleted when main returns.
    QTemporaryDir appDir;
    QTemporaryDir home;
    QDir().mkpath(home.path() + QStringLiteral("/runtime"));
    // The XDG base directory rules ask for a runtime directory that only its owner can enter.
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!env.contains(QStringLiteral("SDL_AUDIODRIVER")))
        env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));

    // The record the window starts from: the collection, a rescan at start,
    // nothing online.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    // The same two calls that runChild makes, with the same directory, so that save below writes
    // where the children load.
    setAppDirPathOverride(appDir.path());
    useIniSettingsInConfigDir();
    AppSettings settings;
    settings.folders = {kRoot};
    settings.scanOnStart = true;
    settings.checkForUpdates = false;
    settings.richPresence = false;
    settings.watchMountedVolumes = false;
    settings.save();

    const QString program = QCoreApplication::applicationFilePath();
    // Printed for information only; its figures stay out of the medians.
    const Result warm = runOnce(program, appDir.path(), env);
    std::printf("warm-up: %lld ms to first paint, %lld MB peak, %d tracks, %d album rows%s\n", warm.paintMs,
                warm.peakKb / 1024, warm.tracks, warm.rows,
                warm.windowScan ? "" : " (the window started no rescan: the bench scanned through its scanner)");
    QList<qint64> paints;
    QList<qint64> peaks;
    for (int i = 0; i < kRuns; ++i) {
        const Result r = runOnce(program, appDir.path(), env);
        std::printf("run %d: %lld ms to first paint (%lld MB resident then), %lld MB peak RSS, %d tracks, %d album rows\n",
                    i + 1, r.paintMs, r.paintRssKb / 1024, r.peakKb / 1024, r.tracks, r.rows);
        paints << r.paintMs;
        peaks << r.peakKb;
    }
    std::printf("start to first paint: median %lld ms (goal <= 600)\n", median(paints));
    // The kernel's figures are in units of 1024 bytes, so 153600 divided by 1024 prints as 150 MB,
    // with any remainder cut off.
    std::printf("peak RSS with the library loaded: median %lld MB (goal <= 150)\n", median(peaks) / 1024);
    return 0;
}
