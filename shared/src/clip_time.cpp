// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The clip's time rules: a view of the clip's numbers handed to the shared core.
#include "dwelmor_shared/project.hpp"

namespace dwelmor_shared {

// Builds a ClipTiming from the clip's own fields and passes it to the shared time rules, so clip
// methods and the lowering compute the same frames. Each wrapper below rebuilds that ClipTiming on
// every call, turning each ramp point into a (from_src, speed) pair in document order.
ClipTiming Clip::timing() const {
  ClipTiming t;
  t.src_in = src_in_frame;
  t.src_out = src_out_frame;
  t.timeline_start = timeline_start_frame;
  t.timeline_duration = timeline_duration_frames;
  t.rate = rate;
  t.speed = speed;
  t.speed_ramp.reserve(speed_ramp.size());
  for (const SpeedRampPoint& p : speed_ramp) t.speed_ramp.emplace_back(p.from_src, p.speed);
  t.still = still;
  t.reverse = reverse;
  return t;
}

std::vector<RampSection> Clip::ramp_sections() const {
  return dwelmor_shared::ramp_sections(timing());
}

std::uint64_t Clip::derived_duration() const {
  return dwelmor_shared::derived_duration(timing());
}

std::uint64_t Clip::source_frame_at(std::uint64_t t) const {
  return dwelmor_shared::source_frame_at(timing(), t);
}

std::uint64_t Clip::effective_duration() const {
  return dwelmor_shared::effective_length(timing());
}

// The first PitchEffect in list order decides and later ones are ignored; with none, the
// 0-semitone fallback gives a ratio of exactly 1.
double Clip::pitch_ratio(const std::vector<Effect>& effects) {
  for (const Effect& e : effects) {
    if (const auto* p = std::get_if<PitchEffect>(&e.v)) return dwelmor_shared::pitch_ratio(p->semitones);
  }
  return dwelmor_shared::pitch_ratio(0.0);
}

}  // namespace dwelmor_shared
