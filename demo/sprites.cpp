#include "sprites.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "game.h"

namespace demo {

namespace {

constexpr float kPi = 3.14159265f;

float hash(int x, int y, int seed) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u +
                      static_cast<std::uint32_t>(y) * 668265263u +
                      static_cast<std::uint32_t>(seed) * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return static_cast<float>(h & 0xFFFFFF) / static_cast<float>(0x1000000);
}

// Smooth value noise in [0, 1).
float noise(float x, float y, int seed) {
    int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    float a = hash(ix, iy, seed), b = hash(ix + 1, iy, seed);
    float c = hash(ix, iy + 1, seed), d = hash(ix + 1, iy + 1, seed);
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

std::uint8_t byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

struct Paint {
    Sprite s;
    Paint(int w, int h) {
        s.width = w;
        s.height = h;
        s.rgba.assign(static_cast<std::size_t>(w) * h * 4, 0);
    }
    void set(int x, int y, Color c, float alpha = 255) {
        std::uint8_t* p = &s.rgba[(static_cast<std::size_t>(y) * s.width + x) * 4];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = byte(alpha);
    }
    bool opaque(int x, int y) const {
        if (x < 0 || y < 0 || x >= s.width || y >= s.height) return false;
        return s.rgba[(static_cast<std::size_t>(y) * s.width + x) * 4 + 3] != 0;
    }
};

Sprite paintShip() {
    Paint c(32, 32);
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32; x++) {
            float dx = std::fabs(static_cast<float>(x) + 0.5f - 16);
            bool hull = y >= 1 && y <= 26 && dx <= static_cast<float>(y - 1) * 0.4f + 0.5f;
            bool wing = y >= 17 && y <= 27 && dx <= 5 + static_cast<float>(y - 17) * 1.0f;
            float ex = static_cast<float>(x) + 0.5f - 16, ey = static_cast<float>(y) + 0.5f - 13;
            bool cockpit = (ex * ex) / (2.6f * 2.6f) + (ey * ey) / (4.5f * 4.5f) <= 1;
            bool engine = y >= 27 && y <= 29 && ((x >= 10 && x <= 12) || (x >= 19 && x <= 21));
            if (cockpit) {
                c.set(x, y, {255, 240, 140});
            } else if (hull) {
                c.set(x, y, kShipHull);
            } else if (wing) {
                c.set(x, y, {70, 120, 200});
            } else if (engine) {
                c.set(x, y, {255, 150, 40});
            }
        }
    }
    // A dark rim where the wings meet space, so the ship reads on any colour.
    Paint out = c;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            if (!c.opaque(x, y)) continue;
            bool edge =
                !c.opaque(x - 1, y) || !c.opaque(x + 1, y) || !c.opaque(x, y - 1) || !c.opaque(x, y + 1);
            const std::uint8_t* p = &c.s.rgba[(static_cast<std::size_t>(y) * 32 + x) * 4];
            bool isHull = p[0] == kShipHull.r && p[1] == kShipHull.g && p[2] == kShipHull.b;
            if (edge && !isHull) out.set(x, y, {30, 60, 120});
        }
    return out.s;
}

Sprite paintMeteor(int size, int frame) {
    float r = kMeteorRadius[size];
    int half = static_cast<int>(std::ceil(r * 1.15f)) + 1;
    Paint c(2 * half, 2 * half);
    float turn = 2 * kPi * static_cast<float>(frame) / kMeteorFrames;
    float cs = std::cos(turn), sn = std::sin(turn);
    const float light[3] = {-0.5f, -0.6f, 0.62f};
    for (int y = 0; y < c.s.height; y++) {
        for (int x = 0; x < c.s.width; x++) {
            float dx = static_cast<float>(x) + 0.5f - static_cast<float>(half);
            float dy = static_cast<float>(y) + 0.5f - static_cast<float>(half);
            float d = std::sqrt(dx * dx + dy * dy);
            // Texture coordinates turn with the rock; the light stays put.
            float u = dx * cs + dy * sn, v = -dx * sn + dy * cs;
            float dir = d > 0 ? 1 / d : 0;
            float edge = r * (0.86f + 0.26f * noise(2.2f * u * dir + 7, 2.2f * v * dir + 7, size));
            if (d >= edge + 0.5f) continue;
            float alpha = std::clamp(edge + 0.5f - d, 0.0f, 1.0f) * 255;
            float nx = dx / edge, ny = dy / edge;
            float nz = std::sqrt(std::max(0.0f, 1 - nx * nx - ny * ny));
            float lit = std::max(0.0f, nx * light[0] + ny * light[1] + nz * light[2]);
            float crater = noise(u * 0.28f + 31, v * 0.28f + 17, size + 5);
            float grain = noise(u * 0.9f, v * 0.9f, size + 11);
            float shade = (0.35f + 0.75f * lit) * (crater < 0.35f ? 0.65f : 1.0f) * (0.85f + 0.3f * grain);
            c.set(x, y, {byte(150 * shade), byte(128 * shade), byte(104 * shade)}, alpha);
        }
    }
    return c.s;
}

