#pragma once

#include <QString>
#include <QTemporaryDir>

// A fresh application folder and home folder for one test (or one test
// function). While it lives, config, data and cache sit inside it, HOME and
// XDG_CONFIG_HOME point at a temporary home so the native settings store is
// never the real one, and every default-constructed QSettings is the INI file
// of the temporary config folder. Destruction restores the previous values.
class TestAppDir
{
public:
    TestAppDir();
    ~TestAppDir();
    TestAppDir(const TestAppDir&) = delete;
    TestAppDir& operator=(const TestAppDir&) = delete;

    QString path() const { return m_app.path(); }
    QString homePath() const { return m_home.path(); }
    // A path inside the temporary application folder.
    QString filePath(const QString& name) const { return m_app.filePath(name); }

private:
    QTemporaryDir m_app;
    QTemporaryDir m_home;
    QByteArray m_oldHome;
    QByteArray m_oldXdgConfig;
};
