// The window's update check, the package download and the update overlay
// (prompt, package prompt, progress, blur and card layout).
#include "MainWindow.h"
#include "SettingsStore.h"

#include "BoundedReply.h"
#include "ReleaseHost.h"
#include "UpdateCheck.h"
#include "UpdateDownload.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QGraphicsBlurEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>

namespace {

// Asks for the latest release, offers it in an overlay and, once a package is chosen, downloads
// it, starts its install script and quits. The same three buttons serve several prompts, and
// properties on the overlay tell which one is showing, so whoever changes the prompt must set
// these flags too. The offer's names and addresses stay in members from the check to the download.
// The overlay is shared with the lyric-cache build; an offer that meets one waits until the
// overlay is hidden.
const char* const userAgent = "tavrin-audio-player";
// Holds the tag the user said no to. It is written by the second button and read on the next
// check, so a changed key would bring refused offers back.
const char* const ignoredTagKey = "downloads/ignoredUpdateTag";

// Trims the text and removes a single leading v: " v1.2 " becomes "1.2", and "vv1" becomes "v1".
// This lets a stored "1.2" match a release tagged "v1.2".
QString stripOneV(const QString& text)
{
    QString out = text.trimmed();
    if (out.startsWith(QLatin1Char('v')) || out.startsWith(QLatin1Char('V')))
        out.remove(0, 1);
    return out;
}

} // namespace

void MainWindow::checkForUpdates()
{
    if (!settings || !settings->checkForUpdates)
        return;
    QNetworkReply* reply = requestLatestRelease(network, userAgent);
    // The window is the context object, so the handler does not run once the window is gone.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handleUpdateCheckReply(reply); });
}

void MainWindow::handleUpdateCheckReply(QNetworkReply* reply)
{
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    // A failed check stays silent; the user did not ask for it at this moment.
    if (!boundedReplyError(reply).isEmpty())
        return;
    // Malformed JSON ends up as an empty object, and the tag as an empty string, rather than as an
    // error.
    const QJsonObject release = QJsonDocument::fromJson(boundedReplyBody(reply)).object();
    const QString tag = release.value(QLatin1String("tag_name")).toString();
    const QString body = release.value(QLatin1String("body")).toString();
    if (!isNewerRelease(tag, QLatin1String(builtInVersion)))
        return;
    const QString ignored = SettingsStore::instance().value(QLatin1String(ignoredTagKey)).toString();
    if (stripOneV(ignored) == stripOneV(tag))
        return;
    const UpdateAssets assets = scanUpdateAssets(release.value(QLatin1String("assets")).toArray());
    showUpdatePrompt(tag, assets.baseName, assets.baseUrl, assets.mlName, assets.mlUrl, body);
}

