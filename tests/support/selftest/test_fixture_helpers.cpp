// The audio fixture helpers on a busy machine: a fixture run is ended by a
// hang, never by a slow machine.

#include "AudioFixtures.h"
#include "ChildProcessWait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// A busy loop on every core for as long as it lives.
class Hog
{
public:
    Hog()
    {
        for (int i = 0; i < QThread::idealThreadCount(); ++i) {
            m_threads.emplace_back([this] {
                volatile quint64 spin = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
        }
    }
    ~Hog()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// A machine that gives a helper program no processor for a while: every
// child this process starts is stopped as soon as it is seen and let go
// `hold` later. It watches for children on a thread of its own, busily, so
// that even a short run is caught.
class ChildHolder
{
public:
    explicit ChildHolder(std::chrono::milliseconds hold) : m_hold(hold)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~ChildHolder()
    {
        m_stop = true;
        m_thread.join();
    }
    int held() const { return m_held; }

private:
    static QList<pid_t> children()
    {
        QList<pid_t> found;
        const QString self = QStringLiteral("/proc/%1/task").arg(::getpid());
        for (const QString& task : QDir(self).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile file(self + QLatin1Char('/') + task + QLatin1String("/children"));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& pid : file.readAll().simplified().split(' ')) {
                if (!pid.isEmpty())
                    found.append(pid_t(pid.toInt()));
            }
        }
        return found;
    }

    void run()
    {
        struct Held
        {
            pid_t pid;
            std::chrono::steady_clock::time_point until;
        };
        QList<Held> holding;
        QList<pid_t> done;
        while (!m_stop) {
            for (const pid_t pid : children()) {
                if (done.contains(pid))
                    continue;
                done.append(pid);
                if (::kill(pid, SIGSTOP) == 0) {
                    holding.append({pid, std::chrono::steady_clock::now() + m_hold});
                    ++m_held;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            for (qsizetype i = holding.size() - 1; i >= 0; --i) {
                if (holding.at(i).until <= now) {
                    ::kill(holding.at(i).pid, SIGCONT);
                    holding.removeAt(i);
                }
            }
        }
        for (const Held& held : std::as_const(holding))
            ::kill(held.pid, SIGCONT);
    }

    const std::chrono::milliseconds m_hold;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_held{0};
    std::thread m_thread;
};

} // namespace

class FixtureHelpersTest : public QObject
{
    Q_OBJECT

private slots:
    // The children held here are stopped in this process's group. Should
    // that group be orphaned meanwhile (the test runner's own parent gone,
    // as when it was started in the background and its shell ended), the
    // system hangs the whole group up, this test and the held ffmpeg with
    // it; and a sibling in the runner's group that signals its group
    // reaches us too. A group of our own, whose parent (the runner) is in
    // another group of the same session, is not orphaned while the runner
    // lives.
    void initTestCase()
    {
        if (::getpgrp() != ::getpid())
            QCOMPARE(::setpgid(0, 0), 0);
    }

    // The first question whether ffmpeg is there meets a machine that gives
    // it no processor for longer than any bound a slow machine would meet.
    void availabilityOutwaitsAHeldChild()
    {
        ChildHolder holder(std::chrono::seconds(21));
        QVERIFY(AudioFixtures::ffmpegAvailable());
        QCOMPARE(holder.held(), 1);
    }

    void fixturesUnderAHog_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"flac", "m4a"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    // Made with a busy loop on every core, each run held a while as well.
    void fixturesUnderAHog()
    {
        QFETCH(QString, kind);
        QVERIFY(AudioFixtures::ffmpegAvailable());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Hog hog;
        ChildHolder holder(std::chrono::seconds(1));
        QString error;
        const QString path = AudioFixtures::makeSineFile(dir.path(), QStringLiteral("sine"), kind, 2.0, 44100, 2, &error);
        QVERIFY2(!path.isEmpty(), qPrintable(error));
        QVERIFY(QFileInfo(path).size() > 1000);
        QCOMPARE(holder.held(), 1);
    }

    void hangsEndTheWait_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("why");
        // Asleep on a pipe that nobody writes: no processor time, no bytes.
        QTest::newRow("asleep") << QStringLiteral("exec cat \"$0\"") << QStringLiteral("asleep for");
        // A loop that never ends.
        QTest::newRow("spinning") << QStringLiteral("while :; do :; done") << QStringLiteral("processor time");
    }

    void hangsEndTheWait()
    {
        QFETCH(QString, script);
        QFETCH(QString, why);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString fifo = dir.filePath(QStringLiteral("never"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QProcess child;
        child.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, fifo});
        ChildProcessWait::Limits limits;
        limits.quiet = std::chrono::milliseconds(1500);
        limits.processorTime = std::chrono::milliseconds(1000);
        QString reason;
        QVERIFY(!ChildProcessWait::waitForExit(child, &reason, limits));
        QVERIFY2(reason.contains(why), qPrintable(reason));
        QCOMPARE(child.state(), QProcess::NotRunning);
    }

    void aMissingProgramIsSaidSo()
    {
        QProcess child;
        child.start(QStringLiteral("/nonexistent/helper"), {});
        QString reason;
        QVERIFY(!ChildProcessWait::waitForExit(child, &reason));
        QVERIFY2(reason.startsWith(QLatin1String("did not start")), qPrintable(reason));
    }
};

QTEST_GUILESS_MAIN(FixtureHelpersTest)
#include "test_fixture_helpers.moc"
