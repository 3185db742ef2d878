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

QString formatDuration(qint64 ms)
{
    if (ms <= 0)
        return QStringLiteral("--:--");
    const qint64 t = ms + 500;
    const qint64 hours = t / 3600000;
    const qint64 totalSeconds = t / 1000;
    const qint64 minutes = (totalSeconds - hours * 3600) / 60;
    const qint64 seconds = totalSeconds - (t / 60000) * 60;
    if (hours < 1)
        return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}
