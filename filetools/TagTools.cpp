// Tag writing and filling through TagLib (and, for ID3v2 tags, frame by
// frame), and file names from tags.
#include "TagTools.h"

#include "AudioDigest.h"
#include "CheckedFileStream.h"
#include "EditCopy.h"
#include "FileNames.h"
#include "Id3v2Raw.h"
#include "TagReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <apetag.h>
#include <fileref.h>
#include <flacfile.h>
#include <id3v1tag.h>
#include <id3v2framefactory.h>
#include <id3v2header.h>
#include <id3v2tag.h>
#include <infotag.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpegfile.h>
#include <oggfile.h>
#include <tag.h>
#include <textidentificationframe.h>
#include <tpropertymap.h>
#include <tstring.h>
#include <unsynchronizedlyricsframe.h>
#include <wavfile.h>
#include <xiphcomment.h>


namespace {

TagLib::String toTagLibString(const QString& text)
{
    return TagLib::String(text.toUtf8().constData(), TagLib::String::UTF8);
}

QString fromTagLibString(const TagLib::String& text)
{
    return QString::fromStdString(text.to8Bit(true));
}

TagLib::FileRef openForTags(const QString& path, bool audio = true)
{
#ifdef Q_OS_WIN
    return TagLib::FileRef(reinterpret_cast<const wchar_t*>(path.utf16()), audio, TagLib::AudioProperties::Average);
#else
    const QByteArray name = QFile::encodeName(path);
    return TagLib::FileRef(name.constData(), audio, TagLib::AudioProperties::Average);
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

// One edit: the fields chosen and their new values.
struct TagEdit {
    int fields = 0;
    QString title;
    QString artist;
    QString album;
    QString albumArtist;
    int trackNumber = 0;
    int discNumber = 0;
    QString lyrics;

    bool has(TagField field) const { return fields & field; }
};

const TagField kFieldOrder[] = {TagTitle, TagArtist, TagAlbum, TagAlbumArtist, TagTrackNumber, TagDiscNumber, TagLyrics};

// "7" for 7, "7/12" when the old text was "3/12": a total stays when only
// the number is edited. Empty for a number below 1 (no number, no total).
QString numberKeepingTotal(int number, const QString& oldText)
{
    if (number < 1)
        return QString();
    QString text = QString::number(number);
    const qsizetype slash = oldText.indexOf(QLatin1Char('/'));
    if (slash >= 0 && !oldText.mid(slash + 1).trimmed().isEmpty())
        text += oldText.mid(slash);
    return text;
}

// The text a field takes; an empty one means the field goes.
QString fieldText(const TagEdit& edit, TagField field, const QString& oldText = QString())
{
    switch (field) {
    case TagTitle:
        return edit.title;
    case TagArtist:
        return edit.artist;
    case TagAlbum:
        return edit.album;
    case TagAlbumArtist:
        return edit.albumArtist;
    case TagTrackNumber:
        return numberKeepingTotal(edit.trackNumber, oldText);
    case TagDiscNumber:
        return numberKeepingTotal(edit.discNumber, oldText);
    case TagLyrics:
        return edit.lyrics;
    default:
        return QString();
    }
}

// Line ends and spaces as the editor's text box gives them back: it keeps
// no carriage return, and shows a no-break space as a blank.
QString asEditorShowsIt(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar(0x2028), QLatin1Char('\n'));
    text.replace(QChar(0x2029), QLatin1Char('\n'));
    text.replace(QChar(0x00a0), QLatin1Char(' '));
    return text.trimmed();
}

bool isLatin1(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() > 0xff)
            return false;
    return true;
}

// ---- ID3v2 ---------------------------------------------------------------

const char* id3v2FrameId(TagField field)
{
    switch (field) {
    case TagTitle:
        return "TIT2";
    case TagArtist:
        return "TPE1";
    case TagAlbum:
        return "TALB";
    case TagAlbumArtist:
        return "TPE2";
    case TagTrackNumber:
        return "TRCK";
    case TagDiscNumber:
        return "TPOS";
    default:
        return "USLT";
    }
}

// The encoding of a new frame: Latin-1 where the text allows (what most
// readers take best), else UTF-8 (v2.4) or UTF-16 (v2.3, which has no
// UTF-8). The old frame's encoding byte is not taken over: TagLib keeps
// whatever byte the file had there, valid or not.
TagLib::String::Type frameEncoding(const QString& text, int version)
{
    if (isLatin1(text))
        return TagLib::String::Latin1;
    return version >= 4 ? TagLib::String::UTF8 : TagLib::String::UTF16;
}

