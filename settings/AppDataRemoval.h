#pragma once

// Removing the player's own folders, now or after the player has ended.
// A folder the running player holds open cannot be removed on Windows, so
// the removal is handed to a small detached script that waits for the
// player's process to end, removes the paths, optionally starts the player
// again and deletes itself. Windows runs "delete-app-data.ps1" under
// PowerShell; other systems run "delete-app-data.sh" with the same steps
// under /bin/sh. Both texts are generated on every system, so both can be
// checked as text.

#include <QByteArray>
#include <QString>
#include <QStringList>

// A PowerShell single-quoted literal. PowerShell ends such a literal at any
// of U+0027 and U+2018 to U+201B, so each of them is doubled, then the whole
// is enclosed in apostrophes.
QString powerShellQuote(QString text);

// A POSIX sh single-quoted word: every apostrophe becomes '\'' so any text,
// newlines and "$" included, passes literally.
QString shellQuote(const QString& text);

// The PowerShell script as bytes: UTF-8 with a byte-order mark (without one
// Windows PowerShell 5.1 reads a non-ASCII path in the ANSI code page), CR LF
// line ends. It waits for process `pid`, 250 ms more, removes each path
// (native separators) recursively, starts `executable` when it is not
// empty, and removes itself.
QByteArray appDataRemovalPowerShellScript(qint64 pid, const QStringList& paths, const QString& executable);

// The sh script with the same steps, LF line ends: waits while "kill -0"
// finds the pid, sleeps 250 ms, "rm -rf --" each path, starts the executable
// in the background when it is not empty, and removes itself.
QByteArray appDataRemovalShellScript(qint64 pid, const QStringList& paths, const QString& executable);

// The script's file name in the application folder for this system.
QString appDataRemovalScriptName();

// Writes this system's script into `folder` and starts it detached through
// the launcher. False when the script cannot be written or started.
bool startAppDataRemovalScript(const QString& folder, qint64 pid, const QStringList& paths,
                               const QString& executable);

// The script for this player's process, in the application folder, with the
// player's executable when `restart`. True when the process was started.
bool scheduleAppDataRemoval(const QStringList& paths, bool restart);

// Removes now: a directory with everything below it, anything else as a
// file. False when nothing exists at the path or the removal fails.
bool removePath(const QString& path);
