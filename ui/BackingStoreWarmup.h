// Readies a top-level window's backing store before the window paints into
// it.
//
// A store is made anew on the first show and whenever the window takes a
// size the store does not have. Its memory is fresh, and the paint that
// follows writes all of it at once: 33 MB at 3840 x 2160, whose pages are
// faulted in during that one paint. Faulting them in is most of the paint's
// time (about 250 ms of the thread's processor time on a virtual machine,
// more under load), during which the window's thread does nothing else.
//
// Here the store is made at the window's size as soon as a paint would need
// it, and its memory is written in bands of at most `kWarmupBytesPerTurn`
// bytes, one band per turn of the event loop. Exposures and update requests
// of the window that arrive meanwhile are held; once the whole store has
// been written every widget of the window is marked for repainting and the
// held exposure is delivered, so the window shows exactly what it would
// have shown, painted in one pass, a few turns later.
#pragma once

#include <cstddef>

class QWidget;

// Bytes of the store written in one turn of the event loop: 128 pages,
// 5 to 20 ms of faulting on a loaded virtual machine.
constexpr std::size_t kWarmupBytesPerTurn = std::size_t(1) << 19;

// Installs the warm-up on a top-level widget for its whole life (a child
// object of the widget). Does nothing for a null or non-window widget.
void warmBackingStoreBeforePaint(QWidget* window);
