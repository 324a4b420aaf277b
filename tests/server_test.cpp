// The server library against the real client: each call is checked on what
// the client does with it (the pixels of its frames, the samples it plays,
// the reports it sends, its window on an X server), and a bad argument is
// refused before anything of it is sent.
#include "vellitor/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "harness.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace vtest;
namespace vs = vellitor;
using Clock = std::chrono::steady_clock;

namespace {

// The sizes hang together: 160 / 8 gives 20 columns and 120 / 8 gives 15 rows, so the 300 cells of
// the grid below exactly fill the window. Change one and the others must follow.
constexpr int kW = 160, kH = 120;
const vs::Color kBg{10, 20, 30}, kA{200, 40, 60}, kB{30, 180, 90};

// Takes ints so that callers need no casts; the narrowing is unchecked, so pass only what fits 16
// bits. All three time-outs get the harness's own limit, kWait.
vs::ServerOptions options(int width = kW, int height = kH) {
    vs::ServerOptions o;
    o.width = static_cast<std::uint16_t>(width);
    o.height = static_cast<std::uint16_t>(height);
    o.tuning.handshakeTimeout = o.tuning.replyTimeout = o.tuning.sendTimeout = std::chrono::milliseconds(kWait);
    return o;
}

Pixel px(vs::Color c) { return Pixel{c.r, c.g, c.b}; }

// Host and port as the client's arguments. The port is read back from the server, so the server
// has to exist before its client is started.
std::vector<std::string> addressOf(const vs::Server& s) { return {"127.0.0.1", std::to_string(s.port())}; }

// 300 records, more than one packet holds, one to each 8x8 cell of a 20x15
// grid; a record lost, repeated or misplaced shows as a cell.
constexpr int kCells = 300, kCell = 8, kColumns = kW / kCell;
// The offset of 3 keeps a shape inside its own cell: an ellipse of radius 2 covers offsets 1 to 5
// of the 8, a 4x4 rectangle 3 to 6. Cell 299 is column 19, row 14, so its point lies at (155,
// 115).
int cellX(int i) { return (i % kColumns) * kCell + 3; }
int cellY(int i) { return (i / kColumns) * kCell + 3; }

// One rectangle (a size of w, h) or ellipse (radii w, h) per cell.
template <typename S = vs::Rect>
std::vector<S> grid(std::uint16_t w, std::uint16_t h, vs::Color c) {
    std::vector<S> out;
    for (int i = 0; i < kCells; i++)
        out.push_back({static_cast<std::int16_t>(cellX(i)), static_cast<std::int16_t>(cellY(i)), w, h, c});
    return out;
}

// Pixels of colour c in cell i, or -1 when some pixel of the cell is neither
// c nor the background.
int cellPixels(const Frame& f, int i, vs::Color c) {
    // Needs a frame cleared to kBg first, since any third colour gives -1. An empty cell gives 0,
    // which is how a lost record differs from a misplaced one of another colour.
    int x0 = (i % kColumns) * kCell, y0 = (i / kColumns) * kCell, n = 0;
    for (int y = y0; y < y0 + kCell; y++)
        for (int x = x0; x < x0 + kCell; x++) {
            if (f.at(x, y) == px(c))
                n++;
            else if (f.at(x, y) != px(kBg))
                return -1;
        }
    return n;
}

// Every cell holds exactly `each` pixels of c (0: at least one).
::testing::AssertionResult everyCell(const Frame& f, vs::Color c, int each) {
    // Stops at the first bad cell and names it. Zero pixels fail even when `each` is 0. For
    // example a filled 3x2 rectangle must give 6, and a 4x4 outline 16 - 4 = 12.
    for (int i = 0; i < kCells; i++) {
        int n = cellPixels(f, i, c);
        if (n < 0 || n == 0 || (each > 0 && n != each))
            return ::testing::AssertionFailure() << "cell " << i << " holds " << n << " pixels of the colour";
    }
    return ::testing::AssertionSuccess();
}

// A client playing one session of its own server.
class ServerPlayed : public ::testing::Test {
protected:
    // The order matters: the server opens its port, the client is pointed at it, and accept then
    // waits up to kWait for that client. Tests wrap the call in ASSERT_NO_FATAL_FAILURE, because a
    // fatal failure in here would only leave this function.
    void start(const ClientOptions& opts = {}, int width = kW, int height = kH) {
        server = std::make_unique<vs::Server>(options(width, height));
        client = std::make_unique<Client>(addressOf(*server), opts);
        player.emplace(server->accept(kWait));
    }

