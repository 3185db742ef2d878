// The worker thread: every transfer of the program on one libcurl multi
// handle, each checked against its cap, deadline, idle time and framing.
#include "NetTransfer.h"

#include <QCoreApplication>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace {

using Transfer = NetReply::Transfer;
using TransferPtr = std::shared_ptr<Transfer>;
using std::chrono::milliseconds;

// The most header bytes one request may take in, redirects and interim
// answers included: an endless run of header lines is refused like an
// endless body.
constexpr qint64 maxHeaderBytes = qint64(256) << 10;
// What libcurl reads from a socket at a time: how far past its cap a body
// can be read.
constexpr long readChunkBytes = 64 * 1024;

QString hostKey(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme + QLatin1String("://") + url.host().toLower() + QLatin1Char(':')
        + QString::number(url.port(scheme == QLatin1String("https") ? 443 : 80));
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The error Qt gives an HTTP status of 400 and up.
QNetworkReply::NetworkError statusError(int status)
{
    switch (status) {
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status < 500 ? QNetworkReply::UnknownContentError : QNetworkReply::UnknownServerError;
    }
}

// A length of digits only; -1 for anything else.
qint64 parseLength(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > 18)
        return -1;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
    }
    return text.toLongLong();
}

// The worker's own record of a running transfer; touched on the worker
// thread only (libcurl calls back on it).
struct Active
{
    TransferPtr transfer;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    QString host;
    QUrl url;
    bool get = true;
    int redirects = 0;
    NetClock::time_point sentAt;
    NetClock::time_point lastByteAt;
    bool paused = false;
    qint64 headerBytes = 0;
    // The answer being read: its status, headers, body so far.
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 announced = -1;
    bool chunked = false;
    qint64 bodyBytes = 0;
    // The blank line after the headers was seen: what follows a chunked
    // body are its trailers, which change nothing.
    bool headDone = false;
    // This answer is a redirect to follow: its body is counted, not kept.
    bool following = false;
    // A refusal a callback made (it then stops the transfer).
    NetFailure failure = NetFailure::None;
    QString failureText;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// Hands the answer's status and headers to the reply.
void publishHead(Active* a)
{
    NetHead head;
    head.status = a->status;
    head.reason = a->reason;
    head.headers = a->headers;
    head.url = a->url;
    head.announced = a->chunked ? -1 : a->announced;
    Transfer& t = *a->transfer;
    std::lock_guard<std::mutex> lock(t.mutex);
    t.head = head;
    t.headReady = true;
    t.notifyLocked();
}

class Worker
{
public:
    Worker()
    {
        m_multi = curl_multi_init();
        m_thread = std::thread([this] { run(); });
    }

    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        curl_multi_wakeup(m_multi);
        m_thread.join();
        curl_multi_cleanup(m_multi);
    }

    void start(const TransferPtr& transfer)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_incoming.push_back(transfer);
        }
        curl_multi_wakeup(m_multi);
    }

    void wake(const TransferPtr& transfer)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_woken.push_back(transfer);
        }
        curl_multi_wakeup(m_multi);
    }

private:
    void run();
    void takeCommands(bool* stopping);
    void launch(const TransferPtr& transfer);
    bool configure(Active& a);
    void done(Active* a, CURLcode result);
    void follow(Active* a);
    void finish(Active* a, NetFailure failure, QNetworkReply::NetworkError error, const QString& why);
    void startWaiting(const QString& host);
    void enforceLimits(NetClock::time_point now);
    int nextWaitMs(NetClock::time_point now);
    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static size_t onBody(char* data, size_t size, size_t count, void* user);

    CURLM* m_multi = nullptr;
    std::thread m_thread;

    // Guarded by m_mutex: what other threads hand the worker.
    std::mutex m_mutex;
    std::vector<TransferPtr> m_incoming;
    std::vector<TransferPtr> m_woken;
    bool m_stopping = false;

    // Worker thread only.
    std::map<Transfer*, std::unique_ptr<Active>> m_active;
    std::map<QString, std::deque<TransferPtr>> m_waiting;
    std::map<QString, int> m_running;
    bool m_ending = false;
};

