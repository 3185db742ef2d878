// The release host's addresses and their test override.
#include "ReleaseHost.h"

#include "BoundedReply.h"

#include <QNetworkAccessManager>

// Works out where release data is fetched from and sends the two requests for it. Each address is
// put together anew per call, from the override if one is set and otherwise from the built-in
// default, so a changed override reaches later calls but not a QUrl already handed out.
const char* const latestReleasePath = "repos/brennick/tavrin-audio-player/releases/latest";
const char* const releaseListPath = "repos/brennick/tavrin-audio-player/releases?per_page=100";

namespace {

struct Addresses
{
    QString apiRoot;
    QString latestPage;
};

Addresses& overrides()
{
    // Built on first use and kept for the whole run; the setter writes through the same reference
    // that the getters read.
    static Addresses addresses;
    return addresses;
}

QNetworkReply* boundedGet(QNetworkAccessManager& network, const QUrl& url, const QByteArray& userAgent,
                          ReplyDoor door)
{
    return sendBoundedRequest(&network, url, {{"User-Agent", userAgent}}, replyBound(door));
}

} // namespace

QString releaseHostApiRoot()
{
    const QString root = overrides().apiRoot;
    return root.isEmpty() ? QStringLiteral("https://api.github.com/") : root;
}

QUrl latestReleaseUrl()
{
    return QUrl(releaseHostApiRoot() + QLatin1String(latestReleasePath));
}

QUrl releaseListUrl()
{
    return QUrl(releaseHostApiRoot() + QLatin1String(releaseListPath));
}

QUrl latestReleasePageUrl()
{
    const QString page = overrides().latestPage;
    return QUrl(page.isEmpty()
                    ? QStringLiteral("https://github.com/brennick/tavrin-audio-player/releases/latest")
                    : page);
}

void setReleaseHostAddresses(const QString& apiRoot, const QString& latestReleasePage)
{
    QString root = apiRoot;
    if (!root.isEmpty() && !root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    overrides() = {root, latestReleasePage};
}

QNetworkReply* requestLatestRelease(QNetworkAccessManager& network, const QByteArray& userAgent)
{
    return boundedGet(network, latestReleaseUrl(), userAgent, ReplyDoor::LatestRelease);
}

QNetworkReply* requestReleaseList(QNetworkAccessManager& network, const QByteArray& userAgent)
{
    return boundedGet(network, releaseListUrl(), userAgent, ReplyDoor::ReleaseList);
}
