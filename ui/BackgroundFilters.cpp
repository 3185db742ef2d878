// The background filters of windows and tool dialogs, their loaders and the
// install step.
#include "BackgroundFilters.h"

#include "BoxBlur.h"
#include "DialogStyle.h"
#include "GpuBackgroundWidget.h"

#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QMovie>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <vector>

namespace {

// Holds the replacement clock for the whole process. While the function is empty, backgroundNowMs
// reads the system time.
std::function<qint64()>& clockOverride()
{
    static std::function<qint64()> clock;
    return clock;
}

// The target's size in device pixels, each side at least 1.
QSize devicePixelSize(const QWidget* widget)
{
    // Fractions are cut off: 101 pixels at a ratio of 1.5 give 151. The lower bound of 1 matters
    // because the fits divide by these sides, and a widget may have no width or height yet.
    const qreal ratio = widget->devicePixelRatioF();
    return QSize(qMax(1, int(widget->width() * ratio)), qMax(1, int(widget->height() * ratio)));
}

// These are the events after which a fitted picture may have the wrong size or a movie may have to
// pause or resume. Moves are left out, since the picture is drawn relative to the widget.
bool isGeometryOrVisibilityEvent(QEvent::Type type)
{
    return type == QEvent::Resize || type == QEvent::Show || type == QEvent::Hide
        || type == QEvent::WindowStateChange;
}

} // namespace

// Judged by the suffix alone, without opening the file: "Sky.GIF" counts as animated. Callers must
// still check that a movie can be read from it, and both filters fall back to the still loader
// when it cannot.
bool isAnimatedBackgroundPath(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("gif") || suffix == QLatin1String("webp") || suffix == QLatin1String("mng");
}

// A null pixmap stays null. The device pixel ratio is carried over, so the result keeps the
// logical size of the original.
QPixmap toPremultipliedPixmap(const QPixmap& pixmap)
{
    if (pixmap.isNull())
        return QPixmap();
    QPixmap out = QPixmap::fromImage(pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied));
    out.setDevicePixelRatio(pixmap.devicePixelRatio());
    return out;
}

namespace {

// The picture as loadStillBackgroundPixmap reads it, and whether every pixel
// of it is opaque (a format without alpha).
QPixmap loadStillPicture(const QString& path, bool* opaque)
{
    QImage image = readScreenSizedPicture(path);
    // Opacity has to be read from the format before the conversion below, because the
    // premultiplied format has an alpha channel for any picture.
    if (opaque)
        *opaque = !image.isNull() && !image.hasAlphaChannel();
    if (image.isNull())
        return QPixmap();
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    return QPixmap::fromImage(std::move(image));
}

// Whether every pixel of a premultiplied 32-bit image is opaque.
bool allOpaque(const QImage& image)
{
    // Images of another depth are judged by their format only, as the pixel loop reads four bytes
    // per pixel. The loop stops at the first pixel with an alpha below 255, so just an opaque
    // picture costs a full pass.
    if (image.depth() != 32)
        return !image.hasAlphaChannel();
    const int width = image.width();
    const int height = image.height();
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x)
            if (qAlpha(line[x]) != 255)
                return false;
    }
    return true;
}

} // namespace

QPixmap loadStillBackgroundPixmap(const QString& path) { return loadStillPicture(path, nullptr); }

namespace {

// The picture last read, with what says it is still the file's: its path,
// size and time. One entry: the window, its dialogs and popups all show the
// same background.
struct SharedPicture
{
    QString path;
    // The value -1 stands for a file that does not exist; a real size is never negative.
    qint64 bytes = -1;
    qint64 modified = -1;
    QPixmap pixmap;
    bool opaque = false;
};

SharedPicture& sharedPicture()
{
    static SharedPicture picture;
    return picture;
}

} // namespace

