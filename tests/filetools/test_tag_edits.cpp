// Every field the tag editor has, edited alone in richly tagged files of
// every kind the library lists: every frame, item and field of every tag
// the file has is compared before and after, and only the edited field's
// may differ; the audio stays as it was.
#include "TagTools.h"

#include "Id3Fixtures.h"
#include "TagEditFixtures.h"
#include "TagReader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <apetag.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <infotag.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpegfile.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <xiphcomment.h>

using namespace Id3Fixtures;
using namespace TagEditFixtures;

namespace {

using Snapshot = QMap<QString, QByteArray>;

const QString kNewTitle = QStringLiteral("A New Title That Is Longer Than The Old One");
const QString kNewArtist = QStringLiteral("New Artist \u266b");
const QString kNewAlbum = QStringLiteral("N");
const QString kNewAlbumArtist = QStringLiteral("New Band");
const QString kNewLyrics = QStringLiteral("new words\nline two");
const QByteArray kOldLyrics("la la\r\nsecond line");

TagLib::String tl(const QString& text) { return TagLib::String(text.toUtf8().constData(), TagLib::String::UTF8); }
QByteArray bytesOf(const TagLib::String& text) { return QByteArray::fromStdString(text.to8Bit(true)); }
QByteArray bytesOf(const TagLib::StringList& list) { return bytesOf(list.toString("\n")); }
QByteArray bytesOf(const TagLib::ByteVector& data) { return QByteArray(data.data(), qsizetype(data.size())); }

// The frames of an ID3v2 tag ("id3v2/TIT2/0" ...) and their order.
void addId3v2(Snapshot& snap, const QString& path)
{
    int version = 0;
    const QList<Frame> frames = fileFrames(path, &version);
    if (frames.isEmpty())
        return;
    snap.insert("id3v2 version", QByteArray::number(version));
    QMap<QByteArray, int> seen;
    QByteArrayList order;
    for (const Frame& frame : frames) {
        snap.insert(QStringLiteral("id3v2/%1/%2").arg(QString::fromLatin1(frame.first)).arg(seen[frame.first]++),
                    frame.second);
        order << frame.first;
    }
    snap.insert("id3v2 order", order.join(' '));
}

// An MP4 item's value as the kind TagLib keeps it in, which the item's key
// decides (an item holds one kind; reading another reads memory TagLib never
// set).
QByteArray mp4Value(const TagLib::String& key, const TagLib::MP4::Item& item)
{
    const QByteArray name = bytesOf(key.data(TagLib::String::Latin1));
    auto among = [&name](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (name == n)
                return true;
        return false;
    };
    if (among({"trkn", "disk"}))
        return QByteArray::number(item.toIntPair().first) + "/" + QByteArray::number(item.toIntPair().second);
    if (among({"cpil", "pgap", "pcst", "hdvd", "shwm"}))
        return item.toBool() ? "true" : "false";
    if (among({"tmpo", "\251mvi", "\251mvc"}))
        return QByteArray::number(item.toInt());
    if (among({"tvsn", "tves", "cnID", "sfID", "atID", "geID", "cmID"}))
        return QByteArray::number(item.toUInt());
    if (among({"plID"}))
        return QByteArray::number(item.toLongLong());
    if (among({"stik", "rtng", "akID"}))
        return QByteArray::number(item.toByte());
    if (name == "covr") {
        QByteArray covers;
        for (const TagLib::MP4::CoverArt& cover : item.toCoverArtList())
            covers += QByteArray::number(int(cover.format())) + ":" + bytesOf(cover.data()) + "|";
        return covers;
    }
    if (name.startsWith("----") && item.atomDataType() != TagLib::MP4::TypeUTF8) {
        QByteArray values;
        for (const TagLib::ByteVector& value : item.toByteVectorList())
            values += bytesOf(value) + "|";
        return values;
    }
    return bytesOf(item.toStringList());
}

Snapshot snapshot(const QString& path)
{
    Snapshot snap;
    const QByteArray name = QFile::encodeName(path);
    const QByteArray bytes = readAll(path);
    if (path.endsWith(".mp3")) {
        addId3v2(snap, path);
        if (bytes.size() >= 128 && bytes.right(128).startsWith("TAG")) {
            const QByteArray v1 = bytes.right(128);
            snap.insert("id3v1/title", v1.mid(3, 30));
            snap.insert("id3v1/artist", v1.mid(33, 30));
            snap.insert("id3v1/album", v1.mid(63, 30));
            snap.insert("id3v1/year", v1.mid(93, 4));
            snap.insert("id3v1/comment", v1.mid(97, 28));
            snap.insert("id3v1/track", v1.mid(125, 2));
            snap.insert("id3v1/genre", v1.mid(127, 1));
        }
        TagLib::MPEG::File file(name.constData(), false);
        if (file.hasAPETag())
            for (const auto& item : file.APETag()->itemListMap())
                snap.insert("ape/" + QString::fromStdString(item.first.to8Bit(true)),
                            item.second.type() == TagLib::APE::Item::Text ? bytesOf(item.second.values())
                                                                          : bytesOf(item.second.binaryData()));
    } else if (path.endsWith(".flac") || path.endsWith(".ogg")) {
        std::unique_ptr<TagLib::File> file;
        TagLib::Ogg::XiphComment* comment = nullptr;
        if (path.endsWith(".flac")) {
            auto* flac = new TagLib::FLAC::File(name.constData(), false);
            file.reset(flac);
            comment = flac->xiphComment();
            int n = 0;
            for (const TagLib::FLAC::Picture* picture : flac->pictureList())
                snap.insert(QStringLiteral("flac picture/%1").arg(n++), bytesOf(picture->data()));
        } else {
            auto* ogg = new TagLib::Ogg::Vorbis::File(name.constData(), false);
            file.reset(ogg);
            comment = ogg->tag();
        }
        snap.insert("xiph vendor", bytesOf(comment->vendorID()));
        for (const auto& field : comment->fieldListMap())
            snap.insert("xiph/" + QString::fromStdString(field.first.to8Bit(true)), bytesOf(field.second));
    } else if (path.endsWith(".m4a")) {
        TagLib::MP4::File file(name.constData(), false);
        for (const auto& item : file.tag()->itemMap())
            snap.insert("mp4/" + QString::fromStdString(item.first.to8Bit(true)), mp4Value(item.first, item.second));
    } else if (path.endsWith(".wav")) {
        addId3v2(snap, path);
        TagLib::RIFF::WAV::File file(name.constData(), false);
        if (file.hasInfoTag())
            for (const auto& field : file.InfoTag()->fieldListMap())
                snap.insert("info/" + QString::fromLatin1(bytesOf(field.first)), bytesOf(field.second.data(TagLib::String::Latin1)));
    }
    return snap;
}

// The keys a field is stored under, across the tag formats.
bool keyOfField(const QString& key, int field)
{
    static const QMap<int, QStringList> keys{
        {TagTitle, {"id3v2/TIT2", "id3v1/title", "ape/TITLE", "xiph/TITLE", "mp4/\u00a9nam", "info/INAM"}},
        {TagArtist, {"id3v2/TPE1", "id3v1/artist", "ape/ARTIST", "xiph/ARTIST", "mp4/\u00a9ART", "info/IART"}},
        {TagAlbum, {"id3v2/TALB", "id3v1/album", "ape/ALBUM", "xiph/ALBUM", "mp4/\u00a9alb", "info/IPRD"}},
        {TagAlbumArtist, {"id3v2/TPE2", "ape/ALBUM ARTIST", "xiph/ALBUMARTIST", "mp4/aART"}},
        {TagTrackNumber, {"id3v2/TRCK", "id3v1/track", "ape/TRACK", "xiph/TRACKNUMBER", "mp4/trkn", "info/ITRK", "info/IPRT"}},
        {TagDiscNumber, {"id3v2/TPOS", "ape/DISC", "xiph/DISCNUMBER", "mp4/disk"}},
        {TagLyrics, {"id3v2/USLT", "ape/LYRICS", "xiph/LYRICS", "mp4/\u00a9lyr"}},
    };
    for (const QString& prefix : keys.value(field))
        if (key == prefix || key.startsWith(prefix + "/"))
            return true;
    return false;
}

QByteArray fieldFrameId(int field)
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

// A text frame's (or a USLT frame's) text, and a USLT frame's language.
QString frameText(const QByteArray& content, QByteArray* language = nullptr, bool lyrics = false)
{
    if (content.isEmpty())
        return QString();
    const int encoding = content.at(0);
    QByteArray data = content.mid(1);
    if (lyrics) {
        if (language)
            *language = data.left(3);
        data = data.mid(3);
        // Skip the description and its terminator.
        const int unit = encoding == 1 || encoding == 2 ? 2 : 1;
        qsizetype at = 0;
        while (at + unit <= data.size() && data.mid(at, unit) != QByteArray(unit, '\0'))
            at += unit;
        data = data.mid(at + unit);
    }
    switch (encoding) {
    case 0:
        return QString::fromLatin1(data);
    case 3:
        return QString::fromUtf8(data);
    default: {
        bool little = encoding == 1 && data.startsWith("\xff\xfe");
        if (encoding == 1)
            data = data.mid(2);
        QString text;
        for (qsizetype i = 0; i + 1 < data.size(); i += 2)
            text.append(QChar(little ? quint16(quint8(data[i]) | quint8(data[i + 1]) << 8)
                                     : quint16(quint8(data[i]) << 8 | quint8(data[i + 1]))));
        return text;
    }
    }
}

QString id3v2Text(const QString& path, const QByteArray& id, QByteArray* language = nullptr)
{
    for (const Frame& frame : fileFrames(path))
        if (frame.first == id)
            return frameText(frame.second, language, id == "USLT");
    return QString();
}

// Saves the tag editor's fields as the editor does: they start from the
// library's reading of the file, the listener changes some, and only those
// that now differ are written. A null text leaves its field as shown.
// `lyricsShown`: what the editor's lyrics box showed.
bool saveFromEditor(const QString& path, const QString& title, const QString& lyrics, QString* lyricsShown = nullptr)
{
    const Track track = readTrackTags(path, 0);
    QLineEdit titleEdit(track.title);
    QPlainTextEdit lyricsEdit(track.unsyncedLyrics);
    if (lyricsShown)
        *lyricsShown = lyricsEdit.toPlainText();
    if (!title.isNull())
        titleEdit.setText(title);
    if (!lyrics.isNull())
        lyricsEdit.setPlainText(lyrics);
    int fields = 0;
    if (titleEdit.text() != track.title)
        fields |= TagTitle;
    if (lyricsEdit.toPlainText() != track.unsyncedLyrics)
        fields |= TagLyrics;
    return fields == 0
           || writeTags(path, titleEdit.text(), track.artistText(), track.album, track.albumArtist, track.trackNo,
                        track.discNo, lyricsEdit.toPlainText(), fields);
}

// An Ogg page's checksum, its own field counted as zeros.
quint32 oggCrc(const QByteArray& page)
{
    quint32 crc = 0;
    for (qsizetype i = 0; i < page.size(); ++i) {
        crc ^= quint32(i >= 22 && i < 26 ? 0 : quint8(page.at(i))) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// The tag with a v2.3 extended header (no CRC, no padding) before its frames.
QByteArray withExtendedHeader(const QByteArray& tagBytes)
{
    const QByteArray extended = bigEndian32(6) + QByteArray(2, '\0') + bigEndian32(0);
    const QByteArray body = extended + tagBytes.mid(10);
    QByteArray header = tagBytes.left(10);
    header[5] = char(quint8(header.at(5)) | 0x40);
    return header.left(6) + synchsafe32(quint32(body.size())) + body;
}

} // namespace

class TestTagEdits : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QMap<QString, QByteArray> m_base;
    QMap<QString, QByteArray> m_decoded;

    QList<Frame> v23Frames() const
    {
        return {{"TIT2", latin1Text("Old Title")},
                {"TPE1", utf16Text("Old Artist")},
                {"TALB", latin1Text("Old Album")},
                {"TPE2", latin1Text("Old Band")},
                {"TRCK", latin1Text("3/12")},
                {"TPOS", latin1Text("1/2")},
                {"TYER", latin1Text("1999")},
                {"TDAT", latin1Text("0101")},
                {"TRDA", latin1Text("1st January 1999")},
                {"TSIZ", latin1Text("123456")},
                {"TCON", latin1Text("(17)Rock")},
                {"COMM", languageText("eng", "", "english note")},
                {"COMM", languageText("deu", "", "deutsche notiz")},
                {"USLT", languageText("eng", "", kOldLyrics)},
                {"IPLS", latin1Text(QByteArray("producer\0someone", 16))},
                {"TXXX", latin1Text(QByteArray("MOOD\0calm", 9))},
                {"APIC", QByteArray("\0image/png\0\x03\0", 13) + QByteArray(64, '\x5a')}};
    }

    QList<Frame> v24Frames() const
    {
        return {{"TIT2", latin1Text("Old Title")},
                {"TPE1", QByteArray(1, '\3') + QByteArray("Old Artist")},
                {"TALB", latin1Text("Old Album")},
                {"TPE2", latin1Text("Old Band")},
                {"TRCK", latin1Text("3/12")},
                {"TPOS", latin1Text("1/2")},
                {"TDRC", latin1Text("1999-01-01")},
                {"TCON", latin1Text("Rock")},
                {"TSOA", latin1Text("Album, Old")},
                {"COMM", languageText("eng", "", "english note")},
                {"COMM", languageText("deu", "", "deutsche notiz")},
                {"USLT", languageText("eng", "", kOldLyrics)},
                {"TIPL", latin1Text(QByteArray("producer\0someone", 16))},
                {"TXXX", latin1Text(QByteArray("MOOD\0calm", 9))}};
    }

    QByteArray v1Tag() const { return id3v1("Old Title", "Old Artist", "Old Album", "1999", "v1 comment", 3, 17); }

    QByteArray infoChunk() const
    {
        QByteArray list("INFO");
        for (const auto& [id, text] : QList<QPair<QByteArray, QByteArray>>{{"INAM", "Old Title"},
                                                                           {"IART", "Old Artist"},
                                                                           {"IPRD", "Old Album"},
                                                                           {"ICRD", "1999"},
                                                                           {"ICMT", "info note"},
                                                                           {"IGNR", "Rock"},
                                                                           {"ITRK", "3"}}) {
            QByteArray data = text + '\0';
            list += id + littleEndian32(quint32(data.size())) + data;
            if (data.size() & 1)
                list += '\0';
        }
        return list;
    }

    // An MP3 or WAV of `kind` whose ID3v2 tag holds `frames` (v2.3 frames,
    // or v2.4 for "mp3 v2.4"): "mp3 v2.3", "mp3 v2.4", "mp3 v2.3+v1" (an
    // ID3v1 tag at the end), "mp3 two id3v2 tags" (a second tag after the
    // first, as some taggers leave), "mp3 padded v2.3", "wav id3".
    QString id3Fixture(const QString& kind, const QList<Frame>& frames)
    {
        const QString path = m_dir.filePath(QString(kind).replace(' ', '_') + "." + kind.section(' ', 0, 0));
        const int version = kind == "mp3 v2.4" ? 4 : 3;
        QByteArray bytes;
        if (kind == "wav id3")
            bytes = withChunk(withChunk(m_base.value("wav"), "LIST", infoChunk()), "id3 ", tag(3, frames));
        else if (kind == "mp3 v2.3+v1")
            bytes = tag(3, frames) + m_base.value("mp3") + v1Tag();
        else if (kind == "mp3 two id3v2 tags")
            bytes = tag(3, frames) + tag(3, {{"TIT2", latin1Text("Second Tag")}}) + m_base.value("mp3");
        else if (kind == "mp3 padded v2.3")
            bytes = tag(3, frames, 512) + m_base.value("mp3");
        else
            bytes = tag(version, frames) + m_base.value("mp3");
        return writeAll(path, bytes) ? path : QString();
    }

    // A richly tagged file of `kind` in the test folder.
    QString fixture(const QString& kind)
    {
        const QString suffix = kind.section(' ', 0, 0);
        const QString path = m_dir.filePath(QStringLiteral("%1.%2").arg(QString(kind).replace(' ', '_'), suffix));
        QFile::remove(path);
        QByteArray bytes = m_base.value(suffix);
        if (kind == "mp3 v2.3")
            bytes = tag(3, v23Frames()) + bytes;
        else if (kind == "mp3 v2.4")
            bytes = tag(4, v24Frames()) + bytes;
        else if (kind == "mp3 v1")
            bytes = bytes + v1Tag();
        else if (kind == "mp3 v2.3+v1")
            bytes = tag(3, v23Frames()) + bytes + v1Tag();
        else if (kind == "wav info")
            bytes = withChunk(bytes, "LIST", infoChunk());
        else if (kind == "wav id3")
            bytes = withChunk(withChunk(bytes, "LIST", infoChunk()), "id3 ", tag(3, v23Frames()));
        if (!writeAll(path, bytes))
            return QString();
        const QByteArray name = QFile::encodeName(path);
        if (kind == "mp3 ape") {
            TagLib::MPEG::File file(name.constData(), false);
            TagLib::APE::Tag* ape = file.APETag(true);
            for (const auto& [key, value] : QList<QPair<const char*, QByteArray>>{{"Title", "Old Title"},
                                                                                  {"Artist", "Old Artist"},
                                                                                  {"Album", "Old Album"},
                                                                                  {"Album Artist", "Old Band"},
                                                                                  {"Track", "3/12"},
                                                                                  {"Disc", "1/2"},
                                                                                  {"Year", "1999"},
                                                                                  {"Comment", "ape note"},
                                                                                  {"Lyrics", kOldLyrics},
                                                                                  {"Mood", "calm"}})
                ape->setItem(key, TagLib::APE::Item(key, tl(QString::fromUtf8(value))));
            if (!file.save(TagLib::MPEG::File::APE, TagLib::File::StripNone))
                return QString();
        } else if (kind == "flac" || kind == "ogg") {
            std::unique_ptr<TagLib::File> file;
            TagLib::Ogg::XiphComment* comment = nullptr;
            if (kind == "flac") {
                auto* flac = new TagLib::FLAC::File(name.constData(), false);
                file.reset(flac);
                comment = flac->xiphComment(true);
                auto* picture = new TagLib::FLAC::Picture;
                picture->setMimeType("image/png");
                picture->setType(TagLib::FLAC::Picture::FrontCover);
                picture->setData(TagLib::ByteVector(64, '\x5a'));
                flac->addPicture(picture);
            } else {
                auto* ogg = new TagLib::Ogg::Vorbis::File(name.constData(), false);
                file.reset(ogg);
                comment = ogg->tag();
            }
            for (const auto& [key, value] : QList<QPair<const char*, QByteArray>>{{"TITLE", "Old Title"},
                                                                                  {"ARTIST", "Old Artist"},
                                                                                  {"ALBUM", "Old Album"},
                                                                                  {"ALBUMARTIST", "Old Band"},
                                                                                  {"TRACKNUMBER", "3/12"},
                                                                                  {"DISCNUMBER", "1/2"},
                                                                                  {"DATE", "1999"},
                                                                                  {"COMMENT", "one"},
                                                                                  {"LYRICS", kOldLyrics},
                                                                                  {"MOOD", "calm"}})
                comment->addField(key, tl(QString::fromUtf8(value)), true);
            comment->addField("COMMENT", "two", false);
            if (!file->save())
                return QString();
        } else if (kind == "m4a") {
            TagLib::MP4::File file(name.constData(), false);
            TagLib::MP4::Tag* mp4 = file.tag();
            mp4->setItem("\251nam", TagLib::StringList("Old Title"));
            mp4->setItem("\251ART", TagLib::StringList("Old Artist"));
            mp4->setItem("\251alb", TagLib::StringList("Old Album"));
            mp4->setItem("aART", TagLib::StringList("Old Band"));
            mp4->setItem("trkn", TagLib::MP4::Item(3, 12));
            mp4->setItem("disk", TagLib::MP4::Item(1, 2));
            mp4->setItem("\251day", TagLib::StringList("1999"));
            mp4->setItem("\251cmt", TagLib::StringList("mp4 note"));
            mp4->setItem("\251gen", TagLib::StringList("Rock"));
            mp4->setItem("\251lyr", TagLib::StringList(tl(QString::fromUtf8(kOldLyrics))));
            mp4->setItem("----:com.apple.iTunes:MOOD", TagLib::StringList("calm"));
            mp4->setItem("cpil", TagLib::MP4::Item(true));
            mp4->setItem("covr", TagLib::MP4::CoverArtList().append(
                                     TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, TagLib::ByteVector(64, '\x5a'))));
            if (!file.save())
                return QString();
        }
        return path;
    }

