/*
 * Drives syncLyrics() down its different roads and compares status text, lines, progress and cache
 * after each. A call may end early on blank lyrics, embedded timestamps, a cache hit or a cancel;
 * otherwise a Python script is tried in ml mode, and heuristic timing follows if that yields
 * nothing. Each test gets a fresh application folder, so cache entries and copied scripts do not
 * carry over. Environment variables and the current folder belong to the whole process, which is
 * why init() and cleanup() manage them around every test.
 */
#include "LyricSync.h"
#include "LyricSyncMl.h"
#include "SyntheticAudio.h"
#include "TestAppDir.h"
#include "WavFile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>

#include <thread>

namespace {

// The build defines this folder. It holds the script that tests copy into the application's tools
// folder and the Python modules they put on PYTHONPATH.
const QString kBackend = QStringLiteral(TAVRIN_LYRICS_TEST_BACKEND_DIR);

// Of these lines only three are sung; the two section tags and the blank line are dropped, hence
// the line count of 3 in the tests below.
const QString kPlainLyrics = QStringLiteral("[Verse]\nfirst line of the song\nsecond line here\n\n[Chorus]\nla la la");

// The file is closed on return, so the next call sees its full content and size.
bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return file.write(text) == text.size();
}

// Each line must last longer than zero and start later than the one before; overlaps are allowed.
// A failing QVERIFY leaves only this helper, so the calling test is marked as failed but runs on.
void verifyTimed(const QList<LyricLine>& lines)
{
    QVERIFY(!lines.isEmpty());
    for (int i = 0; i < lines.size(); ++i) {
        QVERIFY(lines[i].startMs < lines[i].endMs);
        if (i > 0)
            QVERIFY(lines[i].startMs > lines[i - 1].startMs);
    }
}

// A valid result that may be cached. 0.5 and 0.75 are exact in binary, so the confidences survive
// being written as text and read back.
LyricsSyncResult sampleResult()
{
    LyricsSyncResult r;
    r.hasLyrics = true;
    r.status = QStringLiteral("heuristic lyric sync");
    r.lines = {{1000, 2000, QStringLiteral("one"), 0.5}, {2500, 4000, QStringLiteral("two"), 0.75}};
    return r;
}

} // namespace

class TestLyricSync : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestAppDir> m_app;
    // The file holds plain text, so it exists and has a size and a time for the cache key but
    // cannot be decoded. Tests that need real sound write their own WAV file.
    QString m_audio;

