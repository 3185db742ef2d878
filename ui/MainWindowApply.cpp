// Bringing a changed settings record into the running window: the engine,
// the services, the views and the look; and the style of the tool dialogs.
#include "MainWindow.h"

#include "BackgroundFilters.h"
#include "CheckMarks.h"
#include "DialogStyle.h"
#include "ListWidgets.h"
#include "Skin.h"
#include "TextChipLabel.h"
#include "VisualizerWidget.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QSlider>

#if __has_include("DiscordRichPresence.h")
#include "DiscordRichPresence.h"
// Set only when the header is found at compile time; a build without it leaves out the presence
// block in applySettings, and nothing else here depends on it.
#define TAVRIN_HAS_PRESENCE 1
#endif
#if __has_include("DspPanel.h")
#include "DspPanel.h"
#define TAVRIN_HAS_DSP_PANEL 1
#endif

namespace {

// The tool dialogs' rules; %1 text, %2 panel, %3 control, %4 border colour.
const char* const dialogStyleTemplate =
    "\n"
    "QDialog#editTagsDialog, QDialog#ripCdDialog, QDialog#lookupCdDialog, QDialog#dedupeDialog, "
    "QProgressDialog#ripCdProgressDialog { background: %2; color: %1; border: 0px; }\n"
    "QDialog#editTagsDialog QWidget, QDialog#ripCdDialog QWidget, QDialog#lookupCdDialog QWidget, "
    "QDialog#dedupeDialog QWidget, QProgressDialog#ripCdProgressDialog QWidget { color: %1; }\n"
    "QDialog#ripCdDialog QWidget#ripCdBody, QDialog#ripCdDialog QWidget#ripCdSection, "
    "QDialog#ripCdDialog QScrollArea#ripCdScroll, QDialog#ripCdDialog QScrollArea#ripCdScroll > QWidget > QWidget "
    "{ background: transparent; border: 0px; }\n"
    "QDialog#editTagsDialog QPlainTextEdit, QDialog#lookupCdDialog QPlainTextEdit, "
    "QDialog#dedupeDialog QPlainTextEdit, QDialog#ripCdDialog QPlainTextEdit "
    "{ background-color: %3; color: %1; border: 1px solid %4; }\n";

// Gives a skin colour its opacity in the #AARRGGBB form that style sheets read: "#102030" with 128
// becomes "#80102030". An alpha outside 0 to 255 is clamped, so 300 counts as 255.
QString argbName(const QString& color, int alpha)
{
    QColor c(color);
    c.setAlpha(qBound(0, alpha, 255));
    return c.name(QColor::HexArgb);
}

} // namespace

QString dialogStyleSheetFor(const Skin& skin, bool hasBackground)
{
    // A skin carries two opacities for panels and two for controls; the pair is chosen by whether
    // a picture lies behind, so that the picture can show through to the degree the skin asks for.
    const QString panel = argbName(skin.panel, hasBackground ? skin.backgroundPanelOpacity : skin.panelOpacity);
    const QString control = argbName(skin.panelAlt, hasBackground ? skin.backgroundControlOpacity : skin.controlOpacity);
    // The four values go in with a single arg call, which fills all places in one pass; chained
    // calls would also replace a place marker that came in with an earlier value.
    return QString::fromLatin1(dialogStyleTemplate).arg(skin.text, panel, control, skin.border);
}

