// Moving entries of a playlist file by the rows of the view that shows it.
#pragma once

#include <QList>
#include <QString>

// The playlist view shows only the entries that resolve to tracks, so rows
// and entries differ: `rowLines[i]` is the 0-based line of the file that row
// i shows. The entries shown in `rows` are taken out and put back, in their
// old order, where row `targetRow` stood (-1: after the last entry); entries
// not shown keep their places among the rest. The file is written whole
// through a temporary file ("#EXTM3U", then one entry a line; other comment
// lines do not survive), so a failed write leaves it as it was. False when
// it could not be read or written, or when nothing was dragged.
bool reorderPlaylistFile(const QString& path, const QList<int>& rowLines, const QList<int>& rows, int targetRow);