QPixmap sharedBackgroundPixmap(const QString& path, bool* opaque)
{
    // The file's size and time are asked for on each call, so a picture replaced under the same
    // path is read again without anyone clearing the entry.
    const QFileInfo info(path);
    const qint64 bytes = info.exists() ? info.size() : -1;
    const qint64 modified = info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1;
    SharedPicture& shared = sharedPicture();
    if (shared.path == path && shared.bytes == bytes && shared.modified == modified && !shared.pixmap.isNull()) {
        if (opaque)
            *opaque = shared.opaque;
        // This is the same pixmap with the same cache key for each caller. ImageBackgroundFilter
        // relies on that key to recognise that a previous filter fitted the very same picture.
        return shared.pixmap;
    }
    // The old entry is dropped before the new picture is decoded, so the cache itself does not
    // hold two large pictures at a time. A picture that fails to load leaves the entry empty, and
    // the next call tries again.
    shared = SharedPicture();
    bool solid = false;
    QPixmap pixmap = loadStillPicture(path, &solid);
    if (!pixmap.isNull())
        shared = SharedPicture{path, bytes, modified, pixmap, solid};
    if (opaque)
        *opaque = solid;
    return pixmap;
}

// Filters that hold the picture keep their own reference; its memory is freed when the last of
// them lets go.
void releaseSharedBackgroundPixmap() { sharedPicture() = SharedPicture(); }

