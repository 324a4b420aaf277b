#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <optional>
#include <thread>

#include "net.h"
#include "session_internal.h"

namespace vellitor {
namespace proto = protocol;
using namespace protocol;  // the wire names: PKT_*, KEEP_ALIVE, MAX_BATCH, ...
using Clock = net::Clock;

namespace {

// A frame of small packets leaves in one write; an image or a chunk of
// audio this size or larger leaves on its own at once.
constexpr std::size_t kFlushAt = 64 * 1024;
// The wire library's appending encoder for each kind of record.
void appendRecords(proto::Bytes& out, PacketType type, const Rect* first, std::size_t n) {
    proto::appendRects(out, type, first, n);
}
void appendRecords(proto::Bytes& out, PacketType type, const Ellipse* first, std::size_t n) {
    proto::appendEllipses(out, type, first, n);
}
// How soon a session looks at its socket again for replies after finding it
// empty, unless a wait says bytes came: far less than a frame.
constexpr auto kLookAgainAfter = std::chrono::microseconds(500);
// One paced frame in this many wakes for its replies and measures the round
// trip; the others sleep through their slot and read the replies at its end.
constexpr std::uint64_t kSampleEvery = 4;

// The first bytes of what the client sent, for an error message.
std::string show(const std::uint8_t* data, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n && i < 8; i++) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x", data[i]);
        out += (i > 0 ? " " : "") + std::string(hex);
    }
    return out + (n > 8 ? " ..." : "");
}

std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

// ---------------------------------------------------------------- Registry

bool Registry::add(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        net::shutdownBoth(fd);
        return false;
    }
    if (fds_.insert(fd).second) live_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Registry::remove(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fds_.erase(fd) > 0) live_.fetch_sub(1, std::memory_order_relaxed);
}

void Registry::stopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (int fd : fds_) net::shutdownBoth(fd);
}

// ---------------------------------------------------------------- Session::Impl

struct Session::Impl {
    Impl(int fd, std::string peer, const SessionSettings& s, std::shared_ptr<Registry> registry)
        : fd(fd),
          peer(std::move(peer)),
          settings(s),
          registry(std::move(registry)),
          maxFrames(std::max(1, s.maxFramesAhead)),
          width(s.width),
          height(s.height) {}

    ~Impl() {
        if (registered) registry->remove(fd);
        if (ssl) tls::close(ssl.get());
        net::closeFd(fd);
    }

    const int fd;
    tls::Ssl ssl;  // the connection's TLS, if it speaks it
    const std::string peer;
    const SessionSettings settings;
    const std::shared_ptr<Registry> registry;
    const int maxFrames;
    bool registered = false;

    proto::Bytes out;  // packets not yet written
    // What the client sent that no reply has consumed yet: at most one
    // reply in part (the longest is a full keyboard report) behind a read's
    // whole ones.
    std::uint8_t in[16 * KEYBOARD_REPORT_MAX] = {};
    std::size_t inLen = 0;

    // The requests sent and not yet answered, oldest first: the client
    // answers in order, so the front one says how to read the next bytes.
    enum class Ask : std::uint8_t { KeepAlive, Keyboard, Mouse };
    struct Pending {
        Ask ask;
        Clock::time_point sent;
        std::uint64_t end;  // bytes sent up to and with the request
    };
    std::deque<Pending> pending;
    int framesInFlight = 0;      // KeepAlive entries in pending
    std::uint64_t written = 0;   // bytes sent so far
    std::uint64_t answered = 0;  // of those, the ones a reply has shown the client handled

