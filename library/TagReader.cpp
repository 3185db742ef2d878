#include "TagReader.h"

#include "Id3v2Frames.h"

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
#include <mpegfile.h>
#include <tag.h>
#include <wavfile.h>

#include <memory>
#include <vector>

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
std::atomic<quint64> g_bytesRead{0};

// TagLib's reads of one file, served from a few windows of it, each read
// with one pread. TagLib reads a file in many small seeks and reads (each a
// system call or two through its own stream); reading the whole file in one
// go instead costs far more than the tags for anything but a tiny file,
// since most of it is audio that TagLib never looks at. A window holds the
// bytes around one place TagLib reads (the head with the tags and stream
// headers, a footer tag at the end, a tag or index behind the audio), and
// what TagLib gets is a view of the window's bytes, not a copy.
//
// Reads behave as through TagLib's own file stream: a seek before the start
// is refused, a read at or past the end gives nothing, the name is the
// file's, so TagLib still chooses the format by the name's suffix.
class WindowedFileStream : public TagLib::IOStream
{
public:
    // Null for anything but a regular file that opens (a pipe or a device
    // never holds the scan here: it goes the usual way).
    static std::unique_ptr<WindowedFileStream> open(const QByteArray& name)
    {
        const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        struct stat status;
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxLength) {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<WindowedFileStream>(new WindowedFileStream(fd, long(status.st_size), name));
    }

    ~WindowedFileStream() override
    {
        ::close(m_fd);
        for (Window& window : m_windows)
            giveBack(std::move(window.data));
    }

    TagLib::FileName name() const override { return m_name.constData(); }

    TagLib::ByteVector readBlock(unsigned long length) override
    {
        if (length == 0 || m_position >= m_size)
            return TagLib::ByteVector();
        const long end = m_position + long(qMin<unsigned long>(length, ulong(m_size - m_position)));
        const Window* window = windowFor(m_position, end);
        if (!window)
            return TagLib::ByteVector();
        const long from = m_position;
        // A window may have come out short (the file shrank meanwhile).
        const long until = qMin(end, window->offset + window->length);
        if (until <= from)
            return TagLib::ByteVector();
        m_position = until;
        return TagLib::ByteVector(window->data, uint(from - window->offset), uint(until - from));
    }

    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }

    void seek(long offset, Position p) override
    {
        const long base = p == Beginning ? 0 : p == Current ? m_position : m_size;
        if (base + offset >= 0)
            m_position = base + offset;
    }

    long tell() const override { return m_position; }
    long length() override { return m_size; }
    void truncate(long) override {}

