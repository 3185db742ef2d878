// Catalogue figures: release-page parsing on hostile pages, a whole refresh
// of 500 pages over loopback with the longest stall of the event loop, and
// a long file's length read from its header against a whole decode.
#include "AppPaths.h"
#include "AudioDecoder.h"
#include "CataloguePages.h"
#include "CatalogueRequest.h"
#include "CatalogueStore.h"
#include "CatalogueTracks.h"
#include "LibraryScanner.h"
#include "LoopbackHttpServer.h"
#include "MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <memory>

// The window's catalogue members, reached as the window's tests reach them.
class MainWindowTestAccess
{
public:
    static LibraryScanner& scanner(MainWindow& w) { return w.scanner; }
    static void refreshOrvaneCatalogue(MainWindow& w) { w.refreshOrvaneCatalogue(); }
};

namespace {

// Names under ".test" are reserved and belong to no real site.
const QString pageUrl = QStringLiteral("https://site.test/audio/r1");

// The calling thread's processor time in ms: on a busy machine it varies far
// less than the wall clock.
double threadCpuMs()
{
    timespec now{};
    // Work done on other threads is not counted here.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The best of three parses, wall clock and processor time.
void parseMs(const QByteArray& page, int* tracks, double* wallMs, double* cpuMs)
{
    *wallMs = 1e9;
    *cpuMs = 1e9;
    // The two minima are kept separately, so the best wall time and the best processor time may
    // come from different rounds.
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadCpuMs();
        const CatalogueRelease release = parseCatalogueReleasePage(page, pageUrl, QStringLiteral("x"));
        *cpuMs = qMin(*cpuMs, threadCpuMs() - cpuStart);
        *wallMs = qMin(*wallMs, timer.nsecsElapsed() / 1e6);
        *tracks = int(release.tracks.size());
    }
}

QByteArray repeated(const QByteArray& unit, int bytes)
{
    QByteArray page;
    page.reserve(bytes + unit.size());
    // Whole units are added, so the page can run over by less than one unit: "#1 " for 1,048,576
    // bytes gives 1,048,578. An empty unit would loop forever.
    while (page.size() < bytes)
        page += unit;
    return page;
}

// If every unclosed tag made the parser search to the end of the page, the work would grow with
// the square of the page size, and at 1 MiB that shows clearly in the times.
void hostilePages()
{
    const int size = 1 << 20;
    struct Case { const char* name; QByteArray page; };
    QByteArray entriesAndLinks;
    for (int i = 0; entriesAndLinks.size() < size; ++i) {
        entriesAndLinks += "<p>#" + QByteArray::number(i % 99 + 1) + " title " + QByteArray::number(i) + ".mp3</p>";
        // A link follows every third entry, so most entries have none, and the track numbers start
        // again at 1 after 99.
        if (i % 3 == 0)
            entriesAndLinks += "<a href='t" + QByteArray::number(i) + ".flac'>x</a>";
    }
    const Case cases[] = {
        {"repeated \"#1 \"", repeated("#1 ", size)},
        {"numbered lines and links", entriesAndLinks},
        {"unclosed anchors", repeated("<a href=\"/users/x\">u ", size)},
        {"unclosed images", repeated("<img src=\"/uploads/audio/r1/", size)},
        {"tag openers", repeated("<", size)},
        {"suffix soup", repeated(".mp3#1 a", size)},
    };
    std::printf("release page parse, 1 MiB hostile pages:\n");
    for (const Case& c : cases) {
        int tracks = 0;
        double wallMs = 0;
        double cpuMs = 0;
        parseMs(c.page, &tracks, &wallMs, &cpuMs);
        std::printf("  %-28s %8.1f ms (%.1f ms processor time, %d tracks)\n", c.name, wallMs, cpuMs, tracks);
    }
}

// Releases share 17 artists, so 7 and 24 both belong to "u7". Track 3 is listed as "#3 song 3.mp3"
// while its files are "03 song 3.mp3" and "03 song 3.flac", so the listed text and the file names
// differ by the leading zero.
QByteArray releasePage(int release)
{
    QByteArray page = "<html><h1>release " + QByteArray::number(release) + "</h1><a href='/users/u" +
        QByteArray::number(release % 17) + "'>artist " + QByteArray::number(release % 17) + "</a>"
        "<img src='/uploads/audio/r" + QByteArray::number(release) + "/cover.jpg'>";
    for (int t = 1; t <= 12; ++t) {
        const QByteArray name = (t < 10 ? "0" : "") + QByteArray::number(t) + " song " + QByteArray::number(t);
        page += "<p>#" + QByteArray::number(t) + " song " + QByteArray::number(t) + ".mp3</p>"
            "<audio src='/uploads/audio/r" + QByteArray::number(release) + "/" + name + ".mp3'></audio>"
            "<a href='/uploads/audio/r" + QByteArray::number(release) + "/" + name + ".flac'>flac</a>";
    }
    // Adds to the page's size without adding any tracks.
    page += QByteArray(4000, ' ') + "</html>";
    return page;
}

void onePageParse()
{
    const QByteArray page = releasePage(7);
    QElapsedTimer timer;
    timer.start();
    // The total is divided by 200 below, so the figure is a mean, unlike the best of three above.
    for (int i = 0; i < 200; ++i)
        parseOrvaneReleasePage(page, QStringLiteral("https://site.test/audio/r7"), QStringLiteral("x"), 7);
    std::printf("one release page of 12 tracks (%lld bytes): %.3f ms to parse\n",
                static_cast<long long>(page.size()), timer.nsecsElapsed() / 1e6 / 200);
}

// The window's own refresh, from the listing request to the published
// library, while a 1 ms timer records the longest time the event loop was
// held.
void wholeRefresh()
{
    QTemporaryDir appDir;
    QTemporaryDir home;
    // The folders and the environment are redirected before the settings and the window are made,
    // so that the run works on temporary folders instead of the user's own.
    setAppDirPathOverride(appDir.path());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    useIniSettingsInConfigDir();

    LoopbackHttpServer server;
    // Both catalogue origins point at the loopback server. Every page is registered before the
    // refresh starts, so none is asked for too early.
    setCatalogueOriginsOverride(server.baseUrl(), server.baseUrl());
    const int releases = 500;
    QByteArray listing = "<html>";
    for (int r = 1; r <= releases; ++r) {
        listing += "<a href='/audio/r" + QByteArray::number(r) + "'>release " + QByteArray::number(r) + "</a>\n";
        server.setBody("/audio/r" + QString::number(r), releasePage(r), "text/html");
    }
    server.setBody("/audio", listing + "</html>", "text/html");

    // A library folder (empty) keeps the window from opening its settings
    // dialog at its first turn, which would wait for an answer forever.
    AppSettings settings;
    settings.folders = {appDir.filePath(QStringLiteral("music"))};
    QDir().mkpath(settings.folders.first());
    settings.scanOnStart = false;
    settings.checkForUpdates = false;
    settings.richPresence = false;
    settings.watchMountedVolumes = false;
    // Takes a pointer to the settings, which are declared earlier and so outlive the window.
    MainWindow window(&settings);
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);

    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        // The gap between two ticks is the time the loop was held, plus the timer's own 1 ms. The
        // first gap counts from the start of the clock, so it includes the refresh call itself,
        // which runs before the loop does.
        longestStall = qMax(longestStall, now - lastTick);
        lastTick = now;
    });
    QEventLoop loop;
    // Connected before the refresh so that its signal cannot be missed. A scan that ends without
    // remote tracks does not end the wait.
    QObject::connect(&scanner, &LibraryScanner::scanFinished, &loop, [&] {
        if (!scanner.remoteTracks().isEmpty())
            loop.quit();
    });
    clock.start();
    ticker.start();
    MainWindowTestAccess::refreshOrvaneCatalogue(window);
    loop.exec();
    // Taken before the settling turns below, so their 50 ms are not part of the publish time.
    const double seconds = clock.nsecsElapsed() / 1e9;
    // The stall that ends with the publish is only seen at the next tick.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 50)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::printf("window refresh of %d pages x 12 tracks on loopback: %.2f s to publish %lld tracks, "
                "longest event-loop stall %.1f ms\n",
                releases, seconds, static_cast<long long>(scanner.remoteTracks().size()), longestStall / 1e6);
    setCatalogueOriginsOverride(QString(), QString());
    setAppDirPathOverride(QString());
}

