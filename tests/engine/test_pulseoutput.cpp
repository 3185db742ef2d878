// The output device against a real sound server: a private PulseAudio daemon
// with two null sinks, whose monitors show where the engine's sound went.
// Skipped when the daemon cannot be started here.

#include "EngineTestSources.h"
#include "PlaybackEngine.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Records a sink's monitor as 48 kHz stereo float for as long as it lives.
class MonitorRecorder
{
public:
    explicit MonitorRecorder(const QString& sink)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_bytes += m_process.readAllStandardOutput(); });
        m_process.start(QStringLiteral("parec"), {QStringLiteral("--device=%1.monitor").arg(sink),
                                                  QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                                                  QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=20")});
    }
    ~MonitorRecorder()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    qsizetype size() const { return m_bytes.size(); }
    // The loudest sample from byte `from` on.
    float peakFrom(qsizetype from) const
    {
        float peak = 0.0f;
        for (qsizetype at = from - from % 4; at + 4 <= m_bytes.size(); at += 4) {
            float value;
            std::memcpy(&value, m_bytes.constData() + at, sizeof value);
            peak = std::max(peak, std::fabs(value));
        }
        return peak;
    }

private:
    QProcess m_process;
    QByteArray m_bytes;
};

constexpr qsizetype kHalfSecond = 48000 * 2 * 4 / 2;

} // namespace

class PulseOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
        for (const char* tool : {"pulseaudio", "pactl", "pacat", "parec"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool))));
        }
        QVERIFY(home.isValid());
        // The daemon and every client here use a private home, runtime folder
        // and socket, so nothing meets the machine's own sound server.
        const QString socket = home.filePath(QStringLiteral("native"));
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
        qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + socket));
        qputenv("SDL_AUDIODRIVER", "pulseaudio");

        daemon = std::make_unique<QProcess>();
        daemon->setProcessChannelMode(QProcess::MergedChannels);
        daemon->start(QStringLiteral("pulseaudio"),
                      {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                       QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
                       QStringLiteral("-F"), QStringLiteral("/dev/null"),
                       QStringLiteral("--load=module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket),
                       QStringLiteral("--load=module-null-sink sink_name=alpha sink_properties=device.description=alpha-tone-sink"),
                       QStringLiteral("--load=module-null-sink sink_name=beta sink_properties=device.description=beta-tone-sink")});
        if (!daemon->waitForStarted(10000))
            QSKIP("the pulseaudio daemon does not start here");
        // Ready once a client can talk to it.
        bool ready = false;
        QDeadlineTimer deadline(15000);
        while (!ready && !deadline.hasExpired() && daemon->state() == QProcess::Running) {
            QProcess info;
            info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
            ready = info.waitForFinished(5000) && info.exitCode() == 0;
            if (!ready)
                daemon->waitForFinished(100);  // returns early only if the daemon dies
        }
        if (!ready)
            QSKIP(qPrintable(QStringLiteral("the pulseaudio daemon did not come up: %1")
                                 .arg(QString::fromLocal8Bit(daemon->readAll()).trimmed())));
        // One silent stream on each sink keeps both running, so the engine's
        // stream is never the first on its sink (which can stall a moment).
        for (const char* sink : {"alpha", "beta"}) {
            auto silence = std::make_unique<QProcess>();
            silence->setStandardInputFile(QStringLiteral("/dev/zero"));
            silence->start(QStringLiteral("pacat"), {QStringLiteral("--device=%1").arg(QString::fromLatin1(sink)),
                                                     QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                                     QStringLiteral("--channels=2")});
            QVERIFY(silence->waitForStarted(5000));
            silences.push_back(std::move(silence));
        }
    }

    void cleanupTestCase()
    {
        for (auto& silence : silences) {
            silence->terminate();
            silence->waitForFinished(5000);
        }
        silences.clear();
        if (daemon && daemon->state() != QProcess::NotRunning) {
            daemon->terminate();  // SIGTERM to the daemon's own pid
            if (!daemon->waitForFinished(10000))
                daemon->kill();
        }
    }

    void listNamesBothSinks()
    {
        const QStringList names = listOutputDevices();
        QVERIFY2(names.contains(QStringLiteral("alpha-tone-sink")), qPrintable(names.join(", ")));
        QVERIFY2(names.contains(QStringLiteral("beta-tone-sink")), qPrintable(names.join(", ")));
    }

    void soundGoesToTheChosenSink_data()
    {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QString>("sink");
        QTest::newRow("exact name") << "beta-tone-sink" << "beta";
        QTest::newRow("part of the name, other case") << "BETA-TONE" << "beta";
        QTest::newRow("the other one") << "alpha-tone-sink" << "alpha";
        // The default sink is the first one loaded.
        QTest::newRow("unknown name: default device") << "no such device" << "alpha";
        QTest::newRow("no name: default device") << "" << "alpha";
    }

    void soundGoesToTheChosenSink()
    {
        QFETCH(QString, wanted);
        QFETCH(QString, sink);
        const QString other = sink == QLatin1String("alpha") ? QStringLiteral("beta") : QStringLiteral("alpha");
        MonitorRecorder chosen(sink);
        MonitorRecorder elsewhere(other);

        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        engine.setOutputConfig(wanted, 48000, 2);
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:3:4800000")));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);

        // The sound reaches the chosen sink...
        QTRY_VERIFY_WITH_TIMEOUT(chosen.peakFrom(0) > 0.05f, 15000);
        // ...and for the next half second of both recordings, only that one.
        const qsizetype chosenFrom = chosen.size();
        const qsizetype elsewhereFrom = elsewhere.size();
        QTRY_VERIFY_WITH_TIMEOUT(chosen.size() > chosenFrom + kHalfSecond && elsewhere.size() > elsewhereFrom + kHalfSecond,
                                 15000);
        QVERIFY(chosen.peakFrom(chosenFrom) > 0.05f);
        QVERIFY2(elsewhere.peakFrom(0) < 1e-4f, qPrintable(QString::number(elsewhere.peakFrom(0))));
        QCOMPARE(errors.count(), 0);
    }

private:
    QTemporaryDir home;
    std::unique_ptr<QProcess> daemon;
    std::vector<std::unique_ptr<QProcess>> silences;
};

QTEST_GUILESS_MAIN(PulseOutputTest)
#include "test_pulseoutput.moc"