// Gives the smallest rectangle that holds all differing pixels, or an empty one for equal images.
// Images that cannot be compared byte by byte (another size or format, no earlier frame, not 32
// bits deep) count as changed all over.
QRect changedRect(const QImage& before, const QImage& after)
{
    if (before.isNull() || before.size() != after.size() || before.format() != after.format()
        || before.depth() != 32)
        return after.rect();
    const int width = after.width();
    const int height = after.height();
    const size_t rowBytes = size_t(width) * 4;
    int top = 0;
    while (top < height && std::memcmp(before.constScanLine(top), after.constScanLine(top), rowBytes) == 0)
        ++top;
    if (top == height)
        return QRect();
    // The row at top is known to differ, so this search ends there at the latest.
    int bottom = height - 1;
    while (bottom > top && std::memcmp(before.constScanLine(bottom), after.constScanLine(bottom), rowBytes) == 0)
        --bottom;
    // Each row is searched only outside the span found so far. If the first row differs in columns
    // 3 to 5, the next row is compared in columns 0 to 2 and from the right edge down to 6; a
    // difference at column 4 cannot widen the span and is not looked for.
    int left = width;
    int right = -1;
    for (int y = top; y <= bottom; ++y) {
        const auto* a = reinterpret_cast<const quint32*>(before.constScanLine(y));
        const auto* b = reinterpret_cast<const quint32*>(after.constScanLine(y));
        int x = 0;
        while (x < left && a[x] == b[x])
            ++x;
        left = qMin(left, x);
        int r = width - 1;
        while (r > right && a[r] == b[r])
            --r;
        right = qMax(right, r);
    }
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

void setBackgroundClock(std::function<qint64()> clock) { clockOverride() = std::move(clock); }

// The frame and render limits of both filters take their time from here, so a replaced clock
// governs them all.
qint64 backgroundNowMs()
{
    const auto& clock = clockOverride();
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

// Replaces whatever background the widget had. A path that is not usable leaves it without a
// filter and gives the painting of the window background back to Qt.
void installBackgroundFilter(QWidget* widget, const QString& path, bool fill)
{
    if (!widget)
        return;
    const QObjectList children = widget->children();
    // A still picture the widget already shows at its size is taken over by
    // the new filter rather than fitted (and blurred) again.
    const ImageBackgroundFilter* previous = nullptr;
    for (QObject* child : children) {
        if (child->objectName() == QLatin1String("__tavrin_background_filter")) {
            // The old filter stops receiving events at once but is deleted only when control
            // returns to the event loop. That keeps "previous" valid while the new filter's
            // constructor copies from it. Its name is cleared so that another install before then
            // does not find it again.
            widget->removeEventFilter(child);
            child->setObjectName(QString());
            child->deleteLater();
            if (auto* filter = qobject_cast<ImageBackgroundFilter*>(child))
                previous = filter;
        } else if (auto* gpu = qobject_cast<GpuBackgroundWidget*>(child)) {
            if (gpu->objectName() == QLatin1String("__tavrin_gpu_background")) {
                // Hidden right away, because the deferred deletion would otherwise leave the old
                // surface in view until the event loop runs.
                gpu->hide();
                gpu->setObjectName(QString());
                gpu->deleteLater();
            }
        }
    }
    if (isUsableBackgroundImage(path)) {
        // With these settings Qt does not erase the widget to its plain background before the
        // filter paints. The filter is a child of the widget and is deleted with it.
        widget->setAutoFillBackground(false);
        widget->setAttribute(Qt::WA_NoSystemBackground, true);
        widget->setAttribute(Qt::WA_OpaquePaintEvent, false);
        widget->setAttribute(Qt::WA_StyledBackground, true);
        widget->installEventFilter(new ImageBackgroundFilter(widget, path, fill, previous));
    } else {
        widget->setAttribute(Qt::WA_NoSystemBackground, false);
        widget->setAttribute(Qt::WA_OpaquePaintEvent, false);
        // No background any more: the picture need not stay in memory.
        releaseSharedBackgroundPixmap();
    }
    widget->update();
}

// ---------------------------------------------------------------------------

ImageBackgroundFilter::ImageBackgroundFilter(QWidget* targetWidget, const QString& path, bool fillTarget,
                                             const ImageBackgroundFilter* previous)
    : QObject(targetWidget), target(targetWidget), imagePath(path), fill(fillTarget)
{
    // installBackgroundFilter finds the filter to replace by this name.
    setObjectName(QStringLiteral("__tavrin_background_filter"));
    if (isAnimatedBackgroundPath(imagePath)) {
        if (target && target->property("gpuAnimatedBackground").toBool()) {
            // A GL widget on a platform that cannot host one brings the
            // process down at its first flush, before any later check could
            // fall back: make the surface only where the platform can.
            if (openGLWidgetAvailable()) {
                gpuWidget = new GpuBackgroundWidget(target);
                gpuWidget->setObjectName(QStringLiteral("__tavrin_gpu_background"));
                gpuWidget->setGeometry(target->rect());
                // The surface is a child of the target, not of this filter, so its fallback may be
                // called after the filter is gone. The guarded pointer turns that call into
                // nothing.
                QPointer<ImageBackgroundFilter> self(this);
                gpuWidget->setFallback([self] {
                    if (self)
                        self->switchToSoftwarePainting();
                });
                gpuWidget->lower();
                gpuWidget->show();
                // A surface that has not become active within half a second is given up for
                // software painting. A target that is not showing at that moment is not judged, as
                // its surface had no occasion to draw.
                QTimer::singleShot(500, this, [this] {
                    if (gpuWidget && isTargetShowing() && !gpuWidget->isActive())
                        switchToSoftwarePainting();
                });
            } else {
                gpuFailed = true;
            }
        }
        movie = new QMovie(imagePath, QByteArray(), this);
        // Decoded frames are not kept by the movie; each pass over a long animation decodes them
        // again instead of holding them all in memory.
        movie->setCacheMode(QMovie::CacheNone);
        if (!movie->isValid()) {
            movie->deleteLater();
            movie = nullptr;
        } else {
            connect(movie, &QMovie::frameChanged, this, &ImageBackgroundFilter::onMovieFrame);
            // The movie is started even for a hidden target, because starting decodes the first
            // frame, and is paused only afterwards. The frame is then taken here directly, since
            // onMovieFrame drops frames while the target is hidden.
            movie->start();
            if (!isTargetShowing())
                movie->setPaused(true);
            const QImage image = movie->currentImage();
            if (!image.isNull()) {
                frame = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
                source = QPixmap::fromImage(frame);
                sourceOpaque = allOpaque(frame);
                if (gpuWidget && !gpuFailed)
                    gpuWidget->setFrame(image, fill);
            }
        }
    }
    // Reached by still pictures and by animated files that gave no first frame.
    if (source.isNull()) {
        // Read once for every window and dialog that shows it.
        source = sharedBackgroundPixmap(imagePath, &sourceOpaque);
        if (previous && !movie && previous->fill == fill && !previous->rendered.isNull()
            && previous->renderedSourceKey == source.cacheKey()) {
            // Size, blur and source key are taken over with the picture. If the widget has since
            // changed its size or blur settings, updateBlurredBackground sees the difference and
            // fits anew; if not, it returns without work.
            rendered = previous->rendered;
            renderedSize = previous->renderedSize;
            renderedSourceKey = previous->renderedSourceKey;
            renderedBlurRadius = previous->renderedBlurRadius;
            renderedBlur = previous->renderedBlur;
            renderedOpaque = previous->renderedOpaque;
        }
    }
    // A widget that is not shown (a popup, a dialog that has closed) is
    // fitted when it shows.
    if (isTargetShowing())
        updateBlurredBackground();
}

// A movie has no fitted pixmap, only the strip, so the full picture is put together here by
// copying a strip row for each target row. Painting does not go through this; it draws the strip
// directly.
QPixmap ImageBackgroundFilter::renderedPixmap() const
{
    if (strip.isNull())
        return rendered;
    QImage fitted(strip.width(), int(stripRows.size()), strip.format());
    for (int y = 0; y < fitted.height(); ++y)
        std::memcpy(fitted.scanLine(y), strip.constScanLine(stripRows[size_t(y)]), size_t(strip.width()) * 4);
    QPixmap out = QPixmap::fromImage(std::move(fitted));
    out.setDevicePixelRatio(target ? target->devicePixelRatioF() : 1.0);
    return out;
}

// Both the widget and its window count: a visible widget in a minimized window is not showing.
// Fits and movie frames are withheld on this answer.
bool ImageBackgroundFilter::isTargetShowing() const
{
    if (!target || !target->isVisible())
        return false;
    const QWidget* window = target->window();
    return !window || (!window->isMinimized() && window->isVisible());
}

// Painting here does not consume the event, so the widget's own painting follows on top of the
// background.
bool ImageBackgroundFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != target || !target)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Paint) {
        if (!rendered.isNull() || !strip.isNull()) {
            QPainter painter(target);
            // Source mode replaces what is there. For a picture with transparent parts, the window
            // colour is laid down this way first and the picture is then blended over it.
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            // Under an opaque picture the window colour would not show: the
            // picture is copied as it is, which costs a fifth of blending
            // it over the colour.
            if (!renderedOpaque) {
                painter.fillRect(target->rect(), target->palette().brush(QPalette::Current, QPalette::Window));
                painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            }
            if (strip.isNull()) {
                painter.drawPixmap(0, 0, rendered);
            } else {
                // Strip rows are copied in device pixels, each as often as
                // the fit repeats it, over the part to be painted only.
                const qreal ratio = target->devicePixelRatioF();
                const QRect dirty = static_cast<QPaintEvent*>(event)->rect();
                // The dirty area is rounded outwards to whole device pixels: at a ratio of 1.5, x
                // 3 with width 5 spans 4.5 to 12 and becomes x 4 with width 8. The intersection
                // keeps the row lookup within stripRows.
                const QRect device = QRectF(dirty.x() * ratio, dirty.y() * ratio, dirty.width() * ratio,
                                            dirty.height() * ratio)
                                         .toAlignedRect()
                    & QRect(0, 0, strip.width(), int(stripRows.size()));
                // The inverse scale cancels the painter's own, so one unit below is one device
                // pixel and rows land without resampling.
                if (ratio != 1.0)
                    painter.setWorldTransform(QTransform::fromScale(1.0 / ratio, 1.0 / ratio));
                const QRect span(device.x(), 0, device.width(), 1);
                int shown = -1;
                QImage row;
                for (int y = device.top(); y <= device.bottom(); ++y) {
                    const int wanted = stripRows[size_t(y)];
                    if (wanted != shown) {
                        // The row is a view into the strip's memory, not a copy, and is used again
                        // while the following lines want the same strip row.
                        row = QImage(strip.constScanLine(wanted), strip.width(), 1, strip.bytesPerLine(),
                                     strip.format());
                        shown = wanted;
                    }
                    painter.drawImage(QPoint(device.x(), y), row, span);
                }
            }
        }
    } else if (isGeometryOrVisibilityEvent(event->type())) {
        syncMoviePaused();
        // An invalid size never equals a device size, which is at least 1 by 1. The next fit
        // therefore passes the time limit and the unchanged check, and a movie's strip is built
        // whole.
        renderedSize = QSize();
        if (gpuWidget && !gpuFailed) {
            gpuWidget->setGeometry(target->rect());
            gpuWidget->lower();
            gpuWidget->setVisible(isTargetShowing());
        }
        if (isTargetShowing())
            updateBlurredBackground();
    }
    return QObject::eventFilter(watched, event);
}

