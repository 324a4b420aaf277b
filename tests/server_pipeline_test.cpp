// Sessions pipelined: present() sends a frame and its input requests and
// goes on while replies are on their way; each reply is read by the request
// it answers, in order. Checked over a socket pair with the test answering
// byte by byte, and across a link that delays every byte (a delaying proxy)
// at round trips of 0, 50 and 200 ms: the frame rate holds, a key reaches
// the game and the screen within a round trip and two frames, and a client
// that stops answering or reading is dropped after its time-out with the
// server's unanswered bytes under the cap.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/delay_proxy.h"
#include "harness.h"
#include "kit/session_pair.h"
#include "kit/stats.h"
#include "kit/fake_client.h"
#include "session_internal.h"
#include "vellitor/encode.h"
#include "vellitor/server.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace vtest;
namespace vs = vellitor;
namespace proto = vellitor::protocol;
using Clock = std::chrono::steady_clock;

namespace {

double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---------------------------------------------------------------- over a socket pair

// One session over a socket pair; a thread of the test plays the client. It
// answers the n-th keyboard request (from 0) with the key 'a' + n % 26 held,
// the n-th mouse request with the pointer at x = n, every refresh with
// KEEP_ALIVE, byte by byte when asked to.
class PipelinedPair : public ::testing::Test {
protected:
    void start(int maxFramesAhead, std::chrono::milliseconds replyTimeout = kWait,
               std::size_t maxBytesAhead = 1024 * 1024) {
        vs::SessionSettings settings;
        settings.replyTimeout = replyTimeout;
        settings.maxFramesAhead = maxFramesAhead;
        settings.maxBytesAhead = maxBytesAhead;
        session.emplace(kit::pairSession(pair, settings, [this](int fd) { play(fd); }));
    }

    void TearDown() override {
        stop = true;
        pair.join();
        session.reset();
        pair.finish();
    }

