// The console's rich presence against a fake IPC peer: off, pause, the
// engine's duration for a track without one, and how few frames ten seconds
// of playback send.
#include "ConsoleFixture.h"
#include "AudioFixtures.h"
#include "DiscordRichPresence.h"
#include "FakeDiscordPeer.h"
#include "Lastfm.h"
#include "LoopbackHttpServer.h"
#include "PresenceTickFilter.h"
#include "TestAppDir.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// An ADTS stream: no container, so no tags and no length the library can
// read; the engine decodes it whole and knows its duration.
bool writeTrackWithoutLength(const QString& dir, const QString& path)
{
    const QString wav = dir + "/plain.wav";
    return AudioFixtures::writeWav(wav, AudioFixtures::sine(44100 * 3, 2, 44100, 440.0, 0.02), 2, 44100)
        && AudioFixtures::encode(wav, "aac", path);
}

QJsonObject lastActivity(const FakeDiscordPeer& peer)
{
    return peer.frameCount() ? peer.frames().last().activity().toObject() : QJsonObject();
}

} // namespace

class ConsolePresenceTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_sockets;
    QTemporaryDir m_music;
    LoopbackHttpServer m_lastfm;

    void useLibrary(bool presence)
    {
        QSettings settings;
        settings.setValue("library/folders", QStringList{m_music.path()});
        settings.setValue("playback/autoplay", false);
        settings.setValue("discord/richPresence", presence);
        settings.setValue("downloads/checkForUpdates", false);
        settings.setValue("advanced/includeIncompleteMetadata", true);
    }

