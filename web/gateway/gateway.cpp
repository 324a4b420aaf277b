// vellitor-web: one asio thread. Each accepted connection is an HTTP session
// (over TLS when the gateway has a certificate) that serves a file or, for
// GET /ws with an allowed Origin, turns into a bridge: a WebSocket to the
// browser and a TCP connection to the backend, bytes copied both ways, one
// read in flight per direction (a slow side holds the other back instead of
// filling memory).
#include "gateway.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>

#include "vellitor/proxy_v2.h"

namespace vellitor::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// parseOptions() prints this on stdout for --help and on stderr after a mistake. The defaults are
// typed in by hand, so a changed default in Options needs the same change here.
const char* USAGE =
    "usage: vellitor-web --backend HOST:PORT [--listen HOST:PORT] [--root DIR]\n"
    "                    [--allow-origin URL]... [--max-message BYTES] [--max-per-address N]\n"
    "                    [--idle-timeout SECONDS] [--request-timeout SECONDS]\n"
    "                    [--tls-cert FILE --tls-key FILE] [--send-proxy]\n"
    "                    [--trust-forwarded-from ADDR]... [--forwarded-header NAME]\n"
    "\n"
    "Serves the Vellitor web client from DIR and bridges each WebSocket connection\n"
    "(path /ws, binary messages) to one TCP connection to the Vellitor server at\n"
    "--backend, byte for byte. Browsers connect to the URL it prints.\n"
    "\n"
    "  --listen HOST:PORT     where to listen (default 127.0.0.1:8080; port 0 picks one)\n"
    "  --backend HOST:PORT    the Vellitor server every connection goes to (required)\n"
    "  --root DIR             the web client's built files (default: the build's)\n"
    "  --allow-origin URL     a page origin allowed to connect, e.g. https://game.example;\n"
    "                         repeatable (default: the gateway's own origin)\n"
    "  --max-message BYTES    largest message a browser may send (default 65536)\n"
    "  --max-per-address N    open connections from one browser address (default 16)\n"
    "  --idle-timeout SECONDS close a bridge that carried nothing this long (default 300)\n"
    "  --request-timeout SECONDS\n"
    "                         drop a connection whose request or handshake takes longer (default 10)\n"
    "  --tls-cert FILE        serve https and wss (TLS 1.2 and later) with this certificate chain\n"
    "  --tls-key FILE         and its private key, both PEM; without them plain http and ws\n"
    "  --send-proxy           start each connection to the server with a PROXY v2 header naming\n"
    "                         the browser's address and port; the server must take PROXY headers\n"
    "                         from the gateway (vellitor-demo --proxy-from GATEWAY-ADDR), else it\n"
    "                         refuses every browser\n"
    "  --trust-forwarded-from ADDR\n"
    "                         a proxy in front of the gateway (an IP address; repeatable): for its\n"
    "                         connections the browser is the last entry of the forwarding header,\n"
    "                         the one that proxy appended. From other addresses the header is ignored\n"
    "  --forwarded-header NAME\n"
    "                         the header those proxies write: X-Forwarded-For (default) or Forwarded;\n"
    "                         the other one is ignored\n"
    "  --help                 this text\n";

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay in the host;
// localhost:8080 gives localhost and 8080. Port 0 is let through for the caller to judge. On
// false, host may already have been overwritten.
bool parseHostPort(const std::string& s, std::string& host, std::uint16_t& port) {
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
    host = s.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string p = s.substr(colon + 1);
    // These tests come before stoul(), which would throw on text without a number and accept a
    // sign or leading blanks. Five digits can still be 70000, hence the range test after it.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::stoul(p);
    if (v > 65535) return false;
    port = (std::uint16_t)v;
    return true;
}

// Reads a whole number from 1 to max. Digits only, ten at most, so a sign, a blank or a unit as in
// 10s is refused, and so is 0. out is written before the range test and counts only when true
// comes back.
bool parseCount(const std::string& s, unsigned long max, unsigned long& out) {
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoul(s);
    return out >= 1 && out <= max;
}

// The cast matters: tolower() is undefined for negative values other than EOF, and header bytes
// can be above 127.
std::string lower(std::string s) {
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

// "http://Host:80/" and "http://host" name the same origin.
std::string normaliseOrigin(const std::string& o) {
    std::string s = lower(o);
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.size() > 3 && s.compare(s.size() - 3, 3, ":80") == 0 && s.rfind("http://", 0) == 0)
        s.resize(s.size() - 3);
    // host:443 loses its port under https but keeps it under http, where it is not the default.
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ":443") == 0 && s.rfind("https://", 0) == 0)
        s.resize(s.size() - 4);
    return s;
}

// Goes by the text after the last dot, in any letter case. A path with no dot, or whose last dot
// is in a folder name, ends as octet-stream. handle() sends nosniff with the result, so a browser
// refuses a script or stylesheet that gets the wrong type here.
std::string mimeType(const std::string& path) {
    std::size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : lower(path.substr(dot + 1));
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "txt") return "text/plain; charset=utf-8";
    if (ext == "json" || ext == "map") return "application/json";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/x-icon";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An address as the limits and logs know it: IPv4-mapped IPv6 (a dual-stack
