// Stand-in for the window's Last.fm calls.
#include "MainWindow.h"

void MainWindow::sendLastfmNowPlaying(const Track& track) { Q_UNUSED(track); }

void MainWindow::scrobbleTrack(const Track& track) { Q_UNUSED(track); }