void Worker::run()
{
    bool stopping = false;
    while (true) {
        takeCommands(&stopping);
        if (stopping)
            break;
        int running = 0;
        curl_multi_perform(m_multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Active* a = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&a));
            if (a)
                done(a, message->data.result);
        }
        const NetClock::time_point now = NetClock::now();
        enforceLimits(now);
        curl_multi_poll(m_multi, nullptr, 0, nextWaitMs(NetClock::now()), nullptr);
    }

    // The application ends: every transfer stops where it is.
    m_ending = true;
    std::vector<Active*> active;
    for (auto& entry : m_active)
        active.push_back(entry.second.get());
    for (Active* a : active)
        finish(a, NetFailure::Aborted, QNetworkReply::OperationCanceledError, QStringLiteral("operation canceled"));
    std::vector<TransferPtr> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        left.swap(m_incoming);
    }
    for (auto& host : m_waiting)
        left.insert(left.end(), host.second.begin(), host.second.end());
    m_waiting.clear();
    for (const TransferPtr& transfer : left) {
        std::lock_guard<std::mutex> lock(transfer->mutex);
        if (transfer->finished)
            continue;
        transfer->finished = true;
        transfer->failure = NetFailure::Aborted;
        transfer->error = QNetworkReply::OperationCanceledError;
        transfer->errorText = QStringLiteral("operation canceled");
        transfer->notifyLocked();
    }
}

void Worker::takeCommands(bool* stopping)
{
    std::vector<TransferPtr> incoming;
    std::vector<TransferPtr> woken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        incoming.swap(m_incoming);
        woken.swap(m_woken);
        *stopping = m_stopping;
    }
    if (*stopping) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_incoming.insert(m_incoming.begin(), incoming.begin(), incoming.end());
        return;
    }
    for (const TransferPtr& transfer : incoming) {
        const QString host = hostKey(transfer->request.url);
        if (m_running[host] < netRequestsPerHost)
            launch(transfer);
        else
            m_waiting[host].push_back(transfer);
    }
    for (const TransferPtr& transfer : woken) {
        bool cancelled = false;
        bool resume = false;
        {
            std::lock_guard<std::mutex> lock(transfer->mutex);
            cancelled = transfer->cancelled;
            if (transfer->resumeAsked) {
                transfer->resumeAsked = false;
                transfer->paused = false;
                resume = true;
            }
        }
        const auto found = m_active.find(transfer.get());
        if (found == m_active.end()) {
            if (cancelled) {
                auto waiting = m_waiting.find(hostKey(transfer->request.url));
                if (waiting != m_waiting.end()) {
                    auto& queue = waiting->second;
                    queue.erase(std::remove(queue.begin(), queue.end(), transfer), queue.end());
                }
            }
            continue;
        }
        Active* a = found->second.get();
        if (cancelled) {
            finish(a, NetFailure::Aborted, QNetworkReply::OperationCanceledError, QStringLiteral("operation canceled"));
        } else if (resume && a->paused) {
            a->paused = false;
            // The idle time counts again from here: the wait was ours.
            a->lastByteAt = NetClock::now();
            curl_easy_pause(a->easy, CURLPAUSE_CONT);
        }
    }
}

void Worker::launch(const TransferPtr& transfer)
{
    {
        std::lock_guard<std::mutex> lock(transfer->mutex);
        if (transfer->cancelled || transfer->finished)
            return;
    }
    auto active = std::make_unique<Active>();
    Active* a = active.get();
    a->transfer = transfer;
    a->host = hostKey(transfer->request.url);
    a->url = transfer->request.url;
    a->get = transfer->request.method != "POST";
    a->easy = curl_easy_init();
    m_running[a->host] += 1;
    m_active.emplace(transfer.get(), std::move(active));
    if (!a->easy || !configure(*a)) {
        finish(a, NetFailure::Network, QNetworkReply::UnknownNetworkError, QStringLiteral("could not start the request"));
        return;
    }
    // The deadline and the idle time count from here, when the request
    // goes out, however long it waited for its host.
    a->sentAt = a->lastByteAt = NetClock::now();
    curl_multi_add_handle(m_multi, a->easy);
}

bool Worker::configure(Active& a)
{
    const NetRequest& request = a.transfer->request;
    CURL* easy = a.easy;
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, a.url.toEncoded().constData()) == CURLE_OK;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &a);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, a.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // No proxy from the environment: the program talks to the addresses it
    // names, as it always has.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
#if LIBCURL_VERSION_NUM >= 0x075700
    // Cancelling never waits for a name look-up to end.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
    // Redirects are followed here, one at a time, past the request's guard.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.maxBytes));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, readChunkBytes);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &a);
    for (const auto& header : request.headers)
        a.headerList = curl_slist_append(a.headerList, (header.first + ": " + header.second).constData());
    // Nothing of libcurl's own beyond what any client sends: no
    // "Expect: 100-continue" wait before a body.
    a.headerList = curl_slist_append(a.headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, a.headerList);
    if (!a.get) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.constData());
    }
    return ok;
}

