#include "LowEndConsole.h"

#include "AppPaths.h"
#include "CommandLexer.h"
#include "LowEndConsoleInternal.h"
#include "TextFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

// The CD drive and the release host are not
// part of this build of the console. Their commands stay in the command table
// and answer as they do when the drive holds no disc or a request brings
// nothing back, so scripts and habits keep working.

namespace {

QString readLocalVersion()
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (const QString& name : {QStringLiteral("/version.txt"), QStringLiteral("/../version.txt")}) {
        QFile file(appDirPath() + name);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        const QString text = QString::fromUtf8(file.readAll()).trimmed();
        if (!text.isEmpty())
            return text.split(blanks).first();
    }
    return QStringLiteral("2.3.0");
}

} // namespace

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
    const QList<Track> tracks = cdTracksFromDisc(drive);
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
    // No drive access in this build: every probe finds no disc.
    Q_UNUSED(drive);
    return {};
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
    printAlbumTracks(*album, filter, {});
}

void LowEndConsole::playOrQueueCdSelection(const QStringList& args, const QString& usage, const TrackAction& action)
{
    bool ok = false;
    const int albumIndex = resolveCdAlbumNumber(args, 0, &ok);
    runAlbumSelection(ok ? albumAt(albumIndex) : nullptr, args, usage, action);
}

void LowEndConsole::runAlbumSelection(const Album* album, const QStringList& args, const QString& usage,
                                      const TrackAction& action)
{
    if (!album) {
        print(usage);
        return;
    }
    bool ok = false;
    const QList<int> positions = parseTrackSelection(args, 1, album->trackIds.size(), &ok);
    if (!ok) {
        print(QStringLiteral("track selection not found; use numbers, ranges, comma lists, or all"));
        return;
    }
    action(tracksForSelection(*album, positions));
}

void LowEndConsole::printCdInfo()
{
    print(QStringLiteral("no cd information available"));
}

void LowEndConsole::ejectCd()
{
    const bool started = QProcess::startDetached(
        QStringLiteral("powershell.exe"),
        {QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
         QStringLiteral("$d=(New-Object -ComObject WMPlayer.OCX.7).cdromCollection;if($d.Count -gt 0){$d.Item(0).Eject()}")},
        QString());
    print(started ? QStringLiteral("eject requested") : QStringLiteral("could not eject cd drive"));
}

void LowEndConsole::updateCommand(const QStringList& args)
{
    const QString usage = QStringLiteral("update check|install [base|ml]|no|on|off");
    if (args.isEmpty()) {
        print(QStringLiteral("local version: %1").arg(readLocalVersion()));
        print(QStringLiteral("check updates: %1").arg(QLatin1String(onOffName(settings.checkForUpdates))));
        if (!pendingUpdateTag.isEmpty())
            print(QStringLiteral("pending update: %1").arg(pendingUpdateTag));
        print(usage);
        return;
    }
    const QString sub = args.first().toLower();
    bool flag = false;
    if (matchesKeyword(sub, "check|fetch|scan|refresh")) {
        startUpdateCheck(true);
    } else if (matchesKeyword(sub, "install|yes|y|apply")) {
        print(QStringLiteral("no pending release zip; run update check"));
    } else if (matchesKeyword(sub, "no|skip")) {
        if (!pendingUpdateTag.isEmpty()) {
            QSettings().setValue(QStringLiteral("downloads/ignoredUpdateTag"), pendingUpdateTag);
            print(QStringLiteral("skipping %1").arg(pendingUpdateTag));
        }
        pendingUpdateTag.clear();
    } else if (parseBoolWord(sub.toUtf8().constData(), &flag)) {
        settings.checkForUpdates = flag;
        syncEngineSettingsAndSave();
        print(QStringLiteral("check updates: %1").arg(QLatin1String(onOffName(flag))));
    } else {
        print(usage);
    }
}

void LowEndConsole::startUpdateCheck(bool manual)
{
    // Automatic checks report nothing when they fail.
    if (!manual)
        return;
    printNow(QStringLiteral("checking updates ..."));
    print(QStringLiteral("update check failed: the update service is not part of this build"));
}

void LowEndConsole::fetchReleaseNotes()
{
    printNow(QStringLiteral("fetching release notes ..."));
    print(QStringLiteral("release notes fetch failed: the release service is not part of this build"));
}
