// The catalogue's button delegates.
#include "OrvaneDelegates.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>

namespace {

// Paints push buttons into item view cells and follows the mouse over them, using one hidden
// QPushButton as the model. The base delegate's viewport filter records the hovered and pressed
// cells and asks for repaints; paintButton reads those records to choose the look. Subclasses
// supply hasAction and actionRect. Painting, hover tracking and the album click test all take the
// button's place from actionRect, so a button reacts where it is drawn. The title delegate stands
// apart and only lays out text beside the button column.
constexpr int albumRoleHasButton = Qt::UserRole + 10;
constexpr int albumRoleText = Qt::UserRole + 11;
constexpr int albumRoleWidth = Qt::UserRole + 12;
constexpr int albumRoleHeight = Qt::UserRole + 13;
constexpr int albumRoleFont = Qt::UserRole + 14;
constexpr int trackRoleWidth = Qt::UserRole + 1;
constexpr int trackRoleHeight = Qt::UserRole + 2;
constexpr int trackRoleText = Qt::UserRole + 3;
constexpr int trackRoleFont = Qt::UserRole + 4;

// An item without the font role gives an invalid variant that would convert to a default QFont,
// hence the validity test beside the family test.
QFont fontOr(const QVariant& value, const QFont& fallback)
{
    const QFont font = value.value<QFont>();
    return value.isValid() && !font.family().isEmpty() ? font : fallback;
}

QRect centredRect(int centreX, int centreY, int width, int height)
{
    return QRect(centreX - width / 2, centreY - height / 2, width, height);
}

// The selection and hover background of an initialised item option,
// without its text or icon.
void drawItemBackground(QPainter* painter, QStyleOptionViewItem item)
{
    // The option came by value, so clearing it leaves the caller's text and icon intact for a
    // later drawIconAndText.
    item.text.clear();
    item.icon = QIcon();
    item.features &= ~(QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration);
    const QWidget* widget = item.widget;
    (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
}

// The icon (when asked) and the elided text of an initialised item option
// inside `rect`, less a space's width on each side.
void drawIconAndText(QPainter* painter, const QStyleOptionViewItem& item, QRect rect, bool withIcon)
{
    if (!painter || !rect.isValid())
        return;
    // A valid rect may have no width left after this inset, which is why the icon bounds and text
    // width are checked below.
    const int spacing = qMax(6, item.fontMetrics.horizontalAdvance(QLatin1Char(' ')));
    rect.adjust(spacing, 0, -spacing, 0);
    painter->save();
    painter->setClipRect(rect);
    painter->setFont(item.font);
    const QPalette::ColorGroup group = !(item.state & QStyle::State_Enabled) ? QPalette::Disabled
        : (item.state & QStyle::State_Active)                            ? QPalette::Active
                                                                         : QPalette::Inactive;
    const QPalette::ColorRole role =
        (item.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
    painter->setPen(item.palette.color(group, role));
    if (withIcon && !item.icon.isNull()) {
        // Fits the icon to the row, enlarging as well as shrinking it: a 32x32 decoration in a
        // rect 200 wide and 40 high becomes 36x36, leaving 4 px of height free.
        const QSize size = item.decorationSize.scaled(qMax(1, rect.width()), qMax(1, rect.height() - 4),
                                                      Qt::KeepAspectRatio);
        const QRect iconRect(rect.left(), rect.center().y() - size.height() / 2, size.width(), size.height());
        item.icon.paint(painter, iconRect, Qt::AlignCenter,
                        (item.state & QStyle::State_Selected) ? QIcon::Selected : QIcon::Normal, QIcon::Off);
        rect.setLeft(iconRect.right() + spacing);
    }
    if (rect.width() > 0 && !item.text.isEmpty())
        painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          item.fontMetrics.elidedText(item.text, Qt::ElideRight, rect.width()));
    painter->restore();
}

} // namespace

OrvaneActionDelegate::OrvaneActionDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view)
    , viewObject(view)
{
    // Without a view there is nothing to paint on and nothing to own the
    // button.
    if (view) {
        button = new QPushButton(view);
        button->setObjectName(QStringLiteral("orvaneDownloadButton"));
        button->hide();
    }
    if (view && view->viewport()) {
        // Tracking makes the viewport send mouse moves with no button held; without it hover would
        // change only during drags.
        view->setAttribute(Qt::WA_MouseTracking);
        view->viewport()->setAttribute(Qt::WA_MouseTracking);
        view->viewport()->installEventFilter(this);
    }
}

