// A harness for trying the update path as a user would: a loopback release
// host offering v2.5.0 with a package built here (served slowly, so the
// progress shows), and the real console or window over an install folder.
// The window is driven through its overlay buttons, one state every few
// seconds; each state is announced on stdout ("state: ...") for screenshots.
//   try_updates window|console|offline <install folder> [package.zip]
// With a package file, that file is served for both packages instead of the
// one built here, and what the console prints or the overlay says is echoed
// on stdout with the milliseconds since start ("at 1234 ms: ...").
#include "LoopbackHttpServer.h"
#include "ZipFixtures.h"

#include "AppPaths.h"
#include "AppSettings.h"
#include "LowEndConsole.h"
#include "MainWindow.h"
#include "ReleaseHost.h"
#include "Skin.h"
#include "UpdateCheck.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace {

// Each line is flushed at once: stdout on a pipe is otherwise block-buffered, and a script taking
// screenshots would read the state long after it had passed.
void announce(const char* state)
{
    std::printf("state: %s\n", state);
    std::fflush(stdout);
}

// The new version: one top folder holding a stand-in for the program (it
// notes that it was started), a library, a hidden file and a folder the
// installation skips.
QByteArray package(const QString& programName)
{
    // The array starts uninitialized because the loop below writes each byte of it. Patternless
    // bytes keep the package near 3 MB even where the archive is compressed, so the download lasts
    // long enough to watch.
    QByteArray noise(3 * 1024 * 1024, Qt::Uninitialized);
    // The generator's state must not be zero: shifts and xors of zero give zero again, and the
    // library would be a run of zeros. The fixed start makes the same bytes on each run.
    quint32 x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        c = char(x);
    }
    return zipBytes({zipFolder("tavrin-2.5.0/"),
                     zipFile("tavrin-2.5.0/" + programName,
                             "#!/bin/sh\necho \"started by the update at $(date)\" > \"$(dirname \"$0\")/restarted.txt\"\n",
                             0755),
                     zipFile("tavrin-2.5.0/lib/libnew.so", noise), zipFile("tavrin-2.5.0/version.txt", "2.5.0\n"),
                     zipFile("tavrin-2.5.0/.release", "v2.5.0"), zipFile("tavrin-2.5.0/.github/ci.yml", "ci")});
}

// Serves one body in steps (64 KB by default) every 40 ms, so a 3 MB package
// takes about two seconds.
class SlowServer : public QTcpServer
{
public:
    // No port is passed to listen, so the system picks a free one; url() gives usable addresses
    // only once that has happened, which is why listening starts in the constructor.
    explicit SlowServer(const QByteArray& body, int step = 65536)
        : m_body(body), m_step(step)
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = nextPendingConnection();
            // The "sent" property has two jobs: while unset it means that no answer has begun, and
            // afterwards it is the offset of the next byte to send. Later data on the same
            // connection is therefore ignored. The request path is not looked at; whatever is
            // asked for gets the same body.
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                if (!socket->readAll().contains("\r\n\r\n") || socket->property("sent").isValid())
                    return;
                socket->setProperty("sent", 0);
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\nContent-Length: "
                              + QByteArray::number(m_body.size()) + "\r\n\r\n");
                // The timer is a child of the socket, so a client that goes away early takes the
                // timer with it and no tick writes to a deleted socket.
                auto* timer = new QTimer(socket);
                connect(timer, &QTimer::timeout, socket, [this, socket, timer] {
                    const int sent = socket->property("sent").toInt();
                    socket->write(m_body.mid(sent, m_step));
                    socket->setProperty("sent", sent + m_step);
                    // mid() cuts the last piece short, so the offset may run past the end. A body
                    // of just over 3 MB needs 49 steps of 65536 bytes, the last one nearly empty:
                    // 49 times 40 ms is about 1.96 s. disconnectFromHost() still sends what is
                    // buffered before it closes.
                    if (sent + m_step >= m_body.size()) {
                        timer->stop();
                        socket->disconnectFromHost();
                    }
                });
                timer->start(40);
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path); }

private:
    QByteArray m_body;
    int m_step;
};

