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

// Preference of an audio URL by its file suffix: flac 90, wav 80, alac 75,
// m4a 70, opus 65, oga/ogg 60, aac 55, mp3 50, mp2 40, anything else 0.
int audioExtensionRank(const QString& url);

// The settings key under which a catalogue track's duration in ms is cached:
// "orvaneDurations/" + lower-case hex SHA-1 of the URL's UTF-8 bytes.
QString catalogueDurationKey(const QString& url);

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
    QString path;            // the best-ranked audio URL for this entry
    QStringList alternates;  // other URLs of the same title, in page order
};

struct CatalogueRelease
{
    QString album;
    QString artist;
    QString coverPath;
    QList<CatalogueReleaseTrack> tracks; // sorted by number, then title
};

// Reads one release page. `label` is the page's link text on the listing,
// used as the album title when the page has no heading. A page without any
// usable audio URL gives no tracks.
CatalogueRelease parseCatalogueReleasePage(const QByteArray& body, const QString& pageUrl,
                                           const QString& label);
