// Vellitor's server library: serve Vellitor clients from your own game.
//
//   vellitor::ServerOptions options;
//   options.port = 7000;
//   vellitor::Server server(options);
//   server.run([](vellitor::Session& player) {        // one game per player
//       player.setFrameRate(60);
//       while (true) {
//           auto keys = player.latestKeyboard();   // at once: the newest report
//           if (keys.report.held(vellitor::KEY_ESCAPE)) break;
//           player.fillScreen({0, 0, 40});
//           player.fillRect(10, 10, 50, 50, {255, 200, 0});
//           player.present();  // sends the frame and asks for input; waits only
//       }                      // when a window of frames is unanswered
//   });
//
// Every call either does all of its work or throws vellitor::Error saying
// exactly what failed; nothing is ever half-written to a client. Drawing calls
// are buffered and leave in few large writes at present(), flush() or a
// request. A session's calls belong to the game (or, for accept(), the
// thread) that runs it.
//
// Game code is plain blocking code that reads like a script (draw, present,
// ask for keys, repeat) with no callbacks or state machines. Each player's
// game runs on a fiber (a stack of its own) on one of the library's event
// loops, one loop a core, and gives the loop to the other games whenever
// its session waits: for the frame's slot, a reply or room to send. A slow
// or hostile client holds up only its own game, and only until one of its
// time-outs. The handshake is not in a game: one loop watches every
// connection that has not greeted yet, in a bounded pool with a short
// deadline, and only a client that has greeted takes a player's place and
// gets a game. What a game may and may not do on a fiber (it must not block
// the loop: no sleep, no lock held across a session call, no thread_local
// state kept across one) is in docs/server.md, "Where games run".

// Bytes that many players share are encoded once: a Sprite is an image
// compressed once and drawn anywhere, a Frame a recorded list of drawing
// packets sent as it is to any number of sessions.
//
// Players who share one game state: vellitor/world.h (a world with its own
// clock, a timer on one of the library's event loops, players placed in
// worlds, snapshots to draw from).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vellitor/keys.h"
#include "vellitor/protocol.h"
#include "vellitor/types.h"