// Stores the offer, then shows it or leaves it waiting. Storing comes first because
// showWaitingUpdateOffer later calls this again with the stored values.
void MainWindow::showUpdatePrompt(const QString& tag, const QString& baseName, const QString& baseUrl,
                                  const QString& mlName, const QString& mlUrl, const QString& notes)
{
    if (!updateOverlay || !updateOverlayLabel)
        return;
    // On such a repeated call the parameters refer to these very members, so each must be assigned
    // from its own counterpart before anything clears it.
    pendingUpdateTag = tag;
    baseUpdateName = baseName;
    baseUpdateUrl = baseUrl;
    mlUpdateName = mlName;
    mlUpdateUrl = mlUrl;
    // An earlier choice of package must not carry over to a new offer.
    chosenUpdateName.clear();
    chosenUpdateUrl.clear();
    pendingReleaseNotes = notes.trimmed();

    // The lyric-cache prompt or its running build holds the overlay: taking
    // it over would drop that prompt and let "ask again next time" cancel
    // the build. The offer waits until the overlay is hidden.
    if (updateOverlay->property("lyricsBuildPrompt").toBool()
        || updateOverlay->property("lyricsBuildRunning").toBool()) {
        updateOfferWaiting = true;
        return;
    }
    updateOfferWaiting = false;
    // A new session of the overlay: a lyric build's delayed hide belongs to
    // its own session and leaves this prompt alone.
    ++overlaySession;

    // With variantPrompt off, the first button leads to the package choice and the second refuses
    // this version.
    updateOverlay->setProperty("variantPrompt", false);
    updateOverlay->setProperty("lyricsBuildPrompt", false);
    updateOverlay->setProperty("lyricsBuildRunning", false);

    const QString trimmedTag = tag.trimmed();
    updateOverlayLabel->setText(QStringLiteral("%1 is available; install it now?")
                                    .arg(trimmedTag.isEmpty() ? QStringLiteral("a newer version")
                                                              : QStringLiteral("version %1").arg(trimmedTag)));

    // Only the displayed copy is altered; the stored notes stay as received apart from trimming.
    QString shownNotes = pendingReleaseNotes;
    shownNotes.replace(QChar(0x2014), QLatin1Char('-'));
    // The pair has to be replaced before the lone carriage return, or each Windows line end would
    // become two line breaks.
    shownNotes.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shownNotes.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (updateReleaseNotesLabel && updateReleaseNotesScroll) {
        if (shownNotes.isEmpty()) {
            updateReleaseNotesLabel->setText(QString());
            updateReleaseNotesScroll->hide();
        } else {
            updateReleaseNotesLabel->setText(QStringLiteral("release notes:\n\n%1").arg(shownNotes));
            updateReleaseNotesScroll->show();
        }
    }

    if (updateProgress) {
        updateProgress->hide();
        updateProgress->setRange(0, 100);
        updateProgress->setValue(0);
    }

    updateYesButton->setText(QStringLiteral("yes"));
    updateNoButton->setText(QStringLiteral("no"));
    updateLaterButton->setText(QStringLiteral("ask again next time"));
    for (QPushButton* button : {updateYesButton, updateNoButton, updateLaterButton})
        button->show();
    updateModeButton->hide();
    // One package is enough to go on; the next prompt sorts out which one. With none, the tooltip
    // explains the disabled button.
    const bool havePackage = !baseUpdateUrl.isEmpty() || !mlUpdateUrl.isEmpty();
    updateYesButton->setEnabled(havePackage);
    updateYesButton->setToolTip(havePackage ? QString() : QStringLiteral("no release zip was found"));
    updateNoButton->setEnabled(true);
    updateLaterButton->setEnabled(true);

    // The label's font size and height depend on its text, so the layout follows the texts and
    // comes before the overlay is shown.
    layoutUpdateOverlay();
    setUpdateBlur(true);
    updateOverlay->show();
    updateOverlay->raise();
}

// Shows a postponed offer once the overlay is free. The checks are repeated here because a lyric
// prompt may have taken the overlay between the scheduling and this call.
void MainWindow::showWaitingUpdateOffer()
{
    if (!updateOfferWaiting || !updateOverlay || !updateOverlay->isHidden()
        || updateOverlay->property("lyricsBuildPrompt").toBool()
        || updateOverlay->property("lyricsBuildRunning").toBool())
        return;
    showUpdatePrompt(pendingUpdateTag, baseUpdateName, baseUpdateUrl, mlUpdateName, mlUpdateUrl,
                     pendingReleaseNotes);
}

// Reuses the overlay to ask which package to install. The variantPrompt flag changes what the
// first two buttons do when clicked, so flag and button texts have to change together.
void MainWindow::showUpdateVariantPrompt()
{
    if (!updateOverlay || !updateOverlayLabel)
        return;
    // With nothing to download, the release page is opened in the browser instead.
    if (baseUpdateUrl.isEmpty() && mlUpdateUrl.isEmpty()) {
        hideUpdateOverlay();
        QDesktopServices::openUrl(latestReleasePageUrl());
        return;
    }
    // Marks this as a new overlay session, so that a delayed hide from an earlier one does not
    // close it.
    ++overlaySession;
    updateOverlay->setProperty("variantPrompt", true);
    updateOverlay->setProperty("lyricsBuildPrompt", false);
    updateOverlay->setProperty("lyricsBuildRunning", false);

    updateOverlayLabel->setText(QStringLiteral("which version do you want to install?"));
    if (updateReleaseNotesScroll)
        updateReleaseNotesScroll->hide();
    if (updateProgress) {
        updateProgress->hide();
        updateProgress->setRange(0, 100);
        updateProgress->setValue(0);
    }

    updateYesButton->setText(QStringLiteral("base"));
    updateNoButton->setText(QStringLiteral("base + ml"));
    updateLaterButton->setText(QStringLiteral("cancel"));
    updateModeButton->hide();
    // Each package enables its own button, so a release with only one of them can still be
    // installed.
    const bool haveBase = !baseUpdateUrl.isEmpty();
    const bool haveMl = !mlUpdateUrl.isEmpty();
    updateYesButton->setEnabled(haveBase);
    updateYesButton->setToolTip(haveBase ? QString()
                                         : QStringLiteral("%1 was not found").arg(updateAssetName(false)));
    updateNoButton->setEnabled(haveMl);
    updateNoButton->setToolTip(haveMl ? QString() : QStringLiteral("%1 was not found").arg(updateAssetName(true)));
    updateLaterButton->setEnabled(true);
    updateLaterButton->setToolTip(QString());

    layoutUpdateOverlay();
}

