/*
 * Gives one set of drawing calls three destinations. SessionCanvas passes each call straight to a
 * session and FrameCanvas to a frame, both without checking or changing the arguments.
 * RecordingCanvas draws nothing: it appends a DrawCall with copies of the arguments to calls_, in
 * call order, and its query methods then filter that list by kind.
 */
#include "vellitor/canvas.h"

namespace vellitor {

using Kind = DrawCall::Kind;

// ---------------------------------------------------------------- SessionCanvas

void SessionCanvas::fillScreen(Color c) { session_.fillScreen(c); }
void SessionCanvas::points(const std::vector<Point>& pts, Color c) { session_.points(pts, c); }
void SessionCanvas::fillRects(const std::vector<Rect>& r) { session_.fillRects(r); }
void SessionCanvas::drawRects(const std::vector<Rect>& r) { session_.drawRects(r); }
void SessionCanvas::fillEllipses(const std::vector<Ellipse>& e) { session_.fillEllipses(e); }
void SessionCanvas::drawEllipses(const std::vector<Ellipse>& e) { session_.drawEllipses(e); }
// The pixels go on by reference, so nothing is copied at this level.
void SessionCanvas::image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) {
    session_.image(x, y, w, h, rgba);
}
void SessionCanvas::draw(const Sprite& sprite, int x, int y) { session_.draw(sprite, x, y); }

// ---------------------------------------------------------------- FrameCanvas

void FrameCanvas::fillScreen(Color c) { frame_.fillScreen(c); }
void FrameCanvas::points(const std::vector<Point>& pts, Color c) { frame_.points(pts, c); }
void FrameCanvas::fillRects(const std::vector<Rect>& r) { frame_.fillRects(r); }
void FrameCanvas::drawRects(const std::vector<Rect>& r) { frame_.drawRects(r); }
void FrameCanvas::fillEllipses(const std::vector<Ellipse>& e) { frame_.fillEllipses(e); }
void FrameCanvas::drawEllipses(const std::vector<Ellipse>& e) { frame_.drawEllipses(e); }
void FrameCanvas::image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) {
    frame_.image(x, y, w, h, rgba);
}
void FrameCanvas::draw(const Sprite& sprite, int x, int y) { frame_.draw(sprite, x, y); }

// ---------------------------------------------------------------- RecordingCanvas

void RecordingCanvas::fillScreen(Color c) {
    DrawCall call;
    call.kind = Kind::FillScreen;
    call.color = c;
    calls_.push_back(std::move(call));
}

// The whole list becomes one recorded call, even when it is empty.
void RecordingCanvas::points(const std::vector<Point>& pts, Color c) {
    DrawCall call;
    call.kind = Kind::Points;
    call.color = c;
    call.points = pts;
    calls_.push_back(std::move(call));
}

namespace {

// The overload picks which list is filled, and the other lists of the DrawCall stay empty. The
// caller must pass a kind that matches the shape, because rects() and ellipses() look at the kind
// first.
DrawCall shapeCall(DrawCall::Kind kind, const std::vector<Rect>& rects) {
    DrawCall call;
    call.kind = kind;
    call.rects = rects;
    return call;
}

DrawCall shapeCall(DrawCall::Kind kind, const std::vector<Ellipse>& ellipses) {
    DrawCall call;
    call.kind = kind;
    call.ellipses = ellipses;
    return call;
}

}  // namespace

void RecordingCanvas::fillRects(const std::vector<Rect>& r) {
    calls_.push_back(shapeCall(Kind::FillRects, r));
}
void RecordingCanvas::drawRects(const std::vector<Rect>& r) {
    calls_.push_back(shapeCall(Kind::DrawRects, r));
}
void RecordingCanvas::fillEllipses(const std::vector<Ellipse>& e) {
    calls_.push_back(shapeCall(Kind::FillEllipses, e));
}
void RecordingCanvas::drawEllipses(const std::vector<Ellipse>& e) {
    calls_.push_back(shapeCall(Kind::DrawEllipses, e));
}

void RecordingCanvas::image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) {
    DrawCall call;
    call.kind = Kind::Image;
    call.x = x;
    call.y = y;
    call.w = w;
    call.h = h;
    call.rgba = rgba;
    // The address of the caller's buffer, next to the copy in rgba. It tells whether two calls
    // came from the same buffer, but it does not keep that buffer alive, so compare it and do not
    // read through it.
    call.source = rgba.data();
    calls_.push_back(std::move(call));
}

void RecordingCanvas::draw(const Sprite& sprite, int x, int y) {
    DrawCall call;
    call.kind = Kind::Sprite;
    call.x = x;
    call.y = y;
    // The size is taken from the sprite, so a recorded sprite can be examined by w and h just like
    // a recorded image.
    call.w = sprite.width();
    call.h = sprite.height();
    call.sprite = sprite;
    calls_.push_back(std::move(call));
}

// Returns copies in drawing order, so the result stays valid when more is recorded later.
std::vector<DrawCall> RecordingCanvas::calls(Kind kind) const {
    std::vector<DrawCall> out;
    for (const DrawCall& c : calls_)
        if (c.kind == kind) out.push_back(c);
    return out;
}

// Joins the lists of all matching calls: fillRects with 2 and then 3 rectangles gives 5 for
// Kind::FillRects. Where one call ended and the next began is lost; use calls() for that.
std::vector<Rect> RecordingCanvas::rects(Kind kind) const {
    std::vector<Rect> out;
    for (const DrawCall& c : calls_)
        if (c.kind == kind) out.insert(out.end(), c.rects.begin(), c.rects.end());
    return out;
}

std::vector<Ellipse> RecordingCanvas::ellipses(Kind kind) const {
    std::vector<Ellipse> out;
    for (const DrawCall& c : calls_)
        if (c.kind == kind) out.insert(out.end(), c.ellipses.begin(), c.ellipses.end());
    return out;
}

// The colour was given per call, so it is not part of this result; calls(Kind::Points) has it.
std::vector<Point> RecordingCanvas::points() const {
    std::vector<Point> out;
    for (const DrawCall& c : calls_)
        if (c.kind == Kind::Points) out.insert(out.end(), c.points.begin(), c.points.end());
    return out;
}

// Counts calls and not shapes: one fillRects with 3 rectangles counts as 1.
std::size_t RecordingCanvas::count(Kind kind) const {
    std::size_t n = 0;
    for (const DrawCall& c : calls_) n += c.kind == kind ? 1 : 0;
    return n;
}

}  // namespace vellitor
