// The playlists page (selector, track view, new, save, play, delete, drops
// added to the selected file), the duplicate-free selections and drops other
// tools reuse, and playing a list from one position.
#include "MainWindow.h"

#include "AppPaths.h"
#include "ListWidgets.h"
#include "PlaylistDrops.h"
#include "Playlists.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QVBoxLayout>

// Cuts the payload at commas and newlines and keeps each piece that reads as a whole number, in
// order and with repeats. "3, x,7" gives 3 and 7, so the result can be shorter than the count of
// pieces; null data or a format that is absent gives an empty list.
QList<int> mimeIntList(const QMimeData* data, const char* mimeType)
{
    QList<int> values;
    const QString type = QString::fromLatin1(mimeType);
    if (!data || !data->hasFormat(type))
        return values;
    const QByteArray bytes = data->data(type);
    qsizetype start = 0;
    // The end of the data closes a piece like a comma does. For "5,12" (size 4) the pieces end at
    // 1 and 4; start then becomes 5, passes the size and ends the loop.
    while (start <= bytes.size()) {
        qsizetype end = start;
        while (end < bytes.size() && bytes.at(end) != ',' && bytes.at(end) != '\n')
            ++end;
        bool ok = false;
        // Trimming lets "4, 5" and lines ending in a carriage return parse. Empty pieces and
        // numbers too large for an int clear ok and are dropped.
        const int value = QString::fromUtf8(bytes.mid(start, end - start)).trimmed().toInt(&ok, 10);
        if (ok)
            values << value;
        start = end + 1;
    }
    return values;
}

namespace {

const char* const kReplaceQuestion = "replace playlist %1?";

// Asks before a playlist file is replaced; true when it may be written.
bool mayReplace(QWidget* parent, const QString& path, const QString& name)
{
    if (!QFileInfo::exists(path))
        return true;
    // An answer other than yes counts as a refusal, so the callers leave the old file as it is.
    return QMessageBox::question(parent, QStringLiteral("playlist"), QString::fromLatin1(kReplaceQuestion).arg(name),
                                 QMessageBox::Yes | QMessageBox::No)
           == QMessageBox::Yes;
}

// The count comes from writePlaylistFile, so this is called after the write has succeeded; zero
// stays silent.
void reportSkipped(QWidget* parent, int skipped)
{
    if (skipped > 0)
        QMessageBox::warning(parent, QStringLiteral("playlist"), skippedPlaylistNamesText(skipped));
}

// Keeps order, repeats and empty paths as they come. addTracksToCurrentPlaylist does its own
// filtering instead of using this.
QStringList pathsOf(const QList<Track>& tracks)
{
    QStringList paths;
    for (const Track& track : tracks)
        paths << track.path;
    return paths;
}

} // namespace

// Only drops the index; the next playlistPathIndex() builds it from the tracks the scanner has
// then. Without this call after a library change, playlist lookups would go on answering from the
// old tracks.
void MainWindow::invalidatePlaylistPathIndex() { libraryPathIndex.reset(); }

// Built on first use and kept until invalidatePlaylistPathIndex(). The reference points into the
// shared index, so a caller must not hold it across an invalidation.
const LibraryPathIndex& MainWindow::playlistPathIndex() const
{
    if (!libraryPathIndex)
        libraryPathIndex = std::make_shared<LibraryPathIndex>(scanner.tracks());
    return *libraryPathIndex;
}

// Creates the folder, parents included, if it is not there yet. The path is returned even when
// that fails, so a failure shows up later, when a file is read or written.
QString MainWindow::ensurePlaylistsDir() const
{
    const QString dir = playlistsDir();
    QDir().mkpath(dir);
    return dir;
}

