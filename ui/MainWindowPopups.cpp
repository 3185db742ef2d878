// The cover popup, the sliding notices and the two cover clicks of the
// window's event filter.
#include "MainWindow.h"

#include "BackgroundFilters.h"
#include "CoverArt.h"
#include "CoverPopup.h"
#include "Skin.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

// Looks for a larger picture for the current track and shows it in a window of its own. The
// picture found replaces currentCover, so a click in the popup copies the same picture that is
// shown.
void MainWindow::showCoverPopup()
{
    if (currentCover.isNull() || !settings || !settings->showCoverWindow)
        return;
    const Track track = engine.currentTrack();
    if (!track.remoteSite) {
        if (!track.path.isEmpty()) {
            const QPixmap full = folderCoverPixmap(track.path, 0);
            // If no picture loads, the cover already on display is used, which the first test has
            // made sure exists.
            if (!full.isNull())
                currentCover = full;
        }
    } else if (!track.coverPath.isEmpty() && track.coverPath.startsWith(QLatin1String("http"))) {
        const QString cached = orvaneCoverCachePath(track.coverPath);
        if (cached.isEmpty() || !QFile::exists(cached)) {
            // Fetched first; the download opens the popup once it is here.
            showFullSizeCover(track.coverPath);
            return;
        }
        const QPixmap full(cached);
        if (!full.isNull())
            currentCover = full;
    }

    auto* dialog = new CoverPopupDialog(this);
    // The popup is shown without waiting for it, so it cannot live on the stack; it deletes itself
    // when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("cover"));
    dialog->setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    auto* layout = new QVBoxLayout(dialog);
    auto* label = new CoverPopupLabel(dialog);
    label->setAlignment(Qt::AlignCenter);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    label->setObjectName(QStringLiteral("cover"));
    label->setCoverPixmap(currentCover);
    // filterPopupCoverClick() knows the label by this property, and gets its events through the
    // filter installed next.
    label->setProperty("popupCover", true);
    label->installEventFilter(this);
    label->setCursor(Qt::PointingHandCursor);
    label->setToolTip(QStringLiteral("click to copy cover"));
    layout->addWidget(label);

    const Skin skin = loadSkin(settings->skin);
    bool blur = true;
    // A skin radius of 3 is raised to 8 and one of 20 stays. The test below turns blur off
    // entirely for a skin radius of zero or less and for an animated background.
    int radius = qMax(skin.backgroundBlurRadius, 8);
    if (isAnimatedBackgroundPath(settings->backgroundImage) || skin.backgroundBlurRadius <= 0) {
        blur = false;
        radius = 0;
    }
    // The main window takes the popup's blur too while the popup is open; the destroyed connection
    // below undoes this.
    setProperty("backgroundBlur", blur);
    setProperty("backgroundBlurRadius", radius);
    applyBackgroundTo(this);
    // The window's own look comes back when the popup goes, but only while
    // the window lives: a popup still open when the window is destroyed dies
    // with it, after the guard (a member) is gone.
    connect(dialog, &QObject::destroyed, &popupGuard, [this] { applyAppearance(); });

    dialog->setProperty("backgroundBlur", blur);
    dialog->setProperty("backgroundBlurRadius", radius);
    dialog->resize(760, 760);
    applyBackgroundTo(dialog);

    // Centred on the screen that holds the middle of the main window. If no screen does, the
    // placement is left to the window system.
    if (QScreen* screen = QGuiApplication::screenAt(frameGeometry().center())) {
        QRect frame = dialog->rect();
        frame.moveCenter(screen->availableGeometry().center());
        dialog->move(frame.topLeft());
    }
    dialog->show();
}

// Shows a label at the top of parent for one second, slides it out upwards and closes it, which
// deletes it. Timer and animation belong to the label and the label to parent, so closing parent
// early takes all of them along.
void MainWindow::showToast(QWidget* parent, const QString& text)
{
    if (!parent)
        return;
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("coverCopiedOverlay"));
    label->setAlignment(Qt::AlignCenter);
    label->setProperty("readable", true);
    label->setAttribute(Qt::WA_DeleteOnClose);
    label->adjustSize();
    // The text gets room around it, with a least size: a label 100 by 18 becomes 160 by 42, one
    // 200 wide becomes 236 wide.
    const int w = qMax(label->width() + 36, 160);
    const int h = qMax(label->height() + 20, 42);
    label->setGeometry((parent->width() - w) / 2, 16, w, h);
    label->show();
    label->raise();

    auto* timer = new QTimer(label);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, label, [label, w, h] {
        auto* slide = new QPropertyAnimation(label, "geometry", label);
        slide->setDuration(260);
        slide->setStartValue(label->geometry());
        // Ends fully above the parent's top edge: a height of 42 gives a top of -50.
        slide->setEndValue(QRect(label->x(), -h - 8, w, h));
        QObject::connect(slide, &QPropertyAnimation::finished, label, &QWidget::close);
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    });
    timer->start(1000);
}

void MainWindow::showCoverCopiedOverlay(QWidget* window, const QString& text) { showToast(window, text); }

void MainWindow::tellSaveFailure(const QString& message)
{
    // Told once, so it goes where the listener looks: on a dialog that is
    // open over the window, or on the settings dialog about to open.
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != this) {
        showToast(modal, message);
        return;
    }
    if (settingsDialogDue) {
        pendingSaveNotice = message;
        // Held for openSettings(), which shows it once. A second failure before then replaces the
        // first message.
        return;
    }
    showToast(this, message);
}

// Acts on the release over the window's cover and returns true, which ends the event there. Other
// events return false and go on as usual.
bool MainWindow::filterCoverClick(QObject* watched, QEvent* event)
{
    if (!coverLabel || watched != coverLabel || event->type() != QEvent::MouseButtonRelease)
        return false;
    showCoverPopup();
    return true;
}

// The click is consumed even when there is no cover to copy. The notice goes on the popup's own
// window, as one on the main window could be hidden behind it.
bool MainWindow::filterPopupCoverClick(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::MouseButtonRelease || !watched || !watched->property("popupCover").toBool())
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!currentCover.isNull() && widget) {
        QGuiApplication::clipboard()->setPixmap(currentCover);
        showCoverCopiedOverlay(widget->window(), QStringLiteral("cover copied"));
    }
    return true;
}
