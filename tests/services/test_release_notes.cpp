// The release list and release-notes text, from bodies a loopback release
// host serves at the real request path.
#include "LoopbackHttpServer.h"
#include "ReleaseHost.h"
#include "ReleaseNotes.h"

#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

// Checks how a release list is fetched, filtered, ordered and turned into notes text. Before the
// tests run, the release addresses are pointed at a loopback server, and that global setting is
// shared by the tests that follow. Each table row then travels the full path: the body is served,
// fetched over HTTP, parsed into releases and formatted into one string. The last test skips the
// network and feeds arrays straight to the parser, to show that input order does not affect the
// result.
class ReleaseNotesTest : public QObject
{
    Q_OBJECT

private:
    LoopbackHttpServer m_host;
    QNetworkAccessManager m_network;

    // Serves the body as the release list and fetches it the way the
    // console and the settings page do.
    QJsonArray fetch(const QByteArray& body)
    {
        // Registered as a bare path, while releaseListUrl() also adds the query per_page=100.
        m_host.setBody(QStringLiteral("/repos/brennick/tavrin-audio-player/releases"), body,
                       "application/json");
        QNetworkReply* reply = m_network.get(QNetworkRequest(releaseListUrl()));
        // The spy must exist before the event loop runs again, or finished could be emitted unseen
        // and the wait would run its full 5 seconds.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!finished.wait(5000))
            return {};
        // array() gives an empty array when the bytes are not JSON or the top level is an object,
        // so those bodies reach the parser as an empty list.
        const QJsonArray array = QJsonDocument::fromJson(reply->readAll()).array();
        reply->deleteLater();
        return array;
    }

private slots:
    void initTestCase()
    {
        // Tag ties fall back to locale order: pin it.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        setReleaseHostAddresses(m_host.baseUrl(), QString());
    }

    void addresses()
    {
        QCOMPARE(releaseListUrl().toString(),
                 m_host.baseUrl() + QStringLiteral("/repos/brennick/tavrin-audio-player/releases?per_page=100"));
        QCOMPARE(latestReleaseUrl().toString(),
                 m_host.baseUrl() + QStringLiteral("/repos/brennick/tavrin-audio-player/releases/latest"));
        // Empty addresses select the built-in https ones. The loopback address has to be put back
        // afterwards, because the notes rows run later and fetch through the same setting.
        setReleaseHostAddresses(QString(), QString());
        QCOMPARE(releaseListUrl().scheme(), QStringLiteral("https"));
        QCOMPARE(latestReleasePageUrl().scheme(), QStringLiteral("https"));
        setReleaseHostAddresses(m_host.baseUrl(), QString());
    }

    void notes_data()
    {
        // A bare string literal streamed into a row is stored as a QString, so bodies are wrapped
        // in QByteArray to match their column.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("notes");

        // The input is oldest first, so the expected text proves a reorder. The newline ending
        // "two\n" is dropped, leaving one blank line between releases.
        QTest::newRow("newest first, seven lines") << QByteArray(R"([
            {"tag_name":"v1.0.0","name":"first","published_at":"2025-01-02T10:00:00Z","body":"one"},
            {"tag_name":"v1.1.0","name":"second","published_at":"2025-03-04T10:00:00Z","body":"two\n"}])")
            << "v1.1.0 - second (2025-03-04)\n\ntwo\n\nv1.0.0 - first (2025-01-02)\n\none";

