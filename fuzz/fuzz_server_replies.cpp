// Fuzz target: whatever a client may send to a server built on the library,
// read by a real session: the greeting (or a balancer's PROXY header and the
// greeting, through the server's gate), then the replies to its requests.
//
// Input: a mode byte, three bytes that choose the session's eight calls
// (three bits each, see call()), then the client's bytes in chunks, each a
// length byte and that many bytes (the last one may be cut short). Inputs
// shorter than four bytes are one chunk alone, in mode 0 with eight
// present() calls. The mode's bits:
//   0    the connection goes through a net::Gate over loopback TCP (else a
//        socket pair and SessionAccess::handshake)
//   1    ... and the gate trusts 127.0.0.1 as a balancer, so the client's
//        bytes must start with a PROXY header
//   2    paced: setFrameRate(2000), so present() sleeps out 500 us slots,
//        reading replies meanwhile, and asks for input late in the slot
//   3    a byte cap of 24 bytes (maxBytesAhead), so drawing waits for replies
//   4-5  maxFramesAhead 16, 1, 2 or 3
//   6-7  setFrameInput: keyboard and mouse, keyboard, mouse, neither
//
// The client, a thread, behaves as one: it sends the first chunk at once and
// chunk k once the server has asked for k replies (it frames what the server
// sends with the wire library and counts the requests), or once it has
// waited 300 us for them, 2 ms in all a run. After the last chunk it shuts
// its end for writing, and reads on until the session has closed. So no run
// lasts much longer than the calls' own work, and no session waits as long
// as its time-outs (a second): reaching one with the client's end shut long
// before is a fault (without, the machine stalled the client's thread).
//
// Checked beyond the sanitizers: the gate greets, refuses or counts as a
// health check exactly the connections it should, and names a proxied
// player as its header does; a call ends with a result or one of the errors a
// client's bytes can cause; a keyboard report holds only codes of the
// key-code space, no non-zero one twice, and the latest reports are empty
// until one came; after present() no more frames are unanswered than
// maxFramesAhead allows nor bytes than maxBytesAhead; after an error every
// call repeats it, without touching the socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/session_pair.h"
#include "net.h"
#include "proxy_header.h"
#include "session_internal.h"
#include "vellitor/server.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace vs = vellitor;
namespace net = vellitor::net;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "fuzz_server_replies: %s\n", what.c_str());
    std::abort();
}

// The client's bytes, cut into the chunks it sends one at a time.
std::vector<std::vector<std::uint8_t>> chunksOf(const std::uint8_t* data, std::size_t size, bool framed) {
    std::vector<std::vector<std::uint8_t>> out;
    if (!framed) {
        out.emplace_back(data, data + size);
        return out;
    }
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        out.emplace_back(data + at + 1, data + at + 1 + n);
        at += 1 + n;
    }
    return out;
}

