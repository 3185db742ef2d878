// A harness for trying the network doors as a user would: a loopback
// catalogue and release host whose answers come in the wire shapes a broken
// or hostile server sends, and the real console or window over an install
// folder.
//   try_wire console|window|window-update <install folder>
// The catalogue lists 14 releases, each with one track. Pages 3 to 8 answer
// in a bad shape (3 a negative chunk size, 4 a chunk header of 2^63 bytes and
// 600 MiB of filler, 5 an unparsable chunk size, 6 a chunk longer than its
// header, 7 a body cut before its last chunk, 8 a length that lies high and
// a close); so do the tracks of releases 9 to 14 (in the same order), while
// 1 and 2 are whole. The release host offers version 9.0.0 whose packages
// come cut (base) and with a negative chunk size (ml).
// Lines on stdin are typed into the console; "!release <shape>" answers the
// latest-release request in a shape ("good", "negative", "huge",
// "unparsable", "cut"); "!click
// <text>" clicks the visible button showing that text; "close" closes the
// front end. In the mode "window-update" the window checks for updates as
// it does at start (its overlay's texts are printed as lines too). On stdout: every console line and window notice
// ("line: <s> s <text>"), "turn: <ms> ms of processor time at <s> s" each
// time a turn of the loop took longer than ever before (over 20 ms), and at
// the end the peak resident memory and the bytes the server sent.
#include "AppPaths.h"
#include "AppSettings.h"
#include "AudioFixtures.h"
#include "CataloguePages.h"
#include "LowEndConsole.h"
#include "MainWindow.h"
#include "RawHttpServer.h"
#include "ReleaseHost.h"
#include "Skin.h"
#include "ThreadTurnWatch.h"
#include "UpdateCheck.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr qint64 kMiB = qint64(1) << 20;

QByteArray lengthHead(qint64 length, const QByteArray& type)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(length)
        + "\r\n\r\n";
}