// listener's IPv4 peers) is plain IPv4.
asio::ip::address plain(const asio::ip::address& a) {
    // Left as it was, one address written in two ways would get two counts in Counts and could
    // miss its entry in trusted_.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::string named(const tcp::endpoint& e) {
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

// Open connections, in all and per address. Shared with every Slot, so that a
// session that outlives the server (its handler dropped at shutdown) still
// gives its place back safely.
struct Counts {
    // Changed by Slot alone, and without a lock, as run() runs the handlers on one thread.
    int total = 0;
    std::map<asio::ip::address, int> perAddress;
};

// Counts a connection in the total while it lives, and against the address
// of the browser behind it once that is known: at once for a browser that
// connects itself, at the WebSocket upgrade for one behind a trusted proxy
// (whose connections are not the proxy's own to count).
class Slot {
public:
    // The total goes up here and down in the destructor, so the Slot has to live as long as its
    // connection. It cannot be copied or moved; a unique_ptr hands it from session to Bridge.
    explicit Slot(std::shared_ptr<Counts> c) : counts_(std::move(c)) { ++counts_->total; }
    ~Slot() {
        --counts_->total;
        if (addr_ && --counts_->perAddress[*addr_] <= 0) counts_->perAddress.erase(*addr_);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Counts the connection against a, unless a has max already. Once only.
    bool claim(const asio::ip::address& a, int max) {
        // A browser that connected directly was claimed in admit(), so handle() asking again for
        // the same address passes without a second count. A different address is refused, since a
        // Slot stays with its first one.
        if (addr_) return *addr_ == a;
        auto it = counts_->perAddress.find(a);
        // With max 16, the sixteenth connection finds 15 and is counted; the seventeenth finds 16
        // and is refused. addr_ is set only on success, so the destructor takes back exactly what
        // was added.
        if (it != counts_->perAddress.end() && it->second >= max) return false;
        ++counts_->perAddress[a];
        addr_ = a;
        return true;
    }

private:
    std::shared_ptr<Counts> counts_;
    std::optional<asio::ip::address> addr_;
};

// Where a connection comes from: the browser (as the proxy in front named it,
// when a trusted one did), and the gateway's own end of the connection.
struct Peer {
    tcp::endpoint browser;
    tcp::endpoint local;
    std::string name;  // for the log: "ADDR:PORT", or "ADDR:PORT via PROXY:PORT"
};

// Holds what the connections share: options, TLS context, and the lists of origins, trusted
// proxies and backend endpoints. start() fills these before the first accept and they do not
// change afterwards, so sessions and bridges read them through a plain reference. The Server must
// therefore outlive every handler that runs.
class Server {
public:
    Server(asio::io_context& io, const Options& opt) : io_(io), opt_(opt), acceptor_(io) {}

    bool start();
    const Options& options() const { return opt_; }
    const std::vector<std::string>& origins() const { return origins_; }
    bool sameHostOrigin() const { return sameHost_; }
    const std::vector<tcp::endpoint>& backend() const { return backend_; }
    std::uint16_t port() const { return port_; }

    // A place for a new connection from a, or null when the gateway is full
    // or a has too many. A trusted proxy's connections count in the total
    // only.
    std::unique_ptr<Slot> admit(const asio::ip::address& a) {
        // The total is tested before the Slot exists, since making one already raises it. When
        // claim() fails, the Slot dies on return and the total falls back.
        if (counts_->total >= opt_.maxConnections) return nullptr;
        auto slot = std::make_unique<Slot>(counts_);
        if (!trusted(a) && !slot->claim(a, opt_.maxPerAddress)) return nullptr;
        return slot;
    }
    bool trusted(const asio::ip::address& a) const {
        for (const auto& t : trusted_)
            if (t == a) return true;
        return false;
    }

private:
    void accept();
    template <class Stream>
    void serve(tcp::socket socket, std::unique_ptr<Slot> slot, Peer peer);

    asio::io_context& io_;
    Options opt_;
    tcp::acceptor acceptor_;
    // Filled when a certificate is configured; accept() chooses between TLS and plain streams by
    // whether it is there.
    std::optional<ssl::context> tls_;
    std::vector<asio::ip::address> trusted_;
    // Resolved once in start(), so a later DNS change is not seen until a restart. Each Bridge
    // tries them in order.
    std::vector<tcp::endpoint> backend_;
    std::vector<std::string> origins_;
    // True when the origin is checked against the request's Host header, for want of a fixed list
    // in origins_.
    bool sameHost_ = false;
    std::uint16_t port_ = 0;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

void log(const std::string& peer, const std::string& what) {
    std::fprintf(stderr, "vellitor-web: %s: %s\n", peer.c_str(), what.c_str());
}

// The PROXY v2 header that names the browser to the server: from its
// address to the gateway's own, in the browser's family where the two differ
// (the server would otherwise name an IPv4 browser by an IPv6 address).
std::vector<std::uint8_t> proxyHeader(const Peer& peer) {
    // An IPv4 address fills the first four bytes of the field; IPv6 fills sixteen and sets v6.
    auto endpoint = [](const asio::ip::address& a, std::uint16_t port) {
        proxy_v2::Endpoint e;
        e.port = port;
        if (a.is_v4()) {
            auto b = a.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), e.address.begin());
        } else {
            e.v6 = true;
            auto b = a.to_v6().to_bytes();
            std::copy(b.begin(), b.end(), e.address.begin());
        }
        return e;
    };
    const asio::ip::address browser = plain(peer.browser.address());
    asio::ip::address local = plain(peer.local.address());
    // This arises when a trusted proxy reaches the gateway over IPv6 and names an IPv4 browser.
    // The gateway's end becomes the all-zero IPv4 address and keeps its port.
    if (browser.is_v4() && local.is_v6()) local = asio::ip::address_v4::any();
    return proxy_v2::tcp(endpoint(browser, peer.browser.port()), endpoint(local, peer.local.port()));
}

// A WebSocket to the browser and a TCP connection to the backend.
template <class Stream>
class Bridge : public std::enable_shared_from_this<Bridge<Stream>> {
public:
    // Takes over the WebSocket after its handshake, together with the Slot. backend_ and idle_ use
    // the WebSocket's executor, which accept() made a strand, so handlers of one Bridge do not
    // overlap. ws_ must stay declared ahead of them, because members are built in order of
    // declaration.
    Bridge(Server& server, websocket::stream<Stream> ws, std::unique_ptr<Slot> slot, Peer peer)
        : server_(server),
          ws_(std::move(ws)),
          backend_(ws_.get_executor()),
          idle_(ws_.get_executor()),
          slot_(std::move(slot)),
          peer_(std::move(peer)) {}

    void start() {
        // Handlers hold self, and the pending ones are what keeps the Bridge alive: when none is
        // left it is destroyed and its Slot frees the place.
        auto self = this->shared_from_this();
        ws_.binary(true);
        // Each piece read from the server goes out as one frame.
        ws_.auto_fragment(false);
        ws_.read_message_max(server_.options().maxMessage);
        // Connect before anything is read from the browser: its greeting waits
        // in the socket until the backend is there to take it.
        touch();
        // One limit for the whole attempt over the list of endpoints, not one for each. It also
        // covers the write of the PROXY header. expires_never() lifts it before the reads start,
        // as it would otherwise cut off a quiet session.
        backend_.expires_after(server_.options().connectTimeout);
        backend_.async_connect(server_.backend(), [self](error_code ec, const tcp::endpoint&) {
            if (ec) {
                log(self->peer_.name, "backend unreachable: " + ec.message());
                self->closeBrowser(websocket::close_code::try_again_later, "backend unreachable");
                return;
            }
            self->backend_.socket().set_option(tcp::no_delay(true));
            if (!self->server_.options().sendProxy) {
                self->backend_.expires_never();
                self->readBrowser();
                self->readBackend();
                return;
            }
            // The header goes first, alone: nothing from the browser is read
            // before it is out.
            auto header = std::make_shared<std::vector<std::uint8_t>>(proxyHeader(self->peer_));
            asio::async_write(
                self->backend_, asio::buffer(*header), [self, header](error_code ec, std::size_t) {
                    if (ec) {
                        log(self->peer_.name, "backend unreachable: " + ec.message());
                        self->closeBrowser(websocket::close_code::try_again_later, "backend unreachable");
                        return;
                    }
                    self->backend_.expires_never();
                    self->readBrowser();
                    self->readBackend();
                });
        });
    }

private:
    // Re-arms the idle timer: nothing either way for idleTimeout closes both.
    void touch() {
        // A new expiry cancels the pending wait, whose handler then runs with an error and does
        // nothing. With idleTimeout at 300 seconds, a message 299 seconds in moves the closing
        // time to 599. Pings and pongs do not come through here, so a bridge that carries nothing
        // else still ends.
        idle_.expires_after(server_.options().idleTimeout);
        auto self = this->shared_from_this();
        idle_.async_wait([self](error_code ec) {
            if (ec) return;  // re-armed or cancelled
            log(self->peer_.name, "idle, closed");
            self->closeBrowser(websocket::close_code::going_away, "idle");
        });
    }

    // One turn of the browser's loop: a whole message is gathered in fromBrowser_, written to the
    // server as bare bytes, and then the next read starts. Message borders are not passed on, as
    // TCP has none.
    void readBrowser() {
        auto self = this->shared_from_this();
        ws_.async_read(fromBrowser_, [self](error_code ec, std::size_t) {
            if (ec) {
                if (ec == websocket::error::message_too_big)
                    log(self->peer_.name, "message over the size limit, closed");  // beast has sent 1009
                self->shutdown();
                return;
            }
            if (!self->ws_.got_binary()) {
                log(self->peer_.name, "text message, closed");
                self->closeBrowser(websocket::close_code::bad_payload, "binary messages only");
                return;
            }
            self->touch();
            asio::async_write(self->backend_, self->fromBrowser_.data(), [self](error_code ec, std::size_t) {
                // async_read() appends to the buffer, so without this the next write would send
                // the same message again.
                self->fromBrowser_.consume(self->fromBrowser_.size());
                if (ec) {
                    self->closeBrowser(websocket::close_code::going_away, "server gone");
                    return;
                }
                self->readBrowser();
            });
        });
    }

    // The loop the other way. Each read takes whatever has come, up to 64 KiB, and sends it as one
    // message, so the page must not take a message for a unit of the server's protocol.
    // fromBackend_ is reused, hence the next read waits for the write to end, which also keeps to
    // Beast's rule of one write at a time.
    void readBackend() {
        auto self = this->shared_from_this();
        backend_.async_read_some(asio::buffer(fromBackend_), [self](error_code ec, std::size_t n) {
            if (ec) {
                // The server closed (or broke) the connection: the page learns
                // it as a normal close once everything before it was sent.
                self->closeBrowser(websocket::close_code::normal, "server closed the connection");
                return;
            }
            self->touch();
            self->ws_.async_write(asio::buffer(self->fromBackend_.data(), n),
                                  [self](error_code ec, std::size_t) {
                                      if (ec) {
                                          self->shutdown();
                                          return;
                                      }
                                      self->readBackend();
                                  });
        });
    }

    // The orderly way out: drops the server at once, then gives the browser a code and a reason
    // before shutdown() ends its socket. Both loops and the timer can arrive here for the same
    // ending, so only the first call acts. Closing the backend makes a read pending there fail and
    // come back through here.
    void closeBrowser(websocket::close_code code, const char* reason) {
        if (closing_) return;
        closing_ = true;
        error_code ignored;
        backend_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        backend_.close();
        idle_.cancel();
        auto self = this->shared_from_this();
        // The close handshake has the stream's own timeout.
        ws_.async_close(websocket::close_reason(code, reason), [self](error_code) { self->shutdown(); });
    }

    // The abrupt way out, used when the browser's side has failed and as the last step of
    // closeBrowser(). It may run more than once. Setting closing_ keeps a later closeBrowser()
    // from starting a handshake on a dead stream. Cancelling the timer releases the self its
    // handler holds, which would otherwise keep the Bridge and its Slot until the timeout.
    void shutdown() {
        closing_ = true;
        idle_.cancel();
        backend_.close();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    Server& server_;
    websocket::stream<Stream> ws_;
    beast::tcp_stream backend_;
    asio::steady_timer idle_;
    // Not used by the Bridge's methods; it is held so that its destructor gives the place back
    // when the Bridge goes.
    std::unique_ptr<Slot> slot_;
    Peer peer_;
    beast::flat_buffer fromBrowser_;
    std::array<std::uint8_t, 64 * 1024> fromBackend_;
    bool closing_ = false;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One HTTP connection: requests until it closes, a WebSocket upgrade hands it
// over to a Bridge. Stream is beast::tcp_stream, or TlsStream over it.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Server& server, Stream stream, std::unique_ptr<Slot> slot, Peer peer)
        : server_(server), stream_(std::move(stream)), slot_(std::move(slot)), conn_(std::move(peer)) {}

    // Both branches end in read(). The choice is made at compile time because a plain tcp_stream
    // has no async_handshake().
    void start() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // The TLS handshake has the request's time to finish.
            beast::get_lowest_layer(stream_).expires_after(server_.options().requestTimeout);
            auto self = this->shared_from_this();
            stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
                if (ec) {
                    // Scanners and plain-http clients: not worth a line each.
                    self->close();
                    return;
                }
                self->read();
            });
        } else {
            read();
        }
    }

