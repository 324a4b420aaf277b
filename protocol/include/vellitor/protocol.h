// The Vellitor wire format: packet types, the packet table, reply bytes,
// key codes and handshake words.
//
// Every multi-byte field is little-endian and packed. A packet is one type
// byte followed by a payload whose length follows from the type and from
// counts inside the payload. The client and every server-side program of
// this repository take these values from here and nowhere else. Everything
// is in namespace vellitor::protocol: no macros, nothing at global scope.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellitor::protocol {

// Handshake: the client sends the greeting, the server answers with the
// reply and then the window size ([u16 w][u16 h]). Three bytes each, no
// terminator on the wire.
inline constexpr char GREETING[] = "VC1";
inline constexpr char SERVER_REPLY[] = "VS1";
inline constexpr int HANDSHAKE_LEN = 3;

// Server to client. Colours are [u8 r][u8 g][u8 b].
enum PacketType : std::uint8_t {
    PKT_REFRESH = 0x00,              // no payload; answered with KEEP_ALIVE
    PKT_FILL_SCREEN = 0x01,          // [colour]
    PKT_LZ4_IMAGE = 0x02,            // [u32 csize][u32 dsize][s16 x][s16 y][s16 w][s16 h][csize bytes]
    PKT_POINTS = 0x03,               // [u8 n][colour] n * [s16 x][s16 y]
    PKT_FILL_RECTS = 0x04,           // [u8 n] n * [s16 x][s16 y][u16 w][u16 h][colour]
    PKT_DRAW_RECTS = 0x05,           // as PKT_FILL_RECTS
    PKT_FILL_ELLIPSES = 0x06,        // as PKT_FILL_RECTS; x,y centre, w,h radii
    PKT_DRAW_ELLIPSES = 0x07,        // as PKT_FILL_ELLIPSES
    PKT_AUDIO = 0x0A,                // [u32 len][len bytes of u8 mono 44100 Hz samples]
    PKT_GET_KEYBOARD = 0x80,         // no payload; answered with a keyboard report
    PKT_GET_MOUSE = 0x81,            // no payload; answered with a mouse report
    PKT_SET_WINDOW_SIZE = 0xC0,      // [u16 w][u16 h]
    PKT_SET_WINDOW_TITLE = 0xC1,     // [u8 n][n bytes of UTF-8]
    PKT_SET_WINDOW_POSITION = 0xC2,  // [u16 x][u16 y]
};

// Client to server. Replies carry no sequence number: they leave in the
// order of the requests, and a mouse report has no kind byte, so a server
// tells them apart by the order of its own requests.
inline constexpr std::uint8_t KEEP_ALIVE = 0x01;       // [u8] after every presented frame
inline constexpr std::uint8_t KEYBOARD_REPORT = 0x03;  // [u8 kind][u8 n] n * [u8 key code], n <= 253
inline constexpr int KEYBOARD_REPORT_MAX = 255;        // bytes in the longest keyboard report
inline constexpr int MOUSE_REPORT_LEN = 5;             // [u16 x][u16 y][u8 buttons], no kind byte

// The reply a packet type asks for.
enum class Reply : std::uint8_t { None, KeepAlive, Keyboard, Mouse };

// Sizes of fixed payloads and records.
inline constexpr int SHAPE_RECORD_LEN = 11;
inline constexpr int POINT_RECORD_LEN = 4;
inline constexpr int LZ4_IMAGE_HEADER_LEN = 16;  // after the type byte
inline constexpr int WINDOW_SIZE_MSG_LEN = 4;    // [u16 w][u16 h] after the handshake reply
inline constexpr int MAX_BATCH = 255;            // records in one points or shape packet
inline constexpr int MAX_TITLE_LEN = 255;        // bytes in one title
inline constexpr std::uint32_t MAX_BYTE_COUNT =
    0x7FFFFFFFu;  // image block and audio chunk sizes, at most 2^31 - 1

// Audio format of PKT_AUDIO chunks.
inline constexpr int AUDIO_FREQUENCY = 44100;
inline constexpr int AUDIO_BUFFER_FRAMES = 1024;

// What every packet type is, in one place: the framing (packetSize), the
// names (packetName), the replies (replyTo), the fuzzers, the tests, the
// protocol reference and the Wireshark dissector all read it from here, so a
// new packet type is one line here, an encoder, the client's handler and its
// documentation.
//
// A packet is `fixed` bytes (type byte included), then, when countWidth is
// not 0, count * recordLen more, where count is the unsigned little-endian
// field of countWidth bytes at offset countAt: a count of records (u8) or a
// byte count (u32, records of 1 byte).
struct PacketInfo {
    PacketType type;
    const char* name;  // as the client's sources and the protocol reference name it
    std::uint8_t fixed;
    std::uint8_t countAt;
    std::uint8_t countWidth;  // 0, 1 or 4
    std::uint8_t recordLen;
    Reply reply;
};

