// The backing-store warm-up of a top-level window (see the header).
#include "BackingStoreWarmup.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QEvent>
#include <QExposeEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

class BackingStoreWarmup : public QObject
{
public:
    explicit BackingStoreWarmup(QWidget* window) : QObject(window), m_window(window)
    {
        m_turn.setSingleShot(true);
        m_turn.setInterval(0);
        connect(&m_turn, &QTimer::timeout, this, &BackingStoreWarmup::warmBand);
        window->installEventFilter(this);
        watchWindowHandle();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window) {
            switch (event->type()) {
            case QEvent::Show:
            case QEvent::WinIdChange:
                watchWindowHandle();
                break;
            case QEvent::UpdateRequest:
                // The repaint manager paints the whole window when it
                // finds the store at another size than the window.
                if (holdPaint()) {
                    m_updateHeld = true;
                    return true;
                }
                break;
            default:
                break;
            }
            return false;
        }
        if (watched != m_handle || m_replaying)
            return false;
        // An exposure of a window already shown may come as a paint event.
        if (event->type() != QEvent::Expose && event->type() != QEvent::Paint)
            return false;
        if (!m_handle->isExposed())
            return false; // hidden or minimised: nothing to paint
        if (!holdPaint())
            return false;
        m_exposeHeld = true;
        return true;
    }

private:
    void watchWindowHandle()
    {
        QWindow* handle = m_window->windowHandle();
        if (handle == m_handle)
            return;
        if (m_handle)
            m_handle->removeEventFilter(this);
        m_handle = handle;
        if (m_handle)
            m_handle->installEventFilter(this);
    }

    // True when a paint must wait: a warm-up runs, or one starts now
    // because the store does not have the window's size.
    bool holdPaint()
    {
        if (m_warming)
            return true;
        const QBackingStore* store = m_window->backingStore();
        if (!store || store->size() == m_window->size() || m_window->size().isEmpty())
            return false;
        m_warming = true;
        m_nextRow = 0;
        m_turn.start();
        return true;
    }

    // One band of rows, then the next turn of the event loop.
    void warmBand()
    {
        QBackingStore* store = m_window->backingStore();
        const QSize size = m_window->size();
        if (!store || size.isEmpty()) {
            release();
            return;
        }
        // A size that changed while warming starts the store again.
        if (store->size() != size) {
            store->resize(size);
            m_nextRow = 0;
        }
        const qreal ratio = std::max<qreal>(1.0, m_window->devicePixelRatioF());
        const qreal rowBytes = qreal(size.width()) * ratio * ratio * 4.0;
        const int rows = std::max(1, int(qreal(kWarmupBytesPerTurn) / rowBytes));
        const QRect band(0, m_nextRow, size.width(), std::min(rows, size.height() - m_nextRow));
        store->beginPaint(band);
        if (QPaintDevice* device = store->paintDevice()) {
            QPainter painter(device);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(band, m_window->palette().window().color());
        }
        store->endPaint();
        m_nextRow = band.y() + band.height();
        if (m_nextRow < size.height())
            m_turn.start();
        else
            release();
    }

    void release()
    {
        m_warming = false;
        // The store holds the warm-up's fill only, and the repaint manager,
        // finding it at the window's size already, would repaint just what
        // was marked: every widget is marked, so all of it is painted anew.
        m_window->update();
        for (QWidget* child : m_window->findChildren<QWidget*>())
            if (child->isVisible())
                child->update();
        if (m_updateHeld) {
            m_updateHeld = false;
            // The held request left the repaint manager waiting for it.
            QCoreApplication::postEvent(m_window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
        }
        if (m_exposeHeld) {
            m_exposeHeld = false;
            if (m_handle && m_handle->isExposed()) {
                m_replaying = true;
                QExposeEvent expose(QRegion(QRect(QPoint(), m_handle->size())));
                QCoreApplication::sendEvent(m_handle, &expose);
                m_replaying = false;
            }
        }
    }

    QWidget* m_window;
    QPointer<QWindow> m_handle;
    QTimer m_turn;
    int m_nextRow = 0;
    bool m_warming = false;
    bool m_updateHeld = false;
    bool m_exposeHeld = false;
    bool m_replaying = false;
};

} // namespace

void warmBackingStoreBeforePaint(QWidget* window)
{
    if (window && window->isWindow())
        new BackingStoreWarmup(window);
}
