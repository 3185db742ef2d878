// A long catalogue listing against a loopback server, as the console's
// "orvane fetch" and the window's catalogue refresh read it: 20,000 release
// links of which 312 pages are missing. Prints, for each front end, the time
// to publish, the longest time its thread was held, the most release
// requests in flight at once, how many release pages were asked for, the
// lines or notices it gave, and the peak resident memory.
//
// Each front end runs in a process of its own (the program starts itself
// with "console" or "window"), so the memory figures are its own.
#include "AppPaths.h"
#include "AppSettings.h"
#include "CatalogueRequest.h"
#include "CataloguePages.h"
#include "LibraryScanner.h"
#include "LoopbackHttpServer.h"
#include "LowEndConsole.h"
#include "MainWindow.h"

#if __has_include("CatalogueRefresh.h")
#include "CatalogueRefresh.h"
#define BENCH_HAS_REFRESH 1
#endif

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>

class MainWindowTestAccess
{
public:
    static LibraryScanner& scanner(MainWindow& w) { return w.scanner; }
    static QNetworkAccessManager& network(MainWindow& w) { return w.network; }
    static void refreshOrvaneCatalogue(MainWindow& w) { w.refreshOrvaneCatalogue(); }
};

namespace {

constexpr int releases = 20000;
// Every 64th page is missing: 312 of 20,000.
bool missing(int release)
{
    return release % 64 == 0;
}

void serve(LoopbackHttpServer& server)
{
    QByteArray listing = "<html>";
    for (int r = 1; r <= releases; ++r) {
        const QByteArray n = QByteArray::number(r);
        listing += "<a href='/audio/r" + n + "'>release " + n + "</a>\n";
        if (!missing(r))
            server.setBody("/audio/r" + QString::number(r),
                           "<h1>release " + n + "</h1><p>#1 song " + n + ".mp3</p><a href='/uploads/audio/r" + n
                               + "/01 song " + n + ".mp3'>1</a>",
                           "text/html");
    }
    server.setBody("/audio", listing + "</html>", "text/html");
}

long peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

int releaseRequests(const LoopbackHttpServer& server)
{
    int count = 0;
    for (const LoopbackHttpServer::Request& request : server.requests())
        count += request.path.startsWith("/audio/r") ? 1 : 0;
    return count;
}

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Records the longest gap between two turns of the event loop (a 1 ms
// timer), on the wall clock and in the thread's own processor time (which
// a loaded machine does not stretch), and, every 20 ms, what `sample`
// reports.
struct LoopWatch
{
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestNs = 0;
    qint64 lastCpu = threadCpuNs();
    qint64 longestCpuNs = 0;
    QTimer ticker;
    QTimer sampler;
    int peakSample = 0;

    explicit LoopWatch(std::function<int()> sample)
    {
        ticker.setInterval(1);
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            longestNs = qMax(longestNs, now - lastTick);
            lastTick = now;
            const qint64 cpu = threadCpuNs();
            longestCpuNs = qMax(longestCpuNs, cpu - lastCpu);
            lastCpu = cpu;
        });
        sampler.setInterval(20);
        QObject::connect(&sampler, &QTimer::timeout, [this, sample] { peakSample = qMax(peakSample, sample()); });
        clock.start();
        ticker.start();
        sampler.start();
    }
};

// Unfinished replies of a network manager: the requests in flight.
int unfinishedReplies(QNetworkAccessManager& network)
{
    int count = 0;
    for (QNetworkReply* reply : network.findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly))
        count += reply->isFinished() ? 0 : 1;
    return count;
}

template <typename Front>
int pipelinePeak(Front& front)
{
#ifdef BENCH_HAS_REFRESH
    int peak = 0;
    for (CatalogueRefresh* refresh : front.template findChildren<CatalogueRefresh*>())
        peak = qMax(peak, refresh->peakInFlight());
    return peak;
#else
    Q_UNUSED(front);
    return -1;
#endif
}

void setUp(QTemporaryDir& appDir, QTemporaryDir& home, AppSettings& settings)
{
    setAppDirPathOverride(appDir.path());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    useIniSettingsInConfigDir();
    settings.folders = {appDir.filePath(QStringLiteral("music"))};
    QDir().mkpath(settings.folders.first());
    settings.scanOnStart = false;
    settings.checkForUpdates = false;
    settings.richPresence = false;
    settings.watchMountedVolumes = false;
    settings.save();
}

