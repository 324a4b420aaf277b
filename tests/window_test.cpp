// Window control packets against the real client: size on the dummy driver
// (seen in the presented frames), title and position on a private X server
// (seen through xdotool and Xlib).
#include <gtest/gtest.h>
#include <poll.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include "draw.h"
#include "session.h"

// After everything else: Xlib's macros (None, Bool, Status) clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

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

// Sizes above what the client affords are scaled down to the largest of the
// same shape within it: sides up to 16384 and the renderer's largest texture,
// the area up to that of 7680 x 4320. Everything else passes unchanged.
TEST(WindowSize, FitWindowSizeTable) {
    struct Case {
        int w, h, maxTextureW, maxTextureH;
        int wantW, wantH;
    } cases[] = {
        {800, 600, 0, 0, 800, 600},
        {0, 0, 0, 0, 0, 0},
        {1, 1, 0, 0, 1, 1},
        {7680, 4320, 0, 0, 7680, 4320},    // the area at the limit
        {16384, 2025, 0, 0, 16384, 2025},  // the side and the area at the limit
        {7681, 4320, 0, 0, 7680, 4319},    // just over the area
        {16385, 1, 0, 0, 16384, 1},        // just over a side
        {15360, 8640, 0, 0, 7680, 4320},   // twice an 8K screen: half of each side
        {16384, 16384, 0, 0, 5760, 5760},
        {65535, 65535, 0, 0, 5760, 5760},
        {65535, 1, 0, 0, 16384, 1},  // a side never shrinks to 0
        {1, 65535, 0, 0, 1, 16384},
        {0, 65535, 0, 0, 0, 16384},  // 0 stays 0
        // The renderer's largest texture, where it names one.
        {4096, 4096, 8192, 8192, 4096, 4096},
        {16384, 2025, 8192, 8192, 8192, 1012},
        {20000, 100, 8192, 8192, 8192, 40},
        {20000, 100, 32768, 32768, 16384, 81},
        {1000, 9000, 0, 4096, 455, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " with textures up to " << c.maxTextureW
                                        << "x" << c.maxTextureH);
        int w = -1, h = -1;
        const bool shrunk = vellitor::fitWindowSize(c.w, c.h, c.maxTextureW, c.maxTextureH, &w, &h);
        EXPECT_EQ(w, c.wantW);
        EXPECT_EQ(h, c.wantH);
        EXPECT_EQ(shrunk, c.wantW != c.w || c.wantH != c.h);
    }
}

// A window-size message of 65535 x 65535 and PKT_SET_WINDOW_SIZE of 16384 x
// 16384 each get the largest window the client affords, with one line each,
// and cost it a few hundred MB (16384 x 16384 alone took it past 1.8 GB).
TEST(WindowSize, TooLargeSizesAreScaledDownWithOneLineEach) {
    Session s({}, 65535, 65535);
    ASSERT_TRUE(s.start());
    const proto::Color fill{10, 120, 230};
    s.send(concat({proto::setWindowSize(16384, 16384), proto::fillScreen(fill)}));
    auto f = s.present();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 5760);
    EXPECT_EQ(f->height, 5760);
    EXPECT_EQ(f->count(px(fill)), 5760 * 5760);
    const std::uint64_t peak = procStatusBytes(s.client->pid(), "VmHWM");
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, 512u << 20) << "peak resident memory " << (peak >> 20) << " MB";
    std::printf("peak resident memory with a 5760x5760 window: %llu MB\n",
                static_cast<unsigned long long>(peak >> 20));
    EXPECT_EQ(countLines(*s.client, "Window size 65535x65535 is too large: using 5760x5760"), 1);
    EXPECT_EQ(countLines(*s.client, "Window size 16384x16384 is too large: using 5760x5760"), 1);

    // A size it affords passes as it is, without a line.
    s.send(concat({proto::setWindowSize(100, 70), proto::fillScreen(fill)}));
    f = s.present();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 100);
    EXPECT_EQ(f->height, 70);
    EXPECT_EQ(countLinesStarting(*s.client, "Window size"), 2);
}

// A window property as X tools see it: the name of its type atom ("" when the
// window has no such property) and its bytes.
struct TextProperty {
    std::string type;
    std::string bytes;
    bool operator==(const TextProperty& o) const { return type == o.type && bytes == o.bytes; }
};

std::string escaped(const std::string& bytes) {
    std::ostringstream os;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            os << c;
        } else {
            static const char hex[] = "0123456789abcdef";
            os << "\\x" << hex[c >> 4] << hex[c & 15];
        }
    }
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const TextProperty& p) {
    return os << (p.type.empty() ? "(none)" : p.type) << " \"" << escaped(p.bytes) << "\"";
}

