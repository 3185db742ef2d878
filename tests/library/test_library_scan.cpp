#include "AppPaths.h"
#include "LibraryFixtures.h"
#include "LibraryScanner.h"
#include "ScanCache.h"
#include "SettingsStore.h"
#include "TagReader.h"
#include "IniFormat.h"
#include "TestAppDir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QProcess>
#include <QElapsedTimer>
#include <QThread>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using Properties = QMap<QString, QStringList>;

class TestLibraryScan : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sameFileThroughTwoRootsOrALinkIsListedOnce();
    void pathsDifferingOnlyInCaseAreTwoFiles();
    void incompleteFilesNeedTheFlag();
    void titleStartingWithAByteOrderMarkComesBackFromTheCache();
    void warmRescanReadsNoFileAndATouchedOneAgain();
    void rescanTakesTheCacheFromMemory();
    void scanOffTheCallingThreadGivesTheSameLibrary();
    void libraryShownFromTheCacheIsConfirmedByTheScan_data();
    void libraryShownFromTheCacheIsConfirmedByTheScan();
    void rescanKeepsWhatDidNotChange();
    void rescansFreeWhatTheyReplaced();
    void largeStoredCacheIsNeverResidentWhole();
    void killedWhileTheCacheIsWrittenLeavesItWhole();
    void cacheEntryFormat();
    void cacheEntryTextMatchesTheJsonWriter();
    void cacheEntryDecodesAsQtJsonReadsIt_data();
    void cacheEntryDecodesAsQtJsonReadsIt();
    void storedEntryBytesAsTheStoreReadsThem_data();
    void storedEntryBytesAsTheStoreReadsThem();
    void newEntryTextIsWhatTheStoreWritesForItsBytes_data();
    void newEntryTextIsWhatTheStoreWritesForItsBytes();
    void parallelScanMatchesReadingEachFileInWalkOrder();
    void missingRootAndTrackAtBounds();
    void wavFilesWithInfoTagsMakeOneAlbum();
    void scannerGoingAwayStopsItsScan();

private:
    QString makeTrack(const QString& relativePath, const QString& title, int trackNo,
                      const QString& album = QStringLiteral("Record"));
    QString root() const { return m_dir->filePath(QStringLiteral("music")); }

    std::unique_ptr<TestAppDir> m_dir;
};

void TestLibraryScan::init()
{
    m_dir = std::make_unique<TestAppDir>();
    QVERIFY(QDir().mkpath(root()));
}

void TestLibraryScan::cleanup()
{
    m_dir.reset();
}

QString TestLibraryScan::makeTrack(const QString& relativePath, const QString& title, int trackNo,
                                   const QString& album)
{
    const QString path = root() + QLatin1Char('/') + relativePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    Properties tags{{"TITLE", {title}}, {"ARTIST", {"Anna"}}, {"ALBUM", {album}}};
    if (trackNo > 0)
        tags.insert(QStringLiteral("TRACKNUMBER"), {QString::number(trackNo)});
    if (!fixtures::writeWav(path) || !fixtures::writeTags(path, tags))
        return QString();
    return path;
}

void TestLibraryScan::sameFileThroughTwoRootsOrALinkIsListedOnce()
{
    const QString song = makeTrack(QStringLiteral("a/song.wav"), QStringLiteral("Song"), 1);
    QVERIFY(!song.isEmpty());
    QVERIFY(QFile::link(song, root() + QStringLiteral("/a/link to song.wav")));
    const QString linkedRoot = m_dir->filePath(QStringLiteral("linked music"));
    QVERIFY(QFile::link(root(), linkedRoot));

    LibraryScanner scanner;
    QSignalSpy finished(&scanner, &LibraryScanner::scanFinished);
    scanner.scan({root(), linkedRoot, root() + QStringLiteral("/a/../a"), root()});
    QCOMPARE(finished.count(), 1);
    QCOMPARE(scanner.tracks().size(), 1);
    QCOMPARE(scanner.tracks().first().id, 0);
    QCOMPARE(scanner.albums().size(), 1);
}

void TestLibraryScan::pathsDifferingOnlyInCaseAreTwoFiles()
{
    QVERIFY(!makeTrack(QStringLiteral("Album/Song.wav"), QStringLiteral("Upper"), 1).isEmpty());
    QVERIFY(!makeTrack(QStringLiteral("Album/song.wav"), QStringLiteral("Lower"), 2).isEmpty());
    QVERIFY(!makeTrack(QStringLiteral("album/song.wav"), QStringLiteral("Other folder"), 3).isEmpty());

    LibraryScanner scanner;
    scanner.scan({root(), root().toUpper()});
    QStringList titles;
    for (const Track& track : scanner.tracks())
        titles.append(track.title);
    titles.sort();
    QCOMPARE(titles, (QStringList{"Lower", "Other folder", "Upper"}));
}

void TestLibraryScan::incompleteFilesNeedTheFlag()
{
    QVERIFY(!makeTrack(QStringLiteral("complete.wav"), QStringLiteral("Song"), 1).isEmpty());
    QVERIFY(!makeTrack(QStringLiteral("incomplete.wav"), QStringLiteral("Other"), 0).isEmpty());
    QVERIFY(fixtures::writeWav(root() + QStringLiteral("/untagged.wav")));

    LibraryScanner scanner;
    scanner.scan({root()});
    QCOMPARE(scanner.tracks().size(), 1);
    QCOMPARE(scanner.tracks().first().title, QStringLiteral("Song"));

    // The cached verdicts decide on the next scan just the same.
    scanner.setIncludeIncomplete(true);
    const quint64 reads = tagReadCount();
    scanner.scan({root()});
    QCOMPARE(tagReadCount(), reads);
    QCOMPARE(scanner.tracks().size(), 3);
    for (int i = 0; i < scanner.tracks().size(); ++i)
        QCOMPARE(scanner.tracks().at(i).id, i);
}

// An untagged file is titled by its name, a leading U+FEFF included; a new
// run takes the title from the scan cache and must show the same one.
void TestLibraryScan::titleStartingWithAByteOrderMarkComesBackFromTheCache()
{
    const QString name = QStringLiteral("\uFEFFSong");
    QVERIFY(QDir().mkpath(root() + QStringLiteral("/\uFEFFAlbum")));
    QVERIFY(fixtures::writeWav(root() + QStringLiteral("/\uFEFFAlbum/") + name + QStringLiteral(".wav")));
    QString firstTitle;
    {
        LibraryScanner scanner;
        scanner.setIncludeIncomplete(true);
        scanner.scan({root()});
        QCOMPARE(scanner.tracks().size(), 1);
        firstTitle = scanner.tracks().first().title;
    }
    QCOMPARE(firstTitle, name);
    flushSettingsStore();

    LibraryScanner nextRun;
    nextRun.setIncludeIncomplete(true);
    const quint64 reads = tagReadCount();
    nextRun.scan({root()});
    QCOMPARE(tagReadCount(), reads);
    QCOMPARE(nextRun.tracks().size(), 1);
    QCOMPARE(nextRun.tracks().first().title, firstTitle);
    QCOMPARE(nextRun.albums().first().title, firstTitle);
}

