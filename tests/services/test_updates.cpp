// The shared update steps: which release is newer, which assets are
// packages, the package check, and both installation scripts (the sh one run
// for real in a temporary install folder).
#include "AppPaths.h"
#include "LoopbackHttpServer.h"
#include "TestAppDir.h"
#include "UpdateCheck.h"
#include "UpdateDownload.h"
#include "UpdatePackage.h"
#include "UpdateScripts.h"
#include "ZipFixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <functional>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Every file below `root` as "relative/path=content", sorted.
QStringList tree(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out << QDir(root).relativeFilePath(path) + '=' + QString::fromUtf8(readAll(path));
    }
    out.sort();
    return out;
}

// Every file and folder under `root`, relative, except the update folder.
QStringList everythingBut(const QString& root, const QString& except)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.startsWith(except))
            out << QDir(root).relativeFilePath(path);
    }
    out.sort();
    return out;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(5);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

QJsonObject asset(const QString& name, const QString& url)
{
    return QJsonObject{{"name", name}, {"browser_download_url", url}};
}

void putLittleEndian(QByteArray& bytes, int at, quint64 value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xff);
}

quint64 readLittleEndian(const QByteArray& bytes, int at, int width)
{
    quint64 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// The zip with the entry `name` declaring `declared` bytes of content in both
// its local and its central header, whatever its data inflates to.
QByteArray lieAboutSize(QByteArray zip, const QByteArray& name, quint32 declared)
{
    int patched = 0;
    for (int at = zip.indexOf("PK\x03\x04"); at >= 0; at = zip.indexOf("PK\x03\x04", at + 4)) {
        if (zip.mid(at + 30, int(readLittleEndian(zip, at + 26, 2))) == name) {
            putLittleEndian(zip, at + 22, declared, 4);
            ++patched;
        }
    }
    for (int at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4)) {
        if (zip.mid(at + 46, int(readLittleEndian(zip, at + 28, 2))) == name) {
            putLittleEndian(zip, at + 24, declared, 4);
            ++patched;
        }
    }
    return patched == 2 ? zip : QByteArray();
}

// The zip with its end record claiming `count` entries while its directory
// holds what it held.
QByteArray claimEntries(QByteArray zip, quint16 count)
{
    const int end = zip.lastIndexOf("PK\x05\x06");
    if (end < 0)
        return QByteArray();
    putLittleEndian(zip, end + 8, count, 2);
    putLittleEndian(zip, end + 10, count, 2);
    return zip;
}

// The zip with zip64 end records put before its end record, claiming
// `count` entries there while the plain end record keeps the real count.
QByteArray claimZip64Entries(const QByteArray& zip, quint64 count)
{
    const int end = zip.lastIndexOf("PK\x05\x06");
    if (end < 0)
        return QByteArray();
    QByteArray record(56, '\0');
    putLittleEndian(record, 0, 0x06064b50, 4);
    putLittleEndian(record, 4, 44, 8);
    putLittleEndian(record, 12, 45, 2);
    putLittleEndian(record, 14, 45, 2);
    putLittleEndian(record, 24, count, 8);
    putLittleEndian(record, 32, count, 8);
    putLittleEndian(record, 40, readLittleEndian(zip, end + 12, 4), 8);
    putLittleEndian(record, 48, readLittleEndian(zip, end + 16, 4), 8);
    QByteArray locator(20, '\0');
    putLittleEndian(locator, 0, 0x07064b50, 4);
    putLittleEndian(locator, 8, quint64(end), 8);
    putLittleEndian(locator, 16, 1, 4);
    return zip.left(end) + record + locator + zip.mid(end);
}

// The zip in the form writers that force zip64 give it: a zip64 end record
// and its locator hold the counts, and the plain end record says 0xffff for
// each (with `allOnes`, for its directory's size and offset too).
QByteArray zip64Form(const QByteArray& zip, bool allOnes)
{
    const int end = zip.lastIndexOf("PK\x05\x06");
    if (end < 0)
        return QByteArray();
    const quint64 count = readLittleEndian(zip, end + 10, 2);
    QByteArray record(56, '\0');
    putLittleEndian(record, 0, 0x06064b50, 4);
    putLittleEndian(record, 4, 44, 8);
    putLittleEndian(record, 12, 45, 2);
    putLittleEndian(record, 14, 45, 2);
    putLittleEndian(record, 24, count, 8);
    putLittleEndian(record, 32, count, 8);
    putLittleEndian(record, 40, readLittleEndian(zip, end + 12, 4), 8);
    putLittleEndian(record, 48, readLittleEndian(zip, end + 16, 4), 8);
    QByteArray locator(20, '\0');
    putLittleEndian(locator, 0, 0x07064b50, 4);
    putLittleEndian(locator, 8, quint64(end), 8);
    putLittleEndian(locator, 16, 1, 4);
    QByteArray plain = zip.mid(end);
    putLittleEndian(plain, 8, 0xffff, 2);
    putLittleEndian(plain, 10, 0xffff, 2);
    if (allOnes) {
        putLittleEndian(plain, 12, 0xffffffff, 4);
        putLittleEndian(plain, 16, 0xffffffff, 4);
    }
    return zip.left(end) + record + locator + plain;
}

