// The skin creator dialog and the release-notes page.
#include "SettingsDialog.h"

#include "BoundedReply.h"
#include "ReleaseHost.h"
#include "ReleaseNotes.h"
#include "SettingsStyling.h"
#include "Skin.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

// The skin's fields by their JSON key, so the creator's rows, the refill and
// the save share one table.
struct TextField
{
    // Serves both as the row label and as the key under which the creator's edit field is stored.
    const char* key;
    // A pointer to a member names the field without tying it to one Skin; skin.*f.field then reads
    // or writes it in whichever object is at hand.
    QString Skin::*field;
};
// The counterpart for whole-number fields, kept apart because a member pointer is bound to the
// type of its field.
struct NumberField
{
    const char* key;
    int Skin::*field;
};

// The order here is the order of the rows in the form. A field added to the table is shown,
// refilled and saved without further code.
const TextField textFields[] = {
    {"name", &Skin::name},         {"base", &Skin::base},           {"panel", &Skin::panel},
    {"panelAlt", &Skin::panelAlt}, {"text", &Skin::text},           {"muted", &Skin::muted},
    {"accent", &Skin::accent},     {"accentText", &Skin::accentText}, {"border", &Skin::border},
    {"selection", &Skin::selection}, {"danger", &Skin::danger},     {"fontFamily", &Skin::fontFamily},
};
// A new entry gets the range 0 to 32 unless numberRange knows its key.
const NumberField numberFields[] = {
    {"radius", &Skin::radius},
    {"fontSize", &Skin::fontSize},
    {"spacing", &Skin::spacing},
    {"windowOpacity", &Skin::windowOpacity},
    {"panelOpacity", &Skin::panelOpacity},
    {"controlOpacity", &Skin::controlOpacity},
    {"backgroundPanelOpacity", &Skin::backgroundPanelOpacity},
    {"backgroundControlOpacity", &Skin::backgroundControlOpacity},
    {"backgroundBlurRadius", &Skin::backgroundBlurRadius},
    {"albumCoverSize", &Skin::albumCoverSize},
};

// Later rules override earlier ones: "fontSize" keeps 0 to 32, "backgroundBlurRadius" gets 0 to
// 64, "panelOpacity" 0 to 255 and "albumCoverSize" 16 to 96, the same range as on the appearance
// page. The search for "Opacity" minds case, so a new key must spell it with a capital to get the
// wide range.
void numberRange(const QString& key, int* min, int* max)
{
    *min = 0;
    *max = key == QLatin1String("backgroundBlurRadius") ? 64 : 32;
    if (key.contains(QLatin1String("Opacity")))
        *max = 255;
    if (key == QLatin1String("albumCoverSize")) {
        *min = 16;
        *max = 96;
    }
}

} // namespace

// Runs the creator as a modal dialog on the stack. Its fields are reachable through the two maps
// only while it is open.
void SettingsDialog::openSkinCreator()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("skin creator"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* scroll = new QScrollArea(&dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(buildSkinCreatorPage());
    layout->addWidget(scroll, 1);
    auto* close = new QPushButton(QStringLiteral("close"), &dialog);
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);
    // Leaves 56 pixels free on each side: a free area of 1920 by 1080 at the origin gives a dialog
    // of 1808 by 968 at 56, 56. If the settings window's centre lies on no screen, Qt's own size
    // and position stay.
    if (QScreen* screen = QGuiApplication::screenAt(frameGeometry().center())) {
        const QRect area = screen->availableGeometry().adjusted(56, 56, -56, -56);
        dialog.resize(area.size());
        QRect frame = dialog.rect();
        frame.moveCenter(area.center());
        dialog.move(frame.topLeft());
    }
    styleSecondaryDialog(&dialog, settings());
    dialog.exec();
    // The maps hold bare pointers to widgets that die with the dialog at the end of this function.
    // Emptying them also tells loadSkinIntoCreator that no creator is open.
    skinCreatorTextFields.clear();
    skinCreatorNumberFields.clear();
}

// Makes one row per table entry, filled from the skin in copy, and registers each field in the
// maps that loading and saving go through.
QWidget* SettingsDialog::buildSkinCreatorPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* form = new QFormLayout(page);
    const Skin skin = loadSkin(copy.skin);
    for (const TextField& f : textFields) {
        const QString key = QString::fromLatin1(f.key);
        auto* edit = new QLineEdit(page);
        // Limits every text but the font family to 16 characters. It is set before the text, so a
        // longer stored value is cut when shown.
        if (key != QLatin1String("fontFamily"))
            edit->setMaxLength(16);
        edit->setText(skin.*f.field);
        form->addRow(key, edit);
        skinCreatorTextFields.insert(key, edit);
    }
    for (const NumberField& f : numberFields) {
        const QString key = QString::fromLatin1(f.key);
        int min = 0;
        int max = 0;
        numberRange(key, &min, &max);
        auto* spin = new QSpinBox(page);
        spin->setRange(min, max);
        spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
        spin->setValue(skin.*f.field);
        form->addRow(key, spin);
        skinCreatorNumberFields.insert(key, spin);
    }
    auto* save = new QPushButton(QStringLiteral("save skin"), page);
    form->addRow(QString(), save);
    markFormLabels(form);
    connect(save, &QPushButton::clicked, this, &SettingsDialog::saveSkinFromCreator);
    return page;
}

