/*
 * Turns typed console words into albums, tracks and engine calls. Typed numbers start at 1; they
 * are turned into zero-based indices into the scanner's album list or into one album's trackIds,
 * then resolved to copies of Track that go on to playTracks or queueTracks. Listings print index +
 * 1 from the full list even when filtered, so a number on screen can be typed back into a later
 * command. Engine calls sit behind TAVRIN_CONSOLE_HAS_ENGINE; without it the queue is empty, the
 * current track is blank and playback requests print a notice. Since numbers are positions, a
 * rescan that changes the album list changes what they mean.
 */
#include "LowEndConsole.h"

#include "CatalogueStore.h"
#include "CommandLexer.h"
#include "LowEndConsoleInternal.h"
#include "TextFormat.h"
#include "TrackSelection.h"

#include "SettingsStore.h"

#include <algorithm>

namespace {

// Printed when the album was understood but the track words were not; an unknown album gets the
// usage text instead.
const QString selectionError =
    QStringLiteral("track selection not found; use numbers, ranges like 2-5, comma lists, or all");

// A whole typed number of seconds; false for anything else, including values
// whose milliseconds would not fit.
bool readSeconds(const QString& text, qint64* seconds)
{
    // One to three parts, the last one being seconds: "90" gives 90, and "1:02:03" gives 3600 +
    // 120 + 3 = 3723. An empty part, as in "1:", fails the number conversion and rejects the whole
    // text.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() > 3)
        return false;
    static const qint64 factors[] = {1, 60, 3600};
    qint64 total = 0;
    for (int i = 0; i < parts.size(); ++i) {
        bool ok = false;
        const qint64 value = parts.at(i).toLongLong(&ok, 10);
        qint64 scaled = 0;
        // The factor is picked from the right, so with two parts the first is scaled by 60 and the
        // second by 1. Both the product and the running sum are checked, because signed overflow
        // would be undefined.
        if (!ok || __builtin_mul_overflow(value, factors[parts.size() - 1 - i], &scaled)
            || __builtin_add_overflow(total, scaled, &total))
            return false;
    }
    // The product is only a test: passing it is what lets seekCommand multiply the result by 1000
    // without a check of its own. The output is left untouched on failure.
    qint64 ms = 0;
    if (__builtin_mul_overflow(total, qint64(1000), &ms))
        return false;
    *seconds = total;
    return true;
}

} // namespace

QList<int> LowEndConsole::parseTrackSelection(const QStringList& words, int first, int count, bool* ok) const
{
    // The leading :: is needed; without it the name would find this member again and recurse
    // forever.
    return ::parseTrackSelection(words, first, count, ok);
}

// Null for an index outside the list, which lets callers pass a parsed number straight in. The
// result points into the scanner's list and is not a copy, so do not keep it across a scan.
const Album* LowEndConsole::albumAt(int index) const
{
    const QList<Album>& albums = scanner.albums();
    return index >= 0 && index < albums.size() ? &albums.at(index) : nullptr;
}

// Positions outside the album and ids the scanner has no track for are skipped, so the result can
// be shorter than the selection, or empty. The order of the positions is kept, and the tracks are
// copies that no longer depend on the scanner.
QList<Track> LowEndConsole::tracksForSelection(const Album& album, const QList<int>& positions) const
{
    QList<Track> tracks;
    for (const int position : positions) {
        if (position < 0 || position >= album.trackIds.size())
            continue;
        if (const Track* track = scanner.trackAt(album.trackIds.at(position)))
            tracks.append(*track);
    }
    return tracks;
}

// Reads "[album] number [tracks]" starting at the given word. For "album 3 2-5" the keyword is
// stepped over, 3 becomes index 2, and parsing of the track words starts at "2-5". ok turns true
// only once album and selection have both parsed, so an empty list with ok set means that the ids
// led to no tracks, not that the words were wrong.
QList<Track> LowEndConsole::albumSelectionTracks(const QStringList& words, int first, bool* ok) const
{
    *ok = false;
    int at = first;
    if (at < words.size() && matchesKeyword(words.at(at), "album|albums|a"))
        ++at;
    if (at >= words.size())
        return {};
    bool numberOk = false;
    const Album* album = albumAt(parseItemNumber(words.at(at), &numberOk));
    if (!numberOk || !album)
        return {};
    bool selectionOk = false;
    const QList<int> positions = parseTrackSelection(words, at + 1, album->trackIds.size(), &selectionOk);
    if (!selectionOk)
        return {};
    *ok = true;
    return tracksForSelection(*album, positions);
}

