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
#include <QPainter>
#include <QTimer>
#include <QWidget>

namespace {

std::function<qint64()>& clockOverride()
{
    static std::function<qint64()> clock;
    return clock;
}

// The target's size in device pixels, each side at least 1.
QSize devicePixelSize(const QWidget* widget)
{
    const qreal ratio = widget->devicePixelRatioF();
    return QSize(qMax(1, int(widget->width() * ratio)), qMax(1, int(widget->height() * ratio)));
}

bool isGeometryOrVisibilityEvent(QEvent::Type type)
{
    return type == QEvent::Resize || type == QEvent::Show || type == QEvent::Hide
        || type == QEvent::WindowStateChange;
}

} // namespace

bool isAnimatedBackgroundPath(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("gif") || suffix == QLatin1String("webp") || suffix == QLatin1String("mng");
}

QPixmap toPremultipliedPixmap(const QPixmap& pixmap)
{
    if (pixmap.isNull())
        return QPixmap();
    QPixmap out = QPixmap::fromImage(pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied));
    out.setDevicePixelRatio(pixmap.devicePixelRatio());
    return out;
}

QPixmap loadStillBackgroundPixmap(const QString& path)
{
    QImage image = readScreenSizedPicture(path);
    if (image.isNull())
        return QPixmap();
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    return QPixmap::fromImage(std::move(image));
}

void setBackgroundClock(std::function<qint64()> clock) { clockOverride() = std::move(clock); }

qint64 backgroundNowMs()
{
    const auto& clock = clockOverride();
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

void installBackgroundFilter(QWidget* widget, const QString& path, bool fill)
{
    if (!widget)
        return;
    const QObjectList children = widget->children();
    for (QObject* child : children) {
        if (child->objectName() == QLatin1String("__tavrin_background_filter")) {
            widget->removeEventFilter(child);
            child->setObjectName(QString());
            child->deleteLater();
        } else if (auto* gpu = qobject_cast<GpuBackgroundWidget*>(child)) {
            if (gpu->objectName() == QLatin1String("__tavrin_gpu_background")) {
                gpu->hide();
                gpu->setObjectName(QString());
                gpu->deleteLater();
            }
        }
    }
    if (isUsableBackgroundImage(path)) {
        widget->setAutoFillBackground(false);
        widget->setAttribute(Qt::WA_NoSystemBackground, true);
        widget->setAttribute(Qt::WA_OpaquePaintEvent, false);
        widget->setAttribute(Qt::WA_StyledBackground, true);
        widget->installEventFilter(new ImageBackgroundFilter(widget, path, fill));
    } else {
        widget->setAttribute(Qt::WA_NoSystemBackground, false);
        widget->setAttribute(Qt::WA_OpaquePaintEvent, false);
    }
    widget->update();
}

// ---------------------------------------------------------------------------

ImageBackgroundFilter::ImageBackgroundFilter(QWidget* targetWidget, const QString& path, bool fillTarget)
    : QObject(targetWidget), target(targetWidget), imagePath(path), fill(fillTarget)
{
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
                QPointer<ImageBackgroundFilter> self(this);
                gpuWidget->setFallback([self] {
                    if (self)
                        self->switchToSoftwarePainting();
                });
                gpuWidget->lower();
                gpuWidget->show();
                QTimer::singleShot(500, this, [this] {
                    if (gpuWidget && isTargetShowing() && !gpuWidget->isActive())
                        switchToSoftwarePainting();
                });
            } else {
                gpuFailed = true;
            }
        }
        movie = new QMovie(imagePath, QByteArray(), this);
        movie->setCacheMode(QMovie::CacheNone);
        if (!movie->isValid()) {
            movie->deleteLater();
            movie = nullptr;
        } else {
            connect(movie, &QMovie::frameChanged, this, &ImageBackgroundFilter::onMovieFrame);
            movie->start();
            if (!isTargetShowing())
                movie->setPaused(true);
            const QImage image = movie->currentImage();
            if (!image.isNull()) {
                source = QPixmap::fromImage(image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
                if (gpuWidget && !gpuFailed)
                    gpuWidget->setFrame(image, fill);
            }
        }
    }
    if (source.isNull())
        source = loadStillBackgroundPixmap(imagePath);
    updateBlurredBackground();
}

bool ImageBackgroundFilter::isTargetShowing() const
{
    if (!target || !target->isVisible())
        return false;
    const QWidget* window = target->window();
    return !window || (!window->isMinimized() && window->isVisible());
}

