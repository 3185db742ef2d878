/*
 * Turns the raw text of a lyrics tag into lines, along two separate paths that share the line
 * splitter and the markup stripper. Plain lyrics become cleaned lines carrying layout and
 * repetition hints, while timestamped lyrics become sorted lines with start and end times. Both
 * drop a line that is empty once its markup is gone. No state outlives a call except the compiled
 * patterns.
 */
#include "LyricText.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

// CRLF has to be folded before lone CR; the other way round each Windows line end would become two
// breaks and every line would seem to be followed by a blank one.
QStringList splitLyricLines(const QString& text)
{
    QString normalised = text;
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalised.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return normalised.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

} // namespace

QString stripLyricMarkup(const QString& text)
{
    static const QRegularExpression bracketed(QStringLiteral("\\[[^\\]]*\\]"));
    static const QRegularExpression angled(QStringLiteral("<[^>]+>"));
    QString out = text;
    out.remove(bracketed);
    out.remove(angled);
    out.replace(QChar(0x2014), QLatin1Char('-'));
    out.replace(QChar(0x2013), QLatin1Char('-'));
    return out.simplified();
}

// The two flags describe the gap since the last kept line, so they survive skipped lines and are
// cleared only after an append.
QList<LyricTextLine> removeSectionTagLines(const QString& text)
{
    static const QRegularExpression sectionTag(QStringLiteral("^\\[[^\\]]+\\]$"));
    QList<LyricTextLine> out;
    QHash<QString, int> firstIndex;
    bool blank = false;
    bool section = false;
    const QStringList lines = splitLyricLines(text);
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) {
            if (!out.isEmpty())
                blank = true;
            continue;
        }
        // Only a single bracket pair spanning the whole line counts. "[a][b]" does not match; it
        // strips to nothing below and is dropped without raising the flag.
        if (sectionTag.match(line).hasMatch()) {
            section = !out.isEmpty();
            continue;
        }
        const QString stripped = stripLyricMarkup(line);
        if (stripped.isEmpty())
            continue;
        LyricTextLine entry;
        entry.text = stripped;
        entry.afterBlankLine = blank;
        entry.afterSectionTag = section;
        entry.parenthetical = (stripped.startsWith(QLatin1Char('(')) && stripped.endsWith(QLatin1Char(')')))
            || (stripped.startsWith(QLatin1Char('{')) && stripped.endsWith(QLatin1Char('}')));
        const QString folded = stripped.toCaseFolded();
        const auto found = firstIndex.constFind(folded);
        // Only the first occurrence is stored, so a third repeat points at the first line, not the
        // second. The index counts kept lines, not source lines.
        if (found != firstIndex.constEnd()) {
            entry.repeatOf = found.value();
        } else {
            firstIndex.insert(folded, int(out.size()));
        }
        out.append(entry);
        blank = false;
        section = false;
    }
    return out;
}

QList<LyricLine> parseLrcTimestamps(const QString& text, qint64 durationMs)
{
    static const QRegularExpression stamp(QStringLiteral("\\[(\\d{1,3}):(\\d{2})(?:[\\.:](\\d{1,3}))?\\]"));
    QList<LyricLine> out;
    const QStringList lines = splitLyricLines(text);
    for (const QString& line : lines) {
        QList<qint64> times;
        auto it = stamp.globalMatch(line);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            const qint64 minutes = m.captured(1).toLongLong();
            const qint64 seconds = m.captured(2).toLongLong();
            QString fraction = m.captured(3);
            qint64 fractionMs = 0;
            if (!fraction.isEmpty()) {
                // Digits are decimal places, so they are padded on the right: "5" and "50" both
                // give 500 ms, and "[01:02.5]" becomes 62500.
                while (fraction.size() < 3)
                    fraction.append(QLatin1Char('0'));
                fractionMs = fraction.toLongLong();
            }
            times.append(std::max<qint64>((minutes * 60 + seconds) * 1000 + fractionMs, 0));
        }
        if (times.isEmpty())
            continue;
        const QString stripped = stripLyricMarkup(line);
        if (stripped.isEmpty())
            continue;
        for (qint64 t : times) {
            LyricLine entry;
            entry.startMs = t;
            entry.text = stripped;
            entry.confidence = 1.0;
            out.append(entry);
        }
    }
    // Ends are derived from the following start, so sorting must come first. Stability keeps lines
    // with equal starts in text order.
    std::stable_sort(out.begin(), out.end(),
                     [](const LyricLine& a, const LyricLine& b) { return a.startMs < b.startMs; });
    // With starts 1000 and 5000 the first line ends at 4920; with 1000 and 1050 it ends at 1050.
    // Equal starts, or a duration not after the last start, take the fixed length.
    for (int i = 0; i < out.size(); ++i) {
        const qint64 start = out[i].startMs;
        const qint64 next = i + 1 < out.size() ? out[i + 1].startMs : durationMs;
        if (next > start) {
            // A line closer than 80 ms to the next one ends where the next
            // begins instead of before its own start.
            out[i].endMs = next - 80 > start ? next - 80 : next;
        } else {
            out[i].endMs = start + 2500;
        }
    }
    return out;
}

bool hasTimedLyrics(const QString& lyrics, qint64 durationMs)
{
    return !parseLrcTimestamps(lyrics.trimmed(), durationMs).isEmpty();
}
