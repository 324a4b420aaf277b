/*
 * Works out key presses and releases by comparing each keyboard report with the keys held before
 * it.
 */
#include "vellitor/input.h"

namespace vellitor {

void Keys::take(const protocol::KeyboardReport& report) {
    std::bitset<256> now;
    for (std::uint8_t k : report.keys) now.set(k);
    // Or-ed in, so several reports add up.
    pressed_ |= now & ~held_;
    released_ |= held_ & ~now;
    held_ = now;
}

std::vector<Key> Keys::list(const std::bitset<256>& bits) {
    std::vector<Key> out;
    for (std::size_t i = 0; i < bits.size(); i++)
        if (bits[i]) out.push_back(static_cast<Key>(i));
    return out;
}

}  // namespace vellitor
