// Drops on the queue and playlist views (reordering, adding tracks) and row
// stepping on the misc tools page: checks 3 to 5 of the window's filter.
#include "MainWindow.h"

#include "ListWidgets.h"
#include "PlaylistReorder.h"
#include "Playlists.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextStream>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// Handles the drag, drop, wheel and resize events passed on by the window's event filter; true
// means the event is used up, false lets the view have it too. A drop on the queue reorders a copy
// of the engine's queue and sets it back, or enqueues the dragged tracks. A drop on the playlist
// view rewrites the playlist file and refills the view from it. Both reorderings end in
// moveEntries(). Playlist rows are known by their line number in the file, so the methods that
// read it must agree on the count: from 0, with blank and # lines included.
bool isDragEvent(const QEvent* event)
{
    return event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove;
}

// Takes the entries at `taken` (sorted, unique, in range) out of `list` and
// puts them back, in order, before the entry that stood at `target` (the
// count of entries: at the end).
template <typename T>
void moveEntries(QList<T>& list, const QList<int>& taken, int target)
{
    QList<T> moved;
    // Taking from the highest index down keeps the lower ones valid; prepend() restores the order.
    for (int i = int(taken.size()) - 1; i >= 0; --i)
        moved.prepend(list.takeAt(taken.at(i)));
    // The target was counted before the removal, so it drops by the number of entries taken from
    // above it. With A B C D E, taken 0 and 1 and target 3, the list is C D E, below is 2, at is
    // 1, and the result is C A B D E.
    int below = 0;
    for (int index : taken)
        if (index < target)
            ++below;
    int at = qBound(0, target - below, int(list.size()));
    for (const T& entry : moved)
        list.insert(at++, entry);
}

} // namespace

// Moves entries of a playlist file and writes it anew. rows and targetRow are indexes into
// rowLines, which gives the file line of each row; a targetRow without an entry means the end.
// Returns false, with the file as it was, when it can't be read or written or when no row matches
// an entry.
bool reorderPlaylistFile(const QString& path, const QList<int>& rowLines, const QList<int>& rows, int targetRow)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    in.setEncoding(QStringConverter::Utf8);
    QStringList entries;
    QList<int> entryLines;
    for (int line = 0; !in.atEnd(); ++line) {
        const QString text = in.readLine().trimmed();
        if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
            continue;
        entries << text;
        entryLines << line;
    }
    file.close();

    auto entryOfRow = [&](int row) -> int {
        if (row < 0 || row >= rowLines.size())
            return -1;
        // indexOf() gives -1 for a line that holds no entry, the same answer as for a row out of
        // range.
        return int(entryLines.indexOf(rowLines.at(row)));
    };
    QList<int> taken;
    for (int row : rows) {
        const int entry = entryOfRow(row);
        // moveEntries() needs unique indexes, so a row naming an entry already taken is skipped;
        // the sort below gives the order it needs.
        if (entry >= 0 && !taken.contains(entry))
            taken << entry;
    }
    if (taken.isEmpty())
        return false;
    std::sort(taken.begin(), taken.end());
    int target = entryOfRow(targetRow);
    if (target < 0)
        target = int(entries.size());
    moveEntries(entries, taken, target);

    // QSaveFile writes to a temporary file and replaces the playlist on commit(), so the early
    // returns leave the old one whole.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    // The file is rebuilt from the header and the entries alone; blank and # lines are not carried
    // over. Line numbers read before this no longer hold, so the view has to be refilled.
    QByteArray bytes("#EXTM3U\n");
    for (const QString& entry : entries)
        bytes += entry.toUtf8() + '\n';
    if (out.write(bytes) != bytes.size())
        return false;
    return out.commit();
}