// The frame a field becomes, from the frame it replaces (its encoding, its
// language and description, its total); null when the field goes.
std::unique_ptr<TagLib::ID3v2::Frame> makeId3v2Frame(const TagEdit& edit, TagField field,
                                                     const TagLib::ID3v2::Frame* old, int version)
{
    QString oldText;
    if (auto* textFrame = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(old))
        if (!textFrame->fieldList().isEmpty())
            oldText = fromTagLibString(textFrame->fieldList().front());
    const QString text = fieldText(edit, field, oldText);
    if (text.isEmpty())
        return nullptr;
    const TagLib::String::Type encoding = frameEncoding(text, version);
    if (field == TagLyrics) {
        auto frame = std::make_unique<TagLib::ID3v2::UnsynchronizedLyricsFrame>(encoding);
        auto* oldLyrics = dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(old);
        frame->setLanguage(oldLyrics ? oldLyrics->language() : TagLib::ByteVector("eng"));
        if (oldLyrics)
            frame->setDescription(oldLyrics->description());
        frame->setText(toTagLibString(text));
        return frame;
    }
    auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(TagLib::ByteVector(id3v2FrameId(field)),
                                                                          encoding);
    frame->setText(toTagLibString(text));
    return frame;
}

// One frame as a tag of `version` stores it: rendered through a tag of its
// own, whose header is then left off.
QByteArray renderId3v2Frame(std::unique_ptr<TagLib::ID3v2::Frame> frame, int version)
{
    TagLib::ID3v2::Tag scratch;
    scratch.addFrame(frame.release());
    const TagLib::ByteVector data = scratch.render(version >= 4 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3);
    const QByteArray bytes(data.data(), qsizetype(data.size()));
    if (bytes.size() < 20)
        return QByteArray();
    quint32 size = 0;
    for (int i = 14; i < 18; ++i)
        size = version >= 4 ? (size << 7) | (quint8(bytes.at(i)) & 0x7f) : (size << 8) | quint8(bytes.at(i));
    return bytes.mid(10, 10 + qsizetype(size));
}

// A frame of a tag as TagLib reads it; null when it does not parse.
std::unique_ptr<TagLib::ID3v2::Frame> decodeId3v2Frame(const QByteArray& bytes, const TagLib::ID3v2::Header& header)
{
    return std::unique_ptr<TagLib::ID3v2::Frame>(TagLib::ID3v2::FrameFactory::instance()->createFrame(
        TagLib::ByteVector(bytes.constData(), uint(bytes.size())), &header));
}

// A USLT frame without a description (or described as just "lyrics"):
// TagLib lists its text under "LYRICS", a described one's under "LYRICS:"
// and the description.
bool isPlainLyricsFrame(const TagLib::ID3v2::UnsynchronizedLyricsFrame* frame)
{
    const TagLib::String description = frame->description().upper();
    return description.isEmpty() || description == "LYRICS";
}

// Which of a tag's USLT frames (in order; null for one that does not parse)
// hold the lyrics the library shows, so that an edit of the lyrics replaces
// them and no other: the frames without a description where any lyrics
// without one are shown, else every frame (described lyrics are shown when
// there are no others). The frame the edit goes into comes first: the first
// of them holding text, whose language and description the edit keeps.
QList<int> shownLyricsFrames(const std::vector<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>& frames,
                             const TagLib::PropertyMap& properties)
{
    TagLib::PropertyMap plainOnly = properties;
    for (auto it = properties.begin(); it != properties.end(); ++it)
        if (it->first.startsWith("LYRICS:"))
            plainOnly.erase(it->first);
    const bool plainShown = !tagLyrics(plainOnly).isEmpty();
    QList<int> shown;
    for (int i = 0; i < int(frames.size()); ++i)
        if (frames[i] && (!plainShown || isPlainLyricsFrame(frames[i])))
            shown << i;
    for (int k = 0; k < shown.size(); ++k) {
        if (!fromTagLibString(frames[shown.at(k)]->text()).trimmed().isEmpty()) {
            shown.move(k, 0);
            break;
        }
    }
    return shown;
}

// The lyrics edit on a tag held as the file's own frames: the frames shown
// as the lyrics go, the first of them replaced in place; lyrics the library
// did not show (described ones beside plain ones) stay as they were.
void applyLyricsToRawId3v2(Id3v2RawTag& tag, const TagEdit& edit, const TagLib::ID3v2::Header& header)
{
    QList<qsizetype> positions;
    std::vector<std::unique_ptr<TagLib::ID3v2::Frame>> decoded;
    std::vector<const TagLib::ID3v2::UnsynchronizedLyricsFrame*> frames;
    for (qsizetype i = 0; i < tag.frames.size(); ++i) {
        if (tag.frames.at(i).id != "USLT")
            continue;
        positions << i;
        decoded.push_back(decodeId3v2Frame(tag.frames.at(i).bytes, header));
        frames.push_back(dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(decoded.back().get()));
    }
    const QList<int> shown = shownLyricsFrames(frames, id3v2LyricsProperties(tag));
    const TagLib::ID3v2::Frame* old = shown.isEmpty() ? nullptr : frames[shown.first()];
    std::unique_ptr<TagLib::ID3v2::Frame> made = makeId3v2Frame(edit, TagLyrics, old, tag.version);
    const QByteArray rendered = made ? renderId3v2Frame(std::move(made), tag.version) : QByteArray();
    QSet<qsizetype> replaced;
    for (const int k : shown)
        replaced.insert(positions.at(k));
    const qsizetype first = shown.isEmpty() ? -1 : positions.at(shown.first());
    QList<Id3v2RawFrame> result;
    for (qsizetype i = 0; i < tag.frames.size(); ++i) {
        if (i == first && !rendered.isEmpty())
            result.append({"USLT", rendered});
        else if (!replaced.contains(i))
            result.append(tag.frames.at(i));
    }
    if (first < 0 && !rendered.isEmpty())
        result.append({"USLT", rendered});
    tag.frames = result;
}

