// The window background's box blur against a plain per-pixel reference.
#include "BoxBlur.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Three passes of the obvious average: every output pixel sums its window
// afresh (cut to the image), horizontally then vertically.
QImage referenceBlur(const QImage& input, int radius)
{
    // The same clamp that boxBlur is held to: 100 counts as 64, and a negative radius as 0, where
    // each window is one pixel.
    const int r = qBound(0, radius, 64);
    QImage cur = input.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = cur.width(), h = cur.height();
    auto pass = [&](const QImage& in, bool horizontal) {
        QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                quint32 s[4] = {0, 0, 0, 0};
                // Counts only the pixels inside the image, so with r = 1 the leftmost column
                // divides by 2, not 3. It can't be zero, because d = 0 always lies inside.
                quint32 n = 0;
                for (int d = -r; d <= r; ++d) {
                    const int xx = horizontal ? x + d : x, yy = horizontal ? y : y + d;
                    if (xx < 0 || yy < 0 || xx >= w || yy >= h)
                        continue;
                    const quint32 p = reinterpret_cast<const quint32*>(in.constScanLine(yy))[xx];
                    s[0] += p >> 24, s[1] += (p >> 16) & 0xff, s[2] += (p >> 8) & 0xff, s[3] += p & 0xff;
                    ++n;
                }
                // Integer division drops the fraction: 200 + 201 over 2 gives 200. The results are
                // compared exactly, so boxBlur has to lose the same fractions in the same passes.
                reinterpret_cast<quint32*>(out.scanLine(y))[x] =
                    (s[0] / n) << 24 | (s[1] / n) << 16 | (s[2] / n) << 8 | (s[3] / n);
            }
        return out;
    };
    // Because each pass rounds down, swapping horizontal and vertical could change the result by a
    // step; the order is part of what is compared.
    for (int i = 0; i < 3; ++i)
        cur = pass(pass(cur, true), false);
    return cur;
}

QImage noise(int w, int h, quint32 seed)
{
    QRandomGenerator rng(seed);
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgba(rng.bounded(256), rng.bounded(256), rng.bounded(256), rng.bounded(256)));
    return image;
}

} // namespace

class TestBackgroundBlur : public QObject
{
    Q_OBJECT
private slots:
    void matchesReference_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("radius");
        QTest::newRow("radius 1") << QSize(37, 23) << 1;
        QTest::newRow("radius 3") << QSize(37, 23) << 3;
        QTest::newRow("radius 64, the cap") << QSize(150, 140) << 64;
        QTest::newRow("one pixel wide") << QSize(1, 40) << 5;
        QTest::newRow("radius wider than the image") << QSize(9, 7) << 20;
        // Large enough to be split into stripes on several threads.
        QTest::newRow("in stripes") << QSize(397, 283) << 17;
    }
    void matchesReference()
    {
        QFETCH(QSize, size);
        QFETCH(int, radius);
        // The seed depends on the row, for example 1 * 7 + 37 = 44 for the first, yet repeats from
        // run to run.
        const QImage input = noise(size.width(), size.height(), quint32(radius * 7 + size.width()));
        const QImage blurred = boxBlur(input, radius);
        QCOMPARE(blurred.format(), QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(blurred, referenceBlur(input, radius));
    }

    void aboveTheCapBlursAsTheCap()
    {
        // At 150 x 140 neither side fits in the capped window of 129 pixels, so a radius that
        // really was 100 would average different pixels.
        const QImage input = noise(150, 140, 11);
        QCOMPARE(boxBlur(input, 100), boxBlur(input, 64));
    }

    void uniformStaysAndBordersDoNotDarken()
    {
        QImage uniform(64, 48, QImage::Format_ARGB32_Premultiplied);
        uniform.fill(qRgba(200, 120, 40, 255));
        // Exact equality is possible because n equal values summed and divided by n leave no
        // remainder, also where the window is cut at a border.
        QCOMPARE(boxBlur(uniform, 12), uniform);

        // A bright frame two pixels wide around a dark middle: the corner
        // pixel averages only over bright pixels that exist, so it stays
        // bright instead of fading toward black beyond the edge.
        QImage framed(40, 40, QImage::Format_ARGB32_Premultiplied);
        framed.fill(qRgba(255, 255, 255, 255));
        for (int y = 2; y < 38; ++y)
            for (int x = 2; x < 38; ++x)
                framed.setPixel(x, y, qRgba(0, 0, 0, 255));
        const QImage out = boxBlur(framed, 1);
        // Three passes at radius 1 let the dark middle reach the corner with a weight of 1/16,
        // leaving about 239 before rounding. Counting pixels beyond the edge as black would give
        // far less than 200 and lower alpha too.
        QVERIFY(qRed(out.pixel(0, 0)) >= 200);
        QCOMPARE(qAlpha(out.pixel(0, 0)), 255);
    }

    void nothingToDoReturnsTheImageAsGiven_data()
    {
        QTest::addColumn<int>("radius");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -5;
    }
    void nothingToDoReturnsTheImageAsGiven()
    {
        QFETCH(int, radius);
        const QImage rgb = noise(10, 10, 3).convertToFormat(QImage::Format_RGB888);
        const QImage out = boxBlur(rgb, radius);
        // The early return must skip the conversion to premultiplied ARGB that a real blur makes.
        QCOMPARE(out.format(), QImage::Format_RGB888);
        QCOMPARE(out, rgb);
        QVERIFY(boxBlur(QImage(), 5).isNull());
    }
};

QTEST_GUILESS_MAIN(TestBackgroundBlur)
#include "test_background_blur.moc"
