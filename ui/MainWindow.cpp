// The main window's construction, its long-lived objects, the signal wiring
// and the event filter that hands each event to the owning concern in turn.
#include "MainWindow.h"
#include "SettingsStore.h"

#include "BackingStoreWarmup.h"

#include "DistortedMode.h"
#include "ListWidgets.h"
#include "Skin.h"
#include "TextChipLabel.h"
#include "VisualizerWidget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTreeWidget>

#include <cmath>
#include <functional>

#if __has_include("DiscordRichPresence.h")
#include "DiscordRichPresence.h"
#define TAVRIN_HAS_PRESENCE 1
#endif
#if __has_include("ListenAlongService.h")
#include "ListenAlongService.h"
#define TAVRIN_HAS_LISTEN_ALONG 1
#endif
#if __has_include("DspPanel.h")
#include "DspPanel.h"
#define TAVRIN_HAS_DSP_PANEL 1
#endif

namespace {

// Space belongs to playback in the main window, also over a focused button
// (so it never repeats "delete" or "clear"). The application-wide shortcut
// would also take it from every other window; there a focused button, check
// box or combo box keeps Space, so a dialog stays usable from the keyboard.
class SpaceKeyGuard : public QObject
{
public:
    SpaceKeyGuard(QWidget* mainWindow) : QObject(mainWindow), m_window(mainWindow) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ShortcutOverride)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Space || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() == m_window)
            return false;
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget))
            key->accept();
        return false;
    }

private:
    QWidget* m_window;
};

// Runs an action once, one turn after the window's first paint, so the
// listener sees the window before the start-up rescan takes its time. A
// window not shown by the loop's first turn (built but never shown) runs it
// then; one shown but not painted within two seconds (a display that never
// exposes it) runs it then too.
class AfterFirstPaint : public QObject
{
public:
    AfterFirstPaint(QWidget* window, std::function<void()> action)
        : QObject(window), m_window(window), m_action(std::move(action))
    {
        // Any widget of the window will do: an opaque child covering the
        // whole window gets painted while the window itself is not.
        qApp->installEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            if (!m_window->isVisible())
                run();
        });
        QTimer::singleShot(2000, this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!m_painted && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget*>(watched)->window() == m_window) {
            m_painted = true;
            // Posted: the paint of the whole window and its flush to the
            // screen end first.
            QTimer::singleShot(0, this, [this] { run(); });
        }
        return false;
    }

private:
    void run()
    {
        if (m_done)
            return;
        m_done = true;
        qApp->removeEventFilter(this);
        deleteLater();
        m_action();
    }

    QWidget* m_window;
    std::function<void()> m_action;
    bool m_painted = false;
    bool m_done = false;
};

} // namespace

