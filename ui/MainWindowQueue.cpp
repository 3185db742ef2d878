// The listener's playback requests: starting tracks from the views, the
// transport buttons, the queue page, the context menu, the sliders and the
// autoplay rule that keeps the engine one album track ahead; and the window's
// own queue of a list started as a whole, which serves the backward button.
#include "MainWindow.h"

#include "ListWidgets.h"
#include "TextFormat.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QSpinBox>

namespace {

// Either the id or the path is enough. A negative id and an empty path do not count as a match, or
// two tracks outside the library would be taken for the same one.
bool sameEntry(const Track& entry, const Track& started)
{
    return (entry.id >= 0 && entry.id == started.id) || (!entry.path.isEmpty() && entry.path == started.path);
}

} // namespace

void MainWindow::playWithFollowing(const Track& first, const QList<Track>& following)
{
    // The engine announces the start at once, and autoplay then queues the
    // album's next track when the queue is empty: the list's own entries go
    // in first, so they are not preceded by that track.
    QList<Track> rest;
    for (const Track& track : following)
        rest << preferLocalCopy(track);
    // Cleared even when nothing follows, or entries from an earlier list would play after this
    // track.
    engine.clearQueue();
    if (!rest.isEmpty())
        engine.setQueue(rest);
    // Set before the start, because nextAlbumTrackId() reads it when the start is announced. It
    // keeps the id of the track asked for, not that of a local copy put in its place.
    playingTrackId = first.id;
    engine.playNow(preferLocalCopy(first));
}

// Starts one track by itself: both the window's own queue and the engine's are dropped, then
// autoplay may add the next album track. An id the library does not know changes nothing.
void MainWindow::startTrack(int trackId)
{
    const Track* track = scanner.trackAt(trackId);
    if (!track)
        return;
    // A copy, so that the calls below do not depend on a pointer into the scanner's tracks.
    const Track chosen = *track;
    clearQueue();
    playingTrackId = trackId;
    engine.clearQueue();
    engine.playNow(preferLocalCopy(chosen));
    queueNextAlbumTrack();
}

// Empties the window's own queue only; the engine keeps its queue until told otherwise. The three
// members belong together and are reset as one.
void MainWindow::clearQueue()
{
    queueTrackIds.clear();
    queueTracks.clear();
    queuePosition = -1;
}

// Adds to the engine's queue, at the front when next is set and otherwise at the end. The window's
// own queue is not changed, and unknown ids are ignored.
void MainWindow::enqueueTrackAt(int trackId, bool next)
{
    const Track* track = scanner.trackAt(trackId);
    if (!track)
        return;
    if (next)
        engine.enqueueNext(preferLocalCopy(*track));
    else
        engine.enqueue(preferLocalCopy(*track));
}

// Adds one track and only to an empty queue, so entries chosen by the listener are not pushed back
// and autoplay stays a single track ahead.
void MainWindow::queueNextAlbumTrack()
{
    if (!settings || !settings->autoplay || !engine.queue().isEmpty())
        return;
    const int id = nextAlbumTrackId();
    if (const Track* track = id >= 0 ? scanner.trackAt(id) : nullptr)
        engine.enqueue(preferLocalCopy(*track));
}

void MainWindow::enqueueFollowingTrack() { queueNextAlbumTrack(); }

// Follows the order on screen when the playing track's album is the one shown, and the album's
// stored order otherwise. Returns -1 when nothing plays or no track follows.
int MainWindow::nextAlbumTrackId() const
{
    if (playingTrackId < 0)
        return -1;
    const QList<Album>& albums = scanner.albums();
    if (currentAlbumIndex >= 0 && currentAlbumIndex < albums.size() && trackTree
        && albums.at(currentAlbumIndex).trackIds.contains(playingTrackId)) {
        for (int row = 0; row < trackTree->topLevelItemCount(); ++row) {
            if (trackTree->topLevelItem(row)->data(0, Qt::UserRole).toInt() != playingTrackId)
                continue;
            // The last row ends the search instead of falling through to the stored order. With
            // rows 7, 3, 5 and stored order 3, 5, 7, track 5 is the last one here, though the loop
            // below would go on to 7.
            if (row + 1 >= trackTree->topLevelItemCount())
                return -1;
            return trackTree->topLevelItem(row + 1)->data(0, Qt::UserRole).toInt();
        }
    }
    for (const Album& album : albums) {
        const int at = int(album.trackIds.indexOf(playingTrackId));
        if (at >= 0 && at + 1 < album.trackIds.size())
            return album.trackIds.at(at + 1);
    }
    return -1;
}