void MainWindow::downloadUpdate()
{
    if (!updateOverlay || !updateOverlayLabel)
        return;
    // The chosen package may have no address; the browser then takes over.
    if (chosenUpdateUrl.isEmpty()) {
        hideUpdateOverlay();
        QDesktopServices::openUrl(latestReleasePageUrl());
        return;
    }
    // The flag goes off together with the return of the usual button texts. If the download fails,
    // the second button again means refusing this version.
    updateOverlay->setProperty("variantPrompt", false);
    updateOverlayLabel->setText(QStringLiteral("downloading %1 ...")
                                    .arg(chosenUpdateName.isEmpty() ? QStringLiteral("update") : chosenUpdateName));
    updateYesButton->setText(QStringLiteral("yes"));
    updateNoButton->setText(QStringLiteral("no"));
    updateLaterButton->setText(QStringLiteral("ask again next time"));
    for (QPushButton* button : {updateYesButton, updateNoButton, updateLaterButton}) {
        button->setEnabled(false);
        button->setToolTip(QString());
    }
    updateModeButton->hide();
    updateProgress->setRange(0, 100);
    updateProgress->setValue(0);
    updateProgress->show();

    // Removes a download left from before; deleting a null pointer does nothing. Its connections
    // go with it, so it can no longer move the bar.
    delete updateDownload;
    updateDownload = new UpdateDownload(&network, userAgent, this);
    // Received 512 of 2048 gives 25. A total of 0 or less means the size is unknown, and the range
    // 0 to 0 makes the bar show plain activity.
    auto showProgress = [this](qint64 received, qint64 total) {
        if (total > 0) {
            updateProgress->setRange(0, 100);
            updateProgress->setValue(int(received * 100 / total));
        } else {
            updateProgress->setRange(0, 0);
        }
    };
    // The bar fills once for the download, once more for the unpack.
    connect(updateDownload, &UpdateDownload::progress, this, showProgress);
    connect(updateDownload, &UpdateDownload::unpackProgress, this, showProgress);
    connect(updateDownload, &UpdateDownload::finished, this, &MainWindow::finishUpdateDownload);
    QString error;
    // A start that fails at once is cleaned up here. Clearing the member keeps later code from
    // using an object already marked for deletion.
    if (!updateDownload->start(chosenUpdateUrl, chosenUpdateName, &error)) {
        updateDownload->deleteLater();
        updateDownload = nullptr;
        showUpdateFailure(error);
    }
    layoutUpdateOverlay();
}

// Shows the message in place of the progress. The first button stays disabled, while the other two
// let the user leave the overlay. The range is reset because an unknown size may have left the bar
// in its busy state.
void MainWindow::showUpdateFailure(const QString& message)
{
    updateOverlayLabel->setText(message);
    updateProgress->hide();
    updateProgress->setRange(0, 100);
    updateNoButton->setEnabled(true);
    updateLaterButton->setEnabled(true);
    layoutUpdateOverlay();
}

