// Styling of the settings dialog's secondary dialogs and the filter that
// paints the background picture behind them.
#include "DialogStyle.h"

#include "BoxAverage.h"
#include "Skin.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QColor>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QMessageBox>
#include <QMovie>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>


namespace {

// %1 text, %2 panel, %3 control, %4 accent, %5 accent text, %6 border.
const char* const dialogTemplate =
    "\n"
    "QDialog, QFileDialog { background: %2; color: %1; border: 0px; }\n"
    "QFileDialog QWidget, QFileDialog QSplitter, QFileDialog QFrame, QFileDialog QLabel, QFileDialog QCheckBox, "
    "QFileDialog QRadioButton, QFileDialog QStackedWidget { background: transparent; color: %1; border: 0px; }\n"
    "QFileDialog QAbstractScrollArea { background: transparent; color: %1; border: 0px; }\n"
    "QFileDialog QListView, QFileDialog QTreeView, QFileDialog QTableView, QFileDialog QAbstractItemView "
    "{ background: transparent; color: %1; border: 0px; alternate-background-color: transparent; }\n"
    "QFileDialog QListView::item, QFileDialog QTreeView::item, QFileDialog QTableView::item "
    "{ background: transparent; color: %1; padding: 3px 5px; }\n"
    "QFileDialog QListView::item:selected, QFileDialog QTreeView::item:selected, "
    "QFileDialog QTableView::item:selected { background-color: %4; color: %5; }\n"
    "QFileDialog QHeaderView, QFileDialog QHeaderView::section { background: transparent; color: %1; border: 0px; }\n"
    "QFileDialog QLineEdit, QFileDialog QComboBox, QFileDialog QSpinBox "
    "{ background-color: %3; color: %1; border: 1px solid %6; padding: 3px 5px; }\n"
    "QFileDialog QPushButton { background-color: %3; color: %1; border: 1px solid %6; padding: 5px 10px; }\n"
    "QFileDialog QPushButton:hover { background-color: %4; color: %5; }\n";

const char* const filterName = "__tavrin_dialog_background_filter";

// Reads the picture's first frame fitted so that its shorter side is at most
// `side` pixels (never enlarged), turned as its orientation tag says.
QImage readPictureWithin(const QString& path, int side)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (stored.isValid() && side > 0) {
        const qreal factor = qreal(side) / qMax(1, qMin(stored.width(), stored.height()));
        if (factor < 1.0)
            reader.setScaledSize(QSize(qMax(1, qRound(stored.width() * factor)),
                                       qMax(1, qRound(stored.height() * factor))));
    }
    return reader.read();
}

QString argbName(const QString& color, int alpha)
{
    QColor c(color);
    c.setAlpha(qBound(0, alpha, 255));
    return c.name(QColor::HexArgb);
}

QString panelColour(const Skin& skin, bool hasBackground)
{
    return argbName(skin.panel, hasBackground ? skin.backgroundPanelOpacity : skin.panelOpacity);
}

QString controlColour(const Skin& skin, bool hasBackground)
{
    return argbName(skin.panelAlt, hasBackground ? skin.backgroundControlOpacity : skin.controlOpacity);
}

bool isAnimatedPath(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("gif") || suffix == QLatin1String("webp") || suffix == QLatin1String("mng");
}