    void play(int fd) {
        kit::ClientStream stream;
        kit::Answers answers;
        // The key 'a' + n % 26 at the n-th keyboard request.
        std::vector<kit::KeyStep> alphabet;
        for (int k = 0; k < 26; k++) alphabet.push_back({{static_cast<std::uint8_t>('a' + k)}, 1});
        answers.script(alphabet, true);
        int mice = 0;
        proto::Bytes replies;
        const kit::ClientStream::OnPacket onPacket = [&](std::uint8_t type, std::size_t, const std::uint8_t*) {
            if (proto::replyTo(type) == proto::Reply::Mouse) answers.mouse(mice++ % 256, 0, 0);
            answers.answer(type, &replies);
        };
        std::uint8_t buf[4096];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (r <= 0) return;
            received += static_cast<std::size_t>(r);
            replies.clear();
            if (!stream.feed(buf, static_cast<std::size_t>(r), onPacket)) return;
            if (!answering || replies.empty()) continue;
            replies.insert(replies.end(), extra.begin(), extra.end());
            extra.clear();
            if (byteByByte) {
                for (std::uint8_t c : replies) {
                    ::send(fd, &c, 1, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            } else if (!replies.empty()) {
                ::send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
            }
        }
    }

    kit::PairClient pair;
    std::optional<vs::Session> session;
    std::atomic<bool> stop{false}, byteByByte{false}, answering{true};
    std::atomic<std::size_t> received{0};  // bytes the client has read
    proto::Bytes extra;                    // sent once after the next replies (set before the client starts)
};

TEST_F(PipelinedPair, RepliesDecodeInOrderWhateverTheMix) {
    // P: present (with the frame input of the case), K: keyboard(), M: mouse(),
    // F: draw a shared frame larger than the session's buffer, which leaves
    // at once and must be counted like every other byte sent.
    struct Case {
        const char* name;
        bool keyboard, mouse;  // setFrameInput
        const char* calls;
        bool byteByByte;
    };
    const Case cases[] = {
        {"frames with both reports, then asked", true, true, "PPPPPPPPPPKM", false},
        {"asked between frames", true, true, "PKPMPKKPMMP", false},
        {"keyboard with the frames, mouse asked", true, false, "PPPMPPKPM", false},
        {"mouse with the frames, keyboard asked", false, true, "PPKPPMPK", false},
        {"frames alone", false, false, "PPPPPPKMP", false},
        {"requests alone", true, true, "KMKKMM", false},
        {"every reply split into single bytes", true, true, "PPPPKPPMPPK", true},
        {"large shared frames between requests", true, true, "FPFPKFPFMPFK", false},
    };
    vs::Frame large;
    for (int i = 0; i < 40; i++) large.fillRects(std::vector<vs::Rect>(255, vs::Rect{1, 2, 3, 4, {5, 6, 7}}));
    ASSERT_GT(large.bytes().size(), 64u * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        stop = false;
        byteByByte = c.byteByByte;
        ASSERT_NO_FATAL_FAILURE(start(8));
        session->setFrameInput(c.keyboard, c.mouse);
        int keyboards = 0, mice = 0, frames = 0;
        for (const char* op = c.calls; *op; op++) {
            if (*op == 'P') {
                session->present();
                frames++;
                keyboards += c.keyboard;
                mice += c.mouse;
                EXPECT_LE(session->inFlight().frames, 8);
            } else if (*op == 'F') {
                session->draw(large);
            } else if (*op == 'K') {
                vs::KeyboardReport k = session->keyboard();
                ASSERT_EQ(k.keys.size(), 1u);
                EXPECT_EQ(k.keys[0], 'a' + keyboards % 26) << "the reply to keyboard request " << keyboards;
                keyboards++;
                auto latest = session->latestKeyboard();
                EXPECT_TRUE(latest.received);
                EXPECT_EQ(latest.report.keys, k.keys) << "the newest report is the one just read";
                EXPECT_LT(latest.age, std::chrono::microseconds(kWait));
            } else {
                vs::MouseReport m = session->mouse();
                EXPECT_EQ(m.x, mice) << "the reply to mouse request " << mice;
                mice++;
                EXPECT_EQ(session->latestMouse().report.x, m.x);
            }
        }
        // A last request reads every reply before its own.
        vs::MouseReport m = session->mouse();
        EXPECT_EQ(m.x, mice);
        EXPECT_EQ(session->inFlight().frames, 0);
        EXPECT_EQ(session->inFlight().bytes, 0u) << "every byte sent is answered by now";
        EXPECT_EQ(session->frames(), static_cast<std::uint64_t>(frames));
        auto latest = session->latestKeyboard();
        EXPECT_EQ(latest.received, keyboards > 0);
        if (keyboards > 0) {
            ASSERT_EQ(latest.report.keys.size(), 1u);
            EXPECT_EQ(latest.report.keys[0], 'a' + (keyboards - 1) % 26);
        }
    }
}

TEST_F(PipelinedPair, BytesBeyondEveryReplyEndTheSession) {
    extra = proto::keepAlive();  // one KEEP_ALIVE more than asked for, after the frame's replies
    ASSERT_NO_FATAL_FAILURE(start(8));
    session->present();  // returns at once: the window has room
    std::optional<vs::Error> error;
    ASSERT_TRUE(waitUntil([&] {
        try {
            session->latestKeyboard();
            return false;
        } catch (const vs::Error& e) {
            error = e;
            return true;
        }
    }));
    EXPECT_EQ(error->code(), vs::ErrorCode::Protocol) << error->what();
    EXPECT_NE(std::string(error->what()).find("nobody asked for after a mouse report: 01"), std::string::npos)
        << error->what();
    try {
        session->present();
        ADD_FAILURE() << "a call after the error went on";
    } catch (const vs::Error& e) {
        EXPECT_EQ(e.code(), vs::ErrorCode::Protocol);
    }
}

TEST_F(PipelinedPair, ClientThatStopsAnsweringTimesOutFromTheOldestRequest) {
    answering = false;
    const auto timeout = std::chrono::milliseconds(800);
    ASSERT_NO_FATAL_FAILURE(start(8, timeout));
    const auto first = Clock::now();
    int presented = 0;
    std::optional<vs::Error> error;
    try {
        for (; presented < 1000; presented++) {
            session->present();
            EXPECT_NO_THROW(session->latestMouse()) << "a look at the input never waits";
        }
    } catch (const vs::Error& e) {
        error = e;
    }
    const auto took = Clock::now() - first;
    ASSERT_TRUE(error) << "presented " << presented << " frames without an answer";
    EXPECT_EQ(error->code(), vs::ErrorCode::Timeout) << error->what();
    EXPECT_NE(std::string(error->what()).find("KEEP_ALIVE did not come within 800 ms"), std::string::npos)
        << error->what();
    EXPECT_NE(std::string(error->what()).find("no round trip measured yet"), std::string::npos)
        << error->what();
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + std::chrono::seconds(3)) << "measured from a later request";
    EXPECT_LE(presented, 2) << "frames went on beyond the window before any reply";
}

// A shared frame larger than the session's buffer leaves in one write of its
// own; it still counts against maxBytesAhead, so a client that reads but no
// longer answers is sent at most the cap (and one frame that alone is more).
TEST_F(PipelinedPair, SharedFramesCountAgainstTheByteCap) {
    answering = false;
    const std::size_t cap = 256 * 1024;
    ASSERT_NO_FATAL_FAILURE(start(8, std::chrono::milliseconds(800), cap));
    vs::Frame large;
    for (int i = 0; i < 40; i++) large.fillRects(std::vector<vs::Rect>(255, vs::Rect{1, 2, 3, 4, {5, 6, 7}}));
    ASSERT_GT(large.bytes().size(), 64u * 1024);
    ASSERT_LT(large.bytes().size(), cap);
    std::optional<vs::Error> error;
    int drawn = 0;
    try {
        session->present();  // a request is out from now on
        for (; drawn < 200; drawn++) session->draw(large);
    } catch (const vs::Error& e) {
        error = e;
    }
    ASSERT_TRUE(error) << "drew " << drawn << " frames of " << large.bytes().size()
                       << " bytes with a request unanswered";
    EXPECT_EQ(error->code(), vs::ErrorCode::Timeout) << error->what();
    EXPECT_LE(received.load(), cap + large.bytes().size()) << drawn << " frames drawn";
}

// ---------------------------------------------------------------- across a delaying link

const vs::Color kOff{0, 0, 80}, kOn{250, 250, 0};
constexpr double kFps = 30;
constexpr auto kFrame = std::chrono::microseconds(33333);

// A server whose game runs in a thread of the test, a delaying proxy in
// front of it, and a light client behind the proxy.
class OverDelay : public ::testing::TestWithParam<int> {
protected:
    std::chrono::milliseconds rtt() const { return std::chrono::milliseconds(GetParam()); }