        // Of seven entries only the last survives, with its tag trimmed from " v2 " to "v2".
        QTest::newRow("skip blank, missing and non-string tags, non-objects") << QByteArray(R"([
            {"tag_name":"  ","body":"blank"}, {"body":"missing"}, {"tag_name":7,"body":"number"},
            "text", 3, null, {"tag_name":" v2 "}])")
            << "v2\n\nno release notes";

        QTest::newRow("created_at when published_at is blank") << QByteArray(R"([
            {"tag_name":"v1","published_at":"  ","created_at":"2024-05-06T07:08:09Z"}])")
            << "v1 (2024-05-06)\n\nno release notes";

        // In UTC this moment is already 2025-01-01, so any conversion would show up as a changed
        // date.
        QTest::newRow("date as written, not local") << QByteArray(R"([
            {"tag_name":"v1","published_at":"2024-12-31T23:30:00-05:00"}])")
            << "v1 (2024-12-31)\n\nno release notes";

        QTest::newRow("name equal to tag once, other case appended") << QByteArray(R"([
            {"tag_name":"v2","name":"v2","published_at":"2024-02-01T00:00:00Z"},
            {"tag_name":"v1","name":"V1","published_at":"2024-01-01T00:00:00Z"}])")
            << "v2 (2024-02-01)\n\nno release notes\n\nv1 - V1 (2024-01-01)\n\nno release notes";

        // The date outranks the version: v9 has no usable date and lands below v1.
        QTest::newRow("undated last, no date part") << QByteArray(R"([
            {"tag_name":"v9","published_at":"yesterday"},
            {"tag_name":"v1","published_at":"2020-01-01T00:00:00Z"}])")
            << "v1 (2020-01-01)\n\nno release notes\n\nv9\n\nno release notes";

        // Plain text order would put v2.9.0 above v2.10.0. The leading v is optional when versions
        // are compared.
        QTest::newRow("ties: versions by version") << QByteArray(R"([
            {"tag_name":"v2.9.0"}, {"tag_name":"v2.10.0"}, {"tag_name":"2.10.1"}])")
            << "2.10.1\n\nno release notes\n\nv2.10.0\n\nno release notes\n\nv2.9.0\n\nno release notes";

        // Comparing by character code would put "Beta" last, since capitals sort before small
        // letters.
        QTest::newRow("ties: other tags by locale, descending") << QByteArray(R"([
            {"tag_name":"alpha","published_at":"2024-01-01T00:00:00Z"},
            {"tag_name":"Beta","published_at":"2024-01-01T00:00:00Z"},
            {"tag_name":"gamma","published_at":"2024-01-01T00:00:00Z"}])")
            << "gamma (2024-01-01)\n\nno release notes\n\nBeta (2024-01-01)\n\nno release notes"
               "\n\nalpha (2024-01-01)\n\nno release notes";

        QTest::newRow("em dash becomes hyphen, en dash stays") << QByteArray(R"([
            {"tag_name":"v1","body":"a \u2014 b \u2013 c"}])")
            << QString::fromUtf8("v1\n\na - b \u2013 c\n\n").trimmed();

        QTest::newRow("error object") << QByteArray(R"({"message":"Not Found"})") << "";
        QTest::newRow("not json") << QByteArray("<html>") << "";
        QTest::newRow("empty array") << QByteArray("[]") << "";
    }

    void notes()
    {
        QFETCH(QByteArray, body);
        // QTEST compares with the current row's "notes" column, so that column needs no QFETCH.
        QTEST(formatReleaseNotes(parseReleases(fetch(body))), "notes");
    }

    // Version and other tags mixed, all undated: a circle under a pairwise
    // rule ("v2.10" > "v2.9" by version, "v2.9" > "v2.5b" > "v2.10" by
    // locale). The order must still be one consistent answer.
    void mixedTagsSortConsistently()
    {
        const QStringList tags{"v2.5b", "v2.9", "v2.10", "beta", "v10", "v2.5c", "v1", "rc"};
        QStringList first;
        for (int round = 0; round < 20; ++round) {
            QJsonArray shuffled;
            // Stepping by 3 through 8 tags visits each once, as 3 and 8 share no factor; round 0
            // takes indexes 0, 3, 6, 1, 4, 7, 2, 5.
            for (int i = 0; i < tags.size(); ++i)
                shuffled.append(QJsonObject{{"tag_name", tags.at((i * 3 + round) % tags.size())}});
            QStringList order;
            for (const ReleaseInfo& info : parseReleases(shuffled))
                order << info.tag;
            // Checked before the positions: a dropped tag would give indexOf -1 and pass as coming
            // earlier.
            QCOMPARE(order.size(), tags.size());
            QVERIFY(order.indexOf("v2.10") < order.indexOf("v2.9"));
            QVERIFY(order.indexOf("v10") < order.indexOf("v2.10"));
            QVERIFY(order.indexOf("v2.5c") < order.indexOf("v2.5b"));
            if (round == 0)
                first = order;
            QCOMPARE(order, first);
        }
    }
};

// The guiless main still supplies the event loop that the network requests and the spy's wait
// depend on.
QTEST_GUILESS_MAIN(ReleaseNotesTest)
#include "test_release_notes.moc"
