// The PROXY v2 headers the gateway sends, read back by the game server's own
// parser: the browser it names is the one the gateway meant.
#include "vellitor/proxy_v2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proxy_header.h"

namespace {

using vellitor::proxy_v2::Endpoint;

Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    Endpoint e;
    e.address[0] = a, e.address[1] = b, e.address[2] = c, e.address[3] = d;
    e.port = port;
    return e;
}

// Puts head at the front and last in byte 15, leaving the bytes between at their defaults: {0x20,
// 0x01, 0x0d, 0xb8} with 1 is 2001:db8::1. head may hold at most 15 bytes, since last overwrites
// the sixteenth.
Endpoint v6(std::vector<std::uint8_t> head, std::uint8_t last, std::uint16_t port) {
    Endpoint e;
    e.v6 = true;
    for (std::size_t i = 0; i < head.size(); i++) e.address[i] = head[i];
    e.address[15] = last;
    e.port = port;
    return e;
}

TEST(ProxyV2, TheServerReadsTheBrowserBack) {
    struct Case {
        const char* name;
        Endpoint source, destination;
        // Expected family byte: 0x11 is TCP over IPv4, 0x21 TCP over IPv6. One IPv6 end is enough
        // for 0x21, as a header has room for one family only.
        std::uint8_t family;
        std::string source_named;
    };
    const std::vector<Case> cases = {
        {"IPv4", v4(192, 0, 2, 7, 51000), v4(198, 51, 100, 1, 7000), 0x11, "192.0.2.7:51000"},
        {"port 0 (a proxy gave none)", v4(192, 0, 2, 7, 0), v4(127, 0, 0, 1, 8080), 0x11, "192.0.2.7:0"},
        {"port 65535", v4(10, 0, 0, 1, 65535), v4(10, 0, 0, 2, 1), 0x11, "10.0.0.1:65535"},
        {"IPv6", v6({0x20, 0x01, 0x0d, 0xb8}, 1, 5000), v6({0x20, 0x01, 0x0d, 0xb8}, 2, 7000), 0x21,
         "[2001:db8::1]:5000"},
        {"an IPv6 browser at an IPv4 gateway", v6({0x20, 0x01, 0x0d, 0xb8}, 1, 5000), v4(127, 0, 0, 1, 8080),
         0x21, "[2001:db8::1]:5000"},
        {"mixed the other way: the IPv4 end mapped", v4(192, 0, 2, 7, 1), v6({}, 1, 8080), 0x21,
         "[::ffff:192.0.2.7]:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> h = vellitor::proxy_v2::tcp(c.source, c.destination);
        EXPECT_EQ(h[12], 0x21);  // version 2, PROXY
        EXPECT_EQ(h[13], c.family);
        // The fixed part is 16 bytes. Two addresses and two ports follow: 4 + 4 + 2 + 2 = 12 for
        // IPv4, 16 + 16 + 2 + 2 = 36 for IPv6.
        EXPECT_EQ(h.size(), c.family == 0x11 ? 16u + 12 : 16u + 36);
        // The browser's greeting follows at once.
        std::vector<std::uint8_t> stream = h;
        for (char ch : std::string("VC1")) stream.push_back(std::uint8_t(ch));
        auto parsed = vellitor::proxy::parse(stream.data(), stream.size());
        ASSERT_EQ(parsed.status, vellitor::proxy::Header::Complete) << parsed.error;
        // The parser must stop where the header ends and leave the three greeting bytes: 28 for
        // IPv4, not 31.
        EXPECT_EQ(parsed.size, h.size());
        EXPECT_EQ(parsed.source, c.source_named);
    }
}

// Checks the bytes without the parser, since a round trip alone would also pass if writer and
// parser shared a mistake. Ports go high byte first: 51000 is 0xC7 * 256 + 0x38.
TEST(ProxyV2, TheIPv4LayoutByteForByte) {
    const std::vector<std::uint8_t> expected = {
        0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,  // signature
        0x21, 0x11, 0x00, 0x0C,                                                  // PROXY, TCP4, 12 bytes
        192,  0,    2,    7,    198,  51,   100,  1,                             // source, destination
        0xC7, 0x38, 0x1B, 0x58,                                                  // 51000, 7000
    };
    EXPECT_EQ(vellitor::proxy_v2::tcp(v4(192, 0, 2, 7, 51000), v4(198, 51, 100, 1, 7000)), expected);
}

}  // namespace
