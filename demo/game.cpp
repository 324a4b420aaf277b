#include "game.h"

#include <algorithm>
#include <cmath>

#include "sprites.h"
#include "vellitor/text.h"

namespace demo {

namespace proto = vellitor::protocol;

namespace {

constexpr float kBlastTime = 0.6f;
constexpr float kSkySpeed[3] = {12, 30, 70};
constexpr Color kSkyColor[3] = {{70, 70, 110}, {140, 140, 190}, {235, 235, 255}};
constexpr Color kSparkColor[3] = {{255, 200, 80}, {255, 110, 40}, {255, 235, 120}};
constexpr Color kStarColor{255, 215, 60};
constexpr Color kStarGlow{255, 245, 180};
constexpr Color kTextColor{220, 225, 255};
constexpr int kSkyDots = 260;  // over the large window; the small one shows part of them

float length(Vec v) { return std::sqrt(v.x * v.x + v.y * v.y); }

Ellipse circle(float x, float y, float r, Color c) { return ellipse(x, y, r, r, c); }

template <typename T>
std::vector<T>& fresh(std::vector<T>& v) {
    v.clear();
    return v;
}

}  // namespace

void drawCrosshair(Canvas& c, Scratch& s, float px, float py) {
    std::vector<Ellipse>& ring = fresh(s.pieceEllipses[0]);
    ring.push_back(ellipse(px, py, 10, 10, kCursorColor));
    c.drawEllipses(ring);
    std::vector<Point>& cross = fresh(s.piecePoints);
    for (int i = 3; i <= 6; i++)
        for (Point p : {Point{s16(px - 10 - i), s16(py)}, Point{s16(px + 10 + i), s16(py)},
                        Point{s16(px), s16(py - 10 - i)}, Point{s16(px), s16(py + 10 + i)}})
            cross.push_back(p);
    c.points(cross, kCursorColor);
}

// A ringed planet of flat shapes, centred on cx, cy: the back of the ring,
// the lit ball with its bands, then the front of the ring as short strokes
// across the ball. About 40 shapes, a few hundred bytes on the wire.
void drawPlanet(Canvas& c, Scratch& s, float cx, float cy) {
    constexpr float kBall = 46;
    constexpr float kRing[4][2] = {{72, 17}, {68, 16}, {63, 14.8f}, {58, 13.6f}};  // radii across, down
    constexpr Color kRingColor[4] = {{210, 160, 170}, {170, 125, 145}, {200, 150, 165}, {150, 110, 130}};
    std::vector<Ellipse>& ring = fresh(s.pieceEllipses[0]);
    for (int i = 0; i < 4; i++) ring.push_back(ellipse(cx, cy, kRing[i][0], kRing[i][1], kRingColor[i]));
    c.drawEllipses(ring);

    // The light comes from the upper left: each layer is smaller, brighter
    // and further towards it.
    std::vector<Ellipse>& ball = fresh(s.pieceEllipses[1]);
    ball.insert(ball.end(), {circle(cx, cy, kBall + 5, {62, 40, 96}), circle(cx, cy, kBall, {70, 28, 80}),
                             circle(cx - 4, cy - 3, kBall - 6, {132, 66, 132}),
                             circle(cx - 9, cy - 8, kBall - 16, {170, 92, 150}),
                             circle(cx - 15, cy - 14, kBall - 31, {205, 125, 165})});
    c.fillEllipses(ball);
    std::vector<Ellipse>& bands = fresh(s.pieceEllipses[2]);
    for (float dy : {-26.0f, -9.0f, 12.0f, 27.0f}) {
        float half = std::sqrt(kBall * kBall - dy * dy) - 3;  // the ball's width there
        bands.push_back(ellipse(cx - 2, cy + dy, half, 2.5f, {118, 58, 122}));
    }
    c.fillEllipses(bands);

    std::vector<Ellipse>& front = fresh(s.pieceEllipses[3]);
    for (int i : {0, 2}) {
        const float rx = kRing[i][0], ry = kRing[i][1];
        for (float x = -kBall - 4; x < kBall + 4; x += 8) {
            float mid = (x + 4) / rx;
            float y = ry * std::sqrt(std::max(0.0f, 1 - mid * mid));
            front.push_back(ellipse(cx + x + 4, cy + y, 5, 1, kRingColor[i]));
        }
    }
    c.fillEllipses(front);
}

// Rocks of a few overlapping discs that turn with the meteor, lit from the
// upper left, with craters that turn too.
void drawMeteors(Canvas& c, Scratch& s, const std::vector<Meteor>& meteors) {
    std::vector<Ellipse>& rock = fresh(s.pieceEllipses[0]);
    std::vector<Ellipse>& lit = fresh(s.pieceEllipses[1]);
    std::vector<Ellipse>& craters = fresh(s.pieceEllipses[2]);
    for (const Meteor& m : meteors) {
        const float r = kMeteorRadius[m.size], x = m.pos.x, y = m.pos.y;
        for (int k = 0; k < 3; k++) {
            float a = m.angle + 2.1f * static_cast<float>(k);
            float lobe = r * (0.80f + 0.05f * static_cast<float>(k));
            rock.push_back(
                circle(x + 0.2f * r * std::cos(a), y + 0.2f * r * std::sin(a), lobe, {92, 77, 62}));
        }
        lit.push_back(circle(x - 0.22f * r, y - 0.26f * r, 0.62f * r, {140, 119, 96}));
        lit.push_back(circle(x - 0.36f * r, y - 0.4f * r, 0.28f * r, {176, 152, 122}));
        for (int k = 0; k <= m.size; k++) {
            float a = m.angle + 0.7f + 2.6f * static_cast<float>(k);
            float d = r * (0.48f - 0.1f * static_cast<float>(k));
            craters.push_back(circle(x + d * std::cos(a), y + d * std::sin(a),
                                     r * (0.2f - 0.03f * static_cast<float>(k)), {74, 61, 50}));
        }
    }
    c.fillEllipses(rock);
    c.fillEllipses(lit);
    c.fillEllipses(craters);
}

Input readInput(const proto::KeyboardReport& keys, const proto::MouseReport& mouse) {
    Input in;
    in.left = keys.held(vellitor::protocol::KEY_LEFT) || keys.held(vellitor::protocol::KEY_A);
    in.right = keys.held(vellitor::protocol::KEY_RIGHT) || keys.held(vellitor::protocol::KEY_D);
    in.up = keys.held(vellitor::protocol::KEY_UP) || keys.held(vellitor::protocol::KEY_W);
    in.down = keys.held(vellitor::protocol::KEY_DOWN) || keys.held(vellitor::protocol::KEY_S);
    in.fire = keys.held(vellitor::protocol::KEY_SPACE);
    in.resize = keys.held(vellitor::protocol::KEY_F2) || keys.held(vellitor::protocol::KEY_R);
    in.home = keys.held(vellitor::protocol::KEY_C);
    in.restart = keys.held(vellitor::protocol::KEY_RETURN) || keys.held(vellitor::protocol::KEY_KP_ENTER);
    in.click = (mouse.buttons & proto::MOUSE_LEFT) != 0;
    in.mouseX = mouse.signedX();
    in.mouseY = mouse.signedY();
    return in;
}

bool touching(Vec a, float ra, Vec b, float rb) {
    float dx = a.x - b.x, dy = a.y - b.y, r = ra + rb;
    return dx * dx + dy * dy < r * r;
}

Field fieldOf(Size s) {
    return {0, static_cast<float>(kHudHeight), static_cast<float>(s.width), static_cast<float>(s.height)};
}

Game::Game(std::uint32_t seed) : rng_(seed) {
    for (int i = 0; i < kSkyDots; i++)
        world.sky.push_back({{uniform(0, kLarge.width), uniform(kHudHeight, kLarge.height)}, i % 3});
    restart();
}

float Game::uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

void Game::restart() {
    Field f = fieldOf(world.size);
    world.ship = {(f.left + f.right) / 2, f.bottom - 40};
    world.shield = world.cooldown = world.flash = 0;
    world.score = 0;
    world.lives = kLives;
    world.over = false;
    world.time = 0;
    world.meteorTimer = 1.0f;
    world.starTimer = 2.0f;
    world.meteors.clear();
    world.stars.clear();
    world.bolts.clear();
}

void Game::resizeTo(Size s) {
    // The ship keeps its place relative to the field; the rest stays put, and
    // what the smaller field no longer holds goes.
    Field from = fieldOf(world.size), f = fieldOf(s);
    world.ship.x = f.left + (world.ship.x - from.left) * (f.right - f.left) / (from.right - from.left);
    world.ship.y = f.top + (world.ship.y - from.top) * (f.bottom - f.top) / (from.bottom - from.top);
    world.size = s;
    world.ship.x = std::clamp(world.ship.x, f.left + kShipRadius, f.right - kShipRadius);
    world.ship.y = std::clamp(world.ship.y, f.top + kShipRadius, f.bottom - kShipRadius);
    auto outside = [&](Vec p, float r) { return p.x - r >= f.right || p.y - r >= f.bottom; };
    auto gone = [&](auto& v, auto radius) {
        v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& o) { return outside(o.pos, radius(o)); }),
                v.end());
    };
    gone(world.meteors, [](const Meteor& m) { return kMeteorRadius[m.size]; });
    gone(world.stars, [](const Star&) { return kStarRadius; });
    gone(world.bolts, [](const Bolt&) { return kBoltRadius; });
}

