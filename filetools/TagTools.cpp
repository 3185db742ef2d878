// Tag writing and filling through TagLib, and file names from tags.
#include "TagTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <fileref.h>
#include <tag.h>
#include <tpropertymap.h>
#include <tstring.h>

namespace {

TagLib::String toTagLibString(const QString& text)
{
    return TagLib::String(text.toUtf8().constData(), TagLib::String::UTF8);
}

TagLib::FileRef openForTags(const QString& path)
{
#ifdef Q_OS_WIN
    return TagLib::FileRef(reinterpret_cast<const wchar_t*>(path.utf16()), true, TagLib::AudioProperties::Average);
#else
    const QByteArray name = QFile::encodeName(path);
    return TagLib::FileRef(name.constData(), true, TagLib::AudioProperties::Average);
#endif
}

} // namespace

QList<Track> localFileTracks(const QList<Track>& candidates)
{
    QList<Track> local;
    QSet<QString> taken;
    for (const Track& track : candidates) {
        if (track.remoteSite || track.cdTrack || track.path.isEmpty())
            continue;
        const QFileInfo info(track.path);
        if (!info.isFile())
            continue;
        QString key = info.canonicalFilePath();
        if (key.isEmpty())
            key = track.path;
        if (taken.contains(key))
            continue;
        taken.insert(key);
        local << track;
    }
    return local;
}

bool writeTags(const QString& path, const QString& title, const QString& artist, const QString& album,
               const QString& albumArtist, int trackNumber, int discNumber, const QString& lyrics, int fields)
{
    if ((fields & AllTagFields) == 0)
        return true;
    TagLib::FileRef ref = openForTags(path);
    if (ref.isNull() || !ref.tag() || !ref.file())
        return false;
    TagLib::Tag* tag = ref.tag();
    if (fields & TagTitle)
        tag->setTitle(toTagLibString(title));
    if (fields & TagArtist)
        tag->setArtist(toTagLibString(artist));
    if (fields & TagAlbum)
        tag->setAlbum(toTagLibString(album));
    if (fields & TagTrackNumber)
        tag->setTrack(trackNumber < 1 ? 0 : uint(trackNumber));
    if (fields & (TagAlbumArtist | TagDiscNumber | TagLyrics)) {
        // The map already holds the fields set above; it is written back
        // whole, and what the format cannot store is dropped by TagLib.
        TagLib::PropertyMap map = ref.file()->properties();
        if (fields & TagAlbumArtist)
            map.replace("ALBUMARTIST", TagLib::StringList(toTagLibString(albumArtist)));
        if (fields & TagDiscNumber)
            map.replace("DISCNUMBER", TagLib::StringList(discNumber < 1 ? TagLib::String()
                                                                         : toTagLibString(QString::number(discNumber))));
        if (fields & TagLyrics)
            map.replace("LYRICS", TagLib::StringList(toTagLibString(lyrics)));
        ref.file()->setProperties(map);
    }
    return ref.save();
}

bool fillMissingTagFields(const Track& track)
{
    TagLib::FileRef ref = openForTags(track.path);
    if (ref.isNull() || !ref.tag())
        return false;
    TagLib::Tag* tag = ref.tag();
    bool changed = false;
    // The library shows a file without tags under made-up values: its base
    // name as title and album, "unknown artist" as artist. Those describe
    // the missing tags; written into them they would pass for real ones.
    const QString baseName = QFileInfo(track.path).completeBaseName();
    if (tag->title().isEmpty()) {
        const QString title = track.title.trimmed().isEmpty() || track.title == baseName
                                  ? titleFromFileName(track.path)
                                  : track.title;
        if (!title.isEmpty()) {
            tag->setTitle(toTagLibString(title));
            changed = true;
        }
    }
    const QString artist = track.artistText();
    if (tag->artist().isEmpty() && !artist.trimmed().isEmpty() && artist != QLatin1String("unknown artist")) {
        tag->setArtist(toTagLibString(artist));
        changed = true;
    }
    if (tag->album().isEmpty() && !track.album.trimmed().isEmpty() && track.album != baseName) {
        tag->setAlbum(toTagLibString(track.album));
        changed = true;
    }
    if (tag->track() == 0 && track.trackNo > 0) {
        tag->setTrack(uint(track.trackNo));
        changed = true;
    }
    return changed && ref.save();
}

QString titleFromFileName(const QString& path)
{
    static const QRegularExpression leadingNumber(QStringLiteral("^\\s*\\d+\\s*[-._ ]*"));
    QString base = QFileInfo(path).completeBaseName();
    base.remove(leadingNumber);
    return base.simplified();
}

QString sanitizeFileName(const QString& text)
{
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|]+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString name = text.simplified();
    name.replace(unsafe, QStringLiteral("_"));
    name.replace(blanks, QStringLiteral(" "));
    name = name.trimmed();
    return name.isEmpty() ? QStringLiteral("untitled") : name;
}

QString fileNameFromTags(const Track& track)
{
    const QString prefix =
        track.trackNo != 0 ? QStringLiteral("%1 - ").arg(track.trackNo, 2, 10, QLatin1Char('0')) : QString();
    const QString title = track.title.trimmed().isEmpty() ? titleFromFileName(track.path) : track.title;
    const QString suffix = QFileInfo(track.path).suffix();
    QString name = sanitizeFileName(prefix + title);
    if (!suffix.isEmpty())
        name += QLatin1Char('.') + suffix;
    return name;
}

RenameOutcome renameFileFromTags(const Track& track, QString* newPath)
{
    const QFileInfo info(track.path);
    const QString target = info.dir().filePath(fileNameFromTags(track));
    if (newPath)
        *newPath = target;
    if (QDir::cleanPath(target) == QDir::cleanPath(track.path))
        return RenameOutcome::AlreadyNamed;
    if (QFileInfo::exists(target))
        return RenameOutcome::TargetExists;
    return QFile::rename(track.path, target) ? RenameOutcome::Renamed : RenameOutcome::Failed;
}
