// A game's drawing without the network: draw a frame through a Canvas, and
// the same code draws into a session (SessionCanvas), into a frame encoded
// once for several sessions (FrameCanvas), or into a RecordingCanvas that a
// test reads back, with no socket and no client.
//
//   void render(const World& w, vellitor::Canvas& c) {
//       c.fillScreen({0, 0, 40});
//       c.fillRects({{w.x, w.y, 20, 20, {255, 200, 0}}});
//   }
//   vellitor::SessionCanvas screen(player);   render(world, screen);  // a game
//   vellitor::RecordingCanvas rec;             render(world, rec);     // a test
//
// The calls are those of a frame on the wire. A canvas only draws: present(),
// input and the window stay with the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vellitor/server.h"

namespace vellitor {

class Canvas {
public:
    virtual ~Canvas() = default;
    virtual void fillScreen(Color c) = 0;
    virtual void points(const std::vector<Point>& pts, Color c) = 0;
    virtual void fillRects(const std::vector<Rect>& rects) = 0;
    virtual void drawRects(const std::vector<Rect>& rects) = 0;
    virtual void fillEllipses(const std::vector<Ellipse>& ellipses) = 0;
    virtual void drawEllipses(const std::vector<Ellipse>& ellipses) = 0;
    // w * h RGBA pixels, rows top first, with the top-left corner at x, y.
    virtual void image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) = 0;
    // A picture compressed once, with its top-left corner at x, y.
    virtual void draw(const Sprite& sprite, int x, int y) = 0;
};

// Draws into a session's frame: each call is the session's call of the same
// name, and throws what that throws. The session must outlive the canvas.
class SessionCanvas : public Canvas {
public:
    explicit SessionCanvas(Session& session) : session_(session) {}
    void fillScreen(Color c) override;
    void points(const std::vector<Point>& pts, Color c) override;
    void fillRects(const std::vector<Rect>& rects) override;
    void drawRects(const std::vector<Rect>& rects) override;
    void fillEllipses(const std::vector<Ellipse>& ellipses) override;
    void drawEllipses(const std::vector<Ellipse>& ellipses) override;
    void image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) override;
    void draw(const Sprite& sprite, int x, int y) override;
    Session& session() { return session_; }

private:
    Session& session_;
};

// Records into a Frame, to be sent to any number of sessions with
// Session::draw(frame). Throws what the Frame's calls throw.
class FrameCanvas : public Canvas {
public:
    explicit FrameCanvas(Frame& frame) : frame_(frame) {}
    void fillScreen(Color c) override;
    void points(const std::vector<Point>& pts, Color c) override;
    void fillRects(const std::vector<Rect>& rects) override;
    void drawRects(const std::vector<Rect>& rects) override;
    void fillEllipses(const std::vector<Ellipse>& ellipses) override;
    void drawEllipses(const std::vector<Ellipse>& ellipses) override;
    void image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) override;
    void draw(const Sprite& sprite, int x, int y) override;

private:
    Frame& frame_;
};

// One call that a RecordingCanvas kept.
struct DrawCall {
    enum class Kind { FillScreen, Points, FillRects, DrawRects, FillEllipses, DrawEllipses, Image, Sprite };
    Kind kind = Kind::FillScreen;
    Color color{};                   // FillScreen and Points
    std::vector<Point> points;       // Points
    std::vector<Rect> rects;         // FillRects and DrawRects
    std::vector<Ellipse> ellipses;   // FillEllipses and DrawEllipses
    int x = 0, y = 0, w = 0, h = 0;  // Image and Sprite: the top-left corner and the size
    std::vector<std::uint8_t> rgba;  // Image: a copy of the pixels
    // Image: where the caller's pixels were, so that a test can tell which of
    // the pictures a game keeps was drawn (compare, never read through it).
    const std::uint8_t* source = nullptr;
    Sprite sprite;  // Sprite: a copy, which shares the compressed block
};

// Keeps every call, in order and unchanged, and checks nothing: a test
// reads them back. Never throws but for memory.
class RecordingCanvas : public Canvas {
public:
    void fillScreen(Color c) override;
    void points(const std::vector<Point>& pts, Color c) override;
    void fillRects(const std::vector<Rect>& rects) override;
    void drawRects(const std::vector<Rect>& rects) override;
    void fillEllipses(const std::vector<Ellipse>& ellipses) override;
    void drawEllipses(const std::vector<Ellipse>& ellipses) override;
    void image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) override;
    void draw(const Sprite& sprite, int x, int y) override;

    const std::vector<DrawCall>& calls() const { return calls_; }
    // The calls of one kind, in order.
    std::vector<DrawCall> calls(DrawCall::Kind kind) const;
    // Every rectangle of the calls of one kind (FillRects or DrawRects), every
    // ellipse (FillEllipses or DrawEllipses), in order, and every point of all
    // Points calls.
    std::vector<Rect> rects(DrawCall::Kind kind) const;
    std::vector<Ellipse> ellipses(DrawCall::Kind kind) const;
    std::vector<Point> points() const;
    std::size_t count(DrawCall::Kind kind) const;  // calls of that kind
    void clear() { calls_.clear(); }

private:
    std::vector<DrawCall> calls_;
};

}  // namespace vellitor
