// The PROXY protocol header parser against the headers a load balancer sends
// and the ones nobody should accept.
#include "kit/proxy.h"
#include "proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vellitor::proxy::Header;
using Bytes = std::vector<std::uint8_t>;

// Feeds the parser hand-built headers of both protocol versions: text lines for version 1, a
// binary prefix and body for version 2. Well-formed ones must parse to their exact length and
// client address even with more data behind them, and every shorter prefix must ask for more. Bad
// ones must be refused with a reason, even where they are still incomplete. The helpers supply the
// bytes, and each case is one row of a table.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A version 2 header: command byte, family byte, then the body.
const auto v2 = kit::proxyV2;

// 192.0.2.7:51000 -> 198.51.100.1:7000
const Bytes kTcp4Body = {192, 0, 2, 7, 198, 51, 100, 1, 0xC7, 0x38, 0x1B, 0x58};
// Two 16-byte addresses, source first, then the two ports, all in network byte order: 36 bytes.
// 0x1388 is source port 5000 and 0x1B58 is destination port 7000.
Bytes tcp6Body() {
    Bytes b(36, 0);
    b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = 0x01;  // 2001:db8::1
    b[16] = 0x20, b[17] = 0x01, b[18] = 0x0d, b[19] = 0xb8, b[31] = 0x02;
    b[32] = 0x13, b[33] = 0x88;  // source port 5000
    b[34] = 0x1B, b[35] = 0x58;
    return b;
}
// Takes the body by value, so the shared kTcp4Body stays as it is. Type, a two-byte length of 3
// and its three bytes make the IPv4 body 12 + 6 = 18 long.
Bytes withTlv(Bytes body) {
    const Bytes tlv = {0x04, 0x00, 0x03, 'a', 'b', 'c'};  // a NOOP extension, skipped
    body.insert(body.end(), tlv.begin(), tlv.end());
    return body;
}

struct Good {
    const char* name;
    Bytes header;
    std::string source;  // empty: the header names no client
};

TEST(ProxyHeader, AcceptsWhatBalancersSend) {
    const std::vector<Good> cases = {
        {"v1 TCP4", text("PROXY TCP4 192.0.2.7 198.51.100.1 51000 7000\r\n"), "192.0.2.7:51000"},
        {"v1 TCP6", text("PROXY TCP6 2001:db8::1 2001:db8::2 5000 7000\r\n"), "[2001:db8::1]:5000"},
        {"v1 port 0 and 65535", text("PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n"), "10.0.0.1:0"},
        {"v1 UNKNOWN", text("PROXY UNKNOWN\r\n"), ""},
        {"v1 UNKNOWN with addresses", text("PROXY UNKNOWN ffff:: ffff:: 1 2\r\n"), ""},
        {"v2 PROXY TCP4", v2(0x21, 0x11, kTcp4Body), "192.0.2.7:51000"},
        {"v2 PROXY TCP6", v2(0x21, 0x21, tcp6Body()), "[2001:db8::1]:5000"},
        {"v2 TCP4 with an extension", v2(0x21, 0x11, withTlv(kTcp4Body)), "192.0.2.7:51000"},
        {"v2 LOCAL", v2(0x20, 0x00, {}), ""},
        {"v2 LOCAL with addresses", v2(0x20, 0x11, kTcp4Body), ""},
        {"v2 PROXY unspecified family", v2(0x21, 0x00, {}), ""},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.name);
        // The client's greeting follows at once; the header ends where it does.
        Bytes stream = c.header;
        // These three bytes belong to the client's own stream. If h.size took them in, a caller
        // skipping the header would lose the start of the greeting.
        for (char ch : std::string("VEL")) stream.push_back(std::uint8_t(ch));
        Header h = vellitor::proxy::parse(stream.data(), stream.size());
        ASSERT_EQ(h.status, Header::Complete) << h.error;
        EXPECT_EQ(h.size, c.header.size());
        EXPECT_EQ(h.source, c.source);
        // Every prefix is only the start of a header.
        for (std::size_t n = 0; n < c.header.size(); n++)
            EXPECT_EQ(vellitor::proxy::parse(c.header.data(), n).status, Header::NeedMore) << n << " bytes";
    }
}

struct Bad {
    const char* name;
    Bytes header;
};

TEST(ProxyHeader, RefusesWhatNoBalancerSends) {
    Bytes longLine = text("PROXY TCP4 ");
    // Pads the 11 characters with 189 ones. The parser has to give up on a line that runs this
    // long without an end rather than ask for more.
    longLine.resize(200, '1');
    Bytes oversized = v2(0x21, 0x11, Bytes(vellitor::proxy::kMaxHeader, 0));
    // Sixteen bytes are the 12-byte signature, the command and family bytes and the two-byte
    // length, so no body byte is left.
    oversized.resize(16);  // refused on its length field alone, before the body comes
    const std::vector<Bad> cases = {
        {"a client's greeting", text("VELLITOR")},
        {"lower case", text("proxy TCP4 1.2.3.4 1.2.3.5 1 2\r\n")},
        {"v1 without CRLF", longLine},
        {"v1 UDP4", text("PROXY UDP4 1.2.3.4 1.2.3.5 1 2\r\n")},
        {"v1 field missing", text("PROXY TCP4 1.2.3.4 1.2.3.5 1\r\n")},
        {"v1 field too many", text("PROXY TCP4 1.2.3.4 1.2.3.5 1 2 3\r\n")},
        {"v1 double space", text("PROXY TCP4  1.2.3.4 1.2.3.5 1 2\r\n")},
        {"v1 address out of range", text("PROXY TCP4 256.2.3.4 1.2.3.5 1 2\r\n")},
        {"v1 IPv6 address as TCP4", text("PROXY TCP4 ::1 ::1 1 2\r\n")},
        {"v1 port 65536", text("PROXY TCP4 1.2.3.4 1.2.3.5 65536 2\r\n")},
        {"v1 port with a leading zero", text("PROXY TCP4 1.2.3.4 1.2.3.5 080 2\r\n")},
        {"v1 negative port", text("PROXY TCP4 1.2.3.4 1.2.3.5 -1 2\r\n")},
        {"v1 zero byte inside an address",
         [] {
             Bytes b = text("PROXY TCP4 1.2.3.4xjunk 1.2.3.5 1 2\r\n");
             b[18] = 0;  // inet_pton would stop there and take 1.2.3.4
             return b;
         }()},
        {"v2 signature broken",
         [] {
             Bytes b = v2(0x21, 0x11, kTcp4Body);
             // The last of the twelve signature bytes, so a comparison that stops early would let
             // this through.
             b[11] = 0x0B;
             return b;
         }()},
        {"v2 version 1", v2(0x11, 0x11, kTcp4Body)},
        {"v2 unknown command", v2(0x22, 0x11, kTcp4Body)},
        {"v2 TCP4 body short", v2(0x21, 0x11, Bytes(kTcp4Body.begin(), kTcp4Body.end() - 1))},
        {"v2 TCP6 body short", v2(0x21, 0x21, kTcp4Body)},
        {"v2 UDP over IPv4", v2(0x21, 0x12, kTcp4Body)},
        {"v2 longer than the cap", oversized},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        Header h = vellitor::proxy::parse(c.header.data(), c.header.size());
        // NeedMore would fail too, so the cut-off and endless headers must be refused on what has
        // arrived.
        EXPECT_EQ(h.status, Header::Malformed);
        EXPECT_FALSE(h.error.empty());
    }
}

}  // namespace
