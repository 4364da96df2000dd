// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dwelmor_engine/timeline/effect.hpp"

namespace {

using dwelmor_engine::effect::sample;
using dwelmor_engine::effect::volume_at;
using dwelmor_shared::Effect;
using dwelmor_shared::Interp;
using dwelmor_shared::Keyframe;
using dwelmor_shared::Property;
using dwelmor_shared::VolumeEffect;

// Moves the list into Property::keyframes so each test can write its keys inline as {frame, value,
// interpolation}.
Property keys(std::vector<Keyframe> k) { return Property::keyframes(std::move(k)); }

// A constant ignores time even at extreme frames. An empty key list samples to 0.0. A lone key
// gives its value before, on and after its frame.
TEST(Sample, StaticEmptyAndSingleKey) {
  EXPECT_EQ(sample(Property::constant(3.5), -100.0), 3.5);
  EXPECT_EQ(sample(Property::constant(3.5), 1e9), 3.5);
  EXPECT_EQ(sample(keys({}), 5.0), 0.0);
  const Property one = keys({{10, 7.0, Interp::linear()}});
  for (double x : {-5.0, 10.0, 50.0}) EXPECT_EQ(sample(one, x), 7.0);
}

// Each interpolation runs over values 0, 10, -10 at frames 10, 20, 30. at_15 is the value halfway
// through the first segment: hold keeps 0, while linear and a flat bezier both reach the midpoint
// 5.
TEST(Sample, InterpolationsBetweenAndOnKeys) {
  const struct {
    const char* name;
    Interp interp;
    double at_15;
  } cases[] = {
      {"hold", Interp::hold(), 0.0},
      {"linear", Interp::linear(), 5.0},
      // Handles of zero length make the bezier segment a straight line.
      {"bezier", Interp::bezier({0, 0}, {0, 0}), 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Times before the first key take its value and times after the last take the last one, so
    // frame 5 gives 0 and frame 40 gives -10 for every interpolation.
    const Property p = keys({{10, 0.0, c.interp}, {20, 10.0, c.interp}, {30, -10.0, c.interp}});
    EXPECT_EQ(sample(p, 5.0), 0.0);  // before the first key
    EXPECT_EQ(sample(p, 10.0), 0.0);
    EXPECT_NEAR(sample(p, 15.0), c.at_15, 1e-6);
    EXPECT_EQ(sample(p, 20.0), 10.0);  // exactly on an interior key
    EXPECT_EQ(sample(p, 40.0), -10.0);
  }
}

// The second key at frame 10 ends the linear ramp from 0, so frame 5 gives 5. The third key starts
// a held segment at 100, so frames 10 and 15 both give 100 rather than a value heading to 200.
TEST(Sample, TwoKeysOnOneFrameSwitchAtThatFrame) {
  const Property p = keys({{0, 0.0, Interp::linear()},
                           {10, 10.0, Interp::linear()},
                           {10, 100.0, Interp::hold()},
                           {20, 200.0, Interp::linear()}});
  EXPECT_DOUBLE_EQ(sample(p, 5.0), 5.0);     // toward the first of the two
  EXPECT_DOUBLE_EQ(sample(p, 10.0), 100.0);  // the second applies from its frame
  EXPECT_DOUBLE_EQ(sample(p, 15.0), 100.0);  // with its own (hold) interpolation
}

// Reference: solve x(s) = x by plain bisection (x(s) is monotone for control points inside the
// segment), then evaluate the value polynomial.
double reference_bezier(double f0, double y0, double f1, double y1, std::array<double, 2> out,
                        std::array<double, 2> in, bool next_is_bezier, double x) {
  // Clamping the handles' frame coordinates into the segment keeps x(s) monotone, so bisection
  // finds a single root. Value offsets are left unclamped.
  const double p1x = std::clamp(f0 + out[0], f0, f1);
  const double p1v = y0 + out[1];
  // When the next key is not bezier, its in handle is ignored and the second control point sits on
  // the end key itself.
  const double p2x = next_is_bezier ? std::clamp(f1 + in[0], f0, f1) : f1;
  const double p2v = next_is_bezier ? y1 + in[1] : y1;
  auto b = [](double a, double b1, double c, double d, double s) {
    const double u = 1 - s;
    return u * u * u * a + 3 * s * u * u * b1 + 3 * s * s * u * c + s * s * s * d;
  };
  // Every one of the 200 halvings keeps x inside [lo, hi]. Far fewer steps already shrink the
  // bracket to neighbouring doubles.
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (b(f0, p1x, p2x, f1, mid) < x ? lo : hi) = mid;
  }
  return b(y0, p1v, p2v, y1, (lo + hi) / 2);
}

// The fixed seed keeps the 2000 trials repeatable. The largest gap between sample and the
// reference, over random handles, must stay under 1e-6.
TEST(Sample, BezierAgreesWithBruteForceOverRandomHandles) {
  std::mt19937_64 rng(12345);
  // On a 10-frame segment, offsets up to 15 often land outside [0, 10] and so exercise the
  // clamping.
  std::uniform_real_distribution<double> frame_off(-15.0, 15.0);  // may reach past the segment
  std::uniform_real_distribution<double> value_off(-5.0, 5.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double worst = 0.0;
  for (int trial = 0; trial < 2000; ++trial) {
    const std::array<double, 2> out{frame_off(rng), value_off(rng)};
    const std::array<double, 2> in{frame_off(rng), value_off(rng)};
    // One trial in three ends on a linear key, so the drawn in handle must have no effect.
    const bool next_bezier = trial % 3 != 0;
    // Interp::bezier takes the in handle first and the out handle second, as the first key's
    // bezier({0, 0}, out) shows.
    const Interp next = next_bezier ? Interp::bezier(in, {0, 0}) : Interp::linear();
    const Property p = keys({{0, 1.0, Interp::bezier({0, 0}, out)}, {10, 4.0, next}});
    const double x = 10.0 * unit(rng);
    const double want = reference_bezier(0, 1.0, 10, 4.0, out, in, next_bezier, x);
    worst = std::max(worst, std::abs(sample(p, x) - want));
  }
  EXPECT_LT(worst, 1e-6);
}

// Out handle {20, 3} reaches frame 20 on a segment that ends at frame 10. After clamping it must
// sample exactly like {10, 3}.
TEST(Sample, BezierIntoLinearKeyUsesTheKeyAsItsSecondHandle) {
  // Out handle pointing 20 frames past a 10-frame segment ends at the segment's end.
  const Property clipped =
      keys({{0, 0.0, Interp::bezier({0, 0}, {20, 3})}, {10, 10.0, Interp::linear()}});
  const Property exact =
      keys({{0, 0.0, Interp::bezier({0, 0}, {10, 3})}, {10, 10.0, Interp::linear()}});
  for (double x : {1.0, 4.5, 9.0}) EXPECT_DOUBLE_EQ(sample(clipped, x), sample(exact, x));
  EXPECT_NEAR(sample(clipped, 5.0), reference_bezier(0, 0, 10, 10, {20, 3}, {0, 0}, false, 5.0),
              1e-6);
}

// No effects give unity gain. Gains 0.5 and 3.0 multiply to 1.5, and a gain of -2 yields 0, not a
// negative volume.
TEST(VolumeAt, MultipliesNonNegativeGains) {
  EXPECT_EQ(volume_at({}, 0.0), 1.0);
  const std::vector<Effect> effects{Effect{VolumeEffect{Property::constant(0.5)}},
                                    Effect{VolumeEffect{Property::constant(3.0)}}};
  EXPECT_DOUBLE_EQ(volume_at(effects, 0.0), 1.5);
  const std::vector<Effect> negative{Effect{VolumeEffect{Property::constant(-2.0)}}};
  EXPECT_EQ(volume_at(negative, 0.0), 0.0);
}

}  // namespace
