#include "CheckMarks.h"

#include "AppPaths.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

QString checkMarkFolder() { return cachePath(QStringLiteral("checkmarks")); }

void prepareCheckMark(const Skin& skin)
{
    const QString folder = checkMarkFolder();
    // The application folder can change under a running process (tests do):
    // the prefix always names the current one.
    QDir::setSearchPaths(QStringLiteral("checkmark"), {folder});
    const QColor colour(skin.text);
    if (!colour.isValid() || skin.text.contains(QLatin1Char('/')))
        return;
    const QString path = QDir(folder).filePath(skin.text + QStringLiteral(".png"));
    if (QFileInfo::exists(path) || !QDir().mkpath(folder))
        return;

    // Drawn large: the style scales it down into the indicator.
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colour, 7.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(9, 25);
        tick.lineTo(20, 36);
        tick.lineTo(39, 12);
        painter.drawPath(tick);
    }
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG"))
        file.commit();
}
