// Last.fm: the signature, the form body as an endpoint reads it back, and
// when now-playing and scrobble requests go out.
#include "Lastfm.h"
#include "LoopbackHttpServer.h"
#include "Track.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QTimeZone>
#include <QtTest>

namespace {

// Calls the Last.fm functions with a loopback server as the endpoint and checks what reaches it.
// updateNowPlaying and scrobbleTrack post their forms there, onlyPost picks up the one recorded
// request, and formDecode turns its body back into parameters. Expected signatures are worked out
// here from the joined text and the secret, apart from the code under test. The request log is
// emptied before each test and the clock is reset after it, because the helpers count requests
// from zero.
QString md5Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// What a form-reading endpoint does with the body: split on "&" and "=",
// read "+" as a blank, then undo the percent-encoding.
LastfmParams formDecode(const QByteArray& body, QStringList* order = nullptr)
{
    LastfmParams params;
    for (const QByteArray& pair : body.split('&')) {
        const int eq = int(pair.indexOf('='));
        // The "+" must be replaced before the percent-encoding is undone. "a%2Bb+c" then gives
        // "a+b c"; the other way round the encoded plus would turn into a blank too.
        auto decode = [](QByteArray part) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part.replace('+', ' ')));
        };
        // The pair is split while still encoded, so a "=" or "&" inside a value does not break it
        // apart.
        const QString name = decode(pair.left(eq));
        params.insert(name, decode(pair.mid(eq + 1)));
        // The order of arrival is recorded apart from the parameters, for bodyOrder to compare
        // with the expected list.
        if (order)
            order->append(name);
    }
    return params;
}

// A track that passes every condition for both requests. Rows of the data functions spoil one
// field at a time, so a refusal can be put down to that field.
Track scrobblable()
{
    Track track;
    track.path = QStringLiteral("/music/a.flac");
    track.title = QStringLiteral("Song");
    track.artists = {QStringLiteral("Artist")};
    track.album = QStringLiteral("Album");
    track.durationMs = 240000;
    track.metadataComplete = true;
    return track;
}

} // namespace

class LastfmTest : public QObject
{
    Q_OBJECT

private:
    LoopbackHttpServer m_server;
    QNetworkAccessManager m_network;
    // Must match the secret that the code under test signs with, as the expected signatures are
    // built from it.
    const QString secret = QStringLiteral("b8b3ff7b156bb075544fc4fff1f33ab3");

    // Sends a marker request after the calls under test; since requests
    // leave in order, the marker arriving first proves nothing was sent.
    bool nothingSentBefore()
    {
        // Needs an empty request log: the marker has to be the one request counted, so init or
        // clearRequests must have run before the calls under test.
        m_network.get(QNetworkRequest(QUrl(m_server.url(QStringLiteral("/marker")))));
        if (!m_server.waitForRequests(1))
            return false;
        // Leaves time for a request that comes in behind the marker, which would raise the count
        // to 2.
        QTest::qWait(50);
        return m_server.requestCount() == 1 && m_server.requests().first().path == "/marker";
    }

    // Gives an empty request when none came or when there was more than one. The caller's
    // comparisons then fail on the empty method or body.
    LoopbackHttpServer::Request onlyPost()
    {
        if (!m_server.waitForRequests(1) || m_server.requestCount() != 1)
            return {};
        return m_server.requests().first();
    }

private slots:
    void initTestCase()
    {
        // Must come before the first call, or the requests would go to the real service.
        setLastfmApiEndpoint(QUrl(m_server.url(QStringLiteral("/2.0/"))));
        m_server.setBody(QStringLiteral("/2.0/"), R"({"scrobbles":{}})", "application/json");
    }

    void init() { m_server.clearRequests(); }
    // The clock that scrobbleTimestampIsOneTrackBack sets refers to a local of that test, so it
    // must be gone before another test can call it.
    void cleanup() { setLastfmClock({}); }

