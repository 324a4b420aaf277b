/*
 * Makes short sounds as unsigned 8-bit samples centred on 128 and mixes them into chunks paced by
 * the clock. tone() and noise() compute floats in -1..1, which fromFloats() turns into samples. An
 * AudioPacer works in two steps: due() compares elapsed time with what was already sent to decide
 * how many samples to produce, and mix() adds up music and effects for that many, moving each
 * voice's position forward. send() hands the chunk to a session unless nothing is due.
 */
#include "vellitor/audio.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "vellitor/session.h"

namespace vellitor {

namespace {

[[noreturn]] void invalid(const std::string& what) { throw Error(ErrorCode::InvalidArgument, what); }

std::uint8_t toSample(float x) {
    // The scale is symmetric around 128: -1 gives 1, 0 gives 128 and 1 gives 255. Clamping first
    // keeps louder input from wrapping round in the byte.
    const float y = 127 * std::clamp(x, -1.0f, 1.0f);
    return static_cast<std::uint8_t>(128 + static_cast<int>(std::lround(y)));
}

std::size_t lengthOf(double seconds) {
    // Written as a negated range so that NaN, which fails every comparison, is rejected too.
    if (!(seconds >= 0 && seconds <= 60)) invalid("sound of " + std::to_string(seconds) + " s; 0 to 60 s");
    return static_cast<std::size_t>(std::lround(seconds * kSampleRate));
}

void checkVolume(double volume) {
    if (!(volume >= 0 && volume <= 1)) invalid("volume " + std::to_string(volume) + " is outside 0..1");
}

}  // namespace

// ---------------------------------------------------------------- Sound

Sound::Sound(std::vector<std::uint8_t> samples)
    : samples_(std::make_shared<const std::vector<std::uint8_t>>(std::move(samples))) {}

const std::vector<std::uint8_t>& Sound::samples() const {
    // A Sound without a buffer yields this shared empty vector, so callers get a valid reference
    // either way.
    static const std::vector<std::uint8_t> none;
    return samples_ ? *samples_ : none;
}

Sound Sound::fromFloats(const std::vector<float>& samples) {
    std::vector<std::uint8_t> out(samples.size());
    // NaN becomes silence, because clamp would pass it on and lround has no defined result for it.
    for (std::size_t i = 0; i < samples.size(); i++)
        out[i] = toSample(std::isnan(samples[i]) ? 0 : samples[i]);
    return Sound(std::move(out));
}

Sound Sound::tone(double fromHz, double toHz, double seconds, double volume) {
    for (double hz : {fromHz, toHz})
        if (!(hz >= 1 && hz <= kSampleRate / 2))
            invalid("pitch " + std::to_string(hz) + " Hz is outside 1..22050 Hz");
    checkVolume(volume);
    const std::size_t n = lengthOf(seconds);
    std::vector<float> out(n);
    double phase = 0;
    for (std::size_t i = 0; i < n; i++) {
        const double t = static_cast<double>(i) / static_cast<double>(n);
        // Adding up each sample's share of a cycle keeps the wave continuous while the pitch
        // slides: going from 100 to 300 Hz, the sample halfway advances by 200 / kSampleRate.
        phase += (fromHz + (toHz - fromHz) * t) / kSampleRate;
        phase -= std::floor(phase);
        // A square wave, up for the first half of a cycle and down for the second. The factor 1 -
        // t fades it in a straight line to 1/n of the volume at the last sample.
        out[i] = static_cast<float>(volume * (1 - t) * (phase < 0.5 ? 1 : -1));
    }
    return fromFloats(out);
}

Sound Sound::noise(double seconds, double volume) {
    checkVolume(volume);
    const std::size_t n = lengthOf(seconds);
    std::vector<float> out(n);
    // The fixed seed makes the noise the same on each call. It must not be zero, since the
    // xorshift steps below would then stay at zero.
    std::uint32_t seed = 0x9E3779B9u;
    float low = 0;
    for (std::size_t i = 0; i < n; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        const float white = static_cast<float>(seed & 0xFFFF) / 32768.0f - 1;
        low += 0.3f * (white - low);  // a little duller than white noise
        const float left = 1 - static_cast<float>(i) / static_cast<float>(n);
        // The squared fade leaves a quarter of the volume halfway through.
        out[i] = static_cast<float>(volume) * left * left * std::clamp(2 * low, -1.0f, 1.0f);
    }
    return fromFloats(out);
}

// ---------------------------------------------------------------- AudioPacer

AudioPacer::AudioPacer(double framesPerSecond) {
    if (!(framesPerSecond >= 1 && framesPerSecond <= 1000))
        invalid("audio pacing at " + std::to_string(framesPerSecond) + " frames a second; 1 to 1000");
    frame_ = static_cast<std::size_t>(std::lround(kSampleRate / framesPerSecond));
}

void AudioPacer::play(const Sound& effect, double volume) {
    if (!(volume >= 0 && std::isfinite(volume))) invalid("volume " + std::to_string(volume) + " is below 0");
    if (!effect.empty()) effects_.push_back({effect, 0, static_cast<float>(volume)});
}

// Music starts from its first sample even if the same sound is already playing. An empty sound
// turns it off and must not reach mix(), whose looping branch reads a sample right after going
// back to position 0.
void AudioPacer::setMusic(const Sound& music, double volume) {
    if (!(volume >= 0 && std::isfinite(volume))) invalid("volume " + std::to_string(volume) + " is below 0");
    if (music.empty())
        music_.reset();
    else
        music_ = Voice{music, 0, static_cast<float>(volume)};
}

void AudioPacer::stopAll() { effects_.clear(); }

// Aims one frame ahead of the clock and counts whole samples only. With frame_ 100, a target of
// 250.6 and sent_ 100, it returns 150 and sent_ becomes 250, so the 0.6 counts towards a later
// call.
std::size_t AudioPacer::due(double elapsedSeconds) {
    const double target = elapsedSeconds * kSampleRate + static_cast<double>(frame_);
    if (target <= sent_) return 0;
    const double n = std::floor(target - sent_);
    if (n > static_cast<double>(2 * frame_)) {
        // The client played everything it had long ago; start over one frame ahead.
        sent_ = target;
        return 2 * frame_;
    }
    sent_ += n;
    return static_cast<std::size_t>(n);
}

std::vector<std::uint8_t> AudioPacer::mix(std::size_t n) {
    std::vector<float> sum(n, 0.0f);
    auto add = [&](Voice& v, bool loop) {
        const std::vector<std::uint8_t>& s = v.sound.samples();
        for (std::size_t i = 0; i < n; i++) {
            if (v.at >= s.size()) {
                // A finished effect keeps its position at the end, which is how the removal below
                // finds it. Music wraps round, several times in one chunk if it is short.
                if (!loop) return;
                v.at = 0;
            }
            sum[i] += v.volume * static_cast<float>(static_cast<int>(s[v.at++]) - 128);
        }
    };
    if (music_) add(*music_, true);
    for (Voice& v : effects_) add(v, false);
    effects_.erase(std::remove_if(effects_.begin(), effects_.end(),
                                  [](const Voice& v) { return v.at >= v.sound.size(); }),
                   effects_.end());
    std::vector<std::uint8_t> out(n);
    // Clamping the sum makes loud voices flatten instead of wrapping: two at 100 add up to 200,
    // are cut to 127 and go out as 255.
    for (std::size_t i = 0; i < n; i++)
        out[i] =
            static_cast<std::uint8_t>(128 + std::clamp(static_cast<int>(std::lround(sum[i])), -128, 127));
    return out;
}

std::vector<std::uint8_t> AudioPacer::next(double elapsedSeconds) {
    const std::size_t n = due(elapsedSeconds);
    return n == 0 ? std::vector<std::uint8_t>{} : mix(n);
}

std::vector<std::uint8_t> AudioPacer::next() {
    const auto now = std::chrono::steady_clock::now();
    // The clock starts at the first call, which therefore sees 0 s elapsed.
    if (!start_) start_ = now;
    return next(std::chrono::duration<double>(now - *start_).count());
}

void AudioPacer::send(Session& session) {
    std::vector<std::uint8_t> chunk = next();
    if (!chunk.empty()) session.audio(chunk);
}

}  // namespace vellitor