private:
    void read() {
        // A parser serves a single message, so each request on a kept-alive connection gets a
        // fresh one. buffer_ stays, because it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(8 * 1024);
        parser_->body_limit(0);  // GET and HEAD only: no body
        // A request that does not arrive in time (a half-open or trickling
        // connection) is dropped.
        beast::get_lowest_layer(stream_).expires_after(server_.options().requestTimeout);
        auto self = this->shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](error_code ec, std::size_t) {
            if (ec) {
                // These two errors get an answer, 413, and then the connection closes. Other
                // errors, such as a timeout or the client's own close, end it without one.
                if (ec == http::error::body_limit || ec == http::error::header_limit)
                    self->fail(http::status::payload_too_large, "request too large\n");
                else
                    self->close();
                return;
            }
            self->handle(self->parser_->release());
        });
    }

    void close() {
        error_code ignored;
        auto& tcp = beast::get_lowest_layer(stream_);
        tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
        tcp.close();
    }

    // Who sent req: the connection's peer, or for a trusted proxy the
    // browser its forwarding header names (the proxy itself when it names
    // none, as in its own health checks).
    Peer who(const http::request<http::empty_body>& req) const {
        // A forwarding header counts only on a connection from a trusted proxy; other clients
        // could write whatever address they like into it.
        if (!server_.trusted(plain(conn_.browser.address()))) return conn_;
        const Options& opt = server_.options();
        const char* field =
            opt.forwardedHeader == Options::Forwarding::Forwarded ? "Forwarded" : "X-Forwarded-For";
        std::vector<std::string> values;
        // A proxy may add its entry as a further field instead of extending the first, so the
        // fields of that name are collected in order for forwardedClient() to join.
        for (auto range = req.equal_range(field); range.first != range.second; ++range.first)
            values.emplace_back(range.first->value());
        auto client = forwardedClient(opt.forwardedHeader, values);
        if (!client) return conn_;
        // Only browser and name change; local stays the gateway's end of the proxy's connection.
        // With port 5000 the name becomes ADDR:5000 via PROXY:PORT, and with port 0 the browser's
        // port is left out.
        Peer p = conn_;
        p.browser = tcp::endpoint(asio::ip::make_address(client->address), client->port);
        const std::string a =
            client->address.find(':') == std::string::npos ? client->address : "[" + client->address + "]";
        p.name = a + (client->port ? ":" + std::to_string(client->port) : "") + " via " + conn_.name;
        return p;
    }

    // A request without Origin is refused. Listed origins are tried first. If start() set
    // sameHost_, the request's own Host will do as well, under either scheme: the header carries
    // none, and a proxy in front may speak https while the gateway speaks http.
    bool originAllowed(const http::request<http::empty_body>& req) const {
        auto it = req.find(http::field::origin);
        if (it == req.end()) return false;
        std::string origin = normaliseOrigin(std::string(it->value()));
        for (const std::string& o : server_.origins())
            if (origin == o) return true;
        if (server_.sameHostOrigin()) {
            auto host = req.find(http::field::host);
            if (host != req.end()) {
                std::string h = lower(std::string(host->value()));
                if (origin == normaliseOrigin("http://" + h) || origin == normaliseOrigin("https://" + h))
                    return true;
            }
        }
        return false;
    }

    // Answers one request, ending in send(), in fail() or in upgrade(). /ws is dealt with before
    // the method test. Its claim comes last of the checks because it holds for the life of the
    // Slot: a page refused for its origin behind a trusted proxy is not counted against the
    // browser's address.
    void handle(http::request<http::empty_body> req) {
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        if (path == "/ws") {
            Peer peer = who(req);
            if (!websocket::is_upgrade(req)) {
                fail(http::status::upgrade_required, "WebSocket only\n", req.version(), req.keep_alive());
                return;
            }
            if (!originAllowed(req)) {
                auto it = req.find(http::field::origin);
                log(peer.name, "origin refused: " +
                                   (it == req.end() ? std::string("(none)") : std::string(it->value())));
                fail(http::status::forbidden, "origin not allowed\n");
                return;
            }
            // A browser behind a trusted proxy counts against its own address
            // from here on.
            if (!slot_->claim(plain(peer.browser.address()), server_.options().maxPerAddress)) {
                log(peer.name, "too many connections from this address, refused");
                fail(http::status::service_unavailable, "too many connections\n");
                return;
            }
            upgrade(std::move(req), std::move(peer));
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            fail(http::status::method_not_allowed, "GET or HEAD only\n", req.version(), req.keep_alive());
            return;
        }
        // An empty result stands for a bad path, a missing file and a path that leads out of the
        // root alike, and each gets the same 404.
        std::string file = resolvePath(server_.options().root, path);
        if (file.empty()) {
            fail(http::status::not_found, "not found\n", req.version(), req.keep_alive());
            return;
        }
        std::ifstream in(file, std::ios::binary);
        std::ostringstream body;
        // The whole file goes into memory before anything is sent, which gives the length for the
        // header. The test is on in, not on body: an empty file sets the fail bit on body alone
        // and is served with length 0.
        body << in.rdbuf();
        if (!in) {
            fail(http::status::not_found, "not found\n", req.version(), req.keep_alive());
            return;
        }
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
        res->set(http::field::server, "vellitor-web");
        res->set(http::field::content_type, mimeType(file));
        res->set(http::field::cache_control, "no-cache");
        res->set("X-Content-Type-Options", "nosniff");
        res->set("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'");
        res->keep_alive(req.keep_alive());
        // HEAD reports the size that GET would have, with an empty body; prepare_payload() would
        // take the length from the body and say 0.
        if (req.method() == http::verb::head) {
            res->content_length(body.str().size());
        } else {
            res->body() = body.str();
            res->prepare_payload();
        }
        send(res);
    }

    // Sends a short text answer. Without the last two arguments it is HTTP/1.1 and the connection
    // closes; callers that pass the request's version and keep-alive let the client go on to
    // another request.
    void fail(http::status status, const char* text, unsigned version = 11, bool keepAlive = false) {
        auto res = std::make_shared<http::response<http::string_body>>(status, version);
        res->set(http::field::server, "vellitor-web");
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->keep_alive(keepAlive);
        res->body() = text;
        res->prepare_payload();
        send(res);
    }

    // The handler holds res because async_write() works from *res until it is done. The timer
    // starts anew, so the client has requestTimeout to take the answer. Then comes read() for the
    // next request, or close() if the write failed or the answer was not keep-alive.
    void send(std::shared_ptr<http::response<http::string_body>> res) {
        auto self = this->shared_from_this();
        beast::get_lowest_layer(stream_).expires_after(server_.options().requestTimeout);
        http::async_write(stream_, *res, [self, res](error_code ec, std::size_t) {
            if (ec || !res->keep_alive()) {
                self->close();
                return;
            }
            self->read();
        });
    }

    // Turns the session's stream into a WebSocket and, once the handshake is answered, into a
    // Bridge that also gets the Slot. stream_ is moved from at the start, so nothing may use it
    // afterwards; this is why handle() makes its refusals before the call.
    void upgrade(http::request<http::empty_body> req, Peer peer) {
        // The WebSocket stream has timeouts of its own, set below; the TCP stream's timer, left
        // running, would cut the connection off.
        beast::get_lowest_layer(stream_).expires_never();
        auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream_));
        websocket::stream_base::timeout t{};
        t.handshake_timeout = server_.options().requestTimeout;
        // A browser that stops answering pings is dropped: half-open
        // connections do not pile up.
        t.idle_timeout = std::chrono::seconds(30);
        // Beast sends a ping after half of idle_timeout without traffic, here 15 seconds, and
        // drops the connection if the other half passes in silence too. This watches whether the
        // browser is there; the Bridge's idle timer watches whether data flows.
        t.keep_alive_pings = true;
        ws->set_option(t);
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "vellitor-web"); }));
        ws->read_message_max(server_.options().maxMessage);
        auto self = this->shared_from_this();
        auto request = std::make_shared<http::request<http::empty_body>>(std::move(req));
        auto who = std::make_shared<Peer>(std::move(peer));
        // What was read past the request (a browser does not send ahead of
        // the handshake's answer) would be lost here: there is none.
        ws->async_accept(*request, [self, ws, request, who](error_code ec) {
            if (ec) {
                log(who->name, "WebSocket handshake failed: " + ec.message());
                return;
            }
            auto bridge = std::make_shared<Bridge<Stream>>(self->server_, std::move(*ws),
                                                           std::move(self->slot_), std::move(*who));
            bridge->start();
        });
    }

    Server& server_;
    Stream stream_;
    std::unique_ptr<Slot> slot_;
    Peer conn_;  // the connection's own peer
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::empty_body>> parser_;
};

