// Cost of keeping the window in step with playback: one visualizer refresh
// and paint at 170 x 44, one position report through the window, and the GUI
// thread's CPU time over 10 s of playback with the strip and bars shown.
#include "AppPaths.h"
#include "BenchHome.h"
#include "AppSettings.h"
#include "MainWindow.h"
#include "VisualizerWidget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

// The window lets its test helper reach its handlers; the benchmark uses the
// same door.
class MainWindowTestAccess
{
public:
    static PlaybackEngine& engine(MainWindow& w) { return w.engine; }
    static LibraryScanner& scanner(MainWindow& w) { return w.scanner; }
    static void position(MainWindow& w, qint64 p, qint64 d) { w.onPositionChanged(p, d); }
};

namespace {

// CPU time used so far by the calling thread alone, so only differences between two calls on the
// same thread mean anything. Time spent asleep in the event loop adds nothing. A reading of 2 s
// and 500,000,000 ns gives 2000 + 500 = 2500 ms.
double threadCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Needs at least one value. For the 2000 samples used here it returns index 1000, the upper of the
// two middle values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Like the platform name above, the dummy audio driver is only a default: a driver already
    // named in the environment is kept.
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    const BenchHome home;

    const QString music = QDir(home.path()).filePath(QStringLiteral("music"));
    QDir().mkpath(music);
    const QString track = QDir(music).filePath(QStringLiteral("tone.flac"));
    // execute blocks until ffmpeg ends, so the file is in place before the scan. Its result is not
    // looked at here: a missing ffmpeg shows up later as an empty track list. The 30 s tone
    // outlasts the 10 s measured at the end.
    QProcess::execute(QStringLiteral("ffmpeg"),
                      {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                       QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("sine=frequency=440:duration=30,aformat=channel_layouts=stereo"),
                       QStringLiteral("-metadata"), QStringLiteral("title=tone"), QStringLiteral("-metadata"),
                       QStringLiteral("artist=bench"), QStringLiteral("-metadata"), QStringLiteral("album=bench"),
                       QStringLiteral("-metadata"), QStringLiteral("track=1"), track});

    // The bars alone.
    {
        // The block ends the life of this widget and its engine before the main window, with an
        // engine of its own, is built.
        VisualizerWidget widget(33);
        widget.resize(170, 44);
        QImage image(170, 44, QImage::Format_ARGB32_Premultiplied);
        PlaybackEngine engine;
        widget.setEngine(&engine);
        std::vector<double> frames;
        QList<float> levels(24);
        // A fixed sawtooth stands in for real audio: the levels climb from 0 to 6/7 and start
        // again every seven bars, so i = 9 gives 2/7, about 0.29.
        for (int i = 0; i < 24; ++i)
            levels[i] = float(i % 7) / 7.0f;
        for (int run = 0; run < 2000; ++run) {
            QElapsedTimer timer;
            timer.start();
            // The step works on a local list that is not handed back to the widget; render then
            // draws the levels the widget itself holds.
            QList<float> bars = widget.levels();
            stepVisualizerBars(bars, levels, widget.slope(), widget.factor(), widget.weighting());
            widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            frames.push_back(timer.nsecsElapsed() / 1e6);
        }
        std::printf("visualizer refresh + paint at 170x44: %.3f ms median, %.3f ms worst (goal <= 0.3)\n",
                    median(frames), *std::max_element(frames.begin(), frames.end()));
    }

    AppSettings settings;
    settings.folders = {music};
    settings.scanOnStart = false;
    settings.checkForUpdates = false;
    settings.richPresence = false;
    settings.visualizerRefreshMs = 33;
    MainWindow window(&settings);
    window.resize(1280, 800);
    window.show();
    QCoreApplication::processEvents();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    // The start-up scan is switched off in the settings, so the track list is filled by this
    // direct call and read right after it returns.
    scanner.scan(settings.folders);
    if (scanner.tracks().isEmpty()) {
        std::printf("no track generated (is ffmpeg installed?)\n");
        return 1;
    }
    PlaybackEngine& engine = MainWindowTestAccess::engine(window);
    engine.playNow(scanner.tracks().first());
    QElapsedTimer wait;
    wait.start();
    // Events are pumped so that the engine's change of state can arrive. After 5 s the loop gives
    // up and the benchmark goes on.
    while (engine.state() != PlaybackEngine::Playing && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    std::vector<double> reports;
    for (int run = 0; run < 2000; ++run) {
        QElapsedTimer timer;
        timer.start();
        // Each report is 33 ms further on than the last, matching the refresh interval in the
        // settings, so no call repeats the position before it.
        MainWindowTestAccess::position(window, 1000 + run * 33, 30000);
        reports.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("position report through the window: %.4f ms median, %.4f ms worst (goal <= 0.1)\n",
                median(reports), *std::max_element(reports.begin(), reports.end()));

    // Read only now, so that scanning, starting playback and the 2000 reports above stay out of
    // the difference.
    const double cpuStart = threadCpuMs();
    QElapsedTimer wall;
    wall.start();
    // Has to be armed before exec, which returns only once the application is told to quit.
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
    app.exec();
    const double cpu = threadCpuMs() - cpuStart;
    // CPU time is set against the measured wall time, not a nominal 10 s: 300 ms of CPU over
    // 10,000 ms would print as 3.00 %.
    std::printf("gui thread over %.1f s of playback (bars at 33 ms, strip shown): %.0f ms cpu, %.2f %% of a core\n",
                wall.elapsed() / 1000.0, cpu, 100.0 * cpu / double(wall.elapsed()));
    // Playback ends here, while the window and its engine still exist; both are destroyed when
    // main returns.
    engine.stop();
    return 0;
}
