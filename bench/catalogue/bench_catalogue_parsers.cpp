// Catalogue page parsers on hostile pages: one opening repeated to 1, 4 and
// 16 MiB with a single close at the end (or none). Per shape: the time to
// parse the page both as a listing and as a release page, the ratio of the
// 16 MiB time to the 1 MiB time (about 16 when linear; taken from the
// processor time, which a loaded machine disturbs far less than the wall
// clock), and the longest time the calling (GUI) thread's event loop was
// held while the page was parsed and its tracks handed over.
//
// Every parse runs in a child process of its own, so that every size pays
// alike for the fresh memory it touches: in one process, pages up to a few
// MiB reuse what the allocator kept from the page before, while larger ones
// are always mapped afresh, and a shape's figures depended on what ran
// before it. The figure is the best (least) of up to --runs such processes,
// the slice likewise: every size gets one, and more while the bench is
// within its time budget (--budget-seconds, shared evenly among the shapes
// and their sizes), so that a loaded machine makes the figures noisier but
// the run no longer. How many were taken is printed beside each figure. The
// machine's load (/proc/loadavg) is printed before and after.
//
//   bench_catalogue_parsers [--sizes 1,4,16] [--runs 5] [--budget-seconds 150] [--limit-seconds 120]
//                           [--only <shape text>]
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
#include <QFile>
#include <QProcess>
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

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    return file.readAll().simplified();
}

// In a child: one parse of one shape at one size, then the slice of a
// second when asked; "<wall ms> <cpu ms> <user ms> <slice ms>" on stdout
// (slice -1 when not asked for).
int measureOne(const Shape& shape, double mib, bool withSlice)
{
    const QByteArray page = pageOf(shape, qint64(mib * (1 << 20)));
    QElapsedTimer timer;
    timer.start();
    const double cpuStart = threadCpuMs();
    const double userStart = threadUserMs();
    parseBoth(page);
    const double cpu = threadCpuMs() - cpuStart;
    const double user = threadUserMs() - userStart;
    const double wall = timer.nsecsElapsed() / 1e6;
    const double slice = withSlice ? longestSlice(page) : -1;
    std::printf("%.1f %.1f %.1f %.1f\n", wall, cpu, user, slice);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<double> sizes{1, 4, 16};
    double limitSeconds = 120;
    double budgetSeconds = 150;
    QString only;
    int runs = 5;
    int childShape = -1;
    double childMib = 0;
    bool childSlice = false;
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
        } else if (args.at(i) == QLatin1String("--budget-seconds")) {
            budgetSeconds = qMax(0.0, args.at(i + 1).toDouble());
        } else if (args.at(i) == QLatin1String("--runs")) {
            runs = qMax(1, args.at(i + 1).toInt());
        } else if (args.at(i) == QLatin1String("--child")) {
            // --child <shape index>,<MiB>,<1 for the slice>
            const QStringList fields = args.at(i + 1).split(QLatin1Char(','));
            if (fields.size() == 3) {
                childShape = fields.at(0).toInt();
                childMib = fields.at(1).toDouble();
                childSlice = fields.at(2) == QLatin1String("1");
            }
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
    const int shapeCount = int(sizeof(shapes) / sizeof(shapes[0]));
    if (childShape >= 0 && childShape < shapeCount)
        return measureOne(shapes[childShape], childMib, childSlice);

    std::printf("catalogue page parsers (%s): parse ms per size (best of up to %d within %g s, each parse in a "
                "process of its own), ratio largest/smallest, longest GUI-thread slice at the largest size\n",
                PARSE_OFF_THREAD ? "parsed on a worker thread" : "parsed on the GUI thread", runs, budgetSeconds);
    std::printf("  load before: %s\n", loadAverage().constData());
    QList<int> chosen;
    for (int index = 0; index < shapeCount; ++index) {
        if (only.isEmpty() || QString::fromLatin1(shapes[index].name).contains(only))
            chosen.append(index);
    }
    // Each shape's and each size's share of the budget, counted from the
    // start: a share that an earlier one overran is gone, one it left unused
    // goes to the next.
    QElapsedTimer sinceStart;
    sinceStart.start();
    const double steps = double(qMax<qsizetype>(1, chosen.size() * sizes.size()));
    int step = 0;
    for (const int index : std::as_const(chosen)) {
        const Shape& shape = shapes[index];
        std::printf("  %-26s", shape.name);
        std::fflush(stdout);
        QList<double> times;
        double slice = -1;
        bool failed = false;
        for (const double mib : sizes) {
            double ms = -1;
            double cpu = -1;
            double user = -1;
            double sizeSlice = -1;
            ++step;
            const double dueMs = budgetSeconds * 1000 * step / steps;
            int taken = 0;
            for (int run = 0; run < runs && !failed; ++run) {
                if (run > 0 && sinceStart.elapsed() >= dueMs)
                    break;
                ++taken;
                QProcess child;
                child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
                child.start(app.applicationFilePath(),
                            {QStringLiteral("--child"),
                             QStringLiteral("%1,%2,%3").arg(index).arg(mib).arg(mib == sizes.last() ? 1 : 0)});
                child.waitForFinished(-1);
                const QList<QByteArray> fields = child.readAllStandardOutput().simplified().split(' ');
                if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 || fields.size() != 4) {
                    failed = true;
                    break;
                }
                if (ms < 0 || fields.at(0).toDouble() < ms)
                    ms = fields.at(0).toDouble();
                if (cpu < 0 || fields.at(1).toDouble() < cpu) {
                    cpu = fields.at(1).toDouble();
                    user = fields.at(2).toDouble();
                }
                if (sizeSlice < 0 || fields.at(3).toDouble() < sizeSlice)
                    sizeSlice = fields.at(3).toDouble();
                if (ms > limitSeconds * 1000)
                    break;
            }
            if (failed) {
                std::printf("  (failed at %g MiB)", mib);
                break;
            }
            times.append(cpu);
            std::printf(" %4g MiB %7.0f ms (cpu %6.0f, user %6.0f, %d run%s)", mib, ms, cpu, user, taken,
                        taken == 1 ? "" : "s");
            std::fflush(stdout);
            if (mib == sizes.last())
                slice = sizeSlice;
            if (ms > limitSeconds * 1000) {
                std::printf("  (stopped: over %g s)", limitSeconds);
                break;
            }
        }
        if (times.size() == sizes.size() && times.first() > 0)
            std::printf("  ratio %.1f  slice %.1f ms", times.last() / times.first(), slice);
        std::printf("\n");
    }
    std::printf("  idle event loop, 5 s: longest gap between 1 ms ticks %.1f ms\n", idleSlice(5000));
    std::printf("  load after: %s\n", loadAverage().constData());
    return 0;
}
