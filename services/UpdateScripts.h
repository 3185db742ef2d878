#pragma once

// The installation scripts that finish an update after the player has quit:
// wait for the player's process, copy the unpacked package over the
// application folder (skipping ".github" and ".vscode"), start the player
// again. Windows runs "apply-update.ps1" through PowerShell (it unpacks the
// package itself); Linux unpacks in process and runs "apply-update.sh"
// through /bin/sh. Both give up without touching anything when the player's
// process has not ended after `pollLimit` polls of 250 ms.

#include <QByteArray>
#include <QString>

// The default number of 250 ms polls: one minute.
constexpr int updateScriptPollLimit = 240;

// The content of a PowerShell single-quoted literal: every apostrophe and
// every typographic single quote (U+2018 to U+201B, which also end such a
// literal) doubled.
QString powerShellQuoted(QString text);

// The content of a POSIX sh single-quoted literal, quotes included: 'a'\''b'.
QString shellQuoted(const QString& text);

struct UpdateScriptPaths
{
    qint64 pid = 0;      // the process to wait for
    QString package;     // the downloaded zip
    QString target;      // the application folder
    QString executable;  // the program to start afterwards
    QString extract;     // the folder the package is unpacked into
};

// "apply-update.ps1": UTF-8 with a byte-order mark (so Windows PowerShell
// reads non-ASCII paths correctly), one line per step, each ending in "\n";
// paths with native separators.
QByteArray applyUpdatePs1(const UpdateScriptPaths& paths, int pollLimit = updateScriptPollLimit);

// "apply-update.sh": UTF-8, "\n" line ends; it expects the package already
// unpacked into `extract`.
QByteArray applyUpdateSh(const UpdateScriptPaths& paths, int pollLimit = updateScriptPollLimit);
