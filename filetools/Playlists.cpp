// Playlist text, names, whole-file writes and the library path index.
#include "Playlists.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

// Turns playlist text into entries and back, and matches entries to library tracks. Reading goes
// from readWhole through playlistEntryLines to both readPlaylistFile overloads. Writing puts each
// path through playlistCanHold, which mirrors the parser's trimming and "#" rules, so a change to
// either side must be made in both. LibraryPathIndex keeps integer positions into its own track
// copy, and both of its track look-ups go through indexOf.
QString sanitizePlaylistName(const QString& text)
{
    QString name;
    const QString trimmed = text.trimmed();
    name.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        // An inner tab or line end vanishes rather than becoming a blank: "a", tab, "b" gives
        // "ab".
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
    // Stops at the first character that is no dot, so "..a.b" becomes "__a.b" and later dots
    // survive.
    for (int i = 0; i < name.size() && name.at(i) == QLatin1Char('.'); ++i)
        name[i] = QLatin1Char('_');
    static const QRegularExpression deviceName(
        QStringLiteral("^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    // The device word must be the whole name or be followed by a dot: "con.live" becomes
    // "_con.live", while "console" stays as it is.
    if (deviceName.match(name).hasMatch())
        name.prepend(QLatin1Char('_'));
    return name;
}

QList<PlaylistEntry> playlistEntryLines(const QByteArray& text)
{
    QList<PlaylistEntry> entries;
    QByteArray bytes = text;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines.at(i)).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        entries.append({line, i});
    }
    return entries;
}

QStringList playlistEntries(const QByteArray& text)
{
    QStringList paths;
    for (const PlaylistEntry& entry : playlistEntryLines(text))
        paths.append(entry.path);
    return paths;
}

namespace {

bool readWhole(const QString& filePath, QByteArray* text)
{
    QFile file(filePath);
    if (filePath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    *text = file.readAll();
    // readAll can return part of the file before an error, so the bytes count only when this is
    // true.
    return file.error() == QFileDevice::NoError;
}

// A URL ("https://...", "tvncd://...") names no file to ask the file system
// about.
bool isUrl(const QString& path)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+://"));
    return scheme.match(path).hasMatch();
}

} // namespace

bool readPlaylistFile(const QString& filePath, QList<PlaylistEntry>* entries)
{
    // Clearing first leaves no old entries behind when the read fails. With a null list the call
    // only tells whether the file can be read.
    if (entries)
        entries->clear();
    QByteArray text;
    if (!readWhole(filePath, &text))
        return false;
    if (entries)
        *entries = playlistEntryLines(text);
    return true;
}

bool readPlaylistFile(const QString& filePath, QStringList* entries)
{
    if (entries)
        entries->clear();
    QByteArray text;
    if (!readWhole(filePath, &text))
        return false;
    if (entries)
        *entries = playlistEntries(text);
    return true;
}

QByteArray playlistLineEnd()
{
#ifdef Q_OS_WIN
    return QByteArrayLiteral("\r\n");
#else
    return QByteArrayLiteral("\n");
#endif
}

bool playlistCanHold(const QString& path)
{
    if (path.isEmpty() || path.trimmed() != path || path.startsWith(QLatin1Char('#')))
        return false;
    if (path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r')))
        return false;
    // An unpaired surrogate has no UTF-8 form and comes back as another character, so such a path
    // fails the comparison.
    return QString::fromUtf8(path.toUtf8()) == path;
}

QString skippedPlaylistNamesText(int count)
{
    if (count <= 0)
        return QString();
    if (count == 1)
        return QStringLiteral("skipped 1 track whose name a playlist cannot hold");
    return QStringLiteral("skipped %1 tracks whose names a playlist cannot hold").arg(count);
}

bool writePlaylistFile(const QString& filePath, const QStringList& paths, const QByteArray& existing, int* skipped)
{
    if (skipped)
        *skipped = 0;
    if (filePath.isEmpty())
        return false;
    const QByteArray lineEnd = playlistLineEnd();
    QByteArray text = existing;
    // Without the added line end, existing text ending in "a.mp3" and a new "b.mp3" would fuse
    // into the single entry "a.mp3b.mp3".
    if (text.isEmpty())
        text = QByteArrayLiteral("#EXTM3U") + lineEnd;
    else if (!text.endsWith('\n'))
        text.append(lineEnd);
    int left = 0;
    for (const QString& path : paths) {
        if (!playlistCanHold(path)) {
            ++left;
            continue;
        }
        text.append(path.toUtf8());
        text.append(lineEnd);
    }
    // Set before the file is opened, so the count is reported even if the write then fails.
    // Refused paths alone do not make the result false.
    if (skipped)
        *skipped = left;
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QString playlistFilePath(const QString& folder, const QString& name)
{
    const QString sanitized = sanitizePlaylistName(name);
    // Checked before the suffix goes on, or an empty name would yield a file called just ".m3u8".
    if (sanitized.isEmpty())
        return QString();
    return QDir(folder).filePath(sanitized + QStringLiteral(".m3u8"));
}

QString freePlaylistName(const QString& folder, const QString& base)
{
    const QDir dir(folder);
    QString name = base;
    // With "mix.m3u8" and "mix 2.m3u8" present, the loop ends at "mix 3".
    for (int n = 2; QFileInfo::exists(dir.filePath(name + QStringLiteral(".m3u8"))); ++n)
        name = QStringLiteral("%1 %2").arg(base).arg(n);
    return name;
}

LibraryPathIndex::LibraryPathIndex(const QList<Track>& tracks)
    : m_tracks(tracks)
{
    m_byPath.reserve(tracks.size());
    m_byCanonical.reserve(tracks.size());
    for (int i = 0; i < tracks.size(); ++i) {
        const QString& path = tracks.at(i).path;
        // insert would overwrite an earlier position; the check keeps the lowest one, which
        // indexOf relies on.
        if (!m_byPath.contains(path))
            m_byPath.insert(path, i);
        // URLs and CD tracks have no file to ask about.
        if (path.isEmpty() || isUrl(path))
            continue;
        const QString canonical = QFileInfo(path).canonicalFilePath();
        // The canonical path is empty for a missing file; stored, it would make all missing files
        // share one key.
        if (!canonical.isEmpty() && !m_byCanonical.contains(canonical))
            m_byCanonical.insert(canonical, i);
    }
}

int LibraryPathIndex::indexOf(const QString& entry) const
{
    if (entry.isEmpty())
        return -1;
    int index = m_byPath.value(entry, -1);
    if (!isUrl(entry)) {
        const QString canonical = QFileInfo(entry).canonicalFilePath();
        if (!canonical.isEmpty()) {
            const int other = m_byCanonical.value(canonical, -1);
            // The earlier track wins whichever way it matched: text match 5 and canonical match 3
            // give 3.
            if (other >= 0 && (index < 0 || other < index))
                index = other;
        }
    }
    return index;
}

Track LibraryPathIndex::trackFor(const QString& entry) const
{
    const int index = indexOf(entry);
    // Unlike tracksFor, this also returns a matching track that has no id.
    return index >= 0 ? m_tracks.at(index) : Track();
}

QList<Track> LibraryPathIndex::tracksFor(const QStringList& entries) const
{
    QList<Track> result;
    for (const QString& entry : entries) {
        const int index = indexOf(entry);
        if (index >= 0 && m_tracks.at(index).id >= 0)
            result.append(m_tracks.at(index));
    }
    return result;
}
