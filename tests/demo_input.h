// The demo tests' players: keyboard and mouse reports, and the frames of
// input a session hands out from them.
#pragma once

#include <cstdint>
#include <vector>

#include "vellitor/input.h"

namespace demotest {

// A keyboard report that holds these keys.
inline vellitor::KeyboardReport holding(std::vector<vellitor::Key> keys) {
    return {std::vector<std::uint8_t>(keys.begin(), keys.end())};
}

// A mouse report at x, y in sky coordinates, the left button down or up.
inline vellitor::MouseReport pointer(int x, int y, bool down) {
    return {static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
            static_cast<std::uint8_t>(down ? vellitor::MOUSE_LEFT : 0)};
}

// A player's frames of input as Session::input() hands them out: the keys
// held, and those pressed since the frame before.
struct Player {
    vellitor::Keys keys;
    vellitor::Input next(const vellitor::KeyboardReport& report, vellitor::MouseReport mouse = {}) {
        keys.take(report);
        vellitor::Input in;
        in.keys = keys;
        in.mouse = mouse;
        keys.clearChanges();
        return in;
    }
};

// The first frame of a player's input.
inline vellitor::Input first(const vellitor::KeyboardReport& report, vellitor::MouseReport mouse = {}) {
    return Player().next(report, mouse);
}

}  // namespace demotest