    // Presents and waits for the client to show that very frame, by its number. Only frames
    // presented through this helper are counted, so a test that also calls player->present()
    // itself would wait for the wrong one.
    std::optional<Frame> present() {
        player->present();
        return client->waitForFrame(++frames);
    }

    // Members are destroyed in reverse order: the session first, then the client, and the server
    // last.
    std::unique_ptr<vs::Server> server;
    std::unique_ptr<Client> client;
    std::optional<vs::Session> player;
    int frames = 0;
};

// All cases share one session, so a call that leaves the stream out of step also spoils the cases
// after it.
TEST_F(ServerPlayed, EveryDrawingCallShowsOnTheFrame) {
    // A 4x2 image: an opaque top row, then two transparent pixels and two
    // opaque ones.
    std::vector<std::uint8_t> img;
    for (int i = 0; i < 4; i++) img.insert(img.end(), {kA.r, kA.g, kA.b, 255});
    // The fourth byte is the alpha: 0 for the first two pixels of the lower row, 255 for the last
    // two. Both rows together make 4 * 2 * 4 = 32 bytes.
    for (int i = 0; i < 4; i++) img.insert(img.end(), {kB.r, kB.g, kB.b, std::uint8_t(i < 2 ? 0 : 255)});

    struct Case {
        const char* name;
        std::function<void(vs::Session&)> draw;
        std::function<void(const Frame&)> check;
    };
    const Case cases[] = {
        {"fillScreen", [](vs::Session& s) { s.fillScreen(kA); },
         [](const Frame& f) { EXPECT_EQ(f.count(px(kA)), kW * kH); }},
        {"points, split",
         [](vs::Session& s) {
             std::vector<vs::Point> pts;
             for (int i = 0; i < kCells; i++)
                 pts.push_back({static_cast<std::int16_t>(cellX(i)), static_cast<std::int16_t>(cellY(i))});
             s.points(pts, kA);
         },
         [](const Frame& f) { EXPECT_TRUE(everyCell(f, kA, 1)); }},
        {"fillRects, split", [](vs::Session& s) { s.fillRects(grid(3, 2, kA)); },
         [](const Frame& f) { EXPECT_TRUE(everyCell(f, kA, 6)); }},
        {"drawRects, split", [](vs::Session& s) { s.drawRects(grid(4, 4, kA)); },
         [](const Frame& f) { EXPECT_TRUE(everyCell(f, kA, 12)); }},
        {"fillEllipses, split", [](vs::Session& s) { s.fillEllipses(grid<vs::Ellipse>(2, 2, kA)); },
         [](const Frame& f) { EXPECT_TRUE(everyCell(f, kA, 0)); }},
        {"drawEllipses, split", [](vs::Session& s) { s.drawEllipses(grid<vs::Ellipse>(2, 2, kA)); },
         [](const Frame& f) {
             // 0 asks only for some pixels in each cell and leaves the exact shape of a small
             // ellipse open. A filled one would pass this too, hence the look at a centre below.
             EXPECT_TRUE(everyCell(f, kA, 0));
             EXPECT_EQ(f.at(cellX(299), cellY(299)), px(kBg)) << "an outline, not filled";
         }},
        {"single shapes",
         [](vs::Session& s) {
             s.fillRect(4, 4, 10, 8, kA);
             s.drawRect(20, 4, 10, 8, kB);
             s.fillEllipse(60, 30, 6, 4, kA);
             s.drawEllipse(100, 30, 6, 4, kB);
         },
         [](const Frame& f) {
             EXPECT_EQ(f.count(px(kA), 0, 0, 16, 16), 80);
             // An outline of 10x8: two rows of 10 and two columns of 8, less the four corners
             // counted twice, makes 32. The bounds given to count leave out their right and lower
             // ends.
             EXPECT_EQ(f.count(px(kB), 16, 0, 40, 16), 2 * 10 + 2 * 8 - 4);
             EXPECT_EQ(f.at(60, 30), px(kA));
             // A radius of 6 reaches the pixel 6 away from the centre and no further: 66 is
             // coloured, 67 is background.
             EXPECT_EQ(f.at(66, 30), px(kA));
             EXPECT_EQ(f.at(67, 30), px(kBg));
             EXPECT_EQ(f.at(100, 30), px(kBg));
             EXPECT_EQ(f.at(106, 30), px(kB));
             EXPECT_EQ(f.at(100, 26), px(kB));
         }},
        {"image, blended, partly off screen",
         [&](vs::Session& s) {
             s.fillRect(50, 50, 4, 2, kB);
             s.image(50, 50, 4, 2, img);  // over kB: the transparent pixels keep it
             // Image column 1 lands on x 0 and column 3 on x 2, all in screen row 0. Column 1 is
             // transparent, so only x 1 and 2 take kB.
             s.image(-1, -1, 4, 2, img);  // only the lower row shows, from its second pixel
             // Starts at x 158, so just two of the four columns are on screen: two kA pixels in
             // row 20, and two transparent ones in row 21.
             s.image(kW - 2, 20, 4, 2, img.data(), img.size());
         },
         [](const Frame& f) {
             EXPECT_EQ(f.count(px(kA), 50, 50, 54, 51), 4);
             EXPECT_EQ(f.count(px(kB), 50, 51, 54, 52), 4);
             EXPECT_EQ(f.at(0, 0), px(kBg));  // transparent
             EXPECT_EQ(f.at(1, 0), px(kB));
             EXPECT_EQ(f.at(2, 0), px(kB));
             EXPECT_EQ(f.at(kW - 1, 21), px(kBg));
             EXPECT_EQ(f.count(px(kA), kW - 2, 20, kW, 21), 2);
             // Counted over the whole frame: 4 from the first image and 2 from the one cut at the
             // right edge. The opaque top row of the image at (-1, -1) must not turn up anywhere.
             EXPECT_EQ(f.count(px(kA)), 4 + 2);
         }},
        {"a sprite drawn twice, and a recorded frame with it",
         [&](vs::Session& s) {
             const vs::Sprite sprite(4, 2, img);
             s.draw(sprite, 50, 50);
             s.draw(sprite, 10, 90);
             // A vs::Frame records drawing calls and sends nothing until s.draw(f). The plain
             // Frame in the checks is something else, the pixels the client showed.
             vs::Frame f;
             f.fillRects({{100, 10, 3, 2, kB}});
             f.draw(sprite, 120, 60);
             s.draw(f);
         },
         [](const Frame& f) {
             EXPECT_EQ(f.count(px(kA), 50, 50, 54, 51), 4);
             EXPECT_EQ(f.count(px(kA), 10, 90, 14, 91), 4);
             EXPECT_EQ(f.count(px(kA), 120, 60, 124, 61), 4);
             EXPECT_EQ(f.count(px(kB), 100, 10, 103, 12), 6);
             EXPECT_EQ(f.count(px(kB), 122, 61, 124, 62), 2);
             EXPECT_EQ(f.count(px(kA)), 12);
             // The recorded rectangle gives 3 * 2 = 6 pixels, and each of the three sprites adds
             // the two opaque pixels of its lower row.
             EXPECT_EQ(f.count(px(kB)), 6 + 3 * 2);
         }},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes what the case before left, so that each check can count over the whole frame
        // against a known background.
        player->fillScreen(kBg);
        c.draw(*player);
        auto frame = present();
        ASSERT_TRUE(frame);
        c.check(*frame);
    }
    EXPECT_EQ(player->frames(), std::size(cases));
}

TEST_F(ServerPlayed, WindowSizeSetsTheNextFrame) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Smaller, then narrow but taller than the start, then back to the starting size, so both
    // growing and shrinking are covered in each direction.
    for (auto [w, h] : {std::pair{100, 50}, std::pair{1, 300}, std::pair{kW, kH}}) {
        player->setWindowSize(w, h);
        // The session reports the new size at once, before any frame of that size has been
        // presented.
        EXPECT_EQ(player->width(), w);
        EXPECT_EQ(player->height(), h);
        player->fillScreen(kA);
        auto frame = present();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, w);
        EXPECT_EQ(frame->height, h);
        EXPECT_EQ(frame->count(px(kA)), w * h);
    }
}

