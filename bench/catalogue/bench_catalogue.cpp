// Catalogue figures: release-page parsing on hostile pages, a whole refresh
// of 500 pages over loopback with the longest stall of the event loop, and
// a long file's length read from its header against a whole decode.
#include "AudioDecoder.h"
#include "CataloguePages.h"
#include "CatalogueRequest.h"
#include "CatalogueStore.h"
#include "CatalogueTracks.h"
#include "LibraryScanner.h"
#include "LoopbackHttpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

const QString pageUrl = QStringLiteral("https://site.test/audio/r1");

double parseMs(const QByteArray& page, int* tracks)
{
    QElapsedTimer timer;
    timer.start();
    const CatalogueRelease release = parseCatalogueReleasePage(page, pageUrl, QStringLiteral("x"));
    *tracks = int(release.tracks.size());
    return timer.nsecsElapsed() / 1e6;
}

QByteArray repeated(const QByteArray& unit, int bytes)
{
    QByteArray page;
    page.reserve(bytes + unit.size());
    while (page.size() < bytes)
        page += unit;
    return page;
}

void hostilePages()
{
    const int size = 1 << 20;
    struct Case { const char* name; QByteArray page; };
    QByteArray entriesAndLinks;
    for (int i = 0; entriesAndLinks.size() < size; ++i) {
        entriesAndLinks += "<p>#" + QByteArray::number(i % 99 + 1) + " title " + QByteArray::number(i) + ".mp3</p>";
        if (i % 3 == 0)
            entriesAndLinks += "<a href='t" + QByteArray::number(i) + ".flac'>x</a>";
    }
    const Case cases[] = {
        {"repeated \"#1 \"", repeated("#1 ", size)},
        {"numbered lines and links", entriesAndLinks},
        {"unclosed anchors", repeated("<a href=\"/users/x\">u ", size)},
        {"unclosed images", repeated("<img src=\"/uploads/audio/r1/", size)},
        {"tag openers", repeated("<", size)},
        {"suffix soup", repeated(".mp3#1 a", size)},
    };
    std::printf("release page parse, 1 MiB hostile pages:\n");
    for (const Case& c : cases) {
        int tracks = 0;
        const double ms = parseMs(c.page, &tracks);
        std::printf("  %-28s %8.1f ms  (%d tracks)\n", c.name, ms, tracks);
    }
}

QByteArray releasePage(int release)
{
    QByteArray page = "<html><h1>release " + QByteArray::number(release) + "</h1><a href='/users/u" +
        QByteArray::number(release % 17) + "'>artist " + QByteArray::number(release % 17) + "</a>"
        "<img src='/uploads/audio/r" + QByteArray::number(release) + "/cover.jpg'>";
    for (int t = 1; t <= 12; ++t) {
        const QByteArray name = (t < 10 ? "0" : "") + QByteArray::number(t) + " song " + QByteArray::number(t);
        page += "<p>#" + QByteArray::number(t) + " song " + QByteArray::number(t) + ".mp3</p>"
            "<audio src='/uploads/audio/r" + QByteArray::number(release) + "/" + name + ".mp3'></audio>"
            "<a href='/uploads/audio/r" + QByteArray::number(release) + "/" + name + ".flac'>flac</a>";
    }
    page += QByteArray(4000, ' ') + "</html>";
    return page;
}

