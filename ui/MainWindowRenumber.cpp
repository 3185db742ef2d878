// Every scan, catalogue list or CD list the scanner takes numbers tracks and
// albums afresh, in directory order: a folder added before the shown one, or
// a drive whose album sorts first, shifts every id. The window follows its
// ids to the same files here, before the album list refills; what holds an
// id across a menu, a prompt or a drag finds its file again here when it
// acts.
#include "MainWindow.h"

#include "ListWidgets.h"

#include <QListWidget>
#include <QTreeWidget>

#include <utility>

namespace {

// The value of an info line ("file.size: ", ...), null when the track has
// none.
QString infoValue(const Track& track, QLatin1String key)
{
    for (const QString& line : track.metadata)
        if (line.startsWith(key))
            return line.mid(key.size());
    return QString();
}

// Whether `renamed` is the local file `was` under another name: a rename
// keeps the tags, the length, the size and the modification time, and a
// file that differs in any of them is not taken for it.
bool sameFileRenamed(const Track& was, const Track& renamed)
{
    auto local = [](const Track& track) {
        return !track.remoteSite && !track.cdTrack && track.remoteSource().isEmpty() && !track.path.isEmpty();
    };
    if (!local(was) || !local(renamed) || was.path == renamed.path)
        return false;
    const QLatin1String size("file.size: ");
    const QLatin1String modified("file.modified: ");
    const QString wasSize = infoValue(was, size);
    const QString wasModified = infoValue(was, modified);
    if (wasSize.isEmpty() || wasModified.isEmpty())
        return false;
    return was.title == renamed.title && was.album == renamed.album && was.albumArtist == renamed.albumArtist
        && was.artists == renamed.artists && was.trackNo == renamed.trackNo && was.discNo == renamed.discNo
        && was.durationMs == renamed.durationMs && infoValue(renamed, size) == wasSize
        && infoValue(renamed, modified) == wasModified;
}

// The path under which the library lists a track: a local copy of a
// catalogue track is listed by the catalogue's address.
QString libraryPathOf(const Track& track)
{
    const QString source = track.remoteSource();
    return source.isEmpty() ? track.path : source;
}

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

int MainWindow::resolveTrackId(int id, const QString& path) const
{
    if (path.isNull())
        return scanner.trackAt(id) ? id : -1;
    if (const Track* track = scanner.trackAt(id); track && track->path == path)
        return id;
    return path.isEmpty() ? -1 : trackForPath(path).id;
}

int MainWindow::resolveAlbumIndex(int index, const QString& identity) const
{
    const QList<Album>& albums = scanner.albums();
    const bool inRange = index >= 0 && index < albums.size();
    if (identity.isNull())
        return inRange ? index : -1;
    if (inRange && albumIdentity(albums.at(index)) == identity)
        return index;
    for (int i = 0; i < albums.size(); ++i)
        if (albumIdentity(albums.at(i)) == identity)
            return i;
    return -1;
}

int MainWindow::libraryIdOf(const Track& track) const
{
    const QString path = libraryPathOf(track);
    if (const Track* named = scanner.trackAt(track.id); named && (named->path == track.path || named->path == path))
        return track.id;
    return path.isEmpty() ? -1 : trackForPath(path).id;
}

bool MainWindow::holdsUnlistedTrackOf(int albumIndex) const
{
    // A playing file the library still lists has an id: the window's
    // playing id then decides.
    if (playingTrackId >= 0 || engine.state() == PlaybackEngine::Stopped)
        return false;
    const QList<Album>& albums = scanner.albums();
    if (albumIndex < 0 || albumIndex >= albums.size())
        return false;
    const Track held = engine.currentTrack();
    return !held.path.isEmpty() && libraryIdOf(held) < 0 && albumKey(held) == albums.at(albumIndex).key;
}

MainWindow::RenamedFile MainWindow::refindPlayingTrack(const QList<Track>& oldTracks)
{
    // Ids renumber with every rescan and every catalogue or CD list the
    // scanner takes: the id the window holds would name another track.
    RenamedFile moved;
    if (playingTrackId < 0)
        return moved;
    const Track current = engine.currentTrack();
    // The lyrics shown belong to the playing track; they follow its new id.
    const bool lyricsFollow = lyricsTrackId == playingTrackId;
    const int oldId = std::exchange(playingTrackId, -1);
    if (lyricsFollow)
        lyricsTrackId = -1;
    if (current.path.isEmpty())
        return moved;

    // What the engine plays, by its path or the catalogue address of a local
    // copy; then the file the window knew it as, which differs after a
    // rename was followed (the engine keeps the name it opened).
    const Track* known = oldId < oldTracks.size() ? &oldTracks.at(oldId) : nullptr;
    QStringList paths{current.path, current.remoteSource()};
    if (known && (libraryPathOf(current) == known->path || sameFileRenamed(current, *known)))
        paths << known->path;
    for (const QString& path : std::as_const(paths)) {
        if (!path.isEmpty() && (playingTrackId = trackForPath(path).id) >= 0)
            break;
    }

    // The file itself left under its old name while it plays on: followed
    // only to the one new arrival that is unmistakably the same file.
    if (playingTrackId < 0 && engine.state() != PlaybackEngine::Stopped) {
        QSet<QString> oldPaths;
        int found = -1;
        bool ambiguous = false;
        for (const Track& track : scanner.tracks()) {
            if (!sameFileRenamed(current, track))
                continue;
            if (oldPaths.isEmpty())
                for (const Track& old : oldTracks)
                    oldPaths.insert(old.path);
            if (oldPaths.contains(track.path))
                continue;
            ambiguous = found >= 0;
            found = track.id;
            if (ambiguous)
                break;
        }
        if (found >= 0 && !ambiguous) {
            playingTrackId = found;
            moved = {known ? known->path : current.path, found};
        }
    }
    if (lyricsFollow)
        lyricsTrackId = playingTrackId;
    return moved;
}

void MainWindow::followRenumberedLibrary()
{
    const QList<Track> oldTracks = std::exchange(knownTracks, scanner.tracks());
    const QList<Album> oldAlbums = std::exchange(knownAlbums, scanner.albums());
    const RenamedFile moved = refindPlayingTrack(oldTracks);
    if (oldTracks.isEmpty() && oldAlbums.isEmpty())
        return;

    auto oldPath = [&oldTracks](int id) {
        return id >= 0 && id < oldTracks.size() ? oldTracks.at(id).path : QString();
    };

    QList<QTreeWidgetItem*> idItems;
    for (QTreeWidget* tree : {static_cast<QTreeWidget*>(trackTree), static_cast<QTreeWidget*>(historyTree),
                              static_cast<QTreeWidget*>(playlistTracksTree)})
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
    for (const QList<int>* list : {&queueTrackIds, &trackSelectionOrder, &pendingLyricsBuildIds})
        for (int id : *list)
            want(oldPath(id));
    for (const QList<Track>* list : {static_cast<const QList<Track>*>(&queueTracks), &engineQueue})
        for (const Track& track : *list)
            want(libraryPathOf(track));
    QHash<QString, int> ids = newTrackIds(wanted);
    if (moved.id >= 0)
        ids.insert(moved.oldPath, moved.id);
    auto renamed = [&](int id) { return ids.value(oldPath(id), -1); };
    auto renamedTrack = [&](Track track) {
        track.id = ids.value(libraryPathOf(track), -1);
        return track;
    };

    for (QTreeWidgetItem* item : std::as_const(idItems)) {
        bool ok = false;
        const int id = item->data(0, Qt::UserRole).toInt(&ok);
        if (!ok)
            continue;
        const int now = renamed(id);
        item->setData(0, Qt::UserRole, now);
        // A row of a followed rename names the file by its new name.
        if (const Track* track = scanner.trackAt(now))
            item->setData(0, kIdentityRole, track->path);
    }
    for (QList<int>* list : {&queueTrackIds, &trackSelectionOrder, &pendingLyricsBuildIds})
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
