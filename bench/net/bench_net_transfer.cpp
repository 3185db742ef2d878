// What a transfer costs through the doors of the catalogue and the release
// host, over loopback: a 256 MiB audio file streamed to disk and a 16 MiB
// page read whole (time, rate, peak memory), and the hostile shapes: a
// chunk header announcing 2^63 bytes against a 4 MiB and a 16 MiB door
// (bytes the server could send, peak memory, time) and a page answering a
// negative chunk size (time to fail, processor time spent meanwhile).
#include "AppSettings.h"
#include "CatalogueDownload.h"
#include "CataloguePages.h"
#include "CatalogueRequest.h"
#include "CatalogueStore.h"
#include "RawHttpServer.h"
#include "ReleaseHost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr qint64 kMiB = qint64(1) << 20;

// Resets the peak of the resident set to what is resident now.
void resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

qint64 statusKiB(const char* field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Row
{
    QElapsedTimer clock;
    qint64 rssBefore = 0;
    double cpuBefore = 0;
    Row()
    {
        resetPeak();
        rssBefore = statusKiB("VmRSS:");
        cpuBefore = cpuSeconds();
        clock.start();
    }
    void print(const char* name, const QString& extra) const
    {
        const qint64 peak = statusKiB("VmHWM:");
        std::printf("%-52s %8lld ms  cpu %6.2f s  peak rss +%6.1f MB  %s\n", name,
                    static_cast<long long>(clock.elapsed()), cpuSeconds() - cpuBefore,
                    (peak - rssBefore) / 1024.0, qPrintable(extra));
        std::fflush(stdout);
    }
};

QByteArray lengthHead(qint64 length)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

template <typename Done>
void waitUntil(Done done, int ms)
{
    if (!QTest::qWaitFor(done, ms))
        std::printf("(gave up waiting after %d ms)\n", ms);
}

const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    QNetworkAccessManager network;

    {
        // A large track downloaded to disk.
        const qint64 size = 256 * kMiB;
        RawHttpServer server;
        server.setSendBuffer(0);
        server.setReply({}, {lengthHead(size), size, 'a', {}, false});
        setCatalogueOriginsOverride(server.url(), server.url());
        const QString url = server.url("/r1/big.mp3");
        const QString target = folder.filePath("big.mp3");
        QObject context;
        bool done = false;
        bool ok = false;
        Row row;
        startCatalogueDownload(network, url, target, "bench", &context, [&](bool result) {
            ok = result;
            done = true;
        });
        waitUntil([&] { return done; }, 600000);
        row.print("audio door: 256 MiB streamed to disk",
                  QStringLiteral("%1, %2 MB/s").arg(ok ? "whole" : "FAILED").arg(size / 1e6 / (row.clock.elapsed() / 1000.0), 0, 'f', 1));
    }
    {
        // A large page read whole.
        const qint64 size = 16 * kMiB;
        RawHttpServer server;
        server.setSendBuffer(0);
        server.setReply({}, {lengthHead(size), size, 'a', {}, false});
        setCatalogueOriginsOverride(server.url(), server.url());
        Row row;
        QNetworkReply* reply = sendCatalogueRequest(network, server.url("/audio"), "bench", CatalogueResource::Page);
        waitUntil([&] { return reply->isFinished(); }, 600000);
        const qint64 got = readCatalogueAnswer(reply).size();
        delete reply;
        row.print("page door: 16 MiB page read whole", QStringLiteral("%1 bytes").arg(got));
    }
    for (const bool page : {false, true}) {
        // A chunk header announcing 2^63 bytes, then as much as the client takes.
        RawHttpServer server;
        server.setReply({}, {chunkedHead + "7fffffffffffffff\r\n", 600 * kMiB, ' ', {}, true});
        setCatalogueOriginsOverride(server.url(), server.url());
        setReleaseHostAddresses(server.url("/"), QString());
        Row row;
        QPointer<QNetworkReply> reply = page
            ? sendCatalogueRequest(network, server.url("/audio"), "bench", CatalogueResource::Page)
            : requestLatestRelease(network, "bench");
        waitUntil([&] { return !reply || reply->isFinished(); }, 600000);
        const QString error = reply ? reply->errorString() : QString();
        delete reply;
        row.print(page ? "huge chunk header: catalogue page (16 MiB cap)"
                       : "huge chunk header: latest release (4 MiB cap)",
                  QStringLiteral("%1 MiB sent; %2").arg(server.bytesTaken() / double(kMiB), 0, 'f', 1).arg(error));
    }
    {
        // A page answering a negative chunk size, its connection held open,
        // with a deadline of 5 s.
        RawHttpServer server;
        server.setReply({}, {chunkedHead + "-10\r\n", 100, 'x', {}, true});
        setCatalogueOriginsOverride(server.url(), server.url());
        CatalogueRequestLimits limits;
        limits.deadlineMs = 5000;
        setCatalogueRequestLimits(limits);
        Row row;
        QNetworkReply* reply = sendCatalogueRequest(network, server.url("/audio"), "bench", CatalogueResource::Page);
        waitUntil([&] { return reply->isFinished(); }, 600000);
        const QString error = reply->errorString();
        delete reply;
        row.print("negative chunk size: catalogue page (5 s deadline)", error);
    }
    setCatalogueOriginsOverride(QString(), QString());
    return 0;
}
