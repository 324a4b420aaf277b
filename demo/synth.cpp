#include "synth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

namespace demo {

namespace {

constexpr float kRate = kSampleRate;
constexpr std::uint32_t kStep = kSampleRate / 5;  // a tune step lasts 0.2 s

// The tune: A minor pentatonic over A, F, C, G. MIDI numbers, 0 for a rest.
constexpr int kMelody[32] = {69, 0, 72, 74, 76, 0, 74, 72, 69, 0,  67, 64, 67, 69, 0, 0,
                             72, 0, 74, 76, 79, 0, 76, 74, 76, 74, 72, 67, 69, 0,  0, 0};
constexpr int kBass[4] = {45, 41, 48, 43};  // one per 8 steps

float hz(int midi) { return 440.0f * std::pow(2.0f, static_cast<float>(midi - 69) / 12.0f); }
float square(float phase, float duty) { return phase - std::floor(phase) < duty ? 1.0f : -1.0f; }
float triangle(float phase) {
    float p = phase - std::floor(phase);
    return 4 * std::fabs(p - 0.5f) - 1;
}
float saw(float phase) { return 2 * (phase - std::floor(phase)) - 1; }

float duration(Sound s) {
    switch (s) {
    case Sound::Shoot: return 0.12f;
    case Sound::Boom: return 0.5f;
    case Sound::Catch: return 0.21f;
    case Sound::Hit: return 0.6f;
    case Sound::GameOver: return 1.2f;
    case Sound::Resize: return 0.08f;
    }
    return 0;
}

}  // namespace

void Synth::play(Sound s) { voices_.push_back({s}); }

// The tune, worked out once for every player: it repeats every 32 steps
// (the melody's length and the bass line's), so one loop of it is a table
// shared by all synthesisers, read one sample at a time.
const std::vector<float>& tuneLoop() {
    static const std::vector<float> loop = [] {
        std::vector<float> out(32 * kStep);
        for (std::uint32_t i = 0; i < out.size(); i++) {
            const std::uint32_t step = i / kStep;
            const float t = static_cast<float>(i % kStep) / kRate;  // s into the step
            float v = 0;
            if (int note = kMelody[step % 32]; note != 0) {
                float env = std::min(1.0f, t * 200) * std::exp(-t * 9);
                v += 0.09f * env * square(hz(note) * t, 0.25f);
            }
            const int bass = kBass[(step / 8) % 4];
            const float tb = static_cast<float>(i % (2 * kStep)) / kRate;
            v += 0.16f * std::min(1.0f, tb * 100) * std::exp(-tb * 2) * triangle(hz(bass) * tb);
            out[i] = v;
        }
        return out;
    }();
    return loop;
}

namespace {

// One effect as it is worked out, sample by sample.
struct Voice {
    Sound sound;
    std::uint32_t t = 0;  // samples since it started
    float phase = 0;      // cycles, for sweeping pitches
    float low = 0;        // low-pass state for noise
    float env = 1;        // decaying loudness
};

float noise(std::uint32_t& seed) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return static_cast<float>(seed & 0xFFFF) / 32768.0f - 1;
}

// Advances v by one sample; NaN when it has ended. Effects decay by one
// factor a sample: no exp or pow per sample.
float effect(Voice& v, std::uint32_t& seed) {
    float sec = static_cast<float>(v.t) / kRate, dur = duration(v.sound);
    if (sec >= dur) return NAN;
    float left = 1 - sec / dur, f = 0, out = 0;
    switch (v.sound) {
    case Sound::Shoot:
        f = 1500 * left * left + 250;
        out = 0.2f * left * square(v.phase, 0.5f);
        break;
    case Sound::Boom: {
        static const float kDecay = std::exp(-7 / kRate);
        v.low += 0.15f * (noise(seed) - v.low);
        out = 0.9f * v.env * v.low * 2;
        v.env *= kDecay;
        break;
    }
    case Sound::Catch:
        f = sec < 0.07f ? 988 : sec < 0.14f ? 1319 : 1760;
        out = 0.16f * left * square(v.phase, 0.5f);
        break;
    case Sound::Hit:
        f = 200 * left + 40;
        out = 0.4f * left * std::sqrt(left) * (0.7f * saw(v.phase) + 0.3f * noise(seed));
        break;
    case Sound::GameOver: {
        static constexpr float kNotes[4] = {392, 330, 262, 196};
        static const float kDecay = std::exp(-4 / kRate);
        constexpr std::uint32_t kNote = static_cast<std::uint32_t>(0.3f * kRate);
        std::uint32_t n = std::min<std::uint32_t>(3, v.t / kNote);
        if (v.t == n * kNote) v.env = 1;  // each note starts loud
        f = kNotes[n];
        out = 0.3f * v.env * triangle(v.phase);
        v.env *= kDecay;
        break;
    }
    case Sound::Resize:
        f = 660 + 330 * (1 - left);
        out = 0.12f * square(v.phase, 0.5f);
        break;
    }
    v.phase += f / kRate;
    if (v.phase >= 1) v.phase -= 1;
    v.t++;
    return out;
}

constexpr Sound kSounds[] = {Sound::Shoot, Sound::Boom,     Sound::Catch,
                             Sound::Hit,   Sound::GameOver, Sound::Resize};

// Every effect worked out once, for every player and every time it is
// played: a server with hundreds of players mixes from these tables rather
// than synthesising each effect again for each of them.
const std::vector<float>& effectTable(Sound s) {
    static const auto tables = [] {
        std::array<std::vector<float>, std::size(kSounds)> all;
        std::uint32_t seed = 0x9E3779B9u;
        for (Sound sound : kSounds) {
            Voice v{sound};
            auto& table = all.at(static_cast<std::size_t>(sound));
            for (float x = effect(v, seed); !std::isnan(x); x = effect(v, seed)) table.push_back(x);
        }
        return all;
    }();
    return tables.at(static_cast<std::size_t>(s));
}

// A mixed sample as the client plays it: rounded half away from zero, and
// clipped to -127..127 after rounding, which gives what clipping the mix to
// -1..1 first would give, without a branch (each voice adds at most 1, so
// the mix stays far inside what an int holds).
std::uint8_t toSample(float mixed) {
    const float y = 127 * mixed;
    return static_cast<std::uint8_t>(128 +
                                     std::clamp(static_cast<int>(y + std::copysign(0.5f, y)), -127, 127));
}

// The two loops of every player's sound, in blocks of 16 samples that the
// compiler turns into vector instructions even where it would not vectorise
// a loop of unknown length (-O2), then the rest one by one.
constexpr std::size_t kBlock = 16;

void addTo(float* __restrict mix, const float* __restrict effect, std::size_t n) {
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        float* to = mix + i;
        const float* from = effect + i;
        for (std::size_t j = 0; j < kBlock; j++) to[j] += from[j];
    }
    for (; i < n; i++) mix[i] += effect[i];
}