// An entry name of `depth` segments and exactly `bytes` bytes (segments of
// at most 200 bytes, as a file system allows), or empty when they cannot
// meet.
QString entryName(int depth, int bytes)
{
    const int letters = bytes - (depth - 1);
    if (depth < 1 || letters < depth || letters > depth * 200)
        return QString();
    QStringList parts;
    for (int i = 0; i < depth; ++i)
        parts << QString(letters / depth + (i < letters % depth ? 1 : 0), QChar(u'a' + i % 26));
    return parts.join('/');
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer freed memory waits in its quarantine and
// counts as resident, so the heap itself is watched through its hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                        void (*)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*);

std::atomic<bool> heapCounting{false};
std::atomic<qint64> heapLive{0};
std::atomic<qint64> heapPeak{0};

void onMalloc(const volatile void*, size_t size)
{
    if (!heapCounting)
        return;
    const qint64 now = heapLive += qint64(size);
    qint64 seen = heapPeak;
    while (now > seen && !heapPeak.compare_exchange_weak(seen, now)) {
    }
}

void onFree(const volatile void* pointer)
{
    if (heapCounting && pointer)
        heapLive -= qint64(__sanitizer_get_allocated_size(pointer));
}

// How far the heap peaked above where it stood while `work` ran, in bytes.
qint64 peakGrowth(const std::function<void()>& work)
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    if (!installed)
        return -1;
    heapLive = 0;
    heapPeak = 0;
    heapCounting = true;
    work();
    heapCounting = false;
    return heapPeak;
}
#else
// How far the process's resident memory peaked above where it stood while
// `work` ran, in bytes: the kernel's peak mark is reset first.
qint64 peakGrowth(const std::function<void()>& work)
{
    auto statusBytes = [](const QByteArray& key) {
        QFile status("/proc/self/status");
        if (!status.open(QIODevice::ReadOnly))
            return qint64(-1);
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith(key))
                return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
        return qint64(-1);
    };
    QFile clear("/proc/self/clear_refs");
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        return -1;
    clear.close();
    const qint64 before = statusBytes("VmRSS:");
    work();
    return statusBytes("VmHWM:") - before;
}
#endif

// Bytes and files below `root`.
QPair<qint64, int> diskUse(const QString& root)
{
    QPair<qint64, int> use(0, 0);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        use.first += it.fileInfo().size();
        ++use.second;
    }
    return use;
}

} // namespace

class UpdatesTest : public QObject
{
    Q_OBJECT

private slots:
    void versions_data();
    void versions();
    void assetScan_data();
    void assetScan();
    void quoting_data();
    void quoting();
    void ps1Text();
    void packageCheck_data();
    void packageCheck();
    void unpackKeepsModesAndReplacesOldFiles();
    void hostilePackages_data();
    void hostilePackages();
    void packageFaults_data();
    void packageFaults();
    void unpackLeavesTheEventLoopRunning();
    void deepNamesKeepTheCheckSmall_data();
    void deepNamesKeepTheCheckSmall();
    void shScript_data();
    void shScript();
    void shScriptGivesUpOnPidThatNeverEnds();
};

void UpdatesTest::versions_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<bool>("windowNewer");  // against the built-in 2.3.0
    QTest::addColumn<bool>("consoleNewer"); // against a version.txt of 2.3.0

    QTest::newRow("v2.3.1") << "v2.3.1" << true << true;
    QTest::newRow("V2.3.0") << "V2.3.0" << false << false;
    QTest::newRow("blanks") << " 2.3.0 " << false << false;
    QTest::newRow("beta suffix ignored") << "2.3.0-beta" << false << false;
    QTest::newRow("word") << "nightly" << true << true;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("blank only") << "   " << false << false;
    // One v stripped leaves "v2.0", no version: the texts differ. The
    // console strips every v and compares 2.0 with 2.3.0.
    QTest::newRow("vv2.0") << "vv2.0" << true << false;
    QTest::newRow("older") << "v2.2.9" << false << false;
    QTest::newRow("two segments newer") << "2.4" << true << true;
}

void UpdatesTest::versions()
{
    QFETCH(QString, remote);
    QFETCH(bool, windowNewer);
    QFETCH(bool, consoleNewer);
    QCOMPARE(isNewerRelease(remote, QString::fromLatin1(builtInVersion)), windowNewer);
    QCOMPARE(isNewerVersion(remote, QStringLiteral("2.3.0")), consoleNewer);
}

