// Helpers of the console's album selections shared by the CD and catalogue
// commands.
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

void LowEndConsole::runAlbumSelection(const Album* album, const QStringList& args, const QString& usage,
                                      const TrackAction& action)
{
    if (!album) {
        print(usage);
        return;
    }
    bool ok = false;
    const QList<int> positions = parseTrackSelection(args, 1, album->trackIds.size(), &ok);
    if (!ok) {
        print(QStringLiteral("track selection not found; use numbers, ranges, comma lists, or all"));
        return;
    }
    action(tracksForSelection(*album, positions));
}
