/*
 * Draws the ship pixel by pixel from simple geometric tests, once for each player colour. The
 * first call of shipSprite runs paintShip for every entry of kPlayerColors and turns each finished
 * Picture into a Sprite; later calls only pick one from that list.
 */
#include "sprites.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "game.h"

namespace demo {

namespace {

// Straight-alpha RGBA pixels, rows top first.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// Clamping comes first, so the added half rounds without overflowing: 255 becomes 255.5 and is cut
// back to 255.
std::uint8_t byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

struct Paint {
    Picture s;
    Paint(int w, int h) {
        s.width = w;
        s.height = h;
        s.rgba.assign(static_cast<std::size_t>(w) * h * 4, 0);
    }
    // Does not check bounds: x and y must lie inside the picture.
    void set(int x, int y, Color c, float alpha = 255) {
        std::uint8_t* p = &s.rgba[(static_cast<std::size_t>(y) * s.width + x) * 4];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = byte(alpha);
    }
    // Outside the picture counts as transparent, so a shape touching the border has an edge there.
    bool opaque(int x, int y) const {
        if (x < 0 || y < 0 || x >= s.width || y >= s.height) return false;
        return s.rgba[(static_cast<std::size_t>(y) * s.width + x) * 4 + 3] != 0;
    }
};

Picture paintShip(Color hullColor) {
    Paint c(32, 32);
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32; x++) {
            // Measured from pixel centres, so columns 15 and 16 are both 0.5 from the axis and the
            // ship is symmetric.
            float dx = std::fabs(static_cast<float>(x) + 0.5f - 16);
            bool hull = y >= 1 && y <= 26 && dx <= static_cast<float>(y - 1) * 0.4f + 0.5f;
            bool wing = y >= 17 && y <= 27 && dx <= 5 + static_cast<float>(y - 17) * 1.0f;
            float ex = static_cast<float>(x) + 0.5f - 16, ey = static_cast<float>(y) + 0.5f - 13;
            bool cockpit = (ex * ex) / (2.6f * 2.6f) + (ey * ey) / (4.5f * 4.5f) <= 1;
            bool engine = y >= 27 && y <= 29 && ((x >= 10 && x <= 12) || (x >= 19 && x <= 21));
            // The first match wins where shapes overlap: the wing covers row 27, so the engines
            // show only in rows 28 and 29.
            if (cockpit) {
                c.set(x, y, {255, 240, 140});
            } else if (hull) {
                c.set(x, y, hullColor);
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
            // The hull is recognised by colour alone, so a wing in exactly the hull's colour would
            // get no rim.
            bool isHull = p[0] == hullColor.r && p[1] == hullColor.g && p[2] == hullColor.b;
            if (edge && !isHull) out.set(x, y, {30, 60, 120});
        }
    return out.s;
}

}  // namespace

const vellitor::Sprite& shipSprite(int colour) {
    // Painted and compressed once, on first use from whichever thread comes
    // first; shared by every player from then on (a Sprite is immutable).
    static const std::vector<vellitor::Sprite> ships = [] {
        std::vector<vellitor::Sprite> v;
        for (const Color& c : kPlayerColors) {
            const Picture ship = paintShip(c);
            v.emplace_back(ship.width, ship.height, ship.rgba);
        }
        return v;
    }();
    // The remainder keeps the index in range: with eight colours, 9 gives sprite 1.
    return ships.at(static_cast<std::size_t>(colour) % ships.size());
}

}  // namespace demo
