// Cost of the window backgrounds: the window blur at three radii, the dialog
// blur on a 4K picture, paints of a prepared background, one resize step of
// a blurred still, the GUI thread's CPU time while a 30 fps GIF plays
// behind a 1280 x 800 window, shown and minimised, and while 480 x 270 GIFs
// play behind a 3840 x 2160 one.
#include "BackgroundFilters.h"
#include "BoxBlur.h"
#include "DialogStyle.h"

#include "../../tests/ui/GifFixture.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMovie>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double threadCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

QImage noise(int w, int h)
{
    QRandomGenerator rng(7);
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = 0xff000000u | (rng.generate() & 0xffffffu);
    }
    return image;
}

double processCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Median wall time of `runs` calls, in ms; the median processor time of all
// the process's threads in *cpu, when given (on a busy machine the wall time
// holds the waits for a processor too).
template <typename F> double medianMs(int runs, F&& f, double* cpu = nullptr)
{
    std::vector<double> times;
    std::vector<double> cpus;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        const double cpu0 = processCpuMs();
        t.start();
        f();
        times.push_back(t.nsecsElapsed() / 1e6);
        cpus.push_back(processCpuMs() - cpu0);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpus.begin(), cpus.end());
    if (cpu)
        *cpu = cpus[cpus.size() / 2];
    return times[times.size() / 2];
}

