// vellitor-demo against the real client: headless frames and sound, real
// keys and clicks under Xvfb, and a clean stop on a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "kit/delay_proxy.h"
#include "game.h"
#include "harness.h"
#include "image.h"
#include "kit/capture.h"
#include "kit/fake_client.h"
#include "kit/tls_front.h"
#include "process.h"
#include "synth.h"

using namespace vtest;

namespace {

// The demo server as a child process, on a port the OS picks: by default
// with the one-player game these tests play.
class Demo : public Process {
public:
    explicit Demo(std::vector<std::string> args = {"--solo"}) : Process(argv(std::move(args))) {}

private:
    static std::vector<std::string> argv(std::vector<std::string> args) {
        args.insert(args.begin(), VELLITOR_DEMO_PATH);
        args.push_back("0");
        return args;
    }
};

Pixel pixel(demo::Color c) { return {c.r, c.g, c.b}; }

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DemoHeadless, PlaysFramesAndSound) {
    Demo demo;
    ClientOptions opts;
    opts.audioDriver = "disk";
    opts.env = {{"SDL_DISKAUDIOFILE", "audio.raw"}};
    auto client = demo.connect(opts);
    ASSERT_TRUE(client) << "the demo printed no port";

    auto early = client->waitForFrame(10);
    auto later = client->waitForFrame(60);
    ASSERT_TRUE(early && later);
    EXPECT_EQ(later->width, demo::kSmall.width);
    EXPECT_EQ(later->height, demo::kSmall.height);

    // The HUD bar across the top, space below it, and the ship's sprite in
    // the middle of the field: a window onto its own sky follows the ship.
    const int w = later->width, h = later->height;
    EXPECT_GT(later->count(pixel(demo::kHudColor), 0, 0, w, demo::kHudHeight), w * demo::kHudHeight / 2);
    EXPECT_GT(later->count(pixel(demo::kSpaceColor)), w * h / 2);
    EXPECT_GT(later->count(pixel(demo::kShipHull), w / 2 - 40, demo::kHudHeight, w / 2 + 40, h), 40);

    // Things move: the frames differ below the HUD.
    int changed = 0;
    for (int y = demo::kHudHeight + 1; y < h; y++)
        for (int x = 0; x < w; x++) changed += early->at(x, y) != later->at(x, y);
    EXPECT_GT(changed, 200);

    // The tune plays: half a second of sound, not all silence.
    std::string audio = client->dir() + "/audio.raw";
    ASSERT_TRUE(waitUntil([&] { return readFile(audio).size() >= demo::kSampleRate / 2; }));
    auto samples = readFile(audio);
    EXPECT_GT(
        std::count_if(samples.begin(), samples.end(), [](std::uint8_t s) { return s < 120 || s > 136; }),
        2000);

    client->terminate();
    EXPECT_TRUE(client->waitExit());
    demo.signal(SIGTERM);
    auto status = demo.waitExit();
    ASSERT_TRUE(status) << "the demo did not stop";
    EXPECT_TRUE(status->exited && status->code == 0) << *status;
}

TEST(DemoHeadless, StopsOnSignalWithAPlayerConnected) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Demo demo;
        auto client = demo.connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->waitForFrame(5));
        demo.signal(sig);
        auto status = demo.waitExit();
        ASSERT_TRUE(status) << "the demo did not stop";
        EXPECT_TRUE(status->exited && status->code == 0) << *status;
        // The player's connection was closed, not left hanging.
        auto clientStatus = client->waitExit();
        ASSERT_TRUE(clientStatus) << "the client still runs";
        EXPECT_EQ(clientStatus->code, 255) << "a broken connection, as the client sees it";
    }
}

TEST(DemoHeadless, MaxPlayersTurnsTheRestAwayAndLogsNoRoutine) {
    Process demo({VELLITOR_DEMO_PATH, "--solo", "--max-players", "1", "0"});
    auto first = demo.connect();
    ASSERT_TRUE(first) << "the demo printed no port";
    ASSERT_TRUE(first->waitForFrame(3));
    auto second = demo.connect();
    ASSERT_TRUE(second);
    auto turnedAway = second->waitExit();
    ASSERT_TRUE(turnedAway) << "the second player was let in";
    EXPECT_TRUE(second->waitForLog("Failed to receive handshake reply"));
    const int frames = first->frameFiles();
    EXPECT_TRUE(first->waitForFrame(frames + 3)) << "the first player stopped";
    first->terminate();
    EXPECT_TRUE(first->waitExit());

    demo.signal(SIGTERM);
    auto status = demo.waitExit();
    ASSERT_TRUE(status) << "the demo did not stop";
    EXPECT_TRUE(status->exited && status->code == 0) << *status;
    // Joining, leaving and being turned away are counted, not logged (a
    // shared sky logs who joins and leaves it).
    EXPECT_EQ(demo.output().find(" left"), std::string::npos) << demo.output();
    EXPECT_EQ(demo.output().find(" joined"), std::string::npos) << demo.output();
    EXPECT_NE(demo.output().find("vellitor-demo: stopped"), std::string::npos) << demo.output();
}

