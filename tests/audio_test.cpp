// Audio playback through SDL's disk driver, which writes what the device
// plays to a file in real time (about 44100 bytes a second): silence (0x80)
// while the queue is empty, the queued samples otherwise. The samples sent
// here never hold 0x80, so a file must read as silence, the expected run of
// samples once, then silence again: anything else was played that should not
// have been, or was played out of order or broken up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "session.h"

using namespace vtest;
namespace proto = vellitor::protocol;

namespace {

constexpr std::uint8_t kSilence = 0x80;

// Samples that no silence or other chunk can be mistaken for.
Bytes samples(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x >> 24);
        if (v == kSilence) v = 0x7F;
    }
    return b;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t find(const Bytes& hay, const Bytes& needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : static_cast<std::size_t>(it - hay.begin());
}

// The file is silence, then run once, then silence.
::testing::AssertionResult playedExactly(const Bytes& file, const Bytes& run) {
    std::size_t at = find(file, run);
    if (at == std::string::npos)
        return ::testing::AssertionFailure() << "the " << run.size() << " samples were not played as one run";
    for (std::size_t i = 0; i < file.size(); i++) {
        if (i >= at && i < at + run.size()) continue;
        if (file[i] != kSilence)
            return ::testing::AssertionFailure() << "byte " << i << " of the file is " << int(file[i])
                                                 << ", not silence (the run is at " << at << ")";
    }
    return ::testing::AssertionSuccess();
}

// A client playing into its own file, through SDL's disk driver.
struct AudioSession : Session {
    explicit AudioSession(const std::string& audioFile, std::uint64_t addressSpaceLimit = 0) {
        options.audioFile = audioFile;
        options.addressSpaceLimit = addressSpaceLimit;
    }

    std::string path() const { return client->dir() + "/" + options.audioFile; }
    Bytes played() const { return readFile(path()); }
    bool waitPlayed(const Bytes& run, Duration timeout = kWait) const {
        return waitUntil([&] { return find(played(), run) != std::string::npos; }, timeout);
    }
    // Waits for the device to play this many more bytes, silence or not.
    bool waitMorePlayed(std::size_t bytes) const {
        std::size_t from = played().size();
        return waitUntil([&] { return played().size() >= from + bytes; });
    }
};

TEST(Audio, ChunksPlayInOrderUnbrokenAndUnchanged) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
    };
    // Each sequence opens with a chunk longer than a device buffer (1024
    // bytes), so the queue cannot run dry while the rest is being queued.
    const Case cases[] = {
        {"back to back", {4000, 3000, 2000}},
        {"odd lengths", {3001, 1, 3, 1001}},
        {"empty chunks between", {3000, 0, 1, 0, 2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioSession s("played.raw");
        ASSERT_TRUE(s.start());
        std::vector<Bytes> chunks, packets;
        for (std::size_t i = 0; i < c.lengths.size(); i++) {
            chunks.push_back(samples(c.lengths[i], static_cast<std::uint32_t>(i + 1)));
            packets.push_back(proto::audio(chunks.back()));
        }
        ASSERT_TRUE(s.server.send(concat(packets)));
        EXPECT_TRUE(s.refreshAnswered()) << "the stream fell out of step";
        Bytes run = concat(chunks);
        ASSERT_TRUE(s.waitPlayed(run));
        EXPECT_TRUE(playedExactly(s.played(), run));
    }
}

TEST(Audio, ChunkCutOffByClosedConnectionIsNotPlayed) {
    AudioSession s("played.raw");
    ASSERT_TRUE(s.start());
    Bytes whole = samples(3000, 1);
    ASSERT_TRUE(s.server.send(proto::audio(whole)));
    ASSERT_TRUE(s.waitPlayed(whole));

    Bytes cut = samples(6000, 2);
    Bytes packet = proto::audio(cut);
    packet.resize(packet.size() - 3500);
    ASSERT_TRUE(s.server.send(packet));
    // Give a client that queued the samples as they came in time to play them.
    ASSERT_TRUE(s.waitMorePlayed(8192));
    s.server.closeConnection();

    expectFailureExit(*s.client, "Failed to receive packet type");
    EXPECT_TRUE(playedExactly(s.played(), whole));
}

TEST(Audio, WithoutDeviceEveryChunkIsReadAndDropped) {
    // The disk driver cannot create its file in a missing directory, so no
    // device opens.
    AudioSession s("missing/played.raw");
    ASSERT_TRUE(s.start());
    Bytes stream = concat({proto::audio({}), proto::audio(samples(1, 1)), proto::audio(samples(3, 2)),
                           proto::audio(samples(1 << 20, 3)), proto::fillScreen({10, 200, 30})});
    ASSERT_TRUE(s.server.send(stream));
    auto frame = s.present();
    ASSERT_TRUE(frame) << "the stream fell out of step";
    EXPECT_EQ(frame->count(Pixel{10, 200, 30}), s.width * s.height);
    EXPECT_TRUE(s.server.quietFor(200ms));

    std::string log = s.client->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "only the connection lines:\n" << log;
    std::ifstream file(s.path());
    EXPECT_FALSE(file.good()) << "a device was opened after all";
}

// Sends a chunk header announcing length bytes, then that many filler bytes,
// then a small chunk: the small chunk must be the only thing ever played, and
// since it plays after anything queued before it, nothing of the filler was.
void expectConsumedNotQueued(AudioSession& s, std::uint32_t length) {
    ASSERT_TRUE(s.server.send(proto::audioHeader(length)));
    // A client that lost step reads the filler as packet types, each of them
    // unknown and logged: stop at the first such line rather than feed it
    // gigabytes one byte at a time.
    constexpr std::uint32_t kPiece = 1u << 20;
    for (std::uint32_t left = length; left > 0;) {
        std::uint32_t n = std::min(left, kPiece);
        ASSERT_TRUE(s.server.sendFiller(n, 0x11)) << (length - left) << " bytes of the chunk were taken";
        ASSERT_EQ(s.client->countLog("Unknown packet type"), 0) << "the chunk was read as packets";
        left -= n;
    }
    Bytes after = samples(2000, 7);
    ASSERT_TRUE(s.server.send(proto::audio(after)));
    ASSERT_TRUE(s.refreshAnswered()) << "the stream fell out of step";
    ASSERT_TRUE(s.waitPlayed(after));
    EXPECT_TRUE(playedExactly(s.played(), after));
}

TEST(Audio, ChunkOf2To31BytesIsConsumedNotQueued) {
    AudioSession s("played.raw");
    ASSERT_TRUE(s.start());
    expectConsumedNotQueued(s, 0x80000000u);
}

TEST(Audio, ChunkThatCannotBeAllocatedIsConsumed) {
    if (clientUnderAddressSanitizer())
        GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
    constexpr std::uint32_t kChunk = 1536u << 20;

    // What a client playing sound takes at most, to set a limit it runs
    // under but that leaves no room for the chunk.
    std::uint64_t peak = 0;
    {
        AudioSession probe("played.raw");
        ASSERT_TRUE(probe.start());
        ASSERT_TRUE(probe.server.send(proto::audio(samples(2000, 1))));
        ASSERT_TRUE(probe.refreshAnswered());
        peak = procStatusBytes(probe.client->pid(), "VmPeak");
        ASSERT_GT(peak, 0u);
    }
    std::uint64_t limit = peak + (256u << 20);
    ASSERT_LT(limit, kChunk);
    RecordProperty("client_vm_peak_kb", std::to_string(peak / 1024));

    AudioSession s("played.raw", limit);
    ASSERT_TRUE(s.start());
    expectConsumedNotQueued(s, kChunk);
}

}  // namespace
