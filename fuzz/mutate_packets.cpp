// Structure-aware mutations for fuzz_packets (libFuzzer builds only).
//
// The input is cut into packets with the wire library's packetSize. Most
// mutations then work on whole packets: change one packet's bytes and keep
// its length, insert or replace a packet made by the encoder with values from
// the edges of each field, delete, repeat or swap packets, splice two inputs
// at packet boundaries. A change to one packet then leaves the ones after it
// intact, where a byte-level mutation of a count or size would turn the rest
// of the stream into noise. The rest still break the framing: libFuzzer's own
// mutations over the whole stream (with the dictionary), a packet changed
// without regard to its length, or the stream cut off inside a packet.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "table_packet.h"
#include "vellitor/decode.h"
#include "vellitor/encode.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace w = vellitor::protocol;
using w::Bytes;

namespace {

// The whole length of the packet at data as far as its header tells (past
// size when it is cut off there); 0 when the header itself is cut off.
std::uint64_t packetLength(const std::uint8_t* data, std::size_t size) {
    w::Decoded d = w::packetSize(data, size);
    return d.status == w::Decoded::Complete ? d.size : 0;
}

using Random = std::minstd_rand;

std::size_t below(Random& random, std::size_t n) { return n == 0 ? 0 : random() % n; }
bool oneIn(Random& random, std::size_t n) { return below(random, n) == 0; }
template <typename T, std::size_t N>
T pick(Random& random, const T (&values)[N]) {
    return values[below(random, N)];
}

// One packet of an input: [at, at + length). The last one may be cut off.
struct Span {
    std::size_t at, length;
};

// Into out, whose room is kept from call to call: an input of single-byte
// packets has as many spans as bytes.
void split(const std::uint8_t* data, std::size_t size, std::vector<Span>& out) {
    out.clear();
    for (std::size_t at = 0; at < size;) {
        std::uint64_t n = packetLength(data + at, size - at);
        std::size_t length = n == 0 || n > size - at ? size - at : static_cast<std::size_t>(n);
        out.push_back({at, length});
        at += length;
    }
}

// Appends with memcpy: ASan's memmove, which vector::insert calls, copies a
// byte at a time.
void append(Bytes& out, const std::uint8_t* p, std::size_t n) {
    std::size_t end = out.size();
    out.resize(end + n);
    if (n > 0) std::memcpy(out.data() + end, p, n);
}
void append(Bytes& out, const Bytes& b) { append(out, b.data(), b.size()); }

// Field values: half of the time one from the edges that the client or SDL
// treats apart, otherwise a small one, mostly inside a window.
std::int16_t position(Random& random) {
    static const std::int16_t edges[] = {0, 1, -1, 47, 48, 63, 64, 127, 255, 256, -32768, 32767, -256};
    return oneIn(random, 2) ? pick(random, edges) : static_cast<std::int16_t>(below(random, 300) - 20);
}

std::uint16_t extent(Random& random) {
    static const std::uint16_t edges[] = {0, 1, 2, 16, 255, 256, 257, 32767, 32768, 65535};
    return oneIn(random, 2) ? pick(random, edges) : static_cast<std::uint16_t>(below(random, 300));
}

std::uint32_t byteCount(Random& random, std::uint32_t exact) {
    switch (below(random, 8)) {
    case 0: return 0;
    case 1: return exact + 1;
    case 2: return exact > 0 ? exact - 1 : 0;
    case 3: return pick(random, {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x10000000u});
    case 4: return static_cast<std::uint32_t>(random());
    default: return exact;
    }
}

w::Color color(Random& random) {
    std::uint32_t c = random();
    return {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)};
}

// How many records of recordLength fit in room after a header: mostly a full
// or empty batch or a few records.
std::size_t records(Random& random, std::size_t header, std::size_t recordLength, std::size_t room) {
    std::size_t n = pick(random, {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{255}});
    if (oneIn(random, 2)) n = below(random, 256);
    std::size_t fit = room > header ? (room - header) / recordLength : 0;
    return std::min(n, fit);
}

// Bytes that LZ4 can shrink, or not, as pixels, samples or a block.
Bytes content(Random& random, std::size_t n) {
    Bytes b(n);
    std::uint32_t kinds = 1 + below(random, 4);  // 1: all the same, 4: noise
    std::uint8_t palette[4];
    for (std::uint8_t& p : palette) p = static_cast<std::uint8_t>(random());
    for (std::uint8_t& x : b)
        x = kinds == 4 ? static_cast<std::uint8_t>(random()) : palette[below(random, kinds)];
    return b;
}

