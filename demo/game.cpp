#include "game.h"

#include <algorithm>
#include <cmath>

namespace demo {

namespace {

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

bool touching(Vec a, float ra, Vec b, float rb) {
    float dx = a.x - b.x, dy = a.y - b.y, r = ra + rb;
    return dx * dx + dy * dy < r * r;
}

}  // namespace demo
