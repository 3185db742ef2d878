// The overlay buttons' dispatch (each branch lives with the prompt it serves:
// the lyric-cache prompt or the update prompts) and the restart into the
// console.
#include "MainWindow.h"

#include <QApplication>

void MainWindow::onOverlayFirstButton()
{
    if (updateOverlay && updateOverlay->property("lyricsBuildPrompt").toBool())
        startPendingLyricsBuild();
    else
        updateOverlayFirstButton();
}

void MainWindow::onOverlaySecondButton()
{
    if (updateOverlay && updateOverlay->property("lyricsBuildPrompt").toBool())
        lyricsOverlaySecondButton();
    else
        updateOverlaySecondButton();
}

void MainWindow::onOverlayThirdButton()
{
    if (updateOverlay && updateOverlay->property("lyricsBuildRunning").toBool())
        lyricsOverlayThirdButton();
    else
        hideUpdateOverlay();
}

void MainWindow::onOverlayModeButton()
{
    if (updateOverlay && updateOverlay->property("lyricsBuildPrompt").toBool() && settings)
        lyricsOverlayModeButton();
}

void MainWindow::restartInMode(bool saveMode)
{
    if (settings) {
        settings->saveMode = saveMode;
        settings->savedInterfaceMode = saveMode ? QStringLiteral("lowend") : QStringLiteral("gui");
        settings->save();
    }
    qApp->setProperty("restartLowEndMode", true);
    QCoreApplication::quit();
}
