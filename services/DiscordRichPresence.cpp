// Discord rich presence: the IPC connection, activity frames and cover
// look-ups.
#include "DiscordRichPresence.h"

#include "BoundedReply.h"
#include "Lastfm.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

namespace {

const char* const discordClientId = "4418203957716642093";
// Waited once for each of the ten pipe names, so a connect that finds no client can block the
// calling thread for up to about 800 ms.
constexpr int connectTimeoutMs = 80;
constexpr int switchOffFlushMs = 120;
constexpr int restartResendMs = 150;
constexpr qint64 coverRetryDelayMs = 10 * 60 * 1000;
// Counted in UTF-16 units, as QString::size() counts them, not in bytes or visible characters.
constexpr int textLimit = 128;

// Shared by every instance. The function-local static is built on first use, so it doesn't depend
// on the order in which globals are initialised.
QString& socketFolderOverride()
{
    static QString folder;
    return folder;
}

// Looks at the prefix only, which is enough to tell a web address from a local cover path.
bool isHttpUrl(const QString& text)
{
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

QString displayArtist(const Track& track)
{
    const QString artist = track.artistText();
    return artist.trimmed().isEmpty() ? QStringLiteral("unknown artist") : artist;
}

// Last.fm lists sizes from small to large: the last usable entry wins.
QString pickImageUrl(const QJsonValue& images)
{
    // A missing or non-array value becomes an empty array here, so the loop is skipped and the
    // result is empty.
    const QJsonArray array = images.toArray();
    for (qsizetype i = array.size() - 1; i >= 0; --i) {
        const QString url = array.at(i).toObject().value(QLatin1String("#text")).toString().trimmed();
        if (isHttpUrl(url))
            return url;
    }
    return QString();
}

// Tries the places an answer may hold images: the album itself, then a track's album, then the
// track. Absent objects read as empty ones, so the same chain serves both the album and the track
// look-up.
QString largestImageUrl(const QJsonObject& root)
{
    const QJsonObject album = root.value(QLatin1String("album")).toObject();
    const QJsonObject track = root.value(QLatin1String("track")).toObject();
    QString url = pickImageUrl(album.value(QLatin1String("image")));
    if (url.isEmpty())
        url = pickImageUrl(track.value(QLatin1String("album")).toObject().value(QLatin1String("image")));
    if (url.isEmpty())
        url = pickImageUrl(track.value(QLatin1String("image")));
    return url;
}

} // namespace

DiscordRichPresence::DiscordRichPresence(QObject* parent)
    : QObject(parent)
{
    restartTimer.setSingleShot(true);
    // A coarse timer may be off by 5 percent, which for 150 ms is about 7 ms. The precise type
    // holds the gap between the clear and the re-send.
    restartTimer.setTimerType(Qt::PreciseTimer);
    connect(&restartTimer, &QTimer::timeout, this, [this] {
        // The state is checked again on firing, because the track may have been cleared, paused or
        // switched off since the timer was started.
        if (enabled && connected && playing && !track.path.isEmpty())
            sendActivity();
    });
}

DiscordRichPresence::~DiscordRichPresence()
{
    // The clear must come before the drop, since sendFrame needs a connected socket.
    clearActivity();
    dropSocket();
}

QStringList DiscordRichPresence::discordPipeNames()
{
    QStringList names;
    for (int i = 0; i < 10; ++i)
        names << QStringLiteral("discord-ipc-%1").arg(i);
    return names;
}

// An empty override means the default folder, so setSocketFolder with an empty string restores it.
QString DiscordRichPresence::socketFolder()
{
    return socketFolderOverride().isEmpty() ? defaultSocketFolder() : socketFolderOverride();
}

QString DiscordRichPresence::defaultSocketFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QStringLiteral("/tmp") : runtime;
}

void DiscordRichPresence::setSocketFolder(const QString& folder)
{
    socketFolderOverride() = folder;
}

// An empty function brings back the system clock. The clock drives both the start time shown and
// the retry delay for covers.
void DiscordRichPresence::setClock(std::function<qint64()> newClock)
{
    clock = std::move(newClock);
}

qint64 DiscordRichPresence::nowMs() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

QString DiscordRichPresence::cutText(const QString& text, int units)
{
    if (text.size() <= units)
        return text;
    int end = units;
    // Never leaves half a surrogate pair at the end. With a limit of 128 and a pair at indices 127
    // and 128, the cut moves back to 127 units.
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end);
}

