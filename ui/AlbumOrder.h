// The album list's row text and its orders, apart from the window so they
// can be checked on plain album records.
#pragma once

#include "Track.h"

#include <QList>
#include <QString>

// Album::artistText, " - ", the title.
QString albumRowText(const Album& album);

// Orders album indexes by the album-sort mode: "alphabetical" (and any text
// not listed) keeps the library's order; "reverse alphabetical" descends by
// case-folded artist text and title; "release date" ascends by date, release
// order, title; "reverse release date" and "cd" descend by the same keys;
// "orvane" takes the catalogue's release order first, then newest date and
// title. Comparisons are plain code-unit comparisons; ties keep the order
// they came in, so refills never reorder equal albums.
void sortAlbumIndexes(QList<int>& indexes, const QList<Album>& albums, const QString& mode);