void UpdatesTest::assetScan_data()
{
    QTest::addColumn<QJsonArray>("assets");
    QTest::addColumn<QStringList>("expected"); // base name, base url, ml name, ml url

    const QString base = updateAssetName(false);
    const QString ml = updateAssetName(true);
    QTest::newRow("capitals count") << QJsonArray{asset(base.toUpper(), "https://h/b.zip")}
                                    << QStringList{base.toUpper(), "https://h/b.zip", "", ""};
    QTest::newRow("empty url ignored")
        << QJsonArray{asset(base, "https://h/1.zip"), asset(base, "")}
        << QStringList{base, "https://h/1.zip", "", ""};
    QTest::newRow("file url ignored")
        << QJsonArray{asset(base, "file:///etc/passwd"), asset(ml, "ftp://h/m.zip")}
        << QStringList{"", "", "", ""};
    QTest::newRow("later wins")
        << QJsonArray{asset(ml, "https://h/m1.zip"), asset(base, "http://h/b.zip"), asset(ml, "https://h/m2.zip")}
        << QStringList{base, "http://h/b.zip", ml, "https://h/m2.zip"};
    QTest::newRow("other names and non-objects")
        << QJsonArray{asset("tavrin-audio-player-windows.zip", "https://h/w.zip"), 3, "x",
                      asset(base + ".sig", "https://h/s")}
        << QStringList{"", "", "", ""};
}

void UpdatesTest::assetScan()
{
    QFETCH(QJsonArray, assets);
    QFETCH(QStringList, expected);
    const UpdateAssets found = scanUpdateAssets(assets);
    QCOMPARE((QStringList{found.baseName, found.baseUrl, found.mlName, found.mlUrl}), expected);
}

void UpdatesTest::quoting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("powerShell");
    QTest::addColumn<QString>("sh");

    QTest::newRow("plain") << "C:\\a b\\c" << "C:\\a b\\c" << "'C:\\a b\\c'";
    QTest::newRow("apostrophe") << "it's" << "it''s" << "'it'\\''s'";
    QTest::newRow("typographic singles") << QString::fromUtf8("\u2018a\u2019b\u201Ac\u201B")
                                         << QString::fromUtf8("\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201B")
                                         << QString::fromUtf8("'\u2018a\u2019b\u201Ac\u201B'");
    QTest::newRow("double quotes untouched") << QString::fromUtf8("\u201Cx\u201D $y")
                                             << QString::fromUtf8("\u201Cx\u201D $y")
                                             << QString::fromUtf8("'\u201Cx\u201D $y'");
}

void UpdatesTest::quoting()
{
    QFETCH(QString, text);
    QFETCH(QString, powerShell);
    QFETCH(QString, sh);
    QCOMPARE(powerShellQuoted(text), powerShell);
    QCOMPARE(shellQuoted(text), sh);
}

void UpdatesTest::ps1Text()
{
    UpdateScriptPaths paths;
    paths.pid = 4242;
    paths.package = QString::fromUtf8("/u/o'neil/cache/updates/tavrin-audio-player-linux.zip");
    paths.target = QString::fromUtf8("/u/o'neil/app \u2019x\u2019");
    paths.executable = QString::fromUtf8("/u/o'neil/app \u2019x\u2019/tavrin");
    paths.extract = QString::fromUtf8("/u/o'neil/cache/updates/extracted");
    const QByteArray text = applyUpdatePs1(paths, 240);

    const QByteArray expected = QByteArray("\xEF\xBB\xBF")
        + QString::fromUtf8(
              "$pidToWait = 4242\n"
              "$zip = '%1u%1o''neil%1cache%1updates%1tavrin-audio-player-linux.zip'\n"
              "$target = '%1u%1o''neil%1app \u2019\u2019x\u2019\u2019'\n"
              "$exe = '%1u%1o''neil%1app \u2019\u2019x\u2019\u2019%1tavrin'\n"
              "$extract = '%1u%1o''neil%1cache%1updates%1extracted'\n"
              "$polls = 0; while (Get-Process -Id $pidToWait -ErrorAction SilentlyContinue) "
              "{ if (++$polls -gt 240) { exit 1 }; Start-Sleep -Milliseconds 250 }\n"
              "if (Test-Path -LiteralPath $extract) { Remove-Item -LiteralPath $extract -Recurse -Force }\n"
              "New-Item -ItemType Directory -Path $extract -Force | Out-Null\n"
              "Expand-Archive -LiteralPath $zip -DestinationPath $extract -Force\n"
              "$children = Get-ChildItem -LiteralPath $extract -Force\n"
              "$dirs = @($children | Where-Object { $_.PSIsContainer })\n"
              "if ($children.Count -eq 1 -and $dirs.Count -eq 1) { $source = $dirs[0].FullName } "
              "else { $source = $extract }\n"
              "Get-ChildItem -LiteralPath $source -Force | Where-Object { $_.Name -ne '.github' -and "
              "$_.Name -ne '.vscode' } | ForEach-Object { Copy-Item -LiteralPath $_.FullName -Destination "
              "$target -Recurse -Force }\n"
              "Start-Process -FilePath $exe\n")
              .arg(QDir::separator())
              .toUtf8();
    QCOMPARE(text, expected);
    QCOMPARE(text.count('\n'), 14);
}