// Case and spacing are folded so that differently typed tags share one cache entry. A track with
// neither album nor title gets an empty key, which resolveCover takes as nothing to look up.
QString DiscordRichPresence::coverCacheKey(const Track& track)
{
    const QString artist = displayArtist(track).simplified().toCaseFolded();
    const QString album = track.album.simplified().toCaseFolded();
    const QString title = track.title.simplified().toCaseFolded();
    if (artist.isEmpty() || (album.isEmpty() && title.isEmpty()))
        return QString();
    // Keeps the fields apart: without it, artist "ab" with album "c" would give the same key as
    // artist "a" with album "bc".
    const QChar separator(0x1F);
    return artist + separator + album + separator + title;
}

void DiscordRichPresence::setEnabled(bool on)
{
    if (on == enabled)
        return;
    enabled = on;
    if (on) {
        // On success the connected handler has already run inside this call and sent the handshake
        // and a first activity. The send below repeats the activity once resolveCover has settled
        // the cover.
        connectToClient();
        resolveCover();
        if (connected)
            sendActivity();
        return;
    }
    // Works although enabled is already false, because sending depends on connected alone. It also
    // forgets the track, so switching on again shows nothing until updateTrack has supplied one.
    clearActivity();
    // The socket is dropped right after this, so the clear gets a short, bounded time to leave
    // first.
    if (socket && socket->state() == QLocalSocket::ConnectedState)
        socket->waitForBytesWritten(switchOffFlushMs);
    dropSocket();
}

void DiscordRichPresence::dropSocket()
{
    if (socket) {
        // Our own disconnect must not reach the handlers of a socket that is
        // already forgotten.
        socket->disconnect(this);
        socket->disconnectFromServer();
        // Deferred deletion lets a drop made from within one of the socket's own signals unwind.
        // The socket is also a child of this object, so it goes with it at the latest.
        socket->deleteLater();
        socket = nullptr;
    }
    connected = false;
}

// Starts from a fresh socket and tries the pipe names in order until one accepts. It blocks while
// waiting; on failure the socket is dropped, and the next updateTrack while enabled tries again.
void DiscordRichPresence::connectToClient()
{
    dropSocket();
    if (!enabled)
        return;

    socket = new QLocalSocket(this);
    // The handlers compare against this pointer, so a signal from a replaced socket can't change
    // the state of the current one.
    QLocalSocket* const candidate = socket;
    connect(candidate, &QLocalSocket::connected, this, [this, candidate] {
        if (candidate != socket)
            return;
        connected = true;
        // The handshake has to be the first frame on a new connection, ahead of the activity.
        sendHandshake();
        sendActivity();
    });
    connect(candidate, &QLocalSocket::disconnected, this, [this, candidate] {
        if (candidate == socket)
            connected = false;
    });
    // Answers aren't used, but they're read and discarded so that they don't pile up in the
    // socket's buffer.
    connect(candidate, &QLocalSocket::readyRead, this, [candidate] { candidate->readAll(); });

    for (const QString& name : discordPipeNames()) {
        // Returns the socket to the unconnected state, which connectToServer needs before the next
        // name can be tried.
        candidate->abort();
#ifdef Q_OS_WIN
        candidate->connectToServer(name, QIODevice::ReadWrite);
#else
        // A bare name would be looked up in Qt's temporary folder, not where
        // the client listens.
        candidate->connectToServer(QDir(socketFolder()).filePath(name), QIODevice::ReadWrite);
#endif
        if (candidate->waitForConnected(connectTimeoutMs))
            return;
        // The socket may have been dropped by a handler meanwhile.
        if (socket != candidate)
            return;
    }
    dropSocket();
}

// A frame is an 8-byte header, the opcode and then the payload length, both little-endian 32-bit,
// followed by compact JSON. The length counts UTF-8 bytes, not characters: a payload of 300 bytes
// makes a frame of 308. Without a live socket the frame is lost and connected turns false, so the
// next update reconnects.
void DiscordRichPresence::sendFrame(quint32 opcode, const QJsonObject& payload)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState) {
        connected = false;
        return;
    }
    const QByteArray json = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    QByteArray frame(8, '\0');
    qToLittleEndian<quint32>(opcode, frame.data());
    qToLittleEndian<quint32>(quint32(json.size()), frame.data() + 4);
    frame += json;
    socket->write(frame);
    socket->flush();
}

void DiscordRichPresence::sendHandshake()
{
    QJsonObject payload;
    payload.insert(QStringLiteral("v"), 1);
    payload.insert(QStringLiteral("client_id"), QString::fromLatin1(discordClientId));
    sendFrame(0, payload);
}

