// Text helpers and the two page parsers of the orvane catalogue.
#include "CataloguePages.h"

#include "AudioDecoder.h"
#include "LibraryScanner.h"
#include "SubstringIndex.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

const QString defaultSiteOrigin = QStringLiteral("https://orvane.net");
const QString defaultStorageOrigin = QStringLiteral("https://files.orvane.net");
QString siteOriginOverride;
QString storageOriginOverride;

constexpr auto caseless = QRegularExpression::CaseInsensitiveOption;
constexpr auto dotAll = QRegularExpression::DotMatchesEverythingOption;

const QRegularExpression& listingLinkPattern()
{
    static const QRegularExpression re(
        QStringLiteral("<a[^>]+href=[\\\"']([^\\\"']*/audio/[^\\\"']*)[\\\"'][^>]*>(.*?)</a>"),
        caseless | dotAll);
    return re;
}

const QRegularExpression& titlePattern()
{
    static const QRegularExpression re(QStringLiteral("<h1[^>]*>(.*?)</h1>"), caseless | dotAll);
    return re;
}

const QRegularExpression& artistLinkPattern()
{
    static const QRegularExpression re(
        QStringLiteral("<a[^>]+href=[\\\"'][^\\\"']*/users?/[^\\\"']+[\\\"'][^>]*>(.*?)</a>"),
        caseless | dotAll);
    return re;
}

const QRegularExpression& imagePattern()
{
    static const QRegularExpression re(QStringLiteral("<img[^>]+src=[\\\"']([^\\\"']+)[\\\"']"),
                                       caseless);
    return re;
}

const QRegularExpression& audioLinkPattern()
{
    static const QRegularExpression re(
        QStringLiteral("(?:src|href|data-src)=[\\\"']([^\\\"']+\\.(?:mp3|mp2|flac|wav|ogg|oga|opus|m4a|mp4|aac|alac)(?:\\?[^\\\"']*)?)[\\\"']"),
        caseless);
    return re;
}

const QRegularExpression& trackNumberPrefixPattern()
{
    static const QRegularExpression re(QStringLiteral("^#?\\s*\\d+\\s*[-._ ]*"));
    return re;
}

const QRegularExpression& numberPrefixPattern()
{
    static const QRegularExpression re(QStringLiteral("^\\d+\\s+"));
    return re;
}

// A pattern ending in a lazy run up to a closing tag retries from every
// opening tag; when no closing tag follows, each try scans to the end of the
// page, which is quadratic in a large page with unclosed elements. No match
// can end after the last closing tag, so the search stops there.
QString upToLastClosingTag(const QString& html, QLatin1String closing)
{
    const int at = html.lastIndexOf(closing, -1, Qt::CaseInsensitive);
    return at < 0 ? QString() : html.left(at + closing.size());
}

