// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The processing state of a clip's sound that the mixer keeps from block to block (voice chain
// and reverb), keyed by clip id, with the hash that says when it no longer fits the clip.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dwelmor_engine/sound/store.hpp"
#include "dwelmor_engine/sound/clip_reader.hpp"
#include "dwelmor_engine/sound/reverb.hpp"
#include "dwelmor_engine/timeline/timeline.hpp"
#include "dwelmor_engine/sound/voice.hpp"

namespace dwelmor_engine::voice {

// Voice-processing and reverb state of one clip, keyed by clip id.
struct ClipDsp {
  Spectral spectral;
  Reverb reverb;
  std::uint64_t state_hash = 0;   // of everything that shapes the clip's processed sound
  std::uint64_t fingerprint = 0;  // how much source and stretched audio the state has seen
  std::uint32_t idle = 0;         // consecutive mixer calls without the clip
  bool touched = false;           // mixed in the current call
};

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

// Once after every mixer call: clips not mixed in it age; after 12 calls in a row their caches are
// emptied, after 240 their reverb room is released.
void age_clip_dsp(std::map<std::string, ClipDsp>& states);

}  // namespace dwelmor_engine::voice
