/*
 * Brings up one headless SDL window, renderer and audio device, then times drawing, image decoding
 * and audio queueing on them directly. The drawing methods share a pattern: a lambda draws and
 * presents one frame, runs untimed first to warm up, and then goes to framesPerSecond, whose rate
 * is scaled to records or points where needed. They all use the one renderer, so each sets the
 * draw colour it needs. The round-trip measurement uses none of that SDL state: it forks a peer
 * process and times requests to it over loopback.
 */
#include "limits.h"

#include <SDL2_gfxPrimitives.h>
#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "link.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace bench {

// The environment and hints are set before SDL_Init because SDL picks its drivers and installs its
// signal handlers there. A failing step throws with SDL's own error text.
InProcess::InProcess() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("SDL_VIDEO_DUMMY_SAVE_FRAMES");
    unsetenv("SDL_RENDER_DRIVER");  // naming a driver would turn batching off
    // Without this hint SDL turns SIGINT and SIGTERM into quit events, and since nothing here
    // polls for events, Ctrl-C would no longer stop the program.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO) < 0)
        throw Failure(std::string("SDL_Init: ") + SDL_GetError());
    if (SDL_CreateWindowAndRenderer(kWidth, kHeight, 0, &window_, &renderer_) < 0)
        throw Failure(std::string("SDL_CreateWindowAndRenderer: ") + SDL_GetError());
    SDL_AudioSpec want;
    // Zeroing leaves the callback null, which puts the device in queue mode; SDL_QueueAudio is
    // refused on a device that has a callback.
    SDL_zero(want);
    want.freq = AUDIO_FREQUENCY;
    want.format = AUDIO_U8;
    want.channels = 1;
    want.samples = AUDIO_BUFFER_FRAMES;
    audio_ = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (audio_ == 0) throw Failure(std::string("SDL_OpenAudioDevice: ") + SDL_GetError());
    // SDL opens audio devices paused, so this starts playback.
    SDL_PauseAudioDevice(audio_, 0);
}

// The renderer goes before the window it draws to, and SDL_Quit comes last because the other calls
// need SDL running.
InProcess::~InProcess() {
    if (audio_ != 0) SDL_CloseAudioDevice(audio_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    SDL_Quit();
}

std::string InProcess::rendererName() const {
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer_, &info) != 0) return "?";
    return info.name;
}

namespace {

// Runs frame() for at least seconds; how many it made per second.
template <typename Frame>
double framesPerSecond(Frame& frame, double seconds) {
    long frames = 0;
    auto start = Clock::now();
    // The test comes after the frame, so even seconds = 0 gives one frame and no division by an
    // empty run. The rate uses the time really taken: with 0.5 s asked and frames of 0.3 s, two
    // frames take 0.6 s and give 3.3 per second, not 4.
    do {
        frame();
        ++frames;
    } while (secondsSince(start) < seconds);
    return static_cast<double>(frames) / secondsSince(start);
}

}  // namespace

// Both ways decompress the same LZ4 block for every frame and differ only in where the pixels
// land, so the gap between their rates is the cost of the extra buffer and copy.
double InProcess::imageFrames(const Scene& scene, Decode decode, double seconds) {
    const bool inPlace = decode == Decode::IntoTexture;
    std::vector<std::uint8_t> decoded(inPlace ? 0 : scene.imageRgba.size());
    // SDL_LockTexture works only on streaming textures, so the access mode follows the decode
    // mode.
    SDL_Texture* texture =
        SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ABGR8888,
                          inPlace ? SDL_TEXTUREACCESS_STREAMING : SDL_TEXTUREACCESS_STATIC, kWidth, kHeight);
    if (texture == nullptr) throw Failure(std::string("SDL_CreateTexture: ") + SDL_GetError());
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    const SDL_Rect rect{0, 0, kWidth, kHeight};
    const int size = static_cast<int>(scene.imageRgba.size());
    auto decodeInto = [&](void* out) {
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(scene.imageBlock.data()),
                                    static_cast<char*>(out), static_cast<int>(scene.imageBlock.size()), size);
        // The decoder returns a negative number for a malformed block and the byte count
        // otherwise; a short result is refused too, as it would leave part of the image stale.
        if (n != size) throw Failure("LZ4_decompress_safe");
    };
    auto frame = [&] {
        if (inPlace) {
            void* pixels = nullptr;
            int pitch = 0;
            // The block decompresses to rows with no gaps, so the texture's rows must be exactly
            // kWidth * 4 bytes apart. With any padding, each row would start further off than the
            // one before, so a different pitch ends the run.
            if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0 || pitch != kWidth * 4)
                throw Failure(std::string("SDL_LockTexture: ") + SDL_GetError());
            decodeInto(pixels);
            SDL_UnlockTexture(texture);
        } else {
            decodeInto(decoded.data());
            SDL_UpdateTexture(texture, nullptr, decoded.data(), kWidth * 4);
        }
        SDL_RenderCopy(renderer_, texture, &rect, &rect);
        SDL_RenderFlush(renderer_);
        SDL_RenderPresent(renderer_);
    };
    for (int i = 0; i < 10; ++i) frame();
    double rate = framesPerSecond(frame, seconds);
    SDL_DestroyTexture(texture);
    return rate;
}