// The edit on a tag held as the file's own frames: each edited field's
// frame is replaced where the first one stood (further ones of the same id
// go: two titles), or added at the end; lyrics as above; every other frame
// stays as it was.
void applyToRawId3v2(Id3v2RawTag& tag, const TagEdit& edit)
{
    const TagLib::ID3v2::Header header(TagLib::ByteVector(tag.header.constData(), uint(tag.header.size())));
    // A frame the library's tag reader cannot parse (an empty one, flags
    // that promise more than it holds) ends its reading of the tag: every
    // frame after it, the edited ones too, would not be shown. Such a frame
    // holds nothing a reader shows; it goes.
    QList<Id3v2RawFrame> readable;
    for (const Id3v2RawFrame& frame : tag.frames)
        if (decodeId3v2Frame(frame.bytes, header))
            readable.append(frame);
    tag.frames = readable;
    for (const TagField field : kFieldOrder) {
        if (!edit.has(field))
            continue;
        if (field == TagLyrics) {
            applyLyricsToRawId3v2(tag, edit, header);
            continue;
        }
        const QByteArray id(id3v2FrameId(field));
        qsizetype first = -1;
        std::unique_ptr<TagLib::ID3v2::Frame> old;
        for (qsizetype i = 0; i < tag.frames.size() && first < 0; ++i) {
            if (tag.frames.at(i).id != id)
                continue;
            first = i;
            old = decodeId3v2Frame(tag.frames.at(i).bytes, header);
        }
        std::unique_ptr<TagLib::ID3v2::Frame> made = makeId3v2Frame(edit, field, old.get(), tag.version);
        const QByteArray rendered = made ? renderId3v2Frame(std::move(made), tag.version) : QByteArray();
        QList<Id3v2RawFrame> frames;
        for (qsizetype i = 0; i < tag.frames.size(); ++i) {
            if (i == first && !rendered.isEmpty())
                frames.append({id, rendered});
            else if (tag.frames.at(i).id != id)
                frames.append(tag.frames.at(i));
        }
        if (first < 0 && !rendered.isEmpty())
            frames.append({id, rendered});
        tag.frames = frames;
    }
}

// The same on a tag TagLib holds: a tag made new, or one TagLib converts
// anyway (v2.2, which it cannot write).
void applyToTagLibId3v2(TagLib::ID3v2::Tag* tag, const TagEdit& edit, int version)
{
    for (const TagField field : kFieldOrder) {
        if (!edit.has(field))
            continue;
        const TagLib::ByteVector id(id3v2FrameId(field));
        const TagLib::ID3v2::FrameList present = tag->frameList(id);
        if (field == TagLyrics) {
            std::vector<const TagLib::ID3v2::UnsynchronizedLyricsFrame*> frames;
            for (TagLib::ID3v2::Frame* frame : present)
                frames.push_back(dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(frame));
            const QList<int> shown = shownLyricsFrames(frames, tag->properties());
            std::unique_ptr<TagLib::ID3v2::Frame> made =
                makeId3v2Frame(edit, field, shown.isEmpty() ? nullptr : present[shown.first()], version);
            for (const int k : shown)
                tag->removeFrame(present[k], true);
            if (made)
                tag->addFrame(made.release());
            continue;
        }
        std::unique_ptr<TagLib::ID3v2::Frame> made =
            makeId3v2Frame(edit, field, present.isEmpty() ? nullptr : present.front(), version);
        tag->removeFrames(id);
        if (made)
            tag->addFrame(made.release());
    }
}

// ---- other tag formats ---------------------------------------------------

// Which of a format's keys holds a field: the first the tag has of the
// spellings in use, else the first spelling.
TagLib::String presentKey(const std::vector<const char*>& keys,
                          const std::function<bool(const TagLib::String&)>& has)
{
    for (const char* key : keys)
        if (has(key))
            return key;
    return keys.front();
}

std::vector<const char*> xiphKeys(TagField field)
{
    switch (field) {
    case TagTitle:
        return {"TITLE"};
    case TagArtist:
        return {"ARTIST"};
    case TagAlbum:
        return {"ALBUM"};
    case TagAlbumArtist:
        return {"ALBUMARTIST", "ALBUM ARTIST", "ALBUM_ARTIST"};
    case TagTrackNumber:
        return {"TRACKNUMBER"};
    case TagDiscNumber:
        return {"DISCNUMBER"};
    default:
        return {"LYRICS", "UNSYNCEDLYRICS", "UNSYNCED LYRICS", "LYRIC"};
    }
}

