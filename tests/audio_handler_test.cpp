// The PKT_AUDIO handler in-process, with SDL_QueueAudio replaced by a
// recorder (linked with --wrap): what reaches the device's queue is seen
// exactly, which a recording of the played sound cannot show for a chunk cut
// off just before the client ends.
#include <SDL.h>
#include <SDL_net.h>
#include <gtest/gtest.h>

#include <vector>

#include "audio.h"
#include "harness.h"
#include "main.h"
#include "vellitor/encode.h"

namespace proto = vellitor::protocol;
using proto::Bytes;

namespace {

struct Queued {
    SDL_AudioDeviceID dev;
    Bytes bytes;
};
std::vector<Queued> queued;

}  // namespace

extern "C" int __wrap_SDL_QueueAudio(SDL_AudioDeviceID dev, const void* data, Uint32 len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    queued.push_back({dev, Bytes(p, p + len)});
    return 0;
}

namespace {

constexpr SDL_AudioDeviceID kDevice = 7;  // never opened: the recorder stands in for SDL

// vellitor::socket connected to a plain socket of the test's, which plays the
// server.
class AudioHandler : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(SDLNet_Init(), 0) << SDLNet_GetError(); }
    static void TearDownTestSuite() { SDLNet_Quit(); }

    void SetUp() override {
        queued.clear();
        vtest::Listener listener;
        ASSERT_TRUE(listener.ok());
        IPaddress ip;
        ASSERT_EQ(SDLNet_ResolveHost(&ip, "127.0.0.1", listener.port()), 0);
        vellitor::socket = SDLNet_TCP_Open(&ip);
        ASSERT_NE(vellitor::socket, nullptr) << SDLNet_GetError();
        vellitor::recv_reset();  // nothing read ahead from an earlier case's connection
        server_ = listener.accept();
        ASSERT_TRUE(server_.open());
        vellitor::audio_dev = kDevice;
    }

    void TearDown() override {
        server_.close();
        SDLNet_TCP_Close(vellitor::socket);
        vellitor::socket = nullptr;
        vellitor::audio_dev = 0;
    }

    // Sends a packet's payload (without its type byte: the loop has read it).
    void sendPayload(const Bytes& packet) { ASSERT_TRUE(server_.send(packet.data() + 1, packet.size() - 1)); }
    void sendMarker() { ASSERT_TRUE(server_.send(Bytes{0x5A})); }
    // The byte the loop would read next as a packet type.
    int nextByte() {
        std::uint8_t b = 0;
        return vellitor::secure_recv(vellitor::socket, &b, 1) == 1 ? b : -1;
    }

    vtest::Connection server_;
};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

TEST_F(AudioHandler, WholeChunksAreQueuedUnchangedAndTheStreamStaysInStep) {
    for (std::size_t n : {1u, 3u, 1024u, 70001u}) {
        SCOPED_TRACE(n);
        queued.clear();
        const Bytes chunk = pattern(n);
        sendPayload(proto::audio(chunk));
        sendMarker();
        vellitor::handle_audio();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].dev, kDevice);
        EXPECT_EQ(queued[0].bytes, chunk);
        EXPECT_EQ(nextByte(), 0x5A);
    }
}

TEST_F(AudioHandler, NothingIsQueuedForAnEmptyChunkOrWithoutADevice) {
    sendPayload(proto::audio({}));
    sendMarker();
    vellitor::handle_audio();
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(nextByte(), 0x5A);

    vellitor::audio_dev = 0;
    sendPayload(proto::audio(pattern(5000)));
    sendMarker();
    vellitor::handle_audio();
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(nextByte(), 0x5A);
}

TEST_F(AudioHandler, ChunkCutOffByTheConnectionIsNotQueuedAtAll) {
    struct Case {
        const char* name;
        std::size_t sent;  // payload bytes that arrive before the close
    };
    const Bytes packet = proto::audio(pattern(4000));
    for (const Case& c : {Case{"inside the length", 2}, Case{"no samples", 4}, Case{"half the samples", 2004},
                          Case{"one sample short", 4003}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(server_.send(packet.data() + 1, c.sent));
        server_.close();
        vellitor::handle_audio();
        EXPECT_TRUE(queued.empty());
        EXPECT_EQ(nextByte(), -1);
    }
}

}  // namespace
