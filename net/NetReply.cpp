// The reply side of the client: what the requesting thread reads and is
// signalled with.
#include "NetTransfer.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

#include <algorithm>
#include <cstring>

// Carries one transfer between the requesting thread and the worker. sendNetRequest builds a reply
// with its shared Transfer and hands that to the worker, which changes it under its mutex and
// posts sync; sync turns the changes into headers and signals on the reply's thread and ends in
// finishWith. readData and takeBody empty the pieces the worker fills, and a reader that caught up
// or cancelled sets a flag under the mutex, then calls networker::wake. Signals go out with the
// mutex released, since a slot may read, abort or delete the reply.
QString netSizeText(qint64 bytes)
{
    // The largest unit that divides the size evenly is used, so nothing is rounded: 1572864 gives
    // "1536 KiB", not "1.5 MiB". Zero divides evenly by both, hence the check that sends it to "0
    // bytes".
    if (bytes > 0 && bytes % (1 << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes > 0 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString netSecondsText(int ms)
{
    return QStringLiteral("%1").arg(ms / 1000.0);
}

void NetReply::Transfer::notifyLocked()
{
    if (!reply || notifyPosted)
        return;
    // sync clears this under the same mutex before it copies the state, so a change made after
    // that copy posts again and none is lost.
    notifyPosted = true;
    NetReply* target = reply;
    QMetaObject::invokeMethod(target, [target] { target->sync(); }, Qt::QueuedConnection);
}

NetReply::NetReply(const NetRequest& request, QObject* parent)
    : QNetworkReply(parent)
    , m_transfer(std::make_shared<Transfer>(request))
{
    m_transfer->reply = this;
    // At least 1, because readData resumes at half of this: -10 would ask for -5 unread bytes,
    // which never comes, and a paused transfer would stay paused.
    m_transfer->readBufferBytes = qMax<qint64>(1, request.readBufferBytes);
    setUrl(request.url);
    setOperation(request.method == "POST" ? QNetworkAccessManager::PostOperation
                                          : QNetworkAccessManager::GetOperation);
    QNetworkRequest sent(request.url);
    for (const auto& header : request.headers)
        sent.setRawHeader(header.first, header.second);
    setRequest(sent);
    // Unbuffered, so QIODevice does not read ahead into a buffer of its own and `unread` stays the
    // true measure of how far the reader is behind.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

NetReply::~NetReply()
{
    {
        std::lock_guard<std::mutex> lock(m_transfer->mutex);
        m_transfer->reply = nullptr;
        // The worker may still hold the Transfer through its shared pointer; the flag makes it
        // drop the transfer when woken.
        m_transfer->cancelled = true;
    }
    networker::wake(m_transfer);
}

void NetReply::abort()
{
    if (isFinished())
        return;
    {
        std::lock_guard<std::mutex> lock(m_transfer->mutex);
        m_transfer->cancelled = true;
    }
    networker::wake(m_transfer);
    // Finishes here without waiting for the worker. The end the worker reports later reaches sync,
    // which ignores it on a finished reply.
    finishWith(NetFailure::Aborted, OperationCanceledError, QStringLiteral("operation canceled"));
}

void NetReply::close()
{
    abort();
    QNetworkReply::close();
}

qint64 NetReply::bytesAvailable() const
{
    std::lock_guard<std::mutex> lock(m_transfer->mutex);
    return m_transfer->unread + QNetworkReply::bytesAvailable();
}

void NetReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    // Qt's 0 for "no limit" is not passed on: the transfer keeps the bound it had.
    if (size <= 0)
        return;
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(m_transfer->mutex);
        m_transfer->readBufferBytes = size;
        if (m_transfer->paused && !m_transfer->resumeAsked && m_transfer->unread < size) {
            m_transfer->resumeAsked = true;
            resume = true;
        }
    }
    if (resume)
        networker::wake(m_transfer);
}

qint64 NetReply::readData(char* data, qint64 maxSize)
{
    qint64 count = 0;
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(m_transfer->mutex);
        Transfer& t = *m_transfer;
        while (count < maxSize && !t.pieces.isEmpty()) {
            const QByteArray& front = t.pieces.first();
            // Reading 15 bytes from pieces of 10 and 20 takes the whole first piece, drops it,
            // then takes 5 of the second and leaves frontOffset at 5.
            const qint64 take = qMin(maxSize - count, qint64(front.size()) - t.frontOffset);
            memcpy(data + count, front.constData() + t.frontOffset, size_t(take));
            count += take;
            t.frontOffset += take;
            if (t.frontOffset == front.size()) {
                t.pieces.removeFirst();
                t.frontOffset = 0;
            }
        }
        t.unread -= count;
        // Half the buffer free again: the wire may go on.
        if (t.paused && !t.resumeAsked && t.unread <= t.readBufferBytes / 2) {
            // Asked once per pause: the worker clears this together with `paused`, so further
            // small reads do not wake it again.
            t.resumeAsked = true;
            resume = true;
        }
    }
    if (resume)
        networker::wake(m_transfer);
    // 0 means nothing yet, -1 the end. Bytes left in a finished reply are still read out first.
    if (count == 0 && isFinished())
        return -1;
    return count;
}

QByteArray NetReply::takeBody()
{
    std::lock_guard<std::mutex> lock(m_transfer->mutex);
    Transfer& t = *m_transfer;
    QByteArray body;
    // A single untouched piece is moved out; otherwise the pieces are joined, skipping what was
    // already read of the first.
    if (t.pieces.size() == 1 && t.frontOffset == 0) {
        body = std::move(t.pieces.first());
    } else {
        body.reserve(t.unread);
        for (qsizetype i = 0; i < t.pieces.size(); ++i) {
            const QByteArray& piece = t.pieces.at(i);
            const qint64 from = i == 0 ? t.frontOffset : 0;
            body.append(piece.constData() + from, piece.size() - from);
        }
    }
    t.pieces.clear();
    t.frontOffset = 0;
    t.unread = 0;
    return body;
}

void NetReply::sync()
{
    bool headNow = false;
    NetHead head;
    qint64 received = 0;
    bool done = false;
    NetFailure failure = NetFailure::None;
    NetworkError error = NoError;
    QString text;
    {
        std::lock_guard<std::mutex> lock(m_transfer->mutex);
        Transfer& t = *m_transfer;
        t.notifyPosted = false;
        if (t.headReady && !m_headSeen) {
            head = t.head;
            headNow = true;
            m_headSeen = true;
        }
        received = t.received;
        done = t.finished;
        failure = t.failure;
        error = t.error;
        text = t.errorText;
    }
    if (isFinished())
        return;
    // Any slot called below may delete the reply, so `self` is checked after each signal before a
    // member is touched.
    QPointer<NetReply> self(this);
    if (headNow) {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, head.status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, head.reason);
        // setRawHeader replaces an earlier value of the same name, so repeated headers are joined
        // first: "Vary: A" and "Vary: B" become "A, B".
        QList<QPair<QByteArray, QByteArray>> merged;
        for (const auto& header : qAsConst(head.headers)) {
            auto same = std::find_if(merged.begin(), merged.end(), [&](const QPair<QByteArray, QByteArray>& seen) {
                return seen.first.compare(header.first, Qt::CaseInsensitive) == 0;
            });
            if (same == merged.end())
                merged.append(header);
            else
                same->second += ", " + header.second;
        }
        for (const auto& header : qAsConst(merged))
            setRawHeader(header.first, header.second);
        if (head.url.isValid())
            setUrl(head.url);
        m_announced = head.announced;
        emit metaDataChanged();
        if (!self)
            return;
    }
    // One notification can cover many pieces, giving a single readyRead. It precedes the end, so
    // bytes that arrived along with the end are announced before finished.
    if (received != m_received) {
        m_received = received;
        emit readyRead();
        if (!self || isFinished())
            return;
        emit downloadProgress(m_received, m_announced);
        if (!self || isFinished())
            return;
    }
    if (done)
        finishWith(failure, error, text);
}