// An empty result means that no playlist is chosen, and the callers build on that: deleting does
// nothing, while adding tracks creates a new playlist.
QString MainWindow::currentPlaylistPath() const
{
    if (!playlistCombo || playlistCombo->currentIndex() < 0 || playlistCombo->currentText().isEmpty())
        return QString();
    // Each item names its own file, so an ".m3u" item is that file and not
    // an ".m3u8" of the same base name.
    const QString path = playlistCombo->currentData().toString();
    if (!path.isEmpty())
        return path;
    // For an item that carries no path, the visible text is taken as the base name: "mix" becomes
    // "mix.m3u8" in the playlists folder. Items added by reloadPlaylists() carry their path and do
    // not get here.
    return QDir(ensurePlaylistsDir()).filePath(playlistCombo->currentText() + QStringLiteral(".m3u8"));
}

// The path has to equal the stored item data, which reloadPlaylists() fills with absolute paths. A
// file written a moment ago is found only after a reload; an unknown path leaves the selection
// alone.
void MainWindow::selectPlaylistFile(const QString& path)
{
    if (!playlistCombo)
        return;
    const int index = playlistCombo->findData(path);
    if (index >= 0)
        playlistCombo->setCurrentIndex(index);
}

// Fills the selector again from the folder, puts the earlier choice back and then redraws the
// track view. Call it after a playlist file was created, replaced or removed.
void MainWindow::reloadPlaylists()
{
    if (!playlistCombo)
        return;
    // Both are read before clear(), which would leave nothing to remember.
    const QString rememberedPath = currentPlaylistPath();
    const QString rememberedText = playlistCombo->currentText();
    {
        // Clearing, adding and selecting would each announce a change of index while the list is
        // half filled. The signals stay blocked for this scope, and one refresh after it stands in
        // for them.
        const QSignalBlocker blocker(playlistCombo);
        playlistCombo->clear();
        const QDir dir(ensurePlaylistsDir());
        const QFileInfoList files =
            dir.entryInfoList({QStringLiteral("*.m3u"), QStringLiteral("*.m3u8")}, QDir::Files, QDir::Name);
        for (const QFileInfo& file : files) {
            // An ".m3u" file shows its suffix, so it is told apart from an
            // ".m3u8" twin of the same base name.
            const bool m3u = file.suffix().compare(QLatin1String("m3u"), Qt::CaseInsensitive) == 0;
            // "mix.m3u" is listed as "mix.m3u" and "mix.m3u8" as "mix". The absolute path goes in
            // as item data, which is what currentPlaylistPath() and selectPlaylistFile() work
            // with.
            playlistCombo->addItem(m3u ? file.fileName() : file.completeBaseName(), file.absoluteFilePath());
        }
        // The path is tried first because it names exactly one file. The visible text is the
        // second choice, for when the same name is now listed under another path.
        int index = rememberedPath.isEmpty() ? -1 : playlistCombo->findData(rememberedPath);
        if (index < 0 && !rememberedText.isEmpty())
            index = playlistCombo->findText(rememberedText, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0)
            playlistCombo->setCurrentIndex(index);
    }
    refreshPlaylistTracks();
}

