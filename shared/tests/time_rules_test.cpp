// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_shared/time_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using dwelmor_shared::ClipTiming;
using dwelmor_shared::RampSection;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSubnormal = std::numeric_limits<double>::denorm_min();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ClipTiming span_clip(std::uint64_t in, std::uint64_t out) {
  ClipTiming c;
  c.src_in = in;
  c.src_out = out;
  return c;
}

ClipTiming with_speed(ClipTiming c, double speed) {
  c.speed = speed;
  return c;
}

ClipTiming with_rate(ClipTiming c, double rate) {
  c.rate = rate;
  return c;
}

ClipTiming with_ramp(ClipTiming c, std::vector<std::pair<std::uint64_t, double>> ramp) {
  c.speed_ramp = std::move(ramp);
  return c;
}

// Each case's name gives the rule it checks. Worked numbers: 48 frames at speed 2 take 24, and 10
// frames at speed 4 are 2.5, which rounds up to 3. For the ramp case, the sections are 12 frames
// at 1.0 and 36 frames at 2.0, so 12 + 18 = 30.
TEST(TimeRules, DerivedDurationTable) {
  const ClipTiming span48 = span_clip(100, 148);
  const ClipTiming span10 = span_clip(0, 10);
  const struct {
    std::string name;
    ClipTiming clip;
    std::uint64_t want;
  } cases[] = {
      {"speed 2 halves", with_speed(span48, 2.0), 24},
      {"10 / 4 = 2.5 rounds up", with_speed(span10, 4.0), 3},
      {"10 / 0.8 = 12.5 rounds up", with_speed(span10, 0.8), 13},
      {"speed 1 and rate 1 take the exact branch", with_rate(with_speed(span48, 1.0), 1.0), 48},
      {"speed 0 counts as 1", with_speed(span48, 0.0), 48},
      {"negative speed counts as 1", with_speed(span48, -2.0), 48},
      {"infinite speed counts as 1", with_speed(span48, kInf), 48},
      {"NaN speed counts as 1", with_speed(span48, kNaN), 48},
      {"rate 0 counts as 1", with_rate(span48, 0.0), 48},
      {"negative rate counts as 1", with_rate(span48, -1.0), 48},
      {"infinite rate counts as 1", with_rate(span48, kInf), 48},
      {"NaN rate counts as 1", with_rate(span48, kNaN), 48},
      {"rate 0.5 doubles", with_rate(span48, 0.5), 96},
      {"rate 0.5 and speed 2 are exactly 1", with_rate(with_speed(span10, 2.0), 0.5), 10},
      {"empty span at factor 1", span_clip(7, 7), 0},
      {"empty span at speed 2", with_speed(span_clip(7, 7), 2.0), 1},
      {"out before in is an empty span", span_clip(9, 3), 0},
      {"one ramp point at 12, speed 2", with_ramp(span48, {{12, 2.0}}), 30},
      {"ramp ignores the clip's speed", with_speed(with_ramp(span48, {{12, 2.0}}), 4.0), 30},
      {"ramp follows rate", with_rate(with_ramp(span48, {{0, 2.0}}), 2.0), 12},
      {"all points skipped: speed applies",
       with_speed(with_ramp(span48, {{0, 0.09}, {4, kNaN}}), 2.0), 24},
      {"len-1 section at speed 10 lasts 1", with_ramp(span_clip(0, 2), {{0, 1.0}, {1, 10.0}}), 2},
      {"still follows span and speed",
       [&] {
         // A still clip ignores the 4.0 ramp point and still keeps span over speed: 48 / 2 = 24.
         ClipTiming c = with_ramp(with_speed(span48, 2.0), {{0, 4.0}});
         c.still = true;
         return c;
       }(),
       24},
      // Saturation probes.
      {"speed 1e300 gives 1", with_speed(span_clip(0, kMax), 1e300), 1},
      {"speed times rate overflowing to infinity gives 1",
       with_rate(with_speed(span48, 1e300), 1e300), 1},
      {"speed 1e-300 saturates", with_speed(span_clip(0, 1000), 1e-300), kMax},
      {"subnormal rate saturates", with_rate(span48, kSubnormal), kMax},
      {"subnormal product on an empty span gives 1",
       with_rate(with_speed(span_clip(0, 0), 1e-300), 1e-300), 1},
      {"huge span at speed 0.5 saturates", with_speed(span_clip(0, kMax), 0.5), kMax},
      {"ramp sections summing past the range saturate",
       with_rate(with_ramp(span_clip(0, kMax), {{0, 0.1}, {1, 0.1}}), kSubnormal), kMax},
  };
  // Every case shares one EXPECT_EQ, so SCOPED_TRACE attaches the case name to any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dwelmor_shared::derived_duration(c.clip), c.want);
  }
}

