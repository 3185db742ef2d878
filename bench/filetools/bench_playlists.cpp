// Showing a 200-entry playlist over a library of 20,000 tracks: building the
// library path index, one refresh (read the file, resolve every entry
// through the index, fill a track view with the rows), and the same
// resolution done as a walk of the library that asks the file system for the
// canonical path of every track up to the match, entry by entry.
//
// The tracks are empty files in a temporary folder (only paths matter). The
// walk is timed over the first 10 entries and scaled to 200.

#include "Playlists.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>

namespace {

const int kTracks = 20000;
const int kEntries = 200;
const int kWalked = 10;
const int kRounds = 5;

// The first track whose path equals the entry or whose canonical path
// equals the entry's, found by walking the library.
int walk(const QList<Track>& tracks, const QString& entry)
{
    const QString canonical = QFileInfo(entry).canonicalFilePath();
    for (int i = 0; i < tracks.size(); ++i) {
        if (tracks.at(i).path == entry)
            return i;
        if (!canonical.isEmpty() && QFileInfo(tracks.at(i).path).canonicalFilePath() == canonical)
            return i;
    }
    return -1;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    QList<Track> tracks;
    tracks.reserve(kTracks);
    for (int i = 0; i < kTracks; ++i) {
        const QString folder = dir.filePath(QStringLiteral("artist %1/album %2").arg(i / 1000).arg(i / 10));
        if (i % 10 == 0)
            QDir().mkpath(folder);
        Track track;
        track.id = i;
        track.title = QStringLiteral("track %1").arg(i);
        track.path = QDir(folder).filePath(QStringLiteral("%1 - track.flac").arg(i % 10 + 1, 2, 10, QLatin1Char('0')));
        QFile file(track.path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        tracks << track;
    }
    // Entries spread over the whole library, some written another way.
    QRandomGenerator random(11);
    QStringList entries;
    for (int i = 0; i < kEntries; ++i) {
        const QString path = tracks.at(int(random.bounded(kTracks))).path;
        entries << (i % 4 == 0 ? QString(path).replace(QStringLiteral("/album "), QStringLiteral("/./album ")) : path);
    }
    const QString listPath = dir.filePath(QStringLiteral("list.m3u8"));
    if (!writePlaylistFile(listPath, entries))
        return 1;

    QList<double> buildMs, refreshMs;
    QTreeWidget view;
    view.setColumnCount(4);
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        const LibraryPathIndex index(tracks);
        buildMs << clock.nsecsElapsed() / 1e6;

        clock.restart();
        QList<PlaylistEntry> read;
        readPlaylistFile(listPath, &read);
        view.setUpdatesEnabled(false);
        view.clear();
        QList<QTreeWidgetItem*> rows;
        for (const PlaylistEntry& entry : read) {
            const Track track = index.trackFor(entry.path);
            if (track.id < 0)
                continue;
            auto* item = new QTreeWidgetItem;
            item->setText(0, QString::number(rows.size() + 1));
            item->setText(1, track.title);
            item->setData(0, Qt::UserRole, track.id);
            item->setData(0, Qt::UserRole + 1, entry.line);
            rows << item;
        }
        view.addTopLevelItems(rows);
        view.setUpdatesEnabled(true);
        refreshMs << clock.nsecsElapsed() / 1e6;
        if (rows.size() != kEntries)
            return 2;
    }

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kWalked; ++i)
        if (walk(tracks, entries.at(i)) < 0)
            return 3;
    const double walkMs = clock.nsecsElapsed() / 1e6 * kEntries / kWalked;

    std::printf("tracks %d, playlist entries %d\n", kTracks, kEntries);
    std::printf("index build: %.1f ms (median of %d)\n", median(buildMs), kRounds);
    std::printf("refresh through the index: %.2f ms (median of %d; goal <= 20 ms)\n", median(refreshMs), kRounds);
    std::printf("resolution by walking the library: %.0f ms (%d entries timed, scaled to %d)\n", walkMs, kWalked,
                kEntries);
    std::printf("walk / refresh: %.0fx; walk / (index build + refresh): %.0fx\n", walkMs / median(refreshMs),
                walkMs / (median(buildMs) + median(refreshMs)));
    return 0;
}
