// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The sound side's per-clip state: decoded sound per audio clip, time-stretched copies, equaliser
// coefficients and memory, and the voice-processing and reverb state of clips that carry it.
// A timeline load renumbers, keeps or drops these records; the mixer fills them in.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dwelmor_shared/time_rules.hpp"

namespace dwelmor_engine::audio {

// Decoded PCM of one audio clip, as pushed by the caller.
struct AudioStore {
  std::vector<float> samples;  // interleaved, channel after channel within a frame
  // A whole decoded source that clips of the same file hold together instead of `samples`
  // (an hour of stereo is 1.4 GB: a copy per clip would not fit).
  std::shared_ptr<const std::vector<float>> shared;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool ready = false;  // set once the store has received a push

  // The samples the clip is heard from, wherever they are held.
  std::span<const float> pcm() const {
    return shared ? std::span<const float>(*shared) : std::span<const float>(samples);
  }
  // Frames of which every channel is present.
  std::uint64_t whole_frames() const { return pcm().size() / std::max<std::uint16_t>(channels, 1); }
};

// Biquad coefficients with a0 normalised to 1. The default passes the signal unchanged.
struct Biquad {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;

  // Shelving filter with slope 1: the low shelf moves everything below `f0`, the high shelf
  // everything above it, by `db`.
  static Biquad shelf(bool high, double fs, double f0, double db);
  // Peaking filter at `f0` with Q 0.9.
  static Biquad peak(double fs, double f0, double db);
  bool operator==(const Biquad&) const = default;
};

// The three-band equaliser of one audio clip: cached parameters, coefficients and filter memory.
struct EqState {
  struct Band {
    bool active = false;
    Biquad c;
  };
  // Per band and channel (left, right): the last two inputs and outputs.
  struct Memory {
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
  };
  // The coefficients are valid for exactly these parameters.
  bool computed = false;
  double low_db = 0.0;
  double mid_db = 0.0;
  double high_db = 0.0;
  double rate = 0.0;
  std::array<Band, 3> bands;  // low shelf, peak, high shelf
  std::array<std::array<Memory, 2>, 3> memory{};

  // Recomputes the bands unless they are already valid for these parameters; memory is kept.
  void configure(double low, double mid, double high, double sample_rate);
  bool any_active() const { return bands[0].active || bands[1].active || bands[2].active; }
  // Runs one stereo sample through the active bands, low to high, direct form I.
  void process(double& l, double& r);
  void clear_memory() { memory = {}; }
};

}  // namespace dwelmor_engine::audio

namespace dwelmor_engine::stretch {

// What a stretched copy was made from: a copy is reused only while all of these stay equal.
struct StretchKey {
  std::vector<dwelmor_shared::RampSection> sections;  // the clip's ramp sections
  double speed = 1.0;                                 // the clip's speed as given
  double rate = 1.0;                                  // the clip's rate multiplier, 1 when unusable
  double conform = 1.0;
  double src_in_frac = 0.0;
  double pitch = 1.0;
  std::uint64_t src_in_frame = 0;
  std::uint64_t src_out_frame = 0;
  std::uint32_t store_rate = 0;
  std::uint32_t engine_rate = 0;
  std::uint16_t channels = 0;
  bool reverse = false;
  // Not implied by the fields above: a new stored length or a flipped preserve_pitch changes
  // the copy's size or grain rate, and an old copy must not be written or heard past them.
  std::uint64_t frames = 0;  // the copy's length in output frames
  double grain_rate = 1.0;   // source frames per output frame inside a grain

  bool operator==(const StretchKey&) const = default;
};

// The overlap-add synthesis state of one copy.
struct Wsola {
  // The windowed mono continuation of the last grain, matched by the next one.
  std::array<float, 256> template_points{};
  std::vector<float> mono;                            // mono source frames of the search range
  std::vector<std::pair<std::uint64_t, float>> taps;  // template points inside that range
  std::uint64_t grains = 0;                           // output frames below 512 x grains are final
  bool done = false;                                  // complete, or cannot grow any more
};

// A time-stretched copy of one clip's sound; 4 bytes per stored sample count against the
// stretch budget.
struct StretchEntry {
  StretchKey key;
  std::vector<float> out;  // interleaved stereo, sized for the whole clip, zero where not laid
  Wsola wsola;
  std::uint64_t bytes() const { return out.size() * sizeof(float); }
};

// The engine's stretch cache lent to the mixer with its byte count and budget.
struct CacheRef {
  std::map<std::uint64_t, StretchEntry>& entries;
  std::uint64_t& bytes;
  std::uint64_t budget = 0;
};

}  // namespace dwelmor_engine::stretch