    void serve(vs::ServerOptions o, std::function<void(vs::Session&)> game) {
        server = std::make_unique<vs::Server>(o);
        server->onError([this](const std::string&, const vs::Error& e) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) {
                error = e;
                errorAt = Clock::now();
            }
        });
        runner = std::thread([this, game] { server->run(game); });
        proxy = std::make_unique<kit::DelayProxy>(server->port(), rtt() / 2);
    }

    void TearDown() override {
        client.reset();
        if (server) server->stop();
        if (runner.joinable()) runner.join();
        proxy.reset();
    }

    std::optional<vs::Error> waitError(Duration timeout) {
        std::optional<vs::Error> e;
        waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                e = error;
                return e.has_value();
            },
            timeout);
        return e;
    }

    std::unique_ptr<vs::Server> server;
    std::unique_ptr<kit::DelayProxy> proxy;
    std::unique_ptr<kit::FakeClient> client;
    std::thread runner;
    std::mutex mutex;
    std::optional<vs::Error> error;
    Clock::time_point errorAt;
    // What the games below note, read by the test (members: the game's
    // thread ends only in TearDown).
    std::atomic<bool> seen{false};
    std::atomic<Clock::rep> seenAt{0};
    std::atomic<std::int64_t> roundTripUs{0};
    std::atomic<int> widest{0};
    std::atomic<std::size_t> most{0};
};

