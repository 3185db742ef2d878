// The lyrics view, the single-track lyric sync behind it, and the batch build
// of the lyric cache offered on the update overlay after every rescan.
#include "MainWindow.h"
#include "SettingsStore.h"

#include "LyricBatch.h"
#include "LyricSync.h"
#include "LyricsView.h"
#include "TextFormat.h"

#include <QAbstractTextDocumentLayout>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace {

// Runs two kinds of lyric work on the thread pool and shows their state. For the playing track,
// startLyricsSync launches a job, finishLyricsSync takes its result, and updateLyricsView draws
// the lines and scrolls to the current one. For the batch, promptLyricsCacheBuild checks
// candidates, applyLyricsBuildCheck shows the offer, startPendingLyricsBuild runs it and
// finishLyricsCacheBuild reports the end. Workers get copies plus a shared cancel flag and
// counter, while watcher signals and timers bring progress back to the window. Late answers are
// recognised by comparing the cancel pointer, the check generation or overlaySession.
const char kPromptProperty[] = "lyricsBuildPrompt";
const char kRunningProperty[] = "lyricsBuildRunning";
// QProgressBar replaces %p with the percentage. The text also acts as a marker:
// finishLyricsCacheBuild compares the bar's format with it to tell whether the bar still carries
// the batch's format.
const QString kBuildFormat = QStringLiteral("building lyric cache: %p%");
const QString kDownloadFormat = QStringLiteral("downloading: %p%");

// A task still running when its watcher goes (the window closing) is told
// to stop at its next check; after a normal end the flag is read no more.
void cancelWhenDestroyed(QObject* watcher, const LyricCancelFlag& cancel)
{
    // The lambda holds its own reference to the flag, so the flag outlives the window for as long
    // as a worker still reads it.
    QObject::connect(watcher, &QObject::destroyed, [cancel] { cancel->store(true); });
}

} // namespace

// Gates the whole sync: while this is false startLyricsSync launches no work, finishLyricsSync
// drops its result and the status timer stops itself.
bool MainWindow::isLyricsViewVisible() const
{
    if (!lyricsLabel || !lyricsScroll || !lyricsPanel || !toolsTabs)
        return false;
    return toolsTabs->currentWidget() == infoPage && lyricsPanel->isVisible() && lyricsScroll->isVisible()
        && isVisible();
}

// Resets the state for the new track first, then either explains in the label why nothing runs or
// launches one job. A hidden view gets only a text, and updateLyricsView does not launch a sync
// later, so this has to be called again once the view is shown.
void MainWindow::startLyricsSync(const Track& track)
{
    // Has to come before the estimate and the new flag are set below, because it resets the one
    // and drops the other.
    cancelLyricsSync();
    lyricsTrackId = track.id;
    currentLyricLine = -1;
    // With an empty result updateLyricsView shows a status text instead of the previous track's
    // lines.
    lyricsResult = LyricsSyncResult();
    if (!lyricsLabel)
        return;

    const bool blank = track.unsyncedLyrics.trimmed().isEmpty();
    if (!isLyricsViewVisible()) {
        if (track.path.isEmpty())
            lyricsLabel->setText(QStringLiteral("nothing playing"));
        else if (blank)
            lyricsLabel->setText(QStringLiteral("no tag.unsyncedlyrics content"));
        else
            lyricsLabel->setText(QStringLiteral("open info to sync lyrics"));
        return;
    }
    if (track.path.isEmpty()) {
        lyricsLabel->setText(QStringLiteral("nothing playing"));
        return;
    }
    if (blank) {
        lyricsLabel->setText(QStringLiteral("no tag.unsyncedlyrics content"));
        return;
    }

    const qint64 durationMs = trackDurationMs(track);
    lyricsSyncEstimateMs = estimateLyricsSyncMs(durationMs, settings && settings->lyricsUseMl);
    setLyricsSyncTimerActive(true);

    // The local copy supplies only the audio path; the lyrics, duration and id still come from the
    // track passed in.
    const Track copy = preferLocalCopy(track);
    // If no such file exists, the sync still runs, but with an empty audio path.
    const QString audioPath = QFileInfo(copy.path).isFile() ? copy.path : QString();
    const bool useMl = settings ? settings->lyricsUseMl : true;

    auto* watcher = new QFutureWatcher<LyricsSyncResult>(this);
    auto cancel = std::make_shared<std::atomic_bool>(false);
    auto progress = std::make_shared<std::atomic_int>(0);
    lyricsSyncCancel = cancel;
    lyricsSyncProgress = progress;
    // The job carries its own pointers because the members may belong to a newer sync by the time
    // it finishes; finishLyricsSync compares the two.
    const LyricsSyncJob job{watcher, track.id, cancel, progress};
    // Connected before setFuture, so that a job that ends at once cannot finish unnoticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, job] { finishLyricsSync(job); });
    cancelWhenDestroyed(watcher, cancel);
    // Everything is captured by value, so the worker touches no member of the window and a rescan
    // cannot change its input.
    watcher->setFuture(QtConcurrent::run([lyrics = track.unsyncedLyrics, audioPath, durationMs, useMl, cancel,
                                          progress] {
        return syncLyrics(lyrics, audioPath, durationMs, useMl, cancel, progress);
    }));
}