QAbstractItemView* OrvaneActionDelegate::itemView() const
{
    return qobject_cast<QAbstractItemView*>(viewObject.data());
}

bool OrvaneActionDelegate::eventFilter(QObject* watched, QEvent* event)
{
    QAbstractItemView* view = itemView();
    const QEvent::Type type = event->type();
    const bool relevant = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease
        || type == QEvent::MouseMove || type == QEvent::Enter || type == QEvent::Leave;
    if (view && watched == view->viewport() && relevant) {
        QModelIndex next;
        if (type != QEvent::Leave) {
            QPoint position;
            // An Enter event is not a QMouseEvent, so the cast below would be wrong for it.
            if (type == QEvent::Enter)
                position = view->viewport()->mapFromGlobal(QCursor::pos());
            else
                position = static_cast<QMouseEvent*>(event)->position().toPoint();
            const QModelIndex at = view->indexAt(position);
            if (at.isValid() && hasAction(at) && actionRect(view->visualRect(at), at).contains(position))
                next = at;
        }
        const QModelIndex previous = hovered;
        hovered = next;
        // A press off the buttons stores an invalid index. Moves leave pressed alone, so dragging
        // off a button raises it and dragging back sinks it again until the release.
        if (type == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            pressed = hovered;
        if (type == QEvent::MouseButtonRelease || type == QEvent::Leave) {
            // Copied before the reset because the cell that was sunken needs a repaint, and it may
            // be neither the previous nor the next hovered cell.
            const QModelIndex wasPressed = pressed;
            pressed = QPersistentModelIndex();
            if (wasPressed.isValid())
                view->viewport()->update(view->visualRect(wasPressed));
        }
        // Repainted even if the hovered cell is unchanged, since a press or release alters its
        // look without moving the hover.
        if (previous.isValid())
            view->viewport()->update(view->visualRect(previous));
        if (next.isValid())
            view->viewport()->update(view->visualRect(next));
    }
    return QStyledItemDelegate::eventFilter(watched, event);
}

void OrvaneActionDelegate::paintButton(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index, const QRect& rect, const QString& text,
                                       const QFont& font) const
{
    if (!button)
        return;
    // One button serves each cell in turn, so it is set up anew before initFrom copies its
    // palette, metrics and state. ensurePolished applies the style sheet, which would otherwise
    // wait until the button is shown.
    button->setText(text);
    button->setFont(font);
    button->setPalette(option.palette);
    button->resize(rect.size());
    button->ensurePolished();
    QStyleOptionButton buttonOption;
    buttonOption.initFrom(button);
    buttonOption.rect = QRect(QPoint(0, 0), rect.size());
    buttonOption.text = text;
    // The look comes from the recorded cells, not from the hidden button, so its flags are cleared
    // first. Sunken needs this index to be hovered as well as pressed.
    buttonOption.state &= ~(QStyle::State_Sunken | QStyle::State_On | QStyle::State_MouseOver);
    if (index == hovered) {
        buttonOption.state |= QStyle::State_MouseOver;
        if (index == pressed)
            buttonOption.state |= QStyle::State_Sunken;
    }
    painter->save();
    painter->translate(rect.topLeft());
    button->style()->drawControl(QStyle::CE_PushButton, &buttonOption, painter, button);
    painter->restore();
}

// An object that is not an item view is passed on as null: the delegate then has no parent, no
// button and no event filter, and paintButton draws nothing.
OrvaneAlbumDelegate::OrvaneAlbumDelegate(std::function<void(int)> onClick, QObject* itemView)
    : OrvaneActionDelegate(qobject_cast<QAbstractItemView*>(itemView))
    , callback(std::move(onClick))
{
}

bool OrvaneAlbumDelegate::hasAction(const QModelIndex& index) const
{
    return index.data(albumRoleHasButton).toBool();
}

// For a cell spanning x 0 to 299 and a width of 80, the centre is 299 - 40 - 4 = 255 and the
// button covers 215 to 294. A missing or negative size counts as 1, which keeps the rect valid.
QRect OrvaneAlbumDelegate::actionRect(const QRect& cellRect, const QModelIndex& index) const
{
    const int width = qMax(1, index.data(albumRoleWidth).toInt());
    const int height = qMax(1, index.data(albumRoleHeight).toInt());
    return centredRect(cellRect.right() - width / 2 - 4, cellRect.center().y(), width, height);
}

void OrvaneAlbumDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    if (!hasAction(index)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    drawItemBackground(painter, item);
    const QRect action = actionRect(option.rect, index);
    QRect textArea = option.rect;
    // Leaves a 20 px gap before the button; in a very narrow cell the right edge stops at the
    // cell's left.
    textArea.setRight(qMax(option.rect.left(), action.left() - 20));
    drawIconAndText(painter, item, textArea, true);
    paintButton(painter, option, index, action, index.data(albumRoleText).toString(),
                fontOr(index.data(albumRoleFont), option.font));
}

QSize OrvaneAlbumDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The extra 6 px leaves room above and below the button: one 28 px high asks for at least 34.
    if (hasAction(index))
        size.setHeight(qMax(size.height(), index.data(albumRoleHeight).toInt() + 6));
    return size;
}

