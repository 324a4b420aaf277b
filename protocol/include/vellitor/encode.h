// Builds the bytes of Vellitor's messages: the server's handshake reply,
// window size and packets, and the replies a client sends back (KEEP_ALIVE,
// the keyboard and mouse reports). Servers, tests, benchmarks, tools and
// fuzzers encode through here and nowhere else; decode.h reads the client's
// side. The client itself builds its reports from SDL's state (src/input.cpp)
// and sends what these encoders send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vellitor/protocol.h"
#include "vellitor/types.h"

namespace vellitor::protocol {

// Appends little-endian fields to a byte vector: its own, handed over by
// take(), or the caller's (Writer(out)), which it only ever grows.
class Writer {
public:
    Writer() = default;
    explicit Writer(Bytes& out) : buf_(&out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& u8(std::uint8_t v);
    Writer& u16(std::uint16_t v);
    Writer& s16(std::int16_t v) { return u16(static_cast<std::uint16_t>(v)); }
    Writer& u32(std::uint32_t v);
    Writer& color(Color c) { return u8(c.r).u8(c.g).u8(c.b); }
    Writer& bytes(const Bytes& b);
    Writer& bytes(const void* data, std::size_t n);
    Bytes take() { return std::move(*buf_); }
    const Bytes& view() const { return *buf_; }

private:
    Bytes own_;
    Bytes* buf_ = &own_;
};

// Several packets as one piece of stream, in order.
Bytes concat(const std::vector<Bytes>& packets);

// Handshake: the server's answer followed by the window size.
Bytes serverHello(std::uint16_t width, std::uint16_t height);

Bytes refresh();
Bytes fillScreen(Color c);
// At most MAX_BATCH (255) points, rectangles or ellipses per packet, else
// std::length_error; callers split longer batches.
Bytes points(const std::vector<Point>& pts, Color c);
Bytes fillRects(const std::vector<Rect>& r);
Bytes drawRects(const std::vector<Rect>& r);
Bytes fillEllipses(const std::vector<Ellipse>& e);
Bytes drawEllipses(const std::vector<Ellipse>& e);
// Any of the four shape packets from raw records (x, y, then w, h, which an
// ellipse's packet reads as its radii), for tools and tests that treat the
// four alike; std::invalid_argument for any other type.
Bytes shapes(PacketType type, const std::vector<Rect>& records);
// The same packets appended to `out`, from n records at `first`, without a
// packet's worth of bytes of their own: what a server's hot path uses. The
// type must be one of the two rectangle or the two ellipse packets, else
// std::invalid_argument.
void appendPoints(Bytes& out, const Point* first, std::size_t n, Color c);
void appendRects(Bytes& out, PacketType type, const Rect* first, std::size_t n);
void appendEllipses(Bytes& out, PacketType type, const Ellipse* first, std::size_t n);

// The 17-byte start of an image packet (type and header); the block follows.
Bytes lz4ImageHeader(std::uint32_t compressedSize, std::uint32_t decompressedSize, std::int16_t x,
                     std::int16_t y, std::int16_t w, std::int16_t h);
void appendLz4ImageHeader(Bytes& out, std::uint32_t compressedSize, std::uint32_t decompressedSize,
                          std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h);
// A whole image packet around a ready-made LZ4 block.
Bytes lz4Image(const Bytes& block, std::uint32_t decompressedSize, std::int16_t x, std::int16_t y,
               std::int16_t w, std::int16_t h);
// Compresses w * h RGBA pixels (4 bytes each, rows top first) into an image packet.
Bytes rgbaImage(const Bytes& rgba, std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h);
Bytes rgbaImage(const std::uint8_t* rgba, std::size_t size, std::int16_t x, std::int16_t y, std::int16_t w,
                std::int16_t h);
// One raw LZ4 block of the given bytes, at most MAX_LZ4_INPUT of them (else
// std::length_error).
Bytes lz4Compress(const Bytes& raw);
Bytes lz4Compress(const void* raw, std::size_t size);
constexpr std::size_t MAX_LZ4_INPUT = 0x7E000000;  // LZ4's own limit, below MAX_BYTE_COUNT

// The 5-byte start of an audio packet (type and length); the samples follow.
Bytes audioHeader(std::uint32_t length);
Bytes audio(const Bytes& samples);
Bytes audio(const std::uint8_t* samples,
            std::size_t size);  // size at most MAX_BYTE_COUNT, else std::length_error
void appendAudio(Bytes& out, const std::uint8_t* samples, std::size_t size);  // the same, appended
Bytes getKeyboard();
Bytes getMouse();
Bytes setWindowSize(std::uint16_t w, std::uint16_t h);
Bytes setWindowTitle(const std::string& title);  // at most 255 bytes, else std::length_error
Bytes setWindowPosition(std::uint16_t x, std::uint16_t y);

// Client to server: the replies, as decodeKeepAlive, decodeKeyboardReport and
// decodeMouseReport read them back. Each also appended to `out`, for a fake
// client that answers a whole batch of requests in one send.
Bytes keepAlive();
void appendKeepAlive(Bytes& out);
// One code per held key, written as given (KEY_NONE for a key without a
// code); at most KEYBOARD_REPORT_MAX - 2 (253) codes, else std::length_error.
Bytes keyboardReport(const std::vector<std::uint8_t>& keys);
void appendKeyboardReport(Bytes& out, const std::uint8_t* keys, std::size_t n);
// The low 16 bits of each position, as the client sends them: a pointer left
// of or above the window goes out in two's complement. buttons holds
// MouseButton bits.
Bytes mouseReport(int x, int y, std::uint8_t buttons);
void appendMouseReport(Bytes& out, int x, int y, std::uint8_t buttons);

}  // namespace vellitor::protocol
