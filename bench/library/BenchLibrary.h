#pragma once

#include <QString>
#include <QStringList>

// The generated collection the library and start-up benchmarks share:
// 10,000 small tagged files (flac, mp3, ogg and m4a in turn, 12 tracks to an
// album, 4 albums to an artist) under /tmp/tavrin-bench-library, made once
// (a few templates encoded by ffmpeg, then copied and retagged in-process)
// and reused by every later run.

inline constexpr int kBenchLibraryFiles = 10000;

// The collection's root folder.
QString benchLibraryRoot();

// Makes the collection unless a complete one is already there; false when
// it could not be made.
bool ensureBenchLibrary();

// A mix of 2,000 small tagged files, 5 to 20 KB each: WAV, M4A (AAC), Ogg
// (Vorbis) and FLAC in turn by album, 12 tracks to an album, three lengths
// of each format, under /tmp/tavrin-bench-small-mix; made the same way and
// reused.
inline constexpr int kSmallFileMixFiles = 2000;
QString smallFileMixRoot();
bool ensureSmallFileMix();

// The audio files the scanner would take, anywhere under `root`.
QStringList audioFilesUnder(const QString& root);

// What a plain player loop does, the yardstick for the scanner: open each
// file once and read its generic tag and audio properties, on one thread or
// on `threads` threads sharing the files. Returns the loop's seconds.
double plainTagLoopSeconds(const QStringList& files, int threads = 1);
