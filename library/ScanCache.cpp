#include "ScanCache.h"

#include "SettingsStore.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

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

} // namespace

ScanCacheFileKey scanCacheFileKey(const QString& fullPath)
{
    // Made for every file of every scan: one hasher per thread, and the hex
    // digits written straight into the key.
    thread_local QCryptographicHash hasher(QCryptographicHash::Sha1);
    hasher.reset();
    hasher.addData(fullPath.toUtf8());
    const QByteArrayView digest = hasher.resultView();
    static const char digits[] = "0123456789abcdef";
    ScanCacheFileKey key;
    char* out = key.hex;
    for (const char byte : digest.first(20)) {
        *out++ = digits[(uchar(byte) >> 4) & 0xf];
        *out++ = digits[uchar(byte) & 0xf];
    }
    return key;
}

QString scanCacheKey(const QString& fullPath)
{
    static const char16_t prefix[] = u"libraryScanCache/";
    const qsizetype prefixSize = qsizetype(std::size(prefix)) - 1;
    const ScanCacheFileKey hex = scanCacheFileKey(fullPath);
    QString key(prefixSize + qsizetype(sizeof hex.hex), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(key.data());
    out = std::copy(prefix, prefix + prefixSize, out);
    std::copy(std::begin(hex.hex), std::end(hex.hex), out);
    return key;
}

QByteArray scanCacheEntryBytes(const SettingsBulkEntry& entry)
{
    // The form the store writes a byte array of printable ASCII in:
    // "@ByteArray(...)" in quotes, with \" and \\ (and \xHH for any other
    // byte) escaped; undone here in one tight pass. Anything else, and
    // anything unusual inside, is left to the store.
    static const QByteArrayView head("\"@ByteArray(");
    const QByteArrayView text = entry.stored;
    if (entry.isChanged || text.size() < head.size() + 2 || !text.startsWith(head) || !text.endsWith(")\""))
        return entry.bytes();
    const char* in = text.data() + head.size();
    const char* const end = text.data() + text.size() - 2; // before ')"'
    QByteArray result(end - in, Qt::Uninitialized);
    char* out = result.data();
    while (in < end) {
        // Eight plain bytes at a time while there are: none a backslash, a
        // quote or outside ASCII.
        while (end - in >= 8) {
            quint64 word;
            std::memcpy(&word, in, 8);
            constexpr quint64 ones = 0x0101010101010101ull;
            constexpr quint64 highs = 0x8080808080808080ull;
            const quint64 backslashes = word ^ (ones * quint64('\\'));
            const quint64 quotes = word ^ (ones * quint64('"'));
            // A zero byte in either, or a high bit in the word itself.
            const quint64 special = ((backslashes - ones) & ~backslashes) | ((quotes - ones) & ~quotes) | word;
            if (special & highs)
                break;
            std::memcpy(out, in, 8);
            in += 8;
            out += 8;
        }
        if (in == end)
            break;
        const uchar c = uchar(*in++);
        if (c != '\\') {
            if (c == '"' || c >= 0x80)
                return entry.bytes();
            *out++ = char(c);
            continue;
        }
        if (in == end)
            return entry.bytes();
        const char e = *in++;
        if (e == '"' || e == '\\') {
            *out++ = e;
        } else if (e == 'x') {
            // One or two hex digits, no more.
            int digits = 0;
            uint value = 0;
            while (in < end && digits <= 2) {
                const char h = *in;
                const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F'           ? h - 'A' + 10
                                                     : -1;
                if (v < 0)
                    break;
                value = (value << 4) | uint(v);
                ++digits;
                ++in;
            }
            if (digits == 0 || digits > 2)
                return entry.bytes();
            *out++ = char(value);
        } else {
            return entry.bytes();
        }
    }
    result.truncate(out - result.data());
    return result;
}

QByteArray cachedTrackData(const QString& fullPath)
{
    return SettingsStore::instance()
        .bulkGroup(QStringLiteral("libraryScanCache"))
        .find(scanCacheFileKey(fullPath).view())
        .bytes();
}

// The texts a ScanCacheDecoder has met, found by their bytes in the entries
// (which it keeps while it lives). Neighbouring entries (an album's tracks)
// hold most of their texts at the same place in the same order, so a text is
// first compared with the one at its place in the entry before; a table of
// every text met catches the rest.
// The same bytes name different texts in an entry's JSON and in the file's
// text of it, so each form has a table of its own.
struct ScanCacheDecoder::Texts
{
    QList<QByteArray> kept;
    QHash<QByteArrayView, QString> byJson;
    QHash<QByteArrayView, QString> byFileText;
    QList<std::pair<QByteArrayView, QString>> previous;
    QList<std::pair<QByteArrayView, QString>> current;
    bool fileText = false;

    bool find(QByteArrayView raw, QString& text)
    {
        const qsizetype place = current.size();
        if (place < previous.size() && previous.at(place).first == raw) {
            text = previous.at(place).second;
        } else {
            const QHash<QByteArrayView, QString>& table = fileText ? byFileText : byJson;
            const auto found = table.constFind(raw);
            if (found == table.constEnd())
                return false;
            text = *found;
        }
        current.append({raw, text});
        return true;
    }
    void add(QByteArrayView raw, const QString& text)
    {
        (fileText ? byFileText : byJson).insert(raw, text);
        current.append({raw, text});
    }
    void nextEntry(bool inFileText)
    {
        previous.swap(current);
        current.clear();
        if (inFileText != fileText)
            previous.clear();
        fileText = inFileText;
    }
};

namespace {

// The entry as the JSON writer below writes it (members without spaces,
// each key once, each value of the type the writer gives it), read in one
// pass straight into the track. Anything else is left to QJsonDocument, so
// that the result is the same either way: reading stops with false at the
// first thing off that form.
class CompactJsonReader
{
public:
    // With `texts`, a text whose bytes in the entry were met before (in any
    // entry whose bytes outlive the table) is that same QString again. With
    // `fileText`, the data is the settings file's text of the entry (the
    // part inside "@ByteArray(...)"), read as the store would decode it
    // first: a quote there stands escaped, as does a backslash, and every
    // byte outside printable ASCII is a \xHH; anything in it that the store
    // reads another way makes the read fail, for the caller to decode the
    // entry's bytes instead.
    explicit CompactJsonReader(QByteArrayView data, ScanCacheDecoder::Texts* texts = nullptr, bool fileText = false)
        : m_p(data.data()), m_end(data.data() + data.size()), m_texts(texts), m_fileText(fileText)
    {
    }

    // One text, the next thing in the data.
    bool readText(QString& text) { return readString(text); }

    bool read(Track& track, qint64& size, qint64& modified)
    {
        if (!take('{'))
            return false;
        if (take('}'))
            return m_p == m_end;
        quint32 seen = 0;
        do {
            QByteArrayView key;
            if (!readKey(key) || !take(':'))
                return false;
            const int member = memberOf(key);
            if (member < 0 || (seen & (1u << member)))
                return false;
            seen |= 1u << member;
            bool ok = false;
            switch (member) {
            case Album: ok = readString(track.album); break;
            case AlbumArtist: ok = readString(track.albumArtist); break;
            case Artists: ok = readStrings(track.artists); break;
            case CdTrack: ok = readBool(track.cdTrack); break;
            case CoverPath: ok = readString(track.coverPath); break;
            case DiscNo: ok = readInt(track.discNo); break;
            case DurationMs: ok = readNumberText(track.durationMs); break;
            case Metadata: ok = readStrings(track.metadata); break;
            case MetadataComplete: ok = readBool(track.metadataComplete); break;
            case Modified: ok = readNumberText(modified); break;
            case ReleaseDate: ok = readString(track.releaseDate); break;
            case ReleaseOrder: ok = readInt(track.releaseOrder); break;
            case RemoteSite: ok = readBool(track.remoteSite); break;
            case Size: ok = readNumberText(size); break;
            case Title: ok = readString(track.title); break;
            case TrackNo: ok = readInt(track.trackNo); break;
            case UnsyncedLyrics: ok = readString(track.unsyncedLyrics); break;
            }
            if (!ok)
                return false;
        } while (take(','));
        return take('}') && m_p == m_end;
    }

private:
    enum Member {
        Album, AlbumArtist, Artists, CdTrack, CoverPath, DiscNo, DurationMs, Metadata, MetadataComplete, Modified,
        ReleaseDate, ReleaseOrder, RemoteSite, Size, Title, TrackNo, UnsyncedLyrics
    };

    static int memberOf(QByteArrayView key)
    {
        static const QByteArrayView names[] = {"album", "albumArtist", "artists", "cdTrack", "coverPath", "discNo",
                                               "durationMs", "metadata", "metadataComplete", "modified",
                                               "releaseDate", "releaseOrder", "remoteSite", "size", "title",
                                               "trackNo", "unsyncedLyrics"};
        // The writer writes them in this order: the next one is nearly
        // always the one after the last.
        for (int i = 0; i < int(std::size(names)); ++i) {
            const QByteArrayView& name = names[i];
            if (name.size() == key.size() && name.front() == key.front()
                && std::memcmp(name.data(), key.data(), size_t(key.size())) == 0)
                return i;
        }
        return -1;
    }

    bool take(char c)
    {
        if (m_p == m_end || *m_p != c)
            return false;
        ++m_p;
        return true;
    }

    // A JSON quote: '"', or \" in the file's text.
    bool takeQuote()
    {
        if (!m_fileText)
            return take('"');
        if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != '"')
            return false;
        m_p += 2;
        return true;
    }

    bool readKey(QByteArrayView& key)
    {
        if (!takeQuote())
            return false;
        const char* begin = m_p;
        while (m_p != m_end && *m_p != '"' && *m_p != '\\')
            ++m_p;
        key = QByteArrayView(begin, m_p - begin);
        return takeQuote();
    }

    bool readString(QString& text)
    {
        if (m_fileText)
            return readFileTextString(text);
        if (!m_texts)
            return decodeString(text);
        // The bytes between the quotes name the text, so a repeat is found
        // before anything is decoded or allocated.
        if (m_p == m_end || *m_p != '"')
            return false;
        const char* quote = m_p + 1;
        for (;;) {
            quote = static_cast<const char*>(std::memchr(quote, '"', size_t(m_end - quote)));
            if (!quote)
                return false;
            // Escaped when an odd run of backslashes stands before it.
            const char* before = quote;
            while (before[-1] == '\\')
                --before;
            if ((quote - before) % 2 == 0)
                break;
            ++quote;
        }
        const QByteArrayView raw(m_p + 1, quote - m_p - 1);
        if (m_texts->find(raw, text)) {
            m_p = quote + 1;
            return true;
        }
        if (!decodeString(text))
            return false;
        m_texts->add(raw, text);
        return true;
    }

    // A text in the file's text of an entry. Plain (no backslash before the
    // closing \") it is its bytes; otherwise the file's escapes are undone
    // into the JSON text of it, which is then read as in an entry's bytes.
    bool readFileTextString(QString& text)
    {
        if (!takeQuote())
            return false;
        const char* begin = m_p;
        const char* backslash = static_cast<const char*>(std::memchr(begin, '\\', size_t(m_end - begin)));
        if (!backslash || m_end - backslash < 2)
            return false;
        if (backslash[1] == '"') {
            const QByteArrayView raw(begin, backslash - begin);
            m_p = backslash + 2;
            if (m_texts && m_texts->find(raw, text))
                return true;
            for (const char c : raw) {
                if (uchar(c) < 0x20 || uchar(c) >= 0x80 || c == '"')
                    return false;
            }
            text = QString::fromLatin1(raw);
            if (m_texts)
                m_texts->add(raw, text);
            return true;
        }
        QByteArray& json = fileTextScratch();
        json.clear();
        json.append('"');
        const char* p = begin;
        const char* end = nullptr; // where the closing \" starts
        bool jsonEscaped = false;
        while (!end) {
            if (p == m_end)
                return false;
            const char* token = p;
            const char c = *p++;
            if (c != '\\') {
                if (c == '"' || uchar(c) >= 0x80)
                    return false;
                json.append(c);
                jsonEscaped = false;
                continue;
            }
            if (p == m_end)
                return false;
            const char e = *p++;
            char out = 0;
            switch (e) {
            case '"': case '\\': case '?': case '\'': out = e; break;
            case 'a': out = '\a'; break;
            case 'b': out = '\b'; break;
            case 'f': out = '\f'; break;
            case 'n': out = '\n'; break;
            case 'r': out = '\r'; break;
            case 't': out = '\t'; break;
            case 'v': out = '\v'; break;
            case 'x': {
                int digits = 0;
                uint value = 0;
                while (p != m_end && digits <= 2 && hexValue(*p) >= 0) {
                    value = (value << 4) | uint(hexValue(*p++));
                    ++digits;
                }
                if (digits == 0 || digits > 2)
                    return false;
                out = char(value);
                break;
            }
            default:
                return false;
            }
            if (out == '"' && !jsonEscaped) {
                end = token;
                break;
            }
            json.append(out);
            jsonEscaped = out == '\\' && !jsonEscaped;
        }
        json.append('"');
        const QByteArrayView raw(begin, end - begin);
        m_p = p;
        if (m_texts && m_texts->find(raw, text))
            return true;
        CompactJsonReader inner(json);
        if (!inner.decodeString(text) || inner.m_p != inner.m_end)
            return false;
        if (m_texts)
            m_texts->add(raw, text);
        return true;
    }

    bool decodeString(QString& text)
    {
        if (!take('"'))
            return false;
        // Plain ASCII, the common case, becomes the text directly.
        const char* begin = m_p;
        while (m_p != m_end && uchar(*m_p) >= 0x20 && uchar(*m_p) < 0x80 && *m_p != '"' && *m_p != '\\')
            ++m_p;
        if (m_p != m_end && *m_p == '"') {
            text = QString::fromLatin1(begin, m_p - begin);
            ++m_p;
            return true;
        }
        // Otherwise the UTF-8 with its escapes undone, then checked whole.
        QByteArray& utf8 = scratch();
        utf8.clear();
        utf8.append(begin, m_p - begin);
        bool escaped = false;
        for (;;) {
            if (m_p == m_end)
                return false;
            const char c = *m_p++;
            if (c == '"')
                break;
            if (uchar(c) < 0x20)
                return false;
            if (c != '\\') {
                utf8.append(c);
                continue;
            }
            escaped = true;
            if (m_p == m_end)
                return false;
            switch (*m_p++) {
            case '"': utf8.append('"'); break;
            case '\\': utf8.append('\\'); break;
            case '/': utf8.append('/'); break;
            case 'b': utf8.append('\b'); break;
            case 'f': utf8.append('\f'); break;
            case 'n': utf8.append('\n'); break;
            case 'r': utf8.append('\r'); break;
            case 't': utf8.append('\t'); break;
            case 'u': {
                if (m_end - m_p < 4)
                    return false;
                uint u = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hexValue(*m_p++);
                    if (digit < 0)
                        return false;
                    u = (u << 4) | uint(digit);
                }
                // Halves of a pair, alone or together, are left to Qt.
                if (QChar::isSurrogate(char32_t(u)))
                    return false;
                if (u < 0x80) {
                    utf8.append(char(u));
                } else if (u < 0x800) {
                    utf8.append(char(0xc0 | (u >> 6)));
                    utf8.append(char(0x80 | (u & 0x3f)));
                } else {
                    utf8.append(char(0xe0 | (u >> 12)));
                    utf8.append(char(0x80 | ((u >> 6) & 0x3f)));
                    utf8.append(char(0x80 | (u & 0x3f)));
                }
                break;
            }
            default:
                return false;
            }
        }
        // A leading U+FEFF as Qt's JSON reader takes it: a text with an
        // escape in it is read character by character, the mark kept; one
        // without is decoded whole, and the one mark at its very start goes
        // as a byte-order mark (the writer below escapes the character, so
        // its own entries keep it either way).
        QStringDecoder decoder(QStringDecoder::Utf8,
                               escaped ? QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom
                                       : QStringDecoder::Flag::Stateless);
        text = decoder.decode(utf8);
        return !decoder.hasError();
    }

    bool readStrings(QStringList& list)
    {
        if (!take('['))
            return false;
        list.clear();
        if (take(']'))
            return true;
        // Gathered in a list kept by the thread, then copied at their exact
        // number: a large library keeps a list like this per track.
        thread_local QStringList items;
        items.clear();
        do {
            QString text;
            if (!readString(text))
                return false;
            items.append(std::move(text));
        } while (take(','));
        if (!take(']'))
            return false;
        list = QStringList(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return true;
    }

    bool readBool(bool& value)
    {
        if (m_end - m_p >= 4 && std::memcmp(m_p, "true", 4) == 0) {
            m_p += 4;
            value = true;
            return true;
        }
        if (m_end - m_p >= 5 && std::memcmp(m_p, "false", 5) == 0) {
            m_p += 5;
            value = false;
            return true;
        }
        return false;
    }

    // Digits as the writer gives them: an optional minus, no leading zero,
    // and few enough that the value fits.
    bool readDigits(qint64& value, int maxDigits)
    {
        const bool negative = take('-');
        const char* begin = m_p;
        quint64 magnitude = 0;
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
            magnitude = magnitude * 10 + quint64(*m_p++ - '0');
        const qsizetype digits = m_p - begin;
        if (digits == 0 || digits > maxDigits || (digits > 1 && *begin == '0'))
            return false;
        value = negative ? -qint64(magnitude) : qint64(magnitude);
        return true;
    }

    bool readInt(int& value)
    {
        qint64 number = 0;
        if (!readDigits(number, 9))
            return false;
        value = int(number);
        return true;
    }

    bool readNumberText(qint64& value)
    {
        return takeQuote() && readDigits(value, 18) && takeQuote();
    }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    static QByteArray& scratch()
    {
        thread_local QByteArray buffer;
        return buffer;
    }

    static QByteArray& fileTextScratch()
    {
        thread_local QByteArray buffer;
        return buffer;
    }

    const char* m_p;
    const char* m_end;
    ScanCacheDecoder::Texts* m_texts;
    bool m_fileText;
};

} // namespace