// Shows the entries of the chosen file that resolve to a library track. Entries that do not
// resolve get no row but stay in the file, so the row number and the file line can differ.
void MainWindow::refreshPlaylistTracks()
{
    if (!playlistTracksTree)
        return;
    // Painting is off while rows are replaced, to avoid flicker. Each way out from here has to
    // turn it on again, as the early return below does, or the view would stay frozen.
    playlistTracksTree->setUpdatesEnabled(false);
    playlistTracksTree->clear();
    const QString path = currentPlaylistPath();
    playlistTracksTree->setPlaceholderText(path.isEmpty() ? QStringLiteral("drag here") : QStringLiteral("[empty]"));

    QList<PlaylistEntry> entries;
    if (path.isEmpty() || !readPlaylistFile(path, &entries)) {
        playlistTracksTree->setUpdatesEnabled(true);
        playlistTracksTree->viewport()->update();
        return;
    }
    const LibraryPathIndex& index = playlistPathIndex();
    QList<QPair<Track, int>> shown;
    for (const PlaylistEntry& entry : entries) {
        const Track track = index.trackFor(entry.path);
        // A negative id is the index's answer for a path it does not know.
        if (track.id >= 0)
            shown.append({track, entry.line});
    }
    // Width of the zero-padded row number: 120 rows give 3 digits, so the first row reads "001".
    // The minimum of 1 keeps the width valid for an empty list.
    const int width = int(QString::number(qMax<qsizetype>(shown.size(), 1)).size());
    QList<QTreeWidgetItem*> rows;
    rows.reserve(shown.size());
    for (int i = 0; i < shown.size(); ++i) {
        const Track& track = shown.at(i).first;
        auto* item = new QTreeWidgetItem;
        item->setText(0, QStringLiteral("%1").arg(i + 1, width, 10, QLatin1Char('0')));
        item->setText(1, QStringLiteral("%1 - %2").arg(track.title, track.artistText()));
        item->setText(2, formatDuration(trackDurationMs(track)));
        item->setText(3, QString());
        item->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
        item->setTextAlignment(1, Qt::AlignLeft | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(3, Qt::AlignLeft | Qt::AlignVCenter);
        item->setData(0, Qt::UserRole, track.id);
        // The path is kept beside the id because ids are numbers within one library scan, while
        // the path still names the track after a rescan.
        item->setData(0, kIdentityRole, track.path);
        // The file line the row shows, so a reorder moves the entries seen
        // even when entries before them do not resolve.
        item->setData(0, Qt::UserRole + 1, shown.at(i).second);
        rows << item;
    }
    playlistTracksTree->addTopLevelItems(rows);
    playlistTracksTree->setUpdatesEnabled(true);
    playlistTracksTree->viewport()->update();
    playlistTracksTree->updateGeometry();
    updateToolSubPanelLayout();
}

// Asks for a name and writes a new list, filled or empty. Cancelling, a name with nothing left
// after sanitizing, or a refused replacement all leave before anything is written.
void MainWindow::createPlaylist()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("playlist"));
    applyBackgroundTo(&dialog);
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(QStringLiteral("create an empty playlist, or start it from the current queue/current track"),
                             &dialog);
    label->setWordWrap(true);
    label->setProperty("formSignifier", true);
    auto* nameEdit = new QLineEdit(QStringLiteral("new playlist"), &dialog);
    nameEdit->setPlaceholderText(QStringLiteral("playlist name"));
    auto* addCurrent = new QCheckBox(QStringLiteral("add current track or queue"), &dialog);
    addCurrent->setProperty("readable", true);
    addCurrent->setChecked(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("create"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("cancel"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(label);
    layout->addWidget(nameEdit);
    layout->addWidget(addCurrent);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The typed text becomes part of a file name, so it is sanitized before a path is built from
    // it. The fields can still be read here because the dialog lives until the function returns.
    const QString name = sanitizePlaylistName(nameEdit->text());
    if (name.isEmpty())
        return;
    const QString path = playlistFilePath(ensurePlaylistsDir(), name);
    if (!mayReplace(this, path, name))
        return;

    QList<Track> tracks;
    if (addCurrent->isChecked()) {
        // The queue goes before the current track, not together with it: with one track playing
        // and three queued, the three are written and the playing one is not. With neither, the
        // playlist starts empty.
        tracks = engine.queue();
        if (tracks.isEmpty()) {
            const Track current = engine.currentTrack();
            if (!current.path.isEmpty())
                tracks << current;
        }
    }
    int skipped = 0;
    // The empty byte array means that no earlier content is carried over, so a file being replaced
    // starts anew. addTracksToCurrentPlaylist() passes the old bytes here instead.
    if (!writePlaylistFile(path, pathsOf(tracks), QByteArray(), &skipped)) {
        QMessageBox::warning(this, QStringLiteral("playlist"), QStringLiteral("could not create playlist"));
        return;
    }
    reportSkipped(this, skipped);
    // The reload has to come first, as the new file has no item to select before it. The last
    // refresh shows the chosen file's rows without relying on the selector's change signal.
    reloadPlaylists();
    selectPlaylistFile(path);
    refreshPlaylistTracks();
}

// Takes the first source that has tracks: the selection, then the engine's queue, then the current
// track. If all are empty, an empty playlist is still written.
void MainWindow::savePlaylistAs()
{
    // These are copies taken before the name box opens, so a queue that moves on while the
    // listener types does not change what is saved.
    QList<Track> tracks = selectedTracks();
    if (tracks.isEmpty())
        tracks = engine.queue();
    if (tracks.isEmpty()) {
        const Track current = engine.currentTrack();
        if (!current.path.isEmpty())
            tracks << current;
    }
    QString defaultName;
    // The current playlist's base name is offered, so accepting it unchanged can lead to an
    // existing file; mayReplace() then asks before it is overwritten.
    if (playlistCombo && !currentPlaylistPath().isEmpty())
        defaultName = QFileInfo(currentPlaylistPath()).completeBaseName();
    if (defaultName.isEmpty())
        defaultName = QStringLiteral("new playlist");
    bool ok = false;
    const QString typed = QInputDialog::getText(this, QStringLiteral("playlist"), QStringLiteral("playlist name"),
                                                QLineEdit::Normal, defaultName, &ok);
    // A cancelled box and an accepted empty text both give no usable name; ok covers the first and
    // the sanitized name below the second.
    if (!ok)
        return;
    const QString name = sanitizePlaylistName(typed);
    if (name.isEmpty())
        return;
    const QString path = playlistFilePath(ensurePlaylistsDir(), name);
    if (!mayReplace(this, path, name))
        return;
    int skipped = 0;
    if (!writePlaylistFile(path, pathsOf(tracks), QByteArray(), &skipped)) {
        QMessageBox::warning(this, QStringLiteral("playlist"), QStringLiteral("could not save playlist"));
        return;
    }
    reportSkipped(this, skipped);
    reloadPlaylists();
    selectPlaylistFile(path);
    refreshPlaylistTracks();
}

void MainWindow::deleteCurrentPlaylist()
{
    const QString path = currentPlaylistPath();
    if (path.isEmpty())
        return;
    QFile::remove(path);
    // The selector is filled from the folder, not by taking out one item, so a file that could not
    // be removed is listed and selected again.
    reloadPlaylists();
}

void MainWindow::playCurrentPlaylist()
{
    QStringList entries;
    if (!readPlaylistFile(currentPlaylistPath(), &entries))
        return;
    const QList<Track> tracks = playlistPathIndex().tracksFor(entries);
    // When no entry resolves, nothing is started and what plays now keeps its queue.
    if (!tracks.isEmpty())
        playTracksFrom(tracks, 0);
}

// Appends the tracks whose paths the chosen playlist does not hold yet. Without a chosen playlist
// it creates one under a free name, which is why a drop on an empty page works.
void MainWindow::addTracksToCurrentPlaylist(const QList<Track>& tracks)
{
    if (tracks.isEmpty())
        return;
    QString path = currentPlaylistPath();
    QByteArray existing;
    const bool created = path.isEmpty();
    if (created) {
        const QString folder = ensurePlaylistsDir();
        // No question is asked here, unlike in createPlaylist(), because freePlaylistName() picks
        // the name for this folder.
        path = playlistFilePath(folder, freePlaylistName(folder, QStringLiteral("new playlist")));
    } else {
        // The whole file is rewritten with the new lines after the old ones;
        // one that cannot be read whole is left alone.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        existing = file.readAll();
        // readAll() hands back what it got even when reading broke off. Writing that back would
        // cut the list short, so the error is checked before the bytes are used.
        if (file.error() != QFileDevice::NoError)
            return;
    }
    // Paths are compared as exact strings. With "a" and "b" in the file, adding b, c, c appends c
    // once: b is already there, and the first c is entered into the set before the second is
    // tested.
    QSet<QString> present;
    for (const QString& entry : playlistEntries(existing))
        present.insert(entry);
    QStringList added;
    for (const Track& track : tracks) {
        if (track.path.isEmpty() || present.contains(track.path))
            continue;
        present.insert(track.path);
        added << track.path;
    }
    // With nothing new the file is not rewritten. A list being created goes on even when no path
    // was usable, and is then written empty.
    if (!created && added.isEmpty()) {
        refreshPlaylistTracks();
        return;
    }
    int skipped = 0;
    if (!writePlaylistFile(path, added, existing, &skipped))
        return;
    // A file that was already chosen has its item, so the selector is rebuilt only for a new one.
    if (created) {
        reloadPlaylists();
        selectPlaylistFile(path);
    }
    refreshPlaylistTracks();
    // Comes last because the box waits for the listener; the page already shows the result behind
    // it.
    reportSkipped(this, skipped);
}

void MainWindow::onPlaylistTrackActivated(QTreeWidgetItem* item) { playPlaylistFrom(item); }

// Returns the selected albums in the order they were picked, then the rest in row order. With rows
// 1, 4 and 6 selected and 6, 1 remembered, the result is 6, 1, 4.
QList<int> MainWindow::selectedAlbumIndexes() const
{
    QList<int> indexes;
    if (!albumList)
        return indexes;
    QList<int> selected;
    for (int row = 0; row < albumList->count(); ++row) {
        const QListWidgetItem* item = albumList->item(row);
        if (!item->isSelected())
            continue;
        bool ok = false;
        const int index = item->data(Qt::UserRole).toInt(&ok);
        // A row can outlast the album list it was made from, so an index outside the scanner's
        // present range is left out.
        if (ok && index >= 0 && index < scanner.albums().size())
            selected << index;
    }
    // The remembered order may still hold albums that are no longer selected, or hold one twice;
    // the two tests drop both.
    for (int index : albumSelectionOrder)
        if (selected.contains(index) && !indexes.contains(index))
            indexes << index;
    for (int index : selected)
        if (!indexes.contains(index))
            indexes << index;
    return indexes;
}

// Works like selectedAlbumIndexes(), for the track view: picked order first, then row order. An id
// counts only while the scanner knows it, so callers start from ids that resolved at this moment.
QList<int> MainWindow::selectedTrackIds() const
{
    QList<int> ids;
    if (!trackTree)
        return ids;
    QList<int> selected;
    for (int row = 0; row < trackTree->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = trackTree->topLevelItem(row);
        if (!item->isSelected())
            continue;
        bool ok = false;
        const int id = item->data(0, Qt::UserRole).toInt(&ok);
        if (ok && scanner.trackAt(id))
            selected << id;
    }
    for (int id : trackSelectionOrder)
        if (selected.contains(id) && !ids.contains(id))
            ids << id;
    for (int id : selected)
        if (!ids.contains(id))
            ids << id;
    return ids;
}

// Turns the selections in both lists into one list of tracks without repeats, with the list in use
// deciding which selection counts. Tracks are returned by value, so the result does not hang on
// the scanner's storage.
QList<Track> MainWindow::selectedTracks() const
{
    // Shared by both helpers: a track selected by itself and also part of a selected album is
    // taken once, by whichever helper runs first.
    QSet<int> taken;
    auto trackPart = [&]() {
        QList<Track> part;
        for (int id : selectedTrackIds()) {
            const Track* track = scanner.trackAt(id);
            if (track && !taken.contains(id)) {
                taken.insert(id);
                part << *track;
            }
        }
        return part;
    };
    auto albumPart = [&]() {
        QList<Track> part;
        for (int index : selectedAlbumIndexes()) {
            for (int id : scanner.searchTracks(index, QString(), false)) {
                const Track* track = scanner.trackAt(id);
                if (track && !taken.contains(id)) {
                    taken.insert(id);
                    part << *track;
                }
            }
        }
        return part;
    };
    QList<Track> tracks;
    // With 2 the track selection is used and albums only fill in when it is empty; with 1 it is
    // the other way round. Any other value joins both, tracks first.
    if (activeList == 2) {
        tracks = trackPart();
        if (tracks.isEmpty())
            tracks = albumPart();
    } else if (activeList == 1) {
        tracks = albumPart();
        if (tracks.isEmpty()) {
            taken.clear();
            tracks = trackPart();
            tracks += albumPart();
        }
    } else {
        tracks = trackPart();
        tracks += albumPart();
    }
    return tracks;
}

Track MainWindow::trackForPath(const QString& path) const { return playlistPathIndex().trackFor(path); }

// Turns a drop into library tracks without repeats, in the order of the drag. Track numbers are
// used first, album numbers only without any track numbers, and the source view's selection only
// without either.
QList<Track> MainWindow::tracksFromDrop(const QMimeData* data, QDropEvent* event) const
{
    QList<int> ids;
    QSet<int> taken;
    // Each source below adds through this, so an id in the list is unique and had a track when it
    // was added.
    auto addId = [&](int id) {
        if (!taken.contains(id) && scanner.trackAt(id)) {
            taken.insert(id);
            ids << id;
        }
    };
    auto addAlbum = [&](int index) {
        if (index >= 0 && index < scanner.albums().size())
            for (int id : scanner.searchTracks(index, QString(), false))
                addId(id);
    };
    // The numbers are those of the library the drag began in: each is
    // found again by what names it (the track's file, the album's
    // identity), as a rescan may have landed while the drag was in the air.
    // What no longer resolves is left out, never replaced by what took its
    // number.
    auto named = [data](const char* property, qsizetype count) {
        const QStringList names = data ? data->property(property).toStringList() : QStringList();
        // Names are matched to numbers by position, so they count only if there are equally many.
        // With 3 numbers and 2 names, a name could land on the wrong number; all are dropped then
        // and the numbers go on with an empty name.
        return names.size() == count ? names : QStringList();
    };
    const QList<int> trackIds = mimeIntList(data, kTracksMime);
    const QStringList trackPaths = named(kTrackPathsProperty, trackIds.size());
    for (int i = 0; i < trackIds.size(); ++i)
        addId(resolveTrackId(trackIds.at(i), trackPaths.isEmpty() ? QString() : trackPaths.at(i)));
    // The test is on the numbers sent, not on those that resolved: a track drag whose tracks have
    // all gone adds nothing and does not turn into an album drag.
    const QList<int> albumIndexes = trackIds.isEmpty() ? mimeIntList(data, kAlbumsMime) : QList<int>();
    const QStringList albumKeys = named(kAlbumKeysProperty, albumIndexes.size());
    for (int i = 0; i < albumIndexes.size(); ++i)
        addAlbum(resolveAlbumIndex(albumIndexes.at(i), albumKeys.isEmpty() ? QString() : albumKeys.at(i)));
    // The source's selection stands in only for a drag that carried no
    // numbers at all.
    if (trackIds.isEmpty() && albumIndexes.isEmpty() && event) {
        const QObject* source = dropSourceOf(event);
        if (source && source == trackTree) {
            for (int id : selectedTrackIds())
                addId(id);
        } else if (source && source == albumList) {
            for (int index : selectedAlbumIndexes())
                addAlbum(index);
        }
    }
    QList<Track> tracks;
    for (int id : ids)
        tracks << *scanner.trackAt(id);
    return tracks;
}

// Keeps the whole list as the window's own queue and gives the engine only the part from start on.
// For five tracks and start 2, the engine plays number 2 and queues 3 and 4, while 0 and 1 stay
// reachable for playPreviousInQueue().
void MainWindow::playTracksFrom(const QList<Track>& tracks, int start)
{
    if (tracks.isEmpty())
        return;
    // For four tracks, -1 becomes 0 and 9 becomes 3. The empty list had to be turned away first,
    // since the upper bound would be -1.
    start = qBound(0, start, int(tracks.size()) - 1);
    // The ids are appended below, so the old ones must go first. Ids and tracks run in parallel:
    // the same index means the same entry in both.
    clearQueue();
    for (const Track& track : tracks)
        queueTrackIds << track.id;
    queueTracks = tracks;
    queuePosition = start;
    // The rest of the list becomes the engine's queue before the start, so
    // autoplay's album step never goes ahead of it.
    playWithFollowing(tracks.at(start), tracks.mid(start + 1));
}
