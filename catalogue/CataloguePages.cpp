// Text helpers and the two page parsers of the orvane catalogue.
#include "CataloguePages.h"

#include "AudioDecoder.h"
#include "CataloguePageScan.h"
#include "LibraryScanner.h"
#include "SubstringIndex.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// The text after the last "/" (all of it without one).
QString lastSegment(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

const QString defaultSiteOrigin = QStringLiteral("https://orvane.net");
const QString defaultStorageOrigin = QStringLiteral("https://files.orvane.net");
QString siteOriginOverride;
QString storageOriginOverride;


const QRegularExpression& numberPrefixPattern()
{
    static const QRegularExpression re(QStringLiteral("^\\d+\\s+"));
    return re;
}

bool isWebUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

QString webUrlOrEmpty(const QString& text)
{
    return isWebUrl(QUrl(text, QUrl::TolerantMode)) ? text : QString();
}

QString decodedFileName(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    QString name = parsed.fileName(QUrl::FullyDecoded);
    if (name.isEmpty())
        name = lastSegment(parsed.path(QUrl::FullyDecoded));
    return name;
}

// Whether simplified() would give the text back as it is. A name may be
// megabytes long on a hostile page; it is then shared rather than copied.
bool isSimplified(QStringView text)
{
    if (text.isEmpty())
        return true;
    if (text.front().isSpace() || text.back().isSpace())
        return false;
    bool afterSpace = false;
    for (const QChar c : text) {
        if (!c.isSpace()) {
            afterSpace = false;
            continue;
        }
        if (c != QLatin1Char(' ') || afterSpace)
            return false;
        afterSpace = true;
    }
    return true;
}

QString simplifiedShared(const QString& text)
{
    return isSimplified(text) ? text : text.simplified();
}

bool isUnreservedInUrl(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

// folder + QUrl::toPercentEncoding(name), written in one piece: the name of
// a guessed file may be megabytes long.
QString withEncodedName(const QString& folder, QStringView name)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = name.toUtf8();
    qsizetype size = folder.size();
    for (const char c : utf8)
        size += isUnreservedInUrl(c) ? 1 : 3;
    QString url(size, Qt::Uninitialized);
    QChar* out = url.data();
    out = std::copy(folder.cbegin(), folder.cend(), out);
    for (const char c : utf8) {
        if (isUnreservedInUrl(c)) {
            *out++ = QLatin1Char(c);
            continue;
        }
        const uchar byte = uchar(c);
        *out++ = QLatin1Char('%');
        *out++ = QLatin1Char(hex[byte >> 4]);
        *out++ = QLatin1Char(hex[byte & 15]);
    }
    return url;
}

// formatScore of a URL whose fully decoded path is given, without parsing
// the URL again: only a suffix of plain letters and digits can score.
int scoreOfDecodedPath(const QString& decodedPath)
{
    const QStringView name = QStringView(decodedPath).mid(decodedPath.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return 0;
    const QStringView suffix = QStringView(name).mid(dot + 1);
    for (const QChar c : suffix) {
        if (c.unicode() > 127 || !c.isLetterOrNumber())
            return 0;
    }
    return formatScore(QStringLiteral("x.") + suffix.toString());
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
    // Most names hold neither a tag nor an entity.
    if (!html.contains(QLatin1Char('<')) && !html.contains(QLatin1Char('&')))
        return simplifiedShared(html);
    QString text = stripTags(html);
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
    const QUrl resolved = page.resolved(QUrl(link, QUrl::TolerantMode));
    return isWebUrl(resolved) ? resolved.toString() : QString();
}

QString stripLeadingTrackNumber(const QString& name)
{
    // The prefix "#", blanks, digits, blanks and "-._ " separators, as the
    // pattern ^#?\s*\d+\s*[-._ ]* reads it; nothing without a digit.
    // The base name without its suffix, simplified, copied only where
    // simplifying changes it.
    QStringView base = QStringView(name).mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        base = base.left(dot);
    QString simplifiedBase;
    const bool wholeName = base.size() == name.size();
    if (!isSimplified(base)) {
        simplifiedBase = base.toString().simplified();
        base = simplifiedBase;
    }
    auto isBlank = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\v')
            || c == QLatin1Char('\f') || c == QLatin1Char('\r');
    };
    auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    qsizetype i = 0;
    const qsizetype n = base.size();
    if (i < n && base.at(i) == QLatin1Char('#'))
        ++i;
    while (i < n && isBlank(base.at(i)))
        ++i;
    const qsizetype digits = i;
    while (i < n && isDigit(base.at(i)))
        ++i;
    if (i == digits)
        return wholeName && simplifiedBase.isNull() ? name : base.toString();
    while (i < n && isBlank(base.at(i)))
        ++i;
    while (i < n && QStringView(u"-._ ").contains(base.at(i)))
        ++i;
    const QStringView rest = base.mid(i);
    return isSimplified(rest) ? rest.toString() : rest.toString().simplified();
}

QString titleMatchKey(const QString& name)
{
    // stripLeadingTrackNumber's result is simplified already: its blanks are
    // single spaces, as the key wants them.
    return stripLeadingTrackNumber(name).toCaseFolded();
}

QList<CatalogueReleaseLink> parseCatalogueListing(const QString& html)
{
    QList<CatalogueReleaseLink> links;
    QSet<QString> seen;
    for (const PageLinkMatch& match : findListingLinks(html)) {
        const QString label = htmlToPlainText(match.text);
        const QString url = resolveCatalogueUrl(match.href.trimmed());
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
    const QString pageId = lastSegment(page.path(QUrl::FullyDecoded));

    // Album and artist.
    release.album = label;
    if (const std::optional<QString> title = findFirstHeading(html)) {
        const QString text = htmlToPlainText(*title);
        if (!text.isEmpty())
            release.album = text;
    }
    release.artist = QStringLiteral("orvane");
    if (const std::optional<QString> artist = findFirstUserLink(html)) {
        const QString text = htmlToPlainText(*artist);
        if (!text.isEmpty())
            release.artist = text;
    }

    // Cover and the folder that holds the release's uploads.
    QString cover;
    QString firstUpload;
    for (const QString& source : findImageSources(html)) {
        const QString src = resolvePageLink(page, source);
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


    // Numbered lines such as "#3 Song.mp3". A page may repeat a line many
    // times: each distinct line is read once, and `entryOf` maps every line
    // to its distinct entry.
    QList<PageEntry> entries;
    QList<int> entryOf;
    {
        QHash<std::pair<QString, QString>, int> byText;
        const QList<NumberedEntryMatch> matches = findNumberedEntries(html);
        byText.reserve(matches.size());
        for (const NumberedEntryMatch& match : matches) {
            const std::pair<QString, QString> text{match.number, match.name};
            const auto found = byText.constFind(text);
            if (found != byText.constEnd()) {
                entryOf.append(*found);
                continue;
            }
            bool fits = false;
            const qulonglong value = match.number.toULongLong(&fits, 10);
            PageEntry entry;
            entry.number = fits && value <= std::numeric_limits<quint32>::max() ? quint32(value) : 0;
            entry.fileName = QString::number(entry.number).rightJustified(2, QLatin1Char('0'))
                + QLatin1Char(' ') + htmlToPlainText(match.name);
            entry.title = stripLeadingTrackNumber(entry.fileName);
            byText.insert(text, int(entries.size()));
            entryOf.append(int(entries.size()));
            entries.append(entry);
        }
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
    for (const QString& link : findAudioLinks(html))
        addAudio(resolvePageLink(page, link));

    // Without links, guess the stored files from the numbered names: as
    // written ("03 song.mp3"), with the plain number ("3 song.mp3"), and
    // without the number ("song.mp3").
    if (audio.isEmpty() && !storageFolder.isEmpty()) {
        for (const PageEntry& entry : qAsConst(entries)) {
            const int dot = entry.fileName.lastIndexOf(QLatin1Char('.'));
            const QString suffix = dot < 0 ? QString() : entry.fileName.mid(dot + 1);
            const QString plainNumber =
                QStringLiteral("%1 %2.%3").arg(QString::number(entry.number), entry.title, suffix);
            // The pattern is anchored: removing its matches removes at most
            // the one at the start, which a view skips without a copy.
            const QString plainText = htmlToPlainText(entry.fileName);
            const QRegularExpressionMatch prefix = numberPrefixPattern().match(plainText);
            const QStringView withoutNumber = QStringView(plainText).mid(prefix.hasMatch() ? prefix.capturedEnd() : 0);
            for (const QStringView candidate : {QStringView(entry.fileName), QStringView(plainNumber), withoutNumber}) {
                const QStringView trimmed = candidate.trimmed();
                if (!trimmed.isEmpty())
                    addAudio(withEncodedName(storageFolder, trimmed));
            }
        }
    }

    // Each link once: its shown name, title key and score.
    QStringList linkNames;
    QStringList foldedLinkNames;
    QList<int> linkScores;
    // Title keys are numbered once, so later steps compare numbers: the
    // links of each key in page order, and the best rank among them.
    QHash<QString, int> keyIds;
    keyIds.reserve(audio.size() + entries.size());
    auto keyId = [&keyIds](const QString& key) {
        const auto known = keyIds.constFind(key);
        return known != keyIds.constEnd() ? *known : *keyIds.insert(key, int(keyIds.size()));
    };
    QList<int> linkKeyIds;
    QList<QList<int>> linksOfKey;
    QList<qint64> bestRankOfKey;
    auto growKeys = [&] {
        linksOfKey.resize(keyIds.size());
        bestRankOfKey.resize(keyIds.size(), -1);
    };
    for (qsizetype u = 0; u < audio.size(); ++u) {
        const QUrl parsed(audio.at(u), QUrl::TolerantMode);
        const QString decodedPath = parsed.path(QUrl::FullyDecoded);
        // What QUrl::fileName gives, without decoding the path again.
        const QString fileName = lastSegment(decodedPath);
        const QString name = htmlToPlainText(fileName);
        linkNames.append(name);
        foldedLinkNames.append(foldedForContains(name));
        linkScores.append(scoreOfDecodedPath(decodedPath));
        const int id = keyId(titleMatchKey(name));
        growKeys();
        linksOfKey[id].append(int(u));
        bestRankOfKey[id] = qMax(bestRankOfKey.at(id), (qint64(linkScores.last()) << 32) | qint64(0x7fffffff - u));
    }

    // Without numbered lines, number the links in page order.
    if (entries.isEmpty()) {
        for (qsizetype n = 0; n < audio.size(); ++n) {
            PageEntry entry;
            entry.number = quint32(n + 1);
            entry.fileName = linkNames.at(n);
            entry.title = stripLeadingTrackNumber(entry.fileName);
            entryOf.append(int(entries.size()));
            entries.append(entry);
        }
    }

    // An entry fits a link with the same title key, or when either name
    // contains the other ignoring case; the best fit is the first link of the
    // highest score. A rank orders (score, earlier link) as one number.
    QList<qint64> linkRanks;
    for (qsizetype u = 0; u < audio.size(); ++u)
        linkRanks.append((qint64(linkScores.at(u)) << 32) | qint64(0x7fffffff - u));
    QList<int> entryKeyIds;
    QStringList foldedEntryNames;
    for (const PageEntry& entry : qAsConst(entries)) {
        // The title is the file name's stripLeadingTrackNumber already.
        entryKeyIds.append(keyId(entry.title.toCaseFolded()));
        foldedEntryNames.append(foldedForContains(entry.fileName));
    }
    growKeys();
    QList<qint64> bestRanks = bestContainedPattern(foldedEntryNames, foldedLinkNames, linkRanks);
    const QList<qint64> entryInLink = bestContainingText(foldedEntryNames, foldedLinkNames, linkRanks);
    for (qsizetype d = 0; d < entries.size(); ++d)
        bestRanks[d] = qMax(qMax(bestRanks.at(d), entryInLink.at(d)), bestRankOfKey.at(entryKeyIds.at(d)));

    // An entry's page key (number and title key) as one number.
    auto pageKey = [&](int d) { return (quint64(entries.at(d).number) << 32) | quint32(entryKeyIds.at(d)); };
    QHash<quint64, int> byPageKey;
    QList<int> trackScores;
    for (qsizetype k = 0; k < entryOf.size(); ++k) {
        const int d = entryOf.at(k);
        const PageEntry& entry = entries.at(d);
        int best = -1;
        if (bestRanks.at(d) >= 0)
            best = int(0x7fffffff - (bestRanks.at(d) & 0xffffffff));
        else if (k < audio.size())
            best = int(k);
        if (best < 0)
            continue;

        const int score = linkScores.at(best);
        const auto earlier = byPageKey.constFind(pageKey(d));
        if (earlier != byPageKey.constEnd() && trackScores.at(*earlier) >= score)
            continue;

        CatalogueReleaseTrack track;
        track.number = entry.number;
        track.title = entry.title.isEmpty() ? stripLeadingTrackNumber(audio.at(best)) : entry.title;
        track.path = audio.at(best);
        for (const int u : linksOfKey.at(entryKeyIds.at(d))) {
            if (track.alternates.size() >= maxCatalogueAlternates)
                break;
            if (audio.at(u) != track.path)
                track.alternates.append(audio.at(u));
        }
        if (earlier != byPageKey.constEnd()) {
            release.tracks[*earlier] = track;
            trackScores[*earlier] = score;
        } else {
            byPageKey.insert(pageKey(d), int(release.tracks.size()));
            release.tracks.append(track);
            trackScores.append(score);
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
    // The next audio suffix and the next character that ends a name ("<",
    // line feed, carriage return) at or after a position, or n when none.
    // Every "#" asks from past the digits and blanks that follow it, so the
    // questions only move forwards and each finder reads the page once.
    qsizetype suffixAskedFrom = -1;
    qsizetype suffixFound = -1;
    auto nextSuffix = [&](qsizetype from) {
        if (from >= n)
            return n;
        if (from >= suffixAskedFrom && from <= suffixFound)
            return suffixFound;
        suffixAskedFrom = from;
        suffixFound = from;
        while (suffixFound < n
               && !(html.at(suffixFound) == QLatin1Char('.') && audioSuffixLength(html, suffixFound)))
            ++suffixFound;
        return suffixFound;
    };
    qsizetype stopAskedFrom = -1;
    qsizetype stopFound = -1;
    auto nextStop = [&](qsizetype from) {
        if (from >= n)
            return n;
        if (from >= stopAskedFrom && from <= stopFound)
            return stopFound;
        stopAskedFrom = from;
        stopFound = from;
        while (stopFound < n) {
            const ushort c = html.at(stopFound).unicode();
            if (c == '<' || c == '\n' || c == '\r')
                break;
            ++stopFound;
        }
        return stopFound;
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
        // A name starts somewhere from the second digit to the end of the
        // blanks. Digits and blanks hold no "." and no "<", so the suffix
        // that ends a name is the first one at or after the end of the
        // blanks (after it, for a name starting there), and the only stop
        // that can come first is a line break among the blanks.
        qsizetype lastBreak = -1;
        for (qsizetype b = afterDigits; b < blanksEnd; ++b) {
            const ushort c = html.at(b).unicode();
            if (c == '\n' || c == '\r')
                lastBreak = b;
        }
        qsizetype suffixInside = n;
        qsizetype suffixAfter = n;
        qsizetype stopAfter = n;
        if (afterDigits > digits && blanksEnd < n) {
            suffixInside = nextSuffix(blanksEnd);
            suffixAfter = suffixInside > blanksEnd ? suffixInside : nextSuffix(blanksEnd + 1);
            stopAfter = nextStop(blanksEnd);
        }
        // The lazy name starting at `s` (at least one character) ends at the
        // first suffix after its first character, unless a stop comes first.
        auto nameEnd = [&](qsizetype s) -> qsizetype {
            if (s >= n || s <= lastBreak)
                return -1;
            const qsizetype suffix = s < blanksEnd ? suffixInside : suffixAfter;
            if (suffix >= n || stopAfter <= suffix)
                return -1;
            return suffix + audioSuffixLength(html, suffix);
        };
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
