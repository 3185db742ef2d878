// Item delegates that paint the catalogue's "download"/"remove" buttons in
// the album list and the track tree without a widget per row.
#pragma once

#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>

class QAbstractItemView;
class QPushButton;

// Base of the two button delegates. The button's text, size and font come
// from item data roles that the window's layout passes write; a hidden
// QPushButton named "orvaneDownloadButton" is what the style draws them
// for, so the style sheet styles the painted buttons like real ones.
//
// The delegate watches its view's viewport (never consuming anything) to
// know which button is under the mouse (hover look) and which one the left
// button went down on (sunken look), and repaints just those cells.
class OrvaneActionDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit OrvaneActionDelegate(QAbstractItemView* view);

    bool eventFilter(QObject* watched, QEvent* event) override;

    // Whether this row (cell) shows a button.
    virtual bool hasAction(const QModelIndex& index) const = 0;
    // Where the button lies inside the cell.
    virtual QRect actionRect(const QRect& cellRect, const QModelIndex& index) const = 0;

    QModelIndex hoveredIndex() const { return hovered; }
    QModelIndex pressedIndex() const { return pressed; }

protected:
    // A push button drawn by the style at `rect`, hovered or sunken as the
    // mouse left it.
    void paintButton(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                     const QRect& rect, const QString& text, const QFont& font) const;

    // The served view, reached through itemView(): held as a plain object,
    // because the viewport still sends events while the view is being torn
    // down, when it is no longer an item view.
    QPointer<QObject> viewObject;
    QAbstractItemView* itemView() const;
    QPushButton* button = nullptr;
    QPersistentModelIndex hovered;
    QPersistentModelIndex pressed;
};

// Album rows: the button sits at the right edge; a left release over it
// calls the callback with the row's album index (Qt::UserRole) and is
// consumed. Roles: Qt::UserRole + 10 shows a button, + 11 text, + 12 width,
// + 13 height, + 14 font, + 15 downloaded.
class OrvaneAlbumDelegate : public OrvaneActionDelegate
{
    Q_OBJECT
public:
    OrvaneAlbumDelegate(std::function<void(int)> callback, QObject* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool hasAction(const QModelIndex& index) const override;
    QRect actionRect(const QRect& cellRect, const QModelIndex& index) const override;

private:
    std::function<void(int)> callback;
};

// Column 3 of the track tree: the button centred in the cell. Roles of
// column 3: Qt::UserRole remote row, + 1 width, + 2 height, + 3 text (empty:
// no button), + 4 font. Clicks reach the tree's own item-clicked handler.
class OrvaneTrackActionDelegate : public OrvaneActionDelegate
{
    Q_OBJECT
public:
    explicit OrvaneTrackActionDelegate(QObject* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool hasAction(const QModelIndex& index) const override;
    QRect actionRect(const QRect& cellRect, const QModelIndex& index) const override;
};

// Column 1 of the track tree: remote rows keep their title clear of the
// button column by 12 px.
class OrvaneTrackTitleDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit OrvaneTrackTitleDelegate(QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
