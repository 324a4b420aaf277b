// Vellitor's server library: serve Vellitor clients from your own game.
//
//   #include "vellitor/server.h"
//
//   int main() {
//       vellitor::ServerOptions options;
//       options.port = 7000;
//       vellitor::Server server(options);
//       server.run([](vellitor::Session& player) {     // one game per player
//           player.setFrameRate(30);
//           for (;;) {
//               vellitor::Input in = player.input();  // keys held and pressed, the mouse
//               if (in.pressed(vellitor::KEY_ESCAPE)) break;
//               player.fillScreen({0, 0, 40});
//               player.fillRect(10, 10, 50, 50, {255, 200, 0});
//               player.present();                     // sends the frame, keeps the pace
//           }
//       });
//   }
//
// This header brings what a game needs: the server (here), a player's
// Session (vellitor/session.h), drawing (vellitor/draw.h), input
// (vellitor/input.h) and errors (vellitor/error.h). Beside it: shared worlds
// (vellitor/world.h), sound (vellitor/audio.h), and for operations the
// log (vellitor/log.h) and stopping on signals (vellitor/signals.h).
//
// Game code is plain blocking code that reads like a script (draw, present,
// read input, repeat) with no callbacks or state machines. Each player's
// game runs on a fiber (a stack of its own) on one of the library's event
// loops, one loop a core, and gives the loop to the other games whenever
// its session waits. A slow or hostile client holds up only its own game,
// and only until one of its time-outs. What a game may and may not do on a
// fiber (it must not block the loop: no sleep, no lock held across a session
// call, no thread_local state kept across one) is in docs/server.md, "Where
// games run".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vellitor/draw.h"
#include "vellitor/error.h"
#include "vellitor/input.h"
#include "vellitor/log.h"
#include "vellitor/protocol.h"
#include "vellitor/session.h"
#include "vellitor/types.h"

namespace vellitor {

// The knobs for time-outs, pipelining, the handshake's pool and the games'
// stacks. Their defaults suit internet play and a thousand players a
// machine; change them when a measurement says so (docs/performance.md).
struct Tuning {
    std::chrono::milliseconds handshakeTimeout{2000};  // from the connection to the whole greeting
    std::chrono::milliseconds replyTimeout{5000};      // for the client's replies
    std::chrono::milliseconds sendTimeout{5000};       // for a client that stops reading
    // A player who has not answered yet: from the moment its first frame
    // leaves, every wait for it (room to send and the reply) ends within
    // this, until its first reply; then replyTimeout and sendTimeout take
    // over. A client that greets and never reads gives its place back after
    // this rather than after replyTimeout. 3 s is ten round trips of 300 ms
    // (internet play across continents) with time left for a client that
    // opens its window before it reads the first frame. The session ends as
    // a reply time-out does (Error(Timeout)). 0: none (replyTimeout alone).
    std::chrono::milliseconds firstReplyTimeout{3000};
    // Connections that have not greeted yet: at most this many in all and
    // from one source address. A new one beyond either bound closes the
    // oldest pending one (of that address), which makes room for a real
    // client however many idle ones there are.
    int maxPending = 2048;
    int maxPendingPerAddress = 256;
    // Pipelining: present() lets up to this many frames go unanswered, fewer
    // when the round trip is short; 1 waits for every frame's answer. At
    // least 1.
    int maxFramesAhead = 16;
    // ... and stops sending while this many bytes sent are not yet answered,
    // so a client that cannot keep up slows its frames instead of queueing.
    std::size_t maxBytesAhead = 1024 * 1024;
    // Paced sessions ask for a frame's input late in its slot, so that the
    // reports are fresh when the next frame starts, while at most this many
    // players are on the server; beyond it they ask with the frame. Asking
    // late costs each player's game a wake-up a frame, which is most of what
    // a frame costs a busy server (a sixth less CPU a player at 300
    // players); asking early makes input up to a frame older. 0: never late.
    int lateInputUpTo = 100;
    // Each game's stack: this many bytes of address space (with a guard
    // page below), of which only what the game touches takes memory.
    std::size_t gameStack = 1024 * 1024;  // at least 64 KiB
};

struct ServerOptions {
    std::string host = "127.0.0.1";  // address to listen on ("0.0.0.0" for every interface)
    std::uint16_t port = 0;          // 0: the system picks one; see Server::port()
    std::uint16_t width = 640;       // window size sent to each client after the handshake
    std::uint16_t height = 480;
    // Clients that have greeted beyond this many players are closed at once
    // (turned away); the client sees the connection end before the answer.
    int maxPlayers = 256;
    // Players from one source address: the peer's, or for connections
    // from a trusted balancer (proxyFrom) the player's that the PROXY header
    // names; by address, not port, an IPv4-mapped IPv6 address as IPv4. A
    // client that greets beyond it is turned away as one beyond maxPlayers
    // is. 16 is more than a household or a LAN party behind one router
    // brings, and keeps one address from taking more than a sixteenth of the
    // default server. Raise it for many players behind one address (a
    // campus, carrier-grade NAT, a web gateway that connects from its own
    // address). 0: no bound.
    int maxPlayersPerAddress = 16;

