#include "SettingsStore.h"

#include "AppPaths.h"
#include "IniFormat.h"
#include "IniPatch.h"
#include "SettingsFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMap>
#include <QMetaMethod>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryFile>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The group the store does not keep in memory: its owner keeps it in a form
// of its own and reads it through groupBytes or bulkGroup.
const QString kBulkPrefix = settingsBulkPrefix();

bool isBulkPrefix(const QString& prefix)
{
    return prefix == kBulkPrefix;
}

bool isBulkKey(const QString& key)
{
    return key.startsWith(kBulkPrefix);
}

// What tells one version of the file from another: a write through any
// handle replaces the file, so its inode changes even when its size and
// time (milliseconds apart, or less) do not.
struct DiskStamp
{
    bool exists = false;
    qint64 size = 0;
    qint64 modified = 0;
    quint64 inode = 0;

    bool operator==(const DiskStamp& o) const
    {
        return exists == o.exists && size == o.size && modified == o.modified && inode == o.inode;
    }
    bool operator!=(const DiskStamp& o) const { return !(*this == o); }
};

DiskStamp diskStamp(const QString& path)
{
    DiskStamp stamp;
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.size = st.st_size;
    stamp.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.inode = quint64(st.st_ino);
#else
    const QFileInfo info(path);
    if (!info.exists())
        return stamp;
    stamp.exists = true;
    stamp.size = info.size();
    stamp.modified = info.lastModified().toMSecsSinceEpoch();
#endif
    return stamp;
}

// Whether a write failed for want of room: a full disk, a quota spent or a
// file size limit reached.
bool wantOfRoom(int failedErrno)
{
    return failedErrno == ENOSPC || failedErrno == EFBIG
#ifdef EDQUOT
        || failedErrno == EDQUOT
#endif
        ;
}

// Replaces `to` by `from` in one step; the reason when it could not.
QString replaceFile(const QString& from, const QString& to)
{
#ifdef Q_OS_UNIX
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return QString();
    return plainError(QString::fromLocal8Bit(std::strerror(errno)));
#else
    QFile::remove(to);
    QFile file(from);
    return file.rename(to) ? QString() : plainError(file.errorString());
#endif
}

// How long a write waits for QSettings' lock on the file while another
// program holds it. Its own syncs hold it for a moment; one that holds it
// longer is stuck, and the write gives up rather than keep the caller
// waiting.
constexpr std::chrono::milliseconds kLockWait{5000};
// How long the program's way out waits for that lock, all its flushes
// together: the quit has two seconds for everything it does, and another
// program's QSettings sync holds the lock for a moment only.
constexpr std::chrono::milliseconds kQuitLockWait{500};
// How often a write waiting for the lock looks at it again.
constexpr std::chrono::milliseconds kLockPoll{25};

// Whether the lock file says that its holder has gone: a program of this
// machine that no longer runs. A lock whose holder has gone and that cannot
// be removed (the folder became read-only) would otherwise be waited for
// forever. Anything else counts as held: QLockFile makes the file before it
// writes its holder into it, so a lock whose holder cannot be read is most
// likely being taken right now, and a holder on another machine cannot be
// looked for here.
bool lockHolderGone(const QLockFile& lock)
{
#ifdef Q_OS_UNIX
    qint64 pid = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&pid, &host, &application) || pid <= 0 || host != QSysInfo::machineHostName())
        return false;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
#else
    Q_UNUSED(lock);
    return false;
#endif
}

// The changes a write could not bring to the file, for a message: the keys
// by name, the bulk group's entries counted.
QString unwrittenChanges(const SettingsChanges& changes)
{
    QStringList keys = changes.keys.keys();
    if (const qsizetype bulk = changes.bulkKeys.size())
        keys.append(QStringLiteral("%1 %2 of %3")
                        .arg(bulk)
                        .arg(QLatin1String(bulk == 1 ? "entry" : "entries"), kBulkPrefix.chopped(1)));
    return keys.join(QLatin1String(", "));
}

