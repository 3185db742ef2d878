#pragma once

#include <QString>

// Portable folders beside the executable. Every folder function creates its
// folder (and its parents) on each call and returns the cleaned path, so a
// folder removed while the program runs comes back on the next call.

QString appDirPath();
QString configDir();
QString dataDir();
QString cacheDir();
QString skinsDir();     // inside dataDir()
QString playlistsDir(); // inside dataDir()
QString updatesDir();   // inside cacheDir()

// A path inside the cache or data folder for a relative name that may come
// from outside (a tag, a page, a setting). Backslashes become slashes,
// leading slashes are dropped, and "." and ".." segments are resolved without
// ever climbing above the folder, so the result always stays inside it. The
// folder itself is created; the named file or folder is not.
QString cachePath(const QString& relativeName);
QString dataPath(const QString& relativeName);

// Makes every default-constructed QSettings an INI file in configDir().
void useIniSettingsInConfigDir();
// The folder the last useIniSettingsInConfigDir pointed QSettings at (where
// the settings file is), or configDir() before any.
QString iniSettingsDir();

// Switches to the INI store; when it holds no key at all, copies every key
// of the platform's native store into it once (the native store is only
// read then). Then Qt's own settings (the file dialog's) are kept in the
// config folder too. Must run after the application and organisation names
// are set. The file is read through SettingsStore, never parsed whole by
// QSettings here.
void setUpSettingsStore();

// Hands the memory that start-up freed back to the system. In the console
// main calls it once the event loop has run the start-up work (the first
// library scan, whose temporaries are most of what start-up allocates).
void releaseStartupSettingsStore();

// Test seam: the folder that config, data and cache sit beside. An empty
// path restores the executable's folder.
void setAppDirPathOverride(const QString& path);
