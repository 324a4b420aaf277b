/*
 * Builds a PROXY protocol version 2 header: signature, the two given bytes, body length and body.
 */
#include "kit/proxy.h"

namespace kit {

std::vector<std::uint8_t> proxyV2(std::uint8_t versionCommand, std::uint8_t family,
                                  const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> b(kProxyV2Signature, kProxyV2Signature + sizeof(kProxyV2Signature));
    b.push_back(versionCommand);
    b.push_back(family);
    // The length is big-endian: 300 becomes 1 and 44. Two bytes hold at most 65535.
    b.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

}  // namespace kit