MainWindow::MainWindow(AppSettings* settingsRecord, QWidget* parent)
    : QMainWindow(parent), settings(settingsRecord)
{
    setObjectName(QStringLiteral("root"));
    setWindowTitle(QStringLiteral("tavrin audio player"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/app.png")));
    setMinimumSize(640, 480);
    // A fresh store is written in bands across turns before the window
    // paints into it, rather than faulted in by one long first paint.
    warmBackingStoreBeforePaint(this);

    if (settings) {
        engine.setVolume(settings->volume);
        engine.setDspSettings(settings->dsp);
        engine.setOutputConfig(settings->outputDeviceName, settings->outputSampleRate, settings->outputChannels);
        engine.setPositionRefreshMs(settings->progressBarRefreshMs);
        engine.setQueuePlaybackEnabled(settings->autoplay);
    }

#ifdef TAVRIN_HAS_PRESENCE
    presence = new DiscordRichPresence(this);
    presence->setEnabled(settings && settings->richPresence);
#endif
#ifdef TAVRIN_HAS_LISTEN_ALONG
    listenAlong = new ListenAlongService(&engine, this);
#endif

    orvaneButtonTimer.setSingleShot(true);
    orvaneButtonTimer.setInterval(35);
    connect(&orvaneButtonTimer, &QTimer::timeout, this, [this] {
        layoutOrvaneTrackButtons();
        layoutOrvaneAlbumButtons(true);
    });

    {
        const QStringList declined = SettingsStore::instance().value(QStringLiteral("lyrics/declinedBuildTracks")).toStringList();
        for (const QString& path : declined)
            if (!path.isEmpty())
                declinedLyricsBuildPaths.insert(path);
    }

    // Widgets are polished as they are built, under the sheet set then: the
    // skin's final one, so applyAppearance below need not polish them all
    // over again.
    {
        const Skin skin = loadSkin(settings ? settings->skin : QString());
        const QString sheet =
            appearanceStyleSheet(skin, isUsableBackgroundImage(settings ? settings->backgroundImage : QString()));
        if (qApp->styleSheet() != sheet)
            qApp->setStyleSheet(sheet);
    }

    buildUi();
    connectSignals();
    connect(SettingsSaveNotices::instance(), &SettingsSaveNotices::saveFailed, this, &MainWindow::tellSaveFailure);
    applyAppearance();
    updateNowPlaying();
    updateNowPlayingChipWidth();

    // Posted, so the mode finds a fully built and shown window.
    if (distortedModeArguments().contains(QStringLiteral("--mlgfsn-bjs")))
        QTimer::singleShot(0, this, [this] { applyGlitchMode(this); });

    if (nowPlayingContainer) {
        if (nowPlayingContainer->layout())
            nowPlayingContainer->layout()->activate();
        nowPlayingContainer->updateGeometry();
        nowPlayingContainer->update();
    }

    if (!settings || settings->folders.isEmpty()) {
        settingsDialogDue = true;
        QTimer::singleShot(0, this, &MainWindow::openSettings);
    }
    else if (settings->scanOnStart) {
        // The albums the scan cache knows are shown as soon as they are
        // read, while the window is built; the start-up rescan then confirms
        // them, and refills the views only when it finds something changed.
        const QString& source = settings->albumSortMode;
        if (source != QLatin1String("orvane") && source != QLatin1String("cd")) {
            scanner.setIncludeIncomplete(settings->includeIncompleteMetadata);
            scanner.showCachedLibrary(settings->folders);
        }
        new AfterFirstPaint(this, [this] { scheduleRescan(); });
    }

    setupDriveWatcher();
    QTimer::singleShot(1600, this, &MainWindow::checkForUpdates);
}

MainWindow::~MainWindow()
{
    // The engine and the scanner are members and die after this body: their
    // last signals (a stopping engine reports its state) must not reach a
    // window that is half gone.
    tearingDown = true;
    engine.disconnect(this);
    scanner.disconnect(this);
    // The widget tree goes while the engine it shows still lives.
    delete centralWidget(); // in place: taken out first, every widget of it would be styled anew on its way out
}

void MainWindow::connectSignals()
{
    connect(&scanner, &LibraryScanner::scanFinished, this, &MainWindow::invalidatePlaylistPathIndex);
    connect(&scanner, &LibraryScanner::scanFinished, this, &MainWindow::followRenumberedLibrary);
    connect(&scanner, &LibraryScanner::scanFinished, this, &MainWindow::refreshAlbumList);
    // What the play button does may have changed with the ids: it says so.
    connect(&scanner, &LibraryScanner::scanFinished, this, &MainWindow::updatePlayButtonText);

    searchTimer.setSingleShot(true);
    searchTimer.setInterval(55);
    connect(&searchTimer, &QTimer::timeout, this, &MainWindow::refreshAlbumList);
    if (searchEdit)
        connect(searchEdit, &QLineEdit::textChanged, this, [this] { searchTimer.start(); });

    if (albumSort)
        connect(albumSort, &QComboBox::currentTextChanged, this, &MainWindow::onAlbumSortChanged);
    if (downloadAlbumButton)
        connect(downloadAlbumButton, &QPushButton::clicked, this, [this] {
            if (currentAlbumIndex >= 0)
                toggleOrvaneAlbumDownload(currentAlbumIndex);
        });

    if (albumList) {
        connect(albumList, &QListWidget::currentRowChanged, this, [this](int row) {
            if (row < 0) {
                refreshTrackList(-1);
            } else if (QListWidgetItem* item = albumList->item(row)) {
                refreshTrackList(item->data(Qt::UserRole).toInt());
            }
            updatePlayButtonText();
        });
        connect(albumList, &QListWidget::itemDoubleClicked, this, &MainWindow::playAlbumItem);
        connect(albumList, &QListWidget::itemClicked, this, [this] { activeList = 1; });
        connect(albumList, &QListWidget::itemSelectionChanged, this, &MainWindow::updateAlbumSelectionOrder);
    }

    if (trackTree) {
        connect(trackTree, &QTreeWidget::itemSelectionChanged, this, &MainWindow::updateTrackSelectionOrder);
        connect(trackTree, &QTreeWidget::currentItemChanged, this, [this] { updatePlayButtonText(); });
        connect(trackTree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int column) {
            activeList = 2;
            if (column != 3 || !item)
                return;
            bool ok = false;
            const int id = item->data(0, Qt::UserRole).toInt(&ok);
            const Track* track = ok ? scanner.trackAt(id) : nullptr;
            if (track && track->remoteSite)
                toggleOrvaneTrackDownload(id);
        });
        connect(trackTree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int column) {
            if (column == 3 || !item)
                return;
            bool ok = false;
            const int id = item->data(0, Qt::UserRole).toInt(&ok);
            if (ok)
                startTrack(id);
        });
    }

    if (queueTree)
        connect(queueTree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int column) {
            if (column != 3 && item)
                engine.playQueueIndex(queueRowPosition(item));
        });

    connect(&engine, &PlaybackEngine::stateChanged, this, &MainWindow::onPlaybackStateChanged);
    // In this order: the window's own handler first, so the later slots see
    // the new playing id.
    connect(&engine, &PlaybackEngine::trackStarted, this, &MainWindow::onTrackStarted);
    connect(&engine, &PlaybackEngine::trackStarted, this, &MainWindow::sendLastfmNowPlaying);
    connect(&engine, &PlaybackEngine::trackStarted, this, &MainWindow::queueNextAlbumTrack);
    connect(&engine, &PlaybackEngine::queueChanged, this, &MainWindow::onQueueChanged);
    connect(&engine, &PlaybackEngine::positionChanged, this,
            [this](qlonglong positionMs, qlonglong durationMs) { onPositionChanged(positionMs, durationMs); });
    connect(&engine, &PlaybackEngine::errorOccured, this, &MainWindow::onPlaybackError);

    if (positionSlider) {
        connect(positionSlider, &QSlider::sliderPressed, this, [this] { seekDragging = true; });
        connect(positionSlider, &QSlider::sliderReleased, this, &MainWindow::onPositionSliderReleased);
        connect(positionSlider, &QSlider::valueChanged, this, &MainWindow::onPositionSliderMoved);
    }
    if (volumeSlider)
        connect(volumeSlider, &QSlider::valueChanged, this, &MainWindow::onVolumeChanged);
    if (autoplayCheck)
        connect(autoplayCheck, &QCheckBox::toggled, this, &MainWindow::onAutoplayToggled);

