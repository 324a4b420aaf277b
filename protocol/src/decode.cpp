#include "vellitor/decode.h"

#include <cstring>

#include "vellitor/byteorder.h"

namespace vellitor::protocol {
namespace {

Decoded complete(std::size_t size) { return {Decoded::Complete, size}; }
Decoded needMore(std::size_t size) { return {Decoded::NeedMore, size}; }
Decoded malformed() { return {Decoded::Malformed, 0}; }

// Whether the first n bytes of data agree with the word's.
bool prefixMatches(const std::uint8_t* data, std::size_t n, const char* word, std::size_t len) {
    const std::size_t common = n < len ? n : len;
    return common == 0 || std::memcmp(data, word, common) == 0;  // data may be null when n is 0
}

}  // namespace

Decoded decodeGreeting(const std::uint8_t* data, std::size_t n) {
    if (!prefixMatches(data, n, VELLITOR_GREETING, VELLITOR_HANDSHAKE_LEN)) return malformed();
    return n < VELLITOR_HANDSHAKE_LEN ? needMore(VELLITOR_HANDSHAKE_LEN) : complete(VELLITOR_HANDSHAKE_LEN);
}

Decoded decodeServerHello(const std::uint8_t* data, std::size_t n, ServerHello* out) {
    constexpr std::size_t len = VELLITOR_HANDSHAKE_LEN + WINDOW_SIZE_MSG_LEN;
    if (!prefixMatches(data, n, VELLITOR_REPLY, VELLITOR_HANDSHAKE_LEN)) return malformed();
    if (n < len) return needMore(len);
    out->width = read_u16le(data + 3);
    out->height = read_u16le(data + 5);
    return complete(len);
}

Decoded decodeKeepAlive(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return needMore(1);
    return data[0] == KEEP_ALIVE ? complete(1) : malformed();
}

bool KeyboardReport::held(Key k) const {
    for (std::uint8_t c : keys)
        if (c == k) return true;
    return false;
}

Decoded decodeKeyboardReport(const std::uint8_t* data, std::size_t n, KeyboardReport* out) {
    if (n == 0) return needMore(2);
    if (data[0] != KEYBOARD_REPORT) return malformed();
    if (n < 2) return needMore(2);
    const std::size_t count = data[1];
    if (count > KEYBOARD_REPORT_MAX - 2) return malformed();
    // Check the codes that are here already, so garbage is seen early.
    bool seen[256] = {};
    for (std::size_t i = 0; i < count && 2 + i < n; i++) {
        std::uint8_t c = data[2 + i];
        if (c == KEY_NONE) continue;
        if (keyName(c) == nullptr || seen[c]) return malformed();
        seen[c] = true;
    }
    if (n < 2 + count) return needMore(2 + count);
    out->keys.assign(data + 2, data + 2 + count);
    return complete(2 + count);
}

Decoded decodeMouseReport(const std::uint8_t* data, std::size_t n, MouseReport* out) {
    if (n < MOUSE_REPORT_LEN) return needMore(MOUSE_REPORT_LEN);
    out->x = read_u16le(data);
    out->y = read_u16le(data + 2);
    out->buttons = data[4];
    return complete(MOUSE_REPORT_LEN);
}

Reply replyTo(std::uint8_t type) {
    switch (type) {
    case PKT_REFRESH: return Reply::KeepAlive;
    case PKT_GET_KEYBOARD: return Reply::Keyboard;
    case PKT_GET_MOUSE: return Reply::Mouse;
    default: return Reply::None;
    }
}

Decoded packetSize(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return needMore(1);
    // Fixed part (type byte, header), then the variable part it announces.
    auto counted = [&](std::size_t fixed, std::size_t variable) {
        return n < fixed ? needMore(fixed) : complete(fixed + variable);
    };
    switch (data[0]) {
    case PKT_FILL_SCREEN: return complete(1 + 3);
    case PKT_LZ4_IMAGE:
        return n < 1 + LZ4_IMAGE_HEADER_LEN
                   ? needMore(1 + LZ4_IMAGE_HEADER_LEN)
                   : complete(1 + LZ4_IMAGE_HEADER_LEN + std::size_t{read_u32le(data + 1)});
    case PKT_POINTS: return n < 2 ? needMore(2) : counted(1 + 4, std::size_t{data[1]} * POINT_RECORD_LEN);
    case PKT_FILL_RECTS:
    case PKT_DRAW_RECTS:
    case PKT_FILL_ELLIPSES:
    case PKT_DRAW_ELLIPSES: return n < 2 ? needMore(2) : counted(2, std::size_t{data[1]} * SHAPE_RECORD_LEN);
    case PKT_AUDIO: return n < 5 ? needMore(5) : complete(5 + std::size_t{read_u32le(data + 1)});
    case PKT_SET_WINDOW_SIZE:
    case PKT_SET_WINDOW_POSITION: return complete(1 + 4);
    case PKT_SET_WINDOW_TITLE: return n < 2 ? needMore(2) : complete(2 + data[1]);
    default: return complete(1);  // PKT_REFRESH, the two requests, and every type without a handler
    }
}

const char* packetName(std::uint8_t type) {
    switch (type) {
    case PKT_REFRESH: return "PKT_REFRESH";
    case PKT_FILL_SCREEN: return "PKT_FILL_SCREEN";
    case PKT_LZ4_IMAGE: return "PKT_LZ4_IMAGE";
    case PKT_POINTS: return "PKT_POINTS";
    case PKT_FILL_RECTS: return "PKT_FILL_RECTS";
    case PKT_DRAW_RECTS: return "PKT_DRAW_RECTS";
    case PKT_FILL_ELLIPSES: return "PKT_FILL_ELLIPSES";
    case PKT_DRAW_ELLIPSES: return "PKT_DRAW_ELLIPSES";
    case PKT_AUDIO: return "PKT_AUDIO";
    case PKT_GET_KEYBOARD: return "PKT_GET_KEYBOARD";
    case PKT_GET_MOUSE: return "PKT_GET_MOUSE";
    case PKT_SET_WINDOW_SIZE: return "PKT_SET_WINDOW_SIZE";
    case PKT_SET_WINDOW_TITLE: return "PKT_SET_WINDOW_TITLE";
    case PKT_SET_WINDOW_POSITION: return "PKT_SET_WINDOW_POSITION";
    default: return nullptr;
    }
}

const char* keyName(std::uint8_t code) {
    // Digits, letters and punctuation are named by their character, letters
    // in upper case as on the key.
    static const char* const ascii[] = {
        "'",     nullptr, nullptr, nullptr, nullptr, ",", "-", ".", "/",       //
        "0",     "1",     "2",     "3",     "4",     "5", "6", "7", "8", "9",  //
        nullptr, ";",     nullptr, "=",
    };
    static const char* const letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                          "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
    static const char* const high[] = {
        "Up",       "Down",       "Left",        "Right",     "Left Ctrl", "Left Shift",   "Left Alt",
        "Left GUI", "Right Ctrl", "Right Shift", "Right Alt", "Right GUI", "CapsLock",     "F1",
        "F2",       "F3",         "F4",          "F5",        "F6",        "F7",           "F8",
        "F9",       "F10",        "F11",         "F12",       "Keypad 1",  "Keypad 2",     "Keypad 3",
        "Keypad 4", "Keypad 5",   "Keypad 6",    "Keypad 7",  "Keypad 8",  "Keypad 9",     "Keypad 0",
        "Keypad .", "Keypad /",   "Keypad *",    "Keypad -",  "Keypad +",  "Keypad Enter", "Insert",
        "Home",     "PageUp",     "Delete",      "End",       "PageDown",
    };
    static_assert(sizeof(high) / sizeof(high[0]) == KEY_LAST - KEY_UP + 1, "one name per code from 0x80");
    switch (code) {
    case KEY_BACKSPACE: return "Backspace";
    case KEY_TAB: return "Tab";
    case KEY_RETURN: return "Return";
    case KEY_ESCAPE: return "Escape";
    case KEY_SPACE: return "Space";
    case KEY_LEFTBRACKET: return "[";
    case KEY_BACKSLASH: return "\\";
    case KEY_RIGHTBRACKET: return "]";
    case KEY_GRAVE: return "`";
    default: break;
    }
    if (code >= KEY_APOSTROPHE && code <= KEY_EQUALS) return ascii[code - KEY_APOSTROPHE];
    if (code >= KEY_A && code <= KEY_Z) return letters[code - KEY_A];
    if (code >= KEY_UP && code <= KEY_LAST) return high[code - KEY_UP];
    return nullptr;
}

}  // namespace vellitor::protocol