// Vorbis comments (FLAC, Ogg): the field's key in the file's spelling takes
// the value; other spellings of the same field go.
void applyToXiph(TagLib::Ogg::XiphComment* comment, const TagEdit& edit)
{
    for (const TagField field : kFieldOrder) {
        if (!edit.has(field))
            continue;
        const std::vector<const char*> keys = xiphKeys(field);
        const TagLib::String key =
            presentKey(keys, [comment](const TagLib::String& k) { return comment->contains(k); });
        const TagLib::Ogg::FieldListMap& fields = comment->fieldListMap();
        const auto old = fields.find(key);
        const QString text =
            fieldText(edit, field, old != fields.end() && !old->second.isEmpty() ? fromTagLibString(old->second.front())
                                                                                   : QString());
        for (const char* other : keys)
            if (key != other)
                comment->removeFields(other);
        if (text.isEmpty())
            comment->removeFields(key);
        else
            comment->addField(key, toTagLibString(text), true);
    }
}

void applyToMp4(TagLib::MP4::Tag* tag, const TagEdit& edit)
{
    for (const TagField field : kFieldOrder) {
        if (!edit.has(field))
            continue;
        if (field == TagTrackNumber || field == TagDiscNumber) {
            // A number pair: the total stays.
            const TagLib::String key = field == TagTrackNumber ? "trkn" : "disk";
            const int number = field == TagTrackNumber ? edit.trackNumber : edit.discNumber;
            const int total = tag->contains(key) ? tag->item(key).toIntPair().second : 0;
            if (number < 1)
                tag->removeItem(key);
            else
                tag->setItem(key, TagLib::MP4::Item(number, total));
            continue;
        }
        const char* key = field == TagTitle         ? "\251nam"
                          : field == TagArtist      ? "\251ART"
                          : field == TagAlbum       ? "\251alb"
                          : field == TagAlbumArtist ? "aART"
                                                    : "\251lyr";
        const QString text = fieldText(edit, field);
        if (text.isEmpty())
            tag->removeItem(key);
        else
            tag->setItem(key, TagLib::StringList(toTagLibString(text)));
    }
}

std::vector<const char*> apeKeys(TagField field)
{
    switch (field) {
    case TagTitle:
        return {"TITLE"};
    case TagArtist:
        return {"ARTIST"};
    case TagAlbum:
        return {"ALBUM"};
    case TagAlbumArtist:
        return {"ALBUM ARTIST", "ALBUMARTIST"};
    case TagTrackNumber:
        return {"TRACK"};
    case TagDiscNumber:
        return {"DISC"};
    default:
        return {"LYRICS", "UNSYNCEDLYRICS", "UNSYNCED LYRICS", "LYRIC"};
    }
}

// An APE tag's items: the edited field's item keeps the key it was stored
// under.
void applyToApe(TagLib::APE::Tag* tag, const TagEdit& edit)
{
    for (const TagField field : kFieldOrder) {
        if (!edit.has(field))
            continue;
        const std::vector<const char*> keys = apeKeys(field);
        const TagLib::APE::ItemListMap& items = tag->itemListMap();
        const TagLib::String key =
            presentKey(keys, [&items](const TagLib::String& k) { return items.contains(k.upper()); });
        const auto old = items.find(key.upper());
        const bool had = old != items.end();
        const TagLib::String storedKey = had ? old->second.key() : key;
        const QString text = fieldText(edit, field, had ? fromTagLibString(old->second.toString()) : QString());
        for (const char* other : keys)
            if (key != other)
                tag->removeItem(other);
        tag->removeItem(key);
        if (!text.isEmpty())
            tag->setItem(storedKey, TagLib::APE::Item(storedKey, TagLib::StringList(toTagLibString(text))));
    }
}

bool touchesId3v1(const TagEdit& edit)
{
    return edit.fields & (TagTitle | TagArtist | TagAlbum | TagTrackNumber);
}

// An MP3's ID3v1 tag, changed in place in its 128 bytes: the edited fields
// only (its year, comment and genre stay as they were, byte for byte).
bool editId3v1InFile(const QString& path, const TagEdit& edit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.size() < 128 || !file.seek(file.size() - 128))
        return false;
    QByteArray tag = file.read(128);
    if (!tag.startsWith("TAG"))
        return false;
    auto put = [&tag](int at, const QString& text) {
        QByteArray bytes = text.toLatin1().left(30);
        bytes.append(QByteArray(30 - bytes.size(), '\0'));
        tag.replace(at, 30, bytes);
    };
    if (edit.has(TagTitle))
        put(3, edit.title);
    if (edit.has(TagArtist))
        put(33, edit.artist);
    if (edit.has(TagAlbum))
        put(63, edit.album);
    if (edit.has(TagTrackNumber)) {
        // ID3v1.1: a zero before the track byte. A v1.0 comment reaching
        // into those two bytes gives them up only for a number.
        const int number = edit.trackNumber >= 1 && edit.trackNumber <= 255 ? edit.trackNumber : 0;
        if (number > 0 || tag.at(125) == '\0') {
            tag[125] = '\0';
            tag[126] = char(number);
        }
    }
    return file.seek(file.size() - 128) && file.write(tag) == 128 && file.flush();
}

