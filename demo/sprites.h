// The game's one picture, the ship, painted by code once and compressed once
// for every player (a vellitor::Sprite): drawing it copies its bytes into a
// frame. Everything else is drawn with shapes, which cost a few bytes each.
#pragma once

#include "vellitor/draw.h"

namespace demo {

// The ship, 32 x 32, with the hull in player colour number `colour` (0 to 7,
// see kPlayerColors; 0 is kShipHull).
const vellitor::Sprite& shipSprite(int colour);

}  // namespace demo