    // Round trips: smoothed as TCP does (RFC 6298), and the shortest of the
    // last 10 to 20 seconds, which sizes the window (queueing at a slow client
    // lengthens every round trip; it must not widen the window that causes it).
    std::optional<Clock::duration> srtt;
    Clock::duration shortest = Clock::duration::max(), shortestBefore = Clock::duration::max();
    Clock::time_point shortestSince = Clock::now();
    Clock::time_point foundEmpty{};  // when a look at the socket last found no reply
    bool sampleFrame = true;         // this frame's sleeps wake for replies (pace)
    bool measuring = true;           // replies read now are samples of the round trip
    std::optional<Clock::time_point> lastKeepAlive;
    std::optional<Clock::duration> keepAliveGap;  // smoothed time between KEEP_ALIVEs, for unpaced games

    bool askKeyboard = true, askMouse = true;
    Latest<KeyboardReport> keyboard;
    Latest<MouseReport> mouse;
    Keys keyState;  // every keyboard report read, for input()
    Clock::time_point keyboardAsked, mouseAsked;

    int width, height;
    Clock::duration period{0};                   // 0: no pacing
    std::optional<Clock::time_point> slotStart;  // when the current frame's slot began
    std::uint64_t frames = 0;
    std::optional<Error> broken;  // the failure that ended the connection

    // Until the client's first reply, every wait for it ends by firstBy:
    // firstReplyTimeout after the first request left (with the first frame).
    bool heard = false;  // a reply has come
    std::optional<Clock::time_point> firstBy;
    bool firstExpired = false;  // the session ended because firstBy passed
    bool firstPhase() const { return !heard && settings.firstReplyTimeout > std::chrono::milliseconds(0); }
    // When the oldest request is overdue (requests are out).
    Clock::time_point replyDeadline() const {
        const auto due = pending.front().sent + settings.replyTimeout;
        return firstPhase() && firstBy ? std::min(due, *firstBy) : due;
    }

    [[noreturn]] void invalid(const std::string& what) const {
        throw Error(ErrorCode::InvalidArgument, peer + ": " + what);
    }

    std::string roundTripText() const {
        if (!srtt) return "no round trip measured yet";
        char text[48];
        std::snprintf(text, sizeof(text), "round trip %.1f ms",
                      std::chrono::duration<double, std::milli>(*srtt).count());
        return text;
    }

    // Every later call repeats a connection's failure: the stream is no
    // longer in step with the client.
    [[noreturn]] void fail(ErrorCode code, const std::string& what) {
        broken = Error(code, peer + ": " + what);
        throw *broken;
    }

    void usable() {
        if (broken) throw *broken;
        if (registry && registry->stopped()) fail(ErrorCode::Stopped, "the server is stopping");
    }

    // Runs one socket step; its Error, with the peer's name, ends the session.
    // A stopping server shuts the socket down under the step, and a client
    // that closes with requests unread resets the connection rather than
    // ending it: what the step then meets is told by its cause, in the same
    // words every time.
    template <typename F>
    auto io(F step) {
        usable();
        try {
            return step();
        } catch (const Error& e) {
            if (!broken) {
                if (registry && registry->stopped())
                    broken = Error(ErrorCode::Stopped, peer + ": the server is stopping");
                else if (e.code() == ErrorCode::Closed)
                    broken = Error(ErrorCode::Left, peer + ": the player left");
                else
                    broken = Error(e.code(),
                                   peer + ": " + e.what() +
                                       (e.code() == ErrorCode::Timeout ? " (" + roundTripText() + ")" : ""));
            }
            throw *broken;
        }
    }

    void put(proto::Bytes&& packet) {
        usable();
        // Appended even to an empty buffer, which keeps its memory from
        // frame to frame.
        out.insert(out.end(), packet.begin(), packet.end());
        if (out.size() >= kFlushAt) flush();
    }

    std::uint64_t unanswered() const { return written - answered; }

    void flush() {
        if (out.empty()) return usable();
        send(out);
        out.clear();
    }

