// The game's one picture, the ship, painted by code once and sent as an LZ4
// image; everything else is drawn with shapes, which cost a few bytes each.
#pragma once

#include <cstdint>
#include <vector>

namespace demo {

struct Sprite {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // rows top first, straight alpha
};

// The ship with the hull in player colour number `colour` (0 to 7, see
// kPlayerColors; 0 is kShipHull).
const Sprite& shipSprite(int colour);

}  // namespace demo
