// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The sound mixer: renders blocks of the timeline's sound as interleaved stereo f32, clip by clip
// (source read at the clip's speed, volume, fades, echo, reverb, equaliser, track gain and pan),
// and the master stage that follows it.
//
//   std::vector<float> out(2 * frames, 0.0f);
//   audio::mix_into(out, timeline, stores, 48000, start, eq_states, 1.0, stretch, clip_dsp);
//
// Everything here runs on the caller's thread and reports no error: what cannot be read is
// silence.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dwelmor_engine/sound/store.hpp"
#include "dwelmor_engine/sound/clip_reader.hpp"
#include "dwelmor_engine/sound/clip_state.hpp"
#include "dwelmor_engine/sound/equaliser.hpp"
#include "dwelmor_engine/sound/stretch.hpp"
#include "dwelmor_engine/timeline/timeline.hpp"
#include "dwelmor_shared/effect.hpp"

namespace dwelmor_engine::audio {

// Timeline frames (at `fps`) during which the first echo or the first reverb of `effects` keeps
// sounding after the clip's end: the larger of the two, 0 with neither. Saturates; never fails.
std::uint64_t audio_tail_frames(const std::vector<dwelmor_shared::Effect>& effects, double fps);

// The master stage: a peak follower with instant attack and a 120 ms release that keeps every
// sample at or below 0.966 in magnitude, and silences frames with a non-finite sample.
struct MasterStage {
  double envelope = 0.0;
  double release = 0.0;            // per-frame release coefficient
  std::uint32_t release_rate = 0;  // the rate `release` was computed for

  void process(std::span<float> mix, std::uint32_t rate);
};

// Adds the timeline's sound for samples start .. start + out.size() / 2 - 1 into `out`
// (interleaved stereo, sized and cleared by the caller), then ages the clips' processing state.
// A rate of 0 adds nothing.
void mix_into(std::span<float> out, const timeline::Timeline& timeline,
              const std::vector<std::optional<AudioStore>>& stores, std::uint32_t rate,
              std::uint64_t start, std::map<std::uint64_t, EqState>& eq_states, double master_gain,
              stretch::CacheRef stretch, std::map<std::string, voice::ClipDsp>& clip_dsp);

}  // namespace dwelmor_engine::audio
