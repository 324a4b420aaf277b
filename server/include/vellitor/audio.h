// Sound for a game: effects mixed into the one stream a client plays, sent a
// frame's worth at a time at the session's frame rate.
//
// The client plays what it is sent, unsigned 8-bit mono samples at 44100 Hz
// (128 is silence), back to back, and plays silence while it has nothing.
// Sent too little, the sound stutters; sent too much, it lags further and
// further behind the game. An AudioPacer keeps it about one frame ahead of
// what the client has played, by the clock, whatever the frames' timing:
//
//   const vellitor::Sound shot = vellitor::Sound::tone(880, 220, 0.15);
//   vellitor::AudioPacer audio(30);             // the session's frame rate
//   for (;;) {
//       if (keys.pressed(KEY_SPACE)) audio.play(shot);
//       ...draw...
//       audio.send(player);                      // the samples due now, if any
//       player.present();
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vellitor {

class Session;

constexpr int kSampleRate = 44100;  // samples a second, as the client plays them

// Samples of a sound effect or of music, made once and shared (immutable:
// copies are cheap and may be used from several threads at once).
class Sound {
public:
    Sound() = default;  // no samples
    // Unsigned 8-bit samples at 44100 Hz, 128 silence.
    explicit Sound(std::vector<std::uint8_t> samples);
    // Samples from -1 to 1 (clamped), 0 silence.
    static Sound fromFloats(const std::vector<float>& samples);
    // A square wave whose pitch slides from `fromHz` to `toHz` over `seconds`,
    // fading out to silence: a beep, a zap, a falling "game over" tone.
    // volume 0 to 1. Throws Error(InvalidArgument) for a length outside 0 to
    // 60 seconds, a pitch outside 1 to 22050 Hz or a volume outside 0..1.
    static Sound tone(double fromHz, double toHz, double seconds, double volume = 0.3);
    // Noise that fades out over `seconds`: a bang, a crash.
    static Sound noise(double seconds, double volume = 0.3);

    std::size_t size() const { return samples_ ? samples_->size() : 0; }
    bool empty() const { return size() == 0; }
    const std::vector<std::uint8_t>& samples() const;
    double seconds() const { return static_cast<double>(size()) / kSampleRate; }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> samples_;
};

class AudioPacer {
public:
    // framesPerSecond: how often the game sends, normally its frame rate
    // (Session::setFrameRate). Throws Error(InvalidArgument) outside 1..1000.
    explicit AudioPacer(double framesPerSecond);

    // Starts an effect with the next chunk, over whatever is playing; volume
    // 0 to 1 (more is allowed: louder, and clipped where it overflows).
    void play(const Sound& effect, double volume = 1.0);
    // Music played over and over under the effects until setMusic({}).
    void setMusic(const Sound& music, double volume = 1.0);
    void stopAll();  // ends every effect (the music plays on)
    std::size_t playing() const { return effects_.size(); }

    // The samples due at this time since the first call (the first call
    // counts as time 0), mixed: what keeps the client about one frame ahead.
    // After a stall (the client ran dry: more than two frames behind) it
    // sends two frames' worth and forgets the gap rather than flooding.
    // Empty when nothing is due. The elapsed times must not decrease.
    std::vector<std::uint8_t> next(double elapsedSeconds);
    // The same by the steady clock, from the first call of this overload.
    std::vector<std::uint8_t> next();
    // next(), handed to the session's audio() when anything is due.
    void send(Session& session);

    // Only the count: how many samples are due (they count as sent), for a
    // game that makes its samples itself.
    std::size_t due(double elapsedSeconds);
    std::size_t frameSamples() const { return frame_; }  // one frame's worth

private:
    struct Voice {
        Sound sound;
        std::size_t at = 0;
        float volume = 1;
    };
    std::vector<std::uint8_t> mix(std::size_t n);

    std::size_t frame_;
    double sent_ = 0;
    std::vector<Voice> effects_;
    std::optional<Voice> music_;
    std::optional<std::chrono::steady_clock::time_point> start_;
};

}  // namespace vellitor
