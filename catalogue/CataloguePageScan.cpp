// Linear scans for the pieces of a catalogue page. Each scan reads the page
// a fixed number of times: a greedy run of a pattern can only end at the
// next character it excludes, so every run end is looked up once with a
// finder that only moves forwards.
#include "CataloguePageScan.h"

#include <algorithm>
#include <vector>

namespace {

// Caseless as the pattern engine compares in UTF mode: ASCII letters in
// either case, and the long s that folds to "s".
bool sameLetter(ushort c, char lower)
{
    if (c == ushort(uchar(lower)))
        return true;
    if (lower >= 'a' && lower <= 'z' && c == ushort(lower - 'a' + 'A'))
        return true;
    return lower == 's' && c == 0x17f;
}

bool isPatternSpace(ushort c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isQuote(ushort c)
{
    return c == '"' || c == '\'';
}

// Whether `word` (lower-case ASCII) stands at `at`, ignoring case.
bool wordAt(QStringView text, qsizetype at, const char* word)
{
    qsizetype i = 0;
    for (; word[i]; ++i) {
        if (at + i >= text.size() || !sameLetter(text.at(at + i).unicode(), word[i]))
            return false;
    }
    return true;
}

// The next position at or after `from` where a test holds. Asked with
// positions that never go back, it reads the text once in all; the answer
// is the text's length when there is none.
template <typename Test>
class Finder
{
public:
    Finder(QStringView text, Test test) : text(text), test(test) {}

    qsizetype next(qsizetype from)
    {
        from = std::max<qsizetype>(from, 0);
        if (from >= text.size())
            return text.size();
        if (from >= askedFrom && from <= found)
            return found;
        askedFrom = from;
        found = from;
        while (found < text.size() && !test(found))
            ++found;
        return found;
    }

private:
    QStringView text;
    Test test;
    qsizetype askedFrom = -1;
    qsizetype found = -1;
};

template <typename Test>
Finder<Test> finder(QStringView text, Test test)
{
    return Finder<Test>(text, test);
}

// One "href=" of an anchor that can complete a match of an anchor pattern:
// its quoted value [valueStart, valueEnd), the ">" that ends its tag and the
// "</a>" that closes the element.
struct AnchorEnd
{
    qsizetype href = 0;
    qsizetype valueEnd = 0;
    qsizetype tagEnd = 0;
    qsizetype close = 0;
};

// Matches of <a[^>]+href=["'](VALUE)["'][^>]*>(.*?)</a> where VALUE is the run
// of non-quotes after the quote and `valueFits` decides whether the pattern's
// part for it matches that run. The greedy [^>]+ makes every "<a" take the
// last completing "href=" before the first ">" after it; everything after
// the "href=" is fixed by it, so each "href=" is judged once.
template <typename ValueFits>
QList<AnchorEnd> anchorMatches(QStringView html, ValueFits valueFits, bool firstOnly)
{
    const qsizetype n = html.size();
    auto quotes = finder(html, [html](qsizetype i) { return isQuote(html.at(i).unicode()); });
    auto tagEnds = finder(html, [html](qsizetype i) { return html.at(i) == QLatin1Char('>'); });
    auto closes = finder(html, [html](qsizetype i) {
        return html.at(i) == QLatin1Char('<') && wordAt(html, i, "</a>");
    });
    std::vector<AnchorEnd> ends;
    for (qsizetype q = 0; q + 6 <= n; ++q) {
        if (!wordAt(html, q, "href=") || !isQuote(html.at(q + 5).unicode()))
            continue;
        AnchorEnd end;
        end.href = q;
        end.valueEnd = quotes.next(q + 6);
        if (end.valueEnd >= n || !valueFits(q + 6, end.valueEnd))
            continue;
        end.tagEnd = tagEnds.next(end.valueEnd + 1);
        if (end.tagEnd >= n)
            continue;
        end.close = closes.next(end.tagEnd + 1);
        if (end.close >= n)
            continue;
        ends.push_back(end);
    }

    QList<AnchorEnd> matches;
    auto openTagEnds = finder(html, [html](qsizetype i) { return html.at(i) == QLatin1Char('>'); });
    size_t before = 0; // ends with href < the first ">" after the current "<a"
    qsizetype from = 0;
    while (from < n) {
        const qsizetype open = html.indexOf(QLatin1Char('<'), from);
        if (open < 0 || open + 1 >= n)
            break;
        if (!sameLetter(html.at(open + 1).unicode(), 'a')) {
            from = open + 1;
            continue;
        }
        const qsizetype tagEnd = openTagEnds.next(open + 2);
        while (before < ends.size() && ends[before].href < tagEnd)
            ++before;
        if (before > 0 && ends[before - 1].href >= open + 3) {
            const AnchorEnd& end = ends[before - 1];
            matches.append(end);
            if (firstOnly)
                break;
            from = end.close + 4;
        } else {
            from = open + 1;
        }
    }
    return matches;
}

int audioSuffixLengthBefore(QStringView text, qsizetype end)
{
    static const char* const suffixes[] = {".mp3", ".mp2", ".flac", ".wav", ".ogg", ".oga",
                                           ".opus", ".m4a", ".mp4", ".aac", ".alac"};
    for (const char* suffix : suffixes) {
        const qsizetype length = qsizetype(qstrlen(suffix));
        if (end - length >= 0 && wordAt(text, end - length, suffix))
            return int(length);
    }
    return 0;
}

// Whether a quote-free run matches [^"']+\.(?:mp3|...)(?:\?[^"']*)? whole: a
// suffix (with something before it) ends the run or stands before a "?".
bool isAudioLinkValue(QStringView html, qsizetype start, qsizetype end)
{
    for (qsizetype j = start + 1; j <= end; ++j) {
        if (j < end && html.at(j) != QLatin1Char('?'))
            continue;
        const int length = audioSuffixLengthBefore(html.mid(start, j - start), j - start);
        if (length > 0 && j - length > start)
            return true;
    }
    return false;
}

} // namespace

QList<PageLinkMatch> findListingLinks(QStringView html)
{
    auto audioWords = finder(html, [html](qsizetype i) {
        return html.at(i) == QLatin1Char('/') && wordAt(html, i, "/audio/");
    });
    auto fits = [&](qsizetype start, qsizetype end) { return audioWords.next(start) + 7 <= end; };
    QList<PageLinkMatch> links;
    for (const AnchorEnd& end : anchorMatches(html, fits, false)) {
        links.append({html.mid(end.href + 6, end.valueEnd - end.href - 6).toString(),
                      html.mid(end.tagEnd + 1, end.close - end.tagEnd - 1).toString()});
    }
    return links;
}

std::optional<QString> findFirstUserLink(QStringView html)
{
    // The first "/user/" or "/users/" in the value decides: a later one
    // ends later, and the value must go on after it.
    auto userWords = finder(html, [html](qsizetype i) {
        return html.at(i) == QLatin1Char('/') && wordAt(html, i, "/user")
            && (wordAt(html, i + 5, "/") || wordAt(html, i + 5, "s/"));
    });
    auto fits = [&](qsizetype start, qsizetype end) {
        const qsizetype word = userWords.next(start);
        if (word >= end)
            return false;
        const qsizetype wordEnd = word + (html.at(word + 5) == QLatin1Char('/') ? 6 : 7);
        return wordEnd < end;
    };
    const QList<AnchorEnd> matches = anchorMatches(html, fits, true);
    if (matches.isEmpty())
        return std::nullopt;
    const AnchorEnd& end = matches.first();
    return html.mid(end.tagEnd + 1, end.close - end.tagEnd - 1).toString();
}

std::optional<QString> findFirstHeading(QStringView html)
{
    // The first "<h1" decides: when its tag or element never closes, no
    // later one closes either.
    for (qsizetype open = html.indexOf(QLatin1Char('<')); open >= 0;
         open = html.indexOf(QLatin1Char('<'), open + 1)) {
        if (!wordAt(html, open, "<h1"))
            continue;
        const qsizetype tagEnd = html.indexOf(QLatin1Char('>'), open + 3);
        if (tagEnd < 0)
            return std::nullopt;
        for (qsizetype close = html.indexOf(QLatin1Char('<'), tagEnd + 1); close >= 0;
             close = html.indexOf(QLatin1Char('<'), close + 1)) {
            if (wordAt(html, close, "</h1>"))
                return html.mid(tagEnd + 1, close - tagEnd - 1).toString();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

QStringList findImageSources(QStringView html)
{
    const qsizetype n = html.size();
    // Every "src=" whose quoted value is not empty and closes, with the
    // quote that closes it. The greedy [^>]+ takes the last one before the
    // first ">" after "<img".
    struct Source
    {
        qsizetype at;
        qsizetype valueEnd;
    };
    std::vector<Source> sources;
    auto quotes = finder(html, [html](qsizetype i) { return isQuote(html.at(i).unicode()); });
    for (qsizetype q = 0; q + 5 <= n; ++q) {
        if (!wordAt(html, q, "src=") || !isQuote(html.at(q + 4).unicode()))
            continue;
        const qsizetype valueEnd = quotes.next(q + 5);
        if (valueEnd < n && valueEnd > q + 5)
            sources.push_back({q, valueEnd});
    }
    QStringList found;
    auto tagEnds = finder(html, [html](qsizetype i) { return html.at(i) == QLatin1Char('>'); });
    size_t before = 0;
    qsizetype from = 0;
    while (from < n) {
        const qsizetype open = html.indexOf(QLatin1Char('<'), from);
        if (open < 0)
            break;
        if (!wordAt(html, open, "<img")) {
            from = open + 1;
            continue;
        }
        const qsizetype tagEnd = tagEnds.next(open + 4);
        while (before < sources.size() && sources[before].at < tagEnd)
            ++before;
        if (before > 0 && sources[before - 1].at >= open + 5) {
            const Source& source = sources[before - 1];
            found.append(html.mid(source.at + 5, source.valueEnd - source.at - 5).toString());
            from = source.valueEnd + 1;
        } else {
            from = open + 1;
        }
    }
    return found;
}

QStringList findAudioLinks(QStringView html)
{
    const qsizetype n = html.size();
    auto quotes = finder(html, [html](qsizetype i) { return isQuote(html.at(i).unicode()); });
    QStringList found;
    // "data-src=" and the "src=" inside it share one value: judge it once.
    qsizetype judgedStart = -1;
    bool judgedFits = false;
    for (qsizetype at = 0; at < n; ++at) {
        int length = 0;
        if (wordAt(html, at, "src="))
            length = 4;
        else if (wordAt(html, at, "href="))
            length = 5;
        else if (wordAt(html, at, "data-src="))
            length = 9;
        if (!length || at + length >= n || !isQuote(html.at(at + length).unicode()))
            continue;
        const qsizetype start = at + length + 1;
        const qsizetype end = quotes.next(start);
        if (end >= n)
            break; // no quote closes this value or any later one
        if (start != judgedStart) {
            judgedStart = start;
            judgedFits = end > start && isAudioLinkValue(html, start, end);
        }
        if (!judgedFits)
            continue;
        found.append(html.mid(start, end - start).toString());
        at = end; // the next match starts after the closing quote
    }
    return found;
}

QString stripTags(QStringView html)
{
    // Line breaks first, as two passes of the patterns would.
    QString broken;
    broken.reserve(html.size());
    for (qsizetype i = 0; i < html.size();) {
        if (html.at(i) == QLatin1Char('<') && wordAt(html, i, "<br")) {
            qsizetype w = i + 3;
            while (w < html.size() && isPatternSpace(html.at(w).unicode()))
                ++w;
            if (w < html.size() && html.at(w) == QLatin1Char('>')) {
                broken += QLatin1Char('\n');
                i = w + 1;
                continue;
            }
            if (w + 1 < html.size() && html.at(w) == QLatin1Char('/') && html.at(w + 1) == QLatin1Char('>')) {
                broken += QLatin1Char('\n');
                i = w + 2;
                continue;
            }
        }
        broken += html.at(i);
        ++i;
    }

    QString text;
    text.reserve(broken.size());
    for (qsizetype i = 0; i < broken.size();) {
        if (broken.at(i) == QLatin1Char('<') && i + 1 < broken.size() && broken.at(i + 1) != QLatin1Char('>')) {
            const qsizetype tagEnd = broken.indexOf(QLatin1Char('>'), i + 1);
            if (tagEnd < 0) {
                // No later "<" closes either.
                text += QStringView(broken).mid(i);
                break;
            }
            i = tagEnd + 1;
            continue;
        }
        text += broken.at(i);
        ++i;
    }
    return text;
}
