// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The spectral voice chain of a clip (denoise, leveler, de-esser, voice filter): its frames, its
// per-clip caches and the voice filter's devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "dwelmor_engine/sound/clip_reader.hpp"
#include "dwelmor_engine/sound/fft.hpp"
#include "dwelmor_shared/property.hpp"

namespace dwelmor_engine::voice {

// Frames of 2048 clip-local samples every 512 samples; 1025 bins of a frame's half spectrum.
inline constexpr std::int64_t kFrameLength = 2048;
inline constexpr std::int64_t kFrameHop = 512;
inline constexpr std::size_t kBins = 1025;

// A clip's stereo sample at a clip-local sample index; silence outside its readable range.
using SampleSource = std::function<audio::Stereo(std::int64_t)>;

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

// What the voice chain of one clip applies: the `amount` of the clip's first effect of each kind
// (null when it has none) and the clock that maps clip-local samples to clip-local frames.
struct VoiceParams {
  const dwelmor_shared::Property* denoise = nullptr;
  const dwelmor_shared::Property* leveler = nullptr;
  const dwelmor_shared::Property* deesser = nullptr;
  std::optional<std::uint8_t> filter_mode;
  const dwelmor_shared::Property* filter_amount = nullptr;
  double time_scale = 0.0;  // timeline frames per sample (fps / rate)
  std::uint32_t rate = 0;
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

// The window of the voice chain's frames, built once by whichever thread needs it first.
namespace sqrt_hann {
const std::vector<float>& W();  // 2048 values: square root of the periodic Hann window
}  // namespace sqrt_hann

// A voice filter's device character. A frequency of 0 turns its stage off.
struct Device {
  double peak_hz = 0.0;  // 0: no peak
  double peak_gain = 1.0;
  double highpass_hz = 0.0;
  std::uint32_t highpass_order = 0;
  double lowpass_hz = 0.0;
  std::uint32_t lowpass_order = 0;
  double output_gain = 1.0;
  float drive = 0.0f;  // saturation; 0: none
  float level = 1.0f;
  float wobble = 0.0f;  // tremolo depth; 0: none
};

// The preset of a voice-filter mode (a larger code reads as the last mode).
const Device& device(std::uint8_t mode);

// Analyses frame k: clip-local samples 512k .. 512k + 2047.
Analysis analyse_frame(std::int64_t k, std::uint32_t rate, const SampleSource& source);

// The noise power per bin averaged over the quietest of `frames` (those of at least -110 dB); none
// when no frame is left.
std::optional<std::vector<float>> noise_profile(std::vector<Analysis> frames);

}  // namespace dwelmor_engine::voice
