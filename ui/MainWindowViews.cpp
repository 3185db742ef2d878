// The album list and the track tree: which albums show for the chosen source
// and search, their order, the row texts, covers for the rows on screen, the
// placeholder cover, and the selection order both lists keep.
#include "MainWindow.h"

#include "AlbumOrder.h"
#include "CoverArt.h"
#include "CoverLoader.h"
#include "ListWidgets.h"
#include "Skin.h"
#include "TextFormat.h"

#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>

#include <algorithm>

namespace {

// Joins the parts of sort keys and duplicate keys so that "ab" + "c" and "a" + "bc" stay
// different. It compares below every printable character, so an artist whose name begins another
// artist's name still keeps its albums together in the sort.
const QChar kUnitSeparator(0x1F);

// Gives the artist part of both the sort key and the duplicate key. The various-artists flag wins
// over any listed artists, and an album with neither gets a fixed text, so such albums sort side
// by side. Callers fold the case themselves.
QString albumArtistKey(const Album& album)
{
    if (album.variousArtists)
        return QStringLiteral("various artists");
    if (!album.albumArtists.isEmpty())
        return album.albumArtists.join(QStringLiteral(", "));
    return QStringLiteral("unknown artist");
}

bool startsWithHttp(const QString& text)
{
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// An album row's data: the key of the cover job it waits for. Kept apart
// from the roles the drag code reads (the row's identity is UserRole + 2).
constexpr int kCoverKeyRole = Qt::UserRole + 20;
static_assert(kCoverKeyRole != kIdentityRole, "an album row's cover key would overwrite its identity");

// Missing settings count as 30, and the result stays within 16 to 96: a stored 200 gives 96, a
// stored 0 gives 16.
int clampedIconSize(const AppSettings* settings)
{
    return qBound(16, settings ? settings->albumCoverSize : 30, 96);
}

// A name from a catalogue page can be megabytes long. No row shows more than
// a few thousand characters, and shaping or measuring the whole of it holds
// the window for seconds, so a longer text keeps its start and its end
// around an ellipsis.
constexpr qsizetype kRowTextLimit = 4096;

// Text up to the limit passes through unchanged. Both lists pass their titles through here before
// a row gets them.
QString rowText(QString text)
{
    if (text.size() <= kRowTextLimit)
        return text;
    // For 5000 characters head is 2048 and tail is 2047, which with the one ellipsis character
    // makes exactly 4096. A cut that would fall inside a surrogate pair drops that half, so the
    // result can be one or two shorter.
    qsizetype head = kRowTextLimit / 2;
    qsizetype tail = kRowTextLimit - head - 1;
    // Never split a surrogate pair.
    if (text.at(head - 1).isHighSurrogate())
        --head;
    if (text.at(text.size() - tail).isLowSurrogate())
        --tail;
    return text.left(head) + QChar(0x2026) + text.right(tail);
}

} // namespace

QString albumRowText(const Album& album) { return album.artistText() + QStringLiteral(" - ") + album.title; }

// Sorts the album indexes in place and leaves the albums alone. The sorts are stable, so albums
// that compare equal keep the order they came in, and a mode not named here keeps the incoming
// order for the whole list.
void sortAlbumIndexes(QList<int>& indexes, const QList<Album>& albums, const QString& mode)
{
    auto at = [&albums](int i) -> const Album& { return albums.at(i); };
    if (mode == QLatin1String("reverse alphabetical")) {
        // Each key is folded and joined once here; doing it in the comparison would repeat the
        // work many times per album.
        QHash<int, QString> keys;
        for (int i : indexes)
            keys.insert(i, albumArtistKey(at(i)).toCaseFolded() + kUnitSeparator + at(i).title.toCaseFolded());
        // Comparing with "> 0" turns the order round. It has to stay strict: an album must not
        // come before its equal, or the sort's behaviour is undefined.
        std::stable_sort(indexes.begin(), indexes.end(),
                         [&keys](int a, int b) { return QString::compare(keys.value(a), keys.value(b)) > 0; });
    } else if (mode == QLatin1String("release date")) {
        std::stable_sort(indexes.begin(), indexes.end(), [&at](int a, int b) {
            const Album& x = at(a);
            const Album& y = at(b);
            // Dates compare as text, so an album without a date comes first here and last in the
            // descending modes below. Ties go to the release order, then to the title.
            if (const int c = QString::compare(x.releaseDate, y.releaseDate))
                return c < 0;
            if (x.releaseOrder != y.releaseOrder)
                return x.releaseOrder < y.releaseOrder;
            return QString::compare(x.title, y.title) < 0;
        });
    } else if (mode == QLatin1String("reverse release date") || mode == QLatin1String("cd")
               || mode == QLatin1String("orvane")) {
        // The three modes share one comparison. "orvane" puts the lowest release order first and
        // uses the date, newest first, only to break ties; the other two start from the newest
        // date and then take the highest release order. Titles run backwards as the last tie-break
        // in all three.
        const bool catalogueOrder = mode == QLatin1String("orvane");
        std::stable_sort(indexes.begin(), indexes.end(), [&at, catalogueOrder](int a, int b) {
            const Album& x = at(a);
            const Album& y = at(b);
            if (catalogueOrder && x.releaseOrder != y.releaseOrder)
                return x.releaseOrder < y.releaseOrder;
            if (const int c = QString::compare(x.releaseDate, y.releaseDate))
                return c > 0;
            if (x.releaseOrder != y.releaseOrder)
                return x.releaseOrder > y.releaseOrder;
            return QString::compare(x.title, y.title) > 0;
        });
    }
}

// The sort mode also picks the source: "orvane" keeps albums with a remote side, "cd" those with a
// CD side, and every other mode shows only albums with neither. An album with both flags appears
// in both special views and in no ordinary one.
bool MainWindow::albumHiddenForSource(const Album& album, const QString& mode) const
{
    if (mode == QLatin1String("orvane"))
        return !album.hasRemote;
    if (mode == QLatin1String("cd"))
        return !album.hasCd;
    return album.hasRemote || album.hasCd;
}

// The combo box wins over the saved setting, so the list follows what the user sees chosen. With
// neither, the empty mode matches no named one: local albums show in the order the search returned
// them.
QString MainWindow::albumViewMode() const
{
    if (albumSort)
        return albumSort->currentText();
    return settings ? settings->albumSortMode : QString();
}

// Searches first, then drops albums of the wrong source, then sorts what is left. The numbers
// returned are positions in scanner.albums(), not row numbers; a row gets its own position only
// when refreshAlbumList fills the list.
QList<int> MainWindow::filterAndSortAlbums() const
{
    const QList<Album>& albums = scanner.albums();
    const QString mode = albumViewMode();
    const QString query = searchEdit ? searchEdit->text() : QString();
    QList<int> kept;
    for (int index : scanner.searchAlbums(query, settings && settings->extendedSearch)) {
        if (index < 0 || index >= albums.size())
            continue;
        if (!albumHiddenForSource(albums.at(index), mode))
            kept << index;
    }
    sortAlbumIndexes(kept, albums, mode);
    return kept;
}

// Rebuilds all rows and carries the selection, the current album and the scroll position across.
// They are matched by album index, so everything to be kept has to be read before clear().
void MainWindow::refreshAlbumList()
{
    if (!albumList)
        return;
    const int rememberedAlbum = currentAlbumIndex;
    const int scrollValue = albumList->verticalScrollBar()->value();
    QSet<int> selected;
    for (QListWidgetItem* item : albumList->selectedItems())
        selected.insert(item->data(Qt::UserRole).toInt());

    // While the rows are swapped, clear(), setSelected() and setCurrentItem() would otherwise
    // announce selection changes that the user never made. The earlier blocked state is put back
    // at the end instead of plain false, so a caller that had blocked the list already stays in
    // charge.
    const bool wasBlocked = albumList->blockSignals(true);
    // The update flags are remembered for the same reason: a caller may have switched painting off
    // around a larger change.
    const bool albumUpdates = albumList->updatesEnabled();
    const bool trackUpdates = trackTree ? trackTree->updatesEnabled() : true;
    albumList->setUpdatesEnabled(false);
    if (trackTree)
        trackTree->setUpdatesEnabled(false);
    albumList->clear();

    const QList<int> indexes = filterAndSortAlbums();
    const QString mode = albumViewMode();
    const bool catalogueView = mode == QLatin1String("orvane");
    // Style sheet rules that select on a dynamic property are not applied again when the property
    // changes, so the list is repolished, but only when the view really switches.
    if (albumList->property("orvaneMode").toBool() != catalogueView) {
        albumList->setProperty("orvaneMode", catalogueView);
        repolishTree(albumList);
    }

    const int iconSize = clampedIconSize(settings);
    const bool showCovers = settings && settings->showAlbumCovers;
    QIcon placeholder;
    if (showCovers && !catalogueView)
        placeholder = QIcon(noCoverPixmap(iconSize));
    if (downloadAlbumButton)
        downloadAlbumButton->hide();

    const QList<Album>& albums = scanner.albums();
    // Of albums with the same key only the first in sort order gets a row, so the chosen mode
    // decides which one survives.
    QSet<QString> usedKeys;
    QListWidgetItem* currentRow = nullptr;
    for (int index : indexes) {
        if (index < 0 || index >= albums.size())
            continue;
        const Album& album = albums.at(index);
        const QString simpleTitle = album.title.toCaseFolded().simplified();
        // Folding and simplified() make case and spacing irrelevant. In the catalogue view " Live
        // Set" and "live set", both with release order 3, give the same key and the second is
        // skipped; elsewhere the album's own key and its artist must match as well.
        const QString key = catalogueView
            ? QString::number(album.releaseOrder) + kUnitSeparator + simpleTitle
            : album.key + kUnitSeparator + simpleTitle + kUnitSeparator
                + albumArtistKey(album).toCaseFolded().simplified();
        if (usedKeys.contains(key))
            continue;
        usedKeys.insert(key);

        // Passing the list as parent appends the row and hands over ownership, so the clear() of
        // the next refresh deletes it.
        auto* item = new QListWidgetItem(rowText(albumRowText(album)), albumList);
        item->setData(Qt::UserRole, index);
        item->setData(kIdentityRole, albumIdentity(album));
        if (catalogueView && album.hasRemote) {
            item->setData(Qt::UserRole + 10, true);
            // This button is never shown and goes away at the end of the block. It is styled only
            // to learn its text, size, font and tooltip, which the row then carries as data, so
            // filling a long catalogue keeps no widget per row.
            QPushButton button(albumList);
            styleOrvaneDownloadButton(&button, isAlbumDownloaded(album));
            item->setData(Qt::UserRole + 11, button.text());
            item->setData(Qt::UserRole + 12, button.width());
            item->setData(Qt::UserRole + 13, button.height());
            item->setData(Qt::UserRole + 14, button.font());
            item->setData(Qt::UserRole + 15, isAlbumDownloaded(album));
            item->setToolTip(button.toolTip());
            int rowHeight = button.height();
            if (showCovers) {
                item->setIcon(QIcon(noCoverPixmap(iconSize)));
                // False in this role means the row shows only the placeholder.
                // loadVisibleAlbumIcons uses it to tell which rows still need a cover, and sets it
                // to true once a picture is in place.
                item->setData(Qt::UserRole + 1, false);
                rowHeight = qMax(rowHeight, iconSize);
            }
            // The catalogue rows' height also counts the font, so rows keep
            // their height at the first button pass.
            rowHeight = qMax(rowHeight, albumList->fontMetrics().height() + 12);
            // With a button 24 high, icons of 30 and a font 16 high, the row takes the largest of
            // 24, 30 and 28, plus 6, so 36. The hint's width of 1 keeps long titles from widening
            // the list's contents.
            item->setSizeHint(QSize(1, rowHeight + 6));
        } else if (showCovers) {
            item->setIcon(placeholder);
            item->setData(Qt::UserRole + 1, false);
        }
        if (index == rememberedAlbum)
            currentRow = item;
        if (selected.contains(index))
            item->setSelected(true);
    }

    // The album shown before has no row now, because of the search, the source or the duplicate
    // check. Its tracks go too, and -1 records that no album is shown.
    if (!currentRow) {
        if (trackTree) {
            const bool treeBlocked = trackTree->blockSignals(true);
            trackTree->clear();
            trackTree->blockSignals(treeBlocked);
        }
        currentAlbumIndex = -1;
    } else {
        // NoUpdate moves only the current row; the default would replace the selection that was
        // just restored.
        albumList->setCurrentItem(currentRow, QItemSelectionModel::NoUpdate);
        // The index still equals currentAlbumIndex, so refreshTrackList takes its same-album path
        // and keeps the track selection and scroll position.
        refreshTrackList(rememberedAlbum);
    }

    albumList->setUpdatesEnabled(albumUpdates);
    if (trackTree)
        trackTree->setUpdatesEnabled(trackUpdates);
    loadVisibleAlbumIcons();

    if (catalogueView) {
        // Item views put their layout off until later. It is forced here so the button pass that
        // follows finds rows already in place.
        albumList->doItemsLayout();
        layoutOrvaneAlbumButtons(false);
        auto deferred = [this] {
            // The user may have chosen another mode before the timer fires, so the mode is looked
            // up again instead of relying on the one captured at the refresh.
            if (albumSort && albumSort->currentText() == QLatin1String("orvane"))
                layoutOrvaneAlbumButtons(false);
        };
        // The pass is repeated once pending events are handled and again 60 ms later, since the
        // rows' geometry can still change after this call. With the window as context, neither
        // runs after it is destroyed.
        QTimer::singleShot(0, this, deferred);
        QTimer::singleShot(60, this, deferred);
    }

    // The new list may be shorter: a remembered 900 against a maximum of 400 becomes 400.
    QScrollBar* bar = albumList->verticalScrollBar();
    bar->setValue(qBound(bar->minimum(), scrollValue, bar->maximum()));
    QPointer<QScrollBar> guard(bar);
    // The range can change when the delayed layout is done, so the original value is applied again
    // then, clamped to the range of that moment. The guard covers a scroll bar deleted in between.
    QTimer::singleShot(0, this, [guard, scrollValue] {
        if (guard)
            guard->setValue(qBound(guard->minimum(), scrollValue, guard->maximum()));
    });
    albumList->blockSignals(wasBlocked);
}

// Refills the tree for one album. Showing the same album again, as after a search or a settings
// change, keeps the selection, current row and scroll position; a different album starts fresh and
// goes to the playing track if it is there.
void MainWindow::refreshTrackList(int albumIndex)
{
    if (!trackTree)
        return;
    // Has to be worked out before currentAlbumIndex takes the new value further down, or every
    // refill would look like the same album.
    const bool sameAlbum = albumIndex == currentAlbumIndex;
    int scrollValue = 0;
    int rememberedCurrent = -1;
    QSet<int> selected;
    if (sameAlbum) {
        scrollValue = trackTree->verticalScrollBar()->value();
        if (QTreeWidgetItem* current = trackTree->currentItem())
            rememberedCurrent = current->data(0, Qt::UserRole).toInt();
        for (QTreeWidgetItem* item : trackTree->selectedItems())
            selected.insert(item->data(0, Qt::UserRole).toInt());
    }

    const bool wasBlocked = trackTree->blockSignals(true);
    const bool updates = trackTree->updatesEnabled();
    trackTree->setUpdatesEnabled(false);
    trackTree->clear();
    currentAlbumIndex = albumIndex;

    const QString query = searchEdit ? searchEdit->text() : QString();
    const QList<int> ids = scanner.searchTracks(albumIndex, query, settings && settings->extendedSearch);
    const bool numbers = settings && settings->showTrackNumbers;
    const bool artists = settings && settings->showTrackArtists;
    const QList<Album>& albums = scanner.albums();
    // Pads track numbers to the width of the album's track count: with 12 tracks number 3 shows as
    // "03", with 100 as "003", and below 10 there is no padding. The whole album is counted, not
    // the rows found, so a search does not change how numbers look.
    int numberWidth = 0;
    if (numbers && albumIndex >= 0 && albumIndex < albums.size() && albums.at(albumIndex).trackIds.size() >= 10)
        numberWidth = QString::number(albums.at(albumIndex).trackIds.size()).size();

    QList<QTreeWidgetItem*> rows;
    QTreeWidgetItem* currentRow = nullptr;
    for (int id : ids) {
        const Track* track = scanner.trackAt(id);
        if (!track)
            continue;
        auto* item = new QTreeWidgetItem;
        // A track number of 0 means none is known, and the cell stays empty.
        if (numbers && track->trackNo != 0)
            item->setText(0, QStringLiteral("%1").arg(track->trackNo, numberWidth, 10, QLatin1Char('0')));
        // Both values go in through one arg() call, which fills the places in a single pass, so a
        // title that itself contains "%2" is not mistaken for the artist's place.
        item->setText(1, rowText(artists ? QStringLiteral("%1 - %2").arg(track->title, track->artistText())
                                         : track->title));
        item->setText(2, formatDuration(trackDurationMs(*track)));
        item->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
        item->setTextAlignment(1, Qt::AlignLeft | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(3, Qt::AlignLeft | Qt::AlignVCenter);
        item->setData(0, Qt::UserRole, id);
        item->setData(0, kIdentityRole, track->path);
        if (track->remoteSite)
            item->setData(3, Qt::UserRole, true);
        rows << item;
        if (sameAlbum && id == rememberedCurrent)
            currentRow = item;
    }
    // The rows are collected and inserted in one go, and the tree owns them from here. Selecting
    // has to wait until now, because an item outside a tree has no selection to join.
    trackTree->addTopLevelItems(rows);
    for (QTreeWidgetItem* item : rows)
        if (selected.contains(item->data(0, Qt::UserRole).toInt()))
            item->setSelected(true);
    if (currentRow)
        trackTree->setCurrentItem(currentRow, 0, QItemSelectionModel::NoUpdate);

    layoutOrvaneTrackButtons();
    updateTrackColumns();
    trackTree->setUpdatesEnabled(updates);

    if (sameAlbum) {
        QScrollBar* bar = trackTree->verticalScrollBar();
        bar->setValue(qBound(bar->minimum(), scrollValue, bar->maximum()));
        QPointer<QScrollBar> guard(bar);
        QTimer::singleShot(0, this, [guard, scrollValue] {
            if (guard)
                guard->setValue(qBound(guard->minimum(), scrollValue, guard->maximum()));
        });
    } else if (playingTrackId >= 0) {
        // Does nothing when the playing track has no row in this album. The tree's signals are
        // still blocked, so moving to it is not announced as a choice by the user.
        selectTrackRow(playingTrackId);
    }
    trackTree->blockSignals(wasBlocked);
}

// Brings the header and columns in line with the settings. Without settings the header and the
// number column are hidden and the title column is labelled for titles alone.
void MainWindow::updateTrackColumns()
{
    if (!trackTree)
        return;
    const bool artists = settings && settings->showTrackArtists;
    trackTree->setHeaderLabels({QStringLiteral("#"), artists ? QStringLiteral("title - artist(s)") : QStringLiteral("title"),
                                QStringLiteral("duration"), QString()});
    trackTree->setHeaderHidden(!(settings && settings->showTrackHeader));
    trackTree->setColumnHidden(0, !(settings && settings->showTrackNumbers));
    QHeaderView* header = trackTree->header();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (QTreeWidgetItem* headerItem = trackTree->headerItem()) {
        headerItem->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
        headerItem->setTextAlignment(1, Qt::AlignLeft | Qt::AlignVCenter);
        headerItem->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        headerItem->setTextAlignment(3, Qt::AlignLeft | Qt::AlignVCenter);
    }
    layoutOrvaneTrackButtons();
    // Keeps the last column at least one "x" plus 20 pixels wide, for example 27 where an "x"
    // takes 7. It comes after the button pass so that the minimum holds whatever width that pass
    // leaves.
    const int minimum = trackTree->fontMetrics().horizontalAdvance(QStringLiteral("x")) + 20;
    if (trackTree->columnWidth(3) < minimum) {
        trackTree->setColumnWidth(3, minimum);
        header->resizeSection(3, minimum);
    }
    updateToolSubPanelLayout();
}

// Needs at least one row: with an empty list first would come out as -1, and the caller checks for
// that. Rectangles are in viewport coordinates, so a row scrolled off the top has a negative
// bottom.
void MainWindow::visibleAlbumRows(int& first, int& last) const
{
    // Every row whose rectangle meets the viewport, wherever the edges fall:
    // inside a row, between two, or below the last row at the end of the
    // list. Rows run down in row order, so the top one is found by halving
    // and the rest by walking down to the bottom edge.
    const int count = albumList->count();
    const int height = albumList->viewport()->height();
    auto rectOf = [this](int row) { return albumList->visualItemRect(albumList->item(row)); };
    int low = 0;
    int high = count - 1;
    // Stays the answer if no row reaches down into the viewport.
    first = count - 1;
    while (low <= high) {
        // With ten rows 20 high, scrolled by 50, row 4 ends at 49 and becomes the candidate, row 1
        // ends at -11 and is rejected, and row 2 ends at 9 and wins. In a viewport 100 high the
        // walk below then stops at row 7, since row 8 starts at 110.
        const int middle = low + (high - low) / 2;
        if (rectOf(middle).bottom() >= 0) {
            first = middle;
            high = middle - 1;
        } else {
            low = middle + 1;
        }
    }
    last = first;
    while (last + 1 < count && rectOf(last + 1).top() < height)
        ++last;
}

// Keeps real covers only on the rows in view and three either side. Rows that left this window go
// back to the placeholder, and rows inside it get a cached picture at once or a job whose result
// arrives in onCoverLoaded.
void MainWindow::loadVisibleAlbumIcons()
{
    if (!albumList || !albumList->viewport() || !settings || !settings->showAlbumCovers || albumList->count() == 0)
        return;
    int first = 0;
    int last = 0;
    visibleAlbumRows(first, last);
    // With rows 2 to 7 visible out of ten, the window is 0 to 9: the margin is cut at both ends of
    // the list.
    const int from = qMax(0, first - 3);
    const int to = qMin(albumList->count() - 1, last + 3);

    const QVariant previousFirst = albumList->property("visibleAlbumIconFirst");
    const QVariant previousLast = albumList->property("visibleAlbumIconLast");
    // The last window is kept in properties of the list, and the first run takes the present one
    // in its place. After a refill the old numbers may point past the end, which is why
    // toPlaceholder checks the item.
    const int oldFrom = previousFirst.isValid() ? previousFirst.toInt() : from;
    const int oldTo = previousLast.isValid() ? previousLast.toInt() : to;

    const int size = clampedIconSize(settings);
    const QIcon placeholder(noCoverPixmap(size));
    // A cover drawn for another skin or size is out of date. When this text changes, the old
    // window's rows lose their pictures and their flags, so the pass below asks for them anew.
    const QString signature = settings->skin + kUnitSeparator + QString::number(size);
    auto toPlaceholder = [&](int row) {
        if (QListWidgetItem* item = albumList->item(row)) {
            item->setIcon(placeholder);
            item->setData(Qt::UserRole + 1, false);
        }
    };
    if (albumList->property("visibleAlbumIconSignature").toString() != signature)
        for (int row = oldFrom; row <= oldTo; ++row)
            toPlaceholder(row);
    for (int row = oldFrom; row <= oldTo; ++row) {
        if (row >= from && row <= to)
            continue;
        QListWidgetItem* item = albumList->item(row);
        if (item && item->data(Qt::UserRole + 1).toBool())
            toPlaceholder(row);
    }
    albumList->setProperty("visibleAlbumIconFirst", from);
    albumList->setProperty("visibleAlbumIconLast", to);
    albumList->setProperty("visibleAlbumIconSignature", signature);

    // Rows on screen first, then the three either side. A row whose cover is
    // being read keeps the placeholder; the job's key, kept on the row, is
    // how the picture finds it when it comes, whatever was renumbered.
    const QList<Album>& albums = scanner.albums();
    // Collects the keys that rows in the window still wait for, both those already under way and
    // those asked for now.
    QSet<QString> wanted;
    auto ask = [&](int row) {
        QListWidgetItem* item = albumList->item(row);
        if (!item || item->data(Qt::UserRole + 1).toBool())
            return;
        const QString asked = item->data(kCoverKeyRole).toString();
        // While the job is pending its key is enough. Going on would build the same job again,
        // which costs file checks for every waiting row each time this runs.
        if (!asked.isEmpty() && coverLoader.isPending(asked)) {
            wanted.insert(asked);
            return;
        }
        const int index = item->data(Qt::UserRole).toInt();
        if (index < 0 || index >= albums.size())
            return;
        CoverJob job;
        QPixmap ready;
        // False means the picture is already here, either from the cache or as the placeholder for
        // an album with nothing to read. The row counts as done, and its key is cleared so that no
        // late result matches it.
        if (!albumCoverJob(albums.at(index), job, ready)) {
            item->setIcon(QIcon(ready));
            item->setData(Qt::UserRole + 1, true);
            item->setData(kCoverKeyRole, QVariant());
            return;
        }
        // The key has to be on the row before the result comes, because onCoverLoaded finds its
        // rows by nothing else.
        item->setData(kCoverKeyRole, job.key);
        wanted.insert(job.key);
        coverLoader.request(job);
    };
    for (int row = first; row <= last && row <= to; ++row)
        ask(row);
    for (int row = from; row < first; ++row)
        ask(row);
    for (int row = last + 1; row <= to; ++row)
        ask(row);
    // Comes after all three passes, when the set is complete; called sooner it would be handed a
    // set lacking keys that the later rows still need.
    coverLoader.dropWaiting(CoverJob::AlbumIcon, wanted);
}

// Returns true when the job still has to be rendered, and false when ready already holds the
// picture to show. The pixmap cache is tried before any source is chosen, so a cached cover skips
// the rest.
bool MainWindow::albumCoverJob(const Album& album, CoverJob& job, QPixmap& ready)
{
    ++albumCoverReads;
    int size = settings && settings->albumCoverSize >= 1 ? settings->albumCoverSize
                                                          : loadSkin(settings ? settings->skin : QString()).albumCoverSize;
    size = qMax(16, size);

    // The file that names the cache key: the album's cover, or its first track when no cover is
    // set.
    QString source = album.coverPath;
    const Track* first = album.trackIds.isEmpty() ? nullptr : scanner.trackAt(album.trackIds.first());
    if (source.isEmpty() && first)
        source = first->path;

    job = CoverJob();
    job.kind = CoverJob::AlbumIcon;
    job.size = size;
    job.square = true;
    if (!source.isEmpty()) {
        // Size and modification time are part of the key, so a replaced file misses the old cache
        // entry. A web address is no existing file and gets 0 for both.
        const QFileInfo info(source);
        const qint64 bytes = info.exists() ? info.size() : 0;
        const qint64 modified = info.exists() ? info.lastModified().toMSecsSinceEpoch() : 0;
        job.key = QStringLiteral("tavrin-audio-player:album:%1:%2:%3:%4").arg(source).arg(size).arg(bytes).arg(modified);
        if (QPixmapCache::find(job.key, &ready))
            return false;
    }

    const QString& cover = album.coverPath;
    if (!cover.isEmpty()) {
        // A cover on the web is only looked up in the disk cache here, the full picture before the
        // thumbnail. If neither is there it is requested and this job goes on without an image
        // path; with the cache switched off it is neither looked up nor requested.
        if (startsWithHttp(cover)) {
            if (settings && settings->orvaneCoverCache) {
                const QString full = orvaneCoverCachePath(cover);
                const QString thumb = orvaneThumbCachePath(cover);
                if (QFileInfo::exists(full))
                    job.imagePath = full;
                else if (QFileInfo::exists(thumb))
                    job.imagePath = thumb;
                else
                    requestCover(cover);
            }
        } else if (QFileInfo::exists(cover)) {
            job.imagePath = cover;
        }
    }
    if (!album.hasRemote && first) {
        // The folder's image stands in for albums of two or more tracks
        // wherever they lie: an album inside the library folders has no
        // other way to show its cover.jpg.
        job.audioPath = first->path;
        job.folderFallback = album.trackIds.size() >= 2;
    }
    // Nothing to read, so the placeholder is the answer. It is not stored under the job's key, so
    // a later call checks again and can find a cover that has been saved meanwhile.
    if (job.key.isEmpty() || (job.imagePath.isEmpty() && job.audioPath.isEmpty())) {
        ready = noCoverPixmap(size);
        return false;
    }
    return true;
}

// Turns a finished job into a pixmap and caches it under the job's key, where albumCoverJob looks
// first. A failed read gives the placeholder and stores nothing, so the next request tries again.
// Pixmaps belong to the GUI thread, so the picture stays a QImage until here.
QPixmap MainWindow::albumIconFromJob(const CoverJob& job, const QImage& image)
{
    if (image.isNull())
        return noCoverPixmap(job.size);
    const QPixmap pixmap = QPixmap::fromImage(image);
    QPixmapCache::insert(job.key, pixmap);
    return pixmap;
}

// The direct way to the same picture: it renders inside the call, so the caller waits for the file
// to be read. It shares its keys and cache with the list's jobs.
QPixmap MainWindow::albumCoverPixmap(const Album& album)
{
    CoverJob job;
    QPixmap ready;
    if (!albumCoverJob(album, job, ready))
        return ready;
    return albumIconFromJob(job, renderCover(job));
}

// Fills in what to read for one track's large cover. False means there is neither an image nor an
// audio file to read, and the job then has no key.
bool MainWindow::trackCoverJob(const Track& track, CoverJob& job)
{
    job = CoverJob();
    job.kind = CoverJob::TrackCover;
    // Twice the set cover size, within 96 and 640: 140 gives 280, 30 gives 96 and 400 gives 640.
    job.size = settings ? qBound(96, settings->coverSize * 2, 640) : 280;
    if (track.remoteSite && !track.coverPath.isEmpty()) {
        const QString& cover = track.coverPath;
        const bool cacheOn = settings && settings->orvaneCoverCache;
        const QString full = orvaneCoverCachePath(cover);
        const QString thumb = orvaneThumbCachePath(cover);
        // The first source that applies wins: the full picture in the cache, its thumbnail, a
        // request for a web address, and last a local file. After a request the image path stays
        // empty, and the track's own file may still give a cover.
        if (cacheOn && QFileInfo::exists(full))
            job.imagePath = full;
        else if (cacheOn && QFileInfo::exists(thumb))
            job.imagePath = thumb;
        else if (startsWithHttp(cover))
            requestCover(cover);
        else if (QFileInfo::exists(cover))
            job.imagePath = cover;
    }
    if (!track.path.isEmpty() && !startsWithHttp(track.path)) {
        // As for album icons: a folder image stands in for a track of an
        // album of two or more, and for a track outside the library.
        bool fallback = !isInLibraryFolders(track);
        // The first album that holds the track decides, whatever the folder check said: a track
        // from an album of one gets no folder image. The earlier value stands only for a track
        // that is in no album.
        for (const Album& album : scanner.albums()) {
            if (album.trackIds.contains(track.id)) {
                fallback = album.trackIds.size() >= 2;
                break;
            }
        }
        job.audioPath = track.path;
        job.folderFallback = fallback;
    }
    if (job.imagePath.isEmpty() && job.audioPath.isEmpty())
        return false;
    // Named by what is read and how, so a replaced file is read again.
    const QFileInfo image(job.imagePath);
    const QFileInfo audio(job.audioPath);
    job.key = QStringLiteral("tavrin-audio-player:track:%1:%2:%3:%4:%5:%6:%7")
                  .arg(job.imagePath, job.audioPath)
                  .arg(job.size)
                  .arg(job.imagePath.isEmpty() ? 0 : image.lastModified().toMSecsSinceEpoch())
                  .arg(job.audioPath.isEmpty() ? 0 : audio.size())
                  .arg(job.audioPath.isEmpty() ? 0 : audio.lastModified().toMSecsSinceEpoch())
                  .arg(job.folderFallback ? 1 : 0);
    return true;
}

// Renders inside the call and returns a null pixmap when the track has nothing to read. Unlike an
// album icon, the result is not put in the pixmap cache.
QPixmap MainWindow::trackCoverPixmap(const Track& track)
{
    CoverJob job;
    if (!trackCoverJob(track, job))
        return QPixmap();
    return QPixmap::fromImage(renderCover(job));
}

// Returns whether the track has something to read, not whether a picture has arrived. A second
// call for the same unchanged files finds the key already set and starts no second job.
bool MainWindow::requestTrackCover(const Track& track)
{
    CoverJob job;
    if (!trackCoverJob(track, job))
        return false;
    if (job.key == trackCoverKey)
        return true;
    trackCoverKey = job.key;
    // Waiting jobs of earlier tracks are dropped before the new one is added; one that finishes
    // anyway is turned away in onCoverLoaded, where its key no longer matches.
    coverLoader.dropWaiting(CoverJob::TrackCover, {job.key});
    coverLoader.request(job);
    return true;
}

// Receives each finished job. A track cover goes to the now-playing view if it is still the one
// asked for, and an album icon goes to the rows that carry its key.
void MainWindow::onCoverLoaded(const CoverJob& job, const QImage& image)
{
    if (job.kind == CoverJob::TrackCover) {
        // Only the picture of what plays now: a track started since has
        // asked under a key of its own. It takes the place of the earlier
        // track's, kept meanwhile (cleared when this track has none), but not
        // of one set since for this track.
        if (job.key != trackCoverKey)
            return;
        // The cache key tells whether the picture on show is still the very one left from the
        // earlier track. Once checked, the remembered key is set to 0, so whatever is shown next
        // is not taken for a leftover.
        const bool earlier = !currentCover.isNull() && currentCover.cacheKey() == earlierCoverKey;
        earlierCoverKey = 0;
        if (!currentCover.isNull() && !earlier)
            return;
        const bool showCover = settings && settings->trackFormat.contains(QStringLiteral("cover"));
        currentCover = showCover ? QPixmap::fromImage(image) : QPixmap();
        updateNowPlaying();
        return;
    }

    // Done before the checks below, so the picture reaches the cache even if covers have been
    // switched off since the job was made.
    const QPixmap icon = albumIconFromJob(job, image);
    if (!albumList || !settings || !settings->showAlbumCovers)
        return;
    // Rows that asked for this key since they last showed a picture; a row
    // refilled, renumbered or re-asked under another key is not among them.
    const int from = albumList->property("visibleAlbumIconFirst").toInt();
    const int to = albumList->property("visibleAlbumIconLast").toInt();
    // Only rows in the stored window can be waiting. The count is checked too because the list may
    // have shrunk since, and the loop does not stop at the first match, as several rows can share
    // one cover file.
    for (int row = qMax(0, from); row <= to && row < albumList->count(); ++row) {
        QListWidgetItem* item = albumList->item(row);
        if (item->data(Qt::UserRole + 1).toBool() || item->data(kCoverKeyRole).toString() != job.key)
            continue;
        item->setIcon(QIcon(icon));
        item->setData(Qt::UserRole + 1, true);
        item->setData(kCoverKeyRole, QVariant());
    }
}

QPixmap MainWindow::noCoverPixmap(int size) const
{
    size = qMax(16, size);
    // Asked for once per album row as a list fills: reading the skin for
    // each of tens of thousands of catalogue rows held the window for
    // seconds, so each size is drawn once per look (see applyAppearance).
    const QString skinName = settings ? settings->skin : QString();
    // The colours come from the skin, so another skin makes the stored pictures of every size out
    // of date.
    if (skinName != noCoverSkin) {
        noCoverPixmaps.clear();
        noCoverSkin = skinName;
    }
    const auto found = noCoverPixmaps.constFind(size);
    if (found != noCoverPixmaps.constEnd())
        return *found;

    const Skin skin = loadSkin(skinName);
    QPixmap pixmap(size, size);
    pixmap.fill(QColor(skin.panelAlt));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QColor(skin.border));
    p.setBrush(Qt::NoBrush);
    // An outline one pixel wide is drawn one pixel beyond the rectangle's width and height, so
    // without the -1 the right and bottom edges would fall outside the pixmap.
    p.drawRect(QRect(0, 0, size, size).adjusted(0, 0, -1, -1));
    p.setPen(QColor(skin.muted));
    // Icons of 33 pixels or less get the text on two lines.
    const QString text = size > 33 ? QStringLiteral("[no cover]") : QStringLiteral("[no\ncover]");
    const QRect area = QRect(0, 0, size, size).adjusted(3, 3, -3, -3);
    QFont font = p.font();
    // Starts at a seventh of the size and goes down until the text fits inside the 3 pixel margin:
    // 96 starts at 13 points, 30 starts at 5. The loop ends at 4 points even if the text is still
    // too large, so it cannot run on.
    int points = qMax(5, size / 7);
    for (;; --points) {
        font.setPointSize(points);
        const QRect needed = QFontMetrics(font).boundingRect(area, Qt::AlignCenter | Qt::TextWordWrap, text);
        if (points <= 4 || (needed.width() <= area.width() && needed.height() <= area.height()))
            break;
    }
    p.setFont(font);
    p.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, text);
    // The painter has to let go of the pixmap before it is copied into the store.
    p.end();
    noCoverPixmaps.insert(size, pixmap);
    return pixmap;
}

