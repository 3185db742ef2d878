/*
 * Turns the HTML of a catalogue site into data with regular expressions: a listing page into
 * release links, and a release page into album, artist, cover and tracks. Links are first made
 * absolute and dropped unless they are http or https with a host. On a release page the numbered
 * text lines and the audio links are gathered separately and then paired by a title key that
 * ignores track number, extension and case. Where one of the two is missing it is derived from the
 * other. The better file format wins when several links fit. The site and storage origins are
 * shared by all functions and can be overridden.
 */
#include "CataloguePages.h"

#include <QCryptographicHash>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <limits>

namespace {

const QString defaultSiteOrigin = QStringLiteral("https://orvane.net");
const QString defaultStorageOrigin = QStringLiteral("https://files.orvane.net");
// An empty override means the default origin applies.
QString siteOriginOverride;
QString storageOriginOverride;

constexpr auto caseless = QRegularExpression::CaseInsensitiveOption;
constexpr auto dotAll = QRegularExpression::DotMatchesEverythingOption;

// Group 1 is the address, group 2 the markup inside the link. dotAll lets that markup run over
// several lines.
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

// For "#3 Song.mp3" group 1 is "3" and group 2 "Song.mp3". The name runs to the first known
// extension and can't cross a tag or a line end.
const QRegularExpression& numberedEntryPattern()
{
    static const QRegularExpression re(
        QStringLiteral("#\\s*(\\d+)\\s*([^<\\n\\r]+?\\.(?:mp3|mp2|flac|wav|ogg|oga|opus|m4a|mp4|aac|alac))"),
        caseless);
    return re;
}

// Keeps a query after the extension as part of the address, so "a.mp3?x=1" is captured whole.
const QRegularExpression& audioLinkPattern()
{
    static const QRegularExpression re(
        QStringLiteral("(?:src|href|data-src)=[\\\"']([^\\\"']+\\.(?:mp3|mp2|flac|wav|ogg|oga|opus|m4a|mp4|aac|alac)(?:\\?[^\\\"']*)?)[\\\"']"),
        caseless);
    return re;
}

// Takes the separators along with the number: "#03 - Song" and "03. Song" both leave "Song".
const QRegularExpression& trackNumberPrefixPattern()
{
    static const QRegularExpression re(QStringLiteral("^#?\\s*\\d+\\s*[-._ ]*"));
    return re;
}

// Stricter than trackNumberPrefixPattern: white space must follow the digits, so "03 Song.mp3"
// becomes "Song.mp3" while "03-Song.mp3" stays.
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
    // Ignores case as the patterns do, so "</A>" counts too. With no closing tag the result is
    // empty and the pattern finds nothing.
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

// The query isn't part of the name and percent-encoding is undone: a path ending in
// "03%20Song.mp3?x=1" gives "03 Song.mp3".
QString decodedFileName(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    QString name = parsed.fileName(QUrl::FullyDecoded);
    if (name.isEmpty())
        name = parsed.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
    return name;
}

// Cuts at the last dot only, so "Song.live.mp3" gives "Song.live".
QString completeBaseName(const QString& path)
{
    const QString name = path.section(QLatin1Char('/'), -1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

// One numbered line of a release page, or one audio link when the page has no such lines. The
// number is 0 when the page's number doesn't fit 32 bits.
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

// Passing an empty string for an origin brings its default back.
void setCatalogueOriginsOverride(const QString& siteOrigin, const QString& storageOrigin)
{
    siteOriginOverride = siteOrigin;
    storageOriginOverride = storageOrigin;
}

QString htmlToPlainText(const QString& html)
{
    static const QRegularExpression lineBreak(QStringLiteral("<br\\s*/?>"), caseless);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    QString text = html;
    // The line break becomes white space before the tags go, or "A<br>B" would run together as
    // "AB"; simplified() later makes it one space.
    text.replace(lineBreak, QStringLiteral("\n"));
    // Tags go before the entities are decoded. In the other order the text "&lt;b&gt;" would turn
    // into a tag and vanish.
    text.remove(tag);
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    return text.simplified();
}

// Places a relative link at the root of the site, whatever page it came from: "audio/12" becomes
// the site origin plus "/audio/12". The result is empty when it is no web address.
QString resolveCatalogueUrl(const QString& href)
{
    QString link = htmlToPlainText(href).trimmed();
    // Must come before the test for a single slash, which these links would pass as well and then
    // be taken for a path on the site.
    if (link.startsWith(QLatin1String("//")))
        return webUrlOrEmpty(QStringLiteral("https:") + link);
    if (link.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || link.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return webUrlOrEmpty(link);
    if (!link.startsWith(QLatin1Char('/')))
        link.prepend(QLatin1Char('/'));
    return webUrlOrEmpty(catalogueSiteOrigin() + link);
}

// Unlike resolveCatalogueUrl it resolves against the page: on a page with the path /audio/12,
// "x.mp3" means /audio/x.mp3. A data: image gives an empty string.
QString resolvePageLink(const QUrl& page, const QString& href)
{
    const QString link = htmlToPlainText(href).trimmed();
    if (link.startsWith(QLatin1String("//")))
        return webUrlOrEmpty(QStringLiteral("https:") + link);
    return webUrlOrEmpty(page.resolved(QUrl(link, QUrl::TolerantMode)).toString());
}

QString stripLeadingTrackNumber(const QString& name)
{
    // Simplified first, because the pattern is anchored to the start. "07 - Night  Drive.flac"
    // ends as "Night Drive"; a name made of digits alone ends empty.
    QString base = completeBaseName(name).simplified();
    base.remove(trackNumberPrefixPattern());
    return base.simplified();
}

// Makes names comparable across formats and numbering: "03 - Night Drive.flac" and "night
// drive.MP3" both give "night drive".
QString titleMatchKey(const QString& name)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    QString key = stripLeadingTrackNumber(name).toCaseFolded();
    key.replace(whiteSpace, QStringLiteral(" "));
    return key;
}

// Higher is preferred. The query is left out and case ignored, so "a.FLAC?x=1" ranks 90; an
// extension not in the table, such as mp4, ranks 0 and loses to those in it.
int audioExtensionRank(const QString& url)
{
    const QString name = QUrl(url, QUrl::TolerantMode).path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    static const QHash<QString, int> ranks = {
        {QStringLiteral("flac"), 90}, {QStringLiteral("wav"), 80},  {QStringLiteral("alac"), 75},
        {QStringLiteral("m4a"), 70},  {QStringLiteral("opus"), 65}, {QStringLiteral("oga"), 60},
        {QStringLiteral("ogg"), 60},  {QStringLiteral("aac"), 55},  {QStringLiteral("mp3"), 50},
        {QStringLiteral("mp2"), 40},
    };
    return ranks.value(suffix, 0);
}

// The hash gives 40 hex digits for an address of any length, without the slashes of the address.
// Two spellings of one address give two keys.
QString catalogueDurationKey(const QString& url)
{
    return QStringLiteral("orvaneDurations/")
        + QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha1).toHex());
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
        // These links are skipped before the address is noted as seen, so an image link without
        // text doesn't hide a later text link to the same release.
        if (url.isEmpty() || label.isEmpty() || label == QLatin1String("*")
            || label.compare(QLatin1String("audio"), Qt::CaseInsensitive) == 0)
            continue;
        if (QUrl(url, QUrl::TolerantMode).path(QUrl::FullyDecoded) == QLatin1String("/audio"))
            continue;
        // The first usable label for an address wins, and the page order is kept.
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
    // For a path of /audio/123 this is "123". With a slash at the end it is empty, and the steps
    // that need it are skipped or relaxed.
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
        // Leaves out images that aren't uploads of this release, such as those whose address lacks
        // the page's id.
        const bool upload = src.contains(QLatin1String("/uploads/audio/"))
            && (pageId.isEmpty() || src.contains(pageId));
        if (!upload)
            continue;
        if (firstUpload.isEmpty())
            firstUpload = src;
        // An image named cover ends the search; without one, the first upload serves as the cover.
        if (name.startsWith(QLatin1String("cover.")) || name == QLatin1String("cover")) {
            cover = src;
            break;
        }
    }
    if (cover.isEmpty())
        cover = firstUpload;
    release.coverPath = cover;
    QString storageFolder;
    // The folder is the cover's address up to its last slash, so .../uploads/audio/123/cover.jpg
    // gives .../uploads/audio/123/.
    if (!cover.isEmpty() && cover.contains(QLatin1String("/uploads/audio/")))
        storageFolder = cover.left(cover.lastIndexOf(QLatin1Char('/')) + 1);
    if (storageFolder.isEmpty() && !pageId.isEmpty())
        storageFolder = catalogueStorageOrigin() + QStringLiteral("/uploads/audio/") + pageId
            + QLatin1Char('/');