// Prepares the gateway step by step: trusted addresses, TLS, backend, listening socket, origins,
// and last the accept loop. The origins come after bind() because they need the port it gave. On a
// failure it reports to stderr and returns false, with nothing accepted yet. Call it once, as the
// lists are appended to.
bool Server::start() {
    error_code ec;
    for (const std::string& t : opt_.trustForwardedFrom) {
        auto a = asio::ip::make_address(t, ec);
        if (ec) {
            std::fprintf(stderr, "vellitor-web: --trust-forwarded-from wants an IP address, not %s\n",
                         t.c_str());
            return false;
        }
        trusted_.push_back(plain(a));
    }
    if (!opt_.tlsCertificate.empty()) {
        // Opened just to report a missing or unreadable file with the system's own reason, so that
        // the messages further down can speak of its content.
        for (const std::string* f : {&opt_.tlsCertificate, &opt_.tlsKey}) {
            if (FILE* in = std::fopen(f->c_str(), "r")) {
                std::fclose(in);
            } else {
                std::fprintf(stderr, "vellitor-web: cannot read %s: %s\n", f->c_str(), std::strerror(errno));
                return false;
            }
        }
        tls_.emplace(ssl::context::tls_server);
        // TLS 1.2 and later; the rest as OpenSSL's defaults have it.
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
        tls_->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        tls_->use_certificate_chain_file(opt_.tlsCertificate, ec);
        if (ec) {
            std::fprintf(stderr, "vellitor-web: %s is not a certificate chain in PEM\n",
                         opt_.tlsCertificate.c_str());
            return false;
        }
        tls_->use_private_key_file(opt_.tlsKey, ssl::context::pem, ec);
        if (ec) {
            std::fprintf(stderr, "vellitor-web: %s is not a private key in PEM, or not the certificate's\n", opt_.tlsKey.c_str());
            return false;
        }
        if (SSL_CTX_check_private_key(tls_->native_handle()) != 1) {
            std::fprintf(stderr, "vellitor-web: the key %s is not the certificate's\n", opt_.tlsKey.c_str());
            return false;
        }
    }
    const std::string scheme = tls_ ? "https" : "http";

    tcp::resolver resolver(io_);
    // The name has to resolve, but the server need not be up: an unreachable backend shows only
    // when a Bridge connects.
    auto backend = resolver.resolve(opt_.backendHost, std::to_string(opt_.backendPort), ec);
    if (ec) {
        std::fprintf(stderr, "vellitor-web: cannot resolve the backend %s: %s\n", opt_.backendHost.c_str(),
                     ec.message().c_str());
        return false;
    }
    for (const auto& e : backend) backend_.push_back(e.endpoint());

    auto listen = resolver.resolve(opt_.listenHost, std::to_string(opt_.listenPort), ec);
    if (ec || listen.empty()) {
        std::fprintf(stderr, "vellitor-web: cannot resolve %s: %s\n", opt_.listenHost.c_str(),
                     ec.message().c_str());
        return false;
    }
    tcp::endpoint ep = listen.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    // Allows a restart while old connections to the port are still in TIME_WAIT. Each step runs
    // only if the one before succeeded, so ec holds the first failure.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "vellitor-web: cannot listen on %s:%u: %s\n", opt_.listenHost.c_str(),
                     (unsigned)opt_.listenPort, ec.message().c_str());
        return false;
    }
    port_ = acceptor_.local_endpoint().port();

    std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    if (opt_.allowOrigins.empty()) {
        if (ep.address().is_unspecified()) {
            // Listening everywhere: the page's own origin is whatever name it
            // was loaded by, which the Host header carries.
            sameHost_ = true;
        } else {
            // normaliseOrigin() drops a default port here as it does for the browser's Origin, so
            // port 80 over http matches a page origin that names no port. On loopback, localhost
            // is added because the page may be opened by that name.
            origins_.push_back(normaliseOrigin(scheme + "://" + host + ":" + std::to_string(port_)));
            if (ep.address().is_loopback())
                origins_.push_back(normaliseOrigin(scheme + "://localhost:" + std::to_string(port_)));
        }
    } else {
        for (const std::string& o : opt_.allowOrigins) origins_.push_back(normaliseOrigin(o));
    }

    std::string shown = ep.address().is_unspecified() ? "127.0.0.1" : host;
    std::printf("vellitor-web listening on %s:%u (backend %s:%u%s)\n", host.c_str(), (unsigned)port_,
                opt_.backendHost.c_str(), (unsigned)opt_.backendPort, opt_.sendProxy ? ", PROXY v2" : "");
    std::printf("open %s://%s:%u/ in a browser\n", scheme.c_str(), shown.c_str(), (unsigned)port_);
    // stdout into a pipe or file is buffered; a program that starts the gateway with port 0 needs
    // these lines at once to learn the port.
    std::fflush(stdout);
    accept();
    return true;
}