inline constexpr PacketInfo PACKETS[] = {
    {PKT_REFRESH, "PKT_REFRESH", 1, 0, 0, 0, Reply::KeepAlive},
    {PKT_FILL_SCREEN, "PKT_FILL_SCREEN", 1 + 3, 0, 0, 0, Reply::None},
    {PKT_LZ4_IMAGE, "PKT_LZ4_IMAGE", 1 + LZ4_IMAGE_HEADER_LEN, 1, 4, 1, Reply::None},
    {PKT_POINTS, "PKT_POINTS", 1 + 1 + 3, 1, 1, POINT_RECORD_LEN, Reply::None},
    {PKT_FILL_RECTS, "PKT_FILL_RECTS", 1 + 1, 1, 1, SHAPE_RECORD_LEN, Reply::None},
    {PKT_DRAW_RECTS, "PKT_DRAW_RECTS", 1 + 1, 1, 1, SHAPE_RECORD_LEN, Reply::None},
    {PKT_FILL_ELLIPSES, "PKT_FILL_ELLIPSES", 1 + 1, 1, 1, SHAPE_RECORD_LEN, Reply::None},
    {PKT_DRAW_ELLIPSES, "PKT_DRAW_ELLIPSES", 1 + 1, 1, 1, SHAPE_RECORD_LEN, Reply::None},
    {PKT_AUDIO, "PKT_AUDIO", 1 + 4, 1, 4, 1, Reply::None},
    {PKT_GET_KEYBOARD, "PKT_GET_KEYBOARD", 1, 0, 0, 0, Reply::Keyboard},
    {PKT_GET_MOUSE, "PKT_GET_MOUSE", 1, 0, 0, 0, Reply::Mouse},
    {PKT_SET_WINDOW_SIZE, "PKT_SET_WINDOW_SIZE", 1 + 4, 0, 0, 0, Reply::None},
    {PKT_SET_WINDOW_TITLE, "PKT_SET_WINDOW_TITLE", 1 + 1, 1, 1, 1, Reply::None},
    {PKT_SET_WINDOW_POSITION, "PKT_SET_WINDOW_POSITION", 1 + 4, 0, 0, 0, Reply::None},
};

// The row of a type; nullptr for a type without a handler (the client logs
// it and reads the next byte as a new type).
constexpr const PacketInfo* packetInfo(std::uint8_t type) {
    for (const PacketInfo& p : PACKETS)
        if (p.type == type) return &p;
    return nullptr;
}

// The names a game uses for keys and mouse buttons, in an inline namespace
// of their own: vellitor::protocol::KEY_A, and vellitor::KEY_A for whoever
// includes vellitor/server.h, without the packet types and lengths.
inline namespace keys {

// Key codes of the keyboard report: one byte per held key, whatever the
// layout, modifiers or lock states. Letters are always lower case; Shift is a
// key of its own. A held key outside this table is reported as KEY_NONE.
// 0x80 to 0xAE are all in use; nothing from 0xAF up ever occurs.
enum Key : std::uint8_t {
    KEY_NONE = 0x00,
    KEY_BACKSPACE = 0x08,
    KEY_TAB = 0x09,
    KEY_RETURN = 0x0D,
    KEY_ESCAPE = 0x1B,
    KEY_SPACE = 0x20,
    // The unshifted ASCII character of each punctuation key, digit and letter.
    KEY_APOSTROPHE = 0x27,
    KEY_COMMA = 0x2C,
    KEY_MINUS = 0x2D,
    KEY_PERIOD = 0x2E,
    KEY_SLASH = 0x2F,
    KEY_0 = 0x30,
    KEY_1,
    KEY_2,
    KEY_3,
    KEY_4,
    KEY_5,
    KEY_6,
    KEY_7,
    KEY_8,
    KEY_9,
    KEY_SEMICOLON = 0x3B,
    KEY_EQUALS = 0x3D,
    KEY_LEFTBRACKET = 0x5B,
    KEY_BACKSLASH = 0x5C,
    KEY_RIGHTBRACKET = 0x5D,
    KEY_GRAVE = 0x60,
    KEY_A = 0x61,
    KEY_B,
    KEY_C,
    KEY_D,
    KEY_E,
    KEY_F,
    KEY_G,
    KEY_H,
    KEY_I,
    KEY_J,
    KEY_K,
    KEY_L,
    KEY_M,
    KEY_N,
    KEY_O,
    KEY_P,
    KEY_Q,
    KEY_R,
    KEY_S,
    KEY_T,
    KEY_U,
    KEY_V,
    KEY_W,
    KEY_X,
    KEY_Y,
    KEY_Z,
    // Arrows: up is the lowest code, the reverse of their scancode order.
    KEY_UP = 0x80,
    KEY_DOWN,
    KEY_LEFT,
    KEY_RIGHT,
    KEY_LCTRL = 0x84,
    KEY_LSHIFT,
    KEY_LALT,
    KEY_LGUI,
    KEY_RCTRL,
    KEY_RSHIFT,
    KEY_RALT,
    KEY_RGUI,
    KEY_CAPSLOCK = 0x8C,
    KEY_F1 = 0x8D,
    KEY_F2,
    KEY_F3,
    KEY_F4,
    KEY_F5,
    KEY_F6,
    KEY_F7,
    KEY_F8,
    KEY_F9,
    KEY_F10,
    KEY_F11,
    KEY_F12,
    KEY_KP_1 = 0x99,
    KEY_KP_2,
    KEY_KP_3,
    KEY_KP_4,
    KEY_KP_5,
    KEY_KP_6,
    KEY_KP_7,
    KEY_KP_8,
    KEY_KP_9,
    KEY_KP_0 = 0xA2,
    KEY_KP_PERIOD = 0xA3,
    KEY_KP_DIVIDE = 0xA4,
    KEY_KP_MULTIPLY,
    KEY_KP_MINUS,
    KEY_KP_PLUS,
    KEY_KP_ENTER,
    KEY_INSERT = 0xA9,
    KEY_HOME,
    KEY_PAGEUP,
    KEY_DELETE,
    KEY_END,
    KEY_PAGEDOWN,
    KEY_LAST = KEY_PAGEDOWN,  // the highest code that occurs
};

// The mouse report's button bits.
enum MouseButton : std::uint8_t {
    MOUSE_LEFT = 0x01,
    MOUSE_MIDDLE = 0x02,
    MOUSE_RIGHT = 0x04,
    MOUSE_X1 = 0x08,
    MOUSE_X2 = 0x10,
};

}  // namespace keys

}  // namespace vellitor::protocol
