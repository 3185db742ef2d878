// Stand-in for the background filters: nothing is painted yet.
#include "BackgroundFilters.h"

#include <QFileInfo>
#include <QImageReader>
#include <QWidget>

bool isAnimatedBackgroundPath(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("gif") || suffix == QLatin1String("webp") || suffix == QLatin1String("mng");
}

QPixmap loadBackgroundPixmap(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        return QPixmap();
    return QPixmap::fromImage(image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void installBackgroundFilter(QWidget* target, const QString& path, bool fill)
{
    Q_UNUSED(path);
    Q_UNUSED(fill);
    if (target)
        target->update();
}

TargetDialogBackgroundFilter::TargetDialogBackgroundFilter(QWidget* dialog, const AppSettings& settings)
    : QObject(dialog), m_target(dialog), m_settings(settings)
{
    setObjectName(QStringLiteral("__tavrin_target_dialog_background_filter"));
}

void TargetDialogBackgroundFilter::loadBackground() {}