// The answer `body` in a bad shape: 3 to 8 as in the file's comment.
RawHttpServer::Reply shaped(int shape, const QByteArray& body, const QByteArray& type)
{
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    switch (shape) {
    case 3:
        return {chunked + "-10\r\n", 100, 'x', {}, true};
    case 4:
        return {chunked + "7fffffffffffffff\r\n" + body, 600 * kMiB, ' ', {}, true};
    case 5:
        return {chunked + "zz\r\n" + body + "\r\n0\r\n\r\n", 0, ' ', {}, true};
    case 6:
        return {chunked + QByteArray::number(body.size() - 8, 16) + "\r\n" + body + "\r\n0\r\n\r\n", 0, ' ', {}, true};
    case 7:
        return {chunked + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n", 0, ' ', {}, false};
    case 8:
        return {"HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size() * 1000)
                    + "\r\n\r\n" + body,
                0, ' ', {}, false};
    default:
        return {lengthHead(body.size(), type) + body, 0, ' ', {}, false};
    }
}

void serve(RawHttpServer& server, const QByteArray& audio)
{
    QByteArray listing = "<html><h1>audio</h1>";
    for (int r = 1; r <= 14; ++r) {
        const QByteArray n = QByteArray::number(r);
        listing += "<a href='/audio/r" + n + "'>release " + n + "</a>\n";
        const QByteArray page = "<h1>release " + n + "</h1><a href='/users/ann'>ann</a><p>#1 song " + n
            + ".wav</p><a href='/uploads/audio/r" + n + "/01 song " + n + ".wav'>1</a>";
        server.setReply("/audio/r" + n, shaped(r >= 3 && r <= 8 ? r : 0, page, "text/html"));
        server.setReply("/uploads/audio/r" + n + "/01%20song%20" + n + ".wav",
                        shaped(r >= 9 ? r - 6 : 0, audio, "audio/wav"));
    }
    server.setReply("/audio", shaped(0, listing + "</html>", "text/html"));
    // The packages, as the release offers them.
    server.setReply("/base.zip", shaped(7, QByteArray(200000, 'z'), "application/zip"));
    server.setReply("/ml.zip", shaped(3, QByteArray(200000, 'z'), "application/zip"));
}

void serveRelease(RawHttpServer& server, const QByteArray& shape)
{
    const QByteArray release = "{\"tag_name\":\"v9.0.0\",\"body\":\"a newer one\",\"assets\":[{\"name\":\""
        + updateAssetName(false).toUtf8() + "\",\"browser_download_url\":\"" + server.url("/base.zip").toUtf8()
        + "\"},{\"name\":\"" + updateAssetName(true).toUtf8() + "\",\"browser_download_url\":\""
        + server.url("/ml.zip").toUtf8() + "\"}]}";
    const int code = shape == "negative" ? 3 : shape == "huge" ? 4 : shape == "unparsable" ? 5 : shape == "cut" ? 7 : 0;
    server.setReply("/repos/brennick/tavrin-audio-player/releases/latest", shaped(code, release, "application/json"));
}

qint64 peakKiB()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString install = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    QApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QApplication::setOrganizationName(QStringLiteral("kolvar"));
    setAppDirPathOverride(install);
    useIniSettingsInConfigDir();

    QByteArray audio;
    {
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("song.wav"));
        AudioFixtures::writeWav(wav, AudioFixtures::sine(44100 / 2, 2, 44100, 440.0, 0.2), 2, 44100);
        QFile file(wav);
        if (file.open(QIODevice::ReadOnly))
            audio = file.readAll();
    }
    RawHttpServer server;
    server.setSendBuffer(0);
    serve(server, audio);
    serveRelease(server, "good");
    setCatalogueOriginsOverride(server.url(), server.url());
    setReleaseHostAddresses(server.url("/"), server.url("/page"));

    AppSettings settings;
    settings.load();
    settings.folders = {QDir(install).filePath(QStringLiteral("music"))};
    QDir().mkpath(settings.folders.first());
    settings.scanOnStart = false;
    settings.richPresence = false;
    settings.checkForUpdates = mode == QLatin1String("window-update");
    settings.save();

    QElapsedTimer clock;
    clock.start();
    ThreadTurnWatch turns;
    turns.start();
    double longest = 20;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (turns.longestMs() > longest) {
            longest = turns.longestMs();
            std::printf("turn: %.1f ms of processor time at %.1f s\n", longest, clock.elapsed() / 1000.0);
            std::fflush(stdout);
        }
    });
    ticker.start(100);

    std::unique_ptr<QWidget> front;
    if (mode == QLatin1String("console")) {
        front = std::make_unique<LowEndConsole>();
    } else {
        applySkinStyleSheet(loadSkin(settings.skin), false);
        auto window = std::make_unique<MainWindow>(&settings);
        window->resize(1200, 760);
        front = std::move(window);
    }
    front->show();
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
        if (QWidget* card = front->findChild<QWidget*>(QStringLiteral("updateCard"))) {
            for (QLabel* label : card->findChildren<QLabel*>())
                if (label->isVisible() && !label->text().isEmpty())
                    now << QStringLiteral("[update] ") + label->text();
        }
        for (const QString& line : now) {
            if (!seen.contains(line)) {
                seen << line;
                std::printf("line: %.1f s %s\n", clock.elapsed() / 1000.0, qPrintable(line));
            }
        }
        std::fflush(stdout);
    });
    lines.start(50);
    QTimer::singleShot(500, [&front] {
        if (auto* sort = front->findChild<QWidget*>(QStringLiteral("albumSort"))) {
            const QPoint at = sort->mapToGlobal(sort->rect().center());
            std::printf("sort box: %d %d\n", at.x(), at.y());
            std::fflush(stdout);
        }
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
        std::printf("peak resident memory: %.1f MB; longest turn %.1f ms of processor time; server sent %.1f MiB\n",
                    peakKiB() / 1024.0, turns.longestMs(), server.bytesTaken() / double(kMiB));
        std::fflush(stdout);
    });
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            front->close();
            return;
        }
        pending.append(buffer, int(got));
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "close") {
                front->close();
            } else if (line.startsWith("!release ")) {
                serveRelease(server, line.mid(9));
            } else if (line.startsWith("!click ")) {
                const QString text = QString::fromUtf8(line.mid(7));
                for (QAbstractButton* button : front->findChildren<QAbstractButton*>()) {
                    if (button->isVisible() && button->isEnabled() && button->text() == text) {
                        std::printf("clicked: %.1f s %s\n", clock.elapsed() / 1000.0, qPrintable(text));
                        QTest::mouseClick(button, Qt::LeftButton);
                        break;
                    }
                }

            } else if (auto* edit = front->findChild<QLineEdit*>(QStringLiteral("consoleInput"))) {
                std::printf("typed: %.1f s %s\n", clock.elapsed() / 1000.0, line.constData());
                edit->setText(QString::fromUtf8(line));
                QTest::keyClick(edit, Qt::Key_Return);
            }
        }
    });
    std::printf("state: ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}
