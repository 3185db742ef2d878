// The CD lookup, eject report, rip dialog and ripped-tracks table.
#include "CdDialogs.h"

#include "CdEject.h"
#include "CdTracks.h"
#include "FileNames.h"
#include "Skin.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTableWidget>
#include <QVBoxLayout>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <cstring>
#include <memory>

namespace {

// The mark is a dynamic property, which a style sheet can match with an attribute selector. Set it
// before the widget is first styled: Qt does not restyle a widget by itself when such a property
// changes later.
void setReadable(QWidget* widget)
{
    widget->setProperty("readable", true);
}

// Marks the label widgets of the rows the form holds at the time of the call, so it has to run
// after the last addRow.
void markFormSignifiers(QFormLayout* form)
{
    for (int row = 0; row < form->rowCount(); ++row) {
        // A row without a label gives no item here, and an item that holds a layout or a spacer
        // has no widget; both are passed over.
        if (QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole)) {
            if (QWidget* label = item->widget())
                label->setProperty("formSignifier", true);
        }
    }
}

// Returns the section and hands its form layout back through `form`. The parent owns the section
// and the section owns the layout, so the caller deletes neither.
QWidget* makeSection(QWidget* parent, QFormLayout** form)
{
    auto* section = new QWidget(parent);
    section->setObjectName(QStringLiteral("ripCdSection"));
    section->setAttribute(Qt::WA_StyledBackground, true);
    *form = new QFormLayout(section);
    (*form)->setContentsMargins(0, 0, 0, 0);
    (*form)->setSpacing(8);
    return section;
}

// The first item is the default choice, so the order of `items` matters to the callers: the rip
// dialog starts with wav, cd-text/manual and c2.
QComboBox* makeCombo(QWidget* parent, const QStringList& items)
{
    auto* combo = new QComboBox(parent);
    combo->addItems(items);
    combo->setCurrentIndex(0);
    return combo;
}

// Makes the edit without a parent; the caller hands it to the table with setCellWidget, which
// takes ownership.
QLineEdit* makeRowEdit(const QString& text, const QString& objectName, const QString& path)
{
    auto* edit = new QLineEdit(text);
    edit->setObjectName(objectName);
    edit->setFrame(false);
    edit->setClearButtonEnabled(true);
    // Leaves 12 pixels around the text but never goes below 30: a font 16 high would give 28 and
    // gets 30, one 20 high gets 32.
    edit->setMinimumHeight(qMax(QFontMetrics(edit->font()).height() + 12, 30));
    // The object name goes into the selector, so the rule reaches only edits of that name and
    // nothing else that inherits the sheet.
    edit->setStyleSheet(QStringLiteral("QLineEdit#%1 { border: 0px; background: transparent; padding: 4px 6px; "
                                       "margin: 0px; }")
                            .arg(objectName));
    edit->setProperty("originalPath", path);
    return edit;
}

// The result may be null, or have no tag, for a file TagLib cannot open or does not know; callers
// check both before they touch the tag. The encoded name is a temporary that lives until the
// constructor has returned.
TagLib::FileRef openTagged(const QString& path)
{
    return TagLib::FileRef(QFile::encodeName(path).constData(), true, TagLib::AudioProperties::Average);
}

} // namespace

QPushButton* makeDialogButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    // A cursor set on the button itself keeps it from inheriting the one of its parent.
    button->setCursor(Qt::ArrowCursor);
    button->setMinimumHeight(30);
    return button;
}

// Four lines come first, the last of them empty to set the summary apart, then one line for each
// track; a disc with no tracks gives just those four.
QStringList cdLookupLines(const tvn_cd_disc_info& disc)
{
    QStringList lines{
        QStringLiteral("drive: %1").arg(QString::fromUtf8(cdFieldBytes(disc.device))),
        QStringLiteral("disc id: %1").arg(QString::fromUtf8(cdFieldBytes(disc.disc_id))),
        QStringLiteral("tracks: %1").arg(cdTrackCount(disc)),
        QString(),
    };
    const int count = cdTrackCount(disc);
    // cdTrackCount is the only bound on this loop, so it must never return more than disc.tracks
    // has room for.
    for (int i = 0; i < count; ++i)
        lines.append(cdLookupTrackLine(disc.tracks[i]));
    return lines;
}

