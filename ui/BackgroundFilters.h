// Window and dialog background pictures: the filters that paint them, the
// loaders and the install step.
#pragma once

#include "AppSettings.h"
#include "GpuBackgroundWidget.h"
#include "Skin.h"

#include <QObject>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <vector>

class QMovie;
class QWidget;

// True when the lower-cased last suffix is "gif", "webp" or "mng": such a
// picture plays as an animation and is never blurred.
bool isAnimatedBackgroundPath(const QString& path);

// Reads a still picture with orientation tags applied, as premultiplied ARGB;
// falls back to QPixmap::load; null when neither reads it.
QPixmap loadStillBackgroundPixmap(const QString& path);

// The still picture at the path as loadStillBackgroundPixmap reads it, read
// once while the file keeps its size and time: every window and dialog that
// shows the background shares one copy. Null when it cannot be read.
// *opaque, when given, tells whether the picture has no transparent pixel.
QPixmap sharedBackgroundPixmap(const QString& path, bool* opaque);
void releaseSharedBackgroundPixmap();

// The smallest rectangle holding every pixel that differs between two
// 32-bit images of one size and format; the whole of `after` when they are
// not alike, empty when they are equal.
QRect changedRect(const QImage& before, const QImage& after);

// The pixmap as premultiplied ARGB, keeping its device pixel ratio; null in,
// null out.
QPixmap toPremultipliedPixmap(const QPixmap& pixmap);

// Replaces the widget's background: removes (at once from its event filters,
// deleted later) every "__tavrin_background_filter" child and hides and
// deletes every "__tavrin_gpu_background" surface, then installs a new
// ImageBackgroundFilter when the path is a usable picture. Repaints the
// widget. Nothing for null.
void installBackgroundFilter(QWidget* widget, const QString& path, bool fill);

// The wall clock the filters throttle movie frames with (milliseconds since
// the epoch). Tests replace it; an empty function restores the real clock.
void setBackgroundClock(std::function<qint64()> clock);
qint64 backgroundNowMs();

// Paints a picture under everything a top-level widget paints, fitted to its
// size: still pictures scaled smoothly and, when the target's
// "backgroundBlur" is set, box-blurred at "backgroundBlurRadius"; animations
// (gif, webp, mng) played at most about 15 frames a second, never blurred,
// either in software or, when the target's "gpuAnimatedBackground" is set
// and OpenGL works, on a GpuBackgroundWidget at the bottom of the target's
// children. Nothing is decoded or drawn while the target cannot be seen. A
// child of the target; the caller installs it as the target's event filter.
class ImageBackgroundFilter : public QObject
{
    Q_OBJECT
public:
    // Fits the picture at once when the target shows, else when it is
    // shown. A still picture that `previous` (the filter this one replaces)
    // had already fitted with the same fill is taken over, not fitted anew.
    ImageBackgroundFilter(QWidget* target, const QString& imagePath, bool fill,
                          const ImageBackgroundFilter* previous = nullptr);

    bool eventFilter(QObject* watched, QEvent* event) override;
    // The target exists and is visible, and its window is absent or visible
    // and not minimised.
    bool isTargetShowing() const;
    void onMovieFrame(int frameNumber);
    // Gives up the GPU surface for good and paints in software.
    void switchToSoftwarePainting();
    // Rebuilds the fitted picture when its size, source, radius or blur
    // changed (a new movie frame alone at most once per 66 ms, and only
    // where the frame changed); only keeps the surface in place while the
    // GPU path is in use. Returns the part of the target drawn anew, empty
    // when nothing was.
    QRect updateBlurredBackground();
    // Pauses the movie while the target cannot be seen, resumes it otherwise.
    void syncMoviePaused();

    const QPixmap& sourcePixmap() const { return source; }
    // What the paint step draws: the fitted still picture, or a movie
    // frame fitted whole from the strip (a copy made for the asking).
    QPixmap renderedPixmap() const;
    QMovie* backgroundMovie() const { return movie; }
    GpuBackgroundWidget* gpuSurface() const { return gpuWidget; }
    bool gpuGivenUp() const { return gpuFailed; }
    // Real renders so far (skipped ones not counted).
    int renderCount() const { return renders; }

private:
    QWidget* target = nullptr;
    QString imagePath;
    bool fill = true;
    QPixmap source;
    // Neither the source nor the fitted picture has a transparent pixel: the
    // paint step then copies it rather than blending it over the window's
    // colour.
    bool sourceOpaque = false;
    bool renderedOpaque = false;
    // The movie's current frame as source holds it, to tell what the next
    // one changes; null for still pictures.
    QImage frame;
    // Pixels of the source changed since the last render (movies).
    QRect pendingChange;
    QPixmap rendered;
    // A movie's frame fitted across only: each row of the crop scaled to
    // the target's width in device pixels, written in place frame after
    // frame; null for still pictures, which are fitted into rendered.
    QImage strip;
    // For each device row of the target, the strip row it shows.
    std::vector<int> stripRows;
    QSize renderedSize;
    QMovie* movie = nullptr;
    QPointer<GpuBackgroundWidget> gpuWidget;
    bool gpuFailed = false;
    qint64 lastFrameMs = 0;
    qint64 renderedSourceKey = 0;
    qint64 lastRenderMs = 0;
    int renderedBlurRadius = -1;
    bool renderedBlur = false;
    int renders = 0;
};

// Paints the picture of a settings copy behind a tool dialog under a veil of
// the skin's panel colour: still pictures blurred at the skin's radius but
// at least 12, animations unblurred and paused while the dialog cannot be
// seen. The settings and the skin are those of its creation. A child of the
// dialog; the caller installs it as the dialog's event filter.
class TargetDialogBackgroundFilter : public QObject
{
    Q_OBJECT
public:
    TargetDialogBackgroundFilter(QWidget* dialog, const AppSettings& settings);
    // Reads the picture or starts the movie, then renders. Called once,
    // right after construction.
    void loadImage();

    bool eventFilter(QObject* watched, QEvent* event) override;
    void onMovieFrame(int frameNumber);
    void updateBlurredBackground();
    void syncMoviePaused();

    const QPixmap& sourcePixmap() const { return source; }
    const QPixmap& renderedPixmap() const { return rendered; }
    QMovie* backgroundMovie() const { return movie; }
    int renderCount() const { return renders; }

private:
    QWidget* target = nullptr;
    AppSettings settings;
    // Read once: paints must not go to the disk.
    Skin skin;
    QPixmap source;
    QPixmap rendered;
    QMovie* movie = nullptr;
    QSize renderedSize;
    qint64 renderedSourceKey = 0;
    qint64 lastRenderMs = 0;
    qint64 lastFrameMs = 0;
    int renders = 0;
};
