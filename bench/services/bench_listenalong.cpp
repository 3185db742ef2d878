// Load on the listen-along host: the host runs in a process of its own on a
// generated five-minute track; 100 clients fetch its status and then its
// stream (whole or a random range) for 30 s while another client sends
// refused requests. Prints requests, throughput, status latency, the host's
// memory and descriptors, and every failed, short or unexpected reply.

#include "AudioFixtures.h"
#include "ListenAlongHostMode.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kClients = 100;
// Set by main before any thread starts and not changed afterwards. The floor of 6 s there keeps
// the memory sample taken at 5 s ahead of the one taken 100 ms before the end.
int g_seconds = 30;

// One instance is shared by all the client threads. The atomics are updated without a lock, while
// the mutex guards statusMs and samples; main reads those two only after joining the threads.
struct Counters
{
    std::atomic<qint64> requests{0};
    std::atomic<qint64> bytes{0};
    std::atomic<qint64> transfers{0};
    std::atomic<qint64> failed{0};
    std::atomic<qint64> refused{0};
    std::atomic<qint64> unexpected{0};
    std::mutex mutex;
    std::vector<double> statusMs;
    QStringList samples; // the first few failures, to print
    // The counter passed in is one of the atomics above, so it goes up outside the lock. Only the
    // first ten descriptions are kept, which bounds the list however many requests fail.
    void fail(std::atomic<qint64>& counter, const QString& what)
    {
        ++counter;
        std::lock_guard<std::mutex> lock(mutex);
        if (samples.size() < 10)
            samples.append(what);
    }
};

