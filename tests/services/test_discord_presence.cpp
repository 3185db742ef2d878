// Rich presence against a fake IPC peer: handshake, payloads, clears,
// restarts, finding the socket, reconnecting and switching off.
#include "DiscordRichPresence.h"
#include "FakeDiscordPeer.h"
#include "Lastfm.h"
#include "LoopbackHttpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

// Drives a rich presence object through setEnabled and updateTrack and then reads back the frames
// that a peer on a local socket recorded. initTestCase has to run first, since it points the
// socket search at a temporary folder and the cover look-ups at a loopback server. Most tests then
// go through switchOn, which drains the opening frames, so that index 0 is the first frame the
// test itself caused. Frames arrive through the event loop, so a test waits for the expected
// number before it reads them by index.
Track playableTrack()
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

class DiscordPresenceTest : public QObject
{
    Q_OBJECT

private:
    // Keeps the search for a socket away from a real client on the machine. The folder and what is
    // left in it go when the test object is destroyed.
    QTemporaryDir m_sockets;
    // Cover look-ups go here and find nothing, so no frame comes from them.
    LoopbackHttpServer m_lastfm;

    // Gives an empty object when no frame has come, and also when the last frame holds no activity
    // object. Callers wait for a frame first, so that a missing one is not taken for an empty
    // activity.
    QJsonObject lastActivity(const FakeDiscordPeer& peer)
    {
        const QList<FakeDiscordPeer::Frame> frames = peer.frames();
        return frames.isEmpty() ? QJsonObject() : frames.last().activity().toObject();
    }

    // Text for a failure message: one line for each frame, with the opcode, a blank and the raw
    // payload.
    static QString dump(const FakeDiscordPeer& peer)
    {
        QStringList lines;
        for (const auto& frame : peer.frames())
            lines << QString::number(frame.opcode) + QLatin1Char(' ') + QString::fromUtf8(frame.payload);
        return lines.join(QLatin1Char('\n'));
    }

