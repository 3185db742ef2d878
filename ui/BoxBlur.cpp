// Running-sum box blur, three passes.
#include "BoxBlur.h"

#include "BoxAverage.h"

QImage boxBlur(QImage image, int radius)
{
    const int r = qBound(0, radius, 64);
    if (r == 0 || image.isNull())
        return image;
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage scratch;
    QImage output;
    boxAveragePass(source, scratch, output, r);
    // Later passes take the previous result as input and output, so their reach adds up: r = 4
    // spreads a pixel up to 12 each way.
    boxAveragePass(output, scratch, output, r);
    boxAveragePass(output, scratch, output, r);
    return output;
}
