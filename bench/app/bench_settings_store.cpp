// What a settings save costs with a large scan cache in the settings file
// (100,000 entries by default, --entries N for another size): the calling
// thread's share (AppSettings::save, which only records the change) and the
// store's own thread's share, the write that patches the change into the
// file and replaces it (read, patched, written to a temporary, synced,
// renamed), timed from the flush that asks for it until it is done. Also
// the first write of the whole cache into an empty file; and what a start
// reads: the store's first look at the file (every key but the scan cache,
// whose section is skipped) and the scan cache's entries found for the
// first scan. Figures are the best, the median and the worst of the rounds,
// with the processor time of the whole process beside them, to tell a slow
// write or read from a busy machine.

#include "AppPaths.h"
#include "AppSettings.h"
#include "SettingsStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A scan cache entry of the size the scanner writes for a tagged file.
QByteArray cacheEntry(int i)
{
    return "{\"album\":\"Album " + QByteArray::number(i / 12) + "\",\"albumArtist\":\"Artist " + QByteArray::number(i / 120)
        + "\",\"artists\":[\"Artist " + QByteArray::number(i / 120) + "\"],\"cdTrack\":false,\"coverPath\":\"\","
          "\"discNo\":1,\"durationMs\":\"215000\",\"metadata\":[\"file.modified: 2024-01-02T03:04:05\","
          "\"tag.title: Track " + QByteArray::number(i) + "\",\"audio.bitrate: 320\"],\"metadataComplete\":true,"
          "\"modified\":\"1704164645000\",\"releaseDate\":\"2024\",\"releaseOrder\":0,\"remoteSite\":false,"
          "\"size\":\"" + QByteArray::number(4000000 + i) + "\",\"title\":\"Track " + QByteArray::number(i)
        + "\",\"trackNo\":" + QByteArray::number(i % 12 + 1) + ",\"unsyncedLyrics\":\"\"}";
}

QString figures(QList<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return QString::asprintf("best %.1f, median %.1f, worst %.1f ms", ms.first(), ms.at(ms.size() / 2), ms.last());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    int entries = 100000;
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--entries")); at >= 0 && at + 1 < args.size())
        entries = args.at(at + 1).toInt();
    const int rounds = 15;

    QTemporaryDir dir;
    setAppDirPathOverride(dir.path());
    useIniSettingsInConfigDir();
    SettingsStore& store = SettingsStore::instance();

    AppSettings record;
    record.save();
    // Nothing is written until the flush asks: the cache goes in one write.
    store.setWriteDelay(60000);
    for (int i = 0; i < entries; ++i)
        store.setValue(QStringLiteral("libraryScanCache/%1").arg(i, 40, 16, QLatin1Char('0')), cacheEntry(i));
    QElapsedTimer timer;
    timer.start();
    store.flush();
    const double firstMs = timer.nsecsElapsed() / 1e6;
    const qint64 bytes = QFileInfo(store.fileName()).size();
    store.setWriteDelay(250);

    QList<double> calls;
    QList<double> writes;
    const double cpuBefore = cpuSeconds();
    for (int round = 0; round < rounds; ++round) {
        record.volume = round % 2 ? 0.25 : 0.75;
        timer.restart();
        record.save();
        calls.append(timer.nsecsElapsed() / 1e6);
        timer.restart();
        store.flush();
        writes.append(timer.nsecsElapsed() / 1e6);
    }
    const double cpu = (cpuSeconds() - cpuBefore) / rounds;

    // A start's reads, each from a store that has not read the file yet.
    QTemporaryDir elsewhere;
    QList<double> firstLooks;
    QList<double> groups;
    double lookCpu = 0;
    double groupCpu = 0;
    qsizetype found = 0;
    for (int round = 0; round < rounds; ++round) {
        setAppDirPathOverride(elsewhere.path());
        useIniSettingsInConfigDir();
        SettingsStore::instance();
        setAppDirPathOverride(dir.path());
        useIniSettingsInConfigDir();
        double cpuAt = cpuSeconds();
        timer.restart();
        SettingsStore::instance().value(QStringLiteral("playback/volume"));
        firstLooks.append(timer.nsecsElapsed() / 1e6);
        lookCpu += cpuSeconds() - cpuAt;
        cpuAt = cpuSeconds();
        timer.restart();
        found = SettingsStore::instance().bulkGroup(QStringLiteral("libraryScanCache")).size();
        groups.append(timer.nsecsElapsed() / 1e6);
        groupCpu += cpuSeconds() - cpuAt;
    }

    std::printf("settings store, %d scan cache entries, settings file %.1f MB:\n", entries, bytes / 1048576.0);
    std::printf("  first write of the whole cache: %.0f ms\n", firstMs);
    std::printf("  one save (volume), calling thread: %s\n", qPrintable(figures(calls)));
    std::printf("  one save (volume), the store's write of the file: %s (%.0f ms of processor time each)\n",
                qPrintable(figures(writes)), cpu * 1000);
    std::printf("  a start's first look at the file (the scan cache skipped): %s (%.0f ms of processor time each)\n",
                qPrintable(figures(firstLooks)), lookCpu * 1000 / rounds);
    std::printf("  the scan cache's %lld entries found for the first scan: %s (%.0f ms of processor time each)\n",
                static_cast<long long>(found), qPrintable(figures(groups)), groupCpu * 1000 / rounds);
    std::fflush(stdout);
    setAppDirPathOverride(QString());
    return 0;
}
