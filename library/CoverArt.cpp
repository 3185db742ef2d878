/*
 * Finds, decodes and scales the cover picture of a local track. The embedded route picks a tag
 * reader by file suffix, copies out the first picture's bytes and decodes them; the folder route
 * ranks image files by name and pixel area, then decodes down the ranking until one succeeds. Both
 * read through readScaled, which asks the decoder for a reduced size up front, and both end in the
 * 32-bit form pixmapReadyImage makes. The pixmap functions at the end only wrap the image
 * functions. An optional atomic flag, polled between steps and at each device read, lets another
 * thread end the work.
 */
#include "CoverArt.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>

#include <algorithm>

#include <attachedpictureframe.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpegfile.h>
#include <vorbisfile.h>
#include <xiphcomment.h>

namespace {

// The path in the form TagLib's file classes take.
#ifdef Q_OS_WIN
using TagFileName = const wchar_t*;
struct NativeName
{
    explicit NativeName(const QString& path) : text(path) {}
    // The pointer goes into `text`, so the NativeName must outlive every use of it; the readers
    // below keep theirs in a local declared before the TagLib file.
    TagFileName name() const { return reinterpret_cast<const wchar_t*>(text.utf16()); }
    QString text;
};
#else
struct NativeName
{
    explicit NativeName(const QString& path) : bytes(QFile::encodeName(path)) {}
    const char* name() const { return bytes.constData(); }
    QByteArray bytes;
};
#endif

// Position is rank: coverRank returns an index into this list, so reordering it changes which file
// wins.
const QStringList& coverNames()
{
    static const QStringList names{QStringLiteral("cover"),  QStringLiteral("folder"),
                                   QStringLiteral("front"),  QStringLiteral("album"),
                                   QStringLiteral("albumart"), QStringLiteral("artwork")};
    return names;
}

// Expects the suffix in lower case and without its dot; the comparison is exact.
bool isCoverImageSuffix(const QString& suffix)
{
    static const QStringList suffixes{QStringLiteral("png"), QStringLiteral("webp"), QStringLiteral("jpg"),
                                      QStringLiteral("jpeg"), QStringLiteral("bmp"), QStringLiteral("gif")};
    return suffixes.contains(suffix);
}

// The preference rank of a folder image's name, -1 when it is no cover:
// the index of its key (lower case, blanks, "_" and "-" removed) among the
// cover names; a key starting with "cover" ranks 0 ("cover_small"); and a
// cover name followed by "cover" ("Front Cover", "albumcover") takes that
// name's rank. Nothing else counts, so "album_back" or "front_inlay" are no
// covers however they start.
int coverRank(const QString& completeBaseName)
{
    static const QRegularExpression separators(QStringLiteral("[\\s_\\-]+"));
    QString key = completeBaseName.toLower();
    key.remove(separators);
    const QStringList& names = coverNames();
    const int exact = int(names.indexOf(key));
    if (exact >= 0)
        return exact;
    if (key.startsWith(QLatin1String("cover")))
        return 0;
    // 5 is the length of "cover": "Front Cover" becomes "frontcover", leaves "front" and ranks 2,
    // while "backcover" leaves "back", which is not in the list, and falls through to -1.
    if (key.endsWith(QLatin1String("cover"))) {
        const int named = int(names.indexOf(key.chopped(5)));
        if (named >= 0)
            return named;
    }
    return -1;
}

// Scales up as well as down: 3000x2000 at edge 300 gives 300x200, and 150x100 gives 300x200 too.
QSize fitSquare(const QSize& size, int edge)
{
    return size.scaled(edge, edge, Qt::KeepAspectRatio);
}

QImage fitImage(const QImage& image, int size)
{
    if (image.isNull() || size < 1)
        return image;
    return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// A null flag means the work cannot be stopped. Relaxed order is enough because the flag publishes
// no other data; a late look costs only one more step.
bool stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load(std::memory_order_relaxed);
}

// Hands a decoder the bytes of `inner` until `stop` is set; from then on
// every read fails, and decoders give up at their next read.
class StoppableDevice : public QIODevice
{
public:
    StoppableDevice(QIODevice* inner, const std::atomic<bool>* stop) : m_inner(inner), m_stop(stop)
    {
        // Unbuffered: each read of the decoder is one look at the flag.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return m_inner->isSequential(); }
    qint64 size() const override { return m_inner->size(); }
    // Both positions have to move together: the base class tracks this device's own position,
    // while readData takes bytes from wherever `inner` stands.
    bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_inner->seek(pos); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (stopped(m_stop))
            return -1;
        return m_inner->read(data, maxSize);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QIODevice* m_inner;
    const std::atomic<bool>* m_stop;
};

// Reads one image through the reader, already scaled near the wanted size
// when the reader knows the image's size.
QImage readScaled(QImageReader& reader, int size)
{
    // The size set below applies before the image is turned upright. Since the target is a square,
    // that order does no harm: a 4000x3000 picture stored on its side, wanted at 400, decodes to
    // 400x300 and turns into 300x400, still within the edge.
    reader.setAutoTransform(true);
    if (size >= 1) {
        const QSize full = reader.size();
        if (full.isValid())
            reader.setScaledSize(fitSquare(full, size));
    }
    return reader.read();
}

// Reads each pixel as a 32-bit QRgb, so the image must already be in a 32-bit ARGB format. Ends at
// the first pixel that is not fully opaque.
bool hasTransparentPixels(const QImage& premultiplied)
{
    for (int y = 0; y < premultiplied.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(premultiplied.constScanLine(y));
        for (int x = 0; x < premultiplied.width(); ++x)
            if (qAlpha(line[x]) != 255)
                return true;
    }
    return false;
}

// The suffix alone decides, not the content. Any other suffix yields no bytes, which callers treat
// like a track without a picture.
QByteArray embeddedCoverData(const QString& trackPath)
{
    const QString suffix = QFileInfo(trackPath).suffix().toLower();
    if (suffix == QLatin1String("mp3"))
        return mp3CoverData(trackPath);
    if (suffix == QLatin1String("flac"))
        return flacCoverData(trackPath);
    if (suffix == QLatin1String("ogg") || suffix == QLatin1String("oga"))
        return oggCoverData(trackPath);
    if (suffix == QLatin1String("m4a") || suffix == QLatin1String("mp4") || suffix == QLatin1String("alac"))
        return mp4CoverData(trackPath);
    return {};
}

} // namespace

QByteArray byteVectorToQByteArray(const TagLib::ByteVector& bytes)
{
    // This constructor copies the bytes, which the readers below rely on: their TagLib file, and
    // the pictures it owns, are gone once they return.
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

QByteArray mp3CoverData(const QString& path)
{
    const NativeName name(path);
    // The false skips reading the audio properties, which a cover does not need; the other formats
    // do the same.
    TagLib::MPEG::File file(name.name(), false);
    if (!file.isValid())
        return {};
    // With false, a file without an ID3v2 tag gives null here instead of a new empty tag.
    const TagLib::ID3v2::Tag* tag = file.ID3v2Tag(false);
    if (!tag)
        return {};
    const auto& frames = tag->frameListMap();
    const auto found = frames.find("APIC");
    if (found == frames.end())
        return {};
    for (const TagLib::ID3v2::Frame* frame : found->second) {
        // A frame filed under this id need not be of the picture class, so the cast skips those
        // that are not. The first match wins whatever picture type it declares.
        if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame))
            return byteVectorToQByteArray(picture->picture());
    }
    return {};
}