bool OrvaneAlbumDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                      const QModelIndex& index)
{
    if (hasAction(index) && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Other releases fall through to the default handling. The callback is tested because
        // calling an empty std::function throws; the release is consumed either way.
        if (mouse->button() == Qt::LeftButton && actionRect(option.rect, index).contains(mouse->position().toPoint())) {
            if (callback)
                callback(index.data(Qt::UserRole).toInt());
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

OrvaneTrackActionDelegate::OrvaneTrackActionDelegate(QObject* itemView)
    : OrvaneActionDelegate(qobject_cast<QAbstractItemView*>(itemView))
{
}

bool OrvaneTrackActionDelegate::hasAction(const QModelIndex& index) const
{
    return index.column() == 3 && !index.data(trackRoleText).toString().isEmpty();
}

QRect OrvaneTrackActionDelegate::actionRect(const QRect& cellRect, const QModelIndex& index) const
{
    const int width = qMax(1, index.data(trackRoleWidth).toInt());
    const int height = qMax(1, index.data(trackRoleHeight).toInt());
    return centredRect(cellRect.center().x(), cellRect.center().y(), width, height);
}

void OrvaneTrackActionDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const
{
    // The test is the column alone, unlike hasAction: a column 3 cell without button text still
    // gets its background here, and its display text is not drawn.
    if (index.column() != 3) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    drawItemBackground(painter, item);
    const QString text = index.data(trackRoleText).toString();
    if (!text.isEmpty())
        paintButton(painter, option, index, actionRect(option.rect, index), text,
                    fontOr(index.data(trackRoleFont), option.font));
}

QSize OrvaneTrackActionDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const int width = index.data(trackRoleWidth).toInt();
    const int height = index.data(trackRoleHeight).toInt();
    // Both dimensions must be set to count: a 90 by 26 button asks for at least 110 by 32.
    if (index.column() == 3 && !index.data(trackRoleText).toString().isEmpty() && width > 0 && height > 0)
        size = QSize(qMax(size.width(), width + 20), qMax(size.height(), height + 6));
    return size;
}

OrvaneTrackTitleDelegate::OrvaneTrackTitleDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

void OrvaneTrackTitleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const
{
    // The flag is kept on the row's column 3 cell, whichever column is being painted. An absent
    // flag reads as false and gets the default painting.
    const QModelIndex actionCell = index.column() == 3 ? index : index.sibling(index.row(), 3);
    if (!actionCell.data(Qt::UserRole).toBool()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    drawItemBackground(painter, item);
    drawIconAndText(painter, item, option.rect.adjusted(0, 0, -12, 0), false);
}