private slots:
    void initTestCase()
    {
        DiscordRichPresence::setSocketFolder(m_sockets.path());
        m_lastfm.setBody("/2.0/", "{}", "application/json");
        setLastfmApiEndpoint(QUrl(m_lastfm.url("/2.0/")));
        QVERIFY(QDir().mkpath(m_music.filePath("alpha")) && QDir().mkpath(m_music.filePath("gamma")));
        QVERIFY(writeTaggedWav(m_music.filePath("alpha/1.wav"), 10000, "Dawn", "Ann", "Alpha", 1));
        QVERIFY(writeTaggedWav(m_music.filePath("alpha/2.wav"), 10000, "Noon", "Ann", "Alpha", 2));
        QVERIFY(writeTrackWithoutLength(m_sockets.path(), m_music.filePath("gamma/Endless.aac")));
    }

    // A tick 1 s of wall time after an update of "a" playing at 10 s.
    void tickFilter_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("state");
        QTest::addColumn<qint64>("positionMs");
        QTest::addColumn<qint64>("nowMs");
        QTest::addColumn<bool>("passes");
        QTest::newRow("steady playback") << "a" << 1 << qint64(11000) << qint64(101000) << false;
        QTest::newRow("other track") << "b" << 1 << qint64(11000) << qint64(101000) << true;
        QTest::newRow("other state") << "a" << 2 << qint64(10000) << qint64(101000) << true;
        QTest::newRow("seek forward 2.5 s") << "a" << 1 << qint64(13500) << qint64(101000) << true;
        QTest::newRow("drift of 2 s") << "a" << 1 << qint64(13000) << qint64(101000) << false;
        QTest::newRow("seek back") << "a" << 1 << qint64(5000) << qint64(101000) << true;
        QTest::newRow("15 s since the update") << "a" << 1 << qint64(25000) << qint64(115000) << true;
        QTest::newRow("just under 15 s") << "a" << 1 << qint64(24900) << qint64(114900) << false;
    }

    void tickFilter()
    {
        QFETCH(QString, path);
        QFETCH(int, state);
        QFETCH(qint64, positionMs);
        QFETCH(qint64, nowMs);
        PresenceTickFilter filter;
        QVERIFY(filter.shouldPass("a", 1, 10000, 100000)); // nothing passed yet
        filter.passed("a", 1, 10000, 100000);
        QTEST(filter.shouldPass(path, state, positionMs, nowMs), "passes");
    }

    void pausedTicksDoNotPass()
    {
        PresenceTickFilter filter;
        filter.passed("a", 2, 10000, 100000);
        QVERIFY(!filter.shouldPass("a", 2, 10000, 110000));
        QVERIFY(filter.shouldPass("a", 2, 13000, 110000));
    }

    void offSendsNothing()
    {
        TestAppDir dir;
        useLibrary(false);
        FakeDiscordPeer peer(m_sockets.path());
        ConsoleDriver d;
        QVERIFY(d.waitFor("type albums, find text, or play album_number"));
        d.type("play 1");
        QVERIFY(d.waitFor("playing: Dawn - Ann"));
        d.type("pause");
        d.type("resume");
        QTest::qWait(200);
        QCOMPARE(peer.connectionCount(), 0);
        d.type("stop");
    }

    void pauseClearsAndSwitchingOffCloses()
    {
        TestAppDir dir;
        useLibrary(true);
        FakeDiscordPeer peer(m_sockets.path());
        ConsoleDriver d;
        QVERIFY(d.waitFor("type albums, find text, or play album_number"));
        QTRY_COMPARE(peer.connectionCount(), 1); // switched on with the settings

        d.type("play 1");
        QTRY_COMPARE(lastActivity(peer).value("details").toString(), QString("Dawn"));
        QCOMPARE(lastActivity(peer).value("name").toString(), QString("Ann"));

        d.type("pause");
        QTRY_VERIFY(peer.frames().last().isClear());
        d.type("resume");
        QTRY_COMPARE(lastActivity(peer).value("details").toString(), QString("Dawn"));

        d.type("set discord off");
        QVERIFY(peer.waitForNoClient());
        QVERIFY(peer.frames().last().isClear());
        const int frames = peer.frameCount();
        d.type("pause");
        d.type("resume");
        QTest::qWait(200);
        QCOMPARE(peer.frameCount(), frames);
        QCOMPARE(peer.connectionCount(), 1);
        d.type("stop");
    }

    void trackWithoutDurationUsesTheEngines()
    {
        TestAppDir dir;
        useLibrary(true);
        FakeDiscordPeer peer(m_sockets.path());
        ConsoleDriver d;
        QVERIFY(d.waitFor("type albums, find text, or play album_number"));
        const QStringList tracks = d.type("tracks 2");
        QVERIFY2(tracks.contains("1. Endless - unknown artist [--:--]"), qPrintable(tracks.join('\n')));
        d.type("play 2");
        QTRY_COMPARE(lastActivity(peer).value("details").toString(), QString("Endless"));
        const QJsonObject times = lastActivity(peer).value("timestamps").toObject();
        QCOMPARE(times.value("end").toInteger() - times.value("start").toInteger(), 3);
        d.type("stop");
    }

    // Ten seconds at the default 33 ms position refresh: ~300 ticks, of
    // which only the first few frames and the track's end reach the peer.
    void tenSecondsOfPlaybackSendFewFrames()
    {
        TestAppDir dir;
        useLibrary(true);
        QSettings().setValue("advanced/progressBarRefreshMs", 33);
        FakeDiscordPeer peer(m_sockets.path());
        ConsoleDriver d;
        QVERIFY(d.waitFor("type albums, find text, or play album_number"));
        QTRY_COMPARE(peer.connectionCount(), 1);
        peer.clearFrames();

        d.type("play 1 1");
        QVERIFY(d.waitFor("playing: Dawn - Ann"));
        // Played out, the engine stops: a clear some ten seconds after the
        // first activity.
        const auto playedOut = [&peer] {
            const QList<FakeDiscordPeer::Frame> frames = peer.frames();
            for (const auto& frame : frames)
                if (!frame.isClear())
                    return frames.last().isClear() && frames.last().atMs - frame.atMs >= 9000;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(playedOut(), 30000);
        const QList<FakeDiscordPeer::Frame> frames = peer.frames();
        // Clears as the track opens (its start, then the opening state), one
        // activity once it plays, the clear at its end: four frames on a quiet
        // machine. A starved audio thread may put the position over 2 s off
        // the clock, which rightly passes a tick; nowhere near one per tick.
        QStringList dump;
        int activities = 0;
        for (const auto& frame : frames) {
            dump << QString::number(frame.atMs - frames.first().atMs) + " " + QString::fromUtf8(frame.payload);
            activities += frame.isClear() ? 0 : 1;
        }
        QVERIFY2(frames.size() <= 10 && activities >= 1, qPrintable(dump.join('\n')));
    }
};

QTEST_MAIN(ConsolePresenceTest)
#include "test_console_presence.moc"