void Game::fire(Vec dir) {
    world.bolts.push_back({{world.ship.x + dir.x * kShipRadius, world.ship.y + dir.y * kShipRadius},
                           {dir.x * kBoltSpeed, dir.y * kBoltSpeed}});
    world.cooldown = kFireDelay;
    sounds_.push_back(Sound::Shoot);
}

void Game::explode(Vec at, float radius, int hue) {
    world.blasts.push_back({at, 0, radius});
    for (int i = 0; i < 14; i++) {
        float a = uniform(0, 6.2832f), v = uniform(40, 170);
        world.sparks.push_back({at, {std::cos(a) * v, std::sin(a) * v}, uniform(0.3f, 0.8f), (hue + i) % 3});
    }
}

void Game::hitShip() {
    world.lives--;
    world.shield = kShieldTime;
    world.flash = 0.25f;
    sounds_.push_back(Sound::Hit);
    explode(world.ship, 20, 1);
    if (world.lives <= 0) {
        world.over = true;
        world.best = std::max(world.best, world.score);
        sounds_.push_back(Sound::GameOver);
    }
}

void Game::spawn() {
    Field f = fieldOf(world.size);
    world.meteorTimer -= kDt;
    if (world.meteorTimer <= 0) {
        world.meteorTimer = std::max(0.35f, 1.5f - 0.02f * world.time);
        Meteor m;
        m.size = std::uniform_int_distribution<int>(0, 2)(rng_);
        float r = kMeteorRadius[m.size];
        m.pos = {uniform(f.left + r, f.right - r), f.top - r};
        m.vel = {uniform(-30, 30), uniform(70, 120) + 2 * world.time};
        m.angle = uniform(0, 6.2832f);
        m.spin = uniform(-2.5f, 2.5f);
        world.meteors.push_back(m);
    }
    world.starTimer -= kDt;
    if (world.starTimer <= 0) {
        world.starTimer = uniform(1.5f, 3.0f);
        world.stars.push_back(
            {{uniform(f.left + 20, f.right - 20), f.top - kStarRadius}, {0, 90}, uniform(0, 6)});
    }
}

