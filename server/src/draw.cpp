// The drawing vocabulary, its checks written once here for every canvas;
// a sprite, a recorded frame and the recording canvas.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "vellitor/draw.h"
#include "vellitor/encode.h"

namespace vellitor {
namespace proto = protocol;
using Kind = DrawCall::Kind;

namespace {

// Appends records in packets of at most MAX_BATCH.
template <typename T, typename Append>
void inBatches(const T* all, std::size_t n, Append append) {
    // With 2 * MAX_BATCH + 1 records, append runs three times, the last time for a single record.
    // With none it does not run, so an empty list adds no packet.
    for (std::size_t i = 0; i < n; i += proto::MAX_BATCH)
        append(all + i, std::min<std::size_t>(n - i, proto::MAX_BATCH));
}

// The checks of an image's pixels, for a canvas's image() and a Sprite.
void checkPixels(const std::string& prefix, int w, int h, const std::uint8_t* rgba, std::size_t size) {
    // Throws, so each check below can rely on the ones before it having passed.
    auto invalid = [&](const std::string& what) { throw Error(ErrorCode::InvalidArgument, prefix + what); };
    // These limits must come before the multiplication. They keep the size positive and let the
    // byte count fit 32 bits: 32767 x 32767 x 4 is 4294705156, just below 2^32. They also let w
    // and h be narrowed to int16_t later without changing.
    if (w < 1 || w > INT16_MAX || h < 1 || h > INT16_MAX)
        invalid("image size " + std::to_string(w) + "x" + std::to_string(h) + " is outside 1..32767");
    const std::size_t expected = std::size_t(w) * std::size_t(h) * 4;
    if (size != expected)
        invalid("image of " + std::to_string(w) + "x" + std::to_string(h) + " needs " + std::to_string(expected) +
                " bytes of RGBA, got " + std::to_string(size));
    // Reached only when the size matches, so an empty vector with a null data pointer is reported
    // as a wrong size instead.
    if (rgba == nullptr) invalid("image pixels are null");
    if (expected > proto::MAX_LZ4_INPUT)
        invalid("image of " + std::to_string(expected) + " bytes is larger than one LZ4 block (" +
                std::to_string(proto::MAX_LZ4_INPUT) + " bytes)");
}

}  // namespace

// ---------------------------------------------------------------- Canvas

void Canvas::invalid(const std::string& what) const {
    // errorPrefix() puts the canvas's own wording in front, so the shared checks can still say
    // where the call was made.
    throw Error(ErrorCode::InvalidArgument, errorPrefix() + what);
}

// Returns the value unchanged so that a check can stand inside an argument list. The range is that
// of int16_t, to which rectOf() and ellipseOf() narrow corners.
int Canvas::corner(int v, const char* what) const {
    if (v < INT16_MIN || v > INT16_MAX)
        invalid(std::string(what) + " " + std::to_string(v) + " is outside -32768..32767");
    return v;
}

// Sizes are unsigned 16-bit and may be 0, unlike those of an image, which start at 1.
int Canvas::extent(int v, const char* what) const {
    if (v < 0 || v > UINT16_MAX) invalid(std::string(what) + " " + std::to_string(v) + " is outside 0..65535");
    return v;
}

void Canvas::fillScreen(Color c) { doFillScreen(c); }
void Canvas::points(const std::vector<Point>& pts, Color c) { doPoints(pts.data(), pts.size(), c); }
// The list forms hand over their records as they are, without corner() or extent(); those guard
// the forms that take plain ints.
void Canvas::fillRects(const std::vector<Rect>& r) { doRects(true, r.data(), r.size()); }
void Canvas::drawRects(const std::vector<Rect>& r) { doRects(false, r.data(), r.size()); }
void Canvas::fillEllipses(const std::vector<Ellipse>& e) { doEllipses(true, e.data(), e.size()); }
void Canvas::drawEllipses(const std::vector<Ellipse>& e) { doEllipses(false, e.data(), e.size()); }

namespace {
// The casts would change an out-of-range value silently, 40000 turning into -25536 as a corner, so
// callers pass values through corner() and extent() first.
Rect rectOf(int x, int y, int w, int h, Color c) {
    return Rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                static_cast<std::uint16_t>(h), c};
}
Ellipse ellipseOf(int x, int y, int rx, int ry, Color c) {
    return Ellipse{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(rx),
                   static_cast<std::uint16_t>(ry), c};
}
}  // namespace

// All four values are checked before doRects() runs, so a bad one draws nothing. C++ does not fix
// the order in which arguments are evaluated, so with several bad values any of them may be the
// one reported.
void Canvas::fillRect(int x, int y, int w, int h, Color c) {
    const Rect r = rectOf(corner(x, "x"), corner(y, "y"), extent(w, "width"), extent(h, "height"), c);
    doRects(true, &r, 1);
}