QJsonObject DiscordRichPresence::activityPayload(const QJsonValue& activity)
{
    QJsonObject args;
    args.insert(QStringLiteral("pid"), QCoreApplication::applicationPid());
    args.insert(QStringLiteral("activity"), activity);
    QJsonObject payload;
    payload.insert(QStringLiteral("cmd"), QStringLiteral("SET_ACTIVITY"));
    // Raised for every activity frame, clears included, so no two frames in a row carry the same
    // value.
    payload.insert(QStringLiteral("nonce"), QString::number(++nonce));
    payload.insert(QStringLiteral("args"), args);
    return payload;
}

QJsonObject DiscordRichPresence::activityObject() const
{
    const QString name = cutText(displayArtist(track).simplified(), textLimit);
    const QString title = track.title.trimmed().isEmpty() ? QStringLiteral("unknown track") : track.title;
    const QString details = cutText(title.simplified(), textLimit);
    QString state = cutText(track.album.simplified(), textLimit);
    // An album named like the title would show the same text twice. Both are compared after the
    // cut, so only their first 128 units count.
    if (state.isEmpty() || state.compare(details, Qt::CaseInsensitive) == 0)
        state = QStringLiteral("playing");

    QJsonObject activity;
    activity.insert(QStringLiteral("type"), 2);
    activity.insert(QStringLiteral("name"), name);
    activity.insert(QStringLiteral("details"), details);
    activity.insert(QStringLiteral("state"), state);
    // Zero means no track has been set since the last clear, so no times are sent. The end is
    // added only while playing and with a known duration: start 939 and 200000 ms give an end of
    // 1139.
    if (startSeconds > 0) {
        QJsonObject timestamps;
        timestamps.insert(QStringLiteral("start"), startSeconds);
        if (playing && durationMs > 0)
            timestamps.insert(QStringLiteral("end"), startSeconds + durationMs / 1000);
        activity.insert(QStringLiteral("timestamps"), timestamps);
    }
    if (!coverUrl.isEmpty()) {
        QJsonObject assets;
        assets.insert(QStringLiteral("large_image"), coverUrl);
        assets.insert(QStringLiteral("large_text"),
                      cutText((details + QStringLiteral(" - ") + name).simplified(), textLimit));
        activity.insert(QStringLiteral("assets"), assets);
    }
    return activity;
}

void DiscordRichPresence::sendActivity()
{
    if (!connected)
        return;
    if (!playing || track.path.isEmpty()) {
        sendClearActivity();
        return;
    }
    sendFrame(1, activityPayload(activityObject()));
}

// A null activity in the same command removes what is shown, while the connection stays open.
void DiscordRichPresence::sendClearActivity()
{
    if (!connected)
        return;
    sendFrame(1, activityPayload(QJsonValue(QJsonValue::Null)));
}

void DiscordRichPresence::updateTrack(const Track& newTrack, bool isPlaying, qint64 newDurationMs,
                                      qint64 newPositionMs, bool restart)
{
    track = newTrack;
    playing = isPlaying;
    durationMs = newDurationMs;
    positionMs = newPositionMs;
    // The moment the track would have begun had it played without a break. At clock 1000500 ms and
    // position 61900 ms that is 1000 - 61 = 939. A negative position counts as zero.
    startSeconds = nowMs() / 1000 - qMax<qint64>(newPositionMs, 0) / 1000;
    resolveCover();

    // The state above is stored even while switched off, so setEnabled can show the current track
    // at once.
    if (!enabled)
        return;
    if (!connected) {
        // No send is needed here: the connected handler sends the activity from the state stored
        // above.
        connectToClient();
        return;
    }
    if (!playing) {
        sendClearActivity();
        return;
    }
    if (!restart) {
        sendActivity();
        return;
    }
    // A restart is shown as a clear and, 150 ms later, a fresh activity sent by the timer. Another
    // restart within that time starts the wait anew.
    sendClearActivity();
    restartTimer.start(restartResendMs);
}

void DiscordRichPresence::clearActivity()
{
    track = Track();
    playing = false;
    durationMs = 0;
    positionMs = 0;
    startSeconds = 0;
    coverKey.clear();
    coverUrl.clear();
    sendClearActivity();
}

