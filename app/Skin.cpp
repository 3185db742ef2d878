/*
 * Turns a skin name into a palette record and a record into one style sheet for the application.
 * loadSkin starts from builtinSkin and lays over it the first usable JSON object found along
 * skinDirectories, so a skin file may hold just a few keys. Colours are checked when a file is
 * read and again in skinStyleSheet, which also accepts records that did not come through loadSkin.
 * saveSkin writes the same keys that loadSkin reads, so a new field has to be added to both.
 * Folders, files and the template are read afresh on each call; what stays in memory between calls
 * is the compiled patterns.
 */
#include "Skin.h"

#include "SettingsStore.h"

#include "AppPaths.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QSet>

#include <algorithm>

namespace {

// A colour text that is safe to place in a style sheet as it stands: QColor
// accepts it, and it holds nothing that could end a value or a rule.
bool isPlainColorText(const QString& text)
{
    static const QRegularExpression plain(QStringLiteral("^#?[A-Za-z0-9]+$"));
    // Both tests are needed: "#zzz" passes the pattern but is no colour, while text with a
    // semicolon, brace or space stops at the pattern whatever QColor makes of it. "#1a1a1a" and
    // "red" pass both.
    return plain.match(text).hasMatch() && QColor(text).isValid();
}

QString plainColorOr(const QString& text, const QString& fallback)
{
    return isPlainColorText(text) ? text : fallback;
}

// A font family for a quoted style-sheet string. Qt's style-sheet parser does
// not unescape strings, so characters that could close the string or the rule
// are dropped rather than escaped; no real family name contains them.
QString quotableFamily(const QString& family)
{
    QString out;
    for (const QChar c : family) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            continue;
        out.append(c);
    }
    // Trimmed after the loop, so a family made up of dropped characters and spaces comes out
    // empty, which skinStyleSheet takes as "no font rule".
    return out.trimmed();
}

// A skin name that can be looked up as "<name>.json" inside a skin folder
// without naming a file elsewhere.
bool isFileSafeSkinName(const QString& name)
{
    // Without a separator even ".." is harmless here, as it gives the plain file name "...json".
    // Both kinds of slash are refused on every platform.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
#ifdef Q_OS_WIN
    // On Windows a colon can follow a drive letter or introduce a named stream of a file.
    if (name.contains(QLatin1Char(':')))
        return false;
#endif
    // A null character cannot be part of a file name.
    return !name.contains(QChar(0));
}

// Leaves the field as it was when the key is missing, is not a string or is not a plain colour, so
// the caller must have put the default there first.
void readColor(const QJsonObject& object, const char* key, QString& field)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString() && isPlainColorText(value.toString()))
        field = value.toString();
}

// Takes any string, the empty one included. An empty "fontFamily" thus means that the style sheet
// sets no family.
void readText(const QJsonObject& object, const char* key, QString& field)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString())
        field = value.toString();
}

// A missing key or a number written as text leaves the field alone. The cast drops the fraction:
// for "radius" (0 to 64), 7.9 gives 7, -5 gives 0 and 1e300 gives 64.
void readInt(const QJsonObject& object, const char* key, int& field, int low, int high)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return;
    // Clamped as a double first, so huge numbers cannot overflow the int.
    field = static_cast<int>(std::clamp(value.toDouble(), double(low), double(high)));
}

