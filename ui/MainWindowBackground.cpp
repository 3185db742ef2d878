// Stand-in for the window background.
#include "MainWindow.h"

void MainWindow::applyBackgroundTo(QWidget* widget) { Q_UNUSED(widget); }