void MainWindow::applySettings(const AppSettings& newSettings)
{
    if (!settings)
        return;
    // A full copy, because *settings is overwritten further down while the old values are still
    // needed for the comparisons, the move of the downloads and the fallback picture.
    const AppSettings old = *settings;
    const QString oldBackground = old.backgroundImage;
    const bool oldFill = old.fillBackground;
    // A picture that passes the header check can still fail to decode.
    const bool acceptable = isAcceptableBackgroundImage(newSettings.backgroundImage)
        && (newSettings.backgroundImage == oldBackground || backgroundPictureDecodes(newSettings.backgroundImage));

    // The flags sort the changes by the work they cause: a rescan, a refill of the lists, a new
    // drive watcher, a restart of playback. Each must be worked out from the old record, and a new
    // setting that affects one of these has to be added to its comparison or it takes effect only
    // later.
    const bool foldersChanged = old.folders != newSettings.folders;
    const bool viewChanged = old.showTrackNumbers != newSettings.showTrackNumbers
        || old.showTrackArtists != newSettings.showTrackArtists || old.showTrackHeader != newSettings.showTrackHeader
        || old.showAlbumCovers != newSettings.showAlbumCovers || old.albumCoverSize != newSettings.albumCoverSize
        || old.albumSortMode != newSettings.albumSortMode;
    const bool incompleteChanged = old.includeIncompleteMetadata != newSettings.includeIncompleteMetadata;
    const bool watcherChanged = old.watchMountedVolumes != newSettings.watchMountedVolumes
        || old.drivePollIntervalMs != newSettings.drivePollIntervalMs
        || old.rescanDebounceMs != newSettings.rescanDebounceMs;
    const bool outputChanged = old.outputDeviceName != newSettings.outputDeviceName
        || old.outputSampleRate != newSettings.outputSampleRate || old.outputChannels != newSettings.outputChannels;
    const bool downloadsChanged = old.location != newSettings.location;
    const bool updatesChanged = old.checkForUpdates != newSettings.checkForUpdates;
    const bool mlChanged = old.lyricsUseMl != newSettings.lyricsUseMl;

    // Taken before the engine hears of the new output, which stops it.
    const Track capturedTrack = engine.currentTrack();
    const qint64 capturedPosition = engine.positionMs();
    const PlaybackEngine::State capturedState = engine.state();
    // Playback is put back only if the output really changed and a track was playing or paused; a
    // stopped engine has nothing to restore.
    const bool restart = outputChanged && !capturedTrack.path.isEmpty()
        && (capturedState == PlaybackEngine::Playing || capturedState == PlaybackEngine::Paused);

    // Done before the lists are refilled below: from the assignment on, localPathForRemoteTrack
    // looks for copies under the new record, and the buttons take their state from it.
    if (downloadsChanged)
        migrateOrvaneDownloads(old, newSettings);

    *settings = newSettings;
    // A rejected picture does not reject the rest of the record. The old picture and its fill mode
    // come back, or no picture if the old one no longer passes the check itself.
    if (!acceptable) {
        settings->backgroundImage = isAcceptableBackgroundImage(oldBackground) ? oldBackground : QString();
        settings->fillBackground = oldFill;
    }
    // Saved after the fallback, so the record written holds the picture in use and not the
    // rejected one.
    settings->save();

    engine.setDspSettings(settings->dsp);
    engine.setVolume(settings->volume);
    engine.setQueuePlaybackEnabled(settings->autoplay);
    engine.setOutputConfig(settings->outputDeviceName, settings->outputSampleRate, settings->outputChannels);
    engine.setPositionRefreshMs(settings->progressBarRefreshMs);

#ifdef TAVRIN_HAS_PRESENCE
    if (presence) {
        presence->setEnabled(settings->richPresence);
        const Track track = engine.currentTrack();
        if (settings->richPresence && !track.path.isEmpty())
            presence->updateTrack(track, engine.state() == PlaybackEngine::Playing, trackDurationMs(track),
                                  engine.positionMs(), false);
        else
            presence->clearActivity();
    }
#endif

    // Runs only when the option has just been switched on. The zero timer puts the check off until
    // control is back in the event loop, after the whole record has been applied.
    if (updatesChanged && settings->checkForUpdates)
        QTimer::singleShot(0, this, &MainWindow::checkForUpdates);
    if (mlChanged && isLyricsViewVisible())
        startLyricsSyncForCurrentTrack();

    if (restart) {
        // Opened paused and moved to the old place before anything sounds,
        // so a paused track stays silent and a playing one goes on where it
        // was instead of blipping from its start.
        // The engine's copy keeps the id it was queued with, which a rescan
        // since may have given to another file.
        playingTrackId = libraryIdOf(capturedTrack);
        engine.playNowPaused(capturedTrack);
        engine.seek(capturedPosition);
        // The capture decides, not the engine's present state, which is paused after playNowPaused
        // whatever it was before.
        if (capturedState == PlaybackEngine::Playing)
            engine.resume();
    }

    if (autoplayCheck)
        autoplayCheck->setChecked(settings->autoplay);
#ifdef TAVRIN_HAS_DSP_PANEL
    if (dspPanel)
        dspPanel->setSettings(settings->dsp);
#endif
    // The volume is a fraction and the slider counts in hundredths: 0.5 becomes 50.
    if (volumeSlider)
        volumeSlider->setValue(int(settings->volume * 100));

    if (visualizer) {
        // The interval is held between 1 and 1000 ms, so a stored 0 becomes 1 and a stored 5000
        // becomes 1000.
        visualizer->setRefreshInterval(qBound(1, settings->visualizerRefreshMs, 1000));
        visualizer->setSlope(settings->visualizerSlopeDbPerOctave);
        visualizer->setFactor(settings->visualizerFactor);
        visualizer->setWeighting(settings->visualizerWeighting);
        visualizer->setVisible(settings->showVisualizer);
    }

    if (watcherChanged)
        setupDriveWatcher();

    if (albumList) {
        // The same limits as in orvaneAlbumRowHeight, which reckons the row's height from this
        // size; change both together or covers and rows no longer fit. A setting of 200 gives
        // icons of 96.
        const int size = qBound(16, settings->albumCoverSize, 96);
        albumList->setIconSize(QSize(size, size));
    }
    updateTrackColumns();

    // Folders and the choice on incomplete metadata alter what the library holds, so they need a
    // scan. The other changes only alter how tracks already known are shown, and refilling the
    // lists is enough.
    if (foldersChanged || incompleteChanged) {
        scheduleRescan();
    } else if (viewChanged || downloadsChanged) {
        if (albumSort) {
            // findText gives -1 for a mode the box does not list; the box then keeps its present
            // choice instead of going blank.
            const int index = albumSort->findText(settings->albumSortMode);
            if (index >= 0)
                albumSort->setCurrentIndex(index);
        }
        refreshAlbumList();
        refreshTrackList(currentAlbumIndex);
    }

    updateNowPlaying();
    // Reads the skin and the picture from *settings, so it has to come after the fallback above
    // has settled them.
    applyAppearance();
    if (!acceptable)
        showCoverCopiedOverlay(this, QStringLiteral("invalid background ignored"));
    updateHeaderLayout();
}

