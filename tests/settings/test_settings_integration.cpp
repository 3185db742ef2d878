// The integration page: the Last.fm login against a loopback endpoint, log
// out, and the listen-along buttons and status.
#include "Lastfm.h"
#include "LoopbackHttpServer.h"
#include "SettingsTestSupport.h"
#include "TestAppDir.h"

#include <QCryptographicHash>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

using A = SettingsDialogTestAccess;

namespace {

// What a form-reading endpoint makes of the body: "+" is a blank, then the
// percent-encoding is undone.
QList<QPair<QString, QString>> formDecode(const QByteArray& body)
{
    QList<QPair<QString, QString>> pairs;
    // Splitting comes before decoding, so an ampersand encoded as %26 stays inside its value.
    for (const QByteArray& pair : body.split('&')) {
        const int eq = int(pair.indexOf('='));
        auto decode = [](QByteArray part) {
            // The plus signs must be replaced first. In "a+b%2B" this gives "a b+"; the other way
            // round, the encoded plus would turn into a blank too.
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part.replace('+', ' ')));
        };
        pairs.append({decode(pair.left(eq)), decode(pair.mid(eq + 1))});
    }
    return pairs;
}

} // namespace

class SettingsIntegrationTest : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests in this class, with requests cleared before each one. Only the timeout
    // test uses a server of its own.
    LoopbackHttpServer server;

    // Searches page 4 alone, so a button with the same text on another page cannot be hit by
    // mistake.
    QAbstractButton* button(SettingsDialog& dialog, const char* text)
    {
        return findButton(A::pages(dialog)->widget(4), QString::fromUtf8(text));
    }

