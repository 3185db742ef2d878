/*
 * Converts between QVariant values and INI text, and walks INI data line by line without building
 * a map of it. Writing turns a value into @-notation (variantToString) and then into escaped,
 * quoted text (escapedString); reading goes back through unescapedStringList and stringToVariant,
 * so the two directions have to change together. iniEncodedBytes and iniDecodedBytes are direct
 * paths for byte arrays that must agree with the general ones, and the decoder hands over to them
 * whatever it does not handle. forEachIniEntry drives readIniLine, tracks the section prefix and
 * passes value text on undecoded. Apart from one scratch buffer per thread, calls share no
 * changing state.
 */
#include "IniFormat.h"

#include <algorithm>
#include <array>
#include <QDataStream>
#include <QIODevice>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringList>
#include <QVariantList>

#include <algorithm>
#include <cstring>

namespace {

// Bit flags, since a byte can be both: '\n' gets 0x3, so it is skipped before a line and also
// stops the scan within one.
enum : char { Space = 0x1, Special = 0x2 };

// Space: '\t', '\n', '\r', ' '. Special: '\n', '\r', '"', ';', '=', '\\'.
constexpr char traitOf(uchar c)
{
    char t = 0;
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
        t |= Space;
    if (c == '\n' || c == '\r' || c == '"' || c == ';' || c == '=' || c == '\\')
        t |= Special;
    return t;
}

// Filled at compile time, one entry per byte value, so that classifying a byte in readIniLine is a
// single lookup.
struct Traits
{
    char table[256];
    constexpr Traits() : table()
    {
        for (int c = 0; c < 256; ++c)
            table[c] = traitOf(uchar(c));
    }
};
constexpr Traits kTraits;

inline char trait(char c)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xEF would otherwise be a
    // negative index.
    return kTraits.table[uchar(c)];
}

char hexUpper(uint value)
{
    // Only the low four bits count, so callers may pass a larger number and shift it between
    // calls.
    return "0123456789ABCDEF"[value & 0xf];
}

int fromHex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int fromOct(char c)
{
    return c >= '0' && c <= '7' ? c - '0' : -1;
}

// Takes a uint so that a whole UTF-16 unit can be tested: U+0130 cut down to a byte would look
// like '0'.
bool isHexDigit(uint c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Puts the type into the text by a leading '@' form, which stringToVariant recognises. Numbers and
// booleans go out as bare text, so they read back as strings and it is up to the reader to convert
// them.
QString variantToString(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::UnknownType:
        return QStringLiteral("@Invalid()");
    case QMetaType::QByteArray: {
        // Latin-1 gives each byte the character of the same number, zero bytes included, so
        // toLatin1() restores the bytes on reading.
        const QByteArray a = v.toByteArray();
        return QLatin1String("@ByteArray(") + QLatin1String(a) + QLatin1Char(')');
    }
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
    case QMetaType::Float:
    case QMetaType::Double: {
        QString result = v.toString();
        // A string holding a null character is wrapped whole. Otherwise a leading '@' is doubled,
        // so that "@home" becomes "@@home" and is not taken for a type marker when read;
        // stringToVariant removes one again.
        if (result.contains(QChar::Null))
            result = QLatin1String("@String(") + result + QLatin1Char(')');
        else if (result.startsWith(QLatin1Char('@')))
            result.prepend(QLatin1Char('@'));
        return result;
    }
    case QMetaType::QRect: {
        const QRect r = v.toRect();
        return QString::asprintf("@Rect(%d %d %d %d)", r.x(), r.y(), r.width(), r.height());
    }
    case QMetaType::QSize: {
        const QSize s = v.toSize();
        return QString::asprintf("@Size(%d %d)", s.width(), s.height());
    }
    case QMetaType::QPoint: {
        const QPoint p = v.toPoint();
        return QString::asprintf("@Point(%d %d)", p.x(), p.y());
    }
    default: {
        // Date-times are streamed in another format version than the other types. The prefix is
        // all that tells the reader which version to set, so both functions must keep the same
        // pairing.
        const bool dateTime = v.metaType().id() == QMetaType::QDateTime;
        QByteArray a;
        {
            QDataStream s(&a, QIODevice::WriteOnly);
            s.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            s << v;
        }
        return QLatin1String(dateTime ? "@DateTime(" : "@Variant(") + QLatin1String(a) + QLatin1Char(')');
    }
    }
}