bool isWebUrl(const QString& text)
{
    const QUrl url(text, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

QString webUrlOrEmpty(const QString& text)
{
    return isWebUrl(text) ? text : QString();
}

QString decodedFileName(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    QString name = parsed.fileName(QUrl::FullyDecoded);
    if (name.isEmpty())
        name = parsed.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
    return name;
}

QString completeBaseName(const QString& path)
{
    const QString name = path.section(QLatin1Char('/'), -1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

struct PageEntry
{
    quint32 number = 0;
    QString fileName;
    QString title;
};

} // namespace

QString catalogueSiteOrigin()
{
    return siteOriginOverride.isEmpty() ? defaultSiteOrigin : siteOriginOverride;
}

QString catalogueStorageOrigin()
{
    return storageOriginOverride.isEmpty() ? defaultStorageOrigin : storageOriginOverride;
}

void setCatalogueOriginsOverride(const QString& siteOrigin, const QString& storageOrigin)
{
    siteOriginOverride = siteOrigin;
    storageOriginOverride = storageOrigin;
    setRemoteCatalogueOrigin(catalogueSiteOrigin());
}

QString htmlToPlainText(const QString& html)
{
    static const QRegularExpression lineBreak(QStringLiteral("<br\\s*/?>"), caseless);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    QString text = html;
    text.replace(lineBreak, QStringLiteral("\n"));
    text.remove(tag);
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    return text.simplified();
}

QString resolveCatalogueUrl(const QString& href)
{
    QString link = htmlToPlainText(href).trimmed();
    if (link.startsWith(QLatin1String("//")))
        return webUrlOrEmpty(QStringLiteral("https:") + link);
    if (link.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || link.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return webUrlOrEmpty(link);
    if (!link.startsWith(QLatin1Char('/')))
        link.prepend(QLatin1Char('/'));
    return webUrlOrEmpty(catalogueSiteOrigin() + link);
}

QString resolvePageLink(const QUrl& page, const QString& href)
{
    const QString link = htmlToPlainText(href).trimmed();
    if (link.startsWith(QLatin1String("//")))
        return webUrlOrEmpty(QStringLiteral("https:") + link);
    return webUrlOrEmpty(page.resolved(QUrl(link, QUrl::TolerantMode)).toString());
}

QString stripLeadingTrackNumber(const QString& name)
{
    QString base = completeBaseName(name).simplified();
    base.remove(trackNumberPrefixPattern());
    return base.simplified();
}

QString titleMatchKey(const QString& name)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    QString key = stripLeadingTrackNumber(name).toCaseFolded();
    key.replace(whiteSpace, QStringLiteral(" "));
    return key;
}

QList<CatalogueReleaseLink> parseCatalogueListing(const QString& html)
{
    QList<CatalogueReleaseLink> links;
    QSet<QString> seen;
    const QString subject = upToLastClosingTag(html, QLatin1String("</a>"));
    auto it = listingLinkPattern().globalMatch(subject);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString label = htmlToPlainText(match.captured(2));
        const QString url = resolveCatalogueUrl(match.captured(1).trimmed());
        if (url.isEmpty() || label.isEmpty() || label == QLatin1String("*")
            || label.compare(QLatin1String("audio"), Qt::CaseInsensitive) == 0)
            continue;
        if (QUrl(url, QUrl::TolerantMode).path(QUrl::FullyDecoded) == QLatin1String("/audio"))
            continue;
        if (seen.contains(url))
            continue;
        seen.insert(url);
        links.append({url, label});
    }
    return links;
}

CatalogueRelease parseCatalogueReleasePage(const QByteArray& body, const QString& pageUrl,
                                           const QString& label)
{
    CatalogueRelease release;
    const QString html = QString::fromUtf8(body);
    const QUrl page(pageUrl, QUrl::TolerantMode);
    const QString pageId = page.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);

    // Album and artist.
    release.album = label;
    const QRegularExpressionMatch title =
        titlePattern().match(upToLastClosingTag(html, QLatin1String("</h1>")));
    if (title.hasMatch()) {
        const QString text = htmlToPlainText(title.captured(1));
        if (!text.isEmpty())
            release.album = text;
    }
    release.artist = QStringLiteral("orvane");
    const QRegularExpressionMatch artist =
        artistLinkPattern().match(upToLastClosingTag(html, QLatin1String("</a>")));
    if (artist.hasMatch()) {
        const QString text = htmlToPlainText(artist.captured(1));
        if (!text.isEmpty())
            release.artist = text;
    }

    // Cover and the folder that holds the release's uploads.
    QString cover;
    QString firstUpload;
    auto images = imagePattern().globalMatch(html);
    while (images.hasNext()) {
        const QString src = resolvePageLink(page, images.next().captured(1));
        if (src.isEmpty())
            continue;
        const QString name = htmlToPlainText(decodedFileName(src)).toLower();
        const bool upload = src.contains(QLatin1String("/uploads/audio/"))
            && (pageId.isEmpty() || src.contains(pageId));
        if (!upload)
            continue;
        if (firstUpload.isEmpty())
            firstUpload = src;
        if (name.startsWith(QLatin1String("cover.")) || name == QLatin1String("cover")) {
            cover = src;
            break;
        }
    }
    if (cover.isEmpty())
        cover = firstUpload;
    release.coverPath = cover;
    QString storageFolder;
    if (!cover.isEmpty() && cover.contains(QLatin1String("/uploads/audio/")))
        storageFolder = cover.left(cover.lastIndexOf(QLatin1Char('/')) + 1);
    if (storageFolder.isEmpty() && !pageId.isEmpty())
        storageFolder = catalogueStorageOrigin() + QStringLiteral("/uploads/audio/") + pageId
            + QLatin1Char('/');


    // Numbered lines such as "#3 Song.mp3".
    QList<PageEntry> entries;
    for (const NumberedEntryMatch& match : findNumberedEntries(html)) {
        bool fits = false;
        const qulonglong value = match.number.toULongLong(&fits, 10);
        PageEntry entry;
        entry.number = fits && value <= std::numeric_limits<quint32>::max() ? quint32(value) : 0;
        entry.fileName = QStringLiteral("%1 %2")
                             .arg(entry.number, 2, 10, QLatin1Char('0'))
                             .arg(htmlToPlainText(match.name));
        entry.title = stripLeadingTrackNumber(entry.fileName);
        entries.append(entry);
    }

    // Linked audio files.
    QStringList audio;
    QSet<QString> seenAudio;
    auto addAudio = [&](const QString& url) {
        if (url.isEmpty() || seenAudio.contains(url))
            return;
        seenAudio.insert(url);
        audio.append(url);
    };
    auto links = audioLinkPattern().globalMatch(html);
    while (links.hasNext())
        addAudio(resolvePageLink(page, links.next().captured(1)));

    // Without links, guess the stored files from the numbered names: as
    // written ("03 song.mp3"), with the plain number ("3 song.mp3"), and
    // without the number ("song.mp3").
    if (audio.isEmpty() && !storageFolder.isEmpty()) {
        for (const PageEntry& entry : qAsConst(entries)) {
            const int dot = entry.fileName.lastIndexOf(QLatin1Char('.'));
            const QString suffix = dot < 0 ? QString() : entry.fileName.mid(dot + 1);
            const QString plainNumber =
                QStringLiteral("%1 %2.%3").arg(QString::number(entry.number), entry.title, suffix);
            QString withoutNumber = htmlToPlainText(entry.fileName);
            withoutNumber.remove(numberPrefixPattern());
            for (const QString& candidate : {entry.fileName, plainNumber, withoutNumber}) {
                const QString trimmed = candidate.trimmed();
                if (!trimmed.isEmpty())
                    addAudio(storageFolder + QString::fromLatin1(QUrl::toPercentEncoding(trimmed)));
            }
        }
    }

    // Each link once: its shown name, title key and score.
    QStringList linkNames;
    QStringList foldedLinkNames;
    QStringList linkKeys;
    QList<int> linkScores;
    QHash<QString, QList<int>> linksByKey;
    for (qsizetype u = 0; u < audio.size(); ++u) {
        const QString name = htmlToPlainText(decodedFileName(audio.at(u)));
        linkNames.append(name);
        foldedLinkNames.append(foldedForContains(name));
        linkKeys.append(titleMatchKey(name));
        linkScores.append(formatScore(audio.at(u)));
        linksByKey[linkKeys.last()].append(int(u));
    }

    // Without numbered lines, number the links in page order.
    if (entries.isEmpty()) {
        for (qsizetype n = 0; n < audio.size(); ++n) {
            PageEntry entry;
            entry.number = quint32(n + 1);
            entry.fileName = linkNames.at(n);
            entry.title = stripLeadingTrackNumber(entry.fileName);
            entries.append(entry);
        }
    }

    // An entry fits a link with the same title key, or when either name
    // contains the other ignoring case; the best fit is the first link of the
    // highest score. A rank orders (score, earlier link) as one number.
    auto rankOf = [&](qsizetype u) {
        return (qint64(linkScores.at(u)) << 32) | qint64(0x7fffffff - u);
    };
    auto linkOfRank = [](qint64 rank) { return int(0x7fffffff - (rank & 0xffffffff)); };
    QList<qint64> linkRanks;
    for (qsizetype u = 0; u < audio.size(); ++u)
        linkRanks.append(rankOf(u));
    QStringList entryKeys;
    QStringList foldedEntryNames;
    for (const PageEntry& entry : qAsConst(entries)) {
        entryKeys.append(titleMatchKey(entry.fileName));
        foldedEntryNames.append(foldedForContains(entry.fileName));
    }
    const QList<qint64> linkInEntry = bestContainedPattern(foldedEntryNames, foldedLinkNames, linkRanks);
    const QList<qint64> entryInLink = bestContainingText(foldedEntryNames, foldedLinkNames, linkRanks);

    QHash<QString, int> byDedupeKey;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const PageEntry& entry = entries.at(i);
        const QString& key = entryKeys.at(i);
        qint64 bestRank = qMax(linkInEntry.at(i), entryInLink.at(i));
        const auto sameKey = linksByKey.constFind(key);
        if (sameKey != linksByKey.constEnd()) {
            for (const int u : *sameKey)
                bestRank = qMax(bestRank, linkRanks.at(u));
        }
        QString best;
        if (bestRank >= 0)
            best = audio.at(linkOfRank(bestRank));
        else if (i < audio.size())
            best = audio.at(i);
        if (best.isEmpty())
            continue;

        const QString dedupeKey = QString::number(entry.number) + QChar(0x1f) + key;
        const int score = formatScore(best);
        const auto earlier = byDedupeKey.constFind(dedupeKey);
        if (earlier != byDedupeKey.constEnd() && formatScore(release.tracks.at(*earlier).path) >= score)
            continue;

        CatalogueReleaseTrack track;
        track.number = entry.number;
        track.title = entry.title.isEmpty() ? stripLeadingTrackNumber(best) : entry.title;
        track.path = best;
        if (sameKey != linksByKey.constEnd()) {
            for (const int u : *sameKey) {
                if (track.alternates.size() >= maxCatalogueAlternates)
                    break;
                if (audio.at(u) != best)
                    track.alternates.append(audio.at(u));
            }
        }
        if (earlier != byDedupeKey.constEnd()) {
            release.tracks[*earlier] = track;
        } else {
            byDedupeKey.insert(dedupeKey, int(release.tracks.size()));
            release.tracks.append(track);
        }
    }

    std::sort(release.tracks.begin(), release.tracks.end(),
              [](const CatalogueReleaseTrack& a, const CatalogueReleaseTrack& b) {
                  if (a.number != b.number)
                      return a.number < b.number;
                  return a.title.localeAwareCompare(b.title) < 0;
              });
    return release;
}