    // Sends bytes past the buffer (the buffer first, if it holds any). Room
    // first: while requests are out, what is sent and unanswered stays within
    // maxBytesAhead (or one buffer, when that alone is more). Every byte sent
    // is counted, since the replies' places in the stream are counted in it.
    void send(const proto::Bytes& bytes) {
        while (!pending.empty() && unanswered() + bytes.size() > settings.maxBytesAhead) readReply(true);
        // A client that has not answered yet gets no longer than
        // firstReplyTimeout for room, nor past its first reply's deadline.
        const bool first = firstPhase();
        const auto stall =
            first ? std::min(settings.sendTimeout, settings.firstReplyTimeout) : settings.sendTimeout;
        const auto until = first && firstBy ? *firstBy : Clock::time_point::max();
        const bool wasBroken = broken.has_value();
        try {
            io([&] { net::sendAll(fd, bytes.data(), bytes.size(), stall, until, ssl.get()); });
        } catch (const Error& e) {
            if (!wasBroken && e.code() == ErrorCode::Timeout && first &&
                (stall < settings.sendTimeout || Clock::now() >= until)) {
                const std::string what = e.what();
                firstUnanswered(
                    what.compare(0, peer.size() + 2, peer + ": ") == 0 ? what.substr(peer.size() + 2) : what);
            }
            throw;
        }
        written += bytes.size();
        if (registry) registry->bytesSent.fetch_add(bytes.size(), std::memory_order_relaxed);
    }

    // Sends what is buffered with the requests behind it, and queues them.
    // A frame asks for at most three things; held without the heap, since
    // every frame asks.
    struct Requests {
        std::array<Ask, 3> asks{};
        std::size_t n = 0;
        Requests() = default;
        Requests(std::initializer_list<Ask> list) {
            for (Ask a : list) add(a);
        }
        Requests& add(Ask a) {
            asks.at(n++) = a;
            return *this;
        }
    };
    // Each request's bytes, encoded once.
    static const proto::Bytes& requestBytes(Ask a) {
        static const proto::Bytes refresh = proto::refresh(), keyboard = proto::getKeyboard(),
                                  mouse = proto::getMouse();
        return a == Ask::KeepAlive ? refresh : a == Ask::Keyboard ? keyboard : mouse;
    }
    void ask(const Requests& requests) {
        usable();
        if (firstPhase() && !firstBy) firstBy = Clock::now() + settings.firstReplyTimeout;
        const std::size_t count = requests.n;
        for (std::size_t i = 0; i < count; i++) {
            const proto::Bytes& packet = requestBytes(requests.asks[i]);
            out.insert(out.end(), packet.begin(), packet.end());
        }
        flush();
        const auto now = Clock::now();
        // The requests are the last bytes sent, in order, one byte each.
        std::uint64_t end = written - count;
        for (std::size_t i = 0; i < count; i++) {
            const Ask a = requests.asks[i];
            pending.push_back({a, now, ++end});
            if (a == Ask::KeepAlive) framesInFlight++;
        }
    }

    static const char* nameOf(Ask a) {
        return a == Ask::KeepAlive  ? "KEEP_ALIVE"
               : a == Ask::Keyboard ? "a keyboard report"
                                    : "a mouse report";
    }

    void measure(Clock::duration sample, Clock::time_point now) {
        srtt = srtt ? (*srtt * 7 + sample) / 8 : sample;
        if (now - shortestSince > std::chrono::seconds(10)) {
            shortestBefore = shortest;
            shortest = Clock::duration::max();
            shortestSince = now;
        }
        shortest = std::min(shortest, sample);
    }