TEST_F(ServerPlayed, AudioChunksPlayInOrder) {
    ClientOptions opts;
    // SDL's disk driver writes the samples to a file instead of a sound device. The file name is
    // relative, and the test looks for it in the client's directory.
    opts.audioDriver = "disk";
    opts.env = {{"SDL_DISKAUDIOFILE", "played.raw"}};
    ASSERT_NO_FATAL_FAILURE(start(opts));
    // No 0x80 (silence) in the samples, so the run is seen exactly.
    std::vector<std::uint8_t> run;
    // i % 127 stays within 0 to 126, below 0x80. 7001 is no multiple of 127, so the run ends
    // partway through a cycle.
    for (int i = 0; i < 7001; i++) run.push_back(static_cast<std::uint8_t>(i % 127));
    // Sent as chunks of 4000, 0 and 3001 bytes. The search below wants the run in one piece, so
    // neither the seams nor the empty chunk may add or drop a sample.
    player->audio(run.data(), 4000);
    player->audio(run.data() + 4000, 0);
    player->audio(std::vector<std::uint8_t>(run.begin() + 4000, run.end()));
    player->present();

    std::vector<std::uint8_t> played;
    auto found = [&] {
        // The client is still writing the file, so every poll reads it afresh from the start;
        // `played` keeps the last reading for the count below.
        std::ifstream in(client->dir() + "/played.raw", std::ios::binary);
        played.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return std::search(played.begin(), played.end(), run.begin(), run.end()) != played.end();
    };
    ASSERT_TRUE(waitUntil(found)) << played.size() << " bytes played, not holding the run";
    std::size_t notSilence = 0;
    // Finding the run does not show that it played only once. Counting every byte other than
    // silence catches repeated or stray samples around it.
    for (std::uint8_t b : played) notSilence += b != 0x80;
    EXPECT_EQ(notSilence, run.size()) << "samples played that were not sent";
}

