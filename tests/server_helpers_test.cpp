// The server library's everyday helpers without a client: text drawn with
// rectangles, the canvases a game draws through, keys pressed and released,
// and the audio pacer with its sounds. Sessions run over a socket pair whose
// other end a small answering thread plays.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kit/fake_client.h"
#include "kit/session_pair.h"
#include "session_internal.h"
#include "vellitor/audio.h"
#include "vellitor/canvas.h"
#include "vellitor/encode.h"
#include "vellitor/keys.h"
#include "vellitor/server.h"
#include "vellitor/text.h"

using namespace std::chrono_literals;
namespace vs = vellitor;
namespace proto = vellitor::protocol;
using Kind = vs::DrawCall::Kind;
using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, KEY_*, the record lengths, ...

namespace {

constexpr vs::Color kInk{250, 240, 10};

// ---------------------------------------------------------------- a session on a socket pair

// The client's side of a session: answers every request as it comes, with
// the keyboard reports queued by the test (no key held when none is queued),
// and keeps every byte of the server's that is not a request.
class PairedSession {
public:
    PairedSession() {
        vs::SessionSettings settings;
        settings.replyTimeout = std::chrono::milliseconds(vtest::kWait);
        session.emplace(kit::pairSession(pair_, settings, [this](int fd) { answer(fd); }));
        session->setFrameInput(false, false);
    }
    ~PairedSession() {
        session.reset();  // closes the server's end: the answerer sees the end
        pair_.finish();
    }

    void queueReport(std::vector<std::uint8_t> keys) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(std::move(keys));
    }
    // The server's bytes after the handshake, requests left out, once `n`
    // of them have come (or the wait ran out).
    proto::Bytes drawn(std::size_t n) {
        vtest::waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return drawn_.size() >= n;
        });
        std::lock_guard<std::mutex> lock(mutex_);
        return drawn_;
    }

    std::optional<vs::Session> session;

private:
    void answer(int fd) {
        // Every packet whole, so that what is drawn can be kept.
        kit::ClientStream stream({}, true);
        kit::Answers answers;
        proto::Bytes out;
        const kit::ClientStream::OnPacket onPacket = [&](std::uint8_t type, std::size_t size,
                                                         const std::uint8_t* whole) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (proto::replyTo(type) == proto::Reply::None) drawn_.insert(drawn_.end(), whole, whole + size);
            if (proto::replyTo(type) == proto::Reply::Keyboard) {
                // The reports queued, one a request; then no key.
                answers.holdKeys(reports_.empty() ? std::vector<std::uint8_t>{} : reports_.front());
                if (!reports_.empty()) reports_.pop_front();
            }
            answers.mouse(0, 0, 0);
            answers.answer(type, &out);
        };
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
            if (r <= 0) return;
            out.clear();
            if (!stream.feed(buf, static_cast<std::size_t>(r), onPacket)) return;
            if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }

    std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> reports_;
    proto::Bytes drawn_;
    kit::PairClient pair_;  // last: its answerer uses the members above
};

// ---------------------------------------------------------------- text

// The font pixels that a text's rectangles light, as rows of '#' and '.',
// for text drawn at scale 1 with its corner at 0,0; "overlap" when two
// rectangles light the same pixel.
std::vector<std::string> lit(const std::vector<vs::Rect>& rects, int width) {
    std::vector<std::string> rows(5, std::string(static_cast<std::size_t>(width), '.'));
    for (const vs::Rect& r : rects)
        for (int y = r.y; y < r.y + r.h; y++)
            for (int x = r.x; x < r.x + r.w; x++) {
                if (y < 0 || y >= 5 || x < 0 || x >= width) return {"outside"};
                char& px = rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
                if (px == '#') return {"overlap"};
                px = '#';
            }
    return rows;
}

