// The console's update commands and release notes against a loopback
// release host: announcements, the declined tag, downloads that fail in
// every way a package can be bad, and an install that hands over to the
// script and quits.
#include "ConsoleFixture.h"
#include "LoopbackHttpServer.h"
#include "SettingsStore.h"
#include "TestAppDir.h"
#include "ZipFixtures.h"

#include "AppPaths.h"
#include "Launcher.h"
#include "LowEndConsole.h"
#include "ReleaseHost.h"
#include "UpdateCheck.h"
#include "UpdateDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

namespace {

// The release checks ask for this path. Tests key both the served answer and the request count on
// it, which is how a check that must not happen is shown not to have happened.
const QString latestPath = "/repos/brennick/tavrin-audio-player/releases/latest";
// The query string is part of the text under which the release notes test serves its answer and
// counts requests.
const QString listPath = "/repos/brennick/tavrin-audio-player/releases?per_page=100";

// Tag and body go in exactly as given, so a test can pass trailing blanks or CRLF line ends and
// see what the console makes of them. An empty asset list gives a release that has a tag but
// nothing to install.
QByteArray releaseJson(const QString& tag, const QString& body, const QList<QPair<QString, QString>>& assets)
{
    QJsonArray list;
    for (const auto& asset : assets)
        list.append(QJsonObject{{"name", asset.first}, {"browser_download_url", asset.second}});
    return QJsonDocument(QJsonObject{{"tag_name", tag}, {"body", body}, {"assets", list}}).toJson();
}

// The package every successful install uses: one top folder with the new
// program, a library and a hidden file.
QByteArray goodPackage()
{
    // The library's 300000 bytes are checked again after unpacking, and the hidden file shows that
    // names starting with a dot are unpacked too.
    return zipBytes({zipFolder("tavrin/"), zipProgram("tavrin/tavrin"),
                     zipFile("tavrin/lib/a.so", QByteArray(300000, 'a')), zipFile("tavrin/.version", "2.5.0")});
}

// Runs the event loop while `line` is typed until the console quits; false
// when it did not quit within the time-out.
bool runsUntilQuit(ConsoleDriver& driver, const QString& line)
{
    bool timedOut = false;
    // Both timers use this object as their context, so they die when the function returns. A
    // time-out still pending would otherwise fire into a later test and write to a local variable
    // that is gone.
    QObject scope;
    // The line must be typed from inside the running loop, because a quit asked for before exec()
    // has no effect. The zero timer fires once the loop runs.
    QTimer::singleShot(0, &scope, [&] { driver.type(line); });
    QTimer::singleShot(10000, &scope, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    // A quit by the console ends the loop with 0; the time-out ends it with 1 and sets the flag as
    // well.
    const int code = QCoreApplication::exec();
    return code == 0 && !timedOut;
}

// A one-shot server that answers with a body and no Content-Length (the
// end of the body is the end of the connection).
class UnsizedServer : public QTcpServer
{
public:
    explicit UnsizedServer(const QByteArray& body)
        : m_body(body)
    {
        // Without a port argument the system picks a free one, so url() has an address to give
        // only after this call.
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = nextPendingConnection();
            // The socket is the context of its own handler, so the handler cannot outlive it.
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // Nothing is sent before the blank line that ends the request head has been seen.
                // The property stops a later readyRead from sending the body a second time.
                if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                    return;
                socket->setProperty("answered", true);
                // With no length in the head the client knows no total, so it has nothing to work
                // out a percentage from.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n");
                socket->write(m_body);
                // The close waits until the written bytes have gone out. An abort here could cut
                // the body short, and its end is marked only by the end of the connection.
                socket->disconnectFromHost();
            });
            // The socket is emitting the signal at this moment, so it is deleted later from the
            // event loop and not on the spot.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    // The port is filled in first and the path last, so a percent sign in the path is not taken
    // for a placeholder.
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path); }

private:
    // Kept as a member because the answer is sent from the event loop, long after the constructor
    // has returned.
    QByteArray m_body;
};

// The console's first library scan has reported.
bool settled(ConsoleDriver& d)
{
    // Tests wait for this line before they type. A scan report arriving later could become the
    // last line, which many checks compare. It presumes a configuration without library folders.
    return d.waitFor("no library folders configured; return to gui mode and add one in settings");
}

// One recorded call of the detached starter. The starter's third argument is not kept.
struct Launch
{
    QString program;
    QStringList arguments;
};

} // namespace

