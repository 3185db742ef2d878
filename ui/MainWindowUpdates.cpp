// Stand-in for the update check and the update overlay.
#include "MainWindow.h"

void MainWindow::checkForUpdates() {}

void MainWindow::handleUpdateCheckReply(QNetworkReply* reply) { Q_UNUSED(reply); }

void MainWindow::showUpdatePrompt(const QString& tag, const QString& baseName, const QString& baseUrl,
                                  const QString& mlName, const QString& mlUrl, const QString& notes)
{
    Q_UNUSED(tag);
    Q_UNUSED(baseName);
    Q_UNUSED(baseUrl);
    Q_UNUSED(mlName);
    Q_UNUSED(mlUrl);
    Q_UNUSED(notes);
}

void MainWindow::showUpdateVariantPrompt() {}

void MainWindow::downloadUpdate() {}

void MainWindow::hideUpdateOverlay() {}

void MainWindow::layoutUpdateOverlay() {}

void MainWindow::setUpdateBlur(bool on) { Q_UNUSED(on); }

void MainWindow::updateOverlayFirstButton() {}

void MainWindow::updateOverlaySecondButton() {}
