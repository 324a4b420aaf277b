// Reads Vellitor's messages from bytes: the client's greeting and replies
// (for servers), and the framing of the server's packets (for tools that
// split a recorded stream). Nothing here touches a socket: each call looks at
// the front of a byte range and says whether a whole message is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vellitor/protocol.h"

namespace vellitor::protocol {

// What the front of a byte range holds.
struct Decoded {
    enum Status {
        Complete,   // a whole message of `size` bytes
        NeedMore,   // a prefix of a message that needs at least `size` bytes in all
        Malformed,  // bytes no well-behaved peer sends; `size` is 0
    };
    Status status = NeedMore;
    std::size_t size = 0;
};

// The client's greeting, VELLITOR_GREETING. Malformed as soon as one byte
// differs, so a wrong greeting is seen without waiting for all three.
Decoded decodeGreeting(const std::uint8_t* data, std::size_t n);

// The server's answer and window size, as the client reads them.
struct ServerHello {
    std::uint16_t width = 0, height = 0;
};
Decoded decodeServerHello(const std::uint8_t* data, std::size_t n, ServerHello* out);

// The reply to PKT_REFRESH: the one byte KEEP_ALIVE.
Decoded decodeKeepAlive(const std::uint8_t* data, std::size_t n);

// The reply to PKT_GET_KEYBOARD: one code per held key, in the client's
// scancode order; KEY_NONE for a held key that has no code.
struct KeyboardReport {
    std::vector<std::uint8_t> keys;
    bool held(Key k) const;
};
// Malformed: a wrong kind byte, more than 253 codes, a code outside the
// key-code space, or a non-zero code twice.
Decoded decodeKeyboardReport(const std::uint8_t* data, std::size_t n, KeyboardReport* out);

// The reply to PKT_GET_MOUSE. x and y are the low 16 bits of the pointer's
// position: a pointer left of or above the window arrives in two's
// complement, so read them through signedX()/signedY() to see it negative.
struct MouseReport {
    std::uint16_t x = 0, y = 0;
    std::uint8_t buttons = 0;  // bit 0 left, 1 middle, 2 right, 3 X1, 4 X2
    std::int16_t signedX() const { return static_cast<std::int16_t>(x); }
    std::int16_t signedY() const { return static_cast<std::int16_t>(y); }
};
enum MouseButton : std::uint8_t {
    MOUSE_LEFT = 0x01,
    MOUSE_MIDDLE = 0x02,
    MOUSE_RIGHT = 0x04,
    MOUSE_X1 = 0x08,
    MOUSE_X2 = 0x10,
};
Decoded decodeMouseReport(const std::uint8_t* data, std::size_t n, MouseReport* out);

// The reply a packet type asks for.
enum class Reply { None, KeepAlive, Keyboard, Mouse };
Reply replyTo(std::uint8_t type);

// Framing of the server's packets: the length of the packet at the front,
// type byte included. A type without a handler is a one-byte packet (the
// client reads the next byte as a new type). Never Malformed: every byte
// sequence frames.
Decoded packetSize(const std::uint8_t* data, std::size_t n);

// "PKT_REFRESH" and so on; nullptr for a type without a handler.
const char* packetName(std::uint8_t type);

// A key code's name, as SDL names its key ("A", "Left Shift", "Keypad 1");
// nullptr for KEY_NONE and for every value outside the key-code space.
const char* keyName(std::uint8_t code);

}  // namespace vellitor::protocol
