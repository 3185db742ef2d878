#pragma once

#include "Track.h"

#include "TagReader.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QThreadPool>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>


// The grouping key of a track's album: the source ("cd", "remote" or
// "local"), then the case-folded album artist (the release order for
// catalogue tracks) and the case-folded album title, joined by U+001F.
QString albumKey(const Track& track);

// Preference of an audio format by the suffix of a path or URL's file name
// (query and fragment ignored): flac 90 down to mp2 40, anything else 0.
int formatScore(const QString& pathOrUrl);

// The whole media library in memory: the scanned local files, then the
// catalogue tracks, then the CD tracks, grouped into sorted albums with a
// case-folded search index. Belongs to one thread (the one that calls it).
//
// Track ids and album indices are positions and change with every
// scanFinished; holders must look tracks up again after it.
class LibraryScanner : public QObject
{
    Q_OBJECT

public:
    explicit LibraryScanner(QObject* parent = nullptr);
    ~LibraryScanner() override;

    // Rebuilds the library from the given root folders, blocking the
    // calling thread until done, then emits scanFinished. Tags of files
    // missing from the scan cache are read on the global thread pool.
    //
    // The scan cache is read from the settings store by a scanner's first
    // scan and then kept in memory, decoded: later scans take every file
    // whose size and time still match from there and never read the
    // settings file again. New entries go to the store, which writes them
    // behind the scan's back.
    void scan(const QStringList& folders);
    // The same scan, run on a thread of the scanner's own while this one
    // keeps serving its events (paints, timers, input), and returning once
    // the result is in place and scanFinished has been emitted: the same
    // tracks, albums and signal as scan(). Scans asked for while one runs
    // (from one of those events) run after it, in order, each put in place
    // with its own scanFinished as it ends.
    void scanKeepingEventsRunning(const QStringList& folders);
    // For a front end that shows the library at once when it starts: puts
    // in place, without looking at the folders, the tracks the stored scan
    // cache holds for files under them (as the last scan that read each
    // file left it), then emits scanFinished; nothing at all when it holds
    // none. Runs on the scanner's thread in place of the first scan's read
    // of the stored cache (after a scan it does nothing) and returns at once.
    // The next scan confirms that library: when it finds the very tracks
    // shown it leaves the library as it is and emits no scanFinished (only
    // scanEnded); otherwise its library replaces them as any scan's does.
    void showCachedLibrary(const QStringList& folders);
    // The program is ending: every scan of the process, running or still to
    // come, stops as soon as it can and leaves the library as it was, with
    // no scanFinished. Safe to call from a signal handler.
    static void stopAllScans();
    // Keep files with incomplete tags at the next scan.
    void setIncludeIncomplete(bool include);

    const QList<Track>& tracks() const { return m_tracks; }
    // Null when the id is negative or not below the number of tracks.
    const Track* trackAt(int id) const;
    const QList<Album>& albums() const { return m_albums; }

    // Regroups tracks into albums, sorts them and rebuilds the search index.
    // Does not emit scanFinished; its callers do.
    void rebuildAlbums();
    void buildSearchIndex();
    // Re-forms the track list from its local part plus the current catalogue
    // and CD tracks, then rebuildAlbums and scanFinished.
    void rebuild();

    // Replaces the catalogue tracks, keeping of each track only its best file
    // format, then rebuild.
    void setRemoteTracks(const QList<Track>& tracks);
    // setRemoteTracks with its work (keeping the best formats, ordering,
    // grouping and the search index) done on the global thread pool: returns
    // at once, and once the work is done puts the result in place on this
    // thread, emits scanFinished and then calls `done` (when `context`
    // still exists). Until then the library stays as it is. A later hand-
    // over, setRemoteTracks or clearExtraTracks drops it (`done` is not
    // called); a library changed meanwhile by a scan or the CD tracks gets
    // the tracks all the same, regrouped here.
    void handOverRemoteTracks(const QList<Track>& tracks, QObject* context, const std::function<void()>& done);
    // Replaces the CD tracks, then rebuild.
    void setCdTracks(const QList<Track>& tracks);
    void clearExtraTracks();

    // Album indices, in album order, whose texts contain the simplified,
    // case-folded query; with includeDetails also those of which a track's
    // long text (album artist, date, path, lyrics, info lines) does. An
    // empty query gives every album.
    QList<int> searchAlbums(const QString& query, bool includeDetails) const;
    // Track ids of one album, in album order, matching the query the same
    // way; empty for an album index outside the list.
    QList<int> searchTracks(int albumIndex, const QString& query, bool includeDetails) const;

    const QList<Track>& remoteTracks() const { return m_remoteTracks; }
    const QList<Track>& cdTracks() const { return m_cdTracks; }