TEST(Text, LettersLightTheirFontPixelsOnceEach) {
    struct Case {
        std::string text;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"T", {"###", ".#.", ".#.", ".#.", ".#."}},
        {"1", {".#.", "##.", ".#.", ".#.", "###"}},
        {"H", {"#.#", "#.#", "###", "#.#", "#.#"}},
        {"8", {"###", "#.#", "###", "#.#", "###"}},
        {"!", {".#.", ".#.", ".#.", "...", ".#."}},
        {"%", {"#.#", "..#", ".#.", "#..", "#.#"}},
        // Lower case is upper case; a space and an unknown character leave a gap.
        {"h-i", {"#.#.....###", "#.#......#.", "###.###..#.", "#.#......#.", "#.#.....###"}},
        {"I I", {"###.....###", ".#.......#.", ".#.......#.", ".#.......#.", "###.....###"}},
        {"I~I", {"###.....###", ".#.......#.", ".#.......#.", ".#.......#.", "###.....###"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<vs::Rect> rects;
        vs::textRects(rects, c.text, 0, 0, 1, kInk);
        EXPECT_EQ(lit(rects, vs::textWidth(c.text, 1)), c.rows);
        for (const vs::Rect& r : rects) EXPECT_EQ(r.color.r, kInk.r);
    }
    // Every glyph the font has lights something, each pixel once, inside its cell.
    for (int ch = 1; ch < 128; ch++) {
        if (!vs::hasGlyph(char(ch)) || ch == ' ') continue;
        SCOPED_TRACE(std::string(1, char(ch)));
        std::vector<vs::Rect> rects;
        vs::textRects(rects, std::string(1, char(ch)), 0, 0, 1, kInk);
        const auto rows = lit(rects, 3);
        ASSERT_EQ(rows.size(), 5u) << rows[0];
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                [](const std::string& r) { return r.find('#') != std::string::npos; }));
    }
}

TEST(Text, ScaleAndPlaceMoveEveryRectangle) {
    std::vector<vs::Rect> one, big;
    vs::textRects(one, "A7", 0, 0, 1, kInk);
    vs::textRects(big, "A7", 100, -20, 4, kInk);
    ASSERT_EQ(one.size(), big.size());
    for (std::size_t i = 0; i < one.size(); i++) {
        EXPECT_EQ(big[i].x, 100 + 4 * one[i].x);
        EXPECT_EQ(big[i].y, -20 + 4 * one[i].y);
        EXPECT_EQ(big[i].w, 4 * one[i].w);
        EXPECT_EQ(big[i].h, 4 * one[i].h);
    }
    // Far out, the records are clamped, never wrapped round to the other side.
    std::vector<vs::Rect> far;
    vs::textRects(far, "WWWW", 32760, 32760, 2, kInk);
    ASSERT_FALSE(far.empty());
    for (const vs::Rect& r : far) {
        EXPECT_GE(r.x, 32760);
        EXPECT_GE(r.y, 32760);
    }
}

TEST(Text, WidthCountsCharactersNotBytes) {
    struct Case {
        std::string text;
        int scale, width;
    } cases[] = {
        {"", 3, 0},
        {"A", 1, 3},
        {"AB", 1, 7},
        {"SCORE 120", 3, 9 * 12 - 3},
        {"\xc3\xa9t\xc3\xa9", 2, 3 * 8 - 2},  // "été": three characters, five bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vs::textWidth(c.text, c.scale), c.width);
        EXPECT_EQ(vs::textHeight(c.scale), 5 * c.scale);
    }
    // A character of several bytes takes one place: the t is drawn second.
    std::vector<vs::Rect> rects;
    vs::textRects(rects, "\xc3\xa9t", 0, 0, 1, kInk);
    ASSERT_FALSE(rects.empty());
    EXPECT_EQ(std::min_element(rects.begin(), rects.end(), [](auto& a, auto& b) { return a.x < b.x; })->x,
              vs::kGlyphAdvance);
    for (int bad : {0, -1, 1001}) {
        std::vector<vs::Rect> out;
        EXPECT_THROW(vs::textRects(out, "A", 0, 0, bad, kInk), vs::Error) << bad;
        EXPECT_THROW(vs::textWidth("A", bad), vs::Error) << bad;
    }
}

// ---------------------------------------------------------------- canvases

std::vector<std::uint8_t> picture(int w, int h, std::uint8_t seed) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4));
    for (std::size_t i = 0; i < px.size(); i++) px[i] = static_cast<std::uint8_t>(seed + i * 7);
    return px;
}

// A frame that uses every call of a canvas.
void scene(vs::Canvas& c, const std::vector<std::uint8_t>& pixels, const vs::Sprite& sprite) {
    c.fillScreen({1, 2, 3});
    std::vector<vs::Point> many;
    for (int i = 0; i < 300; i++) many.push_back({std::int16_t(i), std::int16_t(-i)});
    c.points(many, {4, 5, 6});
    c.fillRects({{1, 2, 3, 4, {7, 8, 9}}});
    c.drawRects({{-5, 6, 7, 8, {10, 11, 12}}, {0, 0, 1, 1, {1, 1, 1}}});
    c.fillEllipses({{30, 40, 5, 6, {13, 14, 15}}});
    c.drawEllipses({{50, 60, 7, 8, {16, 17, 18}}});
    c.image(-3, 9, 4, 2, pixels);
    c.draw(sprite, 20, 21);
    vs::drawText(c, "OK", 2, 3, 2, kInk);
}

