/*
 * Flattens what the finders report on a page into one list of labelled lines, once through the
 * finders and once through their ByPattern twins, then compares the two lists. Order counts as
 * well as content, so the same links in another order are a finding. A mismatch aborts through
 * fuzzFail, so a normal return means the page agreed or was too long to compare.
 */
#pragma once

// The page finders against the patterns they stand for: any difference on a
// page of up to 16 KB is a finding (larger pages would only measure the
// patterns' own quadratic time).

#include "CataloguePageScan.h"
#include "CataloguePages.h"
#include "FuzzSupport.h"

inline QStringList pageFinderResults(const QString& html, bool byPattern)
{
    QStringList out;
    const QList<PageLinkMatch> links = byPattern ? findListingLinksByPattern(html) : findListingLinks(html);
    for (const PageLinkMatch& link : links)
        out << QStringLiteral("listing ") + link.href + QLatin1Char('|') + link.text;
    const std::optional<QString> heading = byPattern ? findFirstHeadingByPattern(html) : findFirstHeading(html);
    // The sign keeps an empty heading ("heading +") apart from no heading at all ("heading -").
    out << QStringLiteral("heading ") + (heading ? QStringLiteral("+") + *heading : QStringLiteral("-"));
    const std::optional<QString> user = byPattern ? findFirstUserLinkByPattern(html) : findFirstUserLink(html);
    out << QStringLiteral("user ") + (user ? QStringLiteral("+") + *user : QStringLiteral("-"));
    for (const QString& source : byPattern ? findImageSourcesByPattern(html) : findImageSources(html))
        out << QStringLiteral("image ") + source;
    for (const QString& link : byPattern ? findAudioLinksByPattern(html) : findAudioLinks(html))
        out << QStringLiteral("audio ") + link;
    if (byPattern) {
        out += findNumberedEntriesByPattern(html);
    } else {
        // The pattern twin's results are appended as they come, so these must be joined in the
        // same form: "1" and "Intro" give "1|Intro".
        for (const NumberedEntryMatch& entry : findNumberedEntries(html))
            out << entry.number + QLatin1Char('|') + entry.name;
    }
    out << QStringLiteral("plain ") + (byPattern ? stripTagsByPattern(html) : stripTags(html));
    return out;
}

inline void comparePageFinders(const QString& html)
{
    // Counts UTF-16 units, not input bytes; a page of exactly 16384 is still compared.
    if (html.size() > 16384)
        return;
    const QStringList got = pageFinderResults(html, false);
    const QStringList expected = pageFinderResults(html, true);
    if (got != expected)
        fuzzFail("a page finder differs from its pattern",
                 QStringLiteral("got:\n") + got.join(QLatin1Char('\n')) + QStringLiteral("\nexpected:\n")
                     + expected.join(QLatin1Char('\n')));
}
