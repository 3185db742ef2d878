#include "TagReader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringBuilder>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <type_traits>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <audioproperties.h>
#include <fileref.h>
#include <infotag.h>
#include <tag.h>
#include <tbytevectorstream.h>
#include <wavfile.h>

#include <memory>

namespace {

std::atomic<quint64> g_tagReads{0};

const char* const kSupportedSuffixes[] = {"wav", "mp3", "flac", "ogg", "oga", "opus", "m4a", "mp4", "aac", "alac"};

template <typename Text>
bool isSupportedSuffix(const Text& lowered)
{
    for (const char* known : kSupportedSuffixes) {
        if (lowered == QLatin1String(known))
            return true;
    }
    return false;
}

TagLib::String toTagKey(const QString& key)
{
    return TagLib::String(key.toUpper().toUtf8().constData(), TagLib::String::UTF8);
}

#ifdef Q_OS_UNIX
// A whole small file in memory, under its own name, so that the format is
// still chosen by the name's suffix as for a file opened by name.
class WholeFileStream : public TagLib::ByteVectorStream
{
public:
    WholeFileStream(const TagLib::ByteVector& data, QByteArray name)
        : TagLib::ByteVectorStream(data), m_name(std::move(name))
    {
    }
    TagLib::FileName name() const override { return m_name.constData(); }
    bool readOnly() const override { return true; }

private:
    QByteArray m_name;
};

// Files up to this size are read whole in one go. TagLib reads a file in
// many small seeks and reads, each a system call or two, which for a small
// file costs far more than reading it once; for a large one, most of which
// is audio TagLib never looks at, it would not.
const off_t kWholeFileLimit = 256 * 1024;

std::unique_ptr<TagLib::IOStream> readWholeSmallFile(const QByteArray& name)
{
    // Not blocking, so that a pipe or a device never holds the scan here;
    // anything but a small regular file goes the usual way.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<TagLib::IOStream> stream;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kWholeFileLimit) {
        TagLib::ByteVector data(uint(status.st_size), '\0');
        off_t done = 0;
        bool failed = false;
        while (done < status.st_size) {
            const ssize_t got = ::pread(fd, data.data() + done, size_t(status.st_size - done), done);
            if (got > 0) {
                done += got;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            // A read error leaves the file to the usual way; a file that
            // shrank meanwhile is what there is of it.
            failed = got < 0;
            break;
        }
        if (!failed) {
            data.resize(uint(done));
            stream = std::make_unique<WholeFileStream>(data, name);
        }
    }
    ::close(fd);
    return stream;
}
#endif

// A FileRef and, for a small file, the memory it reads from (the FileRef is
// declared last, so it goes first).
struct OpenedFile
{
    std::unique_ptr<TagLib::IOStream> memory;
    TagLib::FileRef ref;
};

void openFile(const QString& path, OpenedFile& opened)
{
#ifdef Q_OS_WIN
    opened.ref = TagLib::FileRef(reinterpret_cast<const wchar_t*>(path.utf16()), true,
                                 TagLib::AudioProperties::Average);
#else
    const QByteArray name = QFile::encodeName(path);
    opened.memory = readWholeSmallFile(name);
    if (opened.memory)
        opened.ref = TagLib::FileRef(opened.memory.get(), true, TagLib::AudioProperties::Average);
    else
        opened.ref = TagLib::FileRef(name.constData(), true, TagLib::AudioProperties::Average);
#endif
}

// firstTagValue over keys made once, for the per-file path.
QString firstValueOf(const TagLib::PropertyMap& map, std::initializer_list<const TagLib::String*> keys)
{
    for (const TagLib::String* key : keys) {
        const auto it = map.find(*key);
        if (it != map.end() && !it->second.isEmpty())
            return tagString(it->second.front());
    }
    return QString();
}

// Every value of the first listed key that has a non-empty one, simplified,
// empty ones dropped.
QStringList allValuesOf(const TagLib::PropertyMap& map, std::initializer_list<const TagLib::String*> keys)
{
    QStringList values;
    for (const TagLib::String* key : keys) {
        const auto it = map.find(*key);
        if (it == map.end())
            continue;
        for (const TagLib::String& value : it->second) {
            QString text = tagString(value);
            if (!text.isEmpty())
                values.append(std::move(text));
        }
        if (!values.isEmpty())
            break;
    }
    return values;
}

// The artists of several tag values (two ARTIST fields, an ID3v2.4 frame
// with two texts): each value split as one text would be, in order, each
// name once. A single value gives exactly what splitting it gives.
QStringList artistsOf(const QStringList& values)
{
    if (values.size() == 1)
        return splitArtists(values.front());
    QStringList names;
    for (const QString& value : values) {
        for (const QString& name : splitArtists(value)) {
            if (!names.contains(name))
                names.append(name);
        }
    }
    return names;
}

const TagLib::String kAlbumArtist("ALBUMARTIST"), kAlbumArtistSpaced("ALBUM ARTIST"), kEnsemble("ENSEMBLE"),
    kArtist("ARTIST"), kArtists("ARTISTS"), kComposer("COMPOSER"), kDiscNumber("DISCNUMBER"), kDisc("DISC"),
    kTrackNumber("TRACKNUMBER"), kTrack("TRACK"), kDate("DATE"), kYear("YEAR"), kOriginalDate("ORIGINALDATE"),
    kReleaseDate("RELEASEDATE");

} // namespace

