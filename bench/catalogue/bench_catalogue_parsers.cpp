// Catalogue page parsers on hostile pages: one opening repeated to 1, 4 and
// 16 MiB with a single close at the end (or none). Per shape: the time to
// parse the page both as a listing and as a release page, the ratio of the
// 16 MiB time to the 1 MiB time (about 16 when linear; taken from the
// processor time, which a loaded machine disturbs far less than the wall
// clock), and the longest time
// the calling (GUI) thread's event loop was held while the page was parsed
// and its tracks handed over.
//
//   bench_catalogue_parsers [--sizes 1,4,16] [--limit-seconds 120] [--only <shape text>]
//
// A shape stops at the first size whose parse took longer than the limit.
#include "CataloguePages.h"
#include "CatalogueTracks.h"

#if __has_include("CatalogueParseTask.h")
#include "CatalogueParseTask.h"
#define PARSE_OFF_THREAD 1
#else
#define PARSE_OFF_THREAD 0
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <ctime>

#include <sys/resource.h>
#include <functional>

namespace {

const QString pageUrl = QStringLiteral("https://site.test/audio/r1");

struct Shape
{
    const char* name;
    QByteArray unit;
    QByteArray tail;
};

QByteArray pageOf(const Shape& shape, qint64 bytes)
{
    QByteArray page;
    page.reserve(bytes + shape.tail.size());
    while (page.size() + shape.unit.size() <= bytes)
        page += shape.unit;
    return page + shape.tail;
}

// The calling thread's processor time in ms: on a loaded machine it varies
// far less than the wall clock.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The calling thread's processor time in user mode alone, in ms: the rest is
// the kernel's, mostly page faults of fresh large allocations.
double threadUserMs()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3;
}

// Both parses of one page, as the window runs them.
int parseBoth(const QByteArray& page)
{
    const QList<CatalogueReleaseLink> links = parseCatalogueListing(QString::fromUtf8(page));
    const QList<Track> tracks = parseOrvaneReleasePage(page, pageUrl, QStringLiteral("x"), 1);
    return int(links.size() + tracks.size());
}

// Parses the page the way the window does while a 1 ms timer ticks on this
// thread; returns the longest gap between ticks (or between the start and
// the first tick, and the last tick and the result) in ms.
double longestSlice(const QByteArray& page)
{
    QEventLoop loop;
    QElapsedTimer sinceTick;
    double longest = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = qMax(longest, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    ticker.start();
    sinceTick.start();
#if PARSE_OFF_THREAD
    QTimer::singleShot(0, [&] {
        runCatalogueParse(
            &loop, [page] { return parseBoth(page); },
            [&](int) {
                longest = qMax(longest, sinceTick.nsecsElapsed() / 1e6);
                loop.quit();
            });
    });
#else
    QTimer::singleShot(0, [&] {
        parseBoth(page);
        longest = qMax(longest, sinceTick.nsecsElapsed() / 1e6);
        loop.quit();
    });
#endif
    loop.exec();
    return longest;
}

// The longest gap between ticks of the same timer over `ms` with nothing
// else to do: what the machine's own load costs the event loop.
double idleSlice(int ms)
{
    QEventLoop loop;
    QElapsedTimer sinceTick;
    double longest = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = qMax(longest, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    ticker.start();
    sinceTick.start();
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return longest;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<double> sizes{1, 4, 16};
    double limitSeconds = 120;
    QString only;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--sizes")) {
            sizes.clear();
            for (const QString& size : args.at(i + 1).split(QLatin1Char(',')))
                sizes.append(size.toDouble());
        } else if (args.at(i) == QLatin1String("--only")) {
            only = args.at(i + 1);
        } else if (args.at(i) == QLatin1String("--limit-seconds")) {
            limitSeconds = args.at(i + 1).toDouble();
        }
    }

    const Shape shapes[] = {
        {"user links", "<a href=\"/users/", "</a>"},
        {"listing links", "<a href=\"/audio/", "</a>"},
        {"headings", "<h1", "</h1>"},
        {"images", "<img src=", ">"},
        {"audio links", "src='a.mp3?", ""},
        {"numbered lines", "#1 a", ".mp3"},
        {"open tags in a link text", "<", "</a>"},
        {"line breaks", "<br ", ""},
        {"listing of 16-byte links", "<a href=\"/audio/", "x\">r</a>"},
    };
    std::printf("catalogue page parsers (%s): parse ms per size, ratio largest/smallest, longest GUI-thread "
                "slice at the largest size\n",
                PARSE_OFF_THREAD ? "parsed on a worker thread" : "parsed on the GUI thread");
    for (const Shape& shape : shapes) {
        if (!only.isEmpty() && !QString::fromLatin1(shape.name).contains(only))
            continue;
        std::printf("  %-26s", shape.name);
        QList<double> times;
        double slice = -1;
        for (const double mib : sizes) {
            const QByteArray page = pageOf(shape, qint64(mib * (1 << 20)));
            QElapsedTimer timer;
            timer.start();
            const double cpuStart = threadCpuMs();
            const double userStart = threadUserMs();
            parseBoth(page);
            const double cpu = threadCpuMs() - cpuStart;
            const double user = threadUserMs() - userStart;
            const double ms = timer.nsecsElapsed() / 1e6;
            times.append(cpu);
            std::printf(" %4g MiB %7.0f ms (cpu %6.0f, user %6.0f)", mib, ms, cpu, user);
            std::fflush(stdout);
            if (ms > limitSeconds * 1000) {
                std::printf("  (stopped: over %g s)", limitSeconds);
                break;
            }
            if (mib == sizes.last())
                slice = longestSlice(page);
        }
        if (times.size() == sizes.size() && times.first() > 0)
            std::printf("  ratio %.1f  slice %.1f ms", times.last() / times.first(), slice);
        std::printf("\n");
    }
    std::printf("  idle event loop, 5 s: longest gap between 1 ms ticks %.1f ms\n", idleSlice(5000));
    return 0;
}