// Tells what the play button should start; -1 leaves it to act on what is already loaded. A
// selected row decides alone, and the shown album's first track is tried only without one.
int MainWindow::playTarget() const
{
    const int selected = currentTrackId();
    if (selected >= 0)
        return selected != playingTrackId ? selected : -1;
    if (currentAlbumIndex >= 0 && !holdsUnlistedTrackOf(currentAlbumIndex)) {
        const QList<int> ids = scanner.searchTracks(currentAlbumIndex, QString(), settings && settings->extendedSearch);
        // If the album's first track is the one playing, pressing play should pause it and not
        // start it over.
        if (!ids.isEmpty() && ids.first() != playingTrackId)
            return ids.first();
    }
    return -1;
}

void MainWindow::togglePlayPause()
{
    // Starts `id` unless the listener prefers pausing what plays.
    auto startOrPause = [this](int id) {
        // With this setting on, a track that plays is paused or resumed and id is not used, even
        // if another row is selected.
        if (settings && settings->preferPauseOverPlay && playingTrackId >= 0) {
            // A track still loading (state opening) counts as playing.
            if (engine.state() == PlaybackEngine::Playing || engine.state() == PlaybackEngine::Opening)
                engine.pause();
            else if (engine.state() == PlaybackEngine::Paused || engine.state() == PlaybackEngine::Error)
                engine.resume();
            updatePlayButtonText();
            return;
        }
        if (scanner.trackAt(id))
            startTrack(id);
    };

    // A target is handled first, so selecting another track and pressing play starts that one
    // instead of pausing the current one.
    const int target = playTarget();
    if (target >= 0) {
        startOrPause(target);
        return;
    }
    const PlaybackEngine::State state = engine.state();
    // A loading track toggles between arriving paused and playing.
    if (state == PlaybackEngine::Playing || state == PlaybackEngine::Paused || state == PlaybackEngine::Opening) {
        engine.toggle();
        updatePlayButtonText();
    } else if (state == PlaybackEngine::Error) {
        // The device failed to start under a track the engine still holds
        // (none was there, or it went away): play tries again from where the
        // track stopped, so a device that has come back plays.
        engine.resume();
        updatePlayButtonText();
    }
}

// Moves the window's queue position to the track that started, or empties the queue if the track
// is not in it.
void MainWindow::updateQueuePositionForTrack(const Track& track)
{
    if (queueTrackIds.isEmpty())
        return;
    if (!queueTracks.isEmpty()) {
        // The present entry and its neighbours are tried before the whole list, so repeats resolve
        // nearby. In A, B, A at position 1, a start of A moves to 2; a plain search would jump
        // back to 0.
        for (int candidate : {queuePosition, queuePosition + 1, queuePosition - 1}) {
            if (candidate >= 0 && candidate < queueTracks.size() && sameEntry(queueTracks.at(candidate), track)) {
                queuePosition = candidate;
                return;
            }
        }
        for (int i = 0; i < queueTracks.size(); ++i) {
            if (sameEntry(queueTracks.at(i), track)) {
                queuePosition = i;
                return;
            }
        }
        // No copy matches: the ids decide below, so a track from outside
        // the window's queue empties it.
    }
    // The present position is kept when its id fits, so a track listed twice does not fall back to
    // its first place in the search below.
    if (queuePosition >= 0 && queuePosition < queueTrackIds.size() && queueTrackIds.at(queuePosition) == track.id)
        return;
    const int at = int(queueTrackIds.indexOf(track.id));
    if (at >= 0)
        queuePosition = at;
    else
        clearQueue();
}

// Returns true when an earlier entry was started. On false the queue tells why: emptied means the
// playing track is not in it, still filled means there is no earlier entry to start.
bool MainWindow::playPreviousInQueue()
{
    if (queueTrackIds.isEmpty() || playingTrackId < 0)
        return false;
    int p = queuePosition;
    // The stored position is used only if it points at the playing track; otherwise the track's
    // first place in the queue is taken.
    if (p < 0 || p >= queueTrackIds.size() || queueTrackIds.at(p) != playingTrackId)
        p = int(queueTrackIds.indexOf(playingTrackId));
    if (p < 0) {
        clearQueue();
        return false;
    }
    queuePosition = p;
    if (p == 0)
        return false;

    Track previous;
    // The kept copy goes first, as it needs no library lookup. The scanner is asked by id only
    // when there is no copy with a valid id.
    if (p - 1 < queueTracks.size())
        previous = queueTracks.at(p - 1);
    if (previous.id < 0)
        if (const Track* track = scanner.trackAt(queueTrackIds.at(p - 1)))
            previous = *track;
    if (previous.id < 0)
        return false;

    QList<Track> following;
    if (!queueTracks.isEmpty()) {
        // Starts at p, so the track playing now comes again after the earlier one. In A, B, C, D
        // with C playing, B starts and C, D follow.
        for (int i = p; i < queueTracks.size(); ++i)
            if (queueTracks.at(i).id >= 0)
                following << queueTracks.at(i);
    } else {
        for (int i = p; i < queueTrackIds.size(); ++i)
            if (const Track* track = scanner.trackAt(queueTrackIds.at(i)))
                following << *track;
    }
    // Moved before the start, so that when the engine announces the track, the position already
    // points at it.
    queuePosition = p - 1;
    playWithFollowing(previous, following);
    return true;
}