    // Numbered lines such as "#3 Song.mp3".
    QList<PageEntry> entries;
    auto numbered = numberedEntryPattern().globalMatch(html);
    while (numbered.hasNext()) {
        const QRegularExpressionMatch match = numbered.next();
        bool fits = false;
        const qulonglong value = match.captured(1).toULongLong(&fits, 10);
        PageEntry entry;
        // 5000000000 parses as 64 bits but exceeds 4294967295, so it becomes 0, as does a number
        // too long for 64 bits.
        entry.number = fits && value <= std::numeric_limits<quint32>::max() ? quint32(value) : 0;
        // "#3 Song.mp3" becomes "03 Song.mp3". The page's text goes in last, so a "%1" inside it
        // isn't taken for a placeholder.
        entry.fileName = QStringLiteral("%1 %2")
                             .arg(entry.number, 2, 10, QLatin1Char('0'))
                             .arg(htmlToPlainText(match.captured(2)));
        entry.title = stripLeadingTrackNumber(entry.fileName);
        entries.append(entry);
    }

    // Linked audio files.
    QStringList audio;
    QSet<QString> seenAudio;
    // Keeps the first occurrence of each address, so the list stays in page order, which the
    // pairing by position below relies on.
    auto addAudio = [&](const QString& url) {
        if (url.isEmpty() || seenAudio.contains(url))
            return;
        seenAudio.insert(url);
        audio.append(url);
    };
    auto links = audioLinkPattern().globalMatch(html);
    while (links.hasNext())
        addAudio(resolvePageLink(page, links.next().captured(1)));

