// The game's sound: a looping tune and the effects, mixed to unsigned 8-bit
// mono samples at 44100 Hz. How many to send each frame is the server
// library's AudioPacer::due() (vellitor/audio.h).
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
    // The same into out, resized to n: a caller that keeps out allocates
    // nothing after the first frames.
    void render(std::size_t n, std::vector<std::uint8_t>& out);
    void setMusic(bool on) { music_ = on; }
    std::size_t voices() const { return voices_.size(); }

private:
    // An effect being played; its samples are tables that every synthesiser shares.
    struct Playing {
        Sound sound;
        std::size_t t = 0;  // samples of it played so far
    };

    std::vector<Playing> voices_;
    std::vector<float> mix_;  // render()'s scratch, for the samples an effect sounds in
    std::uint64_t clock_ = 0;
    bool music_ = true;
};

}  // namespace demo
