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

// Client to server.
#define KEEP_ALIVE 0x01          // [u8] after every presented frame
#define KEYBOARD_REPORT 0x03     // [u8 kind][u8 n] n * [u8 key code], n <= 253
#define KEYBOARD_REPORT_MAX 255  // bytes in the longest keyboard report
#define MOUSE_REPORT_LEN 5       // [u16 x][u16 y][u8 buttons], no kind byte

// Sizes of fixed payloads and records.
#define SHAPE_RECORD_LEN 11
#define POINT_RECORD_LEN 4
#define LZ4_IMAGE_HEADER_LEN 16

// Audio format of PKT_AUDIO chunks.
#define AUDIO_FREQUENCY 44100
#define AUDIO_BUFFER_FRAMES 1024

#endif