// Each test gets its own app folder and a new loopback release host, while the replaced starter
// stays in place for the whole run, so an install is recorded here and no script is run. Tests
// that need a quiet console switch the automatic check off in the settings before they build the
// driver.
class ConsoleUpdatesTest : public QObject
{
    Q_OBJECT

private:
    // Made anew in init(), so request counts start from nothing; package addresses must be taken
    // from the current server.
    std::unique_ptr<LoopbackHttpServer> server;
    QList<Launch> launches;
    // The result the replaced starter gives back. With false, an install goes through every step
    // up to the launch and the console stays open, so its lines can still be read.
    bool launcherWorks = true;

    // A second call within a test replaces the answer, as if the host had published another
    // release meanwhile.
    void serveRelease(const QString& tag, const QString& body, const QList<QPair<QString, QString>>& assets)
    {
        server->setBody(latestPath, releaseJson(tag, body, assets), "application/json");
    }
    // The announcement of a release with a base package at `packagePath`.
    void offer(ConsoleDriver& d, const QString& packagePath)
    {
        // Only a base package is listed, hence "(base)" in the awaited line. The package itself
        // must already be served at the path when the caller goes on to install.
        serveRelease("v2.5.0", "", {{updateAssetName(false), server->url(packagePath)}});
        d.type("update check");
        QVERIFY(d.waitFor("version v2.5.0 is available; install with update install (base) or skip with update no"));
    }
    // Hidden entries count too, so a leftover temporary file with a dot name would be noticed. A
    // folder that does not exist gives the same empty list as an empty one.
    QStringList updateFolderNames() const
    {
        return QDir(updatesDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    void initTestCase()
    {
        // The lambda holds a pointer to this object, so cleanupTestCase() has to take it out again
        // before the object goes away.
        setDetachedStarter([this](const QString& program, const QStringList& arguments, const QString&) {
            launches.append({program, arguments});
            return launcherWorks;
        });
        // A short limit keeps the stall case quick; it is also where the "0.4 seconds" of that
        // row's expected message comes from.
        UpdateDownload::setStallTimeoutMs(400);
    }
    void cleanupTestCase()
    {
        setDetachedStarter({});
        UpdateDownload::setStallTimeoutMs(0);
    }
    void init()
    {
        server = std::make_unique<LoopbackHttpServer>();
        // The addresses contain the new server's own port, so the server has to exist first.
        setReleaseHostAddresses(server->baseUrl(), server->url("/page"));
        launches.clear();
        launcherWorks = true;
    }
    void cleanup()
    {
        // The addresses are turned away before the server is destroyed, so nothing started later
        // is pointed at a port that has been given up.
        setReleaseHostAddresses(QStringLiteral("http://127.0.0.1:1/"), QStringLiteral("http://127.0.0.1:1/"));
        server.reset();
    }

    void statusBlock_data()
    {
        // The column says where a version file is written. Without one the console falls back to
        // 2.3.0, so the rows with a file use 2.4.0 to show that it was read.
        QTest::addColumn<QString>("versionFile"); // "", "app" or "parent"
        QTest::addColumn<QString>("expected");
        QTest::newRow("no version.txt") << "" << "2.3.0";
        QTest::newRow("beside the program, first word") << "app" << "2.4.0";
        QTest::newRow("in the parent folder") << "parent" << "2.4.0";
    }
    void statusBlock()
    {
        QFETCH(QString, versionFile);
        QFETCH(QString, expected);
        TestAppDir dir;
        // The program folder lies one level below "install", so its parent is still inside the
        // test's own folder and can hold a version file as well.
        const QString app = dir.filePath("install/app");
        QDir().mkpath(app);
        setAppDirPathOverride(app);
        if (!versionFile.isEmpty()) {
            QFile file(versionFile == "app" ? app + "/version.txt" : dir.filePath("install/version.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Leading blanks, further words and a second line surround the number; from all this
            // only "2.4.0" may be shown.
            file.write("  2.4.0 build 7\nmore\n");
        }
        QSettings().setValue("downloads/checkForUpdates", false);
        ConsoleDriver d;
        QVERIFY(settled(d));
                QCOMPARE(d.type("update"), (QStringList{"> update", "local version: " + expected, "check updates: off",
                                                "update check|install [base|ml]|no|on|off"}));
        // A pending release joins the block.
        serveRelease("v9.0", "", {});
        // This release has no assets, so there is nothing to install, yet its tag is remembered as
        // pending.
        d.type("updates check");
        QVERIFY(d.waitFor("no release zip was found"));
        // The pending line comes after the echo, the local version and the check setting, which
        // makes it index 3. The capital letter shows that command words ignore case.
        QCOMPARE(d.type("Version").at(3), QString("pending update: v9.0"));
        QCOMPARE(d.type("update sideways").last(), QString("update check|install [base|ml]|no|on|off"));
    }

    // The automatic check honours the setting and the declined tag; the
    // manual one runs regardless and offers a declined release again.
    void automaticCheck()
    {
        TestAppDir dir;
        serveRelease("v2.4.0", "", {{updateAssetName(false), server->url("/p.zip")}});
        QSettings().setValue("downloads/checkForUpdates", false);
        {
            ConsoleDriver d;
            QVERIFY(settled(d));
            // There is nothing to await for a check that must not happen.
            QTest::qWait(1900);
            // The manual check below does reach the same path, so a count of zero here means that
            // the setting held the automatic one back.
            QCOMPARE(server->requestCount(latestPath), 0);
            // Taking a slice of one line gives an empty list when the reply is too short, so a
            // missing line fails the comparison instead of running past the end.
            QCOMPARE(d.type("update check").mid(1, 1), QStringList{"checking updates ..."});
            QVERIFY(d.waitFor("version v2.4.0 is available; install with update install (base) or skip with update no"));
            QCOMPARE(server->requestsFor(latestPath).last().header("user-agent"),
                     QByteArray("tavrin-audio-player-low-end"));
            QCOMPARE(d.type("update no").last(), QString("skipping v2.4.0"));
            // The console saves through the settings store, while this test reads through a
            // QSettings of its own. Without the flush it could read the file before the tag is in
            // it.
            flushSettingsStore();
            QCOMPARE(QSettings().value("downloads/ignoredUpdateTag").toString(), QString("v2.4.0"));
            // This also prepares the next block, whose console must find the automatic check
            // switched on.
            QCOMPARE(d.type("update on").last(), QString("check updates: on"));
        }
        flushSettingsStore();
        QVERIFY(QSettings().value("downloads/checkForUpdates").toBool());
        // The next block waits for one request. The earlier console's requests would satisfy that
        // wait at once if they were still counted.
        server->clearRequests();
        {
            // Declined as "v2.4.0"; offered as "V2.4.0 ": the same release.
            serveRelease("V2.4.0 ", "", {{updateAssetName(false), server->url("/p.zip")}});
            ConsoleDriver d;
            QVERIFY(settled(d));
            // The request shows that the automatic check did run, so its silence comes from the
            // declined tag and not from the check being off.
            QVERIFY(server->waitForRequests(1, 5000));
            const QStringList before = d.lines();
            d.type("update check");
            // The two blanks after the tag are intended: the tag is printed with its trailing
            // blank, although it was compared without it.
            QVERIFY(d.waitFor("version V2.4.0  is available; install with update install (base) or skip with update no"));
            // One announcement in this console's whole output means that the manual check made it
            // and the automatic one printed none.
            QCOMPARE(d.lines().filter("is available").size(), 1);
            Q_UNUSED(before);
        }
        {
            // Another release is offered by the automatic check.
            serveRelease("2.4.1", "", {});
            ConsoleDriver d;
            QVERIFY(settled(d));
            // With no assets the line names no package kinds in brackets. The longer wait leaves
            // room for the delay before an automatic check.
            QVERIFY(d.waitFor("version 2.4.1 is available; install with update install or skip with update no", 8000));
            QCOMPARE(d.type("update off").last(), QString("check updates: off"));
        }
        flushSettingsStore();
        QVERIFY(!QSettings().value("downloads/checkForUpdates").toBool());
    }

    void announcements()
    {
        TestAppDir dir;
        QSettings().setValue("downloads/checkForUpdates", false);
        ConsoleDriver d;
        QVERIFY(settled(d));
                // The outer blanks, the CRLF and the long dash all have to be cleaned up: two
                // plain lines are expected, the first with a hyphen. The ml package is listed
                // first, but the announcement names base first.
                serveRelease("v2.5.0", QString::fromUtf8("  fixes \u2014 more\r\nsecond line  "),
                     {{updateAssetName(true), server->url("/m.zip")}, {updateAssetName(false), server->url("/b.zip")}});
        d.type("update check");
        QVERIFY(d.waitFor("release notes:"));
        const QStringList lines = d.lines();
        const int at = lines.indexOf("release notes:");
        QCOMPARE(lines.at(at - 1),
                 QString("version v2.5.0 is available; install with update install (base, base + ml) or skip with update no"));
        QCOMPARE(lines.at(at + 1), QString("fixes - more"));
        QCOMPARE(lines.at(at + 2), QString("second line"));

        // The same version as the installed one, so it is not newer and makes no offer. A "v" in
        // front is not needed for the comparison.
        serveRelease("2.3.0", "", {});
        d.type("update fetch");
        QVERIFY(d.waitFor("newest version already installed: 2.3.0"));
        // The earlier offer stays pending.
        QCOMPARE(d.type("update").at(3), QString("pending update: v2.5.0"));

        // Skipping also drops the pending release, so the status block shrinks back to four lines:
        // echo, version, check setting and usage.
        QCOMPARE(d.type("update skip").last(), QString("skipping v2.5.0"));
        QCOMPARE(d.type("update").size(), 4);

        // An ml choice without an ml package has nothing to fetch either.
        serveRelease("v2.6.0", "", {{updateAssetName(false), server->url("/b.zip")}});
        d.type("update check");
        QVERIFY(d.waitFor("version v2.6.0 is available; install with update install (base) or skip with update no"));
        // The release is pending with a base package only. Asking for ml does not fall back to
        // base.
        QCOMPARE(d.type("update install ml").last(), QString("no pending release zip; run update check"));

        // The host unreachable: a manual check says so, the console goes on.
        setReleaseHostAddresses(QStringLiteral("http://127.0.0.1:1/"), QString());
        d.type("update check");
        // The refusal arrives from the event loop some time after the command has returned, so the
        // last line is polled.
        QTRY_VERIFY(d.lines().last().startsWith("update check failed: "));
        // Comparing the line with its own lower-case form shows that the system's error text was
        // lowered too, whatever its wording.
        QCOMPARE(d.lines().last(), d.lines().last().toLower());
        QVERIFY(d.lines().last().contains("refused"));
        QCOMPARE(d.type("update").at(1), QString("local version: 2.3.0"));
    }

    // Every failing download leaves no package, nothing unpacked, no script,
    // and a console that takes the next command.
    void failedDownloads_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("stall");
        QTest::addColumn<QString>("expected"); // the line, or its start when it ends in "*"

        const QByteArray good = goodPackage();
        QTest::newRow("404") << QByteArray("missing") << 404 << false << "update download failed: *";
        QTest::newRow("stall") << good << 200 << true << "update download failed: no data for 0.4 seconds";
        // A zip keeps its directory of entries at the end, so cutting the file in half loses it.
        QTest::newRow("truncated zip") << good.left(good.size() / 2) << 200 << false
                                       << "update download failed: update zip is damaged";
        // The zip can be listed here; only the checksum of the content does not match, so reading
        // the directory alone would not find the damage.
        QTest::newRow("bad crc") << zipWithBadCrc("tavrin", programBytes(), 0755) << 200 << false
                                 << "update download failed: update zip is damaged";
        // The other entry is a plain program file, so the row can fail only because of the path
        // that climbs out of the folder.
        QTest::newRow("../x") << zipBytes({zipFile("tavrin", "x"), zipFile("../x", "x")}) << 200 << false
                              << "update download failed: update zip has unsafe entries";
        QTest::newRow("/abs") << zipBytes({zipFile("/abs", "x")}) << 200 << false
                              << "update download failed: update zip has unsafe entries";
        QTest::newRow("link") << zipBytes({zipFile("tavrin", "x"), zipLink("lib", "/usr/lib")}) << 200 << false
                              << "update download failed: update zip has unsafe entries";
        // This path stays inside the package, but a top folder of this name is refused like the
        // others.
        QTest::newRow("config/") << zipBytes({zipFile("tavrin", "x"), zipFolder("config/")}) << 200 << false
                                 << "update download failed: update zip has unsafe entries";
    }
    void failedDownloads()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, stall);
        QFETCH(QString, expected);
        TestAppDir dir;
        QSettings().setValue("downloads/checkForUpdates", false);
        ConsoleDriver d;
        QVERIFY(settled(d));
                LoopbackHttpServer::Response response;
        response.status = status;
        response.body = body;
        if (stall) {
            // Half of the body is sent and then nothing more, so the download has begun when the
            // 400 ms limit set in initTestCase() runs out.
            response.stall = LoopbackHttpServer::Stall::MidBody;
            response.stallAfterBytes = body.size() / 2;
        }
        server->setResponse("/p.zip", response);
        offer(d, "/p.zip");
        QCOMPARE(d.type("update install").mid(1, 1), QStringList{"downloading update ..."});
        QTRY_VERIFY2_WITH_TIMEOUT(d.lines().last().startsWith("update download failed: "),
                                  qPrintable(d.lines().join('|')), 10000);
        QCOMPARE(d.lines().last(), d.lines().last().toLower());
        // Only the fixed start is compared when the expected text ends in a star, since the rest
        // depends on the network error's wording.
        if (expected.endsWith('*'))
            QVERIFY2(d.lines().last().startsWith(expected.chopped(1)), qPrintable(d.lines().last()));
        else
            QCOMPARE(d.lines().last(), expected);
        // Neither the zip nor an unpacked folder nor a script may be left behind.
        QCOMPARE(updateFolderNames(), QStringList());
        QVERIFY(launches.isEmpty());
        // The offer stays, so the install can be tried again.
        QCOMPARE(d.type("update").at(3), QString("pending update: v2.5.0"));
    }

    void progressLines()
    {
        TestAppDir dir;
        QSettings().setValue("downloads/checkForUpdates", false);
        // With a launch that works the console would quit at the end; this way its progress lines
        // can be read and a second install can follow.
        launcherWorks = false;
        ConsoleDriver d;
        QVERIFY(settled(d));
        // Random content, so the package stays large and arrives in parts.
        QByteArray noise(3 * 1024 * 1024, Qt::Uninitialized);
        // A fixed xorshift start value gives the same bytes on every run. It must not be zero,
        // because these steps turn zero into zero for good.
        quint32 x = 2463534242u;
        for (char& c : noise) {
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            c = char(x);
        }
        const QByteArray package = zipBytes({zipProgram("tavrin"), zipFile("blob", noise)});
        server->setBody("/sized.zip", package);
        offer(d, "/sized.zip");
        d.type("update install");
        QVERIFY(d.waitFor("could not start update script", 10000));
        QList<int> shown;
        // "download: 30%" loses its ten leading characters and the percent sign, which leaves 30.
        for (const QString& line : d.lines().filter("download: "))
            shown << line.mid(10).chopped(1).toInt();
        // Checked first because last() on an empty list is not allowed.
        QVERIFY(!shown.isEmpty());
        QCOMPARE(shown.last(), 100);
        // Lines are at least ten points apart, except that the final 100 may follow sooner, as in
        // 90, 95 refused but 95, 100 accepted.
        for (int i = 1; i < shown.size(); ++i)
            QVERIFY(shown.at(i) >= shown.at(i - 1) + 10 || shown.at(i) == 100);

        // Without a size nothing is printed between the start and the end.
        UnsizedServer unsized(package);
        serveRelease("v2.7.0", "", {{updateAssetName(false), unsized.url("/unsized.zip")}});
        d.type("update check");
        QVERIFY(d.waitFor("version v2.7.0 is available; install with update install (base) or skip with update no"));
        const QStringList lines = d.type("update install");
        QVERIFY(d.waitFor("could not start update script", 10000));
        // The slice starts at the second install's echo, so the percentages of the first do not
        // count.
        QCOMPARE(d.lines().mid(d.lines().lastIndexOf("> update install")),
                 (QStringList{"> update install", "downloading update ...", "installing update ...",
                              "could not start update script"}));
        Q_UNUSED(lines);
    }

    void installHandsOverAndQuits()
    {
        TestAppDir dir;
        QSettings().setValue("downloads/checkForUpdates", false);
        ConsoleDriver d;
        QVERIFY(settled(d));
                LoopbackHttpServer::Response redirect;
        // The package address answers with a redirect, so the install passes only when the
        // download follows it to the real file.
        redirect.status = 302;
        redirect.headers = {{"Location", server->url("/files/real.zip").toUtf8()}};
        server->setResponse("/r.zip", redirect);
        server->setBody("/files/real.zip", goodPackage());
        offer(d, "/r.zip");
        QVERIFY(runsUntilQuit(d, "update install"));

        QCOMPARE(launches.size(), 1);
        const QString script = QDir(updatesDir()).filePath("apply-update.sh");
        QCOMPARE(launches.first().program, QString("/bin/sh"));
        QCOMPARE(launches.first().arguments, QStringList{script});
        QCOMPARE(server->requestsFor("/files/real.zip").size(), 1);
        QCOMPARE(server->requestsFor("/files/real.zip").first().header("user-agent"),
                 QByteArray("tavrin-audio-player-low-end"));
        const QString extract = QDir(updatesDir()).filePath("extracted");
        // The program's executable permission has to survive unpacking, or the installed program
        // could not be started.
        QVERIFY(QFileInfo(extract + "/tavrin/tavrin").isExecutable());
        QCOMPARE(QFileInfo(extract + "/tavrin/lib/a.so").size(), 300000);
        QVERIFY(QFileInfo::exists(extract + "/tavrin/.version"));
        QVERIFY(QFileInfo::exists(QDir(updatesDir()).filePath(updateAssetName(false))));
        QFile file(script);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // The script is given this process's id to wait for, so that files are replaced only after
        // the program has ended. The test and the console share one process, hence the same id.
        QVERIFY(text.startsWith("#!/bin/sh\npid_to_wait=" + QByteArray::number(QCoreApplication::applicationPid())));
        // The path is compared in the file system's encoding, as the shell will read it.
        QVERIFY(text.contains("target='" + QFile::encodeName(appDirPath()) + "'\n"));
        QCOMPARE(d.lines().mid(d.lines().size() - 2),
                 (QStringList{"download: 100%", "installing update ..."}));
    }

    void failingLauncherStays()
    {
        TestAppDir dir;
        QSettings().setValue("downloads/checkForUpdates", false);
        launcherWorks = false;
        ConsoleDriver d;
        QVERIFY(settled(d));
        server->setBody("/p.zip", goodPackage());
        offer(d, "/p.zip");
        d.type("update yes");
        QVERIFY(d.waitFor("could not start update script", 10000));
        // The launch was tried once and refused. The offer stays pending, so the user can run the
        // install again.
        QCOMPARE(launches.size(), 1);
        QCOMPARE(d.type("update").at(3), QString("pending update: v2.5.0"));
    }

    void releaseNotes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("expected");
        // Each release gives a heading, a blank line and its text, with another blank line between
        // releases. A missing name drops out of the heading, the time is cut to the day, and a
        // missing body is replaced by a fixed text.
        QTest::newRow("two releases") << 200
            << QByteArray(R"([{"tag_name":"v2.4.0","name":"Spring","published_at":"2026-04-01T10:00:00Z","body":"a \u2014 b"},
                              {"tag_name":"v2.3.0","published_at":"2026-01-02T10:00:00Z"}])")
            << QStringList{"v2.4.0 - Spring (2026-04-01)", "", "a - b", "", "v2.3.0 (2026-01-02)", "",
                           "no release notes"};
        // Valid JSON, but an object where a list is expected; it counts as having no notes, not as
        // a failed fetch.
        QTest::newRow("an error object") << 200 << QByteArray(R"({"message":"rate limited"})")
                                         << QStringList{"no release notes found"};
        QTest::newRow("server error") << 500 << QByteArray("oops")
                                      << QStringList{"release notes fetch failed: *"};
    }
    void releaseNotes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, expected);
        TestAppDir dir;
        QSettings().setValue("downloads/checkForUpdates", false);
        ConsoleDriver d;
        QVERIFY(settled(d));
                server->setBody(listPath, body, "application/json", status);
        const QStringList typed = d.type("changelog");
        QVERIFY2(typed.mid(1, 1) == QStringList{"fetching release notes ..."}, qPrintable(typed.join('|')));
        // The size test keeps last() away from an empty list while the reply is still on its way.
        QTRY_VERIFY(server->requestCount(listPath) == 1 && d.lines().size() > 0
                    && !d.lines().last().startsWith("fetching"));
        // The line count is awaited before the text is compared, so notes that are only partly
        // printed are not judged too early.
        QTRY_COMPARE(d.lines().mid(d.lines().lastIndexOf("fetching release notes ...") + 1).size(),
                     expected.size());
        const QStringList got = d.lines().mid(d.lines().lastIndexOf("fetching release notes ...") + 1);
        if (expected.last().endsWith('*'))
            QVERIFY2(got.last().startsWith(expected.last().chopped(1)), qPrintable(got.last()));
        else
            QCOMPARE(got, expected);
        QCOMPARE(server->requestsFor(listPath).first().header("user-agent"),
                 QByteArray("tavrin-audio-player-low-end"));
    }
};

QTEST_MAIN(ConsoleUpdatesTest)
#include "test_console_updates.moc"
