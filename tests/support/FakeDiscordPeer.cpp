// The fake chat-client endpoint for presence tests.
#include "FakeDiscordPeer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QtEndian>

#include <cstring>
#include <functional>

namespace {

// Milliseconds on a clock that starts at the first call and is shared by every peer in the
// process, so frame times of two peers can be compared.
qint64 monotonicMs()
{
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer.elapsed();
}

// Tests the condition before the deadline, so one that already holds gives true even with a
// time-out of 0.
bool runEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Outside a running event loop processEvents() leaves deferred deletes queued, so they are
        // sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

} // namespace

QJsonValue FakeDiscordPeer::Frame::activity() const
{
    return json.value(QLatin1String("args")).toObject().value(QLatin1String("activity"));
}

FakeDiscordPeer::FakeDiscordPeer(const QString& folder, int index)
    : m_path(QDir(folder).filePath(QStringLiteral("discord-ipc-%1").arg(index)))
{
    // Starts the shared clock, so that a first frame isn't stamped 0 merely for being first.
    monotonicMs();
    m_server = new QLocalServer(this);
    // A socket file left by a run that crashed would make listen() fail on Unix.
    QLocalServer::removeServer(m_path);
    m_server->listen(m_path);
    connect(m_server, &QLocalServer::newConnection, this, [this] { onNewConnection(); });
}

FakeDiscordPeer::~FakeDiscordPeer()
{
    close();
}

bool FakeDiscordPeer::isListening() const
{
    return m_server && m_server->isListening();
}

int FakeDiscordPeer::openConnections() const
{
    int open = 0;
    // Sockets are never taken out of m_clients, so the state tells which are still open.
    for (QLocalSocket* socket : m_clients)
        if (socket->state() == QLocalSocket::ConnectedState)
            ++open;
    return open;
}

void FakeDiscordPeer::onNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        ++m_connections;
        m_clients.append(socket);
        // m_pending runs parallel to m_clients: a socket's partial frame sits at the socket's own
        // index.
        m_pending.append(QByteArray());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { onReadyRead(socket); });
        // Bytes that came before readyRead was connected would raise no new signal.
        onReadyRead(socket);
    }
}

void FakeDiscordPeer::onReadyRead(QLocalSocket* socket)
{
    const int slot = int(m_clients.indexOf(socket));
    if (slot < 0)
        return;
    const QByteArray bytes = socket->readAll();
    m_raw += bytes;
    QByteArray& buffer = m_pending[slot];
    buffer += bytes;
    // One read can hold several frames or part of one. With length 20 a frame needs 28 bytes: of
    // 30 buffered, 28 are taken and 2 wait for the next read.
    while (buffer.size() >= 8) {
        quint32 header[2];
        std::memcpy(header, buffer.constData(), sizeof header);
        const quint32 opcode = qFromLittleEndian(header[0]);
        const quint32 length = qFromLittleEndian(header[1]);
        if (quint32(buffer.size()) < 8 + length)
            break;
        Frame frame;
        frame.opcode = opcode;
        frame.payload = buffer.mid(8, int(length));
        frame.json = QJsonDocument::fromJson(frame.payload).object();
        frame.atMs = monotonicMs();
        m_frames.append(frame);
        buffer.remove(0, int(8 + length));
    }
}

bool FakeDiscordPeer::waitForFrames(int count, int timeoutMs)
{
    return runEventsUntil([&] { return frameCount() >= count; }, timeoutMs);
}

bool FakeDiscordPeer::waitForNoClient(int timeoutMs)
{
    return runEventsUntil([&] { return openConnections() == 0; }, timeoutMs);
}

void FakeDiscordPeer::dropClients()
{
    // Disconnecting may run onReadyRead() at once, which leaves m_clients unchanged, so the loop
    // can go on.
    for (QLocalSocket* socket : m_clients)
        socket->disconnectFromServer();
}

void FakeDiscordPeer::close()
{
    if (m_server) {
        m_server->close();
        QLocalServer::removeServer(m_path);
    }
}
