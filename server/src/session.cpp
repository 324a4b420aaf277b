#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "net.h"
#include "session_internal.h"

namespace vellitor {
namespace proto = protocol;
using Clock = net::Clock;

namespace {

// A frame of small packets leaves in one write; an image or a chunk of
// audio this size or larger leaves on its own at once.
constexpr std::size_t kFlushAt = 64 * 1024;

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
    fds_.insert(fd);
    return true;
}

void Registry::remove(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.erase(fd);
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
          width(s.width),
          height(s.height) {}

    ~Impl() {
        if (registered) registry->remove(fd);
        net::closeFd(fd);
    }

    const int fd;
    const std::string peer;
    const SessionSettings settings;
    const std::shared_ptr<Registry> registry;
    bool registered = false;

    proto::Bytes out;  // packets not yet written
    // What the client sent that no reply has consumed yet. The longest reply
    // is a full keyboard report; a larger read shows trailing bytes at once.
    std::uint8_t in[2 * KEYBOARD_REPORT_MAX] = {};
    std::size_t inLen = 0;

    int width, height;
    Clock::duration period{0};                   // 0: no pacing
    std::optional<Clock::time_point> slotStart;  // when the current frame's slot began
    std::uint64_t frames = 0;
    std::optional<Error> broken;  // the failure that ended the connection

    [[noreturn]] void invalid(const std::string& what) const {
        throw Error(ErrorCode::InvalidArgument, peer + ": " + what);
    }

    // Every later call repeats a connection's failure: the stream is no
    // longer in step with the client.
    [[noreturn]] void fail(ErrorCode code, const std::string& what) {
        broken = Error(code, peer + ": " + what);
        throw *broken;
    }

    void usable() {
        if (broken) throw *broken;
        if (registry && registry->stopped()) fail(ErrorCode::Closed, "the server is stopping");
    }

    // Runs one socket step; its Error, with the peer's name, ends the session.
    template <typename F>
    auto io(F step) {
        usable();
        try {
            return step();
        } catch (const Error& e) {
            if (!broken) broken = Error(e.code(), peer + ": " + e.what());
            throw *broken;
        }
    }

    void put(proto::Bytes&& packet) {
        usable();
        if (out.empty())
            out = std::move(packet);
        else
            out.insert(out.end(), packet.begin(), packet.end());
        if (out.size() >= kFlushAt) flush();
    }

    void flush() {
        io([&] {
            if (!out.empty()) net::sendAll(fd, out.data(), out.size(), settings.sendTimeout);
        });
        out.clear();
    }

    // Bytes that arrive while no reply is due are a protocol fault; so is
    // the end of the stream.
    void expectQuiet() {
        io([&] {
            if (inLen == 0) inLen = net::recvNow(fd, in, sizeof(in));
        });
        if (inLen > 0) fail(ErrorCode::Protocol, "sent bytes nobody asked for: " + show(in, inLen));
    }

    // Reads one reply: decode says whether the bytes so far make it. Bytes
    // beyond it in the same read are unsolicited.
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
                io([&] { inLen += net::recvSome(fd, in + inLen, sizeof(in) - inLen, deadline); });
            } catch (const Error& e) {
                if (e.code() != ErrorCode::Timeout) throw;
                fail(ErrorCode::Timeout, what + " did not come within " + ms(timeout));
            }
        }
    }

    // Flushes the frame and the request, and reads its reply.
    template <typename Decode>
    void request(proto::Bytes&& packet, const std::string& what, Decode decode) {
        expectQuiet();
        put(std::move(packet));
        flush();
        awaitReply(what, settings.replyTimeout, ErrorCode::Protocol, decode);
    }

    // Sleeps out the rest of the frame's slot, watching the connection: a
    // client that leaves or talks out of turn ends the session now.
    void pace() {
        if (period == Clock::duration::zero()) return;
        const auto now = Clock::now();
        if (!slotStart) slotStart = now;
        const auto slotEnd = *slotStart + period;
        if (now >= slotEnd) {
            slotStart = now;  // late: the next slot starts now, with no burst to catch up
            return;
        }
        while (Clock::now() < slotEnd) {
            if (io([&] { return net::sleepUnlessReadable(fd, slotEnd); })) expectQuiet();
        }
        slotStart = slotEnd;
    }

    void shapes(PacketType type, const std::vector<proto::Shape>& records) {
        usable();
        for (std::size_t i = 0; i < records.size(); i += MAX_BATCH) {
            std::size_t end = std::min(records.size(), i + MAX_BATCH);
            put(proto::shapes(type, std::vector<proto::Shape>(records.begin() + i, records.begin() + end)));
        }
    }

    std::int16_t position(int v, const char* what) const {
        if (v < INT16_MIN || v > INT16_MAX)
            invalid(std::string(what) + " " + std::to_string(v) + " is outside -32768..32767");
        return static_cast<std::int16_t>(v);
    }

    std::uint16_t extent(int v, const char* what) const {
        if (v < 0 || v > UINT16_MAX)
            invalid(std::string(what) + " " + std::to_string(v) + " is outside 0..65535");
        return static_cast<std::uint16_t>(v);
    }

    proto::Shape shape(int x, int y, int w, int h, Color c, const char* wName, const char* hName) const {
        return proto::Shape{position(x, "x"), position(y, "y"), extent(w, wName), extent(h, hName), c};
    }
};

