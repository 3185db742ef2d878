// Tag writing and filling through TagLib, and file names from tags.
#include "TagTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <optional>

#include <fileref.h>
#include <id3v2header.h>
#include <id3v2tag.h>
#include <infotag.h>
#include <mpegfile.h>
#include <tag.h>
#include <tpropertymap.h>
#include <tstring.h>
#include <wavfile.h>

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

// The ID3v2 version a save keeps: the file's own where it has a tag (a v2.2
// tag, which TagLib cannot write, becomes v2.3, its nearest), else v2.4.
TagLib::ID3v2::Version keptId3v2Version(bool hasTag, TagLib::ID3v2::Tag* tag)
{
    if (hasTag && tag && tag->header() && tag->header()->majorVersion() < 4)
        return TagLib::ID3v2::v3;
    return TagLib::ID3v2::v4;
}

// The fields an edit changed, to be written into a WAV's INFO chunk as well:
// the generic tag of a WAV is its ID3v2 tag alone, and readers that look at
// INFO (the library among them, where the ID3v2 tag lacks a field) would go
// on showing the old values.
struct InfoEdit {
    int fields = 0;
    QString title;
    QString artist;
    QString album;
    int trackNumber = 0;
    // The tag filler's rule: a field INFO already holds is left as it is.
    bool onlyEmpty = false;
};

void applyToInfo(TagLib::RIFF::Info::Tag* info, const InfoEdit& edit)
{
    auto set = [&](const char* key, const QString& text) {
        if (!edit.onlyEmpty || info->fieldText(key).isEmpty())
            info->setFieldText(key, toTagLibString(text));
    };
    if (edit.fields & TagTitle)
        set("INAM", edit.title);
    if (edit.fields & TagArtist)
        set("IART", edit.artist);
    if (edit.fields & TagAlbum)
        set("IPRD", edit.album);
    if ((edit.fields & TagTrackNumber)
        && !(edit.onlyEmpty && (!info->fieldText("ITRK").isEmpty() || !info->fieldText("IPRT").isEmpty()))) {
        // Two keys are in use for the track number; the file's own is kept,
        // and "ITRK" (what rips write) serves a chunk that has neither.
        const TagLib::String number =
            edit.trackNumber < 1 ? TagLib::String() : TagLib::String::number(edit.trackNumber);
        const TagLib::RIFF::Info::FieldListMap present = info->fieldListMap();
        const bool hasItrk = present.contains("ITRK");
        const bool hasIprt = present.contains("IPRT");
        if (hasItrk || !hasIprt)
            info->setFieldText("ITRK", number);
        if (hasIprt)
            info->setFieldText("IPRT", number);
    }
}

// Saves the file in the tag format it came in. TagLib's plain save turns an
// MP3's ID3v2.3 tag into v2.4 and adds an ID3v1 tag it did not have; many
// players and car stereos read v2.3 only. So: ID3v2 in the file's own
// version, ID3v1 and APE only where the file had them, and a WAV's INFO
// chunk (with the edited fields) only where it had one.
bool saveInOwnFormat(TagLib::FileRef& ref, const InfoEdit& edit,
                     const TagLib::RIFF::Info::FieldListMap* infoBefore)
{
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
        int tags = TagLib::MPEG::File::ID3v2;
        if (mpeg->hasID3v1Tag())
            tags |= TagLib::MPEG::File::ID3v1;
        if (mpeg->hasAPETag())
            tags |= TagLib::MPEG::File::APE;
        return mpeg->save(tags, TagLib::File::StripNone, keptId3v2Version(mpeg->hasID3v2Tag(), mpeg->ID3v2Tag()),
                          TagLib::File::DoNotDuplicate);
    }
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(ref.file())) {
        TagLib::RIFF::WAV::File::TagTypes tags = TagLib::RIFF::WAV::File::ID3v2;
        if (wav->hasInfoTag()) {
            TagLib::RIFF::Info::Tag* info = wav->InfoTag();
            // Setting the property map also writes the ID3v2 tag's year,
            // genre and track key into INFO; only the edited fields go there.
            if (infoBefore) {
                for (const auto& field : info->fieldListMap())
                    if (!infoBefore->contains(field.first))
                        info->removeField(field.first);
                for (const auto& field : *infoBefore)
                    info->setFieldText(field.first, field.second);
            }
            applyToInfo(info, edit);
            tags = TagLib::RIFF::WAV::File::AllTags;
        }
        return wav->save(tags, TagLib::File::StripNone, keptId3v2Version(wav->hasID3v2Tag(), wav->ID3v2Tag()));
    }
    return ref.save();
}

// A WAV's INFO fields before an edit, so the property map cannot change
// fields the edit did not touch; null for other files.
std::optional<TagLib::RIFF::Info::FieldListMap> infoFieldsOf(TagLib::FileRef& ref)
{
    auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(ref.file());
    if (!wav || !wav->hasInfoTag())
        return std::nullopt;
    return wav->InfoTag()->fieldListMap();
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
    const auto infoBefore = infoFieldsOf(ref);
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
    const InfoEdit edit{fields, title, artist, album, trackNumber};
    return saveInOwnFormat(ref, edit, infoBefore ? &*infoBefore : nullptr);
}

bool fillMissingTagFields(const Track& track)
{
    TagLib::FileRef ref = openForTags(track.path);
    if (ref.isNull() || !ref.tag())
        return false;
    TagLib::Tag* tag = ref.tag();
    bool changed = false;
    InfoEdit edit;
    edit.onlyEmpty = true;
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
            edit.fields |= TagTitle;
            edit.title = title;
            changed = true;
        }
    }
    const QString artist = track.artistText();
    if (tag->artist().isEmpty() && !artist.trimmed().isEmpty() && artist != QLatin1String("unknown artist")) {
        tag->setArtist(toTagLibString(artist));
        edit.fields |= TagArtist;
        edit.artist = artist;
        changed = true;
    }
    if (tag->album().isEmpty() && !track.album.trimmed().isEmpty() && track.album != baseName) {
        tag->setAlbum(toTagLibString(track.album));
        edit.fields |= TagAlbum;
        edit.album = track.album;
        changed = true;
    }
    if (tag->track() == 0 && track.trackNo > 0) {
        tag->setTrack(uint(track.trackNo));
        edit.fields |= TagTrackNumber;
        edit.trackNumber = track.trackNo;
        changed = true;
    }
    return changed && saveInOwnFormat(ref, edit, nullptr);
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