// Scrolls the button pages of the misc tab by whole rows and asks for a new button layout when
// something there is resized or shown.
bool MainWindow::filterMiscPageEvent(QObject* watched, QEvent* event)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!miscPage || !widget || (widget != miscPage && !miscPage->isAncestorOf(widget)))
        return false;
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
        // Deferred to the next turn of the event loop, when the widget has handled the event and
        // has its new size.
        QTimer::singleShot(0, this, [this] { updateToolSubPanelLayout(); });
        return false;
    }
    if (event->type() != QEvent::Wheel)
        return false;
    QScrollArea* area = nullptr;
    // The wheel event may arrive at a button, the viewport or the area itself, so the search
    // starts at the widget and climbs.
    for (QWidget* w = widget; w; w = w->parentWidget())
        if ((area = qobject_cast<QScrollArea*>(w)))
            break;
    if (!area || area->objectName() != QLatin1String("miscToolsScroll") || !area->verticalScrollBar())
        return false;
    QScrollBar* bar = area->verticalScrollBar();
    const int rowStep = area->property("miscRowStep").toInt();
    // An unset property reads as 0 and falls back to the bar's own step; the lower bound of 1
    // keeps the divisions below from dividing by zero.
    const int k = qMax(1, rowStep >= 1 ? rowStep : bar->singleStep());
    auto* wheel = static_cast<QWheelEvent*>(event);
    int d = wheel->angleDelta().y();
    // A notch of a common wheel is 120 in angleDelta(). Devices that report just pixels must cover
    // one row height instead.
    int threshold = 120;
    if (d == 0 && !wheel->pixelDelta().isNull()) {
        d = wheel->pixelDelta().y();
        threshold = k;
    }
    if (d == 0)
        return false;
    // Small deltas add up across events on the area itself. Three of 50 give 50, 100, then 150:
    // that passes 120, moves one row and leaves 30.
    d += area->property("miscWheelRemainder").toInt();
    if (std::abs(d) < threshold) {
        area->setProperty("miscWheelRemainder", d);
        return true;
    }
    const int rest = d > 0 ? qMax(0, d - threshold) : qMin(0, d + threshold);
    area->setProperty("miscWheelRemainder", rest);
    const int v = bar->value();
    // Goes to the next row edge in the wheel's direction, also from between two rows. With k 40
    // and v 90, up gives row 2 (80) and down row 3 (120); from 80, up gives 40. At v 0, up gives
    // -1, which the bound turns into 0.
    int row = d > 0 ? int(std::ceil(double(v) / k)) - 1 : int(std::floor(double(v) / k)) + 1;
    row = qBound(0, row, bar->maximum() / k);
    bar->setValue(qMin(bar->maximum(), row * k));
    return true;
}

bool MainWindow::filterQueueDropEvent(QObject* watched, QEvent* event)
{
    if (!queueTree || watched != queueTree->viewport())
        return false;
    if (isDragEvent(event)) {
        // QDragEnterEvent derives from QDragMoveEvent, so this cast holds for both kinds.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        QObject* source = dropSourceOf(drag);
        if (source == queueTree || source == albumList || source == trackTree || source == playlistTracksTree) {
            drag->acceptProposedAction();
            return true;
        }
        return false;
    }
    if (event->type() != QEvent::Drop)
        return false;
    auto* drop = static_cast<QDropEvent*>(event);
    QObject* source = dropSourceOf(drop);
    if (source == queueTree) {
        // The positions are those the rows had when the drag began; a track
        // change since took the head out of the queue and moved them all.
        // Each is found again by the file its row showed.
        const QList<int> indexes = readIndexPayload(drop->mimeData(), kQueueIndexesMime);
        QStringList paths = drop->mimeData()->property(kQueuePathsProperty).toStringList();
        // Paths that do not pair up one to one with the indexes are dropped, and the lookup goes
        // by index alone.
        if (paths.size() != indexes.size())
            paths.clear();
        QList<Track> queue = engine.queue();
        QSet<int> found;
        for (int i = 0; i < indexes.size(); ++i) {
            const int now = queuePositionNow(queue, indexes.at(i), paths.isEmpty() ? QString() : paths.at(i), found);
            if (now >= 0)
                found.insert(now);
        }
        if (found.isEmpty()) {
            // Nothing the listener dragged is in the queue any more.
            if (!indexes.isEmpty())
                drop->ignore();
            else
                drop->acceptProposedAction();
            return true;
        }
        // A QSet has no order, and moveEntries() needs ascending indexes.
        QList<int> taken(found.begin(), found.end());
        std::sort(taken.begin(), taken.end());
        const QTreeWidgetItem* under = queueTree->itemAt(drop->position().toPoint());
        int target = under ? queueRowPosition(under) : int(queue.size());
        // Reached only with a row under the pointer, as the queue's size is never negative. The
        // position stored in the row then serves, held within the queue.
        if (target < 0)
            target = qBound(0, under->data(0, Qt::UserRole).toInt(), int(queue.size()));
        moveEntries(queue, taken, target);
        engine.setQueue(queue);
        drop->acceptProposedAction();
        return true;
    }
    if (source == albumList || source == trackTree || source == playlistTracksTree) {
        const QList<Track> tracks = tracksFromDrop(drop->mimeData(), drop);
        // The drop position is not used here; the tracks are enqueued in the order they were
        // dragged.
        for (const Track& track : tracks)
            engine.enqueue(preferLocalCopy(track));
        if (tracks.isEmpty())
            drop->ignore();
        else
            drop->acceptProposedAction();
        return true;
    }
    return false;
}

