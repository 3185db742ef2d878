#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

// A loopback HTTP server whose replies do not end: a body without a length,
// chunked, announcing a huge length, or trickling one byte at a time. It
// counts the body bytes that left it, so a test can tell where a client
// stopped the transfer, and it notices when the client hangs up.
//
// It answers every connection with the same reply, one connection at a time,
// on a thread of its own (plain sockets, no event loop), so the client under
// test may run on the test's thread. A connection ends when the client hangs
// up, when `ceiling` body bytes went out, or when the server is destroyed.
// Its socket's send buffer is small, so what it sent is close to what the
// client took in.
class EndlessHttpServer
{
public:
    enum class Shape {
        NoLength,   // "Connection: close" and no length: the body ends with the connection
        Chunked,    // chunks of 64 KiB, never the last one
        HugeLength, // a Content-Length of `announcedLength`
        Trickle     // one byte every `trickleIntervalMs` (with `announcedLength` when it is above 0)
    };

    struct Options
    {
        Shape shape = Shape::NoLength;
        qint64 ceiling = qint64(256) << 20;
        qint64 announcedLength = qint64(200) << 20;
        int trickleIntervalMs = 50;
        int status = 200;
        QByteArray contentType = "application/json";
        // The body's first bytes (a JSON opening, say); filler follows.
        QByteArray prefix;
        // Above 0: the body is this many bytes (prefix included, chunk
        // framing not), after which the server neither ends the body nor
        // closes the connection until the client hangs up. Takes the place
        // of `ceiling`.
        qint64 bodyBytes = 0;
        char filler = ' ';
    };

    explicit EndlessHttpServer(const Options& options);
    ~EndlessHttpServer();

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    QString url(const QString& path = QString()) const;

    // Body bytes (chunk framing included) that left the server, all
    // connections together.
    qint64 bytesSent() const { return m_sent; }
    // Connections whose request was read and answered.
    int connections() const { return m_connections; }
    // Connections the client closed before the reply's end.
    int hangUps() const { return m_hangUps; }
    // Connections that reached the ceiling: the client never stopped.
    int ceilingsReached() const { return m_ceilings; }
    // The request lines received, in order.
    QList<QByteArray> requestLines() const;

    // Waits (running the calling thread's events) until `count` connections
    // ended by a hang-up or at the ceiling; false on time-out.
    bool waitForEnds(int count, int timeoutMs) const;

private:
    void serve();
    void serveOne(int fd);
    bool waitFor(int fd, short events, int timeoutMs, bool* hungUp);

    Options m_options;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_hangUps{0};
    std::atomic<int> m_ceilings{0};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_requestLines;
    std::thread m_thread;
};