// Refills the open creator from a stored skin and does nothing when the creator is closed, which
// it recognizes by the empty map.
void SettingsDialog::loadSkinIntoCreator(const QString& skinName)
{
    if (skinCreatorTextFields.isEmpty())
        return;
    const Skin skin = loadSkin(skinName);
    for (const TextField& f : textFields) {
        if (QLineEdit* edit = skinCreatorTextFields.value(QString::fromLatin1(f.key)))
            edit->setText(skin.*f.field);
    }
    for (const NumberField& f : numberFields) {
        if (QSpinBox* spin = skinCreatorNumberFields.value(QString::fromLatin1(f.key)))
            spin->setValue(skin.*f.field);
    }
}

// Collects the fields into a new Skin, stores it and, if that worked, selects it on the appearance
// page and has it previewed.
void SettingsDialog::saveSkinFromCreator()
{
    // Starts from a default Skin, not the loaded one, so anything the two tables do not cover goes
    // out with its default.
    Skin skin;
    for (const TextField& f : textFields) {
        if (QLineEdit* edit = skinCreatorTextFields.value(QString::fromLatin1(f.key)))
            skin.*f.field = edit->text().trimmed();
    }
    for (const NumberField& f : numberFields) {
        if (QSpinBox* spin = skinCreatorNumberFields.value(QString::fromLatin1(f.key)))
            skin.*f.field = spin->value();
    }
    // On failure the creator keeps its entries and the skin list stays as it was.
    if (!saveSkin(skin)) {
        QMessageBox::warning(this, QStringLiteral("skin creator"), QStringLiteral("could not save skin"),
                             QMessageBox::Ok);
        return;
    }
    // The refill passes through an empty combo and its first item; only the
    // skin finally chosen is previewed, once, and reloaded into the creator
    // as stored.
    {
        const QSignalBlocker blocker(skinCombo);
        // Ignores case, unlike the first fill of the combo, so the new skin is found even if it is
        // listed in another case than typed.
        fillSkinCombo(skin.name, Qt::MatchFixedString);
    }
    // Read back from the combo because the listed name is the one that counts: its case may differ
    // from the typed name, and it is the first entry if the name was not found.
    const QString chosen = skinCombo->currentText();
    loadSkinIntoCreator(chosen);
    refitListsOnSkinChange();
    emit skinPreviewRequested(chosen);
}

// Starts the request while building, so the page appears at once with a waiting text that
// showReleaseNotes later replaces.
QWidget* SettingsDialog::buildReleaseNotesPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("release notes"), page);
    title->setProperty("formSignifier", true);
    layout->addWidget(title, 0);
    auto* view = new QTextBrowser(page);
    view->setObjectName(QStringLiteral("releaseNotesList"));
    view->viewport()->setObjectName(QStringLiteral("releaseNotesViewport"));
    view->setOpenExternalLinks(true);
    view->setReadOnly(true);
    view->setLineWrapMode(QTextEdit::WidgetWidth);
    view->setPlainText(QStringLiteral("fetching release notes ..."));
    layout->addWidget(view, 1);

    QNetworkReply* reply = requestReleaseList(network, "tavrin-audio-player-settings");
    connect(reply, &QNetworkReply::finished, this, [this, reply, view] { showReleaseNotes(reply, view); });
    return page;
}

// Ends in one of three texts: the failure, the formatted notes, or a line saying there are none.
void SettingsDialog::showReleaseNotes(QNetworkReply* reply, QTextBrowser* view)
{
    reply->deleteLater();
    // Checked before parsing, so a failed request is reported as such and not as an empty list.
    const QString failure = boundedReplyError(reply);
    if (!failure.isEmpty()) {
        view->setPlainText(QStringLiteral("could not fetch release notes: %1").arg(failure));
        return;
    }
    // A body that is not a JSON array gives an empty array here instead of an error.
    const QJsonArray releases = QJsonDocument::fromJson(boundedReplyBody(reply)).array();
    const QString text = formatReleaseNotes(parseReleases(releases));
    view->setPlainText(text.isEmpty() ? QStringLiteral("no release notes found") : text);
}
