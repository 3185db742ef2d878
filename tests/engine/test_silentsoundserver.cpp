// A sound server that takes the connection and then never answers (hung, or
// stopped in a debugger): play says the device could not start and keeps
// the track, as for a server without outputs, and the thread the window and
// the console run on waits for the server once, a second at most, and not
// at all on the plays after. The server is a socket of the test's own that
// accepts and reads nothing; libpulse finds it through PULSE_SERVER.

#include "EngineTestSources.h"
#include "PlaybackEngine.h"
#include "ThreadWatch.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class SilentSoundServerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
        qRegisterMetaType<PlaybackEngine::State>("PlaybackEngine::State");
        QVERIFY(m_home.isValid());
        // Connections are taken and kept, and never answered.
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(m_server.listen(m_home.filePath(QStringLiteral("native"))));
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* socket = m_server.nextPendingConnection())
                m_taken.append(socket);
        });
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.path()));
        qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + m_server.fullServerName()));
        qputenv("SDL_AUDIODRIVER", "pulseaudio");
    }

    void playWaitsOnceAtMost()
    {
        TickWatch watch;
        watch.start();
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        const Track track = memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:3:480000"));

        // The first play waits for the server's answer, a second at most.
        engine.playNow(track);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("could not start audio device"));
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QCOMPARE(engine.currentTrack().id, 1);
        QVERIFY2(watch.worstLateMs() < 1500, qPrintable(QString::number(watch.worstLateMs())));
        // The server is still connected to: it took the question.
        QTRY_VERIFY(!m_taken.isEmpty());

        // A server that left a question unanswered is not waited for again.
        watch.restartLateness();
        for (int play = 0; play < 3; ++play) {
            engine.playNow(track);
            engine.resume();
        }
        QCOMPARE(listOutputDevices(), QStringList());
        QCOMPARE(errors.count(), 7);
        for (const QList<QVariant>& error : std::as_const(errors))
            QCOMPARE(error.at(0).toString(), QStringLiteral("could not start audio device"));
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
    }

private:
    QTemporaryDir m_home;
    QLocalServer m_server;
    QList<QLocalSocket*> m_taken;
};

QTEST_GUILESS_MAIN(SilentSoundServerTest)
#include "test_silentsoundserver.moc"