size_t Worker::onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* a = static_cast<Active*>(user);
    const size_t length = size * count;
    a->lastByteAt = NetClock::now();
    a->headerBytes += qint64(length);
    if (a->headerBytes > maxHeaderBytes) {
        a->failure = NetFailure::Broken;
        a->failureText = QStringLiteral("reply headers are larger than %1").arg(netSizeText(maxHeaderBytes));
        return 0;
    }
    QByteArray line(data, qsizetype(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A new answer: a redirect's or an interim one's state is dropped.
        const QList<QByteArray> parts = line.split(' ');
        a->status = parts.value(1).toInt();
        a->reason = parts.size() > 2 ? line.mid(line.indexOf(' ', line.indexOf(' ') + 1) + 1) : QByteArray();
        a->headers.clear();
        a->announced = -1;
        a->chunked = false;
        a->bodyBytes = 0;
        a->headDone = false;
        a->following = false;
        return length;
    }
    if (a->headDone)
        return length;
    if (line.isEmpty()) {
        if (a->status >= 100 && a->status < 200)
            return length;
        a->headDone = true;
        const NetRequest& request = a->transfer->request;
        bool located = false;
        for (const auto& header : qAsConst(a->headers))
            located = located || header.first.compare("location", Qt::CaseInsensitive) == 0;
        a->following = request.maxRedirects > 0 && isRedirect(a->status) && located;
        if (!a->following)
            publishHead(a);
        return length;
    }
    const int colon = line.indexOf(':');
    if (colon > 0) {
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            a->announced = parseLength(value);
        else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0 && value.toLower().contains("chunked"))
            a->chunked = true;
        a->headers.append({name, value});
    }
    return length;
}

size_t Worker::onBody(char* data, size_t size, size_t count, void* user)
{
    auto* a = static_cast<Active*>(user);
    const size_t length = size * count;
    const NetRequest& request = a->transfer->request;
    // The piece that takes the body past the cap ends the transfer before
    // anything keeps it: the network is read no further.
    if (a->bodyBytes + qint64(length) > request.maxBytes) {
        a->failure = NetFailure::TooLarge;
        a->failureText = QStringLiteral("reply is larger than %1").arg(netSizeText(request.maxBytes));
        return 0;
    }
    if (!a->following) {
        Transfer& t = *a->transfer;
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.cancelled)
            return 0;
        if (request.streamed && t.unread > 0 && t.unread + qint64(length) > t.readBufferBytes) {
            // The reader is behind: libcurl keeps this piece and reads
            // nothing more until the reader asks for it.
            t.paused = true;
            a->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t.pieces.append(QByteArray(data, qsizetype(length)));
        t.unread += qint64(length);
        t.received += qint64(length);
        t.notifyLocked();
    }
    a->bodyBytes += qint64(length);
    a->lastByteAt = NetClock::now();
    return length;
}