// Connects to the host from a source address of the loopback network
// (127.0.0.0/8 is all loopback): each client has an address of its own, as
// listeners on a network would, so the host's cap on connections from one
// address is not what the run measures. 0 is the machine's usual 127.0.0.1.
int connectTo(quint16 port, int source = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (source > 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Port 0 lets the system pick a free source port, so one address can open connection after
        // connection.
        local.sin_port = 0;
        // 127.0.1.0 upwards: clear of 127.0.0.1 and of the host's own address.
        local.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | quint32(source));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // A receive that waits 20 s returns an error, which readReply reports as false, so a stalled
    // host cannot hang a client thread for good. It is set after connecting and does not limit the
    // connect itself.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

bool sendAll(int fd, const QByteArray& bytes)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the data, so the loop goes on from the bytes already taken.
        // MSG_NOSIGNAL turns a connection closed by the host into an error return; the default
        // SIGPIPE would end the whole benchmark.
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Reads a whole reply; the body goes to `sink` in pieces (so a 50 MB body is
// checked as it arrives instead of held). False on a read error or time-out.
template <typename Sink>
bool readReply(int fd, QByteArray& head, Sink sink)
{
    char buffer[1 << 16];
    bool inBody = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // The reply ends when the host closes the connection, not at Content-Length. A connection
        // left open would therefore run into the receive time-out and count as a failure. A close
        // before the blank line that ends the headers is a failure too.
        if (n == 0)
            return inBody || head.contains("\r\n\r\n");
        if (n < 0)
            return false;
        if (inBody) {
            sink(buffer, n);
            continue;
        }
        head.append(buffer, int(n));
        // The search covers everything gathered so far, because the blank line can be split
        // between two receives. What follows it in the same piece already belongs to the body: if
        // "\r\n\r\nabc" arrives, head keeps the blank line and the sink gets "abc".
        const int end = head.indexOf("\r\n\r\n");
        if (end >= 0) {
            inBody = true;
            const QByteArray rest = head.mid(end + 4);
            head.truncate(end + 4);
            if (!rest.isEmpty())
                sink(rest.constData(), rest.size());
        }
    }
}

// The name must be given in lower case, since only the header's side is lowered. Splitting at the
// line feed leaves a carriage return that the trim removes. A missing header gives an empty value,
// which toLongLong reads as 0.
QByteArray headerValue(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// One exchange of a small reply, whole.
bool exchange(quint16 port, const QByteArray& request, QByteArray& head, QByteArray& body, int source = 0)
{
    // Every exchange opens a connection of its own. The reply is appended to head and body, which
    // are not cleared first, so a caller that checks them must pass empty ones.
    const int fd = connectTo(port, source);
    if (fd < 0)
        return false;
    const bool ok = sendAll(fd, request) && readReply(fd, head, [&](const char* data, qint64 n) { body.append(data, int(n)); });
    ::close(fd);
    return ok;
}

// One listener. The end time is tested only at the top of a pass, so an exchange under way is
// finished and the thread can outlast it a little. The file is the shared reference copy and is
// only read here.
void client(quint16 port, const QByteArray& token, const QByteArray& file, std::chrono::steady_clock::time_point end,
            quint32 seed, int source, Counters& counters)
{
    // Seeding with the client's number gives each client its own sequence of whole and partial
    // fetches, the same in every run.
    QRandomGenerator random(seed);
    while (std::chrono::steady_clock::now() < end) {
        QByteArray head;
        QByteArray body;
        QElapsedTimer clock;
        clock.start();
        const bool ok = exchange(port, "GET /" + token + "/status HTTP/1.1\r\nHost: x\r\n\r\n", head, body, source);
        // The latency covers connecting, sending and reading until the host closes, not just the
        // wait for the first byte.
        const double ms = clock.nsecsElapsed() / 1e6;
        ++counters.requests;
        // The status line is compared letter for letter, lower-case "ok" included. A failed status
        // skips the audio fetch, adds no latency and starts the next pass at once.
        if (!ok || !head.startsWith("HTTP/1.1 200 ok\r\n")) {
            counters.fail(counters.failed, QStringLiteral("status: ") + QString::fromLatin1(head.left(40)));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(counters.mutex);
            counters.statusMs.push_back(ms);
        }
        const QUrl stream(QJsonDocument::fromJson(body).object().value(QStringLiteral("stream")).toString());
        // The status reply names the stream by its full address; the request line needs only the
        // path and query.
        const QByteArray target = stream.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);

        const qint64 size = file.size();
        qint64 first = 0;
        qint64 last = size - 1;
        QByteArray range;
        if (random.bounded(2)) {
            first = random.bounded(size);
            // Both ends of a byte range are inclusive. With first = 100 and a draw of 49 the
            // header asks for 100-149, which is 50 bytes. As first is at most size - 1, the range
            // holds at least one byte, and near the end of the file it is cut short.
            last = qMin<qint64>(size - 1, first + random.bounded(qint64(8) << 20));
            range = "Range: bytes=" + QByteArray::number(first) + '-' + QByteArray::number(last) + "\r\n";
        }
        const int fd = connectTo(port, source);
        if (fd < 0) {
            counters.fail(counters.failed, QStringLiteral("connect"));
            continue;
        }
        // Position is an offset in the file, not in the reply, so it starts at the range's first
        // byte and indexes the reference copy directly.
        qint64 position = first;
        bool same = true;
        QByteArray audioHead;
        const bool read = sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + range + "\r\n")
            && readReply(fd, audioHead, [&](const char* data, qint64 n) {
                   // The length test comes first, so surplus bytes are never compared past the
                   // requested range or the end of the file. Position still advances, and the
                   // surplus shows in the count checked below.
                   if (position + n > last + 1 || std::memcmp(file.constData() + position, data, size_t(n)) != 0)
                       same = false;
                   position += n;
               });
        ::close(fd);
        // The request counts whether it succeeded or not, and the bytes include those of broken
        // transfers. A failed connect has already left the pass, so it adds to the failures but
        // not to the requests.
        ++counters.requests;
        const qint64 length = last - first + 1;
        counters.bytes += position - first;
        const QByteArray expected = range.isEmpty() ? "HTTP/1.1 200 ok\r\n" : "HTTP/1.1 206 partial content\r\n";
        // A transfer counts as complete only if the exchange ended cleanly, the status fits the
        // kind of request, the announced and received lengths both equal the length asked for, and
        // every byte matched.
        if (!read || !audioHead.startsWith(expected) || headerValue(audioHead, "content-length").toLongLong() != length
            || position - first != length || !same) {
            counters.fail(counters.failed, QStringLiteral("audio %1-%2: got %3 bytes, %4")
                                               .arg(first)
                                               .arg(last)
                                               .arg(position - first)
                                               .arg(QString::fromLatin1(audioHead.left(30))));
            continue;
        }
        ++counters.transfers;
    }
}

// A request the host must refuse, with the exact status line and body expected back.
struct Hostile
{
    QByteArray request;
    QByteArray statusLine;
    QByteArray body;
};

