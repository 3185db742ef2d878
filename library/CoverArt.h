#pragma once

#include <QByteArray>
#include <QPixmap>
#include <QString>

#include <tbytevector.h>

// Cover pictures of local tracks: the picture embedded in the file's tags,
// or the best image file in the track's folder. A size of 1 or more is the
// edge of a square the picture is scaled to fit (aspect ratio kept); 0 or
// less keeps the picture's own size. A null pixmap means no cover.
// Call on the GUI thread (pixmaps).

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
