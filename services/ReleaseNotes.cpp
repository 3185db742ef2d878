// Release list parsing, ordering and the release-notes text.
#include "ReleaseNotes.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QPair>
#include <QRegularExpression>
#include <QStringList>
#include <QVersionNumber>

#include <algorithm>

namespace {

QString textMember(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString().trimmed();
}

// A tag such as "v2.10.0" or "1.4" as a version; null for anything else
// ("beta", "v2.0-rc1"), which then sorts by locale.
QVersionNumber tagVersion(const QString& tag)
{
    static const QRegularExpression pattern(QStringLiteral("^[vV]?(\\d+(?:\\.\\d+)*)$"));
    const QRegularExpressionMatch match = pattern.match(tag);
    if (!match.hasMatch())
        return QVersionNumber();
    return QVersionNumber::fromString(match.captured(1));
}

bool localeAbove(const QString& a, const QString& b)
{
    return QString::localeAwareCompare(a, b) > 0;
}

// Tag order for releases the time stamp cannot separate, greatest first:
// version tags by version among themselves, other tags by the user's locale.
// Applied pairwise that rule can run in a circle ("v2.10" > "v2.9" by
// version, "v2.9" > "v2.5b" > "v2.10" by locale), which no sort survives, so
// both runs are sorted apart and merged by locale into one rank per tag.
QHash<QString, int> tagRanks(const QList<ReleaseInfo>& list)
{
    QList<QPair<QVersionNumber, QString>> versions;
    QStringList others;
    for (const ReleaseInfo& info : list) {
        const QVersionNumber version = tagVersion(info.tag);
        if (version.isNull())
            others.append(info.tag);
        else
            versions.append({version, info.tag});
    }
    std::sort(others.begin(), others.end(), localeAbove);
    std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
        const int byVersion = QVersionNumber::compare(a.first, b.first);
        return byVersion != 0 ? byVersion > 0 : localeAbove(a.second, b.second);
    });
    QHash<QString, int> ranks;
    int v = 0;
    int o = 0;
    while (v < versions.size() || o < others.size()) {
        const bool takeVersion = o >= others.size()
            || (v < versions.size() && !localeAbove(others.at(o), versions.at(v).second));
        const QString& tag = takeVersion ? versions.at(v++).second : others.at(o++);
        if (!ranks.contains(tag))
            ranks.insert(tag, int(ranks.size()));
    }
    return ranks;
}

} // namespace

QList<ReleaseInfo> parseReleases(const QJsonArray& releases)
{
    QList<ReleaseInfo> list;
    for (const QJsonValue& value : releases) {
        const QJsonObject object = value.toObject();
        ReleaseInfo info;
        info.tag = textMember(object, "tag_name");
        if (info.tag.isEmpty())
            continue;
        info.name = textMember(object, "name");
        info.publishedText = textMember(object, "published_at");
        if (info.publishedText.isEmpty())
            info.publishedText = textMember(object, "created_at");
        info.published = QDateTime::fromString(info.publishedText, Qt::ISODate);
        info.body = textMember(object, "body");
        list.append(info);
    }

    const QHash<QString, int> ranks = tagRanks(list);
    std::sort(list.begin(), list.end(), [&ranks](const ReleaseInfo& a, const ReleaseInfo& b) {
        const bool aDated = a.published.isValid();
        const bool bDated = b.published.isValid();
        if (aDated && bDated && a.published != b.published)
            return a.published > b.published;
        if (aDated != bDated)
            return aDated;
        return ranks.value(a.tag) < ranks.value(b.tag);
    });
    return list;
}

QString formatReleaseNotes(const QList<ReleaseInfo>& releases)
{
    QStringList lines;
    for (const ReleaseInfo& release : releases) {
        QString heading = release.tag;
        if (!release.name.isEmpty() && release.name != release.tag)
            heading += QStringLiteral(" - ") + release.name;
        if (release.published.isValid())
            heading += QStringLiteral(" (%1)").arg(release.published.date().toString(Qt::ISODate));
        QString body = release.body;
        body.replace(QChar(0x2014), QLatin1Char('-'));
        lines << heading << QString()
              << (body.isEmpty() ? QStringLiteral("no release notes") : body) << QString();
    }
    return lines.join(QLatin1Char('\n')).trimmed();
}
