/*
 * Times lyrics with an external Python script and converts its JSON answer into lyric lines. A run
 * locates the script folder, makes sure an interpreter with the needed packages exists, and tries
 * the usable interpreters in turn until one yields lines. Child processes are started with a
 * common environment and polled in short slices, so that cancelling and time limits take effect
 * while they work. Supervision only reports why it ended; the caller has to stop the process tree
 * after a cancel or a timeout. All calls block.
 */
#include "LyricSyncMl.h"

#include "AppPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <functional>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

// Thirty minutes, for both setup and run unless the environment says otherwise.
constexpr qint64 kDefaultLimitMs = 1800000;
// Only the tail of a child's output is kept, so a long run cannot grow the text without bound.
constexpr int kKeptOutputChars = 8000;
constexpr int kExcerptChars = 360;
// Times beyond this (about 31 years) are not lyric times; rounding them could
// overflow.
constexpr double kMaxLineTimeMs = 1e12;

// An interpreter counts as usable only if both packages can be imported.
const char* const kProbeImport = "import faster_whisper, rapidfuzz";

bool isCancelled(const LyricCancelFlag& cancel) { return cancel && cancel->load(); }

QString envText(const char* name) { return QString::fromLocal8Bit(qgetenv(name)).trimmed(); }

// Missing, non-numeric, zero and negative values all give the default: "abc" and "-5" both mean
// thirty minutes.
qint64 limitFromEnv(const char* name)
{
    bool ok = false;
    const qint64 value = envText(name).toLongLong(&ok);
    return ok && value >= 1 ? value : kDefaultLimitMs;
}

QString excerpt(const QString& kept) { return kept.trimmed().left(kExcerptChars); }

QString withExcerpt(const QString& message, const QString& kept)
{
    const QString text = excerpt(kept);
    return text.isEmpty() ? message : message + QStringLiteral(": ") + text;
}

// Everything a supervised child leaves behind: its output and the decoder
// state of a character split across reads.
struct ChildOutput
{
    QString kept;
    QStringDecoder decoder{QStringDecoder::Utf8};
};

// Must run before the child starts, because these settings apply at start. Merging the channels
// puts error output into the same text that failure messages quote.
void prepareChild(QProcess& child)
{
    child.setProcessEnvironment(lyricSyncEnvironment());
    child.setProcessChannelMode(QProcess::MergedChannels);
#ifdef Q_OS_UNIX
    // Its own process group, so the whole tree it starts can be stopped.
    child.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
}

void startChild(QProcess& child, const PythonCandidate& candidate, const QStringList& extra)
{
    prepareChild(child);
    // The candidate's own arguments come first, since a switch such as -3 is meant for the
    // launcher and not for the script.
    child.start(candidate.program, candidate.arguments + extra, QIODevice::ReadWrite);
}

// Finished means only that the process has ended; callers still have to look at its exit status
// and code.
enum class Supervised { Finished, Cancelled, TimedOut };

// Waits in slices of 250 ms, so a cancel is noticed within about that time. The limit is a
// function evaluated in each round. The child is still running after Cancelled or TimedOut.
Supervised superviseChild(QProcess& child, ChildOutput& output, const LyricCancelFlag& cancel,
                          const std::function<qint64()>& limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!child.waitForFinished(250)) {
        // waitForFinished also returns false for a process that has already ended; without this
        // check the loop would go on until the limit.
        if (child.state() == QProcess::NotRunning)
            break;
        // Emptying the buffer in each round keeps a talkative child from piling up output in
        // memory.
        drainProcessOutput(child, &output.kept, &output.decoder);
        if (isCancelled(cancel))
            return Supervised::Cancelled;
        if (timer.elapsed() > limit())
            return Supervised::TimedOut;
    }
    return Supervised::Finished;
}

bool toolsDirHasScript(const QString& dir)
{
    return QFileInfo(QDir(dir).filePath(QStringLiteral("lyricsync_ml.py"))).isFile();
}

} // namespace

// The first folder that holds the script wins: beside the program, then one level up, then under
// the current directory. An empty string means the script cannot be used.
QString lyricSyncToolsDir()
{
    const QString app = appDirPath();
    const QStringList folders = {app + QStringLiteral("/tools"), app + QStringLiteral("/../tools"),
                                 QDir::currentPath() + QStringLiteral("/tools")};
    for (const QString& folder : folders) {
        if (toolsDirHasScript(folder))
            return QDir::cleanPath(folder);
    }
    return QString();
}

