// The advanced page: tuning values, behaviour switches, the extra skin
// folders, and the buttons of the maintenance actions and the low-end restart.
#include "SettingsDialog.h"

#include "SettingsStyling.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Lays the widgets left to right and lets the trailing stretch take the spare width, so they are
// not pulled across the page. The row becomes their parent, so callers may create them without
// one; they are deleted with the row.
QWidget* buttonRow(QWidget* parent, const QList<QWidget*>& widgets)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    for (QWidget* widget : widgets) {
        widget->setParent(row);
        layout->addWidget(widget);
    }
    layout->addStretch(1);
    return row;
}

QSpinBox* intSpin(QWidget* parent, int min, int max, int step, const QString& suffix, int value)
{
    auto* spin = new QSpinBox(parent);
    spin->setRange(min, max);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    spin->setValue(value);
    return spin;
}

QDoubleSpinBox* doubleSpin(QWidget* parent, double min, double max, double step, int decimals,
                           const QString& suffix, double value)
{
    auto* spin = new QDoubleSpinBox(parent);
    // Decimals come first because QDoubleSpinBox rounds its limits and its value to them. With one
    // decimal, a stored slope of 3.14 is shown and read back as 3.1.
    spin->setDecimals(decimals);
    spin->setRange(min, max);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    spin->setValue(value);
    return spin;
}

// Brings different spellings of a folder to one text, so that addSkinLocation() can compare them
// as strings: "/skins/./a/" and "/skins/a" both give "/skins/a". The disk is not consulted, so
// links are not resolved and letter case counts.
QString cleanFolder(const QString& path)
{
    return QDir::fromNativeSeparators(QDir::cleanPath(path));
}

} // namespace

