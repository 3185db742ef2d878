// The ffmpeg-backed file tools (convert and verify) and the duplicate keys
// of the duplicate finder.
#pragma once

#include "FlacCheck.h"
#include "OggPages.h"
#include "Track.h"

#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

class QProcess;

// The ffmpeg program on the search path; empty when there is none. A test
// may name another program (an empty one restores the search).
QString findFfmpeg();
void setFfmpegProgramForTests(const QString& program);

// ---- convert -------------------------------------------------------------

// The formats convert offers, in order: "flac", "wav", "mp3", "opus".
QStringList convertFormats();

// ffmpeg's arguments for one conversion: "-n" (never overwrite: an output
// that appears meanwhile is left alone), "-i", the source, the encoder
// arguments of the format (mp3: libmp3lame at -q:a 2; opus: libopus at
// 160k; flac and wav: none, ffmpeg picks by the name), the output.
QStringList convertArguments(const QString& source, const QString& format, const QString& output);

// One output path per source, in `folder`: the source's complete base name
// cleaned by sanitizeFileName, then "." and the format. A name that exists,
// or that an earlier source of the batch got, is numbered "name (2).ext",
// "name (3).ext", ...; so no output is a source or another output. Empty for
// a source whose numbers are all taken.
QStringList convertOutputPaths(const QStringList& sources, const QString& folder, const QString& format);

// ---- verify --------------------------------------------------------------

// ffmpeg's arguments for verifying a file: decode its audio streams (a cover
// picture is left alone) to the null muxer, checking every checksum the
// format has ("-err_detect crccheck": a FLAC frame's CRC is skipped
// otherwise), report only errors, write the progress (with the decoded
// length) to standard output, and ("-xerror") exit non-zero at the first
// error it stops for. `streamedWav`: without "-xerror", which takes the
// short last packet of a WAV of unstated length for a corrupt one.
QStringList verifyArguments(const QString& path, bool streamedWav = false);

// True for a WAV whose header leaves its length unstated, as a writer that
// cannot seek back leaves it: a RIFF or data size of 0 or 0xFFFFFFFF.
bool isStreamedWav(const QString& path);

// The audio length a file's header states, where it states one, in samples
// at its sample rate: an MP3's Xing or Info frame count (less the encoder
// delay and padding its LAME tag names), a FLAC's total samples, an MP4's
// duration. `samples` is 0 for other files (and anything not a regular
// file) or when the header says nothing. `slackSamples`: how much shorter
// the decoded audio may rightly be (an MP4's duration counts priming an
// edit list drops; an MP3 encoder may count its header frame, and without a
// LAME tag its delay and padding are unknown); a FLAC has none.
struct DeclaredLength {
    qint64 samples = 0;
    int sampleRate = 0;
    qint64 slackSamples = 0;
    qint64 ms() const { return sampleRate > 0 ? samples * 1000 / sampleRate : 0; }
};
DeclaredLength declaredAudioLength(const QString& path);

// True when a file decoded to fewer samples than its declared length by
// more than the slack; never when no length was declared. `decodedUs` is
// the decoded length in microseconds, as ffmpeg reports it (rounded to the
// nearest, so finer than a sample at any rate up to 1 MHz).
bool decodedLengthFallsShort(const DeclaredLength& declared, qint64 decodedUs);

// How long one verification may run before it is ended and listed as not
// checked in time: 30000 ms unless a test set another limit (0 or less
// restores it).
int verifyTimeLimitMs();
void setVerifyTimeLimitMs(int ms);

// What the verifier learns of a file besides ffmpeg's verdict, read off the
// GUI thread once ffmpeg is done with it.
struct FileStructure {
    DeclaredLength declared;
    OggCheck ogg;
    FlacCheck flac;
};
FileStructure checkFileStructure(const QString& path, const std::atomic_bool* cancel = nullptr);

// True when ffmpeg's error text (at "-v error") holds nothing but what it
// writes while decoding an intact chain of Ogg streams: it takes the next
// link's first pages for a stream it cannot create, and the restarting
// time stamps for a fault of its own making.
bool onlyChainedOggMessages(const QByteArray& errors);

// Verifies files one at a time with ffmpeg children, without blocking the
// thread it lives on: each child reports through the event loop, and the
// checks of the file's structure run on a worker thread. A file fails when
// its child does not start, crashes or exits non-zero, when it writes any
// error text (but the messages of an intact Ogg chain), when the audio
// decoded falls short of the declared length, when an Ogg file lost a page
// or a stream of one of its links lacks its end, or when a FLAC's frames
// do not follow one another, fall short of its length or do not match its
// MD5 signature. A check that runs past the time limit is ended and its
// file listed as not checked in time: a long file is not a damaged one.
class FileVerifier : public QObject
{
    Q_OBJECT
public:
    FileVerifier(const QString& program, const QStringList& paths, QObject* parent = nullptr);
    // Kills a child still running and waits for it to end, and for the
    // structure checks (stopped at once).
    ~FileVerifier() override;

    void setTimeLimitMs(int ms) { m_limitMs = ms; }
    void start();
    // Kills the running child; `finished` follows with cancelled true.
    void cancel();
    bool isRunning() const { return m_running; }
    // The failed files' names (without folder), in order.
    QStringList failures() const { return m_failures; }
    // The names of the files whose check ran past the time limit, in order.
    QStringList notChecked() const { return m_notChecked; }

signals:
    // Before the child of file `index` (0-based) of `total` starts.
    void fileStarted(int index, int total, const QString& path);
    void finished(bool cancelled);

private:
    enum class Verdict { Passed, Failed, NotChecked };
    void startNext();
    void startChild(bool streamedWav);
    void startStructureCheck(bool exitedWell);
    void structureChecked(bool exitedWell, const FileStructure& structure);
    void childEnded(Verdict verdict);
    void readProgress();
    void readErrors();

    QString m_program;
    QStringList m_paths;
    QStringList m_failures;
    QStringList m_notChecked;
    int m_next = 0;
    int m_limitMs = 30000;
    bool m_running = false;
    bool m_cancelled = false;
    bool m_timedOut = false;
    QByteArray m_errors; // what the child wrote at error level, bounded
    bool m_errorsOverflowed = false;
    qint64 m_decodedUs = -1;
    QByteArray m_progress;
    QProcess* m_process = nullptr;
    QFutureWatcher<FileStructure>* m_structure = nullptr;
    std::shared_ptr<std::atomic_bool> m_stopStructure;
    QTimer m_limit;
};

// What the window reports after a verification, empty when every file
// passed: "failed verification:" and the failed names, one a line, then
// (after an empty line when both are there) "not checked in time:" and the
// names of the files whose check ran out of time.
QString verificationProblems(const QStringList& failures, const QStringList& notChecked);

// ---- duplicates ----------------------------------------------------------

// The key the duplicate finder groups by: the artist text (the artists
// joined with ", ", else the album artist, else "unknown artist"), the album
// and the title, each case-folded and simplified, and the duration in whole
// 2000 ms steps (a negative duration as 0), joined by U+001F.
QString duplicateKey(const Track& track, qint64 durationMs);

// The groups of more than one local track (remote tracks and tracks without
// a path are left out) sharing a key, each the tracks' paths in native
// separators in library order; groups ordered by their first track.
QList<QStringList> duplicateGroups(const QList<Track>& tracks, const std::function<qint64(const Track&)>& durationMs);
