// Rescans of the library folders, the album source switch (library, catalogue
// or CD) and the drive watcher that rescans when a volume holding a library
// folder comes or goes.
#include "MainWindow.h"

#include "TextChipLabel.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QStorageInfo>

namespace {

MainWindow::MountedVolumesProvider& volumesProvider()
{
    static MainWindow::MountedVolumesProvider provider;
    return provider;
}

// "D:/music" or "d:\\" stays as given: only a path without a drive or a
// leading slash is resolved against the working folder.
bool isAbsoluteAnywhere(const QString& path)
{
    return QDir::isAbsolutePath(path)
        || (path.size() >= 2 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':'));
}

// Whether `path` lies inside `root` or is it, comparing whole segments:
// "/mnt/d" does not hold "/mnt/data". `root` ends in "/".
bool withinRoot(const QString& path, const QString& root)
{
    if (path.startsWith(root))
        return true;
    // The root without its trailing slash is the folder itself.
    return path.size() == root.size() - 1 && root.startsWith(path);
}

} // namespace

QList<MainWindow::MountedVolume> MainWindow::mountedVolumes()
{
    if (volumesProvider())
        return volumesProvider()();
    QList<MountedVolume> volumes;
    for (const QStorageInfo& info : QStorageInfo::mountedVolumes())
        volumes.append({info.rootPath(), info.isValid() && info.isReady()});
    return volumes;
}

void MainWindow::setMountedVolumesProvider(MountedVolumesProvider provider)
{
    volumesProvider() = std::move(provider);
}

QSet<QString> MainWindow::libraryRootsFor(const QStringList& folders, const QList<MountedVolume>& volumes,
                                          bool windowsRules)
{
    // Paths differing only in case are different folders where the file
    // system tells them apart; only Windows paths use backslashes.
    auto folded = [windowsRules](const QString& path) { return windowsRules ? path.toLower() : path; };
    auto slashes = [windowsRules](const QString& path) {
        return windowsRules ? QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')) : path;
    };
    QStringList cleanedFolders;
    for (const QString& folder : folders) {
        if (folder.trimmed().isEmpty())
            continue;
        const QString given = slashes(folder);
        QString path = QDir::cleanPath(isAbsoluteAnywhere(given) ? given : QDir(given).absolutePath());
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        cleanedFolders << folded(path);
    }
    QSet<QString> roots;
    for (const MountedVolume& volume : volumes) {
        if (!volume.usable)
            continue;
        QString root = folded(QDir::cleanPath(slashes(volume.rootPath)));
        if (!root.endsWith(QLatin1Char('/')))
            root += QLatin1Char('/');
        for (const QString& folder : cleanedFolders) {
            // A volume holding the folder, or mounted inside it.
            if (withinRoot(folder, root) || withinRoot(root, folder)) {
                roots.insert(root);
                break;
            }
        }
    }
    return roots;
}

void MainWindow::scheduleRescan()
{
    const QStringList folders = settings ? settings->folders : QStringList();
    const bool includeIncomplete = settings && settings->includeIncompleteMetadata;

    updateNowPlaying();
    updateNowPlayingChipWidth();
    if (nowPlayingContainer && nowPlayingContainer->layout())
        nowPlayingContainer->layout()->activate();
    setFetching(true);
    // One turn later, so the busy overlay is painted before the scan blocks.
    QTimer::singleShot(0, this, [this, folders, includeIncomplete] { rescanLibrary(folders, includeIncomplete); });
}

void MainWindow::rescanLibrary(const QStringList& folders, bool includeIncomplete)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    scanner.setIncludeIncomplete(includeIncomplete);
    // The catalogue is fetched afresh after the scan: its old tracks leave
    // with the scan's own refill instead of a second one.
    if (settings && settings->albumSortMode == QLatin1String("orvane"))
        scanner.forgetRemoteTracksUntilNextScan();
    scanner.scanKeepingEventsRunning(folders);
    QApplication::restoreOverrideCursor();

    // The scanner's scanFinished found the playing track again, from what
    // the engine played as the result landed: the track that played when
    // the rescan was asked for may have ended, or been skipped, since.
    reloadPlaylists();

    const QString mode = settings ? settings->albumSortMode : QString();
    if (mode == QLatin1String("orvane")) {
        refreshOrvaneCatalogue();
    } else if (mode == QLatin1String("cd")) {
        setFetching(false);
        fetchCdAudio();
    } else {
        setFetching(false);
        // Dropping CD tracks rebuilds and refills the views: only when there
        // are any, so a rescan refills once.
        if (!scanner.cdTracks().isEmpty())
            scanner.setCdTracks({});
    }
    promptLyricsCacheBuild();
}

void MainWindow::onAlbumSortChanged(const QString& text)
{
    if (settings)
        settings->albumSortMode = text;
    if (text == QLatin1String("orvane")) {
        ++cdFetchGeneration;
        scanner.setCdTracks({});
        refreshOrvaneCatalogue();
        return;
    }
    ++orvaneRequestGeneration;
    if (text == QLatin1String("cd")) {
        setFetching(false);
        scanner.setRemoteTracks({});
        fetchCdAudio();
    } else {
        ++cdFetchGeneration;
        setFetching(false);
        scanner.clearExtraTracks();
    }
}

void MainWindow::setupDriveWatcher()
{
    drivePollTimer.stop();
    rescanDebounceTimer.stop();
    drivePollTimer.disconnect(this);
    rescanDebounceTimer.disconnect(this);
    if (!settings || !settings->watchMountedVolumes)
        return;
    rescanDebounceTimer.setSingleShot(true);
    rescanDebounceTimer.setInterval(qBound(1, settings->rescanDebounceMs, 30000));
    drivePollTimer.setInterval(qBound(1, settings->drivePollIntervalMs, 30000));
    mountedRoots = mountedLibraryRoots();
    connect(&rescanDebounceTimer, &QTimer::timeout, this, &MainWindow::scheduleRescan);
    connect(&drivePollTimer, &QTimer::timeout, this, &MainWindow::checkMountedVolumes);
    drivePollTimer.start();
}

void MainWindow::checkMountedVolumes()
{
    const QSet<QString> current = mountedLibraryRoots();
    if (current == mountedRoots)
        return;
    mountedRoots = current;
    rescanDebounceTimer.start();
}

QSet<QString> MainWindow::mountedLibraryRoots() const
{
    return libraryRootsFor(settings ? settings->folders : QStringList(), mountedVolumes());
}