namespace {

bool isPatternSpace(ushort c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isPatternDigit(ushort c)
{
    return c >= '0' && c <= '9';
}

// Caseless as the pattern engine compares in UTF mode: ASCII letters in
// either case, and the long s that folds to "s".
bool sameLetter(ushort c, char lower)
{
    if (c == ushort(lower))
        return true;
    if (lower >= 'a' && lower <= 'z' && c == ushort(lower - 'a' + 'A'))
        return true;
    return lower == 's' && c == 0x17f;
}

// The length of ".mp3", ".flac", ... starting at `at`, else 0.
int audioSuffixLength(const QString& text, qsizetype at)
{
    static const char* const suffixes[] = {"mp3", "mp2", "flac", "wav", "ogg", "oga",
                                           "opus", "m4a", "mp4", "aac", "alac"};
    if (text.at(at) != QLatin1Char('.'))
        return 0;
    for (const char* suffix : suffixes) {
        qsizetype i = 0;
        while (suffix[i] && at + 1 + i < text.size() && sameLetter(text.at(at + 1 + i).unicode(), suffix[i]))
            ++i;
        if (!suffix[i])
            return int(i + 1);
    }
    return 0;
}

} // namespace

QList<NumberedEntryMatch> findNumberedEntries(const QString& html)
{
    const qsizetype n = html.size();
    // For every position: the next audio suffix and the next character that
    // ends the name ("<", line feed, carriage return), or n when none.
    std::vector<qsizetype> nextSuffix(size_t(n + 1), n);
    std::vector<int> suffixLength(size_t(n + 1), 0);
    std::vector<qsizetype> nextStop(size_t(n + 1), n);
    for (qsizetype i = n - 1; i >= 0; --i) {
        suffixLength[size_t(i)] = audioSuffixLength(html, i);
        nextSuffix[size_t(i)] = suffixLength[size_t(i)] ? i : nextSuffix[size_t(i + 1)];
        const ushort c = html.at(i).unicode();
        nextStop[size_t(i)] = (c == '<' || c == '\n' || c == '\r') ? i : nextStop[size_t(i + 1)];
    }
    // The lazy name starting at `start` (at least one character) ends at the
    // first suffix after its first character, unless a stop comes first.
    auto nameEnd = [&](qsizetype start) -> qsizetype {
        if (start >= n)
            return -1;
        const qsizetype suffix = nextSuffix[size_t(start + 1)];
        if (suffix >= n || nextStop[size_t(start)] <= suffix)
            return -1;
        return suffix + suffixLength[size_t(suffix)];
    };

    QList<NumberedEntryMatch> matches;
    qsizetype from = 0;
    while (from < n) {
        const qsizetype hash = html.indexOf(QLatin1Char('#'), from);
        if (hash < 0)
            break;
        qsizetype digits = hash + 1;
        while (digits < n && isPatternSpace(html.at(digits).unicode()))
            ++digits;
        qsizetype afterDigits = digits;
        while (afterDigits < n && isPatternDigit(html.at(afterDigits).unicode()))
            ++afterDigits;
        qsizetype blanksEnd = afterDigits;
        while (blanksEnd < n && isPatternSpace(html.at(blanksEnd).unicode()))
            ++blanksEnd;
        // The pattern's own order of tries: every digit with the most
        // blanks first, then fewer blanks, then fewer digits.
        qsizetype digitsEnd = -1;
        qsizetype start = -1;
        qsizetype end = -1;
        if (afterDigits > digits) {
            for (qsizetype s = blanksEnd; s >= afterDigits && end < 0; --s) {
                end = nameEnd(s);
                if (end >= 0) {
                    digitsEnd = afterDigits;
                    start = s;
                }
            }
            for (qsizetype d = afterDigits - 1; d > digits && end < 0; --d) {
                end = nameEnd(d);
                if (end >= 0) {
                    digitsEnd = d;
                    start = d;
                }
            }
        }
        if (end < 0) {
            from = hash + 1;
            continue;
        }
        matches.append({html.mid(digits, digitsEnd - digits), html.mid(start, end - start)});
        from = end;
    }
    return matches;
}