QString lyricEnvDir()
{
    const QString fromEnv = envText("TAVRIN_AUDIO_PLAYER_LYRICSYNC_ENV_DIR");
    if (!fromEnv.isEmpty())
        return QDir::cleanPath(fromEnv);
    return dataPath(QStringLiteral("lyricsync_venv"));
}

// Starts from the system environment and overwrites these entries, so values the user has set for
// them do not reach the script.
QProcessEnvironment lyricSyncEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Between 2 and 12 threads: a single core still gives 2, and 32 cores give 12.
    const QString threads = QString::number(std::min(std::max(QThread::idealThreadCount(), 2), 12));
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    env.insert(QStringLiteral("TOKENIZERS_PARALLELISM"), QStringLiteral("false"));
    env.insert(QStringLiteral("TAVRIN_AUDIO_PLAYER_LYRICSYNC_DEVICE"), QStringLiteral("cpu"));
    env.insert(QStringLiteral("TAVRIN_AUDIO_PLAYER_LYRICSYNC_COMPUTE"), QStringLiteral("int8"));
    env.insert(QStringLiteral("OMP_NUM_THREADS"), threads);
    env.insert(QStringLiteral("MKL_NUM_THREADS"), threads);
    env.insert(QStringLiteral("TAVRIN_AUDIO_PLAYER_LYRICSYNC_EARLY_STOP_QUALITY"), QStringLiteral("0.82"));
    env.insert(QStringLiteral("TAVRIN_AUDIO_PLAYER_LYRICSYNC_EARLY_STOP_MATCHED"), QStringLiteral("0.62"));
    env.insert(QStringLiteral("TAVRIN_AUDIO_PLAYER_LYRICSYNC_PASS_STOP_QUALITY"), QStringLiteral("0.82"));
    env.insert(QStringLiteral("TAVRIN_AUDIO_PLAYER_LYRICSYNC_PASS_STOP_MATCHED"), QStringLiteral("0.62"));
    env.insert(QStringLiteral("TAVRIN_AUDIO_PLAYER_LYRICSYNC_WHISPERX_MIN_QUALITY"), QStringLiteral("0.58"));
    env.insert(QStringLiteral("TAVRIN_AUDIO_PLAYER_LYRICSYNC_DEMUCS_MIN_QUALITY"), QStringLiteral("0.52"));
    return env;
}

qint64 lyricSyncRunTimeoutMs() { return limitFromEnv("TAVRIN_AUDIO_PLAYER_LYRICSYNC_TIMEOUT_MS"); }
qint64 lyricSyncSetupTimeoutMs() { return limitFromEnv("TAVRIN_AUDIO_PLAYER_LYRICSYNC_SETUP_TIMEOUT_MS"); }
// Ten seconds less than the outer limit, so the script can give up by itself before it is stopped:
// 1800000 ms becomes 1790 s. For outer limits below 55 s the floor of 45 applies.
qint64 lyricSyncScriptTimeoutSeconds() { return std::max<qint64>(lyricSyncRunTimeoutMs() / 1000 - 10, 45); }

QList<PythonCandidate> defaultPythonCandidates()
{
#ifdef Q_OS_WIN
    return {{QStringLiteral("py"), {QStringLiteral("-3")}}, {QStringLiteral("python"), {}},
            {QStringLiteral("python3"), {}}};
#else
    return {{QStringLiteral("python3"), {}}, {QStringLiteral("python"), {}}};
#endif
}

QList<PythonCandidate> venvPythonCandidates()
{
#ifdef Q_OS_WIN
    return {{lyricEnvDir() + QStringLiteral("/Scripts/python.exe"), {}}};
#else
    return {{lyricEnvDir() + QStringLiteral("/bin/python"), {}}};
#endif
}

// A configured launcher needs -3 to select Python 3, both as plain "py" and as a path ending in
// py.exe in any case; other programs get no extra argument.
PythonCandidate makePythonCandidate(const QString& program)
{
    PythonCandidate candidate{program, {}};
    if (program == QLatin1String("py")
        || QFileInfo(program).fileName().compare(QLatin1String("py.exe"), Qt::CaseInsensitive) == 0)
        candidate.arguments = {QStringLiteral("-3")};
    return candidate;
}

