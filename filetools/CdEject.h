#pragma once

// Ejecting the disc: a small program started detached through the app's
// launcher. Only whether it started is observed; what it then does with the
// drive is not.

#include <QString>
#include <QStringList>

struct CdEjectCommand
{
    QString program;
    QStringList arguments;
};

// The Windows route: PowerShell asks the Windows Media Player object for its
// CD drives and ejects the first one, if any. Available on every platform so
// its text can be checked anywhere.
CdEjectCommand powerShellCdEjectCommand();

// The command of this platform: the one above on Windows, elsewhere the
// system's "eject" program on its default drive.
CdEjectCommand cdEjectCommand();

// Starts this platform's command detached; false when it could not start.
bool requestCdEject();