void TestLibraryScan::warmRescanReadsNoFileAndATouchedOneAgain()
{
    QStringList paths;
    for (int i = 1; i <= 6; ++i) {
        paths.append(makeTrack(QStringLiteral("%1.wav").arg(i), QStringLiteral("Song %1").arg(i), i));
        QVERIFY(!paths.last().isEmpty());
    }

    LibraryScanner scanner;
    quint64 reads = tagReadCount();
    scanner.scan({root()});
    QCOMPARE(tagReadCount() - reads, quint64(6));
    const QList<Track> first = scanner.tracks();

    reads = tagReadCount();
    scanner.scan({root()});
    QCOMPARE(tagReadCount(), reads);
    QCOMPARE(scanner.tracks().size(), first.size());
    for (int i = 0; i < first.size(); ++i) {
        QCOMPARE(scanner.tracks().at(i).path, first.at(i).path);
        QCOMPARE(scanner.tracks().at(i).metadata, first.at(i).metadata);
        QCOMPARE(scanner.tracks().at(i).releaseDate, first.at(i).releaseDate);
    }

    // A fresh scanner over the same store reads nothing either.
    {
        LibraryScanner another;
        reads = tagReadCount();
        another.scan({root()});
        QCOMPARE(tagReadCount(), reads);
        QCOMPARE(another.tracks().size(), 6);
    }

    // Touching one file (same size, new time) and retagging another forces
    // exactly those two to be read again.
    {
        QFile touched(paths.at(2));
        QVERIFY(touched.open(QIODevice::ReadWrite));
        QVERIFY(touched.setFileTime(touched.fileTime(QFileDevice::FileModificationTime).addSecs(30),
                                    QFileDevice::FileModificationTime));
    }
    QVERIFY(fixtures::writeTags(paths.at(4), {{"TITLE", {"Renamed"}}, {"ARTIST", {"Anna"}},
                                              {"ALBUM", {"Record"}}, {"TRACKNUMBER", {"5"}}}));
    reads = tagReadCount();
    scanner.scan({root()});
    QCOMPARE(tagReadCount() - reads, quint64(2));
    bool renamed = false;
    for (const Track& track : scanner.tracks())
        renamed = renamed || track.title == QLatin1String("Renamed");
    QVERIFY(renamed);

    reads = tagReadCount();
    scanner.scan({root()});
    QCOMPARE(tagReadCount(), reads);
}

// A rescan in a running process never reads the settings file: with the
// file's cache gone, the scanner still knows every file.
void TestLibraryScan::rescanTakesTheCacheFromMemory()
{
    for (int i = 1; i <= 3; ++i)
        QVERIFY(!makeTrack(QStringLiteral("%1.wav").arg(i), QStringLiteral("Song %1").arg(i), i).isEmpty());
    LibraryScanner scanner;
    scanner.scan({root()});
    QCOMPARE(scanner.tracks().size(), 3);
    flushSettingsStore();
    const QString ini = QSettings().fileName();
    {
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[libraryScanCache]\n");
    }
    quint64 reads = tagReadCount();
    scanner.scan({root()});
    QCOMPARE(tagReadCount(), reads);
    QCOMPARE(scanner.tracks().size(), 3);

    // A new run has only the file, and reads the files again.
    LibraryScanner nextRun;
    nextRun.scan({root()});
    QCOMPARE(tagReadCount() - reads, quint64(3));
}

// The scan that leaves the calling thread free gives the library a scan on
// the calling thread gives, with one scanFinished per call, also when a
// second scan is asked for while the first one runs.
void TestLibraryScan::scanOffTheCallingThreadGivesTheSameLibrary()
{
    for (int i = 1; i <= 40; ++i) {
        const QString album = QStringLiteral("Record %1").arg(i % 5);
        QVERIFY(!makeTrack(QStringLiteral("%1/%2.wav").arg(i % 5).arg(i), QStringLiteral("Song %1").arg(i), i, album)
                     .isEmpty());
    }
    LibraryScanner reference;
    reference.scan({root()});

    LibraryScanner scanner;
    scanner.setCdTracks({});
    QSignalSpy finished(&scanner, &LibraryScanner::scanFinished);
    bool nestedRan = false;
    // Started from inside the first scan's wait when that wait runs events.
    QTimer::singleShot(0, &scanner, [&] {
        nestedRan = true;
        scanner.scanKeepingEventsRunning({root()});
    });
    scanner.scanKeepingEventsRunning({root()});
    QTRY_VERIFY(nestedRan);
    QTRY_COMPARE(finished.size(), 2);
    finished.clear();
    // Two scans in a row off the calling thread: each result in turn.
    scanner.scanKeepingEventsRunning({root() + QStringLiteral("/1")});
    QCOMPARE(finished.size(), 1);
    QCOMPARE(scanner.tracks().size(), 8);
    scanner.scanKeepingEventsRunning({root()});
    QCOMPARE(finished.size(), 2);
    QCOMPARE(scanner.tracks().size(), reference.tracks().size());
    for (int i = 0; i < reference.tracks().size(); ++i) {
        QCOMPARE(scanner.tracks().at(i).path, reference.tracks().at(i).path);
        QCOMPARE(scanner.tracks().at(i).id, i);
        QCOMPARE(scanner.tracks().at(i).metadata, reference.tracks().at(i).metadata);
    }
    QCOMPARE(scanner.albums().size(), reference.albums().size());
    for (int i = 0; i < reference.albums().size(); ++i) {
        QCOMPARE(scanner.albums().at(i).key, reference.albums().at(i).key);
        QCOMPARE(scanner.albums().at(i).trackIds, reference.albums().at(i).trackIds);
    }
    QCOMPARE(scanner.searchAlbums(QStringLiteral("song 7"), false), reference.searchAlbums(QStringLiteral("song 7"), false));
}

namespace {

// What the album list and the track lists show of a library: each album in
// order with its tracks in album order, by path and the fields shown.
QStringList shownAlbums(const LibraryScanner& scanner)
{
    QStringList lines;
    for (const Album& album : scanner.albums()) {
        QStringList tracks;
        for (int id : album.trackIds) {
            const Track* track = scanner.trackAt(id);
            tracks.append(track ? QStringLiteral("%1 %2 %3").arg(track->path, track->title).arg(track->trackNo)
                                : QStringLiteral("missing %1").arg(id));
        }
        lines.append(QStringList{album.key, album.title, album.artistText(), album.releaseDate, tracks.join(',')}
                         .join(QLatin1Char('|')));
    }
    return lines;
}

} // namespace

// A new run shows the library the scan cache holds at once; its first scan
// then confirms it without a second scanFinished, or, when the folders
// changed since, replaces it with what a plain scan finds.
void TestLibraryScan::libraryShownFromTheCacheIsConfirmedByTheScan_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("refills");
    QTest::newRow("nothing changed") << "" << 1;
    QTest::newRow("a file retagged") << "retag" << 2;
    // Not shown at all: the first look walks the folders as they are.
    QTest::newRow("a file removed") << "remove" << 1;
    QTest::newRow("a file added") << "add" << 2;
}

