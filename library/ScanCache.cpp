#include "ScanCache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace {

qint64 toInt64(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        return ok ? number : 0;
    }
    if (value.isDouble())
        return value.toInteger();
    return 0;
}

QStringList toStringList(const QJsonValue& value)
{
    const QJsonArray array = value.toArray();
    QStringList list;
    list.reserve(array.size());
    for (const QJsonValue& element : array)
        list.append(element.toString());
    return list;
}

QJsonArray toJsonArray(const QStringList& list)
{
    QJsonArray array;
    for (const QString& text : list)
        array.append(text);
    return array;
}

} // namespace

QString scanCacheKey(const QString& fullPath)
{
    const QByteArray hash =
        QCryptographicHash::hash(fullPath.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QStringLiteral("libraryScanCache/") + QString::fromLatin1(hash);
}

QByteArray cachedTrackData(QSettings& settings, const QString& fullPath)
{
    return settings.value(scanCacheKey(fullPath)).toByteArray();
}

bool decodeCachedTrack(const QByteArray& data, const QString& fullPath, const FileStamp& stamp, int id,
                       Track& track)
{
    if (data.isEmpty())
        return false;
    const QJsonObject object = QJsonDocument::fromJson(data).object();
    if (toInt64(object.value(QLatin1String("size"))) != stamp.size)
        return false;
    if (toInt64(object.value(QLatin1String("modified"))) != stamp.modifiedMs)
        return false;

    track = Track();
    track.id = id;
    track.discNo = object.value(QLatin1String("discNo")).toInt();
    track.trackNo = object.value(QLatin1String("trackNo")).toInt();
    track.durationMs = toInt64(object.value(QLatin1String("durationMs")));
    track.album = object.value(QLatin1String("album")).toString();
    track.albumArtist = object.value(QLatin1String("albumArtist")).toString();
    track.title = object.value(QLatin1String("title")).toString();
    track.path = fullPath;
    track.artists = toStringList(object.value(QLatin1String("artists")));
    track.metadataComplete = object.value(QLatin1String("metadataComplete")).toBool();
    track.metadata = toStringList(object.value(QLatin1String("metadata")));
    track.coverPath = object.value(QLatin1String("coverPath")).toString();
    track.releaseDate = object.value(QLatin1String("releaseDate")).toString();
    track.unsyncedLyrics = object.value(QLatin1String("unsyncedLyrics")).toString();
    track.releaseOrder = object.value(QLatin1String("releaseOrder")).toInt();
    track.remoteSite = object.value(QLatin1String("remoteSite")).toBool();
    track.cdTrack = object.value(QLatin1String("cdTrack")).toBool();
    return true;
}

bool loadCachedTrack(QSettings& settings, const QString& fullPath, const QFileInfo& info, int id,
                     Track& track)
{
    return decodeCachedTrack(cachedTrackData(settings, fullPath), fullPath, fileStamp(info), id, track);
}

bool loadCachedTrack(const QString& fullPath, const QFileInfo& info, int id, Track& track)
{
    QSettings settings;
    return loadCachedTrack(settings, fullPath, info, id, track);
}

QByteArray encodeCachedTrack(const FileStamp& stamp, const Track& track)
{
    QJsonObject object;
    object.insert(QLatin1String("size"), QString::number(stamp.size));
    object.insert(QLatin1String("modified"), QString::number(stamp.modifiedMs));
    object.insert(QLatin1String("discNo"), track.discNo);
    object.insert(QLatin1String("trackNo"), track.trackNo);
    object.insert(QLatin1String("durationMs"), QString::number(track.durationMs));
    object.insert(QLatin1String("album"), track.album);
    object.insert(QLatin1String("albumArtist"), track.albumArtist);
    object.insert(QLatin1String("title"), track.title);
    object.insert(QLatin1String("artists"), toJsonArray(track.artists));
    object.insert(QLatin1String("metadataComplete"), track.metadataComplete);
    object.insert(QLatin1String("metadata"), toJsonArray(track.metadata));
    object.insert(QLatin1String("coverPath"), track.coverPath);
    object.insert(QLatin1String("releaseDate"), track.releaseDate);
    object.insert(QLatin1String("unsyncedLyrics"), track.unsyncedLyrics);
    object.insert(QLatin1String("releaseOrder"), track.releaseOrder);
    object.insert(QLatin1String("remoteSite"), track.remoteSite);
    object.insert(QLatin1String("cdTrack"), track.cdTrack);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void saveCachedTrack(QSettings& settings, const QFileInfo& info, const Track& track)
{
    settings.setValue(scanCacheKey(info.absoluteFilePath()), encodeCachedTrack(fileStamp(info), track));
}

void saveCachedTrack(const QFileInfo& info, const Track& track)
{
    QSettings settings;
    saveCachedTrack(settings, info, track);
}
