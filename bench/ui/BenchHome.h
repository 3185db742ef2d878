// A throwaway home and application folder for a window benchmark, so a run
// never reads or writes the user's own settings.
#pragma once

#include "AppPaths.h"

#include <QString>
#include <QTemporaryDir>

class BenchHome
{
public:
    BenchHome()
    {
        qputenv("HOME", m_dir.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (m_dir.path() + QStringLiteral("/.config")).toUtf8());
        setAppDirPathOverride(m_dir.path());
        useIniSettingsInConfigDir();
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};
