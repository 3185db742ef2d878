// Stand-in for the settings dialog and its live preview.
#include "MainWindow.h"

void MainWindow::openSettings() {}

void MainWindow::previewAppearance(const AppearancePreviewState& state) { Q_UNUSED(state); }
