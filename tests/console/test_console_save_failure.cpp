// The console over a config folder that cannot be written: a change is
// still applied, the listener is told once that the settings could not be
// saved, and once the folder can be written again the next change saves
// every change made meanwhile.
#include "ConsoleFixture.h"
#include "FileSystemFaults.h"
#include "SettingsStore.h"
#include "TestAppDir.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

namespace {

QStringList saveFailures(const ConsoleDriver& d)
{
    return d.lines().filter(QRegularExpression(QStringLiteral("^settings could not be saved: ")));
}

} // namespace

class TestConsoleSaveFailure : public QObject
{
    Q_OBJECT

private slots:
    void readOnlyConfigFolderIsToldOnce()
    {
        TestAppDir dir;
        ConsoleDriver d;
        QVERIFY(d.waitFor("no library folders configured; return to gui mode and add one in settings"));
        SettingsStore& store = SettingsStore::instance();
        QVERIFY(store.flush());
        const QString folder = QFileInfo(store.fileName()).absolutePath();
        QVERIFY(QFileInfo(folder).isDir());

        FileSystemFaults::ReadOnlyFolder readOnly(folder);
        QVERIFY(readOnly.isReadOnly());
        QCOMPARE(d.type("set volume 37"), (QStringList{"> set volume 37", "volume: 37"}));
        QTRY_COMPARE_WITH_TIMEOUT(saveFailures(d).size(), 1, 10000);
        const QString told = saveFailures(d).first();
        QVERIFY2(told.startsWith("settings could not be saved: " + folder + ": "), qPrintable(told));
        QVERIFY2(told.endsWith("read-only file system") || told.endsWith("permission denied"), qPrintable(told));

        // Another change that cannot be saved either is not told again.
        QCOMPARE(d.type("toggle autoplay"), (QStringList{"> toggle autoplay", "autoplay: off"}));
        QVERIFY(!store.flush());
        QTest::qWait(100);
        QCOMPARE(saveFailures(d).size(), 1);

        readOnly.lift();
        QCOMPARE(d.type("set volume 40"), (QStringList{"> set volume 40", "volume: 40"}));
        QVERIFY(store.flush());
        QSettings settings;
        QCOMPARE(settings.value("playback/volume").toDouble(), 0.4);
        QCOMPARE(settings.value("playback/autoplay").toBool(), false);
        QCOMPARE(saveFailures(d).size(), 1);
    }
};

int main(int argc, char** argv)
{
    FileSystemFaults::setUp();
    QApplication app(argc, argv);
    TestConsoleSaveFailure test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_console_save_failure.moc"