void Worker::done(Active* a, CURLcode result)
{
    if (a->failure != NetFailure::None) {
        finish(a, a->failure, QNetworkReply::OperationCanceledError, a->failureText);
        return;
    }
    const NetRequest& request = a->transfer->request;
    switch (result) {
    case CURLE_OK:
        break;
    case CURLE_FILESIZE_EXCEEDED:
        finish(a, NetFailure::TooLarge, QNetworkReply::OperationCanceledError,
               QStringLiteral("reply is larger than %1").arg(netSizeText(request.maxBytes)));
        return;
    case CURLE_PARTIAL_FILE:
        finish(a, NetFailure::Broken, QNetworkReply::RemoteHostClosedError,
               QStringLiteral("connection closed before the end of the reply"));
        return;
    case CURLE_RECV_ERROR:
        if (QByteArray(a->errorBuffer).contains("chunk")) {
            finish(a, NetFailure::Broken, QNetworkReply::ProtocolFailure, QStringLiteral("malformed chunked reply"));
            return;
        }
        finish(a, NetFailure::Network, QNetworkReply::RemoteHostClosedError, QStringLiteral("connection reset"));
        return;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        finish(a, NetFailure::Broken, QNetworkReply::ProtocolFailure, QStringLiteral("malformed reply"));
        return;
    case CURLE_COULDNT_RESOLVE_HOST:
        finish(a, NetFailure::Network, QNetworkReply::HostNotFoundError,
               QStringLiteral("host %1 not found").arg(a->url.host()));
        return;
    case CURLE_COULDNT_CONNECT: {
        long osError = 0;
        curl_easy_getinfo(a->easy, CURLINFO_OS_ERRNO, &osError);
        if (osError == ECONNREFUSED)
            finish(a, NetFailure::Network, QNetworkReply::ConnectionRefusedError, QStringLiteral("connection refused"));
        else
            finish(a, NetFailure::Network, QNetworkReply::UnknownNetworkError,
                   QStringLiteral("could not connect to %1").arg(a->url.host()));
        return;
    }
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
        finish(a, NetFailure::Network, QNetworkReply::RemoteHostClosedError, QStringLiteral("connection closed"));
        return;
    case CURLE_OPERATION_TIMEDOUT:
        finish(a, NetFailure::Network, QNetworkReply::TimeoutError, QStringLiteral("connection timed out"));
        return;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        finish(a, NetFailure::Network, QNetworkReply::SslHandshakeFailedError, QStringLiteral("ssl handshake failed"));
        return;
    default: {
        QString text = QString::fromUtf8(a->errorBuffer[0] ? a->errorBuffer : curl_easy_strerror(result));
        finish(a, NetFailure::Network, QNetworkReply::UnknownNetworkError, text.toLower());
        return;
    }
    }

    if (a->following) {
        follow(a);
        return;
    }
    // A reply without the blank line that ends its headers never had them
    // handed over.
    if (a->status > 0 && !a->headDone)
        publishHead(a);
    // libcurl ends a body at its announced length and fails one cut short;
    // checked once more here, where the answer is called whole.
    const bool bodyless = a->status == 204 || a->status == 304 || (a->status >= 100 && a->status < 200);
    if (!a->chunked && a->announced >= 0 && !bodyless && a->bodyBytes != a->announced) {
        finish(a, NetFailure::Broken, QNetworkReply::RemoteHostClosedError,
               QStringLiteral("connection closed before the end of the reply"));
        return;
    }
    if (a->status >= 400) {
        finish(a, NetFailure::Http, statusError(a->status),
               QStringLiteral("Error transferring %1 - server replied: %2")
                   .arg(a->url.toString(), QString::fromUtf8(a->reason)));
        return;
    }
    finish(a, NetFailure::None, QNetworkReply::NoError, QString());
}

void Worker::follow(Active* a)
{
    const NetRequest& request = a->transfer->request;
    char* location = nullptr;
    curl_easy_getinfo(a->easy, CURLINFO_REDIRECT_URL, &location);
    const QUrl next = location ? QUrl(QString::fromUtf8(location), QUrl::StrictMode) : QUrl();
    const QString scheme = next.scheme().toLower();
    if (++a->redirects > request.maxRedirects) {
        finish(a, NetFailure::Network, QNetworkReply::TooManyRedirectsError, QStringLiteral("too many redirects"));
        return;
    }
    if (!next.isValid() || next.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || (scheme == QLatin1String("http") && a->url.scheme().toLower() == QLatin1String("https"))
        || (request.allowUrl && !request.allowUrl(next))) {
        finish(a, NetFailure::Refused, QNetworkReply::InsecureRedirectError,
               QStringLiteral("refused: redirected to %1").arg(next.toDisplayString()));
        return;
    }
    // Each hop on a handle of its own: libcurl counts the retries of a
    // connection that a server closed as it was used again (keep-alive
    // ended between two requests) per handle, so a chain of redirects on
    // one handle failed after five such hops, on a server doing nothing
    // wrong.
    curl_multi_remove_handle(m_multi, a->easy);
    curl_easy_cleanup(a->easy);
    curl_slist_free_all(a->headerList);
    a->headerList = nullptr;
    a->errorBuffer[0] = 0;
    a->url = next;
    // As browsers do: a 303 is fetched with GET, and so is a POST sent to
    // a 301 or 302.
    if (!a->get && (a->status == 303 || a->status == 301 || a->status == 302))
        a->get = true;
    a->easy = curl_easy_init();
    if (!a->easy || !configure(*a)) {
        finish(a, NetFailure::Network, QNetworkReply::UnknownNetworkError, QStringLiteral("could not start the request"));
        return;
    }
    a->status = 0;
    a->headers.clear();
    a->announced = -1;
    a->chunked = false;
    a->bodyBytes = 0;
    a->headDone = false;
    a->following = false;
    curl_multi_add_handle(m_multi, a->easy);
}

