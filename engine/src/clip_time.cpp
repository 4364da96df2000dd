// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "clip_time.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace dwelmor_engine::timeline::detail {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool usable(double x) { return std::isfinite(x) && x > 0.0; }

// Half away from zero, saturating into u64 (NaN and negatives give 0).
std::uint64_t round_sat(double x) {
  double r = std::round(x);
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(r);
}

struct Section {
  std::uint64_t start, len;
  double speed;
};

std::vector<Section> ramp_sections(const dwelmor_shared::Clip& clip, std::uint64_t span) {
  if (clip.speed_ramp.empty() || clip.still || span == 0) return {};
  struct Point {
    std::uint64_t pos;
    double speed;
  };
  std::vector<Point> points;
  for (const auto& p : clip.speed_ramp) {
    if (std::isfinite(p.speed) && p.speed >= 0.1 && p.speed <= 10.0) {
      points.push_back({std::min(p.from_src, span - 1), p.speed});
    }
  }
  if (points.empty()) return {};
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.pos < b.pos; });
  auto last = std::unique(points.begin(), points.end(),
                          [](const Point& a, const Point& b) { return a.pos == b.pos; });
  points.erase(last, points.end());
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
      std::uint64_t steps = std::max<std::uint64_t>(
          1, round_sat(static_cast<double>(s.len) / (rate * s.speed)));
      if (__builtin_add_overflow(total, steps, &total)) total = kMax;
    }
    return std::max<std::uint64_t>(total, 1);
  }
  const double f = (usable(clip.speed) ? clip.speed : 1.0) * rate;
  if (f == 1.0) return span;
  return std::max<std::uint64_t>(1, round_sat(static_cast<double>(span) / f));
}

}  // namespace dwelmor_engine::timeline::detail