// Starts a session on the accepted socket. The shared pointer made here is a temporary: the
// session lives on because start() leaves a handler that holds it. TlsStream needs tls_ filled,
// which accept() has tested.
template <class Stream>
void Server::serve(tcp::socket socket, std::unique_ptr<Slot> slot, Peer peer) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        std::make_shared<HttpSession<Stream>>(*this, Stream(beast::tcp_stream(std::move(socket)), *tls_),
                                              std::move(slot), std::move(peer))
            ->start();
    } else {
        std::make_shared<HttpSession<Stream>>(*this, Stream(std::move(socket)), std::move(slot),
                                              std::move(peer))
            ->start();
    }
}

// Waits for one connection, deals with it and calls itself again, until the acceptor's wait is
// aborted. Each socket gets its own strand, on which its session and Bridge run. The lambda holds
// a bare this, so the Server must be alive while io_ runs.
void Server::accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket socket) {
        if (!ec) {
            error_code e2;
            auto remote = socket.remote_endpoint(e2);
            auto local = socket.local_endpoint(e2);
            if (!e2) {
                Peer peer;
                peer.browser = tcp::endpoint(plain(remote.address()), remote.port());
                peer.local = tcp::endpoint(plain(local.address()), local.port());
                peer.name = named(peer.browser);
                if (auto slot = admit(peer.browser.address())) {
                    // Frames go out as soon as they are written: without this
                    // the tail of each one waits for the browser's delayed ACK.
                    socket.set_option(tcp::no_delay(true), e2);
                    if (tls_)
                        serve<TlsStream>(std::move(socket), std::move(slot), std::move(peer));
                    else
                        serve<beast::tcp_stream>(std::move(socket), std::move(slot), std::move(peer));
                } else {
                    // Over the cap: a short answer, then the door. (Plain
                    // text even on a TLS port: no handshake is spent on it.)
                    static const char busy[] =
                        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
                        "too many connections\r\n";
                    // Non-blocking, so that a client that does not read cannot hold up the one
                    // thread. The Content-Length of 22 is the text's 20 characters with CR and LF,
                    // and sizeof less 1 leaves out the closing zero byte.
                    socket.non_blocking(true, e2);
                    socket.write_some(asio::buffer(busy, sizeof(busy) - 1), e2);
                    socket.shutdown(tcp::socket::shutdown_both, e2);
                    socket.close(e2);
                }
            }
        } else if (ec == asio::error::operation_aborted) {
            return;
        }
        accept();
    });
}

}  // namespace

