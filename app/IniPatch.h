#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include "SettingsBulkGroup.h"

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
// no encoding here, and reach the file in the order the scan met them. The
// bulk group's keys and texts point into buffers kept in `bulkStorage`, the
// callers' own (see SettingsBulkEntries), taken as they are.
struct SettingsChanges
{
    QMap<QString, std::optional<QVariant>> keys;
    QList<QByteArray> bulkStorage;
    QList<QByteArrayView> bulkKeys;
    QList<std::optional<QByteArrayView>> bulkTexts;
    QHash<QByteArrayView, qsizetype> bulkIndex; // the same keys

    bool isEmpty() const { return keys.isEmpty() && bulkKeys.isEmpty(); }
    void clear() { *this = SettingsChanges(); }

    // A change of one entry (nullopt: a removal), its key and text in
    // buffers of `bulkStorage`.
    void setBulk(QByteArrayView fileKey, std::optional<QByteArrayView> text)
    {
        const auto found = bulkIndex.constFind(fileKey);
        if (found != bulkIndex.constEnd()) {
            bulkTexts[*found] = text;
            return;
        }
        bulkKeys.append(fileKey);
        bulkTexts.append(text);
        bulkIndex.insert(fileKey, bulkKeys.size() - 1);
    }
    // A change of one entry from texts of its own.
    void setBulkBytes(const QByteArray& fileKey, const std::optional<QByteArray>& text)
    {
        QByteArray storage = fileKey;
        if (text)
            storage += *text;
        bulkStorage.append(storage);
        const QByteArrayView bytes(bulkStorage.last());
        setBulk(bytes.first(fileKey.size()),
                text ? std::optional<QByteArrayView>(bytes.sliced(fileKey.size())) : std::nullopt);
    }
    void setBulk(const SettingsBulkEntries& run)
    {
        if (run.isEmpty())
            return;
        // Shared, not copied: its bytes stay where they are while it lives.
        bulkStorage.append(run.bytes);
        const char* bytes = bulkStorage.last().constData();
        for (const SettingsBulkEntries::Entry& entry : run.entries) {
            setBulk(QByteArrayView(bytes + entry.key, entry.keyLength),
                    std::optional<QByteArrayView>(QByteArrayView(bytes + entry.text, entry.textLength)));
        }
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
        merged.bulkStorage = older.bulkStorage + bulkStorage;
        merged.bulkKeys.reserve(older.bulkKeys.size() + bulkKeys.size());
        merged.bulkTexts.reserve(older.bulkKeys.size() + bulkKeys.size());
        merged.bulkIndex.reserve(older.bulkKeys.size() + bulkKeys.size());
        for (qsizetype i = 0; i < older.bulkKeys.size(); ++i)
            merged.setBulk(older.bulkKeys.at(i), older.bulkTexts.at(i));
        for (qsizetype i = 0; i < bulkKeys.size(); ++i)
            merged.setBulk(bulkKeys.at(i), bulkTexts.at(i));
        *this = SettingsChanges{std::move(keys), std::move(merged.bulkStorage), std::move(merged.bulkKeys),
                                std::move(merged.bulkTexts), std::move(merged.bulkIndex)};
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