bool MainWindow::filterPlaylistDropEvent(QObject* watched, QEvent* event)
{
    if (!playlistTracksTree || watched != playlistTracksTree->viewport())
        return false;
    // The text for an empty view while no drag is over it; a drag over the view sets "drag here"
    // even when a playlist is chosen.
    auto restingPlaceholder = [this] {
        playlistTracksTree->setPlaceholderText(currentPlaylistPath().isEmpty() ? QStringLiteral("drag here")
                                                                               : QStringLiteral("[empty]"));
    };
    if (isDragEvent(event)) {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        QObject* source = dropSourceOf(drag);
        if (source == albumList || source == trackTree || source == playlistTracksTree) {
            playlistTracksTree->setPlaceholderText(QStringLiteral("drag here"));
            drag->acceptProposedAction();
            return true;
        }
        return false;
    }
    if (event->type() == QEvent::DragLeave) {
        restingPlaceholder();
        return false;
    }
    if (event->type() != QEvent::Drop)
        return false;
    auto* drop = static_cast<QDropEvent*>(event);
    QObject* source = dropSourceOf(drop);
    if (source == playlistTracksTree) {
        const QList<int> rows = readIndexPayload(drop->mimeData(), kPlaylistIndexesMime);
        const QString path = currentPlaylistPath();
        bool moved = false;
        if (!rows.isEmpty() && !path.isEmpty()) {
            QTreeWidgetItem* under = playlistTracksTree->itemAt(drop->position().toPoint());
            // With -1, for a drop below the last row, reorderPlaylistFile() moves the rows to the
            // end.
            const int target = under ? playlistTracksTree->indexOfTopLevelItem(under) : -1;
            QList<int> rowLines = playlistRowLines(path);
            // The rows dragged are found by the file lines they showed when
            // the drag began: the view may have been refilled since (a
            // rescan changes which entries it can show).
            const QList<int> lines = draggedPlaylistLines(path, drop->mimeData(), rows);
            QList<int> draggedRows;
            for (int line : lines) {
                draggedRows << int(rowLines.size());
                rowLines << line;
            }
            moved = !draggedRows.isEmpty() && reorderPlaylistFile(path, rowLines, draggedRows, target);
        }
        // Refilled even after a failed move, so that the rows show the file as it now is.
        refreshPlaylistTracks();
        if (moved || rows.isEmpty())
            drop->acceptProposedAction();
        else
            drop->ignore();
        return true;
    }
    if (source == albumList || source == trackTree) {
        const QList<Track> tracks = tracksFromDrop(drop->mimeData(), drop);
        addTracksToCurrentPlaylist(tracks);
        restingPlaceholder();
        if (tracks.isEmpty())
            drop->ignore();
        else
            drop->acceptProposedAction();
        return true;
    }
    return false;
}

QList<int> MainWindow::draggedPlaylistLines(const QString& path, const QMimeData* data, const QList<int>& rows) const
{
    const QStringList paths = data->property(kRowPathsProperty).toStringList();
    const QVariantList carried = data->property(kRowLinesProperty).toList();
    QList<int> lines;
    if (paths.size() != rows.size() || carried.size() != rows.size()) {
        // A drag that did not say what its rows showed: the rows of the
        // view as it is.
        const QList<int> rowLines = playlistRowLines(path);
        for (int row : rows)
            if (row >= 0 && row < rowLines.size())
                lines << rowLines.at(row);
        return lines;
    }
    // Each line still holding an entry of the row's track stays; one that
    // no longer does is looked for among the file's entries of that track,
    // the nearest line first; a track the file no longer lists drops out.
    QList<PlaylistEntry> entries;
    if (!readPlaylistFile(path, &entries))
        return lines;
    QList<QPair<int, QString>> entryTracks;
    // Entries are resolved through trackForPath() so that both sides of the comparison are library
    // paths.
    for (const PlaylistEntry& entry : std::as_const(entries))
        entryTracks.append({entry.line, trackForPath(entry.path).path});
    for (int i = 0; i < rows.size(); ++i) {
        const int line = carried.at(i).toInt();
        const QString& track = paths.at(i);
        int best = -1;
        for (const auto& [entryLine, entryTrack] : std::as_const(entryTracks)) {
            if (entryTrack.isEmpty() || entryTrack != track || lines.contains(entryLine))
                continue;
            if (best < 0 || qAbs(entryLine - line) < qAbs(best - line))
                best = entryLine;
        }
        if (best >= 0)
            lines << best;
    }
    return lines;
}

// Gives the file line behind each row of the playlist view, in row order; empty if the rows carry
// none and the file can't be read.
QList<int> MainWindow::playlistRowLines(const QString& path) const
{
    QList<int> lines;
    // All or nothing: one row without a stored line sends the whole answer to the file, as does an
    // empty view.
    bool carried = playlistTracksTree && playlistTracksTree->topLevelItemCount() > 0;
    for (int row = 0; carried && row < playlistTracksTree->topLevelItemCount(); ++row) {
        const QVariant line = playlistTracksTree->topLevelItem(row)->data(0, Qt::UserRole + 1);
        if (!line.isValid()) {
            carried = false;
            break;
        }
        lines << line.toInt();
    }
    if (carried)
        return lines;
    // Rows that do not carry their line: the view shows, in file order, the
    // entries that resolve to a library track.
    lines.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    QTextStream in(&file);
    in.setEncoding(QStringConverter::Utf8);
    for (int line = 0; !in.atEnd(); ++line) {
        const QString text = in.readLine().trimmed();
        if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
            continue;
        if (trackForPath(text).id >= 0)
            lines << line;
    }
    return lines;
}
