// The listen-along service's construction, status and host role: the HTTP
// server, its request reader and the status and audio replies.

#include "ListenAlongService.h"

#include "AudioDecoder.h"
#include "FileSender.h"
#include "ListenAlongRequest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QMutex>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

// Applies to all bytes gathered so far, including those behind the blank line: 65536 bytes pass,
// 65537 get the 431 even when they contain a complete head.
constexpr qint64 kMaxRequestBytes = 65536;
// Holds the bytes of a head that is still incomplete. Kept on the socket itself, a partial request
// goes away with its connection.
const char* const kRequestProperty = "request";
// Set once a connection's head is complete (or refused as too large): from
// then on its bytes are dropped unread.
const char* const kAnsweredProperty = "listenAlongAnswered";

// Guards g_lanOverride, which is shared by the whole process. Readers go through lanOverride(),
// which copies the string while the lock is held.
QMutex g_lanOverrideMutex;
QString g_lanOverride;

QString lanOverride()
{
    QMutexLocker lock(&g_lanOverrideMutex);
    return g_lanOverride;
}

bool shutdownSending(qintptr descriptor)
{
#ifdef Q_OS_WIN
    return ::shutdown(SOCKET(descriptor), SD_SEND) == 0;
#else
    return ::shutdown(int(descriptor), SHUT_WR) == 0;
#endif
}

bool openReadOnly(QFile& file)
{
    return file.open(QIODevice::ReadOnly);
}

// serveStatus and serveAudio share this test, so a track offered as an audio stream is judged by
// the same rule when a peer asks for it. A directory or a web address fails it.
bool isRegularFile(const QFileInfo& info)
{
    return !info.filePath().isEmpty() && info.exists() && info.isFile();
}

} // namespace

// Only wires things up: nothing listens and no poll runs until a role is started. The admission
// callback captures this, which holds because the server is a member and goes with the service.
ListenAlongService::ListenAlongService(PlaybackEngine* engine, QObject* parent)
    : QObject(parent), m_engine(engine), m_fileOpener(openReadOnly)
{
    m_pollTimer.setInterval(750);
    m_pollTimer.setTimerType(Qt::CoarseTimer);
    m_server.setAdmission([this](const QString& peer) { return admits(peer); });
    connect(&m_server, &QTcpServer::newConnection, this, &ListenAlongService::acceptConnections);
    connect(&m_pollTimer, &QTimer::timeout, this, &ListenAlongService::pollStatus);
    if (engine)
        connect(engine, &PlaybackEngine::trackStarted, this, &ListenAlongService::onTrackStarted);
}

ListenAlongService::~ListenAlongService()
{
    abortPoll();
    pinSessionOrigin(QUrl());
    m_server.close();
    // Close the connections while the members their handlers use still live.
    const QList<QTcpSocket*> sockets = findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket* socket : sockets) {
        // Cuts the readyRead and destroyed handlers first, so neither the abort nor the delete
        // calls back into a service that is being torn down.
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

QString ListenAlongService::inviteUrl() const
{
    return m_hostedInviteUrl.toString();
}

QString ListenAlongService::statusText() const
{
    return m_status;
}

void ListenAlongService::setStatus(const QString& text)
{
    if (text == m_status)
        return;
    // Stored before the signal goes out, so a slot that calls statusText() already gets the new
    // text.
    m_status = text;
    emit statusChanged(text);
}

void ListenAlongService::setLimits(const Limits& limits)
{
    m_limits = limits;
}

void ListenAlongService::setFileOpener(FileOpener opener)
{
    // m_fileOpener is thus never empty, and serveAudio can call it without a check.
    m_fileOpener = opener ? std::move(opener) : FileOpener(openReadOnly);
}

QString ListenAlongService::lanAddress()
{
    const QString forced = lanOverride();
    if (!forced.isEmpty())
        return forced;
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() && !address.isNull())
            return address.toString();
    }
    return QStringLiteral("127.0.0.1");
}