// `idx` is the position of the opening parenthesis, which the first step passes over. "@Size(3 4)"
// with 5 gives "3" and "4"; "@Size()" gives one empty item, and two spaces in a row give an empty
// item too, so the callers' count check turns such text down.
QStringList splitArgs(const QString& s, qsizetype idx)
{
    QStringList result;
    QString item;
    for (++idx; idx < s.size(); ++idx) {
        const QChar c = s.at(idx);
        if (c == QLatin1Char(')')) {
            result.append(item);
        } else if (c == QLatin1Char(' ')) {
            result.append(item);
            item.clear();
        } else {
            item.append(c);
        }
    }
    return result;
}

// Text that starts with '@' but fits no known form, or has the wrong number of arguments, such as
// "@Rect(1 2 3)", falls through to the end and is returned as a plain string.
QVariant stringToVariant(const QString& s)
{
    if (s.startsWith(QLatin1Char('@'))) {
        if (s.endsWith(QLatin1Char(')'))) {
            if (s.startsWith(QLatin1String("@ByteArray("))) {
                // 11 is the length of "@ByteArray(" and chopped(1) takes off the closing
                // parenthesis; both tests above have passed, so the text is long enough for the
                // two cuts.
                return QVariant(QStringView(s).sliced(11).chopped(1).toLatin1());
            } else if (s.startsWith(QLatin1String("@String("))) {
                return QVariant(QStringView(s).sliced(8).chopped(1).toString());
            } else if (s.startsWith(QLatin1String("@Variant(")) || s.startsWith(QLatin1String("@DateTime("))) {
                const bool dateTime = s.at(1) == QLatin1Char('D');
                // The closing parenthesis stays in the bytes: the stream takes what the value
                // needs and leaves the rest unread.
                QByteArray a = QStringView(s).sliced(dateTime ? 10 : 9).toLatin1();
                QDataStream stream(&a, QIODevice::ReadOnly);
                stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
                QVariant result;
                stream >> result;
                return result;
            } else if (s.startsWith(QLatin1String("@Rect("))) {
                const QStringList args = splitArgs(s, 5);
                if (args.size() == 4)
                    return QVariant(QRect(args[0].toInt(), args[1].toInt(), args[2].toInt(), args[3].toInt()));
            } else if (s.startsWith(QLatin1String("@Size("))) {
                const QStringList args = splitArgs(s, 5);
                if (args.size() == 2)
                    return QVariant(QSize(args[0].toInt(), args[1].toInt()));
            } else if (s.startsWith(QLatin1String("@Point("))) {
                const QStringList args = splitArgs(s, 6);
                if (args.size() == 2)
                    return QVariant(QPoint(args[0].toInt(), args[1].toInt()));
            } else if (s == QLatin1String("@Invalid()")) {
                return QVariant();
            }
        }
        // Outside the test for ')' so that "@@x" and "@@x)" both lose exactly one '@'.
        if (s.startsWith(QLatin1String("@@")))
            return QVariant(s.sliced(1));
    }
    return QVariant(s);
}

// Gives a QStringList as long as no entry carries a type marker, and a QVariantList as soon as one
// does. Callers therefore see either type, depending on the entries.
QVariant stringListToVariantList(const QStringList& l)
{
    QStringList out = l;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QString& str = out.at(i);
        if (!str.startsWith(QLatin1Char('@')))
            continue;
        // A single '@' marks a typed entry. The variant list is built from `l`, not from `out`,
        // whose earlier entries may already have lost an '@' and would lose a second one in
        // stringToVariant.
        if (str.size() < 2 || str.at(1) != QLatin1Char('@')) {
            QVariantList variants;
            variants.reserve(l.size());
            for (const QString& s : l)
                variants.append(stringToVariant(s));
            return variants;
        }
        out[i].remove(0, 1);
    }
    return out;
}