// The template comes from the program's Qt resources. If it cannot be opened the result is empty,
// and skinStyleSheet then returns an empty sheet.
QString styleSheetTemplate()
{
    QFile file(QStringLiteral(":/styles/skin.qss"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace

Skin builtinSkin(const QString& name)
{
    // The member defaults in Skin are already the "classic" palette, so the branches below set
    // just what differs. The name is kept even when it matches no palette, because loadSkin builds
    // the file name from it.
    Skin skin;
    skin.name = name;
    if (name == QLatin1String("light")) {
        skin.base = QStringLiteral("#f5f6f8");
        skin.panel = QStringLiteral("#ffffff");
        skin.panelAlt = QStringLiteral("#ecf0f5");
        skin.text = QStringLiteral("#171a20");
        skin.muted = QStringLiteral("#5f6774");
        skin.accent = QStringLiteral("#2f6fed");
        skin.accentText = QStringLiteral("#ffffff");
        skin.border = QStringLiteral("#d7dce5");
        skin.selection = QStringLiteral("#cfe0ff");
        skin.danger = QStringLiteral("#c73548");
    } else if (name == QLatin1String("dark")) {
        skin.base = QStringLiteral("#101216");
        skin.panel = QStringLiteral("#171a20");
        skin.panelAlt = QStringLiteral("#20242c");
        skin.text = QStringLiteral("#f1f3f6");
        skin.muted = QStringLiteral("#a5adba");
        skin.accent = QStringLiteral("#8fb4ff");
        skin.accentText = QStringLiteral("#0c1018");
        skin.border = QStringLiteral("#2d3340");
        skin.selection = QStringLiteral("#2e4f84");
        skin.danger = QStringLiteral("#ff6b7a");
        skin.radius = 4;
    }
    return skin;
}

QStringList skinDirectories()
{
    const QString app = appDirPath();
    // The order is a priority: loadSkin stops at the first usable file, so a skin beside the
    // executable hides one of the same name in a later folder.
    QStringList dirs { app + QStringLiteral("/skins"), skinsDir(),
                       app + QStringLiteral("/../share/tavrin_audio_player/skins") };
    // Folders are not checked for existence. A missing one yields no file in loadSkin and an empty
    // listing in listSkins.
    const QStringList extra = SettingsStore::instance().value(QStringLiteral("appearance/extraSkinDirs")).toStringList();
    for (const QString& entry : extra) {
        const QString dir = entry.trimmed();
        if (!dir.isEmpty())
            dirs.append(dir);
    }
    return dirs;
}

Skin loadSkin(const QString& name)
{
    // The palette is chosen by the requested name, so a "dark.json" holding just "accent" keeps
    // the other dark colours, while the same file named "mine.json" falls back on the classic
    // ones.
    Skin skin = builtinSkin(name.isEmpty() ? QStringLiteral("classic") : name);
    if (!isFileSafeSkinName(skin.name))
        return skin;

    QJsonObject object;
    bool found = false;
    const QStringList dirs = skinDirectories();
    for (const QString& dir : dirs) {
        QFile file(QDir(dir).filePath(skin.name + QStringLiteral(".json")));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        // A file that is broken or holds a JSON array does not end the search; a later folder may
        // still have a usable one.
        if (!document.isObject())
            continue;
        object = document.object();
        found = true;
        break;
    }
    if (!found)
        return skin;

    // The name inside the file replaces the one that was looked up, so the record can carry
    // another name than the one passed in.
    readText(object, "name", skin.name);
    readColor(object, "base", skin.base);
    readColor(object, "panel", skin.panel);
    readColor(object, "panelAlt", skin.panelAlt);
    readColor(object, "text", skin.text);
    readColor(object, "muted", skin.muted);
    readColor(object, "accent", skin.accent);
    readColor(object, "accentText", skin.accentText);
    readColor(object, "border", skin.border);
    readColor(object, "selection", skin.selection);
    readColor(object, "danger", skin.danger);
    readText(object, "fontFamily", skin.fontFamily);
    readInt(object, "radius", skin.radius, 0, 64);
    readInt(object, "fontSize", skin.fontSize, 6, 32);
    readInt(object, "spacing", skin.spacing, 0, 32);
    readInt(object, "windowOpacity", skin.windowOpacity, 0, 255);
    readInt(object, "panelOpacity", skin.panelOpacity, 0, 255);
    readInt(object, "controlOpacity", skin.controlOpacity, 0, 255);
    readInt(object, "backgroundPanelOpacity", skin.backgroundPanelOpacity, 0, 255);
    readInt(object, "backgroundControlOpacity", skin.backgroundControlOpacity, 0, 255);
    readInt(object, "backgroundBlurRadius", skin.backgroundBlurRadius, 0, 64);
    readInt(object, "albumCoverSize", skin.albumCoverSize, 16, 96);
    return skin;
}

QStringList listSkins()
{
    // The built-in names are listed even when no folder holds a file for them. The set merges a
    // name found in several folders.
    QSet<QString> names { QStringLiteral("classic"), QStringLiteral("dark"), QStringLiteral("light") };
    const QStringList dirs = skinDirectories();
    for (const QString& dir : dirs) {
        const QDir folder(dir);
        const QFileInfoList files = folder.entryInfoList({ QStringLiteral("*.json") }, QDir::Files);
        for (const QFileInfo& file : files) {
            // The name filter ignores case; list only names that loadSkin can
            // open as "<name>.json" on this file system.
            const QString name = file.completeBaseName();
            // On a case-sensitive file system "mine.JSON" passes the filter, but "mine.json" does
            // not exist, so it is left out. The complete base name drops just the last suffix:
            // "a.b.json" is listed as "a.b".
            if (QFileInfo(folder.filePath(name + QStringLiteral(".json"))).isFile())
                names.insert(name);
        }
    }
    QStringList sorted(names.begin(), names.end());
    // The set has no fixed order, so names that differ only in case need a second, exact
    // comparison; without it "Dark" and "dark" could change places from one call to the next.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        const int order = a.compare(b, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    });
    return sorted;
}

QString skinFileName(const QString& name)
{
    static const QRegularExpression others(QStringLiteral("[^a-z0-9_-]+"));
    static const QRegularExpression underscores(QStringLiteral("_+"));
    QString stem = name.trimmed().toLower();
    stem.replace(others, QStringLiteral("_"));
    // Runs after the first replacement, because that can put new underscores beside typed ones: "A
    // _ b" becomes "a___b" and then "a_b". A name of nothing but spaces gives "custom", while
    // "!!!" gives "_".
    stem.replace(underscores, QStringLiteral("_"));
    stem = stem.trimmed();
    return stem.isEmpty() ? QStringLiteral("custom") : stem;
}

bool saveSkin(const Skin& skin)
{
    const QString stem = skinFileName(skin.name);
    QJsonObject object;
    // The stem is stored rather than the given name, so the name in the file agrees with the file
    // name that loadSkin looks for. The caller's record keeps its old name; skinFileName tells the
    // caller the new one.
    object.insert(QStringLiteral("name"), stem);
    object.insert(QStringLiteral("base"), skin.base);
    object.insert(QStringLiteral("panel"), skin.panel);
    object.insert(QStringLiteral("panelAlt"), skin.panelAlt);
    object.insert(QStringLiteral("text"), skin.text);
    object.insert(QStringLiteral("muted"), skin.muted);
    object.insert(QStringLiteral("accent"), skin.accent);
    object.insert(QStringLiteral("accentText"), skin.accentText);
    object.insert(QStringLiteral("border"), skin.border);
    object.insert(QStringLiteral("selection"), skin.selection);
    object.insert(QStringLiteral("danger"), skin.danger);
    object.insert(QStringLiteral("fontFamily"), skin.fontFamily);
    object.insert(QStringLiteral("radius"), skin.radius);
    object.insert(QStringLiteral("fontSize"), skin.fontSize);
    object.insert(QStringLiteral("spacing"), skin.spacing);
    object.insert(QStringLiteral("windowOpacity"), skin.windowOpacity);
    object.insert(QStringLiteral("panelOpacity"), skin.panelOpacity);
    object.insert(QStringLiteral("controlOpacity"), skin.controlOpacity);
    object.insert(QStringLiteral("backgroundPanelOpacity"), skin.backgroundPanelOpacity);
    object.insert(QStringLiteral("backgroundControlOpacity"), skin.backgroundControlOpacity);
    object.insert(QStringLiteral("backgroundBlurRadius"), skin.backgroundBlurRadius);
    object.insert(QStringLiteral("albumCoverSize"), skin.albumCoverSize);

    QSaveFile file(QDir(skinsDir()).filePath(stem + QStringLiteral(".json")));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // A short write counts as a failure too. Cancelling drops the temporary file, so the earlier
    // skin file stays.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    // The new file takes the place of the old one here, and this step can fail as well, so its
    // result is the answer.
    return file.commit();
}

QString rgbaColor(const QString& color, int alpha)
{
    QColor parsed(color);
    if (!parsed.isValid())
        parsed = QColor(0, 0, 0);
    // Replaces any alpha the colour text had itself. "#1a1a1a" with 128 gives "rgba(26, 26, 26,
    // 128)".
    parsed.setAlpha(std::clamp(alpha, 0, 255));
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(parsed.red())
        .arg(parsed.green())
        .arg(parsed.blue())
        .arg(parsed.alpha());
}

QString skinStyleSheet(const Skin& skin, bool backgroundVariant)
{
    const bool on = backgroundVariant;
    // Over a picture the window colour has alpha 0 whatever windowOpacity says.
    const QString window = rgbaColor(skin.base, on ? 0 : skin.windowOpacity);
    const QString panel = rgbaColor(skin.panel, on ? skin.backgroundPanelOpacity : skin.panelOpacity);
    const QString control = rgbaColor(skin.panel, on ? skin.backgroundControlOpacity : skin.controlOpacity);
    // The alternate panel colour follows the control opacity in the plain variant but the panel
    // opacity over a background.
    const QString panelAlt = rgbaColor(skin.panelAlt, on ? skin.backgroundPanelOpacity : skin.controlOpacity);
    const QString selection = rgbaColor(skin.selection, on ? skin.backgroundControlOpacity : 255);
    const QString controlSurface = on ? control : QStringLiteral("transparent");

    const QString family = quotableFamily(skin.fontFamily);
    const QString fontRule = family.isEmpty() ? QString() : QStringLiteral("font-family: \"%1\";").arg(family);

    // Spacings of 0, 1 and 2 all give 2 px; from 3 up the skin's own value is used.
    const int spacing = skin.spacing < 3 ? 2 : skin.spacing;
    // Doubles the skin's own spacing, not the raised one above, and keeps at least 8 px: 3 gives
    // 8, the default 6 gives 12.
    const int wideSpacing = std::max(skin.spacing * 2, 8);
    const QString transparentRule = QStringLiteral("background: transparent; border: 0px; padding: 0px;");
    const QString panelRule = QStringLiteral("background: %1; border: 0px; border-radius: %2px; padding: %3px;")
                                  .arg(panel)
                                  .arg(skin.radius)
                                  .arg(spacing);

    // A default record, so a colour that fails the check is replaced by the classic one even in a
    // skin named "light".
    const Skin fallback;
    // The keys are the names that stand between "@" signs in the template. A new placeholder needs
    // an entry here; accent, accentText and danger have none.
    const QHash<QString, QString> values {
        { QStringLiteral("window"), window },
        { QStringLiteral("panel"), panel },
        { QStringLiteral("control"), control },
        { QStringLiteral("panelAlt"), panelAlt },
        { QStringLiteral("controlSurface"), controlSurface },
        { QStringLiteral("selection"), selection },
        { QStringLiteral("text"), plainColorOr(skin.text, fallback.text) },
        { QStringLiteral("muted"), plainColorOr(skin.muted, fallback.muted) },
        { QStringLiteral("border"), plainColorOr(skin.border, fallback.border) },
        { QStringLiteral("radius"), QString::number(skin.radius) },
        { QStringLiteral("fontSize"), QString::number(skin.fontSize) },
        { QStringLiteral("fontRule"), fontRule },
        { QStringLiteral("spacing"), QString::number(spacing) },
        { QStringLiteral("wideSpacing"), QString::number(wideSpacing) },
        { QStringLiteral("labelRule"), transparentRule },
        { QStringLiteral("readableRule"), on ? panelRule : transparentRule },
        { QStringLiteral("sliderRule"), transparentRule },
        { QStringLiteral("formSignifierRule"), on ? panelRule : transparentRule },
    };

    // One pass over the template: filled values are never scanned again, so a
    // value can never turn into a placeholder itself.
    static const QRegularExpression placeholder(QStringLiteral("@([A-Za-z]+)@"));
    const QString source = styleSheetTemplate();
    QString sheet;
    sheet.reserve(source.size() + 2048);
    // End of the template text already copied. For "a@text@b" the match appends "a" and the colour
    // and sets this to 7; the last append then adds "b".
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = placeholder.globalMatch(source);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const auto found = values.constFind(match.captured(1));
        // An unknown name leaves the mark where it was, so the placeholder is copied unchanged
        // along with the text around it.
        if (found == values.constEnd())
            continue;
        sheet.append(QStringView(source).mid(last, match.capturedStart() - last));
        sheet.append(*found);
        last = match.capturedEnd();
    }
    sheet.append(QStringView(source).mid(last));
    return sheet;
}

void applySkinStyleSheet(const Skin& skin, bool backgroundVariant)
{
    // Replaces the application's whole style sheet, so the QApplication must already exist.
    qApp->setStyleSheet(skinStyleSheet(skin, backgroundVariant));
}
