#pragma once

#include <QString>
#include <QStringList>

// A skin: a small palette with a few sizes and opacities. Colours are colour
// texts as QColor parses them ("#1a1a1a", "red"); the default record is the
// built-in "classic" palette.
struct Skin
{
    QString name = QStringLiteral("classic");
    QString base = QStringLiteral("#1a1a1a");
    QString panel = QStringLiteral("#1a1a1a");
    QString panelAlt = QStringLiteral("#333333");
    QString text = QStringLiteral("#e6e6e6");
    QString muted = QStringLiteral("#b4b4b4");
    QString accent = QStringLiteral("#333333");
    QString accentText = QStringLiteral("#e6e6e6");
    QString border = QStringLiteral("#333333");
    QString selection = QStringLiteral("#333333");
    QString danger = QStringLiteral("#e06666");
    QString fontFamily;
    int radius = 0;                     // px, 0 .. 64
    int fontSize = 10;                  // pt, 6 .. 32
    int spacing = 6;                    // px, 0 .. 32
    int windowOpacity = 255;            // 0 .. 255, as are the other opacities
    int panelOpacity = 255;
    int controlOpacity = 255;
    int backgroundPanelOpacity = 128;
    int backgroundControlOpacity = 128;
    int backgroundBlurRadius = 0;       // px, 0 .. 64
    int albumCoverSize = 30;            // px, 16 .. 96
};

// The defaults with the given name; "light" and "dark" (exactly) have their
// own palettes, every other name keeps the "classic" colours.
Skin builtinSkin(const QString& name);

// The skin for a name: the first skin folder holding "<name>.json" with a JSON
// object wins, read over the built-in palette of that name; otherwise the
// built-in palette. An empty name means "classic". A name holding a path
// separator never reads a file, so a name cannot reach outside the skin
// folders. A colour that QColor cannot parse (or that holds anything beside
// letters, digits and "#") keeps the built-in value; numbers are clamped.
Skin loadSkin(const QString& name);

// "classic", "dark", "light" and the base names of the "*.json" files in the
// skin folders, each once, sorted without regard to case.
QStringList listSkins();

// The file name stem for a skin name: lower case, runs of other characters
// than a-z, 0-9, "_" and "-" become one "_"; "custom" when nothing is left.
QString skinFileName(const QString& name);

// Writes the skin as indented JSON to "<skinFileName(name)>.json" in
// skinsDir(), with that stem as its "name". Written through a temporary file,
// so a failed write leaves any earlier file intact; false when the file could
// not be written.
bool saveSkin(const Skin& skin);

// The skin folders in search order: "skins" beside the executable,
// skinsDir(), "../share/tavrin_audio_player/skins" beside the executable, and
// the entries of "appearance/extraSkinDirs" as the store holds them now.
QStringList skinDirectories();

// "rgba(r, g, b, a)" for a colour text and an alpha clamped to 0 .. 255; a
// text that is not a colour gives black.
QString rgbaColor(const QString& color, int alpha);

// The application style sheet for a skin. The background variant is for
// widgets standing over a background picture: the window colour becomes fully
// transparent and panels use the background opacities. Colours that are not
// plain colour texts are replaced by the built-in ones and the font family is
// stripped of quotes and backslashes, so no skin can break out of a rule.
QString skinStyleSheet(const Skin& skin, bool backgroundVariant);

// Sets skinStyleSheet() as the application's style sheet.
void applySkinStyleSheet(const Skin& skin, bool backgroundVariant);