// The id matters at the end of the sync: finishLyricsSync drops the result unless lyricsTrackId
// equals playingTrackId, so starting with an outdated id would waste the whole run.
void MainWindow::startLyricsSyncForCurrentTrack()
{
    Track track = engine.currentTrack();
    // The engine's copy keeps the id it was queued with; after a rescan the
    // library knows the track by the id the window found again.
    if (!track.path.isEmpty())
        track.id = playingTrackId;
    startLyricsSync(track);
}

// Does not wait for the worker. The flag asks it to stop, and its watcher still reaches
// finishLyricsSync, which deletes it and ignores the result because the member no longer matches
// the job's flag.
void MainWindow::cancelLyricsSync()
{
    lyricsSyncTimer.stop();
    lyricsSyncPhase = 0;
    lyricsSyncPercent = 0;
    lyricsSyncEstimateMs = 60000;
    if (lyricsSyncCancel) {
        // The flag must be set before the member is reset; the worker and the job keep their own
        // references, so the reset only drops the window's.
        lyricsSyncCancel->exchange(true);
        lyricsSyncCancel.reset();
    }
    lyricsSyncProgress.reset();
}

// Switching on leaves lyricsSyncEstimateMs alone, so the caller can set it beforehand; switching
// off puts it back to the default.
void MainWindow::setLyricsSyncTimerActive(bool on)
{
    if (on) {
        lyricsSyncPhase = 1;
        lyricsSyncPercent = 0;
        lyricsSyncElapsed.restart();
        // Shows the first status now instead of at the first timer tick.
        updateLyricsSyncStatus();
        if (!lyricsSyncTimer.isActive())
            lyricsSyncTimer.start();
    } else {
        lyricsSyncTimer.stop();
        lyricsSyncEstimateMs = 60000;
        lyricsSyncPhase = 0;
        lyricsSyncPercent = 0;
    }
}

// A hidden view stops the timer here. When the view is shown again during the same sync,
// updateLyricsView therefore falls back to the fixed status of phase 1 and 0 percent.
void MainWindow::updateLyricsSyncStatus()
{
    if (!lyricsLabel)
        return;
    if (isLyricsViewVisible())
        lyricsLabel->setText(lyricsSyncStatusText(lyricsSyncPhase, lyricsSyncPercent));
    else
        lyricsSyncTimer.stop();
}