TEST(DemoHeadless, RejectsArgumentsItDoesNotKnow) {
    const std::vector<std::vector<std::string>> cases = {
        {"--max-players"},           {"--max-players", "x"},
        {"--max-players", "0"},      {"1", "2"},
        {"--players", "3"},          {"70000"},
        {"--max-per-address", "-1"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {VELLITOR_DEMO_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(argv.back());
        Process demo(argv);
        auto status = demo.waitExit();
        ASSERT_TRUE(status) << "it runs";
        EXPECT_TRUE(status->exited && status->code == 2) << *status;
        EXPECT_NE(demo.output().find("usage: vellitor-demo [--solo] [--max-players N]"), std::string::npos)
            << demo.output();
    }
}

// The demo with a certificate of its own making: the client told to trust it
// plays over TLS; not told, it refuses the demo with the cause; a client
// that speaks plaintext to the TLS-only demo is closed before it plays, and
// one that asks for TLS from a plaintext demo refuses it.
TEST(DemoHeadless, PlaysOverTlsWithTheCertificateTrustedAndRefusesOtherwise) {
    const std::string dir = std::string(::testing::TempDir()) + "/demo-tls-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const kit::Certificate cert = kit::selfSignedCertificate(dir, "demo", "localhost", "DNS:localhost");
    ASSERT_FALSE(cert.cert.empty()) << "openssl req could not make a certificate";
    Demo tlsDemo({"--solo", "--tls-cert", cert.cert, "--tls-key", cert.key, "--tls-only"});
    Demo plainDemo;
    const std::string tlsPort = std::to_string(tlsDemo.port()), plainPort = std::to_string(plainDemo.port());
    ASSERT_NE(tlsPort, "0") << tlsDemo.output();

    ClientOptions trusting;
    trusting.env["VELLITOR_TLS_CA"] = cert.cert;
    {
        // What an eavesdropper on the loopback sees of the game: neither the
        // greeting nor the window's title.
        kit::LoopbackCapture capture(tlsDemo.port());
        ASSERT_TRUE(capture.live()) << "tshark saw nothing on lo";
        Client player({"tls:localhost", tlsPort}, trusting);
        auto frame = player.waitForFrame(10);
        ASSERT_TRUE(frame) << player.log();
        EXPECT_EQ(frame->width, demo::kSmall.width);
        EXPECT_TRUE(player.waitForLog("TLS established")) << player.log();
        player.terminate();
        auto status = player.waitExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited && status->code == 0) << *status;
        const std::string wire = capture.stop();
        EXPECT_GT(wire.size(), 1000u) << "the capture holds next to nothing";
        EXPECT_EQ(wire.find(vellitor::protocol::GREETING), std::string::npos) << "the greeting in plaintext";
        EXPECT_EQ(wire.find("Meteor Storm"), std::string::npos) << "the title in plaintext";
    }
    {
        // The same look at a plaintext game sees both: the look works.
        kit::LoopbackCapture capture(plainDemo.port());
        ASSERT_TRUE(capture.live()) << "tshark saw nothing on lo";
        Client player({"127.0.0.1", plainPort});
        ASSERT_TRUE(player.waitForFrame(10)) << player.log();
        player.terminate();
        EXPECT_TRUE(player.waitExit());
        const std::string wire = capture.stop();
        EXPECT_NE(wire.find(vellitor::protocol::GREETING), std::string::npos);
        EXPECT_NE(wire.find("Meteor Storm"), std::string::npos);
    }
    struct Refused {
        const char* name;
        std::vector<std::string> args;
        bool trust;
        const char* cause;
    };
    const Refused cases[] = {
        {"not told to trust it", {"tls:localhost", tlsPort}, false, "certificate verify failed"},
        {"plaintext to the TLS-only demo", {"127.0.0.1", tlsPort}, false, "Failed to receive handshake reply"},
        {"TLS from a plaintext demo", {"tls:localhost", plainPort}, true, "Failed to start TLS"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(c.args, c.trust ? trusting : ClientOptions{});
        auto status = client.waitExit();
        ASSERT_TRUE(status) << client.log();
        EXPECT_TRUE(status->exited && status->code == 255) << *status;
        EXPECT_TRUE(client.waitForLog(c.cause, 1s)) << client.log();
        EXPECT_EQ(client.frameFiles(), 0) << "it played";
    }
    std::filesystem::remove_all(dir);
}

// Players far away: light clients (tests/support) behind links that delay
// every byte, as the demo is judged. Each keeps the frame rate, and a player
// who stops answering is dropped after the reply time-out (5 s) while the
// others play on.
TEST(DemoHeadless, HoldsItsFrameRateAcrossLongRoundTripsAndDropsAPlayerWhoStopsAnswering) {
    Demo demo;
    const std::uint16_t port = demo.port();
    ASSERT_NE(port, 0) << demo.output();
    kit::DelayProxy near(port, std::chrono::microseconds(0)), far(port, std::chrono::milliseconds(100));
    kit::FakeClient a(near.port()), b(far.port()), quiet(far.port());
    ASSERT_TRUE(waitUntil([&] {
        return a.frameCount() >= 15 && b.frameCount() >= 15 && quiet.frameCount() >= 15;
    })) << a.frameCount()
        << ", " << b.frameCount() << " and " << quiet.frameCount() << " frames";
    quiet.stopAnswering();

    const auto from = std::chrono::steady_clock::now();
    const std::size_t a0 = a.frameCount(), b0 = b.frameCount();
    std::this_thread::sleep_for(2s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const double rateA = static_cast<double>(a.frameCount() - a0) / seconds,
                 rateB = static_cast<double>(b.frameCount() - b0) / seconds;
    std::printf("frames per second: %.1f at a round trip of 0 ms, %.1f at 200 ms\n", rateA, rateB);
    // Generous for a loaded machine; a session that waited for each reply
    // would get 2 frames per second at 200 ms.
    EXPECT_GE(rateA, 0.6 * demo::kFps);
    EXPECT_GE(rateB, 0.6 * demo::kFps);

    EXPECT_TRUE(demo.waitForOutput("did not come within 5000 ms", 15s)) << demo.output();
    EXPECT_TRUE(waitUntil([&] { return quiet.closedByServer(); }))
        << "the quiet player's connection stayed open";
    EXPECT_FALSE(a.closedByServer() || b.closedByServer());
    const std::size_t a1 = a.frameCount(), b1 = b.frameCount();
    EXPECT_TRUE(waitUntil([&] { return a.frameCount() >= a1 + 10 && b.frameCount() >= b1 + 10; }))
        << "the others stopped getting frames";
}

// What the window shows, read back from the X server.
struct Shot {
    shot::Image img;
    int count(demo::Color c, int x0, int y0, int x1, int y1, int* sumX = nullptr, int* sumY = nullptr) const {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(y1, img.height); y++)
            for (int x = std::max(0, x0); x < std::min(x1, img.width); x++) {
                const std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * img.width + x) * 3];
                if (p[0] == c.r && p[1] == c.g && p[2] == c.b) {
                    n++;
                    if (sumX) *sumX += x;
                    if (sumY) *sumY += y;
                }
            }
        return n;
    }
    // Mean x of the pixels of one colour in the field; -1 when there are none.
    double meanX(demo::Color c) const {
        int sx = 0;
        int n = count(c, 0, demo::kHudHeight, img.width, img.height, &sx);
        return n == 0 ? -1 : static_cast<double>(sx) / n;
    }
    double meanY(demo::Color c) const {
        int sx = 0, sy = 0;
        int n = count(c, 0, demo::kHudHeight, img.width, img.height, &sx, &sy);
        return n == 0 ? -1 : static_cast<double>(sy) / n;
    }
};

