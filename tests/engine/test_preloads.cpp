// Preloads over real files and a stalled network: dropped ones stop and never
// pile up, memory goes back, and the engine can go while one runs.

#include "AudioFixtures.h"
#include "LoopbackHttpServer.h"
#include "PlaybackEngine.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its header is not always
// installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Bytes the program holds on its heap right now (under the address sanitizer
// its own count, since freed memory waits in its quarantine).
qint64 liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

Track fileTrack(int id, const QString& path)
{
    Track track;
    track.id = id;
    track.title = QFileInfo(path).completeBaseName();
    track.path = path;
    return track;
}

constexpr qint64 kMiB = 1024 * 1024;

} // namespace

class PreloadsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("SDL_AUDIODRIVER", "dummy");
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
        if (!AudioFixtures::ffmpegAvailable())
            QSKIP("the ffmpeg command line is needed to make the Ogg fixture");
        QString error;
        // Three minutes of Vorbis: decoded whole, about 69 MB of samples.
        longOgg = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("long"), QStringLiteral("ogg"), 180, 48000,
                                              2, &error);
        QVERIFY2(!longOgg.isEmpty(), qPrintable(error));
        current = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("current"), QStringLiteral("wav"), 2);
        QVERIFY(!current.isEmpty());
    }

    // Fifty head changes in a burst, the event loop running between them:
    // each drop cancels the working preload, the next starts only when that
    // one has reported, and when all is done the memory is given back.
    void burstOfDroppedPreloads()
    {
        PlaybackEngine engine;
        engine.playNowPaused(fileTrack(1, current));
        QCOMPARE(engine.state(), PlaybackEngine::Paused);
        const int threadsBefore = threadCount();
        const qint64 heapBefore = liveHeapBytes();

        int mostThreads = 0;
        for (int i = 0; i < 50; ++i) {
            engine.enqueueNext(fileTrack(100 + i, longOgg));
            QCoreApplication::processEvents();
            mostThreads = std::max(mostThreads, threadCount());
        }
        QVERIFY2(mostThreads <= threadsBefore + 1, qPrintable(QString("%1 threads, %2 before").arg(mostThreads).arg(threadsBefore)));
        // The last one runs to the end and is prepared.
        QTRY_VERIFY_WITH_TIMEOUT(engine.hasPreparedNext(), 120000);
        QVERIFY(threadCount() <= threadsBefore + 1);
        QVERIFY(liveHeapBytes() > heapBefore + 50 * kMiB);  // one whole decoded track

        // Given back on a thread of its own, at once.
        engine.clearQueue();
        QTRY_VERIFY2_WITH_TIMEOUT(liveHeapBytes() < heapBefore + 8 * kMiB,
                                  qPrintable(QString("%1 MiB more than before").arg((liveHeapBytes() - heapBefore) / kMiB)),
                                  10000);
    }

    // A preload stuck on a server that never answers is dropped without the
    // engine's thread waiting for it, and the next one is prepared long
    // before the network time-out (20 s) would have freed the worker.
    void stalledRemotePreloadIsCancelled()
    {
        LoopbackHttpServer server;
        server.setStall(QStringLiteral("/stuck.ogg"), LoopbackHttpServer::Stall::BeforeResponse);
        PlaybackEngine engine;
        engine.playNowPaused(fileTrack(1, current));
        engine.enqueue(fileTrack(2, server.url(QStringLiteral("/stuck.ogg"))));
        QVERIFY(server.waitForRequests(1, 10000));
        engine.enqueueNext(fileTrack(3, current));
        QTRY_VERIFY_WITH_TIMEOUT(engine.hasPreparedNext(), 10000);
        QCOMPARE(engine.queue().first().id, 3);
    }

    // Going away in the middle of a whole-track decode, or of a stalled
    // request: the destructor cancels the worker without waiting for it, the
    // worker ends on its own at once, and the sanitizers see nothing used
    // after it is freed and nothing left behind.
    void destroyedWhilePreloading_data()
    {
        QTest::addColumn<bool>("remote");
        QTest::newRow("long ogg") << false;
        QTest::newRow("stalled http") << true;
    }

    void destroyedWhilePreloading()
    {
        QFETCH(bool, remote);
        LoopbackHttpServer server;
        server.setStall(QStringLiteral("/stuck.ogg"), LoopbackHttpServer::Stall::BeforeResponse);
        const int threadsBefore = threadCount();
        {
            PlaybackEngine engine;
            engine.playNowPaused(fileTrack(1, current));
            engine.enqueue(fileTrack(2, remote ? server.url(QStringLiteral("/stuck.ogg")) : longOgg));
            if (remote)
                QVERIFY(server.waitForRequests(1, 10000));
            QVERIFY(!engine.hasPreparedNext());
        }
        // No worker is left behind (threads of earlier cases may still be
        // ending, so the count can only be compared from above).
        QTRY_VERIFY2_WITH_TIMEOUT(threadCount() <= threadsBefore,
                                  qPrintable(QString("%1 threads, %2 before").arg(threadCount()).arg(threadsBefore)),
                                  10000);
    }

private:
    QTemporaryDir dir;
    QString longOgg;
    QString current;
};

QTEST_GUILESS_MAIN(PreloadsTest)
#include "test_preloads.moc"
