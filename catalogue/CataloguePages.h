#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// Reading the orvane catalogue's HTML pages: the listing page that links one
// release page per album, and a release page that names the album, its
// artist, its cover and its numbered audio files. Pure text functions; the
// requests and the library tracks built from the results live with their
// callers (the console and the main window's catalogue client).
//
// Every link these functions return is an absolute http or https URL: a link
// that resolves to any other scheme (file:, javascript:, data:, ...) is
// dropped, since it would otherwise be opened or fetched as a local file.

// The catalogue's fixed origins (scheme and host, no trailing slash): the site
// that serves the pages and the storage that holds the audio and images.
QString catalogueSiteOrigin();
QString catalogueStorageOrigin();
// Test seam: replaces both origins; empty texts restore the built-in ones.
// The engine's Referer for catalogue audio follows the site origin.
void setCatalogueOriginsOverride(const QString& siteOrigin, const QString& storageOrigin);

// Line-break elements become blanks, other tags vanish, the five common
// entities are decoded (ampersand first), and white space is simplified.
QString htmlToPlainText(const QString& html);

// The full URL of a link on the listing page (protocol-relative, absolute or
// site-relative); empty when it is not http(s).
QString resolveCatalogueUrl(const QString& href);
// The full URL of a link on a release page, resolved against the page;
// empty when it is not http(s).
QString resolvePageLink(const QUrl& page, const QString& href);

// "07 - Night Drive.flac" -> "Night Drive": the base name of a file name
// without its suffix and without a leading track number.
QString stripLeadingTrackNumber(const QString& name);
// Case-folded, blank-normalised stripLeadingTrackNumber: two file names with
// equal keys carry the same title.
QString titleMatchKey(const QString& name);

struct CatalogueReleaseLink
{
    QString url;
    QString label;
};

// The release pages linked from the listing page, in document order, each
// page once (first label wins). A link's position from 1 is its release order.
QList<CatalogueReleaseLink> parseCatalogueListing(const QString& html);

struct CatalogueReleaseTrack
{
    quint32 number = 0;
    QString title;
    QString path;            // the best-scored audio URL for this entry
    QStringList alternates;  // other URLs of the same title, in page order
};

// One numbered line of a release page ("#3 Song.mp3"), exactly as the
// pattern #\s*(\d+)\s*([^<\n\r]+?\.(?:mp3|...|alac)) (case-insensitive)
// finds it, match after match, but found by a scan that stays linear on any
// page: the pattern itself retries its lazy run from every "#" of a line.
struct NumberedEntryMatch
{
    QString number; // the digits
    QString name;   // from the first blank or character after them to the suffix
};
QList<NumberedEntryMatch> findNumberedEntries(const QString& html);

struct CatalogueRelease
{
    QString album;
    QString artist;
    QString coverPath;
    QList<CatalogueReleaseTrack> tracks; // sorted by number, then title
};

// Reads one release page. `label` is the page's link text on the listing,
// used as the album title when the page has no heading. A page without any
// usable audio URL gives no tracks. Each link is parsed once and entries are
// matched to links through indexes, so the cost stays near linear in the
// page; a track keeps at most maxCatalogueAlternates alternates.
constexpr int maxCatalogueAlternates = 64;
CatalogueRelease parseCatalogueReleasePage(const QByteArray& body, const QString& pageUrl,
                                           const QString& label);
