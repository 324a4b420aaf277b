// The report builders and the key-code table, without a window or a server.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "input.h"
#include "vellitor/decode.h"
#include "vellitor/protocol.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace {

using Bytes = std::vector<Uint8>;

constexpr int kNumKeys = SDL_NUM_SCANCODES;  // 512, the length of SDL's key-state array
constexpr Uint8 kGuard = 0xEE;

Bytes keyboardReport(const std::vector<int>& held) {
    Uint8 state[kNumKeys] = {};
    for (int s : held) state[s] = 1;
    // Room to spare behind the longest report, to catch a write past it.
    Uint8 out[KEYBOARD_REPORT_MAX + 16];
    std::memset(out, kGuard, sizeof(out));
    int len = vellitor::build_keyboard_report(state, kNumKeys, out);
    EXPECT_GE(len, 2);
    EXPECT_LE(len, KEYBOARD_REPORT_MAX);
    for (int i = KEYBOARD_REPORT_MAX; i < static_cast<int>(sizeof(out)); i++)
        EXPECT_EQ(out[i], kGuard) << "byte " << i << " written past the longest report";
    if (len < 2 || len > KEYBOARD_REPORT_MAX) return {};
    return Bytes(out, out + len);
}

std::vector<int> range(int first, int last) {
    std::vector<int> v;
    for (int s = first; s <= last; s++) v.push_back(s);
    return v;
}

Bytes report(Bytes codes) {
    codes.insert(codes.begin(), {KEYBOARD_REPORT, static_cast<Uint8>(codes.size())});
    return codes;
}

struct KeyboardCase {
    const char* name;
    std::vector<int> held;
    Bytes expected;
};

TEST(KeyboardReport, HeldKeysInScancodeOrder) {
    Bytes zeros252(252, 0);
    Bytes aThenZeros = {0x61};
    aThenZeros.insert(aThenZeros.end(), zeros252.begin(), zeros252.end());
    std::vector<int> aAndHigh = range(256, 511);
    aAndHigh.push_back(SDL_SCANCODE_A);
    std::vector<int> digits = range(SDL_SCANCODE_1, SDL_SCANCODE_0);
    for (int s : range(SDL_SCANCODE_KP_1, SDL_SCANCODE_KP_0)) digits.push_back(s);

    const KeyboardCase cases[] = {
        {"no key", {}, {0x03, 0x00}},
        {"A and left Shift", {SDL_SCANCODE_LSHIFT, SDL_SCANCODE_A}, {0x03, 0x02, 0x61, 0x85}},
        {"four arrows",
         {SDL_SCANCODE_UP, SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT},
         {0x03, 0x04, 0x83, 0x82, 0x81, 0x80}},
        {"Num Lock alone counts as 0", {SDL_SCANCODE_NUMLOCKCLEAR}, {0x03, 0x01, 0x00}},
        {"scancodes 256 and 511 enter as 0", {511, SDL_SCANCODE_B, 256}, {0x03, 0x03, 0x62, 0x00, 0x00}},
        {"digit row and keypad digits", digits,
         report({0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30,  //
                 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2})},
        {"exactly 253 keys all fit", range(259, 511), report(Bytes(253, 0))},
        // 257 keys: the cut keeps the lowest scancodes, so A stays in.
        {"257 keys keep the 253 lowest", aAndHigh, report(aThenZeros)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyboardReport(c.held), c.expected);
    }
}

TEST(KeyboardReport, EveryKeyHeldGivesTheLowest253) {
    Bytes got = keyboardReport(range(0, kNumKeys - 1));
    ASSERT_EQ(got.size(), 255u);
    EXPECT_EQ(got[0], KEYBOARD_REPORT);
    EXPECT_EQ(got[1], 253);
    for (int s = 0; s < 253; s++) EXPECT_EQ(got[2 + s], vellitor::scancode_to_ascii(s)) << "scancode " << s;
}