void NetReply::finishWith(NetFailure failure, NetworkError code, const QString& text)
{
    if (isFinished())
        return;
    m_failure = failure;
    if (failure != NetFailure::None && failure != NetFailure::Http) {
        // What arrived of a reply that is not whole is no answer.
        std::lock_guard<std::mutex> lock(m_transfer->mutex);
        m_transfer->pieces.clear();
        m_transfer->frontOffset = 0;
        m_transfer->unread = 0;
    }
    if (code != NoError)
        setError(code, text);
    // Set before the signals: a slot that calls abort or close then finds the reply finished and
    // does not finish it twice.
    setFinished(true);
    QPointer<NetReply> self(this);
    if (code != NoError) {
        emit errorOccurred(code);
        if (!self)
            return;
    }
    emit finished();
    // As a manager's own replies do: its finished signal follows the
    // reply's, for whoever watches the manager.
    if (self) {
        if (auto* manager = qobject_cast<QNetworkAccessManager*>(parent()))
            emit manager->finished(this);
    }
}

NetReply* sendNetRequest(const NetRequest& request, QObject* parent)
{
    auto* reply = new NetReply(request, parent);
    const std::shared_ptr<NetReply::Transfer>& transfer = reply->m_transfer;
    const QString scheme = request.url.scheme().toLower();
    const bool web = request.url.isValid() && !request.url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    NetFailure failure = NetFailure::None;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString text;
    // The guard runs here on the caller's thread for the first address; the worker asks it again
    // for redirects.
    if (!web || (request.allowUrl && !request.allowUrl(request.url))) {
        failure = NetFailure::Refused;
        error = QNetworkReply::ProtocolUnknownError;
        text = QStringLiteral("refused: %1 is not an address this request may reach")
                   .arg(request.url.toDisplayString());
    } else if (!networker::start(transfer)) {
        failure = NetFailure::Aborted;
        error = QNetworkReply::OperationCanceledError;
        text = QStringLiteral("the network client has stopped");
    }
    if (failure != NetFailure::None) {
        // Finished from the event loop, like any reply: the caller connects
        // to it after this returns.
        std::lock_guard<std::mutex> lock(transfer->mutex);
        // The worker does not hold this transfer, so its end is written here and takes the usual
        // way through sync and finishWith.
        transfer->finished = true;
        transfer->failure = failure;
        transfer->error = error;
        transfer->errorText = text;
        transfer->notifyLocked();
    }
    return reply;
}
