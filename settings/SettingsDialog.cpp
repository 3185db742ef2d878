// The settings dialog's frame: construction, category switching, the
// read-back of every page, the DSP dialog and the layout helpers.
#include "SettingsDialog.h"

#include "DialogStyle.h"

#include "DspPanel.h"
#include "SettingsStyling.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

// The order matters: the pages come first, because the spin box search, the skin combo connections
// and the width calculation use the widgets they create. Rows of categoryList and indexes of
// pageStack must stay in step, since onCategoryRowChanged() uses one number for both.
SettingsDialog::SettingsDialog(const AppSettings& settings, QWidget* parent)
    : QDialog(parent)
    , copy(settings)
{
    setWindowTitle(QStringLiteral("settings"));
    setMinimumSize(582, 436);

    categoryList = new QListWidget(this);
    categoryList->setObjectName(QStringLiteral("settingsCategories"));
    categoryList->setFixedWidth(160);
    // The arrow marks the two rows, 3 and 5, that open something of their own instead of switching
    // the page.
    const QString arrow = QStringLiteral(" \u2197");
    categoryList->addItems({QStringLiteral("library"), QStringLiteral("appearance"), QStringLiteral("playback"),
                            QStringLiteral("dsp") + arrow, QStringLiteral("integration"),
                            QStringLiteral("skin creator") + arrow, QStringLiteral("downloads"),
                            QStringLiteral("advanced"), QStringLiteral("release notes")});

    pageStack = new QStackedWidget(this);
    pageStack->setObjectName(QStringLiteral("settingsPages"));
    pageStack->addWidget(buildLibraryPage());
    pageStack->addWidget(buildAppearancePage());
    pageStack->addWidget(buildPlaybackPage());
    // Row 3 opens openDspDialog() instead of this page, but the page's panel keeps the DSP values
    // between two openings of that dialog, and settings() reads it once a save has been made
    // there.
    auto* dspPage = new QWidget;
    dspPage->setObjectName(QStringLiteral("settingsPage"));
    auto* dspLayout = new QVBoxLayout(dspPage);
    pagePanel = new DspPanel(dspPage);
    pagePanel->setSettings(copy.dsp);
    dspLayout->addWidget(pagePanel);
    pageStack->addWidget(dspPage);
    pageStack->addWidget(buildIntegrationPage());
    // An empty page occupies index 5, so that downloads, advanced and release notes sit at 6, 7
    // and 8 like their rows.
    pageStack->addWidget(new QWidget);
    pageStack->addWidget(buildDownloadsPage());
    pageStack->addWidget(buildAdvancedPage());
    pageStack->addWidget(buildReleaseNotesPage());

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("save"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("cancel"));
    // A button with ActionRole neither accepts nor rejects, so the dialog stays open when a rescan
    // is requested.
    QPushButton* rescan = buttons->addButton(QStringLiteral("rescan"), QDialogButtonBox::ActionRole);

    auto* row = new QHBoxLayout;
    row->addWidget(categoryList, 0);
    row->addWidget(pageStack, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    layout->addLayout(row, 1);
    layout->addWidget(buttons);

    connect(categoryList, &QListWidget::currentRowChanged, this, &SettingsDialog::onCategoryRowChanged);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(rescan, &QPushButton::clicked, this, &SettingsDialog::rescanRequested);

    // The search covers all descendants of the dialog, so it has to run after the pages have
    // joined the stack. A spin box created later would keep its buttons.
    const QList<QAbstractSpinBox*> spins = findChildren<QAbstractSpinBox*>();
    for (QAbstractSpinBox* spin : spins)
        spin->setButtonSymbols(QAbstractSpinBox::NoButtons);

    // Made after the pages are filled, so filling the combo emits nothing.
    connect(skinCombo, &QComboBox::currentTextChanged, this, &SettingsDialog::skinPreviewRequested);
    connect(skinCombo, &QComboBox::currentTextChanged, this, &SettingsDialog::loadSkinIntoCreator);
    connect(skinCombo, &QComboBox::currentTextChanged, this, &SettingsDialog::refitListsOnSkinChange);

    // Fitted now for a caller that sizes the dialog before showing it, and again from the event
    // loop, when a style applied after construction counts as well.
    fitMinimumWidth();
    QTimer::singleShot(0, this, &SettingsDialog::refitLists);
    categoryList->setCurrentRow(0);

    // Questions and results over this dialog read in the skin it shows.
    styleMessageBoxesOver(this, [this] { return this->settings(); });
}

SettingsDialog::~SettingsDialog() = default;

// May be called at any time after construction, not just after "save": the dialogs opened from
// here are styled with its result, so they follow choices that are not saved yet. It changes
// neither copy nor the widgets.
AppSettings SettingsDialog::settings() const
{
    AppSettings s = copy;
    s.folders.clear();
    for (int i = 0; i < foldersList->count(); ++i)
        s.folders.append(foldersList->item(i)->text());
    s.skin = skinCombo->currentText();
    s.backgroundImage = backgroundEdit->text().trimmed();
    s.coverSize = coverSizeSpin->value();
    s.albumCoverSize = albumCoverSizeSpin->value();
    s.fillBackground = fillBackgroundCheck->isChecked();
    s.showCoverWindow = coverWindowCheck->isChecked();
    s.showVisualizer = visualizerCheck->isChecked();
    s.showAlbumCovers = albumCoversCheck->isChecked();
    s.showTrackHeader = trackHeaderCheck->isChecked();
    s.autoplay = autoplayCheck->isChecked();
    s.gaplessQueue = gaplessCheck->isChecked();
    // The entry "default" is stored as an empty name. The comparison is exact and comes before the
    // trimming, so "Default" would be stored as a device name.
    const QString device = outputDeviceCombo->currentText();
    s.outputDeviceName = device == QLatin1String("default") ? QString() : device.trimmed();
    s.outputSampleRate = sampleRateSpin->value();
    s.outputChannels = channelsSpin->value();
    s.restore = restoreQueueCheck->isChecked();
    if (preferPauseCheck)
        s.preferPauseOverPlay = preferPauseCheck->isChecked();
    s.scanOnStart = scanOnStartCheck->isChecked();
    s.extendedSearch = extendedSearchCheck->isChecked();
    s.showTrackNumbers = trackNumbersCheck->isChecked();
    s.showTrackArtists = trackArtistsCheck->isChecked();
    s.watchMountedVolumes = driveWatcherCheck->isChecked();
    s.showPlaybackErrors = playbackErrorsCheck->isChecked();
    s.includeIncompleteMetadata = incompleteMetadataCheck->isChecked();
    s.orvaneCoverCache = catalogueCoversCheck->isChecked();
    if (lyricsMlCheck)
        s.lyricsUseMl = lyricsMlCheck->isChecked();
    if (gpuCheck)
        s.gpuAnimatedBackground = gpuCheck->isChecked();
    if (saveModeCheck)
        s.saveMode = saveModeCheck->isChecked();
    s.location = downloadLocationEdit ? downloadLocationEdit->text().trimmed() : QString();
    if (checkForUpdatesCheck)
        s.checkForUpdates = checkForUpdatesCheck->isChecked();
    if (discordPresenceCheck)
        s.richPresence = discordPresenceCheck->isChecked();
    s.visualizerRefreshMs = visualizerRefreshSpin->value();
    s.visualizerSlopeDbPerOctave = visualizerSlopeSpin->value();
    s.visualizerFactor = visualizerFactorSpin->value();
    s.visualizerWeighting = visualizerWeightingCombo->currentText();
    s.progressBarRefreshMs = progressRefreshSpin->value();
    s.extraSkinDirs.clear();
    if (skinLocationsList) {
        for (int i = 0; i < skinLocationsList->count(); ++i)
            s.extraSkinDirs.append(skinLocationsList->item(i)->text());
    }
    s.drivePollIntervalMs = drivePollSpin->value();
    s.rescanDebounceMs = rescanDebounceSpin->value();
    // Rebuilt in the fixed order of this table, whatever order was stored. With artist and track
    // checked, "artist" is appended and then "track"; with no box checked the value stays empty.
    s.trackFormat.clear();
    const QList<QPair<QCheckBox*, QString>> words = {{nowPlayingCoverCheck, QStringLiteral("cover")},
                                                     {nowPlayingArtistCheck, QStringLiteral("artist")},
                                                     {nowPlayingAlbumCheck, QStringLiteral("album")},
                                                     {nowPlayingTrackCheck, QStringLiteral("track")}};
    for (const auto& word : words) {
        if (word.first->isChecked())
            s.trackFormat.append(word.second);
    }
    s.username = lastfmUserEdit->text().trimmed();
    s.sessionKey = lastfmSessionKeyEdit->text().trimmed();
    if (pagePanel && dspEdited)
        s.dsp = pagePanel->settings();
    return s;
}

// Shows the page of the row, except that rows 3 and 5 open a dialog and leave the page alone. The
// stack's index is then still the row to return to: pressing "dsp" while playback is shown selects
// row 2 again.
void SettingsDialog::onCategoryRowChanged(int row)
{
    if (row == 3 || row == 5) {
        // Without the blocker, setCurrentRow() below would emit currentRowChanged and enter this
        // method again. It lasts until the return, so the list is also silent while the dialog
        // runs.
        const QSignalBlocker blocker(categoryList);
        if (row == 3)
            openDspDialog();
        else
            openSkinCreator();
        categoryList->setCurrentRow(pageStack->currentIndex());
        // A click opens the dialog from inside the list's mouse press, which
        // goes on to select the pressed row once the dialog has closed; the
        // page's row is selected again after that.
        QTimer::singleShot(0, this, [this] {
            const QSignalBlocker later(categoryList);
            categoryList->setCurrentRow(pageStack->currentIndex());
        });
        return;
    }
    pageStack->setCurrentIndex(row);
}

// Row heights and page widths both depend on the font, so they are measured again together. The
// caps should equal those used where the lists are filled, or a list would change height on the
// first refit.
void SettingsDialog::refitLists()
{
    fitListHeight(foldersList, 170);
    if (skinLocationsList)
        fitListHeight(skinLocationsList, 120);
    fitMinimumWidth();
}

void SettingsDialog::fitMinimumWidth()
{
    // The advanced page scrolls only vertically: without this its widest
    // row (the app-data buttons) would be cut off at the right edge of a
    // narrow dialog instead of widening it.
    if (auto* scroll = pageStack->findChild<QScrollArea*>(QStringLiteral("settingsPageScroll"))) {
        // Adds the vertical scroll bar, counted even while it is hidden, and the frame on both
        // sides: a page needing 600, a bar of 14 and no frame give 614. This comes before
        // layout()->minimumSize() is read below, which includes it.
        if (QWidget* page = scroll->widget())
            scroll->setMinimumWidth(page->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width()
                                    + 2 * scroll->frameWidth());
    }
    // The explicit minimum would otherwise let a caller size the dialog
    // narrower than its pages need. Only the width: the height stays free,
    // as the never-shown DSP page holds the tall page panel.
    // Never wider than the screen, whatever the pages hold.
    int width = qMax(582, layout()->minimumSize().width());
    // Applied after qMax(), so the screen has the last word: with 560 pixels available the minimum
    // is 560, not 582.
    if (const QScreen* on = screen())
        width = qMin(width, on->availableGeometry().width());
    setMinimumSize(width, 436);
}

// The combo's signal can arrive before its other receivers have put the new skin in place. Waiting
// for the event loop lets the rows be measured in the new font.
void SettingsDialog::refitListsOnSkinChange()
{
    QTimer::singleShot(0, this, &SettingsDialog::refitLists);
}

namespace {

// The secondary dialogs fill the screen the settings dialog is on, less a
// margin, centred on it.
void placeOverScreen(QDialog& dialog, const QWidget& over)
{
    // screenAt() returns null when the centre of the settings dialog lies on no screen, as after
    // dragging it mostly off an edge. The dialog then keeps its default size and position.
    QScreen* screen = QGuiApplication::screenAt(over.frameGeometry().center());
    if (!screen)
        return;
    // The margin is taken from the available area, which leaves out task bars and docks: 1920 by
    // 1040 becomes 1808 by 928. The resized rectangle is then centred on it to find the top left
    // corner.
    const QRect area = screen->availableGeometry().adjusted(56, 56, -56, -56);
    dialog.resize(area.size());
    QRect frame = dialog.rect();
    frame.moveCenter(area.center());
    dialog.move(frame.topLeft());
}

} // namespace

// Works on a second panel, so cancelling needs no undo: that panel is dropped with the dialog. It
// starts from the page panel rather than from copy, so opening it again shows the values last
// saved here.
void SettingsDialog::openDspDialog()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("dsp"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* panel = new DspPanel(&dialog);
    panel->setSettings(pagePanel ? pagePanel->settings() : copy.dsp);
    layout->addWidget(panel, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("save"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("cancel"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    placeOverScreen(dialog, *this);
    // Passes settings() rather than copy, so a skin just picked in the combo is the one used.
    styleSecondaryDialog(&dialog, settings());
    // The local dialog and its panel exist until this method returns, so the panel can still be
    // read after exec(). Setting dspEdited makes settings() take its DSP values from the page
    // panel from now on.
    if (dialog.exec() == QDialog::Accepted && pagePanel) {
        pagePanel->setSettings(panel->settings());
        dspEdited = true;
    }
}

// A QCheckBox cannot wrap its own text, hence the separate label. The layout moves the box into
// the row, whatever parent it had, and box->text() is empty afterwards.
QWidget* makeCheckboxRow(QCheckBox* box, const QString& text, QWidget* parent)
{
    box->setText(QString());
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("checkboxRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* label = new QLabel(text, row);
    label->setProperty("formSignifier", true);
    // A single word cannot wrap; a wrapping label would let the layout cut
    // it short instead (the five now-playing words share one row).
    label->setWordWrap(text.trimmed().contains(QLatin1Char(' ')));
    layout->addWidget(box, 0, Qt::AlignVCenter);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return row;
}

// A property set after the style sheet has been applied has no visible effect until the widget is
// polished again, so this is best called while the page is being built.
void markFormLabels(QFormLayout* form)
{
    if (!form)
        return;
    for (int i = 0; i < form->rowCount(); ++i) {
        // itemAt() returns null for a row that spans both columns, and an item can hold a layout
        // instead of a widget; both are passed over.
        if (QLayoutItem* item = form->itemAt(i, QFormLayout::LabelRole)) {
            if (QWidget* label = item->widget())
                label->setProperty("formSignifier", true);
        }
    }
}

void fitListHeight(QListWidget* list, int cap)
{
    if (!list)
        return;
    int rowHeight = 0;
    if (list->count() > 0)
        rowHeight = list->sizeHintForRow(0);
    // An empty list has no row to measure, so the height of one is estimated from the font plus 12
    // pixels.
    if (rowHeight <= 0)
        rowHeight = QFontMetrics(list->font()).height() + 12;
    const int frame = list->frameWidth();
    const int minimum = rowHeight + 2 * frame + 2;
    // The first row's height stands for the others. With rows of 20, a frame of 1 and a cap of
    // 120, three rows give 64, while ten give 204 and are cut to 120, the rest being reached by
    // scrolling. One row outranks the cap: a row of 130 gives 134.
    const int full = rowHeight * qMax(list->count(), 1) + 2 * frame + 2;
    list->setFixedHeight(qMax(minimum, qMin(cap, full)));
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    list->updateGeometry();
}
