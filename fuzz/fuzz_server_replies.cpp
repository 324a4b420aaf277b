// Fuzz target: whatever a client may send to a server built on the library,
// read by a real session: the greeting (or a balancer's PROXY header and the
// greeting, through the server's gate), then the replies to its requests.
//
// Input: a mode byte, three bytes that choose the session's eight calls
// (three bits each, see call()), then the client's bytes. Inputs shorter
// than four bytes are the client's bytes alone, in mode 0 with eight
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
// The client's bytes go into the client's end, which is then shut for
// writing; every read thus ends with bytes or the end of the stream, never at
// a time-out. Bytes that fit into the socket's buffer are all there before
// the session starts, so the run is the same every time and must never wait
// for a time-out (they are short, and reaching one is a fault); a replayed
// file larger than that is finished by a thread while the session reads, with
// long time-outs.
//
// Checked beyond the sanitizers: the gate greets, refuses or counts as a
// health check exactly the connections it should, and names a proxied
// player as its header does; a call ends with a result or one of the errors a
// client's bytes can cause; a keyboard report holds only codes of the
// key-code space, no non-zero one twice, and keys() holds what the newest
// report held; after present() no more frames are unanswered than
// maxFramesAhead allows nor bytes than maxBytesAhead; after an error every
// call repeats it, without touching the socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Writes what fits now, without waiting: how many bytes went.
std::size_t feedNow(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// Writes the rest of a replayed file larger than the socket's buffer while
// the session reads.
void feed(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;  // the session closed its end
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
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
    bool steady = true;  // every byte was there before the session started
};

void call(vs::Session& s, Run& run, int op) {
    switch (op) {
    case 0: {
        s.present();
        const vs::InFlight f = s.inFlight();
        if (f.frames >= std::max(1, run.settings.maxFramesAhead)) fault("more frames unanswered than allowed");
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
        if (!k.received && (!k.report.keys.empty() || k.age.count() != 0)) fault("a keyboard report before one came");
        checkKeyboard(k.report);
        const vs::Keys keys = s.keys();
        if (run.steady) {
            // Nothing new can have come in between: it was all read already.
            std::vector<vs::Key> held;
            for (std::uint8_t c : k.report.keys) held.push_back(static_cast<vs::Key>(c));
            std::sort(held.begin(), held.end());
            held.erase(std::unique(held.begin(), held.end()), held.end());
            if (keys.heldKeys() != held) fault("keys() holds other keys than the newest report");
        }
        break;
    }
    case 5: {
        const vs::Latest<vs::MouseReport> m = s.latestMouse();
        if (!m.received && (m.report.x != 0 || m.report.y != 0 || m.report.buttons != 0 || m.age.count() != 0))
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

// Loopback listener, waker and done counter for the gate, made once.
struct GateSockets {
    int listener = net::listenTcp("127.0.0.1", 0, 16);
    std::uint16_t port = net::localPort(listener);
    int waker = net::makeWaker(), done = net::makeWaker();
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
        const vellitor::proxy::Header h = vellitor::proxy::parse(data, std::min(size, vellitor::proxy::kMaxHeader));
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

// Connects to the gate, sends the client's bytes and lets the gate take the
// connection: the session, or nothing when the gate refused it.
std::optional<vs::Session> throughGate(const std::uint8_t* data, std::size_t size, bool trusted, Run& run,
                                       int* client, std::thread* writer) {
    static GateSockets sockets;
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*client < 0) fault("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sockets.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(*client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) fault("connect");
    // No TIME_WAIT left behind by thousands of runs a second.
    linger noLinger{1, 0};
    setsockopt(*client, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
    sockaddr_in own{};
    socklen_t ownLen = sizeof(own);
    getsockname(*client, reinterpret_cast<sockaddr*>(&own), &ownLen);
    const std::string ownName = "127.0.0.1:" + std::to_string(ntohs(own.sin_port));

    const std::size_t now = feedNow(*client, data, size);
    if (now == size) {
        shutdown(*client, SHUT_WR);
    } else {
        run.steady = false;
        *writer = std::thread(feed, *client, data + now, size - now);
    }
    if (!run.steady) run.settings.handshakeTimeout = run.settings.replyTimeout = run.settings.sendTimeout =
                         std::chrono::seconds(20);

    net::Gate::Limits limits;
    limits.deadline = run.settings.handshakeTimeout;
    if (trusted) limits.trusted.push_back({127, 0, 0, 1});
    std::optional<net::Gate::Outcome> outcome;
    std::optional<vs::ErrorCode> error;
    int reports = 0;
    net::Gate gate(sockets.listener, sockets.waker, sockets.done, limits,
                   [&](net::Gate::Outcome o, const std::string&, const vs::Error* e) {
                       reports++;
                       outcome = o;
                       if (e) error = e->code();
                       net::wake(sockets.waker);  // next() returns at once
                   });
    int fd = -1;
    std::string peer;
    const net::Gate::Event event = gate.next(Clock::now() + limits.deadline + std::chrono::seconds(1), &fd, &peer);
    net::drain(sockets.waker);
    if (reports > 1) fault("the gate reported one connection twice");

    if (run.steady) {
        std::string expectedPeer;
        const Expect want = expected(data, size, trusted, ownName, &expectedPeer);
        if (want == Expect::Greeted) {
            if (event != net::Gate::Event::Greeted) fault("the gate did not greet a client that greeted");
            if (peer != expectedPeer) fault("the gate named " + peer + ", not " + expectedPeer);
        } else if (event == net::Gate::Event::Greeted) {
            fault("the gate greeted a connection it should have refused");
        } else if (want == Expect::HealthCheck) {
            if (outcome != net::Gate::Outcome::HealthCheck) fault("a health check not counted as one");
        } else if (outcome != net::Gate::Outcome::Bad ||
                   (error != vs::ErrorCode::Handshake && error != vs::ErrorCode::Closed)) {
            fault("wrong bytes not refused as a bad greeting");
        }
    }
    if (event != net::Gate::Event::Greeted) return std::nullopt;
    return vs::SessionAccess::admit(fd, peer, run.settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool framed = size >= 4;
    const unsigned mode = framed ? data[0] : 0;
    const unsigned ops = framed ? data[1] | (data[2] << 8) | (data[3] << 16) : 0;
    const std::uint8_t* client = framed ? data + 4 : data;
    const std::size_t clientSize = framed ? size - 4 : size;

    Run run;
    run.settings.width = 64;
    run.settings.height = 48;
    // Short: a run has all of its bytes and the stream's end in hand.
    run.settings.handshakeTimeout = run.settings.replyTimeout = run.settings.sendTimeout =
        std::chrono::milliseconds(250);
    if (mode & 8) run.settings.maxBytesAhead = 24;
    static const int kFramesAhead[4] = {16, 1, 2, 3};
    run.settings.maxFramesAhead = kFramesAhead[(mode >> 4) & 3];

    int peerEnd = -1;
    std::thread writer;
    std::optional<vs::Session> session;
    std::optional<vs::ErrorCode> failed;
    std::string what;
    try {
        if (mode & 1) {
            session = throughGate(client, clientSize, (mode & 2) != 0, run, &peerEnd, &writer);
        } else {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fault("socketpair");
            peerEnd = sv[1];
            const std::size_t now = feedNow(sv[1], client, clientSize);
            if (now == clientSize) {
                shutdown(sv[1], SHUT_WR);
            } else {
                run.steady = false;
                run.settings.handshakeTimeout = run.settings.replyTimeout = run.settings.sendTimeout =
                    std::chrono::seconds(20);
                writer = std::thread(feed, sv[1], client + now, clientSize - now);
            }
            session.emplace(vs::SessionAccess::handshake(sv[0], "fuzz", run.settings));
        }
        if (session) {
            session->setFrameInput((mode & 0x40) == 0, (mode & 0x80) == 0);
            if (mode & 4) call(*session, run, 7);
            for (int i = 0; i < 8; i++) call(*session, run, (ops >> (3 * i)) & 7);
        }
    } catch (const vs::Error& e) {
        if (!causedByClient(e.code())) fault(e.what());
        failed = e.code();
    }
    if (session && failed) {
        try {
            session->present();
            fault("a call after an error succeeded");
        } catch (const vs::Error& e) {
            if (e.code() != *failed) fault("a call after an error failed differently");
        }
    }
    session.reset();  // closes the session's end, which ends a writer blocked on a full buffer
    if (writer.joinable()) writer.join();
    if (peerEnd >= 0) close(peerEnd);
    return 0;
}
