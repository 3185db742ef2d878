// Presence covers from a loopback Last.fm: the query, the fallback from
// album to track, the cache, own cover URLs and retrying after a failure.
#include "DiscordRichPresence.h"
#include "FakeDiscordPeer.h"
#include "Lastfm.h"
#include "LoopbackHttpServer.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Requests are compared with these targets as whole strings, so parameter order and escaping
// count. The plus sign of the album has to arrive as %2B, because a bare plus in a query may be
// read as a space.
const QString albumTarget = QStringLiteral(
    "/2.0/?api_key=5df86d9b45b39685bc9153cf0f8a0f83&format=json&autocorrect=1"
    "&method=album.getInfo&artist=The%20Artist&album=Best%20%2B%20Rest");
const QString trackTarget = QStringLiteral(
    "/2.0/?api_key=5df86d9b45b39685bc9153cf0f8a0f83&format=json&autocorrect=1"
    "&method=track.getInfo&artist=The%20Artist&track=Song");

// The artist has a leading and a doubled blank while both targets hold "The%20Artist", so a lookup
// matches only if the blanks are trimmed and collapsed first.
Track albumTrack()
{
    Track track;
    track.path = QStringLiteral("/music/a.flac");
    track.title = QStringLiteral("Song");
    track.artists = {QStringLiteral(" The  Artist")};
    track.album = QStringLiteral("Best + Rest");
    track.durationMs = 200000;
    track.metadataComplete = true;
    return track;
}

// Builds an answer such as {"album":{"image":[{"#text":"u","size":"x"}]}}. The URLs go in
// unescaped, so they must not hold quotes or backslashes. Every entry has the same size, which
// leaves list order to tell images apart.
QByteArray imagesAnswer(const char* member, const QStringList& urls)
{
    QByteArray images;
    for (const QString& url : urls)
        images += (images.isEmpty() ? "" : ",") + QByteArray(R"({"#text":")") + url.toUtf8()
                  + R"(","size":"x"})";
    return QByteArray(R"({")") + member + R"(":{"image":[)" + images + "]}}";
}

} // namespace

// The cases share one server and one socket folder, and init() resets the server between them.
// Each case creates its own presence; the request counts hold only if a new presence starts
// without covers cached by an earlier one.
class DiscordCoversTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_sockets;
    LoopbackHttpServer m_lastfm;

    QList<QByteArray> targets() const
    {
        QList<QByteArray> list;
        for (const auto& request : m_lastfm.requests())
            list << request.target;
        return list;
    }

    // Looks at the latest frame only. The result is empty both when no frame has come and when the
    // frame has no cover, so an empty result alone does not prove that an activity was sent.
    static QString largeImage(const FakeDiscordPeer& peer)
    {
        if (peer.frameCount() == 0)
            return QString();
        return peer.frames().last().activity().toObject().value("assets").toObject()
            .value("large_image").toString();
    }