TEST_F(ServerPlayed, PacingSleepsOutEachSlotAndNeverBursts) {
    ASSERT_NO_FATAL_FAILURE(start({}, 16, 16));
    const auto slot = std::chrono::milliseconds(50);
    // Read before the rate is set, so the time measured covers all six slots. At 20 frames a
    // second a slot is 50 ms, so six take at least 300 ms; a slow machine only adds to that.
    auto t0 = Clock::now();
    player->setFrameRate(20);
    for (int i = 0; i < 6; i++) player->present();
    EXPECT_GE(Clock::now() - t0, 6 * slot);

    // Late by four slots: the next frame leaves at once, the one after a
    // whole slot later, not in a burst to make up for the lost ones.
    std::this_thread::sleep_for(4 * slot);
    player->present();
    // Taken once the late frame has left, so what follows measures the gap to the next one alone.
    // The 5 ms allowed below cover the delay before this reading.
    auto late = Clock::now();
    player->present();
    EXPECT_GE(Clock::now() - late, slot - std::chrono::milliseconds(5));

    player->setFrameRate(0);
    // Six paced frames and the two after the pause; frames() counts presents, not the slots that
    // were missed.
    EXPECT_EQ(player->frames(), 8u);
}

TEST_F(ServerPlayed, InputReportsWithoutInput) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(player->keyboard().keys.empty());
    EXPECT_EQ(player->mouse().buttons, 0);
    // The replies consumed exactly: a frame still presents.
    EXPECT_TRUE(present());
}

