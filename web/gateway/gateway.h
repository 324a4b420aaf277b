// The web gateway: serves the web client's files and bridges each WebSocket
// connection to one TCP connection to the configured Vellitor server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellitor::web {

struct Options {
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8080;
    std::string backendHost;
    std::uint16_t backendPort = 0;
    std::string root;                       // the web client's folder
    std::vector<std::string> allowOrigins;  // empty: the gateway's own origin
    std::size_t maxMessage = 64 * 1024;     // largest WebSocket message from a browser
    int maxPerAddress = 16;                 // open connections from one address
    int maxConnections = 1024;              // open connections in all
    std::chrono::seconds requestTimeout{10};
    std::chrono::seconds idleTimeout{300};  // nothing either way for this long: closed
    std::chrono::seconds connectTimeout{5};
    // Both set: https and wss only, with this certificate chain and key (PEM).
    std::string tlsCertificate, tlsKey;
    // Each connection to the server starts with a PROXY v2 header that names
    // the browser. The server must take it from the gateway (proxyFrom).
    bool sendProxy = false;
    // Proxies in front of the gateway (IP addresses) whose forwarding header
    // names the browser; from anyone else that header is ignored.
    std::vector<std::string> trustForwardedFrom;
    enum class Forwarding { XForwardedFor, Forwarded };
    Forwarding forwardedHeader = Forwarding::XForwardedFor;
};

// Parses the command line. Returns 0 to run, 1 after --help (printed on
// stdout), 2 after a usage error (message on stderr).
int parseOptions(int argc, char** argv, Options& opt);

// Runs until SIGINT or SIGTERM. Prints the address it listens on and the URL
// to open. Returns the process's exit status.
int run(const Options& opt);

// The file under root that a request target names, or "" when it names none
// or tries to leave the folder (dot segments, encoded slashes, NUL, symbolic
// links that point outside).
std::string resolvePath(const std::string& root, const std::string& target);

// A browser's address as a proxy in front of the gateway named it: the
// address in its usual text form (IPv4-mapped IPv6 as plain IPv4), and the
// port, 0 when the proxy gave none.
struct ForwardedClient {
    std::string address;
    std::uint16_t port = 0;
};

// The browser that the nearest proxy named in its forwarding header, given
// the header's field values in the order they came: the last entry, the one
// that proxy appended. Nothing when the header is missing or broken or its
// last entry is no IP address ("unknown", an obfuscated name, a zone index,
// a stray byte).
std::optional<ForwardedClient> forwardedClient(Options::Forwarding header,
                                               const std::vector<std::string>& values);

}  // namespace vellitor::web
