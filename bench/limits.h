// The limits the client is measured against: the same SDL and liblz4 calls
// made in-process, with no network, and a plain TCP ping-pong.
//
// "The same calls" includes the client's SDL_RenderFlush after each packet's
// rectangles or points, each ellipse and each image, which bounds SDL's
// queue (and keeps it in the caches).
#pragma once

#include <SDL.h>

#include <string>
#include <vector>

#include "scene.h"

namespace bench {

// SDL as the client has it headless: dummy video driver, its default (software)
// renderer on a kWidth x kHeight window, render batching on; dummy audio
// driver, the client's audio format.
class InProcess {
public:
    InProcess();
    ~InProcess();
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

    std::string rendererName() const;

    // Where a frame's image is decoded: into a kept buffer that
    // SDL_UpdateTexture then copies into a kept texture, or straight into the
    // locked pixels of a kept streaming texture (as the client does when the
    // texture's rows fit the image).
    enum class Decode { IntoBuffer, IntoTexture };
    // Decode, SDL_RenderCopy (blended), flush, SDL_RenderPresent; frames per
    // second.
    double imageFrames(const Scene& scene, Decode decode, double seconds);
    // Per record: SDL_SetRenderDrawColor with SDL_RenderFillRect or
    // SDL_RenderDrawRect, or SDL2_gfx's filledEllipseRGBA or ellipseRGBA;
    // a flush after each batch of rectangles and each ellipse;
    // SDL_RenderPresent after each kPacketsPerFrame batches. Records per second.
    double shapeRecords(const Scene& scene, vellitor::protocol::PacketType type, double seconds);
    // Per point: SDL_SetRenderDrawColor and SDL_RenderDrawPoint; a flush after
    // each batch. Points per second.
    double points(const Scene& scene, double seconds);
    // SDL_QueueAudio of the scene's chunk until `bytes` are queued; MB/s.
    double audio(const Scene& scene, std::size_t bytes);

private:
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_AudioDeviceID audio_ = 0;
};

// Round trips of a plain TCP ping-pong with a second process on loopback: one
// byte out, five back, with the same pauses as the client's idle requests.
// Microseconds.
std::vector<double> pingPong(double seconds);

// The pause before each idle request: long enough for the peer to go back to
// waiting, short enough for many samples.
void idlePause();

}  // namespace bench