// The ok flag separates a row without a number from a track whose id is really 0, since toInt()
// gives 0 for both.
int MainWindow::currentTrackId() const
{
    if (!trackTree || !trackTree->currentItem())
        return -1;
    bool ok = false;
    const int id = trackTree->currentItem()->data(0, Qt::UserRole).toInt(&ok);
    return ok ? id : -1;
}

// Makes the track's row current, which also selects it, and scrolls only as far as needed to show
// it. If the track has no row, the selection stays as it was.
void MainWindow::selectTrackRow(int trackId)
{
    if (!trackTree || trackId < 0)
        return;
    for (int row = 0; row < trackTree->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = trackTree->topLevelItem(row);
        if (item->data(0, Qt::UserRole).toInt() == trackId) {
            trackTree->setCurrentItem(item);
            trackTree->scrollToItem(item, QAbstractItemView::EnsureVisible);
            return;
        }
    }
}

// Returns a copy, so the caller holds no pointer into the scanner's data. With no current row, or
// an id the scanner does not find, it is a default Track.
Track MainWindow::selectedTrack() const
{
    const Track* track = scanner.trackAt(currentTrackId());
    return track ? *track : Track();
}

// Keeps the albums in the order they were selected, which the list itself does not record. With 5,
// 2 remembered and 2, 5, 9 selected, the result is 5, 2, 9; dropping 5 later leaves 2, 9. Albums
// selected in one step follow in the order the list reports them.
void MainWindow::updateAlbumSelectionOrder()
{
    if (!albumList)
        return;
    QList<int> selected;
    for (QListWidgetItem* item : albumList->selectedItems())
        selected << item->data(Qt::UserRole).toInt();
    albumSelectionOrder.erase(std::remove_if(albumSelectionOrder.begin(), albumSelectionOrder.end(),
                                             [&selected](int id) { return !selected.contains(id); }),
                              albumSelectionOrder.end());
    for (int id : selected)
        if (!albumSelectionOrder.contains(id))
            albumSelectionOrder << id;
    // Only a list with the focus becomes the active one, so a selection changed by code elsewhere
    // does not take over. 1 stands for the album list, 2 for the track tree.
    if (albumList->hasFocus() && !selected.isEmpty())
        activeList = 1;
}

// The same bookkeeping for the tree, with track ids in place of album indexes: deselected ids go,
// the rest keep their places, and new ones join at the end.
void MainWindow::updateTrackSelectionOrder()
{
    if (!trackTree)
        return;
    QList<int> selected;
    for (QTreeWidgetItem* item : trackTree->selectedItems())
        selected << item->data(0, Qt::UserRole).toInt();
    trackSelectionOrder.erase(std::remove_if(trackSelectionOrder.begin(), trackSelectionOrder.end(),
                                             [&selected](int id) { return !selected.contains(id); }),
                              trackSelectionOrder.end());
    for (int id : selected)
        if (!trackSelectionOrder.contains(id))
            trackSelectionOrder << id;
    if (trackTree->hasFocus() && !selected.isEmpty())
        activeList = 2;
}
