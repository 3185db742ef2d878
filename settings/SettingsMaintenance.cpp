// The maintenance actions of the advanced page: delete the cache, the lyric
// cache, reset the settings, or delete every folder of the player's own.
#include "SettingsDialog.h"

#include "AppDataRemoval.h"
#include "AppPaths.h"
#include "SettingsStore.h"
#include "LyricSync.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

namespace {

// Carries out the destructive actions of the settings dialog, each behind a yes/no question whose
// refusal changes nothing. Folders are removed at once where possible, and otherwise handed to
// scheduleAppDataRemoval for the time after exit. The two resets also leave flags as properties on
// the application object and then quit, so the flags must be set before the quit.
bool askYes(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(static_cast<QPushButton*>(nullptr));
    return box.exec() == QMessageBox::Yes;
}

// Blocks until the user closes the box, so a quit placed after it waits for the message to be
// read.
void inform(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::information(parent, title, text, QMessageBox::Ok);
}

QString appFolder(const QString& name)
{
    return QDir(appDirPath()).filePath(name);
}

// QFileInfo::exists follows links and reports false for one whose target is gone; the second test
// still finds that link, so it counts as something to remove.
bool pathExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The flush has to come first: run after the clear, it could write old values back into the
// emptied store.
void clearSettingsStore()
{
    flushSettingsStore();
    QSettings store;
    store.clear();
    store.sync();
}

} // namespace

void SettingsDialog::deleteGeneratedData()
{
    if (!askYes(this, QStringLiteral("app data"), QStringLiteral("delete safe generated app data from the executable folder")))
        return;
    const QString cache = appFolder(QStringLiteral("cache"));
    // Taken before the removal, because afterwards a deleted folder and one that was never there
    // look the same.
    const bool existed = pathExists(cache);
    if (existed && removePath(cache)) {
        inform(this, QStringLiteral("app data"), QStringLiteral("deleted: %1").arg(QStringLiteral("cache")));
        return;
    }
    if (!existed) {
        inform(this, QStringLiteral("app data"), QStringLiteral("nothing safe to delete was found"));
        return;
    }
    // Reached only when the cache exists but removePath failed, for example because a file in it
    // is open.
    if (scheduleAppDataRemoval({cache}, false))
        inform(this, QStringLiteral("app data"), QStringLiteral("cache is in use and will be deleted after the app closes"));
    else
        inform(this, QStringLiteral("app data"), QStringLiteral("could not delete safe app data"));
}

void SettingsDialog::deleteCachedLyrics()
{
    if (!askYes(this, QStringLiteral("lyric cache"), QStringLiteral("delete all cached lyrics")))
        return;
    const int n = clearLyricCache();
    // The singular has its own text; a count of 0 takes the plural form.
    inform(this, QStringLiteral("lyric cache"),
           n == 1 ? QStringLiteral("deleted 1 cached lyric file") : QStringLiteral("deleted %1 cached lyric files").arg(n));
}

void SettingsDialog::resetSettings()
{
    if (!askYes(this, QStringLiteral("settings"), QStringLiteral("reset all settings and restart the app")))
        return;
    clearSettingsStore();
    // Writes a default-constructed AppSettings into the emptied store, so the defaults are stored
    // there explicitly.
    AppSettings().save();
    qApp->setProperty("settingsResetRequested", true);
    qApp->setProperty("restartAppRequested", true);
    inform(this, QStringLiteral("settings"), QStringLiteral("settings were reset, restarting now"));
    QCoreApplication::quit();
}

// Tries the scheduled removal of all three folders first and deletes directly only if that cannot
// be arranged. Both ways end in a quit.
void SettingsDialog::deleteAllAppData()
{
    if (!askYes(this, QStringLiteral("app data"),
                QStringLiteral("delete all app data in the executable folder, reset settings, and restart the app")))
        return;
    clearSettingsStore();
    qApp->setProperty("settingsResetRequested", true);
    const QStringList names = {QStringLiteral("cache"), QStringLiteral("data"), QStringLiteral("config")};
    QStringList paths;
    // paths and names run in parallel, so names[i] can stand for paths[i] in the message below.
    for (const QString& name : names)
        paths << appFolder(name);
    // The true passed here goes with the promised restart; the restartAppRequested property is set
    // only in the fallback branch.
    if (scheduleAppDataRemoval(paths, true)) {
        inform(this, QStringLiteral("app data"),
               QStringLiteral("app data will be deleted as the app closes, then the app will restart"));
    } else {
        // No script to finish the job after exit: remove what can go now and
        // say plainly what stayed, rather than promising a later removal.
        QStringList stayed;
        for (int i = 0; i < paths.size(); ++i) {
            // A folder that does not exist is not a failure. If only "data" resists, the warning
            // reads "could not delete: data".
            if (pathExists(paths[i]) && !removePath(paths[i]))
                stayed << names[i];
        }
        qApp->setProperty("restartAppRequested", true);
        if (stayed.isEmpty())
            inform(this, QStringLiteral("app data"), QStringLiteral("app data was deleted, the app will restart"));
        else
            QMessageBox::warning(this, QStringLiteral("app data"),
                                 QStringLiteral("could not delete: %1").arg(stayed.join(QStringLiteral(", "))),
                                 QMessageBox::Ok);
    }
    QCoreApplication::quit();
}
