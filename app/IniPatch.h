#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QFileDevice;

// A new version of the settings file made from the old one: every line of a
// key that did not change is copied as it stands, so that a write costs no
// parse of the whole file and keeps what any other handle wrote.

// The group that the settings store does not keep in memory ("the bulk
// group", the scan cache), with its slash: its owner keeps it decoded and
// reads it through SettingsStore::groupBytes or bulkGroup.
QString settingsBulkPrefix();

// What waits to be written. A change or removal (nullopt) per key, in key
// order, which is also the order in which new keys reach the file; the bulk
// group's apart, already in the file's form (a key as iniEscapedKey writes
// it, the text after '=' as iniEncodedValue does), in the order they were
// first made: a scan's tens of thousands of new entries cost no sorting and
// no encoding here, and reach the file in the order the scan met them.
struct SettingsChanges
{
    QMap<QString, std::optional<QVariant>> keys;
    QList<QByteArray> bulkKeys;
    QList<std::optional<QByteArray>> bulkTexts;
    QHash<QByteArrayView, qsizetype> bulkIndex; // points into bulkKeys' bytes

    bool isEmpty() const { return keys.isEmpty() && bulkKeys.isEmpty(); }
    void clear() { *this = SettingsChanges(); }

    void setBulk(QByteArray fileKey, std::optional<QByteArray> text)
    {
        const auto found = bulkIndex.constFind(fileKey);
        if (found != bulkIndex.constEnd()) {
            bulkTexts[*found] = std::move(text);
            return;
        }
        fileKey.detach(); // its bytes stay where they are while it lives
        bulkKeys.append(std::move(fileKey));
        bulkTexts.append(std::move(text));
        bulkIndex.insert(QByteArrayView(bulkKeys.last()), bulkKeys.size() - 1);
    }

    // What `older` holds and this lacks, taken in under this (a failed
    // write's batch, handed back under what was changed since).
    void takeOlder(const SettingsChanges& older)
    {
        for (auto it = older.keys.constBegin(); it != older.keys.constEnd(); ++it) {
            if (!keys.contains(it.key()))
                keys.insert(it.key(), it.value());
        }
        if (older.bulkKeys.isEmpty())
            return;
        SettingsChanges merged;
        merged.bulkKeys.reserve(older.bulkKeys.size() + bulkKeys.size());
        merged.bulkTexts.reserve(older.bulkKeys.size() + bulkKeys.size());
        merged.bulkIndex.reserve(older.bulkKeys.size() + bulkKeys.size());
        for (qsizetype i = 0; i < older.bulkKeys.size(); ++i)
            merged.setBulk(older.bulkKeys.at(i), older.bulkTexts.at(i));
        for (qsizetype i = 0; i < bulkKeys.size(); ++i)
            merged.setBulk(bulkKeys.at(i), bulkTexts.at(i));
        bulkKeys = std::move(merged.bulkKeys);
        bulkTexts = std::move(merged.bulkTexts);
        bulkIndex = std::move(merged.bulkIndex);
    }
};

// The old file's text (`data`) with the changes applied, written to
// `device`: every line of another key is copied as it stands, a changed
// key's line is replaced (every line of it, should the key appear twice) or
// dropped, and keys the file lacks are added at the end of their section,
// or in a new section at the end of the file. Whatever the old text, what
// is added starts on a line of its own and QSettings reads back every key
// the changes hold. Gives why the writing failed (and the system's error
// number in `failedErrno`), or nothing. `doneBefore`, when given, hears now
// and then that the text before an offset will not be looked at again.
QString writePatched(QByteArrayView data, const SettingsChanges& changes, QFileDevice& device,
                     const std::function<void(qsizetype before)>& doneBefore = {}, int* failedErrno = nullptr);

// Why a write to a file fell short, given errno as the write left it (set
// to 0 before). A write that stops part-way (a file size limit or a disk
// filled in the middle of it) leaves its reason only in errno; Qt's own text
// for it is "unknown error".
QString shortWriteError(const QFileDevice& file, int savedErrno);