// Settles coverUrl for the current track: the track's own web address first, then the cache, and
// otherwise a look-up whose result arrives later in onCoverReply.
void DiscordRichPresence::resolveCover()
{
    const QString ownCover = track.coverPath.trimmed();
    if (isHttpUrl(ownCover)) {
        // With no key, a late reply for an earlier track can't replace this address.
        coverKey.clear();
        coverUrl = ownCover;
        return;
    }
    coverKey = coverCacheKey(track);
    // Cleared before the look-up, so the previous track's cover is never shown with this one.
    coverUrl.clear();
    if (coverKey.isEmpty())
        return;
    const auto cached = coverCache.constFind(coverKey);
    // A cached empty address counts as a hit: Last.fm had no cover, and it isn't asked again.
    if (cached != coverCache.constEnd()) {
        coverUrl = cached.value();
        return;
    }
    // One look-up per key at a time; a track that comes back while its request is running waits
    // for that reply.
    if (!enabled || pendingCovers.contains(coverKey))
        return;
    const auto retry = coverRetryAt.constFind(coverKey);
    if (retry != coverRetryAt.constEnd() && nowMs() < retry.value())
        return;
    lookupCover(coverKey, track, false);
}

// Asks by album when there is one, else by title. The key is passed in rather than derived from
// forTrack, because the second attempt has its album removed but must still file its result under
// the full key. albumFailed says that the album attempt got no usable answer.
void DiscordRichPresence::lookupCover(const QString& key, const Track& forTrack, bool albumFailed)
{
    pendingCovers.insert(key);

    const QString artist = displayArtist(forTrack).simplified();
    const QString album = forTrack.album.simplified();
    QList<QPair<QString, QString>> query = {
        {QStringLiteral("api_key"), QString::fromLatin1(lastfmApiKey)},
        {QStringLiteral("format"), QStringLiteral("json")},
        {QStringLiteral("autocorrect"), QStringLiteral("1")},
    };
    if (!album.isEmpty()) {
        query.append({QStringLiteral("method"), QStringLiteral("album.getInfo")});
        query.append({QStringLiteral("artist"), artist});
        query.append({QStringLiteral("album"), album});
    } else {
        query.append({QStringLiteral("method"), QStringLiteral("track.getInfo")});
        query.append({QStringLiteral("artist"), artist});
        query.append({QStringLiteral("track"), forTrack.title.simplified()});
    }

    QUrl url = lastfmApiEndpoint();
    // The query is handed over already encoded, and strict mode keeps QUrl from repairing it.
    url.setQuery(QString::fromLatin1(percentEncodedQuery(query)), QUrl::StrictMode);
    QNetworkReply* reply = sendBoundedRequest(&network, url, {{"User-Agent", "tavrin-audio-player"}},
                                              replyBound(ReplyDoor::CoverLookup));
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, key, forTrack, albumFailed] { onCoverReply(reply, key, forTrack, albumFailed); });
}

void DiscordRichPresence::onCoverReply(QNetworkReply* reply, const QString& key, const Track& forTrack,
                                       bool albumFailed)
{
    reply->deleteLater();
    pendingCovers.remove(key);

    bool answered = false;
    QString url;
    if (reply->error() == QNetworkReply::NoError) {
        const QJsonDocument document = QJsonDocument::fromJson(boundedReplyBody(reply));
        // Tells "asked and got an answer" from a failure. An error or a body that isn't a JSON
        // object leaves it false.
        answered = document.isObject();
        if (answered)
            url = largestImageUrl(document.object());
    }

    // Falls back from album to track. The copy has no album, so this branch can't be taken again
    // and a key costs at most two requests per round.
    if (url.isEmpty() && !forTrack.album.simplified().isEmpty()) {
        Track withoutAlbum = forTrack;
        withoutAlbum.album.clear();
        lookupCover(key, withoutAlbum, !answered);
        return;
    }
    // Nothing found is final only if both attempts were answered. If the album request failed and
    // the track answer has no image, the key is retried instead of being cached as empty. The
    // retry has no timer of its own: it happens at the first resolveCover for this key at least
    // 600000 ms later.
    if (!answered || (url.isEmpty() && albumFailed)) {
        // A failure says nothing about the cover: ask again, but not soon.
        coverRetryAt.insert(key, nowMs() + coverRetryDelayMs);
        return;
    }
    coverRetryAt.remove(key);
    // Stored even if another track is current by now; the comparison with coverKey below keeps
    // such a late result off the display.
    coverCache.insert(key, url);
    // Finding nothing changes nothing shown; a cover found while a restart
    // waits goes out with the re-send, so the clear keeps its gap.
    if (key == coverKey && !url.isEmpty()) {
        coverUrl = url;
        if (enabled && connected && !restartTimer.isActive())
            sendActivity();
    }
}