// GUI thread CPU share (% of one core) over `ms` of event loop.
double cpuShareOver(int ms)
{
    const double cpu0 = threadCpuMs();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return 100.0 * (threadCpuMs() - cpu0) / wall.elapsed();
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;

    const QImage hd = noise(1920, 1080);
    // Warm-up: first-touch page faults of the work images, until the
    // allocator keeps images of this size from one call to the next.
    for (int i = 0; i < 3; ++i)
        (void)boxBlur(hd, 1);
    std::printf("machine load %s, %d threads in the global pool\n", qPrintable(loadAverage()),
                QThreadPool::globalInstance()->maxThreadCount());
    double r1 = 0;
    for (int radius : {1, 12, 64}) {
        double cpu = 0;
        const double ms = medianMs(5, [&] { (void)boxBlur(hd, radius); }, &cpu);
        if (radius == 1)
            r1 = ms;
        std::printf("boxBlur 1920x1080 radius %2d: %7.1f ms, processor %6.1f ms (goal <= 100 ms%s)\n", radius, ms, cpu,
                    radius == 64 ? qPrintable(QStringLiteral(", %1 x radius 1").arg(ms / r1, 0, 'f', 2)) : "");
    }
    const QImage uhd = noise(3840, 2160);
    double dialogCpu = 0;
    const double dialogMs = medianMs(5, [&] { (void)dialogBoxBlur(uhd, 32); }, &dialogCpu);
    std::printf("dialogBoxBlur 3840x2160 radius 32: %7.1f ms, processor %6.1f ms (goal <= 150 ms)\n", dialogMs,
                dialogCpu);

    const QString still = dir.filePath(QStringLiteral("still.png"));
    noise(2400, 1600).save(still);
    {
        QWidget window;
        window.resize(1920, 1080);
        window.setProperty("backgroundBlur", true);
        window.setProperty("backgroundBlurRadius", 12);
        window.show();
        installBackgroundFilter(&window, still, true);
        QCoreApplication::processEvents();
        auto* filter = window.findChild<ImageBackgroundFilter*>();
        const int before = filter->renderCount();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 100; ++i)
            window.repaint();
        const double each = t.nsecsElapsed() / 1e6 / 100;
        std::printf("100 paints 1920x1080 blurred still: %.2f ms each, %d renders (goal <= 2 ms, 0 renders)\n", each,
                    filter->renderCount() - before);

        const double resize = medianMs(5, [&] {
            window.resize(window.width() == 1920 ? 1900 : 1920, 1080);
            window.repaint();
        });
        std::printf("resize step 1920x1080 blurred still (radius 12): %.1f ms\n", resize);
    }

    // Four frames of 1280 x 800, 30 ms apart (a GIF counts hundredths),
    // written with the simplest encoding, which is the slowest to decode;
    // a GIF named on the command line is played instead.
    const QString gif = argc > 1 ? QString::fromLocal8Bit(argv[1]) : dir.filePath(QStringLiteral("anim.gif"));
    if (argc <= 1) {
        QFile file(gif);
        file.open(QIODevice::WriteOnly);
        file.write(makeGif(QSize(1280, 800), {qRgb(200, 30, 30), qRgb(30, 200, 30), qRgb(30, 30, 200), qRgb(200, 200, 30)}, 3));
    }
    double decodeOnly = 0;
    {
        // For reference: the movie alone, decoding every frame, drawing none.
        QMovie movie(gif);
        movie.setCacheMode(QMovie::CacheNone);
        movie.start();
        decodeOnly = cpuShareOver(10000);
        std::printf("GUI thread CPU, the same GIF decoded by QMovie alone, 10 s: %.1f %% of a core\n", decodeOnly);
    }
    {
        QWidget window;
        window.resize(1280, 800);
        window.setProperty("gpuAnimatedBackground", false);
        window.show();
        installBackgroundFilter(&window, gif, true);
        QCoreApplication::processEvents();
        const double shown = cpuShareOver(10000);
        window.showMinimized();
        QCoreApplication::processEvents();
        const double minimised = cpuShareOver(10000);
        // QMovie decodes every frame on the GUI thread, whatever is drawn:
        // that share is the decoder's and the picture's (this GIF is the
        // slowest kind to decode). What is held to a goal is the
        // background's own share on top of it, and nothing while minimised.
        std::printf("GUI thread CPU, 30 fps GIF 1280x800, 10 s: shown %.1f %% (the background's own %.1f %% over "
                    "the decoding alone), minimised %.2f %% of a core (goal: own <= 5 %%, minimised <= 1 %%)\n",
                    shown, shown - decodeOnly, minimised);
    }

    // At 3840 x 2160 over 480 x 270 GIFs at 30 fps: ffmpeg's test pattern
    // (colour bars that stay, a counter and a band that move), when the
    // ffmpeg tool is here, and one whose every frame changes wholly. For
    // each, the GUI thread's share and the whole process's (Qt scales large
    // images on threads of its own).
    QList<QPair<QString, QString>> gifs;
    const QString pattern = dir.filePath(QStringLiteral("pattern.gif"));
    if (QProcess::execute(QStringLiteral("ffmpeg"),
                          {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                           QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("testsrc=s=480x270:r=30"), QStringLiteral("-t"), QStringLiteral("4"), pattern})
        == 0)
        gifs.append({QStringLiteral("ffmpeg test pattern"), pattern});
    const QString whole = dir.filePath(QStringLiteral("whole.gif"));
    {
        QFile file(whole);
        file.open(QIODevice::WriteOnly);
        file.write(makeGif(QSize(480, 270), {qRgb(200, 30, 30), qRgb(30, 200, 30), qRgb(30, 30, 200), qRgb(200, 200, 30)}, 3));
    }
    gifs.append({QStringLiteral("every frame changed wholly"), whole});
    for (const auto& [name, path] : std::as_const(gifs)) {
        double alone = 0;
        double aloneProcess = 0;
        {
            QMovie movie(path);
            movie.setCacheMode(QMovie::CacheNone);
            movie.start();
            const double process0 = processCpuMs();
            QElapsedTimer wall;
            wall.start();
            alone = cpuShareOver(10000);
            aloneProcess = 100.0 * (processCpuMs() - process0) / wall.elapsed();
        }
        QWidget window;
        window.resize(3840, 2160);
        window.setProperty("gpuAnimatedBackground", false);
        window.show();
        installBackgroundFilter(&window, path, true);
        QCoreApplication::processEvents();
        const double process0 = processCpuMs();
        QElapsedTimer wall;
        wall.start();
        const double shown = cpuShareOver(10000);
        const double process = 100.0 * (processCpuMs() - process0) / wall.elapsed();
        std::printf("30 fps GIF 480x270 (%s) behind a 3840x2160 window, 10 s: GUI thread %.1f %% of a core (the "
                    "background's own %.1f %% over the decoding alone), process %.1f %% (own %.1f %%) (goal: own "
                    "<= 5 %%)\n",
                    qPrintable(name), shown, shown - alone, process, process - aloneProcess);
    }
    return 0;
}