void ImageBackgroundFilter::onMovieFrame(int frameNumber)
{
    Q_UNUSED(frameNumber);
    if (!movie)
        return;
    if (!isTargetShowing()) {
        syncMoviePaused();
        return;
    }
    // Frames closer than 66 ms to the last accepted one are dropped, which caps drawing at about
    // 15 per second. With a frame every 20 ms, the one at 0 is taken, those at 20, 40 and 60 are
    // not, and the one at 80 is.
    const qint64 now = backgroundNowMs();
    if (lastFrameMs > 0 && now - lastFrameMs < 66)
        return;
    const QImage image = movie->currentImage();
    if (image.isNull())
        return;
    lastFrameMs = now;
    const QImage next = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Only what changed is drawn again; a frame that repeats the one shown
    // draws nothing.
    const QRect changed = changedRect(frame, next);
    if (changed.isEmpty())
        return;
    // The comparison above was made with the last accepted frame, not the last decoded one, so
    // what changed in dropped frames is part of the changed area.
    frame = next;
    source = QPixmap::fromImage(frame);
    sourceOpaque = allOpaque(frame);
    renderedSourceKey = 0;
    if (gpuWidget && !gpuFailed) {
        gpuWidget->setFrame(image, fill);
        return;
    }
    // Areas are added up because the render may decline for lack of time, for example just after a
    // resize. It leaves pendingChange as it is then, and the next frame draws both changes.
    pendingChange |= changed;
    const QRect drawn = updateBlurredBackground();
    if (!drawn.isEmpty())
        target->update(drawn);
}