class DemoOnX : public XServerTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(display().empty()) << "Xvfb did not start";
        client_ = demo_.connect(onDisplay(display()));
        ASSERT_TRUE(client_) << "the demo printed no port";
        // The window that shows the game: SDL may replace its first window.
        ASSERT_TRUE(waitUntil([&] {
            window_ = findWindow(display(), client_->pid(), 2s);
            auto s = grab();
            return s && s->count(demo::kHudColor, 0, 0, 100, demo::kHudHeight) > 1000;
        })) << "no game in a window";
        // No window manager: focus by hand, until the server says so.
        ASSERT_TRUE(waitUntil([&] {
            xdotool(display(), {"windowfocus", window_}, 2s);
            return xdotool(display(), {"getwindowfocus"}, 2s).out == window_;
        })) << "the window never took the focus";
    }
    void TearDown() override {
        xdotool(display(), {"keyup", "Right", "a", "F2"});
        xdotool(display(), {"mouseup", "1"});
    }

    std::optional<Shot> grab() {
        if (window_.empty()) return std::nullopt;
        auto img = shot::captureWindow(display(), std::stoul(window_));
        if (!img) return std::nullopt;
        return Shot{std::move(*img)};
    }
    // Grabs until pred holds for a picture; the last one stays in last_.
    template <typename Pred>
    bool shows(Pred pred, Duration timeout = kWait) {
        return waitUntil(
            [&] {
                last_ = grab();
                return last_ && pred(*last_);
            },
            timeout);
    }
    std::string geometry() { return xdotool(display(), {"getwindowgeometry", window_}).out; }

    Demo demo_;
    std::unique_ptr<Client> client_;
    std::string window_;
    std::optional<Shot> last_;
};