    // Decodes the replies at the front of `in`, in the order asked. Bytes
    // beyond every request are unsolicited.
    void decodeReplies(Clock::time_point now) {
        std::size_t used = 0;
        const char* last = nullptr;
        while (used < inLen) {
            if (pending.empty()) {
                fail(ErrorCode::Protocol, std::string("sent bytes nobody asked for") +
                                              (last ? std::string(" after ") + last : std::string()) + ": " +
                                              show(in + used, inLen - used));
            }
            const Pending p = pending.front();
            const std::uint8_t* d = in + used;
            const std::size_t n = inLen - used;
            proto::Decoded r;
            KeyboardReport keys;
            MouseReport m;
            if (p.ask == Ask::KeepAlive) r = proto::decodeKeepAlive(d, n);
            if (p.ask == Ask::Keyboard) r = proto::decodeKeyboardReport(d, n, &keys);
            if (p.ask == Ask::Mouse) r = proto::decodeMouseReport(d, n, &m);
            if (r.status == proto::Decoded::Malformed)
                fail(ErrorCode::Protocol, "sent " + show(d, n) + " where " + nameOf(p.ask) + " was due");
            if (r.status == proto::Decoded::NeedMore) break;
            used += r.size;
            last = nameOf(p.ask);
            pending.pop_front();
            answered = p.end;
            heard = true;
            if (measuring) measure(now - p.sent, now);
            if (p.ask == Ask::KeepAlive) {
                framesInFlight--;
                if (lastKeepAlive) {
                    auto gap = now - *lastKeepAlive;
                    keepAliveGap = keepAliveGap ? (*keepAliveGap * 7 + gap) / 8 : gap;
                }
                lastKeepAlive = now;
            } else if (p.ask == Ask::Keyboard) {
                keyState.take(keys);
                keyboard.report = std::move(keys);
                keyboard.received = true;
                keyboardAsked = p.sent;
            } else {
                mouse.report = m;
                mouse.received = true;
                mouseAsked = p.sent;
            }
        }
        std::memmove(in, in + used, inLen - used);
        inLen -= used;
    }

    // Reads what has arrived (all of it when `wait` is false; at least one
    // reply's worth of bytes when true, waiting up to the oldest request's
    // deadline) and decodes it.
    void readReply(bool wait) {
        // A look that found nothing a moment ago is not repeated: present(),
        // latestKeyboard() and latestMouse() come one after another every
        // frame, and each look is a system call.
        if (!wait && Clock::now() - foundEmpty < kLookAgainAfter) return checkOverdue();
        for (;;) {
            const std::size_t room = sizeof(in) - inLen;
            std::size_t got = io([&] { return net::recvNow(fd, in + inLen, room, ssl.get()); });
            if (got > 0) {
                inLen += got;
                if (registry) registry->bytesReceived.fetch_add(got, std::memory_order_relaxed);
                const auto now = Clock::now();
                decodeReplies(now);
                if (wait) return;
                // Less than there was room for: the socket had no more.
                if (got < room) {
                    foundEmpty = now;
                    break;
                }
                continue;
            }
            if (!wait) foundEmpty = Clock::now();
            if (pending.empty() || !wait) break;
            const auto deadline = replyDeadline();
            if (Clock::now() >= deadline) timedOut();
            if (!io([&] { return net::sleepUnlessReadable(fd, deadline, ssl.get()); })) timedOut();
        }
        checkOverdue();
    }

    void checkOverdue() {
        if (!pending.empty() && Clock::now() >= replyDeadline()) timedOut();
    }

    // Ends a session whose client did not answer its first frame in time.
    [[noreturn]] void firstUnanswered(const std::string& how) {
        firstExpired = true;
        fail(ErrorCode::Timeout,
             "no reply to the first frame within " + ms(settings.firstReplyTimeout) + " (" + how + ")");
    }

    [[noreturn]] void timedOut() {
        if (firstPhase() && firstBy && Clock::now() >= *firstBy &&
            *firstBy <= pending.front().sent + settings.replyTimeout)
            firstUnanswered(std::string(nameOf(pending.front().ask)) + " due, " +
                            std::to_string(pending.size()) + " requests unanswered");
        fail(ErrorCode::Timeout, std::string(nameOf(pending.front().ask)) + " did not come within " +
                                     ms(settings.replyTimeout) + " (" + roundTripText() + ", " +
                                     std::to_string(pending.size()) + " requests unanswered)");
    }

