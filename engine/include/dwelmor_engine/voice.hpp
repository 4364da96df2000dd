// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Voice processing and reverb of clip sound: the synthetic rooms of the reverb effect and the
// per-clip processing state the mixer keeps from block to block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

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