// An extended regular expression matching exactly s.
std::string exactRegex(const std::string& s) {
    std::string re = "^";
    for (char c : s) {
        if (std::strchr(".[]{}()*+?^$|\\", c) != nullptr) re += '\\';
        re += c;
    }
    return re + "$";
}

// One X server for the suite; each test starts its own client on it.
class WindowX11Test : public ClientTest {
protected:
    static void SetUpTestSuite() {
        // An X error (a window gone, say) must fail a check, not exit the run.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }

    void SetUp() override {
        ASSERT_TRUE(startOnDisplay());
        x_.reset(XOpenDisplay(display().c_str()));
        ASSERT_NE(x_, nullptr);
        win_ = std::strtoul(window.c_str(), nullptr, 10);
    }

    std::string name() { return xdotool(display(), {"getwindowname", window}).out; }

    // Polls until the window's name is `want`; false at the time-out.
    bool nameBecomes(const std::string& want) {
        return waitUntil([&] { return name() == want; }, 5s);
    }

    TextProperty property(const char* atomName) {
        TextProperty p;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        Atom atom = XInternAtom(x_.get(), atomName, False);
        if (XGetWindowProperty(x_.get(), win_, atom, 0, 1024, False, AnyPropertyType, &type, &format, &items,
                               &after, &data) != Success)
            return p;
        if (type != 0) {
            char* typeName = XGetAtomName(x_.get(), type);
            p.type = typeName;
            XFree(typeName);
        }
        if (data != nullptr) {
            p.bytes.assign(reinterpret_cast<char*>(data), format == 8 ? items : 0);
            XFree(data);
        }
        return p;
    }

    // WM_NAME as a client in this process's locale (the C locale) decodes it
    // to UTF-8; nothing when Xlib cannot decode it.
    std::optional<std::string> decodedWmName() {
        TextProperty p = property("WM_NAME");
        if (p.type.empty()) return std::nullopt;
        XTextProperty tp;
        tp.encoding = XInternAtom(x_.get(), p.type.c_str(), False);
        tp.format = 8;
        tp.value = reinterpret_cast<unsigned char*>(p.bytes.data());
        tp.nitems = p.bytes.size();
        char** list = nullptr;
        int count = 0;
        int r = Xutf8TextPropertyToTextList(x_.get(), &tp, &list, &count);
        std::optional<std::string> text;
        // An empty property decodes to no strings at all.
        if (r == Success && count <= 1) text = count == 1 ? list[0] : "";
        if (list != nullptr) XFreeStringList(list);
        return text;
    }

    // The windows whose name xdotool, run in the given locale, matches
    // exactly with `title`.
    std::string searchName(const std::string& title, const std::string& locale) {
        CommandResult r = runCommand({"xdotool", "search", "--name", exactRegex(title)},
                                     {{"DISPLAY", display()}, {"LC_ALL", locale}, {"LANG", locale}});
        if (!r.finished || r.code != 0) return "";
        while (!r.out.empty() && std::isspace(static_cast<unsigned char>(r.out.back()))) r.out.pop_back();
        return r.out;
    }

    std::string position() {
        std::string out = xdotool(display(), {"getwindowgeometry", window}).out;
        auto at = out.find("Position: ");
        if (at == std::string::npos) return "";
        at += 10;
        return out.substr(at, out.find(' ', at) - at);
    }

    std::unique_ptr<Display, int (*)(Display*)> x_{nullptr, XCloseDisplay};
    Window win_ = 0;
};

// Every title lands in both name properties in a form X tools decode:
// _NET_WM_NAME always the UTF-8 bytes as a UTF8_STRING; WM_NAME a STRING
// (Latin-1) when the title has a Latin-1 form, else a UTF8_STRING. A client in
// the C locale garbles or drops non-ASCII titles unless it writes them itself;
// one in a UTF-8 locale types WM_NAME "UTF-8", which nothing decodes.
TEST_F(WindowX11Test, TitlePacketsSetTheTitle) {
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");  // the decoding checks assume it
    std::string longest;
    for (int i = 0; i < 255; ++i) longest += char('a' + i % 26);
    longest.back() = 'Z';
    struct Case {
        const char* name;
        std::optional<std::string> wire;  // the n bytes of the packet; none for the first title
        std::string title;                // the bytes up to a zero byte: _NET_WM_NAME
        TextProperty wmName;
    } cases[] = {
        {"initial", std::nullopt, "Vellitor", {"STRING", "Vellitor"}},
        {"ASCII", "Level 2: Caves (100%)", "Level 2: Caves (100%)", {"STRING", "Level 2: Caves (100%)"}},
        {"Latin-1", "café", "café", {"STRING", "caf\351"}},
        // U+00A0 and U+00FF, the ends of printable Latin-1, and U+0085, a C1
        // control that STRING has no room for.
        {"Latin-1 ends", "\u00A0 to \u00FF", "\u00A0 to \u00FF", {"STRING", "\240 to \377"}},
        {"C1 control", "a\u0085b", "a\u0085b", {"UTF8_STRING", "a\u0085b"}},
        // The en dash holds the byte 0x80, which Xlib in the C locale drops.
        {"en dash", "Score – 10", "Score – 10", {"UTF8_STRING", "Score – 10"}},
        {"snowman", "☃", "☃", {"UTF8_STRING", "☃"}},
        // Two-, three- and four-byte sequences.
        {"UTF-8",
         "Grüße – Señor € ゲーム ✓ 🎮",
         "Grüße – Señor € ゲーム ✓ 🎮",
         {"UTF8_STRING", "Grüße – Señor € ゲーム ✓ 🎮"}},
        {"empty", "", "", {"STRING", ""}},
        {"255 bytes", longest, longest, {"STRING", longest}},
        {"zero byte inside", std::string("front\0back", 10), "front", {"STRING", "front"}},
        // Also shows that the tail after the zero byte was consumed: read as
        // packets it would log unknown types or swallow this title.
        {"after the zero byte", "Vellitor again", "Vellitor again", {"STRING", "Vellitor again"}},
        {"Latin-1 before a zero byte", std::string("été\0☃", 9), "été", {"STRING", "\351t\351"}},
    };
    const std::string locales[] = {"C", "C.UTF-8"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wire) {
            ASSERT_TRUE(server.send(proto::setWindowTitle(*c.wire)));
        }
        const TextProperty netWmName{"UTF8_STRING", c.title};
        EXPECT_TRUE(waitUntil(
            [&] { return property("_NET_WM_NAME") == netWmName && property("WM_NAME") == c.wmName; }, 5s));
        EXPECT_EQ(property("_NET_WM_NAME"), netWmName);
        EXPECT_EQ(property("WM_NAME"), c.wmName);
        EXPECT_EQ(decodedWmName(), std::optional<std::string>(c.title));
        EXPECT_EQ(name(), c.title);
        if (c.title.empty()) continue;  // "^$" matches every nameless window
        for (const std::string& locale : locales) {
            EXPECT_EQ(searchName(c.title, locale), window) << "xdotool search in " << locale;
        }
    }
    EXPECT_EQ(client->countLog("Unknown packet type"), 0);
    // Still in step: a refresh is answered.
    ASSERT_TRUE(refreshAnswered());
}

