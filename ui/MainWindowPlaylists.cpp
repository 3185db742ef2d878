// Stand-in for the playlists: no playlist page yet, but the selections, drops
// and the play-from-list step that other actions rely on work.
#include "MainWindow.h"

#include "ListWidgets.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>

namespace {

QList<int> commaIntList(const QByteArray& bytes)
{
    QList<int> values;
    for (const QByteArray& piece : bytes.split(',')) {
        bool ok = false;
        const int value = piece.trimmed().toInt(&ok);
        if (ok && !values.contains(value))
            values.append(value);
    }
    return values;
}

} // namespace

void MainWindow::reloadPlaylists() {}

void MainWindow::refreshPlaylistTracks() {}

void MainWindow::createPlaylist() {}

void MainWindow::savePlaylistAs() {}

void MainWindow::playCurrentPlaylist() {}

void MainWindow::deleteCurrentPlaylist() {}

QString MainWindow::currentPlaylistPath() const { return QString(); }

void MainWindow::addTracksToCurrentPlaylist(const QList<Track>& tracks) { Q_UNUSED(tracks); }

void MainWindow::onPlaylistTrackActivated(QTreeWidgetItem* item) { Q_UNUSED(item); }

QList<int> MainWindow::selectedAlbumIndexes() const
{
    QList<int> indexes;
    if (!albumList)
        return indexes;
    for (const QListWidgetItem* item : albumList->selectedItems()) {
        const int index = item->data(Qt::UserRole).toInt();
        if (index >= 0 && index < scanner.albums().size() && !indexes.contains(index))
            indexes.append(index);
    }
    return indexes;
}

QList<int> MainWindow::selectedTrackIds() const
{
    QList<int> ids;
    if (!trackTree)
        return ids;
    for (const QTreeWidgetItem* item : trackTree->selectedItems()) {
        bool ok = false;
        const int id = item->data(0, Qt::UserRole).toInt(&ok);
        if (ok && scanner.trackAt(id) && !ids.contains(id))
            ids.append(id);
    }
    return ids;
}

QList<Track> MainWindow::selectedTracks() const
{
    QList<int> ids;
    if (activeList == 1) {
        for (int index : selectedAlbumIndexes())
            for (int id : scanner.albums().at(index).trackIds)
                if (!ids.contains(id))
                    ids.append(id);
    } else if (activeList == 2) {
        ids = selectedTrackIds();
    }
    QList<Track> tracks;
    for (int id : ids)
        if (const Track* track = scanner.trackAt(id))
            tracks.append(*track);
    return tracks;
}

Track MainWindow::trackForPath(const QString& path) const
{
    if (path.isEmpty())
        return Track();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (const Track& track : scanner.tracks()) {
        if (track.path == path)
            return track;
        if (!canonical.isEmpty() && QFileInfo(track.path).canonicalFilePath() == canonical)
            return track;
    }
    return Track();
}

QList<Track> MainWindow::tracksFromDrop(const QMimeData* data, QDropEvent* event) const
{
    QList<int> ids;
    auto addId = [&](int id) {
        if (scanner.trackAt(id) && !ids.contains(id))
            ids.append(id);
    };
    if (data) {
        for (int id : commaIntList(data->data(QStringLiteral("application/x-tavrin-audio-player-tracks"))))
            addId(id);
        if (ids.isEmpty()) {
            for (int index : commaIntList(data->data(QStringLiteral("application/x-tavrin-audio-player-albums"))))
                if (index >= 0 && index < scanner.albums().size())
                    for (int id : scanner.albums().at(index).trackIds)
                        addId(id);
        }
    }
    if (ids.isEmpty() && event) {
        const QObject* source = event->source();
        if (source && source == trackTree) {
            for (int id : selectedTrackIds())
                addId(id);
        } else if (source && source == albumList) {
            for (int index : selectedAlbumIndexes())
                for (int id : scanner.albums().at(index).trackIds)
                    addId(id);
        }
    }
    QList<Track> tracks;
    for (int id : ids)
        tracks.append(*scanner.trackAt(id));
    return tracks;
}

void MainWindow::playTracksFrom(const QList<Track>& tracks, int start)
{
    if (tracks.isEmpty())
        return;
    start = qBound(0, start, int(tracks.size()) - 1);
    queueTrackIds.clear();
    for (const Track& track : tracks)
        queueTrackIds.append(track.id);
    queueTracks = tracks;
    queuePosition = start;
    engine.clearQueue();
    playingTrackId = tracks.at(start).id;
    engine.playNow(preferLocalCopy(tracks.at(start)));
    for (int i = start + 1; i < tracks.size(); ++i)
        engine.enqueue(preferLocalCopy(tracks.at(i)));
}
