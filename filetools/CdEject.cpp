// The eject command of each platform, started through the app's launcher.
#include "CdEject.h"

#include "Launcher.h"

CdEjectCommand powerShellCdEjectCommand()
{
    // Item(0) is reached only when Count is above 0, so a machine without a CD drive runs the
    // script and ejects nothing.
    return {QStringLiteral("powershell.exe"),
            {QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
             QStringLiteral("$d=(New-Object -ComObject WMPlayer.OCX.7).cdromCollection;"
                            "if($d.Count -gt 0){$d.Item(0).Eject()}")}};
}

CdEjectCommand cdEjectCommand()
{
#ifdef Q_OS_WIN
    return powerShellCdEjectCommand();
#else
    return {QStringLiteral("eject"), {}};
#endif
}

bool requestCdEject()
{
    const CdEjectCommand command = cdEjectCommand();
    // The answer is the launcher's, so a script or program that starts and then fails still counts
    // as true.
    return startDetached(command.program, command.arguments, QString());
}
