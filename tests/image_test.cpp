// PKT_LZ4_IMAGE against the real client: where and how images land in the
// presented frame, which packets are skipped (silently or with the one log
// line), and that every skipped packet is consumed whole so the stream stays
// in step.
#include <SDL.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "session.h"

// After everything else: Xlib's macros (None, Bool, Status) clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace vtest;
namespace proto = vellitor::protocol;

namespace {

constexpr int kW = Session::kWidth, kH = Session::kHeight;
constexpr std::uint32_t k2To31 = 0x80000000u;
const char* const kLz4Failed = "LZ4 Decompression Failed!";
const Pixel kBg{20, 40, 240};

struct Rgba {
    std::uint8_t r, g, b, a;
};

// An image as the server holds it: w * h RGBA pixels, rows top first.
struct Image {
    int w = 0, h = 0;
    Bytes rgba;

    static Image solid(int w, int h, Rgba c) {
        Image img{w, h, {}};
        for (int i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {c.r, c.g, c.b, c.a});
        return img;
    }
    // Every pixel a different opaque colour, so a shifted, flipped, scaled or
    // byte-swapped copy cannot pass for the original.
    static Image pattern(int w, int h) {
        Image img{w, h, {}};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.rgba.insert(img.rgba.end(), {std::uint8_t(x * 7 + 1), std::uint8_t(y * 5 + 100),
                                                 std::uint8_t(x ^ (y * 3)), 255});
        return img;
    }
    Pixel at(int x, int y) const {
        const std::uint8_t* p = &rgba[static_cast<std::size_t>(y * w + x) * 4];
        return Pixel{p[0], p[1], p[2], p[3]};
    }
    Bytes packet(int x, int y) const {
        return proto::rgbaImage(rgba, std::int16_t(x), std::int16_t(y), std::int16_t(w), std::int16_t(h));
    }
};

// What the frame should hold: the background with opaque images laid over it.
struct Canvas {
    std::vector<Pixel> px;
    explicit Canvas(Pixel bg = kBg) : px(kW * kH, bg) {}
    Canvas& draw(const Image& img, int x0, int y0) {
        for (int y = 0; y < img.h; ++y)
            for (int x = 0; x < img.w; ++x)
                if (x0 + x >= 0 && x0 + x < kW && y0 + y >= 0 && y0 + y < kH)
                    px[(y0 + y) * kW + x0 + x] = img.at(x, y);
        return *this;
    }
    Pixel at(int x, int y) const { return px[y * kW + x]; }
};

void expectFrame(const std::optional<Frame>& f, const Canvas& want) {
    ASSERT_TRUE(f) << "no frame";
    ASSERT_EQ(f->width, kW);
    ASSERT_EQ(f->height, kH);
    int wrong = 0;
    std::ostringstream first;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (f->at(x, y) != want.at(x, y) && wrong++ < 5)
                first << " (" << x << "," << y << ") is " << f->at(x, y) << " not " << want.at(x, y) << ";";
    EXPECT_EQ(wrong, 0) << "pixels differ, first:" << first.str();
}

// The client runs on the dummy driver; each test gets its own.
class ImageTest : public ClientTest {
protected:
    void SetUp() override { ASSERT_TRUE(start()); }

    void TearDown() override {
        if (!client || HasFatalFailure()) return;
        client->terminate();
        expectCleanExit(*client);
    }

