#include "LowEndConsole.h"

#include "AppPaths.h"
#include "CataloguePages.h"
#include "CommandLexer.h"
#include "LowEndConsoleInternal.h"
#include "TextFormat.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

// The catalogue's network side and the release host are not part of this
// build of the console. Their commands stay in the command table and answer
// as they do when a request brings nothing back, so scripts and habits keep
// working.

namespace {

QString catalogueDownloadDir(const AppSettings& settings)
{
    QString dir = settings.location.trimmed();
    if (dir.isEmpty())
        dir = appDirPath() + QStringLiteral("/cache/downloads/orvane");
    return QDir::cleanPath(dir);
}

QString catalogueDownloadFileName(const AppSettings& settings, const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    QString name = parsed.fileName(QUrl::FullyDecoded);
    if (name.isEmpty()) {
        const QString pathName = parsed.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
        const int dot = pathName.lastIndexOf(QLatin1Char('.'));
        const QString suffix = dot < 0 ? QString() : pathName.mid(dot + 1).toLower();
        name = QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha1).toHex())
            + (suffix.isEmpty() ? QStringLiteral(".audio") : QLatin1Char('.') + suffix);
    }
    static const QRegularExpression unsafe(QStringLiteral("[\\/:*?\"<>|]+"));
    name.replace(unsafe, QStringLiteral("_"));
    // A name of only dots would address the folder or its parent.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("_");
    const QString dir = catalogueDownloadDir(settings);
    QDir().mkpath(dir);
    return QDir(dir).filePath(name);
}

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

QList<Track> LowEndConsole::parseCatalogueAlbumPage(const QByteArray& body, const QString& pageUrl,
                                                    const QString& label, int releaseOrder)
{
    const CatalogueRelease release = parseCatalogueReleasePage(body, pageUrl, label);
    QList<Track> tracks;
    QSettings store;
    for (const CatalogueReleaseTrack& entry : release.tracks) {
        Track track;
        track.id = int(tracks.size());
        track.discNo = 0;
        track.trackNo = int(entry.number);
        track.durationMs = store.value(catalogueDurationKey(entry.path), 0).toLongLong();
        track.album = release.album;
        track.albumArtist = release.artist;
        track.artists = QStringList{release.artist};
        track.title = entry.title;
        track.path = entry.path;
        track.coverPath = release.coverPath;
        track.releaseDate = QStringLiteral("orvane-%1").arg(releaseOrder, 6, 10, QLatin1Char('0'));
        track.releaseOrder = releaseOrder;
        track.metadataComplete = true;
        track.remoteSite = true;
        track.cdTrack = false;
        track.metadata = QStringList{QStringLiteral("source: orvane"), QStringLiteral("release page: %1").arg(pageUrl),
                                     QStringLiteral("audio: %1").arg(entry.path)};
        for (const QString& alternate : entry.alternates)
            track.metadata.append(QStringLiteral("audio alternate: %1").arg(alternate));
        tracks.append(track);
    }
    return tracks;
}