// Works through the cases from least to most known: nothing playing, no result yet, a result
// without lines, and finally lines that can follow the position.
void MainWindow::updateLyricsView(qint64 positionMs)
{
    if (!isLyricsViewVisible())
        return;
    if (playingTrackId < 0) {
        lyricsLabel->setText(QStringLiteral("nothing playing"));
        return;
    }
    if (!lyricsResult.hasLyrics) {
        const Track* track = scanner.trackAt(playingTrackId);
        const bool hasLyrics = track && !track->unsyncedLyrics.trimmed().isEmpty();
        // While the timer runs it owns the phase and percent, so the live status is repeated
        // rather than reset to its start.
        if (hasLyrics && lyricsSyncTimer.isActive()) {
            updateLyricsSyncStatus();
            return;
        }
        lyricsLabel->setText(hasLyrics ? lyricsSyncStatusText(1, 0) : QStringLiteral("no tag.unsyncedlyrics content"));
        return;
    }
    if (lyricsResult.lines.isEmpty()) {
        // Passing -1 means that no line is current.
        lyricsLabel->setText(lyricsViewHtml(lyricsResult, -1));
        return;
    }
    const int line = currentLyricLineAt(lyricsResult.lines, positionMs);
    const QString html = lyricsViewHtml(lyricsResult, line);
    lyricsLabel->setText(html);
    currentLyricLine = line;
    // The scroll waits for the next turn of the event loop, so the label can take in the new text
    // before the scroll bar's range is used. The html goes along by value, so the text measured is
    // the one set here.
    if (line >= 0 && lyricsScroll)
        QTimer::singleShot(0, this, [this, line, html] { scrollLyricsToLine(line, html); });
}

// Called once for each job that ends, including cancelled and superseded ones. A result that
// arrives while the view is hidden is dropped, not kept for later.
void MainWindow::finishLyricsSync(const LyricsSyncJob& job)
{
    // The future has finished, so this does not block. The watcher is deleted later because its
    // own signal is still being delivered.
    const LyricsSyncResult result = job.watcher->result();
    job.watcher->deleteLater();
    job.progress->store(100);

    // A superseded job ending late must not stop the status of the sync
    // that replaced it.
    const bool current = lyricsSyncCancel == job.cancel;
    // An empty member means the sync was cancelled and nothing replaced it, so clearing the status
    // disturbs no other job.
    if (current || !lyricsSyncCancel) {
        lyricsSyncTimer.stop();
        lyricsSyncPhase = 0;
        lyricsSyncPercent = 0;
        lyricsSyncEstimateMs = 60000;
    }
    if (current) {
        lyricsSyncCancel.reset();
        lyricsSyncProgress.reset();
    }
    // Every new sync cancels the one before, so the current job is the one
    // started for lyricsTrackId (which a rescan renumbers with the playing
    // track).
    if (job.cancel->load() || !current || lyricsTrackId != playingTrackId || !isLyricsViewVisible())
        return;
    lyricsResult = result;
    currentLyricLine = -1;
    updateLyricsView(engine.positionMs());
}

// QLabel does not tell where a line of its rich text lies, so the same html is laid out again in a
// separate document and the line's position is read from there.
void MainWindow::scrollLyricsToLine(int line, const QString& html)
{
    if (!lyricsScroll || !lyricsLabel)
        return;
    QTextDocument document;
    // Font, margin and width must match the label, otherwise lines would wrap differently and the
    // computed position would drift.
    document.setDefaultFont(lyricsLabel->font());
    document.setDocumentMargin(lyricsLabel->margin());
    document.setHtml(html);
    document.setTextWidth(std::max(1, lyricsLabel->contentsRect().width()));
    QTextBlock block = document.firstBlock();
    for (int i = 0; i < line + 1 && block.isValid(); ++i)
        block = block.next();
    if (!block.isValid())
        return;
    const QTextLayout* layout = block.layout();
    // A long lyric wraps into several layout lines, so their rectangles are united to centre on
    // the whole lyric. They are relative to the block, hence the shift by the block's position
    // afterwards.
    QRectF area;
    for (int i = 0; layout && i < layout->lineCount(); ++i)
        area = area.united(layout->lineAt(i).naturalTextRect());
    area.translate(document.documentLayout()->blockBoundingRect(block).topLeft());
    // Puts the middle of the lyric in the middle of the viewport. With a top of 0, a centre at 900
    // and a viewport 400 high, the bar goes to 700; a centre at 50 gives -150, which the clamp
    // raises to the bar's minimum.
    const int y = lyricsLabel->contentsRect().top() + qRound(area.center().y())
        - lyricsScroll->viewport()->height() / 2;
    QScrollBar* bar = lyricsScroll->verticalScrollBar();
    bar->setValue(std::clamp(y, bar->minimum(), bar->maximum()));
}