// Bytes that are not UTF-8 reach _NET_WM_NAME unchanged, and WM_NAME holds
// them too rather than an older title.
TEST_F(WindowX11Test, TitleThatIsNotUtf8IsKeptAsItCame) {
    const std::string bytes = "\xFF\xFE bad \xC3";
    ASSERT_TRUE(server.send(proto::setWindowTitle(bytes)));
    const TextProperty want{"UTF8_STRING", bytes};
    EXPECT_TRUE(
        waitUntil([&] { return property("_NET_WM_NAME") == want && property("WM_NAME") == want; }, 5s));
    EXPECT_EQ(property("_NET_WM_NAME"), want);
    EXPECT_EQ(property("WM_NAME"), want);
}

// A title cut off by the closed connection must never reach the window.
// Watching the window's property changes up to its destruction shows every
// title the client set, however briefly.
TEST_F(WindowX11Test, TitleCutOffByClosedConnectionLeavesTitleAlone) {
    Display* dpy = x_.get();
    const Window win = win_;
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
    // X keeps a window's place as 16 bits with sign: from 32768 up the
    // fields land left of or above the screen, 65535 at -1.
    struct Case {
        std::uint16_t x, y;
        const char* want;
    } cases[] = {{200, 150, "200,150"}, {0, 0, "0,0"},           {1000, 700, "1000,700"},
                 {7, 913, "7,913"},     {65535, 65535, "-1,-1"}, {32768, 100, "-32768,100"}};
    for (const Case& c : cases) {
        const std::string want = c.want;
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        ASSERT_TRUE(server.send(proto::setWindowPosition(c.x, c.y)));
        EXPECT_TRUE(waitUntil([&] { return position() == want; }, 5s)) << "window at " << position();
    }
}

}  // namespace
