#include "Track.h"

// A list holding only empty names (a catalogue or CD track without an
// artist) shows as "unknown artist" rather than as nothing.

QString Track::artistText() const
{
    const QString joined = artists.join(QStringLiteral(", "));
    if (!joined.isEmpty())
        return joined;
    if (!albumArtist.isEmpty())
        return albumArtist;
    return QStringLiteral("unknown artist");
}

bool Track::canScrobble() const
{
    return metadataComplete && !title.isEmpty() && !artistText().isEmpty();
}

QString Album::artistText() const
{
    if (variousArtists)
        return QStringLiteral("various artists");
    const QString joined = albumArtists.join(QStringLiteral(", "));
    if (!joined.isEmpty())
        return joined;
    return QStringLiteral("unknown artist");
}
