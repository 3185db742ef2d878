// Stand-in for the cover popup and the notices.
#include "MainWindow.h"

void MainWindow::showCoverPopup() {}

void MainWindow::showToast(QWidget* parent, const QString& text)
{
    Q_UNUSED(parent);
    Q_UNUSED(text);
}

void MainWindow::showCoverCopiedOverlay(QWidget* window, const QString& text) { showToast(window, text); }

bool MainWindow::filterCoverClick(QObject* watched, QEvent* event)
{
    Q_UNUSED(watched);
    Q_UNUSED(event);
    return false;
}

bool MainWindow::filterPopupCoverClick(QObject* watched, QEvent* event)
{
    Q_UNUSED(watched);
    Q_UNUSED(event);
    return false;
}