    void signature_data()
    {
        QTest::addColumn<LastfmParams>("params");
        QTest::addColumn<QString>("joined"); // the text before the secret
        QTest::newRow("sorted by name")
            << LastfmParams{{"sk", "S"}, {"api_key", "K"}, {"method", "m.x"}, {"artist", "A"}}
            << "api_keyKartistAmethodm.xskS";
        // Names sort by character code, where "Z" (0x5A) comes before "a" (0x61), and not as a
        // dictionary would order them.
        QTest::newRow("upper case first")
            << LastfmParams{{"alpha", "1"}, {"Zed", "2"}, {"beta", "3"}}
            << "Zed2alpha1beta3";
        // The plain text is signed as UTF-8. Percent-encoding belongs to the transport and must
        // not reach the signature.
        QTest::newRow("utf-8, nothing encoded")
            << LastfmParams{{"track", QString::fromUtf8("Café + Crème & co=1%")}}
            << QString::fromUtf8("trackCafé + Crème & co=1%");
        QTest::newRow("empty") << LastfmParams{} << "";
    }

    void signature()
    {
        QFETCH(LastfmParams, params);
        QFETCH(QString, joined);
        // The secret goes last. With no parameters at all, the signature is that of the secret
        // alone.
        QCOMPARE(lastfmApiSignature(params), md5Hex(joined + secret));
    }

    void apiSigAndFormatAreNotSigned()
    {
        const LastfmParams params{{"method", "auth.getMobileSession"}, {"username", "u"}};
        const LastfmParams sent = signLastfmParams(params);
        QCOMPARE(sent.value("api_sig"), lastfmApiSignature(params));
        QCOMPARE(sent.value("format"), QStringLiteral("json"));
        // Exactly two entries are added, api_sig and format, and the signature equals that of the
        // parameters without them.
        QCOMPARE(sent.size(), params.size() + 2);
    }

    // The endpoint decodes the form and checks the signature itself: every
    // awkward character must come back exactly as signed.
    void endpointReadsBackWhatWasSigned()
    {
        // Mixes the characters that have a meaning in a form, letters of two and four bytes in
        // UTF-8, and marks that need no encoding.
        const QString awkward = QString::fromUtf8("a+b & c=d 100% é \xF0\x9F\x8E\xB5 ~-._");
        Track track = scrobblable();
        track.title = awkward;
        track.artists = {QStringLiteral("x+y")};
        track.album = QStringLiteral("=&%");
        updateNowPlaying(m_network, QStringLiteral("key+/="), track);
        const LoopbackHttpServer::Request request = onlyPost();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        // None of these may appear raw. As "+" is among them, blanks have to be sent as %20.
        for (const char* forbidden : {"+", " ", "/", "é"})
            QVERIFY2(!request.body.contains(forbidden), forbidden);

        LastfmParams received = formDecode(request.body);
        QCOMPARE(received.value("track"), awkward);
        QCOMPARE(received.value("artist"), QStringLiteral("x+y"));
        QCOMPARE(received.value("album"), QStringLiteral("=&%"));
        QCOMPARE(received.value("sk"), QStringLiteral("key+/="));
        // api_sig and format are taken out before the signature is worked out again, because
        // neither was signed. What is left must be the very set the sender signed.
        const QString sig = received.take(QStringLiteral("api_sig"));
        QCOMPARE(received.take(QStringLiteral("format")), QStringLiteral("json"));
        QCOMPARE(sig, lastfmApiSignature(received));
    }

    void bodyOrder_data()
    {
        QTest::addColumn<bool>("scrobble");
        QTest::addColumn<QStringList>("names");
        // The names go out in alphabetical order, with api_sig and format sorted in among the
        // others. The timestamp belongs to the scrobble alone.
        QTest::newRow("scrobble") << true
            << QStringList{"album", "api_key", "api_sig", "artist", "format", "method", "sk", "timestamp", "track"};
        QTest::newRow("now playing") << false
            << QStringList{"album", "api_key", "api_sig", "artist", "format", "method", "sk", "track"};
    }

    void bodyOrder()
    {
        QFETCH(bool, scrobble);
        Track track = scrobblable();
        track.album.clear(); // sent even when empty
        if (scrobble)
            scrobbleTrack(m_network, QStringLiteral("sk1"), track);
        else
            updateNowPlaying(m_network, QStringLiteral("sk1"), track);
        QStringList order;
        const LastfmParams received = formDecode(onlyPost().body, &order);
        QTEST(order, "names");
        QCOMPARE(received.value("method"),
                 scrobble ? QStringLiteral("track.scrobble") : QStringLiteral("track.updateNowPlaying"));
        QCOMPARE(received.value("api_key"), QStringLiteral("5df86d9b45b39685bc9153cf0f8a0f83"));
        // A missing album would read as empty here too; that it was sent is shown by the list of
        // names above.
        QCOMPARE(received.value("album"), QString());
    }

