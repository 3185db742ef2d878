// An audio file's tags, edited: the frame-level ID3v2 reader and writer (a
// tag read, rendered and read again keeps its frames), the ID3v1 and WAV
// chunk handling around them, the FLAC, Ogg and MP4 saves of the tag
// library, and the verifier's header checks; some edits under a file-size
// limit, as on a nearly full disk. Every edit is held to its promise: a
// false result leaves the file byte for byte; a true one leaves the audio
// and every frame of another field as they were, and the edited title reads
// back.
//
// The input is an options byte, then the file: with bit 7 set, every file
// the edit writes may grow to the input's size plus (bits 0-6) times 64
// bytes and no further. The file's kind is told by its first bytes.
#include "FileTools.h"
#include "FuzzSupport.h"
#include "Id3v2Raw.h"
#include "TagReader.h"
#include "TagTools.h"

#include <QFile>

#include <csignal>
#include <memory>

#include <id3v2framefactory.h>
#include <id3v2header.h>
#include <sys/resource.h>

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint32 littleEndian32(const QByteArray& bytes, qsizetype at)
{
    quint32 value = 0;
    for (qsizetype i = at + 3; i >= at; --i)
        value = (value << 8) | quint8(bytes.at(i));
    return value;
}

quint32 bigEndian32(const QByteArray& bytes, qsizetype at)
{
    quint32 value = 0;
    for (qsizetype i = at; i < at + 4; ++i)
        value = (value << 8) | quint8(bytes.at(i));
    return value;
}

// The size of the ID3v2 tag the bytes start with (0 without one, -1 for
// one whose size cannot be read), by the standard, not by the code's own
// reader.
qint64 leadingTag(const QByteArray& bytes)
{
    if (!bytes.startsWith("ID3") || bytes.size() < 10)
        return 0;
    const int version = quint8(bytes.at(3));
    if (version < 2 || version > 4)
        return 0;
    qint64 size = 0;
    for (int i = 6; i < 10; ++i) {
        if (quint8(bytes.at(i)) & 0x80)
            return -1;
        size = (size << 7) | quint8(bytes.at(i));
    }
    return size + 10 + (version == 4 && (quint8(bytes.at(5)) & 0x10) ? 10 : 0);
}

enum class Kind { Mp3, Wav, Flac, Ogg, Mp4 };

Kind kindOf(const QByteArray& bytes)
{
    if (bytes.startsWith("RIFF"))
        return Kind::Wav;
    if (bytes.startsWith("OggS"))
        return Kind::Ogg;
    if (bytes.mid(4, 4) == "ftyp")
        return Kind::Mp4;
    const qint64 tag = leadingTag(bytes);
    if (tag >= 0 && bytes.mid(tag, 4) == "fLaC")
        return Kind::Flac;
    return Kind::Mp3;
}

QString nameOf(Kind kind)
{
    switch (kind) {
    case Kind::Wav:
        return QStringLiteral("fuzz.wav");
    case Kind::Flac:
        return QStringLiteral("fuzz.flac");
    case Kind::Ogg:
        return QStringLiteral("fuzz.ogg");
    case Kind::Mp4:
        return QStringLiteral("fuzz.m4a");
    case Kind::Mp3:
        break;
    }
    return QStringLiteral("fuzz.mp3");
}

// The parts of the input an edit must carry over whole, each found in the
// edited file: an MP3's bytes after its leading ID3v2 tag and before a
// trailing ID3v1 tag (an APE tag before that is edited too, so it is left
// out), a WAV's data chunk, a FLAC's stream information and frames, the
// body of every Ogg page that places audio in time, an MP4's media data.
QList<QByteArray> audioOf(const QByteArray& bytes, Kind kind)
{
    QList<QByteArray> parts;
    switch (kind) {
    case Kind::Wav:
        for (qsizetype at = 12; at + 8 <= bytes.size();) {
            const quint32 size = littleEndian32(bytes, at + 4);
            if (bytes.mid(at, 4) == "data")
                return {bytes.mid(at + 8, size)};
            at += 8 + qsizetype(size) + (size & 1);
        }
        return {};
    case Kind::Mp3: {
        const qint64 begin = leadingTag(bytes);
        if (begin < 0)
            return {};
        qint64 end = bytes.size();
        if (end - 128 >= begin && bytes.mid(end - 128, 3) == "TAG")
            end -= 128;
        const qsizetype ape = bytes.lastIndexOf("APETAGEX", end - 1);
        if (ape >= begin)
            end = ape;
        return begin < end ? QList<QByteArray>{bytes.mid(begin, end - begin)} : QList<QByteArray>();
    }
    case Kind::Flac: {
        qint64 at = leadingTag(bytes) + 4;
        for (bool last = false; !last && at + 4 <= bytes.size();) {
            last = quint8(bytes.at(at)) & 0x80;
            const qint64 length = bigEndian32(bytes, at) & 0xffffff;
            if ((quint8(bytes.at(at)) & 0x7f) == 0)
                parts << bytes.mid(at + 4, length);
            at += 4 + length;
        }
        qint64 end = bytes.size();
        if (end - 128 >= at && bytes.mid(end - 128, 3) == "TAG")
            end -= 128;
        if (at < end)
            parts << bytes.mid(at, end - at);
        return parts;
    }
    case Kind::Ogg:
        for (qsizetype at = 0; at + 27 <= bytes.size() && bytes.mid(at, 4) == "OggS";) {
            const int segments = quint8(bytes.at(at + 26));
            if (at + 27 + segments > bytes.size())
                break;
            qsizetype body = 0;
            for (int i = 0; i < segments; ++i)
                body += quint8(bytes.at(at + 27 + i));
            if (at + 27 + segments + body > bytes.size())
                break;
            const QByteArray granule = bytes.mid(at + 6, 8);
            if (granule != QByteArray(8, '\0') && granule != QByteArray(8, '\xff') && body > 0)
                parts << bytes.mid(at + 27 + segments, body);
            at += 27 + segments + body;
        }
        return parts;
    case Kind::Mp4:
        for (qsizetype at = 0; at + 8 <= bytes.size();) {
            qint64 size = bigEndian32(bytes, at);
            if (size == 0)
                size = bytes.size() - at;
            if (size < 8 || at + size > bytes.size())
                break;
            if (bytes.mid(at + 4, 4) == "mdat" && size > 8)
                parts << bytes.mid(at + 8, size - 8);
            at += size;
        }
        return parts;
    }
    return parts;
}

