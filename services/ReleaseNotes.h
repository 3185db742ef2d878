#pragma once

// The release host's list of releases as ordered records and as one plain
// release-notes text. The console's release command and the settings
// dialog's release-notes page fetch the list themselves and share these.

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QString>

struct ReleaseInfo
{
    QString tag;           // "tag_name", trimmed; never empty in a parsed list
    QString name;          // "name", trimmed; may be empty
    QString publishedText; // "published_at", else "created_at", trimmed, as sent
    QDateTime published;   // publishedText as ISO 8601; invalid when unreadable
    QString body;          // "body", trimmed: the notes in the host's Markdown
};

// One record per element with a non-blank tag (anything else, non-objects
// included, is left out), newest first: releases with a valid time stamp by
// time, then those without; ties by tag, descending. Two tags that both read
// as version numbers (after one leading "v") are compared as versions, so
// "v2.10.0" comes before "v2.9.0"; any other pair by the user's locale.
// Members that are missing or not strings read as empty texts.
QList<ReleaseInfo> parseReleases(const QJsonArray& releases);

// For each release: a heading (tag, " - name" when the name differs from the
// tag, " (yyyy-MM-dd)" when dated, the date as the host wrote it, not moved
// to local time), an empty line, the body with EM DASHes as "-" (or "no
// release notes"), an empty line; all joined by "\n" and trimmed. Empty for
// an empty list.
QString formatReleaseNotes(const QList<ReleaseInfo>& releases);
