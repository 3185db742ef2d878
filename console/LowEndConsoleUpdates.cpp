// The console's update commands (check, install, skip, on/off) and the
// release notes.
#include "LowEndConsole.h"

#include "AppPaths.h"
#include "BoundedReply.h"
#include "CommandLexer.h"
#include "ReleaseHost.h"
#include "ReleaseNotes.h"
#include "UpdateCheck.h"
#include "UpdateDownload.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include "SettingsStore.h"

namespace {

const char* const userAgent = "tavrin-audio-player-low-end";
// Written by the skip branch of updateCommand and read by automatic checks in
// handleUpdateCheckReply; both must use the same key.
const char* const ignoredTagKey = "downloads/ignoredUpdateTag";

// The first word of "version.txt" beside the program or in its parent
// folder; the built-in version when neither has one.
QString readLocalVersion()
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (const QString& name : {QStringLiteral("/version.txt"), QStringLiteral("/../version.txt")}) {
        QFile file(appDirPath() + name);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        const QString text = QString::fromUtf8(file.readAll()).trimmed();
        if (!text.isEmpty())
            return text.split(blanks).first();
    }
    return QLatin1String(builtInVersion);
}

} // namespace

// Works on the state that handleUpdateCheckReply leaves behind: the pending tag, the base and ml
// downloads, and the chosen one of the two. Installing only settles the choice here and leaves the
// rest to installUpdate.
void LowEndConsole::updateCommand(const QStringList& args)
{
    const QString usage = QStringLiteral("update check|install [base|ml]|no|on|off");
    if (args.isEmpty()) {
        print(QStringLiteral("local version: %1").arg(readLocalVersion()));
        print(QStringLiteral("check updates: %1").arg(QLatin1String(onOffName(settings.checkForUpdates))));
        if (!pendingUpdateTag.isEmpty())
            print(QStringLiteral("pending update: %1").arg(pendingUpdateTag));
        print(usage);
        return;
    }
    const QString sub = args.first().toLower();
    bool flag = false;
    // Keywords are matched before boolean words, so "yes" installs and "no" skips instead of
    // switching the update check.
    if (matchesKeyword(sub, "check|fetch|scan|refresh")) {
        startUpdateCheck(true);
    } else if (matchesKeyword(sub, "install|yes|y|apply")) {
        const QString variant = args.size() > 1 ? args.at(1).toLower() : QString();
        if (variant == QLatin1String("ml") || variant == QLatin1String("full") || variant == QLatin1String("base+ml")
            || variant == QLatin1String("base-ml")) {
            // A named variant replaces the earlier choice even when the release lacks it. The URL
            // is then empty, and installUpdate answers that no zip is pending.
            chosenUpdateName = mlUpdateName;
            chosenUpdateUrl = mlUpdateUrl;
        } else if (variant == QLatin1String("base")) {
            chosenUpdateName = baseUpdateName;
            chosenUpdateUrl = baseUpdateUrl;
        } else if (chosenUpdateUrl.isEmpty()) {
            // Without a named variant an existing choice is kept; only when there is none does
            // base come first, then ml.
            const bool base = !baseUpdateUrl.isEmpty();
            chosenUpdateName = base ? baseUpdateName : mlUpdateName;
            chosenUpdateUrl = base ? baseUpdateUrl : mlUpdateUrl;
        }
        installUpdate();
    } else if (matchesKeyword(sub, "no|skip")) {
        if (!pendingUpdateTag.isEmpty()) {
            // The stored tag silences automatic checks for this release only. A manual check still
            // reports it.
            SettingsStore::instance().setValue(QLatin1String(ignoredTagKey), pendingUpdateTag);
            print(QStringLiteral("skipping %1").arg(pendingUpdateTag));
        }
        pendingUpdateTag.clear();
        chosenUpdateUrl.clear();
        chosenUpdateName.clear();
        pendingReleaseNotes.clear();
    } else if (parseBoolWord(sub.toUtf8().constData(), &flag)) {
        settings.checkForUpdates = flag;
        syncEngineSettingsAndSave();
        print(QStringLiteral("check updates: %1").arg(QLatin1String(onOffName(flag))));
    } else {
        print(usage);
    }
}

// Sends the request and returns at once; the answer arrives later in handleUpdateCheckReply. A
// manual check runs even when the setting is off, and the flag travels with the reply to decide
// what may be printed.
void LowEndConsole::startUpdateCheck(bool manual)
{
    if (!manual && !settings.checkForUpdates)
        return;
    if (manual)
        printNow(QStringLiteral("checking updates ..."));
    QNetworkReply* reply = requestLatestRelease(network, userAgent);
    // Passing this as the context object drops the connection if the console is destroyed before
    // the reply finishes.
    connect(reply, &QNetworkReply::finished, this, [this, reply, manual] { handleUpdateCheckReply(reply, manual); });
}

