/*
 * Formats a millisecond count as clock text, rounding before it splits off hours and minutes.
 */
#include "TextFormat.h"

QString formatDuration(qint64 ms)
{
    if (ms <= 0)
        return QStringLiteral("--:--");
    // So 3,599,500 ms becomes 3600 s and "1:00:00", not "59:60".
    const qint64 rounded = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0); // whole seconds, no overflow near the top
    const qint64 hours = rounded / 3600;
    const qint64 minutes = (rounded % 3600) / 60;
    const qint64 seconds = rounded % 60;
    if (hours < 1)
        return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}