    // The memory scan cache: every file a scan of this scanner has met, its
    // track in `tracks`, found by full path in `byPath` with the file's stamp
    // when it was read. The list is the last scan's local tracks in walk
    // order whenever that scan kept every file it met, and then is the very
    // list the library holds (implicitly shared, no second copy of a track);
    // otherwise it keeps its own copies.
    struct CacheSlot
    {
        FileStamp stamp;
        qsizetype index = -1;
        quint64 lastScan = 0; // the scan that last met the file
    };
    struct Cache
    {
        QList<Track> tracks;
        QHash<QString, CacheSlot> byPath;
        quint64 scans = 0;
        // What the last scan met and made: the first `metCount` of `tracks`
        // are its files in walk order, `local` the library's list of them
        // (shared); whether it met no file twice, and the flag it kept
        // incomplete files by. A scan that meets the same files, unchanged,
        // gives that list again.
        qsizetype metCount = 0;
        QList<Track> local;
        bool sameable = false;
        bool includeIncomplete = false;
        // The library showCachedLibrary put in place, which the next scan
        // confirms or replaces.
        QList<Track> shown;
    };

    // Forgets the catalogue tracks without regrouping and without
    // scanFinished: the next scan's result leaves them out. For a caller
    // that rescans next and wants that scan to be the one refill.
    void forgetRemoteTracksUntilNextScan();

signals:
    void scanFinished();
    // A scan or a look into the cache ended without changing the library
    // (see showCachedLibrary): no scanFinished comes for it.
    void scanEnded();

private:
    // What a scan needs, copied when it starts, so that it can run on
    // another thread; the cache is shared under its mutex.
    struct Request
    {
        QStringList folders;
        bool includeIncomplete = false;
        QList<Track> remoteTracks;
        QList<Track> cdTracks;
        quint64 extraGeneration = 0;
        Cache* cache = nullptr;
        std::mutex* cacheMutex = nullptr;
        bool* cacheLoaded = nullptr;
        const std::atomic<bool>* stopping = nullptr;
        // A first look: each file as the stored cache has it, without
        // looking at the file; files it lacks are left out.
        bool trustCache = false;
    };
    struct Outcome
    {
        QList<Track> local; // the scanned files' tracks, before the extra ones
        QList<Track> tracks;
        QList<Album> albums;
        QStringList trackSearchTexts;
        QStringList albumSearchTexts;
        quint64 extraGeneration = 0;
        bool stopped = false; // ended early: nothing to put in place
        bool empty = false;   // the cache held nothing to show
        bool unchanged = false; // the scan found the library shown
        // The scan found the files the cache's list was made of, as they
        // were: `local` is that list, no albums were made.
        bool sameLibrary = false;
    };
    Request makeRequest(const QStringList& folders);
    static Outcome runScan(const Request& request);
    static Outcome runCachePreview(const Request& request);
    static Outcome grouped(QList<Track>&& local, const Request& request);
    // Whether the scan found exactly the tracks shown (as a set: their
    // order is the walk's); if so the memory cache shares the shown list.
    static bool confirms(const QList<Track>& shown, const QList<Track>& found, Cache& cache);
    void runOnScanThread(Outcome (*job)(const Request&), const QStringList& folders, quint64 ticket);
    void apply(Outcome&& outcome);
    void finishScan(Outcome&& outcome, quint64 ticket);

    void appendExtraTracks();
    // Whether the album's text with its tracks' texts behind it contains
    // the folded query, without that joined text being kept.
    bool albumTextContains(int albumIndex, const QString& folded) const;
    // Whether the track's long text (album artist, date, path, lyrics, info
    // lines), folded, contains the folded query; made in `scratch`.
    bool detailTextContains(int id, const QString& folded, QString& scratch) const;

    QList<Track> m_tracks;
    // The list the scanned part of m_tracks was made from (shared, not a
    // copy): a scan that finds it again leaves the library as it is.
    QList<Track> m_localTracks;
    QList<Album> m_albums;
    QList<Track> m_remoteTracks;
    QList<Track> m_cdTracks;
    // Folded title, artists and album of each track, by id.
    QStringList m_trackSearchTexts;
    // Folded title and artists of each album, by index.
    QStringList m_albumSearchTexts;
    bool m_includeIncomplete = false;

    // The memory scan cache; scans lock it for their whole run.
    Cache m_cache;
    bool m_cacheLoaded = false;
    std::mutex m_cacheMutex;
    // Counts changes of the extra tracks, so a scan that ran across one
    // regroups with the new ones.
    quint64 m_extraGeneration = 0;
    // The generation of the catalogue and CD tracks m_tracks holds: behind
    // m_extraGeneration when they were changed without a regrouping, which
    // the next scan then does even if it finds the same files.
    quint64 m_groupedGeneration = 0;
    // Scans started, the newest whose result is in place and the newest
    // that has ended.
    quint64 m_scanTickets = 0;
    quint64 m_appliedTicket = 0;
    quint64 m_finishedTicket = 0;
    // Raised by every change of the catalogue tracks: a hand-over whose
    // number is no longer the newest is dropped.
    quint64 m_remoteHandOvers = 0;
    QThreadPool m_scanThread;
    // Set as the scanner goes: a scan still running on its thread stops.
    std::atomic<bool> m_stopping{false};
};