// Replays what a recording canvas kept into another canvas.
void replay(const vs::RecordingCanvas& rec, vs::Canvas& into) {
    for (const vs::DrawCall& call : rec.calls()) {
        switch (call.kind) {
        case Kind::FillScreen: into.fillScreen(call.color); break;
        case Kind::Points: into.points(call.points, call.color); break;
        case Kind::FillRects: into.fillRects(call.rects); break;
        case Kind::DrawRects: into.drawRects(call.rects); break;
        case Kind::FillEllipses: into.fillEllipses(call.ellipses); break;
        case Kind::DrawEllipses: into.drawEllipses(call.ellipses); break;
        case Kind::Image: into.image(call.x, call.y, call.w, call.h, call.rgba); break;
        case Kind::Sprite: into.draw(call.sprite, call.x, call.y); break;
        case Kind::Frame: into.draw(*call.frame); break;
        }
    }
}

TEST(Canvas, SessionFrameAndRecordingDrawTheSameBytes) {
    const std::vector<std::uint8_t> pixels = picture(4, 2, 3);
    const vs::Sprite sprite(3, 3, picture(3, 3, 40));

    vs::Frame frame;
    scene(frame, pixels, sprite);
    ASSERT_FALSE(frame.bytes().empty());

    // A session sends exactly the frame's bytes for the same calls.
    PairedSession pair;
    scene(*pair.session, pixels, sprite);
    pair.session->flush();
    EXPECT_EQ(pair.drawn(frame.bytes().size()), frame.bytes());

    // A recording keeps every call whole, in order: replayed, it draws the
    // same frame again, through the wrapper kept for one release too.
    vs::RecordingCanvas rec;
    scene(rec, pixels, sprite);
    vs::Frame again;
    vs::FrameCanvas toAgain(again);
    replay(rec, toAgain);
    EXPECT_EQ(again.bytes(), frame.bytes());

    // A frame drawn into a canvas is its bytes, as they are.
    vs::Frame twice;
    twice.draw(frame);
    twice.draw(twice);
    vs::Frame want;
    scene(want, pixels, sprite);
    scene(want, pixels, sprite);
    EXPECT_EQ(twice.bytes(), want.bytes());
}

TEST(Canvas, RecordingAnswersWhatWasDrawn) {
    const std::vector<std::uint8_t> pixels = picture(4, 2, 3);
    const vs::Sprite sprite(3, 3, picture(3, 3, 40));
    vs::RecordingCanvas rec;
    scene(rec, pixels, sprite);

    EXPECT_EQ(rec.calls().size(), 9u);
    EXPECT_EQ(rec.calls().front().kind, Kind::FillScreen);
    EXPECT_EQ(rec.points().size(), 300u) << "one call of 300, not split";
    EXPECT_EQ(rec.count(Kind::FillRects), 2u) << "the rectangles and the text";
    EXPECT_EQ(rec.rects(Kind::DrawRects).size(), 2u);
    EXPECT_EQ(rec.rects(Kind::DrawRects)[0].x, -5);
    const auto images = rec.calls(Kind::Image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].rgba, pixels);
    EXPECT_EQ(images[0].source, pixels.data()) << "which picture of the game's it was";
    const auto sprites = rec.calls(Kind::Sprite);
    ASSERT_EQ(sprites.size(), 1u);
    EXPECT_EQ(sprites[0].x, 20);
    EXPECT_EQ(sprites[0].w, 3);
    EXPECT_EQ(sprites[0].sprite.compressedSize(), sprite.compressedSize());
    rec.clear();
    EXPECT_TRUE(rec.calls().empty());
}