// Finds a button of the update card by its exact text. Buttons that were hidden explicitly are
// passed over, so a button belonging to another state of the card is not clicked. Null means that
// no such button is on offer now.
QPushButton* overlayButton(QWidget* window, const QString& text)
{
    QWidget* card = window->findChild<QWidget*>("updateCard");
    for (QPushButton* button : card->findChildren<QPushButton*>())
        if (button->text() == text && !button->isHidden())
            return button;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Exit code 2 stands for wrong arguments and, below, for a package file that cannot be opened.
    if (argc != 3 && argc != 4)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString install = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    QApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QApplication::setOrganizationName(QStringLiteral("kolvar"));
    // The folder and the settings format are chosen before a settings record is loaded or a window
    // is built, so that what follows works on the given install folder.
    setAppDirPathOverride(install);
    useIniSettingsInConfigDir();

    // The package names its program after this very executable, so the update finds an entry with
    // the name of the program that is running.
    const QString programName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QByteArray served;
    if (argc == 4) {
        QFile given(QString::fromLocal8Bit(argv[3]));
        if (!given.open(QIODevice::ReadOnly))
            return 2;
        served = given.readAll();
    }
    // Echoing hangs on the bytes, not on the argument: an empty package file counts as none given,
    // so the built package is served and nothing is echoed.
    const bool echo = !served.isEmpty();
    QElapsedTimer sinceStart;
    sinceStart.start();
    auto echoLine = [&sinceStart](const QString& text) {
        std::printf("at %lld ms: %s\n", static_cast<long long>(sinceStart.elapsed()), qPrintable(text));
        std::fflush(stdout);
    };
    // A given package arrives in 1 MB steps, so a large one is not slow.
    SlowServer packages(echo ? served : package(programName), echo ? 1 << 20 : 65536);
    LoopbackHttpServer host;
    // Both variants lead to the same slow server. The two paths differ, but it answers them with
    // the same bytes.
    QJsonArray assets{QJsonObject{{"name", updateAssetName(false)}, {"browser_download_url", packages.url("/base.zip")}},
                      QJsonObject{{"name", updateAssetName(true)}, {"browser_download_url", packages.url("/ml.zip")}}};
    host.setBody("/repos/brennick/tavrin-audio-player/releases/latest",
                 QJsonDocument(QJsonObject{{"tag_name", "v2.5.0"},
                                           {"body", QString::fromUtf8("faster library scans \u2014 and a new "
                                                                      "update path\r\n\r\n- packages are checked "
                                                                      "before they are installed\r\n- settings, "
                                                                      "data and caches are left alone")},
                                           {"assets", assets}})
                     .toJson(),
                 "application/json");
    host.setBody("/repos/brennick/tavrin-audio-player/releases?per_page=100",
                 R"([{"tag_name":"v2.5.0","name":"spring","published_at":"2026-04-01T10:00:00Z","body":"new update path"},
                     {"tag_name":"v2.3.0","published_at":"2026-01-02T10:00:00Z","body":"first portable release"}])",
                 "application/json");
    // Nothing normally listens on port 1 of the loopback address, so offline requests are refused
    // at once instead of waiting for a timeout.
    if (mode == "offline")
        setReleaseHostAddresses(QStringLiteral("http://127.0.0.1:1/"), QStringLiteral("http://127.0.0.1:1/"));
    else
        setReleaseHostAddresses(host.baseUrl(), host.url("/page"));

    if (mode == "console" || mode == "offline") {
        LowEndConsole console;
        console.show();
        QTimer echoTimer;
        if (echo) {
            auto* output = console.findChild<QPlainTextEdit*>();
            // The lambda keeps its own count of lines already printed and goes on from there at
            // each poll. A line is printed as it stands when first seen; if it grows afterwards,
            // the addition is not echoed.
            QObject::connect(&echoTimer, &QTimer::timeout, &console, [output, echoLine, shown = 0]() mutable {
                const QStringList lines = output->toPlainText().split('\n');
                for (; shown < lines.size(); ++shown)
                    echoLine("console: " + lines.at(shown));
            });
            echoTimer.start(50);
        }
        QTimer::singleShot(2500, &console, [&] {
            console.executeCommand("update");
            console.executeCommand("update check");
        });
        QTimer::singleShot(4500, &console, [&] {
            console.executeCommand("release");
            announce("console checked");
        });
        // The offline run ends itself after 8 s. The console run has no such timer here and goes
        // on until the application quits by other means. Its "downloading" state comes 1.2 s after
        // the install command, while the built package still needs about 2 s to arrive.
        if (mode == "console") {
            QTimer::singleShot(8000, &console, [&] { console.executeCommand("update install"); });
            QTimer::singleShot(9200, &console, [] { announce("console downloading"); });
        } else {
            QTimer::singleShot(8000, &app, &QCoreApplication::quit);
        }
        const int code = QApplication::exec();
        announce("quit");
        return code;
    }

    AppSettings settings;
    settings.load();
    // These switches are set after load(), which would otherwise put the folder's saved values
    // over them. The record is declared before the window, so the pointer handed over stays valid
    // for the window's whole life.
    settings.scanOnStart = false;
    settings.richPresence = false;
    settings.checkForUpdates = true;
    applySkinStyleSheet(loadSkin(settings.skin), false);
    MainWindow window(&settings);
    window.resize(1100, 700);
    window.show();

    QWidget* overlay = window.findChild<QWidget*>("updateOverlay");
    QTimer echoTimer;
    if (echo) {
        auto* label = window.findChild<QLabel*>("updateOverlayLabel");
        // The label is polled every 20 ms and echoed only when its text differs from the last one
        // printed, so a progress text that stands still gives one line.
        QObject::connect(&echoTimer, &QTimer::timeout, &window, [label, echoLine, shown = QString()]() mutable {
            if (label && label->text() != shown) {
                shown = label->text();
                echoLine("overlay: " + shown);
            }
        });
        echoTimer.start(20);
    }
    QTimer steps;
    int step = 0;
    // The script waits at step 0 until the overlay shows; from then on each 3 s tick moves it one
    // step. With the overlay up before the first tick, the prompt is announced at 3 s, "yes" is
    // clicked at 6 s, "base" at 9 s, and "downloading" follows at 10 s. Later ticks do nothing.
    QObject::connect(&steps, &QTimer::timeout, &window, [&] {
        if (overlay->isHidden() && step == 0)
            return;
        switch (step++) {
        case 0: announce("prompt"); break;
        case 1: overlayButton(&window, "yes")->click(); announce("package prompt"); break;
        case 2:
            overlayButton(&window, "base")->click();
            QTimer::singleShot(1000, &window, [] { announce("downloading"); });
            break;
        default: break;
        }
    });
    steps.start(3000);
    const int code = QApplication::exec();
    announce("quit");
    return code;
}
