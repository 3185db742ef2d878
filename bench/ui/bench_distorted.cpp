// Cost of the distorted-interface mode on the full main window: one
// distortion pass over every widget and one paint of the developer overlay,
// each the median of 20 runs after a warm-up.
#include "AppPaths.h"
#include "BenchHome.h"
#include "AppSettings.h"
#include "DistortedMode.h"
#include "MainWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The vector comes in by value, so sorting leaves the caller's samples in run order. It must not
// be empty. With 20 samples the result is index 10, the upper of the two middle values, not their
// average.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // QApplication picks its platform plugin while it is constructed, so the variable has to be
    // set before that. A value the user has set wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    const BenchHome home;

    AppSettings settings;
    settings.folders = { home.path() };
    settings.scanOnStart = false;
    settings.checkForUpdates = false;
    MainWindow window(&settings);
    window.resize(1280, 800);
    window.show();
    QCoreApplication::processEvents();

    // Seeding with a constant comes before the mode is applied, so that repeated runs start from
    // the same seed.
    seedDistortedModeRandom(1);
    applyGlitchMode(&window);
    QCoreApplication::processEvents();
    auto* overlay = window.findChild<SecretDeveloperOverlay*>();
    // With the timer running, the processEvents calls in the loop could fire a refresh between the
    // measurements.
    overlay->refreshTimer().stop();

    std::vector<double> passes;
    std::vector<double> paints;
    QImage image(overlay->size(), QImage::Format_ARGB32_Premultiplied);
    // Run 0 is the warm-up and is dropped below, which leaves 20 samples.
    for (int run = 0; run < 21; ++run) {
        QElapsedTimer timer;
        timer.start();
        garbleWidgetTexts(&window);
        const double pass = timer.nsecsElapsed() / 1e6;
        // Layout and repaint events caused by the pass are handled here, after its time is taken
        // and before the paint timer restarts, so neither figure includes them.
        QCoreApplication::processEvents();
        image.fill(Qt::transparent);
        timer.restart();
        // DrawChildren without DrawWindowBackground leaves the window background out of the paint.
        overlay->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const double paint = timer.nsecsElapsed() / 1e6;
        if (run > 0) {
            passes.push_back(pass);
            paints.push_back(paint);
        }
    }
    std::printf("distortion pass over %lld widgets: %.2f ms (median of 20)\n",
                static_cast<long long>(window.findChildren<QWidget*>().size()), median(passes));
    std::printf("overlay paint at %dx%d: %.2f ms (median of 20)\n", overlay->width(), overlay->height(),
                median(paints));
    return 0;
}