    // Operations. Behind a load balancer: connections from these addresses
    // ("127.0.0.1", "::1", ...) must start with a PROXY protocol header (v1
    // or v2, as HAProxy's send-proxy and send-proxy-v2 write it) naming the
    // player, who is then the session's peer(); a connection from them
    // without a valid header is closed, and a header from anyone else is
    // refused like any wrong greeting. Empty (the default): no PROXY headers.
    std::vector<std::string> proxyFrom;
    // With proxyFrom: take connections from those balancers alone, so that
    // nobody can reach the server around them. Any other connection is
    // closed as it is accepted, counted (ServerStats::notFromBalancer) and
    // logged as a count at most once a second. Needs proxyFrom, else
    // Error(InvalidArgument).
    bool proxyOnly = false;
    // Encrypted play: a certificate chain and its private key, as PEM files.
    // With both, the server takes TLS (1.2 or later) on its port beside
    // plaintext: a connection that starts a TLS handshake gets one, bounded
    // by the handshake's deadline and pool like any greeting. tlsOnly
    // refuses plaintext. The files are read once, by the constructor, which
    // throws Error(InvalidArgument) for one it cannot use.
    std::string tlsCertificate, tlsKey;
    bool tlsOnly = false;
    // Health and metrics over HTTP on a port of their own, on `host`:
    // GET /healthz answers 200 while the server takes players and 503 while
    // it drains, stops or is full; GET /metrics the counters in Prometheus's
    // text format. -1 (the default): off; 0: the system picks one (see
    // Server::healthPort()).
    int healthPort = -1;