// ---------------------------------------------------------------- SessionAccess

std::unique_ptr<Session::Impl> SessionAccess::open(int fd, std::string peer, const SessionSettings& settings,
                                                   std::shared_ptr<Registry> registry) {
    auto impl = std::make_unique<Session::Impl>(fd, std::move(peer), settings, std::move(registry));
    if (impl->registry) {
        if (!impl->registry->add(fd)) impl->fail(ErrorCode::Closed, "the server is stopping");
        impl->registered = true;
    }
    net::prepare(fd);
    return impl;
}

Session SessionAccess::handshake(int fd, std::string peer, const SessionSettings& settings,
                                 std::shared_ptr<Registry> registry) {
    auto impl = open(fd, std::move(peer), settings, std::move(registry));
    impl->awaitReply("the greeting " VELLITOR_GREETING, settings.handshakeTimeout, ErrorCode::Handshake,
                     proto::decodeGreeting);
    impl->put(proto::serverHello(settings.width, settings.height));
    impl->flush();
    return Session(std::move(impl));
}

Session SessionAccess::admit(int fd, std::string peer, const SessionSettings& settings,
                             std::shared_ptr<Registry> registry) {
    auto impl = open(fd, std::move(peer), settings, std::move(registry));
    impl->put(proto::serverHello(settings.width, settings.height));
    impl->flush();
    return Session(std::move(impl));
}

// ---------------------------------------------------------------- Sprite, Frame

namespace {

// The checks of Session::image, for any owner of a peer name.
void checkImage(int w, int h, const std::uint8_t* rgba, std::size_t size, const std::string& who) {
    auto invalid = [&](const std::string& what) { throw Error(ErrorCode::InvalidArgument, who + what); };
    if (w < 1 || w > INT16_MAX || h < 1 || h > INT16_MAX)
        invalid("image size " + std::to_string(w) + "x" + std::to_string(h) + " is outside 1..32767");
    const std::size_t expected = std::size_t(w) * std::size_t(h) * 4;
    if (size != expected)
        invalid("image of " + std::to_string(w) + "x" + std::to_string(h) + " needs " +
                std::to_string(expected) + " bytes of RGBA, got " + std::to_string(size));
    if (rgba == nullptr) invalid("image pixels are null");
    if (expected > proto::MAX_LZ4_INPUT)
        invalid("image of " + std::to_string(expected) + " bytes is larger than one LZ4 block (" +
                std::to_string(proto::MAX_LZ4_INPUT) + " bytes)");
}

std::int16_t place(int v, const char* what) {
    if (v < INT16_MIN || v > INT16_MAX)
        throw Error(ErrorCode::InvalidArgument,
                    std::string(what) + " " + std::to_string(v) + " is outside -32768..32767");
    return static_cast<std::int16_t>(v);
}

template <typename T, typename Encode>
void inBatches(const std::vector<T>& all, proto::Bytes& out, Encode encode) {
    for (std::size_t i = 0; i < all.size(); i += MAX_BATCH) {
        std::size_t end = std::min(all.size(), i + MAX_BATCH);
        proto::Bytes b = encode(std::vector<T>(all.begin() + i, all.begin() + end));
        out.insert(out.end(), b.begin(), b.end());
    }
}

}  // namespace

