// The values a game hands to the library and gets back from it: colours,
// points, rectangles and ellipses, and the client's keyboard and mouse
// reports. vellitor/server.h brings these in; the encoder (encode.h) and the
// decoders (decode.h) build on them.
#pragma once

#include <cstdint>
#include <vector>

#include "vellitor/protocol.h"

namespace vellitor::protocol {

using Bytes = std::vector<std::uint8_t>;

struct Color {
    std::uint8_t r = 0, g = 0, b = 0;
};

struct Point {
    std::int16_t x = 0, y = 0;
};

// A rectangle: x, y its top-left corner, w, h its size.
struct Rect {
    std::int16_t x = 0, y = 0;
    std::uint16_t w = 0, h = 0;
    Color color;
};

// An ellipse: x, y its centre, rx, ry its radii. On the wire its record is a
// rectangle's, with the radii where a rectangle has its size.
struct Ellipse {
    std::int16_t x = 0, y = 0;
    std::uint16_t rx = 0, ry = 0;
    Color color;
};

// The reply to PKT_GET_KEYBOARD: one code per held key, in the client's
// scancode order; KEY_NONE for a held key that has no code.
struct KeyboardReport {
    std::vector<std::uint8_t> keys;
    bool held(Key k) const;
};

// The reply to PKT_GET_MOUSE. x and y are the low 16 bits of the pointer's
// position: a pointer left of or above the window arrives in two's
// complement, so read them through signedX()/signedY() to see it negative.
struct MouseReport {
    std::uint16_t x = 0, y = 0;
    std::uint8_t buttons = 0;  // MouseButton bits: 0 left, 1 middle, 2 right, 3 X1, 4 X2
    std::int16_t signedX() const { return static_cast<std::int16_t>(x); }
    std::int16_t signedY() const { return static_cast<std::int16_t>(y); }
    bool held(MouseButton b) const { return (buttons & b) != 0; }
};

}  // namespace vellitor::protocol
