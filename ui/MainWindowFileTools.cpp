// Stand-in for convert, verify and the duplicate finder.
#include "MainWindow.h"

void MainWindow::convertFiles() {}

void MainWindow::verifyFiles() {}

void MainWindow::findDuplicates() {}