void applyToGenericTag(TagLib::Tag* tag, const TagEdit& edit)
{
    if (edit.has(TagTitle))
        tag->setTitle(toTagLibString(edit.title));
    if (edit.has(TagArtist))
        tag->setArtist(toTagLibString(edit.artist));
    if (edit.has(TagAlbum))
        tag->setAlbum(toTagLibString(edit.album));
    if (edit.has(TagTrackNumber))
        tag->setTrack(edit.trackNumber < 1 ? 0 : uint(edit.trackNumber));
}

bool touchesInfo(const TagEdit& edit)
{
    return edit.fields & (TagTitle | TagArtist | TagAlbum | TagTrackNumber);
}

// The fields an edit changed, written into a WAV's INFO chunk as well: the
// generic tag of a WAV is its ID3v2 tag alone, and readers that look at INFO
// (the library among them, where the ID3v2 tag lacks a field) would go on
// showing the old values.
void applyToInfo(TagLib::RIFF::Info::Tag* info, const TagEdit& edit)
{
    if (edit.has(TagTitle))
        info->setFieldText("INAM", toTagLibString(edit.title));
    if (edit.has(TagArtist))
        info->setFieldText("IART", toTagLibString(edit.artist));
    if (edit.has(TagAlbum))
        info->setFieldText("IPRD", toTagLibString(edit.album));
    if (edit.has(TagTrackNumber)) {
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

// The track number an INFO chunk states, under either key.
uint infoTrack(const TagLib::RIFF::Info::Tag* info)
{
    if (info->track() > 0)
        return info->track();
    return leadingNumber(fromTagLibString(info->fieldText("ITRK")));
}

// ---- files ---------------------------------------------------------------

// An MP3: ID3v2 frame by frame where the file has a v2.3 or v2.4 tag,
// ID3v1 in place, APE through TagLib. A file without an ID3v2 tag gets one
// that carries over what its APE or ID3v1 tag holds, so players that read
// ID3v2 first still find the fields the edit did not touch.
bool writeMpeg(const QString& path, TagLib::MPEG::File* file, const TagEdit& edit, bool* rawId3v2, bool* id3v1)
{
    *id3v1 = file->hasID3v1Tag() && touchesId3v1(edit);
    *rawId3v2 = file->hasID3v2Tag() && id3v2Presence(path, false) == Id3v2Presence::Editable;
    const bool ape = file->hasAPETag();
    if (*rawId3v2) {
        if (!ape)
            return true;
        applyToApe(file->APETag(), edit);
        return file->save(TagLib::MPEG::File::APE, TagLib::File::StripNone, TagLib::ID3v2::v4,
                          TagLib::File::DoNotDuplicate);
    }
    const bool had = file->hasID3v2Tag();
    TagLib::ID3v2::Tag* id3v2 = file->ID3v2Tag(true);
    if (!had) {
        if (ape)
            id3v2->setProperties(file->APETag()->properties());
        if (file->hasID3v1Tag())
            TagLib::Tag::duplicate(file->ID3v1Tag(), id3v2, false);
    }
    const TagLib::ID3v2::Version version = keptId3v2Version(had, id3v2);
    applyToTagLibId3v2(id3v2, edit, version == TagLib::ID3v2::v3 ? 3 : 4);
    int tags = TagLib::MPEG::File::ID3v2;
    if (ape) {
        applyToApe(file->APETag(), edit);
        tags |= TagLib::MPEG::File::APE;
    }
    return file->save(tags, TagLib::File::StripNone, version, TagLib::File::DoNotDuplicate);
}

// A WAV: the ID3v2 chunk frame by frame where it holds a v2.3 or v2.4 tag,
// the INFO chunk (where the file has one) through TagLib. A file without an
// ID3v2 chunk gets one that carries over what INFO holds.
bool writeWav(const QString& path, TagLib::RIFF::WAV::File* file, const TagEdit& edit, bool* rawId3v2)
{
    *rawId3v2 = file->hasID3v2Tag() && id3v2Presence(path, true) == Id3v2Presence::Editable;
    const bool info = file->hasInfoTag();
    if (*rawId3v2) {
        if (!info || !touchesInfo(edit))
            return true;
        applyToInfo(file->InfoTag(), edit);
        return file->save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripNone, TagLib::ID3v2::v4);
    }
    const bool had = file->hasID3v2Tag();
    TagLib::ID3v2::Tag* id3v2 = file->ID3v2Tag();
    if (!had && info) {
        TagLib::Tag::duplicate(file->InfoTag(), id3v2, false);
        if (id3v2->track() == 0)
            id3v2->setTrack(infoTrack(file->InfoTag()));
    }
    const TagLib::ID3v2::Version version = keptId3v2Version(had, id3v2);
    applyToTagLibId3v2(id3v2, edit, version == TagLib::ID3v2::v3 ? 3 : 4);
    TagLib::RIFF::WAV::File::TagTypes tags = TagLib::RIFF::WAV::File::ID3v2;
    if (info) {
        applyToInfo(file->InfoTag(), edit);
        tags = TagLib::RIFF::WAV::File::AllTags;
    }
    return file->save(tags, TagLib::File::StripNone, version);
}

// Writes the edited fields, and only them, into every tag the file has;
// every other field, frame and item stays as it was. Works on the file in
// place: the caller hands it a copy. Every write is checked: the tag
// library's own file stream does not report one that fails.
bool writeTagsInto(const QString& path, const TagEdit& edit, QString* why)
{
    bool rawId3v2 = false;
    bool id3v1 = false;
    bool riff = false;
    {
        const std::unique_ptr<CheckedFileStream> stream = CheckedFileStream::open(path);
        TagLib::FileRef ref = stream ? TagLib::FileRef(stream.get(), false) : openForTags(path, false);
        if (ref.isNull() || !ref.tag() || !ref.file()) {
            *why = QStringLiteral("its copy could not be read back");
            return false;
        }

        bool saved = false;
        if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
            saved = writeMpeg(path, mpeg, edit, &rawId3v2, &id3v1);
        } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(ref.file())) {
            riff = true;
            saved = writeWav(path, wav, edit, &rawId3v2);
        } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(ref.file())) {
            applyToXiph(flac->xiphComment(true), edit);
            if (flac->hasID3v1Tag())
                applyToGenericTag(flac->ID3v1Tag(), edit);
            if (flac->hasID3v2Tag())
                applyToTagLibId3v2(flac->ID3v2Tag(), edit, 4);
            saved = flac->save();
        } else if (auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(ref.tag())) {
            applyToXiph(xiph, edit);
            saved = ref.save();
        } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file())) {
            applyToMp4(mp4->tag(), edit);
            saved = mp4->save();
        }
        if (stream && stream->error() != 0) {
            *why = QString::fromLocal8Bit(std::strerror(stream->error())).toLower();
            return false;
        }
        if (!saved) {
            *why = QStringLiteral("the tag library could not save it");
            return false;
        }
    }
    // TagLib has let go of the file; what is left is written byte by byte.
    errno = 0;
    if ((id3v1 && !editId3v1InFile(path, edit))
        || (rawId3v2 && !editId3v2InFile(path, riff, [&edit](Id3v2RawTag& tag) { applyToRawId3v2(tag, edit); }))) {
        *why = errno != 0 ? QString::fromLocal8Bit(std::strerror(errno)).toLower()
                          : QStringLiteral("its tag could not be written");
        return false;
    }
    return true;
}

