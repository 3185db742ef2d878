/*
 * Runs one window under a lock file in the data folder, held until the event loop ends.
 */
#include "AppPaths.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLockFile>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QApplication::setOrganizationName(QStringLiteral("kolvar"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/app.png")));
    setUpSettingsStore();

    QLockFile lock(QDir(dataDir()).filePath(QStringLiteral("instance.lock")));
    // With 0 the lock does not expire by age, however long the player runs.
    lock.setStaleLockTime(0);
    // Does not wait: a second start ends at once, with code 0.
    if (!lock.tryLock(0))
        return 0;

    QWidget window;
    window.setWindowTitle(QStringLiteral("tavrin"));
    window.show();
    const int code = app.exec();
    lock.unlock();
    return code;
}
