// Zip packages built in a test with libzip (header only; a test that
// includes it links PkgConfig::LIBZIP).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <zip.h>

#include <list>

struct ZipEntry
{
    enum Kind { File, Folder, Link };
    QString name;          // as stored; a folder's name ends in "/"
    QByteArray data;       // a file's content, a link's target
    Kind kind = File;
    quint32 mode = 0644;   // Unix permission bits
    bool stored = false;   // no compression, so the content is in the bytes as is
    bool noUnixMode = false; // stored with DOS attributes, as some zip tools write
};

inline ZipEntry zipFile(const QString& name, const QByteArray& data, quint32 mode = 0644)
{
    return ZipEntry{name, data, ZipEntry::File, mode, false};
}

inline ZipEntry zipFolder(const QString& name)
{
    return ZipEntry{name.endsWith('/') ? name : name + '/', QByteArray(), ZipEntry::Folder, 0755, false};
}

inline ZipEntry zipLink(const QString& name, const QByteArray& target)
{
    return ZipEntry{name, target, ZipEntry::Link, 0777, false};
}

// The content of a stand-in program that an update package may carry: a
// shell script, padded past the size below which a package's program is
// refused as no real program.
inline QByteArray programBytes()
{
    return QByteArray("#!/bin/sh\n") + QByteArray(65536, '#') + '\n';
}

inline ZipEntry zipProgram(const QString& name, quint32 mode = 0755)
{
    return zipFile(name, programBytes(), mode);
}

// Writes the entries to `path`; false when libzip refused something.
inline bool writeZip(const QString& path, const QList<ZipEntry>& entries)
{
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    std::list<QByteArray> keep; // the buffers live until zip_close
    for (const ZipEntry& entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        zip_int64_t index = -1;
        if (entry.kind == ZipEntry::Folder) {
            index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            keep.push_back(entry.data);
            zip_source_t* source = zip_source_buffer(archive, keep.back().constData(), zip_uint64_t(keep.back().size()), 0);
            if (!source) {
                zip_discard(archive);
                return false;
            }
            index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0)
                zip_source_free(source);
            else if (entry.stored || entry.kind == ZipEntry::Link)
                zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
        }
        if (index < 0) {
            zip_discard(archive);
            return false;
        }
        const quint32 type = entry.kind == ZipEntry::Folder ? 0040000 : entry.kind == ZipEntry::Link ? 0120000 : 0100000;
        if (entry.noUnixMode)
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_DOS, 0);
        else
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             (type | entry.mode) << 16);
    }
    return zip_close(archive) == 0;
}

// The entries as the bytes of a zip file; empty when it could not be built.
inline QByteArray zipBytes(const QList<ZipEntry>& entries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.zip"));
    if (!writeZip(path, entries))
        return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A zip whose one stored entry's content no longer matches its CRC: the
// first byte of `content` (which must occur once) is changed in place.
inline QByteArray zipWithBadCrc(const QString& name, const QByteArray& content, quint32 mode = 0644)
{
    ZipEntry entry = zipFile(name, content, mode);
    entry.stored = true;
    QByteArray bytes = zipBytes({entry});
    const int at = bytes.indexOf(content);
    if (at < 0)
        return QByteArray();
    bytes[at] = char(bytes[at] ^ 0x20);
    return bytes;
}