void Canvas::drawRect(int x, int y, int w, int h, Color c) {
    const Rect r = rectOf(corner(x, "x"), corner(y, "y"), extent(w, "width"), extent(h, "height"), c);
    doRects(false, &r, 1);
}

// x and y go through the signed corner range, the radii through the unsigned one.
void Canvas::fillEllipse(int x, int y, int rx, int ry, Color c) {
    const Ellipse e = ellipseOf(corner(x, "x"), corner(y, "y"), extent(rx, "radius x"), extent(ry, "radius y"), c);
    doEllipses(true, &e, 1);
}

void Canvas::drawEllipse(int x, int y, int rx, int ry, Color c) {
    const Ellipse e = ellipseOf(corner(x, "x"), corner(y, "y"), extent(rx, "radius x"), extent(ry, "radius y"), c);
    doEllipses(false, &e, 1);
}

// Every check happens here, before doImage(), so the implementations can narrow the numbers and
// read size bytes without checking again.
void Canvas::image(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) {
    corner(x, "image x");
    corner(y, "image y");
    checkPixels(errorPrefix(), w, h, rgba, size);
    doImage(x, y, w, h, rgba, size);
}

void Canvas::image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) {
    image(x, y, w, h, rgba.data(), rgba.size());
}

// The emptiness check comes first because an empty sprite has no block to send. Its width and
// height need no check here, as the constructor did that.
void Canvas::draw(const Sprite& sprite, int x, int y) {
    if (sprite.empty()) invalid("an empty vellitor::Sprite");
    corner(x, "sprite x");
    corner(y, "sprite y");
    doSprite(sprite, x, y);
}

void Canvas::draw(const Frame& frame) { doFrame(frame); }

// ---------------------------------------------------------------- Sprite

Sprite::Sprite(int w, int h, const std::uint8_t* rgba, std::size_t size) {
    // Checks before compressing, so a bad image costs no work. The pixels are compressed once,
    // here, and each later draw reuses the block.
    checkPixels("sprite: ", w, h, rgba, size);
    w_ = w;
    h_ = h;
    // Shared and const, so copies of a sprite refer to the same compressed bytes instead of
    // duplicating them.
    block_ = std::make_shared<const proto::Bytes>(proto::lz4Compress(rgba, size));
}

Sprite::Sprite(int w, int h, const std::vector<std::uint8_t>& rgba) : Sprite(w, h, rgba.data(), rgba.size()) {}

std::size_t Sprite::compressedSize() const { return block_ ? block_->size() : 0; }

// Appends one complete packet to out. It repeats the checks of Canvas::draw() so that it also
// holds when called directly, and makes them before touching out, so a rejected sprite leaves no
// partial packet.
void Sprite::encode(int x, int y, proto::Bytes& out) const {
    if (!block_) throw Error(ErrorCode::InvalidArgument, "an empty vellitor::Sprite");
    for (int v : {x, y})
        if (v < INT16_MIN || v > INT16_MAX)
            throw Error(ErrorCode::InvalidArgument,
                        "sprite corner " + std::to_string(v) + " is outside -32768..32767");
    // The uncompressed size goes into the header beside the compressed one. It fits 32 bits
    // because of the size limits in checkPixels().
    const std::uint32_t raw = static_cast<std::uint32_t>(std::size_t(w_) * std::size_t(h_) * 4);
    out.reserve(out.size() + 1 + proto::LZ4_IMAGE_HEADER_LEN + block_->size());
    proto::appendLz4ImageHeader(out, static_cast<std::uint32_t>(block_->size()), raw, static_cast<std::int16_t>(x),
                                static_cast<std::int16_t>(y), static_cast<std::int16_t>(w_),
                                static_cast<std::int16_t>(h_));
    // The block must directly follow its header, which states its length.
    out.insert(out.end(), block_->begin(), block_->end());
}

// ---------------------------------------------------------------- Frame

void Frame::doFillScreen(Color c) {
    const proto::Bytes b = proto::fillScreen(c);
    bytes_.insert(bytes_.end(), b.begin(), b.end());
}

// Each batch becomes a packet of its own, so the colour is repeated in each.
void Frame::doPoints(const Point* pts, std::size_t n, Color c) {
    inBatches(pts, n, [&](const Point* p, std::size_t k) { proto::appendPoints(bytes_, p, k, c); });
}

// Packets are appended to bytes_ in call order, so splitting a long list keeps its rectangles in
// sequence.
void Frame::doRects(bool filled, const Rect* rects, std::size_t n) {
    const proto::PacketType type = filled ? proto::PKT_FILL_RECTS : proto::PKT_DRAW_RECTS;
    inBatches(rects, n, [&](const Rect* r, std::size_t k) { proto::appendRects(bytes_, type, r, k); });
}