// The server's stream as the client frames it: the answer and window size,
// then packets; counts the packets that ask for a reply.
class ServerStream {
public:
    void take(const std::uint8_t* data, std::size_t n) {
        buf_.insert(buf_.end(), data, data + n);
        std::size_t at = 0;
        for (;;) {
            if (skip_ > 0) {
                const std::size_t k = std::min(skip_, buf_.size() - at);
                at += k;
                skip_ -= k;
                if (skip_ > 0) break;
            }
            if (at == buf_.size()) break;
            vs::protocol::Decoded d;
            if (!helloRead_) {
                vs::protocol::ServerHello hello;
                d = vs::protocol::decodeServerHello(buf_.data() + at, buf_.size() - at, &hello);
                if (d.status == vs::protocol::Decoded::Malformed)
                    fault("the server's answer does not decode");
            } else {
                d = vs::protocol::packetSize(buf_.data() + at, buf_.size() - at);
            }
            if (d.status != vs::protocol::Decoded::Complete) break;
            if (helloRead_ && vs::protocol::replyTo(buf_[at]) != vs::protocol::Reply::None) requests_++;
            helloRead_ = true;
            skip_ = d.size;
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::size_t requests() const { return requests_; }

private:
    std::vector<std::uint8_t> buf_;
    std::size_t skip_ = 0, requests_ = 0;
    bool helloRead_ = false;
};

bool sendAllOf(int fd, const std::vector<std::uint8_t>& b) {
    std::size_t sent = 0;
    while (sent < b.size()) {
        ssize_t n = send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the session closed its end
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// When the client shut its end for writing, for telling a session that
// waits for nothing (a fault) from a machine so busy that the client's
// thread did not run for a time-out's length (not one).
std::atomic<Clock::rep> clientClosedAt{0};

bool closedLongBefore(Clock::duration d) {
    const Clock::rep at = clientClosedAt.load();
    return at != 0 && Clock::now() - Clock::time_point(Clock::duration(at)) > d;
}

// The client: chunk 0 at once, chunk k once k requests came (or after
// waiting 300 us for them, 2 ms in all a run), then the end of the stream;
// reads until the session has gone.
void client(int fd, std::vector<std::vector<std::uint8_t>> chunks) {
    ServerStream server;
    std::uint8_t buf[4096];
    auto waitBudget = std::chrono::microseconds(2000);
    bool open = true;
    auto readSome = [&](const timespec* timeout) {
        pollfd p{fd, POLLIN, 0};
        if (ppoll(&p, 1, timeout, nullptr) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) return true;
            open = false;
            return false;
        }
        server.take(buf, static_cast<std::size_t>(n));
        return true;
    };
    const timespec shortWait{0, 300 * 1000};
    for (std::size_t k = 0; k < chunks.size() && open; k++) {
        while (k > 0 && server.requests() < k && open && waitBudget.count() > 0) {
            const auto start = Clock::now();
            const bool got = readSome(&shortWait);
            waitBudget -= std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            if (!got) break;
        }
        if (!open || !sendAllOf(fd, chunks[k])) break;
    }
    shutdown(fd, SHUT_WR);
    clientClosedAt = Clock::now().time_since_epoch().count();
    while (open) readSome(nullptr);
}

void checkKeyboard(const vs::KeyboardReport& r) {
    if (r.keys.size() > KEYBOARD_REPORT_MAX - 2) fault("keyboard report longer than 253 codes");
    bool seen[256] = {};
    for (std::uint8_t k : r.keys) {
        if (k == KEY_NONE) continue;
        if (vs::protocol::keyName(k) == nullptr) fault("key code outside the key-code space");
        if (seen[k]) fault("key code twice");
        seen[k] = true;
    }
}

bool causedByClient(vs::ErrorCode c) {
    return c == vs::ErrorCode::Handshake || c == vs::ErrorCode::Protocol || c == vs::ErrorCode::Closed ||
           c == vs::ErrorCode::Left || c == vs::ErrorCode::Io;
}

struct Run {
    vs::SessionSettings settings;
    bool paced = false;
};

void call(vs::Session& s, Run& run, int op) {
    switch (op) {
    case 0: {
        s.present();
        const vs::InFlight f = s.inFlight();
        if (f.frames >= std::max(1, run.settings.maxFramesAhead))
            fault("more frames unanswered than allowed");
        // The frame's requests may leave after the wait, two bytes at most.
        if (f.bytes > run.settings.maxBytesAhead + 2) fault("more bytes unanswered than maxBytesAhead");
        break;
    }
    case 1: checkKeyboard(s.keyboard()); break;
    case 2: s.mouse(); break;
    case 3:
        s.fillScreen({1, 2, 3});
        s.points({{1, 1}, {2, 2}}, {4, 5, 6});
        s.flush();
        break;
    case 4: {
        const vs::Latest<vs::KeyboardReport> k = s.latestKeyboard();
        if (!k.received && (!k.report.keys.empty() || k.age.count() != 0))
            fault("a keyboard report before one came");
        checkKeyboard(k.report);
        const vs::Input in = s.input();
        for (vs::Key held : in.keys.heldKeys())
            if (held != KEY_NONE && vs::protocol::keyName(held) == nullptr)
                fault("input() holds a code outside the key-code space");
        for (std::uint8_t held : k.report.keys)
            if (!in.held(static_cast<vs::Key>(held))) fault("input() misses a key the newest report holds");
        if (!k.received && in.age.count() != 0) fault("input() has an age before a report came");
        break;
    }
    case 5: {
        const vs::Latest<vs::MouseReport> m = s.latestMouse();
        if (!m.received &&
            (m.report.x != 0 || m.report.y != 0 || m.report.buttons != 0 || m.age.count() != 0))
            fault("a mouse report before one came");
        break;
    }
    case 6: {
        // More than the byte cap in one write: it waits for replies first.
        std::vector<vs::Rect> rects;
        for (int i = 0; i < 40; i++) rects.push_back({std::int16_t(i), std::int16_t(i), 5, 5, {7, 8, 9}});
        s.fillRects(rects);
        s.flush();
        break;
    }
    default:
        run.paced = !run.paced;
        s.setFrameRate(run.paced ? 2000 : 0);
        break;
    }
}

// ---------------------------------------------------------------- the gate

// Loopback listener for the gate and the loop it runs on, made once.
struct GateSockets {
    int listener = net::listenTcp("127.0.0.1", 0, 16);
    std::uint16_t port = net::localPort(listener);
    boost::asio::io_context loop{1};
};

enum class Expect { Greeted, Bad, HealthCheck };

// What the gate must make of the client's bytes, all of them there and the
// stream's end behind them, and the peer it names a greeted player.
Expect expected(const std::uint8_t* data, std::size_t size, bool trusted, const std::string& own,
                std::string* peer) {
    *peer = own;
    std::size_t at = 0;
    if (trusted) {
        if (size == 0) return Expect::HealthCheck;
        const vellitor::proxy::Header h =
            vellitor::proxy::parse(data, std::min(size, vellitor::proxy::kMaxHeader));
        if (h.status != vellitor::proxy::Header::Complete) return Expect::Bad;
        at = h.size;
        if (!h.source.empty()) *peer = h.source;
    }
    const std::size_t rest = size - at;
    if (rest == 0) return Expect::HealthCheck;
    const std::size_t k = std::min<std::size_t>(rest, HANDSHAKE_LEN);
    if (std::memcmp(data + at, GREETING, k) != 0 || rest < HANDSHAKE_LEN) return Expect::Bad;
    return Expect::Greeted;
}

// Connects to the gate, starts the client on the connection and lets the
// gate take it: the session, or nothing when the gate refused it.
std::optional<vs::Session> throughGate(const std::vector<std::vector<std::uint8_t>>& chunks, bool trusted,
                                       const Run& run, int* clientEnd, std::thread* writer) {
    static GateSockets sockets;
    *clientEnd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*clientEnd < 0) fault("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sockets.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(*clientEnd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) fault("connect");
    // No TIME_WAIT left behind by thousands of runs a second.
    linger noLinger{1, 0};
    setsockopt(*clientEnd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
    sockaddr_in own{};
    socklen_t ownLen = sizeof(own);
    getsockname(*clientEnd, reinterpret_cast<sockaddr*>(&own), &ownLen);
    const std::string ownName = "127.0.0.1:" + std::to_string(ntohs(own.sin_port));
    *writer = std::thread(client, *clientEnd, chunks);

    net::Gate::Limits limits;
    limits.deadline = run.settings.handshakeTimeout;
    if (trusted) limits.trusted.push_back({127, 0, 0, 1});
    std::optional<net::Gate::Outcome> outcome;
    std::optional<vs::ErrorCode> error;
    int reports = 0;
    bool greeted = false;
    int fd = -1;
    std::string peer;
    auto gate = net::Gate::make(
        sockets.loop, sockets.listener, limits,
        [&](net::Gate::Outcome o, const std::string&, const vs::Error* e) {
            reports++;
            outcome = o;
            if (e) error = e->code();
        },
        [&](int greetedFd, vs::tls::Ssl, std::string name) {
            greeted = true;
            fd = greetedFd;
            peer = std::move(name);
        });
    gate->listen(true);
    sockets.loop.restart();
    const auto until = Clock::now() + limits.deadline + std::chrono::milliseconds(500);
    while (!greeted && reports == 0 && Clock::now() < until) sockets.loop.run_one_until(until);
    gate->shutdown();
    sockets.loop.restart();
    sockets.loop.poll();  // the handlers that were waiting end
    if (reports > 1) fault("the gate reported one connection twice");
    if (outcome == net::Gate::Outcome::Slow && !closedLongBefore(limits.deadline / 2))
        return std::nullopt;  // stalled

    std::vector<std::uint8_t> all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    std::string expectedPeer;
    const Expect want = expected(all.data(), all.size(), trusted, ownName, &expectedPeer);
    if (want == Expect::Greeted) {
        if (!greeted) fault("the gate did not greet a client that greeted");
        if (peer != expectedPeer) fault("the gate named " + peer + ", not " + expectedPeer);
    } else if (greeted) {
        fault("the gate greeted a connection it should have refused");
    } else if (want == Expect::HealthCheck) {
        if (outcome != net::Gate::Outcome::HealthCheck) fault("a health check not counted as one");
    } else if (outcome != net::Gate::Outcome::Bad ||
               (error != vs::ErrorCode::Handshake && error != vs::ErrorCode::Closed)) {
        fault("wrong bytes not refused as a bad greeting");
    }
    if (!greeted) return std::nullopt;
    return vs::SessionAccess::admit(fd, nullptr, peer, run.settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool framed = size >= 4;
    const unsigned mode = framed ? data[0] : 0;
    const unsigned ops = framed ? data[1] | (data[2] << 8) | (data[3] << 16) : 0;
    const auto chunks = framed ? chunksOf(data + 4, size - 4, true) : chunksOf(data, size, false);

    Run run;
    run.settings.width = 64;
    run.settings.height = 48;
    // The client has sent everything and closed within a few milliseconds:
    // a session never waits this long unless it waits for nothing.
    run.settings.handshakeTimeout = run.settings.replyTimeout = run.settings.sendTimeout =
        std::chrono::milliseconds(1000);
    if (mode & 8) run.settings.maxBytesAhead = 24;
    static const int kFramesAhead[4] = {16, 1, 2, 3};
    run.settings.maxFramesAhead = kFramesAhead[(mode >> 4) & 3];

    kit::PairClient writer;  // the client's end and its thread; the session ends first
    std::optional<vs::Session> session;
    std::optional<vs::ErrorCode> failed;
    clientClosedAt = 0;
    try {
        if (mode & 1) {
            session = throughGate(chunks, (mode & 2) != 0, run, &writer.fd, &writer.thread);
        } else {
            // No greeting of the pair's own: the chunks carry the client's.
            session.emplace(kit::pairSession(
                writer, run.settings, [&chunks](int fd) { client(fd, chunks); }, "", "fuzz"));
        }
        if (session) {
            session->setFrameInput((mode & 0x40) == 0, (mode & 0x80) == 0);
            if (mode & 4) call(*session, run, 7);
            for (int i = 0; i < 8; i++) call(*session, run, (ops >> (3 * i)) & 7);
        }
    } catch (const vs::Error& e) {
        // A time-out is the session's fault unless the client had not even
        // closed long before it: then the machine stalled the client.
        const bool stalled =
            e.code() == vs::ErrorCode::Timeout && !closedLongBefore(run.settings.replyTimeout / 2);
        if (!causedByClient(e.code()) && !stalled) fault(e.what());
        failed = e.code();
    } catch (const std::system_error& e) {
        fault(e.what());  // the pair could not be made: the machine, not the input
    }
    if (session && failed) {
        try {
            session->present();
            fault("a call after an error succeeded");
        } catch (const vs::Error& e) {
            if (e.code() != *failed) fault("a call after an error failed differently");
        }
    }
    session.reset();  // closes the session's end: the client reads to its end and returns
    writer.finish();
    return 0;
}