// Each new version of the file is written beside it under this name (the
// X's made unique), then renamed over it.
const QLatin1String kTemporarySuffix(".XXXXXX.tmp");

// The file a write replaces: the settings file itself, or, when its name is
// a symbolic link (a settings file kept in a dotfiles folder), the file the
// link leads to, through every link on the way. The new version is written
// beside that file and renamed over it, so the link stays a link and its
// target takes the change, as with QSettings' own saving. A link that leads
// nowhere yet names the file to make; one that goes round in circles is
// left to fail as the file.
QString writtenFile(const QString& path)
{
    QString file = path;
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(file);
        if (!info.isSymLink())
            return file;
        const QString target = info.symLinkTarget();
        if (target.isEmpty())
            return file;
        file = target;
    }
    return path;
}

// A process killed between writing a new version and renaming it leaves the
// temporary behind. Every writer of the file holds QSettings' lock for as
// long as its temporary exists, so with the lock taken no temporary of the
// store's naming belongs to a live write; without it, the next start tries.
void removeStaleTemporaries(const QString& target)
{
    const QFileInfo file(writtenFile(target));
    QDir folder = file.absoluteDir();
    if (!folder.exists())
        return;
    QLockFile fileLock(target + QLatin1String(".lock"));
    if (!fileLock.tryLock(0))
        return;
    const QRegularExpression temporary(QLatin1Char('^') + QRegularExpression::escape(file.fileName())
                                       + QLatin1String("\\.[A-Za-z0-9]{6}\\.tmp$"));
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        if (temporary.match(name).hasMatch())
            folder.remove(name);
    }
}