bool ImageBackgroundFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != target || !target)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Paint) {
        if (!rendered.isNull()) {
            QPainter painter(target);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(target->rect(), target->palette().brush(QPalette::Current, QPalette::Window));
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.drawPixmap(0, 0, rendered);
        }
    } else if (isGeometryOrVisibilityEvent(event->type())) {
        syncMoviePaused();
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
    const qint64 now = backgroundNowMs();
    if (lastFrameMs > 0 && now - lastFrameMs < 66)
        return;
    const QImage image = movie->currentImage();
    if (image.isNull())
        return;
    lastFrameMs = now;
    source = QPixmap::fromImage(image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    renderedSourceKey = 0;
    if (gpuWidget && !gpuFailed) {
        gpuWidget->setFrame(image, fill);
    } else {
        updateBlurredBackground();
        target->update();
    }
}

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

void ImageBackgroundFilter::updateBlurredBackground()
{
    if (!target || source.isNull()) {
        rendered = QPixmap();
        return;
    }
    if (gpuWidget && !gpuFailed) {
        gpuWidget->setGeometry(target->rect());
        gpuWidget->lower();
        rendered = QPixmap();
        return;
    }
    const QSize size = devicePixelSize(target);
    const int radius = target->property("backgroundBlurRadius").toInt();
    const bool blur = target->property("backgroundBlur").toBool() && !movie;
    const qint64 key = source.cacheKey();
    const qint64 now = backgroundNowMs();
    const bool sameShape = size == renderedSize && radius == renderedBlurRadius && blur == renderedBlur;
    if (movie && lastRenderMs > 0 && now - lastRenderMs < 66 && sameShape)
        return;
    if (sameShape && key == renderedSourceKey)
        return;
    renderedSize = size;
    renderedSourceKey = key;
    renderedBlurRadius = radius;
    renderedBlur = blur;
    lastRenderMs = now;
    ++renders;

    const Qt::TransformationMode mode = movie ? Qt::FastTransformation : Qt::SmoothTransformation;
    const qreal ratio = target->devicePixelRatioF();
    // Every loader and frame handler stores the source premultiplied
    // already; converting it again would only copy it.
    const QPixmap& src = source;
    if (!fill) {
        rendered = src.scaled(size, Qt::IgnoreAspectRatio, mode);
    } else {
        if (src.width() < 1 || src.height() < 1) {
            rendered = QPixmap();
            return;
        }
        // Crop to the target's aspect around the centre, then scale.
        const qint64 sw = src.width(), sh = src.height(), tw = size.width(), th = size.height();
        QRect crop;
        if (sh * tw < sw * th) {
            const int cropWidth = int(sh * tw / th);
            crop = QRect(int((sw - cropWidth) / 2), 0, cropWidth, int(sh));
        } else {
            const int cropHeight = int(sw * th / tw);
            crop = QRect(0, int((sh - cropHeight) / 2), int(sw), cropHeight);
        }
        rendered = src.copy(crop).scaled(size, Qt::IgnoreAspectRatio, mode);
    }
    rendered.setDevicePixelRatio(ratio);
    if (blur && radius >= 1 && !rendered.isNull()) {
        rendered = QPixmap::fromImage(boxBlur(rendered.toImage(), radius));
        rendered.setDevicePixelRatio(ratio);
    }
}

// ---------------------------------------------------------------------------

TargetDialogBackgroundFilter::TargetDialogBackgroundFilter(QWidget* dialog, const AppSettings& record)
    : QObject(dialog), target(dialog), settings(record), skin(loadSkin(record.skin))
{
    setObjectName(QStringLiteral("__tavrin_target_dialog_background_filter"));
}

void TargetDialogBackgroundFilter::loadImage()
{
    const QString path = settings.backgroundImage;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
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
        source = loadStillBackgroundPixmap(path);
    updateBlurredBackground();
}

bool TargetDialogBackgroundFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != target || !target)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Paint) {
        if (!rendered.isNull()) {
            QPainter painter(target);
            painter.drawPixmap(0, 0, rendered);
            QColor veil(skin.panel);
            veil.setAlpha(qBound(0, settings.backgroundImage.isEmpty() ? skin.panelOpacity : skin.backgroundPanelOpacity,
                                 255));
            painter.fillRect(target->rect(), veil);
            return true;
        }
    } else if (isGeometryOrVisibilityEvent(event->type())) {
        syncMoviePaused();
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
    if (movie && lastRenderMs > 0 && now - lastRenderMs < 66 && size == renderedSize)
        return;
    if (size == renderedSize && key == renderedSourceKey)
        return;
    renderedSize = size;
    renderedSourceKey = key;
    lastRenderMs = now;
    ++renders;

    const Qt::TransformationMode mode = movie ? Qt::FastTransformation : Qt::SmoothTransformation;
    const QPixmap src = toPremultipliedPixmap(source);
    if (settings.fillBackground) {
        // Scale to cover, then cut the centre.
        const QPixmap scaled = src.scaled(size, Qt::KeepAspectRatioByExpanding, mode);
        rendered = scaled.copy((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2,
                               size.width(), size.height());
    } else {
        rendered = src.scaled(size, Qt::IgnoreAspectRatio, mode);
    }
    if (!movie && !rendered.isNull())
        rendered = QPixmap::fromImage(boxBlur(rendered.toImage(), qMax(12, skin.backgroundBlurRadius)));
    rendered.setDevicePixelRatio(target->devicePixelRatioF());
}
