// Drawing primitives of the real client, checked on the pixels of the frames
// it presents. Every frame starts from a known background, so a colour seen
// in it was drawn by the packet under test.
#include <gtest/gtest.h>

#include "session.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace vtest;
namespace proto = vellitor::protocol;

namespace {

const proto::Color kBg{10, 20, 30}, kA{200, 40, 60}, kB{30, 180, 90};

proto::Rect shape(int x, int y, int w, int h, proto::Color c) {
    return {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
            static_cast<std::uint16_t>(h), c};
}

}  // namespace

class Draw : public ClientTest {
protected:
    void SetUp() override { ASSERT_TRUE(start()); }

    // Sends the background, then the packets, and presents.
    std::optional<Frame> drawFrame(const Bytes& packets) {
        send(concat({proto::fillScreen(kBg), packets}));
        return present();
    }
};

TEST_F(Draw, FillScreenColoursEverythingDrawnBefore) {
    auto first = drawFrame(proto::fillScreen(kA));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count(px(kA)), kWidth * kHeight);

    auto second = drawFrame(
        concat({proto::fillRects({shape(5, 5, 20, 20, kA)}), proto::points({{1, 1}}, kA),
                proto::shapes(PKT_FILL_ELLIPSES, {shape(30, 20, 8, 8, kA)}), proto::fillScreen(kB)}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->count(px(kB)), kWidth * kHeight);
}

TEST_F(Draw, RefreshAlwaysPresentsAndAnswersOnce) {
    // Nothing drawn at all yet.
    ASSERT_TRUE(present());
    // Two in a row, in one send.
    send(concat({proto::refresh(), proto::refresh()}));
    ASSERT_TRUE(expectPresented());
    ASSERT_TRUE(expectPresented());
    EXPECT_TRUE(server.quietFor(100ms)) << "an extra reply";
    EXPECT_EQ(client->frameFiles(), 3);
}

TEST_F(Draw, PointsDrawOnScreenAndSkipOffScreen) {
    // -1 on the wire is off the top or left edge and draws nothing; the
    // records after it still draw.
    auto frame = drawFrame(
        proto::points({{3, 4}, {-1, -1}, {-1, 5}, {5, -1}, {63, 47}, {64, 0}, {0, 48}, {10, 12}}, kA));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->count(px(kA)), 3);
    EXPECT_EQ(frame->at(3, 4), px(kA));
    EXPECT_EQ(frame->at(63, 47), px(kA));
    EXPECT_EQ(frame->at(10, 12), px(kA));
}

