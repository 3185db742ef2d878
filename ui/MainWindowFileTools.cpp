// The files tools of the misc tab: converting and verifying the selected
// local files with ffmpeg, and listing likely duplicates of the library.
#include "MainWindow.h"

#include "FileTools.h"
#include "Launcher.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

// Runs ffmpeg over the selected local tracks and searches the library for likely duplicates,
// reporting in message boxes and dialogs. convertFiles() and verifyFiles() begin alike: no
// selection or no ffmpeg ends them with a message. They differ in waiting: conversions are started
// detached and left to themselves, while verification holds the method in a local event loop until
// the verifier reports that it has finished. findDuplicates() starts no process and shows its
// groups of paths as text.
void MainWindow::convertFiles()
{
    const QList<Track> tracks = selectedLocalTracks();
    if (tracks.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("files"), QStringLiteral("select local tracks first"));
        return;
    }
    const QString ffmpeg = findFfmpeg();
    if (ffmpeg.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("files"), QStringLiteral("ffmpeg was not found"));
        return;
    }
    bool ok = false;
    // The list is not editable, so an accepted format is one of convertFormats().
    const QString format = QInputDialog::getItem(this, QStringLiteral("convert"), QStringLiteral("format"),
                                                 convertFormats(), 0, false, &ok);
    if (!ok || format.isEmpty())
        return;
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("convert to"), QString(),
                                                             QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return;

    QStringList sources;
    for (const Track& track : tracks)
        sources << track.path;
    // Every output gets a name of its own, never a source's, so nothing the
    // listener has is overwritten, and ffmpeg is told never to overwrite.
    const QStringList outputs = convertOutputPaths(sources, folder, format);
    int started = 0;
    for (int i = 0; i < sources.size(); ++i) {
        // outputs runs parallel to sources; an empty path marks a source that gets no conversion.
        if (outputs.at(i).isEmpty())
            continue;
        // Counts processes that could be started; whether a conversion succeeds is not known here.
        if (startDetached(ffmpeg, convertArguments(sources.at(i), format, outputs.at(i))))
            ++started;
    }
    QMessageBox::information(this, QStringLiteral("files"),
                             started == 1 ? QStringLiteral("started 1 conversion")
                                          : QStringLiteral("started %1 conversions").arg(started));
}

// Decodes are checked by a FileVerifier while this method waits. It returns after the last file or
// a cancel, and a cancel shows no result.
void MainWindow::verifyFiles()
{
    const QList<Track> tracks = selectedLocalTracks();
    if (tracks.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("files"), QStringLiteral("select local tracks first"));
        return;
    }
    const QString ffmpeg = findFfmpeg();
    if (ffmpeg.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("files"), QStringLiteral("ffmpeg was not found"));
        return;
    }
    QStringList paths;
    for (const Track& track : tracks)
        paths << track.path;

    // The children run while the window keeps painting; the modal progress
    // dialog keeps the listener out of the window meanwhile and can cancel.
    QProgressDialog progress(QStringLiteral("verifying"), QStringLiteral("cancel"), 0, int(paths.size()), this);
    progress.setWindowTitle(QStringLiteral("files"));
    progress.setObjectName(QStringLiteral("verifyProgressDialog"));
    progress.setWindowModality(Qt::WindowModal);
    // The dialog must not reset or hide itself on reaching its maximum; it stays until hide()
    // below.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    // Zero shows the dialog without the usual delay of some seconds.
    progress.setMinimumDuration(0);
    applyDialogStyle(&progress);

    FileVerifier verifier(ffmpeg, paths);
    // The verifier, the loop and the flag live on the stack and are captured by reference, so the
    // method must not return before the loop ends.
    QEventLoop loop;
    bool cancelled = false;
    connect(&verifier, &FileVerifier::fileStarted, &progress, [&progress](int index, int total, const QString& path) {
        // The bar counts files done, the text the file in hand: index 2 of 5 sets the bar to 2 and
        // reads "verifying 3 of 5".
        progress.setValue(index);
        progress.setLabelText(QStringLiteral("verifying %1 of %2: %3")
                                  .arg(index + 1)
                                  .arg(total)
                                  .arg(QFileInfo(path).fileName()));
    });
    connect(&verifier, &FileVerifier::finished, &loop, [&loop, &cancelled](bool wasCancelled) {
        cancelled = wasCancelled;
        loop.quit();
    });
    connect(&progress, &QProgressDialog::canceled, &verifier, &FileVerifier::cancel);
    progress.show();
    verifier.start();
    // If the run is over by the time start() returns, quit() has already been called without
    // effect, and exec() would then wait for a signal that never comes.
    if (verifier.isRunning())
        loop.exec();
    progress.hide();
    if (cancelled)
        return;

    const QString problems = verificationProblems(verifier.failures(), verifier.notChecked());
    if (!problems.isEmpty())
        QMessageBox::warning(this, QStringLiteral("files"), problems);
    else
        QMessageBox::information(this, QStringLiteral("files"), QStringLiteral("all selected files verified"));
}

// Shows the groups in a read-only text box, one path to a line, so they can be selected and
// copied.
void MainWindow::findDuplicates()
{
    const QList<QStringList> groups =
        duplicateGroups(scanner.tracks(), [this](const Track& track) { return trackDurationMs(track); });
    QStringList blocks;
    // The closing newline here and the one from join() below leave a blank line between groups: a,
    // b, blank, c, d.
    for (const QStringList& group : groups)
        blocks << group.join(QLatin1Char('\n')) + QLatin1Char('\n');

    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("dedupe"));
    dialog.setObjectName(QStringLiteral("dedupeDialog"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QPlainTextEdit(&dialog);
    text->setReadOnly(true);
    text->setProperty("readable", true);
    text->setMinimumSize(520, 320);
    text->setPlainText(blocks.isEmpty() ? QStringLiteral("no likely duplicates found")
                                        : blocks.join(QLatin1Char('\n')));
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("x"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    applyDialogStyle(&dialog);
    // exec() blocks until the dialog closes; it sits on the stack and deletes its child widgets
    // with it.
    dialog.exec();
}
