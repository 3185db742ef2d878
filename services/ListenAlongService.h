#pragma once

// Listen-along: one player shares what it plays over a small HTTP server on
// the local network (the host role), and other players follow it by polling
// the host's status and playing its stream (the client role).

#include "ListenAlongServer.h"
#include "PlaybackEngine.h"
#include "Track.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

class QFile;
struct ListenAlongRequest;
class QJsonObject;
class QNetworkReply;
class QTcpSocket;

// One object holds both roles and starting one role ends the other. Every
// member runs on the thread the service lives on (the GUI thread in the
// program); the engine's accessors take the engine's own lock.
//
// Host: "GET /<token>/status" answers a JSON description of the engine's
// current track and position; "GET /<token>/audio?g=<generation>" streams
// the current track's file with single byte-range support. Each connection
// serves one request and is then closed; after a small reply only the
// sending side is shut at first, so a peer that is still sending (an
// oversized request) reads the refusal instead of a reset. A connection
// that has not sent a complete head within `headTimeoutMs`, or whose reply
// makes no progress for `idleTimeoutMs`, is closed; beyond `maxConnections`
// live connections, or `maxConnectionsPerPeer` from one address, a new one
// is closed at once, on its bare descriptor, before the host spends
// anything more on it (ListenAlongServer); once a reply went out whole, a
// peer that keeps the connection open loses it after `answeredIdleMs`.
// Bytes a peer sends after its request head are read and dropped, never
// parsed, so a pipelined request gets no second reply.
//
// Client: join(invite) polls "<invite>/status" every 750 ms (one request at a
// time; a body above `maxStatusBytes`, announced or not, or a reply slower
// than `statusTimeoutMs` is a failed poll, and its transfer ends there) and
// drives the local engine: a new host track is played from the host's
// "stream" URL, which must be http(s) on the invite's host and port or on
// the remote catalogue's hosts. Neither the
// poll nor the audio of the invite's host follows a redirect: a 3xx status
// is a lost connection, a redirected stream fails the track; for the same
// track the local state follows the host's and the position is corrected
// when it is more than 900 ms off, as long as the local engine holds the
// host's track: a track the listener plays instead (chosen while joined, or
// their queue going on) is left alone, the status says "listen-along
// playback stopped", and the session stays joined, so the host's next track
// is played again. When the host stops (it then has no track at all), the
// local engine stops too if it still plays the host's track.
//
// Status texts: "inactive", "hosting on the local network", "could not start
// listen-along host", "invalid listen-along invite", "connecting", "host is
// not playing a shareable track", "buffering listen-along audio", "listening
// along", "listen-along playback stopped", "listen-along connection lost".
class ListenAlongService : public QObject
{
    Q_OBJECT

public:
    // Connection limits of the host and the client's poll limits. Tests
    // shorten them; the defaults are what the program runs with.
    struct Limits
    {
        int headTimeoutMs = 10000;
        int idleTimeoutMs = 60000;
        int maxConnections = 256;
        // Live connections from one peer address: a single address cannot
        // take every slot (though 16 addresses together can fill them).
        int maxConnectionsPerPeer = 16;
        // A connection whose reply went out whole and whose peer keeps it
        // open is closed after this long.
        int answeredIdleMs = 10000;
        int statusTimeoutMs = 5000;
        qint64 maxStatusBytes = 65536;
    };

    // Opens the current track's file for an audio reply; the default opens it
    // read-only. A test replaces it to force an open failure (permissions do
    // not stop a test that runs as root).
    using FileOpener = std::function<bool(QFile& file)>;

    // `engine` is shared and driven, never owned; it may be null (the host
    // then answers "player unavailable" and the client never plays).
    explicit ListenAlongService(PlaybackEngine* engine, QObject* parent = nullptr);
    ~ListenAlongService() override;

