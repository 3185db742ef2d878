// The window's list widgets, wheel stepping and drag payloads.
#include "ListWidgets.h"

#include <QApplication>
#include <QDrag>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>

// Wheel events on the views go to one of two steppers, which move the vertical bar by whole steps
// and park the rest as a dynamic property on the view; when a stepper returns false, the base
// class scrolls instead. A drag starts in startDrag, which takes the mime data from dragPayload
// and passes it to runDrag, or falls back to Qt's own drag when there is nothing to carry. Numbers
// and the names beside them are gathered in one pass, so equal positions belong together. The drag
// runner and the drop source override are process-wide state.
const char* const kTracksMime = "application/x-tavrin-audio-player-tracks";
const char* const kAlbumsMime = "application/x-tavrin-audio-player-albums";
const char* const kQueueIndexesMime = "application/x-tavrin-audio-player-queue-indexes";
const char* const kPlaylistIndexesMime = "application/x-tavrin-audio-player-playlist-indexes";
const char* const kTrackPathsProperty = "tavrinTrackPaths";
const char* const kAlbumKeysProperty = "tavrinAlbumKeys";
const char* const kQueuePathsProperty = "tavrinQueuePaths";
const char* const kRowPathsProperty = "tavrinRowPaths";
const char* const kRowLinesProperty = "tavrinRowLines";

// The unit separator keeps the two parts apart: key "ab" with title "c" and key "a" with title
// "bc" would otherwise give the same identity.
QString albumIdentity(const Album& album) { return album.key + QChar(0x1f) + album.title; }

namespace {

DragRunner& dragRunner()
{
    static DragRunner runner;
    return runner;
}

// A QPointer, so an override whose object is destroyed turns null by itself and dropSourceOf goes
// back to the event's source.
QPointer<QObject>& dropSourceOverride()
{
    static QPointer<QObject> source;
    return source;
}

QByteArray joinInts(const QList<int>& ids, char separator)
{
    QByteArray out;
    for (int i = 0; i < ids.size(); ++i) {
        if (i > 0)
            out += separator;
        out += QByteArray::number(ids.at(i));
    }
    return out;
}

// Takes ownership of the payload on both paths. An installed runner may use it only during the
// call, since it is deleted right after; otherwise the QDrag owns it.
void runDrag(QWidget* source, QMimeData* data, Qt::DropActions actions, Qt::DropAction defaultAction)
{
    if (dragRunner()) {
        dragRunner()(source, data, actions, defaultAction);
        delete data;
        return;
    }
    auto* drag = new QDrag(source);
    drag->setMimeData(data);
    drag->exec(actions, defaultAction);
}

// The user-role values of the selected rows in the order the view reports
// them, repeats dropped; the current row alone when nothing is selected.
// `identities` gets what names each value's music, in the same order, and
// is left empty when a row carries none.
template <typename ItemList, typename Item, typename Value, typename Identity>
QList<int> collectValues(const ItemList& items, Item* current, Value value, Identity identity, QStringList* identities)
{
    QList<int> values;
    QStringList names;
    bool named = true;
    auto take = [&](Item* item) {
        const int v = value(item);
        // A repeat is dropped before its name is read, so values and names grow together and index
        // i means the same row in both.
        if (values.contains(v))
            return;
        values << v;
        const QVariant name = identity(item);
        // One row without a name switches the names off for the whole payload, because a shorter
        // or gappy list would no longer line up with the numbers.
        named = named && name.isValid();
        names << name.toString();
    };
    for (Item* item : items)
        take(item);
    if (values.isEmpty() && current)
        take(current);
    if (named)
        *identities = names;
    return values;
}

// Keeps the identities beside the numbers of the payload.
void nameValues(QMimeData* data, const char* property, const QStringList& identities)
{
    if (!identities.isEmpty())
        data->setProperty(property, identities);
}

// A property that was never set reads as 0, so the first event starts without a remainder.
int pixelRemainderAdd(QAbstractScrollArea* view, const char* property, int delta)
{
    return delta + view->property(property).toInt();
}

} // namespace

QByteArray encodeIdList(const QList<int>& ids) { return joinInts(ids, '\n'); }

