// Stand-in for the lyrics view, its sync and the batch lyric build.
#include "MainWindow.h"

bool MainWindow::isLyricsViewVisible() const { return false; }

void MainWindow::startLyricsSync(const Track& track) { Q_UNUSED(track); }

void MainWindow::startLyricsSyncForCurrentTrack() {}

void MainWindow::cancelLyricsSync() {}

void MainWindow::setLyricsSyncTimerActive(bool on) { Q_UNUSED(on); }

void MainWindow::updateLyricsSyncStatus() {}

void MainWindow::updateLyricsView(qint64 positionMs) { Q_UNUSED(positionMs); }

void MainWindow::scrollLyricsToLine(int line, const QString& html)
{
    Q_UNUSED(line);
    Q_UNUSED(html);
}

void MainWindow::promptLyricsCacheBuild() {}

void MainWindow::updateLyricsBuildPrompt() {}

void MainWindow::startPendingLyricsBuild() {}

void MainWindow::finishLyricsCacheBuild() {}

void MainWindow::setLyricsBuildTimerActive(bool on) { Q_UNUSED(on); }

void MainWindow::updateLyricsBuildStatus() {}

void MainWindow::pollLyricsBuildProgress() {}

void MainWindow::lyricsOverlaySecondButton() {}

void MainWindow::lyricsOverlayThirdButton() {}

void MainWindow::lyricsOverlayModeButton() {}
