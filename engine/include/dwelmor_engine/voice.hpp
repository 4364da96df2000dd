// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Voice processing and reverb of clip sound: the synthetic rooms of the reverb effect and the
// per-clip processing state the mixer keeps from block to block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dwelmor_engine/audio.hpp"
#include "dwelmor_engine/sound_state.hpp"
#include "dwelmor_engine/timeline.hpp"

namespace dwelmor_engine::voice {

// Parameters of a synthetic room at a given size (seconds unless stated).
struct RoomShape {
  double pre_delay = 0.0;         // silence before the tail and the reflections
  double decay = 0.0;             // 60 dB fall of the tail's low band
  double hf_ratio = 0.0;          // the high band decays in decay x hf_ratio
  std::uint64_t reflections = 0;  // early reflections
  double spread = 0.0;            // time over which the reflections are spread
  double attack = 0.0;            // fade-in time constant of the tail
  bool operator==(const RoomShape&) const = default;
};

// Room codes 0..5: room, bathroom, hall, church, stadium, plate (a larger code reads as plate).
// `size` is clamped to 0.5..2 and scales pre-delay, decay and spread.
RoomShape room_shape(std::uint8_t room, double size);

// One channel's impulse response of a room (unit energy, at most 5 s long). Different seeds give
// different noise with the same envelope.
std::vector<float> impulse_response(std::uint8_t room, std::uint32_t rate, std::uint32_t seed,
                                    double size);

// The transformed responses of a room (size already clamped to 0.5..2), shared process-wide:
// built on first use, then looked up. Holding the handle keeps the parts alive.
std::shared_ptr<const RoomParts> room_parts(double size, std::uint8_t room, std::uint32_t rate);

// Unscaled radix-2 FFT plan: forward kernel e^(-2 pi i jk/n), inverse its conjugate.
struct Fft {
  std::vector<C32> twiddles;           // n/2 values: e^(-2 pi i j/n)
  std::vector<std::uint32_t> reverse;  // bit reversal over log2 n bits
  std::size_t n = 0;

  // n must be a power of two of at least 2.
  explicit Fft(std::size_t size);
  // Transforms x (n values) in place.
  void run(std::span<C32> x, bool inverse) const;
};

// Process-wide plans and window, built once by whichever thread needs them first.
namespace fft_frame {
const Fft& F();  // 2048 points: the voice chain's frames
}  // namespace fft_frame
namespace fft_block {
const Fft& F();  // 8192 points: the reverb's blocks
}  // namespace fft_block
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

// Analyses frame k: clip-local samples 512k .. 512k + 2047.
Analysis analyse_frame(std::int64_t k, std::uint32_t rate, const SampleSource& source);

// Trims a map of stamped cache entries down to fewer than `keep` by dropping the least recently
// used ones (with a margin of keep / 8, so that trimming is not needed on every insertion).
template <typename Map, typename StampOf>
void evict(Map& map, std::size_t keep, StampOf stamp_of) {
  const std::size_t n = map.size();
  if (n <= keep) return;
  std::vector<std::uint64_t> stamps;
  stamps.reserve(n);
  for (const auto& [key, value] : map) stamps.push_back(stamp_of(value));
  std::ranges::sort(stamps);
  const std::uint64_t threshold = stamps[n - keep + keep / 8];
  std::erase_if(map, [&](const auto& entry) { return stamp_of(entry.second) <= threshold; });
}
template <typename Map>
void evict(Map& map, std::size_t keep) {
  evict(map, keep, [](const auto& value) {
    if constexpr (requires { value.stamp; })
      return value.stamp;
    else
      return value.first;
  });
}

// Which room a clip's reverb plays in and which of its input blocks can hold sound.
struct ReverbSetup {
  double size = 1.0;  // unclamped
  std::uint8_t room = 0;
  std::uint32_t rate = 0;
  std::int64_t first = 0;  // first and last clip-local 4096-sample block that can hold sound
  std::int64_t last = -1;
};
// Fills `frames` (4096 interleaved stereo frames) with the reverb input of a clip-local block.
using ReverbInput = std::function<void(std::int64_t block, std::span<float> frames)>;

// The reverb output (the convolution of the clip's reverb input with its room) at clip-local
// sample c.
audio::Stereo reverb_output(Reverb& state, std::int64_t c, const ReverbSetup& setup,
                            const ReverbInput& input);

// SipHash with c compression and d finalisation rounds under a 128-bit key (k0, k1).
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1,
                      int c, int d);
// SipHash-1-3 with an all-zero key: the identity hash of a clip's processing state.
inline std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  return siphash(bytes, 0, 0, 1, 3);
}

// Analyses the 2048 clip-local samples from `first` on (the voice processor's frame analysis of
// the clip reader shifted by `first`). Empty when no analysis is available: the clip then gets no
// noise profile.
using NoiseAnalyser = std::function<Analysis(std::int64_t first)>;

// What shapes one clip's processed sound, as the mixer sees it in one block.
struct ClipContext {
  const dwelmor_shared::Clip& clip;
  const timeline::MixEntry& entry;
  const audio::AudioStore& store;
  std::uint32_t rate = 0;
  std::optional<audio::StretchedView> stretched;
  const audio::SrcMap& map;
  audio::ClipSpan span;
};

// The state hash of a clip's processing state: its JSON text, its fade windows, the store's
// format, the engine's rate and the stretched copy's presence and length.
std::uint64_t state_hash(const ClipContext& ctx);

// Brings the clip's processing state up to date for this block (creating it when missing) and
// marks it as mixed. With `denoise`, re-estimates the noise profile when the state or the pushed
// share of the source changed.
ClipDsp& update_clip_dsp(std::map<std::string, ClipDsp>& states, const ClipContext& ctx,
                         bool denoise, const NoiseAnalyser& analyse);

// The noise power per bin averaged over the quietest of `frames` (those of at least -110 dB); none
// when no frame is left.
std::optional<std::vector<float>> noise_profile(std::vector<Analysis> frames);

// Once after every mixer call: clips not mixed in it age; after 12 calls in a row their caches are
// emptied, after 240 their reverb room is released.
void age_clip_dsp(std::map<std::string, ClipDsp>& states);

}  // namespace dwelmor_engine::voice
