/*
 * Builds the selection by passing each number, range and wildcard through one `add` helper, which
 * keeps the order of first mention. A bad part anywhere ends the parse through `fail`, so no
 * partial selection reaches the caller. `parseItemNumber` turns the typed text into the positions
 * used here as indexes.
 */
#include "TrackSelection.h"

#include "CommandLexer.h"

#include <QVector>

QList<int> parseTrackSelection(const QStringList& words, int first, int count, bool* ok)
{
    QList<int> result;
    auto fail = [&]() {
        if (ok)
            *ok = false;
        return QList<int>();
    };
    if (count < 1)
        return fail();
    if (first < 0)
        first = 0;

    // One flag per item makes the repeat check constant-time: "3,1-3" gives 2, 0, 1.
    QVector<bool> taken(count, false);
    auto add = [&](int position) {
        if (!taken[position]) {
            taken[position] = true;
            result.append(position);
        }
    };

    if (first >= words.size()) {
        for (int i = 0; i < count; ++i)
            add(i);
        if (ok)
            *ok = true;
        return result;
    }

    for (int w = first; w < words.size(); ++w) {
        const QStringList parts = words.at(w).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& rawPart : parts) {
            QString part = rawPart.trimmed().toLower();
            if (part == QLatin1String("all") || part == QLatin1String("*")) {
                for (int i = 0; i < count; ++i)
                    add(i);
                continue;
            }
            // After this, "2..4" and "2-4" take the same path.
            part.replace(QLatin1String(".."), QLatin1String("-"));
            const int dash = part.indexOf(QLatin1Char('-'));
            bool goodFrom = false;
            bool goodTo = false;
            // A leading dash starts no range, so "-3" goes whole to the single-number parse below.
            if (dash > 0) {
                const int from = parseItemNumber(part.left(dash), &goodFrom);
                const int to = parseItemNumber(part.mid(dash + 1), &goodTo);
                if (!goodFrom || !goodTo || from >= count || to >= count)
                    return fail();
                const int step = from <= to ? 1 : -1;
                // The end test comes after `add`, so both ends are included in either direction:
                // "4-2" adds 3, 2, 1.
                for (int i = from;; i += step) {
                    add(i);
                    if (i == to)
                        break;
                }
                continue;
            }
            const int single = parseItemNumber(part, &goodFrom);
            if (!goodFrom || single >= count)
                return fail();
            add(single);
        }
    }
    if (ok)
        *ok = true;
    return result;
}
