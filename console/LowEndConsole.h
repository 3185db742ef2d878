#pragma once

#include "ConsoleFeatures.h"

#include "AppSettings.h"
#include "LibraryScanner.h"
#include "Track.h"
#if TAVRIN_CONSOLE_HAS_ENGINE
#include "DiscordRichPresence.h"
#include "PlaybackEngine.h"
#include "PresenceTickFilter.h"
#endif

#include <QElapsedTimer>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class CatalogueRefresh;

class LowEndInputLine;
class QNetworkReply;
class QPlainTextEdit;

// The low-end console: a plain text window (an output pane and a command
// line) that drives the player by typed commands instead of the main window.
// It owns everything it works with: its own copy of the settings (loaded at
// construction, saved after every accepted change), its own library scanner,
// playback engine and network manager. The start-up code builds it without a
// parent, shows it and runs the event loop; "mode gui", "gui" and the secret
// restart set a restart property on the application object and quit.
class LowEndConsole : public QWidget
{
public:
    explicit LowEndConsole(QWidget* parent = nullptr);
    ~LowEndConsole() override;

    // The input line's returnPressed: records the line and runs it.
    void submitInput();
    // Runs one command line as if typed (echoed, lexed, dispatched).
    void executeCommand(const QString& line);

private:
    using TrackAction = std::function<void(const QList<Track>&)>;

    // Shell.
    void print(const QString& text);
    void printNow(const QString& text);
    void printHelp();
    void applySettingsToEngine();
    void syncEngineSettingsAndSave();
    void rememberInterfaceMode(const QString& mode);
    void modeCommand(const QStringList& args);
    void printModeLines();
    void secretCommand();
    void printDownloadProgress(qint64 received, qint64 total);
    void onScanFinished();
    void onTrackStarted(const Track& track);
    void onQueueChanged(const QList<Track>& queue);
    double engineVolume() const;
    int volumePercent() const;

    // Library, queue and playback.
    void scanLibrary();
    void albumsCommand(const QString& filter);
    void tracksCommand(const QStringList& args);
    void findCommand(const QString& text);
    void playOrQueueCommand(const QStringList& args, bool play);
    void showQueue();
    void removeCommand(const QStringList& args);
    void playQueueCommand(const QStringList& args);
    void volumeCommand(const QStringList& args);
    void seekCommand(const QStringList& args);
    void statusCommand();
    void engineCommand(const QString& word);
    QList<int> parseTrackSelection(const QStringList& words, int first, int count, bool* ok) const;
    const Album* albumAt(int index) const;
    QList<Track> tracksForSelection(const Album& album, const QList<int>& positions) const;
    QList<Track> albumSelectionTracks(const QStringList& words, int first, bool* ok) const;
    void playTracks(const QList<Track>& tracks);
    void queueTracks(const QList<Track>& tracks);
    QList<int> cdAlbumIndices(const QString& filter) const;
    QList<int> remoteAlbumIndices(const QString& filter) const;
    int resolveCdAlbumNumber(const QStringList& words, int index, bool* ok) const;
    int resolveRemoteAlbumNumber(const QStringList& words, int index, bool* ok) const;
    qint64 trackDurationMs(const Track& track) const;
    QString albumLine(int index, const Album& album) const;
    QList<Track> engineQueue() const;
    Track engineCurrentTrack() const;

    // Settings.
    void settingsCommand(const QStringList& args);
    bool setSetting(const QString& key, const QStringList& valueWords);
    bool setBoolSetting(const QString& normalizedKey, bool value);
    void toggleCommand(const QStringList& words);
    void printSetting(const QString& key);
    void printSettings(const QString& filter);
    void printSettingsSection(const QString& title, const QList<QPair<QString, int>>& entries,
                              const QString& filter, bool& printedAny);
    QString settingValueText(const QString& key) const;
    QString rowValueText(int row) const;
    static QString onOffText(bool value);
    void settingChanged(const QString& normalizedKey);

