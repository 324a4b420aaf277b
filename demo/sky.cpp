/*
 * Simulates one sky in fixed steps of kDt and draws it as one player sees it. Input reports gather
 * in each Pilot until tick() uses them: it moves what is already flying, flies the ships, spawns,
 * resolves collisions, and last erases what was marked as gone. Random choices draw on the sky's
 * own rng_, seeded in the constructor. Drawing takes the sky as const; what belongs to the viewer,
 * such as camera, pointer and reusable lists, comes in the View. renderView() layers the scene,
 * the HUD's fixed base and the player's own HUD, in that order.
 */
#include "sky.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "sprites.h"
#include "vellitor/canvas.h"
#include "vellitor/text.h"

namespace demo {

namespace {

constexpr float kBlastTime = 0.6f;
// Pixels per second, indexed by SkyDot::layer like kSkyColor below: the nearer layer is faster and
// brighter, which gives the sky its depth.
constexpr float kSkySpeed[3] = {12, 30, 70};
constexpr Color kSkyColor[3] = {{70, 70, 110}, {140, 140, 190}, {235, 235, 255}};
// Indexed by Spark::hue, so a hue has to stay within 0..2; explode() takes it modulo 3.
constexpr Color kSparkColor[3] = {{255, 200, 80}, {255, 110, 40}, {255, 235, 120}};
constexpr Color kStarColor{255, 215, 60};
constexpr Color kStarGlow{255, 245, 180};
constexpr Color kTextColor{220, 225, 255};
constexpr Color kDimText{150, 160, 220};
constexpr Color kOwnRing{255, 255, 255};
constexpr int kDots = 260;
// Players' loops pick sounds out of the list by tick number, so an entry has to outlive the gap
// between two of their frames.
constexpr float kHeardFor = 1.0f;  // s a sound stays in the list

float length(Vec v) { return std::sqrt(v.x * v.x + v.y * v.y); }

}  // namespace

Vec spawnPoint(int slot) {
    // 420, 540, 300, 660, 180, 780, 60, 900: alternately right and left of
    // the middle, 120 apart.
    const int step = (slot + 1) / 2;
    return {static_cast<float>(slot % 2 == 0 ? 420 - 120 * step : 420 + 120 * step),
            static_cast<float>(kSkyHeight - 88)};
}

// Layers are dealt out in turn by i % 3, so the 260 dots split into 87, 87 and 86.
Sky::Sky(std::uint32_t seed, int number, Rules rules) : number(number), rules_(rules), rng_(seed) {
    for (int i = 0; i < kDots; i++) dots.push_back({{uniform(0, kSkyWidth), uniform(0, kSkyHeight)}, i % 3});
}

float Sky::uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

// The pointer goes into the pilots vector, so it holds only until the next join() or leave(). Null
// means that the player has no ship here.
Pilot* Sky::find(PlayerId p) {
    for (Pilot& pl : pilots)
        if (pl.id == p) return &pl;
    return nullptr;
}

// The cast only lets the const version share find(), which changes nothing; the result is const
// again for the caller.
const Pilot* Sky::pilot(PlayerId p) const { return const_cast<Sky*>(this)->find(p); }

void Sky::join(PlayerId p) {
    // Joining twice keeps the first pilot, with its score and slot.
    if (find(p)) return;
    // The lowest slot nobody holds: with 0 and 2 taken, the newcomer gets 1. The slot picks the
    // spawn point, sprite and HUD colour, so it must be unique and below kMaxPlayers, which holds
    // as long as no more than that many players share the sky.
    int slot = 0;
    while (std::any_of(pilots.begin(), pilots.end(), [&](const Pilot& o) { return o.slot == slot; })) slot++;
    Pilot pl;
    pl.id = p;
    pl.slot = slot;
    // A shared sky is under way when a player joins it: a moment of shield
    // to look around. A sky with lives is a player's own, and starts empty.
    start(pl, rules_.lives > 0 ? 0 : 2.0f);
    pilots.push_back(pl);
}

// Used for a first start and for a restart. It leaves best, slot and id alone, so the best score
// carries over from game to game.
void Sky::start(Pilot& p, float shield) {
    p.ship = spawnPoint(p.slot);
    p.shield = shield;
    p.cooldown = p.flash = 0;
    p.score = 0;
    p.lives = rules_.lives;
    p.over = false;
    // Straight above the ship, until a click sets a real target.
    p.aim = {p.ship.x, 0};
}

void Sky::leave(PlayerId p) {
    pilots.erase(std::remove_if(pilots.begin(), pilots.end(), [&](const Pilot& o) { return o.id == p; }),
                 pilots.end());
    // The player's bolts go too, so none stays in flight to score for an owner who has left.
    bolts.erase(std::remove_if(bolts.begin(), bolts.end(), [&](const OwnedBolt& b) { return b.owner == p; }),
                bolts.end());
}

void Sky::input(PlayerId p, const vellitor::Input& in) {
    Pilot* pl = find(p);
    if (!pl) return;
    // Presses add up until a tick reads them: a tap between two ticks counts.
    vellitor::Keys keys = in.keys;
    // The new report supplies what is held now, and the changes not yet read are carried over into
    // it. Assigning in.keys directly would lose a press that came in an earlier report of the same
    // tick.
    keys.addChanges(pl->keys);
    pl->keys = keys;
    const vellitor::MouseReport& mouse = in.mouse;
    const bool down = mouse.held(vellitor::MOUSE_LEFT);
    if (down) {
        // A tap is the change from up to down, so this has to read the previous buttons before
        // they are overwritten below. clicked is also set by a button that is merely still down.
        pl->tapped = pl->tapped || (pl->buttons & vellitor::MOUSE_LEFT) == 0;
        pl->clicked = true;
        // The aim moves only while the button is down, so a click released before the tick still
        // fires at the place that was clicked.
        pl->aim = {static_cast<float>(mouse.signedX()), static_cast<float>(mouse.signedY())};
    }
    pl->buttons = mouse.buttons;
}

void Sky::explode(Vec at, float radius, int hue) {
    blasts.push_back({at, 0, radius});
    // Fourteen sparks fly off at random angles over a full turn (6.2832 is about two pi). Their
    // hues cycle from the given one: hue 1 gives 1, 2, 0, 1 and so on.
    for (int i = 0; i < 14; i++) {
        float a = uniform(0, 6.2832f), v = uniform(40, 170);
        sparks.push_back({at, {std::cos(a) * v, std::sin(a) * v}, uniform(0.3f, 0.8f), (hue + i) % 3});
    }
}

void Sky::spawn() {
    // More players, more meteors; and more as the sky ages, up to a limit.
    const float crowd = 1.0f + 0.35f * static_cast<float>(std::max<std::size_t>(pilots.size(), 1) - 1);
    meteorTimer -= kDt;
    if (meteorTimer <= 0) {
        // For one player the gap shrinks from 1.2 s in a new sky to 0.6 s after a minute, when
        // time stops counting. Eight players divide that by 3.45, to about 0.17 s.
        meteorTimer = std::max(0.3f, 1.2f - 0.01f * std::min(time, 60.0f)) / crowd;
        Meteor m;
        m.size = std::uniform_int_distribution<int>(0, 2)(rng_);
        float r = kMeteorRadius[m.size];
        // Just above the top edge, so that it slides into view, and far enough from the sides not
        // to start across a wall.
        m.pos = {uniform(r, kSkyWidth - r), -r};
        m.vel = {uniform(-30, 30), uniform(70, 120) + std::min(time, 60.0f)};
        m.angle = uniform(0, 6.2832f);
        m.spin = uniform(-2.5f, 2.5f);
        meteors.push_back(m);
    }
    starTimer -= kDt;
    if (starTimer <= 0) {
        starTimer = uniform(1.0f, 2.0f) / crowd;
        stars.push_back({{uniform(20, kSkyWidth - 20), -kStarRadius}, {0, 90}, uniform(0, 6)});
    }
}

// One ship's tick from its player's keys and mouse; a ship that is out
// waits for a press to start again.
void Sky::fly(Pilot& p) {
    const vellitor::Keys& k = p.keys;
    p.flash = std::max(0.0f, p.flash - kDt);
    if (p.over) {
        // Only fresh presses count here. A fire key or button still held from the fight does not
        // restart the game before the player has seen the result.
        if (pressed(k, kRestartKeys) || pressed(k, kFireKeys) || p.tapped) start(p, 2.0f);  // into the meteors
        return;
    }
    p.shield = std::max(0.0f, p.shield - kDt);
    // Each bool counts as 0 or 1, so opposite keys cancel out and the ship stays put.
    Vec v{static_cast<float>(held(k, kRightKeys) - held(k, kLeftKeys)),
          static_cast<float>(held(k, kDownKeys) - held(k, kUpKeys))};
    // Dividing by the length keeps diagonals at the same speed: right and down together give about
    // 184 px/s on each axis, 260 along the path. The test also avoids dividing by zero when no key
    // is held.
    if (float len = length(v); len > 0) {
        p.ship.x += v.x / len * kShipSpeed * kDt;
        p.ship.y += v.y / len * kShipSpeed * kDt;
    }
    p.ship.x = std::clamp(p.ship.x, kShipRadius, kSkyWidth - kShipRadius);
    p.ship.y = std::clamp(p.ship.y, kShipRadius, kSkyHeight - kShipRadius);
    p.cooldown = std::max(0.0f, p.cooldown - kDt);
    const bool click = p.clicked || (p.buttons & vellitor::MOUSE_LEFT) != 0;
    if (p.cooldown <= 0 && (click || held(k, kFireKeys) || pressed(k, kFireKeys))) {
        Vec dir{0, -1};
        if (click) {
            Vec d{p.aim.x - p.ship.x, p.aim.y - p.ship.y};
            // A click within a pixel of the ship has no usable direction, so the bolt keeps the
            // default, straight up.
            if (float len = length(d); len >= 1) dir = {d.x / len, d.y / len};
        }
        bolts.push_back({{p.ship.x + dir.x * kShipRadius, p.ship.y + dir.y * kShipRadius},
                         {dir.x * kBoltSpeed, dir.y * kBoltSpeed},
                         p.id});
        // The 0.18 s wait is counted down in steps of 1/30 s and reaches 0 on the sixth tick, so
        // holding fire gives five bolts a second.
        p.cooldown = kFireDelay;
        hear(Sound::Shoot, p.id);
    }
}

void Sky::hit(Pilot& p) {
    explode(p.ship, 20, 1);
    // Set at once, so a second meteor touching the ship in the same tick is skipped by the
    // collision loop in tick().
    p.shield = kShieldTime;
    p.flash = 0.25f;
    hear(Sound::Hit, p.id);
    // Rules with 0 lives mean a sky without lives: a hit costs points, down to 0 at the lowest,
    // and the game goes on. Otherwise it costs a life, and the last one ends the game and settles
    // the best score.
    if (rules_.lives == 0) {
        p.score = std::max(0, p.score - kHitCost);
    } else if (--p.lives <= 0) {
        p.over = true;
        p.best = std::max(p.best, p.score);
        hear(Sound::GameOver, p.id);
    }
}

void Sky::tick() {
    ticks++;
    time += kDt;
    heard.erase(
        std::remove_if(heard.begin(), heard.end(),
                       [&](const Heard& h) { return static_cast<float>(ticks - h.tick) * kDt > kHeardFor; }),
        heard.end());

    for (SkyDot& d : dots) {
        d.pos.y += kSkySpeed[d.layer] * kDt;
        // Subtracting the height instead of setting 0 keeps the overshoot, so the dots keep their
        // spacing when they wrap.
        if (d.pos.y >= kSkyHeight) d.pos.y -= kSkyHeight;
    }
    for (Blast& b : blasts) b.age += kDt;
    blasts.erase(
        std::remove_if(blasts.begin(), blasts.end(), [](const Blast& b) { return b.age >= kBlastTime; }),
        blasts.end());
    for (Spark& s : sparks) {
        s.pos.x += s.vel.x * kDt;
        s.pos.y += s.vel.y * kDt;
        s.life -= kDt;
    }
    sparks.erase(std::remove_if(sparks.begin(), sparks.end(), [](const Spark& s) { return s.life <= 0; }),
                 sparks.end());
    for (Meteor& m : meteors) {
        float r = kMeteorRadius[m.size];
        m.pos.x += m.vel.x * kDt;
        m.pos.y += m.vel.y * kDt;
        m.angle += m.spin * kDt;
        // The direction is tested as well as the place. Without that, a meteor still over the edge
        // after its bounce would turn round again on every tick and stick to the wall.
        if ((m.pos.x < r && m.vel.x < 0) || (m.pos.x > kSkyWidth - r && m.vel.x > 0)) m.vel.x = -m.vel.x;
    }
    for (Star& s : stars) {
        s.pos.y += s.vel.y * kDt;
        s.phase += 6 * kDt;
    }
    // A bolt covers about 17 px a tick. That is less than the 32 px across which it touches even
    // the smallest meteor, so one aimed at the middle does not jump over it.
    for (OwnedBolt& b : bolts) {
        b.pos.x += b.vel.x * kDt;
        b.pos.y += b.vel.y * kDt;
    }

    for (Pilot& p : pilots) {
        fly(p);
        // Each press serves exactly one tick. Keys and buttons that are still held stay in keys
        // and buttons and go on working.
        p.keys.clearChanges();
        p.clicked = p.tapped = false;
    }
    if (spawning) spawn();

    // Nothing is erased from these lists while the loops run. A destroyed meteor gets size -1 and
    // a spent bolt is moved far above the sky; the erasures at the end of the tick drop both. The
    // size test has to come first, as -1 must not index kMeteorRadius.
    for (OwnedBolt& b : bolts) {
        for (Meteor& m : meteors) {
            if (m.size < 0 || !touching(b.pos, kBoltRadius, m.pos, kMeteorRadius[m.size])) continue;
            if (Pilot* owner = find(b.owner)) owner->score += kMeteorPoints[m.size];
            explode(m.pos, kMeteorRadius[m.size], 0);
            hear(Sound::Boom);
            m.size = -1;
            b.pos.y = -1e6f;
            // One bolt destroys one meteor, even where two overlap.
            break;
        }
    }
    // If two ships touch a star in the same tick, the one earlier in pilots gets it. The star is
    // then moved far below the sky, to be erased with those that fell out.
    for (Star& s : stars) {
        for (Pilot& p : pilots) {
            if (p.over || !touching(p.ship, kShipRadius, s.pos, kStarRadius)) continue;
            p.score += kStarPoints;
            hear(Sound::Catch, p.id);
            for (int i = 0; i < 10; i++) {
                // Steps of 0.628 radians, about 36 degrees, so ten sparks make an even ring.
                float a = static_cast<float>(i) * 0.628f;
                sparks.push_back({s.pos, {std::cos(a) * 90, std::sin(a) * 90}, 0.4f, 2});
            }
            s.pos.y = 1e6f;
            break;
        }
    }
    // Runs after the bolts, so a meteor shot in this tick can no longer hurt anyone. The size is
    // tested again for each pilot because the meteor may just have been used up on the one before.
    for (Meteor& m : meteors) {
        for (Pilot& p : pilots) {
            if (m.size < 0 || p.over || p.shield > 0 ||
                !touching(p.ship, kShipRadius, m.pos, kMeteorRadius[m.size]))
                continue;
            explode(m.pos, kMeteorRadius[m.size], 1);
            m.size = -1;
            hit(p);
        }
    }

    meteors.erase(std::remove_if(meteors.begin(), meteors.end(),
                                 [](const Meteor& m) {
                                     // Meteors leave only at the bottom, once their upper edge is
                                     // past it. After this no meteor has size -1, which lets
                                     // drawScene() index by size without a check.
                                     return m.size < 0 || m.pos.y - kMeteorRadius[m.size] > kSkyHeight;
                                 }),
                  meteors.end());
    stars.erase(std::remove_if(stars.begin(), stars.end(),
                               [](const Star& s) { return s.pos.y - kStarRadius > kSkyHeight; }),
                stars.end());
    bolts.erase(std::remove_if(bolts.begin(), bolts.end(),
                               [](const OwnedBolt& b) {
                                   return b.pos.x < -kBoltRadius || b.pos.x > kSkyWidth + kBoltRadius ||
                                          b.pos.y < -kBoltRadius || b.pos.y > kSkyHeight + kBoltRadius;
                               }),
                bolts.end());
}

std::string Sky::title(PlayerId me) const {
    std::string out;
    title(me, out);
    return out;
}

// Writes into the caller's string, which keeps its memory from one frame to the next. A player
// without a pilot gets score 0 and, in a sky with lives, the full number of them.
void Sky::title(PlayerId me, std::string& out) const {
    const Pilot* p = pilot(me);
    const std::string score = std::to_string(p ? p->score : 0);
    if (rules_.lives > 0) {
        if (p && p->over) {
            out.assign("Meteor Storm \u2014 game over, score ");
            out += score;
            out += " (best ";
            out += std::to_string(p->best);
            out += ") \u2014 Enter to play again";
        } else {
            out.assign("Meteor Storm \u2014 score ");
            out += score;
            out += " \u2014 lives ";
            out += std::to_string(p ? p->lives : rules_.lives);
        }
        return;
    }
    const std::size_t n = pilots.size();
    out.assign("Meteor Storm - sky ");
    out += std::to_string(number);
    out += " - ";
    out += std::to_string(n);
    out += n == 1 ? " player" : " players";
    out += " - score ";
    out += score;
}

// Centres the ship in the part of the window below the HUD, then stops at the sky's edges. In a
// 640 wide window a ship at x = 180 would give -140, so the camera stays at 0. The inner max keeps
// the upper bound from falling below 0, which std::clamp does not allow, when the window is larger
// than the sky.
Vec cameraFor(Vec ship, Size window) {
    const float w = static_cast<float>(window.width), h = static_cast<float>(window.height - kHudHeight);
    return {std::clamp(ship.x - w / 2, 0.0f, std::max(0.0f, kSkyWidth - w)),
            std::clamp(ship.y - h / 2, 0.0f, std::max(0.0f, kSkyHeight - h))};
}

Vec cameraFor(const Sky& sky, PlayerId me, Size window) {
    const Pilot* p = sky.pilot(me);
    return cameraFor(p ? p->ship : Vec{kSkyWidth / 2.0f, kSkyHeight / 2.0f}, window);
}

namespace {

template <typename T>
std::vector<T>& fresh(std::vector<T>& v) {
    // clear() drops the elements but keeps the capacity, so a list that has grown once is refilled
    // without allocating.
    v.clear();
    return v;
}

}  // namespace

bool showsHelp(const Sky& sky, PlayerId me) {
    const Pilot* mine = sky.pilot(me);
    // Shown for a sky's first five seconds, and to a pilot under a shield with no points: one who
    // has just joined or restarted, but also one whom a hit has left at 0.
    return sky.time < 5 || (mine && !mine->over && mine->shield > 0 && mine->score == 0);
}

namespace {

// The sky through the camera: everything but the HUD.
void drawScene(const Sky& sky, PlayerId me, const View& view, Canvas& c) {
    const Size s = view.size;
    const float w = static_cast<float>(s.width), h = static_cast<float>(s.height);
    const float top = kHudHeight;
    // Sky coordinates to window pixels.
    const float dx = -view.camera.x, dy = top - view.camera.y;
    // True if any part of a circle's bounding square, given in sky coordinates, falls in the
    // window below the HUD. Drawing then skips what cannot be seen.
    auto inView = [&](Vec p, float r) {
        return p.x + dx + r >= 0 && p.x + dx - r < w && p.y + dy + r >= top && p.y + dy - r < h;
    };
    const Pilot* mine = sky.pilot(me);
    // The lists of this frame, which keep their memory from this player's
    // last frame: the player's own, as other players' frames are drawn on this
    // loop whenever this one waits inside a Canvas call.
    Scratch& k = view.scratch;

    c.fillScreen(mine && mine->flash > 0 ? Color{70, 10, 16} : kSpaceColor);
    for (auto& layer : k.layers) layer.clear();
    for (const SkyDot& d : sky.dots)
        if (inView(d.pos, 0)) k.layers.at(d.layer).push_back({s16(d.pos.x + dx), s16(d.pos.y + dy)});
    for (int layer = 0; layer < 3; layer++) c.points(k.layers[layer], kSkyColor[layer]);
    if (inView({kSkyWidth - 105.0f, 95}, 80)) drawPlanet(c, k, kSkyWidth - 105 + dx, 95 + dy);

    std::vector<Ellipse>& glow = fresh(k.ellipses[0]);
    std::vector<Ellipse>& core = fresh(k.ellipses[1]);
    for (const Star& st : sky.stars) {
        if (!inView(st.pos, kStarRadius + 6)) continue;
        // Core and glow pulse against each other: radii 9.5 and 11.5 at one extreme, 6.5 and 14.5
        // at the other, so the core stays inside. The margin of 6 in the test above covers the
        // widest glow.
        float pulse = 1.5f * std::sin(st.phase), x = st.pos.x + dx, y = st.pos.y + dy;
        core.push_back(ellipse(x, y, kStarRadius - 1 + pulse, kStarRadius - 1 + pulse, kStarColor));
        glow.push_back(ellipse(x, y, kStarRadius + 4 - pulse, kStarRadius + 4 - pulse, kStarGlow));
    }
    c.fillEllipses(core);
    c.drawEllipses(glow);

    std::vector<Meteor>& rocks = fresh(k.meteors);
    // Taken by value on purpose: the copy is shifted to window pixels while the sky, which other
    // players' frames read too, stays as it is.
    for (Meteor m : sky.meteors) {
        if (!inView(m.pos, kMeteorRadius[m.size])) continue;
        m.pos = {m.pos.x + dx, m.pos.y + dy};
        rocks.push_back(m);
    }
    drawMeteors(c, k, rocks);

    std::vector<Ellipse>& bolts = fresh(k.ellipses[2]);
    for (const OwnedBolt& b : sky.bolts)
        if (inView(b.pos, kBoltRadius))
            bolts.push_back(ellipse(b.pos.x + dx, b.pos.y + dy, kBoltRadius, kBoltRadius, kBoltColor));
    c.fillEllipses(bolts);

    // Ships: each player's sprite, compressed once for everyone; a ring
    // around me's own in a shared sky (a sky of one with lives has none).
    std::vector<Ellipse>& flames = fresh(k.ellipses[3]);
    std::vector<Ellipse>& rings = fresh(k.ellipses[4]);
    for (const Pilot& p : sky.pilots) {
        if (p.over || !inView(p.ship, 24)) continue;
        const float x = p.ship.x + dx, y = p.ship.y + dy;
        // Added before the blink test, so the ring stays steady and the player can still find the
        // ship while its sprite is hidden.
        if (p.id == me && (sky.rules().lives == 0 || sky.pilots.size() > 1)) rings.push_back(ellipse(x, y, 22, 22, kOwnRing));
        // A shielded ship is drawn for three ticks and hidden for three, which makes five blinks a
        // second.
        const bool blink = p.shield > 0 && (sky.ticks / 3) % 2 == 1;
        if (blink) continue;
        const vellitor::Sprite& ship = shipSprite(p.slot);
        flames.push_back(ellipse(x, y + 17, 3, 3 + static_cast<float>(sky.ticks % 3), {255, 170, 60}));
        c.draw(ship, s16(x) - ship.width() / 2, s16(y) - ship.height() / 2);
    }
    c.fillEllipses(flames);
    c.drawEllipses(rings);

    std::vector<Ellipse>& blasts = fresh(k.ellipses[5]);
    for (const Blast& b : sky.blasts) {
        // t runs from 0 to just under 1, as tick() erases older blasts. The ring grows from 0.6 to
        // 2.4 times the radius, and green falls from 230 towards 50, so the cast to a byte stays
        // in range.
        float t = b.age / kBlastTime, r = b.radius * (0.6f + 1.8f * t);
        blasts.push_back(
            ellipse(b.pos.x + dx, b.pos.y + dy, r, r, {255, static_cast<std::uint8_t>(230 - 180 * t), 60}));
        blasts.push_back(ellipse(b.pos.x + dx, b.pos.y + dy, r * 0.6f, r * 0.6f, {255, 120, 40}));
    }
    c.drawEllipses(blasts);
    // One pass for each hue, because a points call takes a single colour.
    for (int hue = 0; hue < 3; hue++) {
        std::vector<Point>& pts = fresh(k.points);
        for (const Spark& sp : sky.sparks)
            if (sp.hue == hue && inView(sp.pos, 0)) pts.push_back({s16(sp.pos.x + dx), s16(sp.pos.y + dy)});
        c.points(pts, kSparkColor[hue]);
    }

    // The crosshair where this player's pointer is.
    const float px = static_cast<float>(view.pointerX), py = static_cast<float>(view.pointerY);
    // The pointer is already in window pixels, so the camera does not shift it. Over the HUD bar
    // or outside the window there is no crosshair.
    if (px >= 0 && py >= top && px < w && py < h) drawCrosshair(c, k, px, py);
}

// Me's own HUD over the base: my score on the left; in the middle the sky,
// or with lives my best; on the right every player's colour with mine
// outlined, or with lives my lives; and the game over panel once they are gone.
void drawHud(const Sky& sky, PlayerId me, const View& view, Canvas& c) {
    const Size s = view.size;
    const float w = static_cast<float>(s.width), h = static_cast<float>(s.height);
    const Pilot* mine = sky.pilot(me);
    const bool lives = sky.rules().lives > 0;
    Scratch& k = view.scratch;

    const int score = mine ? mine->score : 0;
    vellitor::drawText(c, "SCORE " + std::to_string(score), 10, 9, 3, kTextColor);
    // best is stored only when a game ends, so the larger of it and the running score is shown,
    // and a new record climbs as it is made.
    const std::string middle = lives ? "BEST " + std::to_string(std::max(score, mine ? mine->best : 0))
                                     : "SKY " + std::to_string(sky.number);
    vellitor::drawText(c, middle, (s.width - vellitor::textWidth(middle, 3)) / 2, 9, 3, kDimText);

    std::vector<Rect>& outlines = fresh(k.rects[0]);
    std::vector<Rect>& fills = fresh(k.rects[1]);
    if (lives) {
        const int n = sky.rules().lives;
        for (int i = 0; i < n; i++) {
            // Laid out from the right edge: in a 640 wide window three lives start at x = 544, 574
            // and 604.
            float x = w - 30.0f * static_cast<float>(n - i) - 6;
            outlines.push_back(shape(x, 8, 22, 16, {150, 170, 255}));
            if (mine && i < mine->lives) fills.push_back(shape(x + 3, 11, 16, 10, {255, 90, 110}));
        }
    } else {
        for (std::size_t i = 0; i < sky.pilots.size(); i++) {
            const Pilot& p = sky.pilots[i];
            // The row grows to the left as players join. In a 640 wide window a lone player's
            // square is at x = 614, and the first of eight at 474.
            float x = w - 20.0f * static_cast<float>(sky.pilots.size() - i) - 6;
            fills.push_back(shape(x, 10, 12, 12, kPlayerColors[p.slot]));
            if (p.id == me) outlines.push_back(shape(x - 3, 7, 18, 18, kOwnRing));
        }
    }
    // Fills go first, so that the outlines end up on top of them.
    c.fillRects(fills);
    c.drawRects(outlines);

    if (mine && mine->over) {
        const float pw = 420, ph = 130, px = (w - pw) / 2, py = (h - ph) / 2;
        std::vector<Rect>& panel = fresh(k.rects[2]);
        panel.push_back(shape(px, py, pw, ph, {30, 12, 40}));
        c.fillRects(panel);
        std::vector<Rect>& edges = fresh(k.rects[3]);
        edges.push_back(shape(px, py, pw, ph, {255, 90, 110}));
        edges.push_back(shape(px + 4, py + 4, pw - 8, ph - 8, {120, 50, 90}));
        c.drawRects(edges);
        constexpr std::string_view over = "GAME OVER", again = "ENTER OR CLICK TO PLAY";
        vellitor::drawText(c, over, (s.width - vellitor::textWidth(over, 8)) / 2, s16(py + 22), 8,
                           {255, 90, 110});
        vellitor::drawText(c, again, (s.width - vellitor::textWidth(again, 2)) / 2, s16(py + 88), 2,
                           kTextColor);
    }
}

}  // namespace

// The part of the HUD that depends only on window size and help line, which is what lets hudBase()
// record it once for all players.
void drawHudBase(Canvas& c, Size window, bool help) {
    const float w = static_cast<float>(window.width), h = static_cast<float>(window.height);
    const float top = kHudHeight;
    c.fillRects({shape(0, 0, w, top, kHudColor)});
    c.drawRects({shape(0, top, w, h - top, {40, 46, 96}), shape(0, 0, w, top, {70, 80, 140})});
    if (help) {
        constexpr std::string_view line = "ARROWS MOVE - CLICK OR SPACE SHOOTS - F2 SIZE";
        vellitor::drawText(c, line, (window.width - vellitor::textWidth(line, 2)) / 2, kHudHeight + 12, 2,
                           kDimText);
    }
}

const vellitor::Frame* hudBase(Size window, bool help) {
    // Recorded once, on first use from whichever loop comes first, then only
    // read: kSmall and kLarge, each without and with the help line.
    static const std::array<vellitor::Frame, 4> bases = [] {
        std::array<vellitor::Frame, 4> all;
        for (int i = 0; i < 4; i++) {
            vellitor::FrameCanvas c(all[static_cast<std::size_t>(i)]);
            drawHudBase(c, i < 2 ? kSmall : kLarge, i % 2 == 1);
        }
        return all;
    }();
    // Must match the order of the recording loop above: kLarge with help is 2 + 1 = 3, which was
    // recorded with i = 3. Any other window size gives null, and renderView() then draws the base
    // directly.
    const int size = window == kSmall ? 0 : window == kLarge ? 2 : -1;
    return size < 0 ? nullptr : &bases[static_cast<std::size_t>(size + (help ? 1 : 0))];
}

void renderView(const Sky& sky, PlayerId me, const View& view, Canvas& c) {
    // The scene comes first because it fills the whole window, and things at the top edge may
    // reach into the bar. The base then covers them, and the player's own numbers go on top of it.
    drawScene(sky, me, view, c);
    const bool help = showsHelp(sky, me);
    if (const vellitor::Frame* base = hudBase(view.size, help))
        c.draw(*base);
    else
        drawHudBase(c, view.size, help);
    drawHud(sky, me, view, c);
}

}  // namespace demo
