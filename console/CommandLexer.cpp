/*
 * Cuts a line of bytes into heap-allocated words, compares words with alias lists and turns them
 * into booleans and bounded numbers. The tokenizer collects one word at a time in a growing
 * buffer, passes its ownership to the token list and starts the next; a failure on the way frees
 * both and leaves an empty list with ok false. The number parsers share one pattern: skip leading
 * blanks, settle the sign, let from_chars read the rest and refuse the text unless all of it was
 * consumed.
 */
#include "CommandLexer.h"

#include <QStringList>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool isBlank(char c)
{
    // isspace on a negative char is undefined; UTF-8 continuation bytes are
    // negative on most platforms.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(const char* a, size_t aLength, const char* b, size_t bLength)
{
    if (aLength != bLength)
        return false;
    for (size_t i = 0; i < aLength; ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

// A growing byte buffer that reports allocation failure instead of throwing,
// so the lexer can turn it into its ok flag.
struct WordBuffer
{
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    // Grows early enough to keep room for the byte and its NUL: a capacity of 16 holds 15
    // characters, and the sixteenth doubles it to 32. If realloc fails, the old block still
    // belongs to the buffer and has to be cleared.
    bool append(char c)
    {
        if (size + 1 >= capacity) {
            const size_t next = capacity == 0 ? 16 : capacity * 2;
            char* grown = static_cast<char*>(std::realloc(data, next));
            if (!grown)
                return false;
            data = grown;
            capacity = next;
        }
        data[size++] = c;
        data[size] = '\0';
        return true;
    }

    // Hands the word over to the caller; an empty word still gets its NUL.
    char* release()
    {
        if (!data) {
            data = static_cast<char*>(std::malloc(1));
            if (!data)
                return nullptr;
            data[0] = '\0';
        }
        // Ownership leaves with the pointer, so the fields are reset and the next append starts a
        // fresh block.
        char* word = data;
        data = nullptr;
        size = capacity = 0;
        return word;
    }

    void clear()
    {
        std::free(data);
        data = nullptr;
        size = capacity = 0;
    }
};

// Takes ownership of the word only when it returns true; on false the list keeps its earlier words
// and the caller must free this one.
bool pushWord(TokenList& list, char* word)
{
    char** grown = static_cast<char**>(std::realloc(list.words, sizeof(char*) * (list.count + 1)));
    if (!grown)
        return false;
    list.words = grown;
    list.words[list.count++] = word;
    return true;
}

TokenList failed(TokenList& list, WordBuffer& buffer)
{
    // freeTokenList sets ok back to true, so ok has to be cleared after it, not before.
    buffer.clear();
    freeTokenList(list);
    list.ok = false;
    return list;
}

bool backslashEscapes(BackslashRule rule, char next)
{
    if (rule == BackslashRule::EscapesNextByte)
        return true;
    return isBlank(next) || next == '"' || next == '\'';
}

} // namespace

BackslashRule platformBackslashRule()
{
#ifdef Q_OS_WIN
    return BackslashRule::EscapesBlanksAndQuotes;
#else
    return BackslashRule::EscapesNextByte;
#endif
}

TokenList tokenizeCommandLine(const char* utf8)
{
    return tokenizeCommandLine(utf8, platformBackslashRule());
}

TokenList tokenizeCommandLine(const char* utf8, BackslashRule rule)
{
    TokenList list;
    if (!utf8)
        return list;
    WordBuffer buffer;
    const char* p = utf8;
    for (;;) {
        while (*p && isBlank(*p))
            ++p;
        if (!*p)
            return list;
        char quote = 0;
        // Only an unescaped quote in first place opens a quoted word, so don't stays one word with
        // its apostrophe.
        if (*p == '\'' || *p == '"')
            quote = *p++;
        for (;;) {
            const char c = *p;
            if (!c) {
                if (quote)
                    return failed(list, buffer);
                break;
            }
            if (quote ? c == quote : isBlank(c)) {
                if (quote)
                    ++p;
                break;
            }
            // The backslash and its byte are consumed together, so the escaped byte is not tested
            // as a separator or closing quote. A backslash at the very end has no next byte and is
            // kept.
            if (c == '\\' && p[1] && backslashEscapes(rule, p[1])) {
                if (!buffer.append(p[1]))
                    return failed(list, buffer);
                p += 2;
                continue;
            }
            if (!buffer.append(c))
                return failed(list, buffer);
            ++p;
        }
        // An empty pair of quotes arrives here with nothing appended and still yields a word, the
        // empty string.
        char* word = buffer.release();
        if (!word)
            return failed(list, buffer);
        // The buffer let go of the word at release, so failed cannot reach it and it is freed
        // here.
        if (!pushWord(list, word)) {
            std::free(word);
            return failed(list, buffer);
        }
    }
    return list;
}

void freeTokenList(TokenList& list)
{
    for (int i = 0; i < list.count; ++i)
        std::free(list.words[i]);
    std::free(list.words);
    list.words = nullptr;
    list.count = 0;
    list.ok = true;
}

// After a failure the list is already empty, so words comes back cleared and not with the part
// read so far.
bool tokenizeToStrings(const QString& line, QStringList* words)
{
    const QByteArray bytes = line.toUtf8();
    TokenList list = tokenizeCommandLine(bytes.constData());
    const bool ok = list.ok;
    if (words) {
        words->clear();
        for (int i = 0; i < list.count; ++i)
            words->append(QString::fromUtf8(list.words[i]));
    }
    freeTokenList(list);
    return ok;
}

bool matchesKeyword(const char* word, const char* alternatives)
{
    if (!word || !alternatives)
        return false;
    const size_t wordLength = std::strlen(word);
    const char* start = alternatives;
    for (;;) {
        const char* bar = std::strchr(start, '|');
        const size_t length = bar ? static_cast<size_t>(bar - start) : std::strlen(start);
        // Empty alternatives are skipped, so an empty word matches nothing, even in a list such as
        // a||b.
        if (length > 0 && equalsIgnoringAsciiCase(word, wordLength, start, length))
            return true;
        if (!bar)
            return false;
        start = bar + 1;
    }
}

bool matchesKeyword(const QString& word, const char* alternatives)
{
    const QByteArray bytes = word.toUtf8();
    return matchesKeyword(bytes.constData(), alternatives);
}

const char* onOffName(bool value)
{
    return value ? "on" : "off";
}

bool parseBoolWord(const char* text, bool* out)
{
    if (!text || !out)
        return false;
    if (matchesKeyword(text, "1|on|yes|true|y|enabled|enable")) {
        *out = true;
        return true;
    }
    if (matchesKeyword(text, "0|off|no|false|n|disabled|disable")) {
        *out = false;
        return true;
    }
    return false;
}

bool parseWholeNumber(const char* text, long long* out)
{
    if (!text || !out)
        return false;
    const char* p = text;
    while (*p && isBlank(*p))
        ++p;
    // The sign is taken off first and the digits are read as unsigned, so a second sign, as in
    // +-5, is refused.
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // from_chars reads digits only (no sign of its own here), never touches
    // the locale and reports overflow instead of wrapping.
    const char* end = p + std::strlen(p);
    unsigned long long magnitude = 0;
    const auto result = std::from_chars(p, end, magnitude, 10);
    if (result.ec != std::errc() || result.ptr != end || result.ptr == p)
        return false;
    if (negative) {
        // The negative side reaches one further: 9223372036854775808 is accepted only with a minus
        // and becomes LLONG_MIN directly, since it has no positive long long to negate.
        if (magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1ULL)
            return false;
        *out = magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1ULL
            ? LLONG_MIN
            : -static_cast<long long>(magnitude);
    } else {
        if (magnitude > static_cast<unsigned long long>(LLONG_MAX))
            return false;
        *out = static_cast<long long>(magnitude);
    }
    return true;
}

// The range is checked in long long before the cast, so 4294967297 is refused and not cut down to
// 1.
bool parseBoundedInt(const char* text, int min, int max, int* out)
{
    long long value = 0;
    if (!out || !parseWholeNumber(text, &value) || value < min || value > max)
        return false;
    *out = static_cast<int>(value);
    return true;
}

bool parseBoundedDouble(const char* text, double min, double max, double* out)
{
    if (!text || !out)
        return false;
    const char* p = text;
    while (*p && isBlank(*p))
        ++p;
    // from_chars takes a minus but no plus.
    if (*p == '+' && p[1] != '-' && p[1] != '+')
        ++p;
    const char* end = p + std::strlen(p);
    double value = 0.0;
    const auto result = std::from_chars(p, end, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end || result.ptr == p)
        return false;
    // from_chars also reads inf and nan, and a NaN would slip through both range comparisons
    // because they are false for it.
    if (!std::isfinite(value) || value < min || value > max)
        return false;
    *out = value;
    return true;
}

int parseItemNumber(const QString& text, bool* ok)
{
    long long value = 0;
    const QByteArray bytes = text.toLatin1();
    // The INT_MAX limit keeps the cast exact: 2147483647 is the largest number accepted and gives
    // index 2147483646.
    const bool good = parseWholeNumber(bytes.constData(), &value) && value >= 1 && value <= INT_MAX;
    if (ok)
        *ok = good;
    return good ? static_cast<int>(value - 1) : -1;
}
