// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reading one clip's sound at timeline samples: the map from timeline samples to its decoded
// source, and the reader over its store or its time-stretched copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dwelmor_engine/sound/store.hpp"
#include "dwelmor_shared/project.hpp"

namespace dwelmor_engine::audio {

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

}  // namespace dwelmor_engine::audio