    // Playlists and folders.
    void playlistsCommand(const QStringList& args);
    void listPlaylists(const QString& filter);
    QString ensurePlaylistsDir() const;
    QString playlistFilePath(const QString& name) const;
    QList<Track> loadPlaylistTracks(const QString& name) const;
    bool exportPlaylistM3u(const QString& name, const QList<Track>& tracks, bool append);
    void foldersCommand(const QStringList& args);

    // Rich presence: switched with "discord/richPresence" at every update;
    // `newTrack` restarts the shown elapsed time. Position ticks pass
    // through `presenceTicks` first.
    void updatePresence(bool newTrack);
    void onPresencePositionTick(qint64 positionMs);

    // CD, catalogue, updates: what this build offers of them.
    void cdCommand(const QStringList& args);
    void scanCd(const QString& drive);
    QList<Track> cdTracksFromDisc(const QString& drive);
    void listCdAlbums(const QString& filter);
    void listCdTracks(const QStringList& args);
    void playOrQueueCdSelection(const QStringList& args, const QString& usage, const TrackAction& action);
    // Prints the album's tracks as "n. title - artists [m:ss]", with
    // " [suffix]" when a suffix function is given, keeping only lines that
    // contain the (lower-case) filter; returns how many were printed.
    int printAlbumTracks(const Album& album, const QString& filter,
                         const std::function<QString(const Track&)>& suffix);
    // The track selection after an album number (CD or catalogue); the usage
    // line when there is no such album.
    void runAlbumSelection(const Album* album, const QStringList& args, const QString& usage,
                           const TrackAction& action);
    void printCdInfo();
    void ejectCd();
    void orvaneCommand(const QStringList& args);
    void fetchCatalogue();
    void printCatalogueAlbums(const QString& filter);
    void printCatalogueTracks(const QStringList& args);
    void runCatalogueSelection(const QStringList& args, const QString& usage, const TrackAction& action);
    void downloadCatalogueTrack(int trackId);
    void finishCatalogueDownload(bool ok, const QString& url, const QString& target);
    void removeCatalogueDownload(int trackId);
    QString localCopyPath(const Track& track) const;
    QList<Track> preferLocalCopies(const QList<Track>& tracks) const;
    // Updates and release notes (LowEndConsoleUpdates.cpp).
    void updateCommand(const QStringList& args);
    void startUpdateCheck(bool manual);
    void handleUpdateCheckReply(QNetworkReply* reply, bool manual);
    void installUpdate();
    void writeAndRunUpdateScript(const QString& error);
    void fetchReleaseNotes();
    void handleReleaseNotesReply(QNetworkReply* reply);

public:
    // One release page of the catalogue as library tracks (remote, with the
    // cached durations); `releaseOrder` is the page's 1-based position on
    // the listing.
    static QList<Track> parseCatalogueAlbumPage(const QByteArray& body, const QString& pageUrl,
                                                const QString& label, int releaseOrder);

private:
    AppSettings settings;
    LibraryScanner scanner;
#if TAVRIN_CONSOLE_HAS_ENGINE
    PlaybackEngine engine;
    DiscordRichPresence presence;
#endif
    QNetworkAccessManager network;
    // Catalogue fetches: a newer one makes the replies of older ones stale.
    int catalogueGeneration = 0;
    // The running fetch (a child of the console); a newer one replaces it.
    QPointer<CatalogueRefresh> catalogueRefresh;
    QSet<QString> pendingCatalogueDownloads;
    QString pendingUpdateTag;
    QString chosenUpdateUrl;
    QString chosenUpdateName;
    QString baseUpdateUrl;
    QString baseUpdateName;
    QString mlUpdateUrl;
    QString mlUpdateName;
    QString pendingReleaseNotes;
    int lastDownloadPercent = -1;
    class UpdateDownload* updateDownload = nullptr;
    QElapsedTimer secretTimer;
    QPlainTextEdit* output = nullptr;
    // The pane shows its newest line: set by every print, cleared when the
    // listener scrolls up, so that a scroll bar coming or going later (a
    // line wider than the pane) keeps the end in view.
    bool followOutput = true;
    LowEndInputLine* input = nullptr;
#if TAVRIN_CONSOLE_HAS_ENGINE
    PresenceTickFilter presenceTicks;
    QElapsedTimer presenceClock;
#endif
};
