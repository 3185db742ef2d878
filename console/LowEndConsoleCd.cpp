// The console's cd command: scan the disc into the console's library, list
// and play its tracks, print the disc's table of contents, eject it.
#include "LowEndConsole.h"

#include "CdEject.h"
#include "CdTracks.h"
#include "CommandLexer.h"

// Handles the cd subcommands in two independent ways. A scan reads the disc and gives its tracks
// to the library scanner, and the listing, play and queue commands then work on the albums grouped
// there, by their number in the cd list. Lookup and eject go to the drive directly, so they need
// no earlier scan and leave the library as it is.
void LowEndConsole::cdCommand(const QStringList& args)
{
    if (args.isEmpty()) {
        print(QStringLiteral("cd: scan, albums, tracks, play, queue, lookup, eject"));
        print(QStringLiteral("album numbers in cd commands use the cd albums list"));
        return;
    }
    const QString sub = args.first().toLower();
    const QStringList rest = args.mid(1);
    if (matchesKeyword(sub, "scan|fetch|refresh|load"))
        scanCd(rest.join(QLatin1Char(' ')));
    else if (matchesKeyword(sub, "albums|album|a|ls"))
        listCdAlbums(rest.join(QLatin1Char(' ')));
    else if (matchesKeyword(sub, "tracks|track|t"))
        listCdTracks(rest);
    else if (matchesKeyword(sub, "play|p"))
        playOrQueueCdSelection(rest, QStringLiteral("usage: cd play album_number [track_numbers|all]"),
                               [this](const QList<Track>& tracks) { playTracks(tracks); });
    else if (matchesKeyword(sub, "queue|q"))
        playOrQueueCdSelection(rest, QStringLiteral("usage: cd queue album_number [track_numbers|all]"),
                               [this](const QList<Track>& tracks) { queueTracks(tracks); });
    else if (matchesKeyword(sub, "lookup|info|toc"))
        printCdInfo();
    else if (matchesKeyword(sub, "eject|open"))
        ejectCd();
    else
        print(QStringLiteral("usage: cd scan|albums|tracks|play|queue|lookup|eject"));
}

void LowEndConsole::scanCd(const QString& drive)
{
    printNow(QStringLiteral("scanning cd ..."));
    // The disc is read within this call, so the notice above has to be printed first. With no word
    // after "cd scan" the drive name is empty.
    const QList<Track> tracks = cdTracksFromDisc(drive);
    // Handed over before the empty check, so a scan that finds nothing passes on an empty list
    // instead of leaving the previous disc's tracks in place.
    scanner.setCdTracks(tracks);
    if (tracks.isEmpty()) {
        print(QStringLiteral("no playable cd tracks found"));
        return;
    }
    print(QStringLiteral("cd ready: %1 tracks").arg(tracks.size()));
    print(QStringLiteral("try: cd albums, cd tracks 1, cd play 1"));
}

QList<Track> LowEndConsole::cdTracksFromDisc(const QString& drive)
{
    return cdTracksFromDrive(drive);
}

void LowEndConsole::listCdAlbums(const QString& filter)
{
    const QList<int> indices = cdAlbumIndices(filter);
    if (indices.isEmpty()) {
        print(QStringLiteral("no cd albums loaded; use cd scan"));
        return;
    }
    for (int i = 0; i < indices.size(); ++i) {
        const Album* album = albumAt(indices.at(i));
        // The number is the 1-based place in the cd list, not the library index; the figure in
        // parentheses is the album's track count.
        print(QStringLiteral("%1. %2 - %3 (%4)")
                  .arg(QString::number(i + 1), album->title, album->artistText(),
                       QString::number(album->trackIds.size())));
    }
}

void LowEndConsole::listCdTracks(const QStringList& args)
{
    bool ok = false;
    const Album* album = albumAt(resolveCdAlbumNumber(args, 0, &ok));
    if (!ok || !album) {
        print(QStringLiteral("usage: cd tracks album_number [filter]"));
        return;
    }
    const QString filter = QStringList(args.mid(1)).join(QLatin1Char(' ')).trimmed().toLower();
    print(QStringLiteral("%1 - %2").arg(album->title, album->artistText()));
    // The empty suffix function leaves out the bracketed state that catalogue listings show after
    // each track.
    printAlbumTracks(*album, filter, {});
}

void LowEndConsole::playOrQueueCdSelection(const QStringList& args, const QString& usage, const TrackAction& action)
{
    bool ok = false;
    const int albumIndex = resolveCdAlbumNumber(args, 0, &ok);
    // A number that does not resolve is passed as a null album, which makes runAlbumSelection
    // print the usage line instead of running the action.
    runAlbumSelection(ok ? albumAt(albumIndex) : nullptr, args, usage, action);
}

void LowEndConsole::printCdInfo()
{
    tvn_cd_disc_info disc;
    // Probes with an empty drive name. The structure is not initialised beforehand, so its fields
    // are read only after the probe has succeeded.
    if (!probeCdDisc(QString(), &disc)) {
        print(QStringLiteral("no cd information available"));
        return;
    }
    print(QStringLiteral("drive: %1").arg(QString::fromUtf8(cdFieldBytes(disc.device))));
    print(QStringLiteral("album: %1").arg(QString::fromUtf8(cdFieldBytes(disc.album))));
    print(QStringLiteral("artist: %1").arg(QString::fromUtf8(cdFieldBytes(disc.album_artist))));
    print(QStringLiteral("disc id: %1").arg(QString::fromUtf8(cdFieldBytes(disc.disc_id))));
    // The same count is printed and bounds the loop, so the number of track lines always matches
    // the stated total.
    const int count = cdTrackCount(disc);
    print(QStringLiteral("tracks: %1").arg(count));
    for (int i = 0; i < count; ++i)
        print(cdLookupTrackLine(disc.tracks[i]));
}

void LowEndConsole::ejectCd()
{
    // Reports only whether the request was accepted. The scanner is not touched, so albums from
    // the last scan stay listed after the eject.
    print(requestCdEject() ? QStringLiteral("eject requested") : QStringLiteral("could not eject cd drive"));
}
