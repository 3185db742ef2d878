// Keeping the window in step with the engine: track starts, state changes and
// position reports; the now-playing strip, the info tab and the history; the
// playing track found again after every library change.
#include "MainWindow.h"

#include "TextChipLabel.h"
#include "TextFormat.h"
#include "VisualizerWidget.h"
#include "ListWidgets.h"
#include "LyricsView.h"

#if __has_include("DiscordRichPresence.h")
#include "DiscordRichPresence.h"
// Defined only when the header is there to include, so a build without it compiles every presence
// block out; code that touches presence has to stay inside this guard.
#define TAVRIN_HAS_PRESENCE 1
#endif
#if __has_include("CatalogueStore.h")
#include "CatalogueStore.h"
#define TAVRIN_HAS_CATALOGUE_STORE 1
#endif

#include <QDir>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QScrollBar>
#include <QTreeWidget>

#include <algorithm>
#include <limits>

namespace {

// Counts digits by dividing by ten until one is left: 100 goes 100, 10, 1 and gives 3. Zero and
// negative numbers are raised to 1 first, so the result is at least 1.
int decimalDigits(int n)
{
    int digits = 1;
    for (n = qMax(1, n); n >= 10; n /= 10)
        ++digits;
    return digits;
}

// Pads with zeros on the left, so 7 at width 2 becomes "07". A number wider than the width is kept
// whole.
QString paddedNumber(int n, int width) { return QStringLiteral("%1").arg(n, width, 10, QLatin1Char('0')); }

} // namespace

