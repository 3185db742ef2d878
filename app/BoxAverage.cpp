// Running-sum moving averages along rows and down columns.
#include "BoxAverage.h"

#include <QtGlobal>

#include <array>
#include <vector>

namespace {

// Exact truncating division of channel sums (below 2^16) by a window count
// (1 .. 129) as a multiply and shift: m = ceil(2^32 / n) leaves an error
// term far below what would change the quotient for such sums.
struct Divider
{
    quint64 m = 1;
    quint32 operator()(quint32 sum) const { return quint32((sum * m) >> 32); }
};

// One divider per window count; the counts never exceed 2 x 64 + 1.
const Divider& dividerFor(int n)
{
    static const std::array<Divider, 130> table = [] {
        std::array<Divider, 130> t {};
        for (quint64 i = 1; i < t.size(); ++i)
            t[i].m = ((quint64(1) << 32) + i - 1) / i;
        return t;
    }();
    return table[size_t(n)];
}

// One moving average along a row of `count` pixels, from `in` to `out`. The
// window is cut to the row, so n varies at the ends.
void averageLine(const quint32* in, quint32* out, int count, int r)
{
    quint32 a = 0, red = 0, g = 0, b = 0;
    int n = 0;
    auto take = [&](quint32 p, int sign) {
        a += sign * (p >> 24);
        red += sign * ((p >> 16) & 0xff);
        g += sign * ((p >> 8) & 0xff);
        b += sign * (p & 0xff);
        n += sign;
    };
    for (int i = 0; i <= r && i < count; ++i)
        take(in[i], 1);
    for (int x = 0; x < count; ++x) {
        const Divider& d = dividerFor(n);
        out[x] = d(a) << 24 | d(red) << 16 | d(g) << 8 | d(b);
        if (x - r >= 0)
            take(in[x - r], -1);
        if (x + r + 1 < count)
            take(in[x + r + 1], 1);
    }
}

// The vertical average, row by row with one running sum per column, so
// memory is read in order.
void averageColumns(const QImage& in, QImage& out, int r)
{
    const int w = in.width();
    const int h = in.height();
    std::vector<quint32> sums(size_t(w) * 4, 0);
    int n = 0;
    auto takeRow = [&](int y, int sign) {
        const quint32* row = reinterpret_cast<const quint32*>(in.constScanLine(y));
        quint32* s = sums.data();
        for (int x = 0; x < w; ++x, s += 4) {
            const quint32 p = row[x];
            s[0] += sign * (p >> 24);
            s[1] += sign * ((p >> 16) & 0xff);
            s[2] += sign * ((p >> 8) & 0xff);
            s[3] += sign * (p & 0xff);
        }
        n += sign;
    };
    for (int y = 0; y <= r && y < h; ++y)
        takeRow(y, 1);
    for (int y = 0; y < h; ++y) {
        quint32* row = reinterpret_cast<quint32*>(out.scanLine(y));
        const Divider& d = dividerFor(n);
        const quint32* s = sums.data();
        for (int x = 0; x < w; ++x, s += 4)
            row[x] = d(s[0]) << 24 | d(s[1]) << 16 | d(s[2]) << 8 | d(s[3]);
        if (y - r >= 0)
            takeRow(y - r, -1);
        if (y + r + 1 < h)
            takeRow(y + r + 1, 1);
    }
}

} // namespace

void boxAveragePass(const QImage& source, QImage& scratch, QImage& out, int r)
{
    r = qBound(1, r, 64);
    const int w = source.width();
    const int h = source.height();
    if (scratch.size() != source.size() || scratch.format() != QImage::Format_ARGB32_Premultiplied)
        scratch = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    if (out.size() != source.size() || out.format() != QImage::Format_ARGB32_Premultiplied)
        out = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y)
        averageLine(reinterpret_cast<const quint32*>(source.constScanLine(y)),
                    reinterpret_cast<quint32*>(scratch.scanLine(y)), w, r);
    averageColumns(scratch, out, r);
}
