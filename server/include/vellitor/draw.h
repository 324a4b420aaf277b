// Drawing: one vocabulary, the calls of a frame on the wire, that every
// canvas speaks. A Session draws to its player, a Frame records the calls
// once for any number of players, and a RecordingCanvas keeps them for a
// test to read back, with no socket and no client. Write a game's drawing
// against Canvas& and the same code draws to all three.
//
//   void render(const World& w, vellitor::Canvas& c) {
//       c.fillScreen({0, 0, 40});
//       c.fillRect(w.x, w.y, 20, 20, {255, 200, 0});
//       vellitor::drawText(c, "SCORE " + std::to_string(w.score), 10, 10, 3, {255, 255, 255});
//   }
//   render(world, player);                            // a game: Session is a Canvas
//   vellitor::Frame shared;  render(world, shared);   // encoded once, then player.draw(shared)
//   vellitor::RecordingCanvas rec;  render(world, rec);  // a test reads rec.calls()
//
// Nothing shows until the session's present(). Colours come last, as in the
// records. A call that cannot be encoded throws Error(InvalidArgument) and
// draws nothing of itself; a session's calls may also throw what its flush()
// throws, since they may send a full buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellitor/error.h"
#include "vellitor/types.h"

namespace vellitor {

using protocol::Color;
using protocol::Ellipse;
using protocol::Point;
using protocol::Rect;

class Frame;

// An image compressed once, to be drawn any number of times, at any place,
// on any canvas: the compressed block is shared (immutable; copies are
// cheap and safe to use from several threads at once).
class Sprite {
public:
    Sprite() = default;
    // w * h RGBA pixels (4 bytes each, rows top first), w and h 1..32767.
    // Throws Error(InvalidArgument) for a wrong size or null pixels.
    Sprite(int w, int h, const std::uint8_t* rgba, std::size_t size);
    Sprite(int w, int h, const std::vector<std::uint8_t>& rgba);
    int width() const { return w_; }
    int height() const { return h_; }
    bool empty() const { return !block_; }
    std::size_t compressedSize() const;  // bytes of the LZ4 block
    // The whole image packet with its top-left corner at x, y, appended to
    // out. Error(InvalidArgument) for an empty sprite or a corner outside
    // -32768..32767.
    void encode(int x, int y, protocol::Bytes& out) const;

private:
    int w_ = 0, h_ = 0;
    std::shared_ptr<const protocol::Bytes> block_;
};

class Canvas {
public:
    virtual ~Canvas() = default;

    void fillScreen(Color c);
    void points(const std::vector<Point>& pts, Color c);  // any number: split into packets of 255
    void fillRects(const std::vector<Rect>& rects);       // any number, as points
    void drawRects(const std::vector<Rect>& rects);
    void fillEllipses(const std::vector<Ellipse>& ellipses);  // x, y the centre
    void drawEllipses(const std::vector<Ellipse>& ellipses);
    // One shape: corners and centres -32768..32767, sizes and radii 0..65535.
    void fillRect(int x, int y, int w, int h, Color c);
    void drawRect(int x, int y, int w, int h, Color c);
    void fillEllipse(int x, int y, int rx, int ry, Color c);
    void drawEllipse(int x, int y, int rx, int ry, Color c);
    // w * h RGBA pixels (4 bytes each, rows top first) with the top-left
    // corner at x, y, compressed with LZ4 now. w and h 1..32767, and no more
    // pixels than one LZ4 block carries.
    void image(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size);
    void image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba);
    // Bytes encoded once: a sprite with its top-left corner at x, y, and a
    // recorded frame, copied as they are.
    void draw(const Sprite& sprite, int x, int y);
    void draw(const Frame& frame);

protected:
    Canvas() = default;
    Canvas(const Canvas&) = default;
    Canvas& operator=(const Canvas&) = default;

    // What a kind of canvas does with a call whose arguments are checked.
    // A canvas of your own (a test's, say) implements these seven.
    virtual void doFillScreen(Color c) = 0;
    virtual void doPoints(const Point* pts, std::size_t n, Color c) = 0;
    virtual void doRects(bool filled, const Rect* rects, std::size_t n) = 0;
    virtual void doEllipses(bool filled, const Ellipse* ellipses, std::size_t n) = 0;
    virtual void doImage(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) = 0;
    virtual void doSprite(const Sprite& sprite, int x, int y) = 0;
    virtual void doFrame(const Frame& frame) = 0;
    // Starts the message of an argument error: "" by default, a session's
    // peer ("address:port: ").
    virtual std::string errorPrefix() const { return ""; }

private:
    [[noreturn]] void invalid(const std::string& what) const;
    int corner(int v, const char* what) const;
    int extent(int v, const char* what) const;
};

