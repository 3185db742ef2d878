#include "AppPaths.h"
#include "AppSettings.h"
#include "IniFormat.h"
#include "Launcher.h"
#include "SettingsFile.h"
#include "SettingsStore.h"
#include "TestAppDir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMap>
#include <QPoint>
#include <QProcess>
#include <QRandomGenerator>
#include <QRect>
#include <QScopeGuard>
#include <QSettings>
#include <QSize>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// What QSettings itself gives back for a value once it has been through its
// own file (typed values come back as text, lists as text lists).
// (A handle on the file that wrote it would still hold the typed value:
// the file is read under another name.)
QVariant viaQSettings(const QString& folder, const QString& key, const QVariant& value)
{
    const QString path = QDir(folder).filePath(QStringLiteral("reference.ini"));
    const QString copy = QDir(folder).filePath(QStringLiteral("reference-copy.ini"));
    QFile::remove(path);
    QFile::remove(copy);
    {
        QSettings writer(path, QSettings::IniFormat);
        writer.setValue(key, value);
    }
    QFile::copy(path, copy);
    QSettings reader(copy, QSettings::IniFormat);
    return reader.value(key);
}

// Values compared the way a caller sees them: same type and same content.
bool sameValue(const QVariant& a, const QVariant& b)
{
    return a.metaType() == b.metaType() && a == b;
}

const int kCacheEntries = 3000;

QByteArray cacheEntry(int i, int round)
{
    return QByteArray("{\"album\":\"\xc3\x85lbum \\\"x\\\", \\\\ ") + QByteArray::number(i)
        + "\",\"metadata\":[\"tag.title: a=b; c\"],\"round\":" + QByteArray::number(round) + "}";
}

// The child side of the kill test: saves again and again, each save a new
// volume and a rewrite of a sizeable scan cache, reporting each one written.
int keepSaving(const QString& appFolder)
{
    setAppDirPathOverride(appFolder);
    useIniSettingsInConfigDir();
    SettingsStore& store = SettingsStore::instance();
    store.setWriteDelay(0);
    for (int round = 1;; ++round) {
        AppSettings record;
        record.volume = round % 2 ? 0.25 : 0.75;
        record.save();
        for (int i = 0; i < kCacheEntries; i += 7)
            store.setValue(QStringLiteral("libraryScanCache/%1").arg(i, 40, 10, QLatin1Char('0')),
                           cacheEntry(i, round));
        store.flush();
        std::printf("saved %d\n", round);
        std::fflush(stdout);
    }
}

