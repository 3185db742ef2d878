#pragma once

// The release check shared by the window and the console: which release
// counts as newer, and which assets of a release object are the packages
// this build can install.

#include <QJsonArray>
#include <QString>

// The version this build reports when nothing else says otherwise.
extern const char* const builtInVersion; // "2.3.0"

// The window's comparison: one leading "v"/"V" stripped after trimming, the
// numeric prefixes compared as versions when both have one (so a "-beta"
// suffix is ignored); otherwise a non-empty remote tag is newer exactly when
// its text differs.
bool isNewerRelease(const QString& remoteTag, const QString& localVersion);

// The console's stricter normalisation: trimmed, lower-cased, every leading
// "v" removed.
QString normalizeVersionTag(const QString& tag);
// As isNewerRelease, but with normalizeVersionTag on both sides.
bool isNewerVersion(const QString& remoteTag, const QString& localVersion);

// The package names this platform installs: the base package, or the one
// that also carries the machine-learning tools. Linux never offers the
// Windows packages (they would put a Windows program over this one).
QString updateAssetName(bool withMl);

struct UpdateAssets
{
    QString baseName;
    QString baseUrl;
    QString mlName;
    QString mlUrl;
};

// Walks a release's "assets" in order. An asset counts only with an http(s)
// download address; its "name" is compared with the two package names
// case-insensitively; a later match replaces an earlier one.
UpdateAssets scanUpdateAssets(const QJsonArray& assets);

// The package file name in the update folder: the file-name part of the
// asset name, or "tavrin_audio_player_update.zip" when there is none.
QString updatePackageFileName(const QString& assetName);