void MainWindow::playPrevious()
{
    if (playingTrackId < 0)
        return;
    const qint64 duration = engine.durationMs();
    // Past a tenth of the track the button rewinds: at 200000 ms that is after 20000 ms, while
    // 20000 exactly still goes back a track. With an unknown duration of 0 it goes straight to the
    // previous one.
    if (duration > 0 && engine.positionMs() > duration / 10) {
        engine.seek(0);
        const bool playing = engine.state() == PlaybackEngine::Playing;
        updateDiscordPresence(0, playing);
        // Sent a second time with the position the engine reports by then, as the first call only
        // states where the seek was meant to go.
        QTimer::singleShot(350, this, [this, playing] { updateDiscordPresence(engine.positionMs(), playing); });
        return;
    }
    if (!queueTrackIds.isEmpty()) {
        // If the queue is still filled, its first entry was reached and the request ends here. If
        // it was emptied, the playing track came from elsewhere and the album order below decides.
        if (playPreviousInQueue() || !queueTrackIds.isEmpty())
            return;
    }
    for (const Album& album : scanner.albums()) {
        const int n = int(album.trackIds.indexOf(playingTrackId));
        if (n >= 0) {
            // On an album's first track the index stays 0, so that track starts again.
            startTrack(album.trackIds.at(qMax(n - 1, 0)));
            return;
        }
    }
}

// The engine's queue is used only with autoplay on. Otherwise the next track comes from the album,
// and startTrack() then replaces what was queued.
void MainWindow::playNext()
{
    if (settings && settings->autoplay && !engine.queue().isEmpty()) {
        engine.next();
        return;
    }
    const int id = nextAlbumTrackId();
    if (id >= 0)
        startTrack(id);
}

// Uses the selection if there is one, then the current row, and with neither queues each track in
// the view.
void MainWindow::queueSelected()
{
    const QList<Track> tracks = selectedTracks();
    if (!tracks.isEmpty()) {
        for (const Track& track : tracks)
            if (const Track* found = scanner.trackAt(track.id))
                engine.enqueue(preferLocalCopy(*found));
        return;
    }
    if (!trackTree)
        return;
    const int current = currentTrackId();
    if (current >= 0) {
        enqueueTrackAt(current, false);
        return;
    }
    for (int row = 0; row < trackTree->topLevelItemCount(); ++row)
        enqueueTrackAt(trackTree->topLevelItem(row)->data(0, Qt::UserRole).toInt(), false);
}

// Shuffles the ids of all local tracks and plays the first few, so a track does not come up twice
// in one run.
void MainWindow::playRandomTracks()
{
    QList<int> ids;
    for (const Track& track : scanner.tracks())
        if (!track.remoteSite)
            ids << track.id;
    QRandomGenerator64* random = QRandomGenerator64::global();
    // Walks from the end and swaps each place with one at or before it. Place 0 would only swap
    // with itself, so the loop stops at 1.
    for (int i = int(ids.size()) - 1; i >= 1; --i) {
        const quint64 r = random->generate() & 0xffffffffu;
        // Scales a 32-bit number to 0 through i without a division: with i + 1 = 10, half the
        // range (0x80000000) gives 5 and the largest value gives 9. The product fits in 64 bits,
        // and so cannot overflow.
        const int j = int((r * quint64(i + 1)) >> 32);
        ids.swapItemsAt(i, j);
    }
    const int wanted = queueRandomCount ? queueRandomCount->value() : 1;
    // Limited to the tracks there are. An empty library gives 0 and returns before ids.first() is
    // called, which needs an entry.
    const int n = qMin(wanted, int(ids.size()));
    if (n <= 0)
        return;
    const Track* first = scanner.trackAt(ids.first());
    if (!first)
        return;
    QList<Track> following;
    for (int i = 1; i < n; ++i)
        if (const Track* track = scanner.trackAt(ids.at(i)))
            following << *track;
    // The window's own queue stays empty for a random run, so the backward button follows the
    // album order.
    clearQueue();
    playWithFollowing(*first, following);
}