QByteArray encodeCommaList(const QList<int>& ids) { return joinInts(ids, ','); }

QList<int> readIndexPayload(const QMimeData* data, const char* mimeType)
{
    QList<int> values;
    if (!data || !data->hasFormat(QString::fromLatin1(mimeType)))
        return values;
    const QByteArray bytes = data->data(QString::fromLatin1(mimeType));
    // The set answers the repeat test while the list keeps the order of first appearance:
    // "3,5\n3,x,8" gives 3, 5, 8. An empty payload splits into one empty piece, which fails to
    // parse and is skipped.
    QSet<int> seen;
    for (const QByteArray& line : bytes.split('\n')) {
        for (const QByteArray& piece : line.split(',')) {
            bool ok = false;
            const int v = QString::fromUtf8(piece).trimmed().toInt(&ok, 10);
            if (!ok || seen.contains(v))
                continue;
            seen.insert(v);
            values << v;
        }
    }
    return values;
}

// Turns the wheel delta into rows and subtracts them from the bar's value, since a positive delta
// means scrolling up. A bar unit is one row only while the view scrolls per item.
bool exactWheelScroll(QAbstractScrollArea* view, QWheelEvent* event)
{
    if (!view || !event || !view->verticalScrollBar())
        return false;
    int h = 0;
    if (auto* itemView = qobject_cast<QAbstractItemView*>(view)) {
        // The row at the top of the viewport gives the step height; an empty view has none and
        // falls back to the font height plus 8.
        const QModelIndex index = itemView->indexAt(QPoint(1, 1));
        if (index.isValid() && itemView->model())
            h = itemView->visualRect(index).height();
    }
    if (h <= 0)
        h = view->fontMetrics().height() + 8;
    h = qMax(1, h);

    int rows = 0;
    if (event->pixelDelta().y() != 0) {
        const int s = pixelRemainderAdd(view, "exactPixelWheelRemainder", event->pixelDelta().y());
        // Division truncates toward zero and the remainder keeps the sign, so both directions
        // behave alike. With h = 20, a carried 15 and a delta of 10 make 25: one row now, 5 kept.
        // A sum of -25 gives -1 row and keeps -5.
        rows = s / h;
        view->setProperty("exactPixelWheelRemainder", s % h);
    } else if (event->angleDelta().y() == 0) {
        return false;
    } else {
        const int s = pixelRemainderAdd(view, "exactAngleWheelRemainder", event->angleDelta().y());
        // A wheel notch is 120 units. A fine wheel sending 40 three times moves nothing twice,
        // then reaches 120 and scrolls one notch, which is 3 rows when wheelScrollLines is 3.
        view->setProperty("exactAngleWheelRemainder", s % 120);
        rows = (s / 120) * qMax(1, QApplication::wheelScrollLines());
    }
    // One event moves at most a page: a 400 pixel viewport with 20 pixel rows allows 20. Rows
    // beyond that are dropped, not carried over.
    const int page = qMax(1, view->viewport()->height() / h);
    rows = qBound(-page, rows, page);
    QScrollBar* bar = view->verticalScrollBar();
    if (rows != 0)
        bar->setValue(qBound(bar->minimum(), bar->value() - rows, bar->maximum()));
    // Accepted even when no full row came together or the bar is at its end; returning false here
    // would let the base class scroll by the same delta a second time.
    event->accept();
    return true;
}

bool exactStepWheelScroll(QAbstractScrollArea* area, QWheelEvent* event, int step)
{
    if (!area || !event || !area->verticalScrollBar())
        return false;
    step = qMax(1, step);
    int amount = 0;
    if (event->pixelDelta().y() != 0) {
        const int s = pixelRemainderAdd(area, "exactPixelWheelRemainder", event->pixelDelta().y());
        // The bar moves by the largest multiple of step in the sum: with step 40, a sum of 95
        // moves 80 pixels and keeps 15.
        const int r = s % step;
        area->setProperty("exactPixelWheelRemainder", r);
        amount = s - r;
    } else if (event->angleDelta().y() == 0) {
        return false;
    } else {
        const int s = pixelRemainderAdd(area, "exactAngleWheelRemainder", event->angleDelta().y());
        area->setProperty("exactAngleWheelRemainder", s % 120);
        amount = step * (s / 120);
    }
    QScrollBar* bar = area->verticalScrollBar();
    if (amount != 0)
        bar->setValue(qBound(bar->minimum(), bar->value() - amount, bar->maximum()));
    event->accept();
    return true;
}

