// PROXY protocol version 2 headers as a load balancer writes them, for the
// tests, seed writers and fuzzers that play a balancer.
#pragma once

#include <cstdint>
#include <vector>

namespace kit {

// The twelve bytes every version 2 header starts with.
inline constexpr std::uint8_t kProxyV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A version 2 header: the signature, the version-and-command byte, the
// family byte, the body's length (big-endian, its low 16 bits) and the body.
// Nothing is checked: tests write wrong ones on purpose.
std::vector<std::uint8_t> proxyV2(std::uint8_t versionCommand, std::uint8_t family,
                                  const std::vector<std::uint8_t>& body);

}  // namespace kit
