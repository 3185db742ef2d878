#include "Track.h"

namespace {

// The value after `key` of the first line starting with it; null when none.
QString firstValue(const QStringList& lines, const QString& key, Qt::CaseSensitivity cs)
{
    for (const QString& line : lines) {
        if (line.startsWith(key, cs))
            return line.mid(key.size()).trimmed();
    }
    return QString();
}

} // namespace

QStringList Track::audioAlternates() const
{
    static const QString key = QStringLiteral("audio alternate: ");
    QStringList values;
    for (const QString& line : metadata) {
        if (line.startsWith(key))
            values.append(line.mid(key.size()).trimmed());
    }
    return values;
}

QString Track::infoValue(const QString& key) const
{
    return firstValue(metadata, key, Qt::CaseInsensitive);
}

bool Track::isCdStream() const
{
    return cdTrack && infoValue(QStringLiteral("cd.file: ")).compare(QLatin1String("true"), Qt::CaseInsensitive) != 0;
}

int Track::cdTrackNumber() const
{
    bool ok = false;
    const int number = infoValue(QStringLiteral("cd.track: ")).toInt(&ok, 10);
    return ok ? number : trackNo;
}

QString Track::cdDrive() const
{
    return infoValue(QStringLiteral("cd.drive: "));
}

QString Track::remoteSource() const
{
    return firstValue(metadata, QStringLiteral("remote source: "), Qt::CaseSensitive);
}

// A list holding only empty names (a catalogue or CD track without an
// artist) shows as "unknown artist" rather than as nothing.

QString Track::artistText() const
{
    // One name (nearly every track) is that name itself, not a new text.
    if (artists.size() == 1 && !artists.first().isEmpty())
        return artists.first();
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
    if (albumArtists.size() == 1 && !albumArtists.first().isEmpty())
        return albumArtists.first();
    const QString joined = albumArtists.join(QStringLiteral(", "));
    if (!joined.isEmpty())
        return joined;
    return QStringLiteral("unknown artist");
}
