// The window and dialog background filters, offscreen: suffixes, fitting,
// render skipping, movie throttling and pausing, replacement, dialog blur
// and picture orientation.
#include "BackgroundFilters.h"
#include "BoxBlur.h"
#include "GifFixture.h"
#include "TestAppDir.h"

#include <QFile>
#include <QtEndian>
#include <QMovie>
#include <QPainter>
#include <QPaintEvent>
#include <QRandomGenerator>
#include <QScreen>
#include <QWidget>
#include <QtTest>

#include <zlib.h>

namespace {

// Every pixel is opaque, so saving as PNG and comparing in RGB32 lose nothing and the tests can
// demand exact equality.
QImage noise(int w, int h, quint32 seed)
{
    QRandomGenerator rng(seed);
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(rng.bounded(256), rng.bounded(256), rng.bounded(256)));
    return image;
}

// Returns the path only when all bytes were written, and an empty string on failure. The file is
// closed when the function returns, so callers can open it at once.
QString writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

// Goes through the direct children and keeps the last match. Children are listed in the order they
// were added, so a newly installed filter wins over a replaced one that still awaits its deletion.
// Returns null when there is none.
ImageBackgroundFilter* filterOf(QWidget* widget)
{
    ImageBackgroundFilter* found = nullptr;
    for (QObject* child : widget->children())
        if (auto* f = qobject_cast<ImageBackgroundFilter*>(child))
            if (f->objectName() == QLatin1String("__tavrin_background_filter"))
                found = f;
    return found;
}

// Writes an RGB PNG of `size` in quadrants of `colours` (top left, top
// right, bottom left, bottom right) row by row, so a picture far larger than
// the test should hold in memory never is.
bool writeQuadrantPng(const QString& path, QSize size, const QRgb colours[4])
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Writes one PNG chunk: big-endian length, type, data, CRC. The CRC covers type and data but
    // not the length, which is why body is built first. The three fixed fields take 4 bytes each,
    // hence 12 + data.size().
    auto chunk = [&file](const char* type, const QByteArray& data) {
        QByteArray head(4, 0);
        qToBigEndian<quint32>(quint32(data.size()), head.data());
        QByteArray body = QByteArray(type, 4) + data;
        QByteArray crc(4, 0);
        qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))),
                              crc.data());
        return file.write(head + body + crc) == 12 + data.size();
    };
    // The last three bytes stay zero, which in PNG means the standard compression and filter
    // methods and no interlacing.
    QByteArray header(13, 0);
    qToBigEndian<quint32>(quint32(size.width()), header.data());
    qToBigEndian<quint32>(quint32(size.height()), header.data() + 4);
    header[8] = 8; // bits per channel
    header[9] = 2; // RGB
    if (file.write("\x89PNG\r\n\x1a\n", 8) != 8 || !chunk("IHDR", header))
        return false;

    z_stream zs{};
    if (deflateInit(&zs, 1) != Z_OK)
        return false;
    // The picture has only two distinct rows, one for each half, so both are built once and fed to
    // zlib again and again. At 12000 pixels wide a row is 1 + 3 * 12000 = 36001 bytes.
    QByteArray rows[2];
    for (int half = 0; half < 2; ++half) {
        QByteArray& row = rows[half];
        row.resize(1 + 3 * size.width());
        row[0] = 0; // no filter
        for (int x = 0; x < size.width(); ++x) {
            const QRgb c = colours[2 * half + (x < size.width() / 2 ? 0 : 1)];
            row[1 + 3 * x] = char(qRed(c));
            row[2 + 3 * x] = char(qGreen(c));
            row[3 + 3 * x] = char(qBlue(c));
        }
    }
    // Reused for all output. Each filled piece becomes an IDAT chunk of its own; PNG readers join
    // them into one stream, so chunk borders need not match rows.
    QByteArray out(1 << 16, 0);
    bool ok = true;
    for (int y = 0; y < size.height() && ok; ++y) {
        const QByteArray& row = rows[y < size.height() / 2 ? 0 : 1];
        // zlib's input pointer isn't const here, but deflate only reads through it, so the shared
        // row stays intact for the next round.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.constData()));
        zs.avail_in = uInt(row.size());
        // Only the last row may finish the stream; finishing earlier would end it before the
        // remaining rows.
        const int flush = y + 1 == size.height() ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        // Runs until the row is consumed, and on the last row until zlib reports the end of the
        // stream, since it may still hold output when no input is left. A failed write ends both
        // loops through ok.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = uInt(out.size());
            result = deflate(&zs, flush);
            const int produced = out.size() - int(zs.avail_out);
            // Many calls produce nothing because zlib gathers input first; skipping them avoids
            // empty chunks.
            if (produced > 0)
                ok = ok && chunk("IDAT", out.left(produced));
        } while (ok && (zs.avail_in > 0 || (flush == Z_FINISH && result != Z_STREAM_END)));
    }
    // Reached after a failed write as well, so zlib's state is released on every path once
    // deflateInit has succeeded.
    deflateEnd(&zs);
    return ok && chunk("IEND", QByteArray());
}

// The real clock unless a test sets `now`.
qint64 fakeNow = 0;

} // namespace

class TestBackgroundFilters : public QObject
{
    Q_OBJECT
    TestAppDir app;
    // Set once in initTestCase, which Qt Test runs before all other slots. The tests share this
    // directory, so each writes its pictures under names of its own.
    QString dir;
    QString gifPath;

private slots:
    void initTestCase()
    {
        dir = app.filePath(QStringLiteral("pictures"));
        QVERIFY(QDir().mkpath(dir));
        // Three frames ten seconds apart: the movie never moves on by itself
        // while a test runs; frames are stepped by hand.
        gifPath = writeFile(dir + QStringLiteral("/anim.gif"),
                            makeGif(QSize(16, 8), {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)}, 1000));
        QVERIFY(!gifPath.isEmpty());
        // A missing GIF decoder fails here, at the start, rather than as odd colours in the movie
        // tests.
        QVERIFY(QMovie(gifPath).isValid());
    }

    // Runs after each test function, also after a failed one, so a fake clock can't leak into the
    // next test.
    void cleanup() { setBackgroundClock({}); }

    void animatedSuffix_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("animated");
        // None of these paths needs to exist: the answer comes from the name alone, ignoring case.
        // Only the last suffix counts, and a name without a dot has none.
        QTest::newRow("capitals") << "/x/a.GIF" << true;
        QTest::newRow("webp") << "a.webp" << true;
        QTest::newRow("mng") << "a.Mng" << true;
        QTest::newRow("gif earlier in the name") << "/x/a.gif.png" << false;
        QTest::newRow("no suffix") << "/x/gif" << false;
        QTest::newRow("still") << "a.jpg" << false;
    }
    void animatedSuffix()
    {
        QFETCH(QString, path);
        QFETCH(bool, animated);
        QCOMPARE(isAnimatedBackgroundPath(path), animated);
    }

    void windowFitsCropThenScaleOrStretches_data()
    {
        QTest::addColumn<bool>("fill");
        QTest::newRow("fill crops the centre") << true;
        QTest::newRow("stretch squeezes") << false;
    }
    void windowFitsCropThenScaleOrStretches()
    {
        QFETCH(bool, fill);
        const QImage picture = noise(1000, 500, 5);
        const QString path = dir + QStringLiteral("/wide.png");
        QVERIFY(picture.save(path));
        QWidget widget;
        widget.resize(400, 400);
        // Installed before the widget is shown, so that the check below can tell installing from
        // fitting.
        installBackgroundFilter(&widget, path, fill);
        ImageBackgroundFilter* filter = filterOf(&widget);
        QVERIFY(filter);
        // Nothing is fitted for a widget that does not show.
        QVERIFY(filter->renderedPixmap().isNull());
        // The show event is delivered inside this call, so the fitted picture can be read right
        // after it without waiting.
        widget.show();
        const QPixmap source = QPixmap::fromImage(picture);
        // Filling takes the largest centred part with the widget's shape: for a square that is 500
        // x 500 from x = (1000 - 500) / 2 = 250, scaled by 0.8. Stretching scales by 0.4 across
        // and 0.8 down. The exact comparison also fixes the order, crop before scale.
        const QImage expected = (fill ? source.copy(250, 0, 500, 500) : source)
                                    .scaled(400, 400, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                    .toImage();
        QCOMPARE(filter->renderedPixmap().size(), QSize(400, 400));
        QCOMPARE(filter->renderedPixmap().toImage(), expected);
    }

    void emptyWidgetRendersOnePixel()
    {
        const QString path = dir + QStringLiteral("/small.png");
        QVERIFY(noise(20, 10, 1).save(path));
        QWidget widget;
        widget.resize(0, 0);
        // Built directly rather than installed, and declared after the widget so that it is
        // destroyed first; otherwise the widget would delete a child that lives on the stack.
        ImageBackgroundFilter filter(&widget, path, true);
        // Called by hand, this renders although the widget was never shown. The empty size is
        // raised to 1 x 1, so the result is a valid pixmap.
        filter.updateBlurredBackground();
        QCOMPARE(filter.renderedPixmap().size(), QSize(1, 1));

        ImageBackgroundFilter unreadable(&widget, dir + QStringLiteral("/missing.png"), true);
        unreadable.updateBlurredBackground();
        // An unreadable picture gives a null pixmap, not a one-pixel one, so the two cases can be
        // told apart.
        QVERIFY(unreadable.renderedPixmap().isNull());
    }

    void unchangedInputsRenderNothing()
    {
        const QString path = dir + QStringLiteral("/still.png");
        QVERIFY(noise(300, 200, 2).save(path));
        QWidget widget;
        widget.resize(320, 240);
        // The blur properties are set before installing, so the first render already uses them and
        // the count taken below is a settled baseline.
        widget.setProperty("backgroundBlur", true);
        widget.setProperty("backgroundBlurRadius", 6);
        installBackgroundFilter(&widget, path, true);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        ImageBackgroundFilter* filter = filterOf(&widget);
        QVERIFY(filter);
        const int renders = filter->renderCount();
        // Neither painting nor an explicit update may render while size, picture and blur settings
        // stay the same.
        for (int i = 0; i < 5; ++i) {
            widget.repaint();
            filter->updateBlurredBackground();
        }
        QCOMPARE(filter->renderCount(), renders);

        // Each thing that shapes the picture renders once.
        widget.setProperty("backgroundBlurRadius", 7);
        filter->updateBlurredBackground();
        // The second call finds the inputs already rendered, so the pair adds one render, not two.
        filter->updateBlurredBackground();
        QCOMPARE(filter->renderCount(), renders + 1);
        // No explicit update is needed here: the resize event makes the filter render by itself.
        widget.resize(321, 240);
        QCOMPARE(filter->renderCount(), renders + 2);
        // Blurred at the radius the properties give, over the same fit.
        widget.setProperty("backgroundBlur", false);
        filter->updateBlurredBackground();
        // The fit without blur at 321 x 240 is the input for the expected value, so the check
        // covers the blur alone and not the scaling.
        const QImage unblurred = filter->renderedPixmap().toImage();
        widget.setProperty("backgroundBlur", true);
        filter->updateBlurredBackground();
        // boxBlur returns premultiplied ARGB, and images of different formats never compare equal,
        // hence the conversion.
        QCOMPARE(filter->renderedPixmap().toImage(), boxBlur(unblurred, 7).convertToFormat(QImage::Format_RGB32));
    }

    void movieFramesThrottledAndPausedWhileMinimised()
    {
        fakeNow = 1000;
        // The function reads the variable on every call, so assigning fakeNow moves the filter's
        // time without setting the clock again. It is set before installing so that the first
        // frame is timed by it too.
        setBackgroundClock([] { return fakeNow; });
        QWidget widget;
        widget.resize(64, 32);
        widget.setProperty("backgroundBlur", true);
        widget.setProperty("backgroundBlurRadius", 9);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        installBackgroundFilter(&widget, gifPath, false);
        ImageBackgroundFilter* filter = filterOf(&widget);
        QVERIFY(filter);
        QMovie* movie = filter->backgroundMovie();
        QVERIFY(movie);
        QCOMPARE(movie->state(), QMovie::Running);
        // Each frame is one solid colour, so a single pixel tells which frame the filter took.
        auto shownColour = [filter] { return filter->renderedPixmap().toImage().pixel(10, 10); };
        // Animations are never blurred: a solid frame stays exactly its colour.
        QCOMPARE(shownColour(), qRgb(255, 0, 0));

        fakeNow = 2000;
        // The movie signals the new frame during this call, so the colour can be checked at once.
        // A full second has passed on the fake clock, well clear of the throttle.
        QVERIFY(movie->jumpToNextFrame());
        QCOMPARE(shownColour(), qRgb(0, 255, 0));
        fakeNow = 2040; // 40 ms after the last frame taken: dropped
        QVERIFY(movie->jumpToNextFrame());
        // The movie itself is now at its blue frame, but the filter still shows green.
        QCOMPARE(shownColour(), qRgb(0, 255, 0));
        fakeNow = 2070; // 70 ms: taken
        QVERIFY(movie->jumpToNextFrame());
        // The gap counts from the last frame taken, at 2000, not from the dropped one at 2040.
        // Counted from the latter it would be only 30 ms and this frame would be dropped as well.
        QCOMPARE(shownColour(), qRgb(255, 255, 0));

        widget.showMinimized();
        // The change of window state may arrive through the event loop, so the test polls instead
        // of checking once.
        QTRY_COMPARE(movie->state(), QMovie::Paused);
        const int renders = filter->renderCount();
        fakeNow = 5000;
        movie->jumpToNextFrame();
        QCOMPARE(filter->renderCount(), renders); // nothing drawn while minimised
        widget.showNormal();
        QTRY_COMPARE(movie->state(), QMovie::Running);
        // Asks only for more renders, not exactly one, since restoring a window can bring several
        // events that each draw.
        QVERIFY(filter->renderCount() > renders); // the last frame rendered anew
        QCOMPARE(shownColour(), qRgb(255, 255, 0));
    }

    // Every window and popup that gets the background shares one reading of
    // the picture; a filter that replaces one over the same picture takes
    // its fitted picture over; a hidden widget is fitted only once shown; a
    // file written anew is read anew.
    void pictureReadOnceAndFittedOnlyWhereShown()
    {
        const QString path = dir + QStringLiteral("/shared.png");
        QVERIFY(noise(300, 200, 4).save(path));
        QWidget window;
        window.resize(320, 240);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        installBackgroundFilter(&window, path, true);
        ImageBackgroundFilter* first = filterOf(&window);
        QVERIFY(first);
        // The window is already visible, so installing fits the picture at once, and just once.
        QCOMPARE(first->renderCount(), 1);
        // A cache key identifies the pixmap's data, not its look. Equal keys prove that the same
        // pixels are shared; a second reading of the file would look alike but have another key.
        const qint64 picture = first->sourcePixmap().cacheKey();
        const qint64 fitted = first->renderedPixmap().cacheKey();

        installBackgroundFilter(&window, path, true);
        ImageBackgroundFilter* second = filterOf(&window);
        // From here on first is used only as an address, because the replaced filter may already
        // be gone.
        QVERIFY(second && second != first);
        QCOMPARE(second->sourcePixmap().cacheKey(), picture);
        // Zero renders together with the old key show that the fitted picture was handed over and
        // not drawn again.
        QCOMPARE(second->renderCount(), 0);
        QCOMPARE(second->renderedPixmap().cacheKey(), fitted);
        // Another fit is fitted anew.
        installBackgroundFilter(&window, path, false);
        // The source can still be shared, but stretching needs a different result than filling, so
        // the handed-over fit doesn't serve.
        QCOMPARE(filterOf(&window)->renderCount(), 1);

        QWidget popup;
        popup.resize(100, 60);
        installBackgroundFilter(&popup, path, true);
        ImageBackgroundFilter* hidden = filterOf(&popup);
        // The source is shared across widgets, even with one that is still hidden; only the
        // fitting waits for the show event.
        QCOMPARE(hidden->sourcePixmap().cacheKey(), picture);
        QCOMPARE(hidden->renderCount(), 0);
        QVERIFY(hidden->renderedPixmap().isNull());
        popup.show();
        QCOMPARE(hidden->renderCount(), 1);
        QCOMPARE(hidden->renderedPixmap().size(), QSize(100, 60));

        // One row taller than before, so the height checked below shows that the new file's
        // content was read and not just that the key changed.
        QVERIFY(noise(300, 201, 5).save(path));
        installBackgroundFilter(&popup, path, true);
        QVERIFY(filterOf(&popup)->sourcePixmap().cacheKey() != picture);
        QCOMPARE(filterOf(&popup)->sourcePixmap().height(), 201);
    }

    // A frame that changes part of the picture redraws and repaints that
    // part only, and one that repeats the frame shown draws nothing.
    void movieFramesDrawOnlyWhatChanged()
    {
        fakeNow = 1000;
        setBackgroundClock([] { return fakeNow; });
        // Each frame is a rectangle with an index into the colours: the first fills 16 x 8 with
        // red, the second puts a blue 4 x 4 patch at (8, 2), and the third repeats that patch.
        const QString path = writeFile(dir + QStringLiteral("/patched.gif"),
                                       makePatchedGif(QSize(16, 8), {qRgb(255, 0, 0), qRgb(0, 0, 255)},
                                                      {{QRect(0, 0, 16, 8), 0}, {QRect(8, 2, 4, 4), 1},
                                                       {QRect(8, 2, 4, 4), 1}},
                                                      1000));
        QWidget widget;
        widget.resize(320, 160);
        widget.setProperty("gpuAnimatedBackground", false);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        installBackgroundFilter(&widget, path, false);
        ImageBackgroundFilter* filter = filterOf(&widget);
        QVERIFY(filter && filter->backgroundMovie());
        QMovie* movie = filter->backgroundMovie();
        // Delivers the full repaint that installing asks for before the spy listens, or it would
        // count as painted by the first patch.
        QCoreApplication::processEvents();
        struct PaintSpy : QObject
        {
            QRegion painted;
            int paints = 0;
            bool eventFilter(QObject*, QEvent* event) override
            {
                if (event->type() == QEvent::Paint) {
                    painted += static_cast<QPaintEvent*>(event)->region();
                    ++paints;
                }
                // Only watches: returning false lets the paint event go on to the other filters
                // and the widget.
                return false;
            }
        } spy;
        // The filter installed last is asked first, so the spy sees paint events even if the
        // background filter consumes them.
        widget.installEventFilter(&spy);
        const int renders = filter->renderCount();

        // The blue patch, 20 times as large on the widget: (160, 40) to
        // (240, 120).
        fakeNow = 2000;
        QVERIFY(movie->jumpToNextFrame());
        QCOMPARE(filter->renderCount(), renders + 1);
        const QImage shown = filter->renderedPixmap().toImage();
        // One point inside the patch, one to its left and one below it: the new part must be drawn
        // and the old red around it kept in the same pixmap.
        QCOMPARE(shown.pixel(200, 80), qRgb(0, 0, 255));
        QCOMPARE(shown.pixel(150, 80), qRgb(255, 0, 0));
        QCOMPARE(shown.pixel(200, 130), qRgb(255, 0, 0));
        // Repaints are posted, not immediate, so the test waits for the first one before looking
        // at its region.
        QTRY_VERIFY(spy.paints > 0);
        // Allows two pixels around the 80 x 80 patch for rounding: 160 - 2 = 158 and 80 + 4 = 84.
        // A repaint of the whole 320 x 160 widget fails.
        QVERIFY2(QRect(158, 38, 84, 84).contains(spy.painted.boundingRect()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4").arg(spy.painted.boundingRect().x())
                                .arg(spy.painted.boundingRect().y())
                                .arg(spy.painted.boundingRect().width())
                                .arg(spy.painted.boundingRect().height())));

        // The same patch again: nothing new to show.
        spy.painted = QRegion();
        spy.paints = 0;
        fakeNow = 3000;
        QVERIFY(movie->jumpToNextFrame());
        QCOMPARE(filter->renderCount(), renders + 1);
        // Gives a repaint that was posted by mistake the chance to arrive; without this, a count
        // of zero would prove nothing.
        QCoreApplication::processEvents();
        QCOMPARE(spy.paints, 0);
        widget.removeEventFilter(&spy);
    }

    // What reaches the window, frame after frame, is the frame fitted as a
    // fast-transformation scale fits it (cropped around its centre when
    // filling), also after frames that repaint a part of it only; the
    // window's own pixels are read back, not a fresh paint of it.
    void movieFramesReachTheWindowFitted_data()
    {
        QTest::addColumn<QSize>("windowSize");
        QTest::addColumn<bool>("fill");
        QTest::addColumn<QRect>("crop");
        QTest::newRow("stretched 20 times") << QSize(320, 160) << false << QRect(0, 0, 16, 8);
        // A square window needs the largest square of a 16 x 8 frame: 8 x 8, starting at (16 - 8)
        // / 2 = 4. The next row is 4 : 1, so it keeps the full width and 16 / 4 = 4 rows, starting
        // at y = 2.
        QTest::newRow("filled, the middle 8x8 at 40 times") << QSize(320, 320) << true << QRect(4, 0, 8, 8);
        QTest::newRow("filled, the middle 16x4 at 25 times") << QSize(400, 100) << true << QRect(0, 2, 16, 4);
    }
    void movieFramesReachTheWindowFitted()
    {
        QFETCH(QSize, windowSize);
        QFETCH(bool, fill);
        QFETCH(QRect, crop);
        fakeNow = 1000;
        setBackgroundClock([] { return fakeNow; });
        // The crops hide some of these patches. The third frame covers x 1 to 3, outside the crop
        // that starts at x = 4, and the last changes only row 0, above the crop that starts at y =
        // 2. Of the third, the latter crop shows just row 5. Such frames must leave the window
        // right as well.
        const QString path = writeFile(dir + QStringLiteral("/fitted.gif"),
                                       makePatchedGif(QSize(16, 8), {qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(0, 200, 0)},
                                                      {{QRect(0, 0, 16, 8), 0}, {QRect(8, 2, 4, 4), 1},
                                                       {QRect(1, 5, 3, 3), 2}, {QRect(0, 0, 16, 1), 1}},
                                                      1000));
        QWidget widget;
        widget.resize(windowSize);
        widget.setProperty("gpuAnimatedBackground", false);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        installBackgroundFilter(&widget, path, fill);
        ImageBackgroundFilter* filter = filterOf(&widget);
        QVERIFY(filter && filter->backgroundMovie());
        QMovie* movie = filter->backgroundMovie();
        auto onScreen = [&widget] {
            return widget.screen()->grabWindow(widget.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        };
        // In device pixels: the fit is made at the window's pixel ratio.
        const qreal ratio = widget.devicePixelRatioF();
        // Computes the expected picture from the movie's current frame at each call. Every scale
        // here is a whole number, 20, 40 or 25, so each source pixel becomes a clean block.
        auto fitted = [&] {
            QImage image = movie->currentImage()
                               .copy(crop)
                               .scaled(windowSize * ratio, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                               .convertToFormat(QImage::Format_RGB32);
            image.setDevicePixelRatio(ratio);
            return image;
        };
        // Starts from one complete paint, since the later frames may repaint only a part and rely
        // on the rest being there.
        widget.update();
        QTRY_COMPARE(onScreen(), fitted());
        // Three steps reach the three frames after the first. Each adds 1000 ms, so the throttle
        // never drops one.
        for (int step = 0; step < 3; ++step) {
            fakeNow += 1000;
            QVERIFY(movie->jumpToNextFrame());
            QTRY_COMPARE(onScreen(), fitted());
            // The window could look right while the filter's own pixmap misses a patch, so that is
            // compared as well.
            QCOMPARE(filter->renderedPixmap().toImage().convertToFormat(QImage::Format_RGB32), fitted());
        }
    }

    // The picture is painted over the window's colour: transparent parts of
    // it show that colour, opaque ones the picture alone.
    void paintedOverTheWindowColour_data()
    {
        QTest::addColumn<bool>("transparentHalf");
        QTest::newRow("half transparent") << true;
        QTest::newRow("opaque") << false;
    }
    void paintedOverTheWindowColour()
    {
        QFETCH(bool, transparentHalf);
        // The opaque case has no alpha channel at all, which differs from an alpha channel that
        // happens to be full.
        QImage picture(40, 20, transparentHalf ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        picture.fill(qRgb(200, 0, 0));
        if (transparentHalf)
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 20; ++x)
                    picture.setPixel(x, y, qRgba(0, 0, 0, 0));
        const QString path = dir + (transparentHalf ? QStringLiteral("/half.png") : QStringLiteral("/solid.png"));
        QVERIFY(picture.save(path));
        QWidget widget;
        QPalette palette = widget.palette();
        palette.setColor(QPalette::Window, QColor(0, 160, 0));
        widget.setPalette(palette);
        widget.resize(80, 40);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        installBackgroundFilter(&widget, path, false);
        const QImage shot = widget.grab().toImage();
        QCOMPARE(shot.pixel(60, 20), qRgb(200, 0, 0));
        // The picture is doubled, so its transparent columns 0 to 19 cover x 0 to 39. Sampling at
        // 20 and 60, the middle of each half, stays clear of the blending that smooth scaling may
        // cause at the border.
        QCOMPARE(shot.pixel(20, 20), transparentHalf ? qRgb(0, 160, 0) : qRgb(200, 0, 0));
    }

    void installedTwiceLeavesOneFilter()
    {
        const QString path = dir + QStringLiteral("/twice.png");
        QVERIFY(noise(50, 50, 3).save(path));
        QWidget widget;
        widget.resize(100, 100);
        installBackgroundFilter(&widget, path, true);
        // A QPointer turns null when its object is destroyed, so the check below can't touch freed
        // memory.
        QPointer<ImageBackgroundFilter> first = filterOf(&widget);
        installBackgroundFilter(&widget, path, false);
        // Deferred deletions normally wait for the event loop; naming the event type delivers them
        // here, so the replaced filter is really gone before counting.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first.isNull());
        QCOMPARE(widget.findChildren<ImageBackgroundFilter*>(Qt::FindDirectChildrenOnly).size(), 1);
        // Must survive the replacement: the old filter's removal may not clear the attribute while
        // the new one is in use.
        QVERIFY(widget.testAttribute(Qt::WA_NoSystemBackground));

        // A null path removes the background: no filter stays behind and the widget gets its
        // system background back.
        installBackgroundFilter(&widget, QString(), true);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(widget.findChildren<ImageBackgroundFilter*>().isEmpty());
        QVERIFY(!widget.testAttribute(Qt::WA_NoSystemBackground));
    }

    void dialogStillBlurredAtLeastTwelveGifNever()
    {
        // As large as the dialog, so fitting changes nothing and the result can be compared with
        // the plain blur of the picture.
        const QImage picture = noise(64, 48, 9);
        const QString png = dir + QStringLiteral("/dialog.png");
        QVERIFY(picture.save(png));
        AppSettings settings;
        settings.skin = QStringLiteral("classic"); // blur radius 0
        settings.fillBackground = false;
        settings.backgroundImage = png;
        QWidget dialog;
        dialog.resize(64, 48);
        auto* still = new TargetDialogBackgroundFilter(&dialog, settings);
        // The dialog is never shown; loading is what fills the rendered pixmap, so it has to come
        // before reading it.
        still->loadImage();
        // The skin asks for no blur, yet the result must equal a blur of radius 12, the least a
        // still picture gets in a dialog.
        QCOMPARE(still->renderedPixmap().toImage(), boxBlur(picture, 12).convertToFormat(QImage::Format_RGB32));

        settings.backgroundImage = gifPath;
        QWidget animated;
        animated.resize(16, 8);
        auto* gif = new TargetDialogBackgroundFilter(&animated, settings);
        gif->loadImage();
        QVERIFY(gif->backgroundMovie());
        const QImage shown = gif->renderedPixmap().toImage();
        QCOMPARE(shown.pixel(0, 0), qRgb(255, 0, 0));
        QCOMPARE(shown.pixel(15, 7), qRgb(255, 0, 0));
    }

    void cameraSizedPicturesDrawn_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("size");
        // At 4 bytes a pixel the photo takes 8064 * 6048 * 4, about 195 million bytes, and the PNG
        // 576 million.
        QTest::newRow("48 MP photo") << QStringLiteral("jpg") << QSize(8064, 6048);
        QTest::newRow("12000 square png") << QStringLiteral("png") << QSize(12000, 12000);
    }
    void cameraSizedPicturesDrawn()
    {
        QFETCH(QString, format);
        QFETCH(QSize, size);
        // Quadrants red, green / blue, yellow; decoded whole, either is over
        // the image reader's memory limit.
        const QRgb colours[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)};
        const QString path = dir + QStringLiteral("/camera.") + format;
        if (format == QLatin1String("png")) {
            QVERIFY(writeQuadrantPng(path, size, colours));
        } else {
            // At 3 bytes a pixel this is about 146 million bytes. It is held in memory because the
            // JPEG writer needs a whole image; the larger PNG is streamed instead.
            QImage picture(size, QImage::Format_RGB888);
            {
                QPainter painter(&picture);
                const int w = size.width() / 2;
                const int h = size.height() / 2;
                // q % 2 picks the column and q / 2 the row, so q = 2 is bottom left, the same
                // order as in writeQuadrantPng.
                for (int q = 0; q < 4; ++q)
                    painter.fillRect(QRect((q % 2) * w, (q / 2) * h, w, h), QColor(colours[q]));
            }
            QVERIFY(picture.save(path));
        }
        // JPEG loss and scaling shift colours a little. Any two quadrant colours differ by 255 in
        // some channel, so a tolerance of 24 can't confuse them.
        auto near = [](QRgb a, QRgb b) {
            return qAbs(qRed(a) - qRed(b)) <= 24 && qAbs(qGreen(a) - qGreen(b)) <= 24
                && qAbs(qBlue(a) - qBlue(b)) <= 24;
        };
        auto quadrantsShown = [&](const QImage& shown) {
            const int w = shown.width();
            const int h = shown.height();
            // Samples the middle of each quadrant, as far as possible from the edges where scaling
            // and blur mix colours.
            const QPoint centres[4] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
            for (int q = 0; q < 4; ++q)
                if (!near(shown.pixel(centres[q]), colours[q]))
                    return false;
            return true;
        };

        const QPixmap read = loadStillBackgroundPixmap(path);
        QVERIFY(!read.isNull());
        // A smaller width shows that the picture was reduced while loading, not read whole.
        QVERIFY(read.width() < size.width());
        QWidget widget;
        widget.resize(320, 240);
        widget.show();
        installBackgroundFilter(&widget, path, false);
        ImageBackgroundFilter* filter = filterOf(&widget);
        QVERIFY(filter);
        QCOMPARE(filter->renderedPixmap().size(), QSize(320, 240));
        QVERIFY(quadrantsShown(filter->renderedPixmap().toImage()));

        AppSettings settings;
        settings.skin = QStringLiteral("classic");
        settings.fillBackground = false;
        settings.backgroundImage = path;
        QWidget dialog;
        dialog.resize(320, 240);
        auto* dialogFilter = new TargetDialogBackgroundFilter(&dialog, settings);
        dialogFilter->loadImage();
        // Dialogs blur stills, but three passes of radius 12 reach only 36 pixels. At 320 x 240
        // the sampled points lie at least 60 pixels from another quadrant, so they keep their pure
        // colours.
        QVERIFY(quadrantsShown(dialogFilter->renderedPixmap().toImage()));
        QFile::remove(path);
    }

    void exifRotatedJpegIsUpright()
    {
        // 40 x 20, left half red, right half blue, tagged "rotate 90
        // clockwise to show": upright it is 20 x 40 with red on top.
        QImage image(40, 20, QImage::Format_RGB32);
        image.fill(Qt::blue);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                image.setPixel(x, y, qRgb(255, 0, 0));
        QByteArray jpeg;
        {
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(image.save(&buffer, "JPEG", 95));
        }
        // The length is given explicitly because the data contains zero bytes that would end a C
        // string. The literal is split after \x22 because the E of the next word is a hex digit
        // and would be read as part of the escape.
        const QByteArray exif("\xFF\xE1\x00\x22"
                              "Exif\x00\x00"
                              "MM\x00\x2A\x00\x00\x00\x08"
                              "\x00\x01"
                              "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
                              "\x00\x00\x00\x00",
                              36);
        // A JPEG starts with a two-byte marker that must stay first, so the tag goes right behind
        // it.
        jpeg.insert(2, exif);
        const QString path = writeFile(dir + QStringLiteral("/rotated.jpg"), jpeg);
        const QPixmap upright = loadStillBackgroundPixmap(path);
        // The swapped sides show that a quarter turn was made; the colours below show that it went
        // the right way, since the opposite turn would put blue on top.
        QCOMPARE(upright.size(), QSize(20, 40));
        const QImage shown = upright.toImage();
        // The limits leave room for JPEG loss, and both points lie well away from the border
        // between the colours at y = 20.
        QVERIFY(qRed(shown.pixel(10, 5)) > 200 && qBlue(shown.pixel(10, 5)) < 60);
        QVERIFY(qBlue(shown.pixel(10, 35)) > 200 && qRed(shown.pixel(10, 35)) < 60);
    }
};

// Widgets and pixmaps need a full application object, unlike a test that works on images alone.
QTEST_MAIN(TestBackgroundFilters)
#include "test_background_filters.moc"