void wholeRefresh()
{
    {
        const QByteArray page = releasePage(7);
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 200; ++i)
            parseOrvaneReleasePage(page, QStringLiteral("https://site.test/audio/r7"), QStringLiteral("x"), 7);
        std::printf("one release page of 12 tracks (%lld bytes): %.3f ms to parse\n",
                    static_cast<long long>(page.size()), timer.nsecsElapsed() / 1e6 / 200);
    }
    LoopbackHttpServer server;
    setCatalogueOriginsOverride(server.baseUrl(), server.baseUrl());
    const int releases = 500;
    QByteArray listing = "<html>";
    for (int r = 1; r <= releases; ++r) {
        listing += "<a href='/audio/r" + QByteArray::number(r) + "'>release " + QByteArray::number(r) + "</a>\n";
        server.setBody("/audio/r" + QString::number(r), releasePage(r), "text/html");
    }
    server.setBody("/audio", listing + "</html>", "text/html");

    QNetworkAccessManager network;
    LibraryScanner scanner;
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longestStall = qMax(longestStall, now - lastTick);
        lastTick = now;
    });
    int published = -1;
    QEventLoop loop;
    clock.start();
    ticker.start();
    QNetworkReply* reply = sendCatalogueRequest(network, server.url("/audio"), "bench", CatalogueResource::Page);
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        const QList<CatalogueReleaseLink> links = parseCatalogueListing(QString::fromUtf8(readCatalogueAnswer(reply)));
        reply->deleteLater();
        auto remaining = std::make_shared<int>(int(links.size()));
        auto accumulator = std::make_shared<QList<Track>>();
        for (int i = 0; i < links.size(); ++i) {
            QNetworkReply* page = sendCatalogueRequest(network, links.at(i).url, "bench", CatalogueResource::Page);
            QObject::connect(page, &QNetworkReply::finished, [&, page, i, links, remaining, accumulator] {
                const QByteArray body = readCatalogueAnswer(page);
                page->deleteLater();
                if (!body.isEmpty())
                    accumulator->append(parseOrvaneReleasePage(body, links.at(i).url, links.at(i).label, i + 1));
                if (--*remaining == 0) {
                    QElapsedTimer publish;
                    publish.start();
                    const QList<Track> merged = mergeOrvaneTracks(*accumulator);
                    const double mergeMs = publish.nsecsElapsed() / 1e6;
                    scanner.setRemoteTracks(merged);
                    std::printf("publish: merge %.1f ms, library rebuild %.1f ms\n", mergeMs,
                                publish.nsecsElapsed() / 1e6 - mergeMs);
                    published = int(scanner.tracks().size());
                    loop.quit();
                }
            });
        }
    });
    loop.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    std::printf("refresh of %d pages x 12 tracks on loopback: %.2f s to publish %d tracks, "
                "longest event-loop stall %.1f ms\n",
                releases, seconds, published, longestStall / 1e6);
    setCatalogueOriginsOverride(QString(), QString());
}

long peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

void longFileLength()
{
    QTemporaryDir dir;
    const QString flac = dir.filePath(QStringLiteral("hour.flac"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3600",
                                            "-ac", "2", flac});
    if (!ffmpeg.waitForFinished(600000) || ffmpeg.exitCode() != 0) {
        std::printf("60-minute flac: ffmpeg could not make the file\n");
        return;
    }
    const long before = peakRssKb();
    QElapsedTimer timer;
    timer.start();
    const qint64 headerMs = measureAudioDurationMs(flac);
    const double headerTime = timer.nsecsElapsed() / 1e6;
    const long afterHeader = peakRssKb();
    timer.restart();
    const DecodedAudio decoded = decodeAudioFile(flac, 48000, 2);
    const double decodeTime = timer.nsecsElapsed() / 1e6;
    const long afterDecode = peakRssKb();
    const qint64 decodedMs = decoded.channels > 0 && decoded.sampleRate > 0
        ? qint64(decoded.samples.size() / decoded.channels) * 1000 / decoded.sampleRate
        : 0;
    std::printf("60-minute flac length: header %lld ms in %.1f ms (+%ld KiB peak); "
                "whole decode %lld ms in %.0f ms (+%ld KiB peak)\n",
                static_cast<long long>(headerMs), headerTime, afterHeader - before,
                static_cast<long long>(decodedMs), decodeTime, afterDecode - afterHeader);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    hostilePages();
    wholeRefresh();
    // Any argument skips the hour-long file, which takes a while to make.
    if (argc < 2)
        longFileLength();
    return 0;
}