QPixmap loadStillPicture(const QString& path)
{
    const QImage image = readScreenSizedPicture(path);
    if (image.isNull())
        return QPixmap();
    return QPixmap::fromImage(image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

// Paints the record's picture, fitted to the dialog and (when still)
// blurred, under a veil of the skin's panel colour. The skin is read once:
// a skin saved over the current one shows in dialogs opened after it.
class DialogBackgroundFilter : public QObject
{
public:
    DialogBackgroundFilter(QWidget* target, const AppSettings& record);
    ~DialogBackgroundFilter() override = default;

    bool eventFilter(QObject* watched, QEvent* event) override;
    void rebuildBackground();
    void updateMoviePaused();
    void onMovieFrame();

private:
    bool dialogShowing() const;

    QPointer<QWidget> dialog;
    AppSettings settings;
    Skin skin;
    QPixmap source;
    QPixmap scaled;
    QSize scaledSize;
    QMovie* movie = nullptr;
    qint64 lastFrameMs = 0;
    qint64 scaledSourceKey = 0;
    qint64 lastBuildMs = 0;
};

DialogBackgroundFilter::DialogBackgroundFilter(QWidget* target, const AppSettings& record)
    : QObject(target), dialog(target), settings(record), skin(loadSkin(record.skin))
{
    setObjectName(QLatin1String(filterName));
    const QString path = settings.backgroundImage;
    if (isAnimatedPath(path)) {
        movie = new QMovie(path, QByteArray(), this);
        movie->setCacheMode(QMovie::CacheNone);
        if (movie->isValid()) {
            connect(movie, &QMovie::frameChanged, this, [this] { onMovieFrame(); });
            movie->start();
            if (!dialogShowing())
                movie->setPaused(true);
            source = movie->currentPixmap();
        } else {
            movie->deleteLater();
            movie = nullptr;
        }
    }
    if (source.isNull())
        source = loadStillPicture(path);
    rebuildBackground();
}

bool DialogBackgroundFilter::dialogShowing() const
{
    if (!dialog || !dialog->isVisible())
        return false;
    const QWidget* window = dialog->window();
    return !window || (window->isVisible() && !window->isMinimized());
}

void DialogBackgroundFilter::rebuildBackground()
{
    if (!dialog || source.isNull()) {
        scaled = QPixmap();
        return;
    }
    const qreal ratio = dialog->devicePixelRatioF();
    const QSize target(qMax(1, int(dialog->width() * ratio)), qMax(1, int(dialog->height() * ratio)));
    const qint64 key = source.cacheKey();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (movie && lastBuildMs > 0 && now - lastBuildMs < 66 && target == scaledSize)
        return;
    if (target == scaledSize && key == scaledSourceKey)
        return;
    scaledSize = target;
    scaledSourceKey = key;
    lastBuildMs = now;

    if (settings.fillBackground) {
        const QPixmap cover = source.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        scaled = cover.copy((cover.width() - target.width()) / 2, (cover.height() - target.height()) / 2,
                            target.width(), target.height());
    } else {
        scaled = source.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (!movie)
        scaled = QPixmap::fromImage(dialogBoxBlur(scaled.toImage(), qMax(12, skin.backgroundBlurRadius)));
    scaled.setDevicePixelRatio(ratio);
}

bool DialogBackgroundFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (!dialog || watched != dialog)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Paint: {
        if (scaled.isNull())
            return false;
        QPainter painter(dialog);
        painter.drawPixmap(0, 0, scaled);
        QColor veil(skin.panel);
        veil.setAlpha(qBound(0, settings.backgroundImage.isEmpty() ? skin.panelOpacity : skin.backgroundPanelOpacity,
                             255));
        painter.fillRect(dialog->rect(), veil);
        return true;
    }
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
        updateMoviePaused();
        scaledSize = QSize();
        if (dialogShowing())
            rebuildBackground();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void DialogBackgroundFilter::onMovieFrame()
{
    if (!movie)
        return;
    if (!dialogShowing()) {
        updateMoviePaused();
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (lastFrameMs > 0 && now - lastFrameMs < 66)
        return;
    const QPixmap frame = movie->currentPixmap();
    if (frame.isNull() || frame.cacheKey() == scaledSourceKey)
        return;
    lastFrameMs = now;
    source = frame;
    rebuildBackground();
    dialog->update();
}

void DialogBackgroundFilter::updateMoviePaused()
{
    if (movie)
        movie->setPaused(!dialogShowing());
}

} // namespace

namespace {

class MessageBoxStyler : public QObject
{
public:
    MessageBoxStyler(QWidget* owner, std::function<AppSettings()> record)
        : QObject(owner), owner(owner), record(std::move(record))
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Styled as it shows: its own show handler then sizes it for the
        // style's fonts and margins.
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (!box || box->property(styledProperty).toBool() || !isOver(box))
            return false;
        box->setProperty(styledProperty, true);
        AppSettings plain = record();
        plain.backgroundImage.clear();
        applyDialogStyle(box, plain);
        return false;
    }

private:
    bool isOver(const QWidget* box) const
    {
        for (const QWidget* w = box->parentWidget(); w; w = w->parentWidget())
            if (w == owner)
                return true;
        return false;
    }

    static constexpr const char* styledProperty = "__tavrin_box_styled";
    QPointer<QWidget> owner;
    std::function<AppSettings()> record;
};

} // namespace

void styleMessageBoxesOver(QWidget* owner, std::function<AppSettings()> record)
{
    if (!owner || !record || !qApp)
        return;
    qApp->installEventFilter(new MessageBoxStyler(owner, std::move(record)));
}

QImage readScreenSizedPicture(const QString& path)
{
    // The longest side of any screen in device pixels: a cover fit over a
    // window on any screen, turned either way, never needs more.
    int side = 0;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QSize size = screen->size() * screen->devicePixelRatio();
        side = qMax(side, qMax(size.width(), size.height()));
    }
    return readPictureWithin(path, side > 0 ? side : 4096);
}

bool backgroundPictureDecodes(const QString& path)
{
    if (path.trimmed().isEmpty())
        return true;
    return !readPictureWithin(path.trimmed(), 64).isNull();
}

QString dialogStyleSheet(const AppSettings& settings, bool hasBackground)
{
    const Skin skin = loadSkin(settings.skin);
    return QString::fromLatin1(dialogTemplate)
        .arg(skin.text, panelColour(skin, hasBackground), controlColour(skin, hasBackground), skin.accent,
             skin.accentText, skin.border);
}

void applyDialogStyle(QWidget* dialog, const AppSettings& settings)
{
    if (!dialog)
        return;
    const Skin skin = loadSkin(settings.skin);
    const bool hasBackground = isUsableBackgroundImage(settings.backgroundImage);
    const QString panel = panelColour(skin, hasBackground);

    dialog->setStyleSheet(qApp->styleSheet() + dialogStyleSheet(settings, hasBackground));

    QPalette palette = QApplication::palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setBrush(group, QPalette::Window, QColor(skin.base));
        palette.setBrush(group, QPalette::Base, QColor(skin.panelAlt));
        palette.setBrush(group, QPalette::Text, QColor(skin.text));
        palette.setBrush(group, QPalette::WindowText, QColor(skin.text));
    }
    dialog->setPalette(palette);

    dialog->setAutoFillBackground(!hasBackground);
    dialog->setAttribute(Qt::WA_StyledBackground, !hasBackground);
    dialog->setAttribute(Qt::WA_NoSystemBackground, false);
    dialog->setAttribute(Qt::WA_OpaquePaintEvent, false);

    const QObjectList children = dialog->children();
    for (QObject* child : children) {
        if (child->objectName() == QLatin1String(filterName)) {
            dialog->removeEventFilter(child);
            child->setObjectName(QString());
            child->deleteLater();
        }
    }

    const QString transparent = QColor(Qt::transparent).name(QColor::HexArgb);
    for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>()) {
        const bool popup = view->objectName() == QLatin1String("skinComboPopup")
            || view->objectName() == QLatin1String("outputDevicePopup");
        const QString fill = popup ? panel : transparent;
        view->setAutoFillBackground(false);
        view->viewport()->setAutoFillBackground(false);
        QPalette viewPalette = view->palette();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            viewPalette.setColor(group, QPalette::Base, QColor(fill));
            viewPalette.setColor(group, QPalette::Window, QColor(fill));
            viewPalette.setColor(group, QPalette::Text, QColor(skin.text));
            viewPalette.setColor(group, QPalette::WindowText, QColor(skin.text));
            viewPalette.setColor(group, QPalette::Highlight, QColor(skin.accent));
            viewPalette.setColor(group, QPalette::HighlightedText, QColor(skin.accentText));
        }
        view->setPalette(viewPalette);
        view->viewport()->setPalette(viewPalette);
        if (popup)
            view->setStyleSheet(QStringLiteral("QAbstractItemView#%1 { background: %2; color: %3; border: 1px solid %4; "
                                               "selection-background-color: %5; } QAbstractItemView#%1::item:selected "
                                               "{ background: %5; color: %6; }")
                                    .arg(view->objectName(), panel, skin.text, skin.border, skin.selection,
                                         skin.accentText));
        view->viewport()->setStyleSheet(QStringLiteral("background: %1; color: %2;").arg(fill, skin.text));
    }

    if (hasBackground) {
        dialog->setAttribute(Qt::WA_NoSystemBackground, true);
        dialog->installEventFilter(new DialogBackgroundFilter(dialog, settings));
        dialog->update();
    }
}

void applyFileDialogLabels(QFileDialog* dialog, const AppSettings& settings)
{
    if (!dialog)
        return;
    dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("look in"));
    dialog->setLabelText(QFileDialog::FileName, QStringLiteral("name"));
    dialog->setLabelText(QFileDialog::FileType, QStringLiteral("files of type"));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("open"));
    dialog->setLabelText(QFileDialog::Reject, QStringLiteral("cancel"));
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    applyDialogStyle(dialog, settings);
}

QImage dialogBoxBlur(QImage image, int radius)
{
    const int r = qMin(radius, 32);
    if (r < 1 || image.isNull())
        return image;
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage scratch;
    QImage result;
    boxAveragePass(source, scratch, result, r);
    return result;
}