void UpdatesTest::packageCheck_data()
{
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<int>("lengthDelta"); // added to the real length; -1000 for none announced
    QTest::addColumn<QString>("error");

    const QByteArray good = zipBytes({zipFolder("tavrin/"), zipProgram("tavrin/tavrin"),
                                      zipFile("tavrin/lib/a.so", "lib")});
    const QString damaged = QLatin1String(updateZipDamaged);
    const QString unsafe = QLatin1String(updateZipUnsafe);
    QTest::newRow("good, announced") << good << 0 << QString();
    QTest::newRow("good, no length") << good << -1000 << QString();
    QTest::newRow("shorter than announced") << good << 1 << damaged;
    QTest::newRow("truncated") << good.left(good.size() - 30) << 0 << damaged;
    QTest::newRow("not a zip") << QByteArray("<html>not found</html>") << -1000 << damaged;
    QTest::newRow("bad crc") << zipWithBadCrc("tavrin", programBytes(), 0755) << 0 << damaged;
    QTest::newRow("parent segment") << zipBytes({zipFile("a/../../x", "x")}) << 0 << unsafe;
    QTest::newRow("dot dot first") << zipBytes({zipFile("../x", "x")}) << 0 << unsafe;
    QTest::newRow("absolute") << zipBytes({zipFile("/abs", "x")}) << 0 << unsafe;
    QTest::newRow("drive letter") << zipBytes({zipFile("C:x", "x")}) << 0 << unsafe;
    QTest::newRow("backslash") << zipBytes({zipFile("a\\b", "x")}) << 0 << unsafe;
    QTest::newRow("link") << zipBytes({zipFile("tavrin", "x"), zipLink("lib", "/etc")}) << 0 << unsafe;
    QTest::newRow("config at top") << zipBytes({zipFile("tavrin", "x"), zipFile("config/a.ini", "k=v")}) << 0 << unsafe;
    QTest::newRow("Data folder inside the one top folder")
        << zipBytes({zipFile("pkg/tavrin", "x"), zipFolder("pkg/Data/")}) << 0 << unsafe;
    QTest::newRow("CACHE file at top") << zipBytes({zipFile("CACHE", "x"), zipFile("tavrin", "x")}) << 0 << unsafe;
    // Only the folder the installation copies from counts: below it these
    // names are ordinary.
    QTest::newRow("config deeper is fine")
        << zipBytes({zipFile("pkg/share/config/x", "x"), zipProgram("pkg/tavrin")}) << 0 << QString();
    // A lone top folder is only a wrapper: its content is what is copied.
    QTest::newRow("lone top folder named config")
        << zipBytes({zipProgram("config/tavrin")}) << 0 << QString();
    // A name's length and depth have limits; "." segments and doubled
    // slashes are no levels.
    const QString tooLong = QStringLiteral("update zip has an entry name longer than 1024 bytes");
    const QString tooDeep = QStringLiteral("update zip has an entry nested deeper than 64 levels");
    QTest::newRow("1024-byte name") << zipBytes({zipProgram("tavrin"), zipFile(entryName(6, 1024), "x")}) << 0
                                    << QString();
    QTest::newRow("1025-byte name") << zipBytes({zipProgram("tavrin"), zipFile(entryName(6, 1025), "x")}) << 0
                                    << tooLong;
    QTest::newRow("64 levels") << zipBytes({zipProgram("tavrin"), zipFile(entryName(64, 127), "x")}) << 0
                               << QString();
    // One segment is one file name: longer than a file system takes, it is
    // refused before anything is unpacked, also where nothing is (Windows).
    const QString longPart = QStringLiteral("update zip has an entry name with a part longer than 255 bytes");
    QTest::newRow("255-byte name part")
        << zipBytes({zipProgram("tavrin"), zipFile("pkg/" + QString(251, 'n') + ".txt", "x")}) << 0 << QString();
    QTest::newRow("256-byte name part")
        << zipBytes({zipProgram("tavrin"), zipFile("pkg/" + QString(252, 'n') + ".txt", "x")}) << 0 << longPart;
    QTest::newRow("256-byte folder name")
        << zipBytes({zipProgram("tavrin"), zipFolder("pkg/" + QString(256, 'd') + "/")}) << 0 << longPart;
    QTest::newRow("65 levels") << zipBytes({zipProgram("tavrin"), zipFile(entryName(65, 129), "x")}) << 0
                               << tooDeep;
    QTest::newRow("65 levels as a folder")
        << zipBytes({zipProgram("tavrin"), zipFolder(entryName(65, 129))}) << 0 << tooDeep;
    QTest::newRow("dots and double slashes are no levels")
        << zipBytes({zipProgram("tavrin"), zipFile("./" + entryName(64, 127).replace("/", "//./"), "x")}) << 0
        << QString();
}

