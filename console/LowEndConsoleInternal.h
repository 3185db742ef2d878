#pragma once

#include <QString>
#include <QStringList>

// Helpers shared by the console's source files; not part of its interface.

// A typed setting key reduced for comparison: lower-cased, trimmed, and
// without "-", "_", " " and ".".
QString normalizeSettingKey(const QString& key);

// When a typed line would store a secret (the last.fm session key), the
// line's echo with the secret replaced; empty for every other line. Such a
// line is echoed this way and kept out of the input history.
QString redactedSecretLine(const QString& line);

QString plural(qsizetype count);