TEST_P(OverDelay, FrameRateHoldsAndKeysShowWithinARoundTripAndTwoFrames) {
    vs::ServerOptions o;
    o.width = 32;
    o.height = 24;
    serve(o, [&](vs::Session& player) {
        player.setFrameRate(kFps);
        for (;;) {
            const bool held = player.input().held(KEY_SPACE);
            if (held && !seen) {  // the first frame since the test reset it that sees the key
                seenAt = Clock::now().time_since_epoch().count();
                seen = true;
            }
            player.fillScreen(held ? kOn : kOff);
            player.fillRect(4, 4, 8, 8, {200, 0, 0});
            player.present();
            roundTripUs = player.roundTrip().count();
            widest = std::max(widest.load(), player.inFlight().frames);
        }
    });
    client = std::make_unique<kit::FakeClient>(proxy->port());
    ASSERT_TRUE(waitUntil([&] { return client->frameCount() >= 15; })) << client->frameCount() << " frames";

    // The rate over two seconds, as the client receives it.
    const auto from = Clock::now();
    const std::size_t before = client->frameCount();
    std::this_thread::sleep_for(2s);
    const double fps =
        static_cast<double>(client->frameCount() - before) / (msOf(Clock::now() - from) / 1000);
    RecordProperty("fps", std::to_string(fps));
    // Generous for a loaded machine: waiting for every reply gives 6 frames
    // per second at 50 ms and 2 at 200 ms.
    EXPECT_GE(fps, 0.6 * kFps) << "at a round trip of " << GetParam() << " ms";
    const double measured = static_cast<double>(roundTripUs.load()) / 1000;
    EXPECT_GE(measured, 0.9 * GetParam()) << "round trip the session measured";
    EXPECT_LT(measured, GetParam() + 150.0) << "round trip the session measured";
    EXPECT_LE(widest, 16);

    // A key pressed: the game sees it, then the client sees the frame drawn
    // from it; and released again. The median of three presses, each at
    // another point of a frame's slot.
    auto firstFrame = [&](const vs::Color& c, Clock::time_point after) -> std::optional<Clock::time_point> {
        for (const auto& f : client->frames())
            if (f.at > after && f.clear && f.clear->r == c.r) return f.at;
        return std::nullopt;
    };
    std::vector<double> toGame, toScreen;
    for (int press = 0; press < 3; press++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * press));
        seen = false;
        const auto pressed = Clock::now();
        client->holdKeys({KEY_SPACE});
        std::optional<Clock::time_point> shown;
        ASSERT_TRUE(waitUntil([&] { return (shown = firstFrame(kOn, pressed)).has_value(); }))
            << "no frame showed the key";
        ASSERT_TRUE(seen);
        toGame.push_back(msOf(Clock::time_point(Clock::duration(seenAt.load())) - pressed));
        toScreen.push_back(msOf(*shown - pressed));
        const auto released = Clock::now();
        client->holdKeys({});
        ASSERT_TRUE(waitUntil([&] { return firstFrame(kOff, released).has_value(); })) << "the key stayed";
    }
    const double game = kit::summarize(toGame).median, screen = kit::summarize(toScreen).median;
    const double limit = GetParam() + 2 * msOf(kFrame);
    const double slack = 100;  // for a loaded machine
    std::printf(
        "round trip %d ms: %.1f frames/s, measured round trip %.1f ms, key to game %.1f ms, "
        "key to screen %.1f ms (medians of 3; limit %.0f ms)\n",
        GetParam(), fps, measured, game, screen, limit);
    EXPECT_LE(game, limit + slack);
    EXPECT_LE(screen, limit + slack);
}

TEST_P(OverDelay, ClientThatCannotKeepUpGetsFewerFramesNotALongerQueue) {
    // A client that takes 100 ms a frame, against a game at 30 frames per
    // second that lets at most 6 frames go unanswered.
    const int cap = 6;
    vs::ServerOptions o;
    o.width = 32;
    o.height = 24;
    o.tuning.maxFramesAhead = cap;
    serve(o, [&](vs::Session& player) {
        player.setFrameRate(kFps);
        for (;;) {
            player.fillScreen(kOff);
            player.present();
            widest = std::max(widest.load(), player.inFlight().frames);
        }
    });
    client = std::make_unique<kit::FakeClient>(proxy->port());
    client->setFrameTime(100ms);
    ASSERT_TRUE(waitUntil([&] { return client->frameCount() >= 10; }));
    // The frames the server sends come at the client's pace.
    const auto from = Clock::now();
    const std::size_t before = client->frameCount();
    std::this_thread::sleep_for(3s);
    const double fps =
        static_cast<double>(client->frameCount() - before) / (msOf(Clock::now() - from) / 1000);
    std::printf(
        "round trip %d ms, a client of 10 frames per second: sent %.1f frames/s, at most %d "
        "frames unanswered\n",
        GetParam(), fps, widest.load());
    EXPECT_GE(fps, 0.6 * 10) << "the client's own pace";
    EXPECT_LE(fps, 1.3 * 10) << "more than the client can show";
    EXPECT_LE(widest.load(), cap) << "the queue grew beyond maxFramesAhead";
    EXPECT_FALSE(waitError(0ms).has_value());
}

