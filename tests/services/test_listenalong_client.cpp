// The listen-along client: invites, the poll and its failures, how a host
// status drives the local engine, and a host and a client with real engines
// following each other over loopback.

#include "AudioDecoder.h"
#include "AudioFixtures.h"
#include "ListenAlongHostMode.h"
#include "ListenAlongService.h"
#include "ListenAlongTestSupport.h"
#include "LoopbackHttpServer.h"
#include "TestAppDir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QDeadlineTimer>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Puts a listen-along service in front of an engine that mostly plays silence and watches how host
// statuses move it. A status reaches the service either through its own poll of a loopback server,
// or directly through applyHostStatus when a test needs an exact position and round trip. Results
// are read from the engine's state, its position and track, the list of opened locations and the
// service's status text. init builds engine, server and service anew for each test, and cleanup
// takes them down in reverse dependency order. The last test starts this same program again as the
// host, which main allows for.
QByteArray statusBody(const QString& generation, const QString& stream, const QString& state, double positionMs,
                      double durationMs = 60000)
{
    QJsonObject status;
    status.insert("generation", generation);
    status.insert("stream", stream);
    status.insert("state", state);
    // Stored as a double, so that tests can send fractions, negative values and numbers far beyond
    // any integer type.
    status.insert("positionMs", positionMs);
    status.insert("durationMs", durationMs);
    status.insert("title", "a title");
    status.insert("album", "an album");
    status.insert("albumArtist", "someone");
    status.insert("artists", QJsonArray{"one", "two"});
    status.insert("serverTimeMs", 0.0);
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

// A host whose status reply never ends. On a thread of its own it answers
// the first connection with a head (without a length, chunked, or
// announcing a huge length) and then sends a JSON-looking body until the
// client hangs up or `ceiling` bytes went out.
class EndlessStatusHost
{
public:
    enum Framing { NoLength, Chunked, HugeLength };

    // Listens before the thread starts, so a client may connect as soon as the constructor
    // returns. If a step fails, port stays 0 and no thread is started, which is why the test
    // checks the port first.
    EndlessStatusHost(Framing framing, qint64 ceiling) : m_framing(framing), m_ceiling(ceiling)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port asked for is 0 and the system picks a free one; getsockname then
        // tells which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~EndlessStatusHost()
    {
        // The flag comes first, since the thread leaves its loops when it sees it. The join must
        // follow before the listener is closed, because the thread may still be waiting on it, and
        // a thread that is still joinable must not be destroyed.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

    quint16 port = 0;
    // Body bytes that left the host (the client received at most these).
    std::atomic<qint64> sent{0};
    // The client hung up.
    std::atomic<bool> hungUp{false};
    // Set if the client took everything up to the ceiling, the opposite outcome to hungUp.
    std::atomic<bool> ceilingReached{false};

private:
    // Waits in slices of 50 ms, so that a stop is noticed soon even when nothing happens on the
    // socket. True means that poll reported something, which may be an error or a hang-up; the
    // recv or send that follows finds out which.
    bool waitFor(int fd, short events)
    {
        while (!m_stop) {
            pollfd entry{fd, events, 0};
            const int ready = ::poll(&entry, 1, 50);
            if (ready > 0)
                return true;
            // A signal merely interrupts the wait, so it goes round again; other failures give up.
            if (ready < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    void serve()
    {
        if (!waitFor(m_listener, POLLIN))
            return;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        // A small send buffer: what the host sent is close to what the
        // client took in.
        const int buffer = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        QByteArray request;
        char chunk[4096];
        // Reads as far as the blank line that ends the request head. A GET has no body, so the
        // answer can start there.
        while (!request.contains("\r\n\r\n") && waitFor(fd, POLLIN)) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            request.append(chunk, int(got));
        }
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (m_framing == Chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (m_framing == HugeLength)
            head += "Content-Length: 10000000000\r\n";
        head += "Connection: close\r\n\r\n";
        // A string value that is opened and never closed. With its 15 bytes of JSON in front, one
        // piece is 65551 bytes, already more than 64 KiB.
        QByteArray piece = "{\"generation\":\"" + QByteArray(64 * 1024, 'a');
        // Each chunk starts with its size in hexadecimal, 1000f for 65551 bytes. The empty chunk
        // that would end the body is never sent.
        if (m_framing == Chunked)
            piece = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        bool first = true;
        while (!m_stop && sent < m_ceiling) {
            // The head travels with the first piece, and later rounds repeat the piece alone.
            const QByteArray out = first ? head + piece : piece;
            first = false;
            qint64 done = 0;
            // send may take only part of the data, so the rest is offered again from where it
            // stopped.
            while (done < out.size() && !m_stop) {
                if (!waitFor(fd, POLLOUT))
                    break;
                // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
                // SIGPIPE and end the test process. This way it comes back as an error and is
                // recorded as the hang-up.
                const ssize_t wrote = ::send(fd, out.constData() + done, size_t(out.size() - done), MSG_NOSIGNAL);
                if (wrote < 0) {
                    if (errno == EINTR || errno == EAGAIN)
                        continue;
                    hungUp = true;
                    ::close(fd);
                    return;
                }
                done += wrote;
                sent += wrote;
            }
        }
        // Stays false when the loop ended because of m_stop before the ceiling was reached.
        ceilingReached = sent >= m_ceiling;
        ::close(fd);
    }

    Framing m_framing;
    qint64 m_ceiling;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class ListenAlongClientTest : public QObject
{
    Q_OBJECT

private:
    // Held by pointer so that init and cleanup can rebuild them for every test and choose the
    // order in which they go.
    std::unique_ptr<TestAppDir> dir;
    std::unique_ptr<PlaybackEngine> engine;
    std::unique_ptr<ListenAlongService> service;
    std::unique_ptr<LoopbackHttpServer> server;
    // Locations the engine asked its source factory to open, in order. Shared ownership lets the
    // factory keep the list without holding on to the test object.
    std::shared_ptr<QStringList> opened;

    // A joined client whose engine plays silence for any location; the
    // loopback server stands in for the host and answers 404.
    void joinFakeHost()
    {
        QVERIFY(service->join(server->url(QStringLiteral("/tok"))));
    }
    // The audio address lies under the same host, port and token as the invite. The service plays
    // a stream of the host only from the address it joined.
    QString hostStream(const QString& generation) const
    {
        return server->url(QStringLiteral("/tok/audio?g=")) + generation;
    }

private slots:
    void initTestCase()
    {
        // Signals that cross threads are queued, and Qt has to know the argument types to copy
        // them.
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<PlaybackEngine::State>("PlaybackEngine::State");
        // Makes the invites of startHost point to the loopback address, whatever network the
        // machine is on.
        ListenAlongService::setLanAddressOverride(QStringLiteral("127.0.0.1"));
    }

    void init()
    {
        dir = std::make_unique<TestAppDir>();
        server = std::make_unique<LoopbackHttpServer>();
        engine = std::make_unique<PlaybackEngine>();
        opened = std::make_shared<QStringList>();
        // The lambda captures copies of the list pointer and the silent factory, not the test
        // object.
        auto log = opened;
        auto factory = silentFactory();
        engine->setSourceFactory([log, factory](const QString& location, int rate) {
            // Sources may be opened on another thread than the test's, so the list is guarded.
            static std::mutex mutex;
            std::lock_guard<std::mutex> lock(mutex);
            log->append(location);
            return factory(location, rate);
        });
        // The service is given a bare pointer to the engine, so the engine must outlive it.
        service = std::make_unique<ListenAlongService>(engine.get());
    }

    void cleanup()
    {
        // The service goes first because it uses the engine and talks to the server. Resetting the
        // engine before it would leave the service with a dangling pointer.
        service.reset();
        engine.reset();
        server.reset();
        dir.reset();
    }

    // In an invite %1 stands for the server's whole base address and %2 for its port alone, which
    // lets rows leave out the scheme or use another one.
    void invites_data()
    {
        QTest::addColumn<QString>("invite");
        QTest::addColumn<QString>("statusPath"); // empty: refused
        QTest::newRow("blanks and trailing slashes") << " %1/tok// " << "/tok/status";
        QTest::newRow("query and fragment") << "%1/tok?x=1#frag" << "/tok/status";
        QTest::newRow("no path") << "%1" << "/status";
        // An invite without a scheme is taken as http.
        QTest::newRow("no scheme") << "127.0.0.1:%2/tok" << "/tok/status";
        QTest::newRow("ftp") << "ftp://127.0.0.1:%2/tok" << "";
        QTest::newRow("file") << "file:///tmp/tok" << "";
        QTest::newRow("no host") << "http:///tok" << "";
        QTest::newRow("empty") << "   " << "";
    }

    void invites()
    {
        QFETCH(QString, invite);
        QFETCH(QString, statusPath);
        invite.replace(QStringLiteral("%1"), server->baseUrl()).replace(QStringLiteral("%2"), QString::number(server->port()));
        // Hosting starts first, so that both outcomes show: a refused invite must leave the hosted
        // session as it was, and an accepted one ends it, which empties inviteUrl.
        const QString hosted = service->startHost();
        QVERIFY(!hosted.isEmpty());
        const bool accepted = service->join(invite);
        QCOMPARE(accepted, !statusPath.isEmpty());
        if (!accepted) {
            // A refused invite changes nothing but the status.
            QCOMPARE(service->statusText(), QStringLiteral("invalid listen-along invite"));
            QCOMPARE(service->inviteUrl(), hosted);
            return;
        }
        QCOMPARE(service->inviteUrl(), QString());
        QCOMPARE(service->statusText(), QStringLiteral("connecting"));
        QVERIFY(server->waitForRequests(1));
        // The poll goes to the cleaned invite path with "/status" added: " .../tok// " becomes
        // "/tok/status", and an invite with no path gives "/status".
        QCOMPARE(server->requests().first().path, statusPath.toLatin1());
        QCOMPARE(server->requests().first().method, QByteArray("GET"));
        // The host answers 404 here: the session is lost but polling goes on.
        QTRY_COMPARE(service->statusText(), QStringLiteral("listen-along connection lost"));
        // A second request shows that the failed poll was followed by another one.
        QVERIFY(server->waitForRequests(2));
        service->leave();
        QCOMPARE(service->statusText(), QStringLiteral("inactive"));
    }

    void endingOneRoleKeepsTheOthersStatus()
    {
        QVERIFY(!service->startHost().isEmpty());
        // No session has been joined, so leaving has nothing to end and must not wipe the text of
        // the host role.
        service->leave();
        QCOMPARE(service->statusText(), QStringLiteral("hosting on the local network"));
        QVERIFY(!service->inviteUrl().isEmpty());

        server->setBody("/tok/status", statusBody("g1", hostStream("g1"), "paused", 0));
        joinFakeHost();
        QTRY_COMPARE(service->statusText(), QStringLiteral("buffering listen-along audio"));
        // The mirror case: joining has already ended the hosting, so stopHost must leave the
        // client's text alone.
        service->stopHost();
        QCOMPARE(service->statusText(), QStringLiteral("buffering listen-along audio"));
        service->leave();
        QCOMPARE(service->statusText(), QStringLiteral("inactive"));
        // With both roles ended, one more stop must change nothing.
        service->stopHost();
        QCOMPARE(service->statusText(), QStringLiteral("inactive"));
    }

    void targetPosition_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<double>("position");
        QTest::addColumn<int>("roundTrip");
        QTest::addColumn<qint64>("target");
        // 5000.9 with a round trip of 101 ms gives 5050: half the trip counts as 50 whole
        // milliseconds. With 50.5 the sum would be 5051.
        QTest::newRow("playing adds half the trip") << "playing" << 5000.9 << 101 << qint64(5050);
        QTest::newRow("paused adds nothing") << "paused" << 5000.9 << 101 << qint64(5000);
        // Half the trip is added here too, but -400 + 50 is still below zero, so the target is 0.
        QTest::newRow("negative is zero") << "playing" << -400.0 << 100 << qint64(0);
        // A double this large does not fit into a 64-bit integer, and converting it would be
        // undefined, so it has to be limited first.
        QTest::newRow("absurd is clamped") << "paused" << 1e300 << 0 << qint64(1e15);
    }

    void targetPosition()
    {
        QFETCH(QString, state);
        QFETCH(double, position);
        QFETCH(int, roundTrip);
        QFETCH(qint64, target);
        joinFakeHost();
        // Handed over directly rather than polled, so that the round trip is the exact number from
        // the row.
        service->applyHostStatus(statusBody("g1", hostStream("g1"), state, position), roundTrip);
        QCOMPARE(service->targetPositionMs(), target);
        // The engine announced the new track, and was moved to the target.
        QCOMPARE(engine->currentTrack().path, hostStream("g1"));
        QCOMPARE(engine->currentTrack().title, QStringLiteral("a title"));
        QCOMPARE(engine->currentTrack().artists, (QStringList{"one", "two"}));
        QCOMPARE(engine->state(), state == QLatin1String("paused") ? PlaybackEngine::Paused : PlaybackEngine::Playing);
        // Only a paused engine stands still long enough for an exact comparison. The engine keeps
        // to the length of the track, so a target of 1e15 ends up at 60000.
        if (state == QLatin1String("paused"))
            QCOMPARE(engine->positionMs(), qMin<qint64>(target, 60000));
        // The first status for a new track leaves this text; "listening along" comes with a later
        // status for the same track.
        QCOMPARE(service->statusText(), QStringLiteral("buffering listen-along audio"));
    }

    void positionTolerance_data()
    {
        QTest::addColumn<double>("hostPosition");
        QTest::addColumn<qint64>("expected");
        // The limit of 900 ms includes that value: 10900 against 10000 is left alone, while 10901
        // leads to a seek. It holds in both directions, as the 9099 row shows.
        QTest::newRow("900 ms off is tolerated") << 10900.0 << qint64(10000);
        QTest::newRow("901 ms off is corrected") << 10901.0 << qint64(10901);
        QTest::newRow("behind by 901 ms") << 9099.0 << qint64(9099);
    }

    void positionTolerance()
    {
        QFETCH(double, hostPosition);
        QFETCH(qint64, expected);
        joinFakeHost();
        // Paused and with no round trip, so neither playback nor an added half trip blurs the
        // single millisecond between the rows.
        service->applyHostStatus(statusBody("g1", hostStream("g1"), "paused", 10000), 0);
        QCOMPARE(engine->positionMs(), qint64(10000));
        // The same generation as before, so the track is kept and its position is all there is to
        // correct.
        service->applyHostStatus(statusBody("g1", hostStream("g1"), "paused", hostPosition), 0);
        QCOMPARE(engine->positionMs(), expected);
        QCOMPARE(service->statusText(), QStringLiteral("listening along"));
    }

    void sameTrackFollowsTheHostsState()
    {
        joinFakeHost();
        const QByteArray playing = statusBody("g1", hostStream("g1"), "playing", 1000);
        service->applyHostStatus(playing, 0);
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        // The generation stays g1 through these steps, so the status steers the track already
        // loaded instead of starting a new one.
        service->applyHostStatus(statusBody("g1", hostStream("g1"), "paused", 1000), 0);
        QCOMPARE(engine->state(), PlaybackEngine::Paused);
        QCOMPARE(service->statusText(), QStringLiteral("listening along"));
        service->applyHostStatus(playing, 0);
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        // Here the host itself stops, which the service must remember apart from a stop by the
        // listener: after this one a "playing" status may start the track again.
        service->applyHostStatus(statusBody("g1", hostStream("g1"), "stopped", 0), 0);
        QCOMPARE(engine->state(), PlaybackEngine::Stopped);
        QCOMPARE(service->statusText(), QStringLiteral("listen-along playback stopped"));
        // The host playing the same file again starts it here again.
        service->applyHostStatus(playing, 0);
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        // Opened once at the start and once after the host's stop; the pause and the resume in
        // between did not open it again.
        QCOMPARE(opened->count(hostStream("g1")), 2);
        // A stop by the listener is theirs: the next poll leaves it, and says so.
        engine->stop();
        service->applyHostStatus(playing, 0);
        QCOMPARE(engine->state(), PlaybackEngine::Stopped);
        QCOMPARE(service->statusText(), QStringLiteral("listen-along playback stopped"));
        // A new host track is played again, paused when the host is paused.
        service->applyHostStatus(statusBody("g2", hostStream("g2"), "paused", 3000), 0);
        // The new generation lifts the listener's stop, which counted for the old track alone.
        QCOMPARE(engine->state(), PlaybackEngine::Paused);
        QCOMPARE(engine->positionMs(), qint64(3000));
    }

    void hostStopTakesItsTrackAlong()
    {
        joinFakeHost();
        service->applyHostStatus(statusBody("g1", hostStream("g1"), "playing", 0), 0);
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
        // A host that stopped has no track: its generation is that of "00".
        service->applyHostStatus(statusBody("nothing", "", "stopped", 0), 0);
        QCOMPARE(engine->state(), PlaybackEngine::Stopped);
        // With an empty stream there is nothing to follow, which gives another text than a host
        // that stopped on a track it still names.
        QCOMPARE(service->statusText(), QStringLiteral("host is not playing a shareable track"));
        // A track the listener plays themselves is not the host's to stop.
        Track own;
        // The path differs from the host's stream, and that is what marks the track as the
        // listener's own.
        own.path = QStringLiteral("/music/own.flac");
        engine->playNow(own);
        service->applyHostStatus(statusBody("nothing", "", "stopped", 0), 0);
        QCOMPARE(engine->state(), PlaybackEngine::Playing);
    }

    // A listener who starts an album of their own while joined hears it
    // through, track by track: the polls that keep the host's track in
    // step leave it alone (the host here stays at 30 s into its track, far
    // past the end of every album track), and the session stays joined.
    void ownAlbumWhileJoinedPlaysThrough()
    {
        constexpr int kTracks = 10;
        // Short tracks keep the test quick: ten of 400 ms make about 4 s of playback, well inside
        // the 60 s allowed below.
        constexpr qint64 kTrackMs = 400;
        // The sources may be read on a playback thread while the test looks on, so both maps share
        // one lock.
        struct Played
        {
            std::mutex mutex;
            QMap<QString, QList<qint64>> seeks;
            QMap<QString, qint64> reachedMs;
        };
        auto played = std::make_shared<Played>();
        // A silent source that notes how far it was read and each seek it was given, under its
        // location.
        class Recorded : public SilentSource
        {
        public:
            Recorded(std::shared_ptr<Played> log, const QString& location, qint64 ms, int rate)
                : SilentSource(ms, rate), m_log(std::move(log)), m_location(location) {}
            qint64 readFrames(float* out, qint64 frames) override
            {
                const qint64 n = SilentSource::readFrames(out, frames);
                std::lock_guard<std::mutex> lock(m_log->mutex);
                // Overwritten with each read, so the value left at the end is the position where
                // the track ended, 400 when it was read to its end.
                m_log->reachedMs[m_location] = positionMs();
                return n;
            }
            void seekMs(qint64 ms) override
            {
                SilentSource::seekMs(ms);
                std::lock_guard<std::mutex> lock(m_log->mutex);
                // The seek is written down as it was asked for; an own track must end with an
                // empty list here.
                m_log->seeks[m_location].append(ms);
            }

        private:
            std::shared_ptr<Played> m_log;
            QString m_location;
        };
        engine->setSourceFactory([played](const QString& location, int rate) {
            // The path decides the length: the listener's album tracks get 400 ms and the host's
            // stream 60 s, so that the host's 30 s lie inside its own track.
            const bool own = location.startsWith(QLatin1String("/music/"));
            return std::make_shared<Recorded>(played, location, own ? kTrackMs : 60000, rate);
        });

        server->setBody("/tok/status", statusBody("g1", hostStream("g1"), "playing", 30000));
        joinFakeHost();
        // The session must be following properly before the album starts, or the test would not
        // show that the following lets go.
        QTRY_COMPARE_WITH_TIMEOUT(service->statusText(), QStringLiteral("listening along"), 10000);
        QCOMPARE(engine->currentTrack().path, hostStream("g1"));

        QList<Track> album;
        for (int i = 1; i <= kTracks; ++i) {
            Track track;
            track.id = i;
            track.trackNo = i;
            track.title = QStringLiteral("track %1").arg(i);
            track.path = QStringLiteral("/music/album/%1.flac").arg(i, 2, 10, QLatin1Char('0'));
            album << track;
        }
        QStringList started;
        connect(engine.get(), &PlaybackEngine::trackStarted, this,
                [&started](const Track& track) { started << track.path; });
        const int pollsBefore = server->requestCount();
        // As the window plays an album: the queue cleared, the first track
        // played, the rest queued.
        engine->clearQueue();
        engine->playNow(album.first());
        for (int i = 1; i < kTracks; ++i)
            engine->enqueue(album.at(i));
        // Both conditions are needed: the tenth start alone does not mean that the last track has
        // finished, and a stop alone could come too early.
        QTRY_VERIFY_WITH_TIMEOUT(started.size() == kTracks && engine->state() == PlaybackEngine::Stopped, 60000);

        QStringList expected;
        for (const Track& track : album)
            expected << track.path;
        // The exact list also shows that the host's track did not cut in and that no album track
        // was started twice.
        QCOMPARE(started, expected);
        // The engine is stopped but not yet destroyed, so the log is still read under its lock.
        std::lock_guard<std::mutex> lock(played->mutex);
        for (const QString& path : expected) {
            QVERIFY2(played->seeks.value(path).isEmpty(), qPrintable(path));
            // Every frame of it was played, none skipped.
            QCOMPARE(played->reachedMs.value(path), kTrackMs);
        }
        // Polled all along, and still joined.
        QVERIFY(server->requestCount() > pollsBefore + 1);
        // The host goes on playing, yet its track is not started again after the album; the
        // session reports a local stop and not a lost connection.
        QCOMPARE(service->statusText(), QStringLiteral("listen-along playback stopped"));
    }

    // Two sources are allowed: the joined host's own scheme, address and port, and https addresses
    // of the catalogue's domain. In these rows %1 stands for the server's port.
    void unshareableStreamsPlayNothing_data()
    {
        QTest::addColumn<QString>("stream");
        QTest::addColumn<bool>("plays");
        QTest::newRow("local path") << "/etc/passwd" << false;
        QTest::newRow("file url") << "file:///etc/passwd" << false;
        QTest::newRow("cd track") << "tvncd://track?track=1" << false;
        QTest::newRow("other host") << "http://127.0.0.2:%1/tok/audio?g=g" << false;
        QTest::newRow("other port") << "http://127.0.0.1:1/tok/audio?g=g" << false;
        QTest::newRow("other scheme") << "ftp://127.0.0.1:%1/tok/audio?g=g" << false;
        QTest::newRow("not a url") << "http://" << false;
        QTest::newRow("host's audio") << "http://127.0.0.1:%1/tok/audio?g=g" << true;
        QTest::newRow("catalogue storage") << "https://files.orvane.net/uploads/audio/1/a.flac" << true;
        QTest::newRow("catalogue in capitals") << "HTTPS://orvane.net/a.flac" << true;
        // The name ends with the same letters, but not after a dot, so comparing the ending alone
        // would let it through.
        QTest::newRow("catalogue look-alike") << "https://evilorvane.net/a.flac" << false;
    }

    void unshareableStreamsPlayNothing()
    {
        QFETCH(QString, stream);
        QFETCH(bool, plays);
        stream.replace(QStringLiteral("%1"), QString::number(server->port()));
        joinFakeHost();
        service->applyHostStatus(statusBody("g1", stream, "playing", 0), 0);
        if (!plays) {
            // The location must be refused before the engine gets it; a source that was opened and
            // then failed would still be in this list.
            QVERIFY(opened->isEmpty());
            QCOMPARE(engine->state(), PlaybackEngine::Stopped);
            QCOMPARE(service->statusText(), QStringLiteral("host is not playing a shareable track"));
        } else {
            QCOMPARE(opened->size(), 1);
            // The row in capitals must reach the engine with a lower-case scheme.
            QVERIFY(opened->first().startsWith(QLatin1String("http")));
            QCOMPARE(engine->state(), PlaybackEngine::Playing);
        }
    }

    void failedPolls_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("status");
        // A reply that arrives but holds no usable status differs from a lost connection, so the
        // last row expects another text.
        QTest::newRow("http error") << "409" << "listen-along connection lost";
        QTest::newRow("stalled host") << "stall" << "listen-along connection lost";
        QTest::newRow("oversized body") << "large" << "listen-along connection lost";
        QTest::newRow("not json") << "text" << "host is not playing a shareable track";
    }

    void failedPolls()
    {
        QFETCH(QString, kind);
        QFETCH(QString, status);
        ListenAlongService::Limits limits;
        // A short time-out, so that the stalled host fails after 300 ms instead of the default
        // wait.
        limits.statusTimeoutMs = 300;
        service->setLimits(limits);
        if (kind == QLatin1String("409"))
            server->setStatus("/tok/status", 409, "track changed");
        else if (kind == QLatin1String("stall"))
            server->setStall("/tok/status", LoopbackHttpServer::Stall::BeforeResponse);
        else if (kind == QLatin1String("large"))
            server->setBody("/tok/status", QByteArray(65537, ' ') + statusBody("g", hostStream("g"), "playing", 0));
        else
            server->setBody("/tok/status", "[1, 2]");
        joinFakeHost();
        // The poll runs through the event loop, so the text is retried until the reply, or its
        // failure, has been handled.
        QTRY_COMPARE(service->statusText(), status);
        // Polling goes on after a failure.
        QVERIFY(server->waitForRequests(2, 10000));
        // The oversized reply ends in a valid status for a playing track, since JSON allows blanks
        // in front. An empty list shows that its size alone was enough to discard it.
        QVERIFY(opened->isEmpty());
    }

    // A status reply that never ends is a lost connection, and the transfer
    // ends with it: the host sees the client hang up after little more than
    // the 64 KiB cap, with or without a length.
    void endlessStatusReplyIsCut_data()
    {
        QTest::addColumn<int>("framing");
        QTest::newRow("no length") << int(EndlessStatusHost::NoLength);
        QTest::newRow("chunked") << int(EndlessStatusHost::Chunked);
        QTest::newRow("huge length") << int(EndlessStatusHost::HugeLength);
    }

    void endlessStatusReplyIsCut()
    {
        QFETCH(int, framing);
        // 256 MiB, a bound for the case that the client keeps reading: the host then stops by
        // itself and the test can fail instead of running on.
        const qint64 ceiling = qint64(256) << 20;
        EndlessStatusHost host(EndlessStatusHost::Framing(framing), ceiling);
        QVERIFY(host.port != 0);
        QVERIFY(service->join(host.url(QStringLiteral("/tok"))));
        QTRY_COMPARE_WITH_TIMEOUT(service->statusText(), QStringLiteral("listen-along connection lost"), 20000);
        // Ends on either outcome. The check after it tells them apart, since only a hang-up by the
        // client is right.
        QVERIFY(QTest::qWaitFor([&] { return host.hungUp || host.ceilingReached; }, 60000));
        qInfo("status reply bytes sent to the client: %lld", static_cast<long long>(host.sent));
        QVERIFY(host.hungUp);
        // The cap and what the system's buffers on both ends hold (a few
        // hundred KiB on loopback), and no more.
        QVERIFY2(host.sent < (qint64(1) << 20), qPrintable(QString::number(host.sent)));
        QVERIFY(opened->isEmpty());
        service->leave();
    }

    // A host that answers its status or its audio with a redirect to another
    // port reaches nothing there: the poll counts as a lost connection, the
    // stream fails with its message, and the decoy sees no connection.
    void redirectsLeadNowhere()
    {
        // A second server on the same address but another port, which is enough to make it a
        // different place from the joined host.
        LoopbackHttpServer decoy;
        LoopbackHttpServer::Response moved;
        moved.status = 302;
        moved.headers.append(qMakePair(QByteArray("Location"), decoy.url("/tok/status").toUtf8()));
        server->setResponse("/tok/status", moved);
        // The headers are replaced, not added to, so the audio reply has one Location and it names
        // a different file.
        moved.headers = {qMakePair(QByteArray("Location"), decoy.url("/a.mp3").toUtf8())};
        server->setResponse("/tok/audio", moved);
        // The decoy would answer with a valid status, so a redirect that was followed would show
        // in the status text and in the request count.
        decoy.setBody("/tok/status", statusBody("g", hostStream("g"), "playing", 0));

        joinFakeHost();
        // The joined host's audio, opened as the engine opens it.
        QVERIFY(isPinnedRemoteLocation(hostStream("g")));
        const DecodedAudio audio = decodeAudioFile(hostStream("g"), 48000, 2);
        // The exact message matters: another error could come from a file that was fetched and did
        // not decode.
        QCOMPARE(audio.error, QString::fromLatin1(pinnedRedirectError));
        QTRY_COMPARE(service->statusText(), QString("listen-along connection lost"));
        // One of the requests is the audio, so three mean that the status was asked for at least
        // twice and polling went on after the redirect.
        QVERIFY(server->waitForRequests(3, 10000));
        QCOMPARE(decoy.requestCount(), 0);
        service->leave();
        // The restriction belongs to the session: joining sets it for the host's audio, and
        // leaving takes it away.
        QVERIFY(!isPinnedRemoteLocation(hostStream("g")));
    }

    void pendingPollIsDropped_data()
    {
        QTest::addColumn<bool>("leaveFirst");
        QTest::newRow("leave, then join") << true;
        QTest::newRow("join over a session") << false;
    }

    void pendingPollIsDropped()
    {
        QFETCH(bool, leaveFirst);
        // The stalled host's request would fail after its time-out, well
        // before the second session is followed, unless it was dropped.
        ListenAlongService::Limits limits;
        limits.statusTimeoutMs = 300;
        service->setLimits(limits);
        server->setStall("/tok/status", LoopbackHttpServer::Stall::BeforeResponse);
        joinFakeHost();
        // The first request must be under way before the session ends, or there would be nothing
        // to drop.
        QVERIFY(server->waitForRequests(1));
        // Connected after the first session's join, so it records what comes from ending that
        // session and from the second one.
        QSignalSpy statuses(service.get(), &ListenAlongService::statusChanged);
        if (leaveFirst) {
            service->leave();
            QCOMPARE(service->statusText(), QStringLiteral("inactive"));
        }
        LoopbackHttpServer other;
        other.setBody("/s/status", statusBody("g1", other.url("/s/audio?g=g1"), "paused", 2000));
        QVERIFY(service->join(other.url("/s")));
        // Polled at once, not held back by the first session's request.
        QVERIFY(other.waitForRequests(1, 500));
        QTRY_COMPARE(service->statusText(), QStringLiteral("listening along"));
        QCOMPARE(engine->currentTrack().path, other.url("/s/audio?g=g1"));
        // Looks at each text since then, because a late failure could have been overwritten by the
        // time the last one is read.
        for (const QList<QVariant>& change : statuses)
            QVERIFY(change.first().toString() != QStringLiteral("listen-along connection lost"));
    }

    void hostAndClientFollowEachOther()
    {
        // Real engines on both sides and the real network stream; the host is
        // a process of its own, as on another machine.
        engine->setSourceFactory({});
        QString error;
        // 20 s leave room for the pause and for the seek 10 s ahead before the file would end.
        const QString first = AudioFixtures::makeSineFile(dir->path(), "first", "wav", 20, 44100, 2, &error);
        const QString second = AudioFixtures::makeSineFile(dir->path(), "second", "wav", 20, 44100, 2, &error);
        QVERIFY2(!first.isEmpty() && !second.isEmpty(), qPrintable(error));

        QProcess host;
        // Error output goes through to the test's own, while standard output stays a clean channel
        // for the replies that readLine takes.
        host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The program starts itself with the host flag and both files as arguments; main sees the
        // flag and acts as the host instead of running tests.
        host.start(QCoreApplication::applicationFilePath(), {listenAlongHostFlag(), first, second});
        QVERIFY(host.waitForStarted());
        // Takes one line and returns what follows the prefix: "position 1234" gives "1234" for
        // "position". A time-out or a line with another prefix gives an empty result. Nothing is
        // skipped, so each reply has to be read before the next one is asked for.
        auto readLine = [&](const QByteArray& prefix) {
            QDeadlineTimer deadline(20000);
            while (!host.canReadLine() && !deadline.hasExpired())
                host.waitForReadyRead(100);
            const QByteArray line = host.readLine().trimmed();
            return line.startsWith(prefix + ' ') ? line.mid(prefix.size() + 1) : QByteArray();
        };
        // Waits for the bytes to be written, because the event loop may not run before the answer
        // is needed.
        auto command = [&](const QByteArray& text) { host.write(text + '\n'); host.waitForBytesWritten(); };
        // Asks the host anew on each call. An empty reply reads as 0.
        auto hostPosition = [&] {
            command("position");
            return readLine("position").toLongLong();
        };
        // The same 900 ms the service tolerates, so a client that it would leave alone counts as
        // in step.
        auto inStep = [&] { return std::llabs(engine->positionMs() - hostPosition()) <= 900; };
        const QString invite = QString::fromLatin1(readLine("invite"));
        QVERIFY(invite.startsWith(QLatin1String("http://127.0.0.1:")));

        // The blanks and the trailing slash repeat the clean-up from the invites test, here with
        // an invite a real host gave out.
        QVERIFY(service->join(QStringLiteral(" ") + invite + QStringLiteral("/ ")));
        QTRY_COMPARE_WITH_TIMEOUT(service->statusText(), QStringLiteral("listening along"), 20000);
        QCOMPARE(engine->currentTrack().title, QStringLiteral("first"));
        QVERIFY(engine->currentTrack().path.startsWith(invite + QStringLiteral("/audio?g=")));
        QTRY_VERIFY_WITH_TIMEOUT(inStep(), 10000);

        command("pause");
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), PlaybackEngine::Paused, 10000);
        // Both engines are paused, so this compares two positions that stand still.
        QTRY_VERIFY_WITH_TIMEOUT(inStep(), 10000);
        command("resume");
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), PlaybackEngine::Playing, 10000);

        // A jump of 10 s is far beyond the tolerance, so the client has to seek and cannot simply
        // stay where it is.
        command("seek " + QByteArray::number(hostPosition() + 10000));
        // The host is now at 10000 ms or later and the client may lag by 900, so a client that
        // followed is past 9000. Being in step alone would not show that it moved forward.
        QTRY_VERIFY_WITH_TIMEOUT(engine->positionMs() > 9000 && inStep(), 10000);

        command("next");
        // The title changes when the new track is taken up, and the text on the next line returns
        // once a further status has confirmed it.
        QTRY_COMPARE_WITH_TIMEOUT(engine->currentTrack().title, QStringLiteral("second"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(service->statusText(), QStringLiteral("listening along"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(inStep(), 10000);

        command("stop");
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), PlaybackEngine::Stopped, 10000);
        QCOMPARE(service->statusText(), QStringLiteral("host is not playing a shareable track"));

        service->leave();
        // Closing its input tells the host process to finish, and the exit code then shows that it
        // ended in good order.
        host.closeWriteChannel();
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitCode(), 0);
    }
};

int main(int argc, char** argv)
{
    // Asked before anything else, so that the second process acts as the host and does not run the
    // tests, which would start yet another process.
    if (isListenAlongHostMode(argc, argv))
        return runListenAlongHost(argc, argv);
    QCoreApplication app(argc, argv);
    ListenAlongClientTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_listenalong_client.moc"