void Game::step(const Input& in) {
    sounds_.clear();
    home_ = false;
    auto pressed = [](bool now, bool before) { return now && !before; };
    if (pressed(in.resize, prev_.resize)) {
        resizeTo(world.size == kSmall ? kLarge : kSmall);
        sounds_.push_back(Sound::Resize);
    }
    if (pressed(in.home, prev_.home)) home_ = true;
    world.pointer = {static_cast<float>(in.mouseX), static_cast<float>(in.mouseY)};
    world.frame++;
    Field f = fieldOf(world.size);

    // Scenery and debris move whatever the state of play.
    for (SkyDot& d : world.sky) {
        d.pos.y += kSkySpeed[d.layer] * kDt;
        if (d.pos.y >= kLarge.height) d.pos.y -= static_cast<float>(kLarge.height - kHudHeight);
    }
    for (Blast& b : world.blasts) b.age += kDt;
    world.blasts.erase(std::remove_if(world.blasts.begin(), world.blasts.end(),
                                      [](const Blast& b) { return b.age >= kBlastTime; }),
                       world.blasts.end());
    for (Spark& s : world.sparks) {
        s.pos.x += s.vel.x * kDt;
        s.pos.y += s.vel.y * kDt;
        s.life -= kDt;
    }
    world.sparks.erase(
        std::remove_if(world.sparks.begin(), world.sparks.end(), [](const Spark& s) { return s.life <= 0; }),
        world.sparks.end());
    world.flash = std::max(0.0f, world.flash - kDt);
    for (Meteor& m : world.meteors) {
        float r = kMeteorRadius[m.size];
        m.pos.x += m.vel.x * kDt;
        m.pos.y += m.vel.y * kDt;
        m.angle += m.spin * kDt;
        if ((m.pos.x < f.left + r && m.vel.x < 0) || (m.pos.x > f.right - r && m.vel.x > 0))
            m.vel.x = -m.vel.x;
    }
    for (Star& s : world.stars) {
        s.pos.y += s.vel.y * kDt;
        s.phase += 6 * kDt;
    }
    for (Bolt& b : world.bolts) {
        b.pos.x += b.vel.x * kDt;
        b.pos.y += b.vel.y * kDt;
    }

    if (world.over) {
        if (pressed(in.restart, prev_.restart) || pressed(in.click, prev_.click) ||
            pressed(in.fire, prev_.fire))
            restart();
    } else {
        world.time += kDt;
        world.shield = std::max(0.0f, world.shield - kDt);
        Vec v{static_cast<float>(in.right - in.left), static_cast<float>(in.down - in.up)};
        if (float len = length(v); len > 0) {
            world.ship.x += v.x / len * kShipSpeed * kDt;
            world.ship.y += v.y / len * kShipSpeed * kDt;
        }
        world.ship.x = std::clamp(world.ship.x, f.left + kShipRadius, f.right - kShipRadius);
        world.ship.y = std::clamp(world.ship.y, f.top + kShipRadius, f.bottom - kShipRadius);

        world.cooldown = std::max(0.0f, world.cooldown - kDt);
        if (world.cooldown <= 0 && in.click) {
            Vec d{world.pointer.x - world.ship.x, world.pointer.y - world.ship.y};
            float len = length(d);
            fire(len < 1 ? Vec{0, -1} : Vec{d.x / len, d.y / len});
        } else if (world.cooldown <= 0 && in.fire) {
            fire({0, -1});
        }
        if (world.spawning) spawn();

        for (Bolt& b : world.bolts) {
            for (Meteor& m : world.meteors) {
                if (m.size < 0 || !touching(b.pos, kBoltRadius, m.pos, kMeteorRadius[m.size])) continue;
                world.score += kMeteorPoints[m.size];
                explode(m.pos, kMeteorRadius[m.size], 0);
                sounds_.push_back(Sound::Boom);
                m.size = -1;  // gone
                b.pos.y = -1e6f;
                break;
            }
        }
        for (Star& s : world.stars) {
            if (!touching(world.ship, kShipRadius, s.pos, kStarRadius)) continue;
            world.score += kStarPoints;
            sounds_.push_back(Sound::Catch);
            for (int i = 0; i < 10; i++) {
                float a = static_cast<float>(i) * 0.628f;
                world.sparks.push_back({s.pos, {std::cos(a) * 90, std::sin(a) * 90}, 0.4f, 2});
            }
            s.pos.y = 1e6f;  // gone
        }
        for (Meteor& m : world.meteors) {
            if (m.size < 0 || world.shield > 0 || world.over) continue;
            if (!touching(world.ship, kShipRadius, m.pos, kMeteorRadius[m.size])) continue;
            explode(m.pos, kMeteorRadius[m.size], 1);
            m.size = -1;
            hitShip();
        }
    }

    // Whatever left the field, or was destroyed above, goes.
    world.meteors.erase(std::remove_if(world.meteors.begin(), world.meteors.end(),
                                       [&](const Meteor& m) {
                                           return m.size < 0 || m.pos.y - kMeteorRadius[m.size] > f.bottom;
                                       }),
                        world.meteors.end());
    world.stars.erase(std::remove_if(world.stars.begin(), world.stars.end(),
                                     [&](const Star& s) { return s.pos.y - kStarRadius > f.bottom; }),
                      world.stars.end());
    world.bolts.erase(std::remove_if(world.bolts.begin(), world.bolts.end(),
                                     [&](const Bolt& b) {
                                         return b.pos.x < f.left - kBoltRadius ||
                                                b.pos.x > f.right + kBoltRadius ||
                                                b.pos.y < f.top - kBoltRadius ||
                                                b.pos.y > f.bottom + kBoltRadius;
                                     }),
                      world.bolts.end());
    prev_ = in;
}

