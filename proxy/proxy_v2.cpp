/*
 * Builds the header from the inside out: tcp() lays out both addresses, then both ports, as the
 * body, and header() puts the fixed part and the length in front.
 */
#include "vellitor/proxy_v2.h"

namespace vellitor::proxy_v2 {

std::vector<std::uint8_t> header(std::uint8_t versionCommand, std::uint8_t family,
                                 const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> b(kSignature, kSignature + sizeof(kSignature));
    b.push_back(versionCommand);
    b.push_back(family);
    // A 12-byte IPv4 body gives 0x00 0x0C, a 36-byte IPv6 one 0x00 0x24.
    b.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

namespace {

void putAddress(std::vector<std::uint8_t>& out, const Endpoint& e, bool v6) {
    // tcp() passes false only when both ends are IPv4, so no IPv6 address is cut short here.
    if (!v6) {
        out.insert(out.end(), e.address.begin(), e.address.begin() + 4);
    } else if (e.v6) {
        out.insert(out.end(), e.address.begin(), e.address.end());
    } else {
        // ::ffff:a.b.c.d
        out.insert(out.end(), 10, 0);
        out.push_back(0xFF);
        out.push_back(0xFF);
        out.insert(out.end(), e.address.begin(), e.address.begin() + 4);
    }
}

void putPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
    // High byte first: 7000 becomes 0x1B 0x58.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
}

}  // namespace

std::vector<std::uint8_t> tcp(const Endpoint& source, const Endpoint& destination) {
    // The one family byte covers both ends, so both addresses must have the same width.
    const bool v6 = source.v6 || destination.v6;
    std::vector<std::uint8_t> body;
    putAddress(body, source, v6);
    putAddress(body, destination, v6);
    putPort(body, source.port);
    putPort(body, destination.port);
    return header(kProxy, v6 ? kTcp6 : kTcp4, body);
}

}  // namespace vellitor::proxy_v2