void MainWindow::promptLyricsCacheBuild()
{
    if (!settings || !updateOverlay || !updateOverlayLabel)
        return;
    // Each call makes earlier checks stale. If the mode is switched twice quickly, only the answer
    // to the last check reaches the overlay.
    const int generation = ++lyricsBuildCheckGeneration;
    // Only cheap rules here; file checks and cache lookups go to the pool.
    QList<LyricBuildCandidate> candidates;
    for (const Track& track : scanner.tracks()) {
        if (!mayOfferLyricBuild(track, declinedLyricsBuildPaths))
            continue;
        candidates.append({track.id, preferLocalCopy(track).path, track.unsyncedLyrics, trackDurationMs(track)});
    }
    auto* watcher = new QFutureWatcher<QList<int>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation, candidates] {
        // Deletion waits for the event loop, so reading the result below still works.
        watcher->deleteLater();
        if (generation == lyricsBuildCheckGeneration)
            applyLyricsBuildCheck(candidates, watcher->result());
    });
    // The mode is part of the check, which is why lyricsOverlayModeButton runs it again after a
    // switch.
    watcher->setFuture(QtConcurrent::run(pendingLyricBuildIds, candidates, settings->lyricsUseMl));
}

// Turns the answer of the pool check into the prompt, or withdraws a prompt that has nothing left
// to offer.
void MainWindow::applyLyricsBuildCheck(const QList<LyricBuildCandidate>& candidates, const QList<int>& ids)
{
    if (!settings || !updateOverlay || !updateOverlayLabel)
        return;
    // A build in progress keeps the overlay: the prompt would offer a
    // second batch and lose the running one's cancel button. What it leaves
    // unbuilt is offered after the next rescan.
    if (updateOverlay->property(kRunningProperty).toBool())
        return;

    // The answer names tracks by the ids of the library the check started
    // from (in candidate order); each is found again by its file, since a
    // library change may have renumbered them meanwhile.
    QList<int> pending;
    QStringList paths;
    QSet<int> taken;
    // Moves only forward, which works because both lists have the same order. With candidates 3,
    // 5, 9 and ids 5, 9 it stops at index 1, then at 2. An id out of order would run to the end
    // and break off the loop.
    int at = 0;
    for (int id : ids) {
        while (at < candidates.size() && candidates.at(at).id != id)
            ++at;
        if (at == candidates.size())
            break;
        const Track* track = scanner.trackAt(resolveTrackId(id, candidates.at(at).path));
        // Two old ids may lead to the same track now; it is offered and counted once.
        if (track && !taken.contains(track->id)) {
            taken.insert(track->id);
            pending.append(track->id);
            paths.append(track->path);
        }
    }

    if (pending.isEmpty()) {
        pendingLyricsBuildIds.clear();
        pendingLyricsBuildPaths.clear();
        // Hides the overlay only if it shows this prompt, so another message on it stays.
        if (updateOverlay->property(kPromptProperty).toBool())
            hideUpdateOverlay();
        return;
    }
    // The ids serve the build and the paths serve a refusal; both lists are filled and cleared
    // together.
    pendingLyricsBuildIds = pending;
    pendingLyricsBuildPaths = paths;
    // Also disarms the delayed hide of a build that has just finished, which would otherwise close
    // this new prompt.
    ++overlaySession;
    updateOverlay->setProperty(kPromptProperty, true);
    updateOverlay->setProperty(kRunningProperty, false);
    updateOverlay->setProperty("variantPrompt", false);
    updateLyricsBuildPrompt();
    if (updateReleaseNotesScroll)
        updateReleaseNotesScroll->hide();
    if (updateProgress) {
        updateProgress->hide();
        updateProgress->setRange(0, 100);
        updateProgress->setValue(0);
    }
    // Texts and enabled states are all set again, because a finished build leaves the buttons
    // disabled and the third one with its cancel text.
    const QList<QPair<QPushButton*, QString>> buttons = {
        {updateYesButton, QStringLiteral("yes")},
        {updateNoButton, QStringLiteral("no")},
        {updateLaterButton, QStringLiteral("ask again next time")},
    };
    for (const auto& [button, text] : buttons) {
        if (!button)
            continue;
        button->setText(text);
        button->setEnabled(true);
        button->show();
    }
    if (updateYesButton)
        updateYesButton->setToolTip(QString());
    if (updateNoButton)
        updateNoButton->setToolTip(QString());
    if (updateModeButton) {
        updateModeButton->show();
        updateModeButton->setEnabled(true);
    }
    layoutUpdateOverlay();
    setUpdateBlur(true);
    updateOverlay->show();
    updateOverlay->raise();
}

