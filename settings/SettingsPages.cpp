// The library, appearance, playback and downloads pages, the library
// folders' overlap rule and the replaceable device list.
#include "SettingsDialog.h"

#include "AppPaths.h"
#include "ElidingComboBox.h"
#include "PlaybackEngine.h"
#include "SettingsStyling.h"
#include "Skin.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

// Builds the library, appearance, playback and downloads pages of the settings dialog and answers
// their buttons. Each builder fills its widgets from copy and keeps pointers to them in the
// dialog, where the handlers read and change them later; the handlers here edit widgets and leave
// copy as it is. Previews go out as signals carrying the current widget values. Library folders
// are compared through normalized keys, and the output devices come from a lister that can be
// replaced, which has to happen before the playback page is built to show there.
OutputDeviceLister& deviceLister()
{
    static OutputDeviceLister lister;
    return lister;
}

// Hands back two things: the row as the return value and its layout through layoutOut, for the
// caller to fill. A negative spacing keeps the style's own.
QWidget* plainRow(QWidget* parent, QHBoxLayout** layoutOut, int spacing = -1)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0)
        layout->setSpacing(spacing);
    *layoutOut = layout;
    return row;
}

// The popup list and its viewport are separate widgets, so each gets a name a style sheet can
// select. The viewport's automatic fill is turned off so that it does not paint the palette colour
// over the view's background.
void nameComboPopup(QComboBox* combo, const QString& popupName)
{
    combo->view()->setObjectName(popupName);
    combo->view()->viewport()->setObjectName(popupName + QStringLiteral("Viewport"));
    combo->view()->viewport()->setAutoFillBackground(false);
}

} // namespace

// Setting an empty lister brings listOutputDevices back into use.
void setOutputDeviceLister(OutputDeviceLister lister)
{
    deviceLister() = std::move(lister);
}

QStringList listSettingsOutputDevices()
{
    return deviceLister() ? deviceLister()() : listOutputDevices();
}

// Turns a path into a form in which plain string comparison answers whether one folder lies inside
// another. With windowsRules, a folder "C:\Music\Rock" that is not on this disk becomes
// "c:/music/rock/". The result is meant for comparing, not for display or for opening files.
QString folderOverlapKey(const QString& path, bool windowsRules)
{
    QString key = path;
    const QFileInfo info(path);
    // Only an existing folder can be resolved through its links, which makes two routes to the
    // same place give one key. A folder that is away keeps its path as written.
    if (!path.isEmpty() && info.exists()) {
        const QString canonical = info.canonicalFilePath();
        if (!canonical.isEmpty())
            key = canonical;
    }
    // Done by hand because fromNativeSeparators changes backslashes only when running on Windows,
    // while the rule can be asked for on any platform.
    if (windowsRules)
        key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // cleanPath also resolves "." and ".." and drops doubled slashes, so "/music/rock/.." compares
    // as "/music".
    key = QDir::fromNativeSeparators(QDir::cleanPath(key));
    if (windowsRules)
        key = key.toLower();
    // The closing slash makes a prefix match end at a folder boundary: "/music/" is no prefix of
    // "/music2/", though "/music" is one of "/music2". The root already ends in a slash and gets
    // no second one.
    if (!key.endsWith(QLatin1Char('/')))
        key.append(QLatin1Char('/'));
    return key;
}

// Both arguments must be keys from folderOverlapKey. "/music/" and "/music/rock/" overlap in
// either order, and equal keys do too; "/music/rock/" and "/music/jazz/" do not.
bool foldersOverlap(const QString& keyA, const QString& keyB)
{
    return keyA == keyB || keyA.startsWith(keyB) || keyB.startsWith(keyA);
}

