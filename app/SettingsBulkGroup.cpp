#include "SettingsBulkGroup.h"

#include "IniFormat.h"
#include "IniPatch.h"
#include "SettingsFile.h"

#include <QHash>
#include <QMap>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>

#include <cstring>

struct SettingsBulkGroup::Data
{
    // Where an entry's text stands in the file, or which change of this run
    // it is.
    struct Slot
    {
        qint64 offset = 0;
        qsizetype length = 0;
        qsizetype change = -1; // in `changes`; -1 for the file's text
    };

    std::unique_ptr<SettingsFile> file;
    // The keys as the file writes them, one after the other in a few long
    // texts that the entries' keys point into.
    QList<QByteArray> keyTexts;
    // The texts of this run's changes, as the file will hold them.
    QList<QByteArray> changes;
    QHash<QByteArrayView, Slot> entries;

    // The entries of `places` (null ones stay null), the texts that stand
    // close together in the file read at once.
    QList<SettingsBulkEntry> read(const QList<const Slot*>& places) const;
};

SettingsBulkGroup::SettingsBulkGroup() = default;
SettingsBulkGroup::~SettingsBulkGroup() = default;
SettingsBulkGroup::SettingsBulkGroup(const SettingsBulkGroup&) = default;
SettingsBulkGroup& SettingsBulkGroup::operator=(const SettingsBulkGroup&) = default;
SettingsBulkGroup::SettingsBulkGroup(SettingsBulkGroup&&) noexcept = default;
SettingsBulkGroup& SettingsBulkGroup::operator=(SettingsBulkGroup&&) noexcept = default;

qsizetype SettingsBulkGroup::size() const
{
    return d ? d->entries.size() : 0;
}

namespace {

// Entries whose texts lie at most this far apart are read with one read;
// one read holds at most about this much.
constexpr qint64 kReadGap = 4096;
constexpr qint64 kLongestRead = 1 << 20;

} // namespace

QList<SettingsBulkEntry> SettingsBulkGroup::Data::read(const QList<const Slot*>& places) const
{
    QList<SettingsBulkEntry> result(places.size());
    QList<qsizetype> order;
    order.reserve(places.size());
    for (qsizetype i = 0; i < places.size(); ++i) {
        const Slot* slot = places.at(i);
        if (!slot)
            continue;
        if (slot->change >= 0) {
            result[i].storage = changes.at(slot->change);
            result[i].stored = result[i].storage;
        } else if (slot->length == 0) {
            result[i].stored = QByteArrayView("", 0);
        } else {
            order.append(i);
        }
    }
    std::sort(order.begin(), order.end(),
              [&places](qsizetype a, qsizetype b) { return places.at(a)->offset < places.at(b)->offset; });
    for (qsizetype first = 0; first < order.size();) {
        const qint64 from = places.at(order.at(first))->offset;
        qint64 to = from + places.at(order.at(first))->length;
        qsizetype last = first + 1;
        while (last < order.size()) {
            const Slot* next = places.at(order.at(last));
            if (next->offset - to > kReadGap || next->offset + next->length - from > kLongestRead)
                break;
            to = qMax(to, next->offset + next->length);
            ++last;
        }
        QByteArray storage(qsizetype(to - from), Qt::Uninitialized);
        if (file->readAt(from, storage.data(), storage.size()) == storage.size()) {
            for (qsizetype k = first; k < last; ++k) {
                const Slot* slot = places.at(order.at(k));
                SettingsBulkEntry& entry = result[order.at(k)];
                entry.storage = storage;
                entry.stored = QByteArrayView(storage.constData() + (slot->offset - from), slot->length);
            }
        }
        first = last;
    }
    return result;
}

SettingsBulkEntry SettingsBulkGroup::find(QByteArrayView fileKey) const
{
    if (!d)
        return {};
    const auto found = d->entries.constFind(fileKey);
    if (found == d->entries.constEnd())
        return {};
    return d->read({&found.value()}).first();
}

QList<SettingsBulkEntry> SettingsBulkGroup::find(const QList<QByteArrayView>& fileKeys) const
{
    if (!d)
        return QList<SettingsBulkEntry>(fileKeys.size());
    QList<const Data::Slot*> places;
    places.reserve(fileKeys.size());
    for (const QByteArrayView key : fileKeys) {
        const auto found = d->entries.constFind(key);
        places.append(found == d->entries.constEnd() ? nullptr : &found.value());
    }
    return d->read(places);
}

void SettingsBulkGroup::forEach(
    const std::function<void(QByteArrayView fileKey, const SettingsBulkEntry& entry)>& visit) const
{
    if (!d)
        return;
    // In runs of entries, each run read at once.
    QList<QByteArrayView> keys;
    QList<const Data::Slot*> places;
    const auto flush = [&] {
        const QList<SettingsBulkEntry> entries = d->read(places);
        for (qsizetype i = 0; i < entries.size(); ++i)
            visit(keys.at(i), entries.at(i));
        keys.clear();
        places.clear();
    };
    for (auto it = d->entries.constBegin(); it != d->entries.constEnd(); ++it) {
        keys.append(it.key());
        places.append(&it.value());
        if (places.size() == 4096)
            flush();
    }
    flush();
}

