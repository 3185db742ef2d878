#pragma once

// Streams one byte range of a file into one socket without holding the file
// in memory; a helper of the listen-along host.

#include <QFile>
#include <QObject>
#include <QPointer>

class QTcpSocket;

// Lives as the socket's child, so it goes with the socket. The file is read
// in steps of at most 256 KiB, and no step starts while 512 KiB or more wait
// in the socket, so one transfer never queues more than 768 KiB.
class FileSender : public QObject
{
    Q_OBJECT

public:
    // `remaining` bytes are sent from wherever the caller positions `file()`.
    FileSender(QTcpSocket* socket, const QString& path, qint64 remaining);

    QFile& file() { return m_file; }
    qint64 remaining() const { return m_remaining; }

    // Sends what the socket can take now; once everything is sent it closes
    // the file and asks the socket to disconnect. Called again on each of the
    // socket's bytesWritten.
    void pump();

    static constexpr qint64 kStepBytes = 0x40000;
    static constexpr qint64 kQueueLimitBytes = 0x80000;

private:
    QPointer<QTcpSocket> m_socket;
    QFile m_file;
    qint64 m_remaining = 0;
};