bool isSupportedAudioFile(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot < slash)
        return false;
    const QStringView suffix = QStringView(path).mid(dot + 1);
    if (suffix.size() > 4)
        return false;
    // Called for every file of the walk: plain ASCII suffixes are lowered
    // without allocating.
    char lower[5] = {};
    for (qsizetype i = 0; i < suffix.size(); ++i) {
        const char16_t c = suffix.at(i).unicode();
        if (c >= 0x80)
            return isSupportedSuffix(suffix.toString().toLower());
        lower[i] = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return isSupportedSuffix(QLatin1String(lower, suffix.size()));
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
    // TagLib keeps its text as UTF-16 code units in wide characters (a pair
    // of surrogates stays two characters even where wchar_t has 32 bits, and
    // the conversion lets them through as the pair). Most tag texts are plain
    // ASCII that is already simplified: those are copied code unit by code
    // unit, without a converter or a second pass.
    const std::wstring& wide = value.toWString();
    const qsizetype size = qsizetype(wide.size());
    if (size == 0)
        return QString();
    QString text(size, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    bool simplified = true;
    bool previousBlank = true; // a blank at the start needs simplifying too
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<std::make_unsigned_t<wchar_t>>(wide[i]);
        if (c >= 0x80)
            return QString::fromWCharArray(wide.data(), size).simplified();
        out[i] = char16_t(c);
        const bool blank = c == 0x20;
        if ((blank && previousBlank) || (c >= 0x09 && c <= 0x0d))
            simplified = false;
        previousBlank = blank;
    }
    if (previousBlank)
        simplified = false;
    if (!simplified)
        return std::move(text).simplified();
    return text;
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
    static const TagLib::String keys[] = {"UNSYNCEDLYRICS", "UNSYNCED LYRICS", "LYRICS", "LYRIC"};
    QStringList parts;
    for (const TagLib::String& key : keys) {
        const auto it = map.find(key);
        if (it == map.end())
            continue;
        for (const TagLib::String& value : it->second) {
            const std::wstring& wide = value.toWString();
            const QString text = QString::fromWCharArray(wide.data(), qsizetype(wide.size())).trimmed();
            if (!text.isEmpty())
                parts.append(text);
        }
    }
    return parts.join(QLatin1Char('\n')).trimmed();
}

FileStamp fileStamp(const QString& fullPath)
{
#ifdef Q_OS_UNIX
    // Straight from stat: going through QFileInfo's local-time QDateTime
    // takes a process-wide time-zone lock on every call, which serialises a
    // rescan's threads.
    struct stat status;
    if (::stat(QFile::encodeName(fullPath).constData(), &status) != 0)
        return {};
    FileStamp stamp;
    stamp.size = status.st_size;
    stamp.modifiedMs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    return stamp;
#else
    return fileStamp(QFileInfo(fullPath));
#endif
}

FileStamp fileStamp(const QFileInfo& info)
{
    FileStamp stamp;
    stamp.size = info.size();
    const QDateTime modified = info.lastModified();
    stamp.modifiedMs = modified.isValid() ? modified.toMSecsSinceEpoch() : 0;
    return stamp;
}

QString localIsoTime(qint64 msecsSinceEpoch)
{
#ifdef Q_OS_UNIX
    // localtime_r without Qt's time-zone lock, which would serialise the
    // scanner's threads; the caller of a batch runs tzset() first so a
    // changed TZ is seen as Qt would see it.
    const time_t seconds = time_t(msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : (msecsSinceEpoch - 999) / 1000);
    struct tm local;
    if (localtime_r(&seconds, &local) && local.tm_year + 1900 >= 0 && local.tm_year + 1900 <= 9999) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        return QString::fromLatin1(text);
    }