QString LowEndConsole::albumLine(int index, const Album& album) const
{
    // One arg() call for all four: a chained one would read a "%1" in a
    // title as one of its own placeholders.
    return QStringLiteral("%1. %2 - %3 (%4)")
        .arg(QString::number(index + 1), album.title, album.artistText(), QString::number(album.trackIds.size()));
}

// A duration on the track itself wins. For a remote track without one, the settings store is asked
// under a key built from its path; 0 means unknown.
qint64 LowEndConsole::trackDurationMs(const Track& track) const
{
    if (track.durationMs > 0)
        return track.durationMs;
    if (track.remoteSite && !track.path.isEmpty())
        return SettingsStore::instance().value(orvaneDurationKey(track.path), 0).toLongLong();
    return 0;
}

// An empty list stands in for the queue in a build without the engine, so showQueue, statusCommand
// and the others need no conditional of their own.
QList<Track> LowEndConsole::engineQueue() const
{
#if TAVRIN_CONSOLE_HAS_ENGINE
    return engine.queue();
#else
    return {};
#endif
}

// A blank Track, recognisable by its empty path, is the answer without an engine; callers test the
// path to see whether something is loaded.
Track LowEndConsole::engineCurrentTrack() const
{
#if TAVRIN_CONSOLE_HAS_ENGINE
    return engine.currentTrack();
#else
    return Track();
#endif
}

void LowEndConsole::scanLibrary()
{
    if (settings.folders.isEmpty()) {
        print(QStringLiteral("no library folders configured; return to gui mode and add one in settings"));
        return;
    }
    // Goes out ahead of the scan call, so the user sees a response before the work starts.
    printNow(QStringLiteral("fetching ..."));
    scanner.scan(settings.folders);
}

void LowEndConsole::albumsCommand(const QString& filterText)
{
    const QString filter = filterText.trimmed().toLower();
    const QList<Album>& albums = scanner.albums();
    bool printed = false;
    for (int i = 0; i < albums.size(); ++i) {
        const QString line = albumLine(i, albums.at(i));
        // The filter is matched against the whole printed line, numbers included: "12" finds album
        // 12, an album with 12 tracks, and a title containing 12.
        if (filter.isEmpty() || line.toLower().contains(filter)) {
            print(line);
            printed = true;
        }
    }
    if (!printed)
        print(QStringLiteral("no albums found"));
}

void LowEndConsole::tracksCommand(const QStringList& args)
{
    bool ok = false;
    // With no argument ok stays false, so the -1 is never looked up and the usage text follows.
    const int index = args.isEmpty() ? -1 : parseItemNumber(args.first(), &ok);
    const Album* album = ok ? albumAt(index) : nullptr;
    if (!album) {
        print(QStringLiteral("usage: tracks album_number [filter]"));
        return;
    }
    const QString filter = QStringList(args.mid(1)).join(QLatin1Char(' ')).trimmed().toLower();
    print(QStringLiteral("%1. %2 - %3").arg(index + 1).arg(album->title, album->artistText()));
    if (printAlbumTracks(*album, filter, {}) == 0)
        print(QStringLiteral("no tracks found"));
}

// Returns how many lines were printed, which lets the caller report an empty result. The filter
// must already be lower-case, since only the line is lowered here. Numbers follow the position in
// the album, so skipped or filtered tracks leave gaps instead of shifting the rest.
int LowEndConsole::printAlbumTracks(const Album& album, const QString& filter,
                                    const std::function<QString(const Track&)>& suffix)
{
    int printed = 0;
    for (int position = 0; position < album.trackIds.size(); ++position) {
        const Track* track = scanner.trackAt(album.trackIds.at(position));
        if (!track)
            continue;
        QString line = QStringLiteral("%1. %2 - %3 [%4]")
                           .arg(position + 1)
                           .arg(track->title, track->artistText(), formatDuration(trackDurationMs(*track)));
        // Added before the filter test, so the filter can match the suffix text too. An empty
        // function means no suffix.
        if (suffix)
            line += QStringLiteral(" [") + suffix(*track) + QLatin1Char(']');
        if (filter.isEmpty() || line.toLower().contains(filter)) {
            print(line);
            ++printed;
        }
    }
    return printed;
}

