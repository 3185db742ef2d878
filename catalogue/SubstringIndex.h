#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Which strings of one set contain, or are contained in, the strings of
// another set, in time linear in the total length of both sets (an
// Aho-Corasick automaton over code units). Used to match a release page's
// numbered entries against its audio links without comparing every entry
// with every link. Strings are compared code unit by code unit: callers fold
// case beforehand (foldedForContains) when they want to ignore it.

// The code-point-wise simple case fold that Qt's case-insensitive contains
// compares with, so that plain contains on folded texts gives the same
// answer.
QString foldedForContains(const QString& text);

// For every text: the greatest value among the patterns it contains as a
// substring; -1 when it contains none. An empty pattern is contained in
// every text.
QList<qint64> bestContainedPattern(const QStringList& texts, const QStringList& patterns,
                                   const QList<qint64>& patternValues);

// For every pattern: the greatest value among the texts that contain it;
// -1 when no text does.
QList<qint64> bestContainingText(const QStringList& patterns, const QStringList& texts,
                                 const QList<qint64>& textValues);
