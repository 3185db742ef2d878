#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A PulseAudio daemon of the test's own: a private home, runtime folder and
// socket, so that nothing meets the machine's own sound server. start()
// points this process's environment at it (PULSE_SERVER and the folders),
// so SDL inside the test and every pactl, pacat or parec started afterwards
// talk to it. Null sinks stand in for outputs: a sink named "alpha" is
// listed as "alpha-tone-sink", and its monitor "alpha.monitor" records what
// was played to it. The destructor ends the daemon.
class PrivatePulseServer
{
public:
    PrivatePulseServer() = default;
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // Starts the daemon with a null sink for each name (none: a server with
    // no output at all) and waits until a client can talk to it. Empty on
    // success, else why it cannot run here (a reason to skip the test).
    QString start(const QStringList& sinks);

    // pactl against the daemon; false when it failed. Its output, trimmed,
    // goes to `output` when given.
    static bool pactl(const QStringList& arguments, QString* output = nullptr);
    // Loads a null sink; the module's index, empty when it did not load.
    static QString loadSink(const QString& name);
    static bool unloadModule(const QString& index);
    // The module index of every null sink the daemon has.
    static QStringList nullSinkModules();
    // The daemon's default sink as pactl tells it ("(null)" for none).
    static QString defaultSink();

private:
    QTemporaryDir m_home;
    std::unique_ptr<QProcess> m_daemon;
};

// Records a sink's monitor as 48 kHz stereo float for as long as it lives.
class MonitorRecorder
{
public:
    explicit MonitorRecorder(const QString& sink);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    qsizetype size() const { return m_bytes.size(); }
    // The loudest sample from byte `from` on.
    float peakFrom(qsizetype from) const;

private:
    QProcess m_process;
    QByteArray m_bytes;
};
