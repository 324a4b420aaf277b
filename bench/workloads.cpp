/*
 * Measures a running client by sending it packets and timing the bytes that come back. Each
 * measurement starts its own Session, hence a fresh client process, and on success ends it after
 * joining any thread that uses the connection. Throughput runs go through stream(), where a
 * Streamer writes without pause while the calling thread counts replies; the other runs match
 * replies to the requests they sent. Replies are told apart by order and length alone, so reading
 * one byte too few or too many would misplace everything after it.
 */
#include "workloads.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "limits.h"
#include "link.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace bench {
namespace {

// Writes `frame` over and over on its own thread until told to stop or
// `maxFrames` (0: no limit) are out.
class Streamer {
public:
    // The thread starts here and keeps only a reference to `frame`, so the caller's bytes must
    // live until finish() or abort() has joined it.
    Streamer(kit::Connection& conn, const Bytes& frame, long maxFrames)
        : conn_(conn), thread_([this, &frame, maxFrames] {
              try {
                  // The flag is checked between frames only, so finish() does not cut a packet in
                  // half.
                  for (long n = 0; !stop_.load() && (maxFrames <= 0 || n < maxFrames); ++n) send(conn_, frame);
              } catch (...) {
                  // An exception that left the thread function would end the program; it is kept
                  // for finish() to rethrow on the caller's thread.
                  error_ = std::current_exception();
              }
          }) {}
    // The thread is still joinable here only if finish() was not reached, as when stream() throws.
    // Destroying a joinable std::thread terminates the program, so the send is broken off and the
    // thread joined first; an error it kept is dropped.
    ~Streamer() {
        if (thread_.joinable()) abort();
    }
    // Lets the frame in progress finish (the client is still reading).
    void finish() {
        stop_ = true;
        // The join comes before the look at error_, which the thread may write until it ends.
        thread_.join();
        if (error_) std::rethrow_exception(error_);
    }
    // Breaks the connection under a blocked send.
    void abort() {
        stop_ = true;
        ::shutdown(conn_.fd(), SHUT_RDWR);
        thread_.join();
    }

private:
    kit::Connection& conn_;
    std::atomic<bool> stop_{false};
    std::exception_ptr error_;
    // Declared last, because members are built in this order and the thread uses the other three
    // as soon as it starts.
    std::thread thread_;
};

std::uint8_t receiveKeepAlive(kit::Connection& conn) {
    std::uint8_t b = 0;
    recvExact(conn, &b, 1);
    if (b != KEEP_ALIVE) throw Failure("expected KEEP_ALIVE");
    return b;
}

}  // namespace

// Counts finished frames by the bytes received: every frame must cause exactly `replyBytes` of
// reply. The first `warmFrames` are left out, then the window runs for `seconds` or until
// `maxFrames` are answered. The rate is in units per second, so `unitsPerFrame` decides whether it
// means frames, records or megabytes.
Streamed ClientBench::stream(const Bytes& frame, std::size_t replyBytes, double unitsPerFrame, int warmFrames,
                             double seconds, long maxFrames) {
    Session s(binary_, kWidth, kHeight);
    // Declared after the session, so on an exception it is destroyed first, while the connection
    // it shuts down still exists.
    Streamer writer(s.conn, frame, maxFrames);
    std::size_t bytes = 0;
    // A negative value means the warm-up is still running.
    long f0 = -1;
    Clock::time_point t0;
    double cpu0 = 0, waiting0 = 0;
    Streamed out;
    std::uint8_t buf[4096];
    for (;;) {
        std::size_t n = recvSome(s.conn, buf, sizeof(buf));
        if (n == 0) throw Failure("the client closed the connection:\n" + s.client.log());
        bytes += n;
        // The division drops a reply that has arrived only in part: 25 bytes of 10-byte replies
        // count as 2 frames, and the rest counts once complete.
        long done = static_cast<long>(bytes / replyBytes);
        if (f0 < 0 && done >= warmFrames) {
            // One read can bring several replies, so the window starts from the count really
            // reached, not from `warmFrames`.
            f0 = done;
            t0 = Clock::now();
            cpu0 = s.client.cpuSeconds();
            waiting0 = s.client.waitingSeconds();
            continue;
        }
        if (f0 >= 0 && done > f0) {
            double elapsed = secondsSince(t0);
            // With a frame limit the writer falls silent after the last frame, and another read
            // would only run into its time-out.
            if (elapsed >= seconds || (maxFrames > 0 && done >= maxFrames)) {
                out.rate = static_cast<double>(done - f0) * unitsPerFrame / elapsed;
                out.onCpu = (s.client.cpuSeconds() - cpu0) / elapsed;
                out.waitingCpu = (s.client.waitingSeconds() - waiting0) / elapsed;
                break;
            }
        }
    }
    // The writer must be joined before the session closes the connection it sends on.
    writer.finish();
    s.end();
    return out;
}

