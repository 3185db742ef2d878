#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// A stand-in for the chat client's IPC endpoint: a local server listening at
// <folder>/discord-ipc-<index> that splits what arrives into frames (u32 LE
// opcode, u32 LE length, JSON payload) and keeps them in order. It lives on
// the test's thread, so waiting for frames runs the event loop.
class FakeDiscordPeer : public QObject
{
public:
    struct Frame
    {
        quint32 opcode = 0;
        QByteArray payload;
        QJsonObject json;
        qint64 atMs = 0; // arrival, on the peer's own monotonic clock
        // The SET_ACTIVITY argument "activity" (null for a clear).
        QJsonValue activity() const;
        bool isClear() const { return opcode == 1 && activity().isNull(); }
    };

    explicit FakeDiscordPeer(const QString& folder, int index = 0);
    ~FakeDiscordPeer() override;

    bool isListening() const;
    QString socketPath() const { return m_path; }

    QList<Frame> frames() const { return m_frames; }
    int frameCount() const { return int(m_frames.size()); }
    // Every byte received, in order, over all connections.
    QByteArray rawBytes() const { return m_raw; }
    int connectionCount() const { return m_connections; }
    int openConnections() const;
    void clearFrames() { m_frames.clear(); m_raw.clear(); }

    // Runs events until `count` frames have arrived in all; false on time-out.
    bool waitForFrames(int count, int timeoutMs = 5000);
    // Runs events until no client is connected any more.
    bool waitForNoClient(int timeoutMs = 5000);
    // Closes every client connection from this side.
    void dropClients();
    // Stops listening and removes the socket file.
    void close();

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);

    QString m_path;
    QLocalServer* m_server = nullptr;
    QList<QLocalSocket*> m_clients;
    QList<QByteArray> m_pending;
    QList<Frame> m_frames;
    QByteArray m_raw;
    int m_connections = 0;
};
