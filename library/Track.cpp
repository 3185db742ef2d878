#include "Track.h"

QString Track::artistText() const
{
    if (!artists.isEmpty())
        return artists.join(QStringLiteral(", "));
    if (!albumArtist.isEmpty())
        return albumArtist;
    return QStringLiteral("unknown artist");
}

QString Album::artistText() const
{
    if (variousArtists)
        return QStringLiteral("various artists");
    if (!albumArtists.isEmpty())
        return albumArtists.join(QStringLiteral(", "));
    return QStringLiteral("unknown artist");
}
