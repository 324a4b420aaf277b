// PROXY protocol version 2 headers as a load balancer writes them, for the
// tests, seed writers and fuzzers that play a balancer: the names they know,
// for the one encoder in proxy/ that the web gateway uses too.
#pragma once

#include <cstdint>
#include <vector>

#include "vellitor/proxy_v2.h"

namespace kit {

// The twelve bytes every version 2 header starts with.
inline constexpr const std::uint8_t (&kProxyV2Signature)[12] = vellitor::proxy_v2::kSignature;

// A version 2 header: the signature, the version-and-command byte, the
// family byte, the body's length (big-endian, its low 16 bits) and the body.
// Nothing is checked: tests write wrong ones on purpose.
inline std::vector<std::uint8_t> proxyV2(std::uint8_t versionCommand, std::uint8_t family,
                                         const std::vector<std::uint8_t>& body) {
    return vellitor::proxy_v2::header(versionCommand, family, body);
}

}  // namespace kit
