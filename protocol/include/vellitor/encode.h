// Builds the bytes of Vellitor packets, cuts a server stream into packets and
// reads the client's replies. Servers, tests, benchmarks and fuzzers encode
// through here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vellitor/protocol.h"

namespace vellitor::wire {

using Bytes = std::vector<std::uint8_t>;

struct Color {
    std::uint8_t r = 0, g = 0, b = 0;
};

struct Point {
    std::int16_t x = 0, y = 0;
};

// A rectangle (x, y top-left; w, h size) or an ellipse (x, y centre; w, h radii).
struct Shape {
    std::int16_t x = 0, y = 0;
    std::uint16_t w = 0, h = 0;
    Color color;
};

// Appends little-endian fields to a byte vector.
class Writer {
public:
    Writer& u8(std::uint8_t v);
    Writer& u16(std::uint16_t v);
    Writer& s16(std::int16_t v) { return u16(static_cast<std::uint16_t>(v)); }
    Writer& u32(std::uint32_t v);
    Writer& color(Color c) { return u8(c.r).u8(c.g).u8(c.b); }
    Writer& bytes(const Bytes& b);
    Writer& bytes(const void* data, std::size_t n);
    Bytes take() { return std::move(buf_); }
    const Bytes& view() const { return buf_; }

private:
    Bytes buf_;
};

// Handshake: the server's answer followed by the window size.
Bytes serverHello(std::uint16_t width, std::uint16_t height);

Bytes refresh();
Bytes fillScreen(Color c);
// At most 255 points or shapes per packet; callers split longer batches.
Bytes points(Color c, const std::vector<Point>& pts);
Bytes shapes(PacketType type, const std::vector<Shape>& records);
Bytes fillRects(const std::vector<Shape>& r);
Bytes drawRects(const std::vector<Shape>& r);
Bytes fillEllipses(const std::vector<Shape>& r);
Bytes drawEllipses(const std::vector<Shape>& r);

// The 17-byte start of an image packet (type and header); the block follows.
Bytes lz4ImageHeader(std::uint32_t compressedSize, std::uint32_t decompressedSize, std::int16_t x,
                     std::int16_t y, std::int16_t w, std::int16_t h);
// A whole image packet around a ready-made LZ4 block.
Bytes lz4Image(const Bytes& block, std::uint32_t decompressedSize, std::int16_t x, std::int16_t y,
               std::int16_t w, std::int16_t h);
// Compresses w * h RGBA pixels (4 bytes each, rows top first) into an image packet.
Bytes rgbaImage(const Bytes& rgba, std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h);
// One raw LZ4 block of the given bytes.
Bytes lz4Compress(const Bytes& raw);

Bytes audio(const Bytes& samples);
Bytes getKeyboard();
Bytes getMouse();
Bytes setWindowSize(std::uint16_t w, std::uint16_t h);
Bytes setWindowTitle(const std::string& title);  // at most 255 bytes
Bytes setWindowPosition(std::uint16_t x, std::uint16_t y);

// The length of the packet at the start of a server stream, type byte and
// payload, as the client consumes it: a type without a handler is one byte.
// 0 when size is too short to tell; more than size when the packet is cut off
// there.
std::uint64_t packetLength(const std::uint8_t* data, std::size_t size);

struct MouseReport {
    std::int16_t x = 0, y = 0;
    std::uint8_t buttons = 0;
};
MouseReport decodeMouseReport(const std::uint8_t* five);

}  // namespace vellitor::wire
