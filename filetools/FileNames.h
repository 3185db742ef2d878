#pragma once

// File-name helpers of the file tools: a base name that is safe on every
// file system the player runs on, and a free name beside a taken one.

#include <QString>

#include <functional>

// The name with its white space simplified, every run of \ / : * ? " < > |
// turned into "_", trailing dots dropped; "untitled" when nothing is left.
QString safeFileBaseName(const QString& name);

// The longest file name the file system holding `folder` takes, counted as
// fitFileName counts.
qsizetype fileNameLimit(const QString& folder);

// `base` and `suffix` (after a ".") as one name of at most `limit`: the
// base is cut at a character boundary (blanks at the cut trimmed) so that
// the suffix stays whole. Length counts bytes of the encoded name (UTF-16
// units on Windows). Empty when not even one character of the base fits.
QString fitFileName(const QString& base, const QString& suffix, qsizetype limit);

// The path itself when nothing exists there; otherwise the first free
// "<folder>/<base> (n).<suffix>" for n = 2 .. 9999, or the path itself when
// every one of those is taken too.
QString uniqueFilePath(const QString& path);

// The same, where a name also counts as taken when `taken` says so (names
// already handed out in one batch, for example).
QString uniqueFilePath(const QString& path, const std::function<bool(const QString&)>& taken);
