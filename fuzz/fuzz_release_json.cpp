// The release host's answers: the latest release object (its tag and
// assets) and the release list behind the release notes.
#include "FuzzSupport.h"
#include "ReleaseNotes.h"
#include "UpdateCheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QJsonDocument document = QJsonDocument::fromJson(fuzzBytes(data, size));
    const QJsonObject release = document.object();
    const QString tag = release.value(QStringLiteral("tag_name")).toString();
    isNewerRelease(tag, QString::fromLatin1(builtInVersion));
    isNewerVersion(tag, QString::fromLatin1(builtInVersion));
    // Tags against each other, as a version text the program might report.
    isNewerRelease(QString::fromLatin1(builtInVersion), tag);
    normalizeVersionTag(tag);
    const UpdateAssets assets = scanUpdateAssets(release.value(QStringLiteral("assets")).toArray());
    updatePackageFileName(assets.baseName);
    updatePackageFileName(assets.mlName);
    formatReleaseNotes(parseReleases(document.array()));
    return 0;
}