// Whether the library's tag reader parses the frame (it stops reading a tag
// at one it does not).
bool readable(const Id3v2RawFrame& frame, const QByteArray& tagHeader)
{
    const TagLib::ID3v2::Header header(TagLib::ByteVector(tagHeader.constData(), uint(tagHeader.size())));
    const std::unique_ptr<TagLib::ID3v2::Frame> decoded(TagLib::ID3v2::FrameFactory::instance()->createFrame(
        TagLib::ByteVector(frame.bytes.constData(), uint(frame.bytes.size())), &header));
    return decoded != nullptr;
}

const QList<QByteArray> kEditedIds{"TIT2", "TPE1", "TALB", "TPE2", "TRCK", "TPOS", "USLT"};

// A soft limit on the size of every file written, for as long as this lives.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        if (bytes < 0)
            return;
        struct rlimit limit = m_old;
        limit.rlim_cur = rlim_t(bytes);
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        if (m_set)
            ::setrlimit(RLIMIT_FSIZE, &m_old);
    }

private:
    struct rlimit m_old = {};
    bool m_set = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    static const bool quiet = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    Q_UNUSED(quiet);
    if (size < 1)
        return 0;
    const quint8 options = data[0];
    const QByteArray bytes = fuzzBytes(data + 1, size - 1);

    Id3v2RawTag tag;
    if (parseId3v2Tag(bytes, &tag)) {
        Id3v2RawTag again;
        if (!parseId3v2Tag(renderId3v2Tag(tag, 0), &again) || again.frames.size() != tag.frames.size())
            fuzzFail("a rendered tag does not read back", QString::number(tag.frames.size()));
        for (qsizetype i = 0; i < tag.frames.size(); ++i)
            if (again.frames.at(i).bytes != tag.frames.at(i).bytes)
                fuzzFail("a frame changed in a round trip", QString::fromLatin1(tag.frames.at(i).id));
    }

    const Kind kind = kindOf(bytes);
    const bool riff = kind == Kind::Wav;
    const QString path = fuzzWriteFile(nameOf(kind), bytes);
    isStreamedWav(path);
    checkOggFile(path);

    Id3v2RawTag before;
    const bool editable = (kind == Kind::Mp3 || riff) && id3v2Presence(path, riff, &before) == Id3v2Presence::Editable;
    bool written = false;
    {
        const FileSizeLimit limit((options & 0x80) ? bytes.size() + qint64(options & 0x7f) * 64 : -1);
        written = writeTags(path, QStringLiteral("title"), QStringLiteral("artist \u266b"), QString(),
                            QStringLiteral("band"), 7, 0, QStringLiteral("la\nla"), AllTagFields);
    }
    const QByteArray after = readFile(path);
    if (!written) {
        if (after != bytes)
            fuzzFail("an edit that failed changed the file", QString::number(after.size()));
        return 0;
    }
    if (after == bytes)
        return 0; // nothing to write: the tag already held every value
    for (const QByteArray& audio : audioOf(bytes, kind))
        if (!audio.isEmpty() && !after.contains(audio))
            fuzzFail("an edit changed the audio", QString::number(audio.size()));
    if (editable) {
        Id3v2RawTag now;
        if (id3v2Presence(path, riff, &now) != Id3v2Presence::Editable)
            fuzzFail("an edited tag no longer reads", QString());
        // Frames of other fields stay in order, byte for byte; a frame the
        // library's tag reader cannot parse may go.
        QList<Id3v2RawFrame> others;
        for (const Id3v2RawFrame& frame : before.frames)
            if (!kEditedIds.contains(frame.id))
                others << frame;
        qsizetype next = 0;
        for (const Id3v2RawFrame& frame : now.frames) {
            if (kEditedIds.contains(frame.id))
                continue;
            while (next < others.size() && others.at(next).bytes != frame.bytes) {
                if (readable(others.at(next), before.header))
                    fuzzFail("an edit dropped a frame of another field", QString::fromLatin1(others.at(next).id));
                ++next;
            }
            if (next >= others.size())
                fuzzFail("an edit changed a frame of another field", QString::fromLatin1(frame.id));
            ++next;
        }
        for (; next < others.size(); ++next)
            if (readable(others.at(next), before.header))
                fuzzFail("an edit dropped a frame of another field", QString::fromLatin1(others.at(next).id));
    }
    const QString title = readTrackTags(path, 0).title;
    if (title != QLatin1String("title"))
        fuzzFail("the edited title does not read back", title);
    return 0;
}
