/*
 * Makes audio and picture files on disk for the library tests, then changes their tags or embedded
 * art. WAV files need no outside program, while encoded formats come from an ffmpeg child process
 * whose codec follows the file suffix. Tagging and embedding open an existing file, so it has to
 * be written first. Functions that write to a path report failure as false, which leaves the
 * checking to the caller.
 */
#include "LibraryFixtures.h"

#include "AudioFixtures.h"
#include "ChildProcessWait.h"

#include <QBuffer>
#include <QFile>
#include <QtEndian>
#include <QImage>
#include <QProcess>

#include <attachedpictureframe.h>
#include <fileref.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpegfile.h>
#include <tpropertymap.h>
#include <opusfile.h>
#include <vorbisfile.h>
#include <xiphcomment.h>

namespace fixtures {

namespace {

TagLib::String tagText(const QString& text)
{
    return TagLib::String(text.toUtf8().constData(), TagLib::String::UTF8);
}

// Allocated for a TagLib object that takes ownership in addPicture, so callers must not delete it.
// The MIME type is fixed, so the bytes should be PNG, the default of imageBytes.
TagLib::FLAC::Picture* flacPicture(const QByteArray& bytes)
{
    auto* picture = new TagLib::FLAC::Picture;
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType("image/png");
    picture->setData(TagLib::ByteVector(bytes.constData(), uint(bytes.size())));
    return picture;
}

} // namespace

bool writeWav(const QString& path, int milliseconds)
{
    const int rate = 44100;
    // Widening to qint64 first keeps the product from overflowing int, which would happen from
    // about 48.7 seconds on. The default 100 ms gives 44100 * 100 / 1000 = 4410 frames.
    return AudioFixtures::writeWav(path, AudioFixtures::silence(qint64(rate) * milliseconds / 1000, 2), 2, rate);
}

bool writeWavWithInfo(const QString& path, const QList<QPair<QByteArray, QString>>& info, int milliseconds)
{
    if (!writeWav(path, milliseconds))
        return false;
    auto le32 = [](quint32 v) {
        QByteArray bytes(4, '\0');
        qToLittleEndian(v, bytes.data());
        return bytes;
    };
    QByteArray chunk("INFO");
    for (const auto& [key, value] : info) {
        // RIFF chunks start on even offsets, so odd text gets a pad byte that the size field
        // leaves out. "Song" takes 5 bytes with its NUL and is stored in 6; "One" takes 4 and
        // needs no pad.
        QByteArray text = value.toUtf8() + '\0';
        if (text.size() % 2)
            text += '\0';
        chunk += key.left(4) + le32(quint32(value.toUtf8().size() + 1)) + text;
    }
    chunk = "LIST" + le32(quint32(chunk.size())) + chunk;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray all = file.readAll() + chunk;
    // The RIFF size at offset 4 must grow with the appended chunk, or readers could stop before
    // it. It counts what follows the first 8 bytes.
    qToLittleEndian(quint32(all.size() - 8), all.data() + 4);
    return file.seek(0) && file.write(all) == all.size();
}

bool encodeAudio(const QString& path, int milliseconds)
{
    // The sine source has no end of its own, so -t sets the length in seconds: 200 ms becomes 0.2.
    // With stdin off ffmpeg cannot ask before overwriting, hence -y.
    QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                     QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                     QStringLiteral("-i"), QStringLiteral("sine=frequency=440:sample_rate=44100"),
                     QStringLiteral("-t"), QString::number(milliseconds / 1000.0)};
    const QString suffix = path.section(QLatin1Char('.'), -1).toLower();
    // flac has no branch: without -c:a ffmpeg picks the encoder from the output suffix.
    if (suffix == QLatin1String("mp3"))
        args << QStringLiteral("-c:a") << QStringLiteral("libmp3lame");
    else if (suffix == QLatin1String("ogg"))
        args << QStringLiteral("-c:a") << QStringLiteral("libvorbis");
    else if (suffix == QLatin1String("opus"))
        args << QStringLiteral("-c:a") << QStringLiteral("libopus");
    else if (suffix == QLatin1String("m4a"))
        args << QStringLiteral("-c:a") << QStringLiteral("aac");
    args << path;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    return ChildProcessWait::waitForExit(ffmpeg) && ffmpeg.exitStatus() == QProcess::NormalExit
        && ffmpeg.exitCode() == 0;
}

bool writeTags(const QString& path, const QMap<QString, QStringList>& properties)
{
    const QByteArray name = QFile::encodeName(path);
    TagLib::FileRef ref(name.constData());
    if (ref.isNull() || !ref.file())
        return false;
    TagLib::PropertyMap map;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        TagLib::StringList values;
        for (const QString& value : it.value())
            values.append(tagText(value));
        map.insert(tagText(it.key()), values);
    }
    ref.file()->setProperties(map);
    return ref.save();
}

QByteArray imageBytes(const QSize& size, const char* format, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

bool writeImage(const QString& path, const QSize& size, const char* format, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path, format);
}

// Picks the TagLib class by suffix, since the containers store art in different ways; other
// suffixes, such as wav, return false.
bool embedPictures(const QString& path, const QList<QByteArray>& pictures)
{
    const QByteArray name = QFile::encodeName(path);
    const QString suffix = path.section(QLatin1Char('.'), -1).toLower();
    if (suffix == QLatin1String("mp3")) {
        TagLib::MPEG::File file(name.constData());
        if (!file.isValid())
            return false;
        TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
        for (const QByteArray& bytes : pictures) {
            auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
            frame->setMimeType("image/png");
            frame->setType(TagLib::ID3v2::AttachedPictureFrame::Other);
            frame->setPicture(TagLib::ByteVector(bytes.constData(), uint(bytes.size())));
            tag->addFrame(frame);
        }
        return file.save();
    }
    if (suffix == QLatin1String("flac")) {
        TagLib::FLAC::File file(name.constData());
        if (!file.isValid())
            return false;
        for (const QByteArray& bytes : pictures)
            file.addPicture(flacPicture(bytes));
        return file.save();
    }
    if (suffix == QLatin1String("ogg")) {
        TagLib::Ogg::Vorbis::File file(name.constData());
        if (!file.isValid())
            return false;
        for (const QByteArray& bytes : pictures)
            file.tag()->addPicture(flacPicture(bytes));
        return file.save();
    }
    if (suffix == QLatin1String("m4a")) {
        TagLib::MP4::File file(name.constData());
        if (!file.isValid() || !file.tag())
            return false;
        TagLib::MP4::CoverArtList covers;
        for (const QByteArray& bytes : pictures)
            covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG,
                                                TagLib::ByteVector(bytes.constData(), uint(bytes.size()))));
        // Setting the item replaces covers already in the file, unlike the other branches, which
        // add to what is there.
        file.tag()->setItem("covr", TagLib::MP4::Item(covers));
        return file.save();
    }
    if (suffix == QLatin1String("opus")) {
        TagLib::Ogg::Opus::File file(name.constData());
        if (!file.isValid())
            return false;
        for (const QByteArray& bytes : pictures)
            file.tag()->addPicture(flacPicture(bytes));
        return file.save();
    }
    return false;
}

bool copyFile(const QString& from, const QString& to)
{
    // QFile::copy refuses to overwrite, so the target goes first. The two paths must differ, or
    // the source would be deleted before the copy.
    QFile::remove(to);
    return QFile::copy(from, to);
}

} // namespace fixtures
