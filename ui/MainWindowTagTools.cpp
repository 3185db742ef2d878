// Stand-in for the tag tools.
#include "MainWindow.h"

void MainWindow::editTags() {}

void MainWindow::fillMissingTags() {}

void MainWindow::renameFilesFromTags() {}

QList<Track> MainWindow::selectedLocalTracks() const { return {}; }
