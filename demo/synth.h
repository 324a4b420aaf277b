// The game's sound: a looping tune and the effects, mixed to unsigned 8-bit
// mono samples at 44100 Hz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "game.h"

namespace demo {

constexpr int kSampleRate = 44100;

class Synth {
public:
    void play(Sound s);
    // The next n samples: the tune with every effect that is still sounding.
    std::vector<std::uint8_t> render(std::size_t n);
    void setMusic(bool on) { music_ = on; }
    std::size_t voices() const { return voices_.size(); }

private:
    // An effect being played; its samples are tables that every synthesiser shares.
    struct Playing {
        Sound sound;
        std::size_t t = 0;  // samples of it played so far
    };

    std::vector<Playing> voices_;
    std::vector<float> mix_;  // render()'s scratch
    std::uint64_t clock_ = 0;
    bool music_ = true;
};

// How many samples to send each frame so that the client's queue stays about
// one frame ahead of what it has played, without flooding it: after a stall
// (the queue ran dry) it refills the lead and forgets the gap.
class AudioPacer {
public:
    explicit AudioPacer(double framesPerSecond);
    // The samples due at this time since the first call; they count as sent.
    std::size_t due(double elapsedSeconds);
    std::size_t frameSamples() const { return frame_; }

private:
    std::size_t frame_;
    double sent_ = 0;
};

}  // namespace demo
