// Meteor Storm's pieces: its sizes, colours and rules, the things that fly
// in its sky, its keys, and the drawing of the pieces that every frame has.
// The game itself is the sky (sky.h): a shared world that up to kMaxPlayers
// share, and that a player who plays alone has to themselves. Everything is
// drawn through the server library's Canvas (vellitor/canvas.h), so the same
// code draws to a session, to a Frame or to a RecordingCanvas in a test.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vellitor/canvas.h"
#include "vellitor/input.h"

namespace demo {

using vellitor::Canvas;
using vellitor::protocol::Color;
using vellitor::protocol::Ellipse;
using vellitor::protocol::Point;
using vellitor::protocol::Rect;

constexpr int kFps = 30;
constexpr float kDt = 1.0f / kFps;

// The keys, in one place: two for each action, either of which does it.
// The sky reads the ship's (held), the player's own game the window's
// (pressed: once per press, however long it is held).
struct Binding {
    vellitor::Key a, b;
};
constexpr Binding kLeftKeys{vellitor::KEY_LEFT, vellitor::KEY_A};
constexpr Binding kRightKeys{vellitor::KEY_RIGHT, vellitor::KEY_D};
constexpr Binding kUpKeys{vellitor::KEY_UP, vellitor::KEY_W};
constexpr Binding kDownKeys{vellitor::KEY_DOWN, vellitor::KEY_S};
constexpr Binding kFireKeys{vellitor::KEY_SPACE, vellitor::KEY_SPACE};          // a bolt straight up
constexpr Binding kRestartKeys{vellitor::KEY_RETURN, vellitor::KEY_KP_ENTER};  // after the game is over
constexpr Binding kResizeKeys{vellitor::KEY_F2, vellitor::KEY_R};               // the other window size
constexpr Binding kHomeKeys{vellitor::KEY_C, vellitor::KEY_C};  // the window back to its start place
inline bool held(const vellitor::Keys& k, Binding b) { return k.held(b.a) || k.held(b.b); }
inline bool pressed(const vellitor::Keys& k, Binding b) { return k.pressed(b.a) || k.pressed(b.b); }

enum class Sound { Shoot, Boom, Catch, Hit, GameOver, Resize };

struct Vec {
    float x = 0, y = 0;
};

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size& o) const { return width == o.width && height == o.height; }
    bool operator!=(const Size& o) const { return !(*this == o); }
};
constexpr Size kSmall{640, 480};
constexpr Size kLarge{960, 720};
constexpr int kHudHeight = 32;
constexpr int kWindowX = 80, kWindowY = 60;  // where the window is placed

constexpr float kShipRadius = 13;
constexpr float kBoltRadius = 4;
constexpr float kStarRadius = 9;
constexpr float kMeteorRadius[3] = {12, 18, 26};
constexpr int kMeteorPoints[3] = {30, 20, 10};  // small ones are harder to hit
constexpr int kStarPoints = 25;
constexpr int kLives = 3;
constexpr float kShipSpeed = 260;    // px/s
constexpr float kBoltSpeed = 520;    // px/s
constexpr float kFireDelay = 0.18f;  // s between bolts
constexpr float kShieldTime = 2.0f;  // s of grace after a hit

// Exact colours the tests look for on screen.
constexpr Color kShipHull{120, 200, 255};
// Each player's hull in a shared sky, by the player's place; the first is kShipHull.
constexpr int kMaxPlayers = 8;
constexpr Color kPlayerColors[kMaxPlayers] = {
    kShipHull,       {255, 120, 200}, {150, 255, 110}, {255, 170, 70},
    {190, 140, 255}, {70, 235, 235},  {250, 250, 130}, {255, 105, 105},
};
constexpr Color kBoltColor{90, 255, 200};
constexpr Color kCursorColor{140, 255, 90};
constexpr Color kHudColor{22, 26, 52};
constexpr Color kSpaceColor{6, 8, 22};

struct Meteor {
    Vec pos, vel;
    int size = 0;  // index into kMeteorRadius
    float angle = 0, spin = 0;
};
struct Star {
    Vec pos, vel;
    float phase = 0;
};
struct Bolt {
    Vec pos, vel;
};
struct Blast {
    Vec pos;
    float age = 0, radius = 0;
};
struct Spark {
    Vec pos, vel;
    float life = 0;
    int hue = 0;
};
struct SkyDot {
    Vec pos;
    int layer = 0;  // 0 far and slow, 2 near and fast
};

// Whether two circles overlap (touching edges do not count).
bool touching(Vec a, float ra, Vec b, float rb);

// The lists a frame fills and hands to the Canvas. Every player's frame is
// drawn 30 times a second, so they keep their memory from frame to frame and
// drawing allocates nothing once they have grown. Each player has its own
// (in its View): a game waits for its client inside any drawing call on a
// session's canvas, and meanwhile its loop draws other players' frames,
// which would refill lists they shared halfway through this one.
struct Scratch {
    // drawPlanet, drawMeteors and drawCrosshair.
    std::vector<Ellipse> pieceEllipses[4];
    std::vector<Point> piecePoints;
    // renderView's, around those.
    std::array<std::vector<Point>, 3> layers;
    std::vector<Point> points;
    std::vector<Ellipse> ellipses[6];
    std::vector<Rect> rects[4];
    std::vector<Meteor> meteors;
};

// Pieces of a frame, drawn with the lists of the player's scratch.
void drawPlanet(Canvas& c, Scratch& s, float cx, float cy);  // centred on cx, cy
void drawMeteors(Canvas& c, Scratch& s, const std::vector<Meteor>& meteors);
void drawCrosshair(Canvas& c, Scratch& s, float x, float y);  // a ring and four ticks around x, y

// Game coordinates to the wire's: rounded, and clamped to what a field holds.
// Inline, for the hundreds of coordinates of every player's frame.
namespace detail {
// v rounded half away from zero, as lround does, and clamped to lo..hi (NaN
// to lo), without the call.
inline int rounded(float v, int lo, int hi) {
    if (!(v > static_cast<float>(lo))) return lo;
    if (!(v < static_cast<float>(hi))) return hi;
    int i = static_cast<int>(v);                   // towards zero
    const float rest = v - static_cast<float>(i);  // exact: the fraction
    if (rest >= 0.5f) i++;
    if (rest <= -0.5f) i--;
    return i;
}
}  // namespace detail
inline std::int16_t s16(float v) { return static_cast<std::int16_t>(detail::rounded(v, -32768, 32767)); }
inline std::uint16_t u16(float v) { return static_cast<std::uint16_t>(detail::rounded(v, 0, 65535)); }
inline Rect shape(float x, float y, float w, float h, Color c) { return {s16(x), s16(y), u16(w), u16(h), c}; }
// Centre and radii.
inline Ellipse ellipse(float x, float y, float rx, float ry, Color c) {
    return {s16(x), s16(y), u16(rx), u16(ry), c};
}

}  // namespace demo