// Appends to `result` instead of replacing it, so list entries can be written one after another.
// `startPos` marks where this entry begins, and the quotes go around that part alone.
void escapedString(const QString& str, QByteArray& result)
{
    bool needsQuotes = false;
    // The reader takes as many digits after \x or \0 as it finds. Character 1 followed by 'a' is
    // therefore written \x1\x61, as \x1a would read back as one character.
    bool escapeNextIfDigit = false;
    // Byte arrays and streamed values hold Latin-1 text of raw bytes: their
    // upper half is escaped rather than written as UTF-8.
    const bool utf8 = !(str.startsWith(QLatin1String("@ByteArray(")) || str.startsWith(QLatin1String("@Variant("))
                        || str.startsWith(QLatin1String("@DateTime(")));
    const qsizetype startPos = result.size();
    // One encoder serves the whole string because it keeps state: characters go in one UTF-16 unit
    // at a time, and the first half of a surrogate pair has to wait for the second.
    QStringEncoder toUtf8(QStringEncoder::Utf8);

    result.reserve(startPos + str.size() * 3 / 2);
    for (const QChar qch : str) {
        const uint ch = qch.unicode();
        // Unquoted, a comma would split the value into a list, and a semicolon would end the line
        // in readIniLine and turn the rest into a comment.
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        if (escapeNextIfDigit && isHexDigit(ch)) {
            result += "\\x" + QByteArray::number(ch, 16);
            // The flag stays set, so a run of digits is escaped to its end: a null followed by
            // "12" becomes \0\x31\x32.
            continue;
        }
        escapeNextIfDigit = false;
        switch (ch) {
        case '\0':
            result += "\\0";
            escapeNextIfDigit = true;
            break;
        case '\a': result += "\\a"; break;
        case '\b': result += "\\b"; break;
        case '\f': result += "\\f"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        case '\v': result += "\\v"; break;
        case '"':
        case '\\':
            result += '\\';
            result += char(ch);
            break;
        default:
            if (ch <= 0x1F || (ch >= 0x7F && !utf8)) {
                result += "\\x" + QByteArray::number(ch, 16);
                escapeNextIfDigit = true;
            } else if (utf8 && ch >= 0x7F) {
                result += toUtf8(QStringView(&qch, 1));
            } else {
                result += char(ch);
            }
        }
    }
    // The reader drops blanks around unquoted text, so a space at either end needs quotes to
    // survive. Tabs are already written as \t here. An empty string adds nothing at all, not even
    // quotes.
    if (needsQuotes
        || (startPos < result.size() && (result.at(startPos) == ' ' || result.at(result.size() - 1) == ' '))) {
        result.insert(startPos, '"');
        result += '"';
    }
}

// `limit` is the lowest index that may be cut. Characters before it came from an escape or an
// earlier pass and stay, even when they are blanks.
void chopTrailingSpaces(QString& str, qsizetype limit)
{
    qsizetype n = str.size() - 1;
    while (n >= limit && (str.at(n) == QLatin1Char(' ') || str.at(n) == QLatin1Char('\t')))
        str.truncate(n--);
}

