#include "TagReader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSet>

#include <atomic>

#include <audioproperties.h>
#include <fileref.h>
#include <tag.h>

namespace {

std::atomic<quint64> g_tagReads{0};

const QSet<QString>& supportedSuffixes()
{
    static const QSet<QString> suffixes{
        QStringLiteral("wav"), QStringLiteral("mp3"), QStringLiteral("flac"), QStringLiteral("ogg"),
        QStringLiteral("oga"), QStringLiteral("opus"), QStringLiteral("m4a"), QStringLiteral("mp4"),
        QStringLiteral("aac"), QStringLiteral("alac")};
    return suffixes;
}

TagLib::String toTagKey(const QString& key)
{
    return TagLib::String(key.toUpper().toUtf8().constData(), TagLib::String::UTF8);
}

TagLib::FileRef openFileRef(const QString& path)
{
#ifdef Q_OS_WIN
    return TagLib::FileRef(reinterpret_cast<const wchar_t*>(path.utf16()), true,
                           TagLib::AudioProperties::Average);
#else
    const QByteArray name = QFile::encodeName(path);
    return TagLib::FileRef(name.constData(), true, TagLib::AudioProperties::Average);
#endif
}

} // namespace

bool isSupportedAudioFile(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot < slash)
        return false;
    return supportedSuffixes().contains(path.mid(dot + 1).toLower());
}

quint64 tagReadCount()
{
    return g_tagReads.load();
}

QStringList splitArtists(const QString& text)
{
    QString unified = text;
    unified.replace(QLatin1Char(';'), QLatin1Char(','));
    unified.replace(QLatin1String(" & "), QLatin1String(","));
    QStringList names;
    const QStringList parts = unified.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QString name = part.simplified();
        if (!name.isEmpty())
            names.append(name);
    }
    if (names.isEmpty() && !text.isEmpty())
        names.append(text);
    return names;
}

uint leadingNumber(const QString& text)
{
    const QString trimmed = text.trimmed();
    int end = 0;
    while (end < trimmed.size() && trimmed.at(end).isDigit())
        ++end;
    if (end == 0)
        return 0;
    bool ok = false;
    const uint value = QStringView(trimmed).left(end).toUInt(&ok);
    return ok ? value : 0;
}

QString tagString(const TagLib::String& value)
{
    const std::string utf8 = value.to8Bit(true);
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).simplified();
}

QString firstTagValue(const TagLib::PropertyMap& map, const QStringList& keys)
{
    for (const QString& key : keys) {
        const auto it = map.find(toTagKey(key));
        if (it != map.end() && !it->second.isEmpty())
            return tagString(it->second.front());
    }
    return QString();
}

QString tagLyrics(const TagLib::PropertyMap& map)
{
    static const char* const keys[] = {"UNSYNCEDLYRICS", "UNSYNCED LYRICS", "LYRICS", "LYRIC"};
    QStringList parts;
    for (const char* key : keys) {
        const auto it = map.find(TagLib::String(key));
        if (it == map.end())
            continue;
        for (const TagLib::String& value : it->second) {
            const std::string utf8 = value.to8Bit(true);
            const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).trimmed();
            if (!text.isEmpty())
                parts.append(text);
        }
    }
    return parts.join(QLatin1Char('\n')).trimmed();
}

Track readTrackTags(const QString& path, int id)
{
    return readTrackTags(path, QFileInfo(path), id);
}

