#pragma once

// Helpers of the listen-along tests: a silent in-memory source that the
// engine accepts for any location, and a raw TCP client that sends bytes in
// pieces and collects everything the host sends back.

#include "AudioSource.h"
#include "PlaybackEngine.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

// Silence of a fixed length with exact seeking, so an engine "plays" any
// path (an arbitrary test file, a URL) without decoding it.
class SilentSource : public AudioSource
{
public:
    SilentSource(qint64 durationMs, int rate) : m_frames(durationMs * rate / 1000), m_rate(rate) {}
    qint64 readFrames(float* out, qint64 frames) override
    {
        const qint64 n = std::min(frames, m_frames - m_position);
        std::fill(out, out + 2 * std::max<qint64>(n, 0), 0.0f);
        m_position += std::max<qint64>(n, 0);
        return std::max<qint64>(n, 0);
    }
    void seekMs(qint64 ms) override
    {
        m_position = std::clamp<qint64>(ms, 0, durationMs()) * m_rate / 1000;
        m_position = std::min(m_position, m_frames);
    }
    qint64 positionMs() const override { return m_position * 1000 / m_rate; }
    qint64 durationMs() const override { return m_frames * 1000 / m_rate; }
    bool isValid() const override { return true; }
    QString errorString() const override { return QString(); }

private:
    qint64 m_frames;
    qint64 m_position = 0;
    int m_rate;
};

inline PlaybackEngine::SourceFactory silentFactory(qint64 durationMs = 60000)
{
    return [durationMs](const QString&, int rate) { return std::make_shared<SilentSource>(durationMs, rate); };
}

// One HTTP reply as received: status code, headers (names in lower case),
// body, and how many status lines the whole stream held.
struct RawReply
{
    int code = 0;
    QByteArray reason;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
    int statusLines = 0;
};

inline RawReply parseRawReply(const QByteArray& bytes)
{
    RawReply reply;
    reply.statusLines = bytes.count("HTTP/1.1 ");
    const int headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return reply;
    const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    reply.code = first.value(1).toInt();
    reply.reason = lines.value(0).trimmed().mid(first.value(0).size() + first.value(1).size() + 2);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            reply.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    reply.body = bytes.mid(headEnd + 4);
    return reply;
}

// An asynchronous client on the test's own thread, so the host keeps
// answering through the same event loop.
class RawClient : public QObject
{
public:
    // `local` binds the client to one of the loopback addresses first, so a
    // test can speak as a second peer (127.0.0.2).
    explicit RawClient(quint16 port, const QString& local = QString(), QObject* parent = nullptr) : QObject(parent)
    {
        if (!local.isEmpty())
            socket.bind(QHostAddress(local));
        connect(&socket, &QTcpSocket::readyRead, this, [this] {
            if (!paused)
                received += socket.readAll();
        });
        connect(&socket, &QTcpSocket::disconnected, this, [this] {
            if (socket.isOpen())
                received += socket.readAll();
            closed = true;
        });
        connect(&socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                closed = true;
        });
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    void send(const QByteArray& bytes) { socket.write(bytes); }
    RawReply reply() const { return parseRawReply(received); }

    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
    // While set, bytes stay in the socket (a reader that does not read).
    bool paused = false;
};