// A recorded list of drawing packets, encoded once: draw into it as into a
// session, then send it to several sessions (spectators, players of a
// shared world) with Session::draw(frame). Share a finished frame as
// std::shared_ptr<const Frame>: reading it from several threads is safe.
class Frame : public Canvas {
public:
    void clear() { bytes_.clear(); }  // never throws; keeps the memory
    const protocol::Bytes& bytes() const { return bytes_; }

protected:
    void doFillScreen(Color c) override;
    void doPoints(const Point* pts, std::size_t n, Color c) override;
    void doRects(bool filled, const Rect* rects, std::size_t n) override;
    void doEllipses(bool filled, const Ellipse* ellipses, std::size_t n) override;
    void doImage(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) override;
    void doSprite(const Sprite& sprite, int x, int y) override;
    void doFrame(const Frame& frame) override;

private:
    protocol::Bytes bytes_;
};

// One call that a RecordingCanvas kept.
struct DrawCall {
    enum class Kind { FillScreen, Points, FillRects, DrawRects, FillEllipses, DrawEllipses, Image, Sprite, Frame };
    Kind kind = Kind::FillScreen;
    Color color{};                   // FillScreen and Points
    std::vector<Point> points;       // Points
    std::vector<Rect> rects;         // FillRects and DrawRects (fillRect() too)
    std::vector<Ellipse> ellipses;   // FillEllipses and DrawEllipses
    int x = 0, y = 0, w = 0, h = 0;  // Image and Sprite: the top-left corner and the size
    std::vector<std::uint8_t> rgba;  // Image: a copy of the pixels
    // Image: where the caller's pixels were, so that a test can tell which of
    // the pictures a game keeps was drawn (compare, never read through it).
    const std::uint8_t* source = nullptr;
    Sprite sprite;  // Sprite: a copy, which shares the compressed block
    std::shared_ptr<const Frame> frame;  // Frame: a copy
};

// Keeps every call, in order and unchanged, for a test to read back. Its
// arguments are checked as a session's are. Never throws but for those
// checks and memory.
class RecordingCanvas : public Canvas {
public:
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

protected:
    void doFillScreen(Color c) override;
    void doPoints(const Point* pts, std::size_t n, Color c) override;
    void doRects(bool filled, const Rect* rects, std::size_t n) override;
    void doEllipses(bool filled, const Ellipse* ellipses, std::size_t n) override;
    void doImage(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) override;
    void doSprite(const Sprite& sprite, int x, int y) override;
    void doFrame(const Frame& frame) override;

private:
    std::vector<DrawCall> calls_;
};

// Text drawn with rectangles: a block font of 3 x 5 pixels a character, each
// font pixel scale x scale screen pixels, in a few shape records a letter.
// The font has the letters A to Z (lower case is drawn as upper case), the
// digits and ! " % ' ( ) * + , - . / : < = > ? _ and space. Any other
// character leaves a gap as wide as a letter; a character of several UTF-8
// bytes counts once.
//
// Font pixels of one character; letters stand kGlyphAdvance font pixels
// apart (one of space between them).
constexpr int kGlyphWidth = 3, kGlyphHeight = 5, kGlyphAdvance = 4;

// `text` with its top-left corner at x, y, in colour c, drawn with one
// fillRects call. Throws Error(InvalidArgument) for a scale below 1 or above
// 1000. Shapes that would reach past what a record holds (x or y outside
// -32768..32767) are clamped there, so text beyond the window is merely clipped.
void drawText(Canvas& canvas, std::string_view text, int x, int y, int scale, Color c);
// The same rectangles appended to out, for a game that batches them itself.
void textRects(std::vector<Rect>& out, std::string_view text, int x, int y, int scale, Color c);
// Pixels from the left edge of the first character to the right edge of the
// last: 0 for no text. textHeight is the same for every text.
int textWidth(std::string_view text, int scale);
inline int textHeight(int scale) { return kGlyphHeight * scale; }
// Whether the font draws the character (space counts as drawn).
bool hasGlyph(char c);

}  // namespace vellitor
