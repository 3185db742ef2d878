#include "AppPaths.h"

#include "SettingsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>
#include <QStringList>

#include <memory>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

QMutex overrideMutex;
QString overridePath;

QString childDir(const QString& parent, const QString& name)
{
    const QString path = QDir(parent).filePath(name);
    QDir().mkpath(path);
    return QDir::cleanPath(path);
}

// Keeps a relative name inside its folder whatever it contains.
QString containedRelativeName(const QString& relativeName)
{
    QString name = relativeName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList kept;
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(part);
    }
    return kept.join(QLatin1Char('/'));
}

QString joinInside(const QString& folder, const QString& relativeName)
{
    const QString name = containedRelativeName(relativeName);
    // Joined as text: QDir::filePath would hand back a name that looks
    // absolute on its own (a drive letter such as "C:/x" on Windows) in place
    // of the folder.
    return name.isEmpty() ? folder : folder + QLatin1Char('/') + name;
}

} // namespace

void setAppDirPathOverride(const QString& path)
{
    QMutexLocker lock(&overrideMutex);
    overridePath = path;
}

QString appDirPath()
{
    {
        QMutexLocker lock(&overrideMutex);
        if (!overridePath.isEmpty())
            return QDir::cleanPath(overridePath);
    }
    return QDir::cleanPath(QCoreApplication::applicationDirPath());
}

QString configDir() { return childDir(appDirPath(), QStringLiteral("config")); }
QString dataDir() { return childDir(appDirPath(), QStringLiteral("data")); }
QString cacheDir() { return childDir(appDirPath(), QStringLiteral("cache")); }
QString skinsDir() { return childDir(dataDir(), QStringLiteral("skins")); }
QString playlistsDir() { return childDir(dataDir(), QStringLiteral("playlists")); }
QString updatesDir() { return childDir(cacheDir(), QStringLiteral("updates")); }

QString cachePath(const QString& relativeName) { return joinInside(cacheDir(), relativeName); }
QString dataPath(const QString& relativeName) { return joinInside(dataDir(), relativeName); }

namespace {

QMutex iniDirMutex;
QString iniDir;

} // namespace

QString iniSettingsDir()
{
    {
        QMutexLocker lock(&iniDirMutex);
        if (!iniDir.isEmpty())
            return iniDir;
    }
    return configDir();
}

void useIniSettingsInConfigDir()
{
    const QString dir = configDir();
    {
        QMutexLocker lock(&iniDirMutex);
        iniDir = dir;
    }
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, dir);
}

namespace {

#if !defined(Q_OS_WIN) && !defined(Q_OS_DARWIN)
// Where Qt keeps files of the native format for a scope before the program
// moves them: read once, from a handle's file name, since Qt has no getter.
QString qtNativeSettingsDir(QSettings::Scope scope)
{
    static const QString dirs[2] = {
        [] {
            QSettings probe(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("o"), QStringLiteral("a"));
            return QFileInfo(probe.fileName()).absoluteDir().absolutePath().section(QLatin1Char('/'), 0, -2);
        }(),
        [] {
            QSettings probe(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("o"), QStringLiteral("a"));
            return QFileInfo(probe.fileName()).absoluteDir().absolutePath().section(QLatin1Char('/'), 0, -2);
        }(),
    };
    return dirs[scope == QSettings::UserScope ? 0 : 1];
}
#endif

// Qt's own settings (the file dialog's last folder and view, written under
// the organisation "QtProject") go through handles of the native format,
// whatever the default format is. Where that format is a file, it is kept
// in the config folder too, so nothing the program does writes outside its
// own folder. The registry and property lists cannot be moved; Qt keeps
// them where the platform does.
void keepNativeSettingsIn(const QString& userDir, const QString& systemDir)
{
#if !defined(Q_OS_WIN) && !defined(Q_OS_DARWIN)
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, userDir);
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, systemDir);
#else
    Q_UNUSED(userDir);
    Q_UNUSED(systemDir);
#endif
}

} // namespace

void setUpSettingsStore()
{
#if !defined(Q_OS_WIN) && !defined(Q_OS_DARWIN)
    // The native store is read where the platform keeps it, even when an
    // earlier set-up in this process moved the native format.
    keepNativeSettingsIn(qtNativeSettingsDir(QSettings::UserScope), qtNativeSettingsDir(QSettings::SystemScope));
#endif
    useIniSettingsInConfigDir();
    // The store reads the file's settings without parsing the scan cache,
    // which is most of the file once a library is large.
    SettingsStore& store = SettingsStore::instance();
    if (store.isEmpty()) {
        // The store the default constructor opened before the switch to INI.
        QSettings native(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
        const QStringList keys = native.allKeys();
        for (const QString& key : keys)
            store.setValue(key, native.value(key));
        if (!keys.isEmpty())
            store.flush();
    }
    keepNativeSettingsIn(iniSettingsDir(), iniSettingsDir());
}

void releaseStartupSettingsStore()
{
#ifdef __GLIBC__
    // Start-up frees far more than it keeps (the parsed file, the scan's
    // temporaries); the allocator keeps freed pages for reuse, and here hands
    // the whole free ones back, so the resident size after start-up is what
    // the program holds. At a large library that takes a few hundred
    // milliseconds of system calls, so it runs beside the caller, which is
    // ready for input meanwhile (the allocator locks each arena it trims).
    std::thread([] { malloc_trim(0); }).detach();
#endif
}