QString MainWindow::appearanceStyleSheet(const Skin& skin, bool hasBackground)
{
    // The skin's sheet and the tick of a checked box in its text colour.
    prepareCheckMark(skin);
    // The tick's rule comes last: between rules of equal weight a style sheet lets the later one
    // win.
    return skinStyleSheet(skin, hasBackground) + checkMarkRule(skin);
}

void MainWindow::applyAppearance()
{
    const QString background = settings ? settings->backgroundImage : QString();
    const bool hasBackground = isUsableBackgroundImage(background);
    const Skin skin = loadSkin(settings ? settings->skin : QString());
    // The skin's file may have changed under the same name.
    noCoverPixmaps.clear();
    // Setting a sheet polishes every widget anew. The window was built under
    // this very sheet (see the constructor), so its first call has nothing to
    // set; later calls set it whatever it is.
    const QString sheet = appearanceStyleSheet(skin, hasBackground);
    if (appearanceApplied || qApp->styleSheet() != sheet)
        qApp->setStyleSheet(sheet);
    appearanceApplied = true;
    if (!messageBoxesStyled) {
        // Questions and results over the window read in its skin, whatever
        // picture lies behind.
        messageBoxesStyled = true;
        // The function is called for the settings whenever they are needed, so one registration is
        // enough and later skin changes are picked up. Without a record it answers with the
        // defaults.
        styleMessageBoxesOver(this, [this] { return settings ? *settings : AppSettings(); });
    }
    applyNowPlayingChipStyle(skin);

    // Only a still picture is blurred, and only if the skin gives a radius above 0; otherwise the
    // radius is passed on as 0 too, so no old value stays on the widget.
    const bool blur = hasBackground && !isAnimatedBackgroundPath(background) && skin.backgroundBlurRadius > 0;
    const bool gpu = settings && settings->gpuAnimatedBackground;
    // Reaches the top-level widgets that exist at this moment, hidden ones included. The
    // properties are set before applyBackgroundTo, so they are already current when the background
    // filter is installed.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        widget->setProperty("backgroundBlur", blur);
        widget->setProperty("backgroundBlurRadius", blur ? skin.backgroundBlurRadius : 0);
        widget->setProperty("gpuAnimatedBackground", gpu);
        applyBackgroundTo(widget);
    }

    if (albumList) {
        // Emptied so that no signature from the earlier look remains when the icons are loaded.
        albumList->setProperty("visibleAlbumIconSignature", QString());
        loadVisibleAlbumIcons();
    }
    updateToolSubPanelLayout();
}