namespace vellitor {

// The values a game passes and gets back (vellitor/types.h), and the names
// of keys and mouse buttons (vellitor/protocol.h): vellitor::KEY_ESCAPE,
// vellitor::MOUSE_LEFT.
using protocol::Color;
using protocol::Ellipse;
using protocol::KeyboardReport;
using protocol::MouseReport;
using protocol::Point;
using protocol::Rect;
using namespace protocol::keys;

// What went wrong, for code that wants to tell failures apart. Left and
// Stopped are how a session ends when nothing went wrong: a session's calls
// throw them to end the game's code, but the server reports them to no error
// handler (see Error::failure()).
enum class ErrorCode {
    InvalidArgument,  // a call's arguments cannot be encoded; nothing was sent
    Listen,           // the address could not be bound or listened on
    Handshake,        // the peer sent something other than the greeting
    Timeout,          // the peer did not answer, or stopped reading, in time
    Closed,           // the peer closed the connection before it was a player (in its greeting)
    Protocol,         // the peer sent bytes that are not the reply asked for
    Io,               // any other socket failure
    Left,             // the player left: the client closed (or reset) the connection
    Stopped,          // the server stopped (stop(), or a drain's deadline) and closed the session
};

class Error : public std::runtime_error {
public:
    Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ErrorCode code() const { return code_; }
    // False when the session merely ended (Left, Stopped): nothing to log.
    bool failure() const { return code_ != ErrorCode::Left && code_ != ErrorCode::Stopped; }

private:
    ErrorCode code_;
};

struct ServerOptions {
    std::string host = "127.0.0.1";  // address to listen on ("0.0.0.0" for every interface)
    std::uint16_t port = 0;          // 0: the system picks one; see Server::port()
    std::uint16_t width = 640;       // window size sent to each client after the handshake
    std::uint16_t height = 480;
    std::chrono::milliseconds handshakeTimeout{2000};  // from the connection to the whole greeting
    std::chrono::milliseconds replyTimeout{5000};      // for KEEP_ALIVE and reports
    std::chrono::milliseconds sendTimeout{5000};       // for a client that stops reading
    // A player who has not answered yet: from the moment its first frame
    // leaves (the first request: present()'s KEEP_ALIVE), every wait for it
    // (room to send and the reply) ends within this, until its first reply;
    // before that, a send that finds no room waits at most this long too.
    // Then replyTimeout and sendTimeout take over. A client that greets and
    // never reads gives its place back after this rather than after
    // replyTimeout. 3 s is ten round trips of 300 ms (internet play across
    // continents) with time left for a client that opens its window before
    // it reads the first frame, and an idle client holds a place 3 s rather
    // than replyTimeout's 5. The session ends as a reply time-out does
    // (Error(Timeout)). 0: none (replyTimeout alone).
    std::chrono::milliseconds firstReplyTimeout{3000};
    // Clients that have greeted beyond this many players are closed at once
    // (turned away); the client sees the connection end before the answer.
    int maxPlayers = 256;
    // Players from one source address: the peer's, or for connections
    // from a trusted balancer (proxyFrom) the player's that the PROXY header
    // names; by address, not port, an IPv4-mapped IPv6 address as IPv4. A
    // client that greets beyond it is turned away as one beyond maxPlayers
    // is. 16 is more than a household or a LAN party behind one router
    // brings, and keeps one address from taking more than a sixteenth of the
    // default server: an attacker needs 16 addresses to fill it. Raise it for
    // many players behind one address (a campus, carrier-grade NAT, a web
    // gateway that connects from its own address). 0: no bound.
    int maxPlayersPerAddress = 16;
    // Connections that have not greeted yet: at most this many in all and
    // from one source address. A new one beyond either bound closes the
    // oldest pending one (of that address), which makes room for a real
    // client however many idle ones there are.
    int maxPending = 2048;
    int maxPendingPerAddress = 256;
    // Pipelining: present() lets up to this many frames go unanswered (their
    // KEEP_ALIVE not yet read), fewer when the round trip is short; 1 waits
    // for every frame's KEEP_ALIVE. At least 1.
    int maxFramesAhead = 16;
    // ... and stops sending while this many bytes sent are not yet answered,
    // so a client that cannot keep up slows its frames instead of queueing.
    std::size_t maxBytesAhead = 1024 * 1024;
    // Paced sessions ask for a frame's input late in its slot, so that the
    // reports are fresh when the next frame starts, while at most this many
    // players are on the server; beyond it they ask with the refresh, as
    // unpaced ones do. Asking late costs each player's game a wake-up a
    // frame, which is most of what a frame costs a busy server (a sixth
    // less CPU a player at 300 players); asking early makes input up to a
    // frame older. 0: never late.
    int lateInputUpTo = 100;
    // Each game's stack: this many bytes of address space (with a guard
    // page below), of which only what the game touches takes memory.
    std::size_t gameStack = 1024 * 1024;  // at least 64 KiB

