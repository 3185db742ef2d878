#pragma once

// What the worker thread and a reply share about one transfer, and the
// worker's few entry points. Private to the client.

#include "NetClient.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>

using NetClock = std::chrono::steady_clock;

// The status line and headers of the reply that is handed to the reader
// (a redirect followed or an interim 1xx answer never is).
struct NetHead
{
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
    QUrl url; // where the reply came from, after redirects
    qint64 announced = -1; // Content-Length of a reply not chunked; -1 when none
};

struct NetReply::Transfer
{
    explicit Transfer(const NetRequest& r) : request(r) {}

    const NetRequest request;

    // Guarded by `mutex`: everything below it, written by the worker and
    // read by the reply on its own thread.
    std::mutex mutex;
    // The reply to tell, null once it is gone. The worker posts to it only
    // while holding the mutex, and the reply clears it under the mutex
    // before it is destroyed: a post never reaches a deleted reply.
    NetReply* reply = nullptr;
    // A notification waits in the reply's event queue: one is enough for
    // any number of changes.
    bool notifyPosted = false;
    bool headReady = false;
    NetHead head;
    // Body bytes not read yet, in the pieces they came in; the first piece
    // is read from `frontOffset` on.
    QList<QByteArray> pieces;
    qint64 frontOffset = 0;
    qint64 unread = 0;
    qint64 received = 0;
    qint64 readBufferBytes = 0;
    // The worker stopped taking bytes until the reader catches up; the
    // reader asked it to go on.
    bool paused = false;
    bool resumeAsked = false;
    // Set by the reply: the worker drops the transfer.
    bool cancelled = false;
    bool finished = false;
    NetFailure failure = NetFailure::None;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;

    // Posts a notification to the reply unless one is waiting. Call with
    // the mutex held.
    void notifyLocked();
};

namespace networker {
// Hands the transfer to the worker, which starts it when its host has a
// free place. False when the client has stopped (the application is ending).
bool start(const std::shared_ptr<NetReply::Transfer>& transfer);
// The reply read enough to take more, or is gone: the worker acts on the
// transfer's flags at its next turn.
void wake(const std::shared_ptr<NetReply::Transfer>& transfer);
} // namespace networker
