// Reads Vellitor's messages from bytes: the client's greeting and replies
// (for servers), and the framing of the server's packets (for tools that
// split a recorded stream). Nothing here touches a socket: each call looks at
// the front of a byte range and says whether a whole message is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vellitor/protocol.h"
#include "vellitor/types.h"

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

// The client's greeting, GREETING. Malformed as soon as one byte
// differs, so a wrong greeting is seen without waiting for all three.
Decoded decodeGreeting(const std::uint8_t* data, std::size_t n);

// The server's answer and window size, as the client reads them.
struct ServerHello {
    std::uint16_t width = 0, height = 0;
};
Decoded decodeServerHello(const std::uint8_t* data, std::size_t n, ServerHello* out);

// The reply to PKT_REFRESH: the one byte KEEP_ALIVE.
Decoded decodeKeepAlive(const std::uint8_t* data, std::size_t n);

// Malformed: a wrong kind byte, more than 253 codes, a code outside the
// key-code space, or a non-zero code twice.
Decoded decodeKeyboardReport(const std::uint8_t* data, std::size_t n, KeyboardReport* out);

// The reply to PKT_GET_MOUSE: always 5 bytes.
Decoded decodeMouseReport(const std::uint8_t* data, std::size_t n, MouseReport* out);

// The reply a packet type asks for (its row of PACKETS).
Reply replyTo(std::uint8_t type);

// Framing of the server's packets, from PACKETS: the length of the packet at
// the front, type byte included; NeedMore while its fixed part is cut off. A type without a handler is a
// one-byte packet (the client reads the next byte as a new type). Never Malformed: every byte sequence
// frames.
Decoded packetSize(const std::uint8_t* data, std::size_t n);

// "PKT_REFRESH" and so on; nullptr for a type without a handler.
const char* packetName(std::uint8_t type);

// The first and the last type of every run of types without a handler, from
// PACKETS (0x08, 0x09, 0x0B, 0x7F, ...): what tests and fuzzers try as
// unknown types.
std::vector<std::uint8_t> unlistedTypeEdges();

// A key code's name, as SDL names its key ("A", "Left Shift", "Keypad 1");
// nullptr for KEY_NONE and for every value outside the key-code space.
const char* keyName(std::uint8_t code);

}  // namespace vellitor::protocol