void UpdatesTest::packageCheck()
{
    QFETCH(QByteArray, zip);
    QFETCH(int, lengthDelta);
    QFETCH(QString, error);
    QVERIFY(!zip.isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath("p.zip");
    QVERIFY(writeFile(path, zip));
    const QString extract = dir.filePath("extracted");
    const qint64 announced = lengthDelta == -1000 ? -1 : zip.size() + lengthDelta;
    QCOMPARE(checkUpdatePackage(path, announced, extract), error);
    // A refused package leaves nothing unpacked.
    QCOMPARE(QFileInfo::exists(extract), error.isEmpty());
    // Checking alone (as on Windows) reaches the same verdict.
    QCOMPARE(checkUpdatePackage(path, announced), error);
}

void UpdatesTest::unpackKeepsModesAndReplacesOldFiles()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.zip");
    QVERIFY(writeZip(path, {zipFolder("pkg/"), zipProgram("pkg/tavrin"),
                            zipFile("pkg/doc/read me.txt", "hello"), zipFolder("pkg/empty/")}));
    const QString extract = dir.filePath("extracted");
    QVERIFY(writeFile(extract + "/stale.txt", "old"));
    QCOMPARE(checkUpdatePackage(path, -1, extract), QString());
    QCOMPARE(tree(extract), (QStringList{"pkg/doc/read me.txt=hello", "pkg/tavrin=" + QString::fromLatin1(programBytes())}));
    QVERIFY(QFileInfo(extract + "/pkg/empty").isDir());
    QVERIFY(QFileInfo(extract + "/pkg/tavrin").isExecutable());
    QVERIFY(!QFileInfo(extract + "/pkg/doc/read me.txt").isExecutable());
}

// Packages that would fill the disk or leave no program to start, fetched
// from a loopback release host: each is refused with its message before
// anything is unpacked, and nothing outside the update folder changes.
void UpdatesTest::hostilePackages_data()
{
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<qint64>("downloadCap"); // 0: the default
    QTest::addColumn<qint64>("unpackedCap"); // 0: the default
    QTest::addColumn<QString>("error");

    const qint64 mib = 1 << 20;
    // Four MiB of zeros against a cap lowered to two: the shape of a 1 GiB
    // entry under the real cap, without writing a gigabyte here.
    QTest::newRow("bomb") << zipBytes({zipProgram("tavrin"), zipFile("zeros.bin", QByteArray(4 * mib, 0))})
                          << qint64(0) << 2 * mib << "update zip would unpack to more than 2 MiB";
    QTest::newRow("ratio bomb") << zipBytes({zipProgram("tavrin"), zipFile("zeros.bin", QByteArray(3 * mib, 0))})
                                << qint64(0) << qint64(0) << QString::fromLatin1(updateZipRatio);
    QTest::newRow("download too large")
        << zipBytes({zipProgram("tavrin"), zipFile("noise.bin", randomBytes(300000))}) << 128 * qint64(1024)
        << qint64(0) << "update zip is larger than 131072 bytes";
    QTest::newRow("no program") << zipBytes({zipFolder("pkg/"), zipProgram("pkg/lib/tavrin")}) << qint64(0)
                                << qint64(0) << QString::fromLatin1(updateZipNoProgram);
    QTest::newRow("one-byte program") << zipBytes({zipFile("tavrin", "x", 0755)}) << qint64(0) << qint64(0)
                                      << QString::fromLatin1(updateZipTinyProgram);
    ZipEntry withoutModes = zipProgram("tavrin");
    withoutModes.noUnixMode = true;
    QTest::newRow("no unix modes") << zipBytes({withoutModes}) << qint64(0) << qint64(0)
                                   << QString::fromLatin1(updateZipNoModes);
    QTest::newRow("program not executable") << zipBytes({zipProgram("pkg/tavrin", 0600)}) << qint64(0) << qint64(0)
                                            << QString::fromLatin1(updateZipProgramNotExecutable);
}

void UpdatesTest::hostilePackages()
{
    QFETCH(QByteArray, zip);
    QFETCH(qint64, downloadCap);
    QFETCH(qint64, unpackedCap);
    QFETCH(QString, error);
    QVERIFY(!zip.isEmpty());
    TestAppDir app;
    UpdatePackageLimits limits;
    if (downloadCap)
        limits.downloadBytes = downloadCap;
    if (unpackedCap)
        limits.unpackedBytes = unpackedCap;
    setUpdatePackageLimits(limits);
    auto restore = qScopeGuard([] { setUpdatePackageLimits({}); });
    const QStringList before = everythingBut(app.path(), updatesDir());

    LoopbackHttpServer host;
    host.setBody("/p.zip", zip, "application/zip");
    QNetworkAccessManager network;
    UpdateDownload download(&network, "tavrin test");
    QSignalSpy finished(&download, &UpdateDownload::finished);
    QString startError;
    QVERIFY(download.start(host.url("/p.zip"), updateAssetName(false), &startError));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toString(), "update download failed: " + error);
    QVERIFY(!QFileInfo::exists(download.packagePath()));
    QVERIFY(!QFileInfo::exists(QDir(updatesDir()).filePath("extracted")));
    QVERIFY(!QFileInfo::exists(QDir(updatesDir()).filePath("apply-update.sh")));
    QCOMPARE(everythingBut(app.path(), updatesDir()), before);
}