    void scrobbleTimestampIsOneTrackBack()
    {
        // With the clock at 12:00:00 and a track of 240000 ms, the start sent must be 11:56:00.
        // UTC keeps the result free of the machine's time zone.
        const QDateTime noon(QDate(2026, 3, 14), QTime(12, 0, 0), QTimeZone::utc());
        setLastfmClock([&] { return noon.toSecsSinceEpoch(); });
        scrobbleTrack(m_network, QStringLiteral("sk1"), scrobblable());
        const LastfmParams received = formDecode(onlyPost().body);
        QCOMPARE(received.value("timestamp").toLongLong(),
                 QDateTime(QDate(2026, 3, 14), QTime(11, 56, 0), QTimeZone::utc()).toSecsSinceEpoch());
    }

    void whenRequestsGoOut_data()
    {
        QTest::addColumn<Track>("track");
        QTest::addColumn<QString>("sessionKey");
        QTest::addColumn<bool>("nowPlaying");
        QTest::addColumn<bool>("scrobble");

        const Track base = scrobblable();
        QTest::newRow("complete") << base << "sk1" << true << true;
        QTest::newRow("no session key") << base << "" << false << false;
        // One copy serves the following rows. It is set back to base before a different field is
        // spoiled, so that changes do not add up.
        Track t = base;
        // The limit for a scrobble is 30000 ms and includes that value. Now-playing does not look
        // at the duration, so even a track without one is announced.
        t.durationMs = 30000;
        QTest::newRow("30 000 ms") << t << "sk1" << true << true;
        t.durationMs = 29999;
        QTest::newRow("29 999 ms") << t << "sk1" << true << false;
        t.durationMs = 0;
        QTest::newRow("no duration in the record") << t << "sk1" << true << false;
        t = base;
        t.title.clear();
        QTest::newRow("no title") << t << "sk1" << false << false;
        t = base;
        t.metadataComplete = false;
        QTest::newRow("incomplete metadata") << t << "sk1" << false << false;
        t = base;
        // A missing artist stops neither request; the artist sent is then whatever artistText()
        // gives.
        t.artists.clear();
        QTest::newRow("no artist at all") << t << "sk1" << true << true;
    }

    void whenRequestsGoOut()
    {
        QFETCH(Track, track);
        QFETCH(QString, sessionKey);
        QFETCH(bool, nowPlaying);
        QFETCH(bool, scrobble);

        updateNowPlaying(m_network, sessionKey, track);
        if (nowPlaying) {
            const LastfmParams received = formDecode(onlyPost().body);
            QCOMPARE(received.value("method"), QStringLiteral("track.updateNowPlaying"));
            QCOMPARE(received.value("artist"), track.artistText());
        } else {
            QVERIFY(nothingSentBefore());
        }
        // Both helpers expect an empty log, so the first call's request must go before the second
        // call is judged.
        m_server.clearRequests();

        scrobbleTrack(m_network, sessionKey, track);
        if (scrobble)
            QCOMPARE(formDecode(onlyPost().body).value("method"), QStringLiteral("track.scrobble"));
        else
            QVERIFY(nothingSentBefore());
    }

    void canScrobble_data()
    {
        QTest::addColumn<Track>("track");
        QTest::addColumn<bool>("expected");
        const Track base = scrobblable();
        QTest::newRow("complete") << base << true;
        Track t = base;
        t.metadataComplete = false;
        QTest::newRow("incomplete") << t << false;
        t = base;
        t.title.clear();
        QTest::newRow("no title") << t << false;
        t = base;
        t.artists.clear();
        t.albumArtist = QStringLiteral("Band");
        QTest::newRow("album artist only") << t << true;
        // This copy already has no artists, so with the album artist gone too no name is left, and
        // the track still counts.
        t.albumArtist.clear();
        QTest::newRow("unknown artist") << t << true;
    }

    void canScrobble()
    {
        QFETCH(Track, track);
        QTEST(track.canScrobble(), "expected");
    }
};

QTEST_GUILESS_MAIN(LastfmTest)
#include "test_lastfm.moc"