    // Switching on with no track yet: the connection sends the handshake and
    // a clear, and switching on sends a clear again. Later frames count
    // from zero.
    static bool switchOn(DiscordRichPresence& presence, FakeDiscordPeer& peer)
    {
        presence.setEnabled(true);
        // The connection is checked without waiting, so setEnabled must have connected by the time
        // it returns. All three frames must be in before the list is cleared: a late one would
        // count as the first frame of the test and shift its indexes.
        if (!presence.isConnected() || !peer.waitForFrames(3))
            return false;
        peer.clearFrames();
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_sockets.isValid());
        // A static setting, so it holds for the presence objects that the tests create later.
        DiscordRichPresence::setSocketFolder(m_sockets.path());
        m_lastfm.setBody(QStringLiteral("/2.0/"), "{}", "application/json");
        setLastfmApiEndpoint(QUrl(m_lastfm.url(QStringLiteral("/2.0/"))));
    }

    void handshakeThenActivity()
    {
        FakeDiscordPeer peer(m_sockets.path());
        QVERIFY(peer.isListening());
        DiscordRichPresence presence;
        // The track is handed over while the presence is off and must be remembered: the activity
        // checked further down comes from this call, as no other update follows.
        presence.updateTrack(playableTrack(), true, 240000, 0, false);
        QVERIFY(!presence.isConnected()); // off: nothing connects
        // A short wait, because a frame that should not come can only be shown by giving it time
        // to arrive.
        QVERIFY(!peer.waitForFrames(1, 50));
        QCOMPARE(peer.connectionCount(), 0);

        presence.setEnabled(true);
        QVERIFY(presence.isConnected());
        QVERIFY(peer.waitForFrames(3));

        // The members stand in the order the bytes must have, since the comparison is made on raw
        // bytes and not on parsed JSON.
        const QByteArray handshake = R"({"client_id":"4418203957716642093","v":1})";
        // A frame starts with two 32-bit little-endian numbers, the opcode and the payload length.
        // The handshake is 41 bytes long, so its header reads 00 00 00 00 29 00 00 00.
        QByteArray expected(8, '\0');
        qToLittleEndian<quint32>(0, expected.data());
        qToLittleEndian<quint32>(quint32(handshake.size()), expected.data() + 4);
        expected += handshake;
        // Only the start is compared, because the bytes of the later frames follow in the same
        // buffer.
        QCOMPARE(peer.rawBytes().left(expected.size()), expected);

        const FakeDiscordPeer::Frame activity = peer.frames().at(1);
        QCOMPARE(activity.opcode, 1u);
        QCOMPARE(activity.json.value("cmd").toString(), QStringLiteral("SET_ACTIVITY"));
        // The first command after the handshake carries 1, sent as a string.
        QCOMPARE(activity.json.value("nonce").toString(), QStringLiteral("1"));
        QCOMPARE(activity.json.value("args").toObject().value("pid").toInteger(),
                 QCoreApplication::applicationPid());
        QCOMPARE(activity.activity().toObject().value("type").toInt(), 2);
        // Compact JSON: no blanks between members.
        QVERIFY(!activity.payload.contains(": "));
    }

    // Each row spoils or extends one aspect of the base track. The artist is expected in "name",
    // the title in "details" and the album in "state".
    void payload_data()
    {
        QTest::addColumn<Track>("track");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("largeText"); // empty: no assets

        const QString cover = QStringLiteral("https://covers.example/a.jpg");
        Track base = playableTrack();

        Track noArtists = base;
        noArtists.artists.clear();
        QTest::newRow("no artists or album artist") << noArtists << "unknown artist" << "Song" << "Album" << "";

        // Blanks alone count as no title, so the placeholder is expected rather than an empty
        // field.
        Track blankTitle = base;
        blankTitle.title = QStringLiteral("   ");
        QTest::newRow("blank title") << blankTitle << "Artist" << "unknown track" << "Album" << "";

        Track single = base;
        // The comparison ignores case: "SONG" equals "Song", so the state falls back to "playing"
        // instead of showing the title twice.
        single.album = QStringLiteral("SONG");
        QTest::newRow("album equals title") << single << "Artist" << "Song" << "playing" << "";

        Track noAlbum = base;
        noAlbum.album.clear();
        QTest::newRow("no album") << noAlbum << "Artist" << "Song" << "playing" << "";

        Track spaced = base;
        // Blanks at the ends go, and the run of blanks and a tab in the middle becomes one blank.
        spaced.title = QStringLiteral("  Two \t words ");
        spaced.artists = {QStringLiteral("A  B")};
        QTest::newRow("simplified") << spaced << "A B" << "Two words" << "Album" << "";

        Track longTitle = base;
        // Text is cut to 128 UTF-16 units, so 72 of the 200 are dropped.
        longTitle.title = QString(200, QLatin1Char('t'));
        QTest::newRow("200-unit title") << longTitle << "Artist" << QString(128, QLatin1Char('t')) << "Album" << "";

        // The emoji's two units sit at 127 and 128: it goes whole.
        Track emoji = base;
        emoji.title = QString(127, QLatin1Char('e')) + QString::fromUtf8("\xF0\x9F\x8E\xB5") + QStringLiteral("tail");
        QTest::newRow("emoji across unit 128") << emoji << "Artist" << QString(127, QLatin1Char('e')) << "Album" << "";

        Track withCover = base;
        withCover.coverPath = cover;
        QTest::newRow("cover") << withCover << "Artist" << "Song" << "Album" << "Song - Artist";

        Track longJoin = withCover;
        // 120 units and the 9 of " - Artist" make 129, one too many, so the last letter goes.
        // Cutting the title alone would not have shortened anything here.
        longJoin.title = QString(120, QLatin1Char('x'));
        QTest::newRow("large_text cut after joining")
            << longJoin << "Artist" << QString(120, QLatin1Char('x')) << "Album"
            << QString(120, QLatin1Char('x')) + QStringLiteral(" - Artis");
    }

    void payload()
    {
        QFETCH(Track, track);
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        QVERIFY(switchOn(presence, peer));
        presence.updateTrack(track, true, track.durationMs, 0, false);
        QVERIFY(peer.waitForFrames(1));

        const QJsonObject activity = lastActivity(peer);
        QTEST(activity.value("name").toString(), "name");
        QTEST(activity.value("details").toString(), "details");
        QTEST(activity.value("state").toString(), "state");
        // Fetched into a variable because it decides the image as well: an empty text means that
        // neither large_text nor large_image may be there. A missing "assets" object reads as
        // empty strings.
        QFETCH(QString, largeText);
        const QJsonObject assets = activity.value("assets").toObject();
        QCOMPARE(assets.value("large_text").toString(), largeText);
        QCOMPARE(assets.value("large_image").toString(),
                 largeText.isEmpty() ? QString() : track.coverPath);
    }

    void timestamps()
    {
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        // A fixed clock in milliseconds, while the timestamps go out in seconds. At 90 s into a
        // track of 240 s the start is 1700000000 - 90 = 1699999910 and the end is 1700000150.
        const qint64 now = 1700000000000;
        presence.setClock([now] { return now; });
        QVERIFY(switchOn(presence, peer));
        presence.updateTrack(playableTrack(), true, 240000, 90000, false);
        QVERIFY(peer.waitForFrames(1));
        const QJsonObject times = lastActivity(peer).value("timestamps").toObject();
        QCOMPARE(times.value("start").toInteger(), now / 1000 - 90);
        QCOMPARE(times.value("end").toInteger(), now / 1000 - 90 + 240);

        // Without a duration there is no end.
        presence.updateTrack(playableTrack(), true, 0, 90000, false);
        // The track still has its own durationMs of 240000, so this shows that the end follows the
        // duration passed to updateTrack, 0 here, and not the one in the record.
        QVERIFY(peer.waitForFrames(2));
        QVERIFY(!lastActivity(peer).value("timestamps").toObject().contains("end"));
    }

    void pausedOrPathlessClears_data()
    {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<QString>("path");
        QTest::newRow("paused") << false << "/music/a.flac";
        QTest::newRow("no path") << true << "";
    }

    // An activity is shown first, so that the clear has something to take away and can be told
    // from the clears of switchOn.
    void pausedOrPathlessClears()
    {
        QFETCH(bool, playing);
        QFETCH(QString, path);
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        QVERIFY(switchOn(presence, peer));
        presence.updateTrack(playableTrack(), true, 240000, 0, false);
        QVERIFY(peer.waitForFrames(1));

        Track track = playableTrack();
        track.path = path;
        // Read from the frame rather than written as a number, since the clears sent during
        // switchOn have already moved the counter on.
        const QString nonce = peer.frames().at(0).json.value("nonce").toString();
        presence.updateTrack(track, playing, 240000, 1000, false);
        QVERIFY(peer.waitForFrames(2));
        const FakeDiscordPeer::Frame frame = peer.frames().at(1);
        QVERIFY(frame.isClear());
        QCOMPARE(frame.json.value("nonce").toString(), QString::number(nonce.toInt() + 1));
    }

    void restartClearsThenResends()
    {
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        QVERIFY(switchOn(presence, peer));
        presence.updateTrack(playableTrack(), true, 240000, 0, false);
        QVERIFY(peer.waitForFrames(1));

        Track next = playableTrack();
        next.title = QStringLiteral("Next");
        // Started before the call, so the measured time cannot be shorter than the real delay.
        QElapsedTimer sinceRestart;
        sinceRestart.start();
        // The last argument marks a restart: the clear goes out at once and the new activity
        // follows after a delay. With the first activity that makes three frames.
        presence.updateTrack(next, true, 240000, 0, true);
        QVERIFY(peer.waitForFrames(3));
        const qint64 resentAfter = sinceRestart.elapsed();
        const QList<FakeDiscordPeer::Frame> frames = peer.frames();
        QVERIFY(frames.at(1).isClear());
        QCOMPARE(frames.at(2).activity().toObject().value("details").toString(), QStringLiteral("Next"));
        QVERIFY2(resentAfter >= 150, qPrintable(QString::number(resentAfter)));

        // A pause inside those 150 ms cancels the re-send.
        presence.updateTrack(next, true, 240000, 0, true);
        // The restart sends a clear as frame 3 and the pause another as frame 4. Waiting 300 ms,
        // twice the delay, would let a re-send that was still pending arrive as a sixth frame.
        presence.updateTrack(next, false, 240000, 0, false);
        QVERIFY(peer.waitForFrames(5));
        QTest::qWait(300);
        QCOMPARE(peer.frameCount(), 5);
        QVERIFY(peer.frames().at(4).isClear());
    }

    void findsTheListeningName()
    {
        // The peer is built with 3 instead of the default, and the presence has to find it without
        // being told.
        FakeDiscordPeer peer(m_sockets.path(), 3);
        DiscordRichPresence presence;
        presence.setEnabled(true);
        QVERIFY(presence.isConnected());
        QVERIFY(peer.waitForFrames(1));
        QCOMPARE(peer.frames().at(0).opcode, 0u);
        QCOMPARE(peer.connectionCount(), 1);
    }

    void noClientConnectsOnNextUpdate()
    {
        DiscordRichPresence presence;
        presence.setEnabled(true);
        QVERIFY(!presence.isConnected());

        // The client starts later: the next update finds it.
        FakeDiscordPeer peer(m_sockets.path());
        // No timer is needed for this: updateTrack itself tries to connect, and the connection
        // stands when it returns. The track goes out right behind the handshake, with no clear
        // between them.
        presence.updateTrack(playableTrack(), true, 240000, 0, false);
        QVERIFY(presence.isConnected());
        QVERIFY(peer.waitForFrames(2));
        QCOMPARE(peer.frames().at(0).opcode, 0u);
        QVERIFY(!peer.frames().at(1).isClear());
    }

    void reconnectsAfterClientCloses()
    {
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        QVERIFY(switchOn(presence, peer));
        presence.updateTrack(playableTrack(), true, 240000, 0, false);
        QVERIFY(peer.waitForFrames(1));

        peer.dropClients();
        // The presence learns of the closed socket through the event loop, so this has to be
        // retried rather than checked once.
        QTRY_VERIFY(!presence.isConnected());
        presence.updateTrack(playableTrack(), true, 240000, 5000, false);
        QVERIFY(presence.isConnected());
        // The list was not cleared after the first activity, so index 0 is the old activity, 1 the
        // new handshake and 2 the activity sent again.
        QVERIFY(peer.waitForFrames(3));
        QCOMPARE(peer.connectionCount(), 2);
        QCOMPARE(peer.frames().at(1).opcode, 0u);
        QCOMPARE(lastActivity(peer).value("details").toString(), QStringLiteral("Song"));
    }

    void switchingOffClearsBeforeClosing()
    {
        FakeDiscordPeer peer(m_sockets.path());
        DiscordRichPresence presence;
        QVERIFY(switchOn(presence, peer));
        presence.updateTrack(playableTrack(), true, 240000, 0, false);
        QVERIFY(peer.waitForFrames(1));

        presence.setEnabled(false);
        QVERIFY(!presence.isConnected());
        // Once the peer has no client left nothing more can come, so the count of two, activity
        // and clear, is final. The clear must have been written before the socket closed.
        QVERIFY(peer.waitForNoClient());
        QVERIFY2(peer.frameCount() == 2, qPrintable(dump(peer)));
        QVERIFY(peer.frames().at(1).isClear());

        // Off stays off: updates neither connect nor send.
        presence.updateTrack(playableTrack(), true, 240000, 0, false);
        QVERIFY(!presence.isConnected());
        QTest::qWait(50);
        QCOMPARE(peer.connectionCount(), 1);
    }

    void destructionClears()
    {
        FakeDiscordPeer peer(m_sockets.path());
        {
            // The inner scope destroys the presence while the peer still listens, so the clear
            // that the destructor sends can be received.
            DiscordRichPresence presence;
            QVERIFY(switchOn(presence, peer));
            presence.updateTrack(playableTrack(), true, 240000, 0, false);
            QVERIFY(peer.waitForFrames(1));
        }
        QVERIFY(peer.waitForFrames(2));
        QVERIFY(peer.frames().at(1).isClear());
    }
};

QTEST_GUILESS_MAIN(DiscordPresenceTest)
#include "test_discord_presence.moc"
