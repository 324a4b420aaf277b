// PROXY protocol version 2 headers as a load balancer writes them in front of
// a client's bytes: what the web gateway sends the game server for each
// browser, and what the tests, seed writers and fuzzers send when they play a
// balancer. The game server's parser is server/src/proxy_header.h.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vellitor::proxy_v2 {

// The twelve bytes every version 2 header starts with.
inline constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The version-and-command byte: a proxied connection, or the balancer's own.
inline constexpr std::uint8_t kProxy = 0x21, kLocal = 0x20;
// The family byte: TCP over IPv4, TCP over IPv6.
inline constexpr std::uint8_t kTcp4 = 0x11, kTcp6 = 0x21;

// A header: the signature, the version-and-command byte, the family byte, the
// body's length (big-endian, its low 16 bits) and the body. Nothing is
// checked, so that tests can write wrong ones on purpose.
std::vector<std::uint8_t> header(std::uint8_t versionCommand, std::uint8_t family,
                                 const std::vector<std::uint8_t>& body);

// One end of a TCP connection. address holds 4 bytes for IPv4 (the rest
// unused) or 16 for IPv6, in network order; port in host order.
struct Endpoint {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
};

// The header for a TCP connection from source (the client) to destination
// (the address the client connected to). Both IPv4: a TCP4 header. Otherwise
// TCP6, with an IPv4 end written as its IPv4-mapped IPv6 address.
std::vector<std::uint8_t> tcp(const Endpoint& source, const Endpoint& destination);

}  // namespace vellitor::proxy_v2