// From here on this filter paints in software: the flag sends updateBlurredBackground past its
// surface branch, and the cleared size forces a full fit.
void ImageBackgroundFilter::switchToSoftwarePainting()
{
    gpuFailed = true;
    if (gpuWidget)
        gpuWidget->hide();
    renderedSize = QSize();
    updateBlurredBackground();
    if (target)
        target->update();
}

void ImageBackgroundFilter::syncMoviePaused()
{
    if (!movie)
        return;
    const QWidget* window = target ? target->window() : nullptr;
    const bool paused = !target || !target->isVisible() || (window && (window->isMinimized() || !window->isVisible()));
    movie->setPaused(paused);
}

// Brings the fitted picture up to date and returns the part of the target to repaint, in widget
// coordinates. An empty rectangle means that nothing was drawn: no source, a surface that draws by
// itself, nothing changed, or a movie frame too soon after the last.
QRect ImageBackgroundFilter::updateBlurredBackground()
{
    if (!target || source.isNull()) {
        rendered = QPixmap();
        strip = QImage();
        stripRows.clear();
        pendingChange = QRect();
        return QRect();
    }
    // While the surface draws, software pictures are dropped, which frees their memory and keeps
    // the paint branch of eventFilter from drawing under it.
    if (gpuWidget && !gpuFailed) {
        gpuWidget->setGeometry(target->rect());
        gpuWidget->lower();
        rendered = QPixmap();
        strip = QImage();
        stripRows.clear();
        pendingChange = QRect();
        return QRect();
    }
    const QSize size = devicePixelSize(target);
    const int radius = target->property("backgroundBlurRadius").toInt();
    // Movies are not blurred, whatever the property says.
    const bool blur = target->property("backgroundBlur").toBool() && !movie;
    const qint64 key = source.cacheKey();
    const qint64 now = backgroundNowMs();
    const bool sameShape = size == renderedSize && radius == renderedBlurRadius && blur == renderedBlur;
    // A movie at an unchanged shape waits out the 66 ms; a new size or blur setting is fitted at
    // once.
    if (movie && lastRenderMs > 0 && now - lastRenderMs < 66 && sameShape)
        return QRect();
    if (sameShape && key == renderedSourceKey)
        return QRect();
    // A new movie frame over a fitted picture of the same shape redraws
    // only what changed; anything else fits the whole picture anew.
    const bool partial = movie && sameShape && !strip.isNull() && !pendingChange.isEmpty();
    renderedSize = size;
    renderedSourceKey = key;
    renderedBlurRadius = radius;
    renderedBlur = blur;
    lastRenderMs = now;
    ++renders;

    const qreal ratio = target->devicePixelRatioF();
    // Crop to the target's aspect around the centre (fill), or take it all.
    QRect crop = source.rect();
    if (fill) {
        // Cross products compare the aspects without fractions, in 64 bits so that large sides do
        // not overflow. A 1920x1080 picture on a 1000x1000 target: 1080*1000 is less than
        // 1920*1000, so the crop is 1080 wide and starts at (1920-1080)/2 = 420. On 1000x500 the
        // height is cut instead, to 960 from row 60.
        const qint64 sw = source.width(), sh = source.height(), tw = size.width(), th = size.height();
        if (sh * tw < sw * th) {
            const int cropWidth = int(sh * tw / th);
            crop = QRect(int((sw - cropWidth) / 2), 0, cropWidth, int(sh));
        } else {
            const int cropHeight = int(sw * th / tw);
            crop = QRect(0, int((sh - cropHeight) / 2), int(sw), cropHeight);
        }
    }
    // An extreme shape can round the crop down to nothing: a picture 4 pixels wide on a target of
    // 10000x1 gives a height of 4*1/10000 = 0.
    if (crop.width() < 1 || crop.height() < 1) {
        rendered = QPixmap();
        strip = QImage();
        stripRows.clear();
        pendingChange = QRect();
        return QRect();
    }

    if (movie) {
        // A frame is fitted by nearest neighbour, as a fast-transformation
        // draw fits it, but only across: the strip holds each row of the
        // crop scaled to the target's width, and the paint copies it down
        // the target row by row. A small frame on a large window (480x270
        // on 3840x2160) is so made in a tenth of the pixels and written
        // into the window once, where a fitted picture of the window's
        // size is written twice, each pixel mapped anew. A change redraws
        // the strip rows and columns it covers and repaints the pixels
        // they cover, a pixel of margin around them.
        const QImage picture =
            frame.isNull() ? source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied) : frame;
        const QImage::Format format = sourceOpaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
        // The area counts target pixels across and down, while firstRow and lastRow count rows of
        // the crop. Both cover everything unless the change can be drawn alone.
        QRect area(QPoint(0, 0), size);
        int firstRow = 0;
        int lastRow = crop.height() - 1;
        if (partial && strip.width() == size.width() && strip.height() == crop.height() && strip.format() == format
            && int(stripRows.size()) == size.height()) {
            // For a 480x270 frame on 1920x1080 both factors are 4. A change of 5x5 at (10,20) maps
            // to 20x20 at (40,80), grows by the margin to 22x22 at (39,79), and rewrites strip
            // rows 20 to 24.
            const qreal sx = qreal(size.width()) / crop.width();
            const qreal sy = qreal(size.height()) / crop.height();
            const QRectF mapped((pendingChange.x() - crop.x()) * sx, (pendingChange.y() - crop.y()) * sy,
                                pendingChange.width() * sx, pendingChange.height() * sy);
            area = mapped.toAlignedRect().adjusted(-1, -1, 1, 1) & QRect(QPoint(0, 0), size);
            firstRow = qMax(0, pendingChange.top() - crop.y());
            lastRow = qMin(crop.height() - 1, pendingChange.bottom() - crop.y());
        } else {
            strip = QImage(size.width(), crop.height(), format);
            stripRows.resize(size_t(size.height()));
            // Each target row takes the crop row under its centre. Three crop rows on six target
            // rows give 0, 0, 1, 1, 2, 2. The result stays below crop.height(), so it is a valid
            // strip row.
            for (int y = 0; y < size.height(); ++y)
                stripRows[size_t(y)] = int((2 * qint64(y) + 1) * crop.height() / (2 * qint64(size.height())));
        }
        pendingChange = QRect();
        rendered = QPixmap();
        renderedOpaque = sourceOpaque;
        // The area is empty when the change lies wholly in the part cut away by the crop; nothing
        // needs repainting then.
        if (area.isEmpty() || picture.depth() != 32 || strip.isNull())
            return QRect();
        // When the target has fewer rows than the crop, some crop rows are never shown. They are
        // not filled in, and nothing reads them, as stripRows does not name them.
        std::vector<char> used(size_t(crop.height()), 0);
        for (const int row : stripRows)
            used[size_t(row)] = 1;
        // The source column for each target column is the same in all rows, so it is worked out
        // once. These columns count from the picture's left edge, with the crop's offset included.
        std::vector<int> columns(size_t(area.width()));
        for (int x = area.left(); x <= area.right(); ++x)
            columns[size_t(x - area.left())] =
                crop.x() + int((2 * qint64(x) + 1) * crop.width() / (2 * qint64(size.width())));
        uchar* bits = strip.bits();
        const qsizetype stride = strip.bytesPerLine();
        for (int row = firstRow; row <= lastRow; ++row) {
            if (!used[size_t(row)])
                continue;
            const auto* in = reinterpret_cast<const quint32*>(picture.constScanLine(crop.y() + row));
            auto* out = reinterpret_cast<quint32*>(bits + row * stride) + area.left();
            for (size_t i = 0; i < columns.size(); ++i)
                out[i] = in[columns[i]];
        }
        // Back from device pixels to widget coordinates, rounded outwards so that partly covered
        // widget pixels are repainted too.
        return QRectF(area.x() / ratio, area.y() / ratio, area.width() / ratio, area.height() / ratio).toAlignedRect();
    }

    // Every loader stores the source premultiplied already; converting it
    // again would only copy it, and so would cutting the crop out: it is
    // scaled from where it lies in the picture.
    const QImage whole = source.toImage();
    QImage fitted;
    if (crop == whole.rect()) {
        fitted = whole.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else if (crop.size() == size || whole.depth() != 32) {
        // scaled() returns the image itself when the size already fits, so a view would leave the
        // result pointing into the source's memory; the copy owns its pixels. Other depths come
        // here as well, because the view's offset counts four bytes per pixel.
        fitted = whole.copy(crop).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else {
        // A view of the crop's pixels; scaling makes an image of its own.
        const QImage view(whole.constScanLine(crop.y()) + crop.x() * 4, crop.width(), crop.height(),
                          whole.bytesPerLine(), whole.format());
        fitted = view.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    rendered = QPixmap::fromImage(std::move(fitted));
    rendered.setDevicePixelRatio(ratio);
    renderedOpaque = sourceOpaque;
    // The blur runs on the fitted picture, so the radius counts device pixels of the target and
    // does not depend on the size of the file.
    if (blur && radius >= 1 && !rendered.isNull()) {
        rendered = QPixmap::fromImage(boxBlur(rendered.toImage(), radius));
        rendered.setDevicePixelRatio(ratio);
    }
    return target->rect();
}

// ---------------------------------------------------------------------------

TargetDialogBackgroundFilter::TargetDialogBackgroundFilter(QWidget* dialog, const AppSettings& record)
    : QObject(dialog), target(dialog), settings(record), skin(loadSkin(record.skin))
{
    // The name differs from the one installBackgroundFilter looks for, so that function leaves
    // this filter in place.
    setObjectName(QStringLiteral("__tavrin_target_dialog_background_filter"));
}

void TargetDialogBackgroundFilter::loadImage()
{
    const QString path = settings.backgroundImage;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    // A movie that cannot be read is discarded, and the file is then tried as a still picture
    // through the shared entry.
    if (isAnimatedBackgroundPath(path)) {
        movie = new QMovie(path, QByteArray(), this);
        movie->setCacheMode(QMovie::CacheNone);
        if (movie->isValid()) {
            connect(movie, &QMovie::frameChanged, this, &TargetDialogBackgroundFilter::onMovieFrame);
            movie->start();
            syncMoviePaused();
            source = movie->currentPixmap();
        } else {
            movie->deleteLater();
            movie = nullptr;
        }
    }
    if (source.isNull())
        source = sharedBackgroundPixmap(path, nullptr);
    updateBlurredBackground();
}

bool TargetDialogBackgroundFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != target || !target)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Paint) {
        if (!rendered.isNull()) {
            QPainter painter(target);
            // The blurred picture goes first and the panel colour over it as a veil, its opacity
            // held within 0 to 255. Returning true consumes the event, so the dialog's own paint
            // handler does not cover the result. Without a fitted picture, the dialog paints
            // itself as usual.
            painter.drawPixmap(0, 0, rendered);
            QColor veil(skin.panel);
            veil.setAlpha(qBound(0, settings.backgroundImage.isEmpty() ? skin.panelOpacity : skin.backgroundPanelOpacity,
                                 255));
            painter.fillRect(target->rect(), veil);
            return true;
        }
    } else if (isGeometryOrVisibilityEvent(event->type())) {
        syncMoviePaused();
        // Forces a new fit, which happens here only if the dialog is showing; a hidden one is
        // fitted by its next show event.
        renderedSize = QSize();
        const QWidget* window = target->window();
        if (target->isVisible() && (!window || !window->isMinimized()))
            updateBlurredBackground();
    }
    return QObject::eventFilter(watched, event);
}

