// Stand-in for the now-playing handlers: they keep the playing id and the
// queue position, nothing is shown yet.
#include "MainWindow.h"

void MainWindow::onTrackStarted(const Track& track)
{
    playingTrackId = track.id;
    updateQueuePositionForTrack(track);
    updatePlayButtonText();
}

void MainWindow::onPlaybackStateChanged(PlaybackEngine::State state)
{
    if (state == PlaybackEngine::Stopped)
        playingTrackId = -1;
    updatePlayButtonText();
}

void MainWindow::onPositionChanged(qint64 positionMs, qint64 durationMs)
{
    Q_UNUSED(positionMs);
    Q_UNUSED(durationMs);
}

void MainWindow::updateNowPlaying() {}

QString MainWindow::nowPlayingText(const Track& track) const
{
    Q_UNUSED(track);
    return QString();
}

void MainWindow::updateTrackInfo(const Track& track) { Q_UNUSED(track); }

void MainWindow::updateDiscordPresence(qint64 positionMs, bool refresh)
{
    Q_UNUSED(positionMs);
    Q_UNUSED(refresh);
}

void MainWindow::refindPlayingTrack() {}