namespace {

// The track's fields from an entry's object, the way Qt's JSON reader gives
// them (a member missing or of another type reads as its default).
Track trackFromObject(const QJsonObject& object, const QString& fullPath, int id)
{
    Track track;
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
    return track;
}

} // namespace

bool decodeCachedTrackThroughQtJson(const QByteArray& data, const QString& fullPath, const FileStamp& stamp, int id,
                                    Track& track)
{
    if (data.isEmpty())
        return false; // no entry
    const QJsonObject object = QJsonDocument::fromJson(data).object();
    if (toInt64(object.value(QLatin1String("size"))) != stamp.size)
        return false;
    if (toInt64(object.value(QLatin1String("modified"))) != stamp.modifiedMs)
        return false;
    track = trackFromObject(object, fullPath, id);
    return true;
}

bool decodeCachedTrack(const QByteArray& data, const QString& fullPath, const FileStamp& stamp, int id,
                       Track& track)
{
    if (data.isEmpty())
        return false;
    Track decoded;
    qint64 size = 0;
    qint64 modified = 0;
    if (!CompactJsonReader(data).read(decoded, size, modified))
        return decodeCachedTrackThroughQtJson(data, fullPath, stamp, id, track);
    if (size != stamp.size || modified != stamp.modifiedMs)
        return false;
    decoded.id = id;
    decoded.path = fullPath;
    track = std::move(decoded);
    return true;
}