// Shows the folder list from copy with its buttons, and the library switches below. The page has
// no parent yet; the caller takes it over.
QWidget* SettingsDialog::buildLibraryPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* layout = new QVBoxLayout(page);

    auto* title = new QLabel(QStringLiteral("folders"), page);
    QFont bold = title->font();
    bold.setWeight(QFont::Bold);
    title->setFont(bold);
    title->setProperty("formSignifier", true);
    layout->addWidget(title);

    // Made without a parent; addLayout below hands it to the page's layout.
    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("add"), page);
    auto* remove = new QPushButton(QStringLiteral("remove"), page);
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch();
    layout->addLayout(buttons);

    foldersList = new QListWidget(page);
    foldersList->setObjectName(QStringLiteral("foldersList"));
    foldersList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    foldersList->addItems(copy.folders);
    fitListHeight(foldersList, 170);
    layout->addWidget(foldersList);

    trackNumbersCheck = new QCheckBox(QStringLiteral("show track numbers"), page);
    trackNumbersCheck->setChecked(copy.showTrackNumbers);
    layout->addWidget(makeCheckboxRow(trackNumbersCheck, QStringLiteral("show track numbers"), page));
    trackArtistsCheck = new QCheckBox(QStringLiteral("show track artists"), page);
    trackArtistsCheck->setChecked(copy.showTrackArtists);
    layout->addWidget(makeCheckboxRow(trackArtistsCheck, QStringLiteral("show track artists"), page));
    scanOnStartCheck = new QCheckBox(QStringLiteral("scan on start"), page);
    scanOnStartCheck->setChecked(copy.scanOnStart);
    layout->addWidget(makeCheckboxRow(scanOnStartCheck, QStringLiteral("scan on start"), page));
    extendedSearchCheck = new QCheckBox(QStringLiteral("extended search"), page);
    extendedSearchCheck->setChecked(copy.extendedSearch);
    layout->addWidget(makeCheckboxRow(extendedSearchCheck, QStringLiteral("extended search"), page));
    layout->addStretch();

    connect(add, &QPushButton::clicked, this, &SettingsDialog::addLibraryFolder);
    connect(remove, &QPushButton::clicked, this, &SettingsDialog::removeSelectedFolders);
    return page;
}

// Lets the user pick one folder and adds it unless it equals, contains or lies within a listed
// one, since either kind of overlap would cover the same files twice.
void SettingsDialog::addLibraryFolder()
{
    QFileDialog dialog(this, QStringLiteral("add music folder"), QString(), QString());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // The music folder is only a starting point, used when the platform names one that is really
    // there.
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (!music.isEmpty() && QFileInfo(music).isDir())
        dialog.setDirectory(music);
    styleFileDialog(&dialog, settings());
    // Cancelling leaves the list untouched.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    const QString key = folderOverlapKey(path);
    // Keys are worked out anew for each row, so a listed folder that has come or gone since the
    // last time is judged by its present state.
    for (int i = 0; i < foldersList->count(); ++i) {
        if (foldersOverlap(key, folderOverlapKey(foldersList->item(i)->text()))) {
            QMessageBox::information(this, QStringLiteral("folders"),
                                     QStringLiteral("that folder overlaps an existing folder"), QMessageBox::Ok);
            return;
        }
    }
    // The list keeps the path as picked, in the platform's notation, not the resolved and perhaps
    // lower-cased key.
    foldersList->addItem(QDir::toNativeSeparators(path));
    fitListHeight(foldersList, 170);
}

// Takes rows out of the list only; the folders on disk are not touched.
void SettingsDialog::removeSelectedFolders()
{
    // selectedItems returns a list of its own, so the loop is not disturbed when deleting an item
    // also takes it out of the widget.
    const QList<QListWidgetItem*> selected = foldersList->selectedItems();
    for (QListWidgetItem* item : selected)
        delete item;
    fitListHeight(foldersList, 170);
}