#ifdef TAVRIN_HAS_DSP_PANEL
    if (dspPanel)
        connect(dspPanel, &DspPanel::settingsChanged, this, [this](const DspSettings& dsp) {
            if (settings)
                settings->dsp = dsp;
            engine.setDspSettings(dsp);
        });
#endif

    // Space belongs to playback everywhere in this window; other windows keep
    // it for their focused buttons.
    qApp->installEventFilter(new SpaceKeyGuard(this));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (tearingDown)
        return false;
    if (filterCoverClick(watched, event))
        return true;
    queueAlbumViewRefresh(watched, event);
    if (filterMiscPageEvent(watched, event))
        return true;
    if (filterQueueDropEvent(watched, event))
        return true;
    if (filterPlaylistDropEvent(watched, event))
        return true;
    if (filterPopupCoverClick(watched, event))
        return true;
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::queueAlbumViewRefresh(QObject* watched, QEvent* event)
{
    if (!albumList || !watched)
        return;
    if (watched != albumHost && watched != albumList && watched != albumList->viewport())
        return;
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::PolishRequest:
    case QEvent::Polish:
    case QEvent::LayoutRequest:
    case QEvent::StyleChange:
        break;
    default:
        return;
    }
    if (property("orvaneAlbumRefreshQueued").toBool())
        return;
    setProperty("orvaneAlbumRefreshQueued", true);
    QTimer::singleShot(0, this, [this] {
        setProperty("orvaneAlbumRefreshQueued", false);
        if (albumSort && albumSort->currentText() == QLatin1String("orvane"))
            layoutOrvaneAlbumButtons(false);
        loadVisibleAlbumIcons();
    });
}

void MainWindow::queueVisibleAlbumIconRefresh()
{
    if (property("visibleAlbumIconRefreshQueued").toBool())
        return;
    setProperty("visibleAlbumIconRefreshQueued", true);
    QTimer::singleShot(0, this, [this] {
        setProperty("visibleAlbumIconRefreshQueued", false);
        loadVisibleAlbumIcons();
    });
}

void MainWindow::onFetchingTick()
{
    fetchingPhase = fetchingPhase % 3 + 1;
    if (fetchingOverlayLabel)
        fetchingOverlayLabel->setText(QStringLiteral("fetching %1").arg(QString(fetchingPhase, QLatin1Char('.'))));
}

void MainWindow::onLyricsSyncTick()
{
    lyricsSyncPhase = lyricsSyncPhase % 3 + 1;
    if (lyricsSyncElapsed.isValid()) {
        const double e = double(qMax<qint64>(lyricsSyncElapsed.elapsed(), 0)) / double(qMax<qint64>(lyricsSyncEstimateMs, 5000));
        int p = int(std::trunc((1.0 - std::pow(1.0 - qMin(e, 0.995), 1.65)) * 95.0));
        p = qBound(0, p, 95);
        if (lyricsSyncProgress)
            p = qMax(p, int(lyricsSyncProgress->load()));
        lyricsSyncPercent = qMin(p, 95);
    } else {
        lyricsSyncPercent = qMin(lyricsSyncPercent + qMax(6 - lyricsSyncPercent / 20, 1), 95);
    }
    updateLyricsSyncStatus();
}

void MainWindow::onLyricsBuildTick()
{
    lyricsBuildPhase = lyricsBuildPhase % 3 + 1;
    updateLyricsBuildStatus();
}