void hostileClient(quint16 port, const QByteArray& token, std::chrono::steady_clock::time_point end, int source,
                   Counters& counters)
{
    // The first three lack the token, carry a wrong one, or climb out of the path, and all expect
    // the same 404, so the answer does not tell them apart. The last two exceed 64 KiB in
    // different ways: 70,000 bytes without a line end, and one huge header in an otherwise valid
    // request.
    const QList<Hostile> cases = {
        {"GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 404 not found\r\n", "not found"},
        {"GET /00000000000000000000000000000000/status HTTP/1.1\r\n\r\n", "HTTP/1.1 404 not found\r\n", "not found"},
        {"GET /" + token + "/../../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 not found\r\n", "not found"},
        {"POST /" + token + "/status HTTP/1.1\r\n\r\n", "HTTP/1.1 405 method not allowed\r\n", "get only"},
        {"garbage\r\n\r\n", "HTTP/1.1 405 method not allowed\r\n", "get only"},
        {QByteArray(70000, 'A'), "HTTP/1.1 431 request header fields too large\r\n", "request too large"},
        {"GET /" + token + "/status HTTP/1.1\r\nX: " + QByteArray(66000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 request header fields too large\r\n", "request too large"},
    };
    int i = 0;
    while (std::chrono::steady_clock::now() < end) {
        // The cases repeat in order. As i is already advanced when a failure is described,
        // "refusal 1" is the first case and "refusal 8" is the first again.
        const Hostile& hostile = cases.at(i++ % cases.size());
        QByteArray head;
        QByteArray body;
        const bool ok = exchange(port, hostile.request, head, body, source);
        ++counters.requests;
        ++counters.refused;
        // Exactly one status line may stand in the head. A second reply sent after the first would
        // land in the body and fail the comparison there.
        if (!ok || !head.startsWith(hostile.statusLine) || body != hostile.body || head.count("HTTP/1.1") != 1)
            counters.fail(counters.unexpected, QStringLiteral("refusal %1: %2").arg(i).arg(QString::fromLatin1(head.left(40))));
    }
}

qint64 rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int descriptors(qint64 pid)
{
    // Each entry of this folder is one open descriptor. Once the process is gone the folder is
    // too, and the count is 0.
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

} // namespace

int main(int argc, char** argv)
{
    // This program is also its own host: main starts it again with the host flag further down. The
    // test comes first so that the host process runs none of the client side.
    if (isListenAlongHostMode(argc, argv))
        return runListenAlongHost(argc, argv);
    QCoreApplication app(argc, argv);
    // An optional first argument runs the clients longer (memory trends).
    if (argc > 1)
        g_seconds = qMax(6, atoi(argv[1]));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("five-minutes.wav"));
    if (!AudioFixtures::writeWav(path, AudioFixtures::sine(qint64(44100) * 300, 2, 44100), 2, 44100)) {
        std::printf("could not write the test track\n");
        return 1;
    }
    QFile trackFile(path);
    trackFile.open(QIODevice::ReadOnly);
    // The whole track stays in memory as the reference that all clients compare their audio with.
    const QByteArray file = trackFile.readAll();

    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // SDL's dummy driver needs no sound device, so the host can run on a machine without one.
    environment.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    host.setProcessEnvironment(environment);
    // The host's errors go straight to the terminal, while its standard output stays readable here
    // for the invite line.
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(listenAlongHostFlag()), path});
    if (!host.waitForStarted() || !host.waitForReadyRead(20000)) {
        std::printf("host did not start\n");
        return 1;
    }
    // Seven characters stand before the address on the host's first line. The port and the token,
    // which is the path without its leading slash, both come from that address.
    const QUrl invite(QString::fromLatin1(host.readLine().trimmed().mid(7)));
    const quint16 port = quint16(invite.port());
    const QByteArray token = invite.path().mid(1).toLatin1();
    const qint64 pid = host.processId();
    // One small transfer first: the host keeps the system's MIME database
    // open from its first audio reply on, which is not a connection's.
    {
        QByteArray head;
        QByteArray body;
        exchange(port, "GET /" + token + "/status HTTP/1.1\r\n\r\n", head, body);
        const QUrl stream(QJsonDocument::fromJson(body).object().value(QStringLiteral("stream")).toString());
        exchange(port, "GET " + stream.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                     + " HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n", head, body);
    }
    // Settled once the count holds still for 200 ms.
    int descriptorsAtStart = descriptors(pid);
    // Any change sets the run of equal readings back to 0; ten in a row, 20 ms apart, end the
    // wait. After 200 rounds, about 4 s, the last count is taken as it is.
    for (int still = 0, round = 0; still < 10 && round < 200; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = descriptors(pid);
        still = now == descriptorsAtStart ? still + 1 : 0;
        descriptorsAtStart = now;
    }

    Counters counters;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(g_seconds);
    std::vector<std::thread> threads;
    // Clients take sources 1 to 100 and the refused client 101, so no two share an address.
    // Threads copy their arguments, hence the wrappers that pass the track and the counters by
    // reference. Both must outlive the threads, which the joins below ensure.
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back(client, port, token, std::cref(file), end, quint32(i + 1), i + 1, std::ref(counters));
    threads.emplace_back(hostileClient, port, token, end, kClients + 1, std::ref(counters));

    std::this_thread::sleep_until(start + std::chrono::seconds(5));
    const qint64 rssAt5 = rssKiB(pid);
    // Sampled 100 ms before the end, while the clients still load the host. The name says 30, but
    // the moment follows g_seconds.
    std::this_thread::sleep_until(end - std::chrono::milliseconds(100));
    const qint64 rssAt30 = rssKiB(pid);
    for (std::thread& thread : threads)
        thread.join();
    // Taken after the joins, so the throughput is divided by the time the last transfers really
    // needed, not by the planned length.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    QElapsedTimer settle;
    settle.start();
    int descriptorsAfter = descriptors(pid);
    // The host may notice closed connections a little after the clients are done, so the count
    // gets up to 5 s to fall back to the start value. The goal below is stricter, at 2 s.
    while (descriptorsAfter > descriptorsAtStart && settle.elapsed() < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        descriptorsAfter = descriptors(pid);
    }
    const qint64 settleMs = settle.elapsed();
    const QStringList openAfter = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    QStringList openNames;
    for (const QString& fd : openAfter)
        openNames.append(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/").arg(pid) + fd));

    // Everything read from /proc is gathered by now, as those entries vanish when the host exits.
    host.closeWriteChannel();
    host.waitForFinished(10000);

    std::vector<double> latencies = counters.statusMs;
    std::sort(latencies.begin(), latencies.end());
    // The index is the share times the count, cut to a whole number: of 2000 latencies p99 reads
    // index 1980. The clamp keeps a share of 1 inside the list, and an empty list gives 0.
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
    };
    std::printf("clients %d for %.1f s on a %.1f MB track\n", kClients, seconds, file.size() / 1e6);
    std::printf("requests %lld (%lld transfers complete, %lld refused as expected)\n",
                static_cast<long long>(counters.requests.load()), static_cast<long long>(counters.transfers.load()),
                static_cast<long long>(counters.refused.load() - counters.unexpected.load()));
    std::printf("audio %.1f MB/s\n", counters.bytes.load() / 1e6 / seconds);
    std::printf("status latency p50 %.2f ms, p99 %.2f ms (%zu replies)\n", percentile(0.5), percentile(0.99),
                latencies.size());
    std::printf("failed or short transfers %lld, unexpected refusals %lld\n",
                static_cast<long long>(counters.failed.load()), static_cast<long long>(counters.unexpected.load()));
    for (const QString& sample : counters.samples)
        std::printf("  %s\n", qPrintable(sample));
    std::printf("host rss %.1f MB at 5 s, %.1f MB at the end (growth %.1f MB)\n", rssAt5 / 1024.0, rssAt30 / 1024.0,
                (rssAt30 - rssAt5) / 1024.0);
    std::printf("host descriptors %d at start, %d after the clients closed (%lld ms later)\n", descriptorsAtStart,
                descriptorsAfter, static_cast<long long>(settleMs));
    if (descriptorsAfter > descriptorsAtStart)
        std::printf("  open: %s\n", qPrintable(openNames.join(QStringLiteral(", "))));
    // Memory is in KiB, so the allowed growth is 8 MiB. This verdict is only printed and does not
    // set the exit status.
    const bool good = counters.failed == 0 && counters.unexpected == 0 && rssAt30 - rssAt5 <= 8 * 1024
        && descriptorsAfter <= descriptorsAtStart && settleMs <= 2000;
    std::printf("%s\n", good ? "goals met" : "goals missed");
    // The run worked when the host served its listeners; the goals are
    // figures above, not the run's success.
    return counters.transfers > 0 && !latencies.empty() ? 0 : 1;
}
