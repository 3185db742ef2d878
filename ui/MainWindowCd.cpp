// The audio CD in the window: the disc's tracks fetched into the library in
// the background, the disc lookup, the eject and the rip.
#include "MainWindow.h"

#include "CdDialogs.h"
#include "CdTracks.h"
#include "RipRun.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

QList<Track> MainWindow::cdTracksFromDisc()
{
    return cdTracksFromDrive(QString());
}

QList<Track> MainWindow::fetchCdAudioTask()
{
    return cdTracksFromDisc();
}

void MainWindow::fetchCdAudio()
{
    const int generation = ++cdFetchGeneration;
    setFetching(true);
    auto* watcher = new QFutureWatcher<QList<Track>>(this);
    connect(watcher, &QFutureWatcher<QList<Track>>::finished, this, [this, watcher, generation] {
        const QList<Track> tracks = watcher->result();
        watcher->deleteLater();
        if (generation != cdFetchGeneration)
            return;
        // No disc before and none now: nothing to regroup or refill.
        if (!tracks.isEmpty() || !scanner.cdTracks().isEmpty())
            scanner.setCdTracks(tracks);
        setFetching(false);
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), &MainWindow::fetchCdAudioTask));
}

void MainWindow::lookupCd()
{
    showCdLookup(this, [this](QWidget* dialog) { applyDialogStyle(dialog); });
}

void MainWindow::ejectCd()
{
    ejectCdWithReport(this);
}

void MainWindow::ripCd()
{
    if (cdRipRunning())
        return;
    runCdRip(this, settings ? *settings : AppSettings(), [this](QWidget* dialog) { applyDialogStyle(dialog); });
}