// The container of a file the tag library opened, for the check of its
// audio after an edit.
AudioContainer containerOf(TagLib::File* file)
{
    if (dynamic_cast<TagLib::MPEG::File*>(file))
        return AudioContainer::Mpeg;
    if (dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        return AudioContainer::Riff;
    if (dynamic_cast<TagLib::FLAC::File*>(file))
        return AudioContainer::Flac;
    if (dynamic_cast<TagLib::Ogg::File*>(file))
        return AudioContainer::Ogg;
    if (dynamic_cast<TagLib::MP4::File*>(file))
        return AudioContainer::Mp4;
    return AudioContainer::Other;
}

// The container a file's name promises: what the tag library opens it as
// first. Where that fails the library guesses from the content, and a file
// it guessed (a damaged M4A holding Ogg pages in its media data, say) is not
// edited: its tag would be written into what the file is.
AudioContainer containerNamed(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("mp3"))
        return AudioContainer::Mpeg;
    if (suffix == QLatin1String("wav"))
        return AudioContainer::Riff;
    if (suffix == QLatin1String("flac"))
        return AudioContainer::Flac;
    if (suffix == QLatin1String("ogg") || suffix == QLatin1String("oga") || suffix == QLatin1String("opus"))
        return AudioContainer::Ogg;
    if (suffix == QLatin1String("m4a") || suffix == QLatin1String("mp4"))
        return AudioContainer::Mp4;
    return AudioContainer::Other;
}

