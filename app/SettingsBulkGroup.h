#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class SettingsFile;
struct PieceIndex;
struct SettingsChanges;

// The scan cache's group of the settings file ("the bulk group"), read
// straight from the file's bytes: where each entry stands, found in one
// pass over the file in pieces, and each entry's text read only when it is
// looked up.

// Entries of the bulk group ("libraryScanCache") to write, together in one
// buffer: each entry's key inside the group as the file writes it
// (iniEscapedKey) and the text after '=' (iniEncodedValue, or
// iniEncodedBytes for a byte array). A caller that makes tens of thousands
// of them (a scan's new cache entries, made on the pool's threads beside the
// tracks the scan keeps) keeps each run of them in one buffer: once written,
// the memory they held goes back to the system in whole pages, rather than
// leaving a hole beside every track.
struct SettingsBulkEntries
{
    struct Entry
    {
        qsizetype key = 0;
        qsizetype keyLength = 0;
        qsizetype text = 0;
        qsizetype textLength = 0;
    };
    QByteArray bytes;
    QList<Entry> entries;

    void append(QByteArrayView key, QByteArrayView text)
    {
        Entry entry;
        entry.key = bytes.size();
        entry.keyLength = key.size();
        bytes.append(key);
        entry.text = bytes.size();
        entry.textLength = text.size();
        bytes.append(text);
        entries.append(entry);
    }
    bool isEmpty() const { return entries.isEmpty(); }
};

// One entry of a bulk group: the text after '=' as it stands in the file, or
// the bytes set in this run and not yet written.
struct SettingsBulkEntry
{
    QByteArrayView stored;
    QByteArray changed;
    bool isChanged = false;
    // What `stored` points into when the entry was read from the file
    // (shared by the entries read together); copies of the entry share it.
    QByteArray storage;

    bool isNull() const { return !isChanged && stored.isNull(); }
    // The value, decoded as QSettings reads it back as a byte array.
    QByteArray bytes() const;
};

// A bulk group as SettingsStore::bulkGroup found it: where each entry's text
// stands in the file, which it keeps open (as it was, whatever is written
// meanwhile) while any copy of the group lives. An entry's text is read when
// it is looked up. Read-only after it is made: any thread may look entries up.
class SettingsBulkGroup
{
public:
    SettingsBulkGroup();
    ~SettingsBulkGroup();
    SettingsBulkGroup(const SettingsBulkGroup&);
    SettingsBulkGroup& operator=(const SettingsBulkGroup&);
    SettingsBulkGroup(SettingsBulkGroup&&) noexcept;
    SettingsBulkGroup& operator=(SettingsBulkGroup&&) noexcept;

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    // The entry of a key inside the group, given as the file writes it
    // (iniEscapedKey: letters, digits, '_', '-' and '.' stand as they are);
    // null when there is none, or when its text could not be read.
    SettingsBulkEntry find(QByteArrayView fileKey) const;
    // The entries of several keys, in the order given, read together: one
    // read for each run of them that stand close together in the file.
    QList<SettingsBulkEntry> find(const QList<QByteArrayView>& fileKeys) const;
    // Every entry, in no particular order, with its key as the file writes it.
    void forEach(const std::function<void(QByteArrayView fileKey, const SettingsBulkEntry& entry)>& visit) const;

private:
    friend class SettingsStore;
    struct Data;
    // The group of the file at `path` whose entries have `prefix` (with its
    // slash), with `changes`' bulk entries on top as if written.
    static SettingsBulkGroup read(const QString& path, const QString& prefix, const SettingsChanges& changes);
    // The same group from a file already gone through (indexSettingsFile,
    // entries wanted), with `changes`' bulk entries on top: the pieces'
    // lines are used up. Kept with the file, which the group keeps open.
    static SettingsBulkGroup fromIndex(std::unique_ptr<SettingsFile> file, QList<PieceIndex>& pieces,
                                       const QString& prefix, const SettingsChanges& changes);

    std::shared_ptr<const Data> d;
};