bool decodeCachedEntry(const QByteArray& data, FileStamp& stamp, Track& track)
{
    if (data.isEmpty())
        return false;
    Track decoded;
    qint64 size = 0;
    qint64 modified = 0;
    if (CompactJsonReader(data).read(decoded, size, modified)) {
        stamp = FileStamp{size, modified};
        track = std::move(decoded);
        return true;
    }
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    stamp = FileStamp{toInt64(object.value(QLatin1String("size"))), toInt64(object.value(QLatin1String("modified")))};
    track = trackFromObject(object, QString(), -1);
    return true;
}

bool ScanCacheDecoder::decode(const QByteArray& data, const QString& fullPath, const FileStamp& stamp, int id,
                              Track& track)
{
    FileStamp stored;
    Track decoded;
    if (!decodeEntry(data, stored, decoded))
        return false;
    if (stored.size != stamp.size || stored.modifiedMs != stamp.modifiedMs)
        return false;
    decoded.id = id;
    decoded.path = fullPath;
    track = std::move(decoded);
    return true;
}

ScanCacheDecoder::ScanCacheDecoder() : m_texts(std::make_unique<Texts>()) {}

ScanCacheDecoder::~ScanCacheDecoder() = default;

bool ScanCacheDecoder::decodeStored(const SettingsBulkEntry& entry, const QString& fullPath, const FileStamp& stamp,
                                    int id, Track& track)
{
    FileStamp stored;
    Track decoded;
    if (!decodeStoredEntry(entry, stored, decoded))
        return false;
    if (stored.size != stamp.size || stored.modifiedMs != stamp.modifiedMs)
        return false;
    decoded.id = id;
    decoded.path = fullPath;
    track = std::move(decoded);
    return true;
}