// The checks are the vocabulary's, so every canvas refuses the same calls,
// with Error(InvalidArgument), and keeps nothing of them.
TEST(Canvas, EveryCanvasRefusesTheSameCalls) {
    struct Bad {
        const char* name;
        std::function<void(vs::Canvas&)> call;
    };
    const Bad bad[] = {
        {"rectangle corner past 16 bits", [](vs::Canvas& c) { c.fillRect(40000, 0, 1, 1, kInk); }},
        {"negative width", [](vs::Canvas& c) { c.drawRect(0, 0, -1, 1, kInk); }},
        {"radius past 16 bits", [](vs::Canvas& c) { c.fillEllipse(0, 0, 70000, 1, kInk); }},
        {"ellipse centre below -32768", [](vs::Canvas& c) { c.drawEllipse(0, -40000, 1, 1, kInk); }},
        {"image of the wrong size", [](vs::Canvas& c) { c.image(0, 0, 2, 2, std::vector<std::uint8_t>(15)); }},
        {"image of no width", [](vs::Canvas& c) { c.image(0, 0, 0, 2, std::vector<std::uint8_t>()); }},
        {"null pixels", [](vs::Canvas& c) { c.image(0, 0, 1, 1, nullptr, 4); }},
        {"image corner past 16 bits", [](vs::Canvas& c) { c.image(0, 33000, 1, 1, std::vector<std::uint8_t>(4)); }},
        {"empty sprite", [](vs::Canvas& c) { c.draw(vs::Sprite(), 0, 0); }},
        {"sprite corner past 16 bits",
         [](vs::Canvas& c) { c.draw(vs::Sprite(1, 1, std::vector<std::uint8_t>(4)), -33000, 0); }},
    };
    PairedSession pair;
    vs::Frame frame;
    vs::RecordingCanvas rec;
    for (const Bad& b : bad) {
        for (vs::Canvas* c : std::initializer_list<vs::Canvas*>{&*pair.session, &frame, &rec}) {
            SCOPED_TRACE(b.name);
            try {
                b.call(*c);
                ADD_FAILURE() << "accepted";
            } catch (const vs::Error& e) {
                EXPECT_EQ(e.code(), vs::ErrorCode::InvalidArgument) << e.what();
            }
        }
    }
    EXPECT_TRUE(frame.bytes().empty());
    EXPECT_TRUE(rec.calls().empty());
    // Nothing of the refused calls went out; the next draws do, and a
    // session's refusals name its player.
    pair.session->fillScreen({9, 9, 9});
    pair.session->flush();
    EXPECT_EQ(pair.drawn(4), proto::fillScreen({9, 9, 9}));
    try {
        pair.session->fillRect(0, 0, -1, 0, kInk);
        ADD_FAILURE() << "accepted";
    } catch (const vs::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(pair.session->peer() + ": ", 0), 0u) << e.what();
    }
}

// ---------------------------------------------------------------- keys

TEST(Keys, PressedAndReleasedFollowTheReports) {
    struct Step {
        std::vector<std::uint8_t> report;  // taken
        bool clear;                        // clearChanges() before it
        std::vector<Key> held, pressed, released;
    };
    const Step steps[] = {
        {{}, false, {}, {}, {}},
        {{KEY_A}, false, {KEY_A}, {KEY_A}, {}},
        {{KEY_A}, true, {KEY_A}, {}, {}},  // still held: no new press
        {{KEY_A, KEY_SPACE}, true, {KEY_SPACE, KEY_A}, {KEY_SPACE}, {}},
        {{KEY_SPACE}, true, {KEY_SPACE}, {}, {KEY_A}},
        // A tap between two looks: pressed and released both, not held.
        {{KEY_LEFT}, true, {KEY_LEFT}, {KEY_LEFT}, {KEY_SPACE}},
        {{}, false, {}, {KEY_LEFT}, {KEY_SPACE, KEY_LEFT}},
        // Keys outside the table come as KEY_NONE, which is a key like any.
        {{KEY_NONE, KEY_PAGEDOWN}, true, {KEY_NONE, KEY_PAGEDOWN}, {KEY_NONE, KEY_PAGEDOWN}, {}},
        {{}, true, {}, {}, {KEY_NONE, KEY_PAGEDOWN}},
    };
    vs::Keys keys;
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (s.clear) keys.clearChanges();
        keys.take(proto::KeyboardReport{s.report});
        EXPECT_EQ(keys.heldKeys(), s.held);
        EXPECT_EQ(keys.pressedKeys(), s.pressed);
        EXPECT_EQ(keys.releasedKeys(), s.released);
        for (Key k : s.pressed) EXPECT_TRUE(keys.pressed(k));
        for (Key k : s.held) EXPECT_TRUE(keys.held(k));
        EXPECT_FALSE(keys.pressed(KEY_Z));
    }
}