// Packages that lie about an entry's size, carry a program that its owner
// cannot run or a world-writable one, or hold more entries than any real
// package: the disk use seen while the check runs stays within what the
// package declares, and what is unpacked has safe modes.
void UpdatesTest::packageFaults_data()
{
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("mostOnDisk"); // bytes below the extraction folder at any time
    QTest::addColumn<QStringList>("modes");  // "path=mode" of what was unpacked

    const qint64 program = programBytes().size();
    const QString damaged = QLatin1String(updateZipDamaged);
    const QString tooMany = QStringLiteral("update zip has more than 10000 entries");

    // 32 MiB of zeros deflate to a few dozen KiB; both headers say 100 bytes.
    const QByteArray lie = lieAboutSize(zipBytes({zipProgram("tavrin"), zipFile("lie.bin", QByteArray(32 << 20, 0))}),
                                        "lie.bin", 100);
    QTest::newRow("size lie") << lie << damaged << program + 100 << QStringList();
    QTest::newRow("size lie in the program")
        << lieAboutSize(zipBytes({zipFile("tavrin", programBytes() + QByteArray(32 << 20, '#'), 0755)}), "tavrin",
                        quint32(program))
        << damaged << program << QStringList();
    QTest::newRow("program 0601") << zipBytes({zipProgram("tavrin", 0601)})
                                  << QString::fromLatin1(updateZipProgramNotExecutable) << qint64(0) << QStringList();
    QTest::newRow("program 0011") << zipBytes({zipProgram("pkg/tavrin", 0011)})
                                  << QString::fromLatin1(updateZipProgramNotExecutable) << qint64(0) << QStringList();
    QTest::newRow("program 0777")
        << zipBytes({zipProgram("tavrin", 0777), zipFile("tool.sh", "#!/bin/sh\n", 0777), zipFile("a.txt", "a", 0666),
                     zipFile("b.txt", "b", 0640)})
        << QString() << program + 12 << QStringList{"a.txt=644", "b.txt=640", "tavrin=755", "tool.sh=755"};
    QTest::newRow("program 0700")
        << zipBytes({zipProgram("pkg/tavrin", 0700), zipFile("pkg/key", "k", 0600), zipFile("pkg/ro", "r", 0444),
                     zipProgram("pkg/lib/tavrin", 0700)})
        << QString() << 2 * program + 2
        << QStringList{"pkg/key=600", "pkg/lib/tavrin=700", "pkg/ro=644", "pkg/tavrin=755"};

    // Stored, not deflated: libzip writes ten thousand deflated entries
    // slowly under the sanitizers.
    QList<ZipEntry> many{zipProgram("tavrin")};
    for (int i = 0; i < 10000; ++i) {
        many << zipFile(QStringLiteral("e/%1").arg(i), QByteArray());
        many.last().stored = true;
    }
    QTest::newRow("too many entries") << zipBytes(many) << tooMany << qint64(0) << QStringList();
    many.removeLast();
    QTest::newRow("as many entries as allowed") << zipBytes(many) << QString() << program << QStringList();
    // The count is read from the end records before libzip reads the
    // directory, which they describe wrongly here.
    const QByteArray small = zipBytes({zipProgram("tavrin"), zipFile("a.txt", "a")});
    QTest::newRow("end record claims too many") << claimEntries(small, 60000) << tooMany << qint64(0) << QStringList();
    QTest::newRow("zip64 record claims a million")
        << claimZip64Entries(small, 1000000) << tooMany << qint64(0) << QStringList();
    // The plain record's all-ones counts defer to the zip64 record.
    QTest::newRow("zip64 form, counts all ones")
        << zip64Form(small, false) << QString() << program + 1 << QStringList{"a.txt=644", "tavrin=755"};
    QTest::newRow("zip64 form, directory all ones")
        << zip64Form(small, true) << QString() << program + 1 << QStringList{"a.txt=644", "tavrin=755"};
    QTest::newRow("zip64 form claiming a million")
        << claimZip64Entries(zip64Form(small, false), 1000000) << tooMany << qint64(0) << QStringList();
}

