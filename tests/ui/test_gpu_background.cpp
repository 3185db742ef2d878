// The GPU background surface. Offscreen no OpenGL widget can be hosted, even
// where a reachable X display lets a context be made: the filter paints in
// software at once. On an X server with Mesa the GL path itself runs; those
// cases skip where no context can be made.
#include "BackgroundFilters.h"
#include "GifFixture.h"
#include "GpuBackgroundWidget.h"
#include "TestAppDir.h"

#include <QFile>
#include <QGuiApplication>
#include <QMovie>
#include <QOpenGLContext>
#include <QWidget>
#include <QtTest>

namespace {

// Reaches the two overrides without a context being current.
class ProbeSurface : public GpuBackgroundWidget
{
public:
    using GpuBackgroundWidget::GpuBackgroundWidget;
    using GpuBackgroundWidget::initializeGL;
    using GpuBackgroundWidget::paintGL;
};

QImage bands()
{
    // 100 x 50: four bands of 25 px, red, green, yellow, blue.
    QImage image(100, 50, QImage::Format_RGB32);
    const QRgb colours[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(255, 255, 0), qRgb(0, 0, 255)};
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x)
            image.setPixel(x, y, colours[x / 25]);
    return image;
}

bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) <= 2 && qAbs(qGreen(a) - qGreen(b)) <= 2 && qAbs(qBlue(a) - qBlue(b)) <= 2;
}

} // namespace

class TestGpuBackground : public QObject
{
    Q_OBJECT
    TestAppDir app;
    QString gifPath;

private slots:
    void initTestCase()
    {
        gifPath = app.filePath(QStringLiteral("anim.gif"));
        QFile file(gifPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(makeGif(QSize(16, 8), {qRgb(255, 0, 0), qRgb(0, 255, 0)}, 1000));
        file.close();
    }

    void fallbackReportedOnce()
    {
        ProbeSurface surface;
        int calls = 0;
        surface.setFallback([&calls] { ++calls; });
        // No context is current here, whatever the platform.
        surface.initializeGL();
        surface.paintGL();
        surface.initializeGL();
        surface.paintGL();
        QCOMPARE(calls, 1);
        QVERIFY(!surface.isActive());
    }

    void softwareAtOnceWithoutContext()
    {
        if (openGLWidgetAvailable())
            QSKIP("an OpenGL context can be made here");
        QWidget window;
        window.resize(200, 100);
        window.setProperty("gpuAnimatedBackground", true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        installBackgroundFilter(&window, gifPath, true);
        auto* filter = window.findChild<ImageBackgroundFilter*>();
        QVERIFY(filter);
        QVERIFY(filter->gpuGivenUp());
        QVERIFY(!filter->gpuSurface());
        QVERIFY(window.findChildren<GpuBackgroundWidget*>().isEmpty());
        QVERIFY(!filter->renderedPixmap().isNull());
    }

    void offscreenRefusedWhereADisplayIsReachable()
    {
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            QSKIP("this case is for the offscreen platform");
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("no X display reachable: this case runs under xvfb-run -a");
        QOpenGLContext context;
        if (!context.create())
            QSKIP("no OpenGL context can be made on this display");
        QVERIFY(!openGLWidgetAvailable());
        // The animated background paints in software from the start, and
        // the window survives its flushes.
        QWidget window;
        window.resize(200, 100);
        window.setProperty("gpuAnimatedBackground", true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        installBackgroundFilter(&window, gifPath, true);
        auto* filter = window.findChild<ImageBackgroundFilter*>();
        QVERIFY(filter);
        QVERIFY(!filter->gpuSurface());
        QVERIFY(window.findChildren<GpuBackgroundWidget*>().isEmpty());
        window.repaint();
        QVERIFY(!window.grab().isNull());
        QVERIFY(!filter->renderedPixmap().isNull());
    }

    void framesReachTheActiveSurface()
    {
        if (!openGLWidgetAvailable())
            QSKIP("no OpenGL context can be made here");
        QWidget window;
        window.resize(200, 100);
        window.setProperty("gpuAnimatedBackground", true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        installBackgroundFilter(&window, gifPath, true);
        auto* filter = window.findChild<ImageBackgroundFilter*>();
        QVERIFY(filter);
        GpuBackgroundWidget* surface = filter->gpuSurface();
        QVERIFY(surface);
        QCOMPARE(surface->objectName(), QStringLiteral("__tavrin_gpu_background"));
        QTRY_VERIFY(surface->isActive());
        QCOMPARE(surface->geometry(), window.rect());
        QCOMPARE(surface->frame().pixel(0, 0), qRgb(255, 0, 0));

        // Well past the frame throttle after whatever frame the start took.
        const qint64 later = QDateTime::currentMSecsSinceEpoch() + 1000;
        setBackgroundClock([later] { return later; });
        filter->backgroundMovie()->jumpToNextFrame();
        setBackgroundClock({});
        QCOMPARE(surface->frame().pixel(0, 0), qRgb(0, 255, 0));
        QVERIFY(filter->renderedPixmap().isNull()); // the filter paints nothing
        // Past the start-up check the surface is still in use.
        QTest::qWait(600);
        QVERIFY(!filter->gpuGivenUp());
        QVERIFY(surface->isVisible());
    }

    void coverDrawsCentredOverflowCut()
    {
        if (!openGLWidgetAvailable())
            QSKIP("no OpenGL context can be made here");
        GpuBackgroundWidget surface;
        surface.resize(300, 300);
        surface.setFrame(bands(), true);
        surface.show();
        QVERIFY(QTest::qWaitForWindowExposed(&surface));
        QTRY_VERIFY(surface.isActive());
        // Drawn 600 x 300 at x = -150: the window shows frame columns 25 to
        // 74, green on the left half and yellow on the right.
        const QImage shot = surface.grabFramebuffer();
        QCOMPARE(shot.size(), QSize(300, 300));
        QVERIFY(near(shot.pixel(3, 150), qRgb(0, 255, 0)));
        QVERIFY(near(shot.pixel(146, 10), qRgb(0, 255, 0)));
        QVERIFY(near(shot.pixel(153, 290), qRgb(255, 255, 0)));
        QVERIFY(near(shot.pixel(296, 150), qRgb(255, 255, 0)));

        surface.setFrame(bands(), false);
        const QImage stretched = surface.grabFramebuffer();
        QVERIFY(near(stretched.pixel(3, 150), qRgb(255, 0, 0)));
        QVERIFY(near(stretched.pixel(296, 150), qRgb(0, 0, 255)));

        QPalette palette = surface.palette();
        palette.setColor(QPalette::Window, QColor(200, 0, 200));
        surface.setPalette(palette);
        surface.setFrame(QImage(), true);
        const QImage empty = surface.grabFramebuffer();
        QVERIFY(near(empty.pixel(0, 0), qRgb(200, 0, 200)));
        QVERIFY(near(empty.pixel(299, 299), qRgb(200, 0, 200)));
    }
};

QTEST_MAIN(TestGpuBackground)
#include "test_gpu_background.moc"