// A key as QSettings keeps it: no leading, trailing or doubled slashes.
QString normalisedKey(const QString& key)
{
    if (!key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/')) && !key.contains(QLatin1String("//")))
        return key;
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

} // namespace

struct SettingsStore::State
{
    std::mutex mutex;
    std::condition_variable wake;     // the writer: changes, a flush or the end
    std::condition_variable written;  // flush(): a write was tried

    // Everything below is guarded by `mutex`.
    QString path;
    bool loaded = false;              // false also while the file cannot be read: every read tries again
    DiskStamp stamp;                  // the file version `values` was read from or written as
    QHash<QString, QVariant> values;  // the file's keys, bulk groups aside, with every change on top
    bool bulkSeen = false;            // the file has a bulk group
    // The bulk group as the last read of a large file found it, kept for
    // the first bulkGroup() after it: at start-up the scanner's first scan
    // asks for it a moment later, and the file (a hundred megabytes of scan
    // cache at a large library) is then gone through once rather than
    // twice. Used only while the file on disk is still the version read
    // (`startupBulkStamp`) and nothing is waiting to go into the group;
    // given up at the first write or read that follows.
    std::optional<SettingsBulkGroup> startupBulk;
    DiskStamp startupBulkStamp;
    bool unreadable = false;          // the file is there but the last read of it failed
    SettingsChanges pending;          // not yet handed to the writer, or handed back by a failed write
    SettingsChanges inFlight;         // being written now
    bool writing = false;
    bool flushRequested = false;
    bool stopping = false;
    // After a failed write the writer waits for a change or a flush before
    // it tries again, rather than retry in a loop.
    bool retryHeld = false;
    int attempts = 0;                 // writes started
    int failedAttempt = 0;            // the number of the last write that failed
    int flushAfter = 0;               // a flush waits for a write started after this one
    QString lastError;                // why the last write failed; empty after a good one
    Clock::time_point firstChange;
    Clock::time_point lastChange;
    std::chrono::milliseconds delay{250};
    std::chrono::milliseconds longest{2000};
    std::chrono::milliseconds lockWait{kLockWait};
    // Set by the program's first flush on its way out: no write waits for
    // the file's lock past it.
    std::optional<Clock::time_point> quitDeadline;
    // A write on the program's way out failed for want of room (a full
    // disk, a quota, a file size limit): every try copies the whole file up
    // to that point, a hundred megabytes at a large library, so none is
    // made again before the program ends.
    bool quitGaveUp = false;
    int writes = 0;

    std::thread writer;

    void setPath(const QString& newPath, std::unique_lock<std::mutex>& lock);
    void load();
    void ensureLoaded();
    void apply(const SettingsChanges& changes);
    // A change from the caller: waiting for the writer, and visible at once.
    void record(const QString& key, const std::optional<QVariant>& value);
    void recordBulk(QList<SettingsBulkEntries>&& runs);
    void noteChange();
    void run();
    // One write of `batch` to `target`: the reason when it failed, with the
    // system's error number where one said why. Takes `mutex` (held by the
    // caller's `lock`) only to put the new file in place, so that readers
    // see the file and `stamp` change together.
    QString writeOnce(const QString& target, const SettingsChanges& batch, std::unique_lock<std::mutex>& lock,
                      int& failedErrno);
    // Takes QSettings' lock on the file for a write, waiting while another
    // program holds it: for `lockWait` at most, and never past the quit's
    // deadline (a quit that starts meanwhile cuts the wait short). False
    // when it is held still. A lock that cannot be made (a read-only or
    // full folder) or whose holder has gone is not waited for: the write
    // goes ahead, meets the folder's fault itself and says which, and
    // nobody else is writing. `lock` (the caller's, on `mutex`) is not held.
    bool takeFileLock(QLockFile& fileLock, std::unique_lock<std::mutex>& lock);
    bool waitForWrites(std::unique_lock<std::mutex>& lock);
    // The program is on its way out: starts the quit's deadline if it has
    // not started yet. `mutex` is held.
    void beginQuit();
};

void SettingsStore::State::apply(const SettingsChanges& changes)
{
    for (auto it = changes.keys.constBegin(); it != changes.keys.constEnd(); ++it) {
        if (it.value())
            values.insert(it.key(), *it.value());
        else
            values.remove(it.key());
    }
}

void SettingsStore::State::load()
{
    const DiskStamp before = diskStamp(path);
    values.clear();
    bulkSeen = false;
    startupBulk.reset();
    {
        auto opened = std::make_unique<SettingsFile>(path);
        SettingsFile& file = *opened;
        // In a large file the scan cache's section is nearly all of it: where
        // each section starts is found first, in pieces on the pool, and the
        // lines of a skipped section are neither mapped nor read here. The
        // entries are found in the same pass, for the bulk group.
        std::optional<QList<qint64>> starts;
        std::optional<QList<PieceIndex>> pieces;
        const bool large = file.size() > settingsPieceBytes();
        if (file.ok() && large) {
            pieces = indexSettingsFile(file, true);
            if (pieces) {
                starts.emplace();
                for (const PieceIndex& piece : *pieces) {
                    for (const auto& section : piece.sections)
                        starts->append(section.first);
                }
            }
        }
        const QByteArrayView data = file.ok() && (starts || !large) ? file.data() : QByteArrayView();
        unreadable = !file.ok() || (large && !starts);
        if (!unreadable) {
            std::function<qsizetype(qsizetype)> nextSectionStart;
            if (starts) {
                nextSectionStart = [&starts, &data](qsizetype offset) {
                    const auto found = std::lower_bound(starts->cbegin(), starts->cend(), qint64(offset));
                    return found == starts->cend() ? data.size() : qsizetype(*found);
                };
            }
            // QSettings reads the sections in the order of their names (those
            // of one name together, in file order): of a key that two of them
            // give (a "b" under [a], an "a\b" under [General]), the one in
            // the later name is the one it keeps.
            QMap<QString, QList<std::pair<QString, QByteArrayView>>> sections;
            QList<std::pair<QString, QByteArrayView>>* section = nullptr;
            forEachIniEntry(
                data, [&section](const QString& key, QByteArrayView raw) { section->append({key, raw}); },
                [this, &sections, &section](const QString& prefix) {
                    section = &sections[prefix];
                    if (!isBulkPrefix(prefix))
                        return true;
                    bulkSeen = true;
                    return false;
                },
                QString(), nextSectionStart);
            for (const auto& entries : std::as_const(sections)) {
                for (const auto& [key, raw] : entries)
                    values.insert(key, iniDecodedValue(raw));
            }
            if (bulkSeen && pieces) {
                startupBulk = SettingsBulkGroup::fromIndex(std::move(opened), *pieces, kBulkPrefix, SettingsChanges());
                startupBulkStamp = before;
            }
        }
    }
    apply(inFlight);
    apply(pending);
    stamp = before;
    // A file that could not be read is read again at the next look, so its
    // keys appear once it can be.
    loaded = !unreadable;
}

void SettingsStore::State::ensureLoaded()
{
    // Another handle may have written the file since: read it again then.
    if (!loaded || diskStamp(path) != stamp)
        load();
}

bool SettingsStore::State::waitForWrites(std::unique_lock<std::mutex>& lock)
{
    if (pending.isEmpty() && !writing)
        return true;
    // Nothing more is written on the way out (see quitGaveUp).
    if (quitGaveUp)
        return false;
    // Answered by the changes reaching the file, or by a write that started
    // after this call failing; a write already under way may have started
    // before the fault was lifted, so its failure asks for one more try.
    const int startedBefore = attempts;
    flushAfter = std::max(flushAfter, startedBefore);
    flushRequested = true;
    retryHeld = false;
    wake.notify_all();
    written.wait(lock, [&] {
        return (pending.isEmpty() && !writing) || failedAttempt > startedBefore || (quitGaveUp && !writing);
    });
    return pending.isEmpty() && !writing;
}

void SettingsStore::State::beginQuit()
{
    if (!quitDeadline)
        quitDeadline = Clock::now() + kQuitLockWait;
    wake.notify_all();
}

bool SettingsStore::State::takeFileLock(QLockFile& fileLock, std::unique_lock<std::mutex>& lock)
{
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (fileLock.tryLock(0) || fileLock.error() != QLockFile::LockFailedError || lockHolderGone(fileLock))
            return true;
        lock.lock();
        Clock::time_point until = start + lockWait;
        if (quitDeadline)
            until = std::min(until, *quitDeadline);
        const Clock::time_point now = Clock::now();
        if (now >= until) {
            lock.unlock();
            return false;
        }
        // Woken early by a quit (or any change): the deadline is read again.
        wake.wait_until(lock, std::min(until, now + kLockPoll));
        lock.unlock();
    }
}

