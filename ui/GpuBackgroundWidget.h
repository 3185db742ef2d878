// The OpenGL surface that shows an animated window background.
#pragma once

#include <QImage>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>

#include <functional>

// Draws the frames it is handed with QPainter on an OpenGL surface, covering
// (aspect kept, centred, overflow cut) or stretched to the widget. When no
// OpenGL context turns out to be available it reports that once, through the
// fallback, and stays inert; the background filter then paints in software.
// Make one only where an OpenGL context can be created at all: a
// QOpenGLWidget shown without one takes the process down on some platforms.
class GpuBackgroundWidget : public QOpenGLWidget, protected QOpenGLFunctions
{
    Q_OBJECT
public:
    explicit GpuBackgroundWidget(QWidget* parent = nullptr);

    // Stores the frame and the cover flag and schedules a repaint.
    void setFrame(const QImage& image, bool cover);
    // Replaces the callback run once when OpenGL is unavailable.
    void setFallback(std::function<void()> fallback);
    // True once the context exists, the GL functions are set up and the
    // widget is valid.
    bool isActive() const;

    const QImage& frame() const { return m_frame; }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void reportUnavailable();

    QImage m_frame;
    bool m_cover = true;
    bool m_glReady = false;
    bool m_fallbackReported = false;
    std::function<void()> m_fallback;
};

// True when this platform can host an OpenGL widget and a context can be
// created on it. Probed once per process; the answer does not change while
// it runs.
bool openGLWidgetAvailable();