// Where the library's reading of the edited copy differs from the edit: a
// field that does not read back as written (empty when every one does). A
// tag written where the library's reader stops short of it, or into a tag
// the reader passes over, would be an edit reported saved that the library
// never shows.
QString editReadsBack(const TagEdit& edit, const QString& copy)
{
    const Track shown = readTrackTags(copy, 0);
    auto differs = [](const QString& value, const QString& wanted) { return value != wanted.simplified(); };
    if (edit.has(TagTitle)
        && differs(shown.title, edit.title.simplified().isEmpty() ? QFileInfo(copy).completeBaseName() : edit.title))
        return QStringLiteral("the title");
    if (edit.has(TagArtist) && !edit.artist.simplified().isEmpty()
        && shown.artists != splitArtists(edit.artist.simplified()))
        return QStringLiteral("the artist");
    if (edit.has(TagAlbum) && !edit.album.simplified().isEmpty() && differs(shown.album, edit.album))
        return QStringLiteral("the album");
    if (edit.has(TagAlbumArtist) && !edit.albumArtist.simplified().isEmpty()
        && differs(shown.albumArtist, edit.albumArtist))
        return QStringLiteral("the album artist");
    if (edit.has(TagTrackNumber) && edit.trackNumber >= 1 && shown.trackNo != edit.trackNumber)
        return QStringLiteral("the track number");
    if (edit.has(TagDiscNumber) && edit.discNumber >= 1 && shown.discNo != edit.discNumber)
        return QStringLiteral("the disc number");
    if (edit.has(TagLyrics) && !edit.lyrics.trimmed().isEmpty()
        && asEditorShowsIt(shown.unsyncedLyrics) != asEditorShowsIt(edit.lyrics))
        return QStringLiteral("the lyrics");
    return QString();
}

// Writes the edited fields into a copy of the file, which takes the file's
// place only when every write went through, the audio is as it was and the
// edit reads back through the library's reader; the file keeps its owner,
// mode, attributes and links. `why` says why not.
bool writeTagEdit(const QString& path, TagEdit edit, QString* why)
{
    // A link is followed: the file it names is what changes, and its copy
    // is made beside it.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString target = canonical.isEmpty() ? path : canonical;
    QString reason;
    auto refuse = [why](const QString& text) {
        if (why)
            *why = text;
        return false;
    };
    // A pipe or a device would hold the tag library for ever.
    if (!QFileInfo(target).isFile())
        return refuse(QFileInfo::exists(target) ? QStringLiteral("it is not a regular file")
                                                : QStringLiteral("the file is gone"));
    AudioContainer container = AudioContainer::Other;
    {
        TagLib::FileRef ref = openForTags(target, false);
        if (ref.isNull() || !ref.tag() || !ref.file())
            return refuse(QStringLiteral("its format is not one the editor knows, or it is damaged"));
        container = containerOf(ref.file());
    }
    if (container == AudioContainer::Other)
        return refuse(QStringLiteral("its format is not one whose audio the editor can check"));
    if (container != containerNamed(target))
        return refuse(QStringLiteral("its content is not what its name says it is"));
    if (container == AudioContainer::Mp4 && hasKeyedMp4Metadata(target))
        return refuse(QStringLiteral("its mp4 tags are keyed (mdta) tags, which the editor cannot keep"));
    // Lyrics the editor only shows differently (its text box turns CRLF
    // line ends into LF) are no edit: written back, they would go through
    // the format's own rules for no change at all. They are judged from what
    // the library shows, which is what the editor started from.
    if (edit.has(TagLyrics) && asEditorShowsIt(readTrackTags(target, 0).unsyncedLyrics) == asEditorShowsIt(edit.lyrics))
        edit.fields &= ~TagLyrics;
    if ((edit.fields & AllTagFields) == 0)
        return true;
    if (!mayWriteFile(target, &reason))
        return refuse(reason);
    // Copies that killed edits left here go first: each is as large as the
    // file it was made of.
    removeStaleEditCopies(QFileInfo(target).absolutePath());
    const QByteArray audio = audioDigest(target, container);
    if (audio.isEmpty())
        return refuse(QStringLiteral("it does not hold together (a part of it claims more than the file holds)"));
    EditCopy copy(target);
    if (!copy.make(&reason) || !writeTagsInto(copy.path(), edit, &reason))
        return refuse(reason);
    if (audioDigest(copy.path(), container) != audio)
        return refuse(QStringLiteral("the edit would have changed its audio"));
    const QString unread = editReadsBack(edit, copy.path());
    if (!unread.isEmpty())
        return refuse(QStringLiteral("%1 did not read back as written").arg(unread));
    return copy.replaceTarget(&reason) || refuse(reason);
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
               const QString& albumArtist, int trackNumber, int discNumber, const QString& lyrics, int fields,
               QString* error)
{
    if ((fields & AllTagFields) == 0)
        return true;
    TagEdit edit;
    edit.fields = fields & AllTagFields;
    edit.title = title;
    edit.artist = artist;
    edit.album = album;
    edit.albumArtist = albumArtist;
    edit.trackNumber = trackNumber;
    edit.discNumber = discNumber;
    edit.lyrics = lyrics;
    return writeTagEdit(path, edit, error);
}