void SettingsStore::State::setPath(const QString& newPath, std::unique_lock<std::mutex>& lock)
{
    if (newPath == path)
        return;
    // Changes that could not reach the old file belong to it, not to the
    // new one.
    if (!waitForWrites(lock))
        pending.clear();
    path = newPath;
    removeStaleTemporaries(path);
    loaded = false;
    values.clear();
    bulkSeen = false;
    startupBulk.reset();
    unreadable = false;
    retryHeld = false;
    lastError.clear();
    quitDeadline.reset();
    quitGaveUp = false;
}

QString SettingsStore::State::writeOnce(const QString& target, const SettingsChanges& batch, std::unique_lock<std::mutex>& lock,
                                        int& failedErrno)
{
    failedErrno = 0;
    const QString folder = QFileInfo(target).absolutePath();
    // The organisation's folder, as QSettings would make it; never the
    // config folder itself, which may have been removed on purpose. When it
    // cannot be made, its own reason is the one worth telling (a read-only
    // config folder), not the missing file that follows from it.
#ifdef Q_OS_UNIX
    if (::mkdir(QFile::encodeName(folder).constData(), 0777) != 0) {
        const int madeErrno = errno;
        if (madeErrno != EEXIST && !QFileInfo(folder).isDir())
            return folder + QLatin1String(": ") + plainError(QString::fromLocal8Bit(std::strerror(madeErrno)));
    }
#else
    QDir().mkdir(folder);
#endif

    // QSettings' own lock: no sync of the file through a QSettings handle
    // runs between the read below and the replacement.
    QLockFile fileLock(target + QLatin1String(".lock"));
    if (!takeFileLock(fileLock, lock))
        return target + QLatin1String(": locked by another program");

    const DiskStamp before = diskStamp(target);
    const QString replaced = writtenFile(target);
    QTemporaryFile temporary(replaced + kTemporarySuffix);
    temporary.setAutoRemove(true);
    errno = 0;
    if (!temporary.open()) {
        failedErrno = errno;
        return QFileInfo(replaced).absolutePath() + QLatin1String(": ") + plainError(temporary.errorString());
    }
    {
        SettingsFile old(target);
        const QByteArrayView text = old.data();
        if (!old.ok())
            return old.error();
        // Copied in order: what has been copied leaves memory as the copy
        // goes, so a large file is never resident whole.
        const QString error = writePatched(
            text, batch, temporary, [&old](qsizetype done) { old.releaseBefore(done); }, &failedErrno);
        if (!error.isEmpty())
            return target + QLatin1String(": ") + error;
        errno = 0;
        if (!temporary.flush()) {
            failedErrno = errno;
            return target + QLatin1String(": ") + shortWriteError(temporary, failedErrno);
        }
    }
#ifdef Q_OS_UNIX
    if (::fsync(temporary.handle()) != 0) {
        failedErrno = errno;
        return target + QLatin1String(": ") + plainError(QString::fromLocal8Bit(std::strerror(failedErrno)));
    }
#endif
    temporary.setPermissions(before.exists ? QFileInfo(target).permissions()
                                           : QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                 | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    temporary.close();
    if (temporary.error() != QFileDevice::NoError)
        return target + QLatin1String(": ") + plainError(temporary.errorString());

    lock.lock();
    const QString error = replaceFile(temporary.fileName(), replaced);
    if (error.isEmpty()) {
        temporary.setAutoRemove(false);
        startupBulk.reset();
        // The store's copy stays valid when the file it was read from is
        // the one just patched; otherwise someone else wrote in between,
        // and the next read takes their keys in.
        if (loaded && before == stamp && target == path)
            stamp = diskStamp(target);
        else
            loaded = false;
    }
    lock.unlock();
    return error.isEmpty() ? error : target + QLatin1String(": ") + error;
}

void SettingsStore::State::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (pending.isEmpty() || retryHeld || quitGaveUp) {
            if (stopping)
                return;
            wake.wait(lock);
            continue;
        }
        const Clock::time_point due = std::min(lastChange + delay, firstChange + longest);
        if (!flushRequested && !stopping && Clock::now() < due) {
            wake.wait_until(lock, due);
            continue;
        }
        inFlight = std::exchange(pending, SettingsChanges());
        writing = true;
        const int attempt = ++attempts;
        const QString target = path;
        const SettingsChanges batch = inFlight;
        lock.unlock();

        int failedErrno = 0;
        const QString error = writeOnce(target, batch, lock, failedErrno);

        lock.lock();
        if (error.isEmpty()) {
            ++writes;
            lastError.clear();
        } else {
            if (quitDeadline && wantOfRoom(failedErrno))
                quitGaveUp = true;
            // Nothing is lost: the batch waits again, under what was changed
            // since, and goes with the next change or flush.
            pending.takeOlder(inFlight);
            lastError = error;
            failedAttempt = attempt;
            // A flush that came while this write was under way waits for
            // one that starts after it.
            retryHeld = flushAfter < attempt;
            firstChange = lastChange = Clock::now();
        }
        inFlight.clear();
        writing = false;
        if (pending.isEmpty() || retryHeld)
            flushRequested = false;
        written.notify_all();
        lock.unlock();
        if (error.isEmpty())
            SettingsSaveNotices::instance()->writeSucceeded();
        else
            SettingsSaveNotices::instance()->writeFailed(error);
        lock.lock();
    }
}

