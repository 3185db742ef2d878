#pragma once

// What plays, shown as the user's "listening" activity in a locally running
// Discord client over its IPC socket, with an album cover looked up on
// Last.fm.

#include "Track.h"

#include <QHash>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QLocalSocket;
class QNetworkReply;

// Frames to the client: opcode (u32 LE), payload length (u32 LE), compact
// JSON. Opcode 0 is the handshake, 1 a command; every command here is
// SET_ACTIVITY with a fresh nonce, its activity null for a clear. Whatever
// the client sends back is read and dropped.
//
// Connecting tries "discord-ipc-0" to "-9" in turn, up to 80 ms each, on the
// GUI thread; there is no retry timer, the next update while enabled and not
// connected tries again. On Windows the names are named pipes; elsewhere
// they are sockets in $XDG_RUNTIME_DIR (else /tmp), connected by full path.
//
// Covers: an http(s) cover path of the track is sent as is; otherwise
// album.getInfo (track.getInfo without an album, or when the album finds
// nothing) is asked once per artist/album/title key. An answer that was read
// is cached for the object's life, even one without an image; a look-up that
// failed (network or HTTP error, a body that is not a JSON object, an
// answer over 1 MiB or not complete within 30 s) is not cached and that key
// is not asked again for ten minutes, so a network that stays down costs one
// request pair per track per ten minutes.
class DiscordRichPresence : public QObject
{
    Q_OBJECT

public:
    explicit DiscordRichPresence(QObject* parent = nullptr);
    // Clears the activity and drops the socket.
    ~DiscordRichPresence() override;

    // On: connect, resolve the stored track's cover, send its activity.
    // Off: clear, give the written bytes up to 120 ms to leave, disconnect.
    // Nothing happens when the value is unchanged.
    void setEnabled(bool on);
    bool isEnabled() const { return enabled; }
    bool isConnected() const { return connected; }
    // Whether a cover look-up is in flight (one starts within updateTrack).
    bool isLookingUpCover() const { return !pendingCovers.isEmpty(); }

    // Stores the track and its timing (start = now - position), resolves its
    // cover and, while enabled: connects when not connected (the connection
    // sends the activity); otherwise sends the activity when playing, or a
    // clear when not. With `restart` a playing track is cleared first and
    // sent again 150 ms later, so the client restarts its elapsed time.
    void updateTrack(const Track& track, bool playing, qint64 durationMs, qint64 positionMs,
                     bool restart);
    // Forgets the track and sends a clear when connected.
    void clearActivity();

    // "discord-ipc-0" to "discord-ipc-9" in the order they are tried.
    static QStringList discordPipeNames();
    // The folder the sockets are looked for in (not used on Windows). Tests
    // point it at a temporary folder; an empty text restores the default.
    static QString socketFolder();
    static QString defaultSocketFolder();
    static void setSocketFolder(const QString& folder);

    // Milliseconds since the epoch, for the activity's times and the cover
    // retry delay. Tests replace it; an empty function restores the clock.
    void setClock(std::function<qint64()> clock);

    // Artist, album and title, simplified and case-folded, joined by U+001F;
    // empty without an artist or without both album and title.
    static QString coverCacheKey(const Track& track);
    // The text cut to at most `units` UTF-16 units, never between the two
    // halves of a surrogate pair.
    static QString cutText(const QString& text, int units);

private:
    void connectToClient();
    void dropSocket();
    void sendFrame(quint32 opcode, const QJsonObject& payload);
    void sendHandshake();
    void sendActivity();
    void sendClearActivity();
    QJsonObject activityPayload(const QJsonValue& activity);
    QJsonObject activityObject() const;
    void resolveCover();
    // `albumFailed`: this is the track.getInfo fallback after an
    // album.getInfo that failed, so finding nothing proves nothing either.
    void lookupCover(const QString& key, const Track& track, bool albumFailed);
    void onCoverReply(QNetworkReply* reply, const QString& key, const Track& track, bool albumFailed);
    qint64 nowMs() const;

    bool enabled = false;
    bool connected = false;
    Track track;
    bool playing = false;
    qint64 durationMs = 0;
    qint64 positionMs = 0;
    qint64 startSeconds = 0;
    quint32 nonce = 0;
    QLocalSocket* socket = nullptr;
    QNetworkAccessManager network;
    QHash<QString, QString> coverCache;
    QSet<QString> pendingCovers;
    // Keys whose last look-up failed, with the time (ms) before which they
    // are not asked again.
    QHash<QString, qint64> coverRetryAt;
    QString coverKey;
    QString coverUrl;
    std::function<qint64()> clock;
    // Runs for 150 ms after a restart's clear; the activity goes out again
    // when it fires. A second restart meanwhile starts it over.
    QTimer restartTimer;
};
