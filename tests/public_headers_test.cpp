// A game's translation unit as a game author writes one: every installed
// header included, in a namespace of its own that uses the common names the
// library might have taken (MAX_BATCH, KEEP_ALIVE, Key, PacketType, min,
// max, ...), some of them at global scope too, and with `using namespace
// vellitor`. That it builds is most of the test: a macro or a name at global
// scope in a public header breaks it.
#include <gtest/gtest.h>

#include <algorithm>

#include "vellitor/audio.h"
#include "vellitor/byteorder.h"
#include "vellitor/canvas.h"
#include "vellitor/decode.h"
#include "vellitor/draw.h"
#include "vellitor/encode.h"
#include "vellitor/error.h"
#include "vellitor/input.h"
#include "vellitor/keys.h"
#include "vellitor/log.h"
#include "vellitor/protocol.h"
#include "vellitor/server.h"
#include "vellitor/session.h"
#include "vellitor/signals.h"
#include "vellitor/text.h"
#include "vellitor/types.h"
#include "vellitor/world.h"

// The game's own names at global scope.
constexpr int KEEP_ALIVE = 30;  // seconds a lobby waits
enum Key { UP, DOWN };
enum PacketType { CHAT, MOVE };
int min(int a, int b) { return a < b ? a : b; }
int max(int a, int b) { return a < b ? b : a; }

namespace game {

using namespace vellitor;

constexpr int MAX_BATCH = 64;  // enemies spawned at once
constexpr int AUDIO_FREQUENCY = 22050;
constexpr int GREETING = 1;
enum class Key { Jump, Duck };
enum PacketType { Hello, Bye };
enum MouseButton { Primary };
struct Shape {
    int sides;
};
int min(int a, int b) { return a < b ? a : b; }
int max(int a, int b) { return a < b ? b : a; }

// Game code using the library's names next to its own.
int speed(const vellitor::KeyboardReport& keys, const vellitor::MouseReport& mouse) {
    int v = 0;
    if (keys.held(vellitor::KEY_RIGHT)) v += 2;
    if (keys.held(vellitor::protocol::KEY_LEFT)) v -= 2;
    if (mouse.held(vellitor::MOUSE_LEFT)) v *= 2;
    return max(min(v, MAX_BATCH), -MAX_BATCH);
}

std::vector<Ellipse> rings(Color c) { return {Ellipse{10, 20, 5, 6, c}}; }
std::vector<Rect> boxes(Color c) { return {Rect{1, 2, 3, 4, c}}; }

}  // namespace game

namespace {

TEST(PublicHeaders, AGameKeepsItsOwnNames) {
    vellitor::KeyboardReport keys;
    keys.keys = {vellitor::KEY_RIGHT};
    vellitor::MouseReport mouse;
    mouse.buttons = vellitor::MOUSE_LEFT;
    EXPECT_EQ(game::speed(keys, mouse), 4);
    EXPECT_EQ(game::MAX_BATCH, 64);
    EXPECT_EQ(vellitor::protocol::MAX_BATCH, 255);
    EXPECT_EQ(KEEP_ALIVE, 30);
    EXPECT_EQ(vellitor::protocol::KEEP_ALIVE, 1);
    EXPECT_EQ(game::rings({1, 2, 3})[0].rx, 5);
    EXPECT_EQ(game::boxes({1, 2, 3})[0].w, 3);
    EXPECT_EQ(std::min(1, 2), ::min(1, 2));
}

}  // namespace