void UpdatesTest::packageFaults()
{
    QFETCH(QByteArray, zip);
    QFETCH(QString, error);
    QFETCH(qint64, mostOnDisk);
    QFETCH(QStringList, modes);
    QVERIFY(!zip.isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath("p.zip");
    QVERIFY(writeFile(path, zip));
    const QString extract = dir.filePath("extracted");

    // What the unpack has put on disk, looked at after every piece written.
    QPair<qint64, int> most(0, 0);
    const UpdateUnpackProgress watch = [&](qint64, qint64) {
        const QPair<qint64, int> now = diskUse(extract);
        most.first = qMax(most.first, now.first);
        most.second = qMax(most.second, now.second);
        return true;
    };
    const QString verdict = checkUpdatePackage(path, zip.size(), extract, watch);
    qInfo("%s: most on disk during the check %lld bytes in %d files", QTest::currentDataTag(),
          static_cast<long long>(most.first), most.second);
    QCOMPARE(verdict, error);
    QVERIFY2(most.first <= mostOnDisk, qPrintable(QString::number(most.first)));
    QCOMPARE(QFileInfo::exists(extract), error.isEmpty());
    QCOMPARE(checkUpdatePackage(path, zip.size()), error);
    if (!error.isEmpty() || modes.isEmpty())
        return;
    QStringList found;
    QDirIterator it(extract, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        found << QDir(extract).relativeFilePath(file) + '=' + QString::number(info.st_mode & 07777, 8);
    }
    found.sort();
    QCOMPARE(found, modes);
}

// A package of 64 MiB is unpacked on a worker thread: the unpack reports its
// progress, and a timer of this thread keeps firing while it runs.
void UpdatesTest::unpackLeavesTheEventLoopRunning()
{
    TestAppDir app;
    ZipEntry big = zipFile("pkg/lib/big.bin", QByteArray(64 << 20, 'b'));
    big.stored = true;
    const QByteArray zip = zipBytes({zipFolder("pkg/"), zipProgram("pkg/tavrin"), big});
    QVERIFY(!zip.isEmpty());
    const qint64 unpacked = (64 << 20) + programBytes().size();

    LoopbackHttpServer host;
    host.setBody("/p.zip", zip, "application/zip");
    QNetworkAccessManager network;
    UpdateDownload download(&network, "tavrin test");
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(1);
    QList<int> ticksAtUnpackProgress;
    connect(&download, &UpdateDownload::unpackProgress, [&](qint64, qint64 total) {
        if (total == unpacked)
            ticksAtUnpackProgress << ticks;
    });
    QSignalSpy finished(&download, &UpdateDownload::finished);
    QString startError;
    QVERIFY(download.start(host.url("/p.zip"), updateAssetName(false), &startError));
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().toString(), QString());
    QVERIFY2(ticksAtUnpackProgress.size() >= 2, qPrintable(QString::number(ticksAtUnpackProgress.size())));
    QVERIFY(ticksAtUnpackProgress.last() > ticksAtUnpackProgress.first());
    QCOMPARE(QFileInfo(QDir(updatesDir()).filePath("extracted/pkg/lib/big.bin")).size(), qint64(64 << 20));
}

// Entries named with thousands of segments: the check refuses them by their
// name alone, and what it holds while it reads a package stays near the
// package's own size, also for a package of long names within the limits.
void UpdatesTest::deepNamesKeepTheCheckSmall_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<QString>("name"); // each entry's name, with its number appended
    QTest::addColumn<QString>("error");

    QString deep;
    for (int i = 0; i < 10000; ++i)
        deep += "a/";
    QTest::newRow("250 entries 10000 levels deep")
        << 250 << deep << QStringLiteral("update zip has an entry name longer than 1024 bytes");
    QTest::newRow("2000 entries 700 levels deep")
        << 2000 << deep.left(1400) << QStringLiteral("update zip has an entry name longer than 1024 bytes");
    QTest::newRow("512 bytes 256 levels deep")
        << 2000 << deep.left(512) << QStringLiteral("update zip has an entry nested deeper than 64 levels");
    // 64 levels and 1024 bytes with the five digits appended.
    QTest::newRow("2000 entries at the limits") << 2000 << entryName(63, 1018) + "/" << QString();
}

void UpdatesTest::deepNamesKeepTheCheckSmall()
{
    QFETCH(int, entries);
    QFETCH(QString, name);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath("p.zip");
    {
        // Empty stored entries: the names are nearly all of the package.
        QList<ZipEntry> list{zipProgram("tavrin")};
        for (int i = 0; i < entries; ++i) {
            list << zipFile(name + QString::number(i % 10000).rightJustified(5, '0'), QByteArray());
            list.last().stored = true;
        }
        QVERIFY(writeZip(path, list));
    }
    const qint64 size = QFileInfo(path).size();
    QString verdict;
    QElapsedTimer clock;
    clock.start();
    const qint64 growth = peakGrowth([&] { verdict = checkUpdatePackage(path, size); });
    qInfo("%s: package %lld bytes, check %lld ms, peak memory growth %lld bytes", QTest::currentDataTag(),
          static_cast<long long>(size), static_cast<long long>(clock.elapsed()), static_cast<long long>(growth));
    if (growth < 0)
        QSKIP("no peak memory mark to read here");
    QVERIFY2(growth <= 3 * size + (4 << 20), qPrintable(QString::number(growth)));
    QCOMPARE(verdict, error);
}