void toSamples(const float* __restrict mix, std::uint8_t* __restrict out, std::size_t n) {
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        const float* from = mix + i;
        std::uint8_t* to = out + i;
        for (std::size_t j = 0; j < kBlock; j++) to[j] = toSample(from[j]);
    }
    for (; i < n; i++) out[i] = toSample(mix[i]);
}

// The tune's loop as samples: what is sent while no effect sounds.
const std::vector<std::uint8_t>& tuneSamples() {
    static const std::vector<std::uint8_t> samples = [] {
        std::vector<std::uint8_t> out;
        for (float x : tuneLoop()) out.push_back(toSample(x));
        return out;
    }();
    return samples;
}

}  // namespace

std::vector<std::uint8_t> Synth::render(std::size_t n) {
    std::vector<std::uint8_t> out;
    render(n, out);
    return out;
}

void Synth::render(std::size_t n, std::vector<std::uint8_t>& out) {
    out.resize(n);
    // Only the samples where an effect sounds are mixed, in floats: the tune's
    // loop in at most two pieces, each effect's table added on. The rest is
    // the tune as it is, or silence.
    std::size_t mixed = 0;
    for (const Playing& v : voices_) mixed = std::max(mixed, std::min(n, effectTable(v.sound).size() - v.t));
    std::vector<float>& mix = mix_;
    mix.resize(mixed);
    if (music_) {
        const std::vector<float>& loop = tuneLoop();
        const std::vector<std::uint8_t>& tune = tuneSamples();
        for (std::size_t done = 0; done < n;) {
            const std::size_t from = (clock_ + done) % loop.size();
            const std::size_t k = std::min(n - done, loop.size() - from);
            const std::size_t m = done < mixed ? std::min(k, mixed - done) : 0;  // of them mixed
            std::copy_n(loop.begin() + static_cast<std::ptrdiff_t>(from), m,
                        mix.begin() + static_cast<std::ptrdiff_t>(done));
            std::copy_n(tune.begin() + static_cast<std::ptrdiff_t>(from + m), k - m,
                        out.begin() + static_cast<std::ptrdiff_t>(done + m));
            done += k;
        }
    } else {
        std::fill(mix.begin(), mix.end(), 0.0f);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(mixed), out.end(), std::uint8_t{128});
    }
    clock_ += n;
    for (Playing& v : voices_) {
        const std::vector<float>& table = effectTable(v.sound);
        const std::size_t k = std::min(n, table.size() - v.t);
        addTo(mix.data(), table.data() + v.t, k);
        v.t += k;
    }
    voices_.erase(std::remove_if(voices_.begin(), voices_.end(),
                                 [](const Playing& v) { return v.t >= effectTable(v.sound).size(); }),
                  voices_.end());
    toSamples(mix.data(), out.data(), mixed);
}

}  // namespace demo