    // Without links, guess the stored files from the numbered names.
    if (audio.isEmpty() && !storageFolder.isEmpty()) {
        for (const PageEntry& entry : qAsConst(entries)) {
            QString second = htmlToPlainText(entry.fileName);
            second.remove(numberPrefixPattern());
            // Tries the name with and without its number: "03 Song.mp3" and "Song.mp3". Both share
            // a title key, so the one not chosen becomes an alternate.
            for (const QString& candidate : {entry.fileName, second}) {
                const QString trimmed = candidate.trimmed();
                if (!trimmed.isEmpty())
                    addAudio(storageFolder + QString::fromLatin1(QUrl::toPercentEncoding(trimmed)));
            }
        }
    }

    // Without numbered lines, number the links in page order.
    if (entries.isEmpty()) {
        for (int n = 0; n < audio.size(); ++n) {
            PageEntry entry;
            entry.number = quint32(n + 1);
            entry.fileName = htmlToPlainText(decodedFileName(audio.at(n)));
            entry.title = stripLeadingTrackNumber(entry.fileName);
            entries.append(entry);
        }
    }

    // Runs parallel to audio, index by index, so audio must not change from here on.
    QStringList audioKeys;
    for (const QString& url : qAsConst(audio))
        audioKeys.append(titleMatchKey(htmlToPlainText(decodedFileName(url))));

    QHash<QString, int> byDedupeKey;
    for (int i = 0; i < entries.size(); ++i) {
        const PageEntry& entry = entries.at(i);
        const QString key = titleMatchKey(entry.fileName);
        QString best;
        for (int u = 0; u < audio.size(); ++u) {
            const QString name = htmlToPlainText(decodedFileName(audio.at(u)));
            const bool fits = audioKeys.at(u) == key || name.contains(entry.fileName, Qt::CaseInsensitive)
                || entry.fileName.contains(name, Qt::CaseInsensitive);
            // The comparison is strict, so among links of equal rank the first stays. With
            // "Song.mp3" at 50 and "Song.flac" at 90 the second is taken.
            if (fits && (best.isEmpty() || audioExtensionRank(best) < audioExtensionRank(audio.at(u))))
                best = audio.at(u);
        }
        // When no name fits, the entry takes the link at its own position in the page.
        if (best.isEmpty() && i < audio.size())
            best = audio.at(i);
        if (best.isEmpty())
            continue;

        // The separator keeps number and title apart: without it, 1 with "23" and 12 with "3"
        // would both give "123".
        const QString dedupeKey = QString::number(entry.number) + QChar(0x1f) + key;
        const int score = audioExtensionRank(best);
        const auto earlier = byDedupeKey.constFind(dedupeKey);
        // A repeated entry replaces the earlier track only with a better format; on a tie the
        // earlier one stays.
        if (earlier != byDedupeKey.constEnd()
            && audioExtensionRank(release.tracks.at(*earlier).path) >= score)
            continue;

        CatalogueReleaseTrack track;
        track.number = entry.number;
        track.title = entry.title.isEmpty() ? stripLeadingTrackNumber(best) : entry.title;
        track.path = best;
        // Alternates need an equal title key; the looser test for one name inside the other counts
        // only when choosing the best link.
        for (int u = 0; u < audio.size(); ++u) {
            if (audio.at(u) != best && audioKeys.at(u) == key)
                track.alternates.append(audio.at(u));
        }
        if (earlier != byDedupeKey.constEnd()) {
            release.tracks[*earlier] = track;
        } else {
            byDedupeKey.insert(dedupeKey, release.tracks.size());
            release.tracks.append(track);
        }
    }

    // Sorting has to wait until the loop is over, because byDedupeKey holds positions in this
    // list. Tracks numbered 0 come first.
    std::sort(release.tracks.begin(), release.tracks.end(),
              [](const CatalogueReleaseTrack& a, const CatalogueReleaseTrack& b) {
                  if (a.number != b.number)
                      return a.number < b.number;
                  return a.title.localeAwareCompare(b.title) < 0;
              });
    return release;
}
