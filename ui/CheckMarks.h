// The tick a checked box shows. A style-sheet rule alone draws no mark: the
// window adds one rule after the skin's sheet that draws a picture of a tick
// in the skin's text colour, made before the sheet is applied.
#pragma once

#include "Skin.h"

#include <QString>

// Makes sure the picture checkMarkRule names for `skin` exists: a tick in
// the skin's text colour on a transparent ground, in the cache folder, found
// through the search prefix "checkmark". Without it a checked box keeps its
// fill and border only.
void prepareCheckMark(const Skin& skin);

// The rule for a checked box's indicator: the tick picture over the
// indicator's fill and border. Empty for a text colour that is not a plain
// colour name (no picture is made for it).
QString checkMarkRule(const Skin& skin);

// Where the pictures are kept.
QString checkMarkFolder();