bool fillMissingTagFields(const Track& track, QString* error)
{
    TagEdit edit;
    {
        TagLib::FileRef ref = openForTags(track.path, false);
        if (ref.isNull() || !ref.tag()) {
            if (error)
                *error = QStringLiteral("its format is not one the editor knows, or it is damaged");
            return false;
        }
        const TagLib::Tag* tag = ref.tag();
        // What the file holds in any of its tags: an MP3's generic tag sees
        // ID3v2, APE and ID3v1; a WAV's sees ID3v2 only, so INFO is asked too.
        QString title = fromTagLibString(tag->title());
        QString artist = fromTagLibString(tag->artist());
        QString album = fromTagLibString(tag->album());
        uint number = tag->track();
        if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(ref.file()); wav && wav->hasInfoTag()) {
            const TagLib::RIFF::Info::Tag* info = wav->InfoTag();
            if (title.isEmpty())
                title = fromTagLibString(info->title());
            if (artist.isEmpty())
                artist = fromTagLibString(info->artist());
            if (album.isEmpty())
                album = fromTagLibString(info->album());
            if (number == 0)
                number = infoTrack(info);
        }
        // The library shows a file without tags under made-up values: its
        // base name as title and album, "unknown artist" as artist. Those
        // describe the missing tags; written into them they would pass for
        // real ones.
        const QString baseName = QFileInfo(track.path).completeBaseName();
        if (title.isEmpty()) {
            const QString filled = track.title.trimmed().isEmpty() || track.title == baseName
                                       ? titleFromFileName(track.path)
                                       : track.title;
            if (!filled.isEmpty()) {
                edit.fields |= TagTitle;
                edit.title = filled;
            }
        }
        const QString artistText = track.artistText();
        if (artist.isEmpty() && !artistText.trimmed().isEmpty() && artistText != QLatin1String("unknown artist")) {
            edit.fields |= TagArtist;
            edit.artist = artistText;
        }
        if (album.isEmpty() && !track.album.trimmed().isEmpty() && track.album != baseName) {
            edit.fields |= TagAlbum;
            edit.album = track.album;
        }
        if (number == 0 && track.trackNo > 0) {
            edit.fields |= TagTrackNumber;
            edit.trackNumber = track.trackNo;
        }
    }
    return edit.fields != 0 && writeTagEdit(track.path, edit, error);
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
    static const QRegularExpression control(QStringLiteral("[\\p{Cc}\\p{Cf}]+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression leadingDots(QStringLiteral("^[. ]+"));
    QString name = text.simplified();
    name.replace(unsafe, QStringLiteral("_"));
    // Line ends and tabs became blanks above; a bell or an escape would
    // stay in the name, invisible or worse in a terminal, and so would a
    // format character: a zero-width space, or a right-to-left override
    // that shows the name's end reversed ("x\u202egnp.exe" reads "xexe.png").
    name.remove(control);
    name.replace(blanks, QStringLiteral(" "));
    name = name.trimmed();
    // A name starting with a dot is hidden, and the scanner skips it.
    name.remove(leadingDots);
    return name.isEmpty() ? QStringLiteral("untitled") : name;
}

QString fileNameFromTags(const Track& track)
{
    const QString prefix =
        track.trackNo != 0 ? QStringLiteral("%1 - ").arg(track.trackNo, 2, 10, QLatin1Char('0')) : QString();
    const QString title = track.title.trimmed().isEmpty() ? titleFromFileName(track.path) : track.title;
    const QFileInfo info(track.path);
    return fitFileName(sanitizeFileName(prefix + title), info.suffix(), fileNameLimit(info.absolutePath()));
}

RenameOutcome renameFileFromTags(const Track& track, QString* newPath, QString* error)
{
    const QFileInfo info(track.path);
    const QString name = fileNameFromTags(track);
    if (name.isEmpty()) {
        if (error)
            *error = QStringLiteral("its suffix alone is too long for a file name");
        return RenameOutcome::Failed;
    }
    const QString target = info.dir().filePath(name);
    if (newPath)
        *newPath = target;
    if (QDir::cleanPath(target) == QDir::cleanPath(track.path))
        return RenameOutcome::AlreadyNamed;
    if (QFileInfo::exists(target)) {
        if (error)
            *error = QStringLiteral("\"%1\" already exists").arg(name);
        return RenameOutcome::TargetExists;
    }
    QFile file(track.path);
    if (file.rename(target))
        return RenameOutcome::Renamed;
    if (error) {
        *error = file.errorString().toLower();
        if (error->endsWith(QLatin1Char('.')))
            error->chop(1);
    }
    return RenameOutcome::Failed;
}

RenameReport renameTrackFiles(const QList<Track>& tracks)
{
    RenameReport report;
    for (const Track& track : tracks) {
        QString error;
        const RenameOutcome outcome = renameFileFromTags(track, nullptr, &error);
        if (outcome == RenameOutcome::Renamed)
            ++report.renamed;
        else if (outcome != RenameOutcome::AlreadyNamed)
            report.failures << QStringLiteral("%1: %2").arg(QFileInfo(track.path).fileName(), error);
    }
    return report;
}

QString RenameReport::text() const
{
    QString text = renamed == 1 ? QStringLiteral("renamed 1 file") : QStringLiteral("renamed %1 files").arg(renamed);
    if (!failures.isEmpty())
        text += (failures.size() == 1 ? QStringLiteral("\n\ncould not rename 1 file:\n")
                                      : QStringLiteral("\n\ncould not rename %1 files:\n").arg(failures.size()))
                + failures.join(QLatin1Char('\n'));
    return text;
}