Sprite paintPlanet() {
    constexpr int kSide = 150;
    constexpr float kCentre = kSide / 2.0f, kRadius = 46;
    Paint c(kSide, kSide);
    const float tilt = -0.35f, ct = std::cos(tilt), st = std::sin(tilt);
    auto ring = [&](float dx, float dy, bool front) -> float {
        float rx = dx * ct - dy * st, ry = dx * st + dy * ct;
        if (front != (ry > 0)) return 0;
        float e = (rx * rx) / (72.0f * 72.0f) + (ry * ry) / (17.0f * 17.0f);
        if (e < 0.62f || e > 1) return 0;
        return 0.55f + 0.35f * std::sin(e * 40);  // grooves
    };
    for (int y = 0; y < kSide; y++) {
        for (int x = 0; x < kSide; x++) {
            float dx = static_cast<float>(x) + 0.5f - kCentre, dy = static_cast<float>(y) + 0.5f - kCentre;
            float d = std::sqrt(dx * dx + dy * dy);
            Color col{0, 0, 0};
            float alpha = 0;
            if (float back = ring(dx, dy, false); back > 0 && d > kRadius) {
                col = {byte(200 * back), byte(150 * back), byte(170 * back)};
                alpha = 200;
            }
            if (d < kRadius + 6 && d >= kRadius) {  // thin atmosphere
                float a = 1 - (d - kRadius) / 6;
                col = {170, 110, 230};
                alpha = std::max(alpha, 120 * a * a);
            }
            if (d < kRadius) {
                float nx = dx / kRadius, ny = dy / kRadius;
                float nz = std::sqrt(std::max(0.0f, 1 - nx * nx - ny * ny));
                float lit = std::max(0.0f, -0.55f * nx - 0.45f * ny + 0.7f * nz);
                float band = std::sin(ny * 9 + 2.5f * noise(nx * 4, ny * 14, 3));
                float t = 0.5f + 0.5f * band;
                float shade = 0.15f + 0.95f * lit;
                col = {byte((120 + 90 * t) * shade), byte((60 + 50 * t) * shade),
                       byte((150 - 40 * t) * shade)};
                alpha = std::clamp(kRadius - d, 0.0f, 1.0f) * 255;
            }
            if (float front = ring(dx, dy, true); front > 0) {
                col = {byte(210 * front), byte(160 * front), byte(170 * front)};
                alpha = 220;
            }
            if (alpha > 0) c.set(x, y, col, alpha);
        }
    }
    return c.s;
}

}  // namespace

const Sprite& shipSprite() {
    static const Sprite s = paintShip();
    return s;
}

const Sprite& meteorSprite(int size, int frame) {
    static const auto all = [] {
        std::array<std::array<Sprite, kMeteorFrames>, 3> a;
        for (int s = 0; s < 3; s++)
            for (int f = 0; f < kMeteorFrames; f++) a[s][f] = paintMeteor(s, f);
        return a;
    }();
    size = std::clamp(size, 0, 2);
    frame = ((frame % kMeteorFrames) + kMeteorFrames) % kMeteorFrames;
    return all[size][frame];
}

const Sprite& planetSprite() {
    static const Sprite s = paintPlanet();
    return s;
}

}  // namespace demo
