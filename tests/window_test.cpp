// Window control packets against the real client: size on the dummy driver
// (seen in the presented frames), title and position on a private X server
// (seen through xdotool and Xlib).
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <memory>

#include "session.h"

// After everything else: Xlib's macros (None, Bool, Status) clash with C++ headers.
#include <X11/Xlib.h>

using namespace vtest;
namespace proto = vellitor::protocol;

namespace {

constexpr int kW = Session::kWidth, kH = Session::kHeight;

TEST(WindowSize, NextFrameHasTheNewSize) {
    Session s;
    ASSERT_TRUE(s.start());
    struct Case {
        int w, h;
        proto::Color fill;
    } cases[] = {{100, 70, {200, 0, 0}}, {32, 200, {0, 200, 0}}, {1, 1, {0, 0, 200}}, {kW, kH, {9, 9, 9}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ASSERT_TRUE(s.server.send(proto::setWindowSize(std::uint16_t(c.w), std::uint16_t(c.h))));
        ASSERT_TRUE(s.server.send(proto::fillScreen(c.fill)));
        auto f = s.present();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->width, c.w);
        EXPECT_EQ(f->height, c.h);
        EXPECT_EQ(f->count(Pixel{c.fill.r, c.fill.g, c.fill.b}), c.w * c.h);
    }
}

// One X server for the suite; each test starts its own client on it.
class WindowX11Test : public ClientTest {
protected:
    static void SetUpTestSuite() {
        // An X error (a window gone, say) must fail a check, not exit the run.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }

    void SetUp() override { ASSERT_TRUE(startOnDisplay()); }

    std::string name() { return xdotool(display(), {"getwindowname", window}).out; }

    // Polls until the window's name is `want`; false at the time-out.
    bool nameBecomes(const std::string& want) {
        return waitUntil([&] { return name() == want; }, 5s);
    }

    std::string position() {
        std::string out = xdotool(display(), {"getwindowgeometry", window}).out;
        auto at = out.find("Position: ");
        if (at == std::string::npos) return "";
        at += 10;
        return out.substr(at, out.find(' ', at) - at);
    }
};

TEST_F(WindowX11Test, TitlePacketsSetTheTitle) {
    EXPECT_EQ(name(), "Vellitor");
    std::string longest;
    for (int i = 0; i < 255; ++i) longest += char('a' + i % 26);
    longest.back() = 'Z';
    struct Case {
        const char* name;
        std::string wire;  // the n bytes of the packet
        std::string shown;
    } cases[] = {
        // Two-, three- and four-byte sequences. The en dash holds the byte
        // 0x80, which Xlib drops from titles unless the client's character
        // type is UTF-8.
        {"UTF-8", "Grüße – Señor € ゲーム ✓ 🎮", "Grüße – Señor € ゲーム ✓ 🎮"},
        {"empty", "", ""},
        {"255 bytes", longest, longest},
        {"zero byte inside", std::string("front\0back", 10), "front"},
        // Also shows that the tail after the zero byte was consumed: read as
        // packets it would log unknown types or swallow this title.
        {"after the zero byte", "Vellitor again", "Vellitor again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.send(proto::setWindowTitle(c.wire)));
        EXPECT_TRUE(nameBecomes(c.shown)) << "title is \"" << name() << "\"";
    }
    EXPECT_EQ(client->countLog("Unknown packet type"), 0);
    // Still in step: a refresh is answered.
    ASSERT_TRUE(refreshAnswered());
}

// A title cut off by the closed connection must never reach the window.
// Watching the window's property changes up to its destruction shows every
// title the client set, however briefly.
TEST_F(WindowX11Test, TitleCutOffByClosedConnectionLeavesTitleAlone) {
    std::unique_ptr<Display, int (*)(Display*)> conn(XOpenDisplay(display().c_str()), XCloseDisplay);
    Display* dpy = conn.get();
    ASSERT_NE(dpy, nullptr);
    const Window win = std::strtoul(window.c_str(), nullptr, 10);
    const Atom wmName = XInternAtom(dpy, "WM_NAME", False);
    const Atom netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
    XSelectInput(dpy, win, PropertyChangeMask | StructureNotifyMask);
    XSync(dpy, False);

    // Title changes until the time-out or the window's end.
    auto titleChanges = [&](bool untilDestroyed) {
        int changes = 0;
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (XPending(dpy) == 0) {
                pollfd p{ConnectionNumber(dpy), POLLIN, 0};
                poll(&p, 1, 20);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == PropertyNotify &&
                (ev.xproperty.atom == wmName || ev.xproperty.atom == netWmName)) {
                ++changes;
                if (!untilDestroyed) return changes;
            }
            if (ev.type == DestroyNotify) return changes;
        }
        return untilDestroyed ? -1 : changes;
    };

    // The watch sees a complete title arrive...
    ASSERT_TRUE(server.send(proto::setWindowTitle("Before the cut")));
    EXPECT_GT(titleChanges(false), 0);
    ASSERT_TRUE(nameBecomes("Before the cut"));
    XSync(dpy, False);
    while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
    }
    // ...and nothing more once the connection closes after 3 of 20 bytes.
    ASSERT_TRUE(server.send(Bytes{PKT_SET_WINDOW_TITLE, 20, 'c', 'u', 't'}));
    server.closeConnection();
    EXPECT_EQ(titleChanges(true), 0) << "title changed after the cut (-1: window not destroyed in time)";
    EXPECT_TRUE(client->waitExit());
    EXPECT_EQ(client->countLog("Failed to receive packet type"), 1);
}

TEST_F(WindowX11Test, PositionPacketsMoveTheWindow) {
    struct Case {
        std::uint16_t x, y;
    } cases[] = {{200, 150}, {0, 0}, {1000, 700}, {7, 913}};
    for (const Case& c : cases) {
        std::string want = std::to_string(c.x) + "," + std::to_string(c.y);
        SCOPED_TRACE(want);
        ASSERT_TRUE(server.send(proto::setWindowPosition(c.x, c.y)));
        EXPECT_TRUE(waitUntil([&] { return position() == want; }, 5s)) << "window at " << position();
    }
}

}  // namespace
