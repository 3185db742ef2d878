// The tick a checked box shows. The skin style sheet draws it from a picture
// named after the skin's text colour under the search prefix "checkmark";
// the window makes that picture before it applies a skin.
#pragma once

#include "Skin.h"

#include <QString>

// Makes sure "checkmark:<text colour>.png" exists for `skin`: a tick in the
// skin's text colour on a transparent ground, in the cache folder. Without
// it a checked box keeps its fill and border only.
void prepareCheckMark(const Skin& skin);

// Where the pictures are kept.
QString checkMarkFolder();
