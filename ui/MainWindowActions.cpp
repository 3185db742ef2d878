// Stand-in for the overlay buttons and the console restart.
#include "MainWindow.h"

void MainWindow::onOverlayFirstButton() {}

void MainWindow::onOverlaySecondButton() {}

void MainWindow::onOverlayThirdButton() {}

void MainWindow::onOverlayModeButton() {}

void MainWindow::restartInMode(bool saveMode) { Q_UNUSED(saveMode); }
