// A frame's input, as a game reads it: the keys held now, the keys pressed
// and released since the game last looked (so that a tap acts once), and the
// mouse.
//
//   vellitor::Input in = player.input();     // once a frame; never waits
//   if (in.pressed(KEY_SPACE)) fire();       // once per press, however long it is held
//   if (in.held(KEY_LEFT)) ship.x -= 4;
//   if (in.mouse.held(MOUSE_LEFT)) aim(in.mouse.signedX(), in.mouse.signedY());
//
// A world's game takes the same Input (vellitor/world.h): the seat posts
// what input() returned, and taps reach the world's tick with no extra code.
//
// The client reports only which keys are held when asked (once a frame with
// present()), so a press is seen when a report holds a key that the report
// before did not. A key pressed and let go between two reports is never
// seen: at 30 frames a second, taps shorter than about 33 ms can be missed.
#pragma once

#include <bitset>
#include <chrono>
#include <vector>

#include "vellitor/protocol.h"
#include "vellitor/types.h"

namespace vellitor {

using namespace protocol::keys;  // Key and KEY_*, MouseButton and MOUSE_*
using protocol::KeyboardReport;
using protocol::MouseReport;

// The keyboard: held keys, and the presses and releases seen since the
// changes were last cleared.
class Keys {
public:
    // Takes the next report: its keys are held(); those it holds that the
    // report before did not are added to pressed(), those the report before
    // held that it does not to released(). The first report is measured
    // against no key held.
    void take(const KeyboardReport& report);

    bool held(Key k) const { return held_[code(k)]; }
    // Down in any report taken since clearChanges(), after being up before
    // it; released() likewise. A tap seen within the span is both.
    bool pressed(Key k) const { return pressed_[code(k)]; }
    bool released(Key k) const { return released_[code(k)]; }
    // The codes, in ascending order.
    std::vector<Key> heldKeys() const { return list(held_); }
    std::vector<Key> pressedKeys() const { return list(pressed_); }
    std::vector<Key> releasedKeys() const { return list(released_); }

    // Forgets what was pressed and released; held keys stay.
    void clearChanges() {
        pressed_.reset();
        released_.reset();
    }
    // Adds the presses and releases of an earlier span to this one's, so
    // that two spans read as one: what is held stays this one's.
    void addChanges(const Keys& earlier) {
        pressed_ |= earlier.pressed_;
        released_ |= earlier.released_;
    }

private:
    static std::size_t code(Key k) { return static_cast<std::size_t>(k) & 0xFF; }
    static std::vector<Key> list(const std::bitset<256>& bits);
    std::bitset<256> held_, pressed_, released_;
};

// One frame's input: Session::input() and what a world's game is handed.
struct Input {
    Keys keys;          // held now; pressed and released since the last input()
    MouseReport mouse;  // the newest: position and buttons held
    // How old the newest keyboard report is: the time since the request it
    // answers left the server (the client read its keys later than that).
    // Zero until the first report.
    std::chrono::microseconds age{0};

    bool held(Key k) const { return keys.held(k); }
    bool pressed(Key k) const { return keys.pressed(k); }
    bool released(Key k) const { return keys.released(k); }
};

}  // namespace vellitor