    // Waits until the reply to the newest request has been read.
    void awaitAll() {
        while (!pending.empty()) readReply(true);
    }

    // The frames present() lets go unanswered: a round trip's worth at the
    // frame rate (or, unpaced, at the rate KEEP_ALIVEs come), and two more.
    int window() const {
        if (maxFrames == 1) return 1;
        const auto base = std::min(shortest, shortestBefore);
        if (base == Clock::duration::max()) return std::min(maxFrames, 2);
        const Clock::duration frame = period > Clock::duration::zero() ? period : keepAliveGap.value_or(base);
        const double frames = std::ceil(std::chrono::duration<double>(base).count() /
                                        std::max(1e-6, std::chrono::duration<double>(frame).count()));
        return static_cast<int>(std::min<double>(maxFrames, frames + 2));
    }

    // Reads one reply (the greeting, in the handshake) while nothing else is
    // asked: decode says whether the bytes so far make it. Bytes beyond it
    // in the same read are unsolicited.
    template <typename Decode>
    void awaitReply(const std::string& what, std::chrono::milliseconds timeout, ErrorCode malformed,
                    Decode decode) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            proto::Decoded d = decode(in, inLen);
            if (d.status == proto::Decoded::Malformed)
                fail(malformed, "sent " + show(in, inLen) + " where " + what + " was due");
            if (d.status == proto::Decoded::Complete) {
                if (inLen > d.size)
                    fail(ErrorCode::Protocol, "sent bytes nobody asked for after " + what + ": " +
                                                  show(in + d.size, inLen - d.size));
                inLen = 0;
                return;
            }
            try {
                io([&] {
                    const std::size_t got = net::recvSome(fd, in + inLen, sizeof(in) - inLen, deadline, ssl.get());
                    inLen += got;
                    if (registry) registry->bytesReceived.fetch_add(got, std::memory_order_relaxed);
                });
            } catch (const Error& e) {
                if (e.code() != ErrorCode::Timeout) throw;
                fail(ErrorCode::Timeout, what + " did not come within " + ms(timeout));
            }
        }
    }

    // The frame's input requests, as setFrameInput() chose them, after `first`.
    Requests inputRequests() const { return inputRequests(Requests()); }
    Requests inputRequests(Requests first) const {
        if (askKeyboard) first.add(Ask::Keyboard);
        if (askMouse) first.add(Ask::Mouse);
        return first;
    }
    void askInput() {
        if (askKeyboard || askMouse) ask(inputRequests());
    }

    // How long before a slot ends its input requests leave, so that the
    // reports are back as the next frame starts: the round trip, a quarter
    // more, and an eighth of the slot for the wake-ups on a busy machine.
    Clock::duration inputLead() const { return *srtt + *srtt / 4 + period / 8; }

    // Whether pace() asks for the frame's input later in the slot rather than
    // present() with the refresh: when paced, the round trip fits in a slot,
    // and the server is not so busy that the wake-up it costs matters
    // (ServerOptions::lateInputUpTo).
    bool inputLater() const {
        return (askKeyboard || askMouse) && period > Clock::duration::zero() && srtt &&
               inputLead() < period &&
               (!registry ||
                registry->live() <= static_cast<std::size_t>(std::max(0, settings.lateInputUpTo)));
    }

    // Sleeps until `end`, reading the replies that come meanwhile: a client
    // that leaves or talks out of turn ends the session now, and so does the
    // oldest request's time-out.
    void sleepReading(Clock::time_point end) {
        if (!sampleFrame) return sleepThrough(end);
        while (Clock::now() < end) {
            auto until = end;
            if (!pending.empty()) until = std::min(until, replyDeadline());
            // Read only when woken by bytes; a deadline is checked below.
            if (io([&] { return net::sleepUnlessReadable(fd, until, ssl.get()); })) {
                foundEmpty = {};  // woken by bytes: look now
                readReply(false);
            }
            checkOverdue();
        }
    }

    // Sleeps until `end` without waking for replies, then reads what came:
    // one wake-up instead of one for every reply, on the frames that do not
    // measure the round trip (the replies are read late, so they are no
    // sample of it). A server stopping or a broken connection still wakes
    // it.
    void sleepThrough(Clock::time_point end) {
        auto until = end;
        if (!pending.empty()) until = std::min(until, replyDeadline());
        io([&] { return net::sleepUnlessBroken(fd, until); });
        // If the read throws, the session is broken for good and `measuring`
        // no longer matters.
        measuring = false;
        foundEmpty = {};
        readReply(false);
        measuring = true;
    }

    // Sleeps out the rest of the frame's slot. With inputOwed, asks for the
    // frame's input on the way, as late as lets the reports come back
    // before the slot ends: the next frame then starts with input that is
    // only about half a round trip old.
    void pace(bool inputOwed) {
        // Every kSampleEvery-th paced frame wakes for its replies as they come
        // and measures the round trip; the others sleep through the slot.
        sampleFrame = !srtt || frames % kSampleEvery == 0;
        if (period == Clock::duration::zero()) {
            if (inputOwed) askInput();
            return;
        }
        const auto now = Clock::now();
        if (!slotStart) slotStart = now;
        const auto slotEnd = *slotStart + period;
        if (now >= slotEnd) {
            slotStart = now;  // late: the next slot starts now, with no burst to catch up
            if (inputOwed) askInput();
            return;
        }
        if (inputOwed) {
            sleepReading(slotEnd - inputLead());
            askInput();
        }
        sleepReading(slotEnd);
        slotStart = slotEnd;
    }

    // Rectangles or ellipses, appended in packets of at most MAX_BATCH.
    template <typename S>
    void records(PacketType type, const S* first, std::size_t n) {
        usable();
        for (std::size_t i = 0; i < n; i += MAX_BATCH) {
            appendRecords(out, type, first + i, std::min<std::size_t>(n - i, MAX_BATCH));
            if (out.size() >= kFlushAt) flush();
        }
    }
};

