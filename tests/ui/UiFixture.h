// A main window for one test: a fresh application folder, a music folder of
// generated tagged WAV files, the settings record the window points at, and
// the real engine and scanner inside the window.
#pragma once

#include "AppSettings.h"
#include "MainWindow.h"
#include "TestAppDir.h"

#include <QStringList>

#include <memory>

// Window tests reach the window's members through this friend; tests add
// what they need here.
class MainWindowTestAccess
{
public:
    // The accessors that return a reference give the window's own object, not a copy. Such a
    // reference must not be used after the window is destroyed or replaced by a second
    // makeWindow().
    static PlaybackEngine& engine(MainWindow& w) { return w.engine; }
    static LibraryScanner& scanner(MainWindow& w) { return w.scanner; }
    // A non-const reference, so a test can set the value directly as well as read it. Setting it
    // runs none of the window's code; a test that needs the display to follow must call the
    // matching update itself.
    static int& playingTrackId(MainWindow& w) { return w.playingTrackId; }
    static int& currentAlbumIndex(MainWindow& w) { return w.currentAlbumIndex; }
    // A QTimer cannot be copied, so the timers are handed out by reference. A test can check
    // isActive() or the interval, or stop one to keep it from firing in the middle of a check.
    static QTimer& fetchingAnimationTimer(MainWindow& w) { return w.fetchingAnimationTimer; }
    static void applySettings(MainWindow& w, const AppSettings& s) { w.applySettings(s); }
    static void applyAppearance(MainWindow& w) { w.applyAppearance(); }
    static void setFetching(MainWindow& w, bool on) { w.setFetching(on); }
    static void updateResponsiveTexts(MainWindow& w) { w.updateResponsiveTexts(); }
    static void updateToolSubPanelLayout(MainWindow& w) { w.updateToolSubPanelLayout(); }
    static void updatePlayButtonText(MainWindow& w) { w.updatePlayButtonText(); }
    static bool isCompactWidth(MainWindow& w) { return w.isCompactWidth(); }
    static void togglePlayPause(MainWindow& w) { w.togglePlayPause(); }
    static ListenAlongService* listenAlong(MainWindow& w) { return w.listenAlong; }
    static void refreshAlbumList(MainWindow& w) { w.refreshAlbumList(); }
    static void refreshTrackList(MainWindow& w, int album) { w.refreshTrackList(album); }
    static QPixmap albumCoverPixmap(MainWindow& w, const Album& a) { return w.albumCoverPixmap(a); }
    static QPixmap noCoverPixmap(MainWindow& w, int size) { return w.noCoverPixmap(size); }
    static QPixmap trackCoverPixmap(MainWindow& w, const Track& t) { return w.trackCoverPixmap(t); }
    // Writable, so a test can set a known value before a step and compare after it.
    static int& albumCoverReads(MainWindow& w) { return w.albumCoverReads; }
    static void loadVisibleAlbumIcons(MainWindow& w) { w.loadVisibleAlbumIcons(); }
    static CoverLoader& coverLoader(MainWindow& w) { return w.coverLoader; }
    // Delivers a job and an image straight to the window's handler, so a test can choose the
    // order, the content or a null image without waiting for the loader.
    static void onCoverLoaded(MainWindow& w, const CoverJob& job, const QImage& image) { w.onCoverLoaded(job, image); }
    // This is a live view of the member. To compare the key before and after a step, copy it into
    // a QString first; a kept reference would show the new value on both sides.
    static const QString& trackCoverKey(MainWindow& w) { return w.trackCoverKey; }
    static void startTrack(MainWindow& w, int id) { w.startTrack(id); }
    static void playNext(MainWindow& w) { w.playNext(); }
    static void playPrevious(MainWindow& w) { w.playPrevious(); }
    static void playTracksFrom(MainWindow& w, const QList<Track>& t, int start) { w.playTracksFrom(t, start); }
    // Read-only but live, like the other const references: copy the list before a step that may
    // change it.
    static const QList<int>& queueTrackIds(MainWindow& w) { return w.queueTrackIds; }
    static void playRandomTracks(MainWindow& w) { w.playRandomTracks(); }
    // The four widths are plain ints in the order number, title, duration, action. Swapped
    // arguments still compile, so keep this order at the call.
    static void syncTrackColumnWidths(MainWindow& w, QTreeView* view, int number, int title, int duration, int action)
    {
        w.syncTrackColumnWidths(view, number, title, duration, action);
    }
    static void updateNowPlayingChipWidth(MainWindow& w) { w.updateNowPlayingChipWidth(); }
    static QTimer& searchTimer(MainWindow& w) { return w.searchTimer; }
    // The lyric status ticks and the state they advance.
    static void lyricsSyncTick(MainWindow& w) { w.onLyricsSyncTick(); }
    // Runs one tick at once, so a test can step the state forward an exact number of times instead
    // of waiting for a timer.
    static void lyricsBuildTick(MainWindow& w) { w.onLyricsBuildTick(); }
    static int& lyricsSyncPercent(MainWindow& w) { return w.lyricsSyncPercent; }
    static int& lyricsSyncPhase(MainWindow& w) { return w.lyricsSyncPhase; }
    static int& lyricsBuildPhase(MainWindow& w) { return w.lyricsBuildPhase; }
    // Writable along with the other lyric state, so a test can set up a point in the middle of a
    // run before it calls a tick.
    static qint64& lyricsSyncEstimateMs(MainWindow& w) { return w.lyricsSyncEstimateMs; }
    // A QElapsedTimer can be started or invalidated but not set to a chosen elapsed time. A test
    // that needs a certain relation between elapsed time and estimate can change the estimate
    // instead.
    static QElapsedTimer& lyricsSyncElapsed(MainWindow& w) { return w.lyricsSyncElapsed; }
    // A reference to the shared pointer itself: a test can store into the atomic, or put a new one
    // in its place. A shared pointer may be empty, so check or assign it before dereferencing.
    static std::shared_ptr<std::atomic_int>& lyricsSyncProgress(MainWindow& w) { return w.lyricsSyncProgress; }
    static QString nowPlayingText(MainWindow& w, const Track& t) { return w.nowPlayingText(t); }
    static void updateNowPlaying(MainWindow& w) { w.updateNowPlaying(); }
    static bool scrobbled(MainWindow& w) { return w.scrobbled; }
    static void scheduleRescan(MainWindow& w) { w.scheduleRescan(); }
    static void onAlbumSortChanged(MainWindow& w, const QString& text) { w.onAlbumSortChanged(text); }
    // Returned by value, so it is a snapshot: call it again after a step to see whether the number
    // has moved.
    static int cdFetchGeneration(MainWindow& w) { return w.cdFetchGeneration; }
    static int orvaneRequestGeneration(MainWindow& w) { return w.orvaneRequestGeneration; }
    static void setupDriveWatcher(MainWindow& w) { w.setupDriveWatcher(); }
    static QTimer& drivePollTimer(MainWindow& w) { return w.drivePollTimer; }
    static QTimer& rescanDebounceTimer(MainWindow& w) { return w.rescanDebounceTimer; }
    static const QSet<QString>& mountedRoots(MainWindow& w) { return w.mountedRoots; }
    static void restartInMode(MainWindow& w, bool saveMode) { w.restartInMode(saveMode); }
    // The lyrics view, its sync and the lyric-cache build.
    static void promptLyricsCacheBuild(MainWindow& w) { w.promptLyricsCacheBuild(); }
    // The candidates and ids come in as arguments, so a test can apply a made-up check result
    // without running the check.
    static void applyLyricsBuildCheck(MainWindow& w, const QList<LyricBuildCandidate>& c, const QList<int>& ids)
    {
        w.applyLyricsBuildCheck(c, ids);
    }
    static const LyricsSyncResult& lyricsResult(MainWindow& w) { return w.lyricsResult; }
    static int lyricsTrackId(MainWindow& w) { return w.lyricsTrackId; }
    static int currentLyricLine(MainWindow& w) { return w.currentLyricLine; }
    static QTimer& lyricsSyncTimer(MainWindow& w) { return w.lyricsSyncTimer; }
    // By value, unlike lyricsSyncProgress(): the caller gets a share in the flag, not access to
    // the window's pointer. The flag stays readable after the window drops or replaces its own
    // pointer, so a test can hold on to an old one and look at it later.
    static std::shared_ptr<std::atomic_bool> lyricsSyncCancel(MainWindow& w) { return w.lyricsSyncCancel; }
    static std::shared_ptr<std::atomic_bool> lyricsBuildCancel(MainWindow& w) { return w.lyricsBuildCancel; }
    static const QList<int>& pendingLyricsBuildIds(MainWindow& w) { return w.pendingLyricsBuildIds; }
    static int overlaySession(MainWindow& w) { return w.overlaySession; }
    static int lyricsBuildCheckGeneration(MainWindow& w) { return w.lyricsBuildCheckGeneration; }
    static qint64 lyricsBuildEstimateMs(MainWindow& w) { return w.lyricsBuildEstimateMs; }
    // Tag and file tools, playlists and selections.
    static QList<Track> selectedLocalTracks(MainWindow& w) { return w.selectedLocalTracks(); }
    static QList<Track> selectedTracks(MainWindow& w) { return w.selectedTracks(); }
    // Writable, so a test can choose the list directly before it asks for a selection, without
    // moving the keyboard focus.
    static int& activeList(MainWindow& w) { return w.activeList; }
    static void editTags(MainWindow& w) { w.editTags(); }
    static void fillMissingTags(MainWindow& w) { w.fillMissingTags(); }
    static void renameFilesFromTags(MainWindow& w) { w.renameFilesFromTags(); }
    static void convertFiles(MainWindow& w) { w.convertFiles(); }
    static void verifyFiles(MainWindow& w) { w.verifyFiles(); }
    static void findDuplicates(MainWindow& w) { w.findDuplicates(); }
    static void reloadPlaylists(MainWindow& w) { w.reloadPlaylists(); }
    static QString currentPlaylistPath(MainWindow& w) { return w.currentPlaylistPath(); }
    static void createPlaylist(MainWindow& w) { w.createPlaylist(); }
    static void savePlaylistAs(MainWindow& w) { w.savePlaylistAs(); }
    static void playCurrentPlaylist(MainWindow& w) { w.playCurrentPlaylist(); }
    static void deleteCurrentPlaylist(MainWindow& w) { w.deleteCurrentPlaylist(); }
    static void addTracksToCurrentPlaylist(MainWindow& w, const QList<Track>& t) { w.addTracksToCurrentPlaylist(t); }
    static void onPlaylistTrackActivated(MainWindow& w, QTreeWidgetItem* item) { w.onPlaylistTrackActivated(item); }
    static Track trackForPath(MainWindow& w, const QString& path) { return w.trackForPath(path); }
    // Read-only for tests, unlike playingTrackId(); the position can only be moved here by calling
    // the playback methods.
    static int queuePosition(MainWindow& w) { return w.queuePosition; }
    // The update overlay and its check.
    static void checkForUpdates(MainWindow& w) { w.checkForUpdates(); }
    static void showUpdatePrompt(MainWindow& w, const QString& tag, const QString& baseName, const QString& baseUrl,
                                 const QString& mlName, const QString& mlUrl, const QString& notes)
    {
        w.showUpdatePrompt(tag, baseName, baseUrl, mlName, mlUrl, notes);
    }
    static void hideUpdateOverlay(MainWindow& w) { w.hideUpdateOverlay(); }
    static void layoutUpdateOverlay(MainWindow& w) { w.layoutUpdateOverlay(); }
    static void setUpdateBlur(MainWindow& w, bool on) { w.setUpdateBlur(on); }
    // The order is fixed as yes, no, later, mode, and tests may index by it: at(2) is the later
    // button. The list holds the pointers as they are at the call, so fetch it again after a step
    // that may rebuild the overlay.
    static QList<QPushButton*> updateButtons(MainWindow& w)
    {
        return {w.updateYesButton, w.updateNoButton, w.updateLaterButton, w.updateModeButton};
    }
    static QProgressBar* updateProgress(MainWindow& w) { return w.updateProgress; }
    static const QString& pendingUpdateTag(MainWindow& w) { return w.pendingUpdateTag; }
    // By reference, as a QNetworkAccessManager cannot be copied; a test can connect to its signals
    // to watch the requests the window makes through it.
    static QNetworkAccessManager& network(MainWindow& w) { return w.network; }
    // Backgrounds, cover popup, notices and the settings preview.
    static QPixmap& currentCover(MainWindow& w) { return w.currentCover; }
    static void showCoverPopup(MainWindow& w) { w.showCoverPopup(); }
    static void showToast(MainWindow& w, QWidget* parent, const QString& text) { w.showToast(parent, text); }
    static void applyBackgroundTo(MainWindow& w, QWidget* widget) { w.applyBackgroundTo(widget); }
    static void previewAppearance(MainWindow& w, const AppearancePreviewState& s) { w.previewAppearance(s); }
    static void prepareSettingsBackground(MainWindow& w) { w.prepareSettingsBackground(); }
    // The state is taken by non-const reference because the request writes its outcome there. An
    // accepted picture puts its path and fill flag into the state, a refused one leaves both as
    // they were, and an empty path takes the fill flag that was asked for.
    static void previewBackgroundRequest(MainWindow& w, AppearancePreviewState& s, const QString& path, bool fill,
                                         QWidget* dialog = nullptr)
    {
        w.previewBackgroundRequest(s, path, fill, dialog);
    }
    static void placeSettingsDialog(MainWindow& w, QWidget* dialog) { w.placeSettingsDialog(dialog); }
    // With accepted false the values in restore go back into the settings; with accepted true the
    // settings follow result. Both are passed either way, so the cancel test gives a default
    // AppSettings() for the one it does not need.
    static void finishSettings(MainWindow& w, const AppearancePreviewState& restore, bool accepted,
                               const AppSettings& result)
    {
        w.finishSettings(restore, accepted, result);
    }
    static PlaylistAlbumListWidget* albumList(MainWindow& w) { return w.albumList; }
    static QLabel* coverLabel(MainWindow& w) { return w.coverLabel; }
    static bool filterPopupCoverClick(MainWindow& w, QObject* o, QEvent* e) { return w.filterPopupCoverClick(o, e); }
    // The settings dialog from the window.
    static DspPanel* dspPanel(MainWindow& w) { return w.dspPanel; }
    static void refreshOrvaneCatalogue(MainWindow& w) { w.refreshOrvaneCatalogue(); }
    static void downloadOrvaneTrack(MainWindow& w, int id, bool busy) { w.downloadOrvaneTrack(id, busy); }
    static void toggleOrvaneTrackDownload(MainWindow& w, int id) { w.toggleOrvaneTrackDownload(id); }
    static void toggleOrvaneAlbumDownload(MainWindow& w, int index) { w.toggleOrvaneAlbumDownload(index); }
    // Writable, so a test can add or remove an entry to stand for a pending download without
    // starting one.
    static QSet<QString>& pendingDownloadUrls(MainWindow& w) { return w.pendingDownloadUrls; }
    static QSet<QString>& pendingCoverUrls(MainWindow& w) { return w.pendingCoverUrls; }
    static void requestCover(MainWindow& w, const QString& url) { w.requestCover(url); }
    static void showFullSizeCover(MainWindow& w, const QString& url) { w.showFullSizeCover(url); }
    static Track preferLocalCopy(MainWindow& w, const Track& t) { return w.preferLocalCopy(t); }
    static qint64 trackDurationMs(MainWindow& w, const Track& t) { return w.trackDurationMs(t); }
    static bool isTrackDownloaded(MainWindow& w, const Track& t) { return w.isTrackDownloaded(t); }
    static QTimer& orvaneButtonTimer(MainWindow& w) { return w.orvaneButtonTimer; }
    static void scheduleOrvaneButtonLayout(MainWindow& w) { w.scheduleOrvaneButtonLayout(); }
    static void layoutOrvaneAlbumButtons(MainWindow& w, bool force) { w.layoutOrvaneAlbumButtons(force); }
    static void layoutOrvaneTrackButtons(MainWindow& w) { w.layoutOrvaneTrackButtons(); }
    // Takes the base class, so one accessor serves any kind of Qt button.
    static void styleOrvaneDownloadButton(MainWindow& w, QAbstractButton* b, bool downloaded)
    {
        w.styleOrvaneDownloadButton(b, downloaded);
    }
};

