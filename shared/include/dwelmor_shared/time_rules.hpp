// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Clip time rules over plain numbers: how many timeline frames a clip lasts and which source frame
// it shows at a timeline frame. The document model's clip methods and the project lowering (which
// works on the editor's JSON) both fill a `ClipTiming` and call these functions, so the engine,
// the frame pipeline and the lowering get the same integers.
//
//   ClipTiming c{.src_in = 100, .src_out = 148, .speed = 2.0};
//   derived_duration(c)      == 24
//   source_frame_at(c, 5)    == 110
//
// Every conversion from a float to a frame number saturates (NaN and negatives give 0, values
// beyond 2^64 - 1 give 2^64 - 1) and every sum of frames saturates, so no input can wrap or give a
// source frame outside the clip's span. All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace dwelmor_shared {

// One speed section of a clip: `len` source frames (at least 1) from the source offset `start`
// (counted from the clip's first source frame) played at `speed`.
struct RampSection {
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  double speed = 1.0;

  friend bool operator==(const RampSection&, const RampSection&) = default;
};

// The numbers of one clip that the time rules read.
struct ClipTiming {
  std::uint64_t src_in = 0;
  std::uint64_t src_out = 0;
  std::uint64_t timeline_start = 0;
  // Stored timeline length; when present it wins over the derived length.
  std::optional<std::uint64_t> timeline_duration;
  // Extra source-frames-per-timeline-frame factor; absent or invalid counts as 1.
  std::optional<double> rate;
  double speed = 1.0;
  // Speed-ramp points in document order: (source offset where the speed starts, speed).
  std::vector<std::pair<std::uint64_t, double>> speed_ramp;
  bool still = false;
  bool reverse = false;
};

// Float to frame number, halves away from zero, saturating.
std::uint64_t round_to_u64(double x);
// Float to frame number, toward minus infinity, saturating.
std::uint64_t floor_to_u64(double x);

// src_out - src_in, or 0 when src_out <= src_in.
std::uint64_t span_of(const ClipTiming& clip);
// The clip's rate when present, finite and above 0 (subnormals count), else 1.
double rate_factor(const ClipTiming& clip);
// Timeline frames a section lasts: max(1, round(len / (rate * speed))), the product formed first.
std::uint64_t section_steps(const RampSection& section, double rate);

// The speed sections covering source offsets 0 .. span - 1 in ascending order; empty for a still,
// an empty span, or a ramp without a usable point (speed finite and within [0.1, 10]).
std::vector<RampSection> ramp_sections(const ClipTiming& clip);

// Timeline length implied by span, speed, rate and ramp (the stored duration plays no part). An
// empty span at an overall factor of exactly 1 gives 0; every other case gives at least 1.
std::uint64_t derived_duration(const ClipTiming& clip);

// Timeline frames the clip occupies: max(1, stored duration) when stored, else the derived length.
std::uint64_t effective_length(const ClipTiming& clip);

// The source frame shown at timeline frame `t`. For a clip with a non-empty span the result lies in
// [src_in, src_out - 1]; a still always shows src_in; frames before the clip's start map like its
// first frame.
std::uint64_t source_frame_at(const ClipTiming& clip, std::uint64_t t);

// Transposition factor of a clip's sound from the `semitones` of its first pitch effect (pass 0
// when it has none): 1 for non-finite or |s| < 0.01, else 2^(s/12) with s clamped to [-12, 12].
double pitch_ratio(double semitones);

}  // namespace dwelmor_shared