// Each expected section is {start, len, speed}, in offsets from src_in. In the stable-sort case,
// 20.0 at 10 is dropped before duplicates are resolved, so 0.5 holds position 10. Of the two
// points at 30, 2.0 is listed first, so it beats 0.2.
TEST(TimeRules, RampSectionsTable) {
  const ClipTiming span48 = span_clip(0, 48);
  // still is set after with_ramp because the helpers copy the clip and leave that flag as given.
  ClipTiming still = with_ramp(span48, {{12, 2.0}});
  still.still = true;
  const struct {
    std::string name;
    ClipTiming clip;
    std::vector<RampSection> want;
  } cases[] = {
      {"no ramp", span48, {}},
      {"point at 12 gets a 1.0 head",
       with_ramp(span48, {{12, 2.0}}),
       {{0, 12, 1.0}, {12, 36, 2.0}}},
      {"bounds 0.1 and 10 take part",
       with_ramp(span48, {{0, 0.1}, {24, 10.0}}),
       {{0, 24, 0.1}, {24, 24, 10.0}}},
      {"0.09, 10.5, infinity and NaN are skipped",
       with_ramp(span48, {{0, 0.09}, {5, 10.5}, {6, kInf}, {7, kNaN}, {8, -kInf}}),
       {}},
      {"from_src past the span lands on its last frame",
       with_ramp(span48, {{1000, 3.0}}),
       {{0, 47, 1.0}, {47, 1, 3.0}}},
      {"from_src at the range's end",
       with_ramp(span48, {{kMax, 3.0}}),
       {{0, 47, 1.0}, {47, 1, 3.0}}},
      {"equal positions: the first in the document wins",
       with_ramp(span48, {{10, 3.0}, {10, 0.5}}),
       {{0, 10, 1.0}, {10, 38, 3.0}}},
      {"sorting is stable and skips bad points first",
       with_ramp(span48, {{30, 2.0}, {10, 20.0}, {10, 0.5}, {0, 4.0}, {30, 0.2}}),
       {{0, 10, 4.0}, {10, 20, 0.5}, {30, 18, 2.0}}},
      {"a point at 0 needs no head", with_ramp(span48, {{0, 2.0}}), {{0, 48, 2.0}}},
      {"still has none", still, {}},
      {"empty span has none", with_ramp(span_clip(5, 5), {{0, 2.0}}), {}},
      {"span of one frame", with_ramp(span_clip(5, 6), {{3, 2.0}}), {{0, 1, 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dwelmor_shared::ramp_sections(c.clip), c.want);
  }
}

// The expected frames equal src_in plus the floor of (t - timeline_start) * speed * rate, held
// within [src_in, src_out - 1]. Example: speed 0.5 at t = 1003 gives 3 * 0.5 = 1.5, which floors
// to 1, so the frame is 101.
TEST(TimeRules, SourceFrameTable) {
  ClipTiming base = span_clip(100, 148);
  base.timeline_start = 1000;
  ClipTiming reverse = base;
  reverse.reverse = true;
  // This still clip carries a speed and a ramp only to show that both are ignored: every t yields
  // 100.
  ClipTiming still = with_ramp(with_speed(base, 3.0), {{5, 2.0}});
  still.still = true;
  // Traced at t = 1013: offset 13 uses all 12 timeline frames of the first section, then 1 frame
  // at 2.0 adds 2 source frames, giving offset 14, so 114.
  const ClipTiming ramp = with_ramp(base, {{12, 2.0}});
  ClipTiming ramp_reverse = ramp;
  ramp_reverse.reverse = true;
  // With timeline_start at kMax, t = kMax is offset 0. This probes that computing the offset near
  // the top of the range does not wrap.
  ClipTiming at_end = span_clip(0, kMax);
  at_end.timeline_start = kMax;
  const struct {
    std::string name;
    ClipTiming clip;
    std::uint64_t t;
    std::uint64_t want;
  } cases[] = {
      {"speed 2: frame 5 shows source +10", with_speed(base, 2.0), 1005, 110},
      {"speed 1: frame 5 shows source +5", base, 1005, 105},
      {"speed 0.5 floors", with_speed(base, 0.5), 1003, 101},
      {"rate 2", with_rate(base, 2.0), 1004, 108},
      {"before the start maps like the first frame", with_speed(base, 2.0), 3, 100},
      {"past the end holds the last frame", base, 5000, 147},
      {"reverse: first frame shows out - 1", reverse, 1000, 147},
      {"reverse: last frame shows in", reverse, 1047, 100},
      {"reverse: past the end holds in", reverse, 9000, 100},
      {"still: always src_in", still, 1030, 100},
      {"still before the start", still, 0, 100},
      {"ramp: first section at 1.0", ramp, 1011, 111},
      {"ramp: second section at 2.0", ramp, 1013, 114},
      {"ramp: last timeline frame", ramp, 1029, 146},
      {"ramp: past the sections holds the span's last frame", ramp, 1030, 147},
      {"ramp: far past the sections", ramp, kMax, 147},
      {"ramp reverse: past the sections shows in", ramp_reverse, 1030, 100},
      {"ramp reverse: first frame", ramp_reverse, 1000, 147},
      {"ramp section at 10 shows its only frame", with_ramp(base, {{0, 1.0}, {47, 10.0}}), 1047,
       147},
      // Saturation probes.
      {"speed 1e300 jumps to the last frame", with_speed(base, 1e300), 1001, 147},
      {"speed 1e300 reversed jumps to in", with_speed(reverse, 1e300), 1001, 100},
      {"subnormal rate stays on the first frame", with_rate(base, kSubnormal), kMax, 100},
      {"start at the range's end", at_end, kMax, 0},
      {"huge span, huge frame", span_clip(0, kMax), kMax, kMax - 1},
      {"huge in plus a huge offset saturates then clamps", span_clip(kMax - 10, kMax), kMax,
       kMax - 1},
      {"out 0 gives last 0", span_clip(0, 0), 50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dwelmor_shared::source_frame_at(c.clip, c.t), c.want);
  }
}

// A stored timeline_duration takes precedence over the derived length, and a stored 0 is raised to
// 1. When nothing is stored, the result is 48 / 2 = 24.
TEST(TimeRules, EffectiveLengthPrefersTheStoredDuration) {
  const struct {
    std::string name;
    std::optional<std::uint64_t> stored;
    std::uint64_t want;
  } cases[] = {
      {"stored 0 gives 1", 0, 1},
      {"stored 7", 7, 7},
      {"stored max", kMax, kMax},
      {"absent: derived", std::nullopt, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clip is rebuilt on each pass, so only timeline_duration differs between cases.
    ClipTiming clip = with_speed(span_clip(0, 48), 2.0);
    clip.timeline_duration = c.stored;
    EXPECT_EQ(dwelmor_shared::effective_length(clip), c.want);
  }
}

// The expected ratios are 2^(s/12) held between 0.5 and 2. Inputs this close to 0, and non-finite
// inputs, give exactly 1.
TEST(TimeRules, PitchRatioTable) {
  const struct {
    double semitones;
    double want;
  } cases[] = {
      {0.0, 1.0},   {0.005, 1.0}, {-0.009, 1.0}, {12.0, 2.0}, {24.0, 2.0},
      {-12.0, 0.5}, {-40.0, 0.5}, {kNaN, 1.0},   {kInf, 1.0}, {-kInf, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.semitones);
    EXPECT_EQ(dwelmor_shared::pitch_ratio(c.semitones), c.want);
  }
  // 7 semitones lies inside the clamp and is not a whole octave, so EXPECT_DOUBLE_EQ's tolerance
  // is used here instead of exact equality.
  EXPECT_DOUBLE_EQ(dwelmor_shared::pitch_ratio(7.0), std::pow(2.0, 7.0 / 12.0));
}

// Negatives and NaN go to 0, while +infinity, 1e300 and 2^64 go to kMax. The last row is the
// largest double below 2^64, which converts exactly by both routes.
TEST(TimeRules, FloatConversionsSaturate) {
  const struct {
    double x;
    std::uint64_t round, floor;
  } cases[] = {
      {2.5, 3, 2},
      {-2.5, 0, 0},
      {-0.4, 0, 0},
      {kNaN, 0, 0},
      {kInf, kMax, kMax},
      {-kInf, 0, 0},
      {1e300, kMax, kMax},
      {18446744073709551616.0, kMax, kMax},
      {18446744073709549568.0, 18446744073709549568ull, 18446744073709549568ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(dwelmor_shared::round_to_u64(c.x), c.round);
    EXPECT_EQ(dwelmor_shared::floor_to_u64(c.x), c.floor);
  }
}

// Random clips, extreme values included, must keep the rules' guarantees.
class RandomClips {
 public:
  // The generator is seeded, so a run is repeatable and the iteration index from SCOPED_TRACE
  // identifies a failing clip.
  explicit RandomClips(std::uint64_t seed) : rng_(seed) {}

  // pick(6) yields 0..5, so the default branch covers 5. The mix includes values near kMax so that
  // additions close to the top of the range get exercised.
  std::uint64_t frame() {
    switch (pick(6)) {
      case 0:
        return 0;
      case 1:
        return pick(200);
      case 2:
        return pick(100000);
      case 3:
        return kMax - pick(100);
      case 4:
        return std::uniform_int_distribution<std::uint64_t>()(rng_);
      default:
        return pick(5000);
    }
  }

  double factor() {
    // The list mixes invalid factors (0, negative, infinite, NaN), values whose products overflow
    // or underflow, and the 0.1 and 10 bounds with values just outside them.
    static constexpr double kOdd[] = {0.0, -1.0, kInf, -kInf, kNaN, 1e300, 1e-300, kSubnormal,
                                      1.0, 0.1,  10.0, 0.09,  10.5, 0.5,   2.0};
    // One draw in three takes an odd value. The rest are uniform over [0.05, 12), which also
    // straddles the usable bounds.
    if (pick(3) == 0) return kOdd[pick(std::size(kOdd))];
    return std::uniform_real_distribution<double>(0.05, 12.0)(rng_);
  }

  ClipTiming clip() {
    ClipTiming c;
    c.src_in = frame();
    // Three times in four, src_out is src_in plus at most 499, capped at kMax - src_in so the sum
    // cannot wrap. Otherwise it is an independent frame, which can fall below src_in and make an
    // empty span.
    c.src_out =
        pick(4) == 0 ? frame() : c.src_in + std::min<std::uint64_t>(pick(500), kMax - c.src_in);
    c.timeline_start = frame();
    if (pick(2) == 0) c.rate = factor();
    c.speed = factor();
    const std::uint64_t points = pick(3) == 0 ? pick(6) : 0;
    // Positions are taken modulo 700, so some land inside spans of up to 499 frames and some land
    // past them.
    for (std::uint64_t i = 0; i < points; ++i) c.speed_ramp.emplace_back(frame() % 700, factor());
    c.still = pick(8) == 0;
    c.reverse = pick(2) == 0;
    if (pick(5) == 0) c.timeline_duration = frame();
    return c;
  }

  // The result is uniform over [0, n - 1], so n must be at least 1; with 0, n - 1 would wrap to
  // kMax.
  std::uint64_t pick(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }

 private:
  std::mt19937_64 rng_;
};

// For each random clip, the test checks that sections tile the span and that non-empty clips last
// at least 1 frame. It also checks that source frames stay in range, that they mirror under
// reverse, that they move one way as t rises, and that they repeat the start frame before the clip
// begins.
TEST(TimeRules, InvariantsHoldForRandomClips) {
  RandomClips gen(20240611);
  for (int i = 0; i < 20000; ++i) {
    const ClipTiming c = gen.clip();
    SCOPED_TRACE(i);
    const std::uint64_t span = dwelmor_shared::span_of(c);
    const auto sections = dwelmor_shared::ramp_sections(c);
    const std::uint64_t derived = dwelmor_shared::derived_duration(c);

    // Sections tile the span from offset 0 without gap, each at least 1 frame at a usable speed.
    if (c.still || span == 0) {
      ASSERT_TRUE(sections.empty());
    }
    // next is where the previous section ended. Each section must begin there, and together they
    // must end exactly at span.
    std::uint64_t next = 0;
    for (const RampSection& s : sections) {
      ASSERT_EQ(s.start, next);
      ASSERT_GE(s.len, 1u);
      ASSERT_TRUE(s.speed >= 0.1 && s.speed <= 10.0);
      next = s.start + s.len;
    }
    if (!sections.empty()) {
      ASSERT_EQ(next, span);
    }

    if (span > 0) {
      ASSERT_GE(derived, 1u);
    }
    if (span > 0 || c.timeline_duration) {
      ASSERT_GE(dwelmor_shared::effective_length(c), 1u);
    }

    // Probe frames: around the start, inside the derived length, and the range's ends.
    std::vector<std::uint64_t> ts = {0, kMax, c.timeline_start, gen.frame()};
    for (int k = 0; k < 6; ++k) {
      // The first three probes fall within 64 frames of the start, and the rest fall within the
      // derived length. max(derived, 1) keeps pick's range non-empty.
      const std::uint64_t d = gen.pick(k < 3 ? 64 : std::max<std::uint64_t>(derived, 1));
      // Capping the offset at kMax - timeline_start stops the probe frame from wrapping past kMax.
      ts.push_back(c.timeline_start + std::min(d, kMax - c.timeline_start));
    }
    // This probe sits at start + derived, the first frame past the derived length.
    ts.push_back(c.timeline_start + std::min(derived, kMax - c.timeline_start));
    // Sorting the probes lets the loop compare each source frame with the previous one for
    // monotonic order.
    std::sort(ts.begin(), ts.end());

    // mirrored differs from c only in direction, which is what the symmetry check needs.
    ClipTiming mirrored = c;
    mirrored.reverse = !c.reverse;
    // The guard keeps last from wrapping when src_out is 0.
    const std::uint64_t last = c.src_out == 0 ? 0 : c.src_out - 1;
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < ts.size(); ++k) {
      const std::uint64_t got = dwelmor_shared::source_frame_at(c, ts[k]);
      if (c.still) {
        ASSERT_EQ(got, c.src_in);
        continue;
      }
      if (span > 0) {
        ASSERT_GE(got, c.src_in);
        ASSERT_LE(got, c.src_out - 1);
        // Forward and reverse show mirrored frames of the span.
        const std::uint64_t other = dwelmor_shared::source_frame_at(mirrored, ts[k]);
        const std::uint64_t forward = c.reverse ? other : got;
        const std::uint64_t backward = c.reverse ? got : other;
        // Example: for span 100..148, a forward frame of 110 is offset 10, so the reversed frame
        // must be 147 - 10 = 137.
        ASSERT_EQ(forward - c.src_in, last - backward);
      }
      // Any t at or before timeline_start must show the same frame as the start itself.
      if (ts[k] <= c.timeline_start) {
        ASSERT_EQ(got, dwelmor_shared::source_frame_at(c, c.timeline_start));
      }
      // Equal neighbours are allowed, since slow factors and held last frames repeat a source
      // frame.
      if (k > 0) {
        if (c.reverse) {
          ASSERT_LE(got, previous);
        } else {
          ASSERT_GE(got, previous);
        }
      }
      previous = got;
    }
    if (span > 0 && !c.still) {
      // The clip's first frame shows src_in when playing forward and src_out - 1 when reversed.
      ASSERT_EQ(dwelmor_shared::source_frame_at(c, c.timeline_start), c.reverse ? last : c.src_in);
    }
  }
}

}  // namespace