int runConsole()
{
    QTemporaryDir appDir;
    QTemporaryDir home;
    AppSettings settings;
    setUp(appDir, home, settings);
    LoopbackHttpServer server;
    setCatalogueOriginsOverride(server.baseUrl(), server.baseUrl());
    serve(server);

    LowEndConsole console;
    auto* input = console.findChild<QLineEdit*>(QStringLiteral("consoleInput"));
    auto* output = console.findChild<QPlainTextEdit*>(QStringLiteral("consoleOutput"));
    // Let the start-up scan finish first.
    QElapsedTimer start;
    start.start();
    while (!output->toPlainText().contains(QStringLiteral("scan complete")) && start.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const int mark = output->toPlainText().size();

    LoopWatch watch([] { return 0; });
    QElapsedTimer timer;
    timer.start();
    input->setText(QStringLiteral("orvane fetch"));
    emit input->returnPressed();
    while (!output->toPlainText().mid(mark).contains(QStringLiteral("orvane ready:")) && timer.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double seconds = timer.nsecsElapsed() / 1e9;
    // The hold that ends with the publish is only seen at the next tick.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::printf("console \"orvane fetch\", %d release links (%d missing) on loopback:\n", releases, releases / 64);
    std::printf("  %.1f s to \"orvane ready\", longest hold of the console's thread %.0f ms (%.0f ms of its "
                "processor time)\n",
                seconds, watch.longestNs / 1e6, watch.longestCpuNs / 1e6);
    std::printf("  release pages asked for: %d, most in flight at once: %d, peak memory %ld MiB\n",
                releaseRequests(server), pipelinePeak(console), peakRssKb() / 1024);
    const QStringList lines = output->toPlainText().mid(mark).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("orvane")))
            std::printf("  printed: %s\n", qPrintable(line));
    }
    setCatalogueOriginsOverride(QString(), QString());
    return 0;
}

int runWindow()
{
    QTemporaryDir appDir;
    QTemporaryDir home;
    AppSettings settings;
    setUp(appDir, home, settings);
    LoopbackHttpServer server;
    setCatalogueOriginsOverride(server.baseUrl(), server.baseUrl());
    serve(server);

    MainWindow window(&settings);
    window.resize(1200, 800);
    window.show();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    QNetworkAccessManager& network = MainWindowTestAccess::network(window);
    QStringList notices;
    QTimer noticeWatch;
    noticeWatch.setInterval(20);
    QObject::connect(&noticeWatch, &QTimer::timeout, [&] {
        for (QLabel* label : window.findChildren<QLabel*>(QStringLiteral("coverCopiedOverlay"))) {
            if (!notices.contains(label->text()))
                notices << label->text();
        }
    });
    noticeWatch.start();

    LoopWatch watch([&network] { return unfinishedReplies(network); });
    QElapsedTimer timer;
    timer.start();
    MainWindowTestAccess::refreshOrvaneCatalogue(window);
    while (scanner.remoteTracks().isEmpty() && timer.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double seconds = timer.nsecsElapsed() / 1e9;
    // The hold that ends with the publish is only seen at the next tick.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::printf("window catalogue refresh, %d release links (%d missing) on loopback:\n", releases, releases / 64);
    std::printf("  %.1f s to publish %lld tracks, longest hold of the GUI thread %.0f ms (%.0f ms of its processor "
                "time)\n",
                seconds, static_cast<long long>(scanner.remoteTracks().size()), watch.longestNs / 1e6,
                watch.longestCpuNs / 1e6);
    std::printf("  release pages asked for: %d, most unfinished replies seen: %d (pipeline: %d), peak memory %ld MiB\n",
                releaseRequests(server), watch.peakSample, pipelinePeak(window), peakRssKb() / 1024);
    for (const QString& notice : notices)
        std::printf("  notice: %s\n", qPrintable(notice));
    // The part of the longest hold that is the hand-over itself: the
    // library's rebuild and the views' refill with the new albums.
    QElapsedTimer publish;
    publish.start();
    scanner.setRemoteTracks(scanner.remoteTracks());
    std::printf("  handing the same %lld tracks to the library again holds the thread %lld ms\n",
                static_cast<long long>(scanner.remoteTracks().size()), static_cast<long long>(publish.elapsed()));
    // The same hand-over with the album list showing the catalogue, covers
    // on: a row for every release.
    settings.showAlbumCovers = true;
    if (auto* sort = window.findChild<QComboBox*>(QStringLiteral("albumSort"))) {
        const QSignalBlocker blocker(sort);
        sort->setCurrentText(QStringLiteral("orvane"));
    }
    publish.restart();
    scanner.setRemoteTracks(scanner.remoteTracks());
    const auto* albumList = window.findChild<QListWidget*>(QStringLiteral("albums"));
    std::printf("  the same in the catalogue view (%d rows, covers on) holds the thread %lld ms\n",
                albumList ? albumList->count() : -1, static_cast<long long>(publish.elapsed()));
    setCatalogueOriginsOverride(QString(), QString());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QLatin1String("console"))
        return runConsole();
    if (mode == QLatin1String("window"))
        return runWindow();
    for (const QString& front : {QStringLiteral("console"), QStringLiteral("window")}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {front});
        child.waitForFinished(-1);
    }
    return 0;
}