bool ScanCacheDecoder::decodeStoredEntry(const SettingsBulkEntry& entry, FileStamp& stamp, Track& track)
{
    // Straight from the file's text, in the form the store writes. The
    // texts met are known by their bytes there, so the text is kept while
    // the decoder lives (entries read together share it).
    static const QByteArrayView head("\"@ByteArray(");
    const QByteArrayView text = entry.stored;
    if (!entry.isChanged && text.size() >= head.size() + 2 && text.startsWith(head) && text.endsWith(")\"")) {
        if (!entry.storage.isNull()
            && (m_texts->kept.isEmpty() || m_texts->kept.last().constData() != entry.storage.constData()))
            m_texts->kept.append(entry.storage);
        m_texts->nextEntry(true);
        Track decoded;
        qint64 size = 0;
        qint64 modified = 0;
        if (CompactJsonReader(text.sliced(head.size(), text.size() - head.size() - 2), m_texts.get(), true)
                .read(decoded, size, modified)) {
            stamp = FileStamp{size, modified};
            track = std::move(decoded);
            return true;
        }
    }
    return decodeEntry(scanCacheEntryBytes(entry), stamp, track);
}

bool ScanCacheDecoder::decodeEntry(const QByteArray& data, FileStamp& stamp, Track& track)
{
    if (data.isEmpty())
        return false;
    // The texts' keys point into the entries' bytes: they are kept.
    m_texts->kept.append(data);
    m_texts->nextEntry(false);
    Track decoded;
    qint64 size = 0;
    qint64 modified = 0;
    if (!CompactJsonReader(data, m_texts.get()).read(decoded, size, modified))
        return decodeCachedEntry(data, stamp, track);
    stamp = FileStamp{size, modified};
    track = std::move(decoded);
    return true;
}

