#include "LyricSyncMl.h"
#include "RealPython.h"
#include "TestAppDir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <thread>

namespace {

// Both macros must expand to string literals, since QStringLiteral accepts nothing else.
const QString kBackend = QStringLiteral(TAVRIN_LYRICS_TEST_BACKEND_DIR);
const QString kTools = QStringLiteral(TAVRIN_TOOLS_DIR);

// A variable that a test sets has to be listed here, because init() and cleanup() clear only these
// names. One left out would leak into later tests, and a value from the developer's shell would
// reach the children.
const char* const kEnvNames[] = {"TAVRIN_AUDIO_PLAYER_PYTHON", "TAVRIN_AUDIO_PLAYER_LYRICSYNC_ENV_DIR",
                                 "TAVRIN_AUDIO_PLAYER_LYRICSYNC_TIMEOUT_MS",
                                 "TAVRIN_AUDIO_PLAYER_LYRICSYNC_SETUP_TIMEOUT_MS", "PYTHONPATH", "STANDIN_MARKER",
                                 "STANDIN_STUBS", "STANDIN_BOOTSTRAP_FAIL", "STUB_WHISPER_WORDS"};

bool copyFile(const QString& from, const QString& to)
{
    // QFile::copy refuses to overwrite, so an old target has to go first. The result is ignored
    // because a missing target is the normal case.
    QFile::remove(to);
    return QFile::copy(from, to);
}

bool processGone(qint64 pid)
{
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    // An orphan that nobody reaped yet is dead too.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process may disappear between the kill call and this open, so a missing stat file also
    // means it is gone.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // search runs from the end. In "4242 (python3) Z 1" the last parenthesis is at index 13 and
    // the state letter at 15.
    const int close = text.lastIndexOf(')');
    // Without a parenthesis the answer is false, so an unreadable state counts as still running
    // and the caller's retry looks again.
    return close > 0 && text.mid(close + 2, 1) == "Z";
}

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and for each row of a
// data-driven one, so rows cannot see each other's settings.
class TestLyricSyncMl : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestAppDir> m_app;
    QString m_audio;

    QString toolsDir() const { return m_app->filePath(QStringLiteral("tools")); }

    // The stand-in script as the tools folder's synchronisation script, run by
    // this machine's python3 with the stub modules on its path.
    void useStandIn()
    {
        QVERIFY(copyFile(kBackend + QStringLiteral("/standin_ml.py"), toolsDir() + QStringLiteral("/lyricsync_ml.py")));
        qputenv("TAVRIN_AUDIO_PLAYER_PYTHON", "python3");
        qputenv("PYTHONPATH", (kBackend + QStringLiteral("/stubs")).toLocal8Bit());
    }

private slots:
    void initTestCase()
    {
        // Every function starts interpreters by name, many of them.
        QString error;
        QVERIFY2(useRealPythonInterpreters(&error), qPrintable(error));
    }

    void init()
    {
        for (const char* name : kEnvNames)
            qunsetenv(name);
        m_app = std::make_unique<TestAppDir>();
        QVERIFY(QDir::setCurrent(m_app->path()));
        QVERIFY(QDir().mkpath(toolsDir()));
        m_audio = m_app->filePath(QStringLiteral("song.flac"));
        QFile audio(m_audio);
        // Opening for writing is what creates the file; the local QFile closes it when init()
        // returns.
        QVERIFY(audio.open(QIODevice::WriteOnly));
    }

    void cleanup()
    {
        for (const char* name : kEnvNames)
            qunsetenv(name);
        m_app.reset();
    }

