// Kept for one release. Canvas, Frame and RecordingCanvas now live in
// vellitor/draw.h, and a Session and a Frame are Canvases themselves: pass
// them where a Canvas& is wanted. SessionCanvas and FrameCanvas, the
// wrappers that made them Canvases before, still work and forward every call.
#pragma once

#include <vector>

#include "vellitor/draw.h"
#include "vellitor/session.h"

namespace vellitor {
namespace detail {

// Forwards each call to another canvas, which checks it again.
class ForwardingCanvas : public Canvas {
public:
    explicit ForwardingCanvas(Canvas& to) : to_(to) {}

protected:
    void doFillScreen(Color c) override { to_.fillScreen(c); }
    void doPoints(const Point* p, std::size_t n, Color c) override { to_.points({p, p + n}, c); }
    void doRects(bool filled, const Rect* r, std::size_t n) override {
        filled ? to_.fillRects({r, r + n}) : to_.drawRects({r, r + n});
    }
    void doEllipses(bool filled, const Ellipse* e, std::size_t n) override {
        filled ? to_.fillEllipses({e, e + n}) : to_.drawEllipses({e, e + n});
    }
    void doImage(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) override {
        to_.image(x, y, w, h, rgba, size);
    }
    void doSprite(const Sprite& s, int x, int y) override { to_.draw(s, x, y); }
    void doFrame(const Frame& f) override { to_.draw(f); }

private:
    Canvas& to_;
};

}  // namespace detail

class SessionCanvas : public detail::ForwardingCanvas {
public:
    explicit SessionCanvas(Session& session) : ForwardingCanvas(session), session_(session) {}
    Session& session() { return session_; }

private:
    Session& session_;
};

class FrameCanvas : public detail::ForwardingCanvas {
public:
    explicit FrameCanvas(Frame& frame) : ForwardingCanvas(frame) {}
};

}  // namespace vellitor
