/*
 * Turns the lyrics of a track into timed lines by trying sources in order of cost and returning
 * the first that delivers. Timestamps in the text come first, then a JSON cache file, then the
 * optional external script, and last the aligners working on decoded audio. The cache file name is
 * computed once and used for both the lookup and the later writes, so a result is found again only
 * for identical inputs. The cancel flag is polled between the stages, and no partial result is
 * returned after a cancel.
 */
#include "LyricSync.h"

#include "AppPaths.h"
#include "AudioDecoder.h"
#include "LyricFeatures.h"
#include "LyricRefine.h"
#include "LyricSyncMl.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>

namespace {

// Rounding a double outside the qint64 range has no defined result; this limit stays far inside
// it.
constexpr double kMaxLineTimeMs = 1e12;

// A null flag means the work cannot be cancelled.
bool isCancelled(const LyricCancelFlag& cancel) { return cancel && cancel->load(); }

void report(const LyricProgress& progress, int value)
{
    if (progress)
        progress->store(value);
}

// Equal starts and overlapping lines pass; only a start that goes back or an end not after its
// start is refused. An empty list passes too, so the writer checks for that separately.
bool linesAreStorable(const QList<LyricLine>& lines)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].endMs <= lines[i].startMs)
            return false;
        if (i > 0 && lines[i].startMs < lines[i - 1].startMs)
            return false;
    }
    return true;
}

// A missing value passes and is later read as 0.
bool usableTime(const QJsonValue& value)
{
    if (value.isUndefined())
        return true;
    const double v = value.toDouble();
    return std::isfinite(v) && std::abs(v) <= kMaxLineTimeMs;
}

} // namespace

// The environment variable replaces the base folder. The folder is created on each call, so
// callers can open files in it directly.
QString lyricCacheRoot()
{
    const QString root = QString::fromLocal8Bit(qgetenv("TAVRIN_AUDIO_PLAYER_LYRICSYNC_CACHE_ROOT")).trimmed();
    const QString folder = root.isEmpty() ? cachePath(QStringLiteral("lyricsync/cache"))
                                          : QDir::cleanPath(root + QStringLiteral("/lyricsync/cache"));
    QDir().mkpath(folder);
    return folder;
}

// Expects lyrics that are already trimmed; untrimmed text would hash to another name and miss the
// entry. Size and modification time make an edited audio file miss its old entry, and a missing
// file counts as 0 for both. The mode is part of the key, so the two modes do not answer for each
// other.
QString lyricSyncCachePath(const QString& trimmedLyrics, const QString& audioPath, qint64 durationMs, bool useMl)
{
    const QFileInfo info(audioPath);
    const bool exists = !audioPath.isEmpty() && info.exists();
    // The leading tag is hashed too, so changing it makes all existing cache files unreachable.
    QByteArray key = "lyricsync-v11\n";
    key += useMl ? "ml-software\n" : "heuristic\n";
    key += trimmedLyrics.toUtf8() + '\n';
    key += audioPath.toUtf8() + '\n';
    key += QByteArray::number(exists ? info.size() : 0) + '\n';
    key += QByteArray::number(exists ? info.lastModified().toMSecsSinceEpoch() : 0) + '\n';
    key += QByteArray::number(durationMs);
    const QString name = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
    return QDir(lyricCacheRoot()).filePath(name + QStringLiteral(".json"));
}

bool parseLyricSyncResult(const QString& path, LyricsSyncResult* result)
{
    if (!result)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return false;
    const QJsonObject object = doc.object();
    // Filled on the side and copied at the end, so a failed read leaves the caller's object
    // untouched.
    LyricsSyncResult read;
    read.status = object.value(QLatin1String("status")).toString();
    read.timedFromTags = object.value(QLatin1String("timedFromTags")).toBool();
    read.hasLyrics = object.value(QLatin1String("hasLyrics")).toBool();
    const QJsonArray array = object.value(QLatin1String("lines")).toArray();
    for (const QJsonValue& element : array) {
        const QJsonObject o = element.toObject();
        LyricLine line;
        line.text = o.value(QLatin1String("text")).toString();
        // A damaged entry costs only its own line; the file is refused only when no line remains.
        if (line.text.isEmpty())
            continue;
        const QJsonValue start = o.value(QLatin1String("startMs"));
        const QJsonValue end = o.value(QLatin1String("endMs"));
        // A damaged file must not make rounding overflow.
        if (!usableTime(start) || !usableTime(end))
            continue;
        line.startMs = qint64(std::llround(start.toDouble()));
        line.endMs = qint64(std::llround(end.toDouble()));
        line.confidence = o.value(QLatin1String("confidence")).toDouble();
        read.lines.append(line);
    }
    if (!read.hasLyrics || read.lines.isEmpty())
        return false;
    *result = read;
    return true;
}