TEST_F(ServerPlayed, BadArgumentsAreRefusedAndNothingIsSent) {
    ASSERT_NO_FATAL_FAILURE(start());
    // 4 * 4 * 4 = 64 bytes, exactly a 4x4 image, so 63 and 65 below are each one byte off; `one`
    // holds a single pixel.
    std::vector<std::uint8_t> pixels(4 * 4 * 4, 255), one(4, 255);
    const std::uint8_t* anywhere = pixels.data();  // never read: the size is refused first
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(vs::Session&)> call;
    };
    const Case cases[] = {
        {"title of 256 bytes", [](vs::Session& s) { s.setWindowTitle(std::string(256, 'a')); }},
        {"title with a zero byte", [](vs::Session& s) { s.setWindowTitle(std::string("ab\0cd", 5)); }},
        {"image buffer one byte short", [&](vs::Session& s) { s.image(0, 0, 4, 4, pixels.data(), 63); }},
        {"image buffer one byte long", [&](vs::Session& s) { s.image(0, 0, 4, 4, pixels.data(), 65); }},
        {"image buffer of another shape", [&](vs::Session& s) { s.image(0, 0, 2, 4, pixels); }},
        {"image width 0", [&](vs::Session& s) { s.image(0, 0, 0, 4, {}); }},
        {"image width -4", [&](vs::Session& s) { s.image(0, 0, -4, -4, pixels); }},
        {"image height 32768", [&](vs::Session& s) { s.image(0, 0, 1, 32768, anywhere, 4 * 32768); }},
        {"image larger than an LZ4 block",
         [&](vs::Session& s) { s.image(0, 0, 32767, 32767, anywhere, std::size_t(32767) * 32767 * 4); }},
        {"image without pixels", [](vs::Session& s) { s.image(0, 0, 1, 1, nullptr, 4); }},
        {"image x 32768", [&](vs::Session& s) { s.image(32768, 0, 1, 1, one); }},
        {"image y -32769", [&](vs::Session& s) { s.image(0, -32769, 1, 1, one); }},
        {"rect x 40000", [](vs::Session& s) { s.fillRect(40000, 0, 1, 1, kA); }},
        {"rect y -32769", [](vs::Session& s) { s.drawRect(0, -32769, 1, 1, kA); }},
        {"rect width -1", [](vs::Session& s) { s.fillRect(0, 0, -1, 1, kA); }},
        {"rect height 65536", [](vs::Session& s) { s.drawRect(0, 0, 1, 65536, kA); }},
        {"ellipse centre -40000", [](vs::Session& s) { s.fillEllipse(-40000, 0, 1, 1, kA); }},
        {"ellipse radius 70000", [](vs::Session& s) { s.fillEllipse(0, 0, 70000, 1, kA); }},
        {"ellipse radius -1", [](vs::Session& s) { s.drawEllipse(0, 0, 1, -1, kA); }},
        {"window width 65536", [](vs::Session& s) { s.setWindowSize(65536, 10); }},
        {"window height -1", [](vs::Session& s) { s.setWindowSize(10, -1); }},
        {"window width 0", [](vs::Session& s) { s.setWindowSize(0, 10); }},
        {"window height 0", [](vs::Session& s) { s.setWindowSize(10, 0); }},
        {"window x -1", [](vs::Session& s) { s.setWindowPosition(-1, 0); }},
        {"window y 65536", [](vs::Session& s) { s.setWindowPosition(0, 65536); }},
        // X would put these at -1 and -32768.
        {"window x 65535", [](vs::Session& s) { s.setWindowPosition(65535, 0); }},
        {"window y 32768", [](vs::Session& s) { s.setWindowPosition(0, 32768); }},
        {"audio chunk of 2^31 bytes", [&](vs::Session& s) { s.audio(anywhere, std::size_t(1) << 31); }},
        {"audio without samples", [](vs::Session& s) { s.audio(nullptr, 10); }},
        {"frame rate -1", [](vs::Session& s) { s.setFrameRate(-1); }},
        {"frame rate NaN", [&](vs::Session& s) { s.setFrameRate(nan); }},
        {"frame rate infinite", [&](vs::Session& s) { s.setFrameRate(inf); }},
    };
    // Accepted at the limits: these go out, and the stream stays in step.
    player->setWindowTitle(std::string(255, 't'));
    player->setWindowTitle("");
    // The extremes of a signed 16-bit position, far outside the window, so the call is accepted
    // without marking the frame checked below.
    player->image(-32768, 32767, 1, 1, one);
    player->fillRect(32767, -32768, 65535, 65535, kA);
    player->setWindowPosition(32767, 0);
    player->setWindowPosition(0, 32767);
    // A null pointer is fine for a chunk of no bytes; with a length of 10 it is one of the refused
    // cases.
    player->audio(nullptr, 0);
    player->setFrameRate(0);

    // Drawn before the refused calls and presented after them, so anything they let through would
    // disturb this picture or the stream behind it.
    player->fillScreen(kBg);
    player->fillRect(4, 4, 10, 8, kA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must throw vs::Error with InvalidArgument. ADD_FAILURE does not end the loop,
        // so one run reports every call that was wrongly accepted.
        try {
            c.call(*player);
            ADD_FAILURE() << "accepted";
        } catch (const vs::Error& e) {
            EXPECT_EQ(e.code(), vs::ErrorCode::InvalidArgument) << e.what();
        }
    }
    auto frame = present();
    ASSERT_TRUE(frame);
    // The refused window sizes must change neither the client's frame nor, as the last check
    // shows, the size the session keeps.
    EXPECT_EQ(frame->width, kW);
    EXPECT_EQ(frame->height, kH);
    EXPECT_EQ(frame->count(px(kA)), 80);
    EXPECT_EQ(frame->count(px(kBg)), kW * kH - 80);
    EXPECT_EQ(client->countLog("Unknown packet type"), 0);
    EXPECT_EQ(player->width(), kW);
}