// The value text as one string, or as a list when it holds an unquoted
// comma; true for a list.
bool unescapedStringList(QByteArrayView str, QString& stringResult, QStringList& listResult)
{
    static const char escapeCodes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                          {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'"', '"'},
                                          {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
    // The entry being read gathers in `stringResult`, and an unquoted comma moves it to
    // `listResult`. `currentQuoted` stays true until that comma once any part of the entry was in
    // quotes, and turns off the trimming of trailing blanks, so "a " in quotes keeps its space.
    bool isList = false;
    bool inQuotes = false;
    bool currentQuoted = false;
    char16_t escapeVal = 0;
    qsizetype i = 0;
    char ch;
    qsizetype chopLimit = 0;
    QStringDecoder fromUtf8(QStringDecoder::Utf8);

    // SkipSpaces drops blanks before an entry and after a closing quote, Normal collects text, and
    // the escape states take one digit per turn and then go back to Normal.
    enum State { SkipSpaces, Normal, HexEscape, OctEscape, End };
    State state = SkipSpaces;
    while (state != End) {
        switch (state) {
        case SkipSpaces:
            while (i < str.size() && ((ch = str.at(i)) == ' ' || ch == '\t'))
                ++i;
            state = Normal;
            break;
        case Normal: {
            chopLimit = stringResult.size();
            // Set with each change of state, because a break inside the inner switch leaves only
            // the switch and not the loop around it.
            bool jumped = false;
            while (i < str.size() && !jumped) {
                switch (str.at(i)) {
                case '\\': {
                    ++i;
                    // A lone backslash at the end is dropped and ends the value, without trimming
                    // what stands before it.
                    if (i >= str.size()) {
                        state = End;
                        jumped = true;
                        break;
                    }
                    ch = str.at(i++);
                    bool simple = false;
                    for (const auto& code : escapeCodes) {
                        if (ch == code[0]) {
                            stringResult += QLatin1Char(code[1]);
                            simple = true;
                            break;
                        }
                    }
                    if (simple) {
                        // As Qt does: a new Normal pass, with its chop limit.
                        chopLimit = stringResult.size();
                        break;
                    }
                    if (ch == 'x') {
                        escapeVal = 0;
                        if (i >= str.size()) {
                            state = End;
                            jumped = true;
                            break;
                        }
                        // Without a hex digit after it, \x yields nothing and reading goes on at
                        // the next character: \xg gives "g".
                        if (isHexDigit(uchar(str.at(i)))) {
                            state = HexEscape;
                            jumped = true;
                            break;
                        }
                    } else if (const int o = fromOct(ch); o != -1) {
                        // The digit just read is already part of the value, so \0 starts at 0 and
                        // takes any octal digits that follow: \101 gives 65, an 'A'.
                        escapeVal = char16_t(o);
                        state = OctEscape;
                        jumped = true;
                        break;
                    } else if (ch == '\n' || ch == '\r') {
                        // A backslash before a line end joins the lines. Both bytes of a two-byte
                        // line end are consumed, while two equal ones count as two line ends. Any
                        // other unknown escape also vanishes together with its letter.
                        if (i < str.size()) {
                            const char ch2 = str.at(i);
                            if ((ch2 == '\n' || ch2 == '\r') && ch2 != ch)
                                ++i;
                        }
                    }
                    chopLimit = stringResult.size();
                    break;
                }
                case '"':
                    ++i;
                    currentQuoted = true;
                    inQuotes = !inQuotes;
                    // Back to SkipSpaces, so that blanks between the closing quote and a comma do
                    // not become part of the entry.
                    if (!inQuotes) {
                        state = SkipSpaces;
                        jumped = true;
                    }
                    break;
                case ',':
                    if (!inQuotes) {
                        if (!currentQuoted)
                            chopTrailingSpaces(stringResult, chopLimit);
                        if (!isList) {
                            isList = true;
                            listResult.clear();
                            // Gives back the room that iniDecodedValue reserved for the whole
                            // text, which the first entry would otherwise carry into the list.
                            stringResult.squeeze();
                        }
                        listResult.append(stringResult);
                        stringResult.clear();
                        currentQuoted = false;
                        ++i;
                        state = SkipSpaces;
                        jumped = true;
                        break;
                    }
                    Q_FALLTHROUGH();
                default: {
                    // Starts one past `i`, so at least one byte is taken, also when a quoted comma
                    // falls through to here. The run ends only at ASCII characters, so it never
                    // cuts a UTF-8 sequence in two.
                    qsizetype j = i + 1;
                    while (j < str.size()) {
                        ch = str.at(j);
                        if (ch == '\\' || ch == '"' || ch == ',')
                            break;
                        ++j;
                    }
                    stringResult += fromUtf8(str.sliced(i, j - i));
                    i = j;
                }
                }
            }
            if (!jumped) {
                if (!currentQuoted)
                    chopTrailingSpaces(stringResult, chopLimit);
                state = End;
            }
            break;
        }
        case HexEscape:
            if (i >= str.size()) {
                stringResult += QChar(escapeVal);
                state = End;
                break;
            }
            if (const int h = fromHex(str.at(i)); h != -1) {
                // The number of digits is not limited, but the value has 16 bits and keeps the
                // last four: \x12345 gives 0x2345.
                escapeVal = char16_t(escapeVal << 4);
                escapeVal = char16_t(escapeVal + h);
                ++i;
            } else {
                // The character that ended the digits is not consumed; Normal reads it next.
                stringResult += QChar(escapeVal);
                state = Normal;
            }
            break;
        case OctEscape:
            if (i >= str.size()) {
                stringResult += QChar(escapeVal);
                state = End;
                break;
            }
            if (const int o = fromOct(str.at(i)); o != -1) {
                escapeVal = char16_t(escapeVal << 3);
                escapeVal = char16_t(escapeVal + o);
                ++i;
            } else {
                stringResult += QChar(escapeVal);
                state = Normal;
            }
            break;
        case End:
            break;
        }
    }
    // No comma follows the last entry, so it is added here. "a," gives two entries, the second
    // empty.
    if (isList)
        listResult.append(stringResult);
    return isList;
}

} // namespace

// Works on UTF-16 units: "a/b c" becomes a\b%20c, U+0416 becomes %U0416, and a character outside
// the basic plane becomes two %U groups.
QByteArray iniEscapedKey(const QString& key)
{
    QByteArray result;
    result.reserve(key.size() * 3 / 2);
    for (const QChar qch : key) {
        uint ch = qch.unicode();
        if (ch == '/') {
            result += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'
                   || ch == '-' || ch == '.') {
            result += char(ch);
        } else if (ch <= 0xFF) {
            result += '%';
            result += hexUpper(ch / 16);
            result += hexUpper(ch % 16);
        } else {
            result += "%U";
            char hex[4];
            // Filled from the last digit backwards, as each turn takes the lowest four bits and
            // shifts them out.
            for (int j = 3; j >= 0; --j) {
                hex[j] = hexUpper(ch % 16);
                ch >>= 4;
            }
            result.append(hex, 4);
        }
    }
    return result;
}

// Malformed escapes are not an error. The '%' is kept as text and reading moves on by that one
// character, so "%zz" and a cut-off "%4" come back unchanged.
QString iniUnescapedKey(QByteArrayView key)
{
    const QString decoded = QString::fromUtf8(key);
    const qsizetype size = decoded.size();
    QString result;
    result.reserve(size);
    qsizetype i = 0;
    while (i < size) {
        char16_t ch = decoded.at(i).unicode();
        if (ch == '\\') {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        if (ch != '%' || i == size - 1) {
            result += QChar(ch);
            ++i;
            continue;
        }
        int numDigits = 2;
        qsizetype firstDigitPos = i + 1;
        // 'U' is not a hex digit, so the four-digit form cannot be mistaken for the two-digit one.
        if (decoded.at(i + 1) == QLatin1Char('U')) {
            ++firstDigitPos;
            numDigits = 4;
        }
        if (firstDigitPos + numDigits > size) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        bool ok = false;
        ch = QStringView(decoded).sliced(firstDigitPos, numDigits).toUShort(&ok, 16);
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(ch);
        i = firstDigitPos + numDigits;
    }
    return result;
}

QByteArray iniEncodedValue(const QVariant& value)
{
    QByteArray result;
    const int type = value.metaType().id();
    // A one-entry variant list is written as its entry alone.
    if (type == QMetaType::QStringList || (type == QMetaType::QVariantList && value.toList().size() != 1)) {
        const QVariantList list = value.toList();
        if (list.isEmpty()) {
            // An empty list reads back as no value, whose list is empty.
            result += "@Invalid()";
            return result;
        }
        // Entries are escaped and quoted one by one, with the separators left outside the quotes;
        // the reader skips the space after each comma. A string list with one entry has no comma
        // and so reads back as a plain string.
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i != 0)
                result += ", ";
            escapedString(variantToString(list.at(i)), result);
        }
        return result;
    }
    // A variant list with one entry also comes here and is streamed whole as "@Variant(...)", so
    // it reads back as a list although there is no comma.
    escapedString(variantToString(value), result);
    return result;
}