void Worker::finish(Active* a, NetFailure failure, QNetworkReply::NetworkError error, const QString& why)
{
    // Copies: `why` may be the record's own text, which goes with it.
    const QString text = why;
    const TransferPtr transfer = a->transfer;
    const QString host = a->host;
    if (a->easy) {
        curl_multi_remove_handle(m_multi, a->easy);
        curl_easy_cleanup(a->easy);
    }
    curl_slist_free_all(a->headerList);
    m_active.erase(transfer.get());
    {
        std::lock_guard<std::mutex> lock(transfer->mutex);
        if (!transfer->finished) {
            transfer->finished = true;
            transfer->failure = failure;
            transfer->error = error;
            transfer->errorText = text;
            transfer->notifyLocked();
        }
    }
    // The host's place goes to the next request waiting for it.
    m_running[host] -= 1;
    startWaiting(host);
}

void Worker::startWaiting(const QString& host)
{
    // Found again at every turn: a request that cannot start finishes, and
    // that comes back here.
    while (!m_ending) {
        const auto waiting = m_waiting.find(host);
        if (waiting == m_waiting.end())
            return;
        if (waiting->second.empty()) {
            m_waiting.erase(waiting);
            return;
        }
        if (m_running[host] >= netRequestsPerHost)
            return;
        const TransferPtr next = waiting->second.front();
        waiting->second.pop_front();
        launch(next);
    }
}

void Worker::enforceLimits(NetClock::time_point now)
{
    std::vector<std::pair<Active*, NetFailure>> due;
    for (auto& entry : m_active) {
        Active* a = entry.second.get();
        const NetRequest& request = a->transfer->request;
        if (now - a->sentAt >= milliseconds(request.deadlineMs))
            due.push_back({a, NetFailure::PastDeadline});
        else if (request.idleMs > 0 && !a->paused && now - a->lastByteAt >= milliseconds(request.idleMs))
            due.push_back({a, NetFailure::Stalled});
    }
    for (const auto& [a, failure] : due) {
        const NetRequest& request = a->transfer->request;
        if (failure == NetFailure::PastDeadline)
            finish(a, failure, QNetworkReply::OperationCanceledError,
                   QStringLiteral("no complete reply within %1 seconds").arg(netSecondsText(request.deadlineMs)));
        else
            finish(a, failure, QNetworkReply::OperationCanceledError,
                   QStringLiteral("no data for %1 seconds").arg(netSecondsText(request.idleMs)));
    }
}

int Worker::nextWaitMs(NetClock::time_point now)
{
    long curlMs = -1;
    curl_multi_timeout(m_multi, &curlMs);
    qint64 wait = curlMs < 0 ? 1000 : qMin<qint64>(curlMs, 1000);
    for (auto& entry : m_active) {
        const Active* a = entry.second.get();
        const NetRequest& request = a->transfer->request;
        const auto untilDeadline = a->sentAt + milliseconds(request.deadlineMs) - now;
        wait = qMin<qint64>(wait, std::chrono::duration_cast<milliseconds>(untilDeadline).count() + 1);
        if (request.idleMs > 0 && !a->paused) {
            const auto untilIdle = a->lastByteAt + milliseconds(request.idleMs) - now;
            wait = qMin<qint64>(wait, std::chrono::duration_cast<milliseconds>(untilIdle).count() + 1);
        }
    }
    return int(qMax<qint64>(wait, 0));
}

// The worker, made with the first request and ended with the application
// (or, without one, with the program).
std::mutex workerMutex;
Worker* theWorker = nullptr;
bool workerEnded = false;

void endWorker()
{
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        worker = theWorker;
        theWorker = nullptr;
        workerEnded = true;
    }
    delete worker;
}

struct EndAtExit
{
    ~EndAtExit() { endWorker(); }
} endAtExit;

} // namespace

namespace networker {

bool start(const std::shared_ptr<NetReply::Transfer>& transfer)
{
    std::lock_guard<std::mutex> lock(workerMutex);
    if (workerEnded)
        return false;
    if (!theWorker) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        theWorker = new Worker;
        if (QCoreApplication::instance())
            qAddPostRoutine(endWorker);
    }
    theWorker->start(transfer);
    return true;
}

void wake(const std::shared_ptr<NetReply::Transfer>& transfer)
{
    std::lock_guard<std::mutex> lock(workerMutex);
    if (theWorker)
        theWorker->wake(transfer);
}

} // namespace networker