// Searches the formatted lines, so artists, numbers and durations match as well as titles. Albums
// and tracks are separate sections, each with its own "none".
void LowEndConsole::findCommand(const QString& text)
{
    const QString query = text.trimmed().toLower();
    if (query.isEmpty()) {
        print(QStringLiteral("usage: find text"));
        return;
    }
    const QList<Album>& albums = scanner.albums();
    print(QStringLiteral("albums:"));
    bool printed = false;
    for (int i = 0; i < albums.size(); ++i) {
        const QString line = albumLine(i, albums.at(i));
        if (line.toLower().contains(query)) {
            print(line);
            printed = true;
        }
    }
    if (!printed)
        print(QStringLiteral("none"));
    print(QStringLiteral("tracks:"));
    printed = false;
    for (int a = 0; a < albums.size(); ++a) {
        const Album& album = albums.at(a);
        for (int position = 0; position < album.trackIds.size(); ++position) {
            const Track* track = scanner.trackAt(album.trackIds.at(position));
            if (!track)
                continue;
            // The leading pair is album and track: "3.2." is track 2 of album 3, the same numbers
            // that "play 3 2" takes. The titles go in through one last arg() call, so a "%1"
            // inside them is not replaced.
            const QString line = QStringLiteral("%1.%2. %3 - %4 [%5]")
                                     .arg(a + 1)
                                     .arg(position + 1)
                                     .arg(track->title, track->artistText(), formatDuration(track->durationMs));
            if (line.toLower().contains(query)) {
                print(line);
                printed = true;
            }
        }
    }
    if (!printed)
        print(QStringLiteral("none"));
}

// The two commands differ in their usage text, in the final call, and when no words follow:
// "queue" alone lists the queue, while "play" alone prints its usage.
void LowEndConsole::playOrQueueCommand(const QStringList& args, bool play)
{
    const QString usage = play ? QStringLiteral("usage: play album_number [track_numbers|all]")
                               : QStringLiteral("usage: queue album_number [track_numbers|all]");
    if (args.isEmpty()) {
        if (play)
            print(usage);
        else
            showQueue();
        return;
    }
    // Index of the album number. In "queue a 3 2-5" it is 1 and the track words start at 2; in
    // "play 3" it is 0. For "play album" it falls past the end, ok stays false and usage is
    // printed.
    const int k = matchesKeyword(args.first(), "album|albums|a") ? 1 : 0;
    bool ok = false;
    const Album* album = k < args.size() ? albumAt(parseItemNumber(args.at(k), &ok)) : nullptr;
    if (!ok || !album) {
        print(usage);
        return;
    }
    const QList<int> positions = parseTrackSelection(args, k + 1, album->trackIds.size(), &ok);
    if (!ok) {
        print(selectionError);
        return;
    }
    const QList<Track> tracks = tracksForSelection(*album, positions);
    if (play)
        playTracks(tracks);
    else
        queueTracks(tracks);
}

// Replaces the queue. The check for an empty list comes first so that a request that found nothing
// leaves the current queue alone.
void LowEndConsole::playTracks(const QList<Track>& tracks)
{
    if (tracks.isEmpty()) {
        print(QStringLiteral("nothing to play"));
        return;
    }
#if TAVRIN_CONSOLE_HAS_ENGINE
    const QList<Track> playable = preferLocalCopies(tracks);
    // Clearing has to come before the enqueue calls, or it would drop the tracks just added. The
    // first track is started directly and only the remaining ones are queued.
    engine.clearQueue();
    engine.playNow(playable.first());
    for (int i = 1; i < playable.size(); ++i)
        engine.enqueue(playable.at(i));
    print(QStringLiteral("loaded %1 track%2").arg(playable.size()).arg(plural(playable.size())));
#else
    print(QStringLiteral("playback is not available in this build"));
#endif
}

// Appends without clearing, unlike playTracks, so what is already queued stays ahead.
void LowEndConsole::queueTracks(const QList<Track>& tracks)
{
    if (tracks.isEmpty()) {
        print(QStringLiteral("nothing to queue"));
        return;
    }
#if TAVRIN_CONSOLE_HAS_ENGINE
    const QList<Track> playable = preferLocalCopies(tracks);
    for (const Track& track : playable)
        engine.enqueue(track);
    print(QStringLiteral("added %1 track%2").arg(playable.size()).arg(plural(playable.size())));
#else
    print(QStringLiteral("playback is not available in this build"));
#endif
}