Bytes image(Random& random, std::size_t room) {
    std::int16_t x = position(random), y = position(random);
    // Pixels for a small image, mostly the very size the header names.
    std::int16_t wd = static_cast<std::int16_t>(1 + below(random, oneIn(random, 32) ? 256 : 32));
    std::int16_t ht = static_cast<std::int16_t>(1 + below(random, oneIn(random, 32) ? 256 : 32));
    Bytes pixels = content(random, std::size_t(wd) * ht * 4);
    Bytes block = oneIn(random, 6) ? content(random, below(random, 64)) : w::lz4Compress(pixels);
    std::uint32_t size = byteCount(random, static_cast<std::uint32_t>(pixels.size()));
    if (oneIn(random, 4)) {
        wd = oneIn(random, 2) ? static_cast<std::int16_t>(extent(random)) : position(random);
        ht = oneIn(random, 2) ? static_cast<std::int16_t>(extent(random)) : position(random);
    }
    if (block.size() + 17 > room) return w::refresh();
    return w::lz4Image(block, size, x, y, wd, ht);
}

// A new packet of any type, made by the encoder, of at most room bytes.
Bytes newPacket(Random& random, std::size_t room) {
    if (room < 5) return w::refresh();
    switch (below(random, 17)) {
    case 0: return w::refresh();
    case 1: return w::fillScreen(color(random));
    case 2: {
        const w::PacketInfo& row = *w::packetInfo(PKT_POINTS);
        std::vector<w::Point> points(records(random, row.fixed, row.recordLen, room));
        for (w::Point& p : points) p = {position(random), position(random)};
        return w::points(points, color(random));
    }
    case 3:
    case 4:
    case 5:
    case 6: {
        const w::PacketInfo& row =
            *w::packetInfo(static_cast<std::uint8_t>(PKT_FILL_RECTS + below(random, 4)));
        std::vector<w::Rect> shapes(records(random, row.fixed, row.recordLen, room));
        for (w::Rect& s : shapes)
            s = {position(random), position(random), extent(random), extent(random), color(random)};
        return w::shapes(row.type, shapes);
    }
    case 7:
    case 8: return image(random, room);
    case 9: {
        std::size_t n = pick(random, {std::size_t{0}, std::size_t{1}, std::size_t{735}, std::size_t{4096},
                                      std::size_t{65536}, below(random, 2048)});
        return w::audio(content(random, std::min(n, room - 5)));
    }
    case 10: return w::getKeyboard();
    case 11: return w::getMouse();
    case 12: return w::setWindowSize(extent(random), extent(random));
    case 13: {
        Bytes text = content(random, std::min(below(random, 256), room - 2));
        return w::setWindowTitle(std::string(text.begin(), text.end()));
    }
    case 14: return w::setWindowPosition(extent(random), extent(random));
    case 15: {
        // Any type of the packet table, from its row alone: the fixed part
        // and the records of one byte value each.
        const w::PacketInfo& row = w::PACKETS[below(random, std::size(w::PACKETS))];
        std::size_t n = row.countWidth == 0 ? 0 : records(random, row.fixed, row.recordLen, room);
        if (row.countWidth == 4) n = std::min<std::size_t>(n, 4096);
        if (row.fixed + n * row.recordLen > room) return w::refresh();
        return fuzzing::tablePacket(row, static_cast<std::uint32_t>(n), static_cast<std::uint8_t>(random()),
                                    static_cast<std::uint8_t>(random()));
    }
    default: {
        // A type without a handler: the client reads the next byte as a type.
        static const Bytes unlisted = w::unlistedTypeEdges();
        return Bytes{unlisted[below(random, unlisted.size())]};
    }
    }
}

class Stream {
public:
    Stream(const std::uint8_t* data, std::size_t size, std::vector<Span>& spans)
        : data_(data), packets_(spans) {
        split(data, size, packets_);
    }
    std::size_t count() const { return packets_.size(); }
    const std::uint8_t* start(std::size_t i) const { return data_ + packets_[i].at; }
    std::size_t length(std::size_t i) const { return packets_[i].length; }
    // Appends packets [from, to) to out.
    void copy(std::size_t from, std::size_t to, Bytes& out) const {
        if (from >= to) return;
        append(out, start(from), packets_[to - 1].at + packets_[to - 1].length - packets_[from].at);
    }

private:
    const std::uint8_t* data_;
    std::vector<Span>& packets_;
};

