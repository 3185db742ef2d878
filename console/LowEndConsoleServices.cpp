/*
 * Picks tracks from an album for a caller's action, and answers the update and release notes
 * commands without sending a request. updateCommand dispatches on its first word: a check goes
 * through startUpdateCheck, which ends in a fixed failure line, an install prints that nothing is
 * pending, and on/off words are stored in settings and saved. pendingUpdateTag is the state shared
 * between the status output and the skip branch.
 */
#include "LowEndConsole.h"

#include "AppPaths.h"
#include "CommandLexer.h"
#include "LowEndConsoleInternal.h"
#include "TextFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

// The release host is not part of this build of the console. Its commands
// stay in the command table and answer as they do when a request brings
// nothing back, so scripts and habits keep working.

namespace {

// Takes the first blank-separated word of the first version.txt that has any text, so "2.4.1 beta"
// gives "2.4.1". A file that cannot be opened or holds only blanks falls through to the next
// place, and then to the fixed version.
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
    return QStringLiteral("2.3.0");
}

} // namespace

void LowEndConsole::runAlbumSelection(const Album* album, const QStringList& args, const QString& usage,
                                      const TrackAction& action)
{
    if (!album) {
        print(usage);
        return;
    }
    // The action runs only after the whole selection has parsed; a bad selection prints one line
    // and leaves the album untouched by the action.
    bool ok = false;
    const QList<int> positions = parseTrackSelection(args, 1, album->trackIds.size(), &ok);
    if (!ok) {
        print(QStringLiteral("track selection not found; use numbers, ranges, comma lists, or all"));
        return;
    }
    action(tracksForSelection(*album, positions));
}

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
    // The keyword branches come before parseBoolWord, so "yes" means install and "no" means skip,
    // whatever parseBoolWord would make of them.
    if (matchesKeyword(sub, "check|fetch|scan|refresh")) {
        startUpdateCheck(true);
    } else if (matchesKeyword(sub, "install|yes|y|apply")) {
        print(QStringLiteral("no pending release zip; run update check"));
    } else if (matchesKeyword(sub, "no|skip")) {
        // Without a pending tag nothing is stored or printed, so an earlier ignored tag is kept.
        if (!pendingUpdateTag.isEmpty()) {
            QSettings().setValue(QStringLiteral("downloads/ignoredUpdateTag"), pendingUpdateTag);
            print(QStringLiteral("skipping %1").arg(pendingUpdateTag));
        }
        pendingUpdateTag.clear();
    } else if (parseBoolWord(sub.toUtf8().constData(), &flag)) {
        settings.checkForUpdates = flag;
        syncEngineSettingsAndSave();
        print(QStringLiteral("check updates: %1").arg(QLatin1String(onOffName(flag))));
    } else {
        print(usage);
    }
}

void LowEndConsole::startUpdateCheck(bool manual)
{
    // Automatic checks report nothing when they fail.
    if (!manual)
        return;
    printNow(QStringLiteral("checking updates ..."));
    print(QStringLiteral("update check failed: the update service is not part of this build"));
}

void LowEndConsole::fetchReleaseNotes()
{
    printNow(QStringLiteral("fetching release notes ..."));
    print(QStringLiteral("release notes fetch failed: the release service is not part of this build"));
}