// Maps a request path to a regular file under root, or gives an empty string. It decodes percent
// escapes, checks each segment, adds index.html for a folder path, and has realpath() settle links
// before comparing with the root. So / gives index.html and /docs/ gives docs/index.html, while
// /docs without the slash is refused if it is a folder.
std::string resolvePath(const std::string& root, const std::string& target) {
    if (target.empty() || target[0] != '/') return "";
    std::string decoded;
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            // Two digits must follow: in /%41 the size is 4 and i is 1, so index 3 exists, and 4 *
            // 16 + 1 = 65 gives A.
            if (i + 2 >= target.size()) return "";
            int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
            if (hi < 0 || lo < 0) return "";
            c = (char)(hi * 16 + lo);
            // An encoded slash or NUL never names a file of ours.
            if (c == '/' || c == '\0' || c == '\\') return "";
            i += 2;
        }
        if (c == '\0' || c == '\\') return "";
        // Decoding comes before the segment test, so %2e%2e is seen there as two dots. It is done
        // once: %252e becomes the text %2e and stays so.
        decoded += c;
    }
    // Every segment must be a plain name: no "..", ".", or empty inner ones.
    std::string rel;
    // Starts after the leading slash. /a/b has the segments a and b; the empty last one of /a/ is
    // allowed, the empty inner one of /a//b is refused.
    std::size_t start = 1;
    while (start <= decoded.size()) {
        std::size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        std::string seg = decoded.substr(start, end - start);
        if (seg == "." || seg == "..") return "";
        if (seg.empty() && end != decoded.size()) return "";
        if (!seg.empty()) rel += "/" + seg;
        start = end + 1;
    }
    if (rel.empty() || decoded.back() == '/') rel += "/index.html";

    char real[PATH_MAX];
    // Both sides go through realpath(), since root may itself be relative or contain links. It
    // fails on a path that does not exist, so a missing file ends here.
    if (realpath(root.c_str(), real) == nullptr) return "";
    std::string base = real;
    if (realpath((base + rel).c_str(), real) == nullptr) return "";
    // The comparison below takes in the slash after base: with base /srv/web, a file in
    // /srv/web-old does not pass.
    std::string full = real;
    // A symbolic link inside the folder that points out of it is refused too.
    if (full.compare(0, base.size() + 1, base + "/") != 0) return "";
    struct stat st;
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return full;
}

