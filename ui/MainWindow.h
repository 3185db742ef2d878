// The player's main window: one class whose members are grouped by the source
// file that defines them, one block per file, so each concern is edited in
// its own block.
#pragma once

#include "AppSettings.h"
#include "CoverLoader.h"
#include "LibraryScanner.h"
#include "LyricBatch.h"
#include "LyricTypes.h"
#include "PlaybackEngine.h"
#include "Track.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

class CatalogueRefresh;

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QDropEvent;
class QLabel;
class QLineEdit;
class QMimeData;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QSpinBox;
class QSplitter;
class QTabWidget;
class QTreeView;
class QTreeWidgetItem;
template <typename T> class QFutureWatcher;
class QListWidgetItem;

class ClickSlider;
class ExactScrollArea;
class PlaylistAlbumListWidget;
class PlaylistTrackTreeWidget;
class QueueTreeWidget;
class TextChipLabel;
class VisualizerWidget;
struct Skin;

// Objects of other folders, made only when their headers exist; null until
// then.
class DiscordRichPresence;
class ListenAlongService;
class DspPanel;
class SettingsDialog;
struct AppearancePreviewState;

// Creates a push button with the text and parent, 32 px tall at least; every
// push button of the window's own tree is made through it.
QPushButton* makePushButton(const QString& text, QWidget* parent);

// Unpolishes, polishes and repaints the widget and all its descendants, so
// rules that select on dynamic properties take effect. Nothing for null.
void repolishTree(QWidget* widget);

// The misc tool grid: how many columns `count` buttons of `cell` px get in
// `available` px (at most 3, 8 px apart), and the height of the buttons
// widget for `rows` rows of 40 px, 8 px apart, plus an `extra` last row.
int miscToolColumns(int count, int cell, int available);
int miscToolButtonsHeight(int rows, int extra);

