#include "CdTrackReader.h"

bool readCdTrackPcm(const QString& drive, int track, QByteArray* pcm, QString* error)
{
    Q_UNUSED(drive);
    Q_UNUSED(track);
    if (pcm)
        pcm->clear();
    if (error)
        *error = QStringLiteral("cd playback is not available in this build");
    return false;
}
