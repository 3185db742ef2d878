// The OpenGL background surface and the probe that decides whether to make one.
#include "GpuBackgroundWidget.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QStringList>
#include <QPainter>

// Paints stored frames on an OpenGL surface and hands over to a callback when there is no context.
// setFrame only stores and schedules; drawing happens later in paintGL, after initializeGL has set
// m_glReady. Both GL entry points check for a current context and go through reportUnavailable if
// it is missing. openGLWidgetAvailable is the separate test to run before making such a widget.
GpuBackgroundWidget::GpuBackgroundWidget(QWidget* parent)
    : QOpenGLWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setUpdateBehavior(QOpenGLWidget::NoPartialUpdate);
}

void GpuBackgroundWidget::setFrame(const QImage& image, bool cover)
{
    m_frame = image;
    m_cover = cover;
    update();
}

void GpuBackgroundWidget::setFallback(std::function<void()> fallback) { m_fallback = std::move(fallback); }

bool GpuBackgroundWidget::isActive() const { return m_glReady && isValid(); }

// The flags change before the callback runs, so a callback that leads back here returns at once.
void GpuBackgroundWidget::reportUnavailable()
{
    if (m_fallbackReported)
        return;
    m_glReady = false;
    m_fallbackReported = true;
    if (m_fallback)
        m_fallback();
}

void GpuBackgroundWidget::initializeGL()
{
    m_glReady = QOpenGLContext::currentContext() != nullptr;
    if (!m_glReady) {
        reportUnavailable();
        return;
    }
    initializeOpenGLFunctions();
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
}

void GpuBackgroundWidget::paintGL()
{
    if (!m_glReady || !QOpenGLContext::currentContext()) {
        reportUnavailable();
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    if (m_frame.isNull()) {
        painter.fillRect(rect(), palette().brush(QPalette::Current, QPalette::Window));
        return;
    }
    if (m_cover) {
        // The larger ratio fills both directions: a 1600x900 frame in an 800x600 widget scales by
        // 0.667 to about 1067x600, starting at x = -133.
        const qreal scale = qMax(qreal(height()) / qMax(m_frame.height(), 1), qreal(width()) / qMax(m_frame.width(), 1));
        const qreal w = m_frame.width() * scale;
        const qreal h = m_frame.height() * scale;
        painter.drawImage(QRectF((width() - w) / 2, (height() - h) / 2, w, h), m_frame);
    } else {
        painter.drawImage(rect(), m_frame);
    }
}

bool openGLWidgetAvailable()
{
    // Call this only once the application object exists: the platform name and context creation
    // depend on it, and the first answer is kept.
    static const bool available = [] {
        // Platforms that draw into memory only cannot host an OpenGL widget:
        // its first flush aborts the process, even where a context can be
        // made (offscreen makes one whenever an X display is reachable).
        static const QStringList rasterOnly{QStringLiteral("offscreen"), QStringLiteral("minimal"),
                                            QStringLiteral("minimalegl"), QStringLiteral("linuxfb"),
                                            QStringLiteral("vnc"), QStringLiteral("bsdfb")};
        if (rasterOnly.contains(QGuiApplication::platformName(), Qt::CaseInsensitive))
            return false;
        QOpenGLContext context;
        return context.create();
    }();
    return available;
}
