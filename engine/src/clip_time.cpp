// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "clip_time.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "saturating.hpp"

namespace dwelmor_engine::timeline::detail {
namespace {

using dwelmor_engine::detail::round_sat;
using dwelmor_engine::detail::sat_add;

bool usable(double x) { return std::isfinite(x) && x > 0.0; }

struct Section {
  std::uint64_t start, len;
  double speed;
};

std::vector<Section> ramp_sections(const dwelmor_shared::Clip& clip, std::uint64_t span) {
  // Still clips, empty spans and clips without ramp points have no sections, and derived_duration
  // falls back to the plain speed.
  if (clip.speed_ramp.empty() || clip.still || span == 0) return {};
  struct Point {
    std::uint64_t pos;
    double speed;
  };
  std::vector<Point> points;
  for (const auto& p : clip.speed_ramp) {
    if (std::isfinite(p.speed) && p.speed >= 0.1 && p.speed <= 10.0) {
      // Speeds outside [0.1, 10] are ignored, and positions past the span clamp to its last frame.
      points.push_back({std::min(p.from_src, span - 1), p.speed});
    }
  }
  if (points.empty()) return {};
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.pos < b.pos; });
  // After the stable sort, unique keeps the first listed point at each position.
  auto last = std::unique(points.begin(), points.end(),
                          [](const Point& a, const Point& b) { return a.pos == b.pos; });
  points.erase(last, points.end());
  // Before the first ramp point the clip plays at normal speed.
  if (points.front().pos != 0) points.insert(points.begin(), Point{0, 1.0});
  std::vector<Section> out;
  for (std::size_t j = 0; j < points.size(); ++j) {
    std::uint64_t end = j + 1 < points.size() ? points[j + 1].pos : span;
    if (end > points[j].pos) out.push_back({points[j].pos, end - points[j].pos, points[j].speed});
  }
  return out;
}

}  // namespace

std::uint64_t derived_duration(const dwelmor_shared::Clip& clip) {
  const std::uint64_t span =
      clip.src_out_frame > clip.src_in_frame ? clip.src_out_frame - clip.src_in_frame : 0;
  const double rate = clip.rate && usable(*clip.rate) ? *clip.rate : 1.0;
  auto sections = ramp_sections(clip, span);
  if (!sections.empty()) {
    std::uint64_t total = 0;
    for (const auto& s : sections) {
      // Each section is rounded on its own and lasts at least one frame. Example: span 100, rate
      // 1, points 50:2 and 90:0.5 give 50 + 20 + 20 = 90.
      std::uint64_t steps =
          std::max<std::uint64_t>(1, round_sat(static_cast<double>(s.len) / (rate * s.speed)));
      total = sat_add(total, steps);
    }
    return std::max<std::uint64_t>(total, 1);
  }
  const double f = (usable(clip.speed) ? clip.speed : 1.0) * rate;
  // Only an exact factor of 1 returns the span unrounded, including 0. Any other factor gives at
  // least one frame, even for an empty span.
  if (f == 1.0) return span;
  return std::max<std::uint64_t>(1, round_sat(static_cast<double>(span) / f));
}

}  // namespace dwelmor_engine::timeline::detail