SettingsStore::SettingsStore() : d(std::make_unique<State>())
{
    // Made first, so that it outlives the writer.
    SettingsSaveNotices::instance();
    d->writer = std::thread([this] { d->run(); });
}

SettingsStore::~SettingsStore()
{
    {
        // One last try of whatever waits, within the quit's bound; one that
        // fails ends the writer.
        std::lock_guard<std::mutex> lock(d->mutex);
        d->beginQuit();
        d->stopping = true;
        d->flushRequested = true;
        d->retryHeld = false;
        d->flushAfter = d->attempts;
    }
    d->wake.notify_all();
    d->writer.join();
    // Nothing will write what is left: it is said where whoever started the
    // program can see it, since the window or console that would tell it has
    // gone.
    if (!d->pending.isEmpty()) {
        const QString reason = d->lastError.isEmpty() ? QStringLiteral("unknown error") : d->lastError;
        const QString message = SettingsSaveNotices::messageFor(reason) + QLatin1String("; not written: ")
            + unwrittenChanges(d->pending);
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
    }
}

namespace {

QString currentSettingsPath()
{
    return QDir(iniSettingsDir()).filePath(QCoreApplication::organizationName() + QLatin1Char('/')
                                      + QCoreApplication::applicationName() + QLatin1String(".ini"));
}

} // namespace

