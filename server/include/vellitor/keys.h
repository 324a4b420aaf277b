// The keyboard as a game wants it each frame: the keys held now, and the
// keys pressed and released since it last looked, so that a tap acts once.
//
//   vellitor::Keys keys = player.keys();      // held, and what changed since the last keys()
//   if (keys.pressed(KEY_SPACE)) fire();      // once per press, however long it is held
//   if (keys.held(KEY_LEFT)) ship.x -= 4;
//
// The client reports only which keys are held when asked (once a frame with
// present()), so a press is seen when a report holds a key that the report
// before did not. A key pressed and let go between two reports is never
// seen: at 30 frames a second, taps shorter than about 33 ms can be missed.
#pragma once

#include <bitset>
#include <vector>

#include "vellitor/protocol.h"
#include "vellitor/types.h"

namespace vellitor {

using namespace protocol::keys;  // Key and KEY_*, as server.h gives them

class Keys {
public:
    // Takes the next report: its keys are held(); those it holds that the
    // report before did not are added to pressed(), those the report before
    // held that it does not to released(). The first report is measured
    // against no key held.
    void take(const protocol::KeyboardReport& report);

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

private:
    static std::size_t code(Key k) { return static_cast<std::size_t>(k) & 0xFF; }
    static std::vector<Key> list(const std::bitset<256>& bits);
    std::bitset<256> held_, pressed_, released_;
};

}  // namespace vellitor
