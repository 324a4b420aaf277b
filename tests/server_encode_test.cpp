// Bytes encoded once and sent many times: a Sprite is the image packet that
// Session::image would send, at any place; a Frame is the packets its calls
// encode, in order; and one shared frame goes, byte for byte, to sessions in
// several threads at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kit/session_pair.h"
#include "session_internal.h"
#include "vellitor/server.h"

using namespace vtest;
namespace vs = vellitor;
namespace proto = vellitor::protocol;

namespace {

// A 5x3 picture with some repetition in it, as sprites have.
std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> rgba;
    // Fifteen pixels of four bytes, 60 bytes in all; the size checks below rest on that length.
    // Red changes once, at pixel 8, green climbs by 7 from 0 to 98, and alpha is 0 at pixels 0, 4,
    // 8 and 12.
    for (int i = 0; i < 15; i++)
        rgba.insert(rgba.end(),
                    {std::uint8_t(i < 8 ? 200 : 20), std::uint8_t(i * 7), 90, std::uint8_t(i % 4 ? 255 : 0)});
    return rgba;
}

proto::Bytes cat(std::initializer_list<proto::Bytes> parts) { return proto::concat(parts); }

TEST(ServerEncodedOnce, SpritesAndFramesAreThePacketsTheCallsWouldSend) {
    const auto rgba = picture();
    const vs::Sprite sprite(5, 3, rgba);
    EXPECT_EQ(sprite.width(), 5);
    EXPECT_EQ(sprite.height(), 3);
    // The size is that of the compressed pixels alone, without any packet header.
    EXPECT_EQ(sprite.compressedSize(), proto::lz4Compress(rgba).size());

    struct Place {
        int x, y;
    };
    // An ordinary corner, a negative one, and both ends of the signed 16-bit range; 32768, one
    // further, is refused below.
    for (Place p : {Place{0, 0}, Place{-4, 7}, Place{32767, -32768}}) {
        proto::Bytes out = {0xAA};  // appended to what is there
        sprite.encode(p.x, p.y, out);
        // The leading 0xAA has to survive, so an encode that cleared or overwrote its output would
        // fail here.
        EXPECT_EQ(out, cat({{0xAA},
                            proto::rgbaImage(rgba, static_cast<std::int16_t>(p.x),
                                             static_cast<std::int16_t>(p.y), 5, 3)}));
    }

    // Both counts exceed the 255 records that go in one packet: 300 points must come out as 255 +
    // 45, and 256 rectangles as 255 + 1.
    std::vector<vs::Point> pts(300, vs::Point{3, 4});
    std::vector<vs::Rect> shapes(256, vs::Rect{1, 2, 3, 4, {5, 6, 7}});
    vs::Frame f;
    f.fillScreen({1, 2, 3});
    f.points(pts, {9, 9, 9});
    f.fillRects({shapes[0]});
    f.drawRects(shapes);
    const vs::Ellipse ellipse{1, 2, 3, 4, {5, 6, 7}};
    f.fillEllipses({ellipse});
    f.drawEllipses({ellipse});
    f.draw(sprite, 10, 20);
    f.image(-1, 2, 5, 3, rgba);
    const std::vector<vs::Point> first(pts.begin(), pts.begin() + 255), rest(pts.begin() + 255, pts.end());
    const std::vector<vs::Rect> firstShapes(shapes.begin(), shapes.begin() + 255);
    // The rectangles are all equal, so shapes[0] also stands for the 256th, alone in its second
    // packet. The sprite and the raw image must give the same kind of packet, differing only in
    // place.
    EXPECT_EQ(f.bytes(), cat({proto::fillScreen({1, 2, 3}), proto::points(first, {9, 9, 9}),
                              proto::points(rest, {9, 9, 9}), proto::fillRects({shapes[0]}),
                              proto::drawRects(firstShapes), proto::drawRects({shapes[0]}),
                              proto::fillEllipses({ellipse}), proto::drawEllipses({ellipse}),
                              proto::rgbaImage(rgba, 10, 20, 5, 3), proto::rgbaImage(rgba, -1, 2, 5, 3)}));
    // Emptied here so that the check after the refusals can tell whether one of them left bytes
    // behind.
    f.clear();
    EXPECT_TRUE(f.bytes().empty());

    // Arguments that cannot be encoded throw, and add nothing.
    auto invalid = [](const std::function<void()>& call) {
        // True only for an Error with the code InvalidArgument. Another code gives false, and an
        // exception of another type escapes and fails the test.
        try {
            call();
        } catch (const vs::Error& e) {
            return e.code() == vs::ErrorCode::InvalidArgument;
        }
        return false;
    };
    EXPECT_TRUE(invalid([&] { vs::Sprite(0, 3, rgba); }));
    // 5x2 needs 40 bytes and gets 60; the null case below has the right length, so only its
    // pointer is wrong.
    EXPECT_TRUE(invalid([&] { vs::Sprite(5, 2, rgba); }));
    EXPECT_TRUE(invalid([&] { vs::Sprite(5, 3, nullptr, 60); }));
    EXPECT_TRUE(invalid([&] { f.draw(sprite, 32768, 0); }));
    EXPECT_TRUE(invalid([&] { f.draw(vs::Sprite(), 0, 0); }));
    EXPECT_TRUE(invalid([&] { f.image(0, 0, 5, 4, rgba); }));
    EXPECT_TRUE(f.bytes().empty());
}

