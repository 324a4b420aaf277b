/*
 * Reads the PROXY header at the front of a byte range and says whether it is whole, still
 * incomplete or refused. The first byte picks the text form or the binary one, and each has its
 * own reader. No state is kept between calls: after NeedMore the caller passes the same bytes
 * again from the start, with more behind them. A complete result carries the header's size, so the
 * caller knows where the client's own bytes begin.
 */
#include "proxy_header.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace vellitor::proxy {
namespace {

// Holds a zero byte, so it must be compared by length and not as a C string.
constexpr std::uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::size_t kV1Max = 107;  // "PROXY TCP6 " + two full IPv6 addresses + ports + CRLF

Header malformed(std::string why) {
    Header h;
    h.status = Header::Malformed;
    h.error = std::move(why);
    return h;
}

Header complete(std::size_t size, std::string source) {
    Header h;
    h.status = Header::Complete;
    h.size = size;
    h.source = std::move(source);
    return h;
}

std::string named(int family, const void* address, unsigned port) {
    char host[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, address, host, sizeof(host));
    if (family == AF_INET6) return "[" + std::string(host) + "]:" + std::to_string(port);
    return std::string(host) + ":" + std::to_string(port);
}

// 0..65535 in decimal, no sign, no leading zero but for "0" itself.
bool port(std::string_view s, unsigned* out) {
    // Five digits at most keep v at 99999 or below, so the sum cannot overflow before the range
    // check.
    if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return false;
    *out = v;
    return true;
}

// Splits at every single space and keeps empty fields, so a doubled space raises the count and
// version1 refuses the line. There is at least one field even for an empty line, which makes f[0]
// valid there.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        std::size_t space = line.find(' ', at);
        out.push_back(line.substr(at, space - at));
        if (space == std::string_view::npos) return out;
        at = space + 1;
    }
}

// Expects parse to have matched the whole prefix already.
Header version1(const std::uint8_t* data, std::size_t n) {
    // The search stops at kV1Max, so a CRLF further on, among the client's bytes, cannot end the
    // header.
    const std::string_view text(reinterpret_cast<const char*>(data), n < kV1Max ? n : kV1Max);
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) {
        if (n >= kV1Max)
            return malformed("PROXY v1 line without CRLF in " + std::to_string(kV1Max) + " bytes");
        return Header{};
    }
    // The prefix has no CR, so end is at least 6 and the subtraction cannot wrap.
    const std::string_view line = text.substr(kV1Prefix.size(), end - kV1Prefix.size());
    // Printable ASCII only: inet_pton would read an address up to a zero
    // byte and take whatever follows it.
    for (char c : line)
        if (c < 0x20 || c > 0x7E) return malformed("PROXY v1 line with a byte that is not printable ASCII");
    const auto f = fields(line);
    // Tested before the field count, so whatever follows UNKNOWN is ignored. "PROXY UNKNOWN" and
    // its CRLF give a size of 13 + 2 = 15.
    if (f[0] == "UNKNOWN") return complete(end + 2, "");  // the balancer's own connection
    if (f.size() != 5 || (f[0] != "TCP4" && f[0] != "TCP6"))
        return malformed("PROXY v1 line is not 'TCP4|TCP6 SRC DST SPORT DPORT'");
    const int family = f[0] == "TCP4" ? AF_INET : AF_INET6;
    unsigned char src[16], dst[16];
    unsigned sport = 0, dport = 0;
    // inet_pton needs a terminating zero, which a string_view into the line lacks.
    const std::string s(f[1]), d(f[2]);
    if (inet_pton(family, s.c_str(), src) != 1 || inet_pton(family, d.c_str(), dst) != 1)
        return malformed("PROXY v1 addresses are not " + std::string(f[0]) + " addresses");
    if (!port(f[3], &sport) || !port(f[4], &dport)) return malformed("PROXY v1 ports are not 0..65535");
    return complete(end + 2, named(family, src, sport));
}

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

Header version2(const std::uint8_t* data, std::size_t n) {
    // The fixed part: 12 signature bytes, version and command, family, and a two-byte length.
    if (n < 16) return Header{};
    const std::uint8_t versionCommand = data[12], family = data[13];
    const std::size_t length = be16(data + 14);
    if (versionCommand >> 4 != 2)
        return malformed("PROXY v2 header of version " + std::to_string(versionCommand >> 4));
    const unsigned command = versionCommand & 0x0F;
    if (command > 1) return malformed("PROXY v2 header with unknown command " + std::to_string(command));
    // Checked before waiting for the body, so an oversized header is refused from its first 16
    // bytes.
    if (16 + length > kMaxHeader)
        return malformed("PROXY v2 header of " + std::to_string(16 + length) + " bytes; at most " +
                         std::to_string(kMaxHeader));
    if (n < 16 + length) return Header{};
    const std::uint8_t* body = data + 16;
    // Decided before the family is looked at; the body is still counted in the size, so it gets
    // skipped.
    if (command == 0) return complete(16 + length, "");  // LOCAL: the balancer's own health check
    switch (family) {
    case 0x11:  // TCP over IPv4: source, destination, source port, destination port
        // A longer body is fine: with length 20 the size is 36, and the 8 bytes after the
        // addresses and ports are skipped.
        if (length < 12)
            return malformed("PROXY v2 TCP4 addresses need 12 bytes, got " + std::to_string(length));
        return complete(16 + length, named(AF_INET, body, be16(body + 8)));
    case 0x21:  // TCP over IPv6
        if (length < 36)
            return malformed("PROXY v2 TCP6 addresses need 36 bytes, got " + std::to_string(length));
        // The source port follows two 16-byte addresses, hence offset 32.
        return complete(16 + length, named(AF_INET6, body, be16(body + 32)));
    case 0x00:  // unspecified, and a local stream socket: nothing to name
    case 0x31: return complete(16 + length, "");
    default:
        return malformed("PROXY v2 header for a transport other than TCP (family byte " +
                         std::to_string(family) + ")");
    }
}

}  // namespace

Header parse(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return Header{};
    if (data[0] == kV1Prefix[0]) {
        // Compares only what has arrived, so wrong bytes are refused at once: "PRO" asks for more,
        // "PRX" is malformed.
        const std::size_t k = n < kV1Prefix.size() ? n : kV1Prefix.size();
        if (std::memcmp(data, kV1Prefix.data(), k) != 0) return malformed("no PROXY header");
        if (n < kV1Prefix.size()) return Header{};
        return version1(data, n);
    }
    const std::size_t k = n < sizeof(kV2Signature) ? n : sizeof(kV2Signature);
    if (std::memcmp(data, kV2Signature, k) != 0) return malformed("no PROXY header");
    // A matching but partial signature may get here; version2 answers NeedMore below 16 bytes.
    return version2(data, n);
}

}  // namespace vellitor::proxy