void MainWindow::applyDialogStyle(QWidget* dialog)
{
    if (!dialog || !settings)
        return;
    const Skin skin = loadSkin(settings->skin);
    const bool hasBackground = isUsableBackgroundImage(settings->backgroundImage);

    // The dialog's own rules follow the application's sheet so that they win where both match with
    // equal weight. The application's sheet must be current here, which is why applyAppearance has
    // to run before a dialog is restyled for a new skin.
    dialog->setStyleSheet(qApp->styleSheet() + dialogStyleSheetFor(skin, hasBackground));
    dialog->setPalette(QApplication::palette());
    // Back to the plain state first: an earlier styling with a picture leaves
    // WA_NoSystemBackground on, and the branch for a picture below switches it on again where it
    // is needed.
    dialog->setAutoFillBackground(false);
    dialog->setAttribute(Qt::WA_StyledBackground, false);
    dialog->setAttribute(Qt::WA_NoSystemBackground, false);
    dialog->setAttribute(Qt::WA_OpaquePaintEvent, false);

    // Styled twice, a dialog keeps one filter.
    for (QObject* child : dialog->children()) {
        if (child->objectName() == QLatin1String("__tavrin_target_dialog_background_filter")) {
            dialog->removeEventFilter(child);
            // deleteLater leaves the old filter among the children until the event loop runs.
            // Without its name it is not found again if the dialog is styled once more before
            // then.
            child->setObjectName(QString());
            child->deleteLater();
        }
    }

    const QColor text(skin.text);
    // Item views fill their own ground from the palette, which would cover the dialog's panel or
    // picture. Base and window go transparent in all three colour groups, so that the view looks
    // the same when the window loses focus or is disabled.
    for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>()) {
        view->setAutoFillBackground(false);
        view->viewport()->setAutoFillBackground(false);
        QPalette palette = view->palette();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, QPalette::Base, Qt::transparent);
            palette.setColor(group, QPalette::Window, Qt::transparent);
            palette.setColor(group, QPalette::Text, text);
            palette.setColor(group, QPalette::WindowText, text);
            palette.setColor(group, QPalette::Highlight, QColor(skin.accent));
            palette.setColor(group, QPalette::HighlightedText, QColor(skin.accentText));
        }
        view->setPalette(palette);
        view->viewport()->setPalette(palette);
        view->viewport()->setStyleSheet(QStringLiteral("background: transparent; color: %1;").arg(skin.text));
    }

    if (hasBackground) {
        // Qt then no longer clears the dialog before its paint event, which leaves the ground to
        // the filter. The picture is loaded before the filter is installed, so the first event it
        // sees finds it ready.
        dialog->setAttribute(Qt::WA_NoSystemBackground, true);
        auto* filter = new TargetDialogBackgroundFilter(dialog, *settings);
        filter->loadImage();
        // The name by which the loop above finds this filter at the next styling; the two strings
        // must stay equal.
        filter->setObjectName(QStringLiteral("__tavrin_target_dialog_background_filter"));
        dialog->installEventFilter(filter);
        repolishTree(dialog);
        dialog->update();
    } else {
        repolishTree(dialog);
    }
}
