#pragma once

#include "Track.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Catalogue release pages as library tracks, and the merge of all pages of
// one refresh into the list handed to the library.
//
// Info lines of a catalogue track, in this order: "source: orvane",
// "release page: <page URL>", "audio: <chosen URL>", one "audio alternate:
// <URL>" per other link of the same title, and "cover: <cover URL>" when the
// page has a cover. Its release date is "orvane-" and the release order in
// six digits; its duration comes from the duration cache (0 when none).

inline const QString orvaneAlternatePrefix = QStringLiteral("audio alternate: ");

// One release page's tracks, ids 0, 1, 2 ... in page order (number, then
// title). `releaseOrder` is the page's 1-based position on the listing.
QList<Track> parseOrvaneReleasePage(const QByteArray& body, const QString& releaseUrl,
                                    const QString& linkTitle, int releaseOrder);

// Case-folded album artist, album, track number and file base name, joined
// by U+001F: two tracks under one key are the same file in two formats.
QString orvaneCatalogueKey(const Track& track);

// All pages of one refresh (in the order they arrived) as one list: one
// track per catalogue key, the higher format score winning and the earlier
// track on a tie; ordered by release order, album, track number and title;
// ids set to the positions.
QList<Track> mergeOrvaneTracks(const QList<Track>& accumulated);