namespace dwelmor_engine::audio {
struct Stereo;
}  // namespace dwelmor_engine::audio

namespace dwelmor_engine::voice {

struct VoiceParams;
// A clip's stereo sample at a clip-local sample index; silence outside its readable range.
using SampleSource = std::function<audio::Stereo(std::int64_t)>;

struct C32 {
  float re = 0.0f;
  float im = 0.0f;
};

// One analysed frame of a clip's sound.
struct Analysis {
  std::vector<C32> spectrum;  // 2048 values: left in the real part, right in the imaginary
  std::vector<float> power;   // 1025 bins of the mid signal's squared magnitude
  float loudness = 0.0f;      // dB
  float sibilance = 0.0f;
  float hf = 0.0f;
};

// Which state and how much of the source a noise profile was estimated from.
struct ProfileKey {
  bool present = false;
  std::uint64_t state_hash = 0;
  std::uint32_t eighths = 0;
  bool operator==(const ProfileKey&) const = default;
};

// The voice chain's state of one clip: caches keyed by frame or block index, each value with the
// use stamp that decides eviction.
struct Spectral {
  std::optional<std::int64_t> current_block;
  std::optional<std::vector<float>> noise_profile;  // 1025 bins of noise power
  ProfileKey profile_key;
  std::map<std::int64_t, std::pair<std::uint64_t, Analysis>> analyses;
  std::map<std::int64_t, std::pair<std::uint64_t, std::vector<float>>> frames;
  std::map<std::int64_t, std::pair<std::uint64_t, std::vector<float>>> blocks;
  std::uint64_t stamp = 0;

  // The voice chain's output at clip-local sample t. Not causal: reads the source up to 2047
  // samples either side of t (more with a leveler), so it adds no delay.
  audio::Stereo sample(std::int64_t t, const VoiceParams& params, const SampleSource& source);

  // Forgets processed frames and output blocks; analyses and the noise profile stay.
  void clear_output() {
    current_block.reset();
    frames.clear();
    blocks.clear();
  }
  // Forgets everything computed from the source except the noise profile.
  void clear_caches() {
    clear_output();
    analyses.clear();
  }
};

// The transformed impulse responses of one room: per 4096-sample partition, the half spectra of
// the left and right response.
struct RoomParts {
  std::vector<std::pair<std::vector<C32>, std::vector<C32>>> partitions;
};

inline constexpr std::uint8_t kNoRoom = 6;

// The reverb state of one clip.
struct Reverb {
  struct Input {
    std::vector<C32> left;
    std::vector<C32> right;
    std::uint64_t stamp = 0;
  };
  struct Block {
    std::vector<float> samples;  // 4096 interleaved stereo frames
    std::uint64_t stamp = 0;
  };
  std::optional<std::int64_t> current_block;
  double size = 0.0;
  std::uint8_t room = kNoRoom;
  std::uint32_t rate = 0;
  std::shared_ptr<const RoomParts> parts;
  std::map<std::int64_t, Input> inputs;
  std::map<std::int64_t, Block> blocks;
  std::uint64_t stamp = 0;

  void clear_caches() {
    current_block.reset();
    inputs.clear();
    blocks.clear();
  }
  // Lets go of the room so that the next use rebuilds or re-fetches it.
  void release_room() {
    parts.reset();
    room = kNoRoom;
  }
};

// Voice-processing and reverb state of one clip, keyed by clip id.
struct ClipDsp {
  Spectral spectral;
  Reverb reverb;
  std::uint64_t state_hash = 0;   // of everything that shapes the clip's processed sound
  std::uint64_t fingerprint = 0;  // how much source and stretched audio the state has seen
  std::uint32_t idle = 0;         // consecutive mixer calls without the clip
  bool touched = false;           // mixed in the current call
};

}  // namespace dwelmor_engine::voice