void Frame::doEllipses(bool filled, const Ellipse* ellipses, std::size_t n) {
    const proto::PacketType type = filled ? proto::PKT_FILL_ELLIPSES : proto::PKT_DRAW_ELLIPSES;
    inBatches(ellipses, n, [&](const Ellipse* e, std::size_t k) { proto::appendEllipses(bytes_, type, e, k); });
}

// The casts keep their values because Canvas::image() has checked them. Unlike a sprite, an image
// is encoded again each time it is drawn.
void Frame::doImage(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) {
    const proto::Bytes b = proto::rgbaImage(rgba, size, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                            static_cast<std::int16_t>(w), static_cast<std::int16_t>(h));
    bytes_.insert(bytes_.end(), b.begin(), b.end());
}

void Frame::doSprite(const Sprite& sprite, int x, int y) { sprite.encode(x, y, bytes_); }

void Frame::doFrame(const Frame& frame) {
    if (&frame == this) {  // drawn into itself: its bytes twice
        // The copy is needed because a vector may not insert a range of itself: growing could move
        // the bytes while they are being read.
        const proto::Bytes copy = bytes_;
        bytes_.insert(bytes_.end(), copy.begin(), copy.end());
        return;
    }
    bytes_.insert(bytes_.end(), frame.bytes_.begin(), frame.bytes_.end());
}

// ---------------------------------------------------------------- RecordingCanvas

void RecordingCanvas::doFillScreen(Color c) {
    DrawCall call;
    call.kind = Kind::FillScreen;
    call.color = c;
    calls_.push_back(std::move(call));
}

// Records the list whole, where a Frame would split it into batches, so the recorded calls match
// the calls made.
void RecordingCanvas::doPoints(const Point* pts, std::size_t n, Color c) {
    DrawCall call;
    call.kind = Kind::Points;
    call.color = c;
    call.points.assign(pts, pts + n);
    calls_.push_back(std::move(call));
}

void RecordingCanvas::doRects(bool filled, const Rect* rects, std::size_t n) {
    DrawCall call;
    call.kind = filled ? Kind::FillRects : Kind::DrawRects;
    call.rects.assign(rects, rects + n);
    calls_.push_back(std::move(call));
}

void RecordingCanvas::doEllipses(bool filled, const Ellipse* ellipses, std::size_t n) {
    DrawCall call;
    call.kind = filled ? Kind::FillEllipses : Kind::DrawEllipses;
    call.ellipses.assign(ellipses, ellipses + n);
    calls_.push_back(std::move(call));
}

// The pixels are copied, so the caller may reuse the buffer at once. source keeps only its
// address, for telling buffers apart, and may outlive the buffer.
void RecordingCanvas::doImage(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) {
    DrawCall call;
    call.kind = Kind::Image;
    call.x = x;
    call.y = y;
    call.w = w;
    call.h = h;
    call.rgba.assign(rgba, rgba + size);
    call.source = rgba;
    calls_.push_back(std::move(call));
}

void RecordingCanvas::doSprite(const Sprite& sprite, int x, int y) {
    DrawCall call;
    call.kind = Kind::Sprite;
    call.x = x;
    call.y = y;
    call.w = sprite.width();
    call.h = sprite.height();
    call.sprite = sprite;
    calls_.push_back(std::move(call));
}

// Stores a snapshot: drawing more into the frame afterwards does not change what was recorded. It
// is held by shared pointer, so the copies returned by calls() share it.
void RecordingCanvas::doFrame(const Frame& frame) {
    DrawCall call;
    call.kind = Kind::Frame;
    call.frame = std::make_shared<const Frame>(frame);
    calls_.push_back(std::move(call));
}

std::vector<DrawCall> RecordingCanvas::calls(Kind kind) const {
    std::vector<DrawCall> out;
    for (const DrawCall& c : calls_)
        if (c.kind == kind) out.push_back(c);
    return out;
}

// Looks only at shapes drawn directly. Those inside a recorded Frame stay in its encoded bytes and
// are not found here, nor by ellipses() or points().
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

std::vector<Point> RecordingCanvas::points() const {
    std::vector<Point> out;
    for (const DrawCall& c : calls_)
        if (c.kind == Kind::Points) out.insert(out.end(), c.points.begin(), c.points.end());
    return out;
}

// A drawn frame counts once, as Kind::Frame, whatever it contains.
std::size_t RecordingCanvas::count(Kind kind) const {
    std::size_t n = 0;
    for (const DrawCall& c : calls_) n += c.kind == kind ? 1 : 0;
    return n;
}

}  // namespace vellitor