    void scriptTimeLimit_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("seconds");
        // The script is told a shorter limit than the process gets, in seconds: 50000 ms gives 45
        // and 120000 ms gives 110. Zero, negative and non-numeric values fall back to the same
        // 1790 as no setting at all.
        QTest::newRow("unset") << QByteArray() << qint64(1790);
        QTest::newRow("fifty seconds") << QByteArray("50000") << qint64(45);
        QTest::newRow("two minutes") << QByteArray("120000") << qint64(110);
        QTest::newRow("zero") << QByteArray("0") << qint64(1790);
        QTest::newRow("negative") << QByteArray("-5") << qint64(1790);
        QTest::newRow("text") << QByteArray("soon") << qint64(1790);
    }

    void scriptTimeLimit()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, seconds);
        // The "unset" row carries a null array, which differs from an empty one, so the variable
        // stays undefined for that row.
        if (!value.isNull())
            qputenv("TAVRIN_AUDIO_PLAYER_LYRICSYNC_TIMEOUT_MS", value);
        QCOMPARE(lyricSyncScriptTimeoutSeconds(), seconds);
    }

    void foldersAndCandidates()
    {
        QCOMPARE(lyricSyncToolsDir(), QString()); // no script in it yet
        useStandIn();
        QCOMPARE(lyricSyncToolsDir(), QDir::cleanPath(toolsDir()));
        QCOMPARE(lyricEnvDir(), QDir::cleanPath(m_app->filePath(QStringLiteral("data/lyricsync_venv"))));
        // Surrounding blanks are trimmed and the path is cleaned, so this value must come out as
        // /tmp/venv.
        qputenv("TAVRIN_AUDIO_PLAYER_LYRICSYNC_ENV_DIR", "  /tmp/x/../venv  ");
        QCOMPARE(lyricEnvDir(), QStringLiteral("/tmp/venv"));
        QCOMPARE(venvPythonCandidates().first().program, QStringLiteral("/tmp/venv/bin/python"));
        // The Windows launcher "py" needs -3 to pick Python 3. The next check shows that folder,
        // letter case and the .exe ending do not matter, while a plain python3 gets no argument.
        QCOMPARE(makePythonCandidate(QStringLiteral("py")).arguments, QStringList{QStringLiteral("-3")});
        QCOMPARE(makePythonCandidate(QStringLiteral("C:/x/PY.EXE")).arguments, QStringList{QStringLiteral("-3")});
        QVERIFY(makePythonCandidate(QStringLiteral("python3")).arguments.isEmpty());
        QVERIFY(!probePythonCandidate({QStringLiteral("/no/such/python"), {}}));
        QVERIFY(!probePythonCandidate({QString(), {}}));
        QVERIFY(probePythonCandidate({QStringLiteral("python3"), {}}));
        const QProcessEnvironment env = lyricSyncEnvironment();
        // Without this setting Python could encode its streams by locale, and accented lyrics or
        // messages might not survive the pipe.
        QCOMPARE(env.value(QStringLiteral("PYTHONIOENCODING")), QStringLiteral("utf-8"));
        QCOMPARE(env.value(QStringLiteral("TAVRIN_AUDIO_PLAYER_LYRICSYNC_COMPUTE")), QStringLiteral("int8"));
        const int threads = env.value(QStringLiteral("OMP_NUM_THREADS")).toInt();
        // toInt() gives 0 for a missing or unreadable value, so the lower bound also catches a
        // variable that was never set.
        QVERIFY(threads >= 2 && threads <= 12);
    }

    void successCleansLines()
    {
        useStandIn();
        qputenv("TAVRIN_AUDIO_PLAYER_LYRICSYNC_TIMEOUT_MS", "50000");
        const QString lyrics = QString::fromUtf8("ok\nsecond line \xc3\xa9");
        // A duration of -1 has to reach the script as 0, which the echoed status below confirms.
        const LyricSyncMlResult r = runLyricSyncMl(lyrics, m_audio, -1, {});
        QVERIFY2(r.ok, qPrintable(r.error));
        QVERIFY(r.error.isEmpty());
        QCOMPARE(r.result.status, QStringLiteral("stand-in duration=0 timeout=45 audio=song.flac lyrics=") + "'"
                                      + QString(lyrics).replace(QLatin1Char('\n'), QStringLiteral("\\n")) + "'");
        QVERIFY(r.result.hasLyrics && !r.result.timedFromTags);
        const QList<LyricLine>& lines = r.result.lines;
        QCOMPARE(lines.size(), 3);
        // Sorted; 1000..1100 stretched to the 420 ms minimum even though it
        // then overlaps the next line; unusable times dropped.
        QCOMPARE(lines[0].text, QStringLiteral("first"));
        QCOMPARE(lines[0].startMs, 1000);
        QCOMPARE(lines[0].endMs, 1420);
        QCOMPARE(lines[0].confidence, 1.0);
        QCOMPARE(lines[1].text, QStringLiteral("second"));
        QCOMPARE(lines[1].startMs, 1200);
        QCOMPARE(lines[1].endMs, 5000);
        QCOMPARE(lines[1].confidence, 0.7);
        QCOMPARE(lines[2].text, QStringLiteral("spaced out"));
        QCOMPARE(lines[2].startMs, 6000);
        // The minimum length applies here too: 6000 + 420 = 6420.
        QCOMPARE(lines[2].endMs, 6420);
        QCOMPARE(lines[2].confidence, 0.0);

        const LyricSyncMlResult plain = runLyricSyncMl(QStringLiteral("default-status"), m_audio, 1000, {});
        QVERIFY(plain.ok);
        QCOMPARE(plain.result.status, QStringLiteral("matched with ml backend"));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("exit 124 wins over a result file") << "exit124" << "ml backend timed out";
        QTest::newRow("ok with no lines") << "empty-lines" << "nothing matched";
        QTest::newRow("not ok") << "not-ok" << "could not hear a voice";
        // A clean exit without a result file is a failure with no message, so callers must test ok
        // and not rely on the error text.
        QTest::newRow("exit 0 without a file") << "no-file" << "";
        // A character split across two reads arrives whole.
        QTest::newRow("characters split across reads") << "split"
                                                        << QString::fromUtf8("ml backend failed: caf\xc3\xa9 \xe2\x82\xac end");
    }

    void failures()
    {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        useStandIn();
        const LyricSyncMlResult r = runLyricSyncMl(mode + QStringLiteral("\nla"), m_audio, 1000, {});
        QVERIFY(!r.ok);
        // No lines may come back on failure, even in the row where the script did leave a result
        // file.
        QVERIFY(r.result.lines.isEmpty());
        QCOMPARE(r.error, error);
    }

    void failureQuotesTrimmedOutput()
    {
        useStandIn();
        const LyricSyncMlResult r = runLyricSyncMl(QStringLiteral("fail-output"), m_audio, 1000, {});
        QVERIFY(!r.ok);
        // The quoted output is cut at 360 characters, not bytes, and the prefix is not counted.
        // "boom", the accented letter and two spaces take 7, which leaves room for 353 of the 1000
        // x characters.
        const QString expected = QStringLiteral("ml backend failed: ")
            + (QString::fromUtf8("boom \xc3\xa9 ") + QString(1000, QLatin1Char('x'))).left(360);
        QCOMPARE(r.error, expected);
    }

    void nothingToRun()
    {
        // The folder exists but holds no script yet, so this check has to come before
        // useStandIn().
        QVERIFY(runLyricSyncMl(QStringLiteral("ok"), m_audio, 0, {}).error.isEmpty()); // no tools folder
        useStandIn();
        QVERIFY(!runLyricSyncMl(QStringLiteral("ok"), QString(), 0, {}).ok);
        // A flag already set before the start gives an empty error, unlike a cancel during a run,
        // which reports "lyric sync cancelled".
        const LyricCancelFlag cancelled = std::make_shared<std::atomic_bool>(true);
        const LyricSyncMlResult r = runLyricSyncMl(QStringLiteral("ok"), m_audio, 0, cancelled);
        QVERIFY(!r.ok && r.error.isEmpty());
        // An interpreter that cannot import the modules.
        qunsetenv("PYTHONPATH");
        QCOMPARE(runLyricSyncMl(QStringLiteral("ok"), m_audio, 0, {}).error,
                 QStringLiteral("ml backend failed; faster-whisper is not installed"));
    }

    // Cancelling a hung script returns within one poll plus the stop, and
    // stops what the script started too.
    void cancelStopsTheTree()
    {
        useStandIn();
        const QString marker = m_app->filePath(QStringLiteral("started"));
        qputenv("STANDIN_MARKER", marker.toLocal8Bit());
        const LyricCancelFlag cancel = std::make_shared<std::atomic_bool>(false);
        QElapsedTimer sinceCancel;
        std::thread canceller([&] {
            // The marker file shows that the script is up and has started its helper; cancelling
            // earlier would not test stopping a running tree.
            while (!QFile::exists(marker))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The clock starts before the flag is stored, so the main thread, which returns only
            // after seeing the flag, reads a timer that is already running.
            sinceCancel.start();
            cancel->store(true);
        });
        const LyricSyncMlResult r = runLyricSyncMl(QStringLiteral("hang"), m_audio, 1000, cancel);
        // Read before the join, so that waiting for the thread does not count as cancel time.
        const qint64 took = sinceCancel.elapsed();
        // The join must precede the checks: a failing QCOMPARE returns from the function, and
        // destroying a thread that is still joinable ends the program.
        canceller.join();
        QCOMPARE(r.error, QStringLiteral("lyric sync cancelled"));
        QVERIFY2(took < 250 + 1500, qPrintable(QString::number(took)));
        qInfo("cancel returned after %lld ms", took);
        QFile pidFile(marker);
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const qint64 helper = pidFile.readAll().toLongLong();
        // Unreadable text converts to 0, and kill() with pid 0 addresses the test's own process
        // group, which would never look gone.
        QVERIFY(helper > 0);
        // The helper may take a moment to vanish after the run returns, so the check is repeated
        // for a while.
        QTRY_VERIFY(processGone(helper));
    }

    void runLimit()
    {
        useStandIn();
        qputenv("STANDIN_MARKER", m_app->filePath(QStringLiteral("started")).toLocal8Bit());
        // The limit has to strike after the stand-in printed its line. On a
        // loaded machine the interpreter alone can take longer than any fixed
        // limit, so a run that timed out before any line was read tells only
        // that, and the next gets twice the time. A backend that drops the
        // last line fails every run.
        LyricSyncMlResult r;
        // Tries 2500, 5000, 10000, 20000 and 40000 ms, at most five runs.
        for (int limitMs = 2500; limitMs <= 40000; limitMs *= 2) {
            qputenv("TAVRIN_AUDIO_PLAYER_LYRICSYNC_TIMEOUT_MS", QByteArray::number(limitMs));
            r = runLyricSyncMl(QStringLiteral("hang"), m_audio, 1000, {});
            // Only the bare message means that no line was read. Any other outcome ends the loop
            // and is judged by the comparison below.
            if (r.error != QStringLiteral("ml backend timed out"))
                break;
            qInfo("no line read within %d ms; trying again with more time", limitMs);
        }
        QCOMPARE(r.error, QStringLiteral("ml backend timed out: working"));
    }

    // Without a working environment the set-up script runs first, and its
    // environment's interpreter then runs the script.
    void setUpThroughBootstrap()
    {
        // useStandIn() is avoided here because its PYTHONPATH would make the stub modules
        // importable without any set-up.
        QVERIFY(copyFile(kBackend + QStringLiteral("/standin_ml.py"), toolsDir() + QStringLiteral("/lyricsync_ml.py")));
        QVERIFY(copyFile(kBackend + QStringLiteral("/standin_bootstrap.py"),
                         toolsDir() + QStringLiteral("/lyricsync_ml_bootstrap.py")));
        qputenv("STANDIN_STUBS", (kBackend + QStringLiteral("/stubs")).toLocal8Bit());
        qputenv("STANDIN_BOOTSTRAP_FAIL", "1");
        QString error;
        QVERIFY(!setupLyricSyncMl(&error, {}));
        QCOMPARE(error, QStringLiteral("ml setup failed: no network here"));
        // A failed set-up must not leave an interpreter behind that a later search could take for
        // a working environment.
        QVERIFY(!QFile::exists(lyricEnvDir() + QStringLiteral("/bin/python")));

        qunsetenv("STANDIN_BOOTSTRAP_FAIL");
        error.clear();
        QVERIFY(setupLyricSyncMl(&error, {}));
        QVERIFY(error.isEmpty());
        const QList<PythonCandidate> found = findPython();
        QVERIFY(!found.isEmpty());
        // The environment's own interpreter has to come first among the candidates, so that runs
        // prefer it to one from the system.
        QCOMPARE(found.first().program, lyricEnvDir() + QStringLiteral("/bin/python"));
        const LyricSyncMlResult r = runLyricSyncMl(QStringLiteral("default-status"), m_audio, 1000, {});
        QVERIFY2(r.ok, qPrintable(r.error));
    }

    // The shipped scripts, against the stub modules.
    void shippedScripts()
    {
        QVERIFY(copyFile(kTools + QStringLiteral("/lyricsync_ml.py"), toolsDir() + QStringLiteral("/lyricsync_ml.py")));
        qputenv("TAVRIN_AUDIO_PLAYER_PYTHON", "python3");
        qputenv("PYTHONPATH", (kBackend + QStringLiteral("/stubs")).toLocal8Bit());
        // Each entry is a word with its start and end in seconds. "Hello world" therefore spans
        // 1.0 to 2.0, or 1000 to 2000 ms, and "Goodbye moon" 3000 to 4000. The "uh" between them
        // matches no lyric, and the last lyric line has no words here, so two lines remain.
        qputenv("STUB_WHISPER_WORDS",
                R"([["hello", 1.0, 1.4], ["world", 1.5, 2.0], ["uh", 2.5, 2.7], ["goodbye", 3.0, 3.5], ["moon", 3.6, 4.0]])");
        // Section tags and markup are not lyric text.
        const LyricSyncMlResult r = runLyricSyncMl(
            QStringLiteral("[Verse 1]\nHello world\n\n[Chorus]\nGoodbye <i>moon</i>\n<br>\nnot sung at all"), m_audio,
            5000, {});
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.result.status, QStringLiteral("matched with ml backend"));
        QCOMPARE(r.result.lines.size(), 2);
        QCOMPARE(r.result.lines[0].text, QStringLiteral("Hello world"));
        QCOMPARE(r.result.lines[0].startMs, 1000);
        QCOMPARE(r.result.lines[0].endMs, 2000);
        QCOMPARE(r.result.lines[1].text, QStringLiteral("Goodbye moon"));
        QCOMPARE(r.result.lines[1].startMs, 3000);
        QCOMPARE(r.result.lines[1].endMs, 4000);

        qputenv("STUB_WHISPER_WORDS", "[]");
        QCOMPARE(runLyricSyncMl(QStringLiteral("Hello world"), m_audio, 5000, {}).error,
                 QStringLiteral("no lyric line was recognised"));

        // The set-up script leaves a working environment alone.
        QTemporaryDir env;
        QVERIFY(QDir().mkpath(env.filePath(QStringLiteral("bin"))));
        QFile wrapper(env.filePath(QStringLiteral("bin/python")));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        // exec replaces the shell with Python, so the exit code passes straight through. The
        // variable applies to this interpreter alone, and the quoted argument list keeps arguments
        // with spaces whole.
        wrapper.write(QStringLiteral("#!/bin/sh\nPYTHONPATH=\"%1/stubs\" exec python3 \"$@\"\n").arg(kBackend).toUtf8());
        // Closing writes out the buffered text, and Linux can refuse to execute a file that is
        // still open for writing.
        wrapper.close();
        wrapper.setPermissions(wrapper.permissions() | QFileDevice::ExeOwner);
        // The set-up script inherits this environment, so the stub modules must be reachable only
        // through the wrapper for the check to mean anything.
        qunsetenv("PYTHONPATH");
        QProcess bootstrap;
        bootstrap.start(QStringLiteral("python3"), {kTools + QStringLiteral("/lyricsync_ml_bootstrap.py"),
                                                   QStringLiteral("--tools-dir"), kTools, QStringLiteral("--env-dir"),
                                                   env.path(), QStringLiteral("--if-missing"), QStringLiteral("--quiet")});
        // Returns false if the process never started or is still running after 30 seconds, so the
        // exit code below belongs to a finished run.
        QVERIFY(bootstrap.waitForFinished(30000));
        QCOMPARE(bootstrap.exitCode(), 0);
    }
};

// The guiless main creates a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestLyricSyncMl)
#include "test_lyricsyncml.moc"