QByteArray iniEncodedBytes(QByteArrayView bytes)
{
    // As escapedString writes "@ByteArray(...)": every byte a Latin-1
    // character, the upper half and control characters as \xHH, and a hex
    // digit right after a \xHH or \0 escaped too, so it does not join it.
    static const char digits[] = "0123456789abcdef";
    static const QByteArrayView head("@ByteArray(");
    const bool needsQuotes = bytes.contains(';') || bytes.contains(',') || bytes.contains('=');
    // Written into room for the worst case kept by the thread, then copied
    // at its exact size: many entries wait in memory before they are written.
    thread_local QByteArray scratch;
    // At worst each byte takes four characters (\xHH); the rest covers the prefix, two quotes and
    // the closing parenthesis. The writes below are not checked against the end, so a longer
    // escape form would need a larger factor here.
    const qsizetype room = 2 + head.size() + 4 * bytes.size() + 2;
    // The buffer only grows and still holds text from earlier calls; just the part from `begin` to
    // `out` belongs to this value.
    if (scratch.size() < room)
        scratch.resize(room);
    char* const begin = scratch.data();
    char* out = begin;
    if (needsQuotes)
        *out++ = '"';
    out = std::copy(head.begin(), head.end(), out);
    bool escapeNextIfDigit = false;
    const char* in = bytes.data();
    const char* const end = in + bytes.size();
    // Printable ASCII but a quote or a backslash stands as it is: most of a
    // scan cache entry.
    static const auto plain = [] {
        std::array<bool, 256> table{};
        for (int c = 0x20; c < 0x7f; ++c)
            table[size_t(c)] = c != '"' && c != '\\';
        return table;
    }();
    while (in != end) {
        const uchar c = uchar(*in++);
        // Digits and letters count as plain too, so the flag has to be tested here as well, or a
        // digit after \x1 would slip through and join it.
        if (plain[c] && !escapeNextIfDigit) {
            *out++ = char(c);
            continue;
        }
        if (escapeNextIfDigit && isHexDigit(c)) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = digits[c >> 4];
            *out++ = digits[c & 0xf];
            continue;
        }
        escapeNextIfDigit = false;
        switch (c) {
        case '\0': *out++ = '\\'; *out++ = '0'; escapeNextIfDigit = true; break;
        case '\a': *out++ = '\\'; *out++ = 'a'; break;
        case '\b': *out++ = '\\'; *out++ = 'b'; break;
        case '\f': *out++ = '\\'; *out++ = 'f'; break;
        case '\n': *out++ = '\\'; *out++ = 'n'; break;
        case '\r': *out++ = '\\'; *out++ = 'r'; break;
        case '\t': *out++ = '\\'; *out++ = 't'; break;
        case '\v': *out++ = '\\'; *out++ = 'v'; break;
        case '"':
        case '\\':
            *out++ = '\\';
            *out++ = char(c);
            break;
        default:
            if (c <= 0x1f || c >= 0x7f) {
                *out++ = '\\';
                *out++ = 'x';
                // A byte below 0x10 gets a single digit, \x1 and not \x01, to match what
                // QByteArray::number gives in escapedString.
                if (c >= 0x10)
                    *out++ = digits[c >> 4];
                *out++ = digits[c & 0xf];
                escapeNextIfDigit = true;
            } else {
                *out++ = char(c);
            }
        }
    }
    *out++ = ')';
    if (needsQuotes)
        *out++ = '"';
    QByteArray result(begin, out - begin);
    // With four characters per byte, inputs from 65,533 bytes on pass this limit. The result is
    // already a copy, so the buffer can go.
    if (scratch.size() > 256 * 1024)
        scratch = QByteArray(); // not kept for the thread's life after a huge value
    return result;
}

QVariant iniDecodedValue(QByteArrayView text)
{
    QString string;
    string.reserve(text.size());
    QStringList list;
    // `string` holds the whole value only when no unquoted comma was found; otherwise it is just
    // the last entry, which the list already contains.
    if (unescapedStringList(text, string, list))
        return stringListToVariantList(list);
    return stringToVariant(string);
}