void setDragRunner(DragRunner runner) { dragRunner() = std::move(runner); }

QObject* dropSourceOf(const QDropEvent* event)
{
    if (dropSourceOverride())
        return dropSourceOverride();
    return event ? event->source() : nullptr;
}

void setDropSourceOverride(QObject* source) { dropSourceOverride() = source; }

// ---- PlaylistTrackTreeWidget ----------------------------------------------

PlaylistTrackTreeWidget::PlaylistTrackTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

void PlaylistTrackTreeWidget::setPlaceholderText(const QString& text)
{
    if (text == m_placeholder)
        return;
    m_placeholder = text;
    // The text is painted on the viewport, so that is the widget to repaint.
    viewport()->update();
}

void PlaylistTrackTreeWidget::wheelEvent(QWheelEvent* event)
{
    if (!exactWheelScroll(this, event))
        QTreeWidget::wheelEvent(event);
}

void PlaylistTrackTreeWidget::paintEvent(QPaintEvent* event)
{
    // The base class paints first, so the text lies over the finished background.
    QTreeWidget::paintEvent(event);
    if (m_placeholder.isEmpty() || topLevelItemCount() > 0)
        return;
    QPainter p(viewport());
    QColor colour = palette().color(QPalette::WindowText);
    colour.setAlpha(150);
    p.setPen(colour);
    p.drawText(viewport()->rect().adjusted(12, 0, -12, 0), Qt::AlignCenter | Qt::TextWordWrap, m_placeholder);
}

// Ids and rows are deduplicated separately, because one track can fill several rows. If rows 0 and
// 2 both hold id 7, the ids are "7" with one path, while the rows are 0 and 2 with two paths and
// two lines. The caller owns the result.
QMimeData* PlaylistTrackTreeWidget::dragPayload() const
{
    QList<int> ids;
    QList<int> rows;
    QStringList idPaths;
    QStringList rowPaths;
    QVariantList rowLines;
    bool named = true;
    auto take = [&](QTreeWidgetItem* item) {
        const QVariant path = item->data(0, kIdentityRole);
        // Checked before the repeat tests, so even a row whose id is already listed turns the
        // names off when it has no path.
        named = named && path.isValid();
        const int id = item->data(0, Qt::UserRole).toInt();
        if (!ids.contains(id)) {
            ids << id;
            idPaths << path.toString();
        }
        // An item below the top level gives -1 here; its id is carried but no row, path or line is
        // added to the row lists.
        const int row = indexOfTopLevelItem(item);
        if (row >= 0 && !rows.contains(row)) {
            rows << row;
            rowPaths << path.toString();
            const QVariant line = item->data(0, Qt::UserRole + 1);
            rowLines << (line.isValid() ? line.toInt() : -1);
        }
    };
    for (QTreeWidgetItem* item : selectedItems())
        take(item);
    if (ids.isEmpty()) {
        QTreeWidgetItem* current = currentItem();
        if (!current)
            return nullptr;
        take(current);
    }
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kTracksMime), encodeCommaList(ids));
    data->setData(QString::fromLatin1(kPlaylistIndexesMime), encodeIdList(rows));
    if (named) {
        nameValues(data, kTrackPathsProperty, idPaths);
        nameValues(data, kRowPathsProperty, rowPaths);
        data->setProperty(kRowLinesProperty, rowLines);
    }
    return data;
}