// Besides writing the text this stores lyricsBuildEstimateMs, which updateLyricsBuildStatus shows
// as the eta until the first progress arrives.
void MainWindow::updateLyricsBuildPrompt()
{
    if (!settings || !updateOverlayLabel)
        return;
    const int n = int(pendingLyricsBuildIds.size());
    qint64 weighted = 0;
    for (int id : qAsConst(pendingLyricsBuildIds)) {
        if (const Track* track = scanner.trackAt(id))
            weighted += lyricsBuildWeightMs(trackDurationMs(*track));
    }
    const bool useMl = settings->lyricsUseMl;
    lyricsBuildEstimateMs = estimateLyricsBuildMs(n, weighted, useMl);
    updateOverlayLabel->setText(
        QStringList{QStringLiteral("build lyrics for %1 uncached track%2?")
                        .arg(n)
                        .arg(n == 1 ? QString() : QStringLiteral("s")),
                    QStringLiteral("estimated time: %1").arg(formatDuration(lyricsBuildEstimateMs)),
                    QStringLiteral("mode: %1").arg(useMl ? QStringLiteral("ml hybrid") : QStringLiteral("heuristic"))}
            .join(QLatin1Char('\n')));
    if (updateLaterButton) {
        updateLaterButton->setText(QStringLiteral("ask again next time"));
        updateLaterButton->setToolTip(QString());
    }
    if (updateModeButton) {
        // The button names the mode it switches to, not the one in use.
        updateModeButton->setText(useMl ? QStringLiteral("use heuristic") : QStringLiteral("use ml hybrid"));
        updateModeButton->setToolTip(QStringLiteral("switch lyric cache build mode"));
    }
}

// Uses up the pending lists and turns the prompt into a progress display whose third button
// cancels. Tracks that have left the library are skipped, and if none remain the overlay closes.
void MainWindow::startPendingLyricsBuild()
{
    if (pendingLyricsBuildIds.isEmpty() || !updateOverlay || !updateOverlayLabel) {
        hideUpdateOverlay();
        return;
    }
    QList<Track> jobs;
    for (int id : qAsConst(pendingLyricsBuildIds)) {
        const Track* track = scanner.trackAt(id);
        if (!track)
            continue;
        // Only the file comes from the local copy; lyrics and duration are taken from the
        // library's track, as they were for the check.
        Track job = preferLocalCopy(*track);
        job.unsyncedLyrics = track->unsyncedLyrics;
        job.durationMs = trackDurationMs(*track);
        jobs.append(job);
    }
    pendingLyricsBuildIds.clear();
    pendingLyricsBuildPaths.clear();
    if (jobs.isEmpty()) {
        hideUpdateOverlay();
        return;
    }
    const int n = int(jobs.size());
    const int session = ++overlaySession;

    updateOverlay->setProperty(kPromptProperty, false);
    // Must be set before updateLyricsBuildStatus is called, since that returns at once while the
    // property is false.
    updateOverlay->setProperty(kRunningProperty, true);
    lyricsBuildPhase = 1;
    lyricsBuildElapsed.restart();
    updateLyricsBuildStatus();
    if (!lyricsBuildTimer.isActive())
        lyricsBuildTimer.start();

    if (updateReleaseNotesScroll)
        updateReleaseNotesScroll->hide();
    if (updateProgress) {
        // The counter is scaled to two steps per track: 5 tracks give a range of 0 to 10.
        updateProgress->setRange(0, 2 * n);
        updateProgress->setValue(0);
        updateProgress->setFormat(kBuildFormat);
        updateProgress->show();
    }
    for (QPushButton* button : {updateYesButton, updateNoButton, updateModeButton})
        if (button)
            button->hide();
    if (updateLaterButton) {
        updateLaterButton->setText(QStringLiteral("cancel"));
        updateLaterButton->setToolTip(QString());
        updateLaterButton->setEnabled(true);
        updateLaterButton->show();
    }
    layoutUpdateOverlay();

    auto cancel = std::make_shared<std::atomic_bool>(false);
    auto counter = std::make_shared<std::atomic_int>(0);
    lyricsBuildCancel = cancel;
    lyricsBuildTotal = 2 * n;
    lyricsBuildDone = 0;

    // The worker only raises the counter; this timer carries the value to the bar and the status
    // text on the window's thread.
    auto* poll = new QTimer(this);
    poll->setInterval(120);
    connect(poll, &QTimer::timeout, this, [this, counter] { pollLyricsBuildProgress(counter); });
    poll->start();

    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, poll, counter, cancel, n, session] {
        finishLyricsCacheBuild(watcher, poll, counter, cancel, n, session);
    });
    cancelWhenDestroyed(watcher, cancel);
    const bool useMl = settings ? settings->lyricsUseMl : true;
    watcher->setFuture(QtConcurrent::run(buildLyricsCacheBatch, jobs, useMl, LyricCancelFlag(cancel),
                                         LyricProgress(counter)));
}

