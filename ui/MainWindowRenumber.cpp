// Every scan, catalogue list or CD list the scanner takes numbers tracks and
// albums afresh, in directory order: a folder added before the shown one, or
// a drive whose album sorts first, shifts every id. The window follows its
// ids to the same files here, before the album list refills.
#include "MainWindow.h"

#include "ListWidgets.h"

#include <QListWidget>
#include <QTreeWidget>

#include <utility>

namespace {

// What names an album across scans: its key and its title.
QString albumIdentity(const Album& album) { return album.key + QChar(0x1f) + album.title; }

} // namespace

QHash<QString, int> MainWindow::newTrackIds(const QSet<QString>& paths) const
{
    QHash<QString, int> ids;
    if (paths.isEmpty())
        return ids;
    ids.reserve(paths.size());
    for (const Track& track : scanner.tracks())
        if (paths.contains(track.path) && !ids.contains(track.path))
            ids.insert(track.path, track.id);
    return ids;
}

void MainWindow::followRenumberedLibrary()
{
    const QList<Track> oldTracks = std::exchange(knownTracks, scanner.tracks());
    const QList<Album> oldAlbums = std::exchange(knownAlbums, scanner.albums());
    refindPlayingTrack();
    if (oldTracks.isEmpty() && oldAlbums.isEmpty())
        return;

    auto oldPath = [&oldTracks](int id) {
        return id >= 0 && id < oldTracks.size() ? oldTracks.at(id).path : QString();
    };
    // A local copy of a catalogue track is known by the catalogue's address.
    auto libraryPathOf = [](const Track& track) {
        const QString source = track.remoteSource();
        return source.isEmpty() ? track.path : source;
    };

    QList<QTreeWidgetItem*> idItems;
    for (QTreeWidget* tree : {static_cast<QTreeWidget*>(trackTree), static_cast<QTreeWidget*>(historyTree)})
        if (tree)
            for (int row = 0; row < tree->topLevelItemCount(); ++row)
                idItems << tree->topLevelItem(row);
    const QList<Track> engineQueue = engine.queue();

    QSet<QString> wanted;
    auto want = [&wanted](const QString& path) {
        if (!path.isEmpty())
            wanted.insert(path);
    };
    for (QTreeWidgetItem* item : std::as_const(idItems))
        want(oldPath(item->data(0, Qt::UserRole).toInt()));
    for (const QList<int>* list : {static_cast<const QList<int>*>(&queueTrackIds), static_cast<const QList<int>*>(&trackSelectionOrder)})
        for (int id : *list)
            want(oldPath(id));
    for (const QList<Track>* list : {static_cast<const QList<Track>*>(&queueTracks), &engineQueue})
        for (const Track& track : *list)
            want(libraryPathOf(track));
    const QHash<QString, int> ids = newTrackIds(wanted);
    auto renamed = [&](int id) { return ids.value(oldPath(id), -1); };
    auto renamedTrack = [&](Track track) {
        track.id = ids.value(libraryPathOf(track), -1);
        return track;
    };

    for (QTreeWidgetItem* item : std::as_const(idItems)) {
        bool ok = false;
        const int id = item->data(0, Qt::UserRole).toInt(&ok);
        if (ok)
            item->setData(0, Qt::UserRole, renamed(id));
    }
    for (QList<int>* list : {&queueTrackIds, &trackSelectionOrder})
        for (int& id : *list)
            id = renamed(id);
    for (Track& track : queueTracks)
        track = renamedTrack(track);
    QList<Track> newQueue;
    bool queueRenamed = false;
    for (const Track& track : engineQueue) {
        newQueue << renamedTrack(track);
        queueRenamed = queueRenamed || newQueue.last().id != track.id;
    }
    // Same files in the same order: a source prepared for the head stays.
    if (queueRenamed)
        engine.setQueue(newQueue);

    // Albums: the shown one and the selected ones, by key and title.
    QSet<int> oldIndexes(albumSelectionOrder.begin(), albumSelectionOrder.end());
    oldIndexes.insert(currentAlbumIndex);
    QList<QListWidgetItem*> selectedAlbums = albumList ? albumList->selectedItems() : QList<QListWidgetItem*>();
    for (QListWidgetItem* item : std::as_const(selectedAlbums))
        oldIndexes.insert(item->data(Qt::UserRole).toInt());
    QHash<QString, int> wantedAlbums;
    for (int index : std::as_const(oldIndexes))
        if (index >= 0 && index < oldAlbums.size())
            wantedAlbums.insert(albumIdentity(oldAlbums.at(index)), -1);
    const QList<Album>& albums = scanner.albums();
    for (int i = 0; i < albums.size() && !wantedAlbums.isEmpty(); ++i) {
        auto at = wantedAlbums.find(albumIdentity(albums.at(i)));
        if (at != wantedAlbums.end() && at.value() < 0)
            at.value() = i;
    }
    auto renamedAlbum = [&](int index) {
        return index >= 0 && index < oldAlbums.size() ? wantedAlbums.value(albumIdentity(oldAlbums.at(index)), -1) : -1;
    };
    currentAlbumIndex = renamedAlbum(currentAlbumIndex);
    for (int& index : albumSelectionOrder)
        index = renamedAlbum(index);
    for (QListWidgetItem* item : std::as_const(selectedAlbums))
        item->setData(Qt::UserRole, renamedAlbum(item->data(Qt::UserRole).toInt()));
}