    Tuning tuning;  // leave it alone until a measurement says otherwise
};

// What a server has seen since it was made; routine events are counted here
// rather than reported one by one.
struct ServerStats {
    std::uint64_t connections = 0;    // accepted from the listening socket
    std::uint64_t healthChecks = 0;   // closed without sending a byte
    std::uint64_t badGreetings = 0;   // wrong bytes, or gone after part of the greeting (reported)
    std::uint64_t slowGreetings = 0;  // no greeting within handshakeTimeout (reported)
    std::uint64_t evicted = 0;        // pending connections closed to make room for newer ones
    std::uint64_t turnedAway = 0;     // greeted while maxPlayers were playing (or draining)
    std::uint64_t addressFull = 0;    // greeted while maxPlayersPerAddress from its address were playing
    std::uint64_t notFromBalancer = 0;  // refused by proxyOnly: not from a balancer in proxyFrom
    std::uint64_t firstReplyTimeouts = 0;  // players who did not answer within firstReplyTimeout
    std::uint64_t joined = 0;         // games started
    std::uint64_t left = 0;           // sessions the player ended (ErrorCode::Left)
    std::uint64_t stopped = 0;        // sessions the server closed as it stopped (ErrorCode::Stopped)
    std::uint64_t failed = 0;         // sessions ended by any other error or exception
    int players = 0;                  // playing now
    int pending = 0;                  // in the handshake now
    std::uint64_t frames = 0;         // presented, by all sessions
    std::uint64_t bytesSent = 0, bytesReceived = 0;  // by all sessions
    std::uint64_t errors[9] = {};  // sessions ended by an Error, by ErrorCode (Left and Stopped too)
    bool draining = false;         // drain() was called: no new players
};

// Listens for clients. Construction binds the socket, so port() is known at
// once; the destructor stops serving and waits for every session to end.
class Server {
public:
    // Throws Error: Listen when the address cannot be resolved, bound or
    // listened on; InvalidArgument for options out of range (proxyFrom,
    // healthPort, gameStack below 64 KiB, a negative
    // maxPlayersPerAddress or firstReplyTimeout); Io when
    // the system has no descriptor or thread to give.
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;  // never throws

    // Serves every client that connects, each on a fiber of its own running
    // game(session) (see the top of this file), until stop() or the end of a
    // drain. A session ends when game returns or throws; an Error ends that
    // player alone and goes to the error handler. Throws
    // Error(InvalidArgument) when run() or accept() is running already; a
    // game's errors never leave run(). The calling thread only waits.
    void run(std::function<void(Session&)> game);

    // Waits for one client that greets and completes its handshake, for a
    // server that plays with one client at a time on the calling thread
    // (its session's calls wait on that thread); connections that fail
    // their greeting meanwhile are reported and skipped. Throws Error:
    // Timeout when no client completed its handshake in time, Stopped once
    // the server stops, InvalidArgument while run() or another accept()
    // takes clients.
    Session accept(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

    // Ends run() (from any thread; sessions in progress are closed: their
    // blocked and later calls throw Error(Stopped)). run() returns once every
    // game has returned; a game that swallows errors and loops holds it up.
    void stop();

    // Drains, from any thread: run() takes no new players (the listening
    // socket refuses them; connections still greeting are closed), the health
    // port answers 503 and every session's draining() is true. The games in
    // progress go on; run() returns once they have all ended, or at the
    // deadline, when the sessions still open are closed as stop() closes
    // them. A later drain() only brings the deadline nearer; stop() closes
    // at once. Neither stop() nor drain() throws.
    void drain(std::chrono::milliseconds deadline);

    // The health and metrics port (ServerOptions::healthPort), 0 when off.
    // Never throws, nor do onMetrics(), onError() and stats().
    std::uint16_t healthPort() const;
    // More lines for GET /metrics, in Prometheus's text format (HELP, TYPE
    // and samples), appended to the library's own: for a game's own gauges.
    // Called on the health port's event loop, so read only what is safe to
    // read from there, and be quick: never block.
    void onMetrics(std::function<void(std::string& out)> more);

    // Where errors go: those of a session (from the player's game), and
    // those of a connection that sent a wrong or no greeting (from loop 0,
    // so keep the handler quick and never blocking). One call at a
    // time. Every message starts with the peer's name. A game that throws
    // anything other than Error is reported as Error(Io). A player who left
    // (Left) and sessions and connections closed by stop() or a drain
    // (Stopped) are no errors: they are only counted (stats()), as are
    // health checks, evictions and turned-away clients. The default handler
    // puts every error but Closed (gone during its greeting) on the
    // library's log (logLine). Clients turned away by maxPlayersPerAddress
    // and players who never answered within firstReplyTimeout (a flood's
    // usual shape) are counted and not handed here either: the log says how
    // many, at most once a second for each of the two.
    void onError(std::function<void(const std::string& peer, const Error& error)> handler);

    ServerStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellitor
