/*
 * Turns typed values into wire bytes by two routes: small messages chain through Writer, while
 * points, shapes and image headers grow the vector once and store fields at fixed offsets. Where a
 * message has both a returning and an appending form, the first mostly runs the second on an empty
 * vector, so the bytes agree. Limits on counts and types are tested before the first write, so a
 * refused call leaves `out` as it was. Pixels pass through compressed(), which keeps a scratch
 * buffer per thread between calls.
 */
#include "vellitor/encode.h"

#include <lz4.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "vellitor/byteorder.h"

namespace vellitor::protocol {

Writer& Writer::u8(std::uint8_t v) {
    buf_->push_back(v);
    return *this;
}

Writer& Writer::u16(std::uint16_t v) {
    std::uint8_t b[2];
    write_u16le(b, v);
    return bytes(b, sizeof(b));
}

Writer& Writer::u32(std::uint32_t v) {
    std::uint8_t b[4];
    write_u32le(b, v);
    return bytes(b, sizeof(b));
}

Writer& Writer::bytes(const Bytes& b) { return bytes(b.data(), b.size()); }

// `data` must not point into the vector being written: inserting a range of a vector's own
// elements is undefined.
Writer& Writer::bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    buf_->insert(buf_->end(), p, p + n);
    return *this;
}

Bytes concat(const std::vector<Bytes>& packets) {
    Writer out;
    for (const Bytes& p : packets) out.bytes(p);
    return out.take();
}

Bytes serverHello(std::uint16_t width, std::uint16_t height) {
    return Writer().bytes(SERVER_REPLY, HANDSHAKE_LEN).u16(width).u16(height).take();
}

// The braces make a vector of one element with the value 0, not an empty vector of size 0.
Bytes refresh() { return {PKT_REFRESH}; }

Bytes fillScreen(Color c) { return {PKT_FILL_SCREEN, c.r, c.g, c.b}; }  // one allocation, not three

// Records are written straight into room made once for the whole packet.
void appendPoints(Bytes& out, const Point* first, std::size_t n, Color c) {
    if (n > MAX_BATCH) throw std::length_error("at most 255 points per packet");
    const std::size_t at = out.size();
    // 5 is type, count and colour, so two points make 5 + 2 * 4 = 13 bytes. Growing may move the
    // storage, so the write pointer is taken only afterwards. An empty batch is still a 5-byte
    // packet.
    out.resize(at + 5 + n * POINT_RECORD_LEN);
    std::uint8_t* p = out.data() + at;
    *p++ = PKT_POINTS;
    *p++ = static_cast<std::uint8_t>(n);
    *p++ = c.r;
    *p++ = c.g;
    *p++ = c.b;
    for (std::size_t i = 0; i < n; i++, p += POINT_RECORD_LEN) {
        // The cast keeps the bits: -2 becomes 0xFFFE and goes out as FE FF.
        write_u16le(p, static_cast<std::uint16_t>(first[i].x));
        write_u16le(p + 2, static_cast<std::uint16_t>(first[i].y));
    }
}

namespace {

// Rectangles and ellipses share one record: x, y, then a size or the radii.
template <typename S>
void appendRecords(Bytes& out, PacketType type, const S* first, std::size_t n) {
    // The type is not checked here, because shapes() sends Rect records under the ellipse types
    // too; each caller checks it first.
    if (n > MAX_BATCH) throw std::length_error("at most 255 shapes per packet");
    const std::size_t at = out.size();
    out.resize(at + 2 + n * SHAPE_RECORD_LEN);
    std::uint8_t* p = out.data() + at;
    *p++ = static_cast<std::uint8_t>(type);
    *p++ = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < n; i++, p += SHAPE_RECORD_LEN) {
        const S& s = first[i];
        write_u16le(p, static_cast<std::uint16_t>(s.x));
        write_u16le(p + 2, static_cast<std::uint16_t>(s.y));
        // Must be decided at compile time: Rect has no rx and Ellipse no w, so the unused branch
        // would not compile.
        if constexpr (std::is_same_v<S, Rect>) {
            write_u16le(p + 4, s.w);
            write_u16le(p + 6, s.h);
        } else {
            write_u16le(p + 4, s.rx);
            write_u16le(p + 6, s.ry);
        }
        p[8] = s.color.r;
        p[9] = s.color.g;
        p[10] = s.color.b;
    }
}

void checkRectType(PacketType type) {
    if (type != PKT_FILL_RECTS && type != PKT_DRAW_RECTS)
        throw std::invalid_argument("not a rectangle packet type");
}

void checkEllipseType(PacketType type) {
    if (type != PKT_FILL_ELLIPSES && type != PKT_DRAW_ELLIPSES)
        throw std::invalid_argument("not an ellipse packet type");
}

}  // namespace

void appendRects(Bytes& out, PacketType type, const Rect* first, std::size_t n) {
    // The record looks the same for both shapes, so a wrong type would go unnoticed on the wire
    // and turn a corner into a centre.
    checkRectType(type);
    appendRecords(out, type, first, n);
}

void appendEllipses(Bytes& out, PacketType type, const Ellipse* first, std::size_t n) {
    checkEllipseType(type);
    appendRecords(out, type, first, n);
}

Bytes points(const std::vector<Point>& pts, Color c) {
    Bytes out;
    appendPoints(out, pts.data(), pts.size(), c);
    return out;
}

Bytes shapes(PacketType type, const std::vector<Rect>& records) {
    // One range test covers the four types because their values, 0x04 to 0x07, are consecutive.
    if (type < PKT_FILL_RECTS || type > PKT_DRAW_ELLIPSES)
        throw std::invalid_argument("not a shape packet type");
    Bytes out;
    appendRecords(out, type, records.data(), records.size());
    return out;
}

Bytes fillRects(const std::vector<Rect>& r) { return shapes(PKT_FILL_RECTS, r); }
Bytes drawRects(const std::vector<Rect>& r) { return shapes(PKT_DRAW_RECTS, r); }
Bytes fillEllipses(const std::vector<Ellipse>& e) {
    Bytes out;
    appendEllipses(out, PKT_FILL_ELLIPSES, e.data(), e.size());
    return out;
}
Bytes drawEllipses(const std::vector<Ellipse>& e) {
    Bytes out;
    appendEllipses(out, PKT_DRAW_ELLIPSES, e.data(), e.size());
    return out;
}

Bytes lz4ImageHeader(std::uint32_t compressedSize, std::uint32_t decompressedSize, std::int16_t x,
                     std::int16_t y, std::int16_t w, std::int16_t h) {
    Bytes out;
    appendLz4ImageHeader(out, compressedSize, decompressedSize, x, y, w, h);
    return out;
}

void appendLz4ImageHeader(Bytes& out, std::uint32_t compressedSize, std::uint32_t decompressedSize,
                          std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h) {
    // Written in place: a sprite's header is made again each time it is drawn.
    const std::size_t at = out.size();
    out.resize(at + 1 + LZ4_IMAGE_HEADER_LEN);
    std::uint8_t* p = out.data() + at;
    p[0] = PKT_LZ4_IMAGE;
    write_u32le(p + 1, compressedSize);
    write_u32le(p + 5, decompressedSize);
    write_u16le(p + 9, static_cast<std::uint16_t>(x));
    write_u16le(p + 11, static_cast<std::uint16_t>(y));
    write_u16le(p + 13, static_cast<std::uint16_t>(w));
    write_u16le(p + 15, static_cast<std::uint16_t>(h));
}

Bytes lz4Image(const Bytes& block, std::uint32_t decompressedSize, std::int16_t x, std::int16_t y,
               std::int16_t w, std::int16_t h) {
    Writer out;
    // A raw LZ4 block does not record its decompressed size, so the caller has to supply it.
    out.bytes(lz4ImageHeader(static_cast<std::uint32_t>(block.size()), decompressedSize, x, y, w, h));
    out.bytes(block);
    return out.take();
}

static_assert(MAX_LZ4_INPUT == LZ4_MAX_INPUT_SIZE, "the limit lz4.h names");

Bytes lz4Compress(const Bytes& raw) { return lz4Compress(raw.data(), raw.size()); }

