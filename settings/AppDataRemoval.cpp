// The app-data removal scripts (PowerShell and sh), starting them, and
// removing a path at once.
#include "AppDataRemoval.h"

#include "AppPaths.h"
#include "Launcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

// Generates a script that outlives the player, saves and launches it, and separately offers
// removal of a path from within the running process. scheduleAppDataRemoval supplies the current
// process and hands over to startAppDataRemovalScript, which picks the platform's builder, commits
// the file and only then launches it. Both builders keep the order wait, remove, restart,
// self-delete, and both quoting helpers include the enclosing apostrophes. A true result from
// scheduling reports the launch, not that the paths are gone.
QString powerShellQuote(QString text)
{
    QString out;
    out.reserve(text.size() + 2);
    out.append(QLatin1Char('\''));
    for (const QChar c : text) {
        out.append(c);
        const char16_t u = c.unicode();
        if (u == 0x0027 || (u >= 0x2018 && u <= 0x201B))
            out.append(c);
    }
    out.append(QLatin1Char('\''));
    return out;
}

QString shellQuote(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QByteArray appDataRemovalPowerShellScript(qint64 pid, const QStringList& paths, const QString& executable)
{
    QStringList lines;
    // Errors are silenced so that a process that has already ended, or a path that does not exist,
    // does not stop the later steps.
    lines << QStringLiteral("$ErrorActionPreference='SilentlyContinue'")
          << QStringLiteral("Wait-Process -Id %1").arg(pid)
          << QStringLiteral("Start-Sleep -Milliseconds 250");
    // -LiteralPath keeps brackets in a folder name from being taken as wildcards.
    for (const QString& path : paths)
        lines << QStringLiteral("Remove-Item -LiteralPath %1 -Recurse -Force")
                     .arg(powerShellQuote(QDir::toNativeSeparators(path)));
    // Comes after the removals, so the new instance does not open folders that are still to be
    // deleted.
    if (!executable.isEmpty())
        lines << QStringLiteral("Start-Process -FilePath %1").arg(powerShellQuote(QDir::toNativeSeparators(executable)));
    lines << QStringLiteral("Remove-Item -LiteralPath $MyInvocation.MyCommand.Path -Force");
    QByteArray bytes("\xEF\xBB\xBF");
    for (const QString& line : lines)
        bytes += line.toUtf8() + "\r\n";
    return bytes;
}

QByteArray appDataRemovalShellScript(qint64 pid, const QStringList& paths, const QString& executable)
{
    QStringList lines;
    lines << QStringLiteral("#!/bin/sh")
          << QStringLiteral("while kill -0 %1 2>/dev/null; do sleep 0.05; done").arg(pid)
          << QStringLiteral("sleep 0.25");
    // The "--" stops a path that begins with a dash from being read as an option.
    for (const QString& path : paths)
        lines << QStringLiteral("rm -rf -- %1").arg(shellQuote(path));
    // The "&" lets the script go on to delete itself while the program runs.
    if (!executable.isEmpty())
        lines << QStringLiteral("%1 </dev/null >/dev/null 2>&1 &").arg(shellQuote(executable));
    lines << QStringLiteral("rm -f -- \"$0\"");
    QByteArray bytes;
    for (const QString& line : lines)
        bytes += line.toUtf8() + '\n';
    return bytes;
}

QString appDataRemovalScriptName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("delete-app-data.ps1");
#else
    return QStringLiteral("delete-app-data.sh");
#endif
}

bool startAppDataRemovalScript(const QString& folder, qint64 pid, const QStringList& paths,
                               const QString& executable)
{
    const QString script = QDir(folder).filePath(appDataRemovalScriptName());
    QSaveFile file(script);
    if (!file.open(QIODevice::WriteOnly))
        return false;
#ifdef Q_OS_WIN
    file.write(appDataRemovalPowerShellScript(pid, paths, executable));
#else
    file.write(appDataRemovalShellScript(pid, paths, executable));
#endif
    // QSaveFile writes to a temporary file and renames it here, so the interpreter finds a
    // complete script. An earlier failed write also makes commit return false, which is why the
    // write results are not tested.
    if (!file.commit())
        return false;
#ifdef Q_OS_WIN
    // -File comes last because PowerShell passes whatever follows the script path to the script as
    // arguments.
    return startDetached(QStringLiteral("powershell.exe"),
                         {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                          QStringLiteral("-WindowStyle"), QStringLiteral("Hidden"), QStringLiteral("-File"), script});
#else
    // Naming the interpreter means the script file needs no execute bit.
    return startDetached(QStringLiteral("/bin/sh"), {script});
#endif
}

bool scheduleAppDataRemoval(const QStringList& paths, bool restart)
{
    // An empty executable is what tells the builders to leave out the restart line.
    return startAppDataRemovalScript(appDirPath(), QCoreApplication::applicationPid(), paths,
                                     restart ? QCoreApplication::applicationFilePath() : QString());
}

bool removePath(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one; the isSymLink test still lets such a
    // link be removed.
    if (!info.exists() && !info.isSymLink())
        return false;
    // A link to a folder skips this branch, so the link itself is removed and the contents of its
    // target stay.
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}
