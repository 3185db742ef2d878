/*
 * Reads a track in two steps: a probe fetches the disc's track table, then the entry's sector
 * count sizes the buffer that the library fills. pcm is emptied at the start and after a failed
 * read, so no failure leaves partial samples behind.
 */
#include "CdTrackReader.h"

#include <QFile>

#include <discwright.h>

#include <algorithm>
#include <cstring>
#include <memory>

bool readCdTrackPcm(const QString& drive, int track, QByteArray* pcm, QString* error)
{
    pcm->clear();
    const QByteArray driveBytes = QFile::encodeName(drive);
    tvn_cd_options options;
    std::memset(&options, 0, sizeof options);
    options.backend = TVN_CD_BACKEND_DISCWRIGHT;
    options.drive = drive.isEmpty() ? nullptr : driveBytes.constData();
    // 52 KB: kept off the stack of whatever thread decodes.
    auto disc = std::make_unique<tvn_cd_disc_info>();
    std::memset(disc.get(), 0, sizeof *disc);
    if (!tvn_cd_probe_disc(&options, disc.get())) {
        *error = QStringLiteral("could not read audio cd");
        return false;
    }
    const tvn_cd_track_info* info = nullptr;
    for (int i = 0; i < disc->track_count && i < TVN_CD_MAX_TRACKS; ++i) {
        // Matched by number, not used as an index, so the table need not begin at track 1.
        if (disc->tracks[i].number == track) {
            info = &disc->tracks[i];
            break;
        }
    }
    if (!info) {
        *error = QStringLiteral("cd track not found");
        return false;
    }
    if (info->sectors <= 0)
        return true; // nothing to read: the caller reports an empty track
    pcm->resize(qsizetype(info->sectors) * TVN_CD_SECTOR_BYTES);
    size_t bytes = 0;
    char message[512] = {};
    if (!tvn_cd_read_track_pcm(&options, track, pcm->data(), size_t(pcm->size()), &bytes, disc.get(), message,
                               sizeof message)) {
        pcm->clear();
        message[sizeof message - 1] = '\0';
        *error = message[0] ? QString::fromUtf8(message) : QStringLiteral("could not read cd track");
        return false;
    }
    // Cuts the buffer to the bytes reported as read; the minimum keeps it from growing past what
    // was allocated.
    pcm->resize(qsizetype(std::min<size_t>(bytes, size_t(pcm->size()))));
    return true;
}