QString LowEndConsole::localCopyPath(const Track& track) const
{
    if (!track.remoteSite || track.path.isEmpty())
        return QString();
    const QString direct = catalogueDownloadFileName(settings, track.path);
    if (QFileInfo::exists(direct))
        return direct;
    for (const QString& alternate : track.audioAlternates()) {
        const QString candidate = catalogueDownloadFileName(settings, alternate);
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return QString();
}

QList<Track> LowEndConsole::preferLocalCopies(const QList<Track>& tracks) const
{
    QList<Track> result;
    result.reserve(tracks.size());
    for (const Track& track : tracks) {
        Track copy = track;
        const QString local = localCopyPath(track);
        if (!local.isEmpty()) {
            copy.metadata.append(QStringLiteral("playback source: local orvane download"));
            copy.path = local;
        }
        result.append(copy);
    }
    return result;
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

void LowEndConsole::orvaneCommand(const QStringList& args)
{
    if (args.isEmpty()) {
        print(QStringLiteral("orvane: fetch, albums, tracks, play, queue, download, remove, downloaded"));
        print(QStringLiteral("album numbers in orvane commands use the orvane albums list"));
        return;
    }
    const QString sub = args.first().toLower();
    const QStringList rest = args.mid(1);
    if (matchesKeyword(sub, "fetch|scan|refresh")) {
        fetchCatalogue();
    } else if (matchesKeyword(sub, "albums|album|a|ls")) {
        printCatalogueAlbums(rest.join(QLatin1Char(' ')));
    } else if (matchesKeyword(sub, "tracks|track|t")) {
        printCatalogueTracks(rest);
    } else if (matchesKeyword(sub, "play|p")) {
        runCatalogueSelection(rest, QStringLiteral("usage: orvane play album_number [track_numbers|all]"),
                              [this](const QList<Track>& tracks) { playTracks(tracks); });
    } else if (matchesKeyword(sub, "queue|q")) {
        runCatalogueSelection(rest, QStringLiteral("usage: orvane queue album_number [track_numbers|all]"),
                              [this](const QList<Track>& tracks) { queueTracks(tracks); });
    } else if (matchesKeyword(sub, "download|dl|d")) {
        // Downloads need the catalogue's network side; nothing is started.
        runCatalogueSelection(rest, QStringLiteral("usage: orvane download album_number [track_numbers|all]"),
                              [](const QList<Track>&) {});
    } else if (matchesKeyword(sub, "remove|rm|delete")) {
        runCatalogueSelection(rest, QStringLiteral("usage: orvane remove album_number [track_numbers|all]"),
                              [this](const QList<Track>& tracks) {
                                  for (const Track& track : tracks) {
                                      bool removed = false;
                                      const QString direct = catalogueDownloadFileName(settings, track.path);
                                      if (QFileInfo::exists(direct))
                                          removed = QFile::remove(direct);
                                      for (const QString& alternate : track.audioAlternates()) {
                                          const QString alt = catalogueDownloadFileName(settings, alternate);
                                          if (QFileInfo::exists(alt) && QFile::remove(alt))
                                              removed = true;
                                      }
                                      print(removed ? QStringLiteral("removed: %1").arg(track.title)
                                                    : QStringLiteral("not downloaded: %1").arg(track.title));
                                  }
                              });
    } else if (matchesKeyword(sub, "downloaded|local")) {
        bool printed = false;
        for (const Track& track : scanner.tracks()) {
            if (track.remoteSite && !localCopyPath(track).isEmpty()) {
                print(QStringLiteral("%1 - %2").arg(track.title, track.artistText()));
                printed = true;
            }
        }
        if (!printed)
            print(QStringLiteral("no orvane downloads found"));
    } else {
        print(QStringLiteral("usage: orvane fetch|albums|tracks|play|queue|download|remove|downloaded"));
    }
}

void LowEndConsole::fetchCatalogue()
{
    printNow(QStringLiteral("fetching orvane ..."));
    scanner.setRemoteTracks({});
    print(QStringLiteral("orvane fetch failed"));
}

void LowEndConsole::printCatalogueAlbums(const QString& filter)
{
    const QList<int> indices = remoteAlbumIndices(filter);
    if (indices.isEmpty()) {
        print(QStringLiteral("no orvane albums loaded; use orvane fetch"));
        return;
    }
    for (int i = 0; i < indices.size(); ++i) {
        const Album* album = albumAt(indices.at(i));
        bool downloaded = !album->trackIds.isEmpty();
        for (const int id : album->trackIds) {
            const Track* track = scanner.trackAt(id);
            if (!track || localCopyPath(*track).isEmpty()) {
                downloaded = false;
                break;
            }
        }
        print(QStringLiteral("%1. %2 - %3 (%4) [%5]")
                  .arg(QString::number(i + 1), album->title, album->artistText(),
                       QString::number(album->trackIds.size()),
                       downloaded ? QStringLiteral("downloaded") : QStringLiteral("remote")));
    }
}

void LowEndConsole::printCatalogueTracks(const QStringList& args)
{
    bool ok = false;
    const Album* album = albumAt(resolveRemoteAlbumNumber(args, 0, &ok));
    if (!ok || !album) {
        print(QStringLiteral("usage: orvane tracks album_number [filter]"));
        return;
    }
    const QString filter = QStringList(args.mid(1)).join(QLatin1Char(' ')).trimmed().toLower();
    print(QStringLiteral("%1 - %2").arg(album->title, album->artistText()));
    printAlbumTracks(*album, filter, [this](const Track& track) {
        return localCopyPath(track).isEmpty() ? QStringLiteral("remote") : QStringLiteral("downloaded");
    });
}

void LowEndConsole::runCatalogueSelection(const QStringList& args, const QString& usage, const TrackAction& action)
{
    bool ok = false;
    const int albumIndex = resolveRemoteAlbumNumber(args, 0, &ok);
    runAlbumSelection(ok ? albumAt(albumIndex) : nullptr, args, usage, action);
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
