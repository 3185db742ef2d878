#include "CheckMarks.h"

#include "AppPaths.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSaveFile>

QString checkMarkFolder() { return cachePath(QStringLiteral("checkmarks")); }

namespace {

// Only "#1a2b3c" or a colour name: the text goes into a file name and a
// style-sheet address.
bool plainColour(const QString& text)
{
    static const QRegularExpression plain(QStringLiteral("^#?[A-Za-z0-9]+$"));
    return plain.match(text).hasMatch() && QColor(text).isValid();
}

} // namespace

QString checkMarkRule(const Skin& skin)
{
    if (!plainColour(skin.text))
        return QString();
    return QStringLiteral("\nQCheckBox::indicator:checked {\n    image: url(checkmark:%1.png);\n}\n").arg(skin.text);
}

void prepareCheckMark(const Skin& skin)
{
    const QString folder = checkMarkFolder();
    // The application folder can change under a running process (tests do):
    // the prefix always names the current one.
    QDir::setSearchPaths(QStringLiteral("checkmark"), {folder});
    if (!plainColour(skin.text))
        return;
    const QColor colour(skin.text);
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