SettingsStore& SettingsStore::instance()
{
    static SettingsStore store;
    // Whatever ends the run writes what is pending first.
    static QPointer<QCoreApplication> hooked;
    static const bool routine = [] {
        qAddPostRoutine([] { SettingsStore::instance().flushForQuit(); });
        return true;
    }();
    Q_UNUSED(routine);
    if (QCoreApplication* app = QCoreApplication::instance(); app && hooked != app) {
        hooked = app;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { SettingsStore::instance().flushForQuit(); });
    }
    const QString path = currentSettingsPath();
    std::unique_lock<std::mutex> lock(store.d->mutex);
    store.d->setPath(path, lock);
    return store;
}

QVariant SettingsStore::value(const QString& name, const QVariant& fallback)
{
    const QString key = normalisedKey(name);
    // As in QSettings, a line with nothing before its '=' names no key
    // anyone can read.
    if (key.isEmpty())
        return fallback;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->ensureLoaded();
    const auto found = d->values.constFind(key);
    return found == d->values.constEnd() ? fallback : *found;
}

bool SettingsStore::contains(const QString& name)
{
    const QString key = normalisedKey(name);
    if (key.isEmpty())
        return false;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->ensureLoaded();
    return d->values.contains(key);
}

void SettingsStore::State::record(const QString& key, const std::optional<QVariant>& value)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        noteChange();
        if (isBulkKey(key)) {
            const QByteArray fileKey = iniEscapedKey(QStringView(key).sliced(kBulkPrefix.size()).toString());
            std::optional<QByteArray> text;
            if (value)
                text = value->metaType().id() == QMetaType::QByteArray ? iniEncodedBytes(value->toByteArray())
                                                                       : iniEncodedValue(*value);
            pending.setBulkBytes(fileKey, text);
        } else {
            pending.keys.insert(key, value);
            if (loaded) {
                if (value)
                    values.insert(key, *value);
                else
                    values.remove(key);
            }
        }
    }
    wake.notify_all();
}

void SettingsStore::State::recordBulk(QList<SettingsBulkEntries>&& runs)
{
    qsizetype count = 0;
    for (const SettingsBulkEntries& run : std::as_const(runs))
        count += run.entries.size();
    if (count == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        noteChange();
        pending.bulkStorage.reserve(pending.bulkStorage.size() + runs.size());
        pending.bulkKeys.reserve(pending.bulkKeys.size() + count);
        pending.bulkTexts.reserve(pending.bulkTexts.size() + count);
        pending.bulkIndex.reserve(pending.bulkIndex.size() + count);
        for (const SettingsBulkEntries& run : std::as_const(runs))
            pending.setBulk(run);
    }
    // One wake for the lot.
    wake.notify_all();
}

void SettingsStore::State::noteChange()
{
    const Clock::time_point now = Clock::now();
    if (pending.isEmpty())
        firstChange = now;
    lastChange = now;
    // A write that failed is tried again with the next change.
    retryHeld = false;
}

void SettingsStore::setBulkValues(QList<SettingsBulkEntries> runs)
{
    d->recordBulk(std::move(runs));
}

void SettingsStore::setValue(const QString& name, const QVariant& value)
{
    d->record(normalisedKey(name), value);
}

