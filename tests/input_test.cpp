// Keyboard and mouse reports from real input: the client runs on a private X
// server and xdotool presses keys and buttons through XTEST. SDL's state
// follows the X events asynchronously, so each expectation polls: ask, read
// the report, ask again until it matches or the time-out passes.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "session.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace vtest;
namespace proto = vellitor::protocol;

namespace {

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::ostringstream os;
    for (std::size_t i = 0; i < b.size(); i++) os << (i ? " " : "") << digits[b[i] >> 4] << digits[b[i] & 15];
    return os.str();
}

// Runs an xdotool command now and its opposite when it goes out of scope, so
// a failing test leaves no key or button held on the shared X server.
class Held {
public:
    Held(std::string display, std::vector<std::string> press, std::vector<std::string> release)
        : display_(std::move(display)), release_(std::move(release)) {
        ok_ = xdotool(display_, press).code == 0;
    }
    ~Held() { xdotool(display_, release_); }
    bool ok() const { return ok_; }

private:
    std::string display_;
    std::vector<std::string> release_;
    bool ok_ = false;
};

class RealInput : public ClientTest {
protected:
    void SetUp() override {
        width = 640;
        height = 480;
        ASSERT_TRUE(startOnDisplay());
        // No window manager runs, so focus is given by hand; XTEST key events
        // go to the focused window. Focusing fails until the window is mapped.
        // No --sync: a focus request that comes too early is lost, and xdotool
        // would then wait for it for good. Ask again until the server says so.
        ASSERT_TRUE(waitUntil([&] {
            xdotool(display(), {"windowfocus", window}, 2s);
            return xdotool(display(), {"getwindowfocus"}, 2s).out == window;
        })) << "the window never took the focus";
    }

    // Asks until the report is the expected one; the last report goes into
    // the failure message.
    template <typename Ask>
    ::testing::AssertionResult reportBecomes(Ask ask, const Bytes& expected) {
        std::optional<Bytes> last;
        bool match = waitUntil([&] {
            last = ask();
            if (!last) return true;  // the connection failed: stop asking
            return *last == expected;
        });
        if (last && *last == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "expected " << hex(expected) << ", last report "
               << (last ? hex(*last) : std::string("none")) << (match ? "" : " (time-out)");
    }
};

TEST_F(RealInput, KeyboardReportFollowsHeldKeys) {
    struct Case {
        std::vector<std::string> keys;
        Bytes expected;
    };
    const Case cases[] = {
        {{"shift", "a"}, {0x03, 0x02, 0x61, 0x85}},
        {{"Left", "Right", "Up", "Down"}, {0x03, 0x04, 0x83, 0x82, 0x81, 0x80}},
        // Row digit, F1 and keypad 1: scancodes 30, 58, 89.
        {{"KP_End", "F1", "1"}, {0x03, 0x03, 0x31, 0x8D, 0x99}},
    };
    auto ask = [&] { return keyboardReport(); };
    ASSERT_TRUE(reportBecomes(ask, {0x03, 0x00}));
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.expected));
        std::vector<std::string> down = {"keydown"}, up = {"keyup"};
        down.insert(down.end(), c.keys.begin(), c.keys.end());
        up.insert(up.end(), c.keys.begin(), c.keys.end());
        {
            Held held(display(), down, up);
            ASSERT_TRUE(held.ok());
            EXPECT_TRUE(reportBecomes(ask, c.expected));
        }
        EXPECT_TRUE(reportBecomes(ask, {0x03, 0x00})) << "after the keys were released";
    }
}

TEST_F(RealInput, MouseReportFollowsPointerAndButtons) {
    struct Case {
        int x, y;
        std::string button;  // X button number: 1 left, 2 middle, 3 right
        Bytes expected;
    };
    const Case cases[] = {
        {10, 300, "1", {0x0A, 0x00, 0x2C, 0x01, 0x01}},
        {639, 479, "3", {0x7F, 0x02, 0xDF, 0x01, 0x04}},
        {256, 0, "2", {0x00, 0x01, 0x00, 0x00, 0x02}},
    };
    auto ask = [&] { return mouseReport(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.expected));
        {
            Held held(display(),
                      {"mousemove", "--window", window, std::to_string(c.x), std::to_string(c.y), "mousedown",
                       c.button},
                      {"mouseup", c.button});
            ASSERT_TRUE(held.ok());
            EXPECT_TRUE(reportBecomes(ask, c.expected));
        }
        Bytes released = c.expected;
        released[4] = 0;
        EXPECT_TRUE(reportBecomes(ask, released)) << "after the button was released";
    }
}

TEST_F(RealInput, RepliesLeaveInRequestOrder) {
    Held keys(display(), {"keydown", "shift", "a"}, {"keyup", "shift", "a"});
    ASSERT_TRUE(keys.ok());
    ASSERT_TRUE(reportBecomes([&] { return keyboardReport(); }, {0x03, 0x02, 0x61, 0x85}));
    Held button(display(), {"mousemove", "--window", window, "10", "300", "mousedown", "1"},
                {"mouseup", "1"});
    ASSERT_TRUE(button.ok());
    ASSERT_TRUE(reportBecomes([&] { return mouseReport(); }, {0x0A, 0x00, 0x2C, 0x01, 0x01}));

    // One send; the mouse report has no kind byte, so only its place tells it apart.
    ASSERT_TRUE(
        server.send(concat({proto::getKeyboard(), proto::refresh(), proto::getMouse(), proto::refresh()})));
    auto replies = server.recv(11);
    ASSERT_TRUE(replies);
    EXPECT_EQ(hex(*replies),
              hex({0x03, 0x02, 0x61, 0x85, KEEP_ALIVE, 0x0A, 0x00, 0x2C, 0x01, 0x01, KEEP_ALIVE}));
    EXPECT_TRUE(server.quietFor(300ms)) << "more replies than requests";
}

}  // namespace