QString cachedEntryPath(const QByteArray& data)
{
    // The info line as the writer writes it, an element of the "metadata"
    // list; a quote inside any text is escaped, so one that opens a list
    // element follows a '[' or a ','.
    static const QByteArrayView line("\"file.path: ");
    qsizetype at = 0;
    while ((at = data.indexOf(line, at)) > 0) {
        if (data.at(at - 1) == '[' || data.at(at - 1) == ',') {
            QString text;
            if (!CompactJsonReader(QByteArrayView(data).sliced(at)).readText(text))
                return QString();
            return QDir::fromNativeSeparators(text.mid(line.size() - 1));
        }
        at += line.size();
    }
    return QString();
}

QString cachedEntryPath(const SettingsBulkEntry& entry)
{
    // In the file's text the line stands as \"file.path: ...\" (the JSON
    // quotes escaped); a plain ASCII path is taken from there as it is.
    static const QByteArrayView head("\"@ByteArray(");
    static const QByteArrayView line("\\\"file.path: ");
    const QByteArrayView text = entry.stored;
    if (!entry.isChanged && text.startsWith(head)) {
        const qsizetype at = text.indexOf(line);
        if (at > 0 && (text.at(at - 1) == '[' || text.at(at - 1) == ',')) {
            const qsizetype from = at + line.size();
            const qsizetype to = text.indexOf('\\', from);
            if (to > from && to + 1 < text.size() && text.at(to + 1) == '"') {
                const QByteArrayView path = text.sliced(from, to - from);
                bool plain = true;
                for (const char c : path)
                    plain = plain && uchar(c) >= 0x20 && uchar(c) < 0x80 && c != '"';
                if (plain)
                    return QDir::fromNativeSeparators(QString::fromLatin1(path));
            }
        }
    }
    return cachedEntryPath(scanCacheEntryBytes(entry));
}