// ---------------------------------------------------------------- SessionAccess

std::unique_ptr<Session::Impl> SessionAccess::open(int fd, std::string peer, const SessionSettings& settings,
                                                   std::shared_ptr<Registry> registry) {
    auto impl = std::make_unique<Session::Impl>(fd, std::move(peer), settings, std::move(registry));
    if (impl->registry) {
        if (!impl->registry->add(fd)) impl->fail(ErrorCode::Stopped, "the server is stopping");
        impl->registered = true;
    }
    net::prepare(fd);
    return impl;
}

Session SessionAccess::handshake(int fd, std::string peer, const SessionSettings& settings,
                                 std::shared_ptr<Registry> registry) {
    auto impl = open(fd, std::move(peer), settings, std::move(registry));
    impl->awaitReply(std::string("the greeting ") + proto::GREETING, settings.handshakeTimeout,
                     ErrorCode::Handshake, proto::decodeGreeting);
    impl->put(proto::serverHello(settings.width, settings.height));
    impl->flush();
    return Session(std::move(impl));
}

bool SessionAccess::firstReplyExpired(const Session& session) {
    return session.impl_ && session.impl_->firstExpired;
}

Session SessionAccess::admit(int fd, tls::Ssl ssl, std::string peer, const SessionSettings& settings,
                             std::shared_ptr<Registry> registry) {
    auto impl = open(fd, std::move(peer), settings, std::move(registry));
    impl->ssl = std::move(ssl);
    impl->put(proto::serverHello(settings.width, settings.height));
    impl->flush();
    return Session(std::move(impl));
}

// ---------------------------------------------------------------- Session

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