void LowEndConsole::showQueue()
{
    const QList<Track> queue = engineQueue();
    if (queue.isEmpty()) {
        print(QStringLiteral("queue empty"));
        return;
    }
    for (int i = 0; i < queue.size(); ++i) {
        const Track& track = queue.at(i);
        print(QStringLiteral("%1. %2 - %3 [%4]")
                  .arg(i + 1)
                  .arg(track.title, track.artistText(), formatDuration(track.durationMs)));
    }
}

void LowEndConsole::removeCommand(const QStringList& args)
{
    if (args.isEmpty()) {
        print(QStringLiteral("usage: remove queue_number[,queue_number...]"));
        return;
    }
    bool ok = false;
    QList<int> positions = parseTrackSelection(args, 0, engineQueue().size(), &ok);
    if (!ok) {
        print(QStringLiteral("queue item not found"));
        return;
    }
    // Removal goes from the highest position down, because taking out an item shifts those behind
    // it. For items 2 and 4, index 3 goes first and then index 1; the other way round, the old
    // item 4 would have moved to index 2 by the time index 3 was removed.
    std::sort(positions.begin(), positions.end(), std::greater<int>());
#if TAVRIN_CONSOLE_HAS_ENGINE
    for (const int position : qAsConst(positions))
        engine.removeQueueIndex(position);
#endif
}

void LowEndConsole::playQueueCommand(const QStringList& args)
{
    bool ok = false;
    const int index = args.isEmpty() ? -1 : parseItemNumber(args.first(), &ok);
    if (!ok) {
        print(QStringLiteral("usage: playqueue queue_number"));
        return;
    }
#if TAVRIN_CONSOLE_HAS_ENGINE
    engine.playQueueIndex(index);
#else
    Q_UNUSED(index);
#endif
}

// Words are compared exactly, so they must arrive in full and in lower case; an unknown word does
// nothing and prints nothing.
void LowEndConsole::engineCommand(const QString& word)
{
#if TAVRIN_CONSOLE_HAS_ENGINE
    if (word == QLatin1String("clear"))
        engine.clearQueue();
    else if (word == QLatin1String("shuffle"))
        engine.shuffleQueue();
    else if (word == QLatin1String("reverse"))
        engine.reverseQueue();
    else if (word == QLatin1String("dedupe"))
        engine.dedupeQueue();
    else if (word == QLatin1String("pause"))
        engine.pause();
    else if (word == QLatin1String("resume"))
        engine.resume();
    else if (word == QLatin1String("toggle"))
        engine.toggle();
    else if (word == QLatin1String("next"))
        engine.next();
    else if (word == QLatin1String("stop"))
        engine.stop();
#else
    Q_UNUSED(word);
#endif
}

void LowEndConsole::seekCommand(const QStringList& args)
{
#if TAVRIN_CONSOLE_HAS_ENGINE
    const qint64 position = engine.positionMs();
    const qint64 duration = engine.durationMs();
#else
    const qint64 position = 0;
    const qint64 duration = 0;
#endif
    if (args.isEmpty()) {
        print(QStringLiteral("position: %1/%2").arg(formatDuration(position), formatDuration(duration)));
        return;
    }
    const QString text = args.first().trimmed();
    // A sign makes the value an offset from the current position, while a bare number or m:ss is
    // absolute. readSeconds gets the text with its sign still on it.
    const bool relative = text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'));
    qint64 seconds = 0;
    if (!readSeconds(text, &seconds)) {
        print(QStringLiteral("usage: seek seconds, seek +seconds, seek -seconds, or seek m:ss"));
        return;
    }
    qint64 ms = seconds * 1000;
    // A sum that does not fit is pinned to the end its sign points to. An ordinary sum may still
    // be negative: at 60 seconds, "-90" gives -30000, which the seek call below turns into 0.
    if (relative && __builtin_add_overflow(ms, position, &ms))
        ms = seconds < 0 ? 0 : std::numeric_limits<qint64>::max();
#if TAVRIN_CONSOLE_HAS_ENGINE
    engine.seek(ms < 1 ? 0 : ms);
#endif
}