Sprite::Sprite(int w, int h, const std::uint8_t* rgba, std::size_t size) {
    checkImage(w, h, rgba, size, "sprite: ");
    w_ = w;
    h_ = h;
    block_ = std::make_shared<const proto::Bytes>(proto::lz4Compress(rgba, size));
}

Sprite::Sprite(int w, int h, const std::vector<std::uint8_t>& rgba)
    : Sprite(w, h, rgba.data(), rgba.size()) {}

std::size_t Sprite::compressedSize() const { return block_ ? block_->size() : 0; }

void Sprite::encode(int x, int y, proto::Bytes& out) const {
    if (!block_) throw Error(ErrorCode::InvalidArgument, "an empty vellitor::Sprite");
    const std::int16_t px = place(x, "sprite x"), py = place(y, "sprite y");
    const std::uint32_t raw = static_cast<std::uint32_t>(std::size_t(w_) * std::size_t(h_) * 4);
    proto::Bytes head = proto::lz4ImageHeader(static_cast<std::uint32_t>(block_->size()), raw, px, py,
                                              static_cast<std::int16_t>(w_), static_cast<std::int16_t>(h_));
    out.reserve(out.size() + head.size() + block_->size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), block_->begin(), block_->end());
}

void Frame::fillScreen(Color c) {
    proto::Bytes b = proto::fillScreen(c);
    bytes_.insert(bytes_.end(), b.begin(), b.end());
}

void Frame::points(Color c, const std::vector<Point>& pts) {
    inBatches(pts, bytes_, [&](const std::vector<Point>& p) { return proto::points(c, p); });
}

void Frame::fillRects(const std::vector<Shape>& r) { inBatches(r, bytes_, proto::fillRects); }
void Frame::drawRects(const std::vector<Shape>& r) { inBatches(r, bytes_, proto::drawRects); }
void Frame::fillEllipses(const std::vector<Shape>& e) { inBatches(e, bytes_, proto::fillEllipses); }
void Frame::drawEllipses(const std::vector<Shape>& e) { inBatches(e, bytes_, proto::drawEllipses); }

void Frame::image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) {
    checkImage(w, h, rgba.data(), rgba.size(), "frame: ");
    proto::Bytes b = proto::rgbaImage(rgba.data(), rgba.size(), place(x, "image x"), place(y, "image y"),
                                      static_cast<std::int16_t>(w), static_cast<std::int16_t>(h));
    bytes_.insert(bytes_.end(), b.begin(), b.end());
}

void Frame::draw(const Sprite& sprite, int x, int y) { sprite.encode(x, y, bytes_); }

// ---------------------------------------------------------------- Session

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

// A moved-from session has no Impl; calling it is a programming error
// reported like any other.
#define IMPL \
    (impl_ ? *impl_ : throw Error(ErrorCode::InvalidArgument, "call on a moved-from vellitor::Session"))

void Session::fillScreen(Color c) { IMPL.put(proto::fillScreen(c)); }

void Session::points(Color c, const std::vector<Point>& pts) {
    Impl& s = IMPL;
    s.usable();
    for (std::size_t i = 0; i < pts.size(); i += MAX_BATCH) {
        std::size_t end = std::min(pts.size(), i + MAX_BATCH);
        s.put(proto::points(c, std::vector<Point>(pts.begin() + i, pts.begin() + end)));
    }
}

void Session::fillRects(const std::vector<Shape>& rects) { IMPL.shapes(PKT_FILL_RECTS, rects); }
void Session::drawRects(const std::vector<Shape>& rects) { IMPL.shapes(PKT_DRAW_RECTS, rects); }
void Session::fillEllipses(const std::vector<Shape>& ellipses) { IMPL.shapes(PKT_FILL_ELLIPSES, ellipses); }
void Session::drawEllipses(const std::vector<Shape>& ellipses) { IMPL.shapes(PKT_DRAW_ELLIPSES, ellipses); }

void Session::fillRect(int x, int y, int w, int h, Color c) {
    Impl& s = IMPL;
    s.shapes(PKT_FILL_RECTS, {s.shape(x, y, w, h, c, "width", "height")});
}

void Session::drawRect(int x, int y, int w, int h, Color c) {
    Impl& s = IMPL;
    s.shapes(PKT_DRAW_RECTS, {s.shape(x, y, w, h, c, "width", "height")});
}