void TargetDialogBackgroundFilter::onMovieFrame(int frameNumber)
{
    Q_UNUSED(frameNumber);
    if (!movie)
        return;
    const QWidget* window = target ? target->window() : nullptr;
    if (!target || !target->isVisible() || (window && window->isMinimized())) {
        syncMoviePaused();
        return;
    }
    const qint64 now = backgroundNowMs();
    if (lastFrameMs > 0 && now - lastFrameMs < 66)
        return;
    const QPixmap frame = movie->currentPixmap();
    // A pixmap with the key of the one already fitted brings nothing new and is skipped before it
    // uses up the time limit.
    if (frame.isNull() || frame.cacheKey() == renderedSourceKey)
        return;
    lastFrameMs = now;
    source = frame;
    updateBlurredBackground();
    target->update();
}

void TargetDialogBackgroundFilter::syncMoviePaused()
{
    if (!movie)
        return;
    const QWidget* window = target ? target->window() : nullptr;
    if (!target || !target->isVisible() || (window && window->isMinimized())) {
        if (movie->state() == QMovie::Running)
            movie->setPaused(true);
    } else if (movie->state() != QMovie::Running) {
        // start() resumes a paused movie and starts a stopped one, so the one call covers both
        // states.
        movie->start();
    }
}

void TargetDialogBackgroundFilter::updateBlurredBackground()
{
    if (!target || source.isNull()) {
        rendered = QPixmap();
        return;
    }
    const QSize size = devicePixelSize(target);
    const qint64 key = source.cacheKey();
    const qint64 now = backgroundNowMs();
    // Unlike a new size, a new frame alone has to wait until 66 ms have passed since the last fit.
    if (movie && lastRenderMs > 0 && now - lastRenderMs < 66 && size == renderedSize)
        return;
    if (size == renderedSize && key == renderedSourceKey)
        return;
    renderedSize = size;
    renderedSourceKey = key;
    lastRenderMs = now;
    ++renders;

    // Movie frames are scaled the fast way because that work recurs with each frame; a still
    // picture is scaled once per size and can afford smoothing.
    const Qt::TransformationMode mode = movie ? Qt::FastTransformation : Qt::SmoothTransformation;
    const QPixmap src = toPremultipliedPixmap(source);
    if (settings.fillBackground) {
        // Scale to cover, then cut the centre.
        const QPixmap scaled = src.scaled(size, Qt::KeepAspectRatioByExpanding, mode);
        // A 1600x800 picture on a 500x500 dialog is scaled to 1000x500, and the cut starts at
        // (1000-500)/2 = 250.
        rendered = scaled.copy((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2,
                               size.width(), size.height());
    } else {
        rendered = src.scaled(size, Qt::IgnoreAspectRatio, mode);
    }
    // A still picture is blurred with a radius of at least 12, even if the skin asks for less;
    // movie frames stay sharp.
    if (!movie && !rendered.isNull())
        rendered = QPixmap::fromImage(boxBlur(rendered.toImage(), qMax(12, skin.backgroundBlurRadius)));
    // The picture was made in device pixels; the ratio lets it be drawn at the origin in the
    // dialog's logical size.
    rendered.setDevicePixelRatio(target->devicePixelRatioF());
}
