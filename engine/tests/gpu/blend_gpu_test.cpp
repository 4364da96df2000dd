// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The nineteen blend modes in linear light against a CPU reference of their formulas, with
// the pass-through outside a layer's footprint.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "compositor_fixture.hpp"

namespace dwelmor_engine::testing {
namespace {

using V3 = std::array<double, 3>;

// Weighted luma of a linear colour; the weights sum to 1, so a grey (v, v, v) has luma v.
double lum(V3 c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }
// Spread between the largest and the smallest channel; it is zero for any grey.
double sat(V3 c) { return std::ranges::max(c) - std::ranges::min(c); }
// Pulls a colour with a channel below 0 or above 1 back into range along the line through its own
// luma, so lum(c) is unchanged; the 1e-6 floors keep the divisions finite when the extreme channel
// equals the luma.
V3 clip_color(V3 c) {
  const double l = lum(c), n = std::ranges::min(c), x = std::ranges::max(c);
  if (n < 0)
    for (auto& v : c) v = l + (v - l) * l / std::max(l - n, 1e-6);
  if (x > 1)
    for (auto& v : c) v = l + (v - l) * (1 - l) / std::max(x - l, 1e-6);
  return c;
}
// Moves every channel by the same amount so that the luma becomes l, then clips; e.g. (0.2, 0.4,
// 0.6) has luma 0.362, so setting 0.5 adds 0.138 and gives (0.338, 0.538, 0.738).
V3 set_lum(V3 c, double l) {
  const double d = l - lum(c);
  for (auto& v : c) v += d;
  return clip_color(c);
}
// Rescales the channels so that the smallest becomes 0 and the largest becomes s, keeping the
// middle one in proportion; a grey input (mx == mn) becomes black, which avoids dividing by zero.
V3 set_sat(V3 c, double s) {
  const double mx = std::ranges::max(c), mn = std::ranges::min(c);
  for (auto& v : c) v = mx > mn ? (v - mn) * s / (mx - mn) : 0.0;
  return c;
}

// Per-channel result for backdrop b and foreground f in [0, 1]; any mode without a case, including
// those that blend() handles itself, falls through to f.
double channel(int mode, double b, double f) {
  switch (mode) {
    case 1:
      return f * b;
    case 2:
      return b + f - b * f;
    case 4:
      return b < 0.5 ? 2 * b * f : 1 - 2 * (1 - b) * (1 - f);
    case 5: {
      // d is the curve that mode 5 moves towards when f > 0.5: a cubic up to b = 0.25 and a square
      // root above it; both give 0.5 at b = 0.25, so the two pieces join.
      const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
      return f <= 0.5 ? b - (1 - 2 * f) * b * (1 - b) : b + (2 * f - 1) * (d - b);
    }
    case 6:
      // Same formula as mode 4, but the branch is chosen by f instead of b.
      return f < 0.5 ? 2 * b * f : 1 - 2 * (1 - b) * (1 - f);
    case 7:
      // The 1e-6 floor keeps the quotient finite as f nears 1, and f = 1 is pinned to 1.
      return f >= 1 ? 1 : std::min(1.0, b / std::max(1 - f, 1e-6));
    case 8:
      return f <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / std::max(f, 1e-6));
    case 9:
      return std::min(b, f);
    case 10:
      return std::max(b, f);
    case 11:
      return std::abs(b - f);
    case 12:
      return b + f - 2 * b * f;
    default:
      return f;
  }
}

// The canvas colour after one layer of colour f and coverage a over bg, in linear light.
V3 blend(int mode, V3 bg, V3 f, double a, double opacity) {
  V3 out{};
  // Modes 0 and 3 use the coverage directly: 0 mixes f over bg by a, and 3 adds f·a to bg, with
  // the final clamp capping the sum at 1.
  if (mode == 0 || mode == 3) {
    for (int i = 0; i < 3; ++i) out[i] = mode == 0 ? f[i] * a + bg[i] * (1 - a) : bg[i] + f[i] * a;
  } else if (mode == 17 || mode == 18) {
    // Coverage is recovered as alpha over opacity: inside the layer a equals the opacity, so cov
    // is 1, and outside it is 0. With opacity 0.75, mode 17 keeps bg inside and leaves bg·0.25
    // outside.
    const double cov = std::clamp(a / std::max(opacity, 1e-4), 0.0, 1.0);
    const double keep = mode == 17 ? cov : 1 - cov;
    for (int i = 0; i < 3; ++i) out[i] = bg[i] + (bg[i] * keep - bg[i]) * opacity;
  } else {
    V3 m{};
    if (mode == 13)
      m = set_lum(set_sat(f, sat(bg)), lum(bg));
    else if (mode == 14)
      m = set_lum(set_sat(bg, sat(f)), lum(bg));
    else if (mode == 15)
      m = set_lum(f, lum(bg));
    else if (mode == 16)
      m = set_lum(bg, lum(f));
    else
      for (int i = 0; i < 3; ++i) m[i] = channel(mode, bg[i], f[i]);
    for (int i = 0; i < 3; ++i) out[i] = bg[i] + (m[i] - bg[i]) * a;
  }
  // Clamped like a byte target would be, so sums above 1 compare equal.
  for (auto& v : out) v = std::clamp(v, 0.0, 1.0);
  return out;
}

// sRGB bytes to linear light; alpha is dropped because every test colour is opaque.
V3 linear(Rgba c) { return {srgb_to_linear(c[0]), srgb_to_linear(c[1]), srgb_to_linear(c[2])}; }
// Back to sRGB bytes, so the reference compares directly with the pixels read back.
std::array<int, 3> bytes(V3 c) {
  return {to_byte(linear_to_srgb(c[0])), to_byte(linear_to_srgb(c[1])),
          to_byte(linear_to_srgb(c[2]))};
}

struct Pair {
  Rgba bg;
  Rgba fg;
};
// Each backdrop/foreground pair is drawn through all nineteen modes.
constexpr std::array<Pair, 3> kPairs{{
    {{200, 90, 40, 255}, {60, 150, 220, 255}},
    {{30, 30, 30, 255}, {240, 200, 10, 255}},
    {{128, 220, 128, 255}, {250, 20, 160, 255}},
}};

class BlendGpuTest : public CompositorTest {};

TEST_F(BlendGpuTest, EveryModeMatchesTheLinearLightReferenceInsideAndOutsideTheLayer) {
  // The 36x36 fitted layer is centred, so it spans x 14 to 50: pixel (32, 18) lies inside it and
  // (3, 18) lies outside.
  constexpr std::uint32_t W = 64, H = 36;
  auto target = make_target(W, H);
  const float opacity = 0.75f;
  std::uint64_t frame = 0;
  for (const Pair& pair : kPairs) {
    ++frame;  // a slot skips the upload of a frame it already holds
    upload(0, 1, flat_frame(W, H, pair.bg, frame));
    upload(3, 2,
           flat_frame(16, 16, pair.fg, frame));  // fitted to 36x36 in the middle of the canvas
    for (int mode = 0; mode < 19; ++mode) {
      // layers[0] is the backdrop with default settings; only the upper layer's mode and opacity
      // vary.
      std::array<compositor::LayerDesc, 2> layers;
      layers[0].a_slot = 0;
      layers[1].a_slot = 3;
      layers[1].blend_mode = std::uint8_t(mode);
      layers[1].opacity = opacity;
      ASSERT_TRUE(comp_->composite(layers, target.view, W, H, 0));
      const auto px = read(target);
      const V3 bg = linear(pair.bg);
      // The foreground is opaque, so the coverage inside is the opacity itself; the tolerance is 2
      // bytes per channel.
      EXPECT_TRUE(near_rgb(pixel(px, W, 32, 18),
                           bytes(blend(mode, bg, linear(pair.fg), opacity, opacity)), 2))
          << "mode " << mode << " inside";
      // Outside, the coverage is 0, so most modes must leave bg untouched, while mode 17 darkens
      // it to bg·(1 − opacity).
      EXPECT_TRUE(near_rgb(pixel(px, W, 3, 18), bytes(blend(mode, bg, {0, 0, 0}, 0.0, opacity)), 2))
          << "mode " << mode << " outside";
    }
  }
}

TEST_F(BlendGpuTest, StencilAlphaOutsideTheLayerDarkensByTheOpacity) {
  constexpr std::uint32_t W = 64, H = 36;
  auto target = make_target(W, H);
  upload(0, 1, flat_frame(W, H, {200, 200, 200, 255}));
  upload(3, 2, flat_frame(16, 16, {10, 250, 10, 255}));
  std::array<compositor::LayerDesc, 2> layers;
  layers[0].a_slot = 0;
  layers[1].a_slot = 3;
  layers[1].blend_mode = 17;
  ASSERT_TRUE(comp_->composite(layers, target.view, W, H, 0));
  const auto px = read(target);
  // Opacity is left at its default here; with zero coverage, mode 17 leaves bg·0.
  EXPECT_TRUE(near_rgb(pixel(px, W, 3, 18), {0, 0, 0}, 0));         // black at opacity 1
  EXPECT_TRUE(near_rgb(pixel(px, W, 32, 18), {200, 200, 200}, 1));  // inside: the picture below
}

}  // namespace
}  // namespace dwelmor_engine::testing
