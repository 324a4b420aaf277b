// The Vellitor wire format: packet types, reply bytes and handshake words.
//
// Every multi-byte field is little-endian and packed. A packet is one type
// byte followed by a payload whose length follows from the type and from
// counts inside the payload. The client and every server-side program of
// this repository take these values from here and nowhere else.
#ifndef VELLITOR_PROTOCOL_H
#define VELLITOR_PROTOCOL_H

// Handshake: the client sends the greeting, the server answers with the
// reply and then the window size ([u16 w][u16 h]). Three bytes each, no
// terminator on the wire.
#define VELLITOR_GREETING "VC1"
#define VELLITOR_REPLY "VS1"
#define VELLITOR_HANDSHAKE_LEN 3

// Server to client. Colours are [u8 r][u8 g][u8 b].
enum PacketType {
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
#define KEEP_ALIVE 0x01          // [u8] after every presented frame
#define KEYBOARD_REPORT 0x03     // [u8 kind][u8 n] n * [u8 key code], n <= 253
#define KEYBOARD_REPORT_MAX 255  // bytes in the longest keyboard report
#define MOUSE_REPORT_LEN 5       // [u16 x][u16 y][u8 buttons], no kind byte

// Key codes of the keyboard report: one byte per held key, whatever the
// layout, modifiers or lock states. Letters are always lower case; Shift is a
// key of its own. A held key outside this table is reported as KEY_NONE.
// 0x80 to 0xAE are all in use; nothing from 0xAF up ever occurs.
enum Key {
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

// Sizes of fixed payloads and records.
#define SHAPE_RECORD_LEN 11
#define POINT_RECORD_LEN 4
#define LZ4_IMAGE_HEADER_LEN 16      // PKT_LZ4_IMAGE after its type byte: 1 + 16 + csize in all
#define WINDOW_SIZE_MSG_LEN 4       // [u16 w][u16 h] after the handshake reply
#define MAX_BATCH 255               // records in one points or shape packet
#define MAX_TITLE_LEN 255           // bytes in one title
#define MAX_BYTE_COUNT 0x7FFFFFFFu  // image block and audio chunk sizes, at most 2^31 - 1

// Audio format of PKT_AUDIO chunks.
#define AUDIO_FREQUENCY 44100
#define AUDIO_BUFFER_FRAMES 1024

#endif