QByteArray SettingsBulkEntry::bytes() const
{
    if (isChanged)
        return changed;
    return stored.isNull() ? QByteArray() : iniDecodedBytes(stored);
}

SettingsBulkGroup SettingsBulkGroup::read(const QString& path, const QString& prefix, const SettingsChanges& changes)
{
    auto file = std::make_unique<SettingsFile>(path);
    // The group is most of a large file: the file is gone through in pieces
    // on the pool, each piece read into memory of its own and let go once
    // its lines are found, and the pieces gathered in file order so that a
    // key given twice keeps its later value. No entry's text is read here.
    // A file that cannot be read reads as no entries.
    QList<PieceIndex> pieces = indexSettingsFile(*file, true).value_or(QList<PieceIndex>());
    return fromIndex(std::move(file), pieces, prefix, changes);
}

SettingsBulkGroup SettingsBulkGroup::fromIndex(std::unique_ptr<SettingsFile> file, QList<PieceIndex>& pieces,
                                               const QString& prefix, const SettingsChanges& changes)
{
    auto data = std::make_shared<SettingsBulkGroup::Data>();
    data->file = std::move(file);
    qsizetype total = 0;
    for (const PieceIndex& piece : std::as_const(pieces))
        total += piece.lines.size();
    data->entries.reserve(total + changes.bulkKeys.size());
    // QSettings reads the group's entries from every section whose keys fall
    // in it: its own sections, and also keys with the group in their name in
    // the general section ("libraryScanCache\ab"), read before those, and
    // the keys of sections inside it ("[libraryScanCache\sub]"), read after
    // them in the order of their names. The program writes neither kind;
    // only the lines of those sections are looked at for them.
    using Slot = SettingsBulkGroup::Data::Slot;
    QHash<QByteArray, Slot> fromGeneral;
    QMap<QString, QList<std::pair<QByteArray, Slot>>> fromInside;
    QString section; // the text before any header is the general section's
    for (PieceIndex& piece : pieces) {
        data->keyTexts.append(piece.keys);
        const QByteArray& keys = data->keyTexts.last();
        qsizetype header = 0;
        bool own = section == prefix;
        for (const PieceIndex::Line& line : std::as_const(piece.lines)) {
            while (header < piece.sections.size() && piece.sections.at(header).first < line.begin) {
                section = piece.sections.at(header++).second;
                own = section == prefix;
            }
            Slot slot;
            slot.offset = line.value;
            slot.length = line.valueLength;
            const QByteArrayView key(keys.constData() + line.key, line.keyLength);
            // As in QSettings, a line with nothing before its '=' names no
            // key anyone can read.
            if (key.isEmpty())
                continue;
            if (own) {
                data->entries.insert(key, slot);
            } else if (section.isEmpty() || section.startsWith(prefix)) {
                const QString full = section + iniUnescapedKey(key);
                if (full.startsWith(prefix) && full.size() > prefix.size()) {
                    const QByteArray inGroup = iniEscapedKey(full.mid(prefix.size()));
                    if (section.isEmpty())
                        fromGeneral.insert(inGroup, slot);
                    else
                        fromInside[section].append({inGroup, slot});
                }
            }
        }
        while (header < piece.sections.size())
            section = piece.sections.at(header++).second;
        piece.lines = QList<PieceIndex::Line>();
    }
    if (!fromGeneral.isEmpty() || !fromInside.isEmpty()) {
        QByteArray derived;
        QList<std::pair<qsizetype, qsizetype>> places; // in `derived`
        QList<std::pair<Slot, bool>> derivedSlots; // and whether it gives way to the group's own
        const auto add = [&](const QByteArray& key, const Slot& slot, bool givesWay) {
            places.append({derived.size(), key.size()});
            derived += key;
            derivedSlots.append({slot, givesWay});
        };
        for (auto it = fromGeneral.constBegin(); it != fromGeneral.constEnd(); ++it)
            add(it.key(), it.value(), true);
        for (const auto& entries : std::as_const(fromInside)) {
            for (const auto& [key, slot] : entries)
                add(key, slot, false);
        }
        data->keyTexts.append(derived);
        const QByteArray& keys = data->keyTexts.last();
        for (qsizetype i = 0; i < places.size(); ++i) {
            const QByteArrayView key(keys.constData() + places.at(i).first, places.at(i).second);
            if (!derivedSlots.at(i).second || !data->entries.contains(key))
                data->entries.insert(key, derivedSlots.at(i).first);
        }
    }
    // This run's changes on top, in their file form, as if written.
    data->keyTexts.append(changes.bulkStorage);
    for (qsizetype i = 0; i < changes.bulkKeys.size(); ++i) {
        const QByteArrayView key(changes.bulkKeys.at(i));
        if (const std::optional<QByteArrayView>& text = changes.bulkTexts.at(i)) {
            SettingsBulkGroup::Data::Slot slot;
            slot.change = data->changes.size();
            data->changes.append(text->toByteArray());
            data->entries.insert(key, slot);
        } else {
            data->entries.remove(key);
        }
    }
    SettingsBulkGroup result;
    result.d = std::move(data);
    return result;
}
