// What the tag edit tests share: files read and written whole, the ffmpeg
// command line run quietly, and the checksum of a file's decoded audio.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace TagEditFixtures {

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline bool ffmpeg(const QStringList& arguments)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    return !program.isEmpty()
           && QProcess::execute(program, QStringList{"-nostdin", "-v", "error", "-y"} + arguments) == 0;
}

// The decoded audio's checksum, for containers a tag save rewrites around
// the audio (Ogg pages, MP4 boxes); empty when it does not decode.
inline QByteArray decodedMd5(const QString& path)
{
    QProcess process;
    process.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                  {"-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput().trimmed();
}

} // namespace TagEditFixtures