void ListenAlongService::setLanAddressOverride(const QString& address)
{
    QMutexLocker lock(&g_lanOverrideMutex);
    g_lanOverride = address;
}

QString ListenAlongService::trackGeneration(const Track& track)
{
    // A path that names no existing file, such as a web address, keeps size and time at 0, so its
    // generation depends on the path alone. serveStatus sends this value and serveAudio computes
    // it again to compare, so both have to go through this method.
    const QFileInfo info(track.path);
    const bool exists = !track.path.isEmpty() && info.exists();
    const qint64 size = exists ? info.size() : 0;
    const qint64 modified = exists ? info.lastModified().toMSecsSinceEpoch() : 0;
    const QByteArray material = track.path.toUtf8() + QByteArray::number(size) + QByteArray::number(modified);
    return QString::fromLatin1(QCryptographicHash::hash(material, QCryptographicHash::Sha256).toHex());
}

QString ListenAlongService::startHost()
{
    // The client role is cleared before anything can fail, so a joined session is gone even when
    // listening then fails.
    m_pollTimer.stop();
    abortPoll();
    m_sessionUrl.clear();
    pinSessionOrigin(QUrl());
    m_lastGeneration.clear();
    m_lastStream.clear();
    m_stoppedByHost = false;

    // A server that already listens is left as it is, which keeps the port; only the token and the
    // invite below are replaced.
    if (!m_server.isListening()) {
        setStatus(QStringLiteral("inactive"));
        const QString forced = lanOverride();
        const QHostAddress address = forced.isEmpty() ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(forced);
        // Port 0 lets the system pick a free one, which is why the invite can be built only after
        // this call. An override that does not parse gives a null address and ends in the same
        // failure path.
        if (address.isNull() || !m_server.listen(address, 0)) {
            m_hostedInviteUrl.clear();
            m_token.clear();
            setStatus(QStringLiteral("could not start listen-along host"));
            return QString();
        }
    }

    // The system generator is the cryptographically secure one; knowing the token is what lets a
    // peer reach the status and the audio.
    QRandomGenerator* random = QRandomGenerator::system();
    const quint64 first = random->generate64();
    const quint64 second = random->generate64();
    // Padding keeps leading zeros, so the token has 32 hex digits whatever the numbers are: a
    // first value of 255 contributes "00000000000000ff", not "ff".
    m_token = QByteArray::number(first, 16).rightJustified(16, '0') + QByteArray::number(second, 16).rightJustified(16, '0');
    m_hostedInviteUrl = QUrl(QStringLiteral("http://%1:%2/%3")
                                 .arg(lanAddress())
                                 .arg(m_server.serverPort())
                                 .arg(QString::fromLatin1(m_token)));
    setStatus(QStringLiteral("hosting on the local network"));
    return m_hostedInviteUrl.toString();
}

void ListenAlongService::stopHost()
{
    m_server.close();
    m_hostedInviteUrl.clear();
    // Also ends the host role for connections already accepted: readListenAlongRequest matches
    // nothing against an empty token, so a head completed after this gets a 404.
    m_token.clear();
    if (m_sessionUrl.isEmpty())
        setStatus(QStringLiteral("inactive"));
}

bool ListenAlongService::admits(const QString& peer) const
{
    // The counts do not yet include the connection being weighed, hence the strict comparison:
    // with a limit of 16 per peer, one that finds 15 is admitted and one that finds 16 is refused.
    // value() gives 0 for an unknown peer without adding an entry.
    return m_connections < m_limits.maxConnections && m_peerConnections.value(peer) < m_limits.maxConnectionsPerPeer;
}