void TestLibraryScan::libraryShownFromTheCacheIsConfirmedByTheScan()
{
    QFETCH(QString, change);
    QFETCH(int, refills);
    for (int i = 1; i <= 30; ++i) {
        QVERIFY(!makeTrack(QStringLiteral("%1/%2.wav").arg(i % 4).arg(i), QStringLiteral("Song %1").arg(i), i,
                           QStringLiteral("Record %1").arg(i % 4))
                     .isEmpty());
    }
    // Files the cache knows that a scan of the root would not list: an
    // incomplete one, one in a hidden folder, one in another folder.
    QVERIFY(!makeTrack(QStringLiteral("incomplete.wav"), QStringLiteral("Other"), 0).isEmpty());
    QVERIFY(!makeTrack(QStringLiteral(".hidden/h.wav"), QStringLiteral("Hidden"), 1).isEmpty());
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(fixtures::copyFile(root() + QStringLiteral("/1/1.wav"), elsewhere + QStringLiteral("/e.wav")));
    {
        LibraryScanner first;
        first.scan({root(), elsewhere, root() + QStringLiteral("/.hidden")});
        QCOMPARE(first.tracks().size(), 32);
    }
    flushSettingsStore();
    QStringList shownBefore;
    {
        LibraryScanner plain;
        plain.scan({root()});
        shownBefore = shownAlbums(plain);
        QCOMPARE(plain.tracks().size(), 30);
    }

    if (change == QLatin1String("retag")) {
        QVERIFY(fixtures::writeTags(root() + QStringLiteral("/2/6.wav"),
                                    {{"TITLE", {"Renamed"}}, {"ARTIST", {"Anna"}}, {"ALBUM", {"Record 2"}},
                                     {"TRACKNUMBER", {"6"}}}));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(root() + QStringLiteral("/3/7.wav")));
        LibraryScanner plain;
        plain.scan({root()});
        shownBefore = shownAlbums(plain);
    } else if (change == QLatin1String("add")) {
        QVERIFY(!makeTrack(QStringLiteral("0/40.wav"), QStringLiteral("Song 40"), 40, QStringLiteral("Record 0"))
                     .isEmpty());
    }

    LibraryScanner scanner;
    QSignalSpy finished(&scanner, &LibraryScanner::scanFinished);
    const quint64 reads = tagReadCount();
    scanner.showCachedLibrary({root()});
    QVERIFY(finished.wait(20000));
    // The files there now, as the cache knows them: a change of a file since
    // shows only after the scan.
    QCOMPARE(shownAlbums(scanner), shownBefore);
    QCOMPARE(tagReadCount(), reads);

    scanner.scanKeepingEventsRunning({root()});
    QCOMPARE(finished.size(), refills);
    QCOMPARE(tagReadCount() - reads, quint64(change == QLatin1String("retag") || change == QLatin1String("add")));
    LibraryScanner plain;
    plain.scan({root()});
    QCOMPARE(shownAlbums(scanner), shownAlbums(plain));
    for (int i = 0; i < scanner.tracks().size(); ++i)
        QCOMPARE(scanner.tracks().at(i).id, i);
    QCOMPARE(scanner.searchAlbums(QStringLiteral("song 2"), false).size(),
             plain.searchAlbums(QStringLiteral("song 2"), false).size());

    // Later scans are plain scans: each refills once.
    scanner.scanKeepingEventsRunning({root()});
    QCOMPARE(finished.size(), refills + 1);
}

// A rescan that finds the folders as they were keeps the library it has:
// the very same list, nothing copied. One that finds a change replaces it,
// and every track that did not change shares its texts (its path too) with
// the library before: a running program never holds them twice.
void TestLibraryScan::rescanKeepsWhatDidNotChange()
{
    QStringList paths;
    for (int i = 1; i <= 24; ++i) {
        paths.append(makeTrack(QStringLiteral("%1/%2.wav").arg(i % 3).arg(i), QStringLiteral("Song %1").arg(i), i,
                               QStringLiteral("Record %1").arg(i % 3)));
        QVERIFY(!paths.last().isEmpty());
    }
    LibraryScanner scanner;
    QSignalSpy finished(&scanner, &LibraryScanner::scanFinished);
    scanner.scan({root()});
    const QList<Track> first = scanner.tracks();
    const QStringList firstAlbums = shownAlbums(scanner);

    scanner.scan({root()});
    QCOMPARE(finished.size(), 2);
    QVERIFY(scanner.tracks().constData() == first.constData());
    QCOMPARE(shownAlbums(scanner), firstAlbums);

    // With CD tracks handed in since, the same files give the library with
    // them, as a regrouping would.
    Track cd;
    cd.title = QStringLiteral("Disc Song");
    cd.album = QStringLiteral("Disc");
    cd.albumArtist = QStringLiteral("Anna");
    cd.artists = QStringList{QStringLiteral("Anna")};
    cd.trackNo = 1;
    cd.path = QStringLiteral("tvncd://track?track=1");
    scanner.setCdTracks({cd});
    scanner.scan({root()});
    QCOMPARE(scanner.tracks().size(), first.size() + 1);
    QVERIFY(scanner.tracks().last().cdTrack);
    QCOMPARE(scanner.albums().size(), 4);
    scanner.setCdTracks({});

    // Catalogue tracks forgotten just before a rescan (as the window does
    // when it fetches the catalogue afresh) leave with the rescan of the
    // same files, in the one refill it reports.
    Track remote = cd;
    remote.cdTrack = false;
    remote.title = QStringLiteral("Remote Song");
    remote.album = QStringLiteral("Remote");
    remote.path = QStringLiteral("https://music.example/audio/r1/song.mp3");
    scanner.setRemoteTracks({remote});
    QCOMPARE(scanner.tracks().size(), first.size() + 1);
    scanner.forgetRemoteTracksUntilNextScan();
    finished.clear();
    scanner.scan({root()});
    QCOMPARE(finished.size(), 1);
    QCOMPARE(scanner.tracks().size(), first.size());
    QCOMPARE(shownAlbums(scanner), firstAlbums);

    // One file touched: the library is new, the rest of it shared.
    {
        QFile touched(paths.at(4));
        QVERIFY(touched.open(QIODevice::ReadWrite));
        QVERIFY(touched.setFileTime(touched.fileTime(QFileDevice::FileModificationTime).addSecs(30),
                                    QFileDevice::FileModificationTime));
    }
    const QList<Track> before = scanner.tracks();
    scanner.scan({root()});
    QVERIFY(scanner.tracks().constData() != before.constData());
    QCOMPARE(scanner.tracks().size(), before.size());
    QHash<QString, const Track*> byPath;
    for (const Track& track : before)
        byPath.insert(track.path, &track);
    for (const Track& track : scanner.tracks()) {
        const Track* old = byPath.value(track.path);
        QVERIFY(old);
        if (track.path == paths.at(4))
            continue;
        QVERIFY2(track.path.isSharedWith(old->path), qPrintable(track.path));
        QVERIFY(track.title.isSharedWith(old->title));
        QVERIFY(track.metadata.isSharedWith(old->metadata));
    }
    LibraryScanner plain;
    plain.scan({root()});
    QCOMPARE(shownAlbums(scanner), shownAlbums(plain));
}

namespace {

// Bytes the program holds through the allocator.
qint64 allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#else
    return 0;
#endif
}

#ifdef Q_OS_LINUX
// Threads of this process with one of these names. A thread keeps its name
// until it is gone, through its thread-local clean-up, which runs after Qt
// has already reported it finished.
int threadsNamed(const QByteArrayList& names)
{
    int count = 0;
    QDirIterator tasks(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        QFile comm(tasks.next() + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && names.contains(comm.readAll().trimmed()))
            ++count;
    }
    return count;
}
#endif

} // namespace

// Every rescan of a changed folder replaces the library; what it replaced
// is let go, so what the program holds stays the same from rescan to
// rescan. (What the allocator keeps of it, resident memory, the benchmark
// measures.)
//
// A thread that reads files or writes cache entries keeps working memory of
// its own from file to file (the tag reader's windows, scratch for entries:
// ~31 KB), and the allocator keeps freed blocks per thread, counted as held.
// Which threads get a scan's batches is the scheduler's choice: on a busy
// machine a thread first got one in a later rescan, and three such threads
// made 130 KB of growth. So each scan runs on a thread of its own, and
// before each count that thread and the pool's threads have ended, their
// thread-local memory let go: nothing a thread keeps for itself is counted.
void TestLibraryScan::rescansFreeWhatTheyReplaced()
{
#ifndef Q_OS_LINUX
    QSKIP("waits for threads to end through /proc");
#else
    QStringList paths;
    for (int i = 1; i <= 120; ++i) {
        paths.append(makeTrack(QStringLiteral("%1/%2.wav").arg(i % 10).arg(i), QStringLiteral("Song %1").arg(i), i,
                               QStringLiteral("Record %1").arg(i % 10)));
        QVERIFY(!paths.last().isEmpty());
    }
    // The store's writer is a thread for the program's life that takes the
    // name of the thread it was started from: not a scan's.
    SettingsStore::instance();
    LibraryScanner scanner;
    // The thread each scan runs on, and the name Qt gives a pool's threads.
    const QByteArrayList scanThreadNames{QByteArrayLiteral("test's scan"), QByteArrayLiteral("Thread (pooled)")};
    const auto scanOnAThreadOfItsOwn = [&] {
        std::unique_ptr<QThread> thread(QThread::create([&] { scanner.scan({root()}); }));
        thread->setObjectName(QString::fromLatin1(scanThreadNames.first()));
        thread->start();
        thread->wait();
    };
    const auto rescanAfterTouching = [&](int i) {
        QFile touched(paths.at(i));
        QVERIFY(touched.open(QIODevice::ReadWrite));
        QVERIFY(touched.setFileTime(touched.fileTime(QFileDevice::FileModificationTime).addSecs(30 + i),
                                    QFileDevice::FileModificationTime));
        touched.close();
        const QList<Track> before = scanner.tracks();
        scanOnAThreadOfItsOwn();
        QVERIFY(scanner.tracks().constData() != before.constData());
        flushSettingsStore();
        QCoreApplication::processEvents();
    };
    // Qt reports a thread finished before its thread-local clean-up has run:
    // the wait is for the threads themselves to be gone.
    const auto endScanThreads = [&] {
        QThreadPool::globalInstance()->waitForDone();
        QTRY_VERIFY_WITH_TIMEOUT(threadsNamed(scanThreadNames) == 0, 60000);
    };
    scanOnAThreadOfItsOwn();
    rescanAfterTouching(0);
    endScanThreads();
    if (QTest::currentTestFailed())
        return;
    const qint64 afterFirst = allocatedBytes();
    for (int i = 1; i <= 4; ++i)
        rescanAfterTouching(i * 7);
    endScanThreads();
    if (QTest::currentTestFailed())
        return;
    const qint64 afterFifth = allocatedBytes();
    // A library of these files holds a few hundred kilobytes: one kept
    // across each rescan would show many times over.
    QVERIFY2(afterFifth - afterFirst < 96 * 1024,
             qPrintable(QStringLiteral("%1 -> %2 bytes").arg(afterFirst).arg(afterFifth)));
#endif
}

