// Stand-in for the queue and playback actions: play/pause toggles what the
// engine holds, the rest waits for the views.
#include "MainWindow.h"

void MainWindow::togglePlayPause()
{
    const PlaybackEngine::State state = engine.state();
    if (state == PlaybackEngine::Playing || state == PlaybackEngine::Paused) {
        engine.toggle();
        updatePlayButtonText();
    }
}

void MainWindow::playPrevious() {}

void MainWindow::playNext() {}

bool MainWindow::playPreviousInQueue() { return false; }

void MainWindow::startTrack(int trackId) { Q_UNUSED(trackId); }

void MainWindow::enqueueTrackAt(int trackId, bool next)
{
    Q_UNUSED(trackId);
    Q_UNUSED(next);
}

void MainWindow::queueNextAlbumTrack() {}

void MainWindow::enqueueFollowingTrack() {}

int MainWindow::nextAlbumTrackId() const { return -1; }

void MainWindow::clearQueue()
{
    queueTrackIds.clear();
    queueTracks.clear();
    queuePosition = -1;
}

void MainWindow::updateQueuePositionForTrack(const Track& track) { Q_UNUSED(track); }

void MainWindow::queueSelected() {}

void MainWindow::playRandomTracks() {}

void MainWindow::playRandomAlbum() {}

void MainWindow::playPlaylistFrom(QTreeWidgetItem* item) { Q_UNUSED(item); }

void MainWindow::playHistoryItem(QTreeWidgetItem* item) { Q_UNUSED(item); }

void MainWindow::showTrackContextMenu(const QPoint& point) { Q_UNUSED(point); }

void MainWindow::onQueueChanged(const QList<Track>& queue) { Q_UNUSED(queue); }

void MainWindow::playAlbumItem(QListWidgetItem* item) { Q_UNUSED(item); }

void MainWindow::onPositionSliderMoved(int value) { Q_UNUSED(value); }

void MainWindow::onPositionSliderReleased() {}

void MainWindow::onVolumeChanged(int value) { Q_UNUSED(value); }

void MainWindow::onAutoplayToggled(bool on) { Q_UNUSED(on); }

void MainWindow::onPlaybackError(const QString& message) { Q_UNUSED(message); }