TEST_P(OverDelay, ClientThatStopsIsDroppedWithTheBytesUnderTheCap) {
    struct Case {
        const char* name;
        bool read;  // false: stops reading; true: reads on but stops answering
    };
    const Case cases[] = {{"stops answering", true}, {"stops reading", false}};
    const auto timeout = std::chrono::milliseconds(1500);
    const std::size_t cap = 256 * 1024;
    // Noise: a 128x128 image that does not compress, 64 KB a frame.
    static std::vector<std::uint8_t> noise(128 * 128 * 4);
    std::mt19937 random(15);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        error.reset();
        most = 0;
        vs::ServerOptions o;
        o.width = 160;
        o.height = 160;
        o.tuning.replyTimeout = o.tuning.sendTimeout = timeout;
        o.tuning.maxBytesAhead = cap;
        serve(o, [&](vs::Session& player) {
            player.setFrameRate(kFps);
            for (int i = 0;; i++) {
                player.fillScreen(kOff);
                player.image(i % 32, 0, 128, 128, noise);
                most = std::max(most.load(), player.inFlight().bytes);
                player.present();
                most = std::max(most.load(), player.inFlight().bytes);
            }
        });
        client = std::make_unique<kit::FakeClient>(proxy->port(), 16 * 1024);
        ASSERT_TRUE(waitUntil([&] { return client->frameCount() >= 10; }))
            << client->frameCount() << " frames";
        const auto stopped = Clock::now();
        if (c.read)
            client->stopAnswering();
        else
            client->stopReading();
        auto e = waitError(timeout + 5s);
        ASSERT_TRUE(e) << "still playing";
        EXPECT_EQ(e->code(), vs::ErrorCode::Timeout) << e->what();
        EXPECT_NE(std::string(e->what()).find("round trip"), std::string::npos) << e->what();
        const double after = msOf(errorAt - stopped);
        std::printf("round trip %d ms, client %s: dropped after %.0f ms, at most %zu bytes unanswered\n",
                    GetParam(), c.name, after, most.load());
        EXPECT_LE(after, msOf(timeout) + 2000) << e->what();
        // The cap, or one flush of the buffer (an image and what is before it) beyond it.
        EXPECT_LE(most.load(), cap + 80 * 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, OverDelay, ::testing::Values(0, 50, 200),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "ms";
                         });

}  // namespace

namespace {

// Late input: while the server is quiet a paced session asks for a frame's
// input late in the slot, so the report the next frame reads is young; with
// more players than lateInputUpTo it asks with the refresh, and the report is
// about a frame old. At 10 frames a second, so that a loaded machine's
// wake-ups do not blur the two.
TEST(LateInput, AskedLateWhileQuietWithTheRefreshWhenBusy) {
    struct Case {
        const char* name;
        int lateInputUpTo;
        bool late;
    };
    const Case cases[] = {{"one player, up to 100 late", 100, true},
                          {"one player, never late", 0, false},
                          {"one player, late up to one", 1, true}};
    constexpr double kSlowFps = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vs::ServerOptions o;
        o.width = 16;
        o.height = 16;
        o.tuning.lateInputUpTo = c.lateInputUpTo;
        vs::Server server(o);
        std::mutex mutex;
        std::vector<double> ages;  // ms, of the report each frame starts with
        std::thread runner([&] {
            server.run([&](vs::Session& player) {
                player.setFrameRate(kSlowFps);
                for (;;) {
                    const vs::Input in = player.input();
                    if (in.age.count() > 0) {
                        std::lock_guard<std::mutex> lock(mutex);
                        ages.push_back(static_cast<double>(in.age.count()) / 1000);
                    }
                    player.fillScreen({0, 0, 0});
                    player.present();
                }
            });
        });
        {
            kit::FakeClient client(server.port());
            EXPECT_TRUE(waitUntil(
                [&] {
                    std::lock_guard<std::mutex> lock(mutex);
                    return ages.size() >= 15;
                },
                10s));
        }
        server.stop();
        runner.join();
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(ages.size(), 15u);
        // The first frames measure the round trip; the rest are steady.
        const std::vector<double> steady(ages.begin() + 5, ages.end());
        const double median = kit::summarize(steady).median, slot = 1000 / kSlowFps;
        if (c.late)
            EXPECT_LT(median, 0.6 * slot) << "the report should be younger than most of a slot";
        else
            EXPECT_GE(median, 0.6 * slot) << "the report should be about a slot old";
    }
}

}  // namespace