// Every code, read back through the protocol's key names: the name must be
// the one SDL gives the key's scancode. Over all 512 scancodes this pins the
// whole table from the code side.
TEST(KeyCodes, CodeSpaceOverAllScancodes) {
    std::map<int, int> scancodeOf;  // non-zero code -> first scancode with it
    int ascii = 0;
    for (int s = 0; s < kNumKeys; s++) {
        int code = vellitor::scancode_to_ascii(s);
        if (code == 0) continue;
        std::string name = SDL_GetScancodeName(static_cast<SDL_Scancode>(s));
        SCOPED_TRACE("scancode " + std::to_string(s) + " '" + name + "' code " + std::to_string(code));

        EXPECT_TRUE(scancodeOf.emplace(code, s).second) << "code also given to scancode " << scancodeOf[code];
        EXPECT_LT(code, 0xAF);
        const char* protocolName = vellitor::protocol::keyName(static_cast<Uint8>(code));
        ASSERT_NE(protocolName, nullptr) << "a code outside the key-code space";
        EXPECT_EQ(name, protocolName);
        if (code > 0x20 && code < 0x7F) {
            // Digits, letters and punctuation: the unshifted character the key
            // is named after, so letters come out lower case.
            ascii++;
            ASSERT_EQ(name.size(), 1u);
            EXPECT_EQ(code, std::tolower(static_cast<unsigned char>(name[0])));
        }
    }
    EXPECT_EQ(scancodeOf.size(), 99u);
    EXPECT_EQ(ascii, 47);
    for (int code = 0x80; code <= 0xAE; code++) EXPECT_EQ(scancodeOf.count(code), 1u) << "hole at " << code;
    // And the other way: the protocol names no code that no key gives.
    for (int code = 0; code < 256; code++)
        EXPECT_EQ(vellitor::protocol::keyName(static_cast<Uint8>(code)) != nullptr,
                  scancodeOf.count(code) == 1)
            << "code " << code;
}

struct MouseCase {
    const char* name;
    int x, y;
    Uint32 buttons;
    Bytes expected;
};

TEST(MouseReport, LowBitsLittleEndian) {
    const MouseCase cases[] = {
        {"x 10, y 300, left", 10, 300, SDL_BUTTON_LMASK, {0x0A, 0x00, 0x2C, 0x01, 0x01}},
        {"bottom-right of 640x480, right", 639, 479, SDL_BUTTON_RMASK, {0x7F, 0x02, 0xDF, 0x01, 0x04}},
        {"x 256 low byte first", 256, 0, 0, {0x00, 0x01, 0x00, 0x00, 0x00}},
        {"negative positions in two's complement", -1, -2, 0, {0xFF, 0xFF, 0xFE, 0xFF, 0x00}},
        {"left and right together",
         0,
         0,
         SDL_BUTTON_LMASK | SDL_BUTTON_RMASK,
         {0x00, 0x00, 0x00, 0x00, 0x05}},
        {"middle, X1, X2",
         0,
         0,
         SDL_BUTTON_MMASK | SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK,
         {0x00, 0x00, 0x00, 0x00, 0x1A}},
        // Positions are cut to 16 bits, never clamped; buttons above the eighth drop out.
        {"beyond 16 bits, ninth button", 70000, -32769, 0x1FF, {0x70, 0x11, 0xFF, 0x7F, 0xFF}},
        {"ninth button alone", 1, 1, 0x100, {0x01, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Uint8 out[MOUSE_REPORT_LEN + 8];
        std::memset(out, kGuard, sizeof(out));
        vellitor::build_mouse_report(c.x, c.y, c.buttons, out);
        EXPECT_EQ(Bytes(out, out + MOUSE_REPORT_LEN), c.expected);
        EXPECT_EQ(Bytes(out + MOUSE_REPORT_LEN, out + sizeof(out)), Bytes(8, kGuard));
    }
}

}  // namespace