void MainWindow::playRandomAlbum()
{
    QList<int> candidates;
    const QList<Album>& albums = scanner.albums();
    for (int i = 0; i < albums.size(); ++i)
        if (!albums.at(i).hasRemote)
            candidates << i;
    if (candidates.isEmpty())
        return;
    // bounded() returns a value below its argument, so 4 candidates give 0 to 3. It needs at least
    // one candidate, hence the return above.
    const Album& album = albums.at(candidates.at(int(QRandomGenerator64::global()->bounded(quint64(candidates.size())))));
    if (album.trackIds.isEmpty())
        return;
    const Track* first = scanner.trackAt(album.trackIds.first());
    if (!first)
        return;
    QList<Track> following;
    for (int i = 1; i < album.trackIds.size(); ++i)
        if (const Track* track = scanner.trackAt(album.trackIds.at(i)))
            following << *track;
    clearQueue();
    playWithFollowing(*first, following);
}

// Plays the list from the activated row, with the rows before it kept for the backward button.
void MainWindow::playPlaylistFrom(QTreeWidgetItem* item)
{
    if (!playlistTracksTree || !item)
        return;
    QList<Track> tracks;
    int start = 0;
    for (int row = 0; row < playlistTracksTree->topLevelItemCount(); ++row) {
        QTreeWidgetItem* rowItem = playlistTracksTree->topLevelItem(row);
        const Track* track = scanner.trackAt(rowItem->data(0, Qt::UserRole).toInt());
        if (!track)
            continue;
        // start counts the tracks collected, not the rows. If row 1 no longer resolves and row 3
        // was activated, start is 2. If the activated row itself is gone, play begins at the first
        // track.
        if (rowItem == item)
            start = int(tracks.size());
        tracks << *track;
    }
    playTracksFrom(tracks, start);
}

void MainWindow::playHistoryItem(QTreeWidgetItem* item)
{
    if (item)
        startTrack(item->data(0, Qt::UserRole).toInt());
}

// Starts the album's first track; startTrack() then lets autoplay queue the one after it.
void MainWindow::playAlbumItem(QListWidgetItem* item)
{
    if (!item)
        return;
    const QList<int> ids = scanner.searchTracks(item->data(Qt::UserRole).toInt(), QString(), false);
    if (!ids.isEmpty())
        startTrack(ids.first());
}

void MainWindow::showTrackContextMenu(const QPoint& point)
{
    if (!trackTree)
        return;
    QTreeWidgetItem* item = trackTree->itemAt(point);
    if (!item)
        return;
    // The menu's loop lets a rescan land while it is open: the row's track
    // is found again by its file when a choice is made, and a file that
    // left the library is not replaced by whatever took its number.
    const int shownId = item->data(0, Qt::UserRole).toInt();
    const QString path = item->data(0, kIdentityRole).toString();
    QMenu menu(this);
    QAction* play = menu.addAction(QStringLiteral("play"));
    QAction* queue = menu.addAction(QStringLiteral("queue"));
    QAction* next = menu.addAction(QStringLiteral("play next"));
    QAction* chosen = menu.exec(trackTree->viewport()->mapToGlobal(point));
    if (!chosen)
        return;
    const int id = resolveTrackId(shownId, path);
    if (id < 0)
        return;
    if (chosen == play)
        startTrack(id);
    else if (chosen == queue)
        enqueueTrackAt(id, false);
    else if (chosen == next)
        enqueueTrackAt(id, true);
}

