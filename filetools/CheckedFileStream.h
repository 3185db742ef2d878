// A file as the tag library reads and writes it, which keeps the first
// error of a read or write: the tag library's own file stream drops them,
// so a save that ran out of room (a full disk, a file-size limit) says it
// saved, and leaves a file cut where the room ended.
#pragma once

#include <QString>

#include <memory>

#include <tiostream.h>

class CheckedFileStream : public TagLib::IOStream
{
public:
    // Opened for reading and writing; null when the file cannot be (and on
    // systems without POSIX files, where callers open the file by name).
    static std::unique_ptr<CheckedFileStream> open(const QString& path);
    ~CheckedFileStream() override;

    // The error number of the first read or write that failed or fell
    // short; 0 while every one did all it was asked.
    int error() const { return m_error; }

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override { return false; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p = Beginning) override;
    long tell() const override { return m_position; }
    long length() override;
    void truncate(long length) override;

private:
    CheckedFileStream(int fd, QByteArray name);
    bool readAt(qint64 at, char* data, qint64 length, qint64* done);
    bool writeAt(qint64 at, const char* data, qint64 length);
    // Moves the bytes from `from` to the end by `by` (negative: towards the
    // start), the file growing or shrinking by as much.
    bool moveTail(qint64 from, qint64 by);
    void fail(int error);

    const int m_fd;
    const QByteArray m_name;
    long m_position = 0;
    int m_error = 0;
};