    // Behind a load balancer. Connections from these addresses ("127.0.0.1",
    // "::1", ...) must start with a PROXY protocol header (v1 or v2, as
    // HAProxy's send-proxy and send-proxy-v2 write it) naming the player, who
    // is then the session's peer(); a connection from them without a valid
    // header is closed, and a header from anyone else is refused like any
    // wrong greeting. Empty (the default): no PROXY headers at all.
    std::vector<std::string> proxyFrom;
    // Health and metrics over HTTP on a port of their own, on `host`:
    // GET /healthz answers 200 while the server takes players and 503 while
    // it drains, stops or is full; GET /metrics the counters in Prometheus's
    // text format. -1 (the default): off; 0: the system picks one (see
    // Server::healthPort()).
    int healthPort = -1;
};

// A report that the session read earlier, with its age.
template <typename Report>
struct Latest {
    Report report{};  // no key held, pointer at 0,0, no button: until the first report
    // Time since the request that this report answers left the server: the
    // client read its input later than that, so the report is at most this old.
    // Zero before the first report.
    std::chrono::microseconds age{0};
    bool received = false;  // false until the first report of its kind has come
};

// The pipeline's state, for games that show it and for tests.
struct InFlight {
    int frames = 0;         // presented frames whose KEEP_ALIVE has not been read
    int window = 0;         // present() returns once fewer frames than this are unanswered
    std::size_t bytes = 0;  // bytes sent or buffered that no reply has answered yet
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

// An image compressed once, to be drawn any number of times, at any place,
// into any session: the compressed block is shared (immutable; copies are
// cheap and safe to use from several threads at once).
class Sprite {
public:
    Sprite() = default;
    // w * h RGBA pixels (4 bytes each, rows top first). Throws
    // Error(InvalidArgument) like Session::image.
    Sprite(int w, int h, const std::uint8_t* rgba, std::size_t size);
    Sprite(int w, int h, const std::vector<std::uint8_t>& rgba);
    int width() const { return w_; }
    int height() const { return h_; }
    std::size_t compressedSize() const;  // bytes of the LZ4 block
    // The whole image packet with its top-left corner at x, y, appended to
    // out. Error(InvalidArgument) for an empty sprite or a corner outside
    // -32768..32767.
    void encode(int x, int y, protocol::Bytes& out) const;

private:
    int w_ = 0, h_ = 0;
    std::shared_ptr<const protocol::Bytes> block_;
};

// A recorded list of drawing packets, encoded once: build it with the
// drawing calls of a session, then send it to several sessions (spectators,
// players of a shared world) with Session::draw(). Share a finished frame as
// std::shared_ptr<const Frame>: reading it from several threads is safe.
class Frame {
public:
    // The same arguments and limits as Session's calls (and the same
    // Error(InvalidArgument) for what cannot be encoded); nothing is sent.
    void fillScreen(Color c);
    void points(const std::vector<Point>& pts, Color c);  // split into packets of 255
    void fillRects(const std::vector<Rect>& rects);
    void drawRects(const std::vector<Rect>& rects);
    void fillEllipses(const std::vector<Ellipse>& ellipses);
    void drawEllipses(const std::vector<Ellipse>& ellipses);
    void image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba);  // compressed now
    void draw(const Sprite& sprite, int x, int y);
    void clear() { bytes_.clear(); }  // never throws
    const protocol::Bytes& bytes() const { return bytes_; }

private:
    protocol::Bytes bytes_;
};

// The library's log, which the default error handler uses and a game may
// use too: one line (without its newline) is queued and written to stderr by
// a thread of its own, so the caller never waits for stderr. Lines beyond a
// bounded queue, or beyond about 50 a second, are dropped and counted, and
// the log says how many in one line at most once a second; that line counts
// against the same 50 a second, so no input drives the log faster.
// None of these three throws.
void logLine(std::string_view line);
struct LogStats {
    std::uint64_t written = 0, dropped = 0;
};
LogStats logStats();
// Waits until the queued lines, and the count of lines dropped since the last
// such count, are written, at most timeout; false if not. The count goes out
// at once rather than at its second.
bool flushLog(std::chrono::milliseconds timeout);

// One handshaken client. Movable, not copyable; the connection closes with it.
class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // Drawing, in the order called; nothing shows until present(). Colours
    // come last, as in the records. Each call throws Error(InvalidArgument)
    // for what cannot be encoded (nothing of it is buffered), and, since it
    // may flush a full buffer, the errors of flush().
    void fillScreen(Color c);
    void points(const std::vector<Point>& pts, Color c);  // any number: split into packets of 255
    void fillRects(const std::vector<Rect>& rects);       // any number, as points
    void drawRects(const std::vector<Rect>& rects);
    void fillEllipses(const std::vector<Ellipse>& ellipses);
    void drawEllipses(const std::vector<Ellipse>& ellipses);
    // Sizes and radii from 0 to 65535 and corners and centres from -32768 to
    // 32767, else Error(InvalidArgument).
    void fillRect(int x, int y, int w, int h, Color c);
    void drawRect(int x, int y, int w, int h, Color c);
    void fillEllipse(int x, int y, int rx, int ry, Color c);
    void drawEllipse(int x, int y, int rx, int ry, Color c);
    // w * h RGBA pixels (4 bytes each, rows top first), compressed with LZ4.
    // Error(InvalidArgument) when size is not w * h * 4 or the image is
    // larger than the wire can carry.
    void image(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size);
    void image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba);
    // Bytes encoded once: a sprite with its top-left corner at x, y, and a
    // recorded frame, copied into the session's buffer as they are.
    void draw(const Sprite& sprite, int x, int y);
    void draw(const Frame& frame);

    // Unsigned 8-bit mono samples at 44100 Hz, queued behind what is playing.
    // Error(InvalidArgument) beyond MAX_BYTE_COUNT bytes; the errors of flush().
    void audio(const std::uint8_t* samples, std::size_t size);
    void audio(const std::vector<std::uint8_t>& samples);

    // The window. Each throws Error(InvalidArgument), sending nothing, for
    // what no client can take: a size outside 1..65535, a title of more than
    // 255 bytes or with a zero byte, a position outside 0..32767 (window
    // systems keep places as 16 bits with sign: X puts 65535 at -1); and
    // the errors of flush().
    void setWindowSize(int w, int h);
    void setWindowTitle(std::string_view title);  // UTF-8
    void setWindowPosition(int x, int y);
    int width() const;  // as last sent; never throws
    int height() const;

    // Presents the frame: sends PKT_REFRESH and the input requests chosen
    // with setFrameInput() (paced, with a round trip shorter than a slot,
    // those leave later in the slot, timed to be answered as the next frame
    // starts), reads the replies that have arrived, and returns as soon as
    // fewer frames than the window are unanswered (InFlight). The window
    // follows the round trip and the frame rate (room for one round trip of
    // frames and two more), at most maxFramesAhead; present() also waits
    // while maxBytesAhead bytes are unanswered. With a frame rate set it then
    // sleeps until the frame's time slot has passed; a frame that is late
    // starts the next slot at once: no burst to catch up. Throws Error:
    // Timeout when the oldest unanswered request had no reply within
    // replyTimeout (or the client stopped reading for sendTimeout; before
    // its first reply, firstReplyTimeout bounds both), Protocol
    // for a reply that is not the one due or bytes nobody asked for, Left
    // when the player left, Stopped when the server stopped.
    void present();
    // 0: no pacing (the default); Error(InvalidArgument) when negative or
    // not a number.
    void setFrameRate(double framesPerSecond);
    std::uint64_t frames() const;  // frames presented so far; never throws
    // Which reports present() asks for with each frame; both by default.
    // Never throws.
    void setFrameInput(bool keyboard, bool mouse);

    // The newest reports read so far, at once: no request, no wait. They read
    // the replies that have arrived first, so they throw the errors of
    // present() (Timeout too, once the oldest request is overdue), but never
    // wait.
    Latest<KeyboardReport> latestKeyboard();
    Latest<MouseReport> latestMouse();
    // The keys held in the newest report, and those pressed and released in
    // the reports read since the last call of keys() (vellitor/keys.h): a
    // key that went down and up again in between is pressed and released
    // both. Reads and throws as latestKeyboard() does.
    Keys keys();

    // Requests that wait: flush what is buffered, ask, read every reply due
    // before this one, and wait for the decoded reply (replyTimeout): a whole
    // round trip. After any failure but InvalidArgument the stream is out of
    // step, and every later call throws the same Error.
    KeyboardReport keyboard();
    MouseReport mouse();

    // The smoothed round trip from request to reply (weights as TCP's), zero
    // before the first reply. Time-out errors name it too. These three and
    // peer() and draining() never throw.
    std::chrono::microseconds roundTrip() const;
    InFlight inFlight() const;

    // Sends everything buffered now; while requests are out, first waits
    // for replies until it fits within maxBytesAhead (as any write does).
    // Throws Error: Timeout (sendTimeout, or replyTimeout while waiting for
    // replies), Left (the player left), Stopped, Protocol or Io; after that
    // every later call throws the same Error.
    void flush();
    const std::string& peer() const;  // "address:port" of the client
    // True once the server drains (Server::drain()): it takes no new players
    // and will close this session at the drain's deadline. A game may say
    // so ("server restarting") and end politely.
    bool draining() const;

private:
    friend class Server;
    friend struct SessionAccess;
    struct Impl;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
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
