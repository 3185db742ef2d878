#include "Launcher.h"

#include "SettingsStore.h"

#include <QCoreApplication>
#include <QMutex>
#include <QProcess>

namespace {

QMutex starterMutex;
DetachedStarter replacedStarter;

} // namespace

bool startDetached(const QString& program, const QStringList& arguments, const QString& workingDirectory)
{
    // What is started (a restarted program, the update or removal script)
    // reads or replaces the settings file: every pending write goes first.
    flushSettingsStore();
    DetachedStarter starter;
    {
        QMutexLocker lock(&starterMutex);
        starter = replacedStarter;
    }
    if (starter)
        return starter(program, arguments, workingDirectory);
    return QProcess::startDetached(program, arguments, workingDirectory);
}

bool restartApplication(const QStringList& arguments)
{
    return startDetached(QCoreApplication::applicationFilePath(), arguments, QString());
}

void setDetachedStarter(DetachedStarter starter)
{
    QMutexLocker lock(&starterMutex);
    replacedStarter = std::move(starter);
}
