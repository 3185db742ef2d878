#pragma once

#include "LyricTypes.h"

// Text helpers that turn a lyrics tag into lines.

// Removes bracketed parts ("[...]", timestamps and section tags alike) and
// angle-bracket tags, turns em and en dashes into "-" and simplifies blanks.
QString stripLyricMarkup(const QString& text);

// The kept lines of plain lyrics, with the blank lines and whole-line section
// tags between them turned into flags and repeated lines marked.
QList<LyricTextLine> removeSectionTagLines(const QString& text);

// Lines timed by LRC timestamps such as "[01:02.50]". One line per timestamp,
// sorted by start; each line ends 80 ms before the next one starts (or at the
// next start when they are closer than that), the last one 80 ms before
// durationMs, or 2500 ms after its start when there is nothing later.
// Every line has startMs < endMs.
QList<LyricLine> parseLrcTimestamps(const QString& text, qint64 durationMs);

// True when the trimmed lyrics carry at least one usable timestamped line.
bool hasTimedLyrics(const QString& lyrics, qint64 durationMs);