    // The audio as stored, where a tag save leaves it byte for byte (MP3,
    // WAV, FLAC frames), else the decoded audio's checksum.
    QByteArray audioOf(const QString& kind, const QString& path)
    {
        const QByteArray bytes = readAll(path);
        if (kind.startsWith("mp3")) {
            const QByteArray stream = m_base.value("mp3");
            return bytes.contains(stream) ? stream : QByteArray("missing");
        }
        if (kind.startsWith("wav")) {
            quint32 size = 0;
            const qsizetype at = chunkData(bytes, "data", &size);
            return at < 0 ? QByteArray() : bytes.mid(at, size);
        }
        if (kind == "flac") {
            qsizetype at = 4;
            bool last = false;
            while (!last && at + 4 <= bytes.size()) {
                last = quint8(bytes.at(at)) & 0x80;
                at += 4 + (quint32(quint8(bytes.at(at + 1))) << 16 | quint32(quint8(bytes.at(at + 2))) << 8
                           | quint8(bytes.at(at + 3)));
            }
            return bytes.mid(at);
        }
        return decodedMd5(path);
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is not installed");
        QVERIFY(m_dir.isValid());
        const QStringList sine{"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-ac", "2"};
        const QList<QPair<QString, QStringList>> bases{
            {"mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0", "-write_id3v1", "0"}},
            {"flac", {"-c:a", "flac", "-fflags", "+bitexact"}},
            {"ogg", {"-c:a", "libvorbis"}},
            {"m4a", {"-c:a", "aac"}},
            {"wav", {"-fflags", "+bitexact"}},
        };
        for (const auto& [suffix, options] : bases) {
            const QString path = m_dir.filePath("base." + suffix);
            QVERIFY2(ffmpeg(sine + options + QStringList{path}), qPrintable(suffix));
            m_base.insert(suffix, readAll(path));
            m_decoded.insert(suffix, decodedMd5(path));
            QVERIFY(!m_decoded.value(suffix).isEmpty());
        }
        QVERIFY(!m_base.value("mp3").startsWith("ID3"));
    }

    void oneField_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("field");
        const QList<QPair<int, const char*>> fields{{TagTitle, "title"},       {TagArtist, "artist"},
                                                    {TagAlbum, "album"},       {TagAlbumArtist, "album artist"},
                                                    {TagTrackNumber, "track"}, {TagDiscNumber, "disc"},
                                                    {TagLyrics, "lyrics"}};
        for (const char* kind : {"mp3 v2.3", "mp3 v2.4", "mp3 v1", "mp3 ape", "mp3 v2.3+v1", "flac", "ogg", "m4a",
                                 "wav info", "wav id3"})
            for (const auto& [field, name] : fields)
                QTest::addRow("%s, %s", kind, name) << QString::fromLatin1(kind) << field;
    }

    void oneField()
    {
        QFETCH(QString, kind);
        QFETCH(int, field);
        const QString path = fixture(kind);
        QVERIFY(!path.isEmpty());
        const Snapshot before = snapshot(path);
        const QByteArray audio = audioOf(kind, path);
        const Track shownBefore = readTrackTags(path, 0);
        const bool hadId3v2 = before.contains("id3v2 version");
        QVERIFY(before.size() > 5);

        QVERIFY(writeTags(path, kNewTitle, kNewArtist, kNewAlbum, kNewAlbumArtist, 7, 2, kNewLyrics, field));

        const Snapshot after = snapshot(path);
        // Every frame, item and field of another field is as it was, in the
        // same order.
        QStringList keys = before.keys() + after.keys();
        keys.removeDuplicates();
        for (const QString& key : keys) {
            if (keyOfField(key, field) || (key.startsWith("id3v2") && !hadId3v2))
                continue;
            QByteArray expected = before.value(key, "<none>");
            QByteArray actual = after.value(key, "<none>");
            if (key == "id3v2 order") {
                // The edited frame stays where it stood.
                expected.replace(fieldFrameId(field), "");
                actual.replace(fieldFrameId(field), "");
                expected = expected.simplified();
                actual = actual.simplified();
            }
            QVERIFY2(actual == expected, qPrintable(QStringLiteral("%1: %2 became %3")
                                                        .arg(key, QString::fromUtf8(expected.toHex(' ').left(120)),
                                                             QString::fromUtf8(actual.toHex(' ').left(120)))));
        }
        QCOMPARE(audioOf(kind, path), audio);

        // The edited field holds the new value in every tag that has it;
        // numbers keep their totals.
        const QMap<int, QString> expected{{TagTitle, kNewTitle},       {TagArtist, kNewArtist},
                                          {TagAlbum, kNewAlbum},       {TagAlbumArtist, kNewAlbumArtist},
                                          {TagTrackNumber, "7/12"},    {TagDiscNumber, "2/2"},
                                          {TagLyrics, kNewLyrics}};
        const bool id3v2Now = after.contains("id3v2 version");
        if (id3v2Now) {
            QByteArray language;
            QString value = id3v2Text(path, fieldFrameId(field), &language);
            QString want = expected.value(field);
            if (!hadId3v2 && (field == TagTrackNumber) && !before.contains("ape/TRACK"))
                want = "7"; // an ID3v1 track number has no total
            if (!hadId3v2 && field == TagDiscNumber && !before.contains("ape/DISC"))
                want = "2";
            QCOMPARE(value, want);
            if (field == TagLyrics && hadId3v2)
                QCOMPARE(language, QByteArray("eng"));
        }
        const QMap<int, QString> keyOf{{TagTitle, "TITLE"},        {TagArtist, "ARTIST"},
                                       {TagAlbum, "ALBUM"},        {TagAlbumArtist, "ALBUMARTIST"},
                                       {TagTrackNumber, "TRACKNUMBER"}, {TagDiscNumber, "DISCNUMBER"},
                                       {TagLyrics, "LYRICS"}};
        if (before.contains("xiph/TITLE"))
            QCOMPARE(QString::fromUtf8(after.value("xiph/" + keyOf.value(field))), expected.value(field));
        if (before.contains("ape/TITLE")) {
            const QString apeKey = field == TagAlbumArtist   ? "ALBUM ARTIST"
                                   : field == TagTrackNumber ? "TRACK"
                                   : field == TagDiscNumber  ? "DISC"
                                                             : keyOf.value(field);
            QCOMPARE(QString::fromUtf8(after.value("ape/" + apeKey)), expected.value(field));
        }
        if (before.contains("id3v1/title")) {
            if (field == TagTitle)
                QCOMPARE(after.value("id3v1/title"), kNewTitle.toLatin1().left(30));
            if (field == TagArtist)
                QCOMPARE(after.value("id3v1/artist"), QByteArray("New Artist ?") + QByteArray(18, '\0'));
            if (field == TagTrackNumber)
                QCOMPARE(after.value("id3v1/track"), QByteArray("\0\7", 2));
        }
        if (kind == "m4a" && field == TagTrackNumber)
            QCOMPARE(after.value("mp4/trkn"), QByteArray("7/12"));
        if (kind == "m4a" && field == TagDiscNumber)
            QCOMPARE(after.value("mp4/disk"), QByteArray("2/2"));
        if (before.contains("info/INAM") && field == TagTitle)
            QCOMPARE(after.value("info/INAM"), kNewTitle.toLatin1());

        // A tag made new carries what the file's other tags hold, so a
        // player that reads ID3v2 first finds every field.
        if (!hadId3v2 && id3v2Now) {
            for (const auto& [other, text] : QList<QPair<int, QString>>{
                     {TagTitle, "Old Title"}, {TagArtist, "Old Artist"}, {TagAlbum, "Old Album"}})
                if (other != field)
                    QCOMPARE(id3v2Text(path, fieldFrameId(other)), text);
            if (field != TagTrackNumber)
                QVERIFY(id3v2Text(path, "TRCK").startsWith("3"));
            if (kind == "mp3 ape" && field != TagAlbumArtist)
                QCOMPARE(id3v2Text(path, "TPE2"), QStringLiteral("Old Band"));
        }

        // What the library shows changed in the edited field alone.
        const Track shown = readTrackTags(path, 0);
        if (field != TagTitle)
            QCOMPARE(shown.title, shownBefore.title);
        if (field != TagArtist)
            QCOMPARE(shown.artists, shownBefore.artists);
        if (field != TagAlbum)
            QCOMPARE(shown.album, shownBefore.album);
        if (field != TagAlbumArtist && field != TagArtist)
            QCOMPARE(shown.albumArtist, shownBefore.albumArtist);
        if (field != TagTrackNumber)
            QCOMPARE(shown.trackNo, shownBefore.trackNo);
        else
            QCOMPARE(shown.trackNo, 7);
        if (field != TagDiscNumber)
            QCOMPARE(shown.discNo, shownBefore.discNo);
        if (field != TagLyrics)
            QCOMPARE(shown.unsyncedLyrics, shownBefore.unsyncedLyrics);
        QCOMPARE(shown.releaseDate, shownBefore.releaseDate);
    }

    // Lyrics whose only difference is what the editor's text box makes of
    // them (CRLF line ends to LF, the library's trimming) are not written:
    // the file stays byte for byte.
    void lyricsThatOnlyLookChanged_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"mp3 v2.3", "mp3 v2.4", "flac", "m4a", "wav id3"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    void lyricsThatOnlyLookChanged()
    {
        QFETCH(QString, kind);
        const QString path = fixture(kind);
        QVERIFY(!path.isEmpty());
        const QByteArray bytes = readAll(path);
        QVERIFY(writeTags(path, QString(), QString(), QString(), QString(), 0, 0,
                          QStringLiteral("la la\nsecond line\n"), TagLyrics));
        QCOMPARE(readAll(path), bytes);
        // A real change is written.
        QVERIFY(writeTags(path, QString(), QString(), QString(), QString(), 0, 0, kNewLyrics, TagLyrics));
        QCOMPARE(readTrackTags(path, 0).unsyncedLyrics, kNewLyrics);
    }

    // A frame whose encoding byte no ID3v2 version knows (TagLib keeps the
    // byte as it found it) is replaced like any other.
    void frameWithAnUnknownEncoding()
    {
        const QString path = m_dir.filePath("odd encoding.mp3");
        QVERIFY(writeAll(path, tag(3, {{"TIT2", QByteArray("lOld")}, {"TPE1", latin1Text("Singer")}})
                                   + m_base.value("mp3")));
        QVERIFY(writeTags(path, "New", {}, {}, {}, 0, 0, {}, TagTitle));
        const QList<Frame> frames = fileFrames(path);
        QCOMPARE(frames.size(), 2);
        QCOMPARE(frames.at(0), (Frame{"TIT2", latin1Text("New")}));
        QCOMPARE(frames.at(1), (Frame{"TPE1", latin1Text("Singer")}));
    }

    // A tag that grows past the room it had is written through a new file
    // that replaces the old one; one that fits is written in place.
    void growingAndShrinkingId3v2()
    {
        const QString path = fixture("mp3 v2.3");
        QVERIFY(!path.isEmpty());
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
        QVERIFY(QFile::setPermissions(path, permissions));
        const qint64 size = QFileInfo(path).size();
        QVERIFY(writeTags(path, kNewTitle + kNewTitle, {}, {}, {}, 0, 0, {}, TagTitle));
        const qint64 grown = QFileInfo(path).size();
        QVERIFY(grown > size);
        const auto ownerGroupOther = [](QFile::Permissions p) { return int(p) & 0x7077; };
        QCOMPARE(ownerGroupOther(QFileInfo(path).permissions()), ownerGroupOther(permissions));
        // Room was left: the next edits stay in place.
        QVERIFY(writeTags(path, "t", {}, {}, {}, 0, 0, {}, TagTitle));
        QCOMPARE(QFileInfo(path).size(), grown);
        QVERIFY(writeTags(path, kNewTitle, {}, {}, {}, 0, 0, {}, TagTitle));
        QCOMPARE(QFileInfo(path).size(), grown);
        QCOMPARE(id3v2Text(path, "TIT2"), kNewTitle);
        QVERIFY(readAll(path).contains(m_base.value("mp3")));
    }

    // Lyrics stored with a language and a description (and CRLF line ends)
    // are what the editor shows when the file has no others, and an edit of
    // them goes back into their frame, keeping language and description;
    // beside plain lyrics they stay hidden and untouched. A title edit
    // leaves them byte for byte.
    void describedLyrics_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("alsoPlain");
        for (const char* kind : {"mp3 v2.3", "mp3 v2.4", "mp3 v2.3+v1", "mp3 two id3v2 tags", "mp3 padded v2.3",
                                 "wav id3"}) {
            QTest::addRow("%s", kind) << QString::fromLatin1(kind) << false;
            QTest::addRow("%s, beside plain lyrics", kind) << QString::fromLatin1(kind) << true;
        }
    }

    void describedLyrics()
    {
        QFETCH(QString, kind);
        QFETCH(bool, alsoPlain);
        QList<Frame> frames = kind == "mp3 v2.4" ? v24Frames() : v23Frames();
        const Frame described{"USLT", languageText("fra", "desc", "paroles\r\ndeuxi\xe8me ligne")};
        for (Frame& frame : frames)
            if (frame.first == "USLT")
                frame = described;
        if (alsoPlain)
            frames << Frame{"USLT", languageText("eng", "", kOldLyrics)};
        const QString path = id3Fixture(kind, frames);
        QVERIFY(!path.isEmpty());
        const QByteArray audio = audioOf(kind, path);

        // Saved with another title and the lyrics as shown: the lyrics are
        // no edit.
        QString shown;
        QVERIFY(saveFromEditor(path, QStringLiteral("Other Title"), QString(), &shown));
        QCOMPARE(shown, alsoPlain ? QStringLiteral("la la\nsecond line") : QStringLiteral("paroles\ndeuxi\u00e8me ligne"));
        QList<Frame> expected = frames;
        expected[0] = {"TIT2", latin1Text("Other Title")};
        QCOMPARE(fileFrames(path), expected);

        // The lyrics typed over: the frame shown takes them.
        QVERIFY(saveFromEditor(path, QString(), kNewLyrics));
        const qsizetype at = alsoPlain ? expected.size() - 1 : expected.indexOf(described);
        expected[at] = {"USLT", languageText(alsoPlain ? "eng" : "fra", alsoPlain ? "" : "desc", kNewLyrics.toLatin1())};
        QCOMPARE(fileFrames(path), expected);
        QCOMPARE(readTrackTags(path, 0).unsyncedLyrics, kNewLyrics);
        QCOMPARE(audioOf(kind, path), audio);
        if (kind == "mp3 two id3v2 tags")
            QVERIFY(readAll(path).contains(tag(3, {{"TIT2", latin1Text("Second Tag")}}) + m_base.value("mp3")));
        if (kind == "mp3 v2.3+v1")
            QCOMPARE(readAll(path).right(128), id3v1("Other Title", "Old Artist", "Old Album", "1999", "v1 comment", 3, 17));

        // Cleared: the lyrics shown go, lyrics not shown stay (and are shown
        // from then on).
        QVERIFY(saveFromEditor(path, QString(), QStringLiteral("")));
        expected.removeAt(at);
        QCOMPARE(fileFrames(path), expected);
        QCOMPARE(readTrackTags(path, 0).unsyncedLyrics,
                 alsoPlain ? QStringLiteral("paroles\r\ndeuxi\u00e8me ligne") : QString());
    }

    // An ID3v2.3 tag with an extended header, which the tag library reads
    // as holding no frames. The library reads lyrics through the editor's
    // own frame reader, so the editor shows the lyrics an edit replaces
    // (described lyrics where there are no others, plain ones where there
    // are), and typed lyrics replace those and no others.
    void lyricsBehindAnExtendedHeader_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("alsoPlain");
        for (const char* kind : {"mp3", "wav"}) {
            QTest::addRow("%s, described lyrics", kind) << QString::fromLatin1(kind) << false;
            QTest::addRow("%s, plain and described lyrics", kind) << QString::fromLatin1(kind) << true;
        }
    }

    void lyricsBehindAnExtendedHeader()
    {
        QFETCH(QString, kind);
        QFETCH(bool, alsoPlain);
        QList<Frame> frames{{"TIT2", latin1Text("Old Title")},
                            {"TPE1", latin1Text("Old Artist")},
                            {"USLT", languageText("fra", "desc", "secret lyrics")}};
        if (alsoPlain)
            frames << Frame{"USLT", languageText("eng", "", "plain lyrics")};
        const QByteArray tagBytes = withExtendedHeader(tag(3, frames));
        const QString path = m_dir.filePath("extended." + kind);
        QVERIFY(writeAll(path, kind == "mp3" ? tagBytes + m_base.value("mp3")
                                             : withChunk(m_base.value("wav"), "id3 ", tagBytes)));

        // Saved with another title: the lyrics shown are no edit.
        QString shown;
        QVERIFY(saveFromEditor(path, QStringLiteral("Other Title"), QString(), &shown));
        QCOMPARE(shown, alsoPlain ? QStringLiteral("plain lyrics") : QStringLiteral("secret lyrics"));
        QList<Frame> expected = frames;
        expected[0] = {"TIT2", latin1Text("Other Title")};
        QCOMPARE(fileFrames(path), expected);

        QVERIFY(saveFromEditor(path, QString(), kNewLyrics, &shown));
        expected.last() = {"USLT", languageText(alsoPlain ? "eng" : "fra", alsoPlain ? "" : "desc", kNewLyrics.toLatin1())};
        QCOMPARE(fileFrames(path), expected);
        QCOMPARE(readTrackTags(path, 0).unsyncedLyrics, kNewLyrics);
        QCOMPARE(audioOf(kind, path), audioOf(kind, m_dir.filePath("base." + kind)));
    }

    // A frame the library's tag reader cannot parse (an empty one, a v2.4
    // frame whose flags promise a data length it does not hold) ends its
    // reading of the tag: a title and artist written after it would never
    // show. The edit drops such a frame; the edited fields read back, and
    // every other frame stays byte for byte.
    void unreadableFrameBeforeTheEdited_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QByteArray>("unreadable");
        QTest::newRow("v2.3, an empty TXXX") << 3 << QByteArray("TXXX\0\0\0\0\0\0", 10);
        QTest::newRow("v2.4, flags 0xff") << 4 << QByteArray("TXXX\0\0\0\2\xff\xff\0x", 12);
    }

    void unreadableFrameBeforeTheEdited()
    {
        QFETCH(int, version);
        QFETCH(QByteArray, unreadable);
        const QList<Frame> kept{{"TALB", latin1Text("Old Album")}, {"COMM", languageText("eng", "", "a note")}};
        const QByteArray whole = tag(version, QList<Frame>{{"TIT2", latin1Text("Old Title")},
                                                           {"TPE1", latin1Text("Old Artist")}}
                                                  + kept);
        // The unreadable frame first, the tag's size grown by it.
        const QByteArray tagBytes = whole.left(6) + synchsafe32(quint32(whole.size() - 10 + unreadable.size()))
                                    + unreadable + whole.mid(10);
        const QString path = m_dir.filePath(QStringLiteral("unreadable v2.%1.mp3").arg(version));
        QVERIFY(writeAll(path, tagBytes + m_base.value("mp3")));

        QVERIFY(writeTags(path, "New Title", "New Artist", {}, {}, 0, 0, {}, TagTitle | TagArtist));
        const Track shown = readTrackTags(path, 0);
        QCOMPARE(shown.title, QStringLiteral("New Title"));
        QCOMPARE(shown.artists, QStringList{"New Artist"});
        QCOMPARE(shown.album, QStringLiteral("Old Album"));
        const QList<Frame> expected = QList<Frame>{{"TIT2", latin1Text("New Title")}, {"TPE1", latin1Text("New Artist")}}
                                      + kept;
        QCOMPARE(fileFrames(path), expected);
        QCOMPARE(audioOf("mp3", path), m_base.value("mp3"));
    }

    // An M4A whose tags are keyed ("mdta") items, as ffmpeg writes them on
    // request: the tag library reads none of them, and a title edit saved
    // through it would keep the title alone. Such a file is refused, with a
    // word on why, and left as it was.
    void keyedMp4TagsAreRefused()
    {
        const QString path = m_dir.filePath("keyed.m4a");
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-c:a", "aac", "-metadata",
                        "title=Old Title", "-metadata", "artist=Old Artist", "-metadata", "album=Old Album",
                        "-metadata", "track=3", "-metadata", "lyrics=la la", "-movflags", "+use_metadata_tags",
                        path}));
        const QByteArray before = readAll(path);
        QString error;
        QVERIFY(!writeTags(path, "New Title", {}, {}, {}, 0, 0, {}, TagTitle, &error));
        QVERIFY2(error.contains("mdta"), qPrintable(error));
        QCOMPARE(readAll(path), before);
    }

    // An M4A without its movie box, whose media data holds an Ogg Opus
    // stream: the tag library, failing to read it as what its name says,
    // takes it for Opus by its content and writes a comment into the media
    // data. A file is edited only as what its name says it is.
    void contentOtherThanItsNameIsLeftAlone()
    {
        const QString opus = m_dir.filePath("inside.opus");
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-c:a", "libopus", opus}));
        const QByteArray media = readAll(opus);
        const QByteArray head = m_base.value("m4a");
        const quint32 ftypSize = quint32(quint8(head.at(0))) << 24 | quint32(quint8(head.at(1))) << 16
                                 | quint32(quint8(head.at(2))) << 8 | quint8(head.at(3));
        QCOMPARE(head.mid(4, 4), QByteArray("ftyp"));
        const QByteArray bytes = head.left(ftypSize) + bigEndian32(quint32(media.size() + 8)) + "mdat" + media;
        const QString path = m_dir.filePath("no movie.m4a");
        QVERIFY(writeAll(path, bytes));
        QString error;
        QVERIFY(!writeTags(path, "New Title", {}, {}, {}, 0, 0, {}, TagTitle, &error));
        QCOMPARE(readAll(path), bytes);
    }

    // FLAC in Ogg whose comment page was lost, a padding block after it
    // left: it still decodes whole, and the tag library, finding no comment,
    // writes its new one over the stream's first packet, so that the file
    // decodes to nothing. The edit is refused, or, if made, keeps every
    // sample.
    void oggFlacWithoutItsCommentPage()
    {
        const QString source = m_dir.filePath("with comment.oga");
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "2", "-c:a", "flac", "-f", "ogg",
                        source}));
        QByteArray bytes = readAll(source);
        // The second page holds the comment (the first one the stream
        // header); a page with a padding block takes its place.
        const qsizetype second = bytes.indexOf("OggS", 4);
        const qsizetype third = bytes.indexOf("OggS", second + 4);
        QVERIFY(second > 0 && third > second);
        QCOMPARE(quint8(bytes.at(second + 27 + quint8(bytes.at(second + 26))) & 0x7f), quint8(4));
        const QByteArray padding = QByteArray("\x81\0\0\x10", 4) + QByteArray(16, '\0');
        QByteArray page = bytes.mid(second, 26) + char(1) + char(padding.size()) + padding;
        page.replace(22, 4, littleEndian32(oggCrc(page)));
        bytes.replace(second, third - second, page);
        const QString path = m_dir.filePath("no comment.oga");
        QVERIFY(writeAll(path, bytes));
        const QByteArray decoded = decodedMd5(path);
        QCOMPARE(decoded, decodedMd5(source));

        if (writeTags(path, {}, {}, {}, {}, 0, 0, kNewLyrics, TagLyrics))
            QCOMPARE(decodedMd5(path), decoded);
        else
            QCOMPARE(readAll(path), bytes);
    }

    // A tag whose header claims more bytes than the file holds: TagLib
    // would take everything after the frames (the audio and the ID3v1 tag)
    // for part of the tag and write its new tag over all of it. The edit is
    // refused and the file left byte for byte, whatever the field.
    void overlongTagIsLeftAlone_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("field");
        QTest::newRow("mp3, title") << "mp3" << int(TagTitle);
        QTest::newRow("mp3, disc") << "mp3" << int(TagDiscNumber);
        QTest::newRow("mp3, lyrics") << "mp3" << int(TagLyrics);
        QTest::newRow("mp3, filling") << "mp3" << 0;
        QTest::newRow("wav chunk, title") << "wav" << int(TagTitle);
        QTest::newRow("wav chunk, disc") << "wav" << int(TagDiscNumber);
        // Written as a stream: the data chunk's size is 0xFFFFFFFF, so a tag
        // chunk after it would be read as audio.
        QTest::newRow("streamed wav, title") << "streamed wav" << int(TagTitle);
        // A chunk whose name is not printable: TagLib reads no further and
        // would write its new tag over the chunks after it.
        QTest::newRow("wav unreadable chunk, title") << "unreadable wav" << int(TagTitle);
    }

    void overlongTagIsLeftAlone()
    {
        QFETCH(QString, kind);
        QFETCH(int, field);
        const QString path = m_dir.filePath("overlong." + kind.section(' ', -1));
        QList<Frame> frames = v23Frames();
        if (field == 0)
            frames.removeFirst(); // no title: there is something to fill
        QByteArray bytes;
        if (kind == "mp3") {
            bytes = tag(3, frames) + m_base.value("mp3") + v1Tag();
            bytes.replace(6, 4, synchsafe32(quint32(bytes.size() - 10 + 500)));
        } else if (kind == "unreadable wav") {
            bytes = withChunk(withChunk(m_base.value("wav"), "\xe4xyz", QByteArray(8, '\0')), "id3 ", tag(3, frames));
        } else if (kind == "streamed wav") {
            bytes = m_base.value("wav");
            bytes.replace(4, 4, QByteArray(4, '\xff'));
            bytes.replace(chunkData(bytes, "data") - 4, 4, QByteArray(4, '\xff'));
        } else {
            bytes = withChunk(m_base.value("wav"), "id3 ", tag(3, frames));
            const qsizetype chunk = chunkData(bytes, "id3 ") - 8;
            bytes.replace(chunk + 4, 4, littleEndian32(quint32(bytes.size() - chunk - 8 + 500)));
        }
        QVERIFY(writeAll(path, bytes));
        if (field == 0) {
            Track track = readTrackTags(path, 0);
            track.title = QStringLiteral("Filled Title");
            QVERIFY(!fillMissingTagFields(track));
        } else {
            QVERIFY(!writeTags(path, kNewTitle, {}, {}, {}, 0, 2, kNewLyrics, field));
        }
        QCOMPARE(readAll(path), bytes);
        QCOMPARE(QDir(m_dir.path()).entryList({".tavrin-*"}, QDir::Files | QDir::Hidden), QStringList());
    }
};

QTEST_MAIN(TestTagEdits)
#include "test_tag_edits.moc"
