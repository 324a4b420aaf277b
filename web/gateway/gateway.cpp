// vellitor-web: one asio thread. Each accepted connection is an HTTP session
// that serves a file or, for GET /ws with an allowed Origin, turns into a
// bridge: a WebSocket to the browser and a TCP connection to the backend,
// bytes copied both ways, one read in flight per direction (a slow side holds
// the other back instead of filling memory).
#include "gateway.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

namespace vellitor::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

const char* USAGE =
    "usage: vellitor-web --backend HOST:PORT [--listen HOST:PORT] [--root DIR]\n"
    "                    [--allow-origin URL]... [--max-message BYTES] [--max-per-address N]\n"
    "                    [--idle-timeout SECONDS] [--request-timeout SECONDS]\n"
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
    "  --max-per-address N    open connections from one address (default 16)\n"
    "  --idle-timeout SECONDS close a bridge that carried nothing this long (default 300)\n"
    "  --request-timeout SECONDS\n"
    "                         drop a connection whose request or handshake takes longer (default 10)\n"
    "  --help                 this text\n";

bool parseHostPort(const std::string& s, std::string& host, std::uint16_t& port) {
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
    host = s.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string p = s.substr(colon + 1);
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::stoul(p);
    if (v > 65535) return false;
    port = (std::uint16_t)v;
    return true;
}

bool parseCount(const std::string& s, unsigned long max, unsigned long& out) {
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoul(s);
    return out >= 1 && out <= max;
}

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
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ":443") == 0 && s.rfind("https://", 0) == 0)
        s.resize(s.size() - 4);
    return s;
}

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

// Open connections, in all and per address. Shared with every Slot, so that a
// session that outlives the server (its handler dropped at shutdown) still
// gives its place back safely.
struct Counts {
    int total = 0;
    std::map<asio::ip::address, int> perAddress;
};

// Counts a connection against its address and the total while it lives.
class Slot {
public:
    Slot(std::shared_ptr<Counts> c, const asio::ip::address& a) : counts_(std::move(c)), addr_(a) {}
    ~Slot() {
        --counts_->total;
        if (--counts_->perAddress[addr_] <= 0) counts_->perAddress.erase(addr_);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::shared_ptr<Counts> counts_;
    asio::ip::address addr_;
};

class Server {
public:
    Server(asio::io_context& io, const Options& opt) : io_(io), opt_(opt), acceptor_(io) {}

    bool start();
    const Options& options() const { return opt_; }
    const std::vector<std::string>& origins() const { return origins_; }
    bool sameHostOrigin() const { return sameHost_; }
    const std::vector<tcp::endpoint>& backend() const { return backend_; }
    std::uint16_t port() const { return port_; }

    // A place for a new connection from a, or null when a has too many.
    std::unique_ptr<Slot> admit(const asio::ip::address& a) {
        auto it = counts_->perAddress.find(a);
        int fromA = it == counts_->perAddress.end() ? 0 : it->second;
        if (counts_->total >= opt_.maxConnections || fromA >= opt_.maxPerAddress) return nullptr;
        ++counts_->total;
        ++counts_->perAddress[a];
        return std::make_unique<Slot>(counts_, a);
    }

private:
    void accept();

    asio::io_context& io_;
    Options opt_;
    tcp::acceptor acceptor_;
    std::vector<tcp::endpoint> backend_;
    std::vector<std::string> origins_;
    bool sameHost_ = false;
    std::uint16_t port_ = 0;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

void log(const std::string& peer, const std::string& what) {
    std::fprintf(stderr, "vellitor-web: %s: %s\n", peer.c_str(), what.c_str());
}

// A WebSocket to the browser and a TCP connection to the backend.
class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    Bridge(Server& server, websocket::stream<beast::tcp_stream> ws, std::unique_ptr<Slot> slot,
           std::string peer)
        : server_(server),
          ws_(std::move(ws)),
          backend_(ws_.get_executor()),
          idle_(ws_.get_executor()),
          slot_(std::move(slot)),
          peer_(std::move(peer)) {}