void MainWindow::finishUpdateDownload(const QString& error)
{
    // The member is cleared first, so the window no longer refers to a finished download.
    // deleteLater keeps the object alive until control returns to the event loop, which
    // startScript below relies on.
    UpdateDownload* download = updateDownload;
    updateDownload = nullptr;
    if (download)
        download->deleteLater();
    if (!error.isEmpty() || !download) {
        showUpdateFailure(error);
        return;
    }
    updateOverlayLabel->setText(QStringLiteral("installing update ..."));
    updateProgress->setRange(0, 100);
    updateProgress->setValue(100);
    // The program quits only after the script has started; otherwise it stays open and shows the
    // failure.
    if (!download->startScript()) {
        showUpdateFailure(QLatin1String(UpdateDownload::couldNotStartScript));
        return;
    }
    QCoreApplication::quit();
}

// Means "base" in the package prompt and "yes" in the first one, where it only leads on to the
// package prompt.
void MainWindow::updateOverlayFirstButton()
{
    if (updateOverlay && updateOverlay->property("variantPrompt").toBool()) {
        chosenUpdateName = baseUpdateName;
        chosenUpdateUrl = baseUpdateUrl;
        downloadUpdate();
        return;
    }
    showUpdateVariantPrompt();
}

// Means "base + ml" in the package prompt. Elsewhere it is "no": the tag is remembered, so later
// checks skip this version until another tag appears.
void MainWindow::updateOverlaySecondButton()
{
    if (updateOverlay && updateOverlay->property("variantPrompt").toBool()) {
        chosenUpdateName = mlUpdateName;
        chosenUpdateUrl = mlUpdateUrl;
        downloadUpdate();
        return;
    }
    if (!pendingUpdateTag.isEmpty())
        SettingsStore::instance().setValue(QLatin1String(ignoredTagKey), pendingUpdateTag);
    hideUpdateOverlay();
}

// Returns the overlay to its resting state whichever prompt or task was using it, so the next user
// finds buttons, bar and flags at their defaults. It also cancels a lyric build, so it must not be
// called just to tidy up while one should go on.
void MainWindow::hideUpdateOverlay()
{
    setLyricsBuildTimerActive(false);
    if (updateOverlay) {
        updateOverlay->hide();
        updateOverlay->setProperty("lyricsBuildPrompt", false);
        updateOverlay->setProperty("lyricsBuildRunning", false);
        updateOverlay->setProperty("variantPrompt", false);
    }
    if (lyricsBuildCancel) {
        // The flag is raised before the pointer is dropped; the other way round there would be
        // nothing left to raise it through.
        lyricsBuildCancel->exchange(true);
        lyricsBuildCancel.reset();
    }
    for (QPushButton* button : {updateYesButton, updateNoButton, updateLaterButton}) {
        if (button) {
            button->show();
            button->setEnabled(true);
        }
    }
    if (updateModeButton) {
        updateModeButton->hide();
        updateModeButton->setEnabled(true);
    }
    if (updateProgress) {
        updateProgress->hide();
        updateProgress->setRange(0, 100);
        updateProgress->setValue(0);
    }
    if (updateReleaseNotesScroll)
        updateReleaseNotesScroll->hide();
    setUpdateBlur(false);

    // The lyric code may hide the overlay only to show its own prompt next;
    // the waiting offer looks again once that has settled.
    if (updateOfferWaiting)
        QTimer::singleShot(0, this, &MainWindow::showWaitingUpdateOffer);
}

// Blurs what lies behind the overlay, or takes that blur away. A property on each child records
// which effects were set here, so repeated calls do not stack up and effects set elsewhere
// survive.
void MainWindow::setUpdateBlur(bool on)
{
    QWidget* central = centralWidget();
    if (!central)
        return;
    // Direct children suffice, as an effect on a widget also covers everything inside it.
    const QList<QWidget*> children = central->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        if (child == updateOverlay || child == fetchingOverlay
            || child->objectName() == QLatin1String("updateOverlay")
            || child->objectName() == QLatin1String("fetchingOverlay"))
            continue;
        const bool ours = child->property("updateBlurEffect").toBool();
        if (on) {
            // A widget holds one graphics effect and setting another deletes the first, so a child
            // that already has one is left unblurred.
            if (ours || child->graphicsEffect())
                continue;
            auto* blur = new QGraphicsBlurEffect(child);
            blur->setBlurRadius(12);
            child->setGraphicsEffect(blur);
            child->setProperty("updateBlurEffect", true);
        } else if (ours) {
            // Setting null also deletes the blur object.
            child->setGraphicsEffect(nullptr);
            child->setProperty("updateBlurEffect", false);
        }
    }
}