void MainWindow::pollLyricsBuildProgress(const LyricProgress& counter)
{
    lyricsBuildDone = counter->load();
    if (updateProgress)
        updateProgress->setValue(lyricsBuildDone);
    updateLyricsBuildStatus();
}

// Ends the batch whether it ran through or was cancelled. Timers and counts are cleared in both
// cases, but the overlay is changed further only if it still belongs to this session.
void MainWindow::finishLyricsCacheBuild(QFutureWatcher<void>* watcher, QTimer* pollTimer, const LyricProgress& counter,
                                        const LyricCancelFlag& cancel, int jobCount, int session)
{
    pollTimer->stop();
    pollTimer->deleteLater();
    watcher->deleteLater();
    lyricsBuildTimer.stop();
    lyricsBuildPhase = 0;
    lyricsBuildEstimateMs = 0;
    lyricsBuildDone = 0;
    lyricsBuildTotal = 0;

    const bool cancelled = cancel->load();
    // Comparing the pointers leaves the flag of another build alone.
    if (lyricsBuildCancel == cancel)
        lyricsBuildCancel.reset();
    if (!updateOverlay)
        return;
    // Cleared ahead of the session check, because applyLyricsBuildCheck shows no prompt while it
    // is set.
    updateOverlay->setProperty(kRunningProperty, false);

    // Another prompt took the overlay meanwhile: it keeps its texts and
    // buttons; only the bar's format goes back to the download's.
    if (session != overlaySession) {
        if (updateProgress && updateProgress->format() == kBuildFormat)
            updateProgress->setFormat(kDownloadFormat);
        return;
    }

    if (updateProgress) {
        updateProgress->hide();
        updateProgress->setRange(0, 100);
        updateProgress->setValue(0);
        updateProgress->setFormat(kDownloadFormat);
    }
    // The buttons stay visible but disabled while the closing message shows, as there is nothing
    // left to answer.
    for (QPushButton* button : {updateYesButton, updateNoButton, updateLaterButton}) {
        if (button) {
            button->show();
            button->setEnabled(false);
        }
    }
    if (updateModeButton)
        updateModeButton->hide();
    if (updateOverlayLabel) {
        const QString plural = jobCount == 1 ? QString() : QStringLiteral("s");
        if (!cancelled) {
            updateOverlayLabel->setText(jobCount == 1 ? QStringLiteral("built lyric cache for 1 track")
                                                      : QStringLiteral("built lyric cache for %1 tracks").arg(jobCount));
        } else {
            // Two steps make one track, and a half-done track is rounded away: a counter of 7 with
            // 5 jobs reports 3/5.
            const int built = std::max(0, std::min(jobCount, counter->load() / 2));
            updateOverlayLabel->setText(
                QStringLiteral("cancelled lyric cache build after %1/%2 track%3").arg(built).arg(jobCount).arg(plural));
        }
    }
    // Leaves the message up for 1.4 seconds; a prompt or build that takes the overlay in that time
    // has raised overlaySession and is not closed.
    QTimer::singleShot(1400, this, [this, session] {
        if (session == overlaySession)
            hideUpdateOverlay();
    });
}