// Failures are silent, because a missing cache entry only means that the work is done again.
void writeLyricSyncCache(const QString& path, const LyricsSyncResult& result)
{
    if (!result.hasLyrics || result.lines.isEmpty() || !linesAreStorable(result.lines))
        return;
    QJsonArray lines;
    for (const LyricLine& line : result.lines) {
        QJsonObject o;
        o.insert(QLatin1String("startMs"), line.startMs);
        o.insert(QLatin1String("endMs"), line.endMs);
        o.insert(QLatin1String("text"), line.text);
        o.insert(QLatin1String("confidence"), line.confidence);
        lines.append(o);
    }
    QJsonObject object;
    object.insert(QLatin1String("status"), result.status);
    object.insert(QLatin1String("timedFromTags"), result.timedFromTags);
    object.insert(QLatin1String("hasLyrics"), result.hasLyrics);
    object.insert(QLatin1String("lines"), lines);
    // Written under a temporary name and renamed, so a reader never meets
    // half a file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // Without this call QSaveFile discards what was written and the old file stays in place.
    file.commit();
}

// Parses the whole file rather than testing for its existence, so an unreadable entry counts as
// absent.
bool hasCachedLyricSync(const QString& lyrics, const QString& audioPath, qint64 durationMs, bool useMl)
{
    LyricsSyncResult ignored;
    return parseLyricSyncResult(lyricSyncCachePath(lyrics.trimmed(), audioPath, durationMs, useMl), &ignored);
}

// Covers the player's own cache and the lyricsync_cache folder beside the script, if the script is
// found. Returns the number of files really deleted; a file that cannot be removed is not counted.
int clearLyricCache()
{
    QStringList folders = {lyricCacheRoot()};
    const QString tools = lyricSyncToolsDir();
    if (!tools.isEmpty())
        folders.append(QDir(tools).filePath(QStringLiteral("lyricsync_cache")));
    int removed = 0;
    for (const QString& folder : folders) {
        QDir dir(folder);
        if (!dir.exists())
            continue;
        const QStringList names = dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden | QDir::System);
        for (const QString& name : names) {
            if (QFile::remove(dir.filePath(name)))
                ++removed;
        }
    }
    return removed;
}

QList<LyricLine> timeLyricsHeuristically(const QList<LyricTextLine>& lines, const QList<LyricAudioFrame>& frames,
                                         qint64 durationMs, const LyricProgress& progress)
{
    // Detected once and shared, so both aligners and the scoring judge the same segments.
    const QList<VoiceSegment> segments = detectVoiceSegments(frames, durationMs);
    report(progress, 78);
    const QList<LyricLine> sequential = alignLyricsSequential(lines, frames, segments, durationMs);
    const QList<LyricLine> refined = alignLyricsRefined(lines, frames, segments, durationMs, sequential);
    return chooseLyricAlignment(sequential, refined, lines, frames, segments);
}

QList<LyricLine> chooseLyricAlignment(const QList<LyricLine>& sequential, const QList<LyricLine>& refined,
                                      const QList<LyricTextLine>& lines, const QList<LyricAudioFrame>& frames,
                                      const QList<VoiceSegment>& segments)
{
    // Also catches the empty list by which the refined aligner says that it does not apply.
    if (refined.size() != sequential.size())
        return sequential;
    const double scoreA = scoreLyricAlignment(sequential, lines, frames, segments);
    const double scoreB = scoreLyricAlignment(refined, lines, frames, segments);
    // The margin favours the sequential result in near ties: against 0.600, a refined score of
    // 0.620 loses and 0.630 wins.
    return scoreB >= scoreA + 0.024 ? refined : sequential;
}

