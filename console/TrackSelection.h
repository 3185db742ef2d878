#pragma once

#include <QList>
#include <QStringList>

// Reads a typed selection of 1-based item numbers over `count` items from
// words[first..]: "all" or "*", single numbers, ranges "a-b" or "a..b" (a
// reversed range counts down) and comma lists, in any mix. The result holds
// 0-based positions in order of first mention without repeats; no words at
// all select every item. ok is false (and the result empty) for a count below
// 1 or any part that is not a number or range inside 1..count.
QList<int> parseTrackSelection(const QStringList& words, int first, int count, bool* ok);
