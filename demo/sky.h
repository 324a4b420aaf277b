// Meteor Storm: one sky that up to kMaxPlayers ships share, with the meteors,
// the stars and each player's score; a player who plays alone has a sky of
// their own, with lives (Rules). It has no network in it: a shared world
// (vellitor::Worlds<Sky>) calls join, leave, input and tick from its clock
// on one of the library's event loops, and each player's game draws its own
// view of a snapshot with renderView().
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "game.h"
#include "vellitor/draw.h"
#include "vellitor/input.h"

namespace demo {

using PlayerId = std::uint32_t;  // vellitor::PlayerId

// The sky is the large window's field: sky coordinates run from 0,0 at its
// top left to kSkyWidth, kSkyHeight. A window shows the part its camera
// looks at, below its HUD bar.
constexpr int kSkyWidth = kLarge.width;
constexpr int kSkyHeight = kLarge.height - kHudHeight;
constexpr int kHitCost = 50;  // points a meteor takes from the ship it hits, in a sky without lives

// How a sky plays.
struct Rules {
    // 0: ships fly on for ever, and a hit costs kHitCost points. N: each ship
    // has N lives; a ship that has lost them all is gone until its player
    // plays again (Enter, Space or a click), with its best score kept.
    int lives = 0;
};

// Where the ship of the player in place `slot` starts: side by side, near the
// bottom, the first in the middle.
Vec spawnPoint(int slot);

struct Pilot {
    PlayerId id = 0;
    int slot = 0;  // its place: colour and start
    Vec ship;
    float shield = 0, cooldown = 0, flash = 0;
    int score = 0, best = 0;
    int lives = 0;      // with Rules::lives
    bool over = false;  // lost every life
    vellitor::Keys keys;        // held in the newest input, pressed since the last tick
    std::uint8_t buttons = 0;   // the mouse's, in the newest report
    bool clicked = false;       // the left button down in an input since the last tick
    bool tapped = false;        // ... after being up
    Vec aim;                    // where it was down last, in sky coordinates
};

struct OwnedBolt {
    Vec pos, vel;
    PlayerId owner = 0;
};

// A sound one tick started: for everyone (player 0) or for one player.
struct Heard {
    std::uint64_t tick = 0;
    Sound sound = Sound::Shoot;
    PlayerId player = 0;
};

class Sky {
public:
    explicit Sky(std::uint32_t seed, int number = 1, Rules rules = {});

    // The shared world's side, called from its tick only (on its event loop).
    void join(PlayerId p);
    void leave(PlayerId p);
    // A frame's input of player p (Session::input()), the mouse in sky
    // coordinates: the player's game moves the pointer by its camera before
    // it posts the input.
    void input(PlayerId p, const vellitor::Input& in);
    void tick();

    const Pilot* pilot(PlayerId p) const;
    // "Meteor Storm - sky 1 - 3 players - score 120"; with lives
    // "Meteor Storm — score 120 — lives 2", and once they are gone
    // "Meteor Storm — game over, score 120 (best 300) — Enter to play again".
    std::string title(PlayerId me) const;
    void title(PlayerId me, std::string& out) const;  // the same into out, which keeps its memory
    const Rules& rules() const { return rules_; }

    int number;  // "sky N"
    std::uint64_t ticks = 0;
    float time = 0;  // s since the sky opened
    float meteorTimer = 1.0f, starTimer = 2.0f;
    bool spawning = true;       // off in tests that place everything by hand
    std::vector<Pilot> pilots;  // in the order they joined
    std::vector<Meteor> meteors;
    std::vector<Star> stars;
    std::vector<OwnedBolt> bolts;
    std::vector<Blast> blasts;
    std::vector<Spark> sparks;
    std::vector<SkyDot> dots;
    std::vector<Heard> heard;  // of the last second

private:
    Pilot* find(PlayerId p);
    void fly(Pilot& p);
    void hit(Pilot& p);
    void start(Pilot& p, float shield);
    void spawn();
    void explode(Vec at, float radius, int hue);
    void hear(Sound s, PlayerId p = 0) { heard.push_back({ticks, s, p}); }
    float uniform(float lo, float hi);
    Rules rules_;
    std::mt19937 rng_;
};

// One player's window onto the sky, kept by the player's game.
struct View {
    Size size = kSmall;
    Vec camera;                        // the sky point at the field's top left
    int pointerX = -1, pointerY = -1;  // in window pixels
    // The lists renderView() fills, this player's own (see Scratch).
    mutable Scratch scratch;
};

// Where a window of this size looks to keep the ship in the middle, without
// showing past the sky's edges.
Vec cameraFor(Vec ship, Size window);
// The camera for player `me` in this state (the sky's middle before its ship is there).
Vec cameraFor(const Sky& sky, PlayerId me, Size window);

// Player me's frame: the sky through its camera, every ship in its player's
// colour with a ring around me's own, and a HUD with me's score and the
// players (or, with lives, me's best and lives, and the game over panel).
// In three layers: the scene, the HUD's base (as bytes encoded once,
// hudBase) and me's own HUD. A session is a Canvas: renderView(..., player).
void renderView(const Sky& sky, PlayerId me, const View& view, Canvas& c);

// The HUD's base, the same for every player with a window of that size: the
// bar, the field's frame and, while `help` shows, the line that names the keys.
void drawHudBase(Canvas& c, Size window, bool help);
// drawHudBase recorded once into a Frame, for kSmall and kLarge; null for other sizes.
const vellitor::Frame* hudBase(Size window, bool help);
// Whether me's view shows the help line: the sky's first seconds, and me's
// own until it scores.
bool showsHelp(const Sky& sky, PlayerId me);

}  // namespace demo