// Rebuilds the queue page from the engine's list on each change, so rows do not have to be moved
// one by one.
void MainWindow::onQueueChanged(const QList<Track>& queue)
{
    if (!queueTree)
        return;
    queueTree->clear();
    const int width = QString::number(qMax<qsizetype>(1, queue.size())).size();
    QList<QTreeWidgetItem*> rows;
    for (int i = 0; i < queue.size(); ++i) {
        const Track& track = queue.at(i);
        auto* item = new QTreeWidgetItem;
        item->setText(0, QStringLiteral("%1").arg(i + 1, width, 10, QLatin1Char('0')));
        item->setText(1, QStringLiteral("%1 - %2").arg(track.title, track.artistText()));
        item->setText(2, formatDuration(trackDurationMs(track)));
        item->setText(3, QStringLiteral("x"));
        item->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
        item->setTextAlignment(1, Qt::AlignLeft | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(3, Qt::AlignCenter);
        // Here the role holds the queue position and not a track id, unlike in the other lists.
        // The path beside it lets queueRowPosition() find the entry again after the queue has
        // moved.
        item->setData(0, Qt::UserRole, i);
        item->setData(0, kIdentityRole, track.path);
        rows << item;
    }
    queueTree->addTopLevelItems(rows);
    updateToolSubPanelLayout();
}

// Finds where the entry that a row showed stands now, or -1 if it is gone. Positions in taken are
// skipped, so several rows with the same path can be given different entries.
int MainWindow::queuePositionNow(const QList<Track>& queue, int position, const QString& path, const QSet<int>& taken)
{
    const bool inQueue = position >= 0 && position < queue.size();
    // A null path means that the row carries no identity, so only its position can be checked. An
    // empty but not null path is compared like any other.
    if (path.isNull())
        return inQueue && !taken.contains(position) ? position : -1;
    if (inQueue && !taken.contains(position) && queue.at(position).path == path)
        return position;
    int best = -1;
    for (int i = 0; i < queue.size(); ++i) {
        if (taken.contains(i) || queue.at(i).path != path)
            continue;
        // The nearest match wins: for position 5 and matches at 3 and 8, it is 3. At equal
        // distance the lower one stays, because only a smaller distance replaces it.
        if (best < 0 || qAbs(i - position) < qAbs(best - position))
            best = i;
    }
    return best;
}

int MainWindow::queueRowPosition(const QTreeWidgetItem* row) const
{
    if (!row)
        return -1;
    const QVariant path = row->data(0, kIdentityRole);
    return queuePositionNow(engine.queue(), row->data(0, Qt::UserRole).toInt(),
                            path.isValid() ? path.toString() : QString());
}

void MainWindow::onPositionSliderMoved(int value)
{
    if (!positionSlider)
        return;
    // During a drag only the time text follows the handle; the seek waits for the release, so the
    // engine is not sent one for each step.
    if (seekDragging) {
        if (timeText)
            timeText->setText(QStringLiteral("%1 / %2").arg(formatDuration(value), formatDuration(shownDurationMs())));
    } else if (positionSlider->isSliderDown()) {
        const bool playing = engine.state() == PlaybackEngine::Playing;
        updateDiscordPresence(value, playing);
        QTimer::singleShot(350, this, [this, playing] { updateDiscordPresence(engine.positionMs(), playing); });
    }
}

void MainWindow::onPositionSliderReleased()
{
    // Reset before the slider test, so the drag state ends even without a slider.
    seekDragging = false;
    if (!positionSlider)
        return;
    const int value = positionSlider->value();
    // The engine keeps a seek given while the track loads; the bar shows it
    // until the track arrives there.
    Track loading;
    if (loadingTrack(&loading)) {
        // The path is kept with the position, so the held value can be tied to this track and not
        // to another that loads after it.
        loadingSeekPath = loading.path;
        loadingSeekMs = value;
    }
    engine.seek(value);
    const bool playing = engine.state() == PlaybackEngine::Playing;
    updateDiscordPresence(value, playing);
    QTimer::singleShot(350, this, [this, playing] { updateDiscordPresence(engine.positionMs(), playing); });
}

void MainWindow::onVolumeChanged(int value)
{
    // Slider steps of a hundredth become the engine's range: 35 gives 0.35, and values outside 0
    // to 100 end at 0.0 or 1.0.
    const double volume = qBound(0.0, value / 100.0, 1.0);
    if (settings)
        settings->volume = volume;
    engine.setVolume(volume);
}

// The setting is stored first because queueNextAlbumTrack() reads it. Turning autoplay off leaves
// the entries in the queue where they are.
void MainWindow::onAutoplayToggled(bool on)
{
    if (settings)
        settings->autoplay = on;
    engine.setQueuePlaybackEnabled(on);
    if (on)
        queueNextAlbumTrack();
}

void MainWindow::onPlaybackError(const QString& message)
{
    // The error comes before the state change that goes with it (a device
    // that would not start): the button says what a click does now, also
    // while the box is open.
    updatePlayButtonText();
    // The box is shown only when the setting asks for it; the button above is updated in either
    // case.
    if (!settings || !settings->showPlaybackErrors)
        return;
    QMessageBox::warning(this, QStringLiteral("playback"), message, QMessageBox::Ok);
}