private slots:
    void initTestCase()
    {
        keepReleaseNotesLocal();
        setOutputDeviceLister([] { return QStringList(); });
        QVERIFY(server.isListening());
        setLastfmApiEndpoint(QUrl(server.url(QStringLiteral("/2.0/"))));
    }

    // Qt Test runs this before each test function and each data row, which lets the tests compare
    // request counts with absolute numbers.
    void init() { server.clearRequests(); }

    void loginSendsSixSignedFields()
    {
        TestAppDir app;
        // The name differs from the typed one in its capital letter, so the later check can tell
        // that the server's spelling replaced the typed text.
        server.setBody(QStringLiteral("/2.0/"), R"({"session":{"name":"Listener","key":"abc123"}})",
                       "application/json");
        SettingsDialog dialog(AppSettings(), nullptr);
        A::user(dialog)->setText(QStringLiteral("  listener "));
        // Holds blanks at both ends and the characters a form body must escape: plus, ampersand,
        // equals and a non-ASCII letter. Unlike the user name, it must arrive untrimmed.
        const QString password = QStringLiteral(" pa+ss wörd&= ");
        A::password(dialog)->setText(password);
        button(dialog, "log in")->click();
        // Read straight after the click, before the event loop can deliver a reply, so the status
        // has to be set by the click itself.
        QCOMPARE(A::lastfmStatus(dialog)->text(), QStringLiteral("logging in"));
        QTRY_COMPARE(A::lastfmStatus(dialog)->text(), QStringLiteral("logged in"));

        QCOMPARE(server.requestCount(), 1);
        const LoopbackHttpServer::Request request = server.requests().constFirst();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("content-type"), QByteArray("application/x-www-form-urlencoded"));
        const QList<QPair<QString, QString>> fields = formDecode(request.body);
        QStringList names;
        LastfmParams params;
        for (const auto& field : fields) {
            names << field.first;
            params.insert(field.first, field.second);
        }
        // Checked as a list because the map below would hide a field sent twice. The fields are
        // expected in alphabetical order.
        QCOMPARE(names, (QStringList{"api_key", "api_sig", "format", "method", "password", "username"}));
        QCOMPARE(params.value("username"), QStringLiteral("listener"));
        QCOMPARE(params.value("password"), password);
        QCOMPARE(params.value("method"), QStringLiteral("auth.getMobileSession"));
        QCOMPARE(params.value("format"), QStringLiteral("json"));
        QCOMPARE(params.value("api_key"), QString::fromLatin1(lastfmApiKey));
        // The signature covers the other four fields; it cannot include itself, and format is left
        // out as well. Signing one field more or fewer would make the comparison fail.
        LastfmParams signedPart = params;
        signedPart.remove("api_sig");
        signedPart.remove("format");
        QCOMPARE(params.value("api_sig"), lastfmApiSignature(signedPart));

        QCOMPARE(A::sessionKey(dialog)->text(), QStringLiteral("abc123"));
        QCOMPARE(A::user(dialog)->text(), QStringLiteral("Listener"));
        QVERIFY(A::password(dialog)->text().isEmpty());
        QCOMPARE(dialog.settings().sessionKey, QStringLiteral("abc123"));
    }

    void loginReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("passwordKept");
        QTest::newRow("success without a name keeps the typed user")
            << QByteArray(R"({"session":{"key":"k1"}})") << 200 << "logged in" << "typed" << "k1" << false;
        // The message is shown although the HTTP status is 403, so the body has to be read on an
        // error status too.
        QTest::newRow("error message lower-cased")
            << QByteArray(R"({"error":4,"message":"Invalid Password"})") << 403 << "invalid password" << "typed"
            << "old" << true;
        QTest::newRow("not json") << QByteArray("<html>bad gateway</html>") << 502 << "login failed" << "typed"
                                  << "old" << true;
        // Status 200 alone does not count as success: with no session and a message that is not
        // text, the general failure label is used.
        QTest::newRow("message not a string") << QByteArray(R"({"message":7})") << 200 << "login failed" << "typed"
                                              << "old" << true;
    }

    void loginReplies()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, label);
        QFETCH(QString, user);
        QFETCH(QString, key);
        QFETCH(bool, passwordKept);
        TestAppDir app;
        server.setBody(QStringLiteral("/2.0/"), body, "application/json", status);
        AppSettings settings;
        // An old key makes it visible that a failed login leaves the stored session alone.
        settings.sessionKey = QStringLiteral("old");
        SettingsDialog dialog(settings, nullptr);
        QCOMPARE(A::lastfmStatus(dialog)->text(), QStringLiteral("logged in"));
        A::user(dialog)->setText(QStringLiteral(" typed "));
        A::password(dialog)->setText(QStringLiteral("secret"));
        button(dialog, "log in")->click();
        // In the success row the final label equals the one shown before the click. The wait still
        // means something, because the click changes the label to "logging in" first.
        QTRY_COMPARE(A::lastfmStatus(dialog)->text(), label);
        // After a failure the field keeps exactly what was typed, blanks included. After a success
        // without a name from the server it holds the trimmed text.
        QCOMPARE(A::user(dialog)->text(), key == QLatin1String("old") ? QStringLiteral(" typed ") : user);
        QCOMPARE(A::sessionKey(dialog)->text(), key);
        QCOMPARE(A::password(dialog)->text().isEmpty(), !passwordKept);
    }

    void loginNeedsUserAndPassword_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("blank user") << "   " << "secret";
        QTest::newRow("empty password") << "me" << "";
    }

    void loginNeedsUserAndPassword()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        TestAppDir app;
        SettingsDialog dialog(AppSettings(), nullptr);
        A::user(dialog)->setText(user);
        A::password(dialog)->setText(password);
        button(dialog, "log in")->click();
        QCOMPARE(A::lastfmStatus(dialog)->text(), QStringLiteral("enter username and password"));
        // Gives queued work a turn, so a request started by mistake has a chance to show up in the
        // count.
        QCoreApplication::processEvents();
        QCOMPARE(server.requestCount(), 0);
    }

    // The stalling server is this test's own: the login given up on may
    // reach a server only after the dialog has stopped waiting for it (on a
    // busy machine, after this test has ended), and it must not be counted
    // among a later test's requests.
    void loginTimesOut()
    {
        TestAppDir app;
        LoopbackHttpServer stalling;
        QVERIFY(stalling.isListening());
        stalling.setStall(QStringLiteral("/2.0/"), LoopbackHttpServer::Stall::BeforeResponse);
        setLastfmApiEndpoint(QUrl(stalling.url(QStringLiteral("/2.0/"))));
        // Runs on an early return from a failed check as well, so later tests get their endpoint
        // and timeout back. Locals are destroyed in reverse order: the dialog goes first, then
        // this guard resets the endpoint, and the stalling server goes last.
        const auto restore = qScopeGuard([this] {
            SettingsDialog::setLastfmLoginTimeoutMs(0);
            setLastfmApiEndpoint(QUrl(server.url(QStringLiteral("/2.0/"))));
        });
        // Static, so it applies beyond this one dialog and has to be reset by the guard.
        SettingsDialog::setLastfmLoginTimeoutMs(300);
        SettingsDialog dialog(AppSettings(), nullptr);
        A::user(dialog)->setText(QStringLiteral("me"));
        A::password(dialog)->setText(QStringLiteral("secret"));
        button(dialog, "log in")->click();
        // The 10 seconds are a ceiling for slow machines; the login itself gives up after 300 ms.
        QTRY_COMPARE_WITH_TIMEOUT(A::lastfmStatus(dialog)->text(), QStringLiteral("login failed"), 10000);
        QCOMPARE(A::password(dialog)->text(), QStringLiteral("secret"));
    }

    void logoutClearsTheKeyAndKeepsTheUser()
    {
        TestAppDir app;
        AppSettings settings;
        settings.username = QStringLiteral("me");
        settings.sessionKey = QStringLiteral("key");
        SettingsDialog dialog(settings, nullptr);
        A::password(dialog)->setText(QStringLiteral("typed"));
        button(dialog, "log out")->click();
        QCOMPARE(A::lastfmStatus(dialog)->text(), QStringLiteral("logged out"));
        QVERIFY(A::password(dialog)->text().isEmpty());
        const AppSettings saved = dialog.settings();
        QVERIFY(saved.sessionKey.isEmpty());
        QCOMPARE(saved.username, QStringLiteral("me"));
        // Logging out is purely local and sends nothing to the endpoint.
        QCOMPARE(server.requestCount(), 0);
    }

    void listenAlongButtonsAndStatus()
    {
        TestAppDir app;
        SettingsDialog dialog(AppSettings(), nullptr);
        QCOMPARE(A::listenStatus(dialog)->text(), QStringLiteral("inactive"));
        QSignalSpy host(&dialog, &SettingsDialog::listenAlongHostRequested);
        QSignalSpy stop(&dialog, &SettingsDialog::listenAlongStopHostRequested);
        QSignalSpy join(&dialog, &SettingsDialog::listenAlongJoinRequested);
        QSignalSpy leave(&dialog, &SettingsDialog::listenAlongLeaveRequested);
        button(dialog, "host")->click();
        button(dialog, "stop")->click();
        A::invite(dialog)->setText(QStringLiteral("  http://127.0.0.1:5000/token/  "));
        button(dialog, "join")->click();
        // A blank invite is not held back: join is emitted a second time, with an empty string
        // after trimming.
        A::invite(dialog)->setText(QStringLiteral("   "));
        button(dialog, "join")->click();
        button(dialog, "leave")->click();
        QCOMPARE(host.count(), 1);
        QCOMPARE(stop.count(), 1);
        QCOMPARE(leave.count(), 1);
        QCOMPARE(join.count(), 2);
        QCOMPARE(join.at(0).at(0).toString(), QStringLiteral("http://127.0.0.1:5000/token/"));
        QCOMPARE(join.at(1).at(0).toString(), QString());

        dialog.setListenAlongStatus(QStringLiteral("hosting"), QStringLiteral("http://127.0.0.1:1/t/"));
        QCOMPARE(A::listenStatus(dialog)->text(), QStringLiteral("hosting"));
        QCOMPARE(A::invite(dialog)->text(), QStringLiteral("http://127.0.0.1:1/t/"));
        QCOMPARE(A::invite(dialog)->selectedText(), QStringLiteral("http://127.0.0.1:1/t/"));
        // An empty address changes the status text alone, and the invite from the hosting call
        // stays in the field.
        dialog.setListenAlongStatus(QStringLiteral("stopped"), QString());
        QCOMPARE(A::listenStatus(dialog)->text(), QStringLiteral("stopped"));
        QCOMPARE(A::invite(dialog)->text(), QStringLiteral("http://127.0.0.1:1/t/"));
    }
};

QTEST_MAIN(SettingsIntegrationTest)
#include "test_settings_integration.moc"
