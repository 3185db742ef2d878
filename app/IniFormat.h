#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QList>
#include <QVariant>

#include <functional>

// Qt's INI file format, byte for byte as QSettings writes and reads it, so
// that the store can be read and patched without parsing the whole file into
// a QSettings map: the scan cache makes the file a hundred megabytes at a
// large library, and every QSettings parse of it costs a second.

// A key or a section name as written (a slash becomes a backslash, anything
// but letters, digits, '_', '-' and '.' becomes %XX or %UXXXX).
QByteArray iniEscapedKey(const QString& key);
// The text of a key or section name as read back.
QString iniUnescapedKey(QByteArrayView key);
// Whether a key as it stands in the file is already in iniEscapedKey's form
// (letters, digits, '_', '-' and '.' only), so that it can be looked up as it
// stands.
bool isPlainIniKey(QByteArrayView key);

// The text after '=' for a value, as QSettings writes it (lists as
// comma-separated entries, other types in Qt's @-notation).
QByteArray iniEncodedValue(const QVariant& value);
// iniEncodedValue(QVariant(QByteArray(bytes))), written straight from the
// bytes: many times faster, for the scan cache's tens of thousands of entries.
QByteArray iniEncodedBytes(QByteArrayView bytes);

// The value that QSettings gives back for the text after '='.
QVariant iniDecodedValue(QByteArrayView text);

// iniDecodedValue(text).toByteArray(), several times faster for what
// QSettings writes for a byte array (the scan cache's entries).
QByteArray iniDecodedBytes(QByteArrayView text);

// One line of the file, as QSettings splits it: a section header
// ("[name]"), an entry ("key=value", possibly spanning lines inside quotes or
// after a backslash), a comment or anything else. `begin` and `end` are
// offsets into the data; `end` is where the next line's search starts (the
// line's own end of line is not included).
struct IniLine
{
    qsizetype begin = 0;
    qsizetype end = 0;
    qsizetype equals = -1; // offset of the '=' splitting key and value, -1 for none
};

// Reads the next line from `pos` on; false at the end of the data.
bool readIniLine(QByteArrayView data, qsizetype& pos, IniLine& line);

// The group prefix ("" for the general section, else the name and a slash)
// that a section header line opens, as QSettings reads it.
QString iniSectionPrefix(QByteArrayView headerLine);

// Calls `entry` for every key of the data in file order, with the full key
// (section prefix and key) and the raw text after '='. A key given twice is
// reported twice; the later one is the one QSettings keeps. `wantSection`,
// when given, is asked once per section header with its prefix and lets a
// caller skip the entries of sections it does not need. A caller that knows
// where the section headers are (lines that start with '[' as QSettings
// splits lines, not a '[' that only starts a line inside a quoted value)
// gives `nextSectionStart`: for an offset into the data, the offset of the
// first header at or after it (the data's size for none), and the lines of
// a skipped section are not read at all; without it they are read as far as
// where each line ends.
void forEachIniEntry(QByteArrayView data,
                     const std::function<void(const QString& key, QByteArrayView rawValue)>& entry,
                     const std::function<bool(const QString& sectionPrefix)>& wantSection = {},
                     const QString& initialPrefix = QString(),
                     const std::function<qsizetype(qsizetype offset)>& nextSectionStart = {});