TEST_F(Draw, PointBatchesOfZeroAndOfTwoHundredFiftyFive) {
    // Count 0 is its 4-byte header alone: the rectangle after it is a packet.
    auto empty = drawFrame(concat({proto::points({}, kA), proto::fillRects({shape(20, 20, 4, 4, kB)})}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(px(kA)), 0);
    EXPECT_EQ(empty->count(px(kB)), 16);

    std::vector<proto::Point> many;
    for (int i = 0; i < 255; ++i)
        many.push_back({static_cast<std::int16_t>(i % 64), static_cast<std::int16_t>(10 + i / 64)});
    auto full = drawFrame(concat({proto::points(many, kA), proto::fillRects({shape(0, 0, 1, 1, kB)})}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->count(px(kA), 0, 10, kWidth, 14), 255);
    EXPECT_EQ(full->count(px(kA)), 255);
    EXPECT_EQ(full->at(0, 0), px(kB));
}

// ---------------------------------------------------------------- one shape

struct Probe {
    int x, y;
    bool drawn;
};

struct ShapeCase {
    const char* name;
    PacketType type;
    proto::Rect record;  // drawn in colour kA over kBg
    int count;           // pixels drawn; -1: not fixed, only bounded by the box
    int x0, y0, x1, y1;  // every drawn pixel lies in [x0, x1) x [y0, y1)
    std::vector<Probe> probes;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class OneShape : public Draw, public testing::WithParamInterface<ShapeCase> {};

TEST_P(OneShape, DrawsExactlyItsPixels) {
    const ShapeCase& c = GetParam();
    auto frame = drawFrame(proto::shapes(c.type, {c.record}));
    ASSERT_TRUE(frame);
    int drawn = frame->count(px(kA));
    if (c.count >= 0) {
        EXPECT_EQ(drawn, c.count);
    } else {
        EXPECT_GT(drawn, 0);
    }
    EXPECT_EQ(frame->count(px(kA), c.x0, c.y0, c.x1, c.y1), drawn) << "drawn outside its box";
    // The rest keeps the background: the colour is opaque and nothing blends.
    EXPECT_EQ(frame->count(px(kBg)), kWidth * kHeight - drawn);
    for (const Probe& p : c.probes) {
        EXPECT_EQ(frame->at(p.x, p.y), p.drawn ? px(kA) : px(kBg)) << "at " << p.x << "," << p.y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, OneShape,
    testing::Values(
        ShapeCase{
            "FillRect",
            PKT_FILL_RECTS,
            shape(10, 8, 20, 15, kA),
            300,
            10,
            8,
            30,
            23,
            {{10, 8, true}, {29, 22, true}, {20, 15, true}, {9, 8, false}, {30, 8, false}, {10, 23, false}}},
        // Width 0xFFFF is 65535: to the right edge, never -1.
        ShapeCase{"FillRectWidth65535",
                  PKT_FILL_RECTS,
                  shape(10, 8, 0xFFFF, 5, kA),
                  54 * 5,
                  10,
                  8,
                  64,
                  13,
                  {{10, 8, true}, {63, 12, true}, {9, 8, false}}},
        ShapeCase{"FillRectHeight65535",
                  PKT_FILL_RECTS,
                  shape(5, 40, 3, 0xFFFF, kA),
                  3 * 8,
                  5,
                  40,
                  8,
                  48,
                  {{5, 40, true}, {7, 47, true}, {5, 39, false}}},
        // A corner at -1,-1 on the wire: the part on screen is drawn.
        ShapeCase{"FillRectAtMinusOne",
                  PKT_FILL_RECTS,
                  shape(-1, -1, 5, 5, kA),
                  16,
                  0,
                  0,
                  4,
                  4,
                  {{0, 0, true}, {3, 3, true}, {4, 4, false}}},
        ShapeCase{"DrawRectIsOutlineOnly",
                  PKT_DRAW_RECTS,
                  shape(10, 8, 20, 15, kA),
                  2 * (20 + 15) - 4,
                  10,
                  8,
                  30,
                  23,
                  {{10, 8, true},
                   {29, 8, true},
                   {10, 22, true},
                   {29, 22, true},
                   {20, 8, true},
                   {10, 15, true},
                   {11, 9, false},
                   {20, 15, false},
                   {28, 21, false}}},
        ShapeCase{
            "DrawRectWidth65535",
            PKT_DRAW_RECTS,
            shape(10, 8, 0xFFFF, 5, kA),
            54 + 54 + 3,
            10,
            8,
            64,
            13,
            {{10, 8, true}, {63, 8, true}, {63, 12, true}, {10, 10, true}, {63, 10, false}, {30, 10, false}}},
        ShapeCase{"FillEllipse",
                  PKT_FILL_ELLIPSES,
                  shape(32, 24, 10, 6, kA),
                  -1,
                  22,
                  18,
                  43,
                  31,
                  {{32, 24, true},
                   {22, 24, true},
                   {42, 24, true},
                   {32, 18, true},
                   {32, 30, true},
                   {27, 22, true},
                   {23, 19, false},
                   {43, 24, false},
                   {32, 31, false}}},
        ShapeCase{"DrawEllipseIsOutlineOnly",
                  PKT_DRAW_ELLIPSES,
                  shape(32, 24, 10, 6, kA),
                  -1,
                  22,
                  18,
                  43,
                  31,
                  {{22, 24, true},
                   {42, 24, true},
                   {32, 18, true},
                   {32, 30, true},
                   {32, 24, false},
                   {27, 22, false},
                   {37, 26, false}}},
        // A centre at -1 on the wire, not at 65535: part of it is on screen.
        ShapeCase{"FillEllipseAtMinusOne",
                  PKT_FILL_ELLIPSES,
                  shape(-1, -1, 5, 5, kA),
                  -1,
                  0,
                  0,
                  5,
                  5,
                  {{0, 0, true}, {2, 2, true}, {3, 0, true}, {4, 4, false}}},
        ShapeCase{"DrawEllipseAtMinusOne",
                  PKT_DRAW_ELLIPSES,
                  shape(-1, 10, 5, 5, kA),
                  -1,
                  0,
                  5,
                  5,
                  16,
                  {{4, 10, true}, {0, 10, false}, {2, 10, false}}}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- batches

TEST_F(Draw, EachShapeRecordCarriesItsOwnColourAndCoversWhatIsBelow) {
    auto frame = drawFrame(proto::fillRects({shape(0, 0, 20, 20, kA), shape(10, 10, 20, 20, kB)}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->count(px(kA)), 400 - 100);
    EXPECT_EQ(frame->count(px(kB)), 400);
    EXPECT_EQ(frame->at(15, 15), px(kB));
}

TEST_F(Draw, NegativeRadiusDrawsNothingButTheRestOfThePacketDraws) {
    for (PacketType type : {PKT_FILL_ELLIPSES, PKT_DRAW_ELLIPSES}) {
        SCOPED_TRACE(testing::Message() << "type " << int(type));
        auto frame =
            drawFrame(proto::shapes(type, {shape(32, 24, 0x8000, 5, kA), shape(32, 24, 5, 0x8000, kA),
                                           shape(32, 24, 0xFFFF, 0xFFFF, kA), shape(10, 10, 3, 3, kB)}));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->count(px(kA)), 0);
        EXPECT_EQ(frame->at(13, 10), px(kB));
        EXPECT_EQ(frame->at(7, 10), px(kB));
    }
}

// Count 0 is the count byte alone: the rectangle after it is a packet.
TEST_F(Draw, ShapeBatchOfZeroConsumesOnlyItsCount) {
    for (PacketType type : {PKT_FILL_RECTS, PKT_DRAW_RECTS, PKT_FILL_ELLIPSES, PKT_DRAW_ELLIPSES}) {
        SCOPED_TRACE(testing::Message() << "type " << int(type));
        auto frame =
            drawFrame(concat({proto::shapes(type, {}), proto::fillRects({shape(20, 20, 4, 4, kB)})}));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->count(px(kB)), 16);
        EXPECT_EQ(frame->count(px(kBg)), kWidth * kHeight - 16);
    }
}

TEST_F(Draw, ShapeBatchOfTwoHundredFiftyFive) {
    std::vector<proto::Rect> many;
    for (int i = 0; i < 255; ++i) many.push_back(shape(i % 64, i / 64, 1, 1, i % 2 ? kB : kA));
    auto frame = drawFrame(concat({proto::fillRects(many), proto::fillRects({shape(0, 40, 2, 2, kB)})}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->count(px(kA), 0, 0, kWidth, 4), 128);
    EXPECT_EQ(frame->count(px(kB), 0, 0, kWidth, 4), 127);
    EXPECT_EQ(frame->count(px(kB), 0, 40, 2, 42), 4);
}

// One ellipse of radius 32767 is over 100000 draw calls. Held back until the
// present, a hundred of them need most of a gigabyte; drawn at once they need
// nothing. Under a 256 MB address-space limit every one of them must still
// land, exactly as without a limit.
TEST(DrawMemory, HugeEllipsesAllDrawUnderAMemoryLimit) {
    if (clientUnderAddressSanitizer()) GTEST_SKIP() << "ASan cannot run under an address-space limit";
    const int r = 32767;
    std::vector<proto::Rect> outlines(99, shape(32, 24 - r, r, r, kA));
    outlines.push_back(shape(32, 30 - r, r, r, kB));  // the last one drawn, in its own colour
    const Bytes packets =
        concat({proto::fillScreen(kBg), proto::shapes(PKT_DRAW_ELLIPSES, outlines), proto::refresh()});

    auto drawWithLimit = [&](std::uint64_t limit) -> std::optional<Frame> {
        ClientOptions opts;
        opts.addressSpaceLimit = limit;
        Session s(opts);
        if (!s.start() || !s.server.send(packets)) return std::nullopt;
        return s.expectPresented(60s);
    };
    auto unlimited = drawWithLimit(0);
    auto limited = drawWithLimit(256ull << 20);
    ASSERT_TRUE(unlimited);
    ASSERT_TRUE(limited);
    ASSERT_GT(unlimited->count(px(kA)), 0);
    ASSERT_GT(unlimited->count(px(kB)), 0);
    int differ = 0;
    for (std::size_t i = 0; i < unlimited->pixels.size(); ++i)
        differ += unlimited->pixels[i] != limited->pixels[i];
    EXPECT_EQ(differ, 0) << "pixels lost under the limit";
}
