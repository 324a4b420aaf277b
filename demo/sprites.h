// The game's pictures, painted by code once and sent as LZ4 images.
#pragma once

#include <cstdint>
#include <vector>

namespace demo {

struct Sprite {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // rows top first, straight alpha
};

constexpr int kMeteorFrames = 16;  // turns per revolution

const Sprite& shipSprite();
const Sprite& meteorSprite(int size, int frame);  // size 0-2, any frame (taken modulo)
const Sprite& planetSprite();

}  // namespace demo
