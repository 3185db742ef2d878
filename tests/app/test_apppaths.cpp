#include "AppPaths.h"
#include "TestAppDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TestAppPaths : public QObject
{
    Q_OBJECT

    QTemporaryDir m_nativeHome;
    // The native store's file where the platform keeps it. Once the store
    // is set up the native format itself points into the config folder.
    QString m_nativeFile;

private slots:
    void initTestCase()
    {
        // Qt settles where the native format lives at its first use, from
        // the environment then: a folder of this test's own.
        qputenv("XDG_CONFIG_HOME", m_nativeHome.path().toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
        QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
        m_nativeFile = QSettings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                                 QCoreApplication::applicationName())
                           .fileName();
        QVERIFY(m_nativeFile.startsWith(m_nativeHome.path() + "/"));
    }

    void foldersAreCreatedBesideTheApp()
    {
        TestAppDir dir;
        QCOMPARE(configDir(), QDir::cleanPath(dir.filePath("config")));
        QCOMPARE(playlistsDir(), QDir::cleanPath(dir.filePath("data/playlists")));
        QCOMPARE(updatesDir(), QDir::cleanPath(dir.filePath("cache/updates")));
        QVERIFY(QFileInfo(dir.filePath("data/skins")).isDir() || QFileInfo(skinsDir()).isDir());
        QDir(dataDir()).removeRecursively();
        QVERIFY(!QFileInfo::exists(dir.filePath("data")));
        QVERIFY(QFileInfo(playlistsDir()).isDir());
    }

    void joinersStayInside_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "lyricsync/cache" << "lyricsync/cache";
        QTest::newRow("backslashes") << "lyricsync\\cache" << "lyricsync/cache";
        QTest::newRow("leading slashes") << "//lyricsync/cache" << "lyricsync/cache";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("dot dot escapes") << "../../etc/passwd" << "etc/passwd";
        QTest::newRow("dot dot inside") << "a/../b" << "b";
        QTest::newRow("backslash dot dot") << "..\\..\\x" << "x";
        QTest::newRow("dots in names kept") << "Live.../a..b" << "Live.../a..b";
        QTest::newRow("drive letter") << "C:/x" << "C:/x";
    }

    void joinersStayInside()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        TestAppDir dir;
        const QString root = QDir::cleanPath(dir.filePath("cache"));
        QCOMPARE(cachePath(name), expected.isEmpty() ? root : root + "/" + expected);
        const QString dataRoot = QDir::cleanPath(dir.filePath("data"));
        QCOMPARE(dataPath(name), expected.isEmpty() ? dataRoot : dataRoot + "/" + expected);
    }

    void nativeStoreIsCopiedOnce()
    {
        TestAppDir dir;
        const auto native = [this] { return new QSettings(m_nativeFile, QSettings::NativeFormat); };
        const auto startUp = [] {
            QSettings::setDefaultFormat(QSettings::NativeFormat);
            setUpSettingsStore();
        };
        {
            std::unique_ptr<QSettings> store(native());
            store->clear();
        }
        startUp();
        QVERIFY(QSettings().allKeys().isEmpty());

        {
            std::unique_ptr<QSettings> store(native());
            store->setValue("playback/volume", 0.5);
            store->setValue("library/folders", QStringList({ "/music/a", "/music/b" }));
        }
        startUp();
        {
            QSettings ini;
            QCOMPARE(ini.format(), QSettings::IniFormat);
            QCOMPARE(ini.value("playback/volume").toDouble(), 0.5);
            QCOMPARE(ini.value("library/folders").toStringList(), QStringList({ "/music/a", "/music/b" }));
        }

        // Once the INI store holds anything, the native store is not read.
        {
            std::unique_ptr<QSettings> store(native());
            store->setValue("playback/volume", 0.1);
            store->setValue("lastfm/username", "someone");
        }
        startUp();
        QCOMPARE(QSettings().value("playback/volume").toDouble(), 0.5);
        QVERIFY(!QSettings().contains("lastfm/username"));
        std::unique_ptr<QSettings> store(native());
        QCOMPARE(store->value("playback/volume").toDouble(), 0.1); // nothing removed from the native store
        store->clear();
    }

    // The file dialog keeps its last folder and view in Qt's own settings
    // (organisation "QtProject", always the native format): once the store
    // is set up they land in the config folder too, not in the home folder.
    void qtOwnSettingsStayInTheConfigFolder()
    {
        TestAppDir dir;
        setUpSettingsStore();
        {
            QFileDialog dialog(nullptr, QStringLiteral("pick a folder"), dir.path());
            dialog.setOption(QFileDialog::DontUseNativeDialog);
            dialog.setFileMode(QFileDialog::Directory);
        }
        QVERIFY(QFileInfo::exists(dir.filePath("config/QtProject.conf")));
        QVERIFY(!QFileInfo::exists(dir.homePath() + "/.config/QtProject.conf"));
    }

    void storeIsIniInConfig()
    {
        TestAppDir dir;
        QSettings settings;
        QCOMPARE(settings.format(), QSettings::IniFormat);
        QVERIFY(settings.fileName().startsWith(QDir::cleanPath(dir.filePath("config")) + "/"));
    }
};

QTEST_MAIN(TestAppPaths)
#include "test_apppaths.moc"
