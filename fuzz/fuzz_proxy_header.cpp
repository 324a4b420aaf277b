// Fuzz target: the PROXY protocol header parser (proxy::parse) on any bytes,
// as the gate calls it on a balancer's connection: over and over on what has
// arrived so far.
//
// Checked beyond the sanitizers:
// - As the bytes grow, the answer is NeedMore for a while and then stays put:
//   a header of the same size naming the same client, or malformed. The gate
//   takes a header's bytes from the socket on the strength of one answer.
// - A header's size is at least the fixed part, at most the bytes given and
//   at most kMaxHeader, and with kMaxHeader bytes in hand the answer is never
//   NeedMore (the gate reads no more than that).
// - A version 1 header is one line of printable ASCII ending in CRLF.
// - The client a header names, written back as a version 1 and as a version
//   2 header, reads back as the same client.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/proxy.h"
#include "proxy_header.h"

namespace proxy = vellitor::proxy;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_proxy_header: %s\n", what);
    std::abort();
}

bool same(const proxy::Header& a, const proxy::Header& b) {
    return a.status == b.status && a.size == b.size && a.source == b.source;
}

proxy::Header parse(const std::vector<std::uint8_t>& b) { return proxy::parse(b.data(), b.size()); }

// "a.b.c.d:port" or "[v6]:port" back into the raw address and the port.
bool split(const std::string& source, int* family, std::uint8_t addr[16], std::string* host, unsigned* port) {
    const std::size_t colon = source.rfind(':');
    if (colon == std::string::npos) return false;
    *port = static_cast<unsigned>(std::strtoul(source.c_str() + colon + 1, nullptr, 10));
    if (source[0] == '[') {
        if (colon < 2 || source[colon - 1] != ']') return false;
        *family = AF_INET6;
        *host = source.substr(1, colon - 2);
    } else {
        *family = AF_INET;
        *host = source.substr(0, colon);
    }
    return inet_pton(*family, host->c_str(), addr) == 1 && *port <= 65535;
}

void checkCanonical(const std::string& source) {
    int family = 0;
    std::uint8_t addr[16] = {};
    std::string host;
    unsigned port = 0;
    if (!split(source, &family, addr, &host, &port)) fault("a header named a client that is no address:port");

    const std::string line = std::string("PROXY ") + (family == AF_INET ? "TCP4 " : "TCP6 ") + host + " " +
                             (family == AF_INET ? "127.0.0.1" : "::1") + " " + std::to_string(port) +
                             " 7000\r\n";
    const proxy::Header v1 = parse(std::vector<std::uint8_t>(line.begin(), line.end()));
    if (v1.status != proxy::Header::Complete || v1.size != line.size() || v1.source != source)
        fault("the client a header named, written as a v1 line, reads back differently");

    const std::size_t alen = family == AF_INET ? 4 : 16;
    std::vector<std::uint8_t> body(addr, addr + alen);
    body.insert(body.end(), alen, 0);  // destination: any
    body.push_back(static_cast<std::uint8_t>(port >> 8));
    body.push_back(static_cast<std::uint8_t>(port));
    body.push_back(0x1B);
    body.push_back(0x58);
    // Version 2, PROXY; TCP over IPv4 / IPv6.
    const std::vector<std::uint8_t> v2 = kit::proxyV2(0x21, family == AF_INET ? 0x11 : 0x21, body);
    const proxy::Header h2 = parse(v2);
    if (h2.status != proxy::Header::Complete || h2.size != v2.size() || h2.source != source)
        fault("the client a header named, written as a v2 header, reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const proxy::Header whole = proxy::parse(data, size);
    if (whole.status == proxy::Header::Malformed && whole.error.empty()) fault("malformed without a reason");
    if (whole.status == proxy::Header::NeedMore && size >= proxy::kMaxHeader)
        fault("NeedMore with kMaxHeader bytes in hand");

    // Every prefix, as the gate would see the bytes come in one at a time
    // (the parse looks at no more than kMaxHeader of them).
    const std::size_t upTo = std::min(size, proxy::kMaxHeader + 1);
    proxy::Header settled;
    bool isSettled = false;
    for (std::size_t n = 0; n <= upTo; n++) {
        const proxy::Header h = proxy::parse(data, n);
        if (!isSettled) {
            if (h.status == proxy::Header::NeedMore) continue;
            settled = h;
            isSettled = true;
            if (h.status == proxy::Header::Complete && h.size != n)
                fault("a header complete before its last byte came");
        } else if (!same(h, settled)) {
            fault("more bytes changed a header's answer");
        }
    }
    if (isSettled && !same(whole, settled)) fault("the whole input answered differently from its prefixes");

    if (whole.status != proxy::Header::Complete) return 0;
    if (whole.size > size || whole.size > proxy::kMaxHeader)
        fault("a header longer than the bytes or the bound");
    if (data[0] == 'P') {
        if (whole.size < 8 || data[whole.size - 2] != '\r' || data[whole.size - 1] != '\n')
            fault("a v1 header that does not end in CRLF");
        for (std::size_t i = 0; i + 2 < whole.size; i++)
            if (data[i] < 0x20 || data[i] > 0x7E)
                fault("a v1 header line with a byte that is not printable ASCII");
    } else if (whole.size < 16) {
        fault("a v2 header shorter than its fixed part");
    }
    if (!whole.source.empty()) checkCanonical(whole.source);
    return 0;
}