namespace {

#ifdef Q_OS_LINUX
// The most the process has had resident, in bytes, since the last reset.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

bool resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}
#endif

} // namespace

// At a large library the scan cache is most of a settings file of a hundred
// megabytes. Reading the settings, a first scan that takes the library from
// that cache and a settings save each go through the whole file, and none
// holds it in memory whole: the process's peak grows by far less than the
// file. What the save writes is the old file, byte for byte, with the change
// behind it.
void TestLibraryScan::largeStoredCacheIsNeverResidentWhole()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the peak resident size from /proc");
#else
    SettingsStore& store = SettingsStore::instance();
    store.setValue(QStringLiteral("library/folders"), QStringList{root()});
    for (int i = 1; i <= 3; ++i)
        QVERIFY(!makeTrack(QStringLiteral("%1.wav").arg(i), QStringLiteral("Song %1").arg(i), i).isEmpty());
    {
        LibraryScanner scanner;
        scanner.scan({root()});
        QCOMPARE(scanner.tracks().size(), 3);
    }
    QVERIFY(flushSettingsStore());

    // Other files' entries behind those, in a second section of the group,
    // and a section after it all.
    const QString path = store.fileName();
    {
        QFile ini(path);
        QVERIFY(ini.open(QIODevice::Append));
        QByteArray line = QByteArray(40, '0') + "=\"@ByteArray({\\\"album\\\":\\\"" + QByteArray(2000, 'a')
            + "\\\"})\"\n";
        QVERIFY(ini.write("\n[libraryScanCache]\n") > 0);
        for (int i = 0; i < 17000; ++i) {
            const QByteArray number = QByteArray::number(i);
            std::memcpy(line.data() + 40 - number.size(), number.constData(), size_t(number.size()));
            QVERIFY(ini.write(line) == line.size());
        }
        QVERIFY(ini.write("\n[zz]\nafter=1\n") > 0);
    }
    QFile before(path);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray old = before.readAll();
    before.close();
    QVERIFY(old.size() > 32 << 20);

    QVERIFY(resetPeakResident());
    const qint64 peakBefore = peakResidentBytes();
    const quint64 readsBefore = tagReadCount();
    QCOMPARE(store.value(QStringLiteral("zz/after")).toString(), QStringLiteral("1"));
    {
        LibraryScanner scanner;
        scanner.scan({root()});
        QCOMPARE(scanner.tracks().size(), 3);
    }
    QCOMPARE(tagReadCount(), readsBefore);
    store.setValue(QStringLiteral("zz/saved"), 2);
    QVERIFY(flushSettingsStore());
    // Each step alone would hold the file whole; what else they take is far
    // less, freed memory the sanitizer's allocator holds back included.
    const qint64 grown = peakResidentBytes() - peakBefore;
    QVERIFY2(grown < old.size() * 3 / 4,
             qPrintable(QStringLiteral("peak grew by %1 MB for a file of %2 MB").arg(grown >> 20).arg(old.size() >> 20)));
    QCOMPARE(store.bulkGroup(QStringLiteral("libraryScanCache")).size(), 17003);

    QFile after(path);
    QVERIFY(after.open(QIODevice::ReadOnly));
    const QByteArray written = after.readAll();
    QVERIFY(written.startsWith(old));
    QCOMPARE(written.mid(old.size()), QByteArray("saved=2\n"));
#endif
}

namespace {

// The child of killedWhileTheCacheIsWrittenLeavesItWhole: a cold scan in a
// program of its own over the given application folder, whose new cache
// entries the store then writes while the parent kills it.
int scanThenFlush(const QString& appDir, const QString& root)
{
    setAppDirPathOverride(appDir);
    useIniSettingsInConfigDir();
    LibraryScanner scanner;
    scanner.scan({root});
    std::printf("scanned %d\n", int(scanner.tracks().size()));
    std::fflush(stdout);
    return flushSettingsStore() ? 0 : 1;
}

} // namespace

// kill -9 while the store writes a scan's new cache entries behind a large
// cache leaves the settings file whole: the old one, or the new one with
// every new entry, never a part of them; and a finished write is read back
// whole, the next scan taking every file from it.
void TestLibraryScan::killedWhileTheCacheIsWrittenLeavesItWhole()
{
#ifndef Q_OS_UNIX
    QSKIP("needs SIGKILL");
#else
    const int files = 30;
    for (int i = 0; i < files; ++i) {
        QVERIFY(!makeTrack(QStringLiteral("%1/%2.wav").arg(i % 6).arg(i), QStringLiteral("Song %1").arg(i), i + 1,
                           QStringLiteral("Record %1").arg(i % 6))
                     .isEmpty());
    }
    // The entries of files elsewhere, enough that each write of the file
    // takes a while.
    const QString path = SettingsStore::instance().fileName();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QByteArray old = "[library]\nfolders=" + root().toUtf8() + "\n\n[libraryScanCache]\n";
    {
        QByteArray line = 'q' + QByteArray(39, '0') + "=\"@ByteArray({\\\"album\\\":\\\"" + QByteArray(1000, 'a')
            + "\\\"})\"\n";
        for (int i = 0; i < 1500; ++i) {
            const QByteArray number = QByteArray::number(i);
            std::memcpy(line.data() + 40 - number.size(), number.constData(), size_t(number.size()));
            old += line;
        }
    }
    const QString folder = QFileInfo(path).absolutePath();
    const auto countEntries = [&](int& others, int& scanned) {
        QSettings settings(path, QSettings::IniFormat);
        QCOMPARE(settings.status(), QSettings::NoError);
        settings.beginGroup(QStringLiteral("libraryScanCache"));
        others = scanned = 0;
        for (const QString& key : settings.childKeys()) {
            if (key.startsWith(QLatin1Char('q'))) {
                ++others;
                continue;
            }
            ++scanned;
            FileStamp stamp;
            Track track;
            QVERIFY(decodeCachedEntry(settings.value(key).toByteArray(), stamp, track));
            QCOMPARE(scanCacheKey(cachedEntryPath(track)), QStringLiteral("libraryScanCache/") + key);
        }
    };
    for (int run = 0; run < 2; ++run) {
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(old), old.size());
        }
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--scan-then-flush"), m_dir->path(), root()});
        QVERIFY(child.waitForStarted());
        const bool last = run == 1;
        if (!last) {
            // Killed as soon as the new file is seen being written (a write
            // that ends before it is seen leaves the new file, as it may).
            const pid_t pid = pid_t(child.processId());
            QVERIFY(pid > 0);
            QElapsedTimer waited;
            waited.start();
            bool writing = false;
            while (!writing && !child.waitForFinished(0) && waited.elapsed() < 60000) {
                writing = !QDir(folder).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden).isEmpty();
                if (!writing)
                    QThread::usleep(100);
            }
            if (child.state() != QProcess::NotRunning)
                ::kill(pid, SIGKILL);
        }
        QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(60000));
        int others = 0;
        int scanned = 0;
        countEntries(others, scanned);
        QCOMPARE(others, 1500);
        if (last)
            QCOMPARE(scanned, files);
        else
            QVERIFY2(scanned == 0 || scanned == files, qPrintable(QString::number(scanned)));
    }

    // Read back by a scan of this process, which opens no file.
    const quint64 reads = tagReadCount();
    LibraryScanner scanner;
    scanner.scan({root()});
    QCOMPARE(scanner.tracks().size(), files);
    QCOMPARE(tagReadCount(), reads);
    for (const Track& track : scanner.tracks()) {
        const Track read = readTrackTags(track.path, -1);
        QCOMPARE(track.title, read.title);
        QCOMPARE(track.metadata, read.metadata);
    }