// The type selects both the scene's shapes and the call made for each. A type other than the three
// named cases is drawn as an outlined ellipse.
double InProcess::shapeRecords(const Scene& scene, PacketType type, double seconds) {
    const bool rects = type == PKT_FILL_RECTS || type == PKT_DRAW_RECTS;
    const auto& batches = rects ? scene.rects : scene.ellipses;
    auto frame = [&] {
        for (const auto& batch : batches) {
            for (const proto::Rect& s : batch) {
                SDL_Rect r{s.x, s.y, s.w, s.h};
                const proto::Color& c = s.color;
                switch (type) {
                case PKT_FILL_RECTS:
                    SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, 255);
                    SDL_RenderFillRect(renderer_, &r);
                    break;
                case PKT_DRAW_RECTS:
                    SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, 255);
                    SDL_RenderDrawRect(renderer_, &r);
                    break;
                case PKT_FILL_ELLIPSES:
                    // For ellipses, x and y are the centre and w and h are passed as the two
                    // radii, not as a box's width and height.
                    filledEllipseRGBA(renderer_, s.x, s.y, static_cast<Sint16>(s.w), static_cast<Sint16>(s.h),
                                      c.r, c.g, c.b, 255);
                    break;
                default:
                    ellipseRGBA(renderer_, s.x, s.y, static_cast<Sint16>(s.w), static_cast<Sint16>(s.h), c.r,
                                c.g, c.b, 255);
                    break;
                }
                if (!rects) SDL_RenderFlush(renderer_);
            }
            if (rects) SDL_RenderFlush(renderer_);
        }
        SDL_RenderPresent(renderer_);
    };
    frame();
    // The scene must hold kPacketsPerFrame batches of kRecordsPerPacket records each, since the
    // count comes from these constants and not from the loops. If they were 4 and 100, 50 frames
    // per second would give 20,000 records per second.
    return framesPerSecond(frame, seconds) * kPacketsPerFrame * kRecordsPerPacket;
}

double InProcess::points(const Scene& scene, double seconds) {
    auto frame = [&] {
        for (const PointBatch& batch : scene.points) {
            for (const proto::Point& p : batch.points) {
                // A batch has one colour, yet it is set again for every point, so the rate
                // includes the cost of that call.
                SDL_SetRenderDrawColor(renderer_, batch.color.r, batch.color.g, batch.color.b, 255);
                SDL_RenderDrawPoint(renderer_, p.x, p.y);
            }
            SDL_RenderFlush(renderer_);
        }
        SDL_RenderPresent(renderer_);
    };
    frame();
    return framesPerSecond(frame, seconds) * kPacketsPerFrame * kRecordsPerPacket;
}

// Whole chunks are queued, so the total can pass the bytes asked for: 10,000 bytes in chunks of
// 4,096 queue 12,288, and the rate uses that figure. The chunk must not be empty, or the loop
// would never end.
double InProcess::audio(const Scene& scene, std::size_t bytes) {
    const auto& chunk = scene.audioChunk;
    std::size_t queued = 0;
    auto start = Clock::now();
    while (queued < bytes) {
        SDL_QueueAudio(audio_, chunk.data(), static_cast<Uint32>(chunk.size()));
        queued += chunk.size();
    }
    double rate = static_cast<double>(queued) / 1e6 / secondsSince(start);
    // Cleared after the rate is taken, so that clearing is not timed and the next run starts with
    // an empty queue.
    SDL_ClearQueuedAudio(audio_);
    return rate;
}

void idlePause() {
    // The fixed seed gives each thread the same sequence of pauses in every run, and thread_local
    // spares the generator a lock.
    static thread_local std::mt19937 rng(7);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(500, 2000)(rng)));
}

std::vector<double> pingPong(double seconds) {
    Listener listener;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port());
    // The peer's answer, made before the fork: it allocates.
    const Bytes out = mouseReport(0x0201, 0x0403, 5);
    pid_t pid = fork();
    if (pid < 0) throw Failure("fork");
    if (pid == 0) {
        // The peer: blocking reads, an answer for every byte. Only
        // async-signal-safe calls here (the parent may have threads).
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(1);
        char in;
        while (read(fd, &in, 1) == 1) {
            if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
        }
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or be printed twice.
        _exit(0);
    }
    std::vector<double> samples;
    try {
        // Declared inside the try block so that it closes when the block ends; the peer leaves its
        // loop only then, and the waitpid below depends on that.
        kit::Connection conn = listener.accept();
        auto start = Clock::now();
        // Goes on past the time limit until there are 20 samples, so a very short run still has
        // enough for a median.
        while (secondsSince(start) < seconds || samples.size() < 20) {
            idlePause();
            std::uint8_t req = PKT_GET_MOUSE, reply[MOUSE_REPORT_LEN];
            // The clock starts after the pause, so a sample holds only the request and its full
            // reply; 0.00005 s is stored as 50.
            auto t = Clock::now();
            send(conn, &req, 1);
            recvExact(conn, reply, sizeof(reply));
            samples.push_back(secondsSince(t) * 1e6);
        }
    } catch (...) {
        // The peer may still be blocked in a call, so it is killed before the wait, which also
        // keeps it from staying behind as a zombie.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw;
    }
    waitpid(pid, nullptr, 0);  // our end closed: the peer's read returns 0
    return samples;
}

}  // namespace bench
