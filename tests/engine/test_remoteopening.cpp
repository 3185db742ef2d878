// Tracks fetched over the network open off the engine's thread: a host that
// streams for ever or sends slowly never holds the thread the window and the
// console run on, decoded memory stops at its limit with a message, and a
// stop or another track lets go of the connection.

#include "AudioDecoder.h"
#include "AudioFixtures.h"
#include "LoopbackHttpServer.h"
#include "PlaybackEngine.h"
#include "ThreadWatch.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// An HTTP host on 127.0.0.1 that answers every request with 200 and `body`:
// sent over and over without end and without a length, or, when `endless`
// is false, once with its length. `chunk` bytes at a time with `pauseMs`
// between chunks. Plain
// blocking sockets on a thread of its own, so it streams whatever the test's
// thread is doing.
class StreamingHost
{
public:
    StreamingHost(QByteArray body, bool endless, int chunk, int pauseMs)
        : m_body(std::move(body)), m_endless(endless), m_chunk(chunk), m_pauseMs(pauseMs)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~StreamingHost()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool isListening() const { return m_port != 0; }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }
    qint64 bytesSent() const { return m_sent.load(); }
    int connections() const { return m_connections.load(); }
    // A connection is being served right now.
    bool isServing() const { return m_serving.load(); }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                continue;
            ++m_connections;
            m_serving = true;
            answer(client);
            m_serving = false;
            ::close(client);
        }
    }

    void answer(int client)
    {
        QByteArray request;
        char buffer[4096];
        while (!request.contains("\r\n\r\n") && !m_stop) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, qsizetype(n));
        }
        const QByteArray length = m_endless ? QByteArray() : "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n" + length + "Connection: close\r\n\r\n";
        if (!sendAll(client, head.constData(), head.size()))
            return;
        do {
            for (qsizetype at = 0; at < m_body.size() && !m_stop; at += m_chunk) {
                const qsizetype n = std::min<qsizetype>(m_chunk, m_body.size() - at);
                if (!sendAll(client, m_body.constData() + at, n))
                    return; // the client let go
                m_sent += n;
                if (m_pauseMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
            }
        } while (m_endless && !m_stop);
    }

    bool sendAll(int client, const char* data, qsizetype size)
    {
        while (size > 0 && !m_stop) {
            pollfd ready{client, POLLOUT, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t n = ::send(client, data, size_t(size), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return !m_stop;
    }

    QByteArray m_body;
    bool m_endless;
    int m_chunk;
    int m_pauseMs;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_serving{false};
};

Track remoteTrack(const QString& url)
{
    Track track;
    track.id = 7;
    track.title = QStringLiteral("remote");
    track.path = url;
    return track;
}

// Restores the limits a test changed.
struct LimitsGuard
{
    RemoteDecodeLimits limits = remoteDecodeLimits();
    DecodedMemoryRule memory = decodedMemoryRule();
    ~LimitsGuard()
    {
        setRemoteDecodeLimits(limits);
        setDecodedMemoryRule(memory);
    }
};

} // namespace

class RemoteOpeningTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("SDL_AUDIODRIVER", "dummy");
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
        qRegisterMetaType<PlaybackEngine::State>("PlaybackEngine::State");
        QVERIFY(dir.isValid());
        QVERIFY2(AudioFixtures::ffmpegAvailable(), "the ffmpeg command line is needed for the fixtures");
        QString error;
        // Plain MPEG frames, no tag: repeated, they make one endless stream.
        const QString mp3 = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("frames"), QStringLiteral("mp3-notag"),
                                                        4, 44100, 2, &error);
        QVERIFY2(!mp3.isEmpty(), qPrintable(error));
        QFile file(mp3);
        QVERIFY(file.open(QIODevice::ReadOnly));
        frames = file.readAll();
        QVERIFY(frames.size() > 10000);
        local = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("local"), QStringLiteral("wav"), 2);
        QVERIFY(!local.isEmpty());
        // A minute at 44.1 kHz in stereo: 20.2 MiB of samples, from a file
        // of a few megabytes that vouches for gigabytes.
        const QString flac = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("minute"), QStringLiteral("flac"),
                                                         60, 44100, 2, &error);
        QVERIFY2(!flac.isEmpty(), qPrintable(error));
        QFile minuteFile(flac);
        QVERIFY(minuteFile.open(QIODevice::ReadOnly));
        minute = minuteFile.readAll();
    }

    // A host that streams for ever: the engine's thread stays free (its
    // timers keep time), the decode stops at the memory limit with a message
    // that names it, and the memory goes back.
    void endlessHostStopsAtTheMemoryLimit()
    {
        LimitsGuard guard;
        // The old three-hour bound cut short to five minutes, so that the
        // memory limit is what must act; a stream without a length has the
        // remote ceiling.
        setRemoteDecodeLimits({20000, 300});
        setDecodedMemoryRule({0, kGiB(), 1024, 48 * kMiB});
        StreamingHost host(frames, true, 16384, 0);
        QVERIFY(host.isListening());
        PlaybackEngine engine;
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
        const qint64 heapBefore = liveHeapBytes();
        TickWatch watch;
        watch.start();
        engine.playNow(remoteTrack(host.url(QStringLiteral("/endless.mp3"))));
        QCOMPARE(engine.state(), PlaybackEngine::Opening);
        QCOMPARE(engine.currentTrack().title, QStringLiteral("remote"));
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 120000);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QStringLiteral("could not decode remote: remote audio is too long (over 2 min; decoded tracks are "
                                "limited to 48 mb)"));
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QCOMPARE(started.count(), 0);
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
        QVERIFY2(watch.peakHeap() - heapBefore < 128 * kMiB,
                 qPrintable(QString::number((watch.peakHeap() - heapBefore) / kMiB)));
        QTRY_VERIFY_WITH_TIMEOUT(liveHeapBytes() - heapBefore < 16 * kMiB, 10000);
    }

    // What a host states of its file may lower a remote track's bound, never
    // raise it past the ceiling: an honest file that packs more audio per
    // byte than any ordinary one (silence at a high rate) would otherwise
    // vouch for as much as the machine can give.
    void statedSizeNeverRaisesTheCeiling()
    {
        LimitsGuard guard;
        setDecodedMemoryRule({0, 8 * kMiB, 1024, 8 * kMiB});
        QCOMPARE(remoteDecodedMemoryLimit(minute.size()), 8 * kMiB);
        QCOMPARE(remoteDecodedMemoryLimit(1000), qint64(1000 * 1024));
        QCOMPARE(remoteDecodedMemoryLimit(-1), 8 * kMiB);
        LoopbackHttpServer server;
        server.setBody(QStringLiteral("/minute.flac"), minute, "audio/flac");
        const DecodedAudio audio = decodeForPlayback(server.url(QStringLiteral("/minute.flac")));
        QCOMPARE(audio.error,
                 QStringLiteral("remote audio is too long (over 0 min; decoded tracks are limited to 8 mb)"));
        QVERIFY(audio.samples.isEmpty());
        QCOMPARE(remoteDecodedMemoryHeld(), qint64(0));
    }

    // The playing remote track and the next one, prepared for a gapless
    // switch, share the one ceiling: when both do not fit, the next one is
    // not prepared, and it opens once the playing one has gone.
    void playingAndPreparedShareTheCeiling()
    {
        LimitsGuard guard;
        setDecodedMemoryRule({0, kGiB(), 1024, 32 * kMiB});
        LoopbackHttpServer server;
        server.setBody(QStringLiteral("/a.flac"), minute, "audio/flac");
        server.setBody(QStringLiteral("/b.flac"), minute, "audio/flac");
        PlaybackEngine engine;
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
        QSignalSpy finished(&engine, &PlaybackEngine::trackFinished);
        qint64 mostHeld = 0;
        QTimer sample;
        connect(&sample, &QTimer::timeout, this, [&] { mostHeld = std::max(mostHeld, remoteDecodedMemoryHeld()); });
        sample.start(5);
        Track a = remoteTrack(server.url(QStringLiteral("/a.flac")));
        a.title = QStringLiteral("a");
        Track b = remoteTrack(server.url(QStringLiteral("/b.flac")));
        b.id = 8;
        b.title = QStringLiteral("b");
        engine.playNow(a);
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 60000);
        const qint64 heldByA = remoteDecodedMemoryHeld();
        QVERIFY2(heldByA > 20 * kMiB && heldByA < 21 * kMiB, qPrintable(QString::number(heldByA)));
        engine.enqueue(b);
        // The end of the first track comes soon; the second was refused its
        // share while it played, so no gapless switch: it opens after.
        engine.seek(engine.durationMs() - 1500);
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 2, 60000);
        QCOMPARE(started.at(1).at(0).value<Track>().title, QStringLiteral("b"));
        QCOMPARE(finished.count(), 0);
        QCOMPARE(errors.count(), 0);
        QVERIFY2(mostHeld <= 32 * kMiB, qPrintable(QString::number(mostHeld)));
        engine.stop();
        QTRY_COMPARE(remoteDecodedMemoryHeld(), qint64(0));
    }

    // A stop while the track loads lets go of it: the connection closes, no
    // track starts, nothing is reported. Another track chosen meanwhile
    // plays instead.
    void stopOrAnotherTrackCancels_data()
    {
        QTest::addColumn<bool>("another");
        QTest::newRow("stop") << false;
        QTest::newRow("another track") << true;
    }

    void stopOrAnotherTrackCancels()
    {
        QFETCH(bool, another);
        StreamingHost host(frames, true, 16384, 2);
        PlaybackEngine engine;
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
        TickWatch watch;
        watch.start();
        engine.playNow(remoteTrack(host.url(QStringLiteral("/endless.mp3"))));
        QTRY_VERIFY_WITH_TIMEOUT(host.bytesSent() > 200000, 30000);
        if (another) {
            Track track = remoteTrack(local);
            track.title = QStringLiteral("local");
            engine.playNow(track);
            QCOMPARE(engine.state(), PlaybackEngine::Playing);
        } else {
            engine.stop();
            QCOMPARE(engine.state(), PlaybackEngine::Stopped);
            QCOMPARE(engine.currentTrack().path, QString());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!host.isServing(), 10000);
        // The cancelled result comes back and is dropped.
        QTest::qWait(200);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(started.count(), another ? 1 : 0);
        QCOMPARE(engine.currentTrack().title, another ? QStringLiteral("local") : QString());
        QCOMPARE(host.connections(), 1);
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
    }

    // A slow but honest host: the window stays live while it sends, the
    // track reads as loading, then plays (or stays paused when the listener
    // paused while it loaded).
    void slowHostLoadsWithoutHoldingTheThread_data()
    {
        QTest::addColumn<bool>("pauseWhileLoading");
        QTest::newRow("plays") << false;
        QTest::newRow("paused while loading") << true;
    }

    void slowHostLoadsWithoutHoldingTheThread()
    {
        QFETCH(bool, pauseWhileLoading);
        // The four seconds of frames in about two seconds.
        StreamingHost host(frames, false, 4096, int(2000 * 4096 / frames.size()));
        PlaybackEngine engine;
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
        TickWatch watch;
        watch.start();
        engine.playNow(remoteTrack(host.url(QStringLiteral("/slow.mp3"))));
        QCOMPARE(engine.state(), PlaybackEngine::Opening);
        QCOMPARE(engine.positionMs(), qint64(0));
        if (pauseWhileLoading)
            engine.pause();
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 60000);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(engine.state(), pauseWhileLoading ? PlaybackEngine::Paused : PlaybackEngine::Playing);
        QVERIFY2(std::llabs(engine.durationMs() - 4000) < 100, qPrintable(QString::number(engine.durationMs())));
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
    }

private:
    static qint64 kGiB() { return 1024 * kMiB; }

    QTemporaryDir dir;
    QByteArray frames;
    QByteArray minute;
    QString local;
};

QTEST_GUILESS_MAIN(RemoteOpeningTest)
#include "test_remoteopening.moc"