// Fills the skin, background, size and display controls from copy. The preview buttons read the
// widgets at the click, so they show values that have not been saved.
QWidget* SettingsDialog::buildAppearancePage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* form = new QFormLayout(page);

    skinCombo = new ElidingComboBox(page);
    skinCombo->setObjectName(QStringLiteral("skinCombo"));
    nameComboPopup(skinCombo, QStringLiteral("skinComboPopup"));
    // The stored name is matched with its case, so of two skins whose names differ only in case
    // the right one is selected.
    fillSkinCombo(copy.skin, Qt::MatchExactly | Qt::MatchCaseSensitive);
    form->addRow(QStringLiteral("skin"), skinCombo);

    QHBoxLayout* backgroundLayout = nullptr;
    QWidget* backgroundRow = plainRow(page, &backgroundLayout);
    backgroundEdit = new QLineEdit(copy.backgroundImage, backgroundRow);
    auto* backgroundPreview = new QPushButton(QStringLiteral("preview"), backgroundRow);
    auto* backgroundBrowse = new QPushButton(QStringLiteral("browse"), backgroundRow);
    backgroundLayout->addWidget(backgroundEdit, 1);
    backgroundLayout->addWidget(backgroundPreview);
    backgroundLayout->addWidget(backgroundBrowse);
    form->addRow(QStringLiteral("background"), backgroundRow);

    // Builds a number field with its preview button and hands both back through the pointers, so
    // the spin box lands in the dialog's member and the button in a local for the connections
    // below. The range is set before the value because a new QSpinBox ends at 99: a cover size of
    // 200 would be cut to 99. A stored 400 becomes 320 here.
    auto sizeRow = [page](QSpinBox** spin, int min, int max, int value, QPushButton** preview) {
        QHBoxLayout* rowLayout = nullptr;
        QWidget* row = plainRow(page, &rowLayout, 6);
        *spin = new QSpinBox(row);
        (*spin)->setRange(min, max);
        (*spin)->setSingleStep(1);
        (*spin)->setButtonSymbols(QAbstractSpinBox::NoButtons);
        (*spin)->setValue(value);
        *preview = new QPushButton(QStringLiteral("preview"), row);
        rowLayout->addWidget(*spin, 1);
        rowLayout->addWidget(*preview);
        return row;
    };
    QPushButton* coverPreview = nullptr;
    QPushButton* albumCoverPreview = nullptr;
    form->addRow(QStringLiteral("cover size"), sizeRow(&coverSizeSpin, 48, 320, copy.coverSize, &coverPreview));
    form->addRow(QStringLiteral("album cover size"),
                 sizeRow(&albumCoverSizeSpin, 16, 96, copy.albumCoverSize, &albumCoverPreview));

    trackHeaderCheck = new QCheckBox(QStringLiteral("show track header"), page);
    trackHeaderCheck->setChecked(copy.showTrackHeader);
    form->addRow(QString(), makeCheckboxRow(trackHeaderCheck, QStringLiteral("show track header"), page));

    QHBoxLayout* nowPlayingLayout = nullptr;
    QWidget* nowPlayingRow = plainRow(page, &nowPlayingLayout, 6);
    // Each word serves both as the label and as the term looked up in trackFormat, so a changed
    // word would also change which stored formats tick the box.
    auto wordBox = [&](QCheckBox** box, const QString& word) {
        *box = new QCheckBox(word, nowPlayingRow);
        (*box)->setChecked(copy.trackFormat.contains(word));
        nowPlayingLayout->addWidget(makeCheckboxRow(*box, word, nowPlayingRow));
    };
    wordBox(&nowPlayingCoverCheck, QStringLiteral("cover"));
    wordBox(&nowPlayingArtistCheck, QStringLiteral("artist"));
    wordBox(&nowPlayingAlbumCheck, QStringLiteral("album"));
    wordBox(&nowPlayingTrackCheck, QStringLiteral("track"));
    // The visualizer shares the row but has a setting of its own and is not one of the words in
    // trackFormat.
    visualizerCheck = new QCheckBox(QStringLiteral("show visualizer"), nowPlayingRow);
    visualizerCheck->setChecked(copy.showVisualizer);
    nowPlayingLayout->addWidget(makeCheckboxRow(visualizerCheck, QStringLiteral("visualizer"), nowPlayingRow));
    nowPlayingLayout->addStretch();
    form->addRow(QStringLiteral("now playing"), nowPlayingRow);

    albumCoversCheck = new QCheckBox(QStringLiteral("show album covers"), page);
    albumCoversCheck->setChecked(copy.showAlbumCovers);
    form->addRow(QString(), makeCheckboxRow(albumCoversCheck, QStringLiteral("show album covers"), page));
    fillBackgroundCheck = new QCheckBox(QStringLiteral("fill background image"), page);
    fillBackgroundCheck->setChecked(copy.fillBackground);
    form->addRow(QString(), makeCheckboxRow(fillBackgroundCheck, QStringLiteral("fill background image"), page));
    coverWindowCheck = new QCheckBox(QStringLiteral("open cover in separate window on click"), page);
    coverWindowCheck->setChecked(copy.showCoverWindow);
    form->addRow(QString(),
                 makeCheckboxRow(coverWindowCheck, QStringLiteral("open cover in separate window on click"), page));
    markFormLabels(form);

    connect(backgroundPreview, &QPushButton::clicked, this, [this] {
        emit backgroundPreviewRequested(backgroundEdit->text().trimmed(), fillBackgroundCheck->isChecked());
        // A picture behind the dialog gives its chips panel padding: the
        // dialog widens to what its rows now need.
        refitListsOnSkinChange();
    });
    connect(coverPreview, &QPushButton::clicked, this,
            [this] { emit coverSizePreviewRequested(coverSizeSpin->value()); });
    connect(albumCoverPreview, &QPushButton::clicked, this,
            [this] { emit albumCoverSizePreviewRequested(albumCoverSizeSpin->value()); });
    connect(backgroundBrowse, &QPushButton::clicked, this, &SettingsDialog::browseBackgroundImage);
    return page;
}

