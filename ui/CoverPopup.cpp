// The cover popup's geometry keeping and its scaling label.
#include "CoverPopup.h"

#include <QTimer>
#include <QWindowStateChangeEvent>

// Keeps a dialog's last normal rectangle and scales a picture to its label. Move, resize and show
// events feed recordGeometry, while changeEvent puts the kept rectangle back once the maximised
// state ends. That restore runs over two later event-loop turns, and the restoring flag blocks
// recording until it is done. The label scales from its stored full pixmap at each resize, so
// repeated scaling loses no detail.
CoverPopupDialog::CoverPopupDialog(QWidget* parent) : QDialog(parent) {}

void CoverPopupDialog::recordGeometry()
{
    // While restoring is set, sizes the window system applies on leaving the maximised state must
    // not replace the rectangle about to be put back.
    if (restoring || !isVisible() || isMaximized() || isMinimized())
        return;
    const QRect current = geometry();
    if (current.isValid())
        normalGeometryKept = current;
}

void CoverPopupDialog::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    recordGeometry();
}

void CoverPopupDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    recordGeometry();
}

void CoverPopupDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    recordGeometry();
}

void CoverPopupDialog::changeEvent(QEvent* event)
{
    if (event->type() != QEvent::WindowStateChange) {
        QDialog::changeEvent(event);
        return;
    }
    const Qt::WindowStates old = static_cast<QWindowStateChangeEvent*>(event)->oldState();
    const Qt::WindowStates now = windowState();
    if (old.testFlag(Qt::WindowMaximized) && !now.testFlag(Qt::WindowMaximized) && !now.testFlag(Qt::WindowMinimized)
        && normalGeometryKept.isValid()) {
        restoring = true;
        QDialog::changeEvent(event);
        const QRect rect = normalGeometryKept;
        // The dialog is the timer's context, so destroying it cancels the call. Every way out of
        // the two callbacks clears restoring; a path that left it set would stop recording for
        // good.
        QTimer::singleShot(0, this, [this, rect] {
            if (isMaximized() || isMinimized()) {
                restoring = false;
                return;
            }
            setWindowState(Qt::WindowNoState);
            setGeometry(rect);
            // The window system may still apply its own restore size after
            // the first call; set it once more on the next turn.
            QTimer::singleShot(0, this, [this, rect] {
                if (!isMaximized() && !isMinimized())
                    setGeometry(rect);
                restoring = false;
            });
        });
        return;
    }
    if (!old.testFlag(Qt::WindowMaximized) && now.testFlag(Qt::WindowMaximized)) {
        const QRect normal = normalGeometry();
        if (normal.isValid())
            normalGeometryKept = normal;
    }
    QDialog::changeEvent(event);
}

CoverPopupLabel::CoverPopupLabel(QWidget* parent) : QLabel(parent)
{
    // The shown copy follows the label's size; without this the label would
    // never let the popup shrink below the picture.
    setMinimumSize(1, 1);
}

void CoverPopupLabel::setCoverPixmap(const QPixmap& pixmap)
{
    full = pixmap;
    rescale();
}

void CoverPopupLabel::rescale()
{
    if (full.isNull()) {
        clear();
        return;
    }
    // A 300x200 label gives a 288x188 box, and a 1000x1000 cover becomes 188x188. The floor of 1
    // keeps the box non-empty.
    const QSize box(qMax(1, width() - 12), qMax(1, height() - 12));
    setPixmap(full.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void CoverPopupLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    rescale();
}
