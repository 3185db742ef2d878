// One separable moving-average pass over a premultiplied ARGB32 image, the
// step both background blurs are made of (the window's runs it three times,
// the dialogs' once).
#pragma once

#include <QImage>

// Averages every pixel over the (2r + 1) x (2r + 1) box around it, from
// `source` into `out` (both Format_ARGB32_Premultiplied, same size; `out` may
// be `source` only if the caller does not need it afterwards: the result is
// then made in `scratch`, and the two are swapped). Images of another size
// or format are allocated anew. Near the borders each average covers only
// the pixels that exist, so edges never darken. Linear in the pixel count
// whatever the radius (running sums); r is 1..64. A large image is split
// into bands of rows that run on the global thread pool, the calling thread
// taking part; the result is the same either way.
void boxAveragePass(const QImage& source, QImage& scratch, QImage& out, int r);
