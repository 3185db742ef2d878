#include "ChildProcessWait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

namespace ChildProcessWait {

namespace {

// How the child fares, as far as the system tells.
struct Sample
{
    bool known = false;
    bool held = false;       // a thread is runnable (waiting for a processor) or stopped
    quint64 ticks = 0;       // processor time of all its threads, in clock ticks
    quint64 ioBytes = 0;     // bytes read and written, through any file or pipe
};

#ifdef Q_OS_LINUX
// The fields after the command name of a /proc stat line (the name, in
// parentheses, may itself hold blanks and parentheses).
QList<QByteArray> statFields(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = file.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    return line.mid(close + 1).simplified().split(' ');
}

Sample sample(qint64 pid)
{
    Sample s;
    const QString base = QStringLiteral("/proc/%1").arg(pid);
    const QList<QByteArray> fields = statFields(base + QLatin1String("/stat"));
    // state is the first field after the name; utime and stime the 12th and 13th.
    if (fields.size() < 13)
        return s;
    s.known = true;
    s.ticks = fields.at(11).toULongLong() + fields.at(12).toULongLong();
    const QStringList threads = QDir(base + QLatin1String("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& thread : threads) {
        const QList<QByteArray> threadFields = statFields(base + QLatin1String("/task/") + thread + QLatin1String("/stat"));
        if (threadFields.isEmpty())
            continue;
        const char state = threadFields.first().isEmpty() ? '?' : threadFields.first().at(0);
        if (state == 'R' || state == 'T' || state == 't')
            s.held = true;
    }
    QFile io(base + QLatin1String("/io"));
    if (io.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : io.readAll().split('\n')) {
            if (line.startsWith("rchar:") || line.startsWith("wchar:"))
                s.ioBytes += line.mid(6).trimmed().toULongLong();
        }
    }
    return s;
}

qint64 ticksToMs(quint64 ticks)
{
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    return perSecond > 0 ? qint64(ticks * 1000 / quint64(perSecond)) : 0;
}
#endif

bool hung(QProcess& process, QString* why, const QString& how)
{
    process.kill();
    process.waitForFinished(10000);
    if (why)
        *why = how;
    return false;
}

} // namespace

bool waitForExit(QProcess& process, QString* why, Limits limits)
{
    if (process.state() == QProcess::Starting)
        process.waitForStarted(-1);
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
        if (why)
            *why = QStringLiteral("did not start: %1").arg(process.errorString());
        return false;
    }
#ifdef Q_OS_LINUX
    const qint64 pid = process.processId();
    Sample last = sample(pid);
    QElapsedTimer quiet;
    quiet.start();
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(200)) {
        const Sample now = sample(pid);
        if (!now.known)
            continue; // ended, and not yet reaped
        if (ticksToMs(now.ticks) > limits.processorTime.count()) {
            return hung(process, why,
                        QStringLiteral("still running after %1 s of processor time").arg(ticksToMs(now.ticks) / 1000));
        }
        if (now.held || now.ticks != last.ticks || now.ioBytes != last.ioBytes) {
            last = now;
            quiet.restart();
        } else if (quiet.elapsed() >= limits.quiet.count()) {
            return hung(process, why,
                        QStringLiteral("asleep for %1 s without using a processor or moving a byte")
                            .arg(quiet.elapsed() / 1000));
        }
    }
#else
    Q_UNUSED(limits);
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(-1);
#endif
    return true;
}

} // namespace ChildProcessWait