QString cachedEntryPath(const Track& track)
{
    static const QLatin1String key("file.path: ");
    for (const QString& line : track.metadata) {
        if (line.startsWith(key))
            return QDir::fromNativeSeparators(line.mid(key.size()));
    }
    return QString();
}

bool loadCachedTrack(const QString& fullPath, const QFileInfo& info, int id, Track& track)
{
    return decodeCachedTrack(cachedTrackData(fullPath), fullPath, fileStamp(info), id, track);
}

// The entry's compact JSON written directly: the same bytes as a QJsonObject
// through QJsonDocument::toJson(Compact) (members in key order, the same
// escapes; U+FEFF alone is escaped, below), at a fraction of the cost, which
// matters when every file of a large collection is new.
namespace {

class CompactJsonWriter
{
public:
    // Writes into a scratch buffer kept by each thread, so that only the
    // finished entry, at its exact size, is allocated.
    explicit CompactJsonWriter(qsizetype reserve) : m_out(scratch())
    {
        if (m_out.size() < reserve)
            m_out.resize(reserve);
        m_cursor = m_out.data();
    }

    void key(const char* name)
    {
        const qsizetype length = qsizetype(std::strlen(name));
        room(length + 4);
        *m_cursor++ = m_first ? '{' : ',';
        m_first = false;
        *m_cursor++ = '"';
        m_cursor = std::copy(name, name + length, m_cursor);
        *m_cursor++ = '"';
        *m_cursor++ = ':';
    }
    void string(const QString& text)
    {
        // Room for the worst case first: every code unit escaped as six bytes.
        room(2 + text.size() * 6);
        char* out = m_cursor;
        *out++ = '"';
        const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
        const char16_t* end = p + text.size();
        while (p < end) {
            const char16_t u = *p++;
            if (u < 0x80) {
                if (u >= 0x20 && u != '"' && u != '\\') {
                    *out++ = char(u);
                    continue;
                }
                *out++ = '\\';
                switch (u) {
                case '"': *out++ = '"'; break;
                case '\\': *out++ = '\\'; break;
                case 0x08: *out++ = 'b'; break;
                case 0x0c: *out++ = 'f'; break;
                case 0x0a: *out++ = 'n'; break;
                case 0x0d: *out++ = 'r'; break;
                case 0x09: *out++ = 't'; break;
                default: out = escape(out, u); break;
                }
            } else if (u < 0x800) {
                *out++ = char(0xc0 | (u >> 6));
                *out++ = char(0x80 | (u & 0x3f));
            } else if (QChar::isHighSurrogate(u) && p < end && QChar::isLowSurrogate(*p)) {
                const char32_t c = QChar::surrogateToUcs4(u, *p++);
                *out++ = char(0xf0 | (c >> 18));
                *out++ = char(0x80 | ((c >> 12) & 0x3f));
                *out++ = char(0x80 | ((c >> 6) & 0x3f));
                *out++ = char(0x80 | (c & 0x3f));
            } else if (QChar::isSurrogate(u)) {
                // A lone half of a pair has no UTF-8 form.
                *out++ = '\\';
                out = escape(out, u);
            } else if (u == 0xfeff) {
                // Escaped, unlike Qt's JSON writer: its reader takes the raw
                // character at the start of a text for a byte-order mark and
                // drops it, so a title such as an untagged "\uFEFFSong.wav"
                // gives would come back from the cache without it.
                *out++ = '\\';
                out = escape(out, u);
            } else {
                *out++ = char(0xe0 | (u >> 12));
                *out++ = char(0x80 | ((u >> 6) & 0x3f));
                *out++ = char(0x80 | (u & 0x3f));
            }
        }
        *out++ = '"';
        m_cursor = out;
    }
    void strings(const QStringList& list)
    {
        room(2);
        *m_cursor++ = '[';
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i > 0) {
                room(1);
                *m_cursor++ = ',';
            }
            string(list.at(i));
        }
        room(1);
        *m_cursor++ = ']';
    }
    void number(qint64 value)
    {
        char text[24];
        char* end = text + sizeof text;
        char* begin = end;
        // Digits from the magnitude as unsigned, so the smallest value works.
        quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
        do {
            *--begin = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            *--begin = '-';
        room(end - begin);
        m_cursor = std::copy(begin, end, m_cursor);
    }
    void numberText(qint64 value)
    {
        room(1);
        *m_cursor++ = '"';
        number(value);
        room(1);
        *m_cursor++ = '"';
    }
    void boolean(bool value)
    {
        const char* text = value ? "true" : "false";
        const qsizetype length = value ? 4 : 5;
        room(length);
        m_cursor = std::copy(text, text + length, m_cursor);
    }
    QByteArray finish()
    {
        room(2);
        if (m_first)
            *m_cursor++ = '{';
        *m_cursor++ = '}';
        QByteArray entry(m_out.constData(), m_cursor - m_out.constData());
        if (m_out.size() > kKeptScratch)
            m_out = QByteArray(); // not kept for the thread's life after a huge entry
        return entry;
    }

private:
    // Makes sure `bytes` more fit behind the cursor; the estimate given to
    // the constructor normally covers everything, so this rarely grows.
    void room(qsizetype bytes)
    {
        const qsizetype used = m_cursor - m_out.constData();
        if (m_out.size() - used >= bytes)
            return;
        m_out.resize(qMax(used + bytes, m_out.size() * 2));
        m_cursor = m_out.data() + used;
    }

    static char* escape(char* out, char16_t u)
    {
        static const char digits[] = "0123456789abcdef";
        *out++ = 'u';
        *out++ = digits[(u >> 12) & 0xf];
        *out++ = digits[(u >> 8) & 0xf];
        *out++ = digits[(u >> 4) & 0xf];
        *out++ = digits[u & 0xf];
        return out;
    }

    static constexpr qsizetype kKeptScratch = 64 * 1024;

    static QByteArray& scratch()
    {
        thread_local QByteArray buffer;
        return buffer;
    }

    QByteArray& m_out;
    char* m_cursor = nullptr;
    bool m_first = true;
};

} // namespace