// The child side of the quit test: a save that would wait a minute, then
// the event loop ends and the process leaves at once.
int saveAndQuit(const QString& appFolder)
{
    setAppDirPathOverride(appFolder);
    useIniSettingsInConfigDir();
    SettingsStore::instance().setWriteDelay(60000);
    AppSettings record;
    record.volume = 0.4;
    record.save();
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    std::_Exit(0);
}

} // namespace

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void init() { SettingsStore::instance().setWriteDelay(250); }

    void iniValuesMatchQSettings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("text") << "a/text" << QVariant("plain words");
        QTest::newRow("blanks around") << "a/blanks" << QVariant("  padded  ");
        QTest::newRow("separators") << "a/separators" << QVariant("one, two; three = four");
        QTest::newRow("escapes") << "a/escapes" << QVariant("quote \" back \\ tab \t line \n bell \a end\r");
        QTest::newRow("control and digit") << "a/control" << QVariant(QString::fromUtf8("\x01" "1f"));
        QTest::newRow("nul") << "a/nul" << QVariant(QString(QChar(0)) + QStringLiteral("x"));
        QTest::newRow("unicode") << "a/unicode" << QVariant(QString::fromUtf8("é 中文 \xF0\x9F\x8E\xB5"));
        QTest::newRow("at sign") << "a/at" << QVariant("@not a type");
        QTest::newRow("empty text") << "a/empty" << QVariant(QString());
        QTest::newRow("text list") << "a/list" << QVariant(QStringList({"/music/a", "/music/b, c", " d "}));
        QTest::newRow("one entry list") << "a/one" << QVariant(QStringList({"/music"}));
        QTest::newRow("empty list") << "a/none" << QVariant(QStringList());
        QTest::newRow("list of blank") << "a/blank" << QVariant(QStringList({QString()}));
        QTest::newRow("doubles") << "dsp/eq" << QVariant(QVariantList({1.5, -2.0, 0.0, 1e-7}));
        QTest::newRow("list with at") << "a/atlist" << QVariant(QStringList({"@x", "y"}));
        QTest::newRow("int") << "a/int" << QVariant(-133);
        QTest::newRow("double") << "a/double" << QVariant(0.1);
        QTest::newRow("bool") << "a/bool" << QVariant(false);
        QTest::newRow("bytes") << "libraryScanCache/0123abcd"
                               << QVariant(QByteArray::fromHex("7b2274223a22c3a95c22222c226e223a5b312c325d7d00ff61"));
        QTest::newRow("bytes unquoted") << "libraryScanCache/1" << QVariant(QByteArray("{\"a\":1}\x01" "1\x7f" "f"));
        QTest::newRow("bytes with blanks") << "libraryScanCache/2" << QVariant(QByteArray("  a\tb  "));
        QTest::newRow("bytes empty") << "libraryScanCache/3" << QVariant(QByteArray(""));
        QTest::newRow("rect") << "g/rect" << QVariant(QRect(1, 2, 3, 4));
        QTest::newRow("size") << "g/size" << QVariant(QSize(5, 6));
        QTest::newRow("point") << "g/point" << QVariant(QPoint(-7, 8));
        QTest::newRow("date time") << "g/when" << QVariant(QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC));
        QTest::newRow("variant map") << "g/map" << QVariant(QVariantMap({{"k", 1}, {"s", "v"}}));
        QTest::newRow("key with slashes") << "orvane/duration/https:/host/a b.flac" << QVariant(qint64(215000));
        QTest::newRow("key to normalise") << "/orvane//duration/x/" << QVariant("y");
        QTest::newRow("key with escapes") << "lyrics/déclined%20 tracks" << QVariant("x");
        QTest::newRow("general group") << "General/x" << QVariant("in a group named General");
        QTest::newRow("no group") << "plain" << QVariant("top level");
    }

    // Both ways: what QSettings wrote reads back the same through the store's
    // reader, and what the store wrote reads back in QSettings as QSettings'
    // own file would.
    void iniValuesMatchQSettings()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        TestAppDir dir;
        const QVariant expected = viaQSettings(dir.path(), key, value);

        const QString written = dir.filePath("by-qsettings.ini");
        {
            QSettings settings(written, QSettings::IniFormat);
            settings.setValue("other/before", "b");
            settings.setValue(key, value);
            settings.setValue("other/zafter", "a");
        }
        QFile file(written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        int seen = 0;
        const QString normalised = key.split('/', Qt::SkipEmptyParts).join('/');
        forEachIniEntry(file.readAll(), [&](const QString& k, QByteArrayView raw) {
            if (k != normalised)
                return;
            ++seen;
            QVERIFY2(sameValue(iniDecodedValue(raw), expected), qPrintable(iniDecodedValue(raw).toString()));
            if (expected.metaType().id() == QMetaType::QByteArray)
                QCOMPARE(iniDecodedBytes(raw), expected.toByteArray());
        });
        QCOMPARE(seen, 1);

        {
            QSettings settings;
            settings.setValue("other/kept", "k");
        }
        SettingsStore& store = SettingsStore::instance();
        store.setValue(key, value);
        const bool bulk = key.startsWith("libraryScanCache/");
        if (!bulk)
            QVERIFY(sameValue(store.value(key), value));
        store.flush();
        QSettings settings;
        QCOMPARE(settings.status(), QSettings::NoError);
        QVERIFY(sameValue(settings.value(key), expected));
        QCOMPARE(settings.value("other/kept").toString(), QStringLiteral("k"));
        if (!bulk) {
            // A store that reads the file afresh (a new run) sees QSettings' value.
            const QString copy = store.fileName();
            setAppDirPathOverride(dir.filePath("next"));
            useIniSettingsInConfigDir();
            QDir().mkpath(QFileInfo(SettingsStore::instance().fileName()).absolutePath());
            QVERIFY(QFile::copy(copy, SettingsStore::instance().fileName()));
            QVERIFY(sameValue(SettingsStore::instance().value(key), expected));
            setAppDirPathOverride(dir.path());
            useIniSettingsInConfigDir();
        } else {
            QCOMPARE(store.groupBytes("libraryScanCache").value(key.section('/', 1)), value.toByteArray());
        }
    }

    // The bulk group as read straight from the file's bytes holds what
    // QSettings reads for that group, with this run's changes on top: keys
    // given twice, a group in two sections, keys spelled with escapes,
    // comments and a torn last line (a write cut short by a crash).
    void bulkGroupReadsWhatQSettingsReads()
    {
        TestAppDir dir;
        const QString path = SettingsStore::instance().fileName();
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[library]\nfolders=/music\n\n"
                       "[libraryScanCache]\n"
                       "aa=\"@ByteArray({\\\"a\\\":1,\\\"b\\\":\\\"\\xc3\\xa9\\\"})\"\n"
                       "bb=@ByteArray(first)\n"
                       "; a comment\n"
                       "%63c=@ByteArray(escaped key)\n"
                       "  dd  =  @ByteArray(blanks)  \n"
                       "bb=@ByteArray(second)\n"
                       "plain=not a byte array\n"
                       "\n[other]\nx=1\n\n"
                       "[libraryScanCache]\n"
                       "ee=@ByteArray(another section)\n"
                       "ff=\"@ByteArray({\\\"torn\\\":");
        }
        SettingsStore& store = SettingsStore::instance();
        store.setWriteDelay(60000);
        store.setValue("libraryScanCache/gg", QByteArray("set in this run"));
        store.setValue("libraryScanCache/aa", QByteArray("changed"));
        store.remove("libraryScanCache/dd");

        const SettingsBulkGroup group = store.bulkGroup("libraryScanCache");
        QSettings settings(path, QSettings::IniFormat);
        settings.beginGroup("libraryScanCache");
        QStringList keys = settings.childKeys();
        keys.removeAll("dd");
        keys.append("gg");
        QCOMPARE(group.size(), keys.size());
        for (const QString& key : std::as_const(keys)) {
            const SettingsBulkEntry entry = group.find(iniEscapedKey(key));
            QVERIFY2(!entry.isNull(), qPrintable(key));
            const QByteArray expected = key == "gg" ? QByteArray("set in this run")
                : key == "aa"                       ? QByteArray("changed")
                                                    : settings.value(key).toByteArray();
            QCOMPARE(entry.bytes(), expected);
        }
        QVERIFY(group.find("dd").isNull());
        QVERIFY(group.find("zz").isNull());
        QCOMPARE(group.find("bb").bytes(), QByteArray("second"));
        QCOMPARE(group.find("cc").bytes(), QByteArray("escaped key"));
        store.flush();
        store.setWriteDelay(250);
    }

    // The store reads a large file in pieces, each found on its own, and
    // skips the scan cache's section; whatever text the file holds, what it
    // reads is what QSettings reads, wherever the pieces are cut: a quoted
    // value (typed by hand) may run over line ends, and a line inside it
    // that starts with '[' is no header.
    void readsAsQSettingsWhateverThePieces_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("pieceBytes"); // 0: the usual size
        const QList<std::pair<const char*, QByteArray>> texts = {
            {"quoted value over lines",
             "[libraryScanCache]\naa=@ByteArray(first)\nbb=\"@ByteArray(typed\nover=lines\n[by hand])\"\n"
             "cc=@ByteArray(after)\n[playback]\nvolume=0.5\n"},
            {"header inside a quoted value",
             "[playback]\nvolume=0.5\n[libraryScanCache]\naa=\"@ByteArray(x\n[playback]\nvolume=0.03\n)\"\n"
             "bb=@ByteArray(y)\n"},
            {"escaped line end",
             "[libraryScanCache]\naa=@ByteArray(a)\\\nbb=@ByteArray(b)\n[playback]\nvolume=0.5\n"},
            {"escaped line end, crlf",
             "[libraryScanCache]\r\naa=@ByteArray(a)\\\r\nbb=@ByteArray(b)\r\n[playback]\r\nvolume=0.5\r\n"},
            {"cr line ends", "[libraryScanCache]\raa=\"@ByteArray(x\r[playback]\rvolume=0.03)\"\r[playback]\rvolume=0.5\r"},
            {"comment holding a quote", "[libraryScanCache]\n; a \"quote\naa=@ByteArray(a)\n[playback]\nvolume=0.5\n"},
            {"byte order mark", "\xef\xbb\xbf[libraryScanCache]\naa=\"@ByteArray(x\n[playback]\n)\"\n[playback]\nvolume=0.5\n"},
            {"a key in two sections", "[a]\nb=2\n[General]\na\\b=1\n[libraryScanCache]\naa=@ByteArray(x)\n"},
            {"scan cache keys outside its sections",
             "[libraryScanCache]\naa=@ByteArray(own)\nbb=@ByteArray(own b)\n[General]\nlibraryScanCache\\aa=@ByteArray(g)\n"
             "libraryScanCache\\cc=@ByteArray(general c)\n[libraryScanCache\\sub]\nk=@ByteArray(inside)\n"},
        };
        for (const auto& [name, text] : texts) {
            for (const qint64 pieceBytes : {7, 64, 1000}) {
                QTest::addRow("%s, pieces of %lld", name, static_cast<long long>(pieceBytes)) << text << pieceBytes;
            }
            // At the usual size: the text set where a piece ends, behind a
            // scan cache that fills the pieces before it.
            QByteArray large = "[libraryScanCache]\n";
            for (int i = 0; large.size() < 262144 - text.size() / 2; ++i)
                large += "filler" + QByteArray::number(i) + "=@ByteArray(" + QByteArray(200, 'f') + ")\n";
            QTest::addRow("%s, where a large file's piece ends", name) << large + text << qint64(0);
        }
    }

    void readsAsQSettingsWhateverThePieces()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, pieceBytes);
        setSettingsPieceBytes(pieceBytes);
        const auto usualPieces = qScopeGuard([] { setSettingsPieceBytes(0); });
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        const QString path = store.fileName();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        const QString copy = dir.filePath(QStringLiteral("copy.ini"));
        QVERIFY(QFile::copy(path, copy));
        QSettings settings(copy, QSettings::IniFormat);
        QMap<QString, QByteArray> bulk;
        for (const QString& key : settings.allKeys()) {
            if (key.startsWith(QLatin1String("libraryScanCache/")))
                bulk.insert(key.mid(17), settings.value(key).toByteArray());
            else
                QVERIFY2(sameValue(store.value(key), settings.value(key)), qPrintable(key));
        }
        QCOMPARE(store.value("playback/volume"), settings.value("playback/volume"));
        const QHash<QString, QByteArray> group = store.groupBytes("libraryScanCache");
        QMap<QString, QByteArray> read;
        for (auto it = group.cbegin(); it != group.cend(); ++it)
            read.insert(it.key(), it.value());
        QCOMPARE(read, bulk);
    }

    // The scan cache's entries found by the store's own read of a large
    // file serve the first bulk group after it only while they are still
    // what the file and this run hold: not once another program has
    // replaced the file, nor with a change of this run waiting.
    void bulkGroupAfterTheStoresReadIsCurrent_data()
    {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("file replaced by another program") << true;
        QTest::newRow("a change waiting") << false;
    }

    void bulkGroupAfterTheStoresReadIsCurrent()
    {
        QFETCH(bool, replaced);
        setSettingsPieceBytes(64);
        const auto usualPieces = qScopeGuard([] { setSettingsPieceBytes(0); });
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        const QString path = store.fileName();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        const auto write = [](const QString& to, const QByteArray& text) {
            QFile file(to);
            return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
        };
        QVERIFY(write(path, "[playback]\nvolume=0.5\n[libraryScanCache]\naa=@ByteArray(old a)\n"
                            "bb=@ByteArray(old b)\n"));
        QCOMPARE(store.value("playback/volume").toString(), QStringLiteral("0.5"));
        store.setWriteDelay(60000);
        const auto usualDelay = qScopeGuard([&store] {
            store.flush();
            store.setWriteDelay(250);
        });
        QHash<QString, QByteArray> expected{{"aa", "old a"}, {"bb", "old b"}};
        if (replaced) {
            const QString next = path + QStringLiteral(".next");
            QVERIFY(write(next, "[playback]\nvolume=0.5\n[libraryScanCache]\naa=@ByteArray(new a)\n"
                                "cc=@ByteArray(new c)\n"));
            QVERIFY(::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()) == 0);
            expected = {{"aa", "new a"}, {"cc", "new c"}};
        } else {
            store.setValue("libraryScanCache/dd", QByteArray("set in this run"));
            expected.insert("dd", "set in this run");
        }
        QCOMPARE(store.groupBytes("libraryScanCache"), expected);
    }

    // Whatever text the file holds (typed by hand, cut short, written by
    // another program), a write through the store leaves a file that
    // QSettings reads back key for key: every key it read before, with the
    // changes on top, and the same values the store itself reads.
    void hostileTextReadsBackKeyForKey_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("trailing backslash") << QByteArray("[playback]\noutputDeviceName=C:\\\n");
        QTest::newRow("trailing backslash at the end") << QByteArray("[playback]\noutputDeviceName=C:\\");
        QTest::newRow("trailing backslash, crlf") << QByteArray("[playback]\r\noutputDeviceName=C:\\\r\n");
        QTest::newRow("backslash swallowing a header")
            << QByteArray("[playback]\noutputDeviceName=C:\\\n[library]\nfolders=/music\n");
        QTest::newRow("unclosed quote") << QByteArray("[playback]\noutputDeviceName=\"C:\\\\music\n");
        QTest::newRow("unclosed quote, general section") << QByteArray("mode=\"lowend\n");
        QTest::newRow("unclosed quote ending in a backslash") << QByteArray("[playback]\noutputDeviceName=\"x\\");
        QTest::newRow("unclosed quote in a header") << QByteArray("[play\"back]\nvolume=0.5\n");
        QTest::newRow("byte array left open")
            << QByteArray("[libraryScanCache]\nab=@ByteArray({\"album\":\"x\"\n[playback]\nvolume=0.5\n");
        QTest::newRow("byte array left open at the end") << QByteArray("[libraryScanCache]\nab=@ByteArray({\"a");
        QTest::newRow("empty key") << QByteArray("[playback]\n=5\nvolume=0.5\n");
        QTest::newRow("empty key, general section") << QByteArray("=x\n[playback]\nvolume=0.5\n");
        QTest::newRow("cr line ends") << QByteArray("[playback]\rvolume=0.5\r[library]\rfolders=/a, /b\r");
        QTest::newRow("cr line ends, backslash at the end") << QByteArray("[playback]\rvolume=0.5\rx=C:\\\r");
        QTest::newRow("comment after a value") << QByteArray("[playback]\nvolume=0.5 ; loud\n");
        QTest::newRow("no line end") << QByteArray("[playback]\nvolume=0.5");
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf[playback]\nvolume=0.5\n");
        QTest::newRow("line without equals") << QByteArray("[playback]\nvolume=0.5\ngarbage\n");
        QTest::newRow("key given twice") << QByteArray("[playback]\nvolume=0.1\nvolume=0.5\n");
    }

    void hostileTextReadsBackKeyForKey()
    {
        QFETCH(QByteArray, text);
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        const QString path = store.fileName();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        // As a program started afterwards reads a file: from a copy under a
        // name of its own, so no handle of this process has it cached.
        int copies = 0;
        const auto readBack = [&] {
            const QString copy = dir.filePath(QStringLiteral("copy-%1.ini").arg(++copies));
            QFile::copy(path, copy);
            QMap<QString, QVariant> keys;
            QSettings settings(copy, QSettings::IniFormat);
            for (const QString& key : settings.allKeys())
                keys.insert(key, key.isEmpty() ? QVariant() : settings.value(key)); // "=x": no readable key
            return keys;
        };

        QMap<QString, QVariant> expected = readBack();
        const QList<std::pair<QString, QVariant>> changes = {
            {"playback/volume", "0.37"},
            {"playback/newKey", "new"},
            {"library/extendedSearch", "true"},
            {"plainKey", "in the general section"},
            {"libraryScanCache/cd", QByteArray("{\"title\":\"t\"}")},
            {"newGroup/key", QStringList{"a", "b"}},
        };
        for (const auto& [key, value] : changes) {
            store.setValue(key, value);
            expected.insert(key, value);
        }
        QVERIFY(store.flush());

        const QMap<QString, QVariant> read = readBack();
        QCOMPARE(read.keys(), expected.keys());
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            QVERIFY2(sameValue(read.value(it.key()), it.value()), qPrintable(it.key()));
            if (!it.key().startsWith("libraryScanCache/"))
                QVERIFY2(sameValue(store.value(it.key()), read.value(it.key())), qPrintable(it.key()));
        }
    }

    void burstOfSavesIsOneWrite()
    {
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        store.setWriteDelay(60000);
        const int writes = store.writeCount();
        AppSettings record;
        for (int i = 0; i <= 20; ++i) {
            record.volume = i / 20.0;
            record.save();
        }
        QVERIFY(store.hasPendingWrites());
        QCOMPARE(store.writeCount(), writes);
        store.flush();
        QCOMPARE(store.writeCount(), writes + 1);
        QCOMPARE(QSettings().value("playback/volume").toDouble(), 1.0);
        // A save that changes nothing writes nothing.
        record.save();
        QVERIFY(!store.hasPendingWrites());
    }

    // Keys written through QSettings handles between two saves of the store
    // (the catalogue's durations, declined lyric builds, scan cache entries
    // of an older build, anyone's key) stay in the file; the store sees them.
    void keysOfOtherHandlesSurvive()
    {
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        store.setWriteDelay(60000);
        AppSettings record;
        record.volume = 0.5;
        record.save();
        store.flush();

        record.volume = 0.6;
        record.save(); // waiting
        {
            QSettings other;
            other.setValue("orvane/duration/https://host/a.mp3", 1234);
            other.setValue("lyrics/declinedBuildTracks", QStringList({"/m/a.flac", "/m/b.flac"}));
            other.setValue("libraryScanCache/feed", QByteArray("{\"title\":\"x\"}"));
            other.setValue("someone/else", "kept");
        }
        QCOMPARE(store.value("someone/else").toString(), QStringLiteral("kept"));
        record.dsp.preamp = -2.0;
        record.save();
        store.flush();

        QSettings settings;
        QCOMPARE(settings.value("playback/volume").toDouble(), 0.6);
        QCOMPARE(settings.value("dsp/preamp").toDouble(), -2.0);
        QCOMPARE(settings.value("orvane/duration/https://host/a.mp3").toLongLong(), 1234);
        QCOMPARE(settings.value("lyrics/declinedBuildTracks").toStringList(), QStringList({"/m/a.flac", "/m/b.flac"}));
        QCOMPARE(settings.value("libraryScanCache/feed").toByteArray(), QByteArray("{\"title\":\"x\"}"));
        QCOMPARE(settings.value("someone/else").toString(), QStringLiteral("kept"));
        QCOMPARE(settings.allKeys().size(), AppSettingsKeyCount + 4);
    }

    // A file written by the record before the store existed (QSettings, key
    // by key) loads field for field, and a file the store wrote reads in
    // QSettings as that same file does.
    void filesOfEitherKindLoadTheSame()
    {
        AppSettings record;
        record.folders = QStringList({"/music/a", "/music/b, with comma", " spaced "});
        record.volume = 0.35;
        record.autoplay = false;
        record.coverSize = 5000;
        record.trackFormat = QStringList({"artist"});
        record.location = QString::fromUtf8("/dl/Ümläut 中");
        record.visualizerWeighting = QStringLiteral("@odd");
        record.extraSkinDirs = QStringList({"/skins"});
        record.sessionKey = QStringLiteral("k=v;x");
        record.dsp.enabled = true;
        record.dsp.preamp = -3.25;
        record.dsp.eq = QList<double>({1.5, 0, -2, 0, 0, 0, 0, 0, 0, 6});
        const QByteArray entry("{\"album\":\"\xc3\x85\",\"size\":\"12\"}");
        const QList<std::pair<QString, QVariant>> typed = {
            {"library/folders", record.folders},      {"playback/volume", record.volume},
            {"playback/autoplay", record.autoplay},   {"appearance/coverSize", record.coverSize},
            {"appearance/trackFormat", record.trackFormat}, {"downloads/location", record.location},
            {"advanced/visualizerWeighting", record.visualizerWeighting},
            {"appearance/extraSkinDirs", record.extraSkinDirs}, {"lastfm/sessionKey", record.sessionKey},
            {"dsp/enabled", record.dsp.enabled},      {"dsp/preamp", record.dsp.preamp},
            {"dsp/eq", QVariantList({1.5, 0.0, -2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 6.0})},
            {"libraryScanCache/00ff", entry}};

        QString before;
        {
            TestAppDir dir;
            {
                QSettings old;
                for (const auto& [key, value] : typed)
                    old.setValue(key, value);
            }
            AppSettings loaded;
            loaded.load();
            QCOMPARE(loaded.folders, record.folders);
            QCOMPARE(loaded.volume, record.volume);
            QCOMPARE(loaded.autoplay, record.autoplay);
            QCOMPARE(loaded.coverSize, record.coverSize);
            QCOMPARE(loaded.trackFormat, record.trackFormat);
            QCOMPARE(loaded.location, record.location);
            QCOMPARE(loaded.visualizerWeighting, record.visualizerWeighting);
            QCOMPARE(loaded.extraSkinDirs, record.extraSkinDirs);
            QCOMPARE(loaded.sessionKey, record.sessionKey);
            QCOMPARE(loaded.dsp, record.dsp);
            QCOMPARE(SettingsStore::instance().groupBytes("libraryScanCache").value("00ff"), entry);
            QFile file(QSettings().fileName());
            QVERIFY(file.open(QIODevice::ReadOnly));
            before = QString::fromUtf8(file.readAll());
        }

        TestAppDir dir;
        record.save();
        SettingsStore::instance().setValue("libraryScanCache/00ff", entry);
        flushSettingsStore();
        QSettings written;
        {
            QFile file(dir.filePath("reference.ini"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(before.toUtf8());
        }
        QSettings reference(dir.filePath("reference.ini"), QSettings::IniFormat);
        for (const auto& [key, value] : typed) {
            QVERIFY2(sameValue(written.value(key), reference.value(key)), qPrintable(key));
            Q_UNUSED(value);
        }
    }

    // kill -9 at any moment of a run of saves leaves a whole file: the old
    // one or the new one, never a mix or a stub.
    void killedDuringSavesLeavesAWholeFile()
    {
#ifndef Q_OS_UNIX
        QSKIP("needs SIGKILL");
#else
        TestAppDir dir;
        for (int kill = 0; kill < 6; ++kill) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {"--keep-saving", dir.path()});
            QVERIFY(child.waitForStarted());
            // Killed after a varying number of finished writes, while the
            // next one is on its way.
            const int after = 1 + QRandomGenerator::global()->bounded(4);
            int seen = 0;
            while (seen < after) {
                QVERIFY(child.waitForReadyRead(60000));
                while (child.canReadLine()) {
                    if (child.readLine().startsWith("saved"))
                        ++seen;
                }
            }
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(30000));

            QSettings settings;
            QCOMPARE(settings.status(), QSettings::NoError);
            const double volume = settings.value("playback/volume").toDouble();
            QVERIFY2(volume == 0.25 || volume == 0.75, qPrintable(QString::number(volume)));
            QCOMPARE(settings.allKeys().size(), AppSettingsKeyCount + (kCacheEntries + 6) / 7);
            const QByteArray last = settings.value(QStringLiteral("libraryScanCache/%1").arg(0, 40, 10, QLatin1Char('0'))).toByteArray();
            QVERIFY(last.startsWith("{\"album\":\"\xc3\x85lbum"));
        }
