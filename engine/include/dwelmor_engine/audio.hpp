// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The sound mixer: renders blocks of the timeline's sound as interleaved stereo f32, clip by clip
// (source read at the clip's speed, volume, fades, echo, reverb, equaliser, track gain and pan).
//
//   std::vector<float> out(2 * frames, 0.0f);
//   audio::mix_into(out, timeline, stores, 48000, start, eq_states, 1.0, stretch, clip_dsp);
//
// Everything here runs on the caller's thread and reports no error: what cannot be read is
// silence.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dwelmor_engine/sound_state.hpp"
#include "dwelmor_engine/timeline.hpp"
#include "dwelmor_shared/effect.hpp"

namespace dwelmor_engine::audio {

// Timeline frames (at `fps`) during which the first echo or the first reverb of `effects` keeps
// sounding after the clip's end: the larger of the two, 0 with neither. Saturates; never fails.
std::uint64_t audio_tail_frames(const std::vector<dwelmor_shared::Effect>& effects, double fps);

// Maps a timeline sample to a fractional frame of a clip's decoded source (frames counted from the
// first decoded frame, at the store's rate).
struct SrcMap {
  struct Section {
    double source_start = 0.0;  // store frames relative to src_start
    double length = 0.0;        // timeline samples
    double speed = 1.0;
  };
  std::vector<Section> sections;  // speed-ramp sections; empty without a ramp
  std::uint64_t offset = 0;       // the clip's timeline start in samples
  double src_start = 0.0;
  double src_end = 0.0;
  double rate_ratio = 1.0;  // store rate / engine rate
  double speed = 1.0;
  double conform = 1.0;  // fps / source fps for a source within 0.05 fps of the document's
  double ratio = 1.0;    // rate_ratio x speed x conform
  bool reverse = false;

  // The map of `clip` at engine rate `rate`, document rate `fps`, for a store at `store_rate`.
  static SrcMap build(const dwelmor_shared::Clip& clip, double fps, std::uint32_t rate,
                      std::uint32_t store_rate);
  // The source frame heard at timeline sample t.
  double at(double t) const;
};

struct Stereo {
  float l = 0.0f;
  float r = 0.0f;
  bool operator==(const Stereo&) const = default;
};

// The readable part of a clip's time-stretched copy: interleaved stereo from the clip's start.
struct StretchedView {
  std::span<const float> samples;
  std::uint64_t readable = 0;  // frames produced so far
};

// Where and how one clip sounds, in engine samples: start S, audible start A, end E.
struct ClipSpan {
  std::uint64_t start = 0;
  std::uint64_t audible = 0;
  std::uint64_t end = 0;
};

// Reads one clip's source: its stretched copy when it has one, else its store through its map.
class ClipReader {
 public:
  ClipReader(const AudioStore& store, const SrcMap& map, ClipSpan span,
             std::optional<StretchedView> stretched)
      : store_(store), map_(map), span_(span), stretched_(stretched) {}

  // The sound at timeline sample t (possibly fractional), heard at source frame p; silence
  // outside the decoded source or the copy's readable frames.
  Stereo read(double t, double p) const;
  Stereo read(double t) const { return read(t, map_.at(t)); }
  // The sound at clip-local sample i (from the clip's start); silence before the audible start
  // and from the end on. This is what the voice processor analyses.
  Stereo local(std::int64_t i) const;

 private:
  const AudioStore& store_;
  const SrcMap& map_;
  ClipSpan span_;
  std::optional<StretchedView> stretched_;
};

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