    void start() {
        auto self = shared_from_this();
        ws_.binary(true);
        // Each piece read from the server goes out as one frame.
        ws_.auto_fragment(false);
        ws_.read_message_max(server_.options().maxMessage);
        // Connect before anything is read from the browser: its greeting waits
        // in the socket until the backend is there to take it.
        touch();
        backend_.expires_after(server_.options().connectTimeout);
        backend_.async_connect(server_.backend(), [self](error_code ec, const tcp::endpoint&) {
            if (ec) {
                log(self->peer_, "backend unreachable: " + ec.message());
                self->closeBrowser(websocket::close_code::try_again_later, "backend unreachable");
                return;
            }
            self->backend_.expires_never();
            self->backend_.socket().set_option(tcp::no_delay(true));
            self->readBrowser();
            self->readBackend();
        });
    }

private:
    // Re-arms the idle timer: nothing either way for idleTimeout closes both.
    void touch() {
        idle_.expires_after(server_.options().idleTimeout);
        auto self = shared_from_this();
        idle_.async_wait([self](error_code ec) {
            if (ec) return;  // re-armed or cancelled
            log(self->peer_, "idle, closed");
            self->closeBrowser(websocket::close_code::going_away, "idle");
        });
    }

    void readBrowser() {
        auto self = shared_from_this();
        ws_.async_read(fromBrowser_, [self](error_code ec, std::size_t) {
            if (ec) {
                if (ec == websocket::error::message_too_big) {
                    log(self->peer_, "message over the size limit, closed");
                    self->shutdown();  // beast has already sent close 1009
                    return;
                }
                self->shutdown();
                return;
            }
            if (!self->ws_.got_binary()) {
                log(self->peer_, "text message, closed");
                self->closeBrowser(websocket::close_code::bad_payload, "binary messages only");
                return;
            }
            self->touch();
            asio::async_write(self->backend_, self->fromBrowser_.data(), [self](error_code ec, std::size_t) {
                self->fromBrowser_.consume(self->fromBrowser_.size());
                if (ec) {
                    self->closeBrowser(websocket::close_code::going_away, "server gone");
                    return;
                }
                self->readBrowser();
            });
        });
    }

    void readBackend() {
        auto self = shared_from_this();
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

    void closeBrowser(websocket::close_code code, const char* reason) {
        if (closing_) return;
        closing_ = true;
        error_code ignored;
        backend_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        backend_.close();
        idle_.cancel();
        auto self = shared_from_this();
        // The close handshake has the stream's own timeout.
        ws_.async_close(websocket::close_reason(code, reason), [self](error_code) { self->shutdown(); });
    }

    void shutdown() {
        closing_ = true;
        idle_.cancel();
        backend_.close();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    Server& server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::tcp_stream backend_;
    asio::steady_timer idle_;
    std::unique_ptr<Slot> slot_;
    std::string peer_;
    beast::flat_buffer fromBrowser_;
    std::array<std::uint8_t, 64 * 1024> fromBackend_;
    bool closing_ = false;
};

// One HTTP connection: requests until it closes, a WebSocket upgrade hands it
// over to a Bridge.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Server& server, tcp::socket socket, std::unique_ptr<Slot> slot, std::string peer)
        : server_(server), stream_(std::move(socket)), slot_(std::move(slot)), peer_(std::move(peer)) {}

    void start() { read(); }

private:
    void read() {
        parser_.emplace();
        parser_->header_limit(8 * 1024);
        parser_->body_limit(0);  // GET and HEAD only: no body
        // A request that does not arrive in time (a half-open or trickling
        // connection) is dropped.
        stream_.expires_after(server_.options().requestTimeout);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](error_code ec, std::size_t) {
            if (ec) {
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
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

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

    void handle(http::request<http::empty_body> req) {
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        if (path == "/ws") {
            if (!websocket::is_upgrade(req)) {
                fail(http::status::upgrade_required, "WebSocket only\n", req.version(), req.keep_alive());
                return;
            }
            if (!originAllowed(req)) {
                auto it = req.find(http::field::origin);
                log(peer_, "origin refused: " +
                               (it == req.end() ? std::string("(none)") : std::string(it->value())));
                fail(http::status::forbidden, "origin not allowed\n");
                return;
            }
            upgrade(std::move(req));
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            fail(http::status::method_not_allowed, "GET or HEAD only\n", req.version(), req.keep_alive());
            return;
        }
        std::string file = resolvePath(server_.options().root, path);
        if (file.empty()) {
            fail(http::status::not_found, "not found\n", req.version(), req.keep_alive());
            return;
        }
        std::ifstream in(file, std::ios::binary);
        std::ostringstream body;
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
        if (req.method() == http::verb::head) {
            res->content_length(body.str().size());
        } else {
            res->body() = body.str();
            res->prepare_payload();
        }
        send(res);
    }

    void fail(http::status status, const char* text, unsigned version = 11, bool keepAlive = false) {
        auto res = std::make_shared<http::response<http::string_body>>(status, version);
        res->set(http::field::server, "vellitor-web");
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->keep_alive(keepAlive);
        res->body() = text;
        res->prepare_payload();
        send(res);
    }

    void send(std::shared_ptr<http::response<http::string_body>> res) {
        auto self = shared_from_this();
        stream_.expires_after(server_.options().requestTimeout);
        http::async_write(stream_, *res, [self, res](error_code ec, std::size_t) {
            if (ec || !res->keep_alive()) {
                self->close();
                return;
            }
            self->read();
        });
    }

    void upgrade(http::request<http::empty_body> req) {
        stream_.expires_never();
        auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream_));
        websocket::stream_base::timeout t{};
        t.handshake_timeout = server_.options().requestTimeout;
        // A browser that stops answering pings is dropped: half-open
        // connections do not pile up.
        t.idle_timeout = std::chrono::seconds(30);
        t.keep_alive_pings = true;
        ws->set_option(t);
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "vellitor-web"); }));
        ws->read_message_max(server_.options().maxMessage);
        auto self = shared_from_this();
        auto request = std::make_shared<http::request<http::empty_body>>(std::move(req));
        // What was read past the request (a browser does not send ahead of
        // the handshake's answer) would be lost here: there is none.
        ws->async_accept(*request, [self, ws, request](error_code ec) {
            if (ec) {
                log(self->peer_, "WebSocket handshake failed: " + ec.message());
                return;
            }
            auto bridge =
                std::make_shared<Bridge>(self->server_, std::move(*ws), std::move(self->slot_), self->peer_);
            bridge->start();
        });
    }

    Server& server_;
    beast::tcp_stream stream_;
    std::unique_ptr<Slot> slot_;
    std::string peer_;
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::empty_body>> parser_;
};