#endif
    }

    // A process killed between writing the new file and renaming it leaves
    // its temporary beside the file; the next start removes it, and nothing
    // else: not a file that merely looks alike, nor a temporary of a write
    // that may still be running (its writer holds the file's lock).
    void staleTemporariesGoAtTheNextStart_data()
    {
        QTest::addColumn<QString>("name"); // after the file's name; X's made unique
        QTest::addColumn<bool>("lockHeld");
        QTest::addColumn<bool>("removed");
        QTest::newRow("left by a killed write") << ".XXXXXX.tmp" << false << true;
        QTest::newRow("while a writer holds the lock") << ".XXXXXX.tmp" << true << false;
        QTest::newRow("a backup") << ".backup" << false << false;
        QTest::newRow("six letters, no tmp") << ".XXXXXX" << false << false;
        QTest::newRow("five letters") << ".abcde.tmp" << false << false;
        QTest::newRow("more behind") << ".XXXXXX.tmp.keep" << false << false;
        QTest::newRow("another file's") << "-old.XXXXXX.tmp" << false << false;
    }

    void staleTemporariesGoAtTheNextStart()
    {
        QFETCH(QString, name);
        QFETCH(bool, lockHeld);
        QFETCH(bool, removed);
        TestAppDir dir;
        const QString ini = QSettings().fileName();
        QVERIFY(QDir().mkpath(QFileInfo(ini).absolutePath()));
        QString leftover = ini + name;
        if (name.contains(QStringLiteral("XXXXXX"))) {
            QTemporaryFile made(leftover);
            made.setAutoRemove(false);
            QVERIFY(made.open());
            leftover = made.fileName();
        }
        QFile file(leftover);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\nvolu");
        file.close();
        QLockFile writer(ini + QStringLiteral(".lock"));
        if (lockHeld)
            QVERIFY(writer.tryLock(0));

        SettingsStore::instance();
        QCOMPARE(QFile::exists(leftover), !removed);
        QFile::remove(leftover);
    }

    // A settings file kept elsewhere (a dotfiles folder) and reached through
    // a symbolic link: a write goes to the file the link leads to, and the
    // link stays a link. No temporary is left beside either.
    void linkedSettingsFileIsWrittenThrough_data()
    {
        QTest::addColumn<QString>("link"); // what the settings file's name links to
        QTest::addColumn<bool>("existing");
        QTest::newRow("absolute link") << "ABS/dotfiles/settings.ini" << true;
        QTest::newRow("relative link") << "REL/settings.ini" << true;
        QTest::newRow("link to a link") << "ABS/dotfiles/current.ini" << true;
        QTest::newRow("link to a file not made yet") << "ABS/dotfiles/settings.ini" << false;
    }

    void linkedSettingsFileIsWrittenThrough()
    {
        QFETCH(QString, link);
        QFETCH(bool, existing);
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        const QString ini = store.fileName();
        const QString dotfiles = dir.filePath(QStringLiteral("dotfiles"));
        const QString target = dotfiles + QStringLiteral("/settings.ini");
        QVERIFY(QDir().mkpath(dotfiles));
        QVERIFY(QDir().mkpath(QFileInfo(ini).absolutePath()));
        if (existing) {
            QSettings seed(target, QSettings::IniFormat);
            seed.setValue("playback/volume", 0.25);
            seed.setValue("library/folders", QStringList{"/music"});
        }
        QVERIFY(QFile::link(dotfiles + QStringLiteral("/settings.ini"), dotfiles + QStringLiteral("/current.ini")));
        link.replace(QStringLiteral("ABS"), dir.path());
        link.replace(QStringLiteral("REL"), QDir(QFileInfo(ini).absolutePath()).relativeFilePath(dotfiles));
        QCOMPARE(::symlink(QFile::encodeName(link).constData(), QFile::encodeName(ini).constData()), 0);
        QCOMPARE(store.value("playback/volume", 1.0).toDouble(), existing ? 0.25 : 1.0);

        store.setValue("playback/volume", 0.55);
        QVERIFY2(store.flush(), qPrintable(store.lastWriteError()));

        // The links as they were: each still a link, to the same name.
        char raw[4096];
        const ssize_t length = ::readlink(QFile::encodeName(ini).constData(), raw, sizeof raw);
        QCOMPARE(QFile::decodeName(QByteArray(raw, int(qMax<ssize_t>(0, length)))), link);
        QVERIFY(QFileInfo(dotfiles + QStringLiteral("/current.ini")).isSymLink());
        QSettings written(target, QSettings::IniFormat);
        QCOMPARE(written.value("playback/volume").toDouble(), 0.55);
        if (existing)
            QCOMPARE(written.value("library/folders").toStringList(), QStringList{"/music"});
        QCOMPARE(QDir(dotfiles).entryList({"*.tmp"}, QDir::Files | QDir::Hidden), QStringList());
        QCOMPARE(QDir(QFileInfo(ini).absolutePath()).entryList({"*.tmp"}, QDir::Files | QDir::Hidden), QStringList());
    }

    void pendingSaveIsOnDiskWhenTheLoopEnds()
    {
        TestAppDir dir;
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--save-and-quit", dir.path()});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QSettings().value("playback/volume").toDouble(), 0.4);
    }

    // Restarts, the update script and the removal script all start through
    // the launcher; what they read is the file with every save in it.
    void pendingSaveIsOnDiskBeforeADetachedStart()
    {
        TestAppDir dir;
        SettingsStore::instance().setWriteDelay(60000);
        AppSettings record;
        record.volume = 0.2;
        record.save();
        double seen = -1;
        setDetachedStarter([&](const QString&, const QStringList&, const QString&) {
            seen = QSettings().value("playback/volume").toDouble();
            return true;
        });
        QVERIFY(restartApplication({}));
        setDetachedStarter({});
        QCOMPARE(seen, 0.2);
    }

    // A reset clears the file through QSettings after a flush; the store
    // then sees the cleared file and writes the defaults, and no earlier
    // save comes back.
    void resetAfterPendingSave()
    {
        TestAppDir dir;
        SettingsStore& store = SettingsStore::instance();
        store.setWriteDelay(60000);
        AppSettings record;
        record.volume = 0.2;
        record.save();
        store.setValue("libraryScanCache/ab", QByteArray("{}"));
        flushSettingsStore();
        {
            QSettings settings;
            settings.clear();
            settings.sync();
        }
        AppSettings().save();
        flushSettingsStore();
        QSettings settings;
        QCOMPARE(settings.value("playback/volume").toDouble(), 1.0);
        QVERIFY(!settings.contains("libraryScanCache/ab"));
        QCOMPARE(settings.allKeys().size(), AppSettingsKeyCount);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    if (argc == 3 && qstrcmp(argv[1], "--keep-saving") == 0)
        return keepSaving(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && qstrcmp(argv[1], "--save-and-quit") == 0)
        return saveAndQuit(QString::fromLocal8Bit(argv[2]));
    TestSettingsStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settingsstore.moc"