Streamed ClientBench::streamedFrames(double seconds) {
    // Each refresh is answered by a single KEEP_ALIVE, hence one reply byte per frame.
    return stream(scene_.imageFrame(), 1, 1, 10, seconds, 0);
}

// Keeps one frame under way at a time, so each sample is the full time from sending a frame to its
// KEEP_ALIVE. Ten untimed frames go first.
ClosedLoop ClientBench::closedLoopFrames(double seconds) {
    Session s(binary_, kWidth, kHeight);
    const Bytes frame = scene_.imageFrame();
    for (int i = 0; i < 10; ++i) {
        send(s.conn, frame);
        receiveKeepAlive(s.conn);
    }
    ClosedLoop out;
    auto start = Clock::now();
    // The body runs before the time is checked, so there is at least one sample even for a
    // duration of zero.
    do {
        auto t = Clock::now();
        send(s.conn, frame);
        receiveKeepAlive(s.conn);
        out.roundTripsUs.push_back(secondsSince(t) * 1e6);
    } while (secondsSince(start) < seconds);
    out.framesPerSecond = static_cast<double>(out.roundTripsUs.size()) / secondsSince(start);
    s.end();
    return out;
}

Streamed ClientBench::shapeRecords(PacketType type, double seconds) {
    // A frame counts as 16 * 255 = 4080 records, so 50 frames in a second give a rate of 204000.
    return stream(scene_.shapeFrame(type), 1, kPacketsPerFrame * kRecordsPerPacket, 3, seconds, 0);
}

Streamed ClientBench::points(double seconds) {
    return stream(scene_.pointFrame(), 1, kPacketsPerFrame * kRecordsPerPacket, 3, seconds, 0);
}

// Audio packets bring no reply here, so a mouse request closes each group of 16 chunks and its
// report marks the group as handled. The rate comes out in millions of bytes per second.
Streamed ClientBench::audio(std::size_t bytes) {
    constexpr int kChunksPerFrame = 16;
    proto::Writer w;
    for (int i = 0; i < kChunksPerFrame; ++i) w.bytes(proto::audio(scene_.audioChunk));
    w.bytes(proto::getMouse());
    const double frameBytes = static_cast<double>(kChunksPerFrame * scene_.audioChunk.size());
    const int warm = 2;
    // A group holds 16 * 4096 = 65536 bytes, so 1000000 bytes make 15 whole groups, plus 2 for the
    // warm-up. Small amounts still send one measured group.
    long frames = warm + std::max<long>(1, static_cast<long>(static_cast<double>(bytes) / frameBytes));
    // The huge time limit leaves the frame count as the one that ends the run.
    return stream(w.take(), MOUSE_REPORT_LEN, frameBytes / 1e6, warm, 1e9, frames);
}

std::vector<double> ClientBench::idleRequests(double seconds) {
    Session s(binary_, kWidth, kHeight);
    send(s.conn, proto::fillScreen({0, 0, 0}));
    send(s.conn, proto::refresh());
    // Waiting for this reply keeps start-up and the first drawing out of the samples.
    receiveKeepAlive(s.conn);
    const Bytes request = proto::getMouse();
    std::vector<double> samples;
    auto start = Clock::now();
    // Goes on past `seconds` until there are 20 samples, so short runs still give a usable
    // distribution.
    while (secondsSince(start) < seconds || samples.size() < 20) {
        idlePause();
        std::uint8_t reply[MOUSE_REPORT_LEN];
        // The clock starts after the pause, which is therefore not part of the sample.
        auto t = Clock::now();
        send(s.conn, request);
        recvExact(s.conn, reply, sizeof(reply));
        samples.push_back(secondsSince(t) * 1e6);
    }
    s.end();
    return samples;
}

