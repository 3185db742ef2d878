// The window's list widgets: stock item views with exact wheel stepping (whole
// rows or a fixed pixel step, with what did not make a step carried to the
// next event), the system's drag payloads and a placeholder text; the slider
// that jumps to a click; and the readers and writers of the drag formats.
#pragma once

#include "Track.h"

#include <QByteArray>
#include <QList>
#include <QListWidget>
#include <QScrollArea>
#include <QSlider>
#include <QTreeWidget>

#include <functional>

class QDropEvent;
class QMimeData;
class QWheelEvent;

// The four drag formats between the views. Track ids and album indexes are
// comma-separated, queue and playlist rows newline-separated; every reader
// splits at both, so either writer's bytes read back.
extern const char* const kTracksMime;
extern const char* const kAlbumsMime;
extern const char* const kQueueIndexesMime;
extern const char* const kPlaylistIndexesMime;

// Track ids, album indexes and queue positions are numbers that a rescan or
// a track change gives to other music while a drag is in the air. Each row
// therefore also carries what names its music (column 0 of a tree row, the
// item of a list row): the library path of a track row, the album's
// identity (`albumIdentity`) of an album row, the entry's path of a queue
// row. A drag keeps them beside its numbers, in the numbers' order, as
// string-list properties of its QMimeData (the four formats stay as they
// are), so the drop finds the same music again or refuses.
constexpr int kIdentityRole = Qt::UserRole + 2;
extern const char* const kTrackPathsProperty;  // beside the track ids
extern const char* const kAlbumKeysProperty;   // beside the album indexes
extern const char* const kQueuePathsProperty;  // beside the queue positions
extern const char* const kRowPathsProperty;    // beside the playlist rows
// Beside the playlist rows: the file line each row showed (Qt::UserRole + 1
// of the playlist view's rows), -1 where a row carried none.
extern const char* const kRowLinesProperty;

// What names an album across scans: its key and its title.
QString albumIdentity(const Album& album);

// Each int in decimal, joined with a line feed, as UTF-8.
QByteArray encodeIdList(const QList<int>& ids);
// The same joined with commas.
QByteArray encodeCommaList(const QList<int>& ids);
// The ints of a payload split at commas and line feeds, each piece trimmed;
// pieces that are not base-10 ints are skipped, and so is a value already
// read (its first place stays). Empty for null data or a missing type.
QList<int> readIndexPayload(const QMimeData* data, const char* mimeType);

// Row stepping for item views: true when it consumed the event.
bool exactWheelScroll(QAbstractScrollArea* view, QWheelEvent* event);
// Pixel stepping in multiples of `step`: true when it consumed the event.
bool exactStepWheelScroll(QAbstractScrollArea* area, QWheelEvent* event, int step);

// Starting a drag blocks in QDrag::exec; tests install a runner that
// receives the payload instead (an empty runner restores QDrag).
using DragRunner = std::function<void(QWidget* source, QMimeData* data, Qt::DropActions actions,
                                      Qt::DropAction defaultAction)>;
void setDragRunner(DragRunner runner);
// The widget a drop comes from: the event's own source, unless a test named
// one (null restores the event's).
QObject* dropSourceOf(const QDropEvent* event);
void setDropSourceOverride(QObject* source);

class PlaylistTrackTreeWidget : public QTreeWidget
{
    Q_OBJECT
public:
    explicit PlaylistTrackTreeWidget(QWidget* parent = nullptr);
    void setPlaceholderText(const QString& text);
    QString placeholderText() const { return m_placeholder; }
    // The payload a drag of the selection (else the current row) carries;
    // null when there is nothing to drag.
    QMimeData* dragPayload() const;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    QString m_placeholder;
};

class PlaylistAlbumListWidget : public QListWidget
{
    Q_OBJECT
public:
    explicit PlaylistAlbumListWidget(QWidget* parent = nullptr);
    QMimeData* dragPayload() const;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
};

class QueueTreeWidget : public QTreeWidget
{
    Q_OBJECT
public:
    explicit QueueTreeWidget(QWidget* parent = nullptr);
    QMimeData* dragPayload() const;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
};

class ExactScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    explicit ExactScrollArea(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// A slider that jumps to the clicked place when the click misses the handle;
// a press on the handle drags as usual.
class ClickSlider : public QSlider
{
    Q_OBJECT
public:
    ClickSlider(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};
