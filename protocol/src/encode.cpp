#include "vellitor/encode.h"

#include <lz4.h>

#include <stdexcept>

namespace vellitor::wire {

Writer& Writer::u8(std::uint8_t v) {
    buf_.push_back(v);
    return *this;
}

Writer& Writer::u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }

Writer& Writer::u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }

Writer& Writer::bytes(const Bytes& b) { return bytes(b.data(), b.size()); }

Writer& Writer::bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    return *this;
}

Bytes serverHello(std::uint16_t width, std::uint16_t height) {
    return Writer().bytes(VELLITOR_REPLY, VELLITOR_HANDSHAKE_LEN).u16(width).u16(height).take();
}

Bytes refresh() { return {PKT_REFRESH}; }

Bytes fillScreen(Color c) { return Writer().u8(PKT_FILL_SCREEN).color(c).take(); }

Bytes points(Color c, const std::vector<Point>& pts) {
    if (pts.size() > 255) throw std::length_error("at most 255 points per packet");
    Writer w;
    w.u8(PKT_POINTS).u8(static_cast<std::uint8_t>(pts.size())).color(c);
    for (const Point& p : pts) w.s16(p.x).s16(p.y);
    return w.take();
}

Bytes shapes(PacketType type, const std::vector<Shape>& records) {
    if (records.size() > 255) throw std::length_error("at most 255 shapes per packet");
    Writer w;
    w.u8(type).u8(static_cast<std::uint8_t>(records.size()));
    for (const Shape& s : records) w.s16(s.x).s16(s.y).u16(s.w).u16(s.h).color(s.color);
    return w.take();
}

Bytes fillRects(const std::vector<Shape>& r) { return shapes(PKT_FILL_RECTS, r); }
Bytes drawRects(const std::vector<Shape>& r) { return shapes(PKT_DRAW_RECTS, r); }
Bytes fillEllipses(const std::vector<Shape>& r) { return shapes(PKT_FILL_ELLIPSES, r); }
Bytes drawEllipses(const std::vector<Shape>& r) { return shapes(PKT_DRAW_ELLIPSES, r); }

Bytes lz4ImageHeader(std::uint32_t compressedSize, std::uint32_t decompressedSize, std::int16_t x,
                     std::int16_t y, std::int16_t w, std::int16_t h) {
    return Writer()
        .u8(PKT_LZ4_IMAGE)
        .u32(compressedSize)
        .u32(decompressedSize)
        .s16(x)
        .s16(y)
        .s16(w)
        .s16(h)
        .take();
}

Bytes lz4Image(const Bytes& block, std::uint32_t decompressedSize, std::int16_t x, std::int16_t y,
               std::int16_t w, std::int16_t h) {
    Writer out;
    out.bytes(lz4ImageHeader(static_cast<std::uint32_t>(block.size()), decompressedSize, x, y, w, h));
    out.bytes(block);
    return out.take();
}

Bytes lz4Compress(const Bytes& raw) {
    if (raw.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) throw std::length_error("block too large");
    Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
    int n =
        LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(block.data()),
                             static_cast<int>(raw.size()), static_cast<int>(block.size()));
    if (n <= 0 && !raw.empty()) throw std::runtime_error("LZ4 compression failed");
    block.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return block;
}

Bytes rgbaImage(const Bytes& rgba, std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h) {
    return lz4Image(lz4Compress(rgba), static_cast<std::uint32_t>(rgba.size()), x, y, w, h);
}

Bytes audio(const Bytes& samples) {
    return Writer().u8(PKT_AUDIO).u32(static_cast<std::uint32_t>(samples.size())).bytes(samples).take();
}

Bytes getKeyboard() { return {PKT_GET_KEYBOARD}; }
Bytes getMouse() { return {PKT_GET_MOUSE}; }

Bytes setWindowSize(std::uint16_t w, std::uint16_t h) {
    return Writer().u8(PKT_SET_WINDOW_SIZE).u16(w).u16(h).take();
}

Bytes setWindowTitle(const std::string& title) {
    if (title.size() > 255) throw std::length_error("a title is at most 255 bytes");
    return Writer()
        .u8(PKT_SET_WINDOW_TITLE)
        .u8(static_cast<std::uint8_t>(title.size()))
        .bytes(title.data(), title.size())
        .take();
}

Bytes setWindowPosition(std::uint16_t x, std::uint16_t y) {
    return Writer().u8(PKT_SET_WINDOW_POSITION).u16(x).u16(y).take();
}

std::uint64_t packetLength(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t count = size > 1 ? data[1] : 0;  // a record count or a title length
    std::uint64_t bytes = 0;                             // an image's block or an audio chunk
    if (size > 4) bytes = data[1] | (data[2] << 8) | (data[3] << 16) | (std::uint64_t{data[4]} << 24);
    switch (data[0]) {
    case PKT_REFRESH:
    case PKT_GET_KEYBOARD:
    case PKT_GET_MOUSE: return 1;
    case PKT_FILL_SCREEN: return 4;
    case PKT_SET_WINDOW_SIZE:
    case PKT_SET_WINDOW_POSITION: return 5;
    case PKT_SET_WINDOW_TITLE: return size > 1 ? 2 + count : 0;
    case PKT_POINTS: return size > 1 ? 5 + count * POINT_RECORD_LEN : 0;
    case PKT_FILL_RECTS:
    case PKT_DRAW_RECTS:
    case PKT_FILL_ELLIPSES:
    case PKT_DRAW_ELLIPSES: return size > 1 ? 2 + count * SHAPE_RECORD_LEN : 0;
    case PKT_LZ4_IMAGE: return size > 4 ? 1 + LZ4_IMAGE_HEADER_LEN + bytes : 0;
    case PKT_AUDIO: return size > 4 ? 5 + bytes : 0;
    default: return 1;
    }
}

MouseReport decodeMouseReport(const std::uint8_t* five) {
    MouseReport r;
    r.x = static_cast<std::int16_t>(five[0] | (five[1] << 8));
    r.y = static_cast<std::int16_t>(five[2] | (five[3] << 8));
    r.buttons = five[4];
    return r;
}

}  // namespace vellitor::wire
