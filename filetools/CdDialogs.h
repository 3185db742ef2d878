#pragma once

// The CD dialogs of the window: the disc lookup, the eject report, the "rip
// cd" dialog with its live plan preview, and the ripped-tracks table that
// retitles and renames what a rip wrote. Each is given its parent and the
// window's dialog styling as a function, so this folder never reaches into
// the window itself.

#include "AppSettings.h"

#include <discwright.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QWidget;

// Styles a dialog before it runs (the window's skin, background, labels).
using DialogStyler = std::function<void(QWidget*)>;

// A push button with that text and parent, an arrow cursor and a minimum
// height of 30.
QPushButton* makeDialogButton(const QString& text, QWidget* parent);

// ---- Lookup and eject ------------------------------------------------------

// "drive: ", "disc id: ", "tracks: ", an empty line, then one lookup line per
// track. Album and artist are not shown.
QStringList cdLookupLines(const tvn_cd_disc_info& disc);

// Probes the first drive on the calling (GUI) thread and shows the lookup
// dialog ("lookupCdDialog"), or "no readable cd was found" in a box.
void showCdLookup(QWidget* parent, const DialogStyler& style);

// Starts the eject command; only a failure to start it is reported, in a
// warning box "could not eject cd drive".
void ejectCdWithReport(QWidget* parent);

// ---- The rip dialog --------------------------------------------------------

// The rip dialog's field widgets, plus the plan preview they drive.
struct RipDialogFields
{
    QLineEdit* destination = nullptr;
    QLineEdit* drive = nullptr;
    QComboBox* format = nullptr;
    QComboBox* metadata = nullptr;
    QComboBox* correction = nullptr;
    QLineEdit* naming = nullptr;
    QLineEdit* album = nullptr;
    QLineEdit* albumArtist = nullptr;
    QLineEdit* genre = nullptr;
    QLineEdit* year = nullptr;
    QCheckBox* verify = nullptr;
    QCheckBox* eject = nullptr;
    QPlainTextEdit* plan = nullptr;
};

// The ten texts a rip request points into. They must outlive every use of
// the request; a request copied to another thread is pointed at a copy of
// these with pointRipOptionsAt.
struct RipOptionTexts
{
    QByteArray dest;
    QByteArray drive;
    QByteArray format;
    QByteArray metadata;
    QByteArray correction;
    QByteArray pattern;
    QByteArray album;
    QByteArray artist;
    QByteArray genre;
    QByteArray year;
};

// Fills the texts from the fields (destination and drive trimmed and in the
// file-name encoding, the others UTF-8 as typed) and the request from them:
// in-house backend, non-burst flag unless the correction reads exactly
// "burst", verify and eject from the boxes, no custom command. An empty text
// gives an empty string, never a null pointer.
void ripOptionsFromDialog(const RipDialogFields& fields, tvn_cd_options* options, RipOptionTexts* texts);

// Points the request's ten strings at the texts (never null).
void pointRipOptionsAt(tvn_cd_options* options, const RipOptionTexts& texts);

// Recomputes the plan preview from the fields: the library's plan summary,
// or its refusal ("destination is empty").
void updateRipPlanPreview(const RipDialogFields& fields);

// Builds the "rip cd" dialog ("ripCdDialog", styled from the settings' skin)
// with its fields, the "show advanced" section and the live preview, and
// fills `fields`. The caller styles it, runs the preview once and runs it.
QDialog* buildRipDialog(QWidget* parent, const AppSettings& settings, RipDialogFields* fields);

// ---- The ripped-tracks table -----------------------------------------------

// The title offered for a ripped file: its tag title when it has one, else
// its base name without a leading track number ("03 - song" gives "song").
QString proposedRipTitle(const QString& path);

// Builds the "ripped tracks" dialog with one row per file (current name,
// title edit, file name edit); `table` receives its table.
QDialog* buildRippedTracksDialog(QWidget* parent, const QStringList& files, QTableWidget** table);

// Where a file named anew would go: the new name's last component made safe,
// keeping the file's own suffix when the new name has none, in the file's
// own folder.
QString rippedTrackTarget(const QString& path, const QString& newName);

// The save step of the table: each row's non-empty title is written to the
// file's tag, then a non-empty new name renames the file (a taken name gets
// " (2)" and so on; the file's own name does nothing). Failures are silent.
void saveRippedTrackEdits(const QTableWidget* table);