void PlaylistTrackTreeWidget::startDrag(Qt::DropActions supportedActions)
{
    QMimeData* data = dragPayload();
    if (!data) {
        QAbstractItemView::startDrag(supportedActions);
        return;
    }
    // The offered actions are fixed here; supportedActions matters only for the fallback above.
    runDrag(this, data, Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
}

// ---- PlaylistAlbumListWidget -----------------------------------------------

PlaylistAlbumListWidget::PlaylistAlbumListWidget(QWidget* parent) : QListWidget(parent) {}

void PlaylistAlbumListWidget::wheelEvent(QWheelEvent* event)
{
    if (!exactWheelScroll(this, event))
        QListWidget::wheelEvent(event);
}

QMimeData* PlaylistAlbumListWidget::dragPayload() const
{
    QStringList keys;
    const QList<int> values = collectValues(
        selectedItems(), currentItem(), [](QListWidgetItem* item) { return item->data(Qt::UserRole).toInt(); },
        [](QListWidgetItem* item) { return item->data(kIdentityRole); }, &keys);
    if (values.isEmpty())
        return nullptr;
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kAlbumsMime), encodeCommaList(values));
    nameValues(data, kAlbumKeysProperty, keys);
    return data;
}

void PlaylistAlbumListWidget::startDrag(Qt::DropActions supportedActions)
{
    QMimeData* data = dragPayload();
    if (!data) {
        QListWidget::startDrag(supportedActions);
        return;
    }
    // Copy only, so dropping albums elsewhere never asks for their removal from this list.
    runDrag(this, data, Qt::CopyAction, Qt::CopyAction);
}

// ---- QueueTreeWidget --------------------------------------------------------

QueueTreeWidget::QueueTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

void QueueTreeWidget::wheelEvent(QWheelEvent* event)
{
    if (!exactWheelScroll(this, event))
        QTreeWidget::wheelEvent(event);
}

QMimeData* QueueTreeWidget::dragPayload() const
{
    QStringList paths;
    const QList<int> values = collectValues(
        selectedItems(), currentItem(), [](QTreeWidgetItem* item) { return item->data(0, Qt::UserRole).toInt(); },
        [](QTreeWidgetItem* item) { return item->data(0, kIdentityRole); }, &paths);
    if (values.isEmpty())
        return nullptr;
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kQueueIndexesMime), encodeIdList(values));
    nameValues(data, kQueuePathsProperty, paths);
    return data;
}

void QueueTreeWidget::startDrag(Qt::DropActions supportedActions)
{
    QMimeData* data = dragPayload();
    if (!data) {
        QTreeWidget::startDrag(supportedActions);
        return;
    }
    runDrag(this, data, Qt::MoveAction, Qt::MoveAction);
}

// ---- ExactScrollArea --------------------------------------------------------

ExactScrollArea::ExactScrollArea(QWidget* parent) : QScrollArea(parent) {}

void ExactScrollArea::wheelEvent(QWheelEvent* event)
{
    // Read at each event, so a changed property or font takes effect at once; an unset property
    // gives 0 and selects the font-based step.
    int step = property("exactScrollStep").toInt();
    if (step <= 0)
        step = fontMetrics().height() + 22;
    if (!exactStepWheelScroll(this, event, step))
        QScrollArea::wheelEvent(event);
}

// ---- ClickSlider --------------------------------------------------------------

ClickSlider::ClickSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {}

void ClickSlider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
        const QPoint at = event->position().toPoint();
        if (!handle.contains(at)) {
            const bool horizontal = orientation() == Qt::Horizontal;
            // Vertical positions count from the bottom: a click at y = 50 on a slider 200 high
            // gives 150, which is 75 in a range of 0 to 100.
            const int position = horizontal ? at.x() : height() - at.y();
            const int span = horizontal ? width() : height();
            const int value = QStyle::sliderValueFromPosition(minimum(), maximum(), position, span, false);
            // Marked down before the value changes, so sliderPressed reaches its listeners ahead
            // of valueChanged and they can treat the jump as part of a drag.
            setSliderDown(true);
            setSliderPosition(value);
            setValue(value);
        }
    }
    // Called after the jump, when the handle normally lies under the pointer, so the same press
    // can go on as a drag.
    QSlider::mousePressEvent(event);
}

void ClickSlider::mouseReleaseEvent(QMouseEvent* event)
{
    QSlider::mouseReleaseEvent(event);
    // Ends the pressed state also where the base class did not; if it already has, this emits no
    // second sliderReleased.
    setSliderDown(false);
}
