// A scan cache entry as the settings file holds it (a file anyone can edit):
// the scanner's one-pass reader must give exactly what Qt's JSON reader
// gives, for any bytes at all. The input is taken as an entry, as the text
// of an entry in the file (read the scanner's quick way and the store's),
// and, from its second byte on, as the texts of a track that the entry
// writer writes and both readers then read back.
#include "FuzzSupport.h"
#include "IniFormat.h"
#include "ScanCache.h"
#include "SettingsStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

QString describe(const Track& track)
{
    return QStringList{QString::number(track.id), QString::number(track.discNo), QString::number(track.trackNo),
                       QString::number(track.durationMs), track.album, track.albumArtist, track.title, track.path,
                       track.artists.join(QChar(0x1e)), QString::number(track.metadataComplete),
                       track.metadata.join(QChar(0x1e)), track.coverPath, track.releaseDate, track.unsyncedLyrics,
                       QString::number(track.releaseOrder), QString::number(track.remoteSite),
                       QString::number(track.cdTrack)}
        .join(QChar(0x1f));
}

bool sameTrack(const Track& a, const Track& b)
{
    return a.id == b.id && a.discNo == b.discNo && a.trackNo == b.trackNo && a.durationMs == b.durationMs
        && a.album == b.album && a.albumArtist == b.albumArtist && a.title == b.title && a.path == b.path
        && a.artists == b.artists && a.metadataComplete == b.metadataComplete && a.metadata == b.metadata
        && a.coverPath == b.coverPath && a.releaseDate == b.releaseDate && a.unsyncedLyrics == b.unsyncedLyrics
        && a.releaseOrder == b.releaseOrder && a.remoteSite == b.remoteSite && a.cdTrack == b.cdTrack;
}

// The stamp the entry itself names, read the way the slow reader reads it,
// so that most inputs get past the stamp check into the fields.
qint64 stampValue(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        return ok ? number : 0;
    }
    return value.isDouble() ? value.toInteger() : 0;
}

void compareReaders(const QByteArray& entry, const FileStamp& stamp)
{
    const QString path = QStringLiteral("/music/a.flac");
    Track fast;
    fast.title = QStringLiteral("untouched");
    Track slow = fast;
    const bool fastMatch = decodeCachedTrack(entry, path, stamp, 7, fast);
    const bool slowMatch = decodeCachedTrackThroughQtJson(entry, path, stamp, 7, slow);
    if (fastMatch != slowMatch || !sameTrack(fast, slow)) {
        fuzzFail("the scan cache's readers disagree",
                 QStringLiteral("entry %1\nfast %2 %3\nslow %4 %5")
                     .arg(QString::fromLatin1(entry.toHex()), QString::number(fastMatch), describe(fast),
                          QString::number(slowMatch), describe(slow)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray entry = fuzzBytes(data, size);
    const QJsonObject object = QJsonDocument::fromJson(entry).object();
    compareReaders(entry, FileStamp{stampValue(object.value(QLatin1String("size"))),
                                    stampValue(object.value(QLatin1String("modified")))});
    compareReaders(entry, FileStamp{4096, 1700000000123LL});

    // The bytes as the file's text of an entry, and the entry written there.
    const QByteArray texts[] = {entry, iniEncodedValue(QVariant(entry))};
    for (int k = 0; k < 2; ++k) {
        const QByteArray& text = texts[k];
        SettingsBulkEntry stored;
        stored.stored = text;
        const QByteArray bytes = stored.bytes();
        if (scanCacheEntryBytes(stored) != bytes)
            fuzzFail("an entry's bytes read two ways differ", QString::fromLatin1(text.toHex()));
        ScanCacheDecoder fromText;
        ScanCacheDecoder fromBytes;
        FileStamp stampA;
        FileStamp stampB;
        Track a;
        Track b;
        const bool okA = fromText.decodeStoredEntry(stored, stampA, a);
        const bool okB = fromBytes.decodeEntry(bytes, stampB, b);
        if (okA != okB || (okA && (stampA.size != stampB.size || stampA.modifiedMs != stampB.modifiedMs
                                   || !sameTrack(a, b)))) {
            fuzzFail("an entry read from the file's text differs from its bytes",
                     QString::fromLatin1(text.toHex()) + QLatin1Char('\n') + describe(a) + QLatin1Char('\n')
                         + describe(b));
        }
        // The path read ahead from the text the store writes is the one the
        // entry names (the scanner checks it again once the entry is read).
        const QString path = cachedEntryPath(bytes);
        if (k == 1 && !path.isEmpty() && cachedEntryPath(stored) != path)
            fuzzFail("an entry's path read two ways differs", QString::fromLatin1(text.toHex()));
    }

    // The rest as UTF-16 texts (any code units, lone surrogates too), split
    // at U+001F into the track's texts and its lists.
    if (size < 3)
        return 0;
    const QString units = QString(reinterpret_cast<const QChar*>(data + 1), qsizetype((size - 1) / 2));
    const QStringList parts = units.split(QChar(0x1f));
    const auto part = [&parts](int i) { return i < parts.size() ? parts.at(i) : QString(); };
    Track track;
    track.discNo = int(data[0] & 0x0f) - 2;
    track.trackNo = int(data[0] >> 4) * 1000003;
    track.durationMs = qint64(data[0]) * 1234567891LL;
    track.title = part(0);
    track.album = part(1);
    track.albumArtist = part(2);
    track.artists = part(3).split(QChar(0x1e));
    track.metadata = part(4).split(QChar(0x1e));
    track.coverPath = part(5);
    track.releaseDate = part(6);
    track.unsyncedLyrics = part(7);
    track.metadataComplete = data[0] & 1;
    track.cdTrack = data[0] & 2;
    track.remoteSite = data[0] & 4;
    track.releaseOrder = -int(data[0]);
    const FileStamp stamp{qint64(size), -qint64(data[0])};
    compareReaders(encodeCachedTrack(stamp, track), stamp);
    return 0;
}