TEST(Input, SessionGathersEveryReportBetweenCalls) {
    PairedSession pair;
    vs::Session& s = *pair.session;
    vs::Input in = s.input();
    EXPECT_TRUE(in.keys.heldKeys().empty());
    EXPECT_EQ(in.age.count(), 0) << "no report yet";

    // Three reports read before input() is asked: A went down and up again.
    const std::vector<std::vector<std::uint8_t>> reports = {{KEY_A}, {KEY_A, KEY_B}, {KEY_B}};
    for (const auto& report : reports) pair.queueReport(report);
    for (int i = 0; i < 3; i++) s.keyboard();
    in = s.input();
    EXPECT_EQ(in.keys.pressedKeys(), (std::vector<Key>{KEY_A, KEY_B}));
    EXPECT_EQ(in.keys.releasedKeys(), std::vector<Key>{KEY_A});
    EXPECT_EQ(in.keys.heldKeys(), std::vector<Key>{KEY_B});
    EXPECT_TRUE(in.pressed(KEY_A) && in.released(KEY_A) && !in.held(KEY_A));
    EXPECT_GT(in.age.count(), 0);

    // Asked again with no report since: the changes were taken already.
    in = s.input();
    EXPECT_FALSE(in.pressed(KEY_A) || in.pressed(KEY_B) || in.released(KEY_A));
    EXPECT_TRUE(in.held(KEY_B));

    // The reports present() asks for count too, and the old keys() shares
    // input()'s record of presses (kept for one release).
    s.setFrameInput(true, false);
    pair.queueReport({});
    s.present();
    EXPECT_TRUE(vtest::waitUntil([&] { return s.keys().released(KEY_B); }));
    EXPECT_FALSE(s.input().released(KEY_B)) << "keys() took the change already";
}

// ---------------------------------------------------------------- audio

double loudness(const std::vector<std::uint8_t>& s) {
    double peak = 0;
    for (std::uint8_t v : s) peak = std::max(peak, std::abs(int(v) - 128) / 127.0);
    return peak;
}
bool silent(const std::vector<std::uint8_t>& s) {
    return std::all_of(s.begin(), s.end(), [](std::uint8_t v) { return v == 128; });
}

TEST(AudioPacer, KeepsOneFrameAheadWithoutFlooding) {
    constexpr int kFps = 30;
    vs::AudioPacer pacer(kFps);
    const std::size_t frame = pacer.frameSamples();
    ASSERT_EQ(frame, 1470u);

    // Steady play: one frame's worth each frame, one frame ahead of the clock.
    double sent = 0;
    for (int i = 0; i < 10 * kFps; i++) {
        std::size_t n = pacer.due(i / static_cast<double>(kFps));
        EXPECT_NEAR(static_cast<double>(n), frame, 1.0) << "frame " << i;
        sent += static_cast<double>(n);
    }
    EXPECT_NEAR(sent, 10.0 * vs::kSampleRate, 2.0);  // 10 s: 300 frames incl. the lead
    EXPECT_EQ(pacer.due(299.0 / kFps), 0u) << "asked twice in one frame";

    // A stall of a second: the queue ran dry. Refill the lead, then back to
    // one frame a frame instead of sending the whole second.
    std::size_t afterStall = pacer.due(11.0);
    EXPECT_EQ(afterStall, 2 * frame);
    EXPECT_NEAR(static_cast<double>(pacer.due(11.0 + 1.0 / kFps)), frame, 1.0);

    // Frames late and early even out: what is sent follows the clock.
    vs::AudioPacer jittery(60);
    double total = 0;
    for (double t : {0.0, 0.03, 0.031, 0.05, 0.07, 0.1, 0.12, 0.15, 0.17, 0.2})
        total += static_cast<double>(jittery.next(t).size());
    EXPECT_NEAR(total, 0.2 * vs::kSampleRate + 735, 2.0);
}