namespace {

// Compresses into a scratch buffer of the worst-case size that each thread
// keeps (new char[] leaves it uninitialised) and hands the compressed bytes
// to take(): only they are copied, nothing is zero-filled. A scratch for an
// image larger than 8 MB is not kept for the rest of the thread's life.
template <typename Take>
auto compressed(const void* raw, std::size_t size, Take take) {
    // Must come first: the size is cast to int below, and this limit lies under 2^31.
    if (size > MAX_LZ4_INPUT) throw std::length_error("block too large");
    constexpr std::size_t kKeep = std::size_t(8) << 20;
    // Each type of Take gets its own instantiation, so lz4Compress and rgbaImage keep separate
    // buffers, up to 8 MB each per thread.
    thread_local std::unique_ptr<char[]> kept;
    thread_local std::size_t keptSize = 0;
    // With room for the worst case, LZ4 cannot run out of output space, however poorly the data
    // compresses.
    const auto bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size)));
    std::unique_ptr<char[]> once;
    char* scratch = nullptr;
    if (bound <= keptSize) {
        scratch = kept.get();
    } else if (bound <= kKeep) {
        // Doubling saves reallocations as images grow: 256 x 256 RGBA pixels are 262144 bytes with
        // a bound of 263188, so 512 KB are kept. The result cannot pass 8 MB, which is itself 64
        // KB doubled seven times.
        std::size_t grown = std::size_t(64) << 10;
        while (grown < bound) grown *= 2;
        kept.reset(new char[grown]);
        // Set after the allocation, so that if new throws, the old buffer and its size still
        // agree.
        keptSize = grown;
        scratch = kept.get();
    } else {
        once.reset(new char[bound]);
        scratch = once.get();
    }
    int n = LZ4_compress_default(static_cast<const char*>(raw), scratch, static_cast<int>(size),
                                 static_cast<int>(bound));
    if (n <= 0 && size > 0) throw std::runtime_error("LZ4 compression failed");
    // take() has to copy: the scratch is overwritten by a later call or freed on return.
    return take(reinterpret_cast<const std::uint8_t*>(scratch), static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace

Bytes lz4Compress(const void* raw, std::size_t size) {
    return compressed(raw, size,
                      [](const std::uint8_t* block, std::size_t n) { return Bytes(block, block + n); });
}

Bytes rgbaImage(const Bytes& rgba, std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h) {
    return rgbaImage(rgba.data(), rgba.size(), x, y, w, h);
}

Bytes rgbaImage(const std::uint8_t* rgba, std::size_t size, std::int16_t x, std::int16_t y, std::int16_t w,
                std::int16_t h) {
    // The header is built inside the callback because the compressed size is known only there. Its
    // decompressed size is `size`, not computed from w and h, so the caller must pass exactly w *
    // h * 4 bytes.
    return compressed(rgba, size, [&](const std::uint8_t* block, std::size_t n) {
        Bytes out =
            lz4ImageHeader(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(size), x, y, w, h);
        out.reserve(out.size() + n);
        out.insert(out.end(), block, block + n);
        return out;
    });
}

Bytes audioHeader(std::uint32_t length) { return Writer().u8(PKT_AUDIO).u32(length).take(); }

Bytes audio(const Bytes& samples) { return audio(samples.data(), samples.size()); }

Bytes audio(const std::uint8_t* samples, std::size_t size) {
    Bytes out;
    appendAudio(out, samples, size);
    return out;
}

void appendAudio(Bytes& out, const std::uint8_t* samples, std::size_t size) {
    // Checked before the cast to 32 bits, which would drop the high bits of a larger size.
    if (size > MAX_BYTE_COUNT) throw std::length_error("an audio chunk is at most 2^31 - 1 bytes");
    // Sized at once: a game sends a chunk with nearly every frame.
    out.reserve(out.size() + 5 + size);
    // This Writer works on the caller's vector, so there is no take(). `samples` must not lie in
    // `out`, whose storage the reserve may just have moved.
    Writer(out).u8(PKT_AUDIO).u32(static_cast<std::uint32_t>(size)).bytes(samples, size);
}

Bytes getKeyboard() { return {PKT_GET_KEYBOARD}; }
Bytes getMouse() { return {PKT_GET_MOUSE}; }

Bytes setWindowSize(std::uint16_t w, std::uint16_t h) {
    return Writer().u8(PKT_SET_WINDOW_SIZE).u16(w).u16(h).take();
}

Bytes setWindowTitle(const std::string& title) {
    // Bytes count, not characters: 128 letters of two UTF-8 bytes each are 256 and are refused.
    // The limit lets the length fit its one byte.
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

Bytes keepAlive() { return {KEEP_ALIVE}; }

void appendKeepAlive(Bytes& out) { out.push_back(KEEP_ALIVE); }

Bytes keyboardReport(const std::vector<std::uint8_t>& keys) {
    Bytes out;
    appendKeyboardReport(out, keys.data(), keys.size());
    return out;
}

void appendKeyboardReport(Bytes& out, const std::uint8_t* keys, std::size_t n) {
    if (n > KEYBOARD_REPORT_MAX - 2) throw std::length_error("at most 253 key codes per keyboard report");
    out.reserve(out.size() + 2 + n);
    // Codes are not checked here, while decodeKeyboardReport refuses unknown codes and repeats of
    // any but KEY_NONE.
    Writer(out).u8(KEYBOARD_REPORT).u8(static_cast<std::uint8_t>(n)).bytes(keys, n);
}

Bytes mouseReport(int x, int y, std::uint8_t buttons) {
    Bytes out;
    appendMouseReport(out, x, y, buttons);
    return out;
}

// A position of 40000 fits the 16 bits, but signedX() on the reading side gives 40000 - 65536 =
// -25536.
void appendMouseReport(Bytes& out, int x, int y, std::uint8_t buttons) {
    // A conversion to an unsigned type keeps the low bits: -1 is 0xFFFF.
    Writer(out).u16(static_cast<std::uint16_t>(x)).u16(static_cast<std::uint16_t>(y)).u8(buttons);
}

}  // namespace vellitor::protocol
