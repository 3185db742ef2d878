/*
 * Carries out the console's playlist and library-folder commands. Playlists are m3u files: a typed
 * name is sanitized and mapped to a path, the file's lines are matched to scanned tracks through
 * LibraryPathIndex, and the resulting tracks are printed or handed to playTracks or queueTracks.
 * Saving and adding go the other way through exportPlaylistM3u, which writes track paths. Folder
 * commands edit settings.folders and save after a change; they do not start a scan themselves.
 */
#include "LowEndConsole.h"

#include "AppPaths.h"
#include "CommandLexer.h"
#include "LowEndConsoleInternal.h"
#include "Playlists.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <optional>

#include "TextFormat.h"

namespace {

// Joins what follows the subcommand with single spaces, so an unquoted name or path of several
// words works: "show My Mix" gives "My Mix". With only the subcommand it is empty.
QString rest(const QStringList& args)
{
    return QStringList(args.mid(1)).join(QLatin1Char(' '));
}

// The key a playlist line or a track path is compared by: the canonical path
// of an existing file, else the text itself.
QString entryKey(const QString& path)
{
    // Empty for a file that does not exist, hence the fallback. For an existing file links are
    // resolved, so a link and its target count as the same entry.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// No shell stands in front of the console to expand "~", and the scanner
// would take "~/Music" as a folder named "~" in the working directory.
QString expandHome(const QString& path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    // mid(1) drops only the "~" and keeps the separator, so "~/Music" becomes the home path
    // followed by "/Music". Forms such as "~bob/Music" pass through unchanged.
    if (path.startsWith(QLatin1String("~/")) || path.startsWith(QLatin1String("~\\")))
        return QDir::homePath() + path.mid(1);
    return path;
}

} // namespace

// Creates missing parents too, and mkpath also succeeds on an existing directory, so calling this
// before each use is fine.
QString LowEndConsole::ensurePlaylistsDir() const
{
    const QString dir = playlistsDir();
    QDir().mkpath(dir);
    return dir;
}

// Empty when nothing of the name survives sanitizing; exportPlaylistM3u and the delete command
// test for that. Otherwise asking for a path also creates the playlists directory.
QString LowEndConsole::playlistFilePath(const QString& name) const
{
    if (sanitizePlaylistName(name).isEmpty())
        return QString();
    return ::playlistFilePath(ensurePlaylistsDir(), name);
}

// A missing, unreadable or empty playlist yields an empty list, so callers cannot tell these cases
// apart. Each call builds a fresh index of the library; listPlaylists avoids that by sharing one.
QList<Track> LowEndConsole::loadPlaylistTracks(const QString& name) const
{
    QStringList lines;
    if (!readPlaylistFile(playlistFilePath(name), &lines) || lines.isEmpty())
        return {};
    return LibraryPathIndex(scanner.tracks()).tracksFor(lines);
}

// With append, the old bytes are kept and only tracks whose key is new are added, so [A, B, B]
// onto a file holding A writes one B. Without append the file is replaced, and repeated tracks
// stay repeated, as a queue may hold them on purpose.
bool LowEndConsole::exportPlaylistM3u(const QString& name, const QList<Track>& tracks, bool append)
{
    const QString path = playlistFilePath(name);
    if (path.isEmpty())
        return false;
    const QString sanitized = sanitizePlaylistName(name);
    QFile existingFile(path);
    const bool exists = existingFile.exists();

    QByteArray existing;
    QSet<QString> keys;
    if (exists && append) {
        // Appending rewrites the whole file through a save file; a file that
        // cannot be read whole would lose its entries, so it is left alone.
        if (!existingFile.open(QIODevice::ReadOnly))
            return false;
        existing = existingFile.readAll();
        if (existingFile.error() != QFileDevice::NoError)
            return false;
        // Released before writePlaylistFile replaces the file, since on Windows an open handle can
        // block that.
        existingFile.close();
        const QStringList lines = playlistEntries(existing);
        for (const QString& line : lines)
            keys.insert(entryKey(line));
    }

    QStringList written;
    int skipped = 0;
    for (const Track& track : tracks) {
        // A path the reading rules would give back changed is left out.
        if (!playlistCanHold(track.path)) {
            ++skipped;
            continue;
        }
        const QString key = entryKey(track.path);
        if (append && keys.contains(key))
            continue;
        // Recorded at once so that a second copy later in the same batch is caught, not just
        // entries already in the file.
        keys.insert(key);
        written.append(track.path);
    }
    // existing is empty unless an append read it, so a plain save passes on no old content.
    if (!writePlaylistFile(path, written, existing))
        return false;
    if (skipped > 0)
        print(skippedPlaylistNamesText(skipped));
    // Counts the paths written by this call, not the playlist's total after an append.
    print(QStringLiteral("playlist %1: %2 track%3")
              .arg(sanitized, QString::number(written.size()), plural(written.size())));
    return true;
}

void LowEndConsole::listPlaylists(const QString& filter)
{
    const QDir dir(ensurePlaylistsDir());
    const QString lowered = filter.trimmed().toLower();
    const QFileInfoList files =
        dir.entryInfoList({QStringLiteral("*.m3u"), QStringLiteral("*.m3u8")}, QDir::Files, QDir::Name);
    // One index of the library serves every playlist of the listing.
    std::optional<LibraryPathIndex> index;
    int printed = 0;
    for (const QFileInfo& file : files) {
        const QString base = file.completeBaseName();
        if (!lowered.isEmpty() && !base.toLower().contains(lowered))
            continue;
        QStringList lines;
        qsizetype count = 0;
        if (readPlaylistFile(playlistFilePath(base), &lines) && !lines.isEmpty()) {
            if (!index)
                index.emplace(scanner.tracks());
            // The number shown is that of the tracks the index returned for the lines, not of the
            // lines in the file.
            count = index->tracksFor(lines).size();
        }
        ++printed;
        print(QStringLiteral("%1. %2 (%3)").arg(QString::number(printed), base, QString::number(count)));
    }
    if (printed == 0)
        print(QStringLiteral("no playlists found"));
}

// The first word picks the subcommand, and the remaining words together form the name, so names
// need no quotes. Only "add" splits its words differently, because an album and tracks follow the
// name.
void LowEndConsole::playlistsCommand(const QStringList& args)
{
    if (args.isEmpty()) {
        listPlaylists(QString());
        return;
    }
    const QString sub = args.first().toLower();
    const QString restText = rest(args);
    const QString name = sanitizePlaylistName(restText);

    if (matchesKeyword(sub, "list|ls|l")) {
        listPlaylists(restText);
    } else if (matchesKeyword(sub, "show|tracks|view|cat")) {
        if (name.isEmpty()) {
            print(QStringLiteral("usage: playlists show name"));
            return;
        }
        const QList<Track> tracks = loadPlaylistTracks(name);
        if (tracks.isEmpty()) {
            print(QStringLiteral("playlist empty or not found"));
            return;
        }
        for (int i = 0; i < tracks.size(); ++i) {
            const Track& track = tracks.at(i);
            print(QStringLiteral("%1. %2 - %3 [%4]")
                      .arg(i + 1)
                      .arg(track.title, track.artistText(), formatDuration(track.durationMs)));
        }
    } else if (matchesKeyword(sub, "play|p|load")) {
        // An empty name becomes an empty list, which leaves the reply and the untouched queue to
        // playTracks; "queue" below works the same way.
        playTracks(name.isEmpty() ? QList<Track>() : loadPlaylistTracks(name));
    } else if (matchesKeyword(sub, "queue|q")) {
        queueTracks(name.isEmpty() ? QList<Track>() : loadPlaylistTracks(name));
    } else if (matchesKeyword(sub, "save|write|sq")) {
        QList<Track> tracks = engineQueue();
        // With nothing queued, the loaded track alone is what gets saved.
        if (tracks.isEmpty()) {
            const Track current = engineCurrentTrack();
            if (!current.path.isEmpty())
                tracks.append(current);
        }
        if (name.isEmpty()) {
            print(QStringLiteral("usage: playlists save name"));
            return;
        }
        // Saving nothing over a playlist would wipe it; an empty one is only
        // ever created new.
        if (tracks.isEmpty() && QFileInfo::exists(playlistFilePath(name))) {
            print(QStringLiteral("queue empty; playlist %1 left as it was").arg(name));
            return;
        }
        exportPlaylistM3u(name, tracks, false);
    } else if (matchesKeyword(sub, "add|append")) {
        const QString usage = QStringLiteral("usage: playlists add name album_number [tracks]");
        if (args.size() < 3) {
            print(usage);
            return;
        }
        QString addName = sanitizePlaylistName(args.at(1));
        QStringList selection = args.mid(2);
        const QString third = args.at(2);
        // Tells a one-word name from a longer one. In "add mix 3 1-4" the third word is a number,
        // so the name is "mix" and the selection "3 1-4". In "add My Mix 3" it is "Mix", so
        // everything up to the last word is the name and "3" the selection. A longer unquoted name
        // therefore takes an album number but no track list.
        if (!matchesKeyword(third, "album|albums|a") && third.toInt() <= 0) {
            addName = sanitizePlaylistName(QStringList(args.mid(1, args.size() - 2)).join(QLatin1Char(' ')));
            selection = QStringList{args.last()};
        }
        bool ok = false;
        const QList<Track> tracks = albumSelectionTracks(selection, 0, &ok);
        if (!ok) {
            print(usage);
            return;
        }
        exportPlaylistM3u(addName, tracks, true);
    } else if (matchesKeyword(sub, "delete|del|remove|rm")) {
        const QString path = playlistFilePath(name);
        // The path is empty for a name that sanitizes to nothing; that case and a failed removal
        // share one reply.
        if (!path.isEmpty() && QFile::remove(path))
            print(QStringLiteral("deleted playlist %1").arg(name));
        else
            print(QStringLiteral("playlist not found"));
    } else {
        print(QStringLiteral("playlist commands: list, show name, play name, queue name, save name, add name "
                             "album [tracks], delete name"));
    }
}

void LowEndConsole::foldersCommand(const QStringList& args)
{
    if (args.isEmpty() || matchesKeyword(args.first(), "list|ls|l")) {
        if (settings.folders.isEmpty()) {
            print(QStringLiteral("no library folders"));
            return;
        }
        for (int i = 0; i < settings.folders.size(); ++i)
            print(QStringLiteral("%1. %2").arg(i + 1).arg(settings.folders.at(i)));
        return;
    }
    const QString sub = args.first().toLower();
    if (matchesKeyword(sub, "add|a|+")) {
        const QString path = expandHome(rest(args).trimmed());
        if (path.isEmpty()) {
            print(QStringLiteral("usage: folders add path"));
            return;
        }
        // A folder already in the list is neither added twice nor saved again, yet the reply is
        // the same. The comparison is on exact text after "~" is expanded.
        if (!settings.folders.contains(path)) {
            settings.folders.append(path);
            syncEngineSettingsAndSave();
        }
        print(QStringLiteral("added folder: %1").arg(path));
    } else if (matchesKeyword(sub, "remove|rm|delete|del|-")) {
        if (args.size() < 2) {
            print(QStringLiteral("usage: folders remove number|path"));
            return;
        }
        QString removed;
        bool found = false;
        long long number = 0;
        const QByteArray word = args.at(1).toUtf8();
        // A number within the list wins over a path: "remove 2" takes index 1. A number outside it
        // falls through and is compared as a path.
        if (parseWholeNumber(word.constData(), &number) && number > 0 && number <= settings.folders.size()) {
            removed = settings.folders.takeAt(int(number - 1));
            found = true;
        } else {
            // An entry stored as typed before "~" was expanded still matches.
            const QString path = rest(args).trimmed();
            int index = settings.folders.indexOf(path);
            if (index < 0)
                index = settings.folders.indexOf(expandHome(path));
            if (index >= 0) {
                removed = settings.folders.takeAt(index);
                found = true;
            }
        }
        if (!found) {
            print(QStringLiteral("folder not found"));
            return;
        }
        // Reached only after an entry was taken out, so a failed lookup writes no settings.
        syncEngineSettingsAndSave();
        print(QStringLiteral("removed folder: %1").arg(removed));
    } else {
        print(QStringLiteral("folder commands: list, add path, remove number|path"));
    }
}