std::string Game::title() const {
    std::string score = std::to_string(world.score);
    if (world.over)
        return "Meteor Storm \u2014 game over, score " + score + " (best " + std::to_string(world.best) +
               ") \u2014 Enter to play again";
    return "Meteor Storm \u2014 score " + score + " \u2014 lives " + std::to_string(world.lives);
}

void Game::render(Canvas& c) const {
    const Size s = world.size;
    const Field f = fieldOf(s);
    const float w = static_cast<float>(s.width), h = static_cast<float>(s.height);

    c.fillScreen(world.flash > 0 ? Color{70, 10, 16} : kSpaceColor);

    for (int layer = 0; layer < 3; layer++) {
        std::vector<Point> dots;
        for (const SkyDot& d : world.sky)
            if (d.layer == layer && d.pos.x < w && d.pos.y < h && d.pos.y >= f.top)
                dots.push_back({s16(d.pos.x), s16(d.pos.y)});
        c.points(dots, kSkyColor[layer]);
    }

    drawPlanet(c, scratch_, w - 105, static_cast<float>(kHudHeight) + 95);

    std::vector<Ellipse> glow, core;
    for (const Star& st : world.stars) {
        float pulse = 1.5f * std::sin(st.phase);
        core.push_back(
            ellipse(st.pos.x, st.pos.y, kStarRadius - 1 + pulse, kStarRadius - 1 + pulse, kStarColor));
        glow.push_back(
            ellipse(st.pos.x, st.pos.y, kStarRadius + 4 - pulse, kStarRadius + 4 - pulse, kStarGlow));
    }
    c.fillEllipses(core);
    c.drawEllipses(glow);

    drawMeteors(c, scratch_, world.meteors);

    std::vector<Ellipse> bolts;
    for (const Bolt& b : world.bolts)
        bolts.push_back(ellipse(b.pos.x, b.pos.y, kBoltRadius, kBoltRadius, kBoltColor));
    c.fillEllipses(bolts);

    bool blink = world.shield > 0 && (world.frame / 3) % 2 == 1;
    if (!world.over && !blink) {
        const Sprite& ship = shipSprite(0);
        float flame = 3 + static_cast<float>(world.frame % 3);
        c.fillEllipses({ellipse(world.ship.x, world.ship.y + 17, 3, flame, {255, 170, 60})});
        c.image(s16(world.ship.x) - ship.width / 2, s16(world.ship.y) - ship.height / 2, ship.width,
                ship.height, ship.rgba);
    }

    std::vector<Ellipse> rings;
    for (const Blast& b : world.blasts) {
        float t = b.age / kBlastTime;
        float r = b.radius * (0.6f + 1.8f * t);
        rings.push_back(ellipse(b.pos.x, b.pos.y, r, r, {255, static_cast<std::uint8_t>(230 - 180 * t), 60}));
        rings.push_back(ellipse(b.pos.x, b.pos.y, r * 0.6f, r * 0.6f, {255, 120, 40}));
    }
    c.drawEllipses(rings);
    for (int hue = 0; hue < 3; hue++) {
        std::vector<Point> pts;
        for (const Spark& sp : world.sparks)
            if (sp.hue == hue) pts.push_back({s16(sp.pos.x), s16(sp.pos.y)});
        c.points(pts, kSparkColor[hue]);
    }

    // Crosshair where the pointer is.
    if (world.pointer.x >= 0 && world.pointer.y >= f.top && world.pointer.x < w && world.pointer.y < h)
        drawCrosshair(c, scratch_, world.pointer.x, world.pointer.y);

    // HUD: score on the left, best in the middle, lives on the right.
    c.fillRects({shape(0, 0, w, kHudHeight, kHudColor)});
    c.drawRects({shape(0, f.top, w, h - f.top, {40, 46, 96}), shape(0, 0, w, kHudHeight, {70, 80, 140})});
    std::vector<Rect> letters;
    vellitor::textRects(letters, "SCORE " + std::to_string(world.score), 10, 9, 3, kTextColor);
    std::string best = "BEST " + std::to_string(std::max(world.best, world.score));
    vellitor::textRects(letters, best, (s.width - vellitor::textWidth(best, 3)) / 2, 9, 3, {150, 160, 220});
    if (world.time < 5 && !world.over) {
        std::string help = "ARROWS MOVE - CLICK OR SPACE SHOOTS - F2 SIZE";
        vellitor::textRects(letters, help, (s.width - vellitor::textWidth(help, 2)) / 2, kHudHeight + 12, 2,
                            {150, 160, 220});
    }
    std::vector<Rect> boxes, fills;
    for (int i = 0; i < kLives; i++) {
        float x = w - 30.0f * static_cast<float>(kLives - i) - 6;
        boxes.push_back(shape(x, 8, 22, 16, {150, 170, 255}));
        if (i < world.lives) fills.push_back(shape(x + 3, 11, 16, 10, {255, 90, 110}));
    }
    c.drawRects(boxes);
    c.fillRects(fills);

    if (world.over) {
        float pw = 420, ph = 130, px = (w - pw) / 2, py = (h - ph) / 2;
        c.fillRects({shape(px, py, pw, ph, {30, 12, 40})});
        c.drawRects(
            {shape(px, py, pw, ph, {255, 90, 110}), shape(px + 4, py + 4, pw - 8, ph - 8, {120, 50, 90})});
        vellitor::textRects(letters, "GAME OVER",
                            s16((w - static_cast<float>(vellitor::textWidth("GAME OVER", 8))) / 2),
                            s16(py + 22), 8, {255, 90, 110});
        vellitor::textRects(
            letters, "ENTER OR CLICK TO PLAY",
            s16((w - static_cast<float>(vellitor::textWidth("ENTER OR CLICK TO PLAY", 2))) / 2), s16(py + 88),
            2, kTextColor);
    }
    c.fillRects(letters);
}

}  // namespace demo