bool Server::start() {
    error_code ec;
    tcp::resolver resolver(io_);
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
            origins_.push_back(normaliseOrigin("http://" + host + ":" + std::to_string(port_)));
            if (ep.address().is_loopback())
                origins_.push_back(normaliseOrigin("http://localhost:" + std::to_string(port_)));
        }
    } else {
        for (const std::string& o : opt_.allowOrigins) origins_.push_back(normaliseOrigin(o));
    }

    std::string shown = ep.address().is_unspecified() ? "127.0.0.1" : host;
    std::printf("vellitor-web listening on %s:%u (backend %s:%u)\n", host.c_str(), (unsigned)port_,
                opt_.backendHost.c_str(), (unsigned)opt_.backendPort);
    std::printf("open http://%s:%u/ in a browser\n", shown.c_str(), (unsigned)port_);
    std::fflush(stdout);
    accept();
    return true;
}

void Server::accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket socket) {
        if (!ec) {
            error_code e2;
            auto remote = socket.remote_endpoint(e2);
            if (!e2) {
                std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
                if (auto slot = admit(remote.address())) {
                    // Frames go out as soon as they are written: without this
                    // the tail of each one waits for the browser's delayed ACK.
                    socket.set_option(tcp::no_delay(true), e2);
                    std::make_shared<HttpSession>(*this, std::move(socket), std::move(slot), peer)->start();
                } else {
                    // Over the cap: a short answer, then the door.
                    static const char busy[] =
                        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
                        "too many connections\r\n";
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

std::string resolvePath(const std::string& root, const std::string& target) {
    if (target.empty() || target[0] != '/') return "";
    std::string decoded;
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            if (i + 2 >= target.size()) return "";
            int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
            if (hi < 0 || lo < 0) return "";
            c = (char)(hi * 16 + lo);
            // An encoded slash or NUL never names a file of ours.
            if (c == '/' || c == '\0' || c == '\\') return "";
            i += 2;
        }
        if (c == '\0' || c == '\\') return "";
        decoded += c;
    }
    // Every segment must be a plain name: no "..", ".", or empty inner ones.
    std::string rel;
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
    if (realpath(root.c_str(), real) == nullptr) return "";
    std::string base = real;
    if (realpath((base + rel).c_str(), real) == nullptr) return "";
    std::string full = real;
    // A symbolic link inside the folder that points out of it is refused too.
    if (full.compare(0, base.size() + 1, base + "/") != 0) return "";
    struct stat st;
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return full;
}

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
        if (i + 1 >= argc) return usage("unknown option or missing value: " + a);
        std::string v = argv[++i];
        unsigned long n = 0;
        if (a == "--listen") {
            if (!parseHostPort(v, opt.listenHost, opt.listenPort))
                return usage("--listen wants HOST:PORT, not " + v);
        } else if (a == "--backend") {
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
        } else {
            return usage("unknown option: " + a);
        }
    }
    if (!haveBackend) return usage("--backend HOST:PORT is required");
    return 0;
}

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
