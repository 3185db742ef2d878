// The settings dialog over the window, and the live preview of its
// appearance values while it is open.
#include "MainWindow.h"

#include "AppearancePreviewState.h"
#include "DialogStyle.h"
#include "ListWidgets.h"
#include "Skin.h"

#include <QGuiApplication>
#include <QScreen>

#include <memory>
#include <utility>

#if __has_include("SettingsDialog.h")
#include "SettingsDialog.h"
// Guards the dialog's code here, so the window still builds and opens without the dialog's header.
#define TAVRIN_HAS_SETTINGS_DIALOG 1
#endif
#if __has_include("ListenAlongService.h")
#include "ListenAlongService.h"
#define TAVRIN_HAS_LISTEN_ALONG 1
#endif

namespace {

#ifdef TAVRIN_HAS_SETTINGS_DIALOG
// Picks out the values a preview may change. The fields must match those in copyPreviewInto(): one
// missing on either side would not be put back when the dialog closes.
AppearancePreviewState previewStateFrom(const AppSettings& record)
{
    AppearancePreviewState state;
    state.skin = record.skin;
    state.backgroundImage = record.backgroundImage;
    state.fillBackground = record.fillBackground;
    state.coverSize = record.coverSize;
    state.albumCoverSize = record.albumCoverSize;
    return state;
}
#endif

// Writes only the preview's fields, so the volume, autoplay and other settings stay as they are.
void copyPreviewInto(AppSettings& record, const AppearancePreviewState& state)
{
    record.skin = state.skin;
    record.backgroundImage = state.backgroundImage;
    record.fillBackground = state.fillBackground;
    record.coverSize = state.coverSize;
    record.albumCoverSize = state.albumCoverSize;
}

} // namespace

// Writes into the live settings, not a copy, because showCoverSizes() and applyAppearance() read
// their values from there. That is why finishSettings() has to put the old values back.
void MainWindow::previewAppearance(const AppearancePreviewState& state)
{
    if (!settings)
        return;
    copyPreviewInto(*settings, state);
    showCoverSizes();
    applyAppearance();
}

// Reads settings without a test, so callers check for null first, as both previewAppearance() and
// finishSettings() do.
void MainWindow::showCoverSizes()
{
    if (albumList) {
        // Only the shown size is limited, not the setting: 8 is shown as 16 and 200 as 96.
        const int size = qBound(16, settings->albumCoverSize, 96);
        albumList->setIconSize(QSize(size, size));
    }
    updateNowPlaying();
}

// Gives the window the blur it has behind the dialog: on only with a usable picture and a skin
// radius above zero. openSettings() copies both properties to the dialog, so this runs before the
// dialog is set up.
void MainWindow::prepareSettingsBackground()
{
    if (!settings)
        return;
    const Skin skin = loadSkin(settings->skin);
    const bool blur = isUsableBackgroundImage(settings->backgroundImage) && skin.backgroundBlurRadius > 0;
    setProperty("backgroundBlur", blur);
    setProperty("backgroundBlurRadius", skin.backgroundBlurRadius);
    applyBackgroundTo(this);
}

void MainWindow::previewBackgroundRequest(AppearancePreviewState& state, const QString& path, bool fill,
                                          QWidget* dialog)
{
    // A path can pass the first test and still not be a picture that decodes, so both must hold.
    // On refusal the state is not touched, and the preview shown before stays.
    if (!isAcceptableBackgroundImage(path) || !backgroundPictureDecodes(path)) {
        showToast(this, QStringLiteral("invalid background ignored"));
        // The dialog sits over the window's notice: it says it too.
        if (dialog)
            showToast(dialog, QStringLiteral("invalid background ignored"));
        return;
    }
    state.backgroundImage = path.trimmed();
    state.fillBackground = fill;
    previewAppearance(state);
}