void ListenAlongService::acceptConnections()
{
    // Called at once for every connection the server admitted, so the counts
    // are current when it weighs the next one.
    while (m_server.hasPendingConnections()) {
        QTcpSocket* socket = m_server.nextPendingConnection();
        if (!socket)
            break;
        const QString peer = socket->property(ListenAlongServer::peerProperty()).toString();
        ++m_connections;
        ++m_peerConnections[peer];
        // Makes the socket a direct child of the service, which is where the destructor looks for
        // the connections it has to close.
        socket->setParent(this);
        // Qt reads no further ahead than the request cap, so a peer that
        // floods the connection costs no more than that in memory.
        socket->setReadBufferSize(kMaxRequestBytes + 1);
        // The slot is given back when the socket object dies, not at the disconnect, so a socket
        // waiting for deleteLater still counts. The peer text is captured because the socket can
        // no longer be asked for it at that point. Entries that reach zero are erased, or the hash
        // would grow with each new address.
        connect(socket, &QObject::destroyed, this, [this, peer] {
            --m_connections;
            const auto found = m_peerConnections.find(peer);
            if (found != m_peerConnections.end() && --*found <= 0)
                m_peerConnections.erase(found);
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);

        // Until the head is complete the watchdog measures the whole wait;
        // afterwards every written chunk restarts it.
        auto* watchdog = new QTimer(socket);
        watchdog->setSingleShot(true);
        watchdog->setInterval(m_limits.headTimeoutMs);
        // The abort emits disconnected, which schedules the deletion, only if the socket was still
        // connected; the explicit deleteLater covers the other case, and asking twice does no
        // harm.
        connect(watchdog, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::bytesWritten, watchdog, [watchdog] { watchdog->start(); });
        // markAnswered and closeAfterWriting find the timer by this name to change its interval,
        // so the three places must agree.
        watchdog->setObjectName(QStringLiteral("listenAlongWatchdog"));
        watchdog->start();
    }
}

// Moves a connection from reading to replying. handleRequest calls it before any reply is written,
// so the wait for the head no longer limits the transfer: with the default limits the watchdog
// goes from 10 seconds in all to 60 seconds without progress.
void ListenAlongService::markAnswered(QTcpSocket* socket)
{
    socket->setProperty(kAnsweredProperty, true);
    socket->setProperty(kRequestProperty, QByteArray());
    // The read buffer is capped, so bytes left in it could keep the socket from taking in more.
    // Those already there are dropped here, later ones at the top of handleRequest.
    if (socket->bytesAvailable() > 0)
        socket->skip(socket->bytesAvailable());
    if (auto* watchdog = socket->findChild<QTimer*>(QStringLiteral("listenAlongWatchdog"))) {
        watchdog->setInterval(m_limits.idleTimeoutMs);
        watchdog->start();
    }
}

// Runs on each readyRead and so may see a head in several pieces. It gathers them in the socket's
// property until the blank line arrives, answers once, and from then on only drains.
void ListenAlongService::handleRequest(QTcpSocket* socket)
{
    if (!socket)
        return;
    if (socket->property(kAnsweredProperty).toBool()) {
        socket->skip(socket->bytesAvailable());
        return;
    }
    QByteArray request = socket->property(kRequestProperty).toByteArray();
    request += socket->readAll();
    if (request.size() > kMaxRequestBytes) {
        markAnswered(socket);
        sendHttpReply(socket, 431, "request header fields too large", "text/plain", "request too large");
        return;
    }
    // The search covers the stored bytes and the new ones together, so a blank line split between
    // two arrivals is still found.
    const int headEnd = request.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        socket->setProperty(kRequestProperty, request);
        return;
    }
    // Has to come before the dispatch below, since the replies rely on the idle interval and on
    // later input being dropped.
    markAnswered(socket);
    // Whatever follows the head (a pipelined request, a body) is never read.
    const QByteArray head = request.left(headEnd + 4);
    const ListenAlongRequest read = readListenAlongRequest(head, m_token);
    switch (read.resource) {
    case ListenAlongRequest::NotGet:
        sendHttpReply(socket, 405, "method not allowed", "text/plain", "get only");
        break;
    case ListenAlongRequest::NotFound:
        sendHttpReply(socket, 404, "not found", "text/plain", "not found");
        break;
    case ListenAlongRequest::Status:
        serveStatus(socket);
        break;
    case ListenAlongRequest::Audio:
        serveAudio(socket, read);
        break;
    }
}

