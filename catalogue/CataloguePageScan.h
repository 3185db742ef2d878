#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// The pieces the page parsers take out of a catalogue page. Each finder
// gives exactly what its pattern gives, match after match in document order
// (noted beside it, case-insensitive, "." matching line breaks), but scans
// the page in time linear in its length on any input: the patterns
// themselves retry a greedy run from every opening tag and are quadratic on
// pages with many unclosed or unmatched tags.
//
// The same finders written with the patterns (`...ByPattern`) stay as the
// reference the tests, fuzz targets and benchmarks compare against; nothing
// in the player calls them.

struct PageLinkMatch
{
    QString href; // group 1
    QString text; // group 2
    bool operator==(const PageLinkMatch& other) const { return href == other.href && text == other.text; }
};

// <a[^>]+href=["']([^"']*/audio/[^"']*)["'][^>]*>(.*?)</a>
QList<PageLinkMatch> findListingLinks(QStringView html);
// The inner text of the first <h1[^>]*>(.*?)</h1>
std::optional<QString> findFirstHeading(QStringView html);
// The inner text of the first <a[^>]+href=["'][^"']*/users?/[^"']+["'][^>]*>(.*?)</a>
std::optional<QString> findFirstUserLink(QStringView html);
// Group 1 of <img[^>]+src=["']([^"']+)["'] (case-insensitive)
QStringList findImageSources(QStringView html);
// Group 1 of (?:src|href|data-src)=["']([^"']+\.(?:mp3|mp2|flac|wav|ogg|oga|opus|m4a|mp4|aac|alac)(?:\?[^"']*)?)["']
QStringList findAudioLinks(QStringView html);
// Every <br\s*/?> made a line break, then every <[^>]+> removed.
QString stripTags(QStringView html);

QList<PageLinkMatch> findListingLinksByPattern(const QString& html);
std::optional<QString> findFirstHeadingByPattern(const QString& html);
std::optional<QString> findFirstUserLinkByPattern(const QString& html);
QStringList findImageSourcesByPattern(const QString& html);
QStringList findAudioLinksByPattern(const QString& html);
QString stripTagsByPattern(const QString& html);
// "number|name" for every match of #\s*(\d+)\s*([^<\n\r]+?\.(?:mp3|...|alac))
QStringList findNumberedEntriesByPattern(const QString& html);
