// The settings store's reading and patching of the INI file, checked
// against QSettings: a settings file of any text, read by the store in
// pieces of a size the input chooses (so that its text falls across the
// places where pieces are cut), then a few changes and removals through the
// store and a write. The store must read from the file, its scan cache group
// included, what QSettings reads; QSettings must read back from the written
// file every key it read from the old one, with the changes on top, and the
// store must again read what QSettings reads.
//
// Input: one byte with the number of operations (low four bits) and the
// size of the pieces (high four bits: 0 for the usual size, else 2 to the
// power of one less, one byte to 16 KiB), then each operation as a kind
// byte, a key length byte, the key's bytes, a value length byte and the
// value's bytes; the rest of the input is the file.
#include "FuzzSupport.h"
#include "IniFormat.h"
#include "SettingsFile.h"
#include "SettingsStore.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSettings>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace {

struct Reader
{
    QByteArrayView data;
    qsizetype pos = 0;

    int byte() { return pos < data.size() ? uchar(data.at(pos++)) : 0; }
    QByteArray bytes(int count)
    {
        const qsizetype n = qMin<qsizetype>(count, data.size() - pos);
        const QByteArray result = data.sliced(pos, n).toByteArray();
        pos += n;
        return result;
    }
};

// Keys as the program writes them: a group, then a name. Group names that
// are "general" in another case are left out: QSettings itself writes them
// as "General", so neither side can keep them.
const char* const kGroups[] = {"", "playback", "General", "library", "libraryScanCache", "a b", "%U0041", "x\\y",
                               "\xc3\xa9t\xc3\xa9"};

QString keyFrom(int groupByte, const QByteArray& name)
{
    const QString group = QString::fromUtf8(kGroups[groupByte % (sizeof kGroups / sizeof kGroups[0])]);
    QString key = QString::fromUtf8(name);
    key.replace(QLatin1Char('/'), QLatin1Char('_'));
    if (key.isEmpty())
        key = QStringLiteral("k");
    return group.isEmpty() ? key : group + QLatin1Char('/') + key;
}

// Values compared by their serialised form, so that a NaN inside a streamed
// value equals itself.
QByteArray streamed(const QVariant& value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value.metaType().id() << value;
    return bytes;
}

bool same(const QVariant& a, const QVariant& b)
{
    return a.metaType() == b.metaType() && (a == b || streamed(a) == streamed(b));
}

QString shown(const QVariant& value)
{
    QString text;
    QDebug(&text) << value;
    return text;
}

// What QSettings reads back for a value it wrote itself (typed values come
// back as text, a text list holding a NUL as a list of variants).
QVariant asQSettingsReadsIt(const QVariant& value)
{
    static int round = 0;
    const QString path = QDir(fuzzAppDir()).filePath(QStringLiteral("value-%1.ini").arg(++round));
    {
        QSettings writer(path, QSettings::IniFormat);
        writer.setValue(QStringLiteral("k"), value);
    }
    QVariant read;
    {
        const QString copy = path + QStringLiteral(".read");
        QFile::copy(path, copy);
        QSettings reader(copy, QSettings::IniFormat);
        read = reader.value(QStringLiteral("k"));
        QFile::remove(copy);
    }
    QFile::remove(path);
    return read;
}

// The scan cache's group as QSettings reads it, by key inside the group.
QHash<QString, QByteArray> bulkGroupOf(const QMap<QString, QVariant>& keys)
{
    const QString prefix = QStringLiteral("libraryScanCache/");
    QHash<QString, QByteArray> group;
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        // "libraryScanCache/" itself (a line "=x" in the group's section)
        // names no key anyone can read.
        if (it.key().startsWith(prefix) && it.key().size() > prefix.size())
            group.insert(it.key().mid(prefix.size()), it.value().toByteArray());
    }
    return group;
}

// The store reads what QSettings reads from the file: every key outside the
// scan cache's group, and that group whole.
void storeReadsAsQSettings(const QMap<QString, QVariant>& keys, const char* when)
{
    SettingsStore& store = SettingsStore::instance();
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        if (it.key().startsWith(QLatin1String("libraryScanCache/")) || it.key().isEmpty())
            continue;
        if (!same(store.value(it.key()), it.value()))
            fuzzFail(when, it.key() + QLatin1String(": store ") + shown(store.value(it.key())) + QLatin1String(", QSettings ")
                               + shown(it.value()));
    }
    const QHash<QString, QByteArray> expected = bulkGroupOf(keys);
    const QHash<QString, QByteArray> read = store.groupBytes(QStringLiteral("libraryScanCache"));
    if (read != expected) {
        QStringList differing;
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            if (read.value(it.key()) != it.value() || !read.contains(it.key()))
                differing.append(it.key());
        }
        for (auto it = read.constBegin(); it != read.constEnd(); ++it) {
            if (!expected.contains(it.key()))
                differing.append(it.key() + QLatin1String(" (not in QSettings)"));
        }
        fuzzFail(when, QLatin1String("scan cache entries: ") + differing.join(QLatin1String(", ")));
    }
}