QByteArray flacCoverData(const QString& path)
{
    const NativeName name(path);
    TagLib::FLAC::File file(name.name(), false);
    if (!file.isValid())
        return {};
    // The list holds pointers to pictures that `file` owns; they must not be deleted here or used
    // after it.
    const TagLib::List<TagLib::FLAC::Picture*> pictures = file.pictureList();
    if (pictures.isEmpty())
        return {};
    return byteVectorToQByteArray(pictures.front()->data());
}

QByteArray oggCoverData(const QString& path)
{
    const NativeName name(path);
    TagLib::Ogg::Vorbis::File file(name.name(), false);
    if (!file.isValid())
        return {};
    TagLib::Ogg::XiphComment* comment = file.tag();
    if (!comment)
        return {};
    const TagLib::List<TagLib::FLAC::Picture*> pictures = comment->pictureList();
    if (pictures.isEmpty())
        return {};
    return byteVectorToQByteArray(pictures.front()->data());
}

QByteArray mp4CoverData(const QString& path)
{
    const NativeName name(path);
    TagLib::MP4::File file(name.name(), false);
    if (!file.isValid())
        return {};
    const TagLib::MP4::Tag* tag = file.tag();
    if (!tag)
        return {};
    const TagLib::MP4::ItemMap items = tag->itemMap();
    const auto found = items.find("covr");
    if (found == items.end())
        return {};
    const TagLib::MP4::CoverArtList covers = found->second.toCoverArtList();
    if (covers.isEmpty())
        return {};
    return byteVectorToQByteArray(covers.front().data());
}

QImage pixmapReadyImage(const QImage& image)
{
    // What QPixmap::fromImage makes of an image on a 32-bit screen: opaque
    // pictures become RGB32, the rest premultiplied ARGB.
    if (image.isNull())
        return image;
    if (!image.hasAlphaChannel())
        return image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    QImage argb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // An alpha channel without a transparent pixel is common. Opaque premultiplied pixels have the
    // same bits as RGB32, so changing the label is enough and no pixel is converted.
    if (!hasTransparentPixels(argb))
        argb.reinterpretAsFormat(QImage::Format_RGB32);
    return argb;
}