#endif
}

void TestLibraryScan::cacheEntryFormat()
{
    const QString path = makeTrack(QStringLiteral("song.wav"), QStringLiteral("Song"), 3);
    QVERIFY(!path.isEmpty());
    LibraryScanner scanner;
    scanner.scan({root()});
    QCOMPARE(scanner.tracks().size(), 1);

    const QString key = scanCacheKey(path);
    QVERIFY(key.startsWith(QLatin1String("libraryScanCache/")));
    QCOMPARE(key, QStringLiteral("libraryScanCache/")
                      + QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha1).toHex()));
    flushSettingsStore();
    const QByteArray stored = QSettings().value(key).toByteArray();
    SettingsStore& settings = SettingsStore::instance();
    QVERIFY(!stored.contains('\n'));
    QJsonObject object = QJsonDocument::fromJson(stored).object();
    const QFileInfo info(path);
    QCOMPARE(object.value("size").toString(), QString::number(info.size()));
    QCOMPARE(object.value("modified").toString(), QString::number(info.lastModified().toMSecsSinceEpoch()));
    QCOMPARE(object.value("trackNo").toInt(), 3);
    QCOMPARE(object.value("title").toString(), QStringLiteral("Song"));
    QVERIFY(object.value("metadataComplete").toBool());
    QVERIFY(!object.contains("path"));
    QVERIFY(!object.contains("id"));

    // Numbers where strings were written are still a match.
    object.insert("size", double(info.size()));
    settings.setValue(key, QJsonDocument(object).toJson(QJsonDocument::Compact));
    Track track;
    QVERIFY(loadCachedTrack(path, info, 5, track));
    QCOMPARE(track.id, 5);
    QCOMPARE(track.path, path);
    QCOMPARE(track.metadata, scanner.tracks().first().metadata);

    // A stale or broken entry is a miss that leaves the track alone.
    object.insert("size", QString::number(info.size() + 1));
    settings.setValue(key, QJsonDocument(object).toJson(QJsonDocument::Compact));
    Track untouched;
    untouched.title = QStringLiteral("keep");
    QVERIFY(!loadCachedTrack(path, info, 0, untouched));
    settings.setValue(key, QByteArray("{not json"));
    QVERIFY(!loadCachedTrack(path, info, 0, untouched));
    QCOMPARE(untouched.title, QStringLiteral("keep"));

    // The scanner keeps what it read in memory; a new one (a new run)
    // finds the broken entry, reads the file again and mends it.
    quint64 reads = tagReadCount();
    scanner.scan({root()});
    QCOMPARE(tagReadCount(), reads);
    LibraryScanner nextRun;
    nextRun.scan({root()});
    QCOMPARE(tagReadCount() - reads, quint64(1));
    QVERIFY(loadCachedTrack(path, info, 0, untouched));
}

void TestLibraryScan::cacheEntryTextMatchesTheJsonWriter()
{
    Track track;
    track.discNo = 2;
    track.trackNo = -7;
    track.durationMs = 123456789012LL;
    track.album = QStringLiteral("Quote \" back\\slash /slash");
    track.albumArtist = QString::fromUtf8("Bj\xc3\xb6rk \xe6\xbc\xa2 \xf0\x9f\x8e\xb5");
    track.title = QStringLiteral("controls \x01\x08\x0c\n\r\t\x1f end");
    track.title.append(QChar(0xd800)).append(QStringLiteral(" lone ")).append(QChar(0xdc00));
    track.artists = QStringList{QStringLiteral("A"), QString(), QStringLiteral("\u00e9\u20ac")};
    track.metadataComplete = true;
    track.metadata = QStringList{QStringLiteral("tag.title: x"), QStringLiteral("file.path: C:\\music\\x.flac")};
    track.coverPath = QStringLiteral("https://example.test/c.jpg?a=1&b=2");
    track.releaseDate = QStringLiteral("2003-01-02T03:04:05");
    track.unsyncedLyrics = QStringLiteral("line one\nline two\u007f");
    track.releaseOrder = 12;
    track.remoteSite = true;
    const FileStamp stamp{4096, 1700000000123LL};

    // The table's members, through Qt's own writer.
    QJsonObject object;
    object.insert("size", QString::number(stamp.size));
    object.insert("modified", QString::number(stamp.modifiedMs));
    object.insert("discNo", track.discNo);
    object.insert("trackNo", track.trackNo);
    object.insert("durationMs", QString::number(track.durationMs));
    object.insert("album", track.album);
    object.insert("albumArtist", track.albumArtist);
    object.insert("title", track.title);
    object.insert("artists", QJsonArray::fromStringList(track.artists));
    object.insert("metadataComplete", track.metadataComplete);
    object.insert("metadata", QJsonArray::fromStringList(track.metadata));
    object.insert("coverPath", track.coverPath);
    object.insert("releaseDate", track.releaseDate);
    object.insert("unsyncedLyrics", track.unsyncedLyrics);
    object.insert("releaseOrder", track.releaseOrder);
    object.insert("remoteSite", track.remoteSite);
    object.insert("cdTrack", track.cdTrack);
    QCOMPARE(encodeCachedTrack(stamp, track), QJsonDocument(object).toJson(QJsonDocument::Compact));

    Track decoded;
    QVERIFY(decodeCachedTrack(encodeCachedTrack(stamp, track), QStringLiteral("/x"), stamp, 4, decoded));
    QCOMPARE(decoded.album, track.album);
    QCOMPARE(decoded.albumArtist, track.albumArtist);
    QCOMPARE(decoded.artists, track.artists);
    QCOMPARE(decoded.metadata, track.metadata);
    QCOMPARE(decoded.unsyncedLyrics, track.unsyncedLyrics);
    QCOMPARE(decoded.durationMs, track.durationMs);
    QCOMPARE(decoded.trackNo, track.trackNo);
    QCOMPARE(decoded.releaseOrder, track.releaseOrder);
    QVERIFY(decoded.remoteSite);

    // U+FEFF alone is written escaped: both readers keep it so, while Qt's
    // reader drops it raw at the start of a text (as Qt's writer leaves it).
    Track marked;
    marked.title = QStringLiteral("\uFEFFSong \uFEFF");
    const QByteArray entry = encodeCachedTrack(stamp, marked);
    QVERIFY2(entry.contains(R"("title":"\ufeffSong \ufeff")"), entry.constData());
    QCOMPARE(QJsonDocument::fromJson(entry).object().value("title").toString(), marked.title);
    QVERIFY(decodeCachedTrack(entry, QStringLiteral("/x"), stamp, 4, decoded));
    QCOMPARE(decoded.title, marked.title);
}

