#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A loopback server that answers with exactly the bytes a test names,
// however wrong they are: a head (status line, headers, and whatever
// framing the test writes after them), then filler made as it goes, then a
// tail; then it closes the connection, or holds it open until the client
// hangs up. It may pace its writes, all connections together, to a rate (a
// slow line). It counts the bytes the client's side took, head included,
// and notices when the client hangs up.
//
// Every connection is served on a thread of its own (plain sockets, no
// event loop), so the client under test may run on the test's thread. Each
// socket's send buffer is small, so what was taken is close to what the
// client read.
class RawHttpServer
{
public:
    struct Reply
    {
        QByteArray head;
        qint64 fillerBytes = 0;
        char filler = ' ';
        QByteArray tail;
        // After the tail: wait for the client to hang up instead of closing.
        bool hold = false;
    };

    RawHttpServer();
    ~RawHttpServer();

    // What a path (without its query) answers; the empty path answers any
    // path without a reply of its own.
    void setReply(const QByteArray& path, const Reply& reply);
    // Above 0: bytes a second, shared by every connection.
    void setPace(qint64 bytesPerSecond);
    // The send buffer of the connections accepted from now on: small by
    // default (what was taken is then close to what the client read), 0 for
    // the system's own (a server as fast as the machine).
    void setSendBuffer(int bytes) { m_sendBuffer = bytes; }

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    QString url(const QString& path = QString()) const;

    // Bytes the client's side took, every connection together.
    qint64 bytesTaken() const { return m_taken; }
    // Requests read (their first lines, in arrival order).
    int requests() const;
    QList<QByteArray> requestLines() const;
    // Connections that ended: the reply went out whole and was closed, or
    // the client hung up (before the end, or on a held connection).
    int ended() const { return m_ended; }
    int hangUps() const { return m_hangUps; }
    // The most connections open at once.
    int peakOpen() const { return m_peakOpen; }

    // Waits (running the calling thread's events) until `count`
    // connections ended; false on time-out.
    bool waitForEnds(int count, int timeoutMs) const;

private:
    void serve();
    void serveOne(int fd);
    bool sendAll(int fd, const char* data, qint64 size, bool* hungUp);
    void pace(qint64 bytes);

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_taken{0};
    std::atomic<int> m_ended{0};
    std::atomic<int> m_hangUps{0};
    std::atomic<int> m_open{0};
    std::atomic<int> m_peakOpen{0};
    std::atomic<int> m_sendBuffer{32 * 1024};
    mutable std::mutex m_mutex; // guards the fields below it
    QHash<QByteArray, Reply> m_replies;
    QList<QByteArray> m_requestLines;
    qint64 m_pace = 0;
    std::chrono::steady_clock::time_point m_nextSlot;
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};
