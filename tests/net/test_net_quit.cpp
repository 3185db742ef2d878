// The application ends while transfers run: six held open by their host,
// more waiting for a place. The network's worker stops with the
// application at once, well inside the 2 s that quitting may take, and the
// host sees every connection closed.
#include "NetClient.h"
#include "RawHttpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    RawHttpServer server;
    server.setReply({}, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, ' ', {}, true});
    std::vector<NetReply*> replies;
    QElapsedTimer clock;
    {
        QCoreApplication app(argc, argv);
        for (int i = 0; i < 10; ++i) {
            NetRequest request;
            request.url = QUrl(server.url(QStringLiteral("/%1").arg(i)));
            request.deadlineMs = 10 * 60 * 1000;
            replies.push_back(sendNetRequest(request, nullptr));
        }
        if (!QTest::qWaitFor([&] { return server.requests() == netRequestsPerHost; }, 60000)) {
            std::printf("FAIL: the requests did not go out\n");
            return 1;
        }
        clock.start();
    }
    const qint64 endedMs = clock.elapsed();
    // Replies outliving the application are let go of without a worker.
    for (NetReply* reply : replies)
        delete reply;
    const bool closed = server.waitForEnds(netRequestsPerHost, 30000);
    std::printf("application ended in %lld ms with %d transfers running; %d connections closed by the client\n",
                static_cast<long long>(endedMs), netRequestsPerHost, server.hangUps());
    if (endedMs >= 2000 || !closed || server.hangUps() != netRequestsPerHost || server.requests() != netRequestsPerHost) {
        std::printf("FAIL\n");
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}
