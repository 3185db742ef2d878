#pragma once

#include <QString>

// The console's command language at the byte level: splitting a typed line
// into words, matching words against alias lists, and reading typed values.
// Everything here is pure and works on the UTF-8 bytes of the line; whitespace
// and letter case are judged on ASCII only, so multi-byte characters are
// always ordinary word characters.

// The words of one lexed line. `words` holds `count` NUL-terminated UTF-8
// strings owned by the list; release them with freeTokenList. `ok` is false
// when a quote was left open (or memory ran out); the words are then empty.
struct TokenList
{
    char** words = nullptr;
    int count = 0;
    bool ok = true;
};

// How a backslash is read. Everywhere but Windows it takes the next byte
// literally, so `\ ` and `\"` put a blank or a quote into a word. On Windows
// that would eat the separators of every typed path, so there a backslash only
// escapes a blank or a quote character and is an ordinary byte otherwise.
enum class BackslashRule
{
    EscapesNextByte,
    EscapesBlanksAndQuotes,
};

BackslashRule platformBackslashRule();

// Splits a line into words: blanks separate words, a word that starts with
// ' or " runs to the matching quote (which may be followed directly by the
// next word), a quote inside a word is ordinary. A null line gives no words.
TokenList tokenizeCommandLine(const char* utf8);
TokenList tokenizeCommandLine(const char* utf8, BackslashRule rule);
void freeTokenList(TokenList& list);

// Convenience over the two above: the words as QStrings; false on a lexing
// failure.
bool tokenizeToStrings(const QString& line, QStringList* words);

// True when `word` equals one of the "|"-separated alternatives, ASCII letters
// compared case-insensitively. Null arguments never match.
bool matchesKeyword(const char* word, const char* alternatives);
bool matchesKeyword(const QString& word, const char* alternatives);

const char* onOffName(bool value);

// "1|on|yes|true|y|enabled|enable" and their negations, case-insensitive,
// whole text. `out` is left alone on failure.
bool parseBoolWord(const char* text, bool* out);

// Whole-text decimal numbers, independent of the process locale: leading
// blanks and one sign are allowed, at least one digit is required, nothing may
// follow, and a value that does not fit is refused rather than wrapped.
bool parseWholeNumber(const char* text, long long* out);
bool parseBoundedInt(const char* text, int min, int max, int* out);
// Decimal or exponent form with '.' as the decimal point whatever the locale;
// infinities and NaN are refused.
bool parseBoundedDouble(const char* text, double min, double max, double* out);

// A typed 1-based number as a 0-based index; -1 with ok false for anything
// that is not a whole number of at least 1.
int parseItemNumber(const QString& text, bool* ok);
