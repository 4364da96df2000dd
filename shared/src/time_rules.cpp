// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_shared/time_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dwelmor_shared {
namespace {

// Ceiling that every saturating helper below returns instead of wrapping past the top of the
// range.
constexpr std::uint64_t kMaxFrame = std::numeric_limits<std::uint64_t>::max();
// 2^64: the first double that no longer fits an unsigned 64-bit integer.
constexpr double kTwoTo64 = 18446744073709551616.0;

// True only for finite values above zero, so NaN, both infinities, both zeros and negatives all
// fail.
bool valid(double x) { return std::isfinite(x) && x > 0.0; }

// Turns an already whole double into a frame count. It clamps to 0 below and to kMaxFrame from
// 2^64 up, because casting a value outside the unsigned range is undefined.
std::uint64_t saturate(double whole) {
  if (!(whole > 0.0)) return 0;  // NaN, negatives and both zeros
  if (whole >= kTwoTo64) return kMaxFrame;
  return static_cast<std::uint64_t>(whole);
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // Clamps instead of wrapping: with a = kMaxFrame - 2 and b = 5, b exceeds the headroom of 2, so
  // the result is kMaxFrame.
  return b > kMaxFrame - a ? kMaxFrame : a + b;
}

std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A speed that fails valid() counts as normal speed 1.
double speed_factor(const ClipTiming& clip) { return valid(clip.speed) ? clip.speed : 1.0; }

}  // namespace

// std::round takes halves away from zero, so 2.5 gives 3.
std::uint64_t round_to_u64(double x) { return saturate(std::round(x)); }

std::uint64_t floor_to_u64(double x) { return saturate(std::floor(x)); }

// Source frames between src_in and src_out; 0 when src_out is not above src_in.
std::uint64_t span_of(const ClipTiming& clip) { return sub_floor0(clip.src_out, clip.src_in); }

double rate_factor(const ClipTiming& clip) {
  // An absent rate, or one that fails valid(), counts as 1.
  return clip.rate && valid(*clip.rate) ? *clip.rate : 1.0;
}

// Timeline frames a section takes: its source length divided by rate times speed, rounded and
// never below 1. With len 40, speed 2.5 and rate 1 that is 16.
std::uint64_t section_steps(const RampSection& section, double rate) {
  const double per_frame = rate * section.speed;
  return std::max<std::uint64_t>(1, round_to_u64(static_cast<double>(section.len) / per_frame));
}

std::vector<RampSection> ramp_sections(const ClipTiming& clip) {
  std::vector<RampSection> out;
  const std::uint64_t span = span_of(clip);
  if (clip.speed_ramp.empty() || clip.still || span == 0) return out;

  // The kept points live in the output list itself (start = position), which the last step turns
  // into sections in place: the list is the only allocation.
  for (const auto& [from_src, speed] : clip.speed_ramp) {
    // Points with a non-finite speed or one outside 0.1 to 10 are dropped, so section speeds
    // reaching section_steps from this file are never zero.
    if (!std::isfinite(speed) || speed < 0.1 || speed > 10.0) continue;
    // Starts past the clip are pulled onto its last source frame; len is filled in below.
    out.push_back({std::min(from_src, span - 1), 0, speed});
  }
  if (out.empty()) return out;
  // The stable sort keeps equal starts in list order and unique keeps the first of each run, so
  // the earliest listed point at a position wins.
  std::stable_sort(out.begin(), out.end(),
                   [](const RampSection& a, const RampSection& b) { return a.start < b.start; });
  out.erase(
      std::unique(out.begin(), out.end(),
                  [](const RampSection& a, const RampSection& b) { return a.start == b.start; }),
      out.end());
  // Source frames before the first kept point play at speed 1.
  if (out.front().start != 0) out.insert(out.begin(), {0, 0, 1.0});

  // Positions are now strictly increasing and below span, so every section is at least 1 long.
  for (std::size_t j = 0; j < out.size(); ++j) {
    // With span 60 and points at 0 (speed 1) and 20 (speed 2.5), this gives lengths 20 and 40.
    const std::uint64_t end = j + 1 < out.size() ? out[j + 1].start : span;
    out[j].len = end - out[j].start;
  }
  return out;
}

std::uint64_t derived_duration(const ClipTiming& clip) {
  const double rate = rate_factor(clip);
  const std::vector<RampSection> sections = ramp_sections(clip);
  if (!sections.empty()) {
    std::uint64_t total = 0;
    // For that example, 20 + 16 = 36 timeline frames.
    for (const RampSection& s : sections) total = add_sat(total, section_steps(s, rate));
    return std::max<std::uint64_t>(1, total);
  }
  const std::uint64_t span = span_of(clip);
  const double f = speed_factor(clip) * rate;
  // Exact factor 1 returns the span unchanged, which is 0 for an empty clip; only the scaled path
  // is raised to 1.
  if (f == 1.0) return span;
  return std::max<std::uint64_t>(1, round_to_u64(static_cast<double>(span) / f));
}

std::uint64_t effective_length(const ClipTiming& clip) {
  // An explicit timeline duration wins over the derived one and is raised to at least 1.
  if (clip.timeline_duration) return std::max<std::uint64_t>(1, *clip.timeline_duration);
  return derived_duration(clip);
}

std::uint64_t source_frame_at(const ClipTiming& clip, std::uint64_t t) {
  if (clip.still) return clip.src_in;
  // Frames before timeline_start map like local frame 0.
  const std::uint64_t local = sub_floor0(t, clip.timeline_start);
  const double rate = rate_factor(clip);

  std::uint64_t off = 0;
  const std::vector<RampSection> sections = ramp_sections(clip);
  if (!sections.empty()) {
    const RampSection& last_section = sections.back();
    // Used when local lies past the steps of every section: the last source frame of the last
    // section.
    off = last_section.start + (last_section.len - 1);
    std::uint64_t acc = 0;
    for (const RampSection& s : sections) {
      const std::uint64_t n = section_steps(s, rate);
      if (local < add_sat(acc, n)) {
        const double into = static_cast<double>(local - acc);
        // Inside a section the offset is floor(rate × speed × steps in), capped at the section's
        // last frame because rounding in section_steps can leave more steps than frames. In the
        // example's second section, local 24 is 4 steps in and gives 20 + 10 = 30.
        off = s.start + std::min(s.len - 1, floor_to_u64(rate * (s.speed * into)));
        break;
      }
      acc = add_sat(acc, n);
    }
  } else {
    const double f = speed_factor(clip) * rate;
    off = f == 1.0 ? local : floor_to_u64(f * static_cast<double>(local));
  }

  // Last source frame of the clip; 0 when src_out is 0.
  const std::uint64_t last = clip.src_out == 0 ? 0 : clip.src_out - 1;
  // Reverse counts back from the last frame and stops at src_in; forward counts up from src_in and
  // stops at last.
  if (clip.reverse) return std::max(clip.src_in, sub_floor0(last, off));
  return std::min(last, add_sat(clip.src_in, off));
}

double pitch_ratio(double semitones) {
  // Non-finite input and shifts under a hundredth of a semitone give 1. Otherwise the shift is
  // clamped to one octave each way, so the ratio lies between 0.5 and 2 (12 gives 2, −3 about
  // 0.841).
  if (!std::isfinite(semitones) || std::fabs(semitones) < 0.01) return 1.0;
  return std::pow(2.0, std::clamp(semitones, -12.0, 12.0) / 12.0);
}

}  // namespace dwelmor_shared