// Writes `albums` albums of `tracks` tagged 16-bit stereo WAV sines, each
// `ms` long, into `dir` (album folders "album N", titles "track N"); returns
// the file paths in album and track order.
QStringList writeTaggedLibrary(const QString& dir, int albums, int tracks, int ms);

// Owns everything a window test needs. Members are destroyed in reverse order of declaration, so
// m_window goes first, while the settings it points at and the folder it works in still exist.
// Keep m_window last when adding members.
class UiFixture
{
public:
    // The library is written at once; the window is made by makeWindow().
    explicit UiFixture(int albums = 2, int tracks = 3, int ms = 3000);
    ~UiFixture();

    // Settings the window starts with: the music folder, no scan at start,
    // no update check, no presence.
    AppSettings settings;
    // Files in album and track order, so track t of album a, both counted from 1, is at (a - 1) *
    // tracks + t - 1. With the default 2 albums of 3 tracks, index 3 is the first track of album
    // 2. Empty when a file could not be written.
    QStringList paths;

    // Lies inside the fixture's application folder, so files a test adds here stay with that
    // folder.
    QString musicDir() const { return m_app.filePath(QStringLiteral("music")); }
    // Change settings before this call when the window should start with them. A second call
    // replaces the window, and references to the first become invalid.
    MainWindow& makeWindow();
    // Needs makeWindow() first, as do scan() and engine(): each dereferences the pointer without a
    // check.
    MainWindow& window() { return *m_window; }
    // Leaves the settings and the music files in place, so a test can call makeWindow() again and
    // see what a new window takes from the same record.
    void destroyWindow() { m_window.reset(); }
    // Scans the music folder through the window's scanner (blocking).
    void scan();
    PlaybackEngine& engine() { return MainWindowTestAccess::engine(*m_window); }

private:
    // Built before the constructor body runs, which is why musicDir() can already be used there.
    TestAppDir m_app;
    std::unique_ptr<MainWindow> m_window;
};
