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
    void setMusic(bool on) { music_ = on; }
    std::size_t voices() const { return voices_.size(); }

private:
    struct Voice {
        Sound sound;
        std::uint32_t t = 0;  // samples since it started
        float phase = 0;      // cycles, for sweeping pitches
        float low = 0;        // low-pass state for noise
        float env = 1;        // decaying loudness
    };
    float tune();
    float effect(Voice& v);  // advances v by one sample; NaN when it has ended
    float noise();

    std::vector<Voice> voices_;
    std::uint64_t clock_ = 0;
    std::uint32_t seed_ = 0x9E3779B9u;
    bool music_ = true;
};

}  // namespace demo