void ListenAlongService::sendHttpReply(QTcpSocket* socket, int code, const QByteArray& reason,
                                       const QByteArray& contentType, const QByteArray& body)
{
    // The strings go into the header as given, so callers must pass a reason and a content type
    // without line breaks. The length is counted in bytes of the encoded body.
    if (!socket)
        return;
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\n";
    reply += "Content-Type: " + contentType + "\r\n";
    reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    reply += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    reply += body;
    socket->write(reply);
    closeAfterWriting(socket);
}

void ListenAlongService::closeAfterWriting(QTcpSocket* socket)
{
    // Closing a socket whose peer is still sending (an oversized request, a
    // body) makes the system reset the connection, and the reset can destroy
    // the reply before the peer reads it. So only the sending side is shut
    // once the reply is out; the peer then reads it, closes its side, and the
    // socket goes with the disconnect (or the idle watchdog). Incoming bytes
    // are drained meanwhile.
    const int answeredIdleMs = m_limits.answeredIdleMs;
    // Takes the limit by value and has the socket as its context, so it does not need the service
    // when it runs later.
    auto shutDown = [socket, answeredIdleMs] {
        // bytesWritten also fires for part of a reply: with 20000 of 50000 bytes still queued this
        // returns and waits for the next signal.
        if (socket->bytesToWrite() > 0)
            return;
        // A descriptor of -1 means the socket has none any more. Then, or when the shutdown fails,
        // Qt's own disconnect takes over.
        if (socket->socketDescriptor() == -1 || !shutdownSending(socket->socketDescriptor()))
            socket->disconnectFromHost();
        // The reply is out whole: a peer that keeps its side open only
        // holds a slot, so it gets a short while to read and close.
        if (auto* watchdog = socket->findChild<QTimer*>(QStringLiteral("listenAlongWatchdog"))) {
            watchdog->setInterval(answeredIdleMs);
            watchdog->start();
        }
    };
    // With nothing left to write no bytesWritten would follow, so the shutdown is run directly.
    if (socket->bytesToWrite() > 0)
        connect(socket, &QTcpSocket::bytesWritten, socket, shutDown);
    else
        shutDown();
}

