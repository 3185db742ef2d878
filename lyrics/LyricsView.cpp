// The lyrics view's estimates, current-line rule and HTML.
#include "LyricsView.h"

#include <algorithm>

namespace {

// std::clamp requires low <= high; taking the minimum first and the maximum last stays defined
// when the bounds cross.
qint64 clampLowerWins(qint64 value, qint64 low, qint64 high) { return std::max(std::min(value, high), low); }

} // namespace

// In heuristic mode 180000 ms gives 2500 + 18000 = 20500, and a zero duration gives 2500, raised
// to 3500.
qint64 estimateLyricsSyncMs(qint64 durationMs, bool useMl)
{
    const double d = double(durationMs);
    if (useMl)
        return clampLowerWins(55000 + qint64(1.15 * d), 45000, 540000);
    return clampLowerWins(2500 + qint64(0.1 * d), 3500, 70000);
}

qint64 lyricsBuildWeightMs(qint64 durationMs) { return std::max<qint64>(durationMs, 180000); }

qint64 estimateLyricsBuildMs(int trackCount, qint64 weightedMs, bool useMl)
{
    // Widened so the bound products are computed in 64 bits; 720000 * n would overflow an int from
    // 2983 tracks on.
    const qint64 n = trackCount;
    const double t = double(weightedMs);
    if (useMl)
        return clampLowerWins(45000 * n + qint64(1.25 * t), 90000 * n, 720000 * n);
    return clampLowerWins(3000 * n + qint64(0.12 * t), 8000 * n, 70000 * n);
}

int currentLyricLineAt(const QList<LyricLine>& lines, qint64 positionMs)
{
    if (positionMs < 0)
        return -1;
    int lastStarted = -1;
    for (int i = 0; i < lines.size(); ++i) {
        const LyricLine& line = lines.at(i);
        if (line.startMs <= positionMs && positionMs < line.endMs)
            return i;
        if (line.startMs <= positionMs)
            lastStarted = i;
    }
    return lastStarted;
}

QString lyricsViewHtml(const LyricsSyncResult& result, int currentLine)
{
    if (result.lines.isEmpty())
        return result.status.toHtmlEscaped();
    QString html = QStringLiteral("<div align=\"center\" style=\"margin-bottom:4px\"><span style=\"opacity:.72\">%1</span></div>")
                       .arg(result.status.toHtmlEscaped());
    for (int i = 0; i < result.lines.size(); ++i) {
        const QString text = result.lines.at(i).text.toHtmlEscaped();
        // An index of -1 matches no line, which leaves them all dimmed. The text is already
        // escaped and goes in through a single arg call, so a "%1" inside a lyric is not
        // substituted again.
        if (i == currentLine)
            html += QStringLiteral("<div align=\"center\"><span style=\"font-weight:700; font-size:115%\">%1</span></div>").arg(text);
        else
            html += QStringLiteral("<div align=\"center\"><span style=\"opacity:.64\">%1</span></div>").arg(text);
    }
    return html;
}

QString lyricsSyncStatusText(int phase, int percent)
{
    // The dots go in first and hold no percent sign, so the second arg finds only its own marker;
    // the final "%" has no digit after it and stays literal.
    return QStringLiteral("syncing lyrics %1 %2%")
        .arg(QString(std::max(phase, 1), QLatin1Char('.')))
        .arg(std::clamp(percent, 0, 95));
}
