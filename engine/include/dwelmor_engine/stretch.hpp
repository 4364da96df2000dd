// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Time stretch: a clip whose speed differs from 1 (or that carries a pitch effect) is heard from a
// copy made by waveform-similarity overlap-add, so that its pitch and its duration move apart.
// Grains of 1024 source frames, read at the grain rate, are laid every 512 output frames at the
// source position the clip's map asks for, each shifted by up to 200 frames to where it best
// continues the previous one. The copy grows a little ahead of the blocks being mixed and lives in
// the engine's stretch cache under a byte budget.
//
//   const auto view = stretch::stretched_copy({clip, index, map, store, s, hi, 48000, fps}, cache);
//   const audio::ClipReader reader(store, map, span, view);
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dwelmor_engine/audio.hpp"
#include "dwelmor_engine/sound_state.hpp"
#include "dwelmor_shared/project.hpp"

namespace dwelmor_engine::stretch {

inline constexpr std::uint64_t kGrain = 1024;
inline constexpr std::uint64_t kHop = 512;
inline constexpr std::uint64_t kSynthesiseWithin = 12'001;  // grow when this close to the end
inline constexpr std::uint64_t kSynthesiseAhead = 72'001;   // samples past the current block

// The interpolated stereo frame at fractional frame x of `frames` interleaved frames of
// `channels` samples; x is clamped to the first and last frame. Mono is heard on both sides.
audio::Stereo read(std::span<const float> samples, std::size_t channels, std::uint64_t frames,
                   double x);

// Whether the clip is heard from a stretched copy.
bool is_stretched(const dwelmor_shared::Clip& clip);

// Source frames per output frame inside a grain; 1 when that would not be finite and above 0.
double grain_rate(const dwelmor_shared::Clip& clip, const audio::SrcMap& map);

// One clip in one block, as the mixer sees it.
struct Request {
  const dwelmor_shared::Clip& clip;
  std::uint64_t index = 0;  // flat audio clip index: the cache key
  const audio::SrcMap& map;
  const audio::AudioStore& store;
  std::uint64_t start = 0;  // the clip's first sample
  std::uint64_t hi = 0;     // end of the clip's range in this block
  std::uint32_t rate = 0;   // engine rate
  double fps = 0.0;
};

// The clip's stretched copy with its readable length, made or extended as far as the coming
// blocks need; nothing when the clip is not stretched, has no length or does not fit the budget
// (it is then read from its store this block).
std::optional<audio::StretchedView> stretched_copy(const Request& request, CacheRef cache);

// Lays grains into `entry` until 512 x grains reaches `target` or the copy's end, or until the
// store holds too little source (and is not ready). `start` is the clip's first sample, `h` the
// grain rate.
void synthesise(StretchEntry& entry, const audio::AudioStore& store, const audio::SrcMap& map,
                std::uint64_t start, double h, std::uint64_t target);

}  // namespace dwelmor_engine::stretch