namespace {

bool ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && ows(s.back())) s.remove_suffix(1);
    return s;
}

// Splits s at sep where it is outside double quotes (inside them a backslash
// takes the next byte as it is). False when a quote is left open.
bool splitOutsideQuotes(std::string_view s, char sep, std::vector<std::string_view>& out) {
    // Split at a comma, a="x,y",b gives a="x,y" and b. The pieces are views into s, so its text
    // must outlive out. Success adds at least one piece, an empty one for an empty s, and
    // lastForwarded() relies on that for elements.back().
    bool quoted = false;
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (quoted && s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && s[i] == sep) {
            out.push_back(s.substr(from, i - from));
            from = i + 1;
        }
    }
    if (quoted) return false;
    out.push_back(s.substr(from));
    return true;
}

// An IP address literal: dotted-quad IPv4, or IPv6 without a zone index.
std::optional<asio::ip::address> ipLiteral(std::string_view s, bool v6) {
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string z(s);
    // inet_pton() reads up to the first zero byte, so text after one would pass unnoticed.
    if (z.find('\0') != std::string::npos) return std::nullopt;
    if (!v6) {
        asio::ip::address_v4::bytes_type b;
        if (inet_pton(AF_INET, z.c_str(), b.data()) != 1) return std::nullopt;
        return asio::ip::address(asio::ip::address_v4(b));
    }
    asio::ip::address_v6::bytes_type b;
    if (inet_pton(AF_INET6, z.c_str(), b.data()) != 1) return std::nullopt;
    // A mapped IPv4 address comes out as plain IPv4, so it shares one count with the same
    // browser's other connections.
    return plain(asio::ip::address(asio::ip::address_v6(b)));
}

// One node as proxies write it: IPv4, IPv4:PORT, [IPv6], [IPv6]:PORT, and
// where bareV6 allows it an IPv6 address without brackets (and so without a
// port), as X-Forwarded-For often has it.
std::optional<ForwardedClient> node(std::string_view s, bool bareV6) {
    // Colons tell the unbracketed forms apart: none is a bare IPv4 address, one separates IPv4
    // from its port, and two or more can only be IPv6, which gets no port because the last colon
    // could belong to the address.
    std::string_view host, port;
    bool v6 = false;
    if (!s.empty() && s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = s.substr(1, close - 1);
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
            port = rest.substr(1);
        }
        v6 = true;
    } else {
        const std::size_t colon = s.find(':');
        if (colon == std::string_view::npos) {
            host = s;
        } else if (s.find(':', colon + 1) == std::string_view::npos) {
            host = s.substr(0, colon);
            port = s.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        } else if (bareV6) {
            host = s;
            v6 = true;
        } else {
            return std::nullopt;
        }
    }
    auto address = ipLiteral(host, v6);
    if (!address) return std::nullopt;
    ForwardedClient c;
    // Written anew from the parsed bytes, so that who() can parse it again with the make_address()
    // that throws on bad text.
    c.address = address->to_string();
    if (!port.empty() && port.front() == '_') {
        // An obfuscated port (Forwarded's "_abc"): the address without one.
        for (char ch : port)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-')
                return std::nullopt;
    } else if (!port.empty()) {
        // 1 to 5 digits, at most 65535.
        if (port.size() > 5) return std::nullopt;
        // Five digits reach 99999 at most, so v cannot overflow before the test: 70000 is read in
        // full and then refused.
        unsigned v = 0;
        for (char ch : port) {
            if (ch < '0' || ch > '9') return std::nullopt;
            v = v * 10 + unsigned(ch - '0');
        }
        if (v > 65535) return std::nullopt;
        c.port = static_cast<std::uint16_t>(v);
    }
    return c;
}

// X-Forwarded-For: ADDR, ADDR, ... with the nearest proxy's entry last.
std::optional<ForwardedClient> lastXForwardedFor(std::string_view all) {
    // Only the text after the last comma counts: A, B gives B. Earlier entries may have come from
    // the browser itself. An empty last entry fails in node(), and who() then falls back to the
    // proxy's own address.
    const std::size_t comma = all.rfind(',');
    const std::string_view last = trim(comma == std::string_view::npos ? all : all.substr(comma + 1));
    for (char c : last)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || static_cast<unsigned char>(c) >= 0x7F)
            return std::nullopt;
    return node(last, true);
}