// Tests a candidate by running the imports, so each call costs a process start and up to 15
// seconds. A missing package shows as a nonzero exit code.
bool probePythonCandidate(const PythonCandidate& candidate)
{
    const QString& program = candidate.program;
    if (program.isEmpty())
        return false;
    // Only something that looks like a path can be checked on disk; a bare name is left to the
    // search path at start.
    if ((program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\'))) && !QFileInfo::exists(program))
        return false;
    QProcess child;
    startChild(child, candidate, {QStringLiteral("-c"), QString::fromLatin1(kProbeImport)});
    if (!child.waitForStarted(3000)) {
        stopProcessTree(child);
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (!child.waitForFinished(100)) {
        if (child.state() == QProcess::NotRunning)
            break;
        // The output is read and thrown away, since only the exit code matters here.
        drainProcessOutput(child, nullptr, nullptr);
        if (timer.elapsed() > 15000) {
            stopProcessTree(child);
            return false;
        }
    }
    drainProcessOutput(child, nullptr, nullptr);
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

// Returns the usable interpreters in order of preference, with the private environment before the
// system ones.
QList<PythonCandidate> findPython()
{
    QList<PythonCandidate> found;
    const QString forced = envText("TAVRIN_AUDIO_PLAYER_PYTHON");
    if (!forced.isEmpty()) {
        const PythonCandidate candidate = makePythonCandidate(forced);
        if (probePythonCandidate(candidate))
            found.append(candidate);
        // A configured interpreter is exclusive: if it fails the probe, the list is empty and no
        // other one is tried.
        return found;
    }
    if (!lyricSyncToolsDir().isEmpty()) {
        for (const PythonCandidate& candidate : venvPythonCandidates()) {
            if (probePythonCandidate(candidate))
                found.append(candidate);
        }
    }
    for (const PythonCandidate& candidate : defaultPythonCandidates()) {
        if (probePythonCandidate(candidate))
            found.append(candidate);
    }
    return found;
}

// Succeeds at once when an interpreter is configured or the private environment already works;
// otherwise it runs the bootstrap script with the system interpreters in turn. A missing script
// returns false without touching the error text.
bool setupLyricSyncMl(QString* error, const LyricCancelFlag& cancel)
{
    const auto cancelled = [&] {
        if (error)
            *error = QStringLiteral("lyric sync cancelled");
        return false;
    };
    if (isCancelled(cancel))
        return cancelled();
    // The configured interpreter is not probed here; findPython does that afterwards.
    if (!envText("TAVRIN_AUDIO_PLAYER_PYTHON").isEmpty())
        return true;
    const QString tools = lyricSyncToolsDir();
    if (tools.isEmpty())
        return false;
    for (const PythonCandidate& candidate : venvPythonCandidates()) {
        if (probePythonCandidate(candidate))
            return true;
    }
    const QString bootstrap = tools + QStringLiteral("/lyricsync_ml_bootstrap.py");
    if (!QFileInfo(bootstrap).isFile())
        return false;

    QString lastMessage;
    for (const PythonCandidate& candidate : defaultPythonCandidates()) {
        if (isCancelled(cancel))
            return cancelled();
        QProcess child;
        startChild(child, candidate,
                   {bootstrap, QStringLiteral("--tools-dir"), tools, QStringLiteral("--env-dir"), lyricEnvDir(),
                    QStringLiteral("--if-missing"), QStringLiteral("--quiet")});
        if (!child.waitForStarted(5000)) {
            stopProcessTree(child);
            continue;
        }
        ChildOutput output;
        const Supervised outcome = superviseChild(child, output, cancel, lyricSyncSetupTimeoutMs);
        if (outcome == Supervised::Cancelled) {
            stopProcessTree(child);
            drainProcessOutput(child, &output.kept, &output.decoder);
            return cancelled();
        }
        if (outcome == Supervised::TimedOut) {
            stopProcessTree(child);
            drainProcessOutput(child, &output.kept, &output.decoder);
            lastMessage = withExcerpt(QStringLiteral("lyric sync ml setup timed out"), output.kept);
            // An interpreter that runs out of time does not end the setup; the next one gets its
            // own full limit.
            continue;
        }
        drainProcessOutput(child, &output.kept, &output.decoder);
        lastMessage = output.kept.trimmed();
        // A clean exit is not enough: a new search has to find an interpreter that can import the
        // packages.
        if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 && !findPython().isEmpty())
            return true;
    }
    if (error && !lastMessage.isEmpty())
        *error = QStringLiteral("ml setup failed: %1").arg(lastMessage.left(kExcerptChars));
    return false;
}

// Converts the script's entries, skipping those without text or with unusable times, and returns
// them in order of start. The keys differ from those of the cache file, so the two readers are not
// interchangeable.
QList<LyricLine> readLyricSyncMlLines(const QJsonArray& array)
{
    const auto usableTime = [](const QJsonValue& value) {
        if (value.isUndefined())
            return true;
        const double v = value.toDouble();
        return std::isfinite(v) && std::abs(v) <= kMaxLineTimeMs;
    };
    QList<LyricLine> lines;
    for (const QJsonValue& element : array) {
        const QJsonObject object = element.toObject();
        LyricLine line;
        line.text = object.value(QLatin1String("text")).toString().simplified();
        if (line.text.isEmpty())
            continue;
        const QJsonValue start = object.value(QLatin1String("start_ms"));
        const QJsonValue end = object.value(QLatin1String("end_ms"));
        if (!usableTime(start) || !usableTime(end))
            continue;
        line.startMs = std::max<qint64>(qint64(std::llround(start.toDouble())), 0);
        // Guarantees at least 420 ms per line: a start of -200 with an end of 100 becomes 0 to
        // 420.
        line.endMs = std::max<qint64>(qint64(std::llround(end.toDouble())), line.startMs + 420);
        const QJsonValue confidence = object.value(QLatin1String("confidence"));
        // An absent or non-numeric confidence counts as 0.7.
        const double c = confidence.isDouble() && std::isfinite(confidence.toDouble()) ? confidence.toDouble() : 0.7;
        line.confidence = std::min(std::max(c, 0.0), 1.0);
        lines.append(line);
    }
    // Has to precede the trimming below, which looks at the following line. Lines with equal
    // starts keep the script's order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const LyricLine& a, const LyricLine& b) { return a.startMs < b.startMs; });
    for (int i = 0; i + 1 < lines.size(); ++i) {
        LyricLine& line = lines[i];
        // Leaves 40 ms before the next start, unless that would cut the line below 420 ms. With
        // starts 1000 and 3000, an end of 3500 becomes 2960; with starts 1000 and 1200 the end is
        // 1420 and the lines overlap. The last line keeps its end.
        line.endMs = std::max(line.startMs + 420, std::min(line.endMs, lines[i + 1].startMs - 40));
    }
    return lines;
}

// Failures that another interpreter might avoid lead to the next candidate: no start, no usable
// JSON, no lines. A timeout, a crash or an error exit without a result file ends the run at once,
// so that a long attempt is not repeated.
LyricSyncMlResult runLyricSyncMl(const QString& lyrics, const QString& audioPath, qint64 durationMs,
                                 const LyricCancelFlag& cancel)
{
    LyricSyncMlResult out;
    if (isCancelled(cancel) || audioPath.isEmpty())
        return out;
    const QString tools = lyricSyncToolsDir();
    if (tools.isEmpty())
        return out;
    // Setup has to come before the search, since it may create the environment that findPython
    // then picks up.
    if (!setupLyricSyncMl(&out.error, cancel))
        return out;
    const QList<PythonCandidate> candidates = findPython();
    if (candidates.isEmpty()) {
        out.error = QStringLiteral("ml backend failed; faster-whisper is not installed");
        return out;
    }
    // The folder and its files vanish when this object goes out of scope, so each way out cleans
    // up.
    QTemporaryDir runDir;
    if (!runDir.isValid())
        return out;
    const QString lyricsPath = runDir.filePath(QStringLiteral("lyrics.txt"));
    const QString resultPath = runDir.filePath(QStringLiteral("synced.json"));
    {
        // The inner block closes the file, and so flushes it, before a child reads it.
        QFile file(lyricsPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
            return out;
        file.write(lyrics.toUtf8());
    }

    for (const PythonCandidate& candidate : candidates) {
        if (isCancelled(cancel)) {
            out.error = QStringLiteral("lyric sync cancelled");
            return out;
        }
        QProcess child;
        startChild(child, candidate,
                   {tools + QStringLiteral("/lyricsync_ml.py"), QStringLiteral("--audio"), audioPath,
                    QStringLiteral("--lyrics"), lyricsPath, QStringLiteral("--out"), resultPath,
                    QStringLiteral("--duration-ms"), QString::number(std::max<qint64>(durationMs, 0)),
                    QStringLiteral("--timeout-seconds"), QString::number(lyricSyncScriptTimeoutSeconds())});
        if (!child.waitForStarted(5000)) {
            stopProcessTree(child);
            continue;
        }
        ChildOutput output;
        const Supervised outcome = superviseChild(child, output, cancel, lyricSyncRunTimeoutMs);
        if (outcome == Supervised::Cancelled) {
            stopProcessTree(child);
            drainProcessOutput(child, &output.kept, &output.decoder);
            out.error = QStringLiteral("lyric sync cancelled");
            return out;
        }
        if (outcome == Supervised::TimedOut) {
            stopProcessTree(child);
            drainProcessOutput(child, &output.kept, &output.decoder);
            out.error = withExcerpt(QStringLiteral("ml backend timed out"), output.kept);
            return out;
        }
        drainProcessOutput(child, &output.kept, &output.decoder);
        if (child.state() != QProcess::NotRunning || child.exitStatus() != QProcess::NormalExit) {
            stopProcessTree(child);
            out.error = withExcerpt(QStringLiteral("ml backend stopped unexpectedly"), output.kept);
            return out;
        }
        // This exit code is taken as the script's own report that its time ran out.
        if (child.exitCode() == 124) {
            out.error = QStringLiteral("ml backend timed out");
            return out;
        }
        QFile resultFile(resultPath);
        // A clean exit without a file moves on to the next interpreter; an error exit without one
        // is reported with the output.
        if (!resultFile.open(QIODevice::ReadOnly)) {
            if (child.exitCode() == 0)
                continue;
            out.error = withExcerpt(QStringLiteral("ml backend failed"), output.kept);
            return out;
        }
        // The file is read whatever the exit code was, so a valid answer counts even after an
        // error exit.
        const QJsonDocument doc = QJsonDocument::fromJson(resultFile.readAll());
        resultFile.close();
        // A later interpreter must not read this attempt's file.
        QFile::remove(resultPath);
        if (!doc.isObject())
            continue;
        const QJsonObject object = doc.object();
        const QJsonArray array = object.value(QLatin1String("lines")).toArray();
        if (object.value(QLatin1String("ok")).toBool() != true || array.isEmpty()) {
            // This text stays even if a later interpreter succeeds, so callers should look at ok
            // before reading the error.
            out.error = object.value(QLatin1String("status")).toString();
            continue;
        }
        const QList<LyricLine> lines = readLyricSyncMlLines(array);
        if (lines.isEmpty())
            continue;
        const QJsonValue status = object.value(QLatin1String("status"));
        out.ok = true;
        out.result.lines = lines;
        out.result.status = status.isString() ? status.toString() : QStringLiteral("matched with ml backend");
        out.result.timedFromTags = false;
        out.result.hasLyrics = true;
        return out;
    }
    return out;
}

// Empties the child's buffer and appends the text to kept. With a null kept the data is still read
// but dropped, which is how the probe and the stop routine use it.
void drainProcessOutput(QProcess& child, QString* kept, QStringDecoder* decoder)
{
    const QByteArray data = child.readAll();
    if (!kept || data.isEmpty())
        return;
    if (decoder)
        kept->append(decoder->decode(data));
    else
        kept->append(QString::fromUtf8(data));
    if (kept->size() > kKeptOutputChars) {
        // With 8100 characters the first 100 go, so the newest output survives.
        qsizetype cut = kept->size() - kKeptOutputChars;
        // Never keep half of a surrogate pair.
        if (cut < kept->size() && kept->at(cut).isLowSurrogate())
            ++cut;
        kept->remove(0, cut);
    }
}

// Asks first, then forces, and returns at once if the process is not running. The waits are
// bounded on Unix, at 1.5 and 2.5 seconds.
void stopProcessTree(QProcess& child)
{
    if (child.state() == QProcess::NotRunning)
        return;
    // Read while the child still runs, because QProcess forgets the id once the process has ended.
    const qint64 pid = child.processId();
#ifdef Q_OS_UNIX
    // The child leads its own process group: signal the group, so what the
    // script started stops with it.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGTERM);
    else
        child.terminate();
    const bool finished = child.waitForFinished(1500);
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL); // whatever of the group ignored the request
    if (finished) {
        drainProcessOutput(child, nullptr, nullptr);
        return;
    }
    child.kill();
    child.waitForFinished(2500);
    drainProcessOutput(child, nullptr, nullptr);
#else
    // A console program often does not react to this request, so the forced stop of the tree
    // follows.
    child.terminate();
    if (child.waitForFinished(1500)) {
        drainProcessOutput(child, nullptr, nullptr);
        return;
    }
    // Has to happen before the child itself is killed: taskkill finds the descendants through the
    // running parent.
    if (pid > 0) {
        QProcess taskkill;
        taskkill.start(QStringLiteral("taskkill"),
                       {QStringLiteral("/PID"), QString::number(pid), QStringLiteral("/T"), QStringLiteral("/F")});
        taskkill.waitForFinished(-1);
    }
    child.kill();
    child.waitForFinished(2500);
    drainProcessOutput(child, nullptr, nullptr);
#endif
}
