// The output device against a real sound server: a private PulseAudio daemon
// with two null sinks, whose monitors show where the engine's sound went, and
// sinks loaded and unloaded while the engine plays. Skipped when the daemon
// cannot be started here.

#include "EngineTestSources.h"
#include "PlaybackEngine.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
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

// Runs pactl against the private daemon; its output, trimmed, or an empty
// text when it failed.
QString pactl(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(15000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// Loads a null sink named `name` ("<name>-tone-sink" to the system); the
// module's index, empty when it did not load.
QString loadSink(const QString& name)
{
    return pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                  QStringLiteral("sink_name=%1").arg(name),
                  QStringLiteral("sink_properties=device.description=%1-tone-sink").arg(name)});
}

bool unloadModule(const QString& index)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), {QStringLiteral("unload-module"), index});
    return process.waitForFinished(15000) && process.exitCode() == 0;
}

// The module index of every null sink the daemon has.
QStringList nullSinkModules()
{
    QStringList modules;
    for (const QString& line : pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")})
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1 && fields.at(1) == QLatin1String("module-null-sink"))
            modules.append(fields.at(0));
    }
    return modules;
}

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

    // The default sink goes while another is left: the system moves the
    // stream there and the sound goes on, with no message.
    void losingTheDefaultOfTwoSinksKeepsPlaying()
    {
        const QString gamma = loadSink(QStringLiteral("gamma"));
        QVERIFY(!gamma.isEmpty());
        auto unload = qScopeGuard([&] {
            unloadModule(gamma);
            pactl({QStringLiteral("set-default-sink"), QStringLiteral("alpha")});
        });
        QVERIFY(pactl({QStringLiteral("set-default-sink"), QStringLiteral("gamma")}).isEmpty());
        MonitorRecorder chosen(QStringLiteral("gamma"));
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:5:48000000")));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(chosen.peakFrom(0) > 0.05f, 15000);

        MonitorRecorder alpha(QStringLiteral("alpha"));
        MonitorRecorder beta(QStringLiteral("beta"));
        QVERIFY(unloadModule(gamma));
        QTRY_VERIFY_WITH_TIMEOUT(alpha.peakFrom(0) > 0.05f || beta.peakFrom(0) > 0.05f, 15000);
        const qint64 moved = engine.positionMs();
        QTRY_VERIFY_WITH_TIMEOUT(engine.positionMs() > moved + 500, 15000);
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(errors.count(), 0);
    }

    // The sink chosen by name goes: nothing would be heard any more, so the
    // engine stops and says so; the next play finds the name gone and plays
    // on the default sink, from where it stopped.
    void losingTheChosenSinkStopsAndTheNextPlayUsesTheDefault()
    {
        const QString gamma = loadSink(QStringLiteral("gamma"));
        QVERIFY(!gamma.isEmpty());
        auto unload = qScopeGuard([&] { unloadModule(gamma); });
        QTRY_VERIFY_WITH_TIMEOUT(listOutputDevices().contains(QStringLiteral("gamma-tone-sink")), 15000);
        MonitorRecorder chosen(QStringLiteral("gamma"));
        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        engine.setOutputConfig(QStringLiteral("gamma-tone-sink"), 48000, 2);
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:5:48000000")));
        QTRY_VERIFY_WITH_TIMEOUT(chosen.peakFrom(0) > 0.05f, 15000);

        QVERIFY(unloadModule(gamma));
        unload.dismiss();
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 15000);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("audio device lost"));
        QCOMPARE(engine.state(), PlaybackEngine::Paused);
        const qint64 lostAt = engine.positionMs();

        MonitorRecorder fallback(QStringLiteral("alpha"));
        engine.resume();
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(fallback.peakFrom(0) > 0.05f, 15000);
        QVERIFY(engine.positionMs() >= lostAt);
        QCOMPARE(errors.count(), 1);
    }

    // The only sink goes while a track plays: playback stops where the sound
    // stopped, says so, and keeps its queue; once a sink is back, the next
    // play opens it and goes on from there. Runs last: it unloads every sink
    // the daemon started with.
    void losingTheOnlySinkStopsAndTheNextPlayRecovers()
    {
        for (const QString& module : nullSinkModules())
            QVERIFY(unloadModule(module));
        const QString delta = loadSink(QStringLiteral("delta"));
        QVERIFY(!delta.isEmpty());
        MonitorRecorder first(QStringLiteral("delta"));

        PlaybackEngine engine;
        engine.setSourceFactory(patternFactory(std::make_shared<SourceLog>()));
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        QSignalSpy states(&engine, &PlaybackEngine::stateChanged);
        engine.playNow(memTrack(1, QStringLiteral("tone"), QStringLiteral("mem:5:48000000")));
        engine.enqueue(memTrack(2, QStringLiteral("next"), QStringLiteral("mem:6:4800000")));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(first.peakFrom(0) > 0.05f, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(engine.positionMs() > 500, 15000);

        QVERIFY(unloadModule(delta));
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 15000);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("audio device lost"));
        QCOMPARE(engine.state(), PlaybackEngine::Paused);
        QCOMPARE(states.last().at(0).value<PlaybackEngine::State>(), PlaybackEngine::Paused);
        QCOMPARE(engine.currentTrack().id, 1);
        QCOMPARE(engine.queue().size(), 1);
        // The position no longer runs on into silence.
        const qint64 lostAt = engine.positionMs();
        QTest::qWait(400);
        QCOMPARE(engine.positionMs(), lostAt);

        // Still no sink: playing again says so plainly and changes nothing.
        engine.resume();
        QCOMPARE(engine.state(), PlaybackEngine::Error);
        QCOMPARE(engine.currentTrack().id, 1);

        const QString epsilon = loadSink(QStringLiteral("epsilon"));
        QVERIFY(!epsilon.isEmpty());
        MonitorRecorder second(QStringLiteral("epsilon"));
        errors.clear();
        engine.resume();
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(second.peakFrom(0) > 0.05f, 15000);
        QVERIFY2(engine.positionMs() >= lostAt && engine.positionMs() < lostAt + 10000,
                 qPrintable(QStringLiteral("%1 after %2").arg(engine.positionMs()).arg(lostAt)));
        QCOMPARE(errors.count(), 0);
        // A track chosen anew plays on the new sink too.
        engine.playNow(memTrack(3, QStringLiteral("other"), QStringLiteral("mem:7:4800000")));
        QCOMPARE(engine.state(), PlaybackEngine::Playing);
        QCOMPARE(errors.count(), 0);
    }

private:
    QTemporaryDir home;
    std::unique_ptr<QProcess> daemon;
    std::vector<std::unique_ptr<QProcess>> silences;
};

QTEST_GUILESS_MAIN(PulseOutputTest)
#include "test_pulseoutput.moc"