Track readTrackTags(const QString& path, const QFileInfo& info, int id)
{
    Track track;
    track.id = id;
    track.path = path;
    bool titleFound = false;
    bool albumFound = false;
    bool artistFound = false;
    TagLib::PropertyMap properties;

    ++g_tagReads;
    const TagLib::FileRef ref = openFileRef(path);
    if (!ref.isNull()) {
        if (const TagLib::Tag* tag = ref.tag()) {
            const QString title = tagString(tag->title());
            const QString album = tagString(tag->album());
            const QString artist = tagString(tag->artist());
            if (!title.isEmpty()) {
                track.title = title;
                titleFound = true;
            }
            if (!album.isEmpty()) {
                track.album = album;
                albumFound = true;
            }
            if (!artist.isEmpty()) {
                track.artists = splitArtists(artist);
                track.albumArtist = artist;
                artistFound = true;
            }
            track.trackNo = int(tag->track());
        }

        if (const TagLib::File* file = ref.file()) {
            properties = file->properties();
            for (auto it = properties.begin(); it != properties.end(); ++it) {
                QStringList values;
                for (const TagLib::String& value : it->second) {
                    const QString text = tagString(value);
                    if (!text.isEmpty())
                        values.append(text);
                }
                if (!values.isEmpty()) {
                    track.metadata.append(QStringLiteral("tag.%1: %2")
                                              .arg(tagString(it->first).toLower(),
                                                   values.join(QStringLiteral(", "))));
                }
            }

            const QString albumArtistText = firstTagValue(
                properties, {QStringLiteral("ALBUMARTIST"), QStringLiteral("ALBUM ARTIST"),
                             QStringLiteral("ENSEMBLE")});
            const QString artistText = firstTagValue(
                properties, {QStringLiteral("ARTIST"), QStringLiteral("ARTISTS"),
                             QStringLiteral("COMPOSER")});
            const QString discText =
                firstTagValue(properties, {QStringLiteral("DISCNUMBER"), QStringLiteral("DISC")});
            const QString trackText =
                firstTagValue(properties, {QStringLiteral("TRACKNUMBER"), QStringLiteral("TRACK")});
            track.unsyncedLyrics = tagLyrics(properties);

            if (!albumArtistText.isEmpty()) {
                track.albumArtist = albumArtistText;
                if (track.artists.isEmpty()) {
                    track.artists = splitArtists(albumArtistText);
                    artistFound = !track.artists.isEmpty();
                }
            }
            if (!artistText.isEmpty()) {
                track.artists = splitArtists(artistText);
                artistFound = true;
            }
            if (track.discNo == 0)
                track.discNo = int(leadingNumber(discText));
            if (track.trackNo == 0)
                track.trackNo = int(leadingNumber(trackText));
        }

        if (const TagLib::AudioProperties* audio = ref.audioProperties()) {
            track.durationMs = audio->lengthInMilliseconds();
            track.metadata.append(QStringLiteral("audio.length: %1").arg(formatDuration(track.durationMs)));
            track.metadata.append(QStringLiteral("audio.bitrate: %1 kbps").arg(audio->bitrate()));
            track.metadata.append(QStringLiteral("audio.sample rate: %1 hz").arg(audio->sampleRate()));
            track.metadata.append(QStringLiteral("audio.channels: %1").arg(audio->channels()));
        }
    }

    const QString modified = info.lastModified().toString(Qt::ISODate);
    track.metadata.append(QStringLiteral("file.name: %1").arg(info.fileName()));
    track.metadata.append(QStringLiteral("file.path: %1").arg(QDir::toNativeSeparators(path)));
    track.metadata.append(QStringLiteral("file.extension: %1").arg(info.suffix().toLower()));
    track.metadata.append(QStringLiteral("file.size: %1 bytes").arg(info.size()));
    track.metadata.append(QStringLiteral("file.modified: %1").arg(modified));

    track.releaseDate = firstTagValue(properties, {QStringLiteral("DATE"), QStringLiteral("YEAR"),
                                                   QStringLiteral("ORIGINALDATE"),
                                                   QStringLiteral("RELEASEDATE")});
    if (track.releaseDate.isEmpty())
        track.releaseDate = modified;

    track.title = track.title.simplified();
    track.album = track.album.simplified();
    track.albumArtist = track.albumArtist.simplified();

    const auto singleRule = [&] {
        return !albumFound || track.album.isEmpty()
            || track.album.compare(track.title, Qt::CaseInsensitive) == 0;
    };
    track.metadataComplete = (titleFound && !track.title.isEmpty())
        && (artistFound && !track.artists.isEmpty()) && (track.trackNo != 0 || singleRule());

    if (track.title.isEmpty())
        track.title = info.completeBaseName();
    if (track.artists.isEmpty())
        track.artists = QStringList{QStringLiteral("unknown artist")};
    if (track.trackNo == 0 && singleRule())
        track.trackNo = 1;
    if (track.album.isEmpty())
        track.album = track.title;
    if (track.albumArtist.isEmpty())
        track.albumArtist = track.artistText();
    return track;
}
