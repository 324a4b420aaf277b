// The PROXY protocol header that a load balancer (HAProxy's send-proxy and
// send-proxy-v2) puts in front of a client's bytes to name the real client.
// Only the parser lives here: it looks at the front of a byte range, as the
// wire library's decoders do, and never touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellitor::proxy {

// The longest header accepted. A version 1 line is at most 107 bytes by
// definition; version 2 may carry extensions (TLVs) after the addresses,
// which are skipped, but never more than this in all.
constexpr std::size_t kMaxHeader = 1024;

struct Header {
    enum Status {
        Complete,   // a whole header of `size` bytes
        NeedMore,   // a prefix of a header; read more and ask again
        Malformed,  // not a header this server takes; `error` says why
    };
    Status status = NeedMore;
    std::size_t size = 0;
    // The real client, "address:port" ("[address]:port" for IPv6) as the
    // server names peers. Empty for a header that names no client (the
    // balancer's own health check: v1 UNKNOWN, v2 LOCAL or an unnamed family):
    // the connection's own address stands.
    std::string source;
    std::string error;
};

Header parse(const std::uint8_t* data, std::size_t n);

}  // namespace vellitor::proxy
