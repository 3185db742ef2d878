/*
 * Turns typed names into usable file names and converts between playlist files and lists of paths.
 * Reading goes through playlistEntries, which drops blank and "#" lines; writing builds the whole
 * text in memory before a save file replaces the old one.
 */
#include "PlaylistFiles.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

QString sanitizePlaylistName(const QString& text)
{
    QString name;
    const QString trimmed = text.trimmed();
    name.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        if (c.category() == QChar::Other_Control)
            continue;
        switch (c.unicode()) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            name.append(QLatin1Char('_'));
            break;
        default:
            name.append(c);
        }
    }
    // Removing control characters may have uncovered blanks at either end.
    name = name.trimmed();
    // Only the whole name or the part before the first dot counts: "con.mix" becomes "_con.mix",
    // while "concert" and "com10" stay as they are.
    static const QRegularExpression deviceName(
        QStringLiteral("^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    if (deviceName.match(name).hasMatch())
        name.prepend(QLatin1Char('_'));
    return name;
}

QStringList playlistEntries(const QByteArray& text)
{
    QStringList entries;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        entries.append(line);
    }
    return entries;
}

bool readPlaylistFile(const QString& filePath, QStringList* entries)
{
    if (entries)
        entries->clear();
    QFile file(filePath);
    if (filePath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    // readAll can return part of the file when a read fails, so the error state is checked before
    // the text is used.
    if (file.error() != QFileDevice::NoError)
        return false;
    if (entries)
        *entries = playlistEntries(text);
    return true;
}

bool writePlaylistFile(const QString& filePath, const QStringList& paths, const QByteArray& existing)
{
    if (filePath.isEmpty())
        return false;
    // Existing text without a final line end gets one, or the first new path would join its last
    // line.
    QByteArray text = existing;
    if (text.isEmpty())
        text = QByteArrayLiteral("#EXTM3U\n");
    else if (!text.endsWith('\n'))
        text.append('\n');
    for (const QString& path : paths) {
        text.append(path.toUtf8());
        text.append('\n');
    }
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A short write is cancelled, so commit cannot put a truncated playlist in place of the old
    // file.
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