TEST_F(DemoOnX, ArrowsAndWasdMoveTheShip) {
    ASSERT_TRUE(shows([](const Shot& s) { return s.meanX(demo::kShipHull) > 0; })) << "no ship";
    double start = last_->meanX(demo::kShipHull);
    struct Case {
        const char* key;
        int direction;
    };
    for (Case c : {Case{"Right", +1}, Case{"a", -1}}) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(xdotool(display(), {"keydown", c.key}).code, 0);
        EXPECT_TRUE(shows([&](const Shot& s) {
            double x = s.meanX(demo::kShipHull);
            return x > 0 && (x - start) * c.direction > 80;
        })) << "ship at x "
            << (last_ ? last_->meanX(demo::kShipHull) : -1) << ", started at " << start;
        xdotool(display(), {"keyup", c.key});
        if (last_) start = last_->meanX(demo::kShipHull);
    }
}

TEST_F(DemoOnX, ClickShootsAtThePointer) {
    // The crosshair follows the pointer; no bolt flies before the click.
    ASSERT_EQ(xdotool(display(), {"mousemove", "--window", window_, "80", "150"}).code, 0);
    ASSERT_TRUE(shows([](const Shot& s) { return s.count(demo::kCursorColor, 60, 130, 100, 170) > 20; }))
        << "no crosshair at the pointer";
    EXPECT_EQ(last_->count(demo::kBoltColor, 0, 0, last_->img.width, last_->img.height), 0);
    double shipX = last_->meanX(demo::kShipHull);
    ASSERT_GT(shipX, 0);

    // Held down: bolts fly from the ship towards the upper left.
    ASSERT_EQ(xdotool(display(), {"mousedown", "1"}).code, 0);
    EXPECT_TRUE(shows([&](const Shot& s) {
        double x = s.meanX(demo::kBoltColor), y = s.meanY(demo::kBoltColor);
        return x > 0 && x < shipX - 40 && y < demo::kSmall.height - 80;
    })) << "bolts at "
        << (last_ ? last_->meanX(demo::kBoltColor) : -1) << ","
        << (last_ ? last_->meanY(demo::kBoltColor) : -1) << ", ship at x " << shipX;
    xdotool(display(), {"mouseup", "1"});
}

TEST_F(DemoOnX, TitlePlaceAndSizeFollowTheGame) {
    EXPECT_TRUE(waitUntil([&] {
        return xdotool(display(), {"getwindowname", window_}).out ==
               "Meteor Storm \u2014 score 0 \u2014 lives 3";
    })) << xdotool(display(), {"getwindowname", window_}).out;
    EXPECT_NE(geometry().find("Position: 80,60"), std::string::npos) << geometry();

    struct Case {
        demo::Size size;
    };
    for (Case c : {Case{demo::kLarge}, Case{demo::kSmall}}) {
        std::string want = std::to_string(c.size.width) + "x" + std::to_string(c.size.height);
        SCOPED_TRACE(want);
        // Held, not tapped: the game sees the keys held when it asks, once a frame.
        ASSERT_EQ(xdotool(display(), {"keydown", "F2"}).code, 0);
        EXPECT_TRUE(waitUntil([&] { return geometry().find("Geometry: " + want) != std::string::npos; }))
            << geometry();
        xdotool(display(), {"keyup", "F2"});
        // The HUD reaches across the new width, and the picture is that big.
        EXPECT_TRUE(shows([&](const Shot& s) {
            return s.img.width == c.size.width &&
                   s.count(demo::kHudColor, c.size.width - 40, 0, c.size.width, demo::kHudHeight) > 200;
        }));
    }
}

}  // namespace