// Probes the disc before any dialog is built, then shows the result modally; it returns when the
// user closes either the message or the dialog.
void showCdLookup(QWidget* parent, const DialogStyler& style)
{
    // Left uninitialised: it is read only after the probe has reported success.
    tvn_cd_disc_info disc;
    if (!probeCdDisc(QString(), &disc)) {
        QMessageBox::information(parent, QStringLiteral("cd"), QStringLiteral("no readable cd was found"),
                                 QMessageBox::Ok);
        return;
    }
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("cd"));
    dialog.setObjectName(QStringLiteral("lookupCdDialog"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QPlainTextEdit(&dialog);
    text->setReadOnly(true);
    setReadable(text);
    text->setPlainText(cdLookupLines(disc).join(QLatin1Char('\n')));
    text->setMinimumSize(420, 300);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("x"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(text);
    layout->addWidget(buttons);
    // The styler is optional. It runs once all the children exist, so that it can reach them too.
    if (style)
        style(&dialog);
    dialog.exec();
}

// Reports only a failure; a request that succeeds shows nothing.
void ejectCdWithReport(QWidget* parent)
{
    if (!requestCdEject())
        QMessageBox::warning(parent, QStringLiteral("cd"), QStringLiteral("could not eject cd drive"), QMessageBox::Ok);
}

// Copies the fields into `texts` and makes `options` point at those copies. The options own no
// text, so `texts` must outlive them and stay unchanged while they are in use.
void ripOptionsFromDialog(const RipDialogFields& fields, tvn_cd_options* options, RipOptionTexts* texts)
{
    // The two paths are trimmed and put in the encoding of the file system; the other texts go
    // over as UTF-8, just as typed.
    texts->dest = QFile::encodeName(fields.destination->text().trimmed());
    texts->drive = QFile::encodeName(fields.drive->text().trimmed());
    texts->format = fields.format->currentText().toUtf8();
    texts->metadata = fields.metadata->currentText().toUtf8();
    texts->correction = fields.correction->currentText().toUtf8();
    texts->pattern = fields.naming->text().toUtf8();
    texts->album = fields.album->text().toUtf8();
    texts->artist = fields.albumArtist->text().toUtf8();
    texts->genre = fields.genre->text().toUtf8();
    texts->year = fields.year->text().toUtf8();

    // Clears the pointers along with everything else, so it must come before pointRipOptionsAt;
    // the other way round the texts would be lost.
    std::memset(options, 0, sizeof(*options));
    options->backend = TVN_CD_BACKEND_DISCWRIGHT;
    // Only "burst" turns this off; "c2" and "secure" both give 1, and the exact choice travels as
    // text in `correction`.
    options->secure = fields.correction->currentText() == QLatin1String("burst") ? 0 : 1;
    options->custom_command = nullptr;
    options->verify = fields.verify->isChecked() ? 1 : 0;
    options->eject = fields.eject->isChecked() ? 1 : 0;
    pointRipOptionsAt(options, *texts);
}

// Sets just the text pointers and leaves the flags and custom_command alone. A QByteArray that is
// changed may move its bytes, so after any change to `texts` this has to be called again before
// the options are used.
void pointRipOptionsAt(tvn_cd_options* options, const RipOptionTexts& texts)
{
    // constData() of an empty QByteArray is a valid "" as well.
    options->dest = texts.dest.constData();
    options->format = texts.format.constData();
    options->drive = texts.drive.constData();
    options->metadata = texts.metadata.constData();
    options->correction = texts.correction.constData();
    options->pattern = texts.pattern.constData();
    options->album = texts.album.constData();
    options->artist = texts.artist.constData();
    options->genre = texts.genre.constData();
    options->year = texts.year.constData();
}

// Goes through ripOptionsFromDialog, so the preview rests on the same reading of the fields as any
// other caller of it gets. The texts are local, which is enough because the plan is built and
// shown before they go.
void updateRipPlanPreview(const RipDialogFields& fields)
{
    tvn_cd_options options;
    RipOptionTexts texts;
    ripOptionsFromDialog(fields, &options, &texts);
    // The plan is large (some 67 KB); keep it off the stack.
    auto plan = std::make_unique<tvn_cd_rip_plan>();
    std::memset(plan.get(), 0, sizeof(tvn_cd_rip_plan));
    tvn_cd_build_rip_plan(&options, plan.get(), nullptr, 0);
    fields.plan->setPlainText(QString::fromUtf8(cdFieldBytes(plan->description)));
}

// Builds the dialog without showing it and fills `fields` with its widgets. The dialog owns them
// all, so the pointers in `fields` are good only while it lives. The plan box starts empty:
// nothing here fills it until a field changes, so a caller that wants it filled at once calls
// updateRipPlanPreview.
QDialog* buildRipDialog(QWidget* parent, const AppSettings& settings, RipDialogFields* fields)
{
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(QStringLiteral("rip cd"));
    dialog->resize(520, 420);
    dialog->setObjectName(QStringLiteral("ripCdDialog"));
    dialog->setAttribute(Qt::WA_StyledBackground, true);
    dialog->setStyleSheet(skinStyleSheet(loadSkin(settings.skin), isUsableBackgroundImage(settings.backgroundImage)));

    auto* layout = new QVBoxLayout(dialog);
    layout->setSpacing(10);
    auto* scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("ripCdScroll"));
    scroll->setAttribute(Qt::WA_StyledBackground, true);
    // The body follows the width of the view, which is why the dialog can do without a horizontal
    // scroll bar.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // Has no parent yet; the scroll area takes ownership in setWidget below.
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("ripCdBody"));
    body->setAttribute(Qt::WA_StyledBackground, true);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setSpacing(0);

    QFormLayout* basicForm = nullptr;
    QWidget* basic = makeSection(body, &basicForm);
    fields->drive = new QLineEdit(basic);
    fields->drive->setPlaceholderText(QStringLiteral("optional, like d:"));
    basicForm->addRow(QStringLiteral("drive"), fields->drive);
    // A form row takes one field widget, so the edit and its browse button share this one. The
    // stretch of 1 gives the spare width to the edit.
    auto* destinationRow = new QWidget(basic);
    auto* destinationLayout = new QHBoxLayout(destinationRow);
    destinationLayout->setContentsMargins(0, 0, 0, 0);
    destinationLayout->setSpacing(6);
    fields->destination = new QLineEdit(QStandardPaths::writableLocation(QStandardPaths::MusicLocation), destinationRow);
    QPushButton* browse = makeDialogButton(QStringLiteral("browse"), destinationRow);
    destinationLayout->addWidget(fields->destination, 1);
    destinationLayout->addWidget(browse);
    basicForm->addRow(QStringLiteral("destination"), destinationRow);

    QPushButton* showAdvanced = makeDialogButton(QStringLiteral("show advanced"), body);

    QFormLayout* advancedForm = nullptr;
    QWidget* advanced = makeSection(body, &advancedForm);
    // An explicit hide survives the showing of the dialog, so the section stays closed until the
    // button opens it.
    advanced->hide();
    fields->format = makeCombo(advanced, {QStringLiteral("wav"), QStringLiteral("flac"), QStringLiteral("mp3"),
                                          QStringLiteral("ogg"), QStringLiteral("m4a"), QStringLiteral("aac")});
    fields->metadata =
        makeCombo(advanced, {QStringLiteral("cd-text/manual"), QStringLiteral("manual"), QStringLiteral("none")});
    fields->correction = makeCombo(advanced, {QStringLiteral("c2"), QStringLiteral("secure"), QStringLiteral("burst")});
    fields->album = new QLineEdit(advanced);
    fields->albumArtist = new QLineEdit(advanced);
    fields->genre = new QLineEdit(advanced);
    fields->year = new QLineEdit(advanced);
    fields->naming = new QLineEdit(QString::fromUtf8(tvn_cd_default_naming_pattern()), advanced);
    fields->verify = new QCheckBox(QStringLiteral("verify after rip"), advanced);
    fields->verify->setChecked(true);
    fields->eject = new QCheckBox(QStringLiteral("eject after rip"), advanced);
    fields->eject->setChecked(false);
    fields->plan = new QPlainTextEdit(advanced);
    fields->plan->setReadOnly(true);
    fields->plan->setMinimumHeight(84);
    advancedForm->addRow(QStringLiteral("format"), fields->format);
    advancedForm->addRow(QStringLiteral("metadata"), fields->metadata);
    advancedForm->addRow(QStringLiteral("correction"), fields->correction);
    advancedForm->addRow(QStringLiteral("album"), fields->album);
    advancedForm->addRow(QStringLiteral("album artist"), fields->albumArtist);
    advancedForm->addRow(QStringLiteral("genre"), fields->genre);
    advancedForm->addRow(QStringLiteral("year"), fields->year);
    advancedForm->addRow(QStringLiteral("naming"), fields->naming);
    advancedForm->addRow(QStringLiteral("verify"), fields->verify);
    advancedForm->addRow(QStringLiteral("eject"), fields->eject);
    advancedForm->addRow(QStringLiteral("plan"), fields->plan);

    setReadable(fields->plan);
    setReadable(fields->verify);
    setReadable(fields->eject);
    // Both forms are complete by now; a row added after this would go unmarked.
    markFormSignifiers(basicForm);
    markFormSignifiers(advancedForm);

    bodyLayout->addWidget(basic);
    bodyLayout->addWidget(showAdvanced);
    bodyLayout->addWidget(advanced);
    // Keeps the rows at the top; the sections would share out the spare
    // height otherwise and push the button to the bottom.
    bodyLayout->addStretch(1);
    scroll->setWidget(body);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("rip"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("x"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(scroll, 1);
    layout->addWidget(buttons);

    QObject::connect(showAdvanced, &QPushButton::clicked, dialog, [advanced, showAdvanced] {
        // isHidden tells whether the section itself was hidden, whatever its parents are. The
        // first click finds it true and shows the section; the next line then reads the new state,
        // false, and the button says "hide advanced".
        advanced->setVisible(advanced->isHidden());
        showAdvanced->setText(advanced->isHidden() ? QStringLiteral("show advanced") : QStringLiteral("hide advanced"));
    });
    QLineEdit* destination = fields->destination;
    QObject::connect(browse, &QPushButton::clicked, dialog, [dialog, destination] {
        const QString chosen =
            QFileDialog::getExistingDirectory(dialog, QStringLiteral("rip cd to"), destination->text());
        // The chooser returns an empty path when it is cancelled, and the old destination then
        // stays.
        if (!chosen.isEmpty())
            destination->setText(chosen);
    });

    // The handlers keep the widget pointers by value, so the caller's struct may go away before
    // the dialog does.
    const RipDialogFields copy = *fields;
    const auto preview = [copy] { updateRipPlanPreview(copy); };
    // Connected after the defaults are set, so building the dialog triggers no preview. With the
    // dialog as context, the connections end when it is destroyed.
    for (QComboBox* combo : {copy.format, copy.metadata, copy.correction})
        QObject::connect(combo, &QComboBox::currentTextChanged, dialog, preview);
    for (QLineEdit* edit : {copy.destination, copy.drive, copy.naming, copy.album, copy.albumArtist, copy.genre,
                            copy.year})
        QObject::connect(edit, &QLineEdit::textChanged, dialog, preview);
    for (QCheckBox* box : {copy.verify, copy.eject})
        QObject::connect(box, &QCheckBox::toggled, dialog, preview);
    return dialog;
}

// Proposes the title in the file's tag if it has one, else one made from the file name: "01 -
// Song.wav" gives "Song". A name that is only a number, such as "07.wav", gives an empty proposal,
// and saving that leaves the tag as it is.
QString proposedRipTitle(const QString& path)
{
    static const QRegularExpression leadingNumber(QStringLiteral("^\\s*\\d+\\s*[-._ ]*"));
    // Cuts only at the last dot, so "03. Mr. Blue.flac" keeps "03. Mr. Blue", and "Mr. Blue" once
    // the number is gone.
    QString title = QFileInfo(path).completeBaseName();
    title.remove(leadingNumber);
    title = title.simplified();
    const TagLib::FileRef file = openTagged(path);
    if (!file.isNull() && file.tag() && !file.tag()->title().isEmpty())
        title = QString::fromUtf8(file.tag()->title().to8Bit(true).c_str());
    return title;
}

// Builds one row per file and returns the dialog unshown. The table handed back belongs to the
// dialog, so saveRippedTrackEdits must read it before the dialog is deleted. Each file is opened
// for its tag while the rows are made.
QDialog* buildRippedTracksDialog(QWidget* parent, const QStringList& files, QTableWidget** tableOut)
{
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(QStringLiteral("ripped tracks"));
    dialog->setObjectName(QStringLiteral("rippedTracksDialog"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setSpacing(10);

    auto* table = new QTableWidget(int(files.size()), 3, dialog);
    table->setObjectName(QStringLiteral("rippedTracksList"));
    table->setHorizontalHeaderLabels({QStringLiteral("current"), QStringLiteral("title"), QStringLiteral("file name")});
    table->setAlternatingRowColors(false);
    table->setShowGrid(false);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectItems);
    // The cells themselves are never edited; typing happens in the line edits laid over columns 1
    // and 2.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->setStyleSheet(QStringLiteral(
        "QTableWidget#rippedTracksList { outline: 0px; border: 0px; } QTableWidget#rippedTracksList::item { "
        "border: 0px; padding: 4px 6px; } QTableWidget#rippedTracksList::item:selected { background: transparent; "
        "color: palette(text); border: 0px; }"));
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->verticalHeader()->setDefaultSectionSize(38);
    table->setMinimumSize(620, 300);

    for (int row = 0; row < files.size(); ++row) {
        const QString& path = files.at(row);
        const QString fileName = QFileInfo(path).fileName();
        auto* current = new QTableWidgetItem(fileName);
        current->setToolTip(path);
        // saveRippedTrackEdits finds the file by this path, since the cell's text is the bare file
        // name.
        current->setData(Qt::UserRole, path);
        current->setFlags(Qt::ItemIsEnabled);
        table->setItem(row, 0, current);
        QLineEdit* title = makeRowEdit(proposedRipTitle(path), QStringLiteral("rippedTrackTitleEdit"), path);
        QLineEdit* name = makeRowEdit(fileName, QStringLiteral("rippedTrackFileNameEdit"), path);
        table->setCellWidget(row, 1, title);
        table->setCellWidget(row, 2, name);
        // Edits 30 high would need 36 and get the usual 38; edits 40 high get 46.
        table->setRowHeight(row, qMax(qMax(title->minimumHeight(), name->minimumHeight()) + 6, 38));
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("save"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("x"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(table, 1);
    layout->addWidget(buttons);
    if (tableOut)
        *tableOut = table;
    return dialog;
}

// Turns what was typed into a path in the original file's own folder, whatever folders the name
// mentions. A name without a suffix takes the original's: "Song" for a.wav becomes Song.wav. A
// suffix that was typed is kept, though the file's content stays what it was.
QString rippedTrackTarget(const QString& path, const QString& newName)
{
    static const QRegularExpression unsafeInSuffix(QStringLiteral("[/:*?\"<>|]+"));
    const QFileInfo original(path);
    QString name = newName;
    // With backslashes turned into slashes, QFileInfo sees folders in either style and keeps only
    // the last part: "x\Song" becomes "Song".
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (QFileInfo(name).suffix().isEmpty() && !original.suffix().isEmpty())
        name += QLatin1Char('.') + original.suffix();
    const QFileInfo named(name);
    const QString base = safeFileBaseName(named.completeBaseName());
    QString ext = named.suffix().trimmed();
    ext.remove(unsafeInSuffix);
    // Trimmed again because removing a character can bare a space: "flac ?" becomes "flac " and
    // then "flac". If nothing is left, as with "Song.?", the name goes without a dot.
    ext = ext.trimmed();
    return original.dir().filePath(ext.isEmpty() ? base : base + QLatin1Char('.') + ext);
}

// Works through the rows in order, writing the title first and renaming afterwards, because the
// tag is opened by the old path. An empty title or name leaves that part of the file alone.
void saveRippedTrackEdits(const QTableWidget* table)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* current = table->item(row, 0);
        const QString path = current ? current->data(Qt::UserRole).toString() : QString();
        // A row without its item or path names no file and is skipped.
        if (path.isEmpty())
            continue;
        const auto* titleEdit = qobject_cast<const QLineEdit*>(table->cellWidget(row, 1));
        const auto* nameEdit = qobject_cast<const QLineEdit*>(table->cellWidget(row, 2));
        const QString title = titleEdit ? titleEdit->text().trimmed() : QString();
        const QString newName = nameEdit ? nameEdit->text().trimmed() : QString();

        if (!title.isEmpty()) {
            // Lives only in this block, so the file is closed again before the rename; Windows may
            // refuse to rename a file that is still open.
            TagLib::FileRef file = openTagged(path);
            if (!file.isNull() && file.tag()) {
                file.tag()->setTitle(TagLib::String(title.toUtf8().constData(), TagLib::String::UTF8));
                file.save();
            }
        }
        if (!newName.isEmpty()) {
            QString target = rippedTrackTarget(path, newName);
            // An unchanged name must stop here: the file would find itself at the target, count as
            // taken and be given a new name.
            if (QDir::cleanPath(path) != QDir::cleanPath(target)) {
                // Checked on disk row by row, so when two rows ask for the same name, the second
                // finds the first already there and gets another.
                if (QFileInfo::exists(target))
                    target = uniqueFilePath(target);
                QFile::rename(path, target);
            }
        }
    }
}