QByteArray encodeCachedTrack(const FileStamp& stamp, const Track& track)
{
    // Room for the worst case of every text, so the writer never grows.
    qsizetype estimate = 400 + 6 * (track.album.size() + track.albumArtist.size() + track.title.size()
                                    + track.coverPath.size() + track.releaseDate.size()
                                    + track.unsyncedLyrics.size());
    for (const QString& line : track.metadata)
        estimate += 6 * line.size() + 3;
    for (const QString& artist : track.artists)
        estimate += 6 * artist.size() + 3;
    CompactJsonWriter json(estimate);
    // Members in key order, as the JSON object keeps them.
    json.key("album");
    json.string(track.album);
    json.key("albumArtist");
    json.string(track.albumArtist);
    json.key("artists");
    json.strings(track.artists);
    json.key("cdTrack");
    json.boolean(track.cdTrack);
    json.key("coverPath");
    json.string(track.coverPath);
    json.key("discNo");
    json.number(track.discNo);
    json.key("durationMs");
    json.numberText(track.durationMs);
    json.key("metadata");
    json.strings(track.metadata);
    json.key("metadataComplete");
    json.boolean(track.metadataComplete);
    json.key("modified");
    json.numberText(stamp.modifiedMs);
    json.key("releaseDate");
    json.string(track.releaseDate);
    json.key("releaseOrder");
    json.number(track.releaseOrder);
    json.key("remoteSite");
    json.boolean(track.remoteSite);
    json.key("size");
    json.numberText(stamp.size);
    json.key("title");
    json.string(track.title);
    json.key("trackNo");
    json.number(track.trackNo);
    json.key("unsyncedLyrics");
    json.string(track.unsyncedLyrics);
    return json.finish();
}

void saveCachedTrack(const QFileInfo& info, const Track& track)
{
    SettingsStore::instance().setValue(scanCacheKey(info.absoluteFilePath()), encodeCachedTrack(fileStamp(info), track));
}
