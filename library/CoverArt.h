#pragma once

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <tbytevector.h>

#include <atomic>

// Cover pictures of local tracks: the picture embedded in the file's tags,
// or the best image file in the track's folder. A size of 1 or more is the
// edge of a square the picture is scaled to fit (aspect ratio kept); 0 or
// less keeps the picture's own size. A null pixmap means no cover.
// The pixmap functions belong to the GUI thread; each has an image twin
// below that does the same reading on any thread.

// The embedded picture; failing that, when asked, the folder image.
QPixmap loadEmbeddedCover(const QString& trackPath, int size, bool fallbackToFolder);

// The best image of the track's folder by name ("cover", "folder", "front",
// "album", "albumart", "artwork", in that order of preference; blanks,
// underscores and hyphens ignored), the largest one among equally named.
QPixmap findFolderCover(const QString& trackPath, int size);
QPixmap folderCoverPixmap(const QString& trackPath, int size);

// Decodes image bytes, scaled as above; null when they are no image.
QPixmap pixmapFromImageData(const QByteArray& data, int size);

// The first embedded picture's bytes of one format; empty for none.
QByteArray mp3CoverData(const QString& path);
QByteArray flacCoverData(const QString& path);
QByteArray oggCoverData(const QString& path);
QByteArray mp4CoverData(const QString& path);
QByteArray byteVectorToQByteArray(const TagLib::ByteVector& bytes);

// Image twins of the pixmap functions, safe on any thread: the same picture
// chosen and scaled the same way, in the form a pixmap holds it (32-bit RGB,
// premultiplied ARGB where it has transparent pixels), so QPixmap::fromImage
// on the GUI thread is a plain copy and gives the very pixmap the twin gives.
// Once `stop` (when given) is set, from any thread, they give up: the
// decoder's next read of the picture's bytes fails and nothing more is
// tried, so a large picture no one waits for any more costs one read's
// worth of decoding, not the rest of it. What they return then is null.
QImage embeddedCoverImage(const QString& trackPath, int size, bool fallbackToFolder,
                          const std::atomic<bool>* stop = nullptr);
QImage folderCoverImage(const QString& trackPath, int size, const std::atomic<bool>* stop = nullptr);
QImage imageFromData(const QByteArray& data, int size, const std::atomic<bool>* stop = nullptr);
// An image file read fitted within size x size (scaled while decoding when
// the size is 1 or more), upright by its metadata, converted as above; null
// when it cannot be read.
QImage readFittedImage(const QString& path, int size, const std::atomic<bool>* stop = nullptr);
// The image in the form a pixmap holds it (see above).
QImage pixmapReadyImage(const QImage& image);