QImage imageFromData(const QByteArray& data, int size, const std::atomic<bool>* stop)
{
    if (data.isEmpty() || stopped(stop))
        return {};
    // QBuffer wants a non-const array. This copy shares the caller's bytes, so none are duplicated
    // for reading.
    QByteArray bytes = data;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImage image;
    if (stop) {
        StoppableDevice device(&buffer, stop);
        QImageReader reader(&device);
        image = readScaled(reader, size);
    } else {
        QImageReader reader(&buffer);
        image = readScaled(reader, size);
    }
    // Checked before the fallback, because loadFromData reads the bytes directly and could not be
    // interrupted.
    if (stopped(stop))
        return {};
    // A second try without the reader's scaling, so the result may be full size; fitImage below
    // brings it down. An image the reader already scaled has the target size and passes through
    // unchanged.
    if (image.isNull())
        image.loadFromData(data);
    return fitImage(pixmapReadyImage(image), size);
}

QImage readFittedImage(const QString& path, int size, const std::atomic<bool>* stop)
{
    if (!stop) {
        QImageReader reader(path);
        return pixmapReadyImage(readScaled(reader, size));
    }
    QFile file(path);
    if (stopped(stop) || !file.open(QIODevice::ReadOnly))
        return {};
    StoppableDevice device(&file, stop);
    QImageReader reader(&device);
    const QImage image = readScaled(reader, size);
    if (stopped(stop))
        return {};
    return pixmapReadyImage(image);
}

// The flag is first looked at once the tag has been read, so a stop does not shorten the tag
// reading itself. Bytes that are present but do not decode count as no embedded picture and lead
// to the folder as well.
QImage embeddedCoverImage(const QString& trackPath, int size, bool fallbackToFolder, const std::atomic<bool>* stop)
{
    const QImage image = imageFromData(embeddedCoverData(trackPath), size, stop);
    if (!image.isNull() || stopped(stop))
        return image;
    if (fallbackToFolder)
        return folderCoverImage(trackPath, size, stop);
    return {};
}

QImage folderCoverImage(const QString& trackPath, int size, const std::atomic<bool>* stop)
{
    struct Candidate
    {
        QString path;
        int rank;
        qint64 area;
        int order;
    };

    const QDir folder = QFileInfo(trackPath).absoluteDir();
    const QFileInfoList entries =
        folder.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    QList<Candidate> candidates;
    for (const QFileInfo& entry : entries) {
        if (stopped(stop))
            return {};
        if (!isCoverImageSuffix(entry.suffix().toLower()))
            continue;
        // The name is tested before the file is opened, so unrelated images in the folder cost no
        // read.
        const int rank = coverRank(entry.completeBaseName());
        if (rank < 0)
            continue;
        // Compare images by their real size from the header, so a smaller
        // file cannot win by being read at the same scaled size.
        QSize real = QImageReader(entry.filePath()).size();
        // No size from the header: only a full decode can tell it, and a file that fails both ways
        // of loading is no candidate.
        if (!real.isValid()) {
            QImageReader reader(entry.filePath());
            reader.setAutoTransform(true);
            QImage image = reader.read();
            if (image.isNull())
                image.load(entry.filePath());
            if (image.isNull())
                continue;
            real = image.size();
        }
        // Widened before multiplying, as 50000x50000 is 2.5 billion and would overflow an int. The
        // last value is the place in name order.
        candidates.append({entry.filePath(), rank, qint64(real.width()) * real.height(),
                           int(candidates.size())});
    }
    // Rank comes before area: a 500x500 "cover.jpg" beats a 3000x3000 "front.png", but a 200x200
    // "cover_small.png", also rank 0, loses to it with 40000 pixels against 250000. std::sort is
    // not stable, so `order` settles full ties by file name.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        if (a.area != b.area)
            return a.area > b.area;
        return a.order < b.order;
    });

    // The best one that actually decodes; a broken file gives way to the next.
    for (const Candidate& candidate : std::as_const(candidates)) {
        QImage image = readFittedImage(candidate.path, size, stop);
        if (stopped(stop))
            return {};
        if (image.isNull())
            image.load(candidate.path);
        if (image.isNull())
            continue;
        // Needed for images that arrive unscaled, from the plain load above or from a reader that
        // did not know the size.
        return fitImage(pixmapReadyImage(image), size);
    }
    return {};
}

// No flag is passed here or in the wrappers below, so these calls run to the end. A null image
// becomes a null pixmap.
QPixmap pixmapFromImageData(const QByteArray& data, int size)
{
    return QPixmap::fromImage(imageFromData(data, size));
}

QPixmap loadEmbeddedCover(const QString& trackPath, int size, bool fallbackToFolder)
{
    return QPixmap::fromImage(embeddedCoverImage(trackPath, size, fallbackToFolder));
}

QPixmap findFolderCover(const QString& trackPath, int size)
{
    return QPixmap::fromImage(folderCoverImage(trackPath, size));
}

QPixmap folderCoverPixmap(const QString& trackPath, int size)
{
    return findFolderCover(trackPath, size);
}