void SettingsStore::remove(const QString& name)
{
    d->record(normalisedKey(name), std::nullopt);
}

bool SettingsStore::isEmpty()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->ensureLoaded();
    // A file that is there but cannot be read may hold anything.
    return d->values.isEmpty() && !d->bulkSeen && !d->unreadable && d->pending.isEmpty() && d->inFlight.isEmpty();
}

SettingsBulkGroup SettingsStore::bulkGroup(const QString& group)
{
    const QString prefix = group + QLatin1Char('/');
    SettingsChanges changes;
    QString path;
    {
        // The changes are taken before the file is read: one that is
        // written in the meantime is in both, with the same value.
        std::lock_guard<std::mutex> lock(d->mutex);
        path = d->path;
        if (isBulkPrefix(prefix)) {
            changes = d->inFlight;
            changes.keys.clear();
            SettingsChanges newer = d->pending;
            newer.keys.clear();
            newer.takeOlder(changes);
            changes = std::move(newer);
            // Start-up's read of the file found the group already.
            std::optional<SettingsBulkGroup> found = std::exchange(d->startupBulk, std::nullopt);
            if (found && changes.bulkKeys.isEmpty() && diskStamp(path) == d->startupBulkStamp)
                return *std::move(found);
        }
    }
    return SettingsBulkGroup::read(path, prefix, changes);
}

QHash<QString, QByteArray> SettingsStore::groupBytes(const QString& group)
{
    QHash<QString, QByteArray> result;
    const SettingsBulkGroup entries = bulkGroup(group);
    result.reserve(entries.size());
    entries.forEach([&result](QByteArrayView fileKey, const SettingsBulkEntry& entry) {
        result.insert(iniUnescapedKey(fileKey), entry.bytes());
    });
    return result;
}

bool SettingsStore::flush()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->waitForWrites(lock);
}

bool SettingsStore::flushForQuit()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    d->beginQuit();
    return d->waitForWrites(lock);
}

QString SettingsStore::lastWriteError()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lastError;
}

bool SettingsStore::hasPendingWrites()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return !d->pending.isEmpty() || d->writing;
}

QString SettingsStore::fileName()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->path;
}

void SettingsStore::setWriteDelay(int milliseconds)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->delay = std::chrono::milliseconds(milliseconds);
    d->longest = std::max(d->delay, std::chrono::milliseconds(2000));
}

void SettingsStore::setLockWait(int milliseconds)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->lockWait = milliseconds < 0 ? kLockWait : std::chrono::milliseconds(milliseconds);
}

int SettingsStore::writeCount()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->writes;
}

bool flushSettingsStore()
{
    return SettingsStore::instance().flush();
}

bool flushSettingsStoreForQuit()
{
    return SettingsStore::instance().flushForQuit();
}

SettingsSaveNotices* SettingsSaveNotices::instance()
{
    static SettingsSaveNotices notices;
    return &notices;
}

QString SettingsSaveNotices::messageFor(const QString& reason)
{
    return QStringLiteral("settings could not be saved: %1").arg(reason);
}

void SettingsSaveNotices::writeFailed(const QString& reason)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_told)
            return;
        if (!isSignalConnected(QMetaMethod::fromSignal(&SettingsSaveNotices::saveFailed))) {
            m_untold = messageFor(reason);
            return;
        }
        m_told = true;
        m_untold.clear();
    }
    // Queued to each listener's own thread.
    emit saveFailed(messageFor(reason));
}

void SettingsSaveNotices::writeSucceeded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_told = false;
    m_untold.clear();
}

void SettingsSaveNotices::connectNotify(const QMetaMethod& signal)
{
    if (signal != QMetaMethod::fromSignal(&SettingsSaveNotices::saveFailed))
        return;
    QString message;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_untold.isEmpty())
            return;
        message = std::exchange(m_untold, QString());
        m_told = true;
    }
    // After the connection is made, from the event loop, so the new
    // listener hears it as it would hear any other.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [this, message] { emit saveFailed(message); }, Qt::QueuedConnection);
    }
}