// Fills the page from copy without changing it, and leaves the input widgets in members.
// settings() reads most of them without a null test, so they have to be created here before it is
// first called. The result has no parent yet; the page stack takes it over.
QWidget* SettingsDialog::buildAdvancedPage()
{
    auto* scroll = new QScrollArea;
    // fitMinimumWidth() finds the scroll area by this name, so the two strings have to change
    // together.
    scroll->setObjectName(QStringLiteral("settingsPageScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* form = new QFormLayout(page);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);

    gpuCheck = new QCheckBox(QStringLiteral("use gpu for animated backgrounds"), page);
    gpuCheck->setChecked(copy.gpuAnimatedBackground);
    form->addRow(QStringLiteral("animated backgrounds"),
                 makeCheckboxRow(gpuCheck, QStringLiteral("use gpu with automatic cpu fallback"), page));

    auto* lyricBox = new QWidget(page);
    auto* lyricLayout = new QVBoxLayout(lyricBox);
    lyricLayout->setContentsMargins(0, 0, 0, 0);
    lyricLayout->setSpacing(4);
    lyricsMlCheck = new QCheckBox(QStringLiteral("use ml instead of heuristic"), lyricBox);
    lyricsMlCheck->setChecked(copy.lyricsUseMl);
    lyricLayout->addWidget(makeCheckboxRow(lyricsMlCheck, QStringLiteral("use ml instead of heuristic"), lyricBox));
    form->addRow(QStringLiteral("lyric sync"), lyricBox);

    // Takes the address of a member pointer, so it can create the check box and store it where
    // settings() looks for it. The text goes in twice because makeCheckboxRow() clears it on the
    // box and shows it in a label.
    auto checkRow = [&](QCheckBox** box, const QString& label, const QString& text, bool value) {
        *box = new QCheckBox(text, page);
        (*box)->setChecked(value);
        form->addRow(label, makeCheckboxRow(*box, text, page));
    };
    checkRow(&driveWatcherCheck, QStringLiteral("drive watcher"), QStringLiteral("watch mounted library drives"),
             copy.watchMountedVolumes);
    checkRow(&incompleteMetadataCheck, QStringLiteral("incomplete metadata"),
             QStringLiteral("include tracks with insufficient metadata"), copy.includeIncompleteMetadata);
    checkRow(&playbackErrorsCheck, QStringLiteral("playback errors"), QStringLiteral("show playback errors"),
             copy.showPlaybackErrors);
    checkRow(&catalogueCoversCheck, QStringLiteral("orvane covers"), QStringLiteral("cache orvane covers"),
             copy.orvaneCoverCache);

    const QString ms = QStringLiteral(" ms");
    // The step applies to the arrow keys and the wheel, as the constructor hides the spin buttons;
    // a typed value may be any whole number in the range.
    visualizerRefreshSpin = intSpin(page, 1, 1000, 10, ms, copy.visualizerRefreshMs);
    form->addRow(QStringLiteral("visualizer refresh"), visualizerRefreshSpin);
    visualizerSlopeSpin =
        doubleSpin(page, -24, 24, 0.5, 1, QStringLiteral(" db/oct"), copy.visualizerSlopeDbPerOctave);
    form->addRow(QStringLiteral("visualizer slope"), visualizerSlopeSpin);
    visualizerFactorSpin = doubleSpin(page, 0.05, 16, 0.05, 2, QStringLiteral(" x"), copy.visualizerFactor);
    form->addRow(QStringLiteral("visualizer factor"), visualizerFactorSpin);
    visualizerWeightingCombo = new QComboBox(page);
    visualizerWeightingCombo->addItems({QStringLiteral("none"), QStringLiteral("a"), QStringLiteral("bass")});
    // On a combo that is not editable, setCurrentText() does nothing when no item matches. An
    // unknown stored weighting therefore leaves the first item, "none", selected, and settings()
    // returns that.
    visualizerWeightingCombo->setCurrentText(copy.visualizerWeighting);
    form->addRow(QStringLiteral("visualizer weighting"), visualizerWeightingCombo);
    progressRefreshSpin = intSpin(page, 8, 1000, 1, ms, copy.progressBarRefreshMs);
    form->addRow(QStringLiteral("progress bar refresh"), progressRefreshSpin);
    drivePollSpin = intSpin(page, 1, 30000, 250, ms, copy.drivePollIntervalMs);
    form->addRow(QStringLiteral("drive poll interval"), drivePollSpin);
    rescanDebounceSpin = intSpin(page, 1, 30000, 250, ms, copy.rescanDebounceMs);
    form->addRow(QStringLiteral("rescan debounce"), rescanDebounceSpin);

    auto* skinBlock = new QWidget(page);
    auto* skinLayout = new QVBoxLayout(skinBlock);
    skinLayout->setContentsMargins(0, 0, 0, 0);
    skinLayout->setSpacing(6);
    auto* skinHint = new QLabel(QStringLiteral("stock skins always load from the executable skins folder; custom "
                                               "skin folders are listed below"),
                                skinBlock);
    // On a single line this long hint would raise the page's minimum width, and with it the
    // minimum that fitMinimumWidth() sets for the dialog.
    skinHint->setWordWrap(true);
    skinHint->setProperty("formSignifier", true);
    skinLayout->addWidget(skinHint);
    auto* skinButtons = new QHBoxLayout;
    skinButtons->setContentsMargins(0, 0, 0, 0);
    auto* addSkin = new QPushButton(QStringLiteral("add"), skinBlock);
    auto* removeSkin = new QPushButton(QStringLiteral("remove"), skinBlock);
    skinButtons->addWidget(addSkin);
    skinButtons->addWidget(removeSkin);
    skinButtons->addStretch();
    skinLayout->addLayout(skinButtons);
    skinLocationsList = new QListWidget(skinBlock);
    skinLocationsList->setObjectName(QStringLiteral("skinLocationsList"));
    skinLocationsList->addItems(copy.extraSkinDirs);
    fitListHeight(skinLocationsList, 120);
    skinLayout->addWidget(skinLocationsList);
    form->addRow(QStringLiteral("skin locations"), skinBlock);

    auto* reset = new QPushButton(QStringLiteral("reset settings"));
    form->addRow(QStringLiteral("settings"), buttonRow(page, {reset}));
    auto* lyrics = new QPushButton(QStringLiteral("delete cached lyrics"));
    form->addRow(QStringLiteral("lyric cache"), buttonRow(page, {lyrics}));
    auto* safeData = new QPushButton(QStringLiteral("delete safe app data"));
    auto* allData = new QPushButton(QStringLiteral("delete all app data"));
    form->addRow(QStringLiteral("app data"), buttonRow(page, {safeData, allData}));
    auto* lowEnd = new QPushButton(QStringLiteral("restart in low-end mode"));
    saveModeCheck = new QCheckBox(QStringLiteral("save mode"));
    saveModeCheck->setChecked(copy.saveMode);
    auto* lowEndRow = buttonRow(page, {lowEnd});
    // The cast holds because buttonRow() gives its row a QHBoxLayout. Index 1 puts the check box
    // right after the button at index 0 and before the stretch.
    static_cast<QHBoxLayout*>(lowEndRow->layout())
        ->insertWidget(1, makeCheckboxRow(saveModeCheck, QStringLiteral("save mode"), lowEndRow));
    form->addRow(QStringLiteral("low-end mode"), lowEndRow);
    // Has to follow the last addRow(), since it marks the labels that exist when it runs.
    markFormLabels(form);
    // QScrollArea wants the page's layout in place before this call, and owns the page from here
    // on.
    scroll->setWidget(page);

    connect(addSkin, &QPushButton::clicked, this, &SettingsDialog::addSkinLocation);
    connect(removeSkin, &QPushButton::clicked, this, &SettingsDialog::removeSkinLocation);
    connect(reset, &QPushButton::clicked, this, &SettingsDialog::resetSettings);
    connect(lyrics, &QPushButton::clicked, this, &SettingsDialog::deleteCachedLyrics);
    connect(safeData, &QPushButton::clicked, this, &SettingsDialog::deleteGeneratedData);
    connect(allData, &QPushButton::clicked, this, &SettingsDialog::deleteAllAppData);
    // The box is read at the click, so the signal carries the state shown at that moment, even
    // when it has not been saved.
    connect(lowEnd, &QPushButton::clicked, this, [this] { emit lowEndRestartRequested(saveModeCheck->isChecked()); });
    return scroll;
}

// Adds a chosen folder to the list and offers its skins at once. Just widgets change here; the
// folder enters the settings record when settings() reads the list.
void SettingsDialog::addSkinLocation()
{
    QFileDialog dialog(this, QStringLiteral("add skin location"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    styleFileDialog(&dialog, settings());
    // Cancelling leaves everything as it was. The isEmpty() test also guards constFirst() below,
    // which needs at least one entry.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty() || !skinLocationsList)
        return;
    const QString path = cleanFolder(dialog.selectedFiles().constFirst());
    // Entries loaded from the settings may be spelled differently from the new path, for instance
    // with a trailing slash, so both sides are cleaned for the comparison. The listed text itself
    // is not rewritten.
    for (int i = 0; i < skinLocationsList->count(); ++i) {
        if (cleanFolder(skinLocationsList->item(i)->text()) == path)
            return;
    }
    skinLocationsList->addItem(path);
    fitListHeight(skinLocationsList, 120);
    if (!skinCombo)
        return;
    // Takes the *.json files directly inside the folder, not those in subfolders. The name is the
    // part before the last dot, so "night.v2.json" is offered as "night.v2".
    const QFileInfoList files =
        QDir(path).entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        const QString name = file.completeBaseName();
        // A name that is already offered is not added twice. Appending to a combo that has a
        // selection leaves the selection alone, so currentTextChanged is not emitted and no
        // preview starts.
        if (skinCombo->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            skinCombo->addItem(name);
    }
}

// Takes the selected entry off the list; the folder on disk and the skin combo are left as they
// are. With nothing selected, only the height is fitted again.
void SettingsDialog::removeSkinLocation()
{
    // takeItem() hands the item over to the caller, so it has to be deleted here.
    if (QListWidgetItem* item = skinLocationsList->currentItem())
        delete skinLocationsList->takeItem(skinLocationsList->row(item));
    fitListHeight(skinLocationsList, 120);
}