// Title, position and real input need an X server: one for the suite.
class ServerOnX : public XServerTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(display().empty()) << "Xvfb did not start";
        // Larger than the default size, because the mouse test points at y 300, which a window 120
        // high would not contain.
        server = std::make_unique<vs::Server>(options(640, 480));
        client = std::make_unique<Client>(addressOf(*server), onDisplay(display()));
        player.emplace(server->accept(kWait));
        player->present();
        // present() does not wait for the KEEP_ALIVE; a request waits for
        // every reply before its own. The window is final once it came.
        player->mouse();
        window = findWindow(display(), client->pid());
        ASSERT_FALSE(window.empty()) << "no window of the client";
    }

    std::unique_ptr<vs::Server> server;
    std::unique_ptr<Client> client;
    std::optional<vs::Session> player;
    std::string window;
};

TEST_F(ServerOnX, TitleAndPositionReachTheWindow) {
    // Two-byte UTF-8 characters, the longest title accepted, and an empty one, which must replace
    // the long title before it.
    const std::string titles[] = {"Vellitor \xc3\xa9t\xc3\xa9", std::string(255, 'x'), ""};
    for (const std::string& t : titles) {
        player->setWindowTitle(t);
        // No frame or request follows, so the title has to be flushed before the window is polled
        // for it.
        player->flush();
        EXPECT_TRUE(waitUntil(
            [&] {
                return xdotool(display(), {"getwindowname", window}).out == t;
            },
            5s))
            << "title " << t;
    }
    for (auto [x, y] : {std::pair{200, 150}, std::pair{0, 0}, std::pair{1000, 700}}) {
        player->setWindowPosition(x, y);
        player->flush();
        std::string want = "Position: " + std::to_string(x) + "," + std::to_string(y);
        EXPECT_TRUE(waitUntil(
            [&] {
                return xdotool(display(), {"getwindowgeometry", window}).out.find(want) != std::string::npos;
            },
            5s))
            << want;
    }
}

TEST_F(ServerOnX, KeyboardAndMouseReportsFollowRealInput) {
    // Keys go to the window that has the focus, so the focus is asked for again on every poll
    // until the X server reports this window.
    ASSERT_TRUE(waitUntil([&] {
        xdotool(display(), {"windowfocus", window}, 2s);
        return xdotool(display(), {"getwindowfocus"}, 2s).out == window;
    })) << "the window never took the focus";
    // Keys and button are pressed but not released, so the state holds while the reports are
    // polled. The pointer position is relative to the window, like the one in the report.
    ASSERT_EQ(xdotool(display(), {"keydown", "shift", "a", "mousemove", "--window", window, "10", "300",
                                  "mousedown", "3"})
                  .code,
              0);
    // Declared outside the poll so that a failure can print the last report. Asking for exactly
    // two keys also rules out extra ones.
    vs::KeyboardReport keys;
    EXPECT_TRUE(waitUntil([&] {
        keys = player->keyboard();
        return keys.keys.size() == 2;
    })) << keys.keys.size()
        << " keys";
    EXPECT_TRUE(keys.held(KEY_A));
    EXPECT_TRUE(keys.held(KEY_LSHIFT));
    vs::MouseReport m;
    EXPECT_TRUE(waitUntil([&] {
        m = player->mouse();
        return m.buttons == vs::protocol::MOUSE_RIGHT && m.x == 10 && m.y == 300;
    })) << m.x
        << "," << m.y << " buttons " << int(m.buttons);
    xdotool(display(), {"keyup", "shift", "a", "mouseup", "3"});
    // Released keys and buttons must leave the reports again; one poll has to find both empty.
    EXPECT_TRUE(waitUntil([&] { return player->keyboard().keys.empty() && player->mouse().buttons == 0; }));
}

}  // namespace
