// File-name helpers shared by the rename steps of the file tools.
#include "FileNames.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

QString safeFileBaseName(const QString& name)
{
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|]+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression trailingDots(QStringLiteral("\\.+$"));
    QString base = name.simplified();
    base.replace(unsafe, QStringLiteral("_"));
    base.replace(blanks, QStringLiteral(" "));
    base = base.trimmed();
    base.remove(trailingDots);
    return base.isEmpty() ? QStringLiteral("untitled") : base;
}

QString uniqueFilePath(const QString& path)
{
    return uniqueFilePath(path, {});
}

QString uniqueFilePath(const QString& path, const std::function<bool(const QString&)>& taken)
{
    auto isFree = [&taken](const QString& candidate) {
        return !QFileInfo::exists(candidate) && !(taken && taken(candidate));
    };
    if (isFree(path))
        return path;
    const QFileInfo info(path);
    const QDir folder = info.dir();
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix();
    for (int n = 2; n <= 9999; ++n) {
        QString name = QStringLiteral("%1 (%2)").arg(base, QString::number(n));
        if (!suffix.isEmpty())
            name += QLatin1Char('.') + suffix;
        const QString candidate = folder.filePath(name);
        if (isFree(candidate))
            return candidate;
    }
    return path;
}