private:
    struct Window
    {
        long offset = 0;
        long length = 0;         // the bytes read; `data` may be longer
        TagLib::ByteVector data; // what TagLib gets are views of it
    };

    // Bytes read at a place TagLib has not read yet: a small file whole,
    // else this much from the page the read starts in (or the read itself
    // when larger: a tag with a picture is read in one go).
    static constexpr long kWindowBytes = 16 * 1024;
    static constexpr long kPageBytes = 4096;
    static constexpr int kWindows = 4;
    // TagLib counts in 32-bit unsigned lengths.
    static constexpr off_t kMaxLength = 0x7fffffff;

    WindowedFileStream(int fd, long size, QByteArray name) : m_fd(fd), m_size(size), m_name(std::move(name)) {}

    const Window* windowFor(long from, long end)
    {
        for (const Window& window : m_windows) {
            if (from >= window.offset && end <= window.offset + window.length)
                return &window;
        }
        long start = from - from % kPageBytes;
        long stop = qMax(end, start + kWindowBytes);
        stop = qMin(m_size, stop + (kPageBytes - stop % kPageBytes) % kPageBytes);
        // A small file is read whole at once, and a read that would leave
        // only a little of the file behind it takes that too.
        if (m_size <= kWindowBytes)
            start = 0;
        if (m_size - stop < kPageBytes)
            stop = m_size;
        Window& window = m_windows[m_next];
        m_next = (m_next + 1) % kWindows;
        window.offset = start;
        window.length = 0;
        if (long(window.data.size()) < stop - start) {
            giveBack(std::move(window.data));
            window.data = borrow(stop - start);
        }
        long done = 0;
        while (done < stop - start) {
            const ssize_t got = ::pread(m_fd, window.data.data() + done, size_t(stop - start - done), start + done);
            if (got > 0) {
                done += got;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            break; // an error or the end: what there is of it
        }
        g_bytesRead += quint64(done);
        window.length = done;
        return &window;
    }

    // Window memory is kept by each thread from file to file: a scan opens
    // thousands of files, and a fresh, zero-filled block of this size for
    // each window made the allocator gather up its small free blocks every
    // time. TagLib holds views of a window only while the file is open.
    static constexpr uint kKeptBytes = 64 * 1024;
    static std::vector<TagLib::ByteVector>& spares()
    {
        thread_local std::vector<TagLib::ByteVector> kept;
        return kept;
    }
    static TagLib::ByteVector borrow(long bytes)
    {
        std::vector<TagLib::ByteVector>& kept = spares();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (long(it->size()) >= bytes) {
                TagLib::ByteVector found = std::move(*it);
                kept.erase(it);
                return found;
            }
        }
        // Rounded up, so one serves the next file's window too.
        const uint size = uint(qMax(bytes, kWindowBytes));
        return TagLib::ByteVector(size <= kKeptBytes ? qMin(kKeptBytes, (size + 4095) / 4096 * 4096) : size, '\0');
    }
    static void giveBack(TagLib::ByteVector&& data)
    {
        std::vector<TagLib::ByteVector>& kept = spares();
        if (data.isEmpty() || data.size() > kKeptBytes || kept.size() >= size_t(kWindows))
            return;
        kept.push_back(std::move(data));
    }

    const int m_fd;
    const long m_size;
    const QByteArray m_name;
    long m_position = 0;
    Window m_windows[kWindows];
    int m_next = 0;
};
#endif

// A FileRef and the stream it reads through (the FileRef is declared last,
// so it goes first).
struct OpenedFile
{
    std::unique_ptr<TagLib::IOStream> stream;
    TagLib::FileRef ref;
};

void openFile(const QString& path, OpenedFile& opened)
{
#ifdef Q_OS_WIN
    opened.ref = TagLib::FileRef(reinterpret_cast<const wchar_t*>(path.utf16()), true,
                                 TagLib::AudioProperties::Average);
#else
    const QByteArray name = QFile::encodeName(path);
    opened.stream = WindowedFileStream::open(name);
    if (opened.stream)
        opened.ref = TagLib::FileRef(opened.stream.get(), true, TagLib::AudioProperties::Average);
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

// The lyrics of an MP3's or WAV's ID3v2.3 or 2.4 tag, read frame by frame
// as the tag editor reads the frames it edits: the tag library reads no
// frames behind a v2.3 extended header, nor any after a frame it cannot
// parse, and the editor would replace lyrics it never showed. Empty when
// the file has no such tag or it holds no lyrics.
QString frameLyrics(TagLib::File* file)
{
    bool riff = false;
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        if (!mpeg->hasID3v2Tag())
            return QString();
    } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        if (!wav->hasID3v2Tag())
            return QString();
        riff = true;
    } else {
        return QString();
    }
    return tagLyrics(id3v2LyricsProperties(id3v2TagBytes(file, riff)));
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

quint64 tagBytesRead()
{
#ifdef Q_OS_UNIX
    return g_bytesRead.load();
#else
    return 0;
#endif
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
    // Lyrics stored under a description (TagLib lists an ID3v2 USLT frame
    // with one as "LYRICS:" and the description) are shown when there are no
    // others; an edit of them then goes back into their frame.
    if (parts.isEmpty()) {
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!it->first.startsWith("LYRICS:"))
                continue;
            for (const TagLib::String& value : it->second) {
                const std::wstring& wide = value.toWString();
                const QString text = QString::fromWCharArray(wide.data(), qsizetype(wide.size())).trimmed();
                if (!text.isEmpty())
                    parts.append(text);
            }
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
            if (const QString own = frameLyrics(ref.file()); !own.isEmpty())
                track.unsyncedLyrics = own;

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
