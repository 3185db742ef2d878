// How the system schedules the threads SDL plays through, once the engine
// plays through a sound server: the device thread as high as the system
// lets the process have it (real-time where the system's real-time service
// grants it, else the highest niceness the process may set), and the thread
// that watches for devices coming and going an ordinary one, neither
// real-time nor the nicest there is.
//
// SDL asks the real-time service once per process, so each row plays in a
// child process of its own (this program, started with "--play"), through a
// private sound server. The service is the system's message bus name
// "org.freedesktop.RealtimeKit1": here a private bus and a stand-in that
// grants what it is asked (this program again, "--realtime-service"), or no
// bus at all. Rows that lower what the process may do need root.

#include "EngineTestSources.h"
#include "PlaybackEngine.h"
#include "PrivatePulseServer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What the stand-in service grants at most, as rtkit's settings say.
constexpr int kServiceMaxPriority = 20;
constexpr int kServiceMinNice = -15;

struct Scheduling
{
    QString name;
    int tid = 0;
    int policy = -1;
    int nice = 0;
    int priority = 0;  // real-time priority, 0 when not real-time
};

// Every thread of the calling process whose name contains `part`.
QList<Scheduling> threadsNamed(const QString& part)
{
    QList<Scheduling> found;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        Scheduling thread;
        thread.name = QString::fromUtf8(comm.readAll().trimmed());
        if (!thread.name.contains(part))
            continue;
        const QByteArray text = stat.readAll();
        // After the name: niceness is field 19 of the line, real-time
        // priority 40, policy 41.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() <= 38)
            continue;
        thread.tid = task.toInt();
        thread.nice = fields.at(16).toInt();
        thread.priority = fields.at(37).toInt();
        thread.policy = fields.at(38).toInt();
        found.append(thread);
    }
    return found;
}

