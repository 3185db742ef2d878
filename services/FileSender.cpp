// Pumping one file range into a socket as fast as the peer reads it.

#include "FileSender.h"

#include <QTcpSocket>

#include <algorithm>

FileSender::FileSender(QTcpSocket* socket, const QString& path, qint64 remaining)
    : QObject(socket), m_socket(socket), m_file(path), m_remaining(remaining)
{
}

void FileSender::pump()
{
    if (!m_socket || !m_file.isOpen())
        return;
    while (m_remaining > 0) {
        if (m_socket->bytesToWrite() >= kQueueLimitBytes)
            return;
        const QByteArray chunk = m_file.read(std::min(m_remaining, kStepBytes));
        if (chunk.isEmpty()) {
            // The file shrank under us (or cannot be read): end the body here.
            m_remaining = 0;
            break;
        }
        const qint64 written = m_socket->write(chunk);
        if (written <= 0)
            return;
        m_remaining -= written;
        if (written < chunk.size()) {
            m_file.seek(m_file.pos() - (chunk.size() - written));
            return;
        }
    }
    m_file.close();
    m_socket->disconnectFromHost();
}
