#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// What the real program has loaded once it has started and nothing has been
// played: FFmpeg's libraries, and the eighty-odd it brings, load at the
// first decode or encode, not at start (they took as long to load as
// everything else together). The program runs offscreen from a copy of its
// folder, so its portable folders land in a temporary place.

namespace {

// Processor time the process's main thread has used so far, in clock ticks;
// -1 once it has gone.
qint64 mainThreadTicks(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/task/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

// Waits until the main thread has done what its start set off: half a
// second without a tick of processor time.
bool settled(qint64 pid)
{
    qint64 last = mainThreadTicks(pid);
    QElapsedTimer quiet;
    quiet.start();
    return QTest::qWaitFor(
        [&] {
            const qint64 now = mainThreadTicks(pid);
            if (now > last + 1) {
                last = now;
                quiet.restart();
            }
            return now >= 0 && quiet.elapsed() >= 500;
        },
        120000);
}

// The file names of the shared libraries the process has mapped.
QStringList mappedLibraries(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList names;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.lastIndexOf('/');
        if (slash < 0 || !line.contains(".so"))
            continue;
        const QString name = QString::fromLocal8Bit(line.mid(slash + 1));
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

} // namespace

class TestProgramLibraries : public QObject
{
    Q_OBJECT

private slots:
    void startsWithoutFfmpeg_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("console") << QStringLiteral("--low-end-mode");
        QTest::newRow("window") << QStringLiteral("--gui-mode");
    }

    void startsWithoutFfmpeg()
    {
        QFETCH(QString, mode);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString program = folder.filePath(QStringLiteral("tavrin"));
        const QString libraries = QFileInfo(QStringLiteral(TAVRIN_EXECUTABLE)).absolutePath();
        QVERIFY(QFile::copy(QStringLiteral(TAVRIN_EXECUTABLE), program));
        QVERIFY(QFile::copy(libraries + QStringLiteral("/libdiscwright.so"),
                            folder.filePath(QStringLiteral("libdiscwright.so"))));
        QTemporaryDir home;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        child.setProcessEnvironment(environment);
        child.setStandardOutputFile(QProcess::nullDevice());
        child.setStandardErrorFile(QProcess::nullDevice());
        child.start(program, {mode});
        QVERIFY(child.waitForStarted());
        const qint64 pid = child.processId();
        QVERIFY(settled(pid));

        const QStringList mapped = mappedLibraries(pid);
        QVERIFY(!mapped.isEmpty());
        QVERIFY2(mapped.filter(QStringLiteral("libQt6Core")).size() == 1, qPrintable(mapped.join(' ')));
        for (const char* name : {"libavcodec", "libavformat", "libavutil", "libswresample"})
            QVERIFY2(mapped.filter(QLatin1String(name)).isEmpty(), name);

        ::kill(pid_t(pid), SIGTERM);
        QVERIFY(child.waitForFinished(60000));
    }
};

QTEST_GUILESS_MAIN(TestProgramLibraries)
#include "test_program_libraries.moc"