LyricsSyncResult syncLyrics(const QString& lyrics, const QString& audioPath, qint64 durationMs, bool useMl,
                            const LyricCancelFlag& cancel, const LyricProgress& progress)
{
    LyricsSyncResult result;
    // Drops lines but keeps hasLyrics, so the caller can tell a cancelled run from a track without
    // lyrics.
    const auto cancelled = [&] {
        result.lines.clear();
        result.status = QStringLiteral("lyric sync cancelled");
        return result;
    };
    report(progress, 1);
    const QString trimmed = lyrics.trimmed();
    result.hasLyrics = !trimmed.isEmpty();
    if (trimmed.isEmpty()) {
        result.status = QStringLiteral("no unsynced lyrics tag");
        report(progress, 100);
        return result;
    }
    if (isCancelled(cancel))
        return cancelled();

    // Embedded times need neither audio nor cache, so they are returned at once and not stored.
    const QList<LyricLine> tagged = parseLrcTimestamps(trimmed, durationMs);
    report(progress, 5);
    if (!tagged.isEmpty()) {
        result.lines = tagged;
        result.timedFromTags = true;
        result.status = QStringLiteral("using embedded lyric timestamps");
        report(progress, 100);
        return result;
    }

    // Only the built-in aligners use the prepared lines; the cache key and the script get the
    // trimmed text with its section tags.
    const QList<LyricTextLine> prepared = removeSectionTagLines(trimmed);
    if (prepared.isEmpty()) {
        result.status = QStringLiteral("lyrics tag has no usable lyric lines");
        return result;
    }

    const QString cacheFile = lyricSyncCachePath(trimmed, audioPath, durationMs, useMl);
    report(progress, 8);
    LyricsSyncResult cached;
    if (parseLyricSyncResult(cacheFile, &cached)) {
        // The suffix is added to the copy in memory only, so it does not pile up over repeated
        // loads.
        cached.status = cached.status.isEmpty() ? QStringLiteral("loaded lyric cache")
                                                : cached.status + QStringLiteral("; cached");
        report(progress, 100);
        return cached;
    }
    if (isCancelled(cancel))
        return cancelled();

    bool mlRan = false;
    QString mlError;
    if (useMl && !isCancelled(cancel)) {
        report(progress, 12);
        mlRan = true;
        const LyricSyncMlResult ml = runLyricSyncMl(trimmed, audioPath, durationMs, cancel);
        // Checked before the outcome is looked at, so a result that arrives after a cancel is
        // neither returned nor cached.
        if (isCancelled(cancel))
            return cancelled();
        if (ml.ok) {
            LyricsSyncResult fromMl = ml.result;
            fromMl.timedFromTags = false;
            // The cache writer refuses results without this flag.
            fromMl.hasLyrics = true;
            writeLyricSyncCache(cacheFile, fromMl);
            report(progress, 100);
            return fromMl;
        }
        // A failed script is not fatal: the error is remembered and the built-in aligners take
        // over.
        mlError = ml.error;
    }

    DecodedAudio decoded;
    report(progress, 28);
    if (!audioPath.isEmpty() && !isCancelled(cancel))
        decoded = decodeAudioFile(audioPath, 16000, 2);
    if (isCancelled(cancel))
        return cancelled();
    const bool haveAudio = decoded.isUsable();
    qint64 workingDuration = durationMs;
    // The decoded length replaces the duration passed in. 9600000 samples in 2 channels at 16000
    // Hz give 4800000 * 1000 / 16000 = 300000 ms; the product exceeds 32 bits, hence the cast at
    // the front.
    if (haveAudio)
        workingDuration = qint64(decoded.samples.size()) / decoded.channels * 1000 / decoded.sampleRate;

    report(progress, 58);
    const QList<LyricAudioFrame> frames = lyricAudioFrames(decoded);
    decoded = DecodedAudio(); // the samples are not needed past this point
    if (isCancelled(cancel))
        return cancelled();

    result.lines = timeLyricsHeuristically(prepared, frames, workingDuration, progress);
    report(progress, 94);

    // The script is mentioned only when it left an error text, and the text itself is not shown.
    const QString note = mlRan && !mlError.isEmpty() ? QStringLiteral("ml hybrid unavailable") : QString();
    const QString road = haveAudio ? QStringLiteral("heuristic lyric sync")
                                   : QStringLiteral("audio decode failed; heuristic lyric timing");
    result.status = note.isEmpty() ? road : note + QStringLiteral("; ") + road;
    // Timings guessed without audio are not kept: the file may be readable
    // next time, and a cached guess would hide that for good.
    if (haveAudio)
        writeLyricSyncCache(cacheFile, result);
    report(progress, 100);
    return result;
}
