/*
 * Runs a separate pulseaudio process with null sinks as outputs and reads back what was played to
 * them. start() sets the environment of the whole test process first, because the daemon and each
 * later pactl or parec child inherit it; that is how the static helpers reach this daemon without
 * holding a handle to it. Those helpers run one blocking pactl each and parse its text.
 * MonitorRecorder keeps a parec child running and appends its raw samples as Qt delivers them, so
 * it should be created after start() has succeeded.
 */
#include "PrivatePulseServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstring>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

PrivatePulseServer::~PrivatePulseServer()
{
    // Ending the daemon here, in the destructor body, means it is gone before m_home removes the
    // folder that holds its socket. It gets ten seconds to leave by itself before it is killed.
    if (m_daemon && m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();  // SIGTERM to the daemon's own pid
        if (!m_daemon->waitForFinished(10000))
            m_daemon->kill();
    }
}

QString PrivatePulseServer::start(const QStringList& sinks)
{
    // All four tools are looked up before the environment is touched, so a machine that lacks one
    // gets its reason back with nothing changed.
    for (const char* tool : {"pulseaudio", "pactl", "pacat", "parec"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
    }
    if (!m_home.isValid())
        return QStringLiteral("no temporary folder for the daemon");
    const QString socket = m_home.filePath(QStringLiteral("native"));
    // These stay set for the rest of the process; nothing here restores them. They must precede
    // the daemon's start, since a child copies the environment when it is launched.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("config"))));
    qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + socket));

    // -n and the /dev/null script keep the default modules out, so the sinks are just those loaded
    // here. The idle time of -1 stops the daemon from exiting while no client is connected.
    QStringList arguments{QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                          QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
                          QStringLiteral("-F"), QStringLiteral("/dev/null"),
                          QStringLiteral("--load=module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket)};
    for (const QString& sink : sinks)
        arguments << QStringLiteral("--load=module-null-sink sink_name=%1 sink_properties=device.description=%1-tone-sink")
                         .arg(sink);
    m_daemon = std::make_unique<QProcess>();
    // With both channels merged, the readAll() in the last return also carries what the daemon
    // wrote to stderr.
    m_daemon->setProcessChannelMode(QProcess::MergedChannels);
#ifdef Q_OS_LINUX
    // A test that crashes takes its daemon with it.
    m_daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
    m_daemon->start(QStringLiteral("pulseaudio"), arguments);
    if (!m_daemon->waitForStarted(10000))
        return QStringLiteral("the pulseaudio daemon does not start here");
    // Ready once a client can talk to it.
    QDeadlineTimer deadline(15000);
    // The deadline is checked only between attempts, and one pactl may itself take up to 15
    // seconds, so the total wait can run past it.
    while (!deadline.hasExpired() && m_daemon->state() == QProcess::Running) {
        if (pactl({QStringLiteral("info")}))
            return QString();
        // This is the pause between attempts, and it also lets QProcess notice an exit: no event
        // loop runs here, so state() would otherwise keep saying Running.
        m_daemon->waitForFinished(100);  // returns early only if the daemon dies
    }
    return QStringLiteral("the pulseaudio daemon did not come up: %1")
        .arg(QString::fromLocal8Bit(m_daemon->readAll()).trimmed());
}

bool PrivatePulseServer::pactl(const QStringList& arguments, QString* output)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    // waitForFinished() is also false when pactl could not be started. The exit status is checked
    // apart from the code, because a crashed process has no meaningful exit code.
    if (!process.waitForFinished(15000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    // On failure `output` is left untouched, which is why the callers below can ignore the result
    // and rely on their string still being empty.
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    return true;
}

QString PrivatePulseServer::loadSink(const QString& name)
{
    QString index;
    pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=%1").arg(name),
           QStringLiteral("sink_properties=device.description=%1-tone-sink").arg(name)},
          &index);
    return index;
}

bool PrivatePulseServer::unloadModule(const QString& index)
{
    return pactl({QStringLiteral("unload-module"), index});
}

QStringList PrivatePulseServer::nullSinkModules()
{
    QStringList modules;
    QString listing;
    pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &listing);
    for (const QString& line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The short listing is tab-separated with the index first:
        // "7<tab>module-null-sink<tab>sink_name=alpha" yields "7", the form unloadModule() takes.
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1 && fields.at(1) == QLatin1String("module-null-sink"))
            modules.append(fields.at(0));
    }
    return modules;
}

QString PrivatePulseServer::defaultSink()
{
    const QLatin1String key("Default Sink: ");
    QString info;
    pactl({QStringLiteral("info")}, &info);
    for (const QString& line : info.split(QLatin1Char('\n')))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed();
    return QString();
}

MonitorRecorder::MonitorRecorder(const QString& sink)
{
    // Samples arrive on stdout, so parec's messages must stay out of it; one stray byte would
    // shift every later float.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // m_bytes grows only while this thread runs events or waits on the process, so a test that
    // blocks without either sees no new data. One second of sound is 48000 * 2 * 4 = 384000 bytes.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                     [this] { m_bytes += m_process.readAllStandardOutput(); });
    m_process.start(QStringLiteral("parec"), {QStringLiteral("--device=%1.monitor").arg(sink),
                                              QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                                              QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=20")});
}

MonitorRecorder::~MonitorRecorder()
{
    m_process.terminate();
    // Output arriving during this wait still runs the lambda that appends to m_bytes, so the wait
    // has to happen while that member is alive.
    m_process.waitForFinished(5000);
}

float MonitorRecorder::peakFrom(qsizetype from) const
{
    float peak = 0.0f;
    // Rounds down to a whole four-byte sample, so 10 becomes 8, and stops before a sample that has
    // only partly arrived. Left and right are not told apart, and with nothing to read the peak is
    // 0.
    for (qsizetype at = from - from % 4; at + 4 <= m_bytes.size(); at += 4) {
        float value;
        std::memcpy(&value, m_bytes.constData() + at, sizeof value);
        peak = std::max(peak, std::fabs(value));
    }
    return peak;
}