// A moved-from session has no Impl; calling it is a programming error
// reported like any other.
#define IMPL \
    (impl_ ? *impl_ : throw Error(ErrorCode::InvalidArgument, "call on a moved-from vellitor::Session"))

void Session::doFillScreen(Color c) { IMPL.put(proto::fillScreen(c)); }

void Session::doPoints(const Point* pts, std::size_t n, Color c) {
    Impl& s = IMPL;
    s.usable();
    for (std::size_t i = 0; i < n; i += MAX_BATCH) {
        proto::appendPoints(s.out, pts + i, std::min<std::size_t>(n - i, MAX_BATCH), c);
        if (s.out.size() >= kFlushAt) s.flush();
    }
}

void Session::doRects(bool filled, const Rect* rects, std::size_t n) {
    IMPL.records(filled ? PKT_FILL_RECTS : PKT_DRAW_RECTS, rects, n);
}

void Session::doEllipses(bool filled, const Ellipse* ellipses, std::size_t n) {
    IMPL.records(filled ? PKT_FILL_ELLIPSES : PKT_DRAW_ELLIPSES, ellipses, n);
}

void Session::doImage(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) {
    Impl& s = IMPL;
    s.usable();
    s.put(proto::rgbaImage(rgba, size, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                           static_cast<std::int16_t>(w), static_cast<std::int16_t>(h)));
}

void Session::doSprite(const Sprite& sprite, int x, int y) {
    Impl& s = IMPL;
    s.usable();
    sprite.encode(x, y, s.out);  // checked already: it writes whole or not at all
    if (s.out.size() >= kFlushAt) s.flush();
}

void Session::doFrame(const Frame& frame) {
    Impl& s = IMPL;
    s.usable();
    const proto::Bytes& b = frame.bytes();
    if (b.empty()) return;
    if (s.out.size() + b.size() >= kFlushAt && !s.out.empty()) s.flush();
    if (b.size() >= kFlushAt) {
        s.flush();
        s.send(b);
        return;
    }
    s.out.insert(s.out.end(), b.begin(), b.end());
}

std::string Session::errorPrefix() const { return impl_ ? impl_->peer + ": " : std::string(); }

void Session::audio(const std::uint8_t* samples, std::size_t size) {
    Impl& s = IMPL;
    if (size > MAX_BYTE_COUNT)
        s.invalid("audio chunk of " + std::to_string(size) + " bytes; at most " +
                  std::to_string(MAX_BYTE_COUNT));
    if (samples == nullptr && size > 0) s.invalid("audio samples are null");
    s.usable();
    proto::appendAudio(s.out, samples, size);
    if (s.out.size() >= kFlushAt) s.flush();
}

void Session::audio(const std::vector<std::uint8_t>& samples) { audio(samples.data(), samples.size()); }

void Session::setWindowSize(int w, int h) {
    Impl& s = IMPL;
    // A window of no width or height is one the client cannot make: it keeps
    // its size, and width() would say what is not so.
    if (w < 1 || w > UINT16_MAX || h < 1 || h > UINT16_MAX)
        s.invalid("window size " + std::to_string(w) + "x" + std::to_string(h) + " is outside 1..65535");
    s.put(proto::setWindowSize(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)));
    s.width = w;
    s.height = h;
}

void Session::setWindowTitle(std::string_view title) {
    Impl& s = IMPL;
    if (title.size() > MAX_TITLE_LEN)
        s.invalid("title of " + std::to_string(title.size()) + " bytes; at most " +
                  std::to_string(MAX_TITLE_LEN));
    if (title.find('\0') != std::string_view::npos)
        s.invalid("title holds a zero byte, where the client would cut it");
    s.put(proto::setWindowTitle(std::string(title)));
}

