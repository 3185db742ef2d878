// Moving averages along rows (from prefix sums) and down columns (running
// sums), on the image's bytes as they lie, split into stripes that run on
// the global thread pool with the calling thread taking part.
#include "BoxAverage.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <QtGlobal>

#include <array>
#include <vector>

namespace {

// Exact truncating division of a channel sum by its window count n
// (1 .. 129) as a multiply and shift: with m = ceil(2^23 / n), the error
// term is below what would change the quotient for every sum up to 255 n,
// and sum x m stays below 2^32. Plain 32-bit lanes, so compilers vectorize.
constexpr int kShift = 23;
constexpr std::array<quint32, 130> kMultiplier = [] {
    std::array<quint32, 130> m {};
    for (quint32 n = 1; n < m.size(); ++n)
        m[n] = ((quint32(1) << kShift) + n - 1) / n;
    return m;
}();

inline quint8 divide(quint32 sum, quint32 multiplier) { return quint8((sum * multiplier) >> kShift); }

// Pixels below which one thread does the whole pass: splitting costs more
// than it saves on small images.
constexpr qint64 kParallelPixels = 64 * 1024;

// Runs work(begin, end) over [0, count) in about `parts` pieces.
template <typename Work> void inStripes(int count, int parts, const Work& work)
{
    parts = qBound(1, parts, count);
    if (parts == 1) {
        work(0, count);
        return;
    }
    std::vector<std::pair<int, int>> stripes;
    for (int i = 0; i < parts; ++i)
        stripes.emplace_back(int(qint64(count) * i / parts), int(qint64(count) * (i + 1) / parts));
    QtConcurrent::blockingMap(stripes, [&work](const std::pair<int, int>& stripe) { work(stripe.first, stripe.second); });
}

// One row of `w` pixels (4 w bytes) averaged over the window cut to the row.
// `prefix` holds 4 (w + 1) sums.
void averageRow(const quint8* in, quint8* out, int w, int r, quint32* prefix)
{
    const int bytes = 4 * w;
    prefix[0] = prefix[1] = prefix[2] = prefix[3] = 0;
    for (int i = 0; i < bytes; ++i)
        prefix[i + 4] = prefix[i] + in[i];
    auto edge = [&](int x) {
        const int lo = qMax(0, x - r);
        const int hi = qMin(w - 1, x + r);
        const quint32 m = kMultiplier[size_t(hi - lo + 1)];
        for (int c = 0; c < 4; ++c)
            out[4 * x + c] = divide(prefix[4 * (hi + 1) + c] - prefix[4 * lo + c], m);
    };
    // The whole window fits from x = r to x = w - 1 - r.
    const int innerFrom = r;
    const int innerTo = w - 1 - r;
    if (innerFrom > innerTo) {
        for (int x = 0; x < w; ++x)
            edge(x);
        return;
    }
    for (int x = 0; x < innerFrom; ++x)
        edge(x);
    const quint32 m = kMultiplier[size_t(2 * r + 1)];
    const int ahead = 4 * (r + 1);
    const int behind = 4 * r;
    for (int i = 4 * innerFrom; i < 4 * (innerTo + 1); ++i)
        out[i] = divide(prefix[i + ahead] - prefix[i - behind], m);
    for (int x = innerTo + 1; x < w; ++x)
        edge(x);
}

// Work memory of one thread, kept from call to call: fresh pages cost more
// than the averaging itself on some machines.
struct Work
{
    std::vector<quint32> prefix;
    std::vector<quint32> sums;
    std::vector<quint8> ring;
};

Work& threadWork()
{
    static thread_local Work work;
    return work;
}

// Output rows [y0, y1) of both averages: rows averaged along as they are
// needed into a ring of 2 r + 2, and running column sums down over them.
void averageBand(const uchar* src, qsizetype srcStride, uchar* dst, qsizetype dstStride, int w, int h, int r, int y0,
                 int y1)
{
    const size_t rowBytes = size_t(4) * w;
    // Rows y - r and y + r + 1 are both held while the window moves; with
    // fewer rows than that every row has a slot of its own.
    const int ringRows = qMin(h, 2 * r + 2);
    Work& work = threadWork();
    work.prefix.resize(rowBytes + 4);
    work.sums.assign(rowBytes, 0);
    work.ring.resize(rowBytes * size_t(ringRows));
    quint32* sums = work.sums.data();
    auto along = [&](int y) {
        quint8* slot = work.ring.data() + rowBytes * size_t(y % ringRows);
        averageRow(src + y * srcStride, slot, w, r, work.prefix.data());
        return slot;
    };
    auto held = [&](int y) { return work.ring.data() + rowBytes * size_t(y % ringRows); };

    for (int y = qMax(0, y0 - r); y <= qMin(h - 1, y0 + r); ++y) {
        const quint8* add = along(y);
        for (size_t i = 0; i < rowBytes; ++i)
            sums[i] += add[i];
    }
    for (int y = y0; y < y1; ++y) {
        const quint32 m = kMultiplier[size_t(qMin(h - 1, y + r) - qMax(0, y - r) + 1)];
        quint8* out = dst + y * dstStride;
        for (size_t i = 0; i < rowBytes; ++i)
            out[i] = divide(sums[i], m);
        if (y + 1 == y1)
            break;
        const bool leaves = y - r >= 0;
        const bool enters = y + r + 1 < h;
        if (leaves && enters) {
            const quint8* add = along(y + r + 1);
            const quint8* sub = held(y - r);
            for (size_t i = 0; i < rowBytes; ++i)
                sums[i] += quint32(add[i]) - quint32(sub[i]);
        } else if (leaves) {
            const quint8* sub = held(y - r);
            for (size_t i = 0; i < rowBytes; ++i)
                sums[i] -= sub[i];
        } else if (enters) {
            const quint8* add = along(y + r + 1);
            for (size_t i = 0; i < rowBytes; ++i)
                sums[i] += add[i];
        }
    }
}

} // namespace

void boxAveragePass(const QImage& source, QImage& scratch, QImage& out, int r)
{
    r = qBound(1, r, 64);
    const int w = source.width();
    const int h = source.height();
    // Bands read rows beyond their own, so the result never goes over the
    // source: when `out` holds the source, it is written to `scratch`, and
    // the two are swapped at the end.
    const bool overSource = &out == &source || (!out.isNull() && out.constBits() == source.constBits());
    QImage& target = overSource ? scratch : out;
    if (target.size() != source.size() || target.format() != QImage::Format_ARGB32_Premultiplied
        || target.constBits() == source.constBits())
        target = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    if (w >= 1 && h >= 1) {
        // Raw lines taken here, once: the bands run on other threads, where
        // a detaching scanLine() call must not happen.
        const uchar* src = source.constBits();
        const qsizetype srcStride = source.bytesPerLine();
        uchar* dst = target.bits();
        const qsizetype dstStride = target.bytesPerLine();
        // Each band also averages the r rows on either side along, so bands
        // are kept at least 4 r rows high.
        const int threads =
            qint64(w) * h >= kParallelPixels ? qMax(1, QThreadPool::globalInstance()->maxThreadCount()) : 1;
        inStripes(h, qMin(threads, h / (4 * r)), [&](int from, int to) {
            averageBand(src, srcStride, dst, dstStride, w, h, r, from, to);
        });
    }
    if (overSource)
        out.swap(scratch);
}
