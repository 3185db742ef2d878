#pragma once

// The listen-along host's listening socket.

#include <QString>
#include <QTcpServer>

#include <functional>

// Every accepted connection is weighed on its bare descriptor before any Qt
// object is made for it: one that the admission refuses is closed at once,
// so a peer that reconnects in a flood costs an accept, a look at its
// address and a close per connection. An admitted connection becomes a
// pending QTcpSocket that carries its peer's address text in the property
// `peerProperty()`.
//
// At most `acceptsPerTurn` connections are taken in one turn of the event
// loop; the rest wait in the system's queue until the next turn, so the
// other sockets, timers and windows on the thread are served in between
// however fast new connections arrive.
class ListenAlongServer : public QTcpServer
{
public:
    // Whether a connection from `peer` (an IPv4 address as text for IPv4
    // peers, mapped ones included) may be served.
    using Admission = std::function<bool(const QString& peer)>;

    explicit ListenAlongServer(QObject* parent = nullptr);

    void setAdmission(Admission admission);
    static const char* peerProperty();
    // The system's queue of connections not yet accepted: room for a flood
    // from one address without turning others away while a turn is busy.
    static constexpr int listenBacklog = 1024;
    static constexpr int acceptsPerTurn = 64;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void resumeNextTurn();

    Admission m_admission;
    int m_acceptedThisTurn = 0;
    int m_defaultMaxPending = 0;
};