#endif
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime).toString(Qt::ISODate);
}

Track readTrackTags(const QString& path, int id)
{
#ifdef Q_OS_UNIX
    tzset();
#endif
    return readTrackTags(path, fileStamp(path), id);
}

Track readTrackTags(const QString& path, const FileStamp& stamp, int id)
{
    const QFileInfo info(path);
    Track track;
    track.id = id;
    track.path = path;
    bool titleFound = false;
    bool albumFound = false;
    bool artistFound = false;
    TagLib::PropertyMap properties;
    const TagLib::RIFF::Info::Tag* wavInfo = nullptr;

    ++g_tagReads;
    OpenedFile opened;
    openFile(path, opened);
    const TagLib::FileRef& ref = opened.ref;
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
        // A WAV file's generic tag is its ID3v2 tag alone; the RIFF INFO
        // chunk (what rips to WAV carry) names title and album as well. The
        // ID3v2 tag goes first where both have a field.
        if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(ref.file()); wav && wav->hasInfoTag()) {
            const TagLib::RIFF::Info::Tag* info = wav->InfoTag();
            if (!titleFound && !(track.title = tagString(info->title())).isEmpty())
                titleFound = true;
            if (!albumFound && !(track.album = tagString(info->album())).isEmpty())
                albumFound = true;
            wavInfo = info;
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
                    track.metadata.append(QLatin1String("tag.") % tagString(it->first).toLower()
                                          % QLatin1String(": ") % values.join(QLatin1String(", ")));
                }
            }

            const QString albumArtistText =
                firstValueOf(properties, {&kAlbumArtist, &kAlbumArtistSpaced, &kEnsemble});
            const QStringList artistValues = allValuesOf(properties, {&kArtist, &kArtists, &kComposer});
            const QString discText = firstValueOf(properties, {&kDiscNumber, &kDisc});
            const QString trackText = firstValueOf(properties, {&kTrackNumber, &kTrack});
            track.unsyncedLyrics = tagLyrics(properties);

            if (!albumArtistText.isEmpty()) {
                track.albumArtist = albumArtistText;
                if (track.artists.isEmpty()) {
                    track.artists = splitArtists(albumArtistText);
                    artistFound = !track.artists.isEmpty();
                }
            }
            if (!artistValues.isEmpty()) {
                track.artists = artistsOf(artistValues);
                artistFound = true;
            }
            if (track.discNo == 0)
                track.discNo = int(leadingNumber(discText));
            if (track.trackNo == 0)
                track.trackNo = int(leadingNumber(trackText));
        }
        // The property map of a WAV holding both tags is its ID3v2 tag's: an
        // artist or track number only the INFO chunk has is taken from there.
        // TagLib reads an INFO track number from "IPRT" only; rips to WAV
        // write the other common key, "ITRK".
        if (wavInfo) {
            const QString artist = tagString(wavInfo->artist());
            if (!artistFound && !artist.isEmpty()) {
                track.artists = splitArtists(artist);
                if (track.albumArtist.isEmpty())
                    track.albumArtist = artist;
                artistFound = true;
            }
            if (track.trackNo == 0)
                track.trackNo = int(wavInfo->track());
            if (track.trackNo == 0)
                track.trackNo = int(leadingNumber(tagString(wavInfo->fieldText("ITRK"))));
        }

        if (const TagLib::AudioProperties* audio = ref.audioProperties()) {
            track.durationMs = audio->lengthInMilliseconds();
            track.metadata.append(QLatin1String("audio.length: ") % formatDuration(track.durationMs));
            track.metadata.append(QLatin1String("audio.bitrate: ") % QString::number(audio->bitrate())
                                  % QLatin1String(" kbps"));
            track.metadata.append(QLatin1String("audio.sample rate: ") % QString::number(audio->sampleRate())
                                  % QLatin1String(" hz"));
            track.metadata.append(QLatin1String("audio.channels: ") % QString::number(audio->channels()));
        }
    }

    const QString modified = localIsoTime(stamp.modifiedMs);
    track.metadata.append(QLatin1String("file.name: ") % info.fileName());
    track.metadata.append(QLatin1String("file.path: ") % QDir::toNativeSeparators(path));
    track.metadata.append(QLatin1String("file.extension: ") % info.suffix().toLower());
    track.metadata.append(QLatin1String("file.size: ") % QString::number(stamp.size) % QLatin1String(" bytes"));
    track.metadata.append(QLatin1String("file.modified: ") % modified);

    track.releaseDate = firstValueOf(properties, {&kDate, &kYear, &kOriginalDate, &kReleaseDate});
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