// Times mouse requests while rectangles are being drawn. This thread sends on a schedule and the
// reader thread takes the replies, so a slow answer does not hold back the next packet.
std::vector<double> ClientBench::busyRequests(double seconds) {
    Session s(binary_, kWidth, kHeight);
    std::vector<Bytes> drawing;
    for (const auto& batch : scene_.rects) drawing.push_back(proto::fillRects(batch));
    const Bytes refresh = proto::refresh(), request = proto::getMouse();

    // The replies come back in the order of the requests: KEEP_ALIVEs and
    // mouse reports, told apart by what we sent.
    struct Expected {
        bool mouse;
        Clock::time_point sent;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Expected> expected;
    bool done = false;
    // Only the reader touches this until it is joined; the sending loop looks at sampleCount
    // instead.
    std::vector<double> samples;
    std::atomic<long> sampleCount{0};
    std::exception_ptr readerError;
    std::atomic<bool> readerFailed{false};
    std::thread reader([&] {
        try {
            for (;;) {
                Expected e;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    if (!cv.wait_for(lock, kWait, [&] { return done || !expected.empty(); }))
                        throw Failure("reader stalled");
                    // The queue can be empty here only when `done` is set, so replies still owed
                    // at the end are read before the reader leaves.
                    if (expected.empty()) return;
                    e = expected.front();
                    expected.pop_front();
                }
                std::uint8_t reply[MOUSE_REPORT_LEN];
                recvExact(s.conn, reply, e.mouse ? MOUSE_REPORT_LEN : 1);
                if (e.mouse) {
                    samples.push_back(secondsSince(e.sent) * 1e6);
                    ++sampleCount;
                }
            }
        } catch (...) {
            readerError = std::current_exception();
            // Set after readerError, and tells the sending loop to stop; without it the wait for
            // 20 samples might never end.
            readerFailed = true;
        }
    });
    // Must be called before the matching send: the reader needs the entry when the reply comes,
    // and the time stamp has to include the send.
    auto expect = [&](bool mouse) {
        std::lock_guard<std::mutex> lock(mutex);
        expected.push_back({mouse, Clock::now()});
        cv.notify_one();
    };

    std::mt19937 rng(11);
    // Random gaps of 2 to 5 ms keep the requests from falling into step with the 2 ms drawing
    // schedule.
    auto gap = [&] { return std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 5000)(rng)); };
    auto start = Clock::now();
    auto nextDraw = start, nextRequest = start + gap();
    std::size_t drawn = 0;
    try {
        while (secondsSince(start) < seconds || sampleCount.load() < 20) {
            auto now = Clock::now();
            if (now >= nextDraw) {
                send(s.conn, drawing[drawn++ % drawing.size()]);
                // A refresh follows every 16 packets, so at 2 ms each a frame takes 32 ms, about
                // 31 a second.
                if (drawn % kPacketsPerFrame == 0) {
                    expect(false);
                    send(s.conn, refresh);
                }
                // Steps from the planned time, so a late packet is caught up; nextRequest steps
                // from `now`, so requests do not bunch up after a delay.
                nextDraw += 2ms;
            }
            if (now >= nextRequest) {
                expect(true);
                send(s.conn, request);
                nextRequest = now + gap();
            }
            std::this_thread::sleep_until(std::min(nextDraw, nextRequest));
            if (readerFailed) break;
        }
    } catch (...) {
        ::shutdown(s.conn.fd(), SHUT_RDWR);
        {
            // The shutdown above ends a read the reader may be blocked in, and `done` ends its
            // wait on the queue. Both are needed for the join to return promptly.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_one();
        reader.join();
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_one();
    reader.join();
    // After the join, a failure of the reader takes the place of the samples.
    if (readerError) std::rethrow_exception(readerError);
    s.end();
    return samples;
}

RestCost ClientBench::atRest(double seconds) {
    Session s(binary_, kWidth, kHeight);
    send(s.conn, proto::fillScreen({0, 0, 0}));
    send(s.conn, proto::refresh());
    receiveKeepAlive(s.conn);
    // Lets the work of the first frame die down before the first reading.
    std::this_thread::sleep_for(300ms);
    double c0 = s.client.cpuSecondsExact(), ticks0 = s.client.cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double c1 = s.client.cpuSecondsExact(), ticks1 = s.client.cpuSeconds();
    RestCost out;
    // Divides by the time really slept, which can exceed `seconds`. The tick figure below is
    // coarser: over one second a single 10 ms tick is already 0.01.
    out.cpuShare = (c1 - c0) / secondsSince(t0);
    out.cpuShareTicks = (ticks1 - ticks0) / secondsSince(t0);
    s.end();
    return out;
}

namespace {

// The packets of a mixed session, made once; each frame picks among them.
struct MixedPools {
    std::vector<Bytes> sprites, fillRects, drawRects, fillEllipses, drawEllipses, points, titles;
    Bytes fullImage;

    MixedPools(const Scene& scene, std::mt19937& rng) {
        auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto u8 = [&] { return static_cast<std::uint8_t>(uniform(0, 255)); };
        auto s16 = [&](int lo, int hi) { return static_cast<std::int16_t>(uniform(lo, hi)); };
        auto u16 = [&](int lo, int hi) { return static_cast<std::uint16_t>(uniform(lo, hi)); };
        for (int side : {16, 24, 32, 48, 64, 96, 128, 200}) {
            Bytes rgba(static_cast<std::size_t>(side) * side * 4);
            // Red follows the column, blue the row, green is noise, and every seventh pixel is
            // fully transparent. With side 16, i = 68 is pixel 17, column 1 and row 1, so red and
            // blue are 255 / 16 = 15.
            for (std::size_t i = 0; i < rgba.size(); i += 4) {
                rgba[i] = static_cast<std::uint8_t>(i / 4 % side * 255 / side);
                rgba[i + 1] = u8();
                rgba[i + 2] = static_cast<std::uint8_t>(i / 4 / side * 255 / side);
                rgba[i + 3] = static_cast<std::uint8_t>(i / 4 % 7 == 0 ? 0 : 255);
            }
            // Up to half a sprite may lie outside the window: side 200 gives x from -100 to 540.
            sprites.push_back(
                proto::rgbaImage(rgba, s16(-side / 2, kWidth - side / 2), s16(-side / 2, kHeight - side / 2),
                                static_cast<std::int16_t>(side), static_cast<std::int16_t>(side)));
        }
        fullImage = proto::lz4Image(scene.imageBlock, static_cast<std::uint32_t>(scene.imageRgba.size()), 0, 0,
                                   kWidth, kHeight);
        for (int v = 0; v < 8; ++v) {
            std::vector<proto::Rect> rects, ellipses;
            // Zero is possible, so some packets may carry no records, and sides and radii below
            // may be zero too.
            int n = uniform(0, 255);
            for (int i = 0; i < n; ++i) {
                rects.push_back(
                    {s16(-50, kWidth), s16(-50, kHeight), u16(0, 64), u16(0, 64), {u8(), u8(), u8()}});
                ellipses.push_back(
                    {s16(-50, kWidth), s16(-50, kHeight), u16(0, 32), u16(0, 32), {u8(), u8(), u8()}});
            }
            fillRects.push_back(proto::fillRects(rects));
            drawRects.push_back(proto::drawRects(rects));
            fillEllipses.push_back(proto::shapes(PKT_FILL_ELLIPSES, ellipses));
            drawEllipses.push_back(proto::shapes(PKT_DRAW_ELLIPSES, ellipses));
            std::vector<proto::Point> pts;
            for (int i = uniform(0, 255); i > 0; --i) pts.push_back({s16(-10, kWidth), s16(-10, kHeight)});
            points.push_back(proto::points(pts, {u8(), u8(), u8()}));
            titles.push_back(proto::setWindowTitle("Vellitor bench " + std::to_string(v)));
        }
    }
};

}  // namespace

// Plays a paced mix of packets and samples the client's resident memory after each frame, so
// growth over a long session shows. Each frame waits for all its replies, so no more than one is
// under way.
SessionMemory ClientBench::mixedSession(long packets, double seconds) {
    std::mt19937 rng(5);
    MixedPools pools(scene_, rng);
    auto pick = [&rng](const std::vector<Bytes>& pool) -> const Bytes& {
        return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
    };
    constexpr double kPacketsPerMixedFrame = 14;
    // An estimate that sets the pace and the warm-up limit; the loop itself ends on the packets
    // really sent.
    const long frames = std::max(1L, static_cast<long>(static_cast<double>(packets) / kPacketsPerMixedFrame));
    const double interval = seconds / static_cast<double>(frames);
    // Audio at the rate it plays, so the device queue stays short.
    const Bytes chunk(static_cast<std::size_t>(AUDIO_FREQUENCY * interval) + 1, 128);

    Session s(binary_, kWidth, kHeight);
    SessionMemory out;
    std::size_t tenth = 0;
    auto start = Clock::now();
    for (long f = 0; out.packets < packets; ++f) {
        proto::Writer w;
        int n = 0;
        // Counts what goes into the frame, since the occasional packets make its size vary.
        auto add = [&](const Bytes& b) {
            w.bytes(b);
            ++n;
        };
        add(proto::fillScreen({static_cast<std::uint8_t>(f), 40, 80}));
        if (f % 30 == 0) add(pools.fullImage);
        add(pick(pools.sprites));
        add(pick(pools.sprites));
        add(pick(pools.fillRects));
        add(pick(pools.drawRects));
        add(pick(pools.fillEllipses));
        add(pick(pools.drawEllipses));
        add(pick(pools.points));
        add(proto::audio(chunk));
        if (f % 40 == 0) add(pick(pools.titles));
        if (f % 60 == 0) add(proto::setWindowPosition(static_cast<std::uint16_t>(f % 200), 50));
        // Shrinks the window at frames 250, 750 and so on; the next line restores it at 500, 1000
        // and so on.
        if (f % 500 == 250) add(proto::setWindowSize(600, 400));
        if (f % 500 == 0 && f > 0) add(proto::setWindowSize(kWidth, kHeight));
        add(proto::getMouse());
        add(proto::getKeyboard());
        add(proto::refresh());

        // Each frame has its own due time from the start, so delays do not add up; a late frame is
        // sent at once.
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(interval * static_cast<double>(f))));
        send(s.conn, w.take());
        std::uint8_t reply[KEYBOARD_REPORT_MAX];
        recvExact(s.conn, reply, MOUSE_REPORT_LEN);
        // Replies come in request order: mouse report, keyboard report, KEEP_ALIVE. The keyboard
        // report varies in length, so its two-byte head is read first, and the second byte says
        // how many more follow.
        recvExact(s.conn, reply, 2);
        if (reply[0] != KEYBOARD_REPORT) throw Failure("expected a keyboard report");
        recvExact(s.conn, reply, reply[1]);
        receiveKeepAlive(s.conn);
        out.packets += n;

        // Read after the KEEP_ALIVE, when the client has answered the whole frame.
        long rss = s.client.rssKb();
        ++out.samples;
        if (f == 0) out.startKb = rss;
        // Warm-up: a tenth of the packets, and at least one resize there and back.
        if (out.warmKb == 0 && out.packets >= packets / 10 && f >= std::min(600L, frames - 1))
            out.warmKb = rss;
        // The peak leaves out growth during the warm-up.
        if (out.warmKb != 0) out.peakKb = std::max(out.peakKb, rss);
        // A loop, because one frame can pass several tenths: with 20 packets in all, the first
        // frame sends 15 and fills 7 of the 10 entries.
        while (tenth < 10 && out.packets >= packets * static_cast<long>(tenth + 1) / 10) {
            out.curveKb.push_back(rss);
            ++tenth;
        }
        out.endKb = rss;
    }
    out.seconds = secondsSince(start);
    s.end();
    return out;
}

}  // namespace bench
