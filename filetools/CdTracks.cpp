// Library tracks built from a disc record, and the lookup line of a track.
#include "CdTracks.h"

#include <QFile>
#include <QUrl>
#include <QUrlQuery>

#include <cstring>
#include <memory>

QByteArray cdFieldBytes(const char* field, std::size_t size)
{
    if (!field || size == 0)
        return QByteArray();
    // The search is bounded by the field's size, so a field without a NUL is taken whole: "ab",
    // NUL, "x" in four bytes gives "ab", while "abcd" gives all four.
    const void* end = std::memchr(field, '\0', size);
    const std::size_t length = end ? std::size_t(static_cast<const char*>(end) - field) : size;
    return QByteArray(field, qsizetype(length));
}

int cdTrackCount(const tvn_cd_disc_info& disc)
{
    // Callers index the track table up to this count, so a damaged record with a negative or too
    // large count must not lead them outside it.
    return qBound(0, int(disc.track_count), TVN_CD_MAX_TRACKS);
}

bool probeCdDisc(const QString& drive, tvn_cd_disc_info* disc)
{
    // Zeroed before the probe, so whatever the library leaves unfilled reads as empty text or 0.
    std::memset(disc, 0, sizeof(*disc));
    const QByteArray driveBytes = QFile::encodeName(drive.trimmed());
    tvn_cd_options options;
    std::memset(&options, 0, sizeof(options));
    options.backend = TVN_CD_BACKEND_DISCWRIGHT;
    // The request only points at the bytes, so driveBytes has to stay a named local that lives
    // until the probe returns.
    options.drive = driveBytes.isEmpty() ? nullptr : driveBytes.constData();
    return tvn_cd_probe_disc(&options, disc) == 1;
}

QList<Track> cdTracksFromDiscInfo(const tvn_cd_disc_info& disc)
{
    const QString drive = QFile::decodeName(cdFieldBytes(disc.device));
    const QString discId = QString::fromUtf8(cdFieldBytes(disc.disc_id));
    const QByteArray albumField = cdFieldBytes(disc.album);
    const QByteArray albumArtistField = cdFieldBytes(disc.album_artist);
    // The fallback depends on the raw field being empty; an album made of blanks is kept as it is.
    const QString album = albumField.isEmpty() ? QStringLiteral("audio cd") : QString::fromUtf8(albumField);
    const QString albumArtist =
        albumArtistField.isEmpty() ? QStringLiteral("unknown artist") : QString::fromUtf8(albumArtistField);

    QList<Track> tracks;
    const int count = cdTrackCount(disc);
    tracks.reserve(count);
    for (int i = 0; i < count; ++i) {
        const tvn_cd_track_info& info = disc.tracks[i];
        Track track;
        track.id = -1;
        track.discNo = 1;
        track.trackNo = info.number;
        // A sector holds 588 sample frames at 44100 a second, so 13500 sectors give 180000 ms. The
        // product needs 64 bits: in 32 it would overflow from 3653 sectors on.
        track.durationMs = qint64(info.sectors) * 588000 / 44100;
        track.album = album;
        track.albumArtist = albumArtist;

        const QByteArray titleField = cdFieldBytes(info.title);
        if (titleField.isEmpty()) {
            track.title = QStringLiteral("track");
        } else {
            // Padding is removed only after the empty check, which is why a field of blanks gets
            // the numbered title and an empty one the plain "track".
            track.title = QString::fromUtf8(titleField).simplified();
            if (track.title.isEmpty())
                track.title = QStringLiteral("track %1").arg(info.number, 2, 10, QLatin1Char('0'));
        }

        const QByteArray artistField = cdFieldBytes(info.artist);
        // The track's own artist comes first, then the disc's album artist. If the chosen text is
        // only blanks, the albumArtist worked out above is used, which is "unknown artist" when
        // that field was empty.
        QString artist = QString::fromUtf8(artistField.isEmpty() ? albumArtistField : artistField).simplified();
        if (artist.isEmpty())
            artist = albumArtist;
        track.artists = QStringList{artist};

        QUrl url;
        url.setScheme(QStringLiteral("tvncd"));
        url.setHost(QStringLiteral("track"));
        QUrlQuery query;
        // The track number is always in the query; drive and disc are added only when known, so a
        // path without a drive leaves the choice open, as the "auto" line below does.
        query.addQueryItem(QStringLiteral("track"), QString::number(info.number));
        if (!drive.isEmpty())
            query.addQueryItem(QStringLiteral("drive"), drive);
        if (!discId.isEmpty())
            query.addQueryItem(QStringLiteral("disc"), discId);
        url.setQuery(query);
        track.path = url.toString();

        track.metadataComplete = true;
        track.metadata = QStringList{
            QStringLiteral("source: cd"),
            QStringLiteral("cd.drive: %1").arg(drive.isEmpty() ? QStringLiteral("auto") : drive),
            QStringLiteral("cd.disc id: %1").arg(discId),
            QStringLiteral("cd.track: %1").arg(info.number),
            QStringLiteral("cd.start lba: %1").arg(info.start_lba),
            QStringLiteral("cd.end lba: %1").arg(info.end_lba),
            QStringLiteral("audio.sample rate: 44100 hz"),
            QStringLiteral("audio.channels: 2"),
        };
        // The same for each track of one disc, and plain "cd" when the disc has no id.
        track.releaseDate = QStringLiteral("cd") + discId;
        track.releaseOrder = 0;
        track.remoteSite = false;
        track.cdTrack = true;
        tracks.append(track);
    }
    return tracks;
}

QList<Track> cdTracksFromDrive(const QString& drive)
{
    // Some 52 KB: kept off the stack of the pool thread that may run this.
    const auto disc = std::make_unique<tvn_cd_disc_info>();
    if (!probeCdDisc(drive, disc.get()))
        return {};
    return cdTracksFromDiscInfo(*disc);
}

QString cdLookupTrackLine(const tvn_cd_track_info& track)
{
    // There are 75 sectors to a second, and the remainder is dropped: 13500 and 13574 sectors both
    // give 180 seconds, shown as 3:00. The minutes are not wrapped into hours.
    const int seconds = qMax(0, track.sectors / 75);
    return QStringLiteral("%1. %2:%3")
        .arg(track.number, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
