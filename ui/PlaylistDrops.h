// Reading the integer lists of the track and album drag formats.
#pragma once

#include <QList>

class QMimeData;

// The ints of `mimeType` in `data`, in order, repeats kept: the bytes split
// at commas and at line feeds (either writer's separator reads back), each
// piece trimmed and read as a base-10 int; pieces that are not are skipped.
// Empty for null data or a missing type.
QList<int> mimeIntList(const QMimeData* data, const char* mimeType);