QByteArray iniDecodedBytes(QByteArrayView text)
{
    // The common case, a byte array QSettings wrote (quoted when it holds a
    // separator, escapes for quotes, backslashes and every byte outside
    // printable ASCII), decoded byte by byte; anything else the full way.
    const char* in = text.data();
    const char* end = in + text.size();
    while (in < end && (*in == ' ' || *in == '\t'))
        ++in;
    const bool quoted = in < end && *in == '"';
    if (quoted) {
        // A closing quote must be the very last byte. If that quote is really an escaped one, the
        // loop below is left with a lone backslash and takes the full way.
        if (end - in < 2 || end[-1] != '"')
            return iniDecodedValue(text).toByteArray();
        ++in;
        --end;
    } else if (end > in && (end[-1] == ' ' || end[-1] == '\t')) {
        return iniDecodedValue(text).toByteArray();
    }
    static const char prefix[] = "@ByteArray(";
    const qsizetype prefixSize = sizeof prefix - 1;
    if (end - in < prefixSize + 1 || std::memcmp(in, prefix, prefixSize) != 0)
        return iniDecodedValue(text).toByteArray();
    in += prefixSize;
    // Every escape is at least two characters and yields one byte, so the decoded bytes cannot
    // outgrow the text that is left.
    QByteArray result(end - in, Qt::Uninitialized);
    char* out = result.data();
    while (in < end) {
        const char c = *in++;
        if (c != '\\') {
            // A bare quote changes the quoting, an unquoted comma makes a list, and bytes from
            // 0x80 up are UTF-8 that must be decoded to characters first. The full way starts over
            // from `text`, so what was written to `result` so far does not matter.
            if (c == '"' || (c == ',' && !quoted) || uchar(c) >= 0x80)
                return iniDecodedValue(text).toByteArray();
            *out++ = c;
            continue;
        }
        if (in >= end)
            return iniDecodedValue(text).toByteArray();
        const char e = *in++;
        switch (e) {
        case 'a': *out++ = '\a'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'v': *out++ = '\v'; break;
        case '"': case '?': case '\'': case '\\': *out++ = e; break;
        case 'x': {
            uint value = 0;
            int digits = 0;
            while (in < end && fromHex(*in) >= 0) {
                value = (value << 4) + uint(fromHex(*in++));
                ++digits;
            }
            // More than two digits name a character that may not fit in a byte, which this loop
            // cannot store as the full decoder would.
            if (digits == 0 || digits > 2)
                return iniDecodedValue(text).toByteArray();
            *out++ = char(value);
            break;
        }
        default:
            // Octal escapes and joined lines end up here. \0 is one of them, so a byte array with
            // a zero byte in it takes the full way.
            return iniDecodedValue(text).toByteArray();
        }
    }
    // The closing parenthesis was copied like any other byte. Testing it only at the end lets the
    // data contain parentheses itself, and the truncation below removes just the last one.
    if (out == result.data() || out[-1] != ')')
        return iniDecodedValue(text).toByteArray();
    result.truncate(out - 1 - result.data());
    return result;
}