private slots:
    // Qt Test calls this before every test and every data row. The variables are cleared first, so
    // that settings of the user's own shell cannot bring in another Python or another cache
    // folder.
    void init()
    {
        for (const char* name : {"TAVRIN_AUDIO_PLAYER_PYTHON", "PYTHONPATH", "TAVRIN_AUDIO_PLAYER_LYRICSYNC_CACHE_ROOT"})
            qunsetenv(name);
        m_app = std::make_unique<TestAppDir>();
        // No tools folder in the current folder either.
        QVERIFY(QDir::setCurrent(m_app->path()));
        m_audio = m_app->filePath(QStringLiteral("song.flac"));
        QVERIFY(writeText(m_audio, "not really audio"));
    }

    // Runs after a failed test too, so variables set by a test that stopped halfway do not reach
    // the next one.
    void cleanup()
    {
        for (const char* name : {"TAVRIN_AUDIO_PLAYER_PYTHON", "PYTHONPATH", "TAVRIN_AUDIO_PLAYER_LYRICSYNC_CACHE_ROOT"})
            qunsetenv(name);
        m_app.reset();
    }

    // Each row is one way through syncLyrics() in heuristic mode. Progress ends at 100 except
    // where the lyrics hold nothing but tags and markup: that road returns at 5, with hasLyrics
    // true because the tag was not blank.
    void outcomes_data()
    {
        QTest::addColumn<QString>("lyrics");
        QTest::addColumn<bool>("withAudioPath");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("hasLyrics");
        QTest::addColumn<bool>("timedFromTags");
        QTest::addColumn<int>("lineCount");
        QTest::addColumn<int>("progress");
        QTest::newRow("only blanks") << "  \n\t " << true << "no unsynced lyrics tag" << false << false << 0 << 100;
        QTest::newRow("embedded timestamps") << "[00:01.00]one\n[00:03.00]two" << true
                                             << "using embedded lyric timestamps" << true << true << 2 << 100;
        QTest::newRow("only section tags and markup") << "[Chorus]\n<br>\n[x]" << true
                                                      << "lyrics tag has no usable lyric lines" << true << false << 0
                                                      << 5;
        QTest::newRow("no audio path") << kPlainLyrics << false << "audio decode failed; heuristic lyric timing" << true
                                       << false << 3 << 100;
        QTest::newRow("audio that does not decode") << kPlainLyrics << true
                                                    << "audio decode failed; heuristic lyric timing" << true << false
                                                    << 3 << 100;
    }

    void outcomes()
    {
        QFETCH(QString, lyrics);
        QFETCH(bool, withAudioPath);
        QFETCH(QString, status);
        QFETCH(bool, hasLyrics);
        QFETCH(bool, timedFromTags);
        QFETCH(int, lineCount);
        QFETCH(int, progress);
        const QString audio = withAudioPath ? m_audio : QString();
        // The cell is shared with syncLyrics(), which stores its percentage there, so its last
        // value tells how far the call came.
        const LyricProgress cell = std::make_shared<std::atomic_int>(0);
        const LyricsSyncResult r = syncLyrics(lyrics, audio, 20000, false, {}, cell);
        QCOMPARE(r.status, status);
        QCOMPARE(r.hasLyrics, hasLyrics);
        QCOMPARE(r.timedFromTags, timedFromTags);
        QCOMPARE(r.lines.size(), lineCount);
        QCOMPARE(cell->load(), progress);
        if (lineCount > 0)
            verifyTimed(r.lines);
        // Embedded timestamps are never cached, and neither are timings
        // guessed without audio.
        QVERIFY(!hasCachedLyricSync(lyrics, audio, 20000, false));
        QVERIFY(QDir(lyricCacheRoot()).entryList(QDir::Files).isEmpty());
        // The second call passes no progress cell, which must be accepted. It would also end its
        // status in "; cached" if the first call had stored anything.
        QCOMPARE(syncLyrics(lyrics, audio, 20000, false, {}, {}).status, status);
    }

    // The flag is set before the call, so the sync gives up at its first check with progress 1.
    // hasLyrics stays true, which keeps a cancelled sync apart from a track without lyrics.
    void cancelledBeforeStart()
    {
        const LyricCancelFlag cancel = std::make_shared<std::atomic_bool>(true);
        const LyricProgress cell = std::make_shared<std::atomic_int>(0);
        const LyricsSyncResult r = syncLyrics(kPlainLyrics, m_audio, 20000, true, cancel, cell);
        QCOMPARE(r.status, QStringLiteral("lyric sync cancelled"));
        QVERIFY(r.hasLyrics);
        QVERIFY(r.lines.isEmpty());
        QCOMPARE(cell->load(), 1);
    }

    void cacheKey()
    {
        const QFileInfo info(m_audio);
        // The key joins version, mode, lyrics, path, file size, modification time in milliseconds
        // and duration with line breaks, and the SHA-1 of that names the file. Any change to the
        // order or the format makes all stored entries unreachable. The duration goes in as given,
        // even a negative one.
        const QByteArray bytes = "lyricsync-v11\nml-software\nla la\n" + m_audio.toUtf8() + "\n"
            + QByteArray::number(info.size()) + "\n" + QByteArray::number(info.lastModified().toMSecsSinceEpoch())
            + "\n-5";
        const QString expected = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex())
            + QStringLiteral(".json");
        const QString path = lyricSyncCachePath(QStringLiteral("la la"), m_audio, -5, true);
        QCOMPARE(QFileInfo(path).fileName(), expected);
        QCOMPARE(QFileInfo(path).absolutePath(), QDir::cleanPath(m_app->filePath(QStringLiteral("cache/lyricsync/cache"))));
        // For a file that does not exist, size and time both count as 0; the third 0 is the
        // duration.
        const QByteArray missing = "lyricsync-v11\nheuristic\nla la\n/no/such/file\n0\n0\n0";
        QCOMPARE(QFileInfo(lyricSyncCachePath(QStringLiteral("la la"), QStringLiteral("/no/such/file"), 0, false)).fileName(),
                 QString::fromLatin1(QCryptographicHash::hash(missing, QCryptographicHash::Sha1).toHex()) + ".json");

        QTemporaryDir root;
        // Blanks around the variable's value are trimmed off. Asking for the root is enough to
        // create the folder, as the isDir() check shows.
        qputenv("TAVRIN_AUDIO_PLAYER_LYRICSYNC_CACHE_ROOT", ("  " + root.path() + " ").toLocal8Bit());
        QCOMPARE(lyricCacheRoot(), root.path() + QStringLiteral("/lyricsync/cache"));
        QVERIFY(QFileInfo(lyricCacheRoot()).isDir());
    }

    // The cache hits for the same inputs and misses when the file, the
    // mode or the duration changes.
    void cacheHitsAndMisses()
    {
        const QString trimmed = kPlainLyrics.trimmed();
        // The entry is stored under the trimmed lyrics because the lookup trims its text as well;
        // with the untrimmed text the two keys could differ.
        writeLyricSyncCache(lyricSyncCachePath(trimmed, m_audio, 20000, false), sampleResult());
        QVERIFY(hasCachedLyricSync(QStringLiteral("\n") + kPlainLyrics + QStringLiteral("  "), m_audio, 20000, false));

        const LyricProgress cell = std::make_shared<std::atomic_int>(0);
        LyricsSyncResult hit = syncLyrics(kPlainLyrics, m_audio, 20000, false, {}, cell);
        QCOMPARE(hit.status, QStringLiteral("heuristic lyric sync; cached"));
        // The stored sample has two lines while these lyrics would give three, so a count of 2
        // proves that the lines came from the cache.
        QCOMPARE(hit.lines.size(), 2);
        QCOMPARE(hit.lines[1].text, QStringLiteral("two"));
        QCOMPARE(hit.lines[1].startMs, 2500);
        QCOMPARE(hit.lines[1].confidence, 0.75);
        QCOMPARE(cell->load(), 100);

        QVERIFY(!hasCachedLyricSync(kPlainLyrics, m_audio, 20000, true));
        // The duration must match exactly: one millisecond more is already another key.
        QVERIFY(!hasCachedLyricSync(kPlainLyrics, m_audio, 20001, false));
        QVERIFY(!hasCachedLyricSync(kPlainLyrics + QStringLiteral("!"), m_audio, 20000, false));
        // There is no script in the tools folder, so ml mode falls through to the heuristic
        // without the "ml hybrid unavailable" note that a failed run leaves.
        QCOMPARE(syncLyrics(kPlainLyrics, m_audio, 20000, true, {}, {}).status,
                 QStringLiteral("audio decode failed; heuristic lyric timing"));

        QFile touched(m_audio);
        // ReadWrite keeps the content, where WriteOnly would empty the file. The size stays the
        // same, so the miss below comes from the modification time alone.
        QVERIFY(touched.open(QIODevice::ReadWrite));
        QVERIFY(touched.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        touched.close();
        QVERIFY(!hasCachedLyricSync(kPlainLyrics, m_audio, 20000, false));

        LyricsSyncResult noStatus = sampleResult();
        noStatus.status.clear();
        // The path is worked out again after the time change, so this entry gets a new key. A
        // stored result without a status is reported with a general text instead of a bare ";
        // cached".
        writeLyricSyncCache(lyricSyncCachePath(trimmed, m_audio, 20000, false), noStatus);
        QCOMPARE(syncLyrics(kPlainLyrics, m_audio, 20000, false, {}, {}).status, QStringLiteral("loaded lyric cache"));
    }

    // A usable entry is a JSON object with hasLyrics true and at least one line that has text.
    // Single bad lines are left out without spoiling the rest.
    void cacheFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("lines");
        QTest::newRow("valid") << QByteArray(R"({"status":"s","hasLyrics":true,"lines":[{"startMs":1.6,"endMs":900,"text":"a","confidence":0.5}]})")
                               << true << 1;
        QTest::newRow("not json") << QByteArray("{\"status\":") << false << 0;
        QTest::newRow("an array") << QByteArray("[]") << false << 0;
        QTest::newRow("no lyrics") << QByteArray(R"({"hasLyrics":false,"lines":[{"startMs":1,"endMs":900,"text":"a"}]})")
                                   << false << 0;
        QTest::newRow("only empty texts") << QByteArray(R"({"hasLyrics":true,"lines":[{"startMs":1,"endMs":900,"text":""}]})")
                                          << false << 0;
        // Rounding such numbers would overflow: the lines are dropped.
        QTest::newRow("times out of range") << QByteArray(R"({"hasLyrics":true,"lines":[{"startMs":1e300,"endMs":900,"text":"a"},{"startMs":5,"endMs":-1e300,"text":"b"},{"startMs":7,"endMs":90,"text":"c"}]})")
                                            << true << 1;
    }

    void cacheFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, valid);
        QFETCH(int, lines);
        const QString path = m_app->filePath(QStringLiteral("entry.json"));
        QVERIFY(writeText(path, content));
        LyricsSyncResult r;
        // A refused file must leave the caller's result alone, so a marker text is set before
        // parsing and looked for afterwards.
        r.status = QStringLiteral("untouched");
        QCOMPARE(parseLyricSyncResult(path, &r), valid);
        QCOMPARE(r.lines.size(), lines);
        if (!valid)
            QCOMPARE(r.status, QStringLiteral("untouched"));
        // A null target gives false even for valid content, instead of being written through.
        QVERIFY(!parseLyricSyncResult(path, nullptr));
    }

    // The writer refuses results that a reader could not use, and it does so without creating the
    // file. Each refusal uses the valid sample with one thing spoilt.
    void writingTheCache()
    {
        const QString path = QDir(lyricCacheRoot()).filePath(QStringLiteral("x.json"));
        LyricsSyncResult empty = sampleResult();
        empty.lines.clear();
        writeLyricSyncCache(path, empty);
        QVERIFY(!QFile::exists(path));
        LyricsSyncResult noLyrics = sampleResult();
        noLyrics.hasLyrics = false;
        writeLyricSyncCache(path, noLyrics);
        QVERIFY(!QFile::exists(path));
        LyricsSyncResult backwards = sampleResult();
        // Start and end both become 2500. One line of zero length is enough to refuse the whole
        // result, although the other line is fine.
        backwards.lines[1].endMs = backwards.lines[1].startMs;
        writeLyricSyncCache(path, backwards);
        QVERIFY(!QFile::exists(path));

        writeLyricSyncCache(path, sampleResult());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // The JSON is compact, on a single line, and times appear as plain integers without a
        // fraction.
        QVERIFY(!text.contains('\n'));
        QVERIFY(text.contains("\"startMs\":2500"));
        // Hidden files are listed too, so a temporary file left over from writing would be
        // noticed.
        QCOMPARE(QDir(lyricCacheRoot()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("x.json")});
        LyricsSyncResult back;
        QVERIFY(parseLyricSyncResult(path, &back));
        QCOMPARE(back.status, sampleResult().status);
        QCOMPARE(back.lines.size(), 2);
        QCOMPARE(back.lines[0].endMs, 2000);
    }

    void clearingTheCache()
    {
        writeLyricSyncCache(QDir(lyricCacheRoot()).filePath(QStringLiteral("a.json")), sampleResult());
        writeLyricSyncCache(QDir(lyricCacheRoot()).filePath(QStringLiteral("b.JSON")), sampleResult());
        QVERIFY(writeText(QDir(lyricCacheRoot()).filePath(QStringLiteral("keep.txt")), "x"));
        QVERIFY(QDir().mkpath(QDir(lyricCacheRoot()).filePath(QStringLiteral("sub.json"))));
        const QString tools = m_app->filePath(QStringLiteral("tools"));
        QVERIFY(QDir().mkpath(tools + QStringLiteral("/lyricsync_cache")));
        QVERIFY(writeText(tools + QStringLiteral("/lyricsync_ml.py"), "pass\n"));
        QVERIFY(writeText(tools + QStringLiteral("/lyricsync_cache/c.json"), "{}"));
        // The three are a.json, b.JSON and c.json: the ending is matched without regard to case,
        // and the cache folder beside the script is cleared as well. The text file and the folder
        // named sub.json are not counted.
        QCOMPARE(clearLyricCache(), 3);
        QCOMPARE(QDir(lyricCacheRoot()).entryList(QDir::Files), QStringList{QStringLiteral("keep.txt")});
        QVERIFY(QDir(lyricCacheRoot()).removeRecursively());
        // A missing cache folder is no error: the count is 0, and the folder is there again
        // afterwards.
        QCOMPARE(clearLyricCache(), 0);
        QVERIFY(QFileInfo(lyricCacheRoot()).isDir());
    }

    // Decodable audio: the aligners run on its frames, the duration comes
    // from the decoded length, and the result is cached under the caller's
    // duration.
    void heuristicRoadWithAudio()
    {
        // Twelve seconds with a quiet tone throughout and two voices, at 2000..4500 and
        // 7000..9500, so the two lyric lines have one clear place each.
        DecodedAudio audio = synth::silence(16000 * 12);
        synth::addTone(audio, 110, 0.05, 0, 12000);
        synth::addVoice(audio, 2000, 4500);
        synth::addVoice(audio, 7000, 9500, 0.3, 2);
        const QString wav = m_app->filePath(QStringLiteral("voice.wav"));
        QVERIFY(writeWav(wav, audio));
        const QString lyrics = QStringLiteral("the first of two lines\nand here is the second");
        const LyricProgress cell = std::make_shared<std::atomic_int>(0);
        // The duration is passed as 0, so usable times can only come from the decoded audio.
        // Although ml mode is on, no script exists yet and the status stays free of a note.
        const LyricsSyncResult r = syncLyrics(lyrics, wav, 0, true, {}, cell);
        QCOMPARE(r.status, QStringLiteral("heuristic lyric sync"));
        QCOMPARE(cell->load(), 100);
        verifyTimed(r.lines);
        // verifyTimed() cannot end this test when it fails, so the size is checked here before the
        // lines are indexed.
        QCOMPARE(r.lines.size(), 2);
        QVERIFY(qAbs(r.lines[0].startMs - 2000) <= 400);
        QVERIFY(qAbs(r.lines[1].startMs - 7000) <= 400);
        QVERIFY(hasCachedLyricSync(lyrics, wav, 0, true));
        // The decoded length is 12000, yet the entry is kept under the 0 that was passed in;
        // otherwise the next call with the same arguments would miss it.
        QVERIFY(!hasCachedLyricSync(lyrics, wav, 12000, true));
        const LyricsSyncResult again = syncLyrics(lyrics, wav, 0, true, {}, {});
        QCOMPARE(again.status, QStringLiteral("heuristic lyric sync; cached"));
        QCOMPARE(again.lines.size(), 2);
        // Times are whole milliseconds, so they must come back from the cache without any
        // rounding.
        QCOMPARE(again.lines[1].startMs, r.lines[1].startMs);
        QCOMPARE(again.lines[1].endMs, r.lines[1].endMs);

        // A script that fails with a message leaves its note.
        const QString tools = m_app->filePath(QStringLiteral("tools"));
        QVERIFY(QDir().mkpath(tools));
        QVERIFY(QFile::copy(kBackend + QStringLiteral("/standin_ml.py"), tools + QStringLiteral("/lyricsync_ml.py")));
        qputenv("TAVRIN_AUDIO_PLAYER_PYTHON", "python3");
        qputenv("PYTHONPATH", (kBackend + QStringLiteral("/stubs")).toLocal8Bit());
        // The new lyrics give a new key, so the entry stored above cannot answer this call and the
        // script really runs. The first lyric line selects how the copied script behaves.
        QCOMPARE(syncLyrics(QStringLiteral("not-ok\nla la"), wav, 0, true, {}, {}).status,
                 QStringLiteral("ml hybrid unavailable; heuristic lyric sync"));
    }

    // Cancelling while the script runs stops it and returns at once, with
    // the progress where it was.
    void cancelDuringTheScript()
    {
        const QString tools = m_app->filePath(QStringLiteral("tools"));
        QVERIFY(QDir().mkpath(tools));
        QVERIFY(QFile::copy(kBackend + QStringLiteral("/standin_ml.py"), tools + QStringLiteral("/lyricsync_ml.py")));
        qputenv("TAVRIN_AUDIO_PLAYER_PYTHON", "python3");
        qputenv("PYTHONPATH", (kBackend + QStringLiteral("/stubs")).toLocal8Bit());
        const QString marker = m_app->filePath(QStringLiteral("started"));
        // The script creates this file once it runs, which ties the cancel to a running script and
        // not to a guessed delay.
        qputenv("STANDIN_MARKER", marker.toLocal8Bit());
        const LyricCancelFlag cancel = std::make_shared<std::atomic_bool>(false);
        const LyricProgress cell = std::make_shared<std::atomic_int>(0);
        // syncLyrics() blocks the test's own thread, so the cancel has to come from a second one.
        std::thread canceller([&] {
            while (!QFile::exists(marker))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            cancel->store(true);
        });
        const LyricsSyncResult r = syncLyrics(QStringLiteral("hang\nla"), m_audio, 1000, true, cancel, cell);
        // The join comes before any check: a failing check returns at once, and destroying a
        // thread that was not joined ends the whole program.
        canceller.join();
        // cleanup() does not know this variable, so it is removed here, again before a check can
        // leave the test.
        qunsetenv("STANDIN_MARKER");
        QCOMPARE(r.status, QStringLiteral("lyric sync cancelled"));
        QVERIFY(r.lines.isEmpty());
        // Progress stands at 12 while the script runs and must not jump to 100, since a cancel is
        // no completed sync.
        QCOMPARE(cell->load(), 12);
        QVERIFY(!hasCachedLyricSync(QStringLiteral("hang\nla"), m_audio, 1000, true));
    }

    void machineLearningRoad()
    {
        const QString tools = m_app->filePath(QStringLiteral("tools"));
        QVERIFY(QDir().mkpath(tools));
        QVERIFY(QFile::copy(kBackend + QStringLiteral("/standin_ml.py"), tools + QStringLiteral("/lyricsync_ml.py")));
        qputenv("TAVRIN_AUDIO_PLAYER_PYTHON", "python3");
        qputenv("PYTHONPATH", (kBackend + QStringLiteral("/stubs")).toLocal8Bit());

        // A failed run with a message leaves a note; the heuristic road follows.
        const LyricsSyncResult failed = syncLyrics(QStringLiteral("not-ok\nsecond"), m_audio, 9000, true, {}, {});
        QCOMPARE(failed.status, QStringLiteral("ml hybrid unavailable; audio decode failed; heuristic lyric timing"));
        QCOMPARE(failed.lines.size(), 2);

        const LyricProgress cell = std::make_shared<std::atomic_int>(0);
        const LyricsSyncResult ok = syncLyrics(QStringLiteral("default-status\nsecond"), m_audio, 9000, true, {}, cell);
        QCOMPARE(ok.status, QStringLiteral("matched with ml backend"));
        // Two lyric lines went in and one came back: the result is the script's own, as the
        // heuristic would have timed both. The audio that cannot be decoded does not matter on
        // this road.
        QCOMPARE(ok.lines.size(), 1);
        QVERIFY(ok.hasLyrics && !ok.timedFromTags);
        QCOMPARE(cell->load(), 100);
        // Results from the script are cached as well, so the same call is now answered from the
        // stored entry.
        QCOMPARE(syncLyrics(QStringLiteral("default-status\nsecond"), m_audio, 9000, true, {}, {}).status,
                 QStringLiteral("matched with ml backend; cached"));
    }
};

QTEST_GUILESS_MAIN(TestLyricSync)
#include "test_lyricsync.moc"