// The rules a tool dialog gets after the application's style sheet: the
// skin's text, panel, control and border colours filled into the dialog
// template (panel and control at the background opacities when a background
// picture is set).
QString dialogStyleSheetFor(const Skin& skin, bool hasBackground);

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // The window keeps the pointer (the record stays the caller's) and reads
    // and writes it in place.
    MainWindow(AppSettings* settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Tests reach the window's state and objects through these.
    friend class MainWindowTestAccess;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // ---------------------------------------------------------------------
    // MainWindow.cpp: construction, long-lived objects, signal wiring and the
    // window's event filter (which calls each owner's check in turn).
private:
    void connectSignals();
    // Check 2 of the event filter: the album view's coalesced refresh on
    // layout events of its host, list or viewport. Never consumes.
    void queueAlbumViewRefresh(QObject* watched, QEvent* event);
    // The busy overlay's dots, the two lyric status ticks.
    void onFetchingTick();
    void onLyricsSyncTick();
    void onLyricsBuildTick();
    // The zero-delay coalesced icon pass for the album list's scroll bar.
    void queueVisibleAlbumIconRefresh();

    AppSettings* settings = nullptr;
    LibraryScanner scanner;
    PlaybackEngine engine;
    DiscordRichPresence* presence = nullptr;
    ListenAlongService* listenAlong = nullptr;
    QNetworkAccessManager network;

    QPixmap currentCover;
    int currentAlbumIndex = -1;
    // The library id of the track the engine plays; -1 once it stops.
    int playingTrackId = -1;
    // True while the position slider is held.
    bool seekDragging = false;
    // 0 none, 1 the album list, 2 the track tree: the view used last.
    int activeList = 0;
    // Set when destruction begins: the event filter then passes everything
    // on, as the filtered children are being torn down.
    bool tearingDown = false;

    QTimer searchTimer;
    QTimer orvaneButtonTimer;
    QTimer fetchingAnimationTimer;
    int fetchingPhase = 0;

    // ---------------------------------------------------------------------
    // MainWindowLayout.cpp: the widget tree.
private:
    void buildUi();
    // A misc tool page: one button per label, each running its action.
    QWidget* buildToolSubPanel(QWidget* parent, const QStringList& labels,
                               const QList<std::function<void()>>& actions);

    QWidget* rootWidget = nullptr;
    QLineEdit* searchEdit = nullptr;
    QSplitter* librarySplitter = nullptr;
    QWidget* albumHost = nullptr;
    QComboBox* albumSort = nullptr;
    QPushButton* downloadAlbumButton = nullptr;
    PlaylistAlbumListWidget* albumList = nullptr;
    QWidget* trackHost = nullptr;
    QSplitter* trackToolsSplitter = nullptr;
    PlaylistTrackTreeWidget* trackTree = nullptr;
    QTabWidget* toolsTabs = nullptr;
    // queue page
    QPushButton* queueSelectedButton = nullptr;
    QPushButton* randomButton = nullptr;
    QSpinBox* queueRandomCount = nullptr;
    QPushButton* randomAlbumButton = nullptr;
    QPushButton* shuffleButton = nullptr;
    QPushButton* reverseButton = nullptr;
    QPushButton* dedupeButton = nullptr;
    QPushButton* clearButton = nullptr;
    QueueTreeWidget* queueTree = nullptr;
    // playlists page
    QComboBox* playlistCombo = nullptr;
    QPushButton* newPlaylistButton = nullptr;
    QPushButton* savePlaylistButton = nullptr;
    QPushButton* playPlaylistButton = nullptr;
    QPushButton* deletePlaylistButton = nullptr;
    PlaylistTrackTreeWidget* playlistTracksTree = nullptr;
    // dsp page
    ExactScrollArea* dspScroll = nullptr;
    DspPanel* dspPanel = nullptr;
    // info page
    QWidget* infoPage = nullptr;
    QWidget* lyricsPanel = nullptr;
    QScrollArea* lyricsScroll = nullptr;
    QLabel* lyricsLabel = nullptr;
    QLabel* infoLabel = nullptr;
    // history and misc pages
    PlaylistTrackTreeWidget* historyTree = nullptr;
    QWidget* miscPage = nullptr;
    QTabWidget* miscTabs = nullptr;
    // now-playing strip
    QWidget* nowPlayingContainer = nullptr;
    QWidget* nowPlayingBalance = nullptr;
    QLabel* coverLabel = nullptr;
    TextChipLabel* nowPlayingLabel = nullptr;
    VisualizerWidget* visualizer = nullptr;
    QWidget* nowPlayingRightBalance = nullptr;
    // controls
    QPushButton* backwardButton = nullptr;
    QPushButton* playPauseButton = nullptr;
    QPushButton* forwardButton = nullptr;
    QCheckBox* autoplayCheck = nullptr;
    ClickSlider* positionSlider = nullptr;
    QLabel* timeText = nullptr;
    QSlider* volumeSlider = nullptr;
    QPushButton* settingsButton = nullptr;
    // overlays
    QWidget* fetchingOverlay = nullptr;
    QLabel* fetchingOverlayLabel = nullptr;
    QWidget* updateOverlay = nullptr;
    QWidget* updateCard = nullptr;
    QLabel* updateOverlayLabel = nullptr;
    QScrollArea* updateReleaseNotesScroll = nullptr;
    QLabel* updateReleaseNotesLabel = nullptr;
    QProgressBar* updateProgress = nullptr;
    QPushButton* updateYesButton = nullptr;
    QPushButton* updateNoButton = nullptr;
    QPushButton* updateLaterButton = nullptr;
    QPushButton* updateModeButton = nullptr;

    // ---------------------------------------------------------------------
    // MainWindowApply.cpp: pushing a settings record into the running window.
public:
    // Styles a tool dialog in the skin's colours, with the background picture
    // behind it when one is set.
    void applyDialogStyle(QWidget* dialog);
private:
    void applySettings(const AppSettings& newSettings);
    void applyAppearance();
    // The application's sheet for the skin (its check-mark picture made).
    static QString appearanceStyleSheet(const Skin& skin, bool hasBackground);
    // Set once applyAppearance has run.
    bool appearanceApplied = false;

    // ---------------------------------------------------------------------
    // MainWindowResponsive.cpp: text chips, busy overlay, responsive layout.
private:
    void applyNowPlayingChipStyle(const Skin& skin);
    void updateNowPlayingChipWidth();
    void updatePlayButtonText();
    void updateResponsiveTexts();
    void updateToolSubPanelLayout();
    void syncTrackColumnWidths(QTreeView* view, int numberCol, int titleCol, int durationCol, int actionCol);
    void updateHeaderLayout();
    void setFetching(bool on);
    void layoutFetchingOverlay();
    // True when the album list's viewport (else the album host) is 1..359 px
    // wide: the short forms of buttons and texts apply then.
    bool isCompactWidth() const;

    // ---------------------------------------------------------------------
    // MainWindowViews.cpp: album list, track tree, covers, sort orders and
    // the selection order.
private:
    void refreshAlbumList();
    void refreshTrackList(int albumIndex);
    QList<int> filterAndSortAlbums() const;
    bool albumHiddenForSource(const Album& album, const QString& mode) const;
    // Shows the icons of the album rows on screen (and three either side):
    // cached ones at once, the rest as the placeholder until a cover job
    // brings them; waiting jobs of rows no longer near the screen are dropped.
    void loadVisibleAlbumIcons();
    // The first and last album rows on screen (the list is not empty).
    void visibleAlbumRows(int& first, int& last) const;
    // The album icon and the now-playing picture, read on the calling
    // thread (the views read them through the cover loader instead).
    QPixmap albumCoverPixmap(const Album& album);
    QPixmap trackCoverPixmap(const Track& track);
    QPixmap noCoverPixmap(int size) const;
    // What albumCoverPixmap would read for the album, as a job. False when
    // nothing needs reading; `ready` then holds the answer (the cached icon,
    // or the placeholder).
    bool albumCoverJob(const Album& album, CoverJob& job, QPixmap& ready);
    // The icon a finished album job gives (cached under its key), the
    // placeholder when it found no picture.
    QPixmap albumIconFromJob(const CoverJob& job, const QImage& image);
    // The now-playing picture's job for the track; false when there is
    // nothing to read (no local file, a catalogue cover still downloading).
    bool trackCoverJob(const Track& track, CoverJob& job);
    // Starts reading the track's now-playing picture unless it is being read
    // or was read already since the track started; currentCover takes it
    // when it comes, if that track still plays. False when there is nothing
    // to read.
    bool requestTrackCover(const Track& track);
    void onCoverLoaded(const CoverJob& job, const QImage& image);
    void updateTrackColumns();
    // Id of the track tree's current row, -1 when none.
    int currentTrackId() const;
    void selectTrackRow(int trackId);
    Track selectedTrack() const;
    void updateAlbumSelectionOrder();
    void updateTrackSelectionOrder();
    // The album-sort selector's text, else the stored mode.
    QString albumViewMode() const;

    QList<int> albumSelectionOrder;
    QList<int> trackSelectionOrder;
    // How many album covers were asked for (tests and benchmarks read it).
    int albumCoverReads = 0;
    // The key of the now-playing picture asked for since the track started;
    // empty when none.
    QString trackCoverKey;
    // The cache key of the earlier track's picture, kept on show while this
    // track's is read; 0 when none. Only that one, or none, gives way to the
    // picture when it comes: one set meanwhile (the full-size cover of the
    // popup, a downloaded one) stays.
    qint64 earlierCoverKey = 0;
    CoverLoader coverLoader{[this](const CoverJob& job, const QImage& image) { onCoverLoaded(job, image); }};

    // ---------------------------------------------------------------------
    // MainWindowQueue.cpp: queue and playback actions.
private:
    void togglePlayPause();
    // The track the play button would start: the selected row when it is not
    // the playing track, else the first listed track of the album shown when
    // no row is selected and it is not playing (nor the album of a playing
    // track whose file has left the library); -1 when the button pauses or
    // resumes what plays.
    int playTarget() const;
    void playPrevious();
    void playNext();
    bool playPreviousInQueue();
    void startTrack(int trackId);
    // Plays `first` with `following` as the engine's queue (local copies
    // preferred), the queue set before the start.
    void playWithFollowing(const Track& first, const QList<Track>& following);
    void enqueueTrackAt(int trackId, bool next);
    void queueNextAlbumTrack();
    void enqueueFollowingTrack();
    int nextAlbumTrackId() const;
    void clearQueue();
    // First step of a track start: where the started track stands in the
    // window's queue.
    void updateQueuePositionForTrack(const Track& track);
    void queueSelected();
    void playRandomTracks();
    void playRandomAlbum();
    void playPlaylistFrom(QTreeWidgetItem* item);
    void playHistoryItem(QTreeWidgetItem* item);
    void showTrackContextMenu(const QPoint& point);
    void onQueueChanged(const QList<Track>& queue);
    // The engine queue position a queue row names now: the row's own while
    // the entry there is still the file the row showed, else that file's
    // nearest entry; -1 when it left the queue (a track change takes the
    // head out before the rows hear of it).
    int queueRowPosition(const QTreeWidgetItem* row) const;
    // The rule behind it: `position` while the entry there has `path` (a
    // null path names nothing more than the position), else the nearest
    // entry with that path outside `taken` (the lower of two as near); -1
    // when there is none.
    static int queuePositionNow(const QList<Track>& queue, int position, const QString& path,
                                const QSet<int>& taken = {});
    void playAlbumItem(QListWidgetItem* item);
    void onPositionSliderMoved(int value);
    void onPositionSliderReleased();
    void onVolumeChanged(int value);
    void onAutoplayToggled(bool on);
    void onPlaybackError(const QString& message);

    QList<int> queueTrackIds;
    QList<Track> queueTracks;
    int queuePosition = -1;

    // ---------------------------------------------------------------------
    // MainWindowDrops.cpp: drops on the queue and playlist views, misc page
    // wheel stepping (checks 3 to 5 of the event filter).
private:
    // Each returns true when it consumed the event.
    bool filterMiscPageEvent(QObject* watched, QEvent* event);
    bool filterQueueDropEvent(QObject* watched, QEvent* event);
    bool filterPlaylistDropEvent(QObject* watched, QEvent* event);
    // The file line each row of the playlist view shows: the line the row
    // carries (column 0, Qt::UserRole + 1), else found again by resolving
    // the file's entries as the view does.
    QList<int> playlistRowLines(const QString& path) const;
    // The file lines of the playlist rows a drag carries: the lines the rows
    // showed, each while it still lists the row's track, else the nearest
    // line that does; rows whose track the file no longer lists drop out.
    QList<int> draggedPlaylistLines(const QString& path, const QMimeData* data, const QList<int>& rows) const;

    // ---------------------------------------------------------------------
    // MainWindowNowPlaying.cpp: track start and state, info and history.
private:
    void onTrackStarted(const Track& track);
    void onPlaybackStateChanged(PlaybackEngine::State state);
    void onPositionChanged(qint64 positionMs, qint64 durationMs);
    // The position slider's range and value and the time text. A track the
    // engine still loads shows the length the library knows and where it
    // will start (0:00 or the place sought meanwhile).
    void showPosition(qint64 positionMs, qint64 durationMs);
    // The engine's current track while it loads in the background (no
    // source yet); false otherwise.
    bool loadingTrack(Track* track) const;
    // The length the bar and the time work with: the engine's, else, for a
    // loading track, the library's.
    qint64 shownDurationMs();
    void updateNowPlaying();
    QString nowPlayingText(const Track& track) const;
    void updateTrackInfo(const Track& track);
    void updateDiscordPresence(qint64 positionMs, bool refresh);

    bool scrobbled = false;
    // Where the listener sought while the track at this path loaded; the
    // engine starts it there.
    QString loadingSeekPath;
    qint64 loadingSeekMs = 0;

    // ---------------------------------------------------------------------
    // MainWindowRenumber.cpp: ids and album indexes followed across every
    // library change, and the references that outlive a turn of the event
    // loop (a menu, a prompt, a drag) found again by the music they name.
private:
    // A playing file renamed between two scans, followed to its new name:
    // the library path it had and the id of the track it now is.
    struct RenamedFile
    {
        QString oldPath;
        int id = -1;
    };
    // After every library change: playingTrackId names the engine's current
    // track again (ids renumber), also when its file was renamed in between
    // (found by its tags, length, size and time, unambiguously), -1 when it
    // left the library.
    RenamedFile refindPlayingTrack(const QList<Track>& oldTracks);
    // After every library change, before the views refill: each track id
    // and album index the window holds (views, selections, queues, history,
    // the lyric build offer) names the same file or album again, -1 when it
    // left the library.
    void followRenumberedLibrary();
    // Track id for each library path asked about, from one pass over the
    // new track list.
    QHash<QString, int> newTrackIds(const QSet<QString>& paths) const;
    // The id that names the file `path` now: `id` itself while it still
    // does, else the library's track at that path; -1 when the file left
    // the library. A null path names nothing more than the id, which is
    // then taken as it is.
    int resolveTrackId(int id, const QString& path) const;
    // The same for an album index and the album's identity.
    int resolveAlbumIndex(int index, const QString& identity) const;
    // The id under which the library knows a track the engine holds: the
    // id it carries while that still names its file, else the one found by
    // its library path (a local copy by the catalogue address it came
    // from); -1 when none.
    int libraryIdOf(const Track& track) const;
    // Whether the engine holds a track whose file the library no longer
    // lists (removed while it played) and that came from the album at
    // `albumIndex`: that album shown is then what plays, not one to start.
    bool holdsUnlistedTrackOf(int albumIndex) const;

    // The lists the window's ids and album indexes refer to (shared with
    // the scanner's until its next change).
    QList<Track> knownTracks;
    QList<Album> knownAlbums;

    // ---------------------------------------------------------------------
    // MainWindowRescan.cpp: rescans, the source switch and the drive watcher.
private:
    void scheduleRescan();
    // The playing track is not part of the request: every library change
    // finds it again from what the engine plays when the change lands.
    void rescanLibrary(const QStringList& folders, bool includeIncomplete);
    void onAlbumSortChanged(const QString& text);
    void setupDriveWatcher();
    void checkMountedVolumes();
    QSet<QString> mountedLibraryRoots() const;
public:
    // The mounted volumes the drive watcher compares: QStorageInfo's, unless
    // a test installed a provider (an empty one restores QStorageInfo).
    struct MountedVolume
    {
        QString rootPath;
        bool usable = false; // valid and ready
    };
    using MountedVolumesProvider = std::function<QList<MountedVolume>()>;
    static void setMountedVolumesProvider(MountedVolumesProvider provider);
    // The roots (cleaned, forward slashes, ending in "/") of the usable
    // volumes that hold a library folder or are mounted inside one, compared
    // by whole path segments. Under Windows rules backslashes are
    // separators and case is folded; elsewhere both are kept.
#ifdef Q_OS_WIN
    static constexpr bool kWindowsPathRules = true;
#else
    static constexpr bool kWindowsPathRules = false;
#endif
    static QSet<QString> libraryRootsFor(const QStringList& folders, const QList<MountedVolume>& volumes,
                                         bool windowsRules = kWindowsPathRules);
private:
    static QList<MountedVolume> mountedVolumes();

    QTimer drivePollTimer;
    QTimer rescanDebounceTimer;
    QSet<QString> mountedRoots;
    int cdFetchGeneration = 0;
    int orvaneRequestGeneration = 0;

    // ---------------------------------------------------------------------
    // MainWindowBackground.cpp: the window background.
private:
    void applyBackgroundTo(QWidget* widget);

    // ---------------------------------------------------------------------
    // MainWindowPopups.cpp: cover popup, notices, filter checks 1 and 6.
private:
    void showCoverPopup();
    void showToast(QWidget* parent, const QString& text);
    void tellSaveFailure(const QString& message);
    void showCoverCopiedOverlay(QWidget* window, const QString& text);
    bool filterCoverClick(QObject* watched, QEvent* event);
    bool filterPopupCoverClick(QObject* watched, QEvent* event);

    // Context of each popup's "put the look back" connection. A member, so it
    // is gone before the window's base destructor deletes popups still open,
    // and their destruction then never reaches a half-destroyed window.
    QObject popupGuard;

    // ---------------------------------------------------------------------
    // MainWindowPreview.cpp: the settings dialog and its live preview.
private:
    void openSettings();
    // Shows the five previewed values on the live window (record changed in
    // place, nothing saved).
    void previewAppearance(const AppearancePreviewState& state);
    // The album icon size and the now-playing cover size the record holds.
    void showCoverSizes();
    bool messageBoxesStyled = false;
    // The "[no cover]" placeholder by size, for the skin named beside it;
    // emptied whenever the look is applied again.
    mutable QHash<int, QPixmap> noCoverPixmaps;
    mutable QString noCoverSkin;
    // The settings dialog the window opens at start (no music folder yet)
    // and a save failure held back for it: a toast under that dialog is
    // never seen.
    bool settingsDialogDue = false;
    QString pendingSaveNotice;
    // The steps of openSettings around the dialog. First, the window's blur
    // for the dialog's time; then the background preview request (an
    // unacceptable path only shows "invalid background ignored", on the
    // window and on the open dialog); the
    // dialog's size and place on the screen under the window (else the
    // primary one); last, the five values put back and, when accepted, the
    // dialog's record applied, the look re-applied either way.
    void prepareSettingsBackground();
    void previewBackgroundRequest(AppearancePreviewState& state, const QString& path, bool fill,
                                  QWidget* dialog = nullptr);
    void placeSettingsDialog(QWidget* dialog);
    void finishSettings(const AppearancePreviewState& restore, bool accepted, const AppSettings& result);

    // ---------------------------------------------------------------------
    // MainWindowActions.cpp: overlay buttons and the console restart.
private:
    void onOverlayFirstButton();
    void onOverlaySecondButton();
    void onOverlayThirdButton();
    void onOverlayModeButton();
    void restartInMode(bool saveMode);

    // ---------------------------------------------------------------------
    // MainWindowCd.cpp: the audio CD.
private:
    // Probes the first drive and builds its tracks; touches nothing of the
    // window, so the fetch can run it on a pool thread that may outlive it.
    static QList<Track> cdTracksFromDisc();
    // The fetch's pool task: the disc's tracks as the future's result.
    static QList<Track> fetchCdAudioTask();
    // Loads the disc's tracks into the library in the background; only the
    // newest fetch (by cdFetchGeneration) is applied, and it alone hides the
    // busy overlay.
    void fetchCdAudio();
    void lookupCd();
    void ejectCd();
    // Blocks until the rip and its dialogs are over; refused while a rip runs.
    void ripCd();

    // ---------------------------------------------------------------------
    // MainWindowCatalogue.cpp: the remote catalogue, downloads and caches.
private:
    void refreshOrvaneCatalogue();
    // Hands a finished refresh to the library; a notice says how many
    // releases could not be fetched.
    void publishOrvaneCatalogue(const QList<Track>& tracks, int failedReleases);
    // A copy playing the downloaded file, with "remote source: <URL>"; the
    // track itself without a download.
    Track preferLocalCopy(const Track& track) const;
    // The stored length, else the cached one, else the downloaded copy's
    // length read from its header (once per copy; cached when found).
    qint64 trackDurationMs(const Track& track);
    // A local track whose file lies directly in a library folder.
    bool isInLibraryFolders(const Track& track) const;
    QString localPathForRemoteTrack(const Track& track) const;
    bool isTrackDownloaded(const Track& track) const;
    bool isAlbumDownloaded(const Album& album) const;
    QString orvaneDownloadDir() const;
    QString orvaneDownloadPath(const QString& url) const;
    QString orvaneCoverCachePath(const QString& coverUrl) const;
    QString orvaneThumbCachePath(const QString& coverUrl) const;
    void requestCover(const QString& coverUrl);
    void handleThumbnailReply(QNetworkReply* reply, const QString& coverUrl);
    void showFullSizeCover(const QString& coverUrl);
    void handleFullSizeCoverReply(QNetworkReply* reply, const QString& coverUrl);
    void handleAlbumCoverReply(QNetworkReply* reply, const QString& coverUrl);
    void downloadOrvaneTrack(int trackId, bool showBusy);
    void finishOrvaneDownload(bool ok, const QString& url, const QString& target);
    void downloadOrvaneAlbum(int albumIndex);
    void deleteDownloadedTrack(int trackId);
    void toggleOrvaneTrackDownload(int trackId);
    // The album rows' button: deletes the album's copies when every track
    // has one, else downloads the album.
    void toggleOrvaneAlbumDownload(int albumIndex);
    // Moves the downloaded catalogue files when the download folder changes.
    void migrateOrvaneDownloads(const AppSettings& before, const AppSettings& after);
    // Hides the busy overlay when no download and no cover request runs.
    void hideFetchingWhenIdle();

    QSet<QString> pendingCoverUrls;
    QSet<QString> pendingDownloadUrls;
    // The running refresh (a child of the window); a newer one replaces it.
    QPointer<CatalogueRefresh> orvaneRefresh;
    // Downloaded copies whose length was read already (found or not).
    QSet<QString> measuredCopies;

    // ---------------------------------------------------------------------
    // MainWindowCatalogueButtons.cpp: the catalogue's download buttons.
private:
    void layoutOrvaneTrackButtons();
    void layoutOrvaneAlbumButtons(bool force);
    void scheduleOrvaneButtonLayout();
    void styleOrvaneDownloadButton(QAbstractButton* button, bool downloaded);
    // The height of a catalogue album row with a button this tall; the
    // album list's refill uses it too.
    int orvaneAlbumRowHeight(int buttonHeight) const;

    // ---------------------------------------------------------------------
    // MainWindowTagTools.cpp: tag editing, filling and renaming.
private:
    void editTags();
    void fillMissingTags();
    void renameFilesFromTags();
    QList<Track> selectedLocalTracks() const;

    // ---------------------------------------------------------------------
    // MainWindowFileTools.cpp: convert, verify, duplicates.
private:
    void convertFiles();
    void verifyFiles();
    void findDuplicates();

    // ---------------------------------------------------------------------
    // MainWindowPlaylists.cpp: playlists, selections and drops.
private:
    QString ensurePlaylistsDir() const;
    // Makes the selector's item of that file current, when there is one.
    void selectPlaylistFile(const QString& path);
    void reloadPlaylists();
    void refreshPlaylistTracks();
    void createPlaylist();
    void savePlaylistAs();
    void playCurrentPlaylist();
    void deleteCurrentPlaylist();
    QString currentPlaylistPath() const;
    void addTracksToCurrentPlaylist(const QList<Track>& tracks);
    void onPlaylistTrackActivated(QTreeWidgetItem* item);
    QList<Track> selectedTracks() const;
    QList<int> selectedAlbumIndexes() const;
    QList<int> selectedTrackIds() const;
    Track trackForPath(const QString& path) const;
    QList<Track> tracksFromDrop(const QMimeData* data, QDropEvent* event) const;
    void playTracksFrom(const QList<Track>& tracks, int start);
    // The library's paths and canonical paths hashed for trackForPath; built
    // on first use and dropped at every scanFinished, before anything else
    // hears of the new library.
    const class LibraryPathIndex& playlistPathIndex() const;
    void invalidatePlaylistPathIndex();

    mutable std::shared_ptr<LibraryPathIndex> libraryPathIndex;

    // ---------------------------------------------------------------------
    // MainWindowLyrics.cpp: the lyrics view, single-track sync, batch build.
private:
    // One single-track sync as its end handler sees it: the watcher of its
    // future, the track it was started for, and its own flag and counter.
    struct LyricsSyncJob
    {
        QFutureWatcher<LyricsSyncResult>* watcher = nullptr;
        int trackId = -1;
        LyricCancelFlag cancel;
        LyricProgress progress;
    };
    bool isLyricsViewVisible() const;
    void startLyricsSync(const Track& track);
    void startLyricsSyncForCurrentTrack();
    void cancelLyricsSync();
    void setLyricsSyncTimerActive(bool on);
    void updateLyricsSyncStatus();
    void updateLyricsView(qint64 positionMs);
    // Takes a sync's result; applied only while the job is the window's
    // current one, uncancelled, for the playing track and the view shows.
    void finishLyricsSync(const LyricsSyncJob& job);
    void scrollLyricsToLine(int line, const QString& html);
    // Starts the pending check on the pool from copies of the library's
    // tracks; its answer is applied only while no later check has begun.
    void promptLyricsCacheBuild();
    void applyLyricsBuildCheck(const QList<LyricBuildCandidate>& candidates, const QList<int>& ids);
    void updateLyricsBuildPrompt();
    void startPendingLyricsBuild();
    // End of a batch; `session` is the overlay session the build ran in:
    // only while it is still current does the summary show and the delayed
    // hide act.
    void finishLyricsCacheBuild(QFutureWatcher<void>* watcher, QTimer* pollTimer, const LyricProgress& counter,
                                const LyricCancelFlag& cancel, int jobCount, int session);
    void setLyricsBuildTimerActive(bool on);
    void updateLyricsBuildStatus();
    void pollLyricsBuildProgress(const LyricProgress& counter);
    // The lyric branches of the overlay buttons.
    void lyricsOverlaySecondButton();
    void lyricsOverlayThirdButton();
    void lyricsOverlayModeButton();

    LyricsSyncResult lyricsResult;
    int lyricsTrackId = -1;
    int currentLyricLine = -1;
    std::shared_ptr<std::atomic_bool> lyricsSyncCancel;
    std::shared_ptr<std::atomic_int> lyricsSyncProgress;
    QTimer lyricsSyncTimer;
    int lyricsSyncPhase = 0;
    int lyricsSyncPercent = 0;
    QElapsedTimer lyricsSyncElapsed;
    qint64 lyricsSyncEstimateMs = 60000;
    QTimer lyricsBuildTimer;
    int lyricsBuildPhase = 0;
    QElapsedTimer lyricsBuildElapsed;
    qint64 lyricsBuildEstimateMs = 0;
    int lyricsBuildDone = 0;
    int lyricsBuildTotal = 0;
    std::shared_ptr<std::atomic_bool> lyricsBuildCancel;
    QList<int> pendingLyricsBuildIds;
    // The files offered, beside their ids: "no" declines these, whatever a
    // rescan since did to the ids.
    QStringList pendingLyricsBuildPaths;
    QSet<QString> declinedLyricsBuildPaths;
    // Number of the pending check last started; an older check's answer is
    // dropped, since track ids change with every rescan.
    int lyricsBuildCheckGeneration = 0;
    // Numbers every session of the update overlay: whoever shows a prompt
    // on it (lyric or update) or starts a build in it adds 1, and delayed
    // work on the overlay acts only while its own number is current.
    int overlaySession = 0;

    // ---------------------------------------------------------------------
    // MainWindowOnline.cpp: Last.fm calls.
private:
    void sendLastfmNowPlaying(const Track& track);
    void scrobbleTrack(const Track& track);

    // ---------------------------------------------------------------------
    // MainWindowUpdates.cpp: update check, download and the update overlay.
private:
    void checkForUpdates();
    void handleUpdateCheckReply(QNetworkReply* reply);
    void showUpdatePrompt(const QString& tag, const QString& baseName, const QString& baseUrl,
                          const QString& mlName, const QString& mlUrl, const QString& notes);
    void showUpdateVariantPrompt();
    void downloadUpdate();
    void hideUpdateOverlay();
    void layoutUpdateOverlay();
    void setUpdateBlur(bool on);
    // The update branches of the overlay buttons.
    void updateOverlayFirstButton();
    void updateOverlaySecondButton();
    // The download's end: the failure text, or empty when the script is
    // written and may be started.
    void finishUpdateDownload(const QString& error);
    // The download's failure shown on the overlay; "no" and "ask again next
    // time" become usable again.
    void showUpdateFailure(const QString& message);
    // An offer that arrived while the lyric-cache prompt or build held the
    // overlay, shown once the overlay is free again.
    void showWaitingUpdateOffer();

    QString pendingUpdateTag;
    QString baseUpdateName;
    QString baseUpdateUrl;
    QString mlUpdateName;
    QString mlUpdateUrl;
    QString chosenUpdateName;
    QString chosenUpdateUrl;
    QString pendingReleaseNotes;
    bool updateOfferWaiting = false;
    class UpdateDownload* updateDownload = nullptr;
};