bool readIniLine(QByteArrayView data, qsizetype& pos, IniLine& line)
{
    const qsizetype dataLen = data.size();
    bool inQuotes = false;
    line.equals = -1;

    qsizetype lineStart = pos;
    // Passes over blank lines, indentation and the line end that the previous call left at `pos`.
    while (lineStart < dataLen && (trait(data.at(lineStart)) & Space))
        ++lineStart;

    qsizetype i = lineStart;
    while (i < dataLen) {
        char ch = data.at(i);
        while (!(trait(ch) & Special)) {
            if (++i == dataLen)
                goto done;
            ch = data.at(i);
        }
        // From here on `i` is one past the special character, which is why the branches below use
        // i - 1, or step back to leave the character unread.
        ++i;
        if (ch == '=') {
            // Only the first '=' outside quotes splits the line; later ones belong to the value.
            // The offset counts from the start of the data, not of the line.
            if (!inQuotes && line.equals == -1)
                line.equals = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            if (i == lineStart + 1) {
                ++lineStart;
            } else if (!inQuotes) {
                // The line end is left for the next call to skip. Inside quotes this is not
                // reached, and the value runs on over the following lines.
                --i;
                goto done;
            }
        } else if (ch == '\\') {
            if (i < dataLen) {
                // The byte after a backslash is taken unseen, so an escaped quote does not switch
                // `inQuotes` and an escaped line end does not end the line.
                const char escaped = data.at(i++);
                if (i < dataLen) {
                    const char next = data.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else { // ';'
            if (i == lineStart + 1) {
                // A comment line is passed over together with the blanks after it, and the same
                // call goes on with the line that follows.
                while (i < dataLen && ((ch = data.at(i)) != '\n' && ch != '\r'))
                    ++i;
                while (i < dataLen && (trait(data.at(i)) & Space))
                    ++i;
                lineStart = i;
            } else if (!inQuotes) {
                // A later semicolon ends the line but is left in place, so the next call finds it
                // at its start and skips the rest: `a=1;x` gives the value 1.
                --i;
                goto done;
            }
        }
    }
done:
    pos = i;
    line.begin = lineStart;
    line.end = i;
    // False means that only blanks or comments were left. When true, `pos` has moved forward, so a
    // loop over this function comes to an end.
    return i > lineStart;
}

// The line must start with '[', since that first byte is cut off without a check. If there is no
// ']', the rest of the line is the name.
QString iniSectionPrefix(QByteArrayView headerLine)
{
    qsizetype idx = headerLine.indexOf(']');
    if (idx < 0)
        idx = headerLine.size();
    const QByteArrayView name = headerLine.first(idx).sliced(1).trimmed();
    if (name.compare("general", Qt::CaseInsensitive) == 0)
        return QString();
    QString prefix;
    // "[%General]" stands for a group really called General, as the plain name means keys without
    // a prefix. Dropping the '%' gives "General/" in the spelling used in the file.
    if (name.compare("%general", Qt::CaseInsensitive) == 0)
        prefix = QString::fromLatin1(name.sliced(1));
    else
        prefix = iniUnescapedKey(name);
    prefix += QLatin1Char('/');
    return prefix;
}

void forEachIniEntry(QByteArrayView data,
                     const std::function<void(const QString& key, QByteArrayView rawValue)>& entry,
                     const std::function<bool(const QString& sectionPrefix)>& wantSection,
                     const QString& initialPrefix,
                     const std::function<qsizetype(qsizetype offset)>& nextSectionStart)
{
    // The byte order mark is cut off, so `pos` runs three bytes behind the caller's offsets when
    // there is one; `origin` converts both ways around nextSectionStart.
    const qsizetype origin = data.startsWith("\xef\xbb\xbf") ? 3 : 0;
    data = data.sliced(origin);
    QString prefix = initialPrefix;
    // Lines before the first header belong to `initialPrefix`, so wantSection is asked about that
    // one as well.
    bool wanted = !wantSection || wantSection(prefix);
    qsizetype pos = 0;
    IniLine line;
    // A skipped section's lines are read only as far as where each ends,
    // which may be lines further down (a quoted value running over line
    // ends): a line inside one that starts with '[' is not a header. A
    // caller that knows where the headers are goes straight to the next.
    const auto skipSection = [&] {
        // The answer is kept between the current position and the end of the data, so an offset
        // that lies too early cannot send the loop back over lines it has read.
        if (nextSectionStart)
            pos = qBound<qsizetype>(pos, nextSectionStart(origin + pos) - origin, data.size());
    };
    if (!wanted)
        skipSection();
    while (readIniLine(data, pos, line)) {
        const QByteArrayView text = data.sliced(line.begin, line.end - line.begin);
        // Tested before `wanted`, because a header is what ends a skipped section.
        if (text.startsWith('[')) {
            prefix = iniSectionPrefix(text);
            wanted = !wantSection || wantSection(prefix);
            if (!wanted)
                skipSection();
            continue;
        }
        if (!wanted || line.equals < 0)
            continue;
        // Made relative to the line. In section [dsp], `a\b = 1` is reported as "dsp/a/b" with the
        // text " 1": the key is trimmed, the value is not, and it points into the caller's data.
        const qsizetype equals = line.equals - line.begin;
        const QString key = prefix + iniUnescapedKey(text.first(equals).trimmed());
        entry(key, text.sliced(equals + 1));
    }
}

bool isPlainIniKey(QByteArrayView key)
{
    for (const char c : key) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '-' || c == '.';
        if (!plain)
            return false;
    }
    // An empty key passes the loop without a test, so it is ruled out here.
    return !key.isEmpty();
}
