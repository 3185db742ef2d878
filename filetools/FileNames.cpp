// File-name helpers shared by the rename steps of the file tools.
#include "FileNames.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// A name's length as the file system counts it: UTF-16 units on Windows,
// bytes of the encoded name elsewhere.
qsizetype fileNameLength(const QString& name)
{
#ifdef Q_OS_WIN
    return name.size();
#else
    // Bytes and characters differ here: in UTF-8 "é" is one UTF-16 unit but two bytes.
    return QFile::encodeName(name).size();
#endif
}

} // namespace

QString safeFileBaseName(const QString& name)
{
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|]+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression trailingDots(QStringLiteral("\\.+$"));
    QString base = name.simplified();
    // A run becomes one "_", so "AC/DC: Live" gives "AC_DC_ Live". A name of nothing but such
    // characters ends as "_", while "..." loses its dots and ends as "untitled".
    base.replace(unsafe, QStringLiteral("_"));
    base.replace(blanks, QStringLiteral(" "));
    base = base.trimmed();
    base.remove(trailingDots);
    return base.isEmpty() ? QStringLiteral("untitled") : base;
}

qsizetype fileNameLimit(const QString& folder)
{
#ifdef Q_OS_UNIX
    const long limit = pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    // pathconf gives -1 on an error or where there is no limit; both fall through to 255.
    if (limit > 0)
        return qsizetype(qMin<long>(limit, 4096));
#else
    Q_UNUSED(folder);
#endif
    return 255;
}

QString fitFileName(const QString& base, const QString& suffix, qsizetype limit)
{
    const QString tail = suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix;
    if (fileNameLength(base + tail) <= limit)
        return base + tail;
    // Cut where a character ends, so no character is split in half (nor a
    // letter from its accent).
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, base);
    qsizetype fits = 0;
    for (qsizetype at = boundaries.toNextBoundary(); at > 0; at = boundaries.toNextBoundary()) {
        // The tail is measured with each longer piece of the base, so the first misfit ends the
        // search. With limit 10 and suffix "flac", a UTF-8 "ééé" needs 11 bytes and is cut to
        // "éé", 9 in all.
        if (fileNameLength(base.left(at) + tail) > limit)
            break;
        fits = at;
    }
    const QString cut = base.left(fits).trimmed();
    // A bare tail such as ".flac" is never returned as a name.
    return cut.isEmpty() ? QString() : cut + tail;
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
        // Both values go into one arg() call, so a "%1" or "%2" within the base is left as it is.
        QString name = QStringLiteral("%1 (%2)").arg(base, QString::number(n));
        if (!suffix.isEmpty())
            name += QLatin1Char('.') + suffix;
        const QString candidate = folder.filePath(name);
        if (isFree(candidate))
            return candidate;
    }
    // Still a taken path, so the caller has to test the result before writing, as
    // convertOutputPaths does.
    return path;
}
