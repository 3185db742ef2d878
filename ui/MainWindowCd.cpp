// Stand-in for the audio CD in the window.
#include "MainWindow.h"

QList<Track> MainWindow::cdTracksFromDisc() { return {}; }

void MainWindow::fetchCdAudio() {}

void MainWindow::lookupCd() {}

void MainWindow::ejectCd() {}

void MainWindow::ripCd() {}
