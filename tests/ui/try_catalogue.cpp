// A harness for trying the catalogue as a user would: a loopback catalogue
// of 20,000 releases (every 64th page missing; releases 10000 to 10199 with
// a short playable track, but 10089 whose file is missing), and the real console
// or window over an install folder, driven by hand (xdotool) under Xvfb.
//   try_catalogue window|console <install folder> [hostile]
// With "hostile" the catalogue is 20 releases instead, whose release 2
// trickles in a byte a second, release 3 sends 200 MiB without a length and
// release 4 200 MiB with one.
// On stdout: "state: ready" once it shows, and every time the thread is held
// longer than ever before (over 50 ms), "held: <ms> ms at <s> s", and every
// time one turn of its loop took more of its own processor time than ever
// before (over 20 ms), "turn: <ms> ms of processor time at <s> s"; at quit,
// the bytes each hostile page sent. Every line the console prints and every
// notice the window shows: "line: <s> s <text>". A line "close" on stdin
// closes the front end as its close button does.
#include "AudioFixtures.h"
#include "LoopbackHttpServer.h"

#include "AppPaths.h"
#include "AppSettings.h"
#include "CataloguePages.h"
#include "LowEndConsole.h"
#include "MainWindow.h"
#include "Skin.h"
#include "ThreadTurnWatch.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPoint>
#include <QSocketNotifier>

#include <unistd.h>
#include <QTextBlock>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

void serve(LoopbackHttpServer& server)
{
    QByteArray listing = "<html><h1>audio</h1>";
    for (int r = 1; r <= 20000; ++r) {
        const QByteArray n = QByteArray::number(r);
        listing += "<a href='/audio/r" + n + "'>release " + n + "</a>\n";
        if (r % 64 == 0)
            continue;
        server.setBody("/audio/r" + QString::number(r),
                       "<h1>release " + n + "</h1><a href='/users/a" + QByteArray::number(r % 97) + "'>artist "
                           + QByteArray::number(r % 97) + "</a><p>#1 song " + n + ".wav</p><a href='/uploads/audio/r"
                           + n + "/01 song " + n + ".wav'>1</a>",
                       "text/html");
    }
    server.setBody("/audio", listing + "</html>", "text/html");
    // Audio for releases 10000 to 10199 (the first albums listed), but
    // 10089, whose file is missing.
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("song.wav"));
    AudioFixtures::writeWav(wav, AudioFixtures::sine(44100 / 2, 2, 44100, 440.0, 0.2), 2, 44100);
    QFile file(wav);
    file.open(QIODevice::ReadOnly);
    const QByteArray audio = file.readAll();
    for (int r = 10000; r < 10200; ++r) {
        if (r != 10089)
            server.setBody("/uploads/audio/r" + QString::number(r) + "/01%20song%20" + QString::number(r) + ".wav",
                           audio, "audio/wav");
    }
}

void serveHostile(LoopbackHttpServer& server)
{
    QByteArray listing = "<html><h1>audio</h1>";
    for (int r = 1; r <= 20; ++r) {
        const QByteArray n = QByteArray::number(r);
        listing += "<a href='/audio/r" + n + "'>release " + n + "</a>\n";
        server.setBody("/audio/r" + QString::number(r),
                       "<h1>release " + n + "</h1><p>#1 song " + n + ".wav</p><a href='/uploads/audio/r" + n
                           + "/01 song " + n + ".wav'>1</a>",
                       "text/html");
    }
    server.setBody("/audio", listing + "</html>", "text/html");
    LoopbackHttpServer::Response slow;
    slow.body = "<h1>slow</h1>" + QByteArray(100000, ' ');
    slow.contentType = "text/html";
    slow.trickleMs = 1000;
    server.setResponse("/audio/r2", slow);
    LoopbackHttpServer::Response huge;
    huge.generatedBytes = qint64(200) << 20;
    huge.contentType = "text/html";
    huge.chunked = true;
    server.setResponse("/audio/r3", huge);
    huge.chunked = false;
    server.setResponse("/audio/r4", huge);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3 && argc != 4)
        return 2;
    const bool hostile = argc == 4 && QByteArray(argv[3]) == "hostile";
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString install = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    QApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QApplication::setOrganizationName(QStringLiteral("kolvar"));
    setAppDirPathOverride(install);
    useIniSettingsInConfigDir();

    LoopbackHttpServer server;
    if (hostile)
        serveHostile(server);
    else
        serve(server);
    if (hostile) {
        QObject::connect(&app, &QCoreApplication::aboutToQuit, [&server] {
            for (const char* path : {"/audio/r2", "/audio/r3", "/audio/r4"})
                std::printf("sent: %s %lld bytes\n", path, server.bytesSent(QString::fromLatin1(path)));
            std::fflush(stdout);
        });
    }
    setCatalogueOriginsOverride(server.baseUrl(), server.baseUrl());

    AppSettings settings;
    settings.load();
    settings.folders = {QDir(install).filePath(QStringLiteral("music"))};
    QDir().mkpath(settings.folders.first());
    settings.scanOnStart = false;
    settings.richPresence = false;
    settings.checkForUpdates = false;
    settings.save();

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 50;
    qint64 lastCpu = ThreadTurnWatch::threadCpuNs();
    qint64 longestCpu = 20000000;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        const qint64 cpu = ThreadTurnWatch::threadCpuNs();
        if (now - last > longest) {
            longest = now - last;
            std::printf("held: %lld ms at %.1f s\n", longest, now / 1000.0);
            std::fflush(stdout);
        }
        if (cpu - lastCpu > longestCpu) {
            longestCpu = cpu - lastCpu;
            std::printf("turn: %.1f ms of processor time at %.1f s\n", longestCpu / 1e6, now / 1000.0);
            std::fflush(stdout);
        }
        last = now;
        lastCpu = cpu;
    });
    ticker.start(1);

    std::unique_ptr<QWidget> front;
    if (mode == QLatin1String("console")) {
        front = std::make_unique<LowEndConsole>();
    } else {
        applySkinStyleSheet(loadSkin(settings.skin), false);
        auto window = std::make_unique<MainWindow>(&settings);
        window->resize(1100, 700);
        front = std::move(window);
    }
    front->show();
    // What the user reads, with the time it showed.
    QStringList seen;
    QTimer lines;
    QObject::connect(&lines, &QTimer::timeout, [&] {
        QStringList now;
        if (auto* output = front->findChild<QPlainTextEdit*>(QStringLiteral("consoleOutput"))) {
            for (QTextBlock block = output->document()->firstBlock(); block.isValid(); block = block.next())
                now << block.text();
        }
        for (QLabel* label : front->findChildren<QLabel*>(QStringLiteral("coverCopiedOverlay")))
            if (label->isVisible() && !seen.contains(label->text()))
                now << label->text();
        for (const QString& line : now) {
            if (!seen.contains(line)) {
                seen << line;
                std::printf("line: %.1f s %s\n", clock.elapsed() / 1000.0, qPrintable(line));
            }
        }
        std::fflush(stdout);
    });
    lines.start(50);
    // Where the album order box is, for a click.
    QTimer::singleShot(500, [&front] {
        if (auto* sort = front->findChild<QWidget*>(QStringLiteral("albumSort"))) {
            const QPoint at = sort->mapToGlobal(sort->rect().center());
            std::printf("sort box: %d %d\n", at.x(), at.y());
            std::fflush(stdout);
        }
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&front, &input] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0 || QByteArray(buffer, 5) == "close") {
            input.setEnabled(false);
            front->close();
        }
    });
    std::printf("state: ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}