    // Background, the packets one by one, and a refresh.
    std::optional<Frame> frameOf(const std::vector<Bytes>& packets) {
        bool sent = server.send(proto::fillScreen({kBg.r, kBg.g, kBg.b}));
        for (const Bytes& p : packets) sent = sent && server.send(p);
        if (!sent) {
            ADD_FAILURE() << "send failed";
            return std::nullopt;
        }
        return present();
    }
};

// ------------------------------------------------------------ placement

TEST_F(ImageTest, OpaqueImagesLandUnscaledAtTheirPositionAndAreClipped) {
    const Image pat = Image::pattern(8, 6);
    const Image wide = Image::pattern(100, 3);
    struct Case {
        const char* name;
        const Image& img;
        int x, y;
    } cases[] = {
        {"inside", pat, 10, 5},
        {"at the origin", pat, 0, 0},
        {"negative x and y", pat, -3, -2},
        {"past the right and bottom edges", pat, kW - 5, kH - 4},
        {"entirely left of and above the window", pat, -8, -6},
        {"entirely past the bottom-right corner", pat, kW, kH},
        {"wider than the window", wide, -10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectFrame(frameOf({c.img.packet(c.x, c.y)}), Canvas().draw(c.img, c.x, c.y));
    }
}

TEST_F(ImageTest, LaterImageCoversEarlierOne) {
    const Image red = Image::solid(12, 10, {230, 10, 10, 255});
    const Image pat = Image::pattern(8, 6);
    expectFrame(frameOf({red.packet(5, 5), pat.packet(10, 9)}), Canvas().draw(red, 5, 5).draw(pat, 10, 9));
    expectFrame(frameOf({pat.packet(10, 9), red.packet(5, 5)}), Canvas().draw(pat, 10, 9).draw(red, 5, 5));
}

// The client keeps its image buffers and texture from one image to the next:
// whatever size came before, an image draws its own pixels and no others.
TEST_F(ImageTest, EachImageDrawsOnlyItselfWhateverCameBefore) {
    const Image big = Image::pattern(30, 20), small = Image::solid(5, 4, {230, 10, 10, 255});
    const Image wide = Image::pattern(60, 3), tall = Image::pattern(3, 40);
    struct Case {
        const char* name;
        const Image& img;
        int x, y;
    } cases[] = {
        {"big", big, 2, 2},
        {"small after big", small, 30, 20},
        {"wider, lower", wide, 1, 40},
        {"taller, narrower", tall, 50, 1},
        {"big again", big, 20, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectFrame(frameOf({c.img.packet(c.x, c.y)}), Canvas().draw(c.img, c.x, c.y));
    }
    // Two in one frame, the smaller second: nothing of the first leaks into it.
    expectFrame(frameOf({big.packet(0, 0), small.packet(40, 30)}),
                Canvas().draw(big, 0, 0).draw(small, 40, 30));
}

TEST_F(ImageTest, AlphaBlendsOverWhatIsThere) {
    const Rgba src{200, 100, 50, 0};
    const int x0 = 6, y0 = 4, w = 10, h = 7;
    for (int a : {0, 128, 255}) {
        SCOPED_TRACE("alpha " + std::to_string(a));
        auto f = frameOf({Image::solid(w, h, {src.r, src.g, src.b, std::uint8_t(a)}).packet(x0, y0)});
        ASSERT_TRUE(f);
        // SDL's blend, to within its rounding.
        auto blend = [a](int s, int d) { return (s * a + d * (255 - a)) / 255.0; };
        const double want[3] = {blend(src.r, kBg.r), blend(src.g, kBg.g), blend(src.b, kBg.b)};
        int wrong = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                Pixel p = f->at(x, y);
                bool inside = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
                bool ok = inside ? std::fabs(p.r - want[0]) <= 1.0 && std::fabs(p.g - want[1]) <= 1.0 &&
                                       std::fabs(p.b - want[2]) <= 1.0
                                 : p == kBg;
                if (!ok && wrong++ < 3)
                    ADD_FAILURE() << "(" << x << "," << y << ") is " << p
                                  << (inside ? ", inside" : ", outside") << " the image";
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(ImageTest, DecodedBytesBeyondTheImageAreIgnored) {
    // 4x4 red followed by four more rows' worth of green in the same block.
    const Image red = Image::solid(4, 4, {230, 10, 10, 255});
    Bytes raw = red.rgba;
    const Bytes green = Image::solid(4, 4, {10, 230, 10, 255}).rgba;
    raw.insert(raw.end(), green.begin(), green.end());
    expectFrame(frameOf({proto::rgbaImage(raw, 20, 20, 4, 4)}), Canvas().draw(red, 20, 20));
}

// ------------------------------------------------------------ skipped packets

// Each packet is followed by a marker image: the frame must show the marker
// and nothing of the packet, and the log exactly the lines expected.
TEST_F(ImageTest, BadPacketsDrawNothingAndTheNextPacketRuns) {
    const Image red = Image::solid(4, 4, {230, 10, 10, 255});  // 64 bytes
    const Bytes redBlock = proto::lz4Compress(red.rgba);
    const Bytes halfBlock = proto::lz4Compress(Bytes(red.rgba.begin(), red.rgba.begin() + 32));
    Bytes longer = red.rgba;
    longer.insert(longer.end(), red.rgba.begin(), red.rgba.end());
    const Bytes longBlock = proto::lz4Compress(longer);  // decodes to 128 bytes
    auto packet = [](const Bytes& block, std::uint32_t dsize, int w, int h) {
        return proto::lz4Image(block, dsize, 2, 2, std::int16_t(w), std::int16_t(h));
    };
    struct Case {
        const char* name;
        Bytes packet;
        int failures;  // "LZ4 Decompression Failed!" lines it must log
    } cases[] = {
        {"width 0", packet(redBlock, 64, 0, 4), 0},
        {"height 0", packet(redBlock, 64, 4, 0), 0},
        {"width -1", packet(redBlock, 64, -1, 4), 0},
        {"width field 0x8000", packet(redBlock, 64, -32768, 4), 0},
        {"height field 0x8000", packet(redBlock, 64, 4, -32768), 0},
        {"decompressed size 0", packet(redBlock, 0, 4, 4), 0},
        {"decoded fewer bytes than w*h*4, capacity as large", packet(halfBlock, 64, 4, 4), 0},
        {"decoded fewer bytes than w*h*4, capacity as small", packet(halfBlock, 32, 4, 4), 0},
        {"32767x32767 from 64 bytes (w*h*4 needs 33 bits)", packet(redBlock, 64, 32767, 32767), 0},
        {"decompressed size 2^31", packet(redBlock, k2To31, 4, 4), 0},
        {"decompressed size 2^32-1", packet(redBlock, 0xFFFFFFFFu, 4, 4), 0},
        {"compressed size 0", packet({}, 64, 4, 4), 1},
        {"block cut short", packet(Bytes{0x50, 'a', 'b'}, 64, 4, 4), 1},
        {"match before the start of the output", packet(Bytes{0x04, 0x10, 0x00, 0x00}, 64, 4, 4), 1},
        {"block decodes past its capacity", packet(longBlock, 64, 4, 4), 1},
        {"block decodes to no bytes", packet(Bytes{0x00}, 64, 4, 4), 1},
    };
    // The client keeps its image texture, sized by the images before. After
    // a 4-wide marker the 4x4 blocks decode straight into that texture; after
    // a 5-wide one they go through a separate buffer. Both must draw nothing.
    for (const Image& marker : {Image::pattern(4, 5), Image::pattern(5, 5)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", after a marker " + std::to_string(marker.w) + " wide");
            std::size_t before = client->log().size();
            expectFrame(frameOf({c.packet, marker.packet(30, 30)}), Canvas().draw(marker, 30, 30));
            // Logged before the KEEP_ALIVE was sent, so already in the file.
            auto lines = linesSince(*client, before);
            EXPECT_EQ(lines, std::vector<std::string>(c.failures, std::string("INFO: ") + kLz4Failed))
                << joined(lines);
        }
    }
}

// ------------------------------------------------------------ huge sizes

// The filler is 0x02 bytes: a client out of step reads them as image packets
// of about 33 MB each that fail to decode, which the log would show.
constexpr std::uint8_t kFiller = vellitor::protocol::PKT_LZ4_IMAGE;

TEST_F(ImageTest, CompressedSizeOf2To31IsConsumedAndSkipped) {
    const Image marker = Image::pattern(5, 5);
    const std::size_t logStart = client->log().size();
    ASSERT_TRUE(server.send(proto::fillScreen({kBg.r, kBg.g, kBg.b})));
    ASSERT_TRUE(server.send(proto::lz4ImageHeader(k2To31, 64, 0, 0, 4, 4)));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.sendFiller(k2To31, kFiller));
    ASSERT_TRUE(server.send(marker.packet(30, 30)));
    auto f = present();
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("2^31 bytes of block skipped in %lld ms\n", static_cast<long long>(ms));
    RecordProperty("skip_2to31_ms", static_cast<int>(ms));
    expectFrame(f, Canvas().draw(marker, 30, 30));
    EXPECT_EQ(joined(linesSince(*client, logStart)), "");
}

// A header may claim an image of 2 GB; until its block decodes to that much,
// the client must not fill memory for it (a texture of that size, cleared,
// would be 2 GB resident). The peak resident size tells.
TEST_F(ImageTest, HugeImageWhoseBlockDoesNotDecodeFillsNoMemory) {
    const std::uint64_t peakBefore = procStatusBytes(client->pid(), "VmHWM");
    ASSERT_GT(peakBefore, 0u);
    const Image marker = Image::pattern(5, 5);
    const std::size_t logStart = client->log().size();
    // 23170 * 23170 * 4 bytes fit the claimed 2^31-1; the block ends at once.
    auto f = frameOf(
        {proto::lz4Image(Bytes{0x50, 'a', 'b'}, 0x7FFFFFFFu, 0, 0, 23170, 23170), marker.packet(30, 30)});
    expectFrame(f, Canvas().draw(marker, 30, 30));
    auto lines = linesSince(*client, logStart);
    EXPECT_EQ(lines, std::vector<std::string>{std::string("INFO: ") + kLz4Failed}) << joined(lines);
    const std::uint64_t grown = procStatusBytes(client->pid(), "VmHWM") - peakBefore;
    // A sanitized client clears shadow memory for the 2 GB it allocates
    // (an eighth, 256 MB); a texture would add the 2 GB themselves.
    EXPECT_LT(grown, 512ull << 20) << "peak resident size grew by " << (grown >> 20) << " MB";
}

// With an address-space limit well below 2 GB of headroom the client cannot
// allocate the buffers; it must drop the image quietly and stay in step.
// Without the limit the filler block would be read and fail to decode (a log
// line) and the small block would be drawn: the quiet log and the untouched
// frame show that the allocation failed and was handled.
TEST(ImageAllocation, BufferThatCannotBeAllocatedIsDropped) {
    if (clientUnderAddressSanitizer()) {
        GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
    }

    std::uint64_t vm = 0;
    {
        Session probe;
        ASSERT_TRUE(probe.start());
        ASSERT_TRUE(probe.server.send(proto::fillScreen({1, 2, 3})));
        ASSERT_TRUE(probe.server.send(Image::pattern(8, 8).packet(0, 0)));
        ASSERT_TRUE(probe.refreshAnswered());
        vm = procStatusBytes(probe.client->pid(), "VmSize");
    }
    ASSERT_GT(vm, 0u);
    const std::uint64_t limit = vm + (384ull << 20);
    std::printf("client VmSize %llu MB, limit %llu MB\n", static_cast<unsigned long long>(vm >> 20),
                static_cast<unsigned long long>(limit >> 20));

    const std::uint32_t big = 0x7FFFFFFFu;
    const Bytes tiny = Image::solid(2, 2, {230, 10, 10, 255}).rgba;
    struct Case {
        const char* name;
        std::uint32_t csize, dsize;
        Bytes block;  // empty: csize bytes of filler
    } cases[] = {
        {"compressed buffer of 2^31-1 bytes", big, 16, {}},
        {"decoded buffer of 2^31-1 bytes", 0, big, proto::lz4Compress(tiny)},
    };
    const Image marker = Image::pattern(5, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions opts;
        opts.addressSpaceLimit = limit;
        Session s(opts);
        ASSERT_TRUE(s.start());
        const std::size_t logStart = s.client->log().size();
        ASSERT_TRUE(s.server.send(proto::fillScreen({kBg.r, kBg.g, kBg.b})));
        if (c.block.empty()) {
            ASSERT_TRUE(s.server.send(proto::lz4ImageHeader(c.csize, c.dsize, 0, 0, 2, 2)));
            ASSERT_TRUE(s.server.sendFiller(c.csize, kFiller));
        } else {
            ASSERT_TRUE(s.server.send(proto::lz4Image(c.block, c.dsize, 0, 0, 2, 2)));
        }
        ASSERT_TRUE(s.server.send(marker.packet(30, 30)));
        auto f = s.present();
        ASSERT_TRUE(f);
        expectFrame(f, Canvas().draw(marker, 30, 30));
        EXPECT_EQ(joined(linesSince(*s.client, logStart)), "");
    }
}

// ------------------------------------------------------------ broken connection

TEST(ImageConnection, ClosedMidPacketEndsTheClientWithoutDrawing) {
    const Image red = Image::solid(4, 4, {230, 10, 10, 255});
    const Bytes whole = red.packet(0, 0);
    struct Case {
        const char* name;
        Bytes head;                // what arrives before the close
        std::uint64_t filler = 0;  // then this much filler
    } cases[] = {
        {"inside the header", Bytes(whole.begin(), whole.begin() + 9)},
        {"inside the block", Bytes(whole.begin(), whole.end() - 3)},
        {"inside a block too large to hold", proto::lz4ImageHeader(k2To31, 64, 0, 0, 4, 4), 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.server.send(proto::fillScreen({kBg.r, kBg.g, kBg.b})));
        ASSERT_TRUE(s.present());
        const std::size_t logStart = s.client->log().size();
        ASSERT_TRUE(s.server.send(c.head));
        if (c.filler > 0) {
            ASSERT_TRUE(s.server.sendFiller(c.filler, kFiller));
        }
        s.server.closeConnection();
        ASSERT_NO_FATAL_FAILURE(expectFailureExit(*s.client, "Failed to receive packet type"));
        auto lines = linesSince(*s.client, logStart);
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        EXPECT_EQ(lines[0].rfind("INFO: Failed to receive packet type", 0), 0u) << lines[0];
        EXPECT_EQ(s.client->frameFiles(), 1);
    }
}

// ------------------------------------------------------------ texture limit

// The software renderer of the dummy driver takes textures of any size, so
// the limit is met on an X server with a GL renderer.
class LargeTextureTest : public ClientTest {
protected:
    static void SetUpTestSuite() {
        if (display().empty()) return;
        probeRenderer(display());
        // An X error (a window gone, say) must fail a check, not exit the run.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        xlib_ = XOpenDisplay(display().c_str());
    }
    static void TearDownTestSuite() {
        if (xlib_ != nullptr) XCloseDisplay(xlib_);
        xlib_ = nullptr;
        ClientTest::TearDownTestSuite();
    }

    // Asks SDL, on the same display and renderer hint as the client, for the
    // largest texture. In a child process, so that SDL's X11 and D-Bus state
    // (which D-Bus never frees) stays out of this one.
    static void probeRenderer(const std::string& display) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        if (pid == 0) {
            close(fds[0]);
            setenv("DISPLAY", display.c_str(), 1);
            setenv("SDL_VIDEODRIVER", "x11", 1);
            setenv("SDL_RENDER_DRIVER", "opengl", 1);
            char out[128] = "0 none";
            SDL_Window* w = nullptr;
            SDL_Renderer* r = nullptr;
            SDL_RendererInfo info;
            if (SDL_Init(SDL_INIT_VIDEO) == 0 &&
                SDL_CreateWindowAndRenderer(16, 16, SDL_WINDOW_HIDDEN, &w, &r) == 0 &&
                SDL_GetRendererInfo(r, &info) == 0)
                std::snprintf(out, sizeof(out), "%d %s",
                              std::max(info.max_texture_width, info.max_texture_height), info.name);
            if (write(fds[1], out, std::strlen(out)) < 0) _exit(1);
            _exit(0);  // no exit handlers: nothing of SDL's is torn down or checked for leaks
        }
        close(fds[1]);
        std::string text;
        char buf[128];
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0) {
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (!waitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5s)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::istringstream in(text);
        in >> maxTexture_ >> rendererName_;
    }

    // The window's pixels as the X server holds them.
    static std::optional<Pixel> xPixel(Window win, int x, int y) {
        XImage* img = XGetImage(xlib_, win, x, y, 1, 1, AllPlanes, ZPixmap);
        if (img == nullptr) return std::nullopt;
        unsigned long v = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return Pixel{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    }

    static Display* xlib_;
    static int maxTexture_;
    static std::string rendererName_;
};
Display* LargeTextureTest::xlib_ = nullptr;
int LargeTextureTest::maxTexture_ = 0;
std::string LargeTextureTest::rendererName_;

TEST_F(LargeTextureTest, ImageLargerThanTheLargestTextureIsSkippedSilently) {
    ASSERT_FALSE(display().empty()) << "Xvfb did not start";
    ASSERT_NE(xlib_, nullptr);
    if (maxTexture_ <= 0 || maxTexture_ >= 32767) {
        GTEST_SKIP() << "renderer '" << rendererName_ << "' has no texture limit below 32767 (" << maxTexture_
                     << ")";
    }
    std::printf("renderer %s, largest texture %d\n", rendererName_.c_str(), maxTexture_);

    options.env["SDL_RENDER_DRIVER"] = "opengl";
    ASSERT_TRUE(startOnDisplay());
    const Window win = std::strtoul(window.c_str(), nullptr, 10);
    const std::size_t logStart = client->log().size();

    const Pixel red{230, 10, 10}, green{10, 230, 10};
    const int over = maxTexture_ + 1;
    const Image wide = Image::solid(over, 1, {red.r, red.g, red.b, 255});
    const Image tall = Image::solid(1, over, {red.r, red.g, red.b, 255});
    const Image marker = Image::solid(4, 4, {green.r, green.g, green.b, 255});
    ASSERT_TRUE(server.send(proto::fillScreen({kBg.r, kBg.g, kBg.b})));
    ASSERT_TRUE(server.send(wide.packet(0, 10)));
    ASSERT_TRUE(server.send(tall.packet(10, 0)));
    ASSERT_TRUE(server.send(marker.packet(30, 30)));
    ASSERT_TRUE(refreshAnswered());

    // The marker, drawn after both, shows when the presented frame is there.
    EXPECT_TRUE(waitUntil([&] { return xPixel(win, 31, 31) == green; }, 5s)) << "marker never appeared";
    for (auto [x, y] : {std::pair{5, 10}, {40, 10}, {10, 5}, {10, 40}})
        EXPECT_EQ(xPixel(win, x, y), kBg) << x << "," << y;
    EXPECT_EQ(joined(linesSince(*client, logStart)), "");
}

}  // namespace