// Reads a file as a program started afterwards reads it: a copy under a new
// name, which no QSettings handle of this process has cached.
QMap<QString, QVariant> readBack(const QString& path)
{
    static int round = 0;
    const QString copy = QDir(fuzzAppDir()).filePath(QStringLiteral("read-%1.ini").arg(++round));
    QFile::remove(copy);
    QFile::copy(path, copy);
    QMap<QString, QVariant> keys;
    {
        QSettings settings(copy, QSettings::IniFormat);
        for (const QString& key : settings.allKeys())
            keys.insert(key, key.isEmpty() ? QVariant() : settings.value(key));
    }
    QFile::remove(copy);
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    Reader in{QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size))};
    struct Operation
    {
        QString key;
        std::optional<QVariant> value;
    };
    QList<Operation> operations;
    const int first = in.byte();
    const int count = first & 0x0f;
    const int pieces = first >> 4;
    setSettingsPieceBytes(pieces == 0 ? 0 : qint64(1) << (pieces - 1));
    for (int i = 0; i < count; ++i) {
        const int kind = in.byte();
        const QByteArray name = in.bytes(in.byte() & 0x1f);
        const QByteArray value = in.bytes(in.byte());
        const QString key = keyFrom(kind >> 2, name);
        switch (kind & 3) {
        case 0:
            operations.append({key, std::nullopt});
            break;
        case 1:
            operations.append({key, QVariant(QString::fromUtf8(value))});
            break;
        case 2: {
            QStringList list = QString::fromUtf8(value).split(QLatin1Char(','));
            if (list.size() < 2)
                list.append(QString());
            operations.append({key, QVariant(list)});
            break;
        }
        default:
            operations.append({key, QVariant(value)});
        }
    }
    const QByteArray text = in.bytes(int(in.data.size() - in.pos));

    SettingsStore& store = SettingsStore::instance();
    const QString path = store.fileName();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        // Put in place as a new file, so the store sees a new version even
        // when size and time match the last one's.
        const QString staged = path + QStringLiteral(".staged");
        QFile file(staged);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            fuzzFail("could not write the settings file", staged);
        file.close();
        QFile::remove(path);
        if (!QFile::rename(staged, path))
            fuzzFail("could not put the settings file in place", path);
    }

    QMap<QString, QVariant> expected = readBack(path);
    storeReadsAsQSettings(expected, "the store reads the file otherwise than QSettings");
    for (const Operation& operation : std::as_const(operations)) {
        if (operation.value) {
            store.setValue(operation.key, *operation.value);
            expected.insert(operation.key, asQSettingsReadsIt(*operation.value));
        } else {
            store.remove(operation.key);
            expected.remove(operation.key);
        }
    }
    if (!store.flush())
        fuzzFail("the write failed", store.lastWriteError());

    const QMap<QString, QVariant> written = readBack(path);
    if (written.keys() != expected.keys()) {
        fuzzFail("QSettings reads other keys from the written file",
                 QStringLiteral("expected %1\nread %2")
                     .arg(QStringList(expected.keys()).join(QLatin1String(" | ")),
                          QStringList(written.keys()).join(QLatin1String(" | "))));
    }
    const QHash<QString, QByteArray> bulk = store.groupBytes(QStringLiteral("libraryScanCache"));
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        const QVariant read = written.value(it.key());
        if (!same(read, it.value()))
            fuzzFail("QSettings reads another value", it.key() + QLatin1String(": expected ") + shown(it.value())
                                                          + QLatin1String(", read ") + shown(read));
        const QString bulkKey = it.key().mid(int(qstrlen("libraryScanCache/")));
        if (it.key().startsWith(QLatin1String("libraryScanCache/")) && bulk.contains(bulkKey)) {
            if (bulk.value(bulkKey) != read.toByteArray())
                fuzzFail("the store reads another scan cache entry", it.key());
        } else if (!same(store.value(it.key()), read)) {
            fuzzFail("the store reads another value than QSettings",
                     it.key() + QLatin1String(": store ") + shown(store.value(it.key())) + QLatin1String(", QSettings ")
                         + shown(read));
        }
    }
    return 0;
}
