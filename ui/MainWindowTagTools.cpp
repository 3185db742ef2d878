// The tagging tools of the misc tab: the tag editor, filling empty tags and
// renaming files after their tags, and the local files every file tool acts
// on.
#include "MainWindow.h"

#include "TagTools.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

// Runs the tagging and renaming actions on a common list of tracks: the selection, else the single
// selected row, else the track in the player. Each action takes that list first, tells the user
// and stops if it is empty, and otherwise hands the file work to helper functions. A library
// rescan is scheduled only after a helper reports a change, so the lists pick up the new tags or
// names.
QList<Track> MainWindow::selectedLocalTracks() const
{
    QList<Track> candidates = selectedTracks();
    if (candidates.isEmpty()) {
        // A negative id marks the absence of a row.
        const Track row = selectedTrack();
        if (row.id >= 0)
            candidates << row;
    }
    if (candidates.isEmpty()) {
        const Track current = engine.currentTrack();
        if (!current.path.isEmpty())
            candidates << current;
    }
    // This step comes after the fallbacks, so a selection it empties stays empty; the playing
    // track does not step in for it.
    return localFileTracks(candidates);
}

void MainWindow::editTags()
{
    const QList<Track> tracks = selectedLocalTracks();
    if (tracks.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("tagging"), QStringLiteral("select a local track first"));
        return;
    }
    // Only the first track is edited, even when several are selected. The copy also keeps the
    // starting values for the comparison after the dialog, whose event loop may change the
    // selection meanwhile.
    const Track track = tracks.first();

    // The dialog lives on the stack and owns its editors, so their values have to be read before
    // this method returns.
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("edit tags"));
    dialog.setObjectName(QStringLiteral("editTagsDialog"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    auto addRow = [&](const QString& label, QWidget* editor) {
        auto* labelWidget = new QLabel(label, &dialog);
        // The properties on labels and on the lyrics field are set before applyDialogStyle, so
        // that style rules can match them.
        labelWidget->setProperty("formSignifier", true);
        form->addRow(labelWidget, editor);
    };
    auto* titleEdit = new QLineEdit(track.title, &dialog);
    auto* artistEdit = new QLineEdit(track.artistText(), &dialog);
    auto* albumEdit = new QLineEdit(track.album, &dialog);
    auto* albumArtistEdit = new QLineEdit(track.albumArtist, &dialog);
    auto* trackSpin = new QSpinBox(&dialog);
    trackSpin->setRange(0, 999);
    trackSpin->setValue(track.trackNo);
    auto* discSpin = new QSpinBox(&dialog);
    discSpin->setRange(0, 99);
    discSpin->setValue(track.discNo);
    auto* lyricsEdit = new QPlainTextEdit(track.unsyncedLyrics, &dialog);
    lyricsEdit->setProperty("readable", true);
    lyricsEdit->setMinimumHeight(130);
    addRow(QStringLiteral("title"), titleEdit);
    addRow(QStringLiteral("artist"), artistEdit);
    addRow(QStringLiteral("album"), albumEdit);
    addRow(QStringLiteral("album artist"), albumArtistEdit);
    addRow(QStringLiteral("track"), trackSpin);
    addRow(QStringLiteral("disc"), discSpin);
    addRow(QStringLiteral("lyrics"), lyricsEdit);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("save"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("x"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    applyDialogStyle(&dialog);
    if (dialog.exec() != QDialog::Accepted)
        return;

    // The fields start from the library's view of the track (the artist
    // field even from its display fallback); only what the listener changed
    // is written, so the rest of the file's tags stay exactly as they were.
    int fields = 0;
    // Each changed field adds its bit. If only title and disc differ, fields is TagTitle |
    // TagDiscNumber; writeTags still receives all values, and the mask tells it which ones count.
    if (titleEdit->text() != track.title)
        fields |= TagTitle;
    if (artistEdit->text() != track.artistText())
        fields |= TagArtist;
    if (albumEdit->text() != track.album)
        fields |= TagAlbum;
    if (albumArtistEdit->text() != track.albumArtist)
        fields |= TagAlbumArtist;
    if (trackSpin->value() != track.trackNo)
        fields |= TagTrackNumber;
    if (discSpin->value() != track.discNo)
        fields |= TagDiscNumber;
    if (lyricsEdit->toPlainText() != track.unsyncedLyrics)
        fields |= TagLyrics;
    // Saving without a change neither touches the file nor causes a rescan.
    if (fields == 0)
        return;
    // Filled by writeTags on failure; an empty reason falls back to the general message.
    QString why;
    if (writeTags(track.path, titleEdit->text(), artistEdit->text(), albumEdit->text(), albumArtistEdit->text(),
                  trackSpin->value(), discSpin->value(), lyricsEdit->toPlainText(), fields, &why))
        scheduleRescan();
    else
        QMessageBox::warning(this, QStringLiteral("tagging"),
                             why.isEmpty() ? QStringLiteral("could not write tags")
                                           : QStringLiteral("could not write tags: %1").arg(why));
}

void MainWindow::fillMissingTags()
{
    const QList<Track> tracks = selectedLocalTracks();
    if (tracks.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("tagging"), QStringLiteral("select local tracks first"));
        return;
    }
    // Counts the tracks for which the helper reports success, not the fields. A result of 0 is
    // still shown to the user, in the plural form, but skips the rescan.
    int filled = 0;
    for (const Track& track : tracks)
        if (fillMissingTagFields(track))
            ++filled;
    QMessageBox::information(this, QStringLiteral("tagging"),
                             filled == 1 ? QStringLiteral("filled missing tags for 1 track")
                                         : QStringLiteral("filled missing tags for %1 tracks").arg(filled));
    if (filled > 0)
        scheduleRescan();
}

void MainWindow::renameFilesFromTags()
{
    const QList<Track> tracks = selectedLocalTracks();
    if (tracks.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("files"), QStringLiteral("select local tracks first"));
        return;
    }
    // Renaming asks first. Closing the question without an answer counts as no, since only an
    // explicit yes goes on.
    if (QMessageBox::question(this, QStringLiteral("files"), QStringLiteral("rename selected files from their tags"),
                              QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    const RenameReport report = renameTrackFiles(tracks);
    // One failure is enough to turn the report into a warning, even if other files were renamed.
    if (report.failures.isEmpty())
        QMessageBox::information(this, QStringLiteral("files"), report.text());
    else
        QMessageBox::warning(this, QStringLiteral("files"), report.text());
    // Tested apart from the failures: with 3 files renamed and 1 failed, the library must still
    // learn the three new paths.
    if (report.renamed > 0)
        scheduleRescan();
}