namespace {

QStringList jsonStrings(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& element : value.toArray())
        list.append(element.toString());
    return list;
}

qint64 jsonInt64(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        return ok ? number : 0;
    }
    return value.isDouble() ? value.toInteger() : 0;
}

// The obvious decoding of an entry, through QJsonDocument, that the fast one
// must agree with.
bool referenceDecode(const QByteArray& data, const FileStamp& stamp, Track& track)
{
    const QJsonObject object = QJsonDocument::fromJson(data).object();
    if (data.isEmpty() || jsonInt64(object.value("size")) != stamp.size
        || jsonInt64(object.value("modified")) != stamp.modifiedMs)
        return false;
    track = Track();
    track.discNo = object.value("discNo").toInt();
    track.trackNo = object.value("trackNo").toInt();
    track.durationMs = jsonInt64(object.value("durationMs"));
    track.album = object.value("album").toString();
    track.albumArtist = object.value("albumArtist").toString();
    track.title = object.value("title").toString();
    track.artists = jsonStrings(object.value("artists"));
    track.metadataComplete = object.value("metadataComplete").toBool();
    track.metadata = jsonStrings(object.value("metadata"));
    track.coverPath = object.value("coverPath").toString();
    track.releaseDate = object.value("releaseDate").toString();
    track.unsyncedLyrics = object.value("unsyncedLyrics").toString();
    track.releaseOrder = object.value("releaseOrder").toInt();
    track.remoteSite = object.value("remoteSite").toBool();
    track.cdTrack = object.value("cdTrack").toBool();
    return true;
}

} // namespace

void TestLibraryScan::cacheEntryDecodesAsQtJsonReadsIt_data()
{
    QTest::addColumn<QByteArray>("entry");

    Track rich;
    rich.discNo = 2;
    rich.trackNo = -7;
    rich.durationMs = 123456789012LL;
    rich.album = QStringLiteral("Quote \" back\\slash /slash");
    rich.albumArtist = QString::fromUtf8("Bj\xc3\xb6rk \xe6\xbc\xa2 \xf0\x9f\x8e\xb5");
    rich.title = QStringLiteral("controls \x01\x08\x0c\n\r\t\x1f end");
    rich.title.append(QChar(0xd800)).append(QStringLiteral(" lone ")).append(QChar(0xdc00));
    rich.artists = QStringList{QStringLiteral("A"), QString(), QStringLiteral("\u00e9\u20ac")};
    rich.metadataComplete = true;
    rich.metadata = QStringList{QStringLiteral("tag.title: x"), QStringLiteral("file.size: 4096 bytes")};
    rich.unsyncedLyrics = QStringLiteral("line one\nline two\u007f");
    rich.releaseOrder = 12;
    rich.cdTrack = true;
    const FileStamp stamp{4096, 1700000000123LL};
    QTest::newRow("written by the writer") << encodeCachedTrack(stamp, rich);
    QTest::newRow("written by the writer, plain") << encodeCachedTrack(stamp, Track());
    QTest::newRow("stale stamp") << encodeCachedTrack(FileStamp{4097, stamp.modifiedMs}, rich);
    // An untagged "\uFEFFSong.wav" is titled with the mark: the cache must
    // give back the same title the first scan gave.
    Track marked;
    marked.title = QStringLiteral("\uFEFFSong");
    marked.album = QStringLiteral("\uFEFF");
    marked.artists = QStringList{QStringLiteral("\uFEFFAnna"), QStringLiteral("B\uFEFF")};
    QTest::newRow("written by the writer, texts starting with U+FEFF") << encodeCachedTrack(stamp, marked);

    const QByteArray stampText = R"("modified":"1700000000123","size":"4096")";
    const auto entry = [&](const QByteArray& members) { return "{" + members + "," + stampText + "}"; };
    QTest::newRow("members in another order")
        << QByteArray(R"({"size":"4096","title":"T","modified":"1700000000123","album":"A"})");
    QTest::newRow("spaces") << QByteArray(R"({ "title" : "T", "modified":"1700000000123","size":"4096" })");
    QTest::newRow("size as a number") << QByteArray(R"({"modified":"1700000000123","size":4096,"title":"T"})");
    QTest::newRow("size with a plus") << QByteArray(R"({"modified":"1700000000123","size":"+4096"})");
    QTest::newRow("fractional track number") << entry(R"("trackNo":3.5)");
    QTest::newRow("track number as text") << entry(R"("trackNo":"3")");
    QTest::newRow("track number with a leading zero") << entry(R"("trackNo":03)");
    QTest::newRow("track number past int") << entry(R"("trackNo":4294967296)");
    QTest::newRow("negative numbers") << entry(R"("discNo":-1,"durationMs":"-5","releaseOrder":-0)");
    QTest::newRow("huge duration") << entry(R"("durationMs":"9223372036854775807")");
    QTest::newRow("text where a flag goes") << entry(R"("cdTrack":"true","remoteSite":1)");
    QTest::newRow("null text") << entry(R"("title":null,"artists":[null,"x"])");
    QTest::newRow("a member twice") << entry(R"("title":"one","title":"two")");
    QTest::newRow("a member unknown") << entry(R"("title":"T","rating":5)");
    QTest::newRow("escapes") << entry(R"("title":"a\/b\u00e9\u20ac\u0000c\"d")");
    QTest::newRow("escaped pair") << entry(R"("title":"\ud83c\udfb5")");
    QTest::newRow("escaped lone half") << entry(R"("title":"x\udc00y")");
    QTest::newRow("escaped U+FEFF first") << entry(R"("title":"\ufeffSong","artists":["\ufeff","\ufeffx"])");
    QTest::newRow("raw U+FEFF first") << entry("\"title\":\"\xef\xbb\xbfSong\",\"album\":\"\xef\xbb\xbf\xef\xbb\xbf\"");
    QTest::newRow("raw U+FEFF first, an escape behind") << entry("\"title\":\"\xef\xbb\xbf\\n\",\"album\":\"\xef\xbb\xbf\\u00e9\"");
    QTest::newRow("raw U+FEFF alone") << entry("\"title\":\"\xef\xbb\xbf\",\"artists\":[\"\xef\xbb\xbf\",\"x\xef\xbb\xbf\"]");
    QTest::newRow("escaped non-character") << entry(R"("title":"\uffff\ufdd0")");
    QTest::newRow("raw non-character") << entry("\"title\":\"\xef\xbf\xbf\"");
    QTest::newRow("invalid utf-8") << entry("\"title\":\"\xc3\x28\"");
    QTest::newRow("utf-8 surrogate") << entry("\"title\":\"\xed\xa0\x80\"");
    QTest::newRow("raw control character") << entry("\"title\":\"a\tb\"");
    QTest::newRow("bad escape") << entry(R"("title":"\q")");
    QTest::newRow("empty lists") << entry(R"("artists":[],"metadata":[])");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("not an object") << QByteArray(R"(["size","4096"])");
    QTest::newRow("garbage behind") << entry(R"("title":"T")") + "x";
    QTest::newRow("space behind") << entry(R"("title":"T")") + " ";
    QTest::newRow("cut short") << entry(R"("title":"T")").chopped(9);
    QTest::newRow("nothing") << QByteArray();
}

