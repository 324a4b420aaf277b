/*
 * Stateless parsers: a NeedMore answer keeps nothing, so the caller adds bytes and calls again
 * from the first byte of the message. Fixed bytes are compared as soon as they arrive, and the
 * decoders that fill an `out` write it only together with Complete. The packet functions look
 * types up with packetInfo, so a changed row of PACKETS changes framing, names and replies at
 * once. keyName also decides which codes a keyboard report may hold.
 */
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
    // Only the bytes both sides have are compared: "VC" passes against "VC1", and bytes behind the
    // word are left for the next message.
    const std::size_t common = n < len ? n : len;
    return common == 0 || std::memcmp(data, word, common) == 0;  // data may be null when n is 0
}

}  // namespace

Decoded decodeGreeting(const std::uint8_t* data, std::size_t n) {
    if (!prefixMatches(data, n, GREETING, HANDSHAKE_LEN)) return malformed();
    return n < HANDSHAKE_LEN ? needMore(HANDSHAKE_LEN) : complete(HANDSHAKE_LEN);
}

Decoded decodeServerHello(const std::uint8_t* data, std::size_t n, ServerHello* out) {
    constexpr std::size_t len = HANDSHAKE_LEN + WINDOW_SIZE_MSG_LEN;
    // Checked before the length, so a wrong reply is refused without waiting for the window size
    // behind it.
    if (!prefixMatches(data, n, SERVER_REPLY, HANDSHAKE_LEN)) return malformed();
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
    // With a count of 3 and n = 4, the codes at offsets 2 and 3 are checked now, and the call then
    // asks for 5 bytes.
    for (std::size_t i = 0; i < count && 2 + i < n; i++) {
        std::uint8_t c = data[2 + i];
        // Several held keys without a code each send KEY_NONE, so it may repeat.
        if (c == KEY_NONE) continue;
        // A key added to the enum needs a name in keyName too, or reports holding it are
        // Malformed.
        if (keyName(c) == nullptr || seen[c]) return malformed();
        seen[c] = true;
    }
    if (n < 2 + count) return needMore(2 + count);
    out->keys.assign(data + 2, data + 2 + count);
    return complete(2 + count);
}

Decoded decodeMouseReport(const std::uint8_t* data, std::size_t n, MouseReport* out) {
    // With no kind byte there is nothing to check: the caller must know from its own requests that
    // a mouse report is next.
    if (n < MOUSE_REPORT_LEN) return needMore(MOUSE_REPORT_LEN);
    out->x = read_u16le(data);
    out->y = read_u16le(data + 2);
    out->buttons = data[4];
    return complete(MOUSE_REPORT_LEN);
}

Reply replyTo(std::uint8_t type) {
    const PacketInfo* p = packetInfo(type);
    return p == nullptr ? Reply::None : p->reply;
}

Decoded packetSize(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return needMore(1);
    const PacketInfo* p = packetInfo(data[0]);
    if (p == nullptr) return complete(1);  // the client reads the next byte as a new type
    if (p->countWidth == 0) return complete(p->fixed);
    if (n < p->fixed) return needMore(p->fixed);
    // 64 bits, because a u32 count near its maximum plus the fixed part exceeds 32. For PKT_POINTS
    // with 3 records the size is 5 + 3 * 4 = 17, which may be more than n: the records need not be
    // here yet.
    const std::uint64_t count = p->countWidth == 4 ? read_u32le(data + p->countAt) : data[p->countAt];
    return complete(static_cast<std::size_t>(p->fixed + count * p->recordLen));
}

const char* packetName(std::uint8_t type) {
    const PacketInfo* p = packetInfo(type);
    return p == nullptr ? nullptr : p->name;
}

std::vector<std::uint8_t> unlistedTypeEdges() {
    std::vector<std::uint8_t> out;
    for (int t = 0; t < 256; t++) {
        if (packetInfo(std::uint8_t(t)) != nullptr) continue;
        // A run of one type is both first and last, yet is added once. The tests for 0 and 255
        // keep the casts from wrapping round to the other end.
        const bool first = t == 0 || packetInfo(std::uint8_t(t - 1)) != nullptr;
        const bool last = t == 255 || packetInfo(std::uint8_t(t + 1)) != nullptr;
        if (first || last) out.push_back(std::uint8_t(t));
    }
    return out;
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
    // Checks the number of names (0xAE - 0x80 + 1 = 47), not their order, which must follow the
    // enum.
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
    // 0x2C - 0x27 = 5 picks ",". Codes in this range that no key has, such as 0x3A, hit a nullptr
    // slot and so count as unknown.
    if (code >= KEY_APOSTROPHE && code <= KEY_EQUALS) return ascii[code - KEY_APOSTROPHE];
    if (code >= KEY_A && code <= KEY_Z) return letters[code - KEY_A];
    if (code >= KEY_UP && code <= KEY_LAST) return high[code - KEY_UP];
    return nullptr;
}

}  // namespace vellitor::protocol