void ListenAlongService::serveStatus(QTcpSocket* socket)
{
    if (!m_engine) {
        sendHttpReply(socket, 503, "service unavailable", "text/plain", "player unavailable");
        return;
    }
    // Taken once, so the generation, the titles and the stream address all describe the same track
    // even if the engine moves on meanwhile.
    const Track track = m_engine->currentTrack();
    const QString generation = trackGeneration(track);
    QString stream;
    // A local file is offered through this host's own audio resource, tied to its generation; a
    // track that is already a web stream is passed on as it is. For anything else, no track
    // included, the stream stays empty.
    if (isRegularFile(QFileInfo(track.path)))
        stream = m_hostedInviteUrl.toString() + QStringLiteral("/audio?g=") + generation;
    else if (track.path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
             || track.path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        stream = track.path;

    const PlaybackEngine::State state = m_engine->state();
    QJsonObject status;
    status.insert(QStringLiteral("generation"), generation);
    status.insert(QStringLiteral("title"), track.title);
    status.insert(QStringLiteral("album"), track.album);
    status.insert(QStringLiteral("albumArtist"), track.albumArtist);
    status.insert(QStringLiteral("artists"), QJsonArray::fromStringList(track.artists));
    // JSON numbers are sent as doubles here, which hold whole milliseconds exactly up to 2^53.
    status.insert(QStringLiteral("durationMs"), double(m_engine->durationMs()));
    status.insert(QStringLiteral("positionMs"), double(m_engine->positionMs()));
    status.insert(QStringLiteral("serverTimeMs"), double(QDateTime::currentMSecsSinceEpoch()));
    status.insert(QStringLiteral("state"), state == PlaybackEngine::Playing  ? QStringLiteral("playing")
                                           : state == PlaybackEngine::Paused ? QStringLiteral("paused")
                                                                             : QStringLiteral("stopped"));
    status.insert(QStringLiteral("stream"), stream);
    sendHttpReply(socket, 200, "ok", "application/json", QJsonDocument(status).toJson(QJsonDocument::Compact));
}

void ListenAlongService::serveAudio(QTcpSocket* socket, const ListenAlongRequest& request)
{
    const Track track = m_engine ? m_engine->currentTrack() : Track();
    const QFileInfo info(track.path);
    if (!isRegularFile(info)) {
        sendHttpReply(socket, 404, "not found", "text/plain", "audio unavailable");
        return;
    }

    if (!request.lineValid) {
        sendHttpReply(socket, 400, "bad request", "text/plain", "invalid request");
        return;
    }
    // The generation is computed from the file as it is now. A track change or a rewritten file
    // since the peer's last status gives a 409 instead of bytes from different audio.
    if (request.generation.isEmpty() || request.generation != trackGeneration(track)) {
        sendHttpReply(socket, 409, "conflict", "text/plain", "track changed");
        return;
    }

    const qint64 size = info.size();
    const bool partial = request.rangeGiven;
    const qint64 start = partial ? request.rangeStart : 0;
    // For a file of 1000 bytes, no range gives 0 to 999, "bytes=200-" gives 200 to 999, and
    // "bytes=200-5000" keeps 5000 until it is clamped below. The qMax keeps the end from being -1
    // for an empty file.
    qint64 end = partial && request.rangeEnd >= 0 ? request.rangeEnd : qMax<qint64>(size - 1, 0);
    const bool satisfiable = !partial || request.rangeValid;
    // An empty file asked for whole is an empty body; only a range into it
    // cannot be satisfied.
    if (!satisfiable || ((partial || size > 0) && (start < 0 || start >= size || end < start))) {
        socket->write("HTTP/1.1 416 range not satisfiable\r\nConnection: close\r\n\r\n");
        closeAfterWriting(socket);
        return;
    }
    // Both ends are inclusive, hence the + 1 in the length: 200 to 999 is 800 bytes. For an empty
    // file the end becomes -1 here, and the length is set to 0 without using it.
    end = qMin(end, size - 1);
    const qint64 length = size > 0 ? end - start + 1 : 0;

    // Open and position the file before any header goes out, so a failure
    // is a plain refusal instead of a success without a body.
    auto* sender = new FileSender(socket, info.absoluteFilePath(), length);
    // The order matters: seek runs only once the opener has opened the file.
    if (!m_fileOpener(sender->file()) || !sender->file().seek(start)) {
        delete sender;
        sendHttpReply(socket, 404, "not found", "text/plain", "audio unavailable");
        return;
    }

    QByteArray mime = QMimeDatabase().mimeTypeForFile(info).name().toLatin1();
    if (mime.isEmpty())
        mime = "application/octet-stream";
    // A given range is answered with 206 even when it covers the whole file.
    QByteArray reply = partial ? "HTTP/1.1 206 partial content\r\n" : "HTTP/1.1 200 ok\r\n";
    reply += "Content-Type: " + mime + "\r\n";
    reply += "Accept-Ranges: bytes\r\n";
    reply += "Content-Length: " + QByteArray::number(length) + "\r\n";
    // "bytes=200-" on 1000 bytes gives "bytes 200-999/1000" next to a Content-Length of 800; the
    // total after the slash is the size of the file, not of the part.
    if (partial) {
        reply += "Content-Range: bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) + '/'
            + QByteArray::number(size) + "\r\n";
    }
    reply += "Connection: close\r\n\r\n";
    // The header is queued before the sender first runs, so it precedes the body on the wire.
    socket->write(reply);
    // Further pump calls come from bytesWritten, the same signal that restarts the watchdog, so a
    // transfer that makes progress is not cut off. The direct call starts the body without waiting
    // for the header to leave.
    connect(socket, &QTcpSocket::bytesWritten, sender, &FileSender::pump);
    sender->pump();
}
