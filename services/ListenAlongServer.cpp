#include "ListenAlongServer.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

QString peerOf(qintptr descriptor)
{
    sockaddr_storage storage{};
#ifdef Q_OS_WIN
    int length = sizeof storage;
    if (::getpeername(SOCKET(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QString();
#else
    socklen_t length = sizeof storage;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QString();
#endif
    QHostAddress address(reinterpret_cast<const sockaddr*>(&storage));
    // IPv4 peers of a dual-stack server come as mapped addresses.
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(ipv4);
    return address.toString();
}

void closeDescriptor(qintptr descriptor)
{
#ifdef Q_OS_WIN
    ::closesocket(SOCKET(descriptor));
#else
    ::close(int(descriptor));
#endif
}

} // namespace

ListenAlongServer::ListenAlongServer(QObject* parent)
    : QTcpServer(parent), m_defaultMaxPending(maxPendingConnections())
{
    setListenBacklogSize(listenBacklog);
}

void ListenAlongServer::setAdmission(Admission admission)
{
    m_admission = std::move(admission);
}

const char* ListenAlongServer::peerProperty()
{
    return "listenAlongPeer";
}

void ListenAlongServer::incomingConnection(qintptr descriptor)
{
    const QString peer = peerOf(descriptor);
    if (peer.isEmpty() || (m_admission && !m_admission(peer))) {
        closeDescriptor(descriptor);
    } else {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            closeDescriptor(descriptor);
            delete socket;
        } else {
            socket->setProperty(peerProperty(), peer);
            addPendingConnection(socket);
        }
    }
    // QTcpServer keeps accepting for as long as the system has connections
    // waiting, and a flood never lets the queue run dry. A limit of no
    // pending connections ends this turn's accepting after this one; the
    // next turn (the queued call, behind everything already waiting) lifts
    // it again.
    if (m_acceptedThisTurn++ == 0)
        QMetaObject::invokeMethod(this, [this] { resumeNextTurn(); }, Qt::QueuedConnection);
    if (m_acceptedThisTurn == acceptsPerTurn)
        setMaxPendingConnections(0);
}

void ListenAlongServer::resumeNextTurn()
{
    m_acceptedThisTurn = 0;
    setMaxPendingConnections(m_defaultMaxPending);
    if (isListening())
        resumeAccepting();
}