// Switching on keeps the estimate, which serves as the first eta; switching off clears it with the
// counts, so the next build does not start from old numbers.
void MainWindow::setLyricsBuildTimerActive(bool on)
{
    if (on) {
        lyricsBuildPhase = 1;
        lyricsBuildElapsed.restart();
        updateLyricsBuildStatus();
        if (!lyricsBuildTimer.isActive())
            lyricsBuildTimer.start();
    } else {
        lyricsBuildTimer.stop();
        lyricsBuildPhase = 0;
        lyricsBuildEstimateMs = 0;
        lyricsBuildDone = 0;
        lyricsBuildTotal = 0;
    }
}

void MainWindow::updateLyricsBuildStatus()
{
    if (!updateOverlayLabel || !updateOverlay || !updateOverlay->property(kRunningProperty).toBool())
        return;
    QString suffix;
    // Before any step is done there is no rate to project from, so the estimate made for the
    // prompt is shown instead.
    if (lyricsBuildElapsed.isValid() && lyricsBuildDone > 0 && lyricsBuildTotal > 0) {
        const qint64 t = std::max<qint64>(lyricsBuildElapsed.elapsed(), 1);
        // Projects the total time from the share done so far and subtracts the time used. With 4
        // of 10 steps after 20 seconds, the total is 50 and 30 remain.
        const qint64 remaining = std::max<qint64>(t * lyricsBuildTotal / lyricsBuildDone - t, 0);
        suffix = QStringLiteral("\neta: %1").arg(formatDuration(remaining));
    } else if (lyricsBuildEstimateMs >= 1) {
        suffix = QStringLiteral("\neta: %1").arg(formatDuration(lyricsBuildEstimateMs));
    }
    // The phase sets the number of dots, with at least one: phase 3 shows three.
    updateOverlayLabel->setText(QStringLiteral("building lyric cache %1%2")
                                    .arg(QString(std::max(lyricsBuildPhase, 1), QLatin1Char('.')), suffix));
}

// Remembers the refusal beyond this run. The set is handed to mayOfferLyricBuild at the next
// prompt and is also written to the settings.
void MainWindow::lyricsOverlaySecondButton()
{
    // The files offered, by the paths they were offered under: a rescan
    // since the prompt showed may have given their ids to other files.
    for (const QString& path : qAsConst(pendingLyricsBuildPaths))
        declinedLyricsBuildPaths.insert(path);
    QStringList stored;
    for (const QString& path : qAsConst(declinedLyricsBuildPaths))
        if (!path.isEmpty())
            stored.append(path);
    // A set has no fixed order, so sorting keeps the stored list the same for the same paths.
    stored.sort(Qt::CaseSensitive);
    SettingsStore::instance().setValue(QStringLiteral("lyrics/declinedBuildTracks"), stored);
    pendingLyricsBuildIds.clear();
    pendingLyricsBuildPaths.clear();
    hideUpdateOverlay();
}

// Only asks for the stop. The overlay stays until the worker ends and finishLyricsCacheBuild shows
// how far it got; disabling the button shows that the request was taken.
void MainWindow::lyricsOverlayThirdButton()
{
    if (lyricsBuildCancel)
        lyricsBuildCancel->exchange(true);
    if (updateLaterButton) {
        updateLaterButton->setEnabled(false);
        updateLaterButton->setText(QStringLiteral("cancelling"));
    }
}

// Saves the new mode and starts a new check instead of just rewriting the text. The old prompt
// stays up until the answer comes, and closes if no track is left to build in the new mode.
void MainWindow::lyricsOverlayModeButton()
{
    if (!settings)
        return;
    settings->lyricsUseMl = !settings->lyricsUseMl;
    settings->save();
    promptLyricsCacheBuild();
}