void Session::fillEllipse(int x, int y, int rx, int ry, Color c) {
    Impl& s = IMPL;
    s.shapes(PKT_FILL_ELLIPSES, {s.shape(x, y, rx, ry, c, "radius x", "radius y")});
}

void Session::drawEllipse(int x, int y, int rx, int ry, Color c) {
    Impl& s = IMPL;
    s.shapes(PKT_DRAW_ELLIPSES, {s.shape(x, y, rx, ry, c, "radius x", "radius y")});
}

void Session::image(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) {
    Impl& s = IMPL;
    const std::int16_t px = s.position(x, "image x"), py = s.position(y, "image y");
    if (w < 1 || w > INT16_MAX || h < 1 || h > INT16_MAX)
        s.invalid("image size " + std::to_string(w) + "x" + std::to_string(h) + " is outside 1..32767");
    const std::size_t expected = std::size_t(w) * std::size_t(h) * 4;
    if (size != expected)
        s.invalid("image of " + std::to_string(w) + "x" + std::to_string(h) + " needs " +
                  std::to_string(expected) + " bytes of RGBA, got " + std::to_string(size));
    if (rgba == nullptr) s.invalid("image pixels are null");
    if (expected > proto::MAX_LZ4_INPUT)
        s.invalid("image of " + std::to_string(expected) + " bytes is larger than one LZ4 block (" +
                  std::to_string(proto::MAX_LZ4_INPUT) + " bytes)");
    s.usable();
    s.put(proto::rgbaImage(rgba, size, px, py, static_cast<std::int16_t>(w), static_cast<std::int16_t>(h)));
}

void Session::image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) {
    image(x, y, w, h, rgba.data(), rgba.size());
}

void Session::draw(const Sprite& sprite, int x, int y) {
    Impl& s = IMPL;
    s.usable();
    try {
        sprite.encode(x, y, s.out);  // checks everything before it writes
    } catch (const Error& e) {
        s.invalid(e.what());
    }
    if (s.out.size() >= kFlushAt) s.flush();
}

void Session::draw(const Frame& frame) {
    Impl& s = IMPL;
    s.usable();
    const proto::Bytes& b = frame.bytes();
    if (b.empty()) return;
    if (s.out.size() + b.size() >= kFlushAt && !s.out.empty()) s.flush();
    if (b.size() >= kFlushAt) {
        s.io([&] { net::sendAll(s.fd, b.data(), b.size(), s.settings.sendTimeout); });
        return;
    }
    s.out.insert(s.out.end(), b.begin(), b.end());
}

void Session::audio(const std::uint8_t* samples, std::size_t size) {
    Impl& s = IMPL;
    if (size > MAX_BYTE_COUNT)
        s.invalid("audio chunk of " + std::to_string(size) + " bytes; at most " +
                  std::to_string(MAX_BYTE_COUNT));
    if (samples == nullptr && size > 0) s.invalid("audio samples are null");
    s.put(proto::audio(samples, size));
}

void Session::audio(const std::vector<std::uint8_t>& samples) { audio(samples.data(), samples.size()); }

void Session::setWindowSize(int w, int h) {
    Impl& s = IMPL;
    const std::uint16_t ww = s.extent(w, "window width"), wh = s.extent(h, "window height");
    s.put(proto::setWindowSize(ww, wh));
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
    const std::uint16_t px = s.extent(x, "window x"), py = s.extent(y, "window y");
    s.put(proto::setWindowPosition(px, py));
}

int Session::width() const { return IMPL.width; }
int Session::height() const { return IMPL.height; }

void Session::present() {
    Impl& s = IMPL;
    s.request(proto::refresh(), "KEEP_ALIVE", proto::decodeKeepAlive);
    s.frames++;
    s.pace();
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

KeyboardReport Session::keyboard() {
    Impl& s = IMPL;
    KeyboardReport report;
    s.request(proto::getKeyboard(), "a keyboard report", [&](const std::uint8_t* d, std::size_t n) {
        return proto::decodeKeyboardReport(d, n, &report);
    });
    return report;
}

MouseReport Session::mouse() {
    Impl& s = IMPL;
    MouseReport report;
    s.request(proto::getMouse(), "a mouse report",
              [&](const std::uint8_t* d, std::size_t n) { return proto::decodeMouseReport(d, n, &report); });
    return report;
}

void Session::flush() { IMPL.flush(); }

const std::string& Session::peer() const { return IMPL.peer; }

}  // namespace vellitor