// Appends packet p changed by libFuzzer's mutations, grown by at most room
// bytes. Tries a few times for a result that is still one whole packet; now
// and then keeps one that is not.
void mutatePacket(Random& random, const std::uint8_t* p, std::size_t length, std::size_t room, Bytes& out) {
    bool keepFraming = packetLength(p, length) == length && !oneIn(random, 8);
    std::size_t at = out.size();
    out.resize(at + length + std::min(room, length + 256));
    std::size_t n = 0;
    for (int attempt = 0; attempt < 8; attempt++) {
        std::memcpy(out.data() + at, p, length);
        n = LLVMFuzzerMutate(out.data() + at, length, out.size() - at);
        if (!keepFraming || packetLength(out.data() + at, n) == n) break;
    }
    out.resize(at + n);
}

// The buffers live from call to call: fresh ones of -max_len bytes would cost
// ASan an mmap and a page fault per page every time.
std::vector<Span> spans, spans2;
Bytes out;

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    Random random(seed);
    if (size == 0 || oneIn(random, 8)) return LLVMFuzzerMutate(data, size, maxSize);

    const Stream in(data, size, spans);
    const std::size_t n = in.count();
    const std::size_t i = below(random, n);
    const std::size_t room = maxSize > size ? maxSize - size : 0;  // what the input may still grow by
    out.clear();
    switch (below(random, 16)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:  // change one packet
        in.copy(0, i, out);
        mutatePacket(random, in.start(i), in.length(i), room, out);
        in.copy(i + 1, n, out);
        break;
    case 6:
    case 7:
    case 8: {  // insert a new packet
        std::size_t at = below(random, n + 1);
        in.copy(0, at, out);
        append(out, newPacket(random, room));
        in.copy(at, n, out);
        break;
    }
    case 9:
    case 10:  // replace a packet with a new one
        in.copy(0, i, out);
        append(out, newPacket(random, room + in.length(i)));
        in.copy(i + 1, n, out);
        break;
    case 11: {  // delete a few packets
        std::size_t to = std::min(n, i + 1 + below(random, oneIn(random, 4) ? 16 : 2));
        in.copy(0, i, out);
        in.copy(to, n, out);
        break;
    }
    case 12: {  // repeat a run of packets
        std::size_t to = std::min(n, i + 1 + below(random, 4));
        std::size_t times = 1 + below(random, oneIn(random, 16) ? 32 : 3);
        in.copy(0, to, out);
        for (std::size_t t = 0; t < times; t++) in.copy(i, to, out);
        in.copy(to, n, out);
        break;
    }
    case 13:
    case 14: {  // swap two packets
        std::size_t j = below(random, n);
        std::size_t a = std::min(i, j), b = std::max(i, j);
        if (a == b) return LLVMFuzzerMutate(data, size, maxSize);
        in.copy(0, a, out);
        in.copy(b, b + 1, out);
        in.copy(a + 1, b, out);
        in.copy(a, a + 1, out);
        in.copy(b + 1, n, out);
        break;
    }
    default:  // end the stream inside a packet
        in.copy(0, i, out);
        append(out, in.start(i), below(random, in.length(i)));
        break;
    }
    if (out.empty() || out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

// Splices two inputs at packet boundaries: a run of packets of the second one
// goes between two packets of the first.
extern "C" std::size_t LLVMFuzzerCustomCrossOver(const std::uint8_t* data1, std::size_t size1,
                                                 const std::uint8_t* data2, std::size_t size2,
                                                 std::uint8_t* result, std::size_t maxResultSize,
                                                 unsigned int seed) {
    Random random(seed);
    const Stream first(data1, size1, spans), second(data2, size2, spans2);
    std::size_t at = below(random, first.count() + 1);
    std::size_t from = below(random, second.count());
    std::size_t to = std::min(second.count(), from + 1 + below(random, 8));
    out.clear();
    first.copy(0, at, out);
    second.copy(from, to, out);
    first.copy(at, first.count(), out);
    if (out.empty() || out.size() > maxResultSize) return 0;
    std::memcpy(result, out.data(), out.size());
    return out.size();
}
