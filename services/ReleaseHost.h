#pragma once

// Where the project's releases live: the host's API root with the two fixed
// request paths, and the web page of the latest release. The update check,
// the console and the settings dialog all build their requests from here.

#include <QByteArray>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Under the API root; fixed by the host's interface.
extern const char* const latestReleasePath; // "repos/.../releases/latest"
extern const char* const releaseListPath;   // "repos/.../releases?per_page=100"

// The API root, always ending in "/".
QString releaseHostApiRoot();
// The root joined with the latest-release or release-list path.
QUrl latestReleaseUrl();
QUrl releaseListUrl();
// The page a browser opens when no package address is known.
QUrl latestReleasePageUrl();

// Tests point the host at a loopback server. An empty text restores that
// default; a root without a trailing "/" gets one.
void setReleaseHostAddresses(const QString& apiRoot, const QString& latestReleasePage);

// GETs of the latest-release object and of the release list with the one
// raw header "User-Agent", each bounded at its door (BoundedReply.h: read
// the outcome with boundedReplyError). The caller owns the reply.
QNetworkReply* requestLatestRelease(QNetworkAccessManager& network, const QByteArray& userAgent);
QNetworkReply* requestReleaseList(QNetworkAccessManager& network, const QByteArray& userAgent);
