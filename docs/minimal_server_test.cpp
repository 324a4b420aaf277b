// The server guide's example, built and played against the real client: what
// it draws lands in the client's frames, its requests are answered in turn,
// and it ends cleanly both ways: when the player closes the window and when
// the player presses Escape.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "process.h"

using namespace vtest;

namespace {

const Pixel kBackground{16, 24, 64}, kBox{255, 200, 0}, kWhite{255, 255, 255};
constexpr int kWidth = 320, kHeight = 240, kSize = 40;
const char* const kTitle = "Minimal Vellitor server";

// The example as a child process.
class Example : public Process {
public:
    explicit Example(const std::vector<std::string>& args) : Process(argv(args)) {}

private:
    static std::vector<std::string> argv(const std::vector<std::string>& args) {
        std::vector<std::string> v = {MINIMAL_SERVER_PATH};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
};

// Its exit code, or -1 when it did not exit by itself in time.
int exitCode(Process& p) {
    auto st = p.waitExit();
    return st && st->exited ? st->code : -1;
}

TEST(MinimalServer, DrawsItsFrameAndEndsWhenThePlayerLeaves) {
    Example server({"0"});
    const std::string port = std::to_string(server.port());
    ASSERT_NE(port, "0") << server.output();
    Client client({"127.0.0.1", port});
    ASSERT_TRUE(server.waitForOutput(" joined\n")) << server.output();

    // Each frame follows a keyboard and a mouse request: the fifth comes only
    // when every reply before it was read in turn.
    auto frame = client.waitForFrame(5);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, kWidth);
    EXPECT_EQ(frame->height, kHeight);
    const int x = (kWidth - kSize) / 2, y = (kHeight - kSize) / 2;
    EXPECT_EQ(frame->count(kBox, x, y, x + kSize, y + kSize), kSize * kSize);
    EXPECT_EQ(frame->count(kBox), kSize * kSize);
    EXPECT_EQ(frame->count(kWhite, x - 2, y - 2, x + kSize + 2, y + kSize + 2), 4 * (kSize + 4) - 4)
        << "the outline";
    // The dot follows the mouse, which rests at 0,0 on the dummy video driver.
    EXPECT_EQ(frame->at(0, 0), kWhite);
    EXPECT_EQ(frame->at(2, 2), kWhite);
    EXPECT_EQ(frame->at(kWidth - 1, kHeight - 1), kBackground);
    EXPECT_EQ(frame->at(x - 4, y), kBackground);

    client.terminate();  // as the player closing the window
    auto st = client.waitExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << *st;
    EXPECT_EQ(exitCode(server), 0);
    EXPECT_TRUE(server.waitForOutput("the player left after ")) << server.output();
}

TEST(MinimalServer, ReadsTheMouseAndEndsOnEscape) {
    Xvfb x11;
    ASSERT_TRUE(x11.ok()) << "Xvfb did not start";
    const std::string display = x11.display();
    Example server({"0"});
    const std::string port = std::to_string(server.port());
    ASSERT_NE(port, "0") << server.output();
    Client client({"127.0.0.1", port}, onDisplay(display));

    // The title arrives with the first request, after the client made its
    // final window.
    std::string window;
    ASSERT_TRUE(waitUntil([&] {
        window = findWindow(display, client.pid(), 2s);
        return !window.empty() && xdotool(display, {"getwindowname", window}, 2s).out == kTitle;
    })) << "no window titled "
        << kTitle;
    // No window manager: focus by hand, asking again until it holds.
    ASSERT_TRUE(waitUntil([&] {
        xdotool(display, {"windowfocus", window}, 2s);
        return xdotool(display, {"getwindowfocus"}, 2s).out == window;
    }));

    // Held until seen: the example looks 30 times a second.
    ASSERT_EQ(xdotool(display, {"mousemove", "--window", window, "100", "80", "mousedown", "1"}).code, 0);
    EXPECT_TRUE(server.waitForOutput("click at 100,80\n")) << server.output();
    xdotool(display, {"mouseup", "1"});

    ASSERT_EQ(xdotool(display, {"keydown", "Escape"}).code, 0);
    EXPECT_EQ(exitCode(server), 0);
    xdotool(display, {"keyup", "Escape"});
    EXPECT_TRUE(server.waitForOutput("Escape pressed after ")) << server.output();
    // The example closed the connection: the client ends as on any lost server.
    // (Not its status: under LeakSanitizer, the X11 video driver's libraries
    // leak at exit and turn it into 1.)
    EXPECT_TRUE(client.waitExit());
    EXPECT_EQ(client.countLog("Failed to receive packet type"), 1);
}

}  // namespace
