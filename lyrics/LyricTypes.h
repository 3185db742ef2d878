#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>

// One timed lyric line. Times are milliseconds from the start of the track.
struct LyricLine
{
    qint64 startMs = 0;
    qint64 endMs = 0;
    QString text;
    double confidence = 0.0; // 0..1; 1.0 for lines timed by embedded timestamps
};

// The outcome of one lyric synchronisation. Every outcome, failures included,
// is such a record: `status` says where the times came from or why there are
// none, in lower case.
struct LyricsSyncResult
{
    QList<LyricLine> lines;
    QString status;
    bool timedFromTags = false;
    bool hasLyrics = false;
};

// One lyric line prepared for the built-in aligners.
struct LyricTextLine
{
    QString text;                 // cleaned text, never empty
    bool afterBlankLine = false;  // an empty line stood before it (never for the first line)
    bool afterSectionTag = false; // a section tag line stood before it (never for the first line)
    bool parenthetical = false;   // "(...)" or "{...}"
    int repeatOf = -1;            // first earlier line with the same case-folded text
};

// Cells shared between a lyric sync on a worker thread and its owner: the
// owner sets the cancel flag, the worker writes progress 0..100. Either may be
// null.
using LyricCancelFlag = std::shared_ptr<std::atomic_bool>;
using LyricProgress = std::shared_ptr<std::atomic_int>;