// Takes CAP_SYS_NICE from the process and sets its nice limit (RLIMIT_NICE:
// the lowest niceness it may set itself is 20 minus the limit).
bool limitNiceness(int limit, QString* why)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        *why = QStringLiteral("capget: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const quint32 bit = 1u << CAP_SYS_NICE;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    rlimit nice{rlim_t(limit), rlim_t(limit)};
    if (::setrlimit(RLIMIT_NICE, &nice) != 0) {
        *why = QStringLiteral("a nice limit of %1 needs CAP_SYS_RESOURCE here: %2")
                   .arg(limit)
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (::syscall(SYS_capset, &header, data) != 0) {
        *why = QStringLiteral("capset: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// The child: plays two seconds and more of a tone through the sound server,
// then prints the scheduling of SDL's device and watcher threads. Where a
// real-time service runs, it writes what it grants to `grants`: on a busy
// machine the watcher's grant can come seconds into the sound, so the child
// plays on until the device thread has put the watcher back, or has had
// twenty seconds of sound since the grant to do it (a second and a half
// is what it needs; how much sound passes on a busy machine between two of
// its looks is not for this test to time).
int playAndReport(int niceLimit, const QString& grants)
{
    if (niceLimit >= 0) {
        QString why;
        if (!limitNiceness(niceLimit, &why)) {
            std::printf("skip %s\n", qPrintable(why));
            return 0;
        }
    }
    qRegisterMetaType<Track>("Track");
    qRegisterMetaType<QList<Track>>("QList<Track>");
    qRegisterMetaType<PlaybackEngine::State>("PlaybackEngine::State");
    PlaybackEngine engine;
    engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
    QEventLoop loop;
    qlonglong watcherGrantedAt = -1;
    QObject::connect(&engine, &PlaybackEngine::positionChanged, &loop, [&](qlonglong position) {
        if (!grants.isEmpty() && watcherGrantedAt < 0) {
            QFile file(grants);
            const QByteArray granted = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            for (const Scheduling& watcher : threadsNamed(QStringLiteral("Hotplug"))) {
                if (granted.contains(QByteArray("realtime ") + QByteArray::number(watcher.tid) + ' '))
                    watcherGrantedAt = position;
            }
        }
        if (position < 2500)
            return;
        if (grants.isEmpty() || (watcherGrantedAt >= 0 && position >= watcherGrantedAt + 20000)) {
            loop.quit();
            return;
        }
        if (watcherGrantedAt >= 0) {
            bool settled = true;
            for (const Scheduling& watcher : threadsNamed(QStringLiteral("Hotplug")))
                settled = settled && (watcher.policy & ~SCHED_RESET_ON_FORK) == SCHED_OTHER;
            if (settled)
                loop.quit();
        }
    });
    QObject::connect(&engine, &PlaybackEngine::errorOccured, &loop, [](const QString& message) {
        std::printf("error %s\n", qPrintable(message));
    });
    QTimer::singleShot(60000, &loop, [&] { loop.exit(1); });
    engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:3:4800000")));
    if (loop.exec() != 0) {
        std::printf("error did not play\n");
        return 1;
    }
    for (const Scheduling& thread : threadsNamed(QStringLiteral("SDLAudioP")))
        std::printf("device %d %d %d %d\n", thread.tid, thread.policy, thread.nice, thread.priority);
    for (const Scheduling& thread : threadsNamed(QStringLiteral("Hotplug")))
        std::printf("watcher %d %d %d %d\n", thread.tid, thread.policy, thread.nice, thread.priority);
    std::fflush(stdout);
    return 0;
}

// A stand-in for the system's real-time service: grants every thread what
// it asks, within its own bounds, and prints each request (and writes it to
// a file the child reads).
class RealtimeService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.RealtimeKit1")
    Q_PROPERTY(int MaxRealtimePriority READ maxRealtimePriority)
    Q_PROPERTY(int MinNiceLevel READ minNiceLevel)
    Q_PROPERTY(qlonglong RTTimeUSecMax READ rtTimeUSecMax)

public:
    explicit RealtimeService(const QString& grants) : m_grants(grants) {}
    int maxRealtimePriority() const { return kServiceMaxPriority; }
    int minNiceLevel() const { return kServiceMinNice; }
    qlonglong rtTimeUSecMax() const { return 200000; }

public slots:
    void MakeThreadRealtime(qulonglong thread, uint priority) { realtime(thread, priority); }
    void MakeThreadRealtimeWithPID(qulonglong, qulonglong thread, uint priority) { realtime(thread, priority); }
    void MakeThreadHighPriority(qulonglong thread, int nice) { highPriority(thread, nice); }
    void MakeThreadHighPriorityWithPID(qulonglong, qulonglong thread, int nice) { highPriority(thread, nice); }

private:
    void realtime(qulonglong thread, uint priority)
    {
        sched_param parameters{};
        parameters.sched_priority = int(std::min<uint>(priority, kServiceMaxPriority));
        const int rc = ::sched_setscheduler(pid_t(thread), SCHED_RR | SCHED_RESET_ON_FORK, &parameters);
        const int error = errno;
        const QByteArray line = QStringLiteral("realtime %1 %2 %3\n")
                                    .arg(thread)
                                    .arg(parameters.sched_priority)
                                    .arg(rc == 0 ? QStringLiteral("granted") : QStringLiteral("refused"))
                                    .toLatin1();
        std::fputs(line.constData(), stdout);
        std::fflush(stdout);
        QFile file(m_grants);
        if (file.open(QIODevice::Append))
            file.write(line);
        if (rc != 0)
            sendErrorReply(QDBusError::AccessDenied, QString::fromLocal8Bit(std::strerror(error)));
    }
    void highPriority(qulonglong thread, int nice)
    {
        const int rc = ::setpriority(PRIO_PROCESS, id_t(thread), std::max(nice, kServiceMinNice));
        std::printf("nice %llu %d %s\n", thread, nice, rc == 0 ? "granted" : "refused");
        std::fflush(stdout);
        if (rc != 0)
            sendErrorReply(QDBusError::AccessDenied, QString::fromLocal8Bit(std::strerror(errno)));
    }

    QString m_grants;
};

int serveRealtime(const QString& address, const QString& grants)
{
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("realtime"));
    RealtimeService service(grants);
    if (!bus.isConnected() || !bus.registerObject(QStringLiteral("/org/freedesktop/RealtimeKit1"), &service,
                                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)
        || !bus.registerService(QStringLiteral("org.freedesktop.RealtimeKit1"))) {
        std::printf("failed %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

class DeviceThreadsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString skip = m_server.start({QStringLiteral("speakers")});
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        QVERIFY(m_folder.isValid());
    }

    void scheduling_data()
    {
        QTest::addColumn<int>("niceLimit");      // -1: as the process is
        QTest::addColumn<bool>("service");       // the real-time service runs
        QTest::addColumn<int>("devicePolicy");
        QTest::addColumn<int>("deviceNice");     // for a time-shared device thread
        // Whatever this process may set on its own: -20 for root or with
        // CAP_SYS_NICE, else what its nice limit allows.
        QTest::newRow("no real-time service, as the process may") << -1 << false << int(SCHED_OTHER) << ownFloor();
        QTest::newRow("no real-time service, a nice limit of -5") << 25 << false << int(SCHED_OTHER) << -5;
        QTest::newRow("no real-time service, no raising at all") << 0 << false << int(SCHED_OTHER) << 0;
        QTest::newRow("real-time service") << -1 << true << int(SCHED_RR) << 0;
    }

    void scheduling()
    {
        QFETCH(int, niceLimit);
        QFETCH(bool, service);
        QFETCH(int, devicePolicy);
        QFETCH(int, deviceNice);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("pulseaudio"));
        // No bus at all: SDL finds no real-time service.
        QString bus = QStringLiteral("unix:path=") + m_folder.filePath(QStringLiteral("no-bus"));
        // What the stand-in service grants, for the child to read.
        const QString grants = m_folder.filePath(QStringLiteral("grants"));
        QFile::remove(grants);
        QProcess daemon;
        QProcess realtime;
        const auto stop = qScopeGuard([&] {
            for (QProcess* process : {&realtime, &daemon}) {
                if (process->state() != QProcess::NotRunning) {
                    process->kill();
                    process->waitForFinished(10000);
                }
            }
        });
        if (service) {
            const QString dbus = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
            if (dbus.isEmpty())
                QSKIP("needs dbus-daemon");
            bus = QStringLiteral("unix:path=") + m_folder.filePath(QStringLiteral("bus"));
            daemon.start(dbus, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                                QStringLiteral("--address=") + bus, QStringLiteral("--print-address=1")});
            QVERIFY(daemon.waitForStarted());
            QVERIFY2(QTest::qWaitFor([&] { return daemon.canReadLine() || daemon.state() != QProcess::Running; },
                                     30000),
                     "the bus did not come up");
            QVERIFY2(daemon.readLine().startsWith("unix:"), qPrintable(QString::fromLocal8Bit(daemon.readAll())));
            realtime.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--realtime-service"), bus, grants});
            QVERIFY(realtime.waitForStarted());
            QVERIFY2(QTest::qWaitFor([&] { return realtime.canReadLine() || realtime.state() != QProcess::Running; },
                                     30000),
                     "the stand-in service did not come up");
            const QByteArray ready = realtime.readLine().trimmed();
            QCOMPARE(ready, QByteArray("ready"));
        }
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus);

        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--play"), QString::number(niceLimit), service ? grants : QString()});
        QVERIFY(child.waitForStarted());
        QVERIFY2(child.waitForFinished(120000), "the child did not end");
        const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(output + QString::fromLocal8Bit(child.readAllStandardError())));
        if (output.startsWith(QLatin1String("skip ")))
            QSKIP(qPrintable(output.trimmed()));
        QVERIFY2(!output.contains(QLatin1String("error ")), qPrintable(output));

        QList<QStringList> devices;
        QList<QStringList> watchers;
        for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(QLatin1Char(' '));
            if (fields.value(0) == QLatin1String("device"))
                devices.append(fields);
            else if (fields.value(0) == QLatin1String("watcher"))
                watchers.append(fields);
        }
        QVERIFY2(devices.size() == 1, qPrintable(output));
        QVERIFY2(watchers.size() == 1, qPrintable(output));
        const QStringList device = devices.first();
        const QStringList watcher = watchers.first();
        // Fields: tid, policy, nice, real-time priority.
        QCOMPARE(device.at(2).toInt(), devicePolicy);
        if (devicePolicy == SCHED_OTHER)
            QCOMPARE(device.at(3).toInt(), deviceNice);
        else
            QCOMPARE(device.at(4).toInt(), kServiceMaxPriority);
        // The watcher as ordinary as the thread that started it.
        QCOMPARE(watcher.at(2).toInt(), int(SCHED_OTHER));
        QCOMPARE(watcher.at(3).toInt(), 0);

        if (service) {
            // SDL did ask for both: the watcher's real-time grant was put back.
            const QString forDevice = QStringLiteral("realtime %1 %2 granted").arg(device.at(1)).arg(kServiceMaxPriority);
            const QString forWatcher = QStringLiteral("realtime %1 1 granted").arg(watcher.at(1));
            QString requests;
            (void)QTest::qWaitFor(
                [&] {
                    requests += QString::fromLocal8Bit(realtime.readAllStandardOutput());
                    return requests.contains(forDevice) && requests.contains(forWatcher);
                },
                10000);
            QVERIFY2(requests.contains(forDevice), qPrintable(requests));
            QVERIFY2(requests.contains(forWatcher), qPrintable(requests));
        }
    }

private:
    static int ownFloor()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_SYS_NICE)))
            return -20;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return -20;
        return std::min(0, std::max(-20, 20 - int(limit.rlim_cur)));
    }

    PrivatePulseServer m_server;
    QTemporaryDir m_folder;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.value(1) == QLatin1String("--play"))
        return playAndReport(arguments.value(2).toInt(), arguments.value(3));
    if (arguments.value(1) == QLatin1String("--realtime-service"))
        return serveRealtime(arguments.value(2), arguments.value(3));
    DeviceThreadsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_devicethreads.moc"