private slots:
    void initTestCase()
    {
        DiscordRichPresence::setSocketFolder(m_sockets.path());
        setLastfmApiEndpoint(QUrl(m_lastfm.url(QStringLiteral("/2.0/"))));
    }

    void init()
    {
        m_lastfm.clearResponses();
        m_lastfm.clearRequests();
        // Lookups without an answer of their own get this one: readable JSON that holds no image.
        m_lastfm.setBody(QStringLiteral("/2.0/"), "{}", "application/json");
    }

    void albumLookupAndLargestImage()
    {
        // The expected cover is the middle entry: the last one is empty, and the first comes
        // earlier and uses plain http.
        m_lastfm.setBody(albumTarget,
                         imagesAnswer("album", {QStringLiteral("http://img/s.png"),
                                                QStringLiteral("https://img/l.png"), QString()}),
                         "application/json");
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        presence.setEnabled(true);
        presence.updateTrack(albumTrack(), true, 200000, 0, false);
        QVERIFY(m_lastfm.waitForRequests(1));
        const LoopbackHttpServer::Request request = m_lastfm.requests().first();
        QCOMPARE(request.target, albumTarget.toUtf8());
        QCOMPARE(request.header("User-Agent"), QByteArray("tavrin-audio-player"));

        // The reply sends the activity again, now with the cover.
        QTRY_COMPARE(largeImage(peer), QStringLiteral("https://img/l.png"));
        QCOMPARE(m_lastfm.requestCount(), 1);

        // Same track again: from the cache, no request.
        presence.updateTrack(albumTrack(), true, 200000, 1000, false);
        // Checked without waiting, since a cached cover must start no lookup at all.
        QVERIFY(!presence.isLookingUpCover());
        QCOMPARE(largeImage(peer), QStringLiteral("https://img/l.png"));
        QCOMPARE(m_lastfm.requestCount(), 1);
    }

    void emptyImagesFallBackToTrackOnce()
    {
        // An empty text and one of blanks both count as no image, so the track is asked next and
        // gets the default answer from init().
        m_lastfm.setBody(albumTarget, imagesAnswer("album", {QString(), QStringLiteral("  ")}),
                         "application/json");
        DiscordRichPresence presence;
        presence.setEnabled(true); // no client: look-ups run all the same
        presence.updateTrack(albumTrack(), true, 200000, 0, false);
        // The flag has to stay set across both requests. If it dropped between album and track,
        // the list of targets below would be one short.
        QTRY_VERIFY(!presence.isLookingUpCover());
        QCOMPARE(targets(), (QList<QByteArray>{albumTarget.toUtf8(), trackTarget.toUtf8()}));

        // The answer was read and held no image: cached as none.
        presence.updateTrack(albumTrack(), true, 200000, 0, false);
        QVERIFY(!presence.isLookingUpCover());
        Track other = albumTrack();
        other.title = QStringLiteral("Other");
        // Only the title differs, yet the same album is asked for again: the title is part of the
        // cache key.
        presence.updateTrack(other, true, 200000, 0, false); // new key: asked
        QVERIFY(presence.isLookingUpCover());
        QTRY_VERIFY(!presence.isLookingUpCover());
        QCOMPARE(m_lastfm.requestCount(), 4); // album then track for "Other"
    }

    void trackCoverImageIsUsed()
    {
        m_lastfm.setBody(trackTarget, imagesAnswer("track", {QStringLiteral("https://img/t.png")}),
                         "application/json");
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        presence.setEnabled(true);
        Track single = albumTrack();
        // Without an album the album request is skipped, so the track request is the only one.
        single.album.clear();
        presence.updateTrack(single, true, 200000, 0, false);
        QTRY_COMPARE(largeImage(peer), QStringLiteral("https://img/t.png"));
        QCOMPARE(targets(), QList<QByteArray>{trackTarget.toUtf8()});
    }

    void ownCover_data()
    {
        QTest::addColumn<QString>("coverPath");
        QTest::addColumn<QString>("largeImage");
        QTest::addColumn<int>("requests");
        // The blanks around the URL go, its capitals stay, and the scheme is recognised in either
        // case, so nothing is requested.
        QTest::newRow("https in capitals") << " HTTPS://Covers.Example/A.JPG " << "HTTPS://Covers.Example/A.JPG" << 0;
        // A local path cannot serve as the cover, so album and track are both asked, and neither
        // answer has an image.
        QTest::newRow("local file") << "/music/cover.jpg" << "" << 2;
    }

    void ownCover()
    {
        QFETCH(QString, coverPath);
        QFETCH(int, requests);
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        presence.setEnabled(true);
        Track track = albumTrack();
        track.coverPath = coverPath;
        presence.updateTrack(track, true, 200000, 0, false);
        // The image is compared once, without retrying. Without this wait the local file row could
        // pass merely because no frame had arrived.
        QVERIFY(peer.waitForFrames(3));
        QTRY_VERIFY(!presence.isLookingUpCover());
        QCOMPARE(m_lastfm.requestCount(), requests);
        QTEST(largeImage(peer), "largeImage");
        // Searches everything the peer received, not just the image field: the local file name
        // must not leak through any part of the activity.
        QVERIFY(!peer.rawBytes().contains("cover.jpg"));
    }

    void failureIsRetriedLater()
    {
        // The clock reads this variable by reference, so adding to it moves the time on without
        // waiting. It is declared before the presence and therefore outlives it.
        qint64 now = 1700000000000;
        m_lastfm.setStatus(QStringLiteral("/2.0/"), 500, "oops");
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        presence.setClock([&now] { return now; });
        presence.setEnabled(true);
        presence.updateTrack(albumTrack(), true, 200000, 0, false);
        QTRY_VERIFY(!presence.isLookingUpCover());
        QCOMPARE(m_lastfm.requestCount(), 2); // album, then the track fallback

        // The host recovers; within ten minutes the failed key is not asked.
        m_lastfm.setBody(albumTarget, imagesAnswer("album", {QStringLiteral("https://img/l.png")}),
                         "application/json");
        now += 9 * 60 * 1000;
        presence.updateTrack(albumTrack(), true, 200000, 0, false);
        QVERIFY(!presence.isLookingUpCover());
        QCOMPARE(largeImage(peer), QString());

        // 9 + 1 minutes make exactly ten since the failure, and the key is asked again at that
        // point, not only after it.
        now += 60 * 1000;
        presence.updateTrack(albumTrack(), true, 200000, 0, false);
        QVERIFY(presence.isLookingUpCover());
        QVERIFY(m_lastfm.waitForRequests(3));
        QTRY_COMPARE(largeImage(peer), QStringLiteral("https://img/l.png"));
    }

    void albumFailureThenTrackWithoutImageIsNotCached()
    {
        qint64 now = 1700000000000;
        // Only the album request fails; the track request gets the default answer, which is
        // readable but has no image.
        m_lastfm.setStatus(albumTarget, 503);
        DiscordRichPresence presence;
        presence.setClock([&now] { return now; });
        presence.setEnabled(true);
        presence.updateTrack(albumTrack(), true, 200000, 0, false);
        QTRY_VERIFY(!presence.isLookingUpCover());
        QCOMPARE(m_lastfm.requestCount(), 2);
        now += 10 * 60 * 1000;
        presence.updateTrack(albumTrack(), true, 200000, 0, false);
        // Had the outcome been cached as "no image", no lookup would start here. One failed
        // request is enough to make the whole result temporary.
        QVERIFY(presence.isLookingUpCover());
        QVERIFY(m_lastfm.waitForRequests(3));
        // The third request, at index 2, shows that the retry begins with the album again rather
        // than with the track.
        QCOMPARE(m_lastfm.requests().at(2).target, albumTarget.toUtf8());
    }
};

// Runs the cases with a QCoreApplication, which gives sockets their event loop without needing a
// display.
QTEST_GUILESS_MAIN(DiscordCoversTest)
#include "test_discord_covers.moc"
