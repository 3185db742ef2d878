/*
 * Starts the built player twice from one temporary folder and checks that the second process ends
 * by itself with code 0 while the first keeps running. The setup copies the program and its
 * neighbouring libraries there, and the test writes an INI file where the program will look for
 * it. The first process must have taken its lock file and saved its settings before the second
 * starts, otherwise the two would race for the lock.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// Runs the real program from a copy of its folder, so its portable folders
// land in a temporary place.
class TestInstance : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QTemporaryDir m_home;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Lets the window open without a display; the home and config variables keep the processes
        // out of the real user's folders.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", m_home.path());
        env.insert("XDG_CONFIG_HOME", m_home.path() + "/.config");
        return env;
    }

    QString program() const { return m_dir.filePath(QFileInfo(TAVRIN_EXECUTABLE).fileName()); }
    QString iniPath() const { return m_dir.filePath("config/kolvar/tavrin audio player.ini"); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QFileInfo executable(TAVRIN_EXECUTABLE);
        // QFile::copy carries the permissions over, so the copy can be executed.
        QVERIFY(QFile::copy(executable.absoluteFilePath(), program()));
        // Shared libraries the program loads from beside itself.
        const QFileInfoList libraries = executable.dir().entryInfoList({ "*.so", "*.so.*" }, QDir::Files);
        for (const QFileInfo& library : libraries)
            QVERIFY(QFile::copy(library.absoluteFilePath(), m_dir.filePath(library.fileName())));
    }

    void secondInstanceEndsAtOnce()
    {
        // The saved mode asks for the console; "--gui-mode" must win and be
        // written back before the window opens.
        {
            QDir().mkpath(QFileInfo(iniPath()).absolutePath());
            QSettings ini(iniPath(), QSettings::IniFormat);
            ini.setValue("lowend/saveMode", true);
            ini.setValue("lowend/savedInterfaceMode", "lowend");
        }

        QProcess first;
        first.setProcessEnvironment(environment());
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start(program(), { "--gui-mode" });
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_dir.filePath("data/instance.lock")), 30000);
        // Each poll builds a new QSettings, so it picks up what the other process has written
        // since.
        QTRY_COMPARE_WITH_TIMEOUT(QSettings(iniPath(), QSettings::IniFormat).value("lowend/savedInterfaceMode").toString(),
                                  QStringLiteral("gui"), 30000);
        QVERIFY(QSettings(iniPath(), QSettings::IniFormat).contains("dsp/eq")); // the whole record was saved

        QProcess second;
        second.setProcessEnvironment(environment());
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        QElapsedTimer clock;
        clock.start();
        // Runs without arguments from the same folder, so it meets the first one's lock.
        second.start(program(), {});
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(clock.elapsed() < 20000, "the second instance did not end at once");
        // The second start must not have ended or replaced the first.
        QCOMPARE(first.state(), QProcess::Running);

        first.kill();
        QVERIFY(first.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(TestInstance)
#include "test_instance.moc"
