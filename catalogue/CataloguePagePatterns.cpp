// The page finders written with the patterns themselves: the reference for
// the linear scans in CataloguePageScan.cpp, for tests, fuzzing and
// benchmarks only.
#include "CataloguePageScan.h"

#include <QRegularExpression>

namespace {

constexpr auto caseless = QRegularExpression::CaseInsensitiveOption;
// Lets the dot match line breaks, so link and heading text may span several lines.
constexpr auto dotAll = QRegularExpression::DotMatchesEverythingOption;

// A non-capturing group, so adding it to a pattern does not shift the numbers of the captured
// groups.
const QString audioSuffixes = QStringLiteral("(?:mp3|mp2|flac|wav|ogg|oga|opus|m4a|mp4|aac|alac)");

// No match gives nullopt, while a match with empty text, such as "<h1></h1>", gives an empty
// string.
std::optional<QString> firstGroup(const QRegularExpression& re, const QString& html)
{
    const QRegularExpressionMatch match = re.match(html);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

// Collects the first group of each match in page order; matches do not overlap.
QStringList allGroups(const QRegularExpression& re, const QString& html)
{
    QStringList found;
    auto it = re.globalMatch(html);
    while (it.hasNext())
        found.append(it.next().captured(1));
    return found;
}

} // namespace

QList<PageLinkMatch> findListingLinksByPattern(const QString& html)
{
    // The greedy run before "href=" makes the last fitting href of a tag win, and the lazy text
    // group stops at the first "</a>".
    static const QRegularExpression re(
        QStringLiteral("<a[^>]+href=[\\\"']([^\\\"']*/audio/[^\\\"']*)[\\\"'][^>]*>(.*?)</a>"), caseless | dotAll);
    QList<PageLinkMatch> found;
    auto it = re.globalMatch(html);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        found.append({match.captured(1), match.captured(2)});
    }
    return found;
}

std::optional<QString> findFirstHeadingByPattern(const QString& html)
{
    static const QRegularExpression re(QStringLiteral("<h1[^>]*>(.*?)</h1>"), caseless | dotAll);
    return firstGroup(re, html);
}

std::optional<QString> findFirstUserLinkByPattern(const QString& html)
{
    // Something has to follow the slash: "/user/7" fits, "/user/" alone does not.
    static const QRegularExpression re(
        QStringLiteral("<a[^>]+href=[\\\"'][^\\\"']*/users?/[^\\\"']+[\\\"'][^>]*>(.*?)</a>"), caseless | dotAll);
    return firstGroup(re, html);
}

QStringList findImageSourcesByPattern(const QString& html)
{
    static const QRegularExpression re(QStringLiteral("<img[^>]+src=[\\\"']([^\\\"']+)[\\\"']"), caseless);
    return allGroups(re, html);
}

QStringList findAudioLinksByPattern(const QString& html)
{
    // A query stays part of the result: "a/b.mp3?x=1" is returned whole.
    static const QRegularExpression re(QStringLiteral("(?:src|href|data-src)=[\\\"']([^\\\"']+\\.") + audioSuffixes
                                           + QStringLiteral("(?:\\?[^\\\"']*)?)[\\\"']"),
                                       caseless);
    return allGroups(re, html);
}

QString stripTagsByPattern(const QString& html)
{
    static const QRegularExpression lineBreak(QStringLiteral("<br\\s*/?>"), caseless);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    QString text = html;
    // Breaks are replaced before tags are removed, or the second step would take them too:
    // "a<br/>b<i>c</i>" becomes "a", a line break and "bc".
    text.replace(lineBreak, QStringLiteral("\n"));
    text.remove(tag);
    return text;
}

QStringList findNumberedEntriesByPattern(const QString& html)
{
    // The lazy name ends at the first audio suffix and cannot cross a tag or line end. "#3
    // Song.mp3" gives "3|Song.mp3".
    static const QRegularExpression re(QStringLiteral("#\\s*(\\d+)\\s*([^<\\n\\r]+?\\.") + audioSuffixes
                                           + QStringLiteral(")"),
                                       caseless);
    QStringList found;
    auto it = re.globalMatch(html);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        found.append(match.captured(1) + QLatin1Char('|') + match.captured(2));
    }
    return found;
}