void UpdatesTest::shScript_data()
{
    QTest::addColumn<QString>("folderName");              // the install folder's name
    QTest::addColumn<QStringList>("extracted");           // path=content
    QTest::addColumn<QStringList>("expected");            // the install folder afterwards

    const QStringList oneTop = {"pkg/tavrin=new", "pkg/lib/a.so=new lib", "pkg/.hidden=h",
                                "pkg/.github/w.yml=ci", "pkg/.vscode/s.json=ed"};
    const QStringList copiedFromInside = {".hidden=h", "cache/c.bin=keep", "config/tavrin.ini=keep",
                                          "data/lock=keep", "lib/a.so=new lib", "lib/old.so=old",
                                          "started=yes", "tavrin=new"};
    QTest::newRow("one top folder") << "app" << oneTop << copiedFromInside;
    QTest::newRow("folder plus file copied as is")
        << "app" << QStringList{"lib/a.so=new lib", "tavrin=new"}
        << QStringList{"cache/c.bin=keep", "config/tavrin.ini=keep", "data/lock=keep", "lib/a.so=new lib",
                       "lib/old.so=old", "started=yes", "tavrin=new"};
    // A hidden entry beside the folder counts: two entries, copied as is.
    QTest::newRow("hidden entry beside the one folder")
        << "app" << QStringList{"pkg/tavrin=new", ".x=h", "tavrin=top"}
        << QStringList{".x=h", "cache/c.bin=keep", "config/tavrin.ini=keep", "data/lock=keep", "lib/old.so=old",
                       "pkg/tavrin=new", "started=yes", "tavrin=top"};
    QTest::newRow("awkward folder name")
        << QString::fromUtf8("it's \u2019q\u2019 $HOME `x` a  b\nline") << oneTop << copiedFromInside;
}

void UpdatesTest::shScript()
{
    QFETCH(QString, folderName);
    QFETCH(QStringList, extracted);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    const QString target = dir.filePath(folderName);
    QVERIFY(writeFile(target + "/config/tavrin.ini", "keep"));
    QVERIFY(writeFile(target + "/data/lock", "keep"));
    QVERIFY(writeFile(target + "/cache/c.bin", "keep"));
    QVERIFY(writeFile(target + "/lib/old.so", "old"));
    QVERIFY(writeFile(target + "/tavrin", "old"));
    const QString extract = target + "/cache/updates/extracted";
    for (const QString& entry : extracted) {
        const QString path = extract + '/' + entry.section('=', 0, 0);
        QVERIFY(writeFile(path, entry.section('=', 1).toUtf8()));
        // The new program is executable; the old one it replaces was not.
        if (path.endsWith("/tavrin"))
            QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner));
    }
    // A short-lived child: the script waits for it, then installs.
    QProcess child;
    child.start("/bin/sh", {"-c", "sleep 0.4"});
    QVERIFY(child.waitForStarted());

    UpdateScriptPaths paths;
    paths.pid = child.processId();
    paths.target = target;
    // The stand-in executable the script starts: it marks that it ran.
    paths.executable = target + "/run-me";
    paths.extract = extract;
    QVERIFY(writeFile(paths.executable, "#!/bin/sh\nprintf yes > \"$(dirname \"$0\")/started\"\n"));
    QVERIFY(QFile::setPermissions(paths.executable, QFile::permissions(paths.executable) | QFile::ExeOwner));
    const QString script = dir.filePath("apply-update.sh");
    QVERIFY(writeFile(script, applyUpdateSh(paths, 40)));

    QProcess sh;
    sh.start("/bin/sh", {script});
    QVERIFY(sh.waitForStarted());
    QVERIFY(child.waitForFinished(5000));
    QVERIFY(sh.waitForFinished(15000));
    QCOMPARE(sh.exitCode(), 0);
    QTRY_VERIFY(QFileInfo::exists(target + "/started"));
    QFile::remove(paths.executable);
    QDir(target + "/cache/updates").removeRecursively();
    QCOMPARE(tree(target), expected);
    QVERIFY(QFileInfo(target + "/tavrin").isExecutable());
}

void UpdatesTest::shScriptGivesUpOnPidThatNeverEnds()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("app");
    QVERIFY(writeFile(target + "/tavrin", "old"));
    QVERIFY(writeFile(target + "/extracted/tavrin", "new"));

    QProcess child;
    child.start("/bin/sh", {"-c", "sleep 60"});
    QVERIFY(child.waitForStarted());
    UpdateScriptPaths paths;
    paths.pid = child.processId();
    paths.target = target;
    paths.executable = target + "/tavrin";
    paths.extract = target + "/extracted";
    const QString script = dir.filePath("apply-update.sh");
    QVERIFY(writeFile(script, applyUpdateSh(paths, 3)));

    QProcess sh;
    sh.start("/bin/sh", {script});
    QVERIFY(sh.waitForFinished(15000));
    QCOMPARE(sh.exitCode(), 1);
    QCOMPARE(readAll(target + "/tavrin"), QByteArray("old"));
    child.kill();
    child.waitForFinished();
}

QTEST_GUILESS_MAIN(UpdatesTest)
#include "test_updates.moc"