// The entry decoder reads what the writer writes in one pass of its own and
// must give exactly what QJsonDocument gives for any entry at all.
void TestLibraryScan::cacheEntryDecodesAsQtJsonReadsIt()
{
    QFETCH(QByteArray, entry);
    const FileStamp stamp{4096, 1700000000123LL};
    Track expected;
    const bool expectedMatch = referenceDecode(entry, stamp, expected);
    Track decoded;
    decoded.title = QStringLiteral("untouched");
    QCOMPARE(decodeCachedTrack(entry, QStringLiteral("/m/x.flac"), stamp, 9, decoded), expectedMatch);
    if (!expectedMatch) {
        QCOMPARE(decoded.title, QStringLiteral("untouched"));
        return;
    }
    QCOMPARE(decoded.id, 9);
    QCOMPARE(decoded.path, QStringLiteral("/m/x.flac"));
    QCOMPARE(decoded.discNo, expected.discNo);
    QCOMPARE(decoded.trackNo, expected.trackNo);
    QCOMPARE(decoded.durationMs, expected.durationMs);
    QCOMPARE(decoded.album, expected.album);
    QCOMPARE(decoded.albumArtist, expected.albumArtist);
    QCOMPARE(decoded.title, expected.title);
    QCOMPARE(decoded.artists, expected.artists);
    QCOMPARE(decoded.metadataComplete, expected.metadataComplete);
    QCOMPARE(decoded.metadata, expected.metadata);
    QCOMPARE(decoded.coverPath, expected.coverPath);
    QCOMPARE(decoded.releaseDate, expected.releaseDate);
    QCOMPARE(decoded.unsyncedLyrics, expected.unsyncedLyrics);
    QCOMPARE(decoded.releaseOrder, expected.releaseOrder);
    QCOMPARE(decoded.remoteSite, expected.remoteSite);
    QCOMPARE(decoded.cdTrack, expected.cdTrack);
}