// Rebuilds the list from the skins found now and selects wanted under the given match rule. The
// rebuild makes the combo emit change signals, so a caller that does not want them has to block
// them.
void SettingsDialog::fillSkinCombo(const QString& wanted, Qt::MatchFlags match)
{
    // The stored skin stays choosable while its folder is away, so saving
    // never swaps it for whatever happens to be listed first.
    const QStringList names = listSkins();
    skinCombo->clear();
    skinCombo->addItems(names);
    if (!copy.skin.isEmpty() && !names.contains(copy.skin))
        skinCombo->addItem(copy.skin);
    // findText gives -1 for an unknown name, and qMax turns that into the first entry. With an
    // empty list the combo simply has no selection.
    skinCombo->setCurrentIndex(qMax(0, skinCombo->findText(wanted, match)));
}

// Puts the chosen path in the field and previews nothing by itself; cancelling keeps the old text.
void SettingsDialog::browseBackgroundImage()
{
    QFileDialog dialog(this, QStringLiteral("choose background image"), QString(),
                       QStringLiteral("images (*.png *.jpg *.jpeg *.bmp *.webp *.gif)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    styleFileDialog(&dialog, settings());
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        backgroundEdit->setText(dialog.selectedFiles().constFirst());
}

// Puts the playback switches above a form for the output device and its format. The device list is
// read once, while the page is being built.
QWidget* SettingsDialog::buildPlaybackPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* layout = new QVBoxLayout(page);

    autoplayCheck = new QCheckBox(QStringLiteral("autoplay"), page);
    autoplayCheck->setChecked(copy.autoplay);
    layout->addWidget(makeCheckboxRow(autoplayCheck, QStringLiteral("autoplay"), page));
    gaplessCheck = new QCheckBox(QStringLiteral("preload queued track for gapless transitions"), page);
    gaplessCheck->setChecked(copy.gaplessQueue);
    layout->addWidget(
        makeCheckboxRow(gaplessCheck, QStringLiteral("preload queued track for gapless transitions"), page));
    restoreQueueCheck = new QCheckBox(QStringLiteral("restore queue between sessions"), page);
    restoreQueueCheck->setChecked(copy.restore);
    layout->addWidget(makeCheckboxRow(restoreQueueCheck, QStringLiteral("restore queue between sessions"), page));
    preferPauseCheck = new QCheckBox(QStringLiteral("prefer pause over play when possible"), page);
    preferPauseCheck->setChecked(copy.preferPauseOverPlay);
    layout->addWidget(
        makeCheckboxRow(preferPauseCheck, QStringLiteral("prefer pause over play when possible"), page));

    auto* form = new QFormLayout;
    outputDeviceCombo = new ElidingComboBox(page);
    outputDeviceCombo->setObjectName(QStringLiteral("outputDevice"));
    nameComboPopup(outputDeviceCombo, QStringLiteral("outputDevicePopup"));
    // Comes first so that index 0 is a valid choice whatever devices the lister returns, even
    // none.
    outputDeviceCombo->addItem(QStringLiteral("default"));
    outputDeviceCombo->addItems(listSettingsOutputDevices());
    const QString wanted = copy.outputDeviceName.isEmpty() ? QStringLiteral("default") : copy.outputDeviceName;
    // MatchFixedString compares the whole name without regard to case, so a stored "USB DAC" finds
    // a listed "usb dac".
    int index = outputDeviceCombo->findText(wanted, Qt::MatchFixedString);
    // A stored device that is not listed now, perhaps unplugged, is added at the end and selected,
    // so opening the dialog does not switch the choice to "default". With "default" and two
    // devices listed, it gets index 3.
    if (index < 0 && !copy.outputDeviceName.isEmpty()) {
        outputDeviceCombo->addItem(copy.outputDeviceName);
        index = outputDeviceCombo->count() - 1;
    }
    outputDeviceCombo->setCurrentIndex(qMax(0, index));
    form->addRow(QStringLiteral("output device"), outputDeviceCombo);

    sampleRateSpin = new QSpinBox(page);
    // The range has to precede the value, or a rate of 48000 would be cut to the spin box's
    // initial maximum of 99.
    sampleRateSpin->setRange(8000, 384000);
    sampleRateSpin->setSuffix(QStringLiteral(" hz"));
    sampleRateSpin->setValue(copy.outputSampleRate);
    form->addRow(QStringLiteral("sample rate"), sampleRateSpin);
    channelsSpin = new QSpinBox(page);
    channelsSpin->setRange(1, 8);
    channelsSpin->setValue(copy.outputChannels);
    form->addRow(QStringLiteral("channels"), channelsSpin);
    markFormLabels(form);
    layout->addLayout(form);
    layout->addStretch();
    return page;
}

// Offers the download folder and the update check.
QWidget* SettingsDialog::buildDownloadsPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* form = new QFormLayout(page);

    QHBoxLayout* rowLayout = nullptr;
    QWidget* row = plainRow(page, &rowLayout, 6);
    downloadLocationEdit = new QLineEdit(copy.location, row);
    // Shows the default folder in grey while the field is empty. The "default" button relies on
    // this: it only clears the text, so no path is written into the field.
    downloadLocationEdit->setPlaceholderText(appDirPath() + QStringLiteral("/cache/downloads/orvane"));
    auto* browse = new QPushButton(QStringLiteral("browse"), row);
    auto* reset = new QPushButton(QStringLiteral("default"), row);
    rowLayout->addWidget(downloadLocationEdit, 1);
    rowLayout->addWidget(browse);
    rowLayout->addWidget(reset);
    form->addRow(QStringLiteral("location"), row);

    auto* hint = new QLabel(QStringLiteral("orvane downloads go here; playback prefers local files"), page);
    hint->setWordWrap(true);
    hint->setProperty("formSignifier", true);
    form->addRow(QString(), hint);

    checkForUpdatesCheck = new QCheckBox(QStringLiteral("check for newer versions"), page);
    checkForUpdatesCheck->setChecked(copy.checkForUpdates);
    form->addRow(QString(), makeCheckboxRow(checkForUpdatesCheck, QStringLiteral("check for newer versions"), page));
    markFormLabels(form);

    connect(browse, &QPushButton::clicked, this, &SettingsDialog::browseDownloadLocation);
    connect(reset, &QPushButton::clicked, downloadLocationEdit, &QLineEdit::clear);
    return page;
}

// Only folders can be chosen, and the path is shown with the platform's separators. Cancelling
// keeps the present text.
void SettingsDialog::browseDownloadLocation()
{
    QFileDialog dialog(this, QStringLiteral("download location"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    styleFileDialog(&dialog, settings());
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        downloadLocationEdit->setText(QDir::toNativeSeparators(dialog.selectedFiles().constFirst()));
}
