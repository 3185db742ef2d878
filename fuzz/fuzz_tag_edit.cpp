// An audio file's tags, edited: the frame-level ID3v2 reader and writer (a
// tag read, rendered and read again keeps its frames), the ID3v1 and WAV
// chunk handling around them, and the verifier's header checks. Every edit
// is held to its promise: a false result leaves the file byte for byte; a
// true one leaves the audio and every frame of another field as they were,
// and the edited title reads back.
#include "FileTools.h"
#include "FuzzSupport.h"
#include "Id3v2Raw.h"
#include "TagReader.h"
#include "TagTools.h"

#include <QFile>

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

// The audio as the input holds it, which an edit must carry over whole: an
// MP3's bytes after its leading ID3v2 tag and before a trailing ID3v1 tag
// (an APE tag before that is edited too, so it is left out), a WAV's data
// chunk. Null when the input has no such part.
QByteArray audioOf(const QByteArray& bytes, bool riff)
{
    if (riff) {
        for (qsizetype at = 12; at + 8 <= bytes.size();) {
            const quint32 size = littleEndian32(bytes, at + 4);
            if (bytes.mid(at, 4) == "data")
                return bytes.mid(at + 8, size);
            at += 8 + qsizetype(size) + (size & 1);
        }
        return QByteArray();
    }
    qint64 begin = 0;
    if (bytes.startsWith("ID3") && bytes.size() >= 10) {
        const int version = quint8(bytes.at(3));
        if (version < 2 || version > 4)
            return QByteArray();
        for (int i = 6; i < 10; ++i) {
            if (quint8(bytes.at(i)) & 0x80)
                return QByteArray();
            begin = (begin << 7) | quint8(bytes.at(i));
        }
        begin += 10 + (version == 4 && (quint8(bytes.at(5)) & 0x10) ? 10 : 0);
    }
    qint64 end = bytes.size();
    if (end - 128 >= begin && bytes.mid(end - 128, 3) == "TAG")
        end -= 128;
    const qsizetype ape = bytes.lastIndexOf("APETAGEX", end - 1);
    if (ape >= begin)
        end = ape;
    return begin < end ? bytes.mid(begin, end - begin) : QByteArray();
}

const QList<QByteArray> kEditedIds{"TIT2", "TPE1", "TALB", "TPE2", "TRCK", "TPOS", "USLT"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray bytes = fuzzBytes(data, size);

    Id3v2RawTag tag;
    if (parseId3v2Tag(bytes, &tag)) {
        Id3v2RawTag again;
        if (!parseId3v2Tag(renderId3v2Tag(tag, 0), &again) || again.frames.size() != tag.frames.size())
            fuzzFail("a rendered tag does not read back", QString::number(tag.frames.size()));
        for (qsizetype i = 0; i < tag.frames.size(); ++i)
            if (again.frames.at(i).bytes != tag.frames.at(i).bytes)
                fuzzFail("a frame changed in a round trip", QString::fromLatin1(tag.frames.at(i).id));
    }

    const bool riff = bytes.startsWith("RIFF");
    const QString path = fuzzWriteFile(riff ? QStringLiteral("fuzz.wav") : QStringLiteral("fuzz.mp3"), bytes);
    isStreamedWav(path);
    checkOggFile(path);

    Id3v2RawTag before;
    const bool editable = id3v2Presence(path, riff, &before) == Id3v2Presence::Editable;
    const bool written = writeTags(path, QStringLiteral("title"), QStringLiteral("artist \u266b"), QString(),
                                   QStringLiteral("band"), 7, 0, QStringLiteral("la\nla"), AllTagFields);
    const QByteArray after = readFile(path);
    if (!written) {
        if (after != bytes)
            fuzzFail("an edit that failed changed the file", QString::number(after.size()));
        return 0;
    }
    if (after == bytes)
        return 0; // nothing to write: the tag already held every value
    const QByteArray audio = audioOf(bytes, riff);
    if (!audio.isEmpty() && !after.contains(audio))
        fuzzFail("an edit changed the audio", QString::number(audio.size()));
    if (editable) {
        Id3v2RawTag now;
        if (id3v2Presence(path, riff, &now) != Id3v2Presence::Editable)
            fuzzFail("an edited tag no longer reads", QString());
        QList<Id3v2RawFrame> others;
        for (const Id3v2RawFrame& frame : before.frames)
            if (!kEditedIds.contains(frame.id))
                others << frame;
        qsizetype next = 0;
        for (const Id3v2RawFrame& frame : now.frames) {
            if (kEditedIds.contains(frame.id))
                continue;
            if (next >= others.size() || others.at(next).bytes != frame.bytes)
                fuzzFail("an edit changed a frame of another field", QString::fromLatin1(frame.id));
            ++next;
        }
        if (next != others.size())
            fuzzFail("an edit dropped a frame of another field", QString::fromLatin1(others.at(next).id));
    }
    const QString title = readTrackTags(path, 0).title;
    if (title != QLatin1String("title"))
        fuzzFail("the edited title does not read back", title);
    return 0;
}