void Session::setWindowPosition(int x, int y) {
    Impl& s = IMPL;
    // The fields are 16 bits without sign, but X keeps a window's place as 16
    // bits with sign: 32768 and up arrive as negative places (65535 as -1).
    if (x < 0 || x > INT16_MAX || y < 0 || y > INT16_MAX)
        s.invalid("window position " + std::to_string(x) + "," + std::to_string(y) + " is outside 0..32767");
    s.put(proto::setWindowPosition(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)));
}

int Session::width() const { return IMPL.width; }
int Session::height() const { return IMPL.height; }

void Session::present() {
    Impl& s = IMPL;
    s.readReply(false);
    // The input requests go with the refresh, or later in the slot (pace).
    const bool later = s.inputLater();
    const Impl::Requests refresh{Impl::Ask::KeepAlive};
    s.ask(later ? refresh : s.inputRequests(refresh));
    s.frames++;
    if (s.registry) s.registry->frames.fetch_add(1, std::memory_order_relaxed);
    while (s.framesInFlight >= s.window() ||
           (!s.pending.empty() && s.unanswered() >= s.settings.maxBytesAhead))
        s.readReply(true);
    s.pace(later);
}

void Session::setFrameRate(double fps) {
    Impl& s = IMPL;
    // Slots longer than a day would overflow the clock's arithmetic.
    if (!(fps == 0 || (fps >= 1.0 / 86400 && std::isfinite(fps))))
        s.invalid("frame rate " + std::to_string(fps) +
                  " is neither 0 nor a finite rate of at least one frame a day");
    s.period = fps == 0
                   ? Clock::duration::zero()
                   : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    s.slotStart = Clock::now();
}

std::uint64_t Session::frames() const { return IMPL.frames; }

void Session::setFrameInput(bool keyboard, bool mouse) {
    Impl& s = IMPL;
    s.askKeyboard = keyboard;
    s.askMouse = mouse;
}

namespace {
template <typename Report>
Latest<Report> aged(Latest<Report> latest, Clock::time_point asked) {
    if (latest.received)
        latest.age = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked);
    return latest;
}
}  // namespace

Latest<KeyboardReport> Session::latestKeyboard() {
    Impl& s = IMPL;
    s.readReply(false);
    return aged(s.keyboard, s.keyboardAsked);
}

Latest<MouseReport> Session::latestMouse() {
    Impl& s = IMPL;
    s.readReply(false);
    return aged(s.mouse, s.mouseAsked);
}

Input Session::input() {
    Impl& s = IMPL;
    s.readReply(false);
    Input in;
    in.keys = s.keyState;
    s.keyState.clearChanges();
    in.mouse = s.mouse.report;
    in.age = aged(s.keyboard, s.keyboardAsked).age;
    return in;
}

Keys Session::keys() {
    Impl& s = IMPL;
    s.readReply(false);
    Keys now = s.keyState;
    s.keyState.clearChanges();
    return now;
}

KeyboardReport Session::keyboard() {
    Impl& s = IMPL;
    s.readReply(false);
    s.ask({Impl::Ask::Keyboard});
    s.awaitAll();
    return s.keyboard.report;
}

MouseReport Session::mouse() {
    Impl& s = IMPL;
    s.readReply(false);
    s.ask({Impl::Ask::Mouse});
    s.awaitAll();
    return s.mouse.report;
}

std::chrono::microseconds Session::roundTrip() const {
    const Impl& s = IMPL;
    return std::chrono::duration_cast<std::chrono::microseconds>(s.srtt.value_or(Clock::duration::zero()));
}

InFlight Session::inFlight() const {
    const Impl& s = IMPL;
    InFlight f;
    f.frames = s.framesInFlight;
    f.window = s.window();
    f.bytes = static_cast<std::size_t>(s.unanswered()) + s.out.size();
    return f;
}

void Session::flush() { IMPL.flush(); }

const std::string& Session::peer() const { return IMPL.peer; }

bool Session::draining() const {
    const Impl& s = IMPL;
    return s.registry && s.registry->draining();
}

}  // namespace vellitor