    // Starts hosting (or, while hosting, keeps the port and makes a fresh
    // token, so earlier invites stop working) and returns the invite
    // "http://<lan address>:<port>/<token>"; empty when the server cannot
    // listen. Leaves any joined session first.
    QString startHost();
    // Closes the server; running transfers go on until they end. The status
    // becomes "inactive" only when no session is joined.
    void stopHost();
    // The hosted invite; empty when not hosting.
    QString inviteUrl() const;
    QString statusText() const;

    // Joins the session of an invite typed by a user (blanks around it and
    // trailing slashes are ignored, a missing scheme is completed). False
    // with "invalid listen-along invite" for anything but http(s) with a
    // host; everything else is then left as it was. Stops hosting.
    bool join(const QString& invite);
    // Stops polling and forgets the session; local playback goes on. The
    // status becomes "inactive" only when not hosting.
    void leave();

    // Applies one status reply of the host that took `roundTripMs` to arrive.
    // The poll calls it; tests call it directly.
    void applyHostStatus(const QByteArray& body, qint64 roundTripMs);
    // Where the local player should be, from the latest status; never negative.
    qint64 targetPositionMs() const { return m_targetPositionMs; }

    void setLimits(const Limits& limits);
    Limits limits() const { return m_limits; }
    // An empty function restores the default opener.
    void setFileOpener(FileOpener opener);

    // The SHA-256 (64 lower-case hex digits) of the track's path in UTF-8,
    // its file size and its modification time in ms (both 0 when there is no
    // such file), so a rewritten file is a new generation. No track hashes
    // "00".
    static QString trackGeneration(const Track& track);

    // The address the invite names: the first IPv4 interface address that is
    // neither loopback nor null, else "127.0.0.1".
    static QString lanAddress();
    // Test seam: a non-empty address replaces lanAddress() and the host then
    // listens on that address only instead of on every IPv4 interface. Empty
    // restores the default. Process-wide; set it before hosting.
    static void setLanAddressOverride(const QString& address);

signals:
    // Only when the text really changes.
    void statusChanged(QString status);

private:
    void setStatus(const QString& text);

    // Host.
    void acceptConnections();
    bool admits(const QString& peer) const;
    void handleRequest(QTcpSocket* socket);
    void markAnswered(QTcpSocket* socket);
    void serveStatus(QTcpSocket* socket);
    void serveAudio(QTcpSocket* socket, const ListenAlongRequest& request);
    void sendHttpReply(QTcpSocket* socket, int code, const QByteArray& reason, const QByteArray& contentType,
                       const QByteArray& body);
    void closeAfterWriting(QTcpSocket* socket);
    bool isHosting() const { return !m_token.isEmpty(); }

    // Client.
    void pollStatus();
    void pollFinished(QNetworkReply* reply);
    void abortPoll();
    void onTrackStarted(const Track& track);
    bool isShareableStream(const QString& stream) const;
    void playHostTrack(const QJsonObject& status, const QString& stream);

    QPointer<PlaybackEngine> m_engine;
    ListenAlongServer m_server;
    QNetworkAccessManager m_network;
    QTimer m_pollTimer;
    QUrl m_hostedInviteUrl;
    QUrl m_sessionUrl;
    QByteArray m_token;
    QString m_status = QStringLiteral("inactive");
    QString m_lastGeneration;
    QString m_lastStream;
    qint64 m_targetPositionMs = 0;
    bool m_hostPlaying = false;
    bool m_hostPaused = false;
    bool m_pollInFlight = false;

    // The outstanding status request (so join, leave and startHost can
    // abort it) and the stopwatch of its round trip.
    QPointer<QNetworkReply> m_pollReply;
    QElapsedTimer m_pollClock;
    // Set when this client stopped the local engine because the host
    // stopped: the host playing the same track again restarts it, where a
    // stop by the local listener is left alone.
    bool m_stoppedByHost = false;
    // Live host connections, for the cap.
    int m_connections = 0;
    QHash<QString, int> m_peerConnections;
    // The session's origin while its audio is pinned to it (no redirects).
    QString m_pinnedOrigin;
    void pinSessionOrigin(const QUrl& sessionUrl);
    Limits m_limits;
    FileOpener m_fileOpener;
};
