#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

#include "SettingsBulkGroup.h"

#include <functional>
#include <memory>
#include <mutex>

// The program's own handle on the settings INI file: the file that every
// default-constructed QSettings opens once useIniSettingsInConfigDir has run.
//
// It keeps the file's settings in memory (every group but the scan cache,
// which its owner keeps decoded) and writes changes behind the caller's back:
// a write is delayed a little so that a burst of changes costs one, and runs
// on a thread of its own, so the caller never waits for the file, however
// large the scan cache has made it. A write patches the file as it is on
// disk at that moment, line by line, into a temporary file that then
// replaces it: keys written through any QSettings handle in between are
// kept, and the file on disk is always either the old or the new one, never
// a torn one. Writes take QSettings' own lock file, so they never interleave
// with a QSettings sync of the same file in this or another process.
//
// Values read back exactly as QSettings reads them from the file (texts,
// text lists, @-notation types); a value set in this run reads back as set,
// as with a QSettings handle. Thread-safe.
//
// A write that fails (a full disk, a read-only folder, a file that cannot be
// read) loses nothing: its changes stay waiting, still read back as set, and
// are written with the next change or flush. A file that exists but cannot
// be read is never written over. The first failure after a good write is
// told once through SettingsSaveNotices.
//
// Anything that reads the file without this store (a QSettings handle, a
// restarted program, a script) must call flush() first to see every change.
class SettingsStore
{
public:
    // The store of the current settings file. When the file's path changes
    // (tests switch the application folder) the store flushes and starts
    // over on the new path.
    static SettingsStore& instance();

    QVariant value(const QString& key, const QVariant& fallback = QVariant());
    bool contains(const QString& key);
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    // Many entries of the bulk group at once, given in the file's own form
    // (SettingsBulkEntries): for a caller with tens of thousands of them
    // (a scan's new cache entries), which encodes them on threads of its
    // own and hands them over in one step. New keys reach the file in the
    // order given.
    void setBulkValues(QList<SettingsBulkEntries> runs);
    // True when the file holds no key at all (or does not exist) and nothing
    // is waiting to be written.
    bool isEmpty();

    // Every entry of a bulk group (today: "libraryScanCache"), by its key
    // inside the group, as byte arrays: what the file holds with every
    // change of this run on top. Read from the file on each call; the store
    // does not keep these in memory.
    QHash<QString, QByteArray> groupBytes(const QString& group);
    // The same entries found in one pass over the file and left there until
    // a caller reads one: for a caller that looks up many entries once (the
    // scanner's first scan), without every value being read, copied and
    // decoded up front, or the whole file held in memory.
    SettingsBulkGroup bulkGroup(const QString& group);

    // Writes every change made so far and blocks until that write has been
    // tried: true when every change is in the file, false when the write
    // failed (lastWriteError() says why; the changes stay waiting). It never
    // waits on a write that cannot succeed: one failed try answers it, and
    // a settings file locked by another program is waited for a few
    // seconds at most.
    bool flush();
    // flush() for a program on its way out: the application's aboutToQuit,
    // main and Qt's post routines call it, and the store's own last try at
    // its end counts as one. The first of them starts the quit's one wait
    // for a settings file that another program holds locked: half a second,
    // shared by every write from then on (any flush's), so all of the
    // quit's flushes together wait no longer, and none once it has passed.
    // A write on the way out that fails for want of room (a full disk, a
    // quota, a file size limit) is not tried again before the program ends:
    // each try copies the whole file up to the point where room runs out.
    // What the store still holds unwritten when it ends is said on stderr:
    // "settings could not be saved: <reason>; not written: <keys>".
    bool flushForQuit();
    // Whether changes are waiting for, or in, a write.
    bool hasPendingWrites();
    // Why the last write failed, in plain lower-case words ("<path>: no space
    // left on device"); empty once a write has succeeded.
    QString lastWriteError();

    // The file's path, without opening it through QSettings.
    QString fileName();

    // Test seams: how long a change waits for more before it is written
    // (a flush never waits), how long a write waits for the file's lock
    // while another program holds it (negative: the usual few seconds), and
    // how many writes have reached the file.
    void setWriteDelay(int milliseconds);
    void setLockWait(int milliseconds);
    int writeCount();

    ~SettingsStore();

private:
    SettingsStore();
    struct State;
    std::unique_ptr<State> d;
};

// SettingsStore::instance().flush(): for the places that hand the file to
// someone else (restart, a reset through QSettings, the update and removal
// scripts).
bool flushSettingsStore();
// SettingsStore::instance().flushForQuit(): for main, once the front end's
// event loop has ended.
bool flushSettingsStoreForQuit();

// Tells the front ends that the settings could not be written. The store
// writes on a thread of its own, so a save that fails is found a moment after
// the save returned; this object carries the news to whoever listens, on the
// listener's own thread. It is told once when writes start failing and not
// again until one has succeeded; a failure told before anyone listened is
// told to the first listener that connects.
class SettingsSaveNotices : public QObject
{
    Q_OBJECT

public:
    static SettingsSaveNotices* instance();

    // "settings could not be saved: <reason>"
    static QString messageFor(const QString& reason);

    // The store's writer reports each write here (without its lock held).
    void writeFailed(const QString& reason);
    void writeSucceeded();

signals:
    void saveFailed(const QString& message);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    SettingsSaveNotices() = default;

    std::mutex m_mutex;
    bool m_told = false;      // this run of failures has been told
    QString m_untold;         // a failure no listener has heard yet
};
