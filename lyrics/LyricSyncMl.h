#pragma once

#include "LyricTypes.h"

#include <QProcessEnvironment>
#include <QStringList>

class QJsonArray;
class QProcess;
class QStringDecoder;

// The machine-learning road of lyric timing: an external Python script in a
// "tools" folder, started, supervised and read from a worker thread. Nothing
// here needs an event loop; children are polled.
//
// Script protocol: "lyricsync_ml_bootstrap.py --tools-dir D --env-dir E
// --if-missing --quiet" prepares a virtual environment that can import
// faster_whisper and rapidfuzz; "lyricsync_ml.py --audio A --lyrics L --out O
// --duration-ms N --timeout-seconds T" writes a JSON object {"ok", "status",
// "lines": [{"text", "start_ms", "end_ms", "confidence"}]} to O and exits 0,
// or exits 124 when it ran out of time.

struct PythonCandidate
{
    QString program;       // name or path handed to the process starter
    QStringList arguments; // placed before the script path
};

struct LyricSyncMlResult
{
    bool ok = false;         // at least one usable line
    LyricsSyncResult result; // lines and status on success
    QString error;           // last failure text, empty when none was produced
};

LyricSyncMlResult runLyricSyncMl(const QString& lyrics, const QString& audioPath, qint64 durationMs,
                                 const LyricCancelFlag& cancel);
// True when a usable interpreter exists or was just prepared by the bootstrap
// script. Writes a message only for a cancel and for failed bootstrap runs.
bool setupLyricSyncMl(QString* error, const LyricCancelFlag& cancel);

// Every candidate that can import the modules, in search order.
QList<PythonCandidate> findPython();
QList<PythonCandidate> defaultPythonCandidates();
QList<PythonCandidate> venvPythonCandidates();
PythonCandidate makePythonCandidate(const QString& program);
bool probePythonCandidate(const PythonCandidate& candidate);

// The first of <app>/tools, <app>/../tools and <current folder>/tools that
// holds "lyricsync_ml.py"; empty when none does.
QString lyricSyncToolsDir();
// The virtual environment folder handed to the bootstrap script; not created here.
QString lyricEnvDir();
QProcessEnvironment lyricSyncEnvironment();

// Limits read from the environment on every call, in ms, and the limit in
// seconds told to the script (10 s shorter than ours, never under 45 s).
qint64 lyricSyncRunTimeoutMs();
qint64 lyricSyncSetupTimeoutMs();
qint64 lyricSyncScriptTimeoutSeconds();

// The script's lines, cleaned: blank texts and lines with unusable times
// dropped, sorted by start, each at least 420 ms long and ending 40 ms before
// the next start where that leaves room.
QList<LyricLine> readLyricSyncMlLines(const QJsonArray& lines);

// Stops a child and everything it started: its process group on Unix, its
// process tree through taskkill on Windows.
void stopProcessTree(QProcess& child);
// Reads what the child has written so far. When kept is given, the text is
// appended (decoded by the caller's decoder, which carries characters split
// across reads) and only the last 8000 characters are kept.
void drainProcessOutput(QProcess& child, QString* kept, QStringDecoder* decoder);