void MainWindow::placeSettingsDialog(QWidget* dialog)
{
    if (!dialog)
        return;
    // The middle of the window can lie on no screen at all, for example when it is dragged partly
    // off the desktop; the primary screen is used then.
    QScreen* screen = QGuiApplication::screenAt(frameGeometry().center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // An available area of 1920 by 1080 gives a dialog of 872 by 490. The resize comes first,
    // since the centring below uses the new size.
    dialog->resize(int(available.width() / 2.2), int(available.height() / 2.2));
    QRect frame = dialog->rect();
    frame.moveCenter(available.center());
    dialog->move(frame.topLeft());
}

// Runs after the dialog has closed, whether accepted or cancelled. The values from before any
// preview go back first, so applySettings() starts from the real old settings and not from what
// was last previewed.
void MainWindow::finishSettings(const AppearancePreviewState& restore, bool accepted, const AppSettings& result)
{
    if (!settings)
        return;
    copyPreviewInto(*settings, restore);
    // Whatever a preview showed goes back with the values, also on cancel.
    showCoverSizes();
    if (accepted)
        applySettings(result);
    if (!QCoreApplication::instance()->property("quitRequested").toBool()) // no restyling of a window on its way out
        applyAppearance();
}

void MainWindow::openSettings()
{
    // Cleared before all else: a save failure reported from now on is shown at once instead of
    // being held for a dialog that is already opening.
    settingsDialogDue = false;
    if (!settings) {
        // The exchange empties the notice as it reads it, so it is shown only once.
        if (!pendingSaveNotice.isEmpty())
            showToast(this, std::exchange(pendingSaveNotice, QString()));
        return;
    }
    prepareSettingsBackground();
#ifdef TAVRIN_HAS_SETTINGS_DIALOG
    SettingsDialog dialog(*settings, this);
#ifdef TAVRIN_HAS_LISTEN_ALONG
    if (listenAlong)
        dialog.setListenAlongStatus(listenAlong->statusText(), listenAlong->inviteUrl());
    else
        dialog.setListenAlongStatus(QStringLiteral("unavailable"), QString());
#else
    dialog.setListenAlongStatus(QStringLiteral("unavailable"), QString());
#endif
    dialog.setProperty("backgroundBlur", property("backgroundBlur"));
    dialog.setProperty("backgroundBlurRadius", property("backgroundBlurRadius"));

    // All preview handlers share this one state, so previews add up: choosing a skin and then a
    // cover size shows both. A copy in each handler would undo the other's change.
    auto state = std::make_shared<AppearancePreviewState>(previewStateFrom(*settings));
    // A separate copy that no handler touches, taken before the first preview; it is what
    // finishSettings() puts back.
    const AppearancePreviewState restore = previewStateFrom(*settings);

    // Every connection has the dialog as its context, so it ends with the
    // dialog at the end of this function, the service's status feed included.
    connect(&dialog, &SettingsDialog::skinPreviewRequested, &dialog, [this, state](const QString& skinName) {
        state->skin = skinName;
        previewAppearance(*state);
    });
    connect(&dialog, &SettingsDialog::rescanRequested, &dialog, [this] { scheduleRescan(); });
#ifdef TAVRIN_HAS_LISTEN_ALONG
    if (listenAlong) {
        SettingsDialog* d = &dialog;
        ListenAlongService* service = listenAlong;
        connect(service, &ListenAlongService::statusChanged, d,
                [d](const QString& text) { d->setListenAlongStatus(text, QString()); });
        connect(d, &SettingsDialog::listenAlongHostRequested, d, [d, service] {
            // The service is called first, so that the status read after it is the one that
            // follows the request.
            const QString invite = service->startHost();
            d->setListenAlongStatus(service->statusText(), invite);
        });
        connect(d, &SettingsDialog::listenAlongStopHostRequested, d, [d, service] {
            service->stopHost();
            d->setListenAlongStatus(service->statusText(), QString());
        });
        connect(d, &SettingsDialog::listenAlongJoinRequested, d, [d, service](const QString& invite) {
            service->join(invite);
            d->setListenAlongStatus(service->statusText(), QString());
        });
        connect(d, &SettingsDialog::listenAlongLeaveRequested, d, [d, service] {
            service->leave();
            d->setListenAlongStatus(service->statusText(), QString());
        });
    }
#endif
    connect(&dialog, &SettingsDialog::lowEndRestartRequested, &dialog,
            [this](bool saveMode) { restartInMode(saveMode); });
    connect(&dialog, &SettingsDialog::backgroundPreviewRequested, &dialog,
            [this, state, d = &dialog](const QString& path, bool fill) {
                previewBackgroundRequest(*state, path, fill, d);
            });
    connect(&dialog, &SettingsDialog::coverSizePreviewRequested, &dialog, [this, state](int size) {
        state->coverSize = size;
        previewAppearance(*state);
    });
    connect(&dialog, &SettingsDialog::albumCoverSizePreviewRequested, &dialog, [this, state](int size) {
        state->albumCoverSize = size;
        previewAppearance(*state);
    });

    applyBackgroundTo(&dialog);
    placeSettingsDialog(&dialog);
    if (!pendingSaveNotice.isEmpty()) {
        // Runs once the dialog's own loop in exec() is going, so the notice appears on a dialog
        // that is already on screen and its second of display is not lost.
        QTimer::singleShot(0, &dialog, [this, d = &dialog] {
            showToast(d, std::exchange(pendingSaveNotice, QString()));
        });
    }
    // Blocks here while the handlers above run. The dialog's settings are read for both outcomes,
    // but finishSettings() uses them only when accepted.
    const bool accepted = dialog.exec() == QDialog::Accepted;
    finishSettings(restore, accepted, dialog.settings());
#else
    // Without the dialog there is nothing to edit; the window's own look is
    // put back as the dialog's closing would.
    applyAppearance();
    if (!pendingSaveNotice.isEmpty())
        showToast(this, std::exchange(pendingSaveNotice, QString()));
#endif
}
