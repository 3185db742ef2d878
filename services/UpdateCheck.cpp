// Version comparison and the asset scan of a release object.
#include "UpdateCheck.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QUrl>
#include <QVersionNumber>

// Decides whether a release tag is newer than the local version and picks this platform's packages
// out of a release's assets. Both public comparisons end in one shared helper and differ only in
// how they clean the texts first. The asset scan takes its expected names from the same function
// callers can use, so the two cannot drift apart.
const char* const builtInVersion = "2.3.0";

namespace {

QString stripOneV(const QString& text)
{
    QString out = text.trimmed();
    if (out.startsWith(QLatin1Char('v')) || out.startsWith(QLatin1Char('V')))
        out.remove(0, 1);
    return out;
}

bool isNewerNormalized(const QString& remote, const QString& local)
{
    const QVersionNumber remoteVersion = QVersionNumber::fromString(remote);
    const QVersionNumber localVersion = QVersionNumber::fromString(local);
    // Segments compare as numbers, so "2.10.0" beats "2.9.0", and "2.3.0-beta" against "2.3.0" is
    // not newer, since parsing stops at the suffix.
    if (!remoteVersion.isNull() && !localVersion.isNull())
        return QVersionNumber::compare(remoteVersion, localVersion) > 0;
    if (remote.isEmpty())
        return false;
    // Reached when either side has no leading number: "nightly" against "2.3.0" counts as newer.
    return remote != local;
}

bool isWebUrl(const QString& text)
{
    const QUrl url(text);
    const QString scheme = url.scheme().toLower();
    // The host test turns away texts such as "https:pkg.zip", which have a web scheme but name no
    // server.
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

} // namespace

bool isNewerRelease(const QString& remoteTag, const QString& localVersion)
{
    return isNewerNormalized(stripOneV(remoteTag), stripOneV(localVersion));
}

QString normalizeVersionTag(const QString& tag)
{
    QString out = tag.trimmed().toLower();
    int lead = 0;
    // "vv2.4" becomes "2.4" here, while stripOneV leaves "v2.4", which does not parse as a
    // version. A text of nothing but "v" ends up empty.
    while (lead < out.size() && out.at(lead) == QLatin1Char('v'))
        ++lead;
    return out.mid(lead);
}

bool isNewerVersion(const QString& remoteTag, const QString& localVersion)
{
    return isNewerNormalized(normalizeVersionTag(remoteTag), normalizeVersionTag(localVersion));
}

QString updateAssetName(bool withMl)
{
#ifdef Q_OS_WIN
    return withMl ? QStringLiteral("tavrin-audio-player-windows-ml.zip")
                  : QStringLiteral("tavrin-audio-player-windows.zip");
#else
    return withMl ? QStringLiteral("tavrin-audio-player-linux-ml.zip")
                  : QStringLiteral("tavrin-audio-player-linux.zip");
#endif
}

UpdateAssets scanUpdateAssets(const QJsonArray& assets)
{
    UpdateAssets found;
    const QString baseName = updateAssetName(false);
    const QString mlName = updateAssetName(true);
    for (const QJsonValue& value : assets) {
        // An element that is not an object reads as an empty one, so its missing address drops it
        // below.
        const QJsonObject asset = value.toObject();
        const QString name = asset.value(QLatin1String("name")).toString();
        const QString url = asset.value(QLatin1String("browser_download_url")).toString();
        // Only a web address is fetched; a file: or other local address in a
        // release answer would read from this machine instead.
        if (url.isEmpty() || !isWebUrl(url))
            continue;
        if (name.compare(baseName, Qt::CaseInsensitive) == 0) {
            found.baseName = name;
            found.baseUrl = url;
        } else if (name.compare(mlName, Qt::CaseInsensitive) == 0) {
            found.mlName = name;
            found.mlUrl = url;
        }
    }
    return found;
}

QString updatePackageFileName(const QString& assetName)
{
    // Drops any folders in the name: "a/b.zip" gives "b.zip", and "a/" gives the fallback.
    const QString name = QFileInfo(assetName).fileName();
    return name.isEmpty() ? QStringLiteral("tavrin_audio_player_update.zip") : name;
}
