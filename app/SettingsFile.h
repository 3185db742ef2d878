#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>
#include <utility>

// The settings file read in pieces. A hundred megabytes of scan cache make
// the file large, and a large file is never resident whole: its bytes are
// read in pieces at any offset (from any thread), or mapped for a reader
// that goes through them in order and hands back the pages it has gone
// past; the pieces are looked through on the pool.

// Qt's error texts begin with a capital ("Permission denied"); the
// program's own messages are lower-case.
QString plainError(const QString& text);

// The settings file opened for reading, as it was when opened: a write that
// replaces the file meanwhile leaves this version readable. A file that is
// not there reads as empty; one that is there but cannot be read (no
// permission, too many open files, an I/O error) is an error, so that nobody
// takes it for an empty file and writes over it.
class SettingsFile
{
public:
    explicit SettingsFile(const QString& path);
    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    bool ok() const { return m_error.isEmpty(); }
    // "<path>: <why>" when the file is there but could not be read.
    const QString& error() const { return m_error; }
    qint64 size() const { return m_size; }

    // Up to `length` bytes from `offset` on (fewer at the end of the file):
    // the number read, or -1 when the read failed.
    qsizetype readAt(qint64 offset, char* out, qsizetype length) const;

    // The whole file, mapped (read into memory where it cannot be mapped);
    // empty, with error() set, when it could not be read.
    QByteArrayView data();

    // The mapped bytes before `offset` are not needed for now: their pages
    // leave the process (a later look reads them from the file again).
    void releaseBefore(qsizetype offset);

private:
    mutable QFile m_file;
#ifndef Q_OS_UNIX
    mutable std::mutex m_readMutex;
#endif
    qint64 m_size = 0;
    uchar* m_mapped = nullptr;
    qsizetype m_released = 0;
    QByteArray m_copy;
    QByteArrayView m_data;
    QString m_error;
};

// How much of the file one task on the pool reads and looks through at a
// time; a file this size or smaller is looked through on the calling thread.
constexpr qint64 kDefaultPieceBytes = 256 << 10;
qint64 settingsPieceBytes();
// Test seam: another size (0: the usual one), so that a small file is cut
// into pieces too.
void setSettingsPieceBytes(qint64 bytes);

// What one piece of the file holds: its lines that are section headers,
// with the section each opens, and, when asked for, every entry line with
// its key (as the store writes keys) and where its text stands.
struct PieceIndex
{
    struct Line
    {
        qint64 begin = 0;     // in the file
        qsizetype key = 0;    // in `keys`
        qsizetype keyLength = 0;
        qint64 value = 0;     // in the file
        qsizetype valueLength = 0;
    };
    QList<std::pair<qint64, QString>> sections;
    QByteArray keys;
    QList<Line> lines;
    qint64 begin = 0;  // the piece's text in the file
    qint64 end = 0;
    bool cut = false;  // its last line runs on past its end
    bool failed = false;
};

// The file's lines as QSettings reads them, found in pieces on the pool
// (each read into memory of its own and let go once gone through), in file
// order: a header is a line that starts with '[', a line one that ends
// outside quotes. The entries too when `wantEntries`. Nothing when a read
// failed.
std::optional<QList<PieceIndex>> indexSettingsFile(const SettingsFile& file, bool wantEntries);