// Resets the per-track state first, then the cover, the history and the info tab, and refreshes
// the strip near the end, because updateNowPlaying reads the currentCover settled here.
void MainWindow::onTrackStarted(const Track& started)
{
    // A source prepared before the library renumbered carries the id of its
    // day: the id follows the file.
    Track track = started;
    // A negative id marks a track without a library entry; it is left as it is, and such a track
    // gets no history row below.
    if (track.id >= 0)
        track.id = libraryIdOf(track);
    playingTrackId = track.id;
    // A seek made while it loaded has been applied by the engine.
    loadingSeekPath.clear();
    updateQueuePositionForTrack(track);
    // Rearms the check in onPositionChanged, which sends one scrobble per started track.
    scrobbled = false;
    const bool showCover = settings && settings->trackFormat.contains(QStringLiteral("cover"));
    // The picture is read off the GUI thread; the earlier track's stays on
    // show until it comes, so the panel does not blink between two tracks of
    // one album.
    trackCoverKey.clear();
    if (!showCover || !requestTrackCover(track))
        currentCover = QPixmap();
    // Remembers which picture is left over from the earlier track, by its pixmap cache key; 0
    // means no picture was carried over.
    earlierCoverKey = currentCover.isNull() ? 0 : currentCover.cacheKey();
    selectTrackRow(track.id);

    if (historyTree && track.id >= 0) {
        auto* item = new QTreeWidgetItem(historyTree);
        // The item was built with the tree as its parent, so it is already counted and n is its
        // own number, starting from 1.
        const int n = historyTree->topLevelItemCount();
        const int width = decimalDigits(n);
        item->setText(0, paddedNumber(n, width));
        item->setText(1, QStringLiteral("%1 - %2").arg(track.title, track.artistText()));
        item->setText(2, formatDuration(trackDurationMs(track)));
        item->setData(0, Qt::UserRole, track.id);
        // The path is stored beside the id because ids change when the library is renumbered,
        // while the path still names the same file.
        if (const Track* listed = scanner.trackAt(track.id))
            item->setData(0, kIdentityRole, listed->path);
        item->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
        item->setTextAlignment(1, Qt::AlignLeft | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(3, Qt::AlignLeft | Qt::AlignVCenter);
        // Earlier rows are rewritten only when the digit count changes. With the tenth entry the
        // width goes from 1 to 2 and "1" to "9" become "01" to "09". The width in use is kept as a
        // property on the tree; unset, it reads as 0, so the first row always sets it.
        if (historyTree->property("numberWidth").toInt() != width) {
            historyTree->setProperty("numberWidth", width);
            for (int row = 0; row < n; ++row)
                historyTree->topLevelItem(row)->setText(0, paddedNumber(row + 1, width));
        }
        updateToolSubPanelLayout();
        historyTree->scrollToBottom();
    }

    updateTrackInfo(track);
    startLyricsSync(track);

#ifdef TAVRIN_HAS_PRESENCE
    if (presence)
        presence->updateTrack(track, engine.state() == PlaybackEngine::Playing, trackDurationMs(track),
                              engine.positionMs(), false);
#endif
    updateNowPlaying();
    updatePlayButtonText();
}

void MainWindow::onPlaybackStateChanged(PlaybackEngine::State state)
{
    const Track current = engine.currentTrack();
    if (visualizer) {
        visualizer->setVisible(settings && settings->showVisualizer && !current.path.isEmpty()
                               && state == PlaybackEngine::Playing);
        updateNowPlayingChipWidth();
    }
    if (state == PlaybackEngine::Stopped) {
        loadingSeekPath.clear();
        // With -1 here, onPositionChanged skips its step that fills in lengths, which needs an id
        // of 0 or more.
        playingTrackId = -1;
        currentCover = QPixmap();
        trackCoverKey.clear();
        earlierCoverKey = 0;
        // A default Track has an empty path, which updateTrackInfo shows as "nothing playing".
        updateTrackInfo(Track());
        startLyricsSync(Track());
        updateNowPlaying();
    } else {
        updateNowPlaying(); // a remote track shows as loading until it plays or fails
        // The zero length passed here makes showPosition fall back on the loading track's own
        // length and on a seek still waiting for it.
        if (loadingTrack(nullptr))
            showPosition(0, 0);
    }
#ifdef TAVRIN_HAS_PRESENCE
    if (presence) {
        if (state != PlaybackEngine::Playing || current.path.isEmpty())
            presence->clearActivity();
        else
            presence->updateTrack(current, true, trackDurationMs(current), engine.positionMs(), false);
    }
#endif
    updatePlayButtonText();
}

void MainWindow::onPositionChanged(qint64 positionMs, qint64 durationMs)
{
    const qint64 p = positionMs;
    const qint64 d = durationMs;
    showPosition(p, d);

    // The lyrics must belong to the playing track, since a result for another track would be
    // matched against the wrong times. The view is redrawn only when the position moves to another
    // line, not at each report.
    if (isLyricsViewVisible() && !lyricsResult.lines.isEmpty() && lyricsTrackId == playingTrackId) {
        if (currentLyricLineAt(lyricsResult.lines, p) != currentLyricLine)
            updateLyricsView(p);
    }

    if (playingTrackId >= 0 && d > 0) {
        const Track* track = scanner.trackAt(playingTrackId);
        if (track) {
#ifdef TAVRIN_HAS_CATALOGUE_STORE
            if (track->remoteSite)
                saveCachedDuration(track->path, d);
#endif
            // Writes the engine's length into rows that still show the "--:--" placeholder and
            // leaves known lengths alone. The loop does not stop at the first match, so a track
            // listed twice is filled in both rows.
            if (trackTree) {
                const QString filled = formatDuration(d);
                for (int row = 0; row < trackTree->topLevelItemCount(); ++row) {
                    QTreeWidgetItem* item = trackTree->topLevelItem(row);
                    if (item->data(0, Qt::UserRole).toInt() == playingTrackId
                        && item->text(2) == QLatin1String("--:--"))
                        item->setText(2, filled);
                }
            }
        }
    }

    // The mark is 90 percent of the length: for 200000 ms it is reached at 180000 ms. Position
    // alone decides, so a jump past the mark counts too. The flag is set only once a track was
    // handed over, so an empty path leaves the check armed for the next report.
    if (!scrobbled && d > 0 && p >= qint64(double(d) * 0.9)) {
        const Track current = engine.currentTrack();
        if (!current.path.isEmpty()) {
            scrobbleTrack(current);
            scrobbled = true;
        }
    }
}

// True while the engine has a track but no length for it yet. The track is written out only on
// true; callers who need just the answer pass null.
bool MainWindow::loadingTrack(Track* track) const
{
    const PlaybackEngine::State state = engine.state();
    // Paused counts as well, because a track can be held before its length is known.
    if (state != PlaybackEngine::Opening && state != PlaybackEngine::Paused)
        return false;
    const Track current = engine.currentTrack();
    if (current.path.isEmpty() || engine.durationMs() > 0)
        return false;
    if (track)
        *track = current;
    return true;
}

// Prefers the engine's length and uses the track's own only while the engine has none, so the
// shown total does not drop to zero during loading.
qint64 MainWindow::shownDurationMs()
{
    const qint64 duration = engine.durationMs();
    Track loading;
    if (duration <= 0 && loadingTrack(&loading))
        return trackDurationMs(loading);
    return duration;
}

void MainWindow::showPosition(qint64 positionMs, qint64 durationMs)
{
    qint64 p = positionMs;
    qint64 d = durationMs;
    Track loading;
    if (d <= 0 && loadingTrack(&loading)) {
        d = trackDurationMs(loading);
        // The waiting seek applies only to the file it was made for; a path left from another
        // track gives 0.
        p = loadingSeekPath == loading.path ? loadingSeekMs : 0;
    }
    // During a drag the slider belongs to the user, and moving it here would pull the handle away;
    // the time text below still follows.
    if (positionSlider && !seekDragging) {
        // The slider takes int values, so the length is capped at 2147483647 ms, a little under 25
        // days. The lower bound of 1 keeps the range from collapsing when the length is unknown.
        const int maximum = int(std::clamp<qint64>(d, 1, std::numeric_limits<int>::max()));
        // Without the block, setRange and setValue would emit valueChanged as if the slider had
        // been moved by hand.
        positionSlider->blockSignals(true);
        positionSlider->setRange(0, maximum);
        positionSlider->setValue(int(std::clamp<qint64>(p, 0, maximum)));
        positionSlider->blockSignals(false);
    }
    if (timeText) {
        // With a length to go by, the start of the track reads 0:00.
        const QString at = d > 0 && p <= 0 ? QStringLiteral("0:00") : formatDuration(p);
        const QString text = QStringLiteral("%1 / %2").arg(at, formatDuration(d));
        // Position reports come far more often than the text changes, so an equal text skips the
        // width measurement and the relayout.
        if (timeText->text() != text) {
            timeText->setText(text);
            timeText->setMinimumWidth(QFontMetrics(timeText->font()).horizontalAdvance(text) + 14);
        }
    }
}

void MainWindow::updateNowPlaying()
{
    if (!settings)
        return;
    const Track t = engine.currentTrack();
    const QStringList& format = settings->trackFormat;
    const bool showCover = format.contains(QStringLiteral("cover"));
    const bool showText = format.contains(QStringLiteral("artist")) || format.contains(QStringLiteral("album"))
        || format.contains(QStringLiteral("track"));
    const int coverSize = settings->coverSize;

    // Restores the square size as well, since showing a picture fixes the label to that picture's
    // scaled size.
    auto hideCover = [&] {
        if (!coverLabel)
            return;
        coverLabel->clear();
        coverLabel->hide();
        coverLabel->setFixedSize(coverSize, coverSize);
    };
    auto syncVisualizer = [&] {
        if (visualizer)
            visualizer->setVisible(settings->showVisualizer && !t.path.isEmpty()
                                   && engine.state() == PlaybackEngine::Playing);
    };

    if (!showCover && !showText) {
        if (coverLabel) {
            coverLabel->clear();
            coverLabel->hide();
        }
        if (nowPlayingLabel)
            nowPlayingLabel->clear();
        if (visualizer)
            visualizer->hide();
        updateNowPlayingChipWidth();
        if (nowPlayingContainer)
            nowPlayingContainer->hide();
        return;
    }

    if (nowPlayingContainer) {
        nowPlayingContainer->show();
        const int lineHeight = nowPlayingLabel ? QFontMetrics(nowPlayingLabel->font()).lineSpacing() : 0;
        // Room for the cover or for two lines of text, whichever is taller: with a line spacing of
        // 16 and a cover of 40, the text side wins with 50.
        nowPlayingContainer->setMinimumHeight(qMax(coverSize, 2 * lineHeight + 18));
    }
    syncVisualizer();
    updateNowPlayingChipWidth();

    const bool nothingPlaying =
        t.path.isEmpty() || (engine.state() == PlaybackEngine::Stopped && engine.durationMs() < 1);
    if (nothingPlaying) {
        hideCover();
        if (visualizer)
            visualizer->hide();
        if (nowPlayingLabel) {
            nowPlayingLabel->setVisible(showText);
            nowPlayingLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
            nowPlayingLabel->setText(showText ? QStringLiteral("nothing playing") : QString());
        }
    } else {
        if (showCover) {
            // The picture may still be on its way after this request, so currentCover is tested
            // again below and the label stays hidden while it is null.
            if (currentCover.isNull())
                requestTrackCover(t);
            if (!currentCover.isNull() && coverLabel) {
                // Covers are scaled down but never up: with a coverSize of 64, a picture 300 high
                // is shown at 64 and one 48 high stays at 48. The width follows in proportion.
                const int height = qMax(1, qMin(coverSize, currentCover.height()));
                const QPixmap scaled = currentCover.scaledToHeight(height, Qt::SmoothTransformation);
                coverLabel->setPixmap(scaled);
                coverLabel->show();
                coverLabel->setFixedSize(scaled.size());
            } else {
                hideCover();
            }
        } else {
            hideCover();
        }
        syncVisualizer();
        if (nowPlayingLabel) {
            nowPlayingLabel->setVisible(showText);
            nowPlayingLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
            nowPlayingLabel->setMinimumWidth(0);
            nowPlayingLabel->setText(showText ? nowPlayingText(t) : QString());
        }
    }
    // Repeated because the text and the visibility of the labels have changed since the first
    // call.
    updateNowPlayingChipWidth();
    if (nowPlayingLabel) {
        nowPlayingLabel->updateGeometry();
        nowPlayingLabel->update();
    }
}

// Joins the parts in the order the format lists them. An element such as "cover" yields an empty
// part and is skipped, as is an empty album or title, so no stray separators appear.
QString MainWindow::nowPlayingText(const Track& track) const
{
    QStringList parts;
    if (!settings)
        return QString();
    for (const QString& element : settings->trackFormat) {
        QString part;
        if (element == QLatin1String("artist")) {
            if (!track.artists.isEmpty())
                part = track.artists.join(QStringLiteral(", "));
            else if (!track.albumArtist.isEmpty())
                part = track.albumArtist;
            else
                part = QStringLiteral("unknown artist");
        } else if (element == QLatin1String("album")) {
            part = track.album;
        } else if (element == QLatin1String("track")) {
            part = track.title;
        }
        if (!part.isEmpty())
            parts << part;
    }
    // Only Opening gets the prefix; a track paused before its length is known counts for
    // loadingTrack but is shown without it.
    return (engine.state() == PlaybackEngine::Opening ? QStringLiteral("loading: ") : QString()) + parts.join(QStringLiteral(" - "));
}

void MainWindow::updateTrackInfo(const Track& track)
{
    if (!infoLabel)
        return;
    if (track.path.isEmpty()) {
        infoLabel->setText(QStringLiteral("nothing playing"));
        return;
    }
    QStringList lines{
        QStringLiteral("artist: %1").arg(track.artistText()),
        QStringLiteral("album artist: %1").arg(track.albumArtist),
        QStringLiteral("album: %1").arg(track.album),
        QStringLiteral("track: %1").arg(track.title),
        QStringLiteral("track number: %1").arg(track.trackNo),
        QStringLiteral("disc number: %1").arg(track.discNo),
        QStringLiteral("length: %1").arg(formatDuration(track.durationMs)),
        QStringLiteral("metadata complete: %1").arg(track.metadataComplete ? QStringLiteral("yes") : QStringLiteral("no")),
        QStringLiteral("path: %1").arg(QDir::toNativeSeparators(track.path)),
    };
    // The list being built is searched too, so a metadata line equal to a fixed line above, or
    // repeated within the metadata, appears once. Only exact matches are dropped.
    for (const QString& line : track.metadata) {
        if (line.trimmed().isEmpty() || lines.contains(line))
            continue;
        lines << line;
    }
    infoLabel->setText(lines.join(QLatin1Char('\n')));
}

void MainWindow::updateDiscordPresence(qint64 positionMs, bool refresh)
{
#ifdef TAVRIN_HAS_PRESENCE
    if (!presence || !settings || !settings->richPresence)
        return;
    const Track current = engine.currentTrack();
    if (current.path.isEmpty() || engine.state() != PlaybackEngine::Playing) {
        presence->clearActivity();
        return;
    }
    // A negative positionMs means the caller has no position of its own, and the engine is asked
    // instead.
    presence->updateTrack(current, true, trackDurationMs(current), positionMs < 0 ? engine.positionMs() : positionMs,
                          refresh);
#else
    Q_UNUSED(positionMs);
    Q_UNUSED(refresh);
#endif
}