TEST(AudioPacer, EffectsMixOverTheMusicAndEnd) {
    const vs::Sound up(std::vector<std::uint8_t>(1000, 128 + 40)),
        down(std::vector<std::uint8_t>(500, 128 - 30));
    vs::AudioPacer pacer(30);
    EXPECT_TRUE(silent(pacer.next(0.0))) << "nothing playing: silence, never nothing";

    pacer.play(up);
    pacer.play(down, 2.0);
    EXPECT_EQ(pacer.playing(), 2u);
    const auto chunk = pacer.next(1.0 / 30);
    ASSERT_GE(chunk.size(), 1001u);
    EXPECT_EQ(chunk[0], 128 + 40 - 60);
    EXPECT_EQ(chunk[499], 128 + 40 - 60);
    EXPECT_EQ(chunk[500], 128 + 40) << "the short effect ended";
    EXPECT_EQ(chunk[1000], 128) << "both ended";
    EXPECT_EQ(pacer.playing(), 0u);

    // Loud effects clip at the ends of the range instead of wrapping round.
    for (int i = 0; i < 4; i++) pacer.play(up);
    auto loud = pacer.next(2.0 / 30);
    EXPECT_EQ(loud[0], 255);
    pacer.stopAll();
    EXPECT_TRUE(silent(pacer.next(3.0 / 30)));

    // Music loops under the effects until it is taken away.
    pacer.setMusic(vs::Sound({128 + 10, 128 - 10, 128}), 1.0);
    auto music = pacer.next(4.0 / 30);
    ASSERT_GE(music.size(), 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(music.begin(), music.begin() + 6),
              (std::vector<std::uint8_t>{138, 118, 128, 138, 118, 128}));
    pacer.setMusic({});
    EXPECT_TRUE(silent(pacer.next(5.0 / 30)));
}

TEST(AudioPacer, MadeSoundsAndRefusals) {
    const vs::Sound beep = vs::Sound::tone(880, 220, 0.25, 0.5), bang = vs::Sound::noise(0.5, 0.8);
    struct Case {
        const char* name;
        const vs::Sound& sound;
        std::size_t size;
        double peak;
    } cases[] = {{"tone", beep, 11025, 0.5}, {"noise", bang, 22050, 0.8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sound.size(), c.size);
        const auto& s = c.sound.samples();
        const std::vector<std::uint8_t> start(s.begin(), s.begin() + 2205), end(s.end() - 200, s.end());
        EXPECT_GT(loudness(start), c.peak / 3) << "loud at the start";
        EXPECT_LE(loudness(s), c.peak + 0.01) << "never above its volume";
        EXPECT_LT(loudness(end), c.peak / 20) << "faded out at the end";
    }
    // A falling tone: more zero crossings in its first tenth than its last.
    auto crossings = [&](std::size_t from, std::size_t to) {
        int n = 0;
        for (std::size_t i = from + 1; i < to; i++)
            n += (beep.samples()[i] >= 128) != (beep.samples()[i - 1] >= 128);
        return n;
    };
    EXPECT_GT(crossings(0, 1100), 2 * crossings(9900, 11000));
    EXPECT_EQ(vs::Sound::fromFloats({-2, -1, 0, 0.5f, 1, 7}).samples(),
              (std::vector<std::uint8_t>{1, 1, 128, 192, 255, 255}));

    const std::function<void()> refused[] = {
        [] { vs::AudioPacer(0); },
        [] { vs::AudioPacer(std::nan("")); },
        [] { vs::Sound::tone(0, 440, 1); },
        [] { vs::Sound::tone(440, 30000, 1); },
        [] { vs::Sound::tone(440, 440, -1); },
        [] { vs::Sound::tone(440, 440, 61); },
        [] { vs::Sound::noise(1, 1.5); },
        [] { vs::AudioPacer(30).play(vs::Sound({1}), -1); },
    };
    for (std::size_t i = 0; i < std::size(refused); i++)
        EXPECT_THROW(refused[i](), vs::Error) << "case " << i;
}

TEST(AudioPacer, SendsItsChunkToTheSession) {
    PairedSession pair;
    vs::AudioPacer pacer(30);
    pacer.play(vs::Sound(std::vector<std::uint8_t>(100, 200)));
    const auto t0 = std::chrono::steady_clock::now();
    pacer.send(*pair.session);  // the first call is time 0: a frame's lead
    pacer.send(*pair.session);  // at once again: only what the clock moved on since
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pair.session->flush();
    std::this_thread::sleep_for(50ms);
    const proto::Bytes sent = pair.drawn(5 + 1470);
    ASSERT_GE(sent.size(), 5u + 1470u);
    EXPECT_EQ(sent[0], PKT_AUDIO);
    EXPECT_EQ(sent[1] | sent[2] << 8, 1470);
    EXPECT_EQ(sent[5], 200);
    EXPECT_EQ(sent[5 + 100], 128);
    // The second chunk, if any: its header and the samples of the time between the calls.
    const double second = static_cast<double>(sent.size() - (5 + 1470));
    EXPECT_LE(second, second == 0 ? 0 : 5 + took * vs::kSampleRate + 1) << "more than the clock moved on";
}

}  // namespace