TEST(ServerEncodedOnce, OneFrameGoesAsItIsToSessionsInManyThreads) {
    const vs::Sprite sprite(5, 3, picture());
    auto frame = std::make_shared<vs::Frame>();
    frame->fillScreen({4, 5, 6});
    std::vector<vs::Rect> rects;
    for (int i = 0; i < 40; i++) rects.push_back({std::int16_t(i), std::int16_t(i), 3, 3, {200, 0, 0}});
    frame->fillRects(rects);
    frame->draw(sprite, 8, 9);
    // Const from here on: the threads read the same bytes without a lock, which holds only while
    // nobody changes the frame.
    const std::shared_ptr<const vs::Frame> shared = frame;

    constexpr int kSessions = 4, kFrames = 20;
    // The hello's 32x24 must match the size in each session's settings, and the rounds that follow
    // must mirror the draw loop in the threads.
    proto::Bytes expected = proto::serverHello(32, 24);
    for (int i = 0; i < kFrames; i++) {
        expected.insert(expected.end(), shared->bytes().begin(), shared->bytes().end());
        sprite.encode(i, -i, expected);
    }

    // Each session in a thread of its own, over a socket pair whose other
    // end a reader plays: it keeps everything sent, up to the bytes expected.
    std::string got[kSessions];
    std::vector<std::thread> servers;
    for (std::string& received : got) {
        // Capturing `received` by reference binds to the string in `got`, not to the loop's
        // variable, so it outlives the iteration. Each thread writes only its own string.
        servers.emplace_back([&received, &expected, shared, sprite] {
            auto read = [&received, &expected](int fd) {
                char buf[4096];
                pollfd p{fd, POLLIN, 0};
                // Ends at the expected length, on a poll that times out or fails, or when the
                // other end closes. Too few bytes then show up in the final comparison.
                while (received.size() < expected.size() && poll(&p, 1, static_cast<int>(kWait.count())) > 0) {
                    ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
                    if (r <= 0) break;
                    received.append(buf, static_cast<std::size_t>(r));
                }
            };
            // Declared before the session and so destroyed after it: the server's end closes
            // first, which releases a reader still waiting for bytes.
            kit::PairClient reader;
            vs::SessionSettings settings;
            settings.width = 32;
            settings.height = 24;
            vs::Session s = kit::pairSession(reader, settings, read);
            for (int i = 0; i < kFrames; i++) {
                s.draw(*shared);
                s.draw(sprite, i, -i);
            }
            s.flush();
        });
    }
    // The strings are complete, and may be read without a lock, only once their threads have been
    // joined.
    for (std::thread& t : servers) t.join();
    for (int k = 0; k < kSessions; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(proto::Bytes(got[k].begin(), got[k].end()), expected);
    }
}

}  // namespace