void LowEndConsole::handleUpdateCheckReply(QNetworkReply* reply, bool manual)
{
    // Scheduled first so that each return below releases the reply. Deletion waits for the event
    // loop, so the error and body can still be read here.
    reply->deleteLater();
    const QString failure = boundedReplyError(reply);
    if (!failure.isEmpty()) {
        // Automatic checks stay quiet about failures, and below about being up to date.
        if (manual)
            print(QStringLiteral("update check failed: %1").arg(failure));
        return;
    }
    // A body that is not a JSON object gives an empty object, and so an empty tag, rather than an
    // error.
    const QJsonObject release = QJsonDocument::fromJson(boundedReplyBody(reply)).object();
    const QString tag = release.value(QLatin1String("tag_name")).toString();
    const QString body = release.value(QLatin1String("body")).toString().trimmed();
    const QString local = readLocalVersion();
    if (!isNewerVersion(tag, local)) {
        if (manual)
            print(QStringLiteral("newest version already installed: %1").arg(local));
        return;
    }
    // Tags are compared in normalised form, and only for automatic checks, so a skipped release
    // can still be found by asking for it.
    if (!manual
        && normalizeVersionTag(tag)
            == normalizeVersionTag(SettingsStore::instance().value(QLatin1String(ignoredTagKey)).toString()))
        return;

    const UpdateAssets assets = scanUpdateAssets(release.value(QLatin1String("assets")).toArray());
    // Pending state is replaced only from here on, so a failed check or one without a newer
    // version keeps what an earlier check found.
    pendingUpdateTag = tag;
    baseUpdateName = assets.baseName;
    baseUpdateUrl = assets.baseUrl;
    mlUpdateName = assets.mlName;
    mlUpdateUrl = assets.mlUrl;
    // Base is the default choice when both zips exist; "update install ml" overrides it later.
    const bool base = !baseUpdateUrl.isEmpty();
    chosenUpdateName = base ? baseUpdateName : mlUpdateName;
    chosenUpdateUrl = base ? baseUpdateUrl : mlUpdateUrl;
    pendingReleaseNotes = body;
    pendingReleaseNotes.replace(QChar(0x2014), QLatin1Char('-'));

    QStringList variants;
    if (!baseUpdateUrl.isEmpty())
        variants << QStringLiteral("base");
    if (!mlUpdateUrl.isEmpty())
        variants << QStringLiteral("base + ml");
    // Lists what can be installed, for example " (base, base + ml)", and stays empty when the
    // release has no matching zip.
    const QString found = variants.isEmpty() ? QString()
                                             : QStringLiteral(" (%1)").arg(variants.join(QStringLiteral(", ")));
    print(QStringLiteral("version %1 is available; install with update install%2 or skip with update no")
              .arg(tag, found));
    if (!pendingReleaseNotes.isEmpty()) {
        print(QStringLiteral("release notes:"));
        print(pendingReleaseNotes);
    }
    if (variants.isEmpty())
        print(QStringLiteral("no release zip was found"));
}

// Starts the download of the chosen zip; the outcome comes back through writeAndRunUpdateScript. A
// non-null updateDownload marks a download in progress.
void LowEndConsole::installUpdate()
{
    if (chosenUpdateUrl.isEmpty()) {
        print(QStringLiteral("no pending release zip; run update check"));
        return;
    }
    // One download at a time; a second install waits for the first to end.
    if (updateDownload)
        return;
    printNow(QStringLiteral("downloading update ..."));
    lastDownloadPercent = -1;
    updateDownload = new UpdateDownload(&network, userAgent, this);
    // Connected before start, so signals sent early in the download are not missed.
    connect(updateDownload, &UpdateDownload::progress, this,
            [this](qint64 received, qint64 total) { printDownloadProgress(received, total); });
    connect(updateDownload, &UpdateDownload::finished, this, &LowEndConsole::writeAndRunUpdateScript);
    QString error;
    // When the start fails the member is cleared again, otherwise the check above would refuse
    // each later install.
    if (!updateDownload->start(chosenUpdateUrl, chosenUpdateName, &error)) {
        updateDownload->deleteLater();
        updateDownload = nullptr;
        print(error);
    }
}

// Runs when the download has finished, with an empty error on success. The member is cleared
// before anything else, so a new install can be started after a failure.
void LowEndConsole::writeAndRunUpdateScript(const QString& error)
{
    UpdateDownload* download = updateDownload;
    updateDownload = nullptr;
    if (!download)
        return;
    // The object outlives this call until the event loop runs again, so startScript can still be
    // called on it below.
    download->deleteLater();
    if (!error.isEmpty()) {
        print(error);
        return;
    }
    printNow(QStringLiteral("installing update ..."));
    if (!download->startScript()) {
        print(QLatin1String(UpdateDownload::couldNotStartScript));
        return;
    }
    // The program quits only once the script has started; if that fails, the console stays open
    // with the message.
    QCoreApplication::quit();
}

void LowEndConsole::fetchReleaseNotes()
{
    printNow(QStringLiteral("fetching release notes ..."));
    QNetworkReply* reply = requestReleaseList(network, userAgent);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handleReleaseNotesReply(reply); });
}

void LowEndConsole::handleReleaseNotesReply(QNetworkReply* reply)
{
    // Deferred deletion covers the early return and still leaves the reply readable below.
    reply->deleteLater();
    const QString failure = boundedReplyError(reply);
    if (!failure.isEmpty()) {
        print(QStringLiteral("release notes fetch failed: %1").arg(failure));
        return;
    }
    // A body that is not a JSON array is read as an empty list of releases.
    const QString text = formatReleaseNotes(parseReleases(QJsonDocument::fromJson(boundedReplyBody(reply)).array()));
    print(text.isEmpty() ? QStringLiteral("no release notes found") : text);
}
