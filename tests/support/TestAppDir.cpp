/*
 * Points the process-wide environment and application folder at two temporary folders, one as home
 * and one for the application, while the object lives.
 */
#include "TestAppDir.h"

#include "AppPaths.h"
#include "SettingsStore.h"

#include <QCoreApplication>
#include <QSettings>

TestAppDir::TestAppDir()
{
    m_oldHome = qgetenv("HOME");
    m_oldXdgConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/.config")).toUtf8());
    // Qt reports the executable's file name when no name was set, so that counts as unset too; a
    // name the test chose is kept.
    if (QCoreApplication::applicationName().isEmpty()
        || QCoreApplication::applicationName() == QCoreApplication::applicationFilePath().section(QLatin1Char('/'), -1)) {
        QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
        QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    }
    setAppDirPathOverride(m_app.path());
    useIniSettingsInConfigDir();
}

TestAppDir::~TestAppDir()
{
    // Writes still waiting go to this folder before it is removed.
    flushSettingsStore();
    setAppDirPathOverride(QString());
    qputenv("HOME", m_oldHome);
    qputenv("XDG_CONFIG_HOME", m_oldXdgConfig);
}
