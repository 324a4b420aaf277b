// One player's connection, as the game sees it: draw (a Session is a
// Canvas, vellitor/draw.h), present the frame, read the frame's input, play
// sound, and change the window.
//
//   player.setFrameRate(30);
//   for (;;) {
//       vellitor::Input in = player.input();   // never waits
//       if (in.pressed(vellitor::KEY_ESCAPE)) break;
//       player.fillScreen({0, 0, 40});
//       player.present();                      // sends the frame; paces to 30 a second
//   }
//
// Every call either does all of its work or throws vellitor::Error saying
// exactly what failed; nothing is ever half-written to a client. Drawing calls
// are buffered and leave in few large writes at present() or flush(). A
// session's calls belong to the game (or, for Server::accept(), the thread)
// that runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellitor/draw.h"
#include "vellitor/error.h"
#include "vellitor/input.h"

namespace vellitor {

// The pipeline's state, for games that show it and for tests.
struct InFlight {
    int frames = 0;         // presented frames whose KEEP_ALIVE has not been read
    int window = 0;         // present() returns once fewer frames than this are unanswered
    std::size_t bytes = 0;  // bytes sent or buffered that no reply has answered yet
};

// A report that the session read earlier, with its age (latestKeyboard(),
// latestMouse(): kept for one release; input() replaces them).
template <typename Report>
struct Latest {
    Report report{};
    std::chrono::microseconds age{0};
    bool received = false;
};

// One handshaken client. Movable, not copyable; the connection closes with it.
class Session : public Canvas {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session() override;

    // ---- Each frame

    // The frame's input, at once: no request, no wait. Held keys and the
    // mouse are the newest reports'; pressed and released keys are those
    // seen in every report read since the last input() (a key that went
    // down and up again in between is pressed and released both). Reads
    // the replies that have arrived first, so it throws the errors of
    // present() (Timeout too, once the oldest request is overdue), but
    // never waits. Until the first report: no key, the pointer at 0,0.
    Input input();

    // Presents the frame: sends it with a request for the next input and
    // returns as soon as the client is few enough frames behind (see
    // InFlight; the window follows the round trip, at most
    // Tuning::maxFramesAhead). With a frame rate set it then waits until
    // the frame's time slot has passed; a late frame starts the next slot
    // at once: no burst to catch up. Throws Error: Timeout when the client
    // did not answer (replyTimeout) or stopped reading (sendTimeout),
    // Protocol for a reply that is not the one due, Left when the player
    // left, Stopped when the server stopped.
    void present();
    // 0: no pacing (the default); Error(InvalidArgument) when negative or
    // not a number.
    void setFrameRate(double framesPerSecond);
    std::uint64_t frames() const;  // frames presented so far; never throws

    // Unsigned 8-bit mono samples at 44100 Hz, queued behind what is playing
    // (an AudioPacer, vellitor/audio.h, sends them at the right pace).
    // Error(InvalidArgument) beyond MAX_BYTE_COUNT bytes; the errors of flush().
    void audio(const std::uint8_t* samples, std::size_t size);
    void audio(const std::vector<std::uint8_t>& samples);

    // ---- The window

    // Each throws Error(InvalidArgument), sending nothing, for what no
    // client can take: a size outside 1..65535, a title of more than 255
    // bytes or with a zero byte, a position outside 0..32767 (window systems
    // keep places as 16 bits with sign: X puts 65535 at -1); and the errors
    // of flush().
    void setWindowSize(int w, int h);
    void setWindowTitle(std::string_view title);  // UTF-8
    void setWindowPosition(int x, int y);
    int width() const;  // as last sent; never throws
    int height() const;

    // ---- About the player; none of these throws

    const std::string& peer() const;  // "address:port" of the client
    // The smoothed round trip from request to reply (weights as TCP's), zero
    // before the first reply.
    std::chrono::microseconds roundTrip() const;
    InFlight inFlight() const;
    // True once the server drains (Server::drain()): it takes no new players
    // and will close this session at the drain's deadline. A game may say
    // so ("server restarting") and end politely.
    bool draining() const;

    // ---- Lower level: tools and tests rather than games

    // Sends everything buffered now; while requests are out, first waits
    // for replies until it fits within maxBytesAhead (as any write does).
    // Throws Error: Timeout, Left, Stopped, Protocol or Io; after that every
    // later call throws the same Error.
    void flush();
    // Which reports present() asks for with each frame; both by default. A
    // report not asked for stays as it was in input(). Never throws.
    void setFrameInput(bool keyboard, bool mouse);
    // Requests that wait: flush, ask, read every reply due before this one,
    // and wait for the decoded reply (replyTimeout): a whole round trip.
    // After any failure but InvalidArgument the stream is out of step, and
    // every later call throws the same Error.
    KeyboardReport keyboard();
    MouseReport mouse();

    // Kept for one release; input() replaces all three. The newest reports
    // with their ages, and the keys with what changed since the last keys()
    // (which shares input()'s record of presses).
    Latest<KeyboardReport> latestKeyboard();
    Latest<MouseReport> latestMouse();
    Keys keys();

protected:
    void doFillScreen(Color c) override;
    void doPoints(const Point* pts, std::size_t n, Color c) override;
    void doRects(bool filled, const Rect* rects, std::size_t n) override;
    void doEllipses(bool filled, const Ellipse* ellipses, std::size_t n) override;
    void doImage(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) override;
    void doSprite(const Sprite& sprite, int x, int y) override;
    void doFrame(const Frame& frame) override;
    std::string errorPrefix() const override;

private:
    friend class Server;
    friend struct SessionAccess;
    struct Impl;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellitor
