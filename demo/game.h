// Meteor Storm: the demo's game, with no network in it. step() advances the
// world by one frame from the player's input; render() draws it through the
// server library's Canvas, which a session turns into packets and a test can
// record (vellitor/canvas.h).
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vellitor/canvas.h"
#include "vellitor/decode.h"
#include "vellitor/encode.h"

namespace demo {

using vellitor::Canvas;
using vellitor::protocol::Color;
using vellitor::protocol::Ellipse;
using vellitor::protocol::Point;
using vellitor::protocol::Rect;

constexpr int kFps = 30;
constexpr float kDt = 1.0f / kFps;

// Held keys and buttons this frame; the game finds presses itself.
struct Input {
    bool left = false, right = false, up = false, down = false;
    bool fire = false;             // Space: a bolt straight up
    bool resize = false;           // F2 or R: the other window size
    bool home = false;             // C: the window back to its start place
    bool restart = false;          // Return, after the game is over
    bool click = false;            // left button: a bolt towards the pointer
    int mouseX = -1, mouseY = -1;  // the pointer, in window pixels
};
Input readInput(const vellitor::protocol::KeyboardReport& keys, const vellitor::protocol::MouseReport& mouse);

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

// Everything the game knows; public so that tests can set up a scene.
struct World {
    Size size = kSmall;
    Vec ship;
    float shield = 0;  // s of grace left
    float cooldown = 0;
    float flash = 0;  // s of red flash after a hit
    int score = 0, best = 0, lives = kLives;
    bool over = false;
    float time = 0;  // s played this round
    float meteorTimer = 1.0f, starTimer = 2.0f;
    std::vector<Meteor> meteors;
    std::vector<Star> stars;
    std::vector<Bolt> bolts;
    std::vector<Blast> blasts;
    std::vector<Spark> sparks;
    std::vector<SkyDot> sky;
    Vec pointer{-1, -1};  // the mouse, as last reported
    std::uint64_t frame = 0;
    bool spawning = true;  // off in tests that place everything by hand
};

// Whether two circles overlap (touching edges do not count).
bool touching(Vec a, float ra, Vec b, float rb);

// The play field: below the HUD bar, the whole window wide.
struct Field {
    float left, top, right, bottom;
};
Field fieldOf(Size s);

// The lists a frame fills and hands to the Canvas. Every player's frame is
// drawn 30 times a second, so they keep their memory from frame to frame and
// drawing allocates nothing once they have grown. Each player, and each
// one-player game, has its own: a game waits for its client inside any
// drawing call on a session's canvas, and meanwhile its thread draws other
// players' frames, which would refill lists they shared halfway through this one.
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

// Pieces of a frame that the one-player game and the shared sky both draw,
// with the lists of the player's scratch.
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

class Game {
public:
    explicit Game(std::uint32_t seed);

    void step(const Input& in);
    void render(Canvas& c) const;

    Size size() const { return world.size; }
    std::string title() const;
    const std::vector<Sound>& sounds() const { return sounds_; }  // started by the last step
    bool homeRequested() const { return home_; }                  // by the last step

    World world;

private:
    void resizeTo(Size s);
    void restart();
    void spawn();
    void fire(Vec dir);
    void explode(Vec at, float radius, int hue);
    void hitShip();
    float uniform(float lo, float hi);

    std::mt19937 rng_;
    Input prev_;
    std::vector<Sound> sounds_;
    bool home_ = false;
    mutable Scratch scratch_;  // render()'s lists, this game's own
};

}  // namespace demo