void LowEndConsole::volumeCommand(const QStringList& args)
{
    if (args.isEmpty()) {
        print(QStringLiteral("volume: %1").arg(volumePercent()));
        return;
    }
    bool ok = false;
    const int value = args.first().toInt(&ok, 10);
    if (!ok) {
        print(QStringLiteral("usage: volume 0-100"));
        return;
    }
    // Out-of-range numbers are clamped, not refused: "150" is stored as 1.0 and reported as 100.
    // Text that is not a whole int gets the usage line and changes nothing.
    const int clamped = qBound(0, value, 100);
    settings.volume = clamped / 100.0;
#if TAVRIN_CONSOLE_HAS_ENGINE
    engine.setVolume(settings.volume);
#endif
    syncEngineSettingsAndSave();
    print(QStringLiteral("volume: %1").arg(clamped));
}

void LowEndConsole::statusCommand()
{
    const Track track = engineCurrentTrack();
#if TAVRIN_CONSOLE_HAS_ENGINE
    const int state = int(engine.state());
    const qint64 position = engine.positionMs();
    const qint64 duration = engine.durationMs();
#else
    const int state = 0;
    const qint64 position = 0;
    const qint64 duration = 0;
#endif
    // Indexed by the engine's state value, so the words must stay in the order of that enum. The
    // range test below yields an empty word for a value beyond the table.
    static const char* const stateWords[] = {"stopped", "playing", "paused", "loading", "error"};
    const QString word = state >= 0 && state <= 4 ? QLatin1String(stateWords[state]) : QString();
    if (track.path.isEmpty()) {
        print(word);
    } else {
        print(QStringLiteral("%1: %2 - %3 [%4/%5]")
                  .arg(word, track.title, track.artistText(), formatDuration(position), formatDuration(duration)));
    }
    print(QStringLiteral("queue: %1, volume: %2").arg(engineQueue().size()).arg(volumePercent()));
}

// Returns indices into the full album list, not copies, so they remain usable with albumAt. An
// empty filter keeps every album with hasCd, as each string contains the empty one.
QList<int> LowEndConsole::cdAlbumIndices(const QString& filterText) const
{
    const QString filter = filterText.trimmed().toLower();
    QList<int> indices;
    const QList<Album>& albums = scanner.albums();
    for (int i = 0; i < albums.size(); ++i) {
        const Album& album = albums.at(i);
        if (album.hasCd && QStringLiteral("%1 - %2").arg(album.title, album.artistText()).toLower().contains(filter))
            indices.append(i);
    }
    return indices;
}

// Same matching as cdAlbumIndices, but on hasRemote.
QList<int> LowEndConsole::remoteAlbumIndices(const QString& filterText) const
{
    const QString filter = filterText.trimmed().toLower();
    QList<int> indices;
    const QList<Album>& albums = scanner.albums();
    for (int i = 0; i < albums.size(); ++i) {
        const Album& album = albums.at(i);
        if (album.hasRemote
            && QStringLiteral("%1 - %2").arg(album.title, album.artistText()).toLower().contains(filter))
            indices.append(i);
    }
    return indices;
}

namespace {

// A number is tried first as a place in the short list, then as a number in the full album list,
// where the album must carry the flag. With a list of {4, 9}, "2" gives index 9; "5" is past the
// list, so it is tried as album 5 and gives index 4. The short list wins when both readings fit.
int resolveAlbumNumber(const QStringList& words, int index, const QList<int>& list,
                       bool (*flag)(const Album&), const QList<Album>& albums, bool* ok)
{
    *ok = false;
    if (index < 0 || index >= words.size())
        return -1;
    long long n = 0;
    const QByteArray text = words.at(index).toLatin1();
    if (!parseWholeNumber(text.constData(), &n) || n < 1)
        return -1;
    // Compared as long long before the cast to int, so a huge number cannot wrap into a valid
    // index.
    if (n <= list.size()) {
        *ok = true;
        return list.at(int(n - 1));
    }
    if (n <= albums.size() && flag(albums.at(int(n - 1)))) {
        *ok = true;
        return int(n - 1);
    }
    return -1;
}

} // namespace

// The list is built with an empty filter, so a number counts over every album with hasCd. The
// lambda must test the same flag as that list, or the two readings of a number would accept
// different albums.
int LowEndConsole::resolveCdAlbumNumber(const QStringList& words, int index, bool* ok) const
{
    return resolveAlbumNumber(words, index, cdAlbumIndices(QString()),
                              [](const Album& album) { return album.hasCd; }, scanner.albums(), ok);
}

int LowEndConsole::resolveRemoteAlbumNumber(const QStringList& words, int index, bool* ok) const
{
    return resolveAlbumNumber(words, index, remoteAlbumIndices(QString()),
                              [](const Album& album) { return album.hasRemote; }, scanner.albums(), ok);
}
