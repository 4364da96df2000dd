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

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dwelmor_engine/sound/store.hpp"
#include "dwelmor_engine/sound/clip_reader.hpp"
#include "dwelmor_shared/project.hpp"
#include "dwelmor_shared/time_rules.hpp"

namespace dwelmor_engine::stretch {

inline constexpr std::uint64_t kGrain = 1024;
inline constexpr std::uint64_t kHop = 512;
inline constexpr std::uint64_t kSynthesiseWithin = 12'001;  // grow when this close to the end
inline constexpr std::uint64_t kSynthesiseAhead = 72'001;   // samples past the current block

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

// Stretched copies by flat audio clip index, with the bytes they hold and their budget, as the
// engine lends them to the mixer for one call. Copies come and go only through put and drop,
// which keep `bytes` the sum of the copies' bytes.
struct CacheRef {
  std::map<std::uint64_t, StretchEntry>& entries;
  std::uint64_t& bytes;
  std::uint64_t budget = 0;

  // Whether a copy of `frames` stereo frames fits beside the copies held.
  bool fits(std::uint64_t frames) const {
    return bytes <= budget && frames <= (budget - bytes) / 8;
  }
  // Stores `entry` under `index`, replacing the copy held there.
  StretchEntry& put(std::uint64_t index, StretchEntry entry);
  // Lets go of the copy under `index`, if any.
  void drop(std::uint64_t index);
};

// The engine's stretched copies under their budget. The bytes they hold are counted here, never
// by the caller.
class StretchCache {
 public:
  using Entries = std::map<std::uint64_t, StretchEntry>;

  explicit StretchCache(std::uint64_t budget) : budget_(budget) {}

  // The copies lent to the mixer for one call.
  CacheRef lend() { return {entries_, bytes_, budget_}; }
  StretchEntry& put(std::uint64_t index, StretchEntry entry) {
    return lend().put(index, std::move(entry));
  }
  void clear() {
    entries_.clear();
    bytes_ = 0;
  }
  // Moves every copy to the new index of its clip and drops those whose clip has none; when two
  // copies meet at one index, the one of the lower old index stays.
  void renumber(const std::function<std::optional<std::uint64_t>(std::uint64_t)>& new_index);

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t budget() const { return budget_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }
  const StretchEntry* find(std::uint64_t index) const {
    const auto it = entries_.find(index);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  Entries entries_;
  std::uint64_t bytes_ = 0;
  std::uint64_t budget_;
};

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