// The kernel's peak of resident memory for this process, in KiB, or -1 when it cannot be read. It
// is a high-water mark: freeing memory does not lower it.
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

void longFileLength()
{
    QTemporaryDir dir;
    const QString flac = dir.filePath(QStringLiteral("hour.flac"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3600",
                                            "-ac", "2", flac});
    // Also false when ffmpeg could not be started. The wait is at most ten minutes.
    if (!ffmpeg.waitForFinished(600000) || ffmpeg.exitCode() != 0) {
        std::printf("60-minute flac: ffmpeg could not make the file\n");
        return;
    }
    // The header is measured before the decode because the peak only rises: after a whole decode
    // the header's small share would show as 0. Memory use below a peak reached earlier in the run
    // does not show either.
    const long before = peakRssKb();
    QElapsedTimer timer;
    timer.start();
    const qint64 headerMs = measureAudioDurationMs(flac);
    const double headerTime = timer.nsecsElapsed() / 1e6;
    const long afterHeader = peakRssKb();
    timer.restart();
    // An hour at 48000 Hz in stereo is 345,600,000 samples, all in memory at once.
    const DecodedAudio decoded = decodeAudioFile(flac, 48000, 2);
    const double decodeTime = timer.nsecsElapsed() / 1e6;
    const long afterDecode = peakRssKb();
    // Samples per channel times 1000 over the rate: 172,800,000 * 1000 / 48000 gives 3,600,000 ms.
    // The product needs 64 bits, and the test avoids a division by zero when nothing was decoded.
    const qint64 decodedMs = decoded.channels > 0 && decoded.sampleRate > 0
        ? qint64(decoded.samples.size() / decoded.channels) * 1000 / decoded.sampleRate
        : 0;
    std::printf("60-minute flac length: header %lld ms in %.1f ms (+%ld KiB peak); "
                "whole decode %lld ms in %.0f ms (+%ld KiB peak)\n",
                static_cast<long long>(headerMs), headerTime, afterHeader - before,
                static_cast<long long>(decodedMs), decodeTime, afterDecode - afterHeader);
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the QApplication, which picks its platform plugin as it is constructed. A
    // value already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    QApplication app(argc, argv);
    hostilePages();
    onePageParse();
    wholeRefresh();
    // Any argument skips the hour-long file, which takes a while to make.
    if (argc < 2)
        longFileLength();
    return 0;
}
