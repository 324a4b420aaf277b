// Framing of a server stream by the wire library: what tools that cut a
// stream into packets (the fuzzer's mutator among them) rely on.
#include <gtest/gtest.h>

#include <vector>

#include "vellitor/encode.h"

namespace wire = vellitor::wire;
using wire::Bytes;

namespace {

// Every type, with empty and full batches, and the largest sizes a header can name.
std::vector<Bytes> everyKind() {
    std::vector<wire::Shape> shapes(255, wire::Shape{-3, 4, 65535, 2, {1, 2, 3}});
    std::vector<wire::Point> points(255, wire::Point{-1, 7});
    return {
        wire::refresh(),
        wire::fillScreen({1, 2, 3}),
        wire::points({1, 2, 3}, {}),
        wire::points({1, 2, 3}, points),
        wire::fillRects({}),
        wire::fillRects(shapes),
        wire::drawRects(shapes),
        wire::fillEllipses(shapes),
        wire::drawEllipses(shapes),
        wire::rgbaImage(Bytes(16, 0x55), 0, 0, 2, 2),
        wire::lz4Image({}, 0, 0, 0, 0, 0),
        wire::audio({}),
        wire::audio(Bytes(300, 0x80)),
        wire::getKeyboard(),
        wire::getMouse(),
        wire::setWindowSize(640, 480),
        wire::setWindowTitle(""),
        wire::setWindowTitle(std::string(255, 'x')),
        wire::setWindowPosition(65535, 0),
    };
}

TEST(PacketLength, WholePacketsAndStreams) {
    Bytes stream;
    std::vector<std::size_t> starts;
    for (const Bytes& p : everyKind()) {
        EXPECT_EQ(wire::packetLength(p.data(), p.size()), p.size()) << "type " << int(p[0]);
        starts.push_back(stream.size());
        stream.insert(stream.end(), p.begin(), p.end());
    }
    // Walking a stream packet by packet finds every start and ends exactly at its end.
    std::vector<std::size_t> found;
    for (std::size_t at = 0; at < stream.size();) {
        found.push_back(at);
        std::uint64_t n = wire::packetLength(stream.data() + at, stream.size() - at);
        ASSERT_GT(n, 0u);
        at += n;
        ASSERT_LE(at, stream.size());
    }
    EXPECT_EQ(found, starts);
}

// A cut packet tells its full length as soon as its count or size field is
// in, and nothing (0) before: never a wrong length.
TEST(PacketLength, CutPackets) {
    struct Case {
        Bytes packet;
        std::size_t tellsFrom;
    };
    const Case cases[] = {
        {wire::fillScreen({1, 2, 3}), 1},
        {wire::points({1, 2, 3}, {{1, 1}, {2, 2}}), 2},
        {wire::drawEllipses({{1, 1, 1, 1, {}}}), 2},
        {wire::setWindowTitle("abc"), 2},
        {wire::rgbaImage(Bytes(64, 0x55), 0, 0, 4, 4), 5},
        {wire::audio(Bytes(10, 1)), 5},
    };
    for (const Case& c : cases) {
        for (std::size_t k = 1; k < c.packet.size(); k++) {
            EXPECT_EQ(wire::packetLength(c.packet.data(), k), k < c.tellsFrom ? 0 : c.packet.size())
                << "type " << int(c.packet[0]) << ", " << k << " bytes";
        }
    }
    EXPECT_EQ(wire::packetLength(nullptr, 0), 0u);
}

TEST(PacketLength, SizesNearTheLimitAndUnknownTypes) {
    Bytes image = wire::lz4ImageHeader(0xFFFFFFFFu, 64, 0, 0, 4, 4);
    EXPECT_EQ(wire::packetLength(image.data(), image.size()), 17 + 0xFFFFFFFFull);
    Bytes audio = wire::Writer().u8(PKT_AUDIO).u32(0x80000000u).take();
    EXPECT_EQ(wire::packetLength(audio.data(), audio.size()), 5 + 0x80000000ull);
    // The client reads the byte after an unknown type as the next type.
    for (int type : {0x08, 0x09, 0x0B, 0x7F, 0x82, 0xBF, 0xC3, 0xFF}) {
        Bytes b{static_cast<std::uint8_t>(type), PKT_AUDIO, 0xFF, 0xFF};
        EXPECT_EQ(wire::packetLength(b.data(), b.size()), 1u) << "type " << type;
    }
}

}  // namespace