// An entry's bytes read straight from the settings file's text must be the
// bytes the store gives for that text, for what the store writes and for
// anything else a file may hold.
void TestLibraryScan::storedEntryBytesAsTheStoreReadsThem_data()
{
    QTest::addColumn<QByteArray>("text");
    Track track;
    track.title = QString::fromUtf8("Caf\xc3\xa9 \"quoted\" back\\slash, comma; semi = eq");
    track.metadata = QStringList{QStringLiteral("file.path: /music/a (1).flac"), QStringLiteral("tag.x: \t\n")};
    const QByteArray entry = encodeCachedTrack(FileStamp{4096, 1700000000123LL}, track);
    QTest::newRow("an entry as the store writes it") << iniEncodedValue(QVariant(entry));
    Track escapes;
    escapes.title = QStringLiteral("a \\\" b \\\\ c \\u0041 \"\" \\");
    escapes.album = QString::fromUtf8("\xe6\xbc\xa2 \xf0\x9f\x8e\xb5 \\\"");
    escapes.artists = QStringList{QStringLiteral("\uFEFF"), QStringLiteral("x\ny\tz\x01"), QString()};
    escapes.metadata = QStringList{QStringLiteral("file.path: /m/\\\"q\".flac")};
    QTest::newRow("an entry of escapes as the store writes it")
        << iniEncodedValue(QVariant(encodeCachedTrack(FileStamp{1, 2}, escapes)));
    QTest::newRow("bytes of every value") << iniEncodedValue(QVariant([] {
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(char(i));
        return all;
    }()));
    QTest::newRow("a short array") << iniEncodedValue(QVariant(QByteArray("x")));
    QTest::newRow("an empty array") << iniEncodedValue(QVariant(QByteArray()));
    QTest::newRow("unquoted") << QByteArray("@ByteArray(abc)");
    QTest::newRow("other escapes") << QByteArray(R"x("@ByteArray(a\tb\?c\'d)")x");
    QTest::newRow("three hex digits") << QByteArray(R"x("@ByteArray(a\x414)")x");
    QTest::newRow("hex then text") << QByteArray(R"x("@ByteArray(a\x4g)")x");
    QTest::newRow("a raw quote inside") << QByteArray(R"x("@ByteArray(a"b)")x");
    QTest::newRow("a raw byte above ASCII") << QByteArray("\"@ByteArray(a\xc3\xa9" "b)\"");
    QTest::newRow("no closing bracket") << QByteArray(R"x("@ByteArray(abc")x");
    QTest::newRow("a backslash at the end") << QByteArray(R"x("@ByteArray(abc\)")x");
    QTest::newRow("space before") << QByteArray(R"x( "@ByteArray(abc)")x");
    QTest::newRow("a plain text") << QByteArray("hello");
    QTest::newRow("a list") << QByteArray("a, b");
}

void TestLibraryScan::storedEntryBytesAsTheStoreReadsThem()
{
    QFETCH(QByteArray, text);
    SettingsBulkEntry entry;
    entry.stored = text;
    QCOMPARE(scanCacheEntryBytes(entry), entry.bytes());
    // An entry read straight from that text is the entry its bytes hold.
    {
        ScanCacheDecoder fromText;
        ScanCacheDecoder fromBytes;
        FileStamp stampA;
        FileStamp stampB;
        Track a;
        Track b;
        QCOMPARE(fromText.decodeStoredEntry(entry, stampA, a), fromBytes.decodeEntry(entry.bytes(), stampB, b));
        QCOMPARE(stampA.size, stampB.size);
        QCOMPARE(stampA.modifiedMs, stampB.modifiedMs);
        QCOMPARE(a.title, b.title);
        QCOMPARE(a.album, b.album);
        QCOMPARE(a.artists, b.artists);
        QCOMPARE(a.metadata, b.metadata);
        QCOMPARE(a.trackNo, b.trackNo);
    }
    const QByteArray bytes = entry.bytes();
    if (cachedEntryPath(bytes).isEmpty())
        QCOMPARE(cachedEntryPath(entry), QString());
    else
        QCOMPARE(cachedEntryPath(entry), cachedEntryPath(bytes));
}

void TestLibraryScan::newEntryTextIsWhatTheStoreWritesForItsBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    Track track;
    track.title = QString::fromUtf8("Caf\xc3\xa9 \"quoted\" back\\slash, comma; semi = eq");
    track.metadata = QStringList{QStringLiteral("file.path: /music/a (1).flac"), QStringLiteral("tag.x: \t\n")};
    QTest::newRow("an entry") << encodeCachedTrack(FileStamp{4096, 1700000000123LL}, track);
    QTest::newRow("an empty array") << QByteArray();
    QTest::newRow("plain") << QByteArray("{\"album\":\"x\"}");
    QTest::newRow("a comma asks for quotes") << QByteArray("a,b");
    QTest::newRow("an equals sign asks for quotes") << QByteArray("a=b");
    QTest::newRow("a semicolon asks for quotes") << QByteArray(";");
    QTest::newRow("blanks at both ends") << QByteArray(" a ");
    QTest::newRow("a zero byte before hex digits") << QByteArray("a\0" "12fG", 6);
    QTest::newRow("a control byte before hex digits") << QByteArray("\x01" "aF9z");
    QTest::newRow("a byte above ASCII before a digit") << QByteArray("\xc3\xa9" "0");
    QTest::newRow("named escapes") << QByteArray("\a\b\f\n\r\t\v\"\\");
    QTest::newRow("bytes of every value") << [] {
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(char(i));
        return all;
    }();
    QByteArray random(4096, Qt::Uninitialized);
    QRandomGenerator generator(49);
    for (char& byte : random)
        byte = char(generator.bounded(256));
    QTest::newRow("random bytes") << random;
}

// The scan writes its new entries in the settings file's own form, made on
// the pool: the very text the store writes for those bytes, and reads back
// as them.
void TestLibraryScan::newEntryTextIsWhatTheStoreWritesForItsBytes()
{
    QFETCH(QByteArray, bytes);
    const QByteArray text = iniEncodedBytes(bytes);
    QCOMPARE(text, iniEncodedValue(QVariant(bytes)));
    QCOMPARE(iniDecodedBytes(text), bytes);
}

void TestLibraryScan::parallelScanMatchesReadingEachFileInWalkOrder()
{
    // Enough files in enough folders that the pool works in several batches
    // and finishes them out of order.
    for (int album = 0; album < 6; ++album) {
        for (int track = 1; track <= 30; ++track) {
            const QString title = track % 10 == 0 ? QString() : QStringLiteral("Song %1").arg(track);
            const QString path = root() + QStringLiteral("/album %1/%2.wav").arg(album).arg(track);
            QDir().mkpath(QFileInfo(path).absolutePath());
            QVERIFY(fixtures::writeWav(path, 10 + track));
            Properties tags{{"ARTIST", {"Anna"}}, {"ALBUM", {QStringLiteral("Album %1").arg(album)}},
                            {"TRACKNUMBER", {QString::number(track)}}};
            if (!title.isEmpty())
                tags.insert(QStringLiteral("TITLE"), {title});
            QVERIFY(fixtures::writeTags(path, tags));
        }
    }
    QStringList walkOrder;
    QDirIterator it(root(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        walkOrder.append(it.next());

    for (bool includeIncomplete : {false, true}) {
        for (int round = 0; round < 2; ++round) { // cold, then from the cache
            LibraryScanner scanner;
            scanner.setIncludeIncomplete(includeIncomplete);
            scanner.scan({root()});
            QList<Track> expected;
            for (const QString& path : std::as_const(walkOrder)) {
                Track track = readTrackTags(path, -1);
                if (includeIncomplete || track.metadataComplete)
                    expected.append(track);
            }
            QCOMPARE(scanner.tracks().size(), expected.size());
            for (int i = 0; i < expected.size(); ++i) {
                const Track& got = scanner.tracks().at(i);
                const Track& want = expected.at(i);
                QCOMPARE(got.id, i);
                QCOMPARE(got.path, want.path);
                QCOMPARE(got.title, want.title);
                QCOMPARE(got.trackNo, want.trackNo);
                QCOMPARE(got.album, want.album);
                QCOMPARE(got.artists, want.artists);
                QCOMPARE(got.metadataComplete, want.metadataComplete);
                QCOMPARE(got.metadata, want.metadata);
                QCOMPARE(got.durationMs, want.durationMs);
                QCOMPARE(got.releaseDate, want.releaseDate);
            }
        }
    }
}

void TestLibraryScan::missingRootAndTrackAtBounds()
{
    QVERIFY(!makeTrack(QStringLiteral("song.wav"), QStringLiteral("Song"), 1).isEmpty());
    LibraryScanner scanner;
    QSignalSpy finished(&scanner, &LibraryScanner::scanFinished);
    scanner.scan({m_dir->filePath(QStringLiteral("no such folder"))});
    QCOMPARE(finished.count(), 1);
    QVERIFY(scanner.tracks().isEmpty());
    scanner.scan({root()});
    QCOMPARE(scanner.tracks().size(), 1);
    QVERIFY(scanner.trackAt(0));
    QVERIFY(!scanner.trackAt(-1));
    QVERIFY(!scanner.trackAt(1));
}


// WAV files tagged only in their RIFF INFO chunk, as rips to WAV are: each
// shows its own title and together they make one album.
void TestLibraryScan::wavFilesWithInfoTagsMakeOneAlbum()
{
    const QStringList titles{QStringLiteral("First Light"), QStringLiteral("Second Wind"), QStringLiteral("Third Act")};
    for (int i = 0; i < titles.size(); ++i) {
        const QString path = root() + QStringLiteral("/rip/%1 - track.wav").arg(i + 1, 2, 10, QLatin1Char('0'));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(fixtures::writeWavWithInfo(path, {{"INAM", titles.at(i)}, {"IART", "Anna"},
                                                  {"IPRD", "Ripped Record"}, {"ICRD", "2001"},
                                                  {"ITRK", QString::number(i + 1)}}));
    }
    LibraryScanner scanner;
    scanner.scan({root()});
    QCOMPARE(scanner.tracks().size(), titles.size());
    QCOMPARE(scanner.albums().size(), 1);
    const Album& album = scanner.albums().first();
    QCOMPARE(album.title, QStringLiteral("Ripped Record"));
    QCOMPARE(album.artistText(), QStringLiteral("Anna"));
    QStringList inOrder;
    for (int id : album.trackIds)
        inOrder.append(scanner.trackAt(id)->title);
    QCOMPARE(inOrder, titles);
}

// A scanner destroyed while its scan runs on its own thread (the program
// ending during its start-up scan) stops that scan instead of reading the
// rest of the library first. The scan here reads on one pool thread and
// waits at its first file, a link to a pipe, until the scanner is going.
void TestLibraryScan::scannerGoingAwayStopsItsScan()
{
#ifndef Q_OS_UNIX
    QSKIP("needs a named pipe");
#else
    const QString slowRoot = m_dir->filePath(QStringLiteral("slow"));
    QVERIFY(QDir().mkpath(slowRoot));
    const QString pipePath = slowRoot + QStringLiteral("/pipe");
    QCOMPARE(::mkfifo(QFile::encodeName(pipePath).constData(), 0644), 0);
    QVERIFY(QFile::link(pipePath, slowRoot + QStringLiteral("/slow.wav")));
    const QString first = makeTrack(QStringLiteral("000.wav"), QStringLiteral("Song"), 1);
    QVERIFY(!first.isEmpty());
    const int files = 640;
    for (int i = 1; i < files; ++i)
        QVERIFY(fixtures::copyFile(first, root() + QStringLiteral("/%1.wav").arg(i, 3, 10, QLatin1Char('0'))));

    QThreadPool* pool = QThreadPool::globalInstance();
    // Reads are counted for the whole process: what earlier work left
    // running on the pool ends first.
    pool->waitForDone();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    const auto restoreThreads = qScopeGuard([&] { pool->setMaxThreadCount(threads); });
    // Zeros end whatever read of the pipe is waiting; this end reads too, so
    // writing never fails.
    const int pipe = ::open(QFile::encodeName(pipePath).constData(), O_RDWR | O_NONBLOCK);
    QVERIFY(pipe >= 0);
    const auto closePipe = qScopeGuard([&] { ::close(pipe); });
    std::atomic<bool> feeding{true};
    std::thread feeder;
    const auto stopFeeding = qScopeGuard([&] {
        feeding = false;
        if (feeder.joinable())
            feeder.join();
    });

    const quint64 readsBefore = tagReadCount();
    quint64 readsAtGoing = 0;
    auto* scanner = new LibraryScanner;
    // The pipe is fed only once this thread waits in the scanner's end, so
    // that the scanner has been told to go before its read can end: fed
    // before, a loaded machine let the pool read on while this thread had
    // still to reach the scanner's end.
    const pid_t self = pid_t(::syscall(SYS_gettid));
    const QString selfStat = QStringLiteral("/proc/self/task/%1/stat").arg(self);
    const auto waitsInTheEnd = [&selfStat] {
        QFile stat(selfStat);
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        return close >= 0 && line.size() > close + 2 && line.at(close + 2) == 'S';
    };
    std::atomic<bool> deleting{false};
    QTimer going;
    going.setInterval(5);
    connect(&going, &QTimer::timeout, this, [&] {
        if (!scanner || tagReadCount() == readsBefore)
            return;
        readsAtGoing = tagReadCount();
        feeder = std::thread([&] {
            while (feeding && !(deleting && waitsInTheEnd()))
                std::this_thread::yield();
            const QByteArray zeros(4096, '\0');
            while (feeding) {
                [[maybe_unused]] const ssize_t written = ::write(pipe, zeros.constData(), size_t(zeros.size()));
                std::this_thread::yield();
            }
        });
        deleting = true;
        delete scanner;
        scanner = nullptr;
    });
    going.start();
    scanner->scanKeepingEventsRunning({slowRoot, root()});
    QVERIFY(!scanner);
    // The pipe's read was under way as the scanner went (the walk meets it
    // first, and the one thread reads nothing else meanwhile); once it
    // ended, no other file was read, however slow the machine.
    QCOMPARE(readsAtGoing - readsBefore, quint64(1));
    QCOMPARE(tagReadCount() - readsAtGoing, quint64(0));
#endif
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--scan-then-flush") == 0) {
        QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
        QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
        return scanThenFlush(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    TestLibraryScan test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_library_scan.moc"
