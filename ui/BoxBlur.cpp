// Running-sum box blur, three passes.
#include "BoxBlur.h"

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

// One moving-average pass along a row of `count` pixels, from `in` to `out`.
// The window is cut to the row, so n varies at the ends.
void blurLine(const quint32* in, quint32* out, int count, int r)
{
    quint32 a = 0, red = 0, g = 0, b = 0;
    int n = 0;
    auto add = [&](quint32 p) {
        a += p >> 24;
        red += (p >> 16) & 0xff;
        g += (p >> 8) & 0xff;
        b += p & 0xff;
        ++n;
    };
    auto sub = [&](quint32 p) {
        a -= p >> 24;
        red -= (p >> 16) & 0xff;
        g -= (p >> 8) & 0xff;
        b -= p & 0xff;
        --n;
    };
    for (int i = 0; i <= r && i < count; ++i)
        add(in[i]);
    for (int x = 0; x < count; ++x) {
        const Divider& d = dividerFor(n);
        out[x] = d(a) << 24 | d(red) << 16 | d(g) << 8 | d(b);
        if (x - r >= 0)
            sub(in[x - r]);
        if (x + r + 1 < count)
            add(in[x + r + 1]);
    }
}

// The vertical pass, row by row with one running sum per column, so memory
// is read in order.
void blurColumns(const QImage& in, QImage& out, int r)
{
    const int w = in.width();
    const int h = in.height();
    std::vector<quint32> sums(size_t(w) * 4, 0);
    int n = 0;
    auto addRow = [&](int y, int sign) {
        const quint32* row = reinterpret_cast<const quint32*>(in.constScanLine(y));
        quint32* s = sums.data();
        if (sign > 0) {
            for (int x = 0; x < w; ++x, s += 4) {
                const quint32 p = row[x];
                s[0] += p >> 24;
                s[1] += (p >> 16) & 0xff;
                s[2] += (p >> 8) & 0xff;
                s[3] += p & 0xff;
            }
        } else {
            for (int x = 0; x < w; ++x, s += 4) {
                const quint32 p = row[x];
                s[0] -= p >> 24;
                s[1] -= (p >> 16) & 0xff;
                s[2] -= (p >> 8) & 0xff;
                s[3] -= p & 0xff;
            }
        }
        n += sign;
    };
    for (int i = 0; i <= r && i < h; ++i)
        addRow(i, 1);
    for (int y = 0; y < h; ++y) {
        quint32* row = reinterpret_cast<quint32*>(out.scanLine(y));
        const Divider& d = dividerFor(n);
        const quint32* s = sums.data();
        for (int x = 0; x < w; ++x, s += 4)
            row[x] = d(s[0]) << 24 | d(s[1]) << 16 | d(s[2]) << 8 | d(s[3]);
        if (y - r >= 0)
            addRow(y - r, -1);
        if (y + r + 1 < h)
            addRow(y + r + 1, 1);
    }
}

} // namespace

QImage boxBlur(QImage image, int radius)
{
    const int r = qBound(0, radius, 64);
    if (r == 0 || image.isNull())
        return image;
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = source.width();
    const int h = source.height();
    QImage horizontal(w, h, QImage::Format_ARGB32_Premultiplied);
    QImage output(w, h, QImage::Format_ARGB32_Premultiplied);

    for (int pass = 0; pass < 3; ++pass) {
        const QImage& in = pass == 0 ? source : output;
        for (int y = 0; y < h; ++y)
            blurLine(reinterpret_cast<const quint32*>(in.constScanLine(y)),
                     reinterpret_cast<quint32*>(horizontal.scanLine(y)), w, r);
        blurColumns(horizontal, output, r);
    }
    return output;
}