void MainWindow::layoutUpdateOverlay()
{
    QWidget* central = centralWidget();
    if (!updateOverlay || !central)
        return;
    updateOverlay->setGeometry(central->rect());
    if (updateCard) {
        const int overlayWidth = updateOverlay->width();
        const int overlayHeight = updateOverlay->height();
        // The card takes 88 percent of the overlay between 320 and 940: 1000 gives 880, 1200 is
        // cut to 940, and 300 is raised to 320. The label gets 48 less.
        const int cardWidth = qBound(320, int(overlayWidth * 0.88), 940);
        updateCard->setMaximumWidth(cardWidth);
        updateCard->setMinimumWidth(320);
        const int labelWidth = qMax(140, cardWidth - 48);

        if (updateOverlayLabel) {
            updateOverlayLabel->setMaximumWidth(labelWidth);
            // Starts from the card's font, not the label's own, so the text can grow again when
            // the window does.
            QFont font = updateCard->font();
            // A font set in pixels has no point size and reports -1; 11 then serves as the start.
            const int start = font.pointSize() > 0 ? font.pointSize() : 11;
            const int heightLimit = qBound(48, int(overlayHeight * 0.22), 132);
            // This value holds if no size fits or if the start is already below 8, where the loop
            // does not run.
            int chosen = start < 8 ? start : 8;
            // Tries sizes downward and keeps the first whose wrapped text fits. An overlay 500
            // high allows 110, so a text needing 120 at size 12 and 108 at size 11 gets 11.
            for (int size = start; size >= 8; --size) {
                font.setPointSize(size);
                const QRect box = QFontMetrics(font).boundingRect(QRect(0, 0, labelWidth, 1000),
                                                                  Qt::AlignCenter | Qt::TextWordWrap,
                                                                  updateOverlayLabel->text());
                if (box.width() <= labelWidth && box.height() <= heightLimit) {
                    chosen = size;
                    break;
                }
            }
            font.setPointSize(chosen);
            updateOverlayLabel->setFont(font);
            // The centred card is laid out at its size hint, which leaves a
            // wrapped label the height of its own preferred width; reserve
            // the height it needs at the width it will really get.
            updateOverlayLabel->setMinimumHeight(0);
            const QMargins margins = updateCard->layout() ? updateCard->layout()->contentsMargins() : QMargins();
            // The size hint is read after the font is set, because the label's text contributes to
            // it.
            const int actualWidth = qBound(320, updateCard->sizeHint().width(), cardWidth)
                - margins.left() - margins.right();
            // heightForWidth returns -1 for a widget without such a height; the qMax turns that
            // into no minimum.
            updateOverlayLabel->setMinimumHeight(qMax(0, updateOverlayLabel->heightForWidth(qMin(actualWidth, labelWidth))));
        }

        if (updateReleaseNotesScroll && updateReleaseNotesLabel) {
            updateReleaseNotesScroll->setMaximumWidth(labelWidth);
            updateReleaseNotesScroll->setMinimumWidth(qMin(labelWidth, 280));
            // An overlay 600 high gives the notes at most 168. The limit stays between 80 and 260,
            // and longer notes scroll.
            updateReleaseNotesScroll->setMaximumHeight(qBound(80, qMin(int(overlayHeight * 0.28), 260), 260));
            updateReleaseNotesLabel->setMaximumWidth(qMax(120, cardWidth - 66));
            QFont notesFont = updateCard->font();
            const int base = notesFont.pointSize() > 0 ? notesFont.pointSize() : 10;
            notesFont.setPointSize(qMax(8, base - 1));
            updateReleaseNotesLabel->setFont(notesFont);
        }
    }
    // Only an overlay already on screen is lifted, so that a resize keeps it above the busy
    // overlay.
    if (updateOverlay->isVisible())
        updateOverlay->raise();
}