// Forwarded (RFC 7239): elements by commas, pairs in each by semicolons,
// values plain or quoted. The last element's one for= names the browser.
std::optional<ForwardedClient> lastForwarded(std::string_view all) {
    for (char c : all)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    // From for=A;proto=https, for=B the elements are for=A;proto=https and for=B, and the last one
    // is taken apart. Its other pairs must be well formed too, or the whole header yields nothing.
    std::vector<std::string_view> elements, pairs;
    if (!splitOutsideQuotes(all, ',', elements)) return std::nullopt;
    if (!splitOutsideQuotes(elements.back(), ';', pairs)) return std::nullopt;
    std::optional<std::string> forValue;
    for (std::string_view pair : pairs) {
        pair = trim(pair);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        const std::string name = lower(std::string(pair.substr(0, eq)));
        for (char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
        std::string_view raw = pair.substr(eq + 1);
        std::string value;
        if (!raw.empty() && raw.front() == '"') {
            if (raw.size() < 2 || raw.back() != '"') return std::nullopt;
            // Runs between the quotes and drops each escaping backslash, keeping the byte after
            // it. The i + 2 test refuses a backslash whose next byte is the closing quote, as the
            // value would then have no end.
            for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
                if (raw[i] == '\\') {
                    if (i + 2 >= raw.size()) return std::nullopt;
                    ++i;
                }
                value += raw[i];
            }
        } else {
            for (char c : raw)
                if (ows(c) || c == '"') return std::nullopt;
            value = std::string(raw);
        }
        if (name == "for") {
            if (forValue) return std::nullopt;  // twice in one element: which one?
            forValue = std::move(value);
        }
    }
    if (!forValue) return std::nullopt;
    // bareV6 is false: in this header an IPv6 address has to stand in brackets. A word such as
    // unknown is no address and gives nothing.
    return node(*forValue, false);
}

}  // namespace

// Joins the header's fields and picks the browser out of the last entry: fields A, B and C become
// A, B,C and C counts. Nothing comes back when the header is absent or that entry cannot be read.
std::optional<ForwardedClient> forwardedClient(Options::Forwarding header,
                                               const std::vector<std::string>& values) {
    if (values.empty()) return std::nullopt;
    // Several fields of one name are one list, in order.
    std::string all;
    for (const std::string& v : values) {
        if (!all.empty()) all += ',';
        all += v;
    }
    if (header == Options::Forwarding::Forwarded) return lastForwarded(all);
    return lastXForwardedFor(all);
}

// Fills opt from the command line. 0 means go on, 1 that help was printed, 2 a usage error already
// reported. Apart from --help, -h and --send-proxy, an option takes the next argument as its
// value, whatever that looks like. After an error, opt may hold the options read before it.
int parseOptions(int argc, char** argv, Options& opt) {
    auto usage = [](const std::string& msg) {
        std::fprintf(stderr, "vellitor-web: %s\n%s", msg.c_str(), USAGE);
        return 2;
    };
    bool haveBackend = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 1;
        }
        if (a == "--send-proxy") {
            opt.sendProxy = true;
            continue;
        }
        // An unknown word in last place is caught here too, since other options are looked up only
        // once they have a value; hence the two-part message.
        if (i + 1 >= argc) return usage("unknown option or missing value: " + a);
        std::string v = argv[++i];
        unsigned long n = 0;
        if (a == "--listen") {
            if (!parseHostPort(v, opt.listenHost, opt.listenPort))
                return usage("--listen wants HOST:PORT, not " + v);
        } else if (a == "--backend") {
            // Port 0 asks for a free port when listening but cannot be connected to, so it is
            // refused here and allowed for --listen.
            if (!parseHostPort(v, opt.backendHost, opt.backendPort) || opt.backendPort == 0)
                return usage("--backend wants HOST:PORT, not " + v);
            haveBackend = true;
        } else if (a == "--root") {
            opt.root = v;
        } else if (a == "--allow-origin") {
            if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0)
                return usage("--allow-origin wants an http:// or https:// origin, not " + v);
            opt.allowOrigins.push_back(v);
        } else if (a == "--max-message") {
            if (!parseCount(v, 1u << 30, n)) return usage("--max-message wants 1 to 2^30 bytes, not " + v);
            opt.maxMessage = n;
        } else if (a == "--max-per-address") {
            if (!parseCount(v, 100000, n)) return usage("--max-per-address wants a count, not " + v);
            opt.maxPerAddress = (int)n;
        } else if (a == "--idle-timeout") {
            if (!parseCount(v, 86400, n)) return usage("--idle-timeout wants 1 to 86400 seconds, not " + v);
            opt.idleTimeout = std::chrono::seconds(n);
        } else if (a == "--request-timeout") {
            if (!parseCount(v, 3600, n)) return usage("--request-timeout wants 1 to 3600 seconds, not " + v);
            opt.requestTimeout = std::chrono::seconds(n);
        } else if (a == "--tls-cert") {
            opt.tlsCertificate = v;
        } else if (a == "--tls-key") {
            opt.tlsKey = v;
        } else if (a == "--trust-forwarded-from") {
            error_code ec;
            asio::ip::make_address(v, ec);
            if (ec || v.find('%') != std::string::npos)
                return usage("--trust-forwarded-from wants an IP address, not " + v);
            opt.trustForwardedFrom.push_back(v);
        } else if (a == "--forwarded-header") {
            if (lower(v) == "x-forwarded-for")
                opt.forwardedHeader = Options::Forwarding::XForwardedFor;
            else if (lower(v) == "forwarded")
                opt.forwardedHeader = Options::Forwarding::Forwarded;
            else
                return usage("--forwarded-header wants X-Forwarded-For or Forwarded, not " + v);
        } else {
            return usage("unknown option: " + a);
        }
    }
    if (!haveBackend) return usage("--backend HOST:PORT is required");
    if (opt.tlsCertificate.empty() != opt.tlsKey.empty())
        return usage("--tls-cert and --tls-key go together");
    return 0;
}

// Runs the gateway until SIGINT or SIGTERM and returns 0, or 1 when the root is no folder or
// start() fails. stop() makes io.run() return with handlers still pending, so open connections are
// cut without a close handshake. The order of declaration matters: server is destroyed before io,
// and io then drops those handlers and their sessions, whose Slots still reach Counts through
// their shared pointer.
int run(const Options& opt) {
    struct stat st;
    if (stat(opt.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "vellitor-web: %s is not a folder (build the web client, or give --root)\n",
                     opt.root.c_str());
        return 1;
    }
    asio::io_context io;
    Server server(io, opt);
    if (!server.start()) return 1;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](error_code, int) { io.stop(); });
    io.run();
    return 0;
}

}  // namespace vellitor::web
