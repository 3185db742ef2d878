// The box blur that softens a still window background.
#pragma once

#include <QImage>

// Three passes of a separable moving average over premultiplied ARGB32. The
// radius is clamped to 0 .. 64; a radius below 1 or a null image comes back
// as given, unconverted. Near the borders each average covers only the pixels
// that exist, so edges never darken. Each pass is linear in the pixel count
// whatever the radius (running sums).
QImage boxBlur(QImage image, int radius);
