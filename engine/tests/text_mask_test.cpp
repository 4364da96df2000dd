// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/text/mask.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace {

namespace text = dwelmor_engine::text;
using Bytes = std::vector<std::uint8_t>;
using Rgba4 = std::array<std::uint8_t, 4>;

// A w x h mask with 255 at the listed pixels.
Bytes mask_with(std::uint32_t w, std::uint32_t h,
                std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> on) {
  Bytes m(std::size_t{w} * h);
  for (auto [x, y] : on) m[std::size_t{y} * w + x] = 255;
  return m;
}

TEST(TitleMask, CompositeIsStraightAlphaOver) {
  const struct {
    const char* name;
    Rgba4 below;
    std::uint8_t mask;
    dwelmor_shared::Rgba colour;
    Rgba4 want;
  } cases[] = {
      {"full red over clear", {0, 0, 0, 0}, 255, {1, 0, 0, 1}, {255, 0, 0, 255}},
      {"half red over clear", {0, 0, 0, 0}, 128, {1, 0, 0, 1}, {255, 0, 0, 128}},
      {"clear colour changes nothing", {10, 20, 30, 40}, 255, {1, 1, 1, 0}, {10, 20, 30, 40}},
      {"empty mask changes nothing", {10, 20, 30, 40}, 0, {1, 1, 1, 1}, {10, 20, 30, 40}},
      {"white over black", {0, 0, 0, 255}, 255, {1, 1, 1, 1}, {255, 255, 255, 255}},
      {"half white over black", {0, 0, 0, 255}, 128, {1, 1, 1, 1}, {128, 128, 128, 255}},
      {"components clamp", {0, 0, 0, 0}, 255, {2, -1, 0, 1}, {255, 0, 0, 255}},
      // G = 0.5; Ao = 0.5 + 0.5 * 127/255 = 191/255; red 127.5 / Ao = 170.2; blue 63.5 / Ao = 84.8.
      {"half alpha over half blue", {0, 0, 255, 127}, 255, {1, 0, 0, 0.5f}, {170, 0, 85, 191}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rgba4 px = c.below;
    const Bytes m{c.mask};
    text::composite_mask({px, 1, 1, 0, 0}, m, {0, 0, 1, 1}, c.colour, 0, 0);
    EXPECT_EQ(px, c.want);
  }
}

TEST(TitleMask, CompositePlacesTheMaskOnTheCanvasAndClips) {
  // A 3 x 3 picture at canvas (10, 10); a full 2 x 2 mask at (10, 10) moved by (2, 1): only its
  // left column lands inside, at picture column 2, rows 1 and 2.
  std::vector<std::uint8_t> picture(3 * 3 * 4);
  const Bytes m(4, 255);
  text::composite_mask({picture, 3, 3, 10, 10}, m, {10, 10, 12, 12}, {1, 1, 1, 1}, 2, 1);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 3; ++x)
      EXPECT_EQ(picture[(y * 3 + x) * 4 + 3], x == 2 && y >= 1 ? 255 : 0) << x << "," << y;
  // Offsets far beyond the picture paint nothing and do not overflow.
  std::vector<std::uint8_t> other(3 * 3 * 4);
  text::composite_mask({other, 3, 3, 0, 0}, m, {0, 0, 2, 2}, {1, 1, 1, 1},
                       std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(other, std::vector<std::uint8_t>(3 * 3 * 4));
}

TEST(TitleMask, DilateGrowsBySquares) {
  const struct {
    const char* name;
    std::uint32_t x, y, r;
    std::uint32_t x0, y0, x1, y1;  // the expected square, inclusive
  } cases[] = {
      {"r 0 leaves it", 3, 3, 0, 3, 3, 3, 3},
      {"r 1 makes 3 x 3", 3, 3, 1, 2, 2, 4, 4},
      {"r 2 makes 5 x 5", 3, 3, 2, 1, 1, 5, 5},
      {"edges use what exists", 0, 0, 1, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m = mask_with(7, 7, {{c.x, c.y}});
    text::dilate(m, 7, 7, c.r);
    for (std::uint32_t y = 0; y < 7; ++y)
      for (std::uint32_t x = 0; x < 7; ++x) {
        const bool in = x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1;
        EXPECT_EQ(m[y * 7 + x], in ? 255 : 0) << x << "," << y;
      }
  }
}

TEST(TitleMask, DilateKeepsTheLargestNeighbour) {
  Bytes m{10, 200, 30, 0, 0, 0};  // 3 x 2
  text::dilate(m, 3, 2, 1);
  EXPECT_EQ(m, (Bytes{200, 200, 200, 200, 200, 200}));
}

TEST(TitleMask, DistanceTransformOfOneLine) {
  constexpr float far = 1e20f;
  const struct {
    const char* name;
    std::vector<float> f;
    std::vector<float> want;
  } cases[] = {
      {"one seed", {0, far, far, far, far}, {0, 1, 4, 9, 16}},
      {"two seeds", {far, 0, far, far, 0}, {1, 0, 1, 1, 0}},
      {"weighted samples", {4, far, 0}, {4, 1, 0}},
      {"single sample", {7}, {7}},
      {"no seed stays far", {far, far, far}, {far, far, far}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> d(c.f.size());
    std::vector<std::int32_t> v(c.f.size());
    std::vector<float> z(c.f.size() + 1);
    text::edt_1d(c.f, d, v, z);
    for (std::size_t i = 0; i < d.size(); ++i) EXPECT_FLOAT_EQ(d[i], c.want[i]) << i;
  }
}

TEST(TitleMask, StrokeOutlinesAtItsWidth) {
  // One seed pixel at (5, 5) of 11 x 11, outline 2: full out to distance 2, then a 1-pixel fade.
  const Bytes seed = mask_with(11, 11, {{5, 5}});
  const Bytes s = text::stroke_mask(seed, 11, 11, 2.0f);
  const struct {
    std::uint32_t x, y;
    std::uint8_t want;
  } cases[] = {
      {5, 5, 255},               // the seed itself
      {7, 5, 255},               // distance 2
      {5, 3, 255}, {7, 6, 195},  // sqrt 5: round(0.7639 * 255)
      {7, 7, 44},                // sqrt 8: round(0.1716 * 255)
      {8, 5, 0},                 // distance 3
      {0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(s[c.y * 11 + c.x], c.want) << c.x << "," << c.y;
  // Symmetric about the seed.
  for (std::uint32_t y = 0; y < 11; ++y)
    for (std::uint32_t x = 0; x < 11; ++x) {
      EXPECT_EQ(s[y * 11 + x], s[y * 11 + (10 - x)]);
      EXPECT_EQ(s[y * 11 + x], s[x * 11 + y]);
    }
}

TEST(TitleMask, StrokeKeepsFaintPixelsAndSkipsEmptyMasks) {
  Bytes faint(5 * 5, 0);
  faint[12] = 127;  // below the seed threshold
  EXPECT_EQ(text::stroke_mask(faint, 5, 5, 3.0f), faint);
  faint[0] = 128;  // a seed: its outline reaches the faint pixel, which keeps the larger value
  const Bytes s = text::stroke_mask(faint, 5, 5, 1.0f);
  EXPECT_EQ(s[0], 255);
  EXPECT_EQ(s[1], 255);
  EXPECT_EQ(s[12], 127);
  // A width not above 0 copies.
  EXPECT_EQ(text::stroke_mask(faint, 5, 5, 0.0f), faint);
  EXPECT_EQ(text::stroke_mask(faint, 5, 5, -2.0f), faint);
}

TEST(TitleMask, BlurKernel) {
  const struct {
    double b;
    std::int64_t l;
    double alpha;
  } cases[] = {
      {1, 0, 0.142857},  // a three-tap smoothing
      {10, 7, 0.638334},
      {64, 51, 0.753071},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    const auto k = text::blur_kernel(c.b);
    EXPECT_EQ(k.radius, c.l);
    EXPECT_NEAR(k.alpha, c.alpha, 1e-3);
    EXPECT_NEAR(k.norm, 1.0 / (2 * k.alpha + 2 * double(k.radius) + 1), 1e-12);
  }
}

// A centred impulse keeps its total and blurs symmetrically, with the variance of a Gaussian
// of deviation 0.8165 b (each pass adds exactly a third).
TEST(TitleMask, BlurOfAnImpulse) {
  for (double b : {1.0, 2.5, 6.0}) {
    SCOPED_TRACE(b);
    constexpr std::uint32_t n = 61;
    std::vector<float> v(n * n);
    v[30 * n + 30] = 1.0f;
    text::blur_f32(v, n, n, b);
    EXPECT_NEAR(std::accumulate(v.begin(), v.end(), 0.0), 1.0, 1e-5);
    double var = 0.0;
    for (std::uint32_t y = 0; y < n; ++y)
      for (std::uint32_t x = 0; x < n; ++x) {
        const float a = v[y * n + x];
        EXPECT_NEAR(a, v[y * n + (n - 1 - x)], 1e-7);
        EXPECT_NEAR(a, v[(n - 1 - y) * n + x], 1e-7);
        EXPECT_NEAR(a, v[x * n + y], 1e-7);
        var += a * (double(x) - 30.0) * (double(x) - 30.0);
      }
    EXPECT_NEAR(var, (0.8165 * b) * (0.8165 * b), 1e-4);
  }
}

TEST(TitleMask, BlurThreeTapsByHand) {
  // b = 1: l = 0 and alpha close to 1/7, so one pass along a row maps an impulse to about
  // 1/9, 7/9, 1/9 (side s = g alpha, centre c = g).
  const auto k = text::blur_kernel(1.0);
  const double c = k.norm;
  const double side = k.norm * k.alpha;
  EXPECT_NEAR(c, 7.0 / 9, 1e-5);
  std::vector<float> v{0, 0, 0, 0, 1, 0, 0, 0, 0};
  text::blur_f32(v, 9, 1, 1.0);
  // With height 1 every column pass keeps c of each value.
  const double col = c * c * c;
  // Three row passes: the centre is c^3 + 6 s^2 c, three taps out s^3, four out nothing.
  EXPECT_NEAR(v[4], col * (c * c * c + 6 * side * side * c), 1e-7);
  EXPECT_NEAR(v[3], col * (3 * c * c * side + 3 * side * side * side), 1e-7);
  EXPECT_NEAR(v[1], col * side * side * side, 1e-8);
  EXPECT_EQ(v[0], 0.0f);
}

TEST(TitleMask, BlurLeavesNothingOrLosesAtEdges) {
  std::vector<float> v{0, 1, 0, 0};
  const auto before = v;
  text::blur_f32(v, 2, 2, 0.0);
  EXPECT_EQ(v, before);
  text::blur_f32(v, 2, 2, -3.0);
  EXPECT_EQ(v, before);
  text::blur_f32(v, 0, 0, 5.0);
  EXPECT_EQ(v, before);
  // Zero outside the area: mass near an edge leaks out.
  text::blur_f32(v, 2, 2, 3.0);
  EXPECT_LT(std::accumulate(v.begin(), v.end(), 0.0), 0.9);
}

TEST(TitleMask, BackgroundBoxByHand) {
  // Ink (10, 10)-(20, 14), padding 2: the box is (8, 8)-(22, 16) over a 30 x 20 area at (0, 0).
  const text::InkBounds ink{10, 10, 20, 14};
  const struct {
    const char* name;
    double padding, radius;
    std::uint32_t x, y;
    std::uint8_t want;
  } cases[] = {
      {"hard corner", 2, 0, 8, 8, 255},
      {"hard edge", 2, 0, 21, 15, 255},
      {"outside", 2, 0, 7, 8, 0},
      {"below", 2, 0, 10, 16, 0},
      {"negative padding acts as 0", -5, 0, 9, 10, 0},
      {"negative radius acts as 0", 2, -4, 8, 8, 255},
      // Radius 1000 caps at 4: a capsule. (8, 11) is 3.5355 from the corner centre (12, 12).
      {"capsule corner", 2, 1000, 8, 8, 0},
      {"capsule end", 2, 1000, 8, 11, 245},
      {"capsule top edge", 2, 1000, 15, 8, 255},
      {"tiny radius keeps the body solid", 2, 0.25, 15, 12, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = text::background_mask(30, 20, 0, 0, ink, {{}, c.padding, c.radius});
    EXPECT_EQ(m[c.y * 30 + c.x], c.want);
  }
  // Radius 0 fills exactly the 14 x 8 pixels whose centres lie in the box.
  const auto m = text::background_mask(30, 20, 0, 0, ink, {{}, 2, 0});
  EXPECT_EQ(std::count(m.begin(), m.end(), 255), 14 * 8);
  EXPECT_EQ(std::count(m.begin(), m.end(), 0), 30 * 20 - 14 * 8);
  // The area's canvas origin shifts the box the other way.
  const auto shifted = text::background_mask(30, 20, 5, 3, ink, {{}, 2, 0});
  EXPECT_EQ(shifted[(8 - 3) * 30 + (8 - 5)], 255);
  EXPECT_EQ(shifted[(8 - 3) * 30 + (7 - 5)], 0);
}

TEST(TitleMask, RoundedRectByHand) {
  const struct {
    const char* name;
    float left, radius;
    std::uint32_t x, y;
    std::uint8_t want;
  } cases[] = {
      {"inside", 2, 0, 5, 4, 255},
      {"centre half a pixel out", 2, 0, 1, 4, 0},
      {"fractional edge inside", 2.25f, 0, 2, 4, 191},
      {"fractional edge outside", 1.75f, 0, 1, 4, 63},
      {"rounded corner", 2, 2, 2, 2, 96},  // sqrt(4.5) - 2 = 0.1213 out
      {"capsule end", 2, 2, 2, 4, 234},    // sqrt(2.5) - 2 = -0.4189 in
      {"capsule body", 2, 2, 5, 4, 255},
      {"tiny radius keeps the body solid", 2, 0.2f, 5, 4, 255},
      {"more than a pixel away", 2, 0, 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m(10 * 8);
    text::rounded_rect_mask(m, 10, 8, 0, 0, c.left, 2, 8, 6, c.radius);
    EXPECT_EQ(m[c.y * 10 + c.x], c.want);
  }
  // It keeps the larger coverage and respects the mask's canvas origin.
  Bytes m(10 * 8);
  m[4 * 10 + 1] = 200;
  text::rounded_rect_mask(m, 10, 8, -1, 0, 2, 2, 8, 6, 0);
  EXPECT_EQ(m[4 * 10 + 1], 200);  // canvas x 0: nothing drawn there
  EXPECT_EQ(m[4 * 10 + 6], 255);  // canvas x 5
  EXPECT_EQ(m[4 * 10 + 8], 255);  // canvas x 7
  EXPECT_EQ(m[4 * 10 + 9], 0);    // canvas x 8: centre half a pixel out
}

dwelmor_shared::TextShadow shadow(double ox, double oy, double blur) {
  return {{ox, oy}, blur, {0, 0, 0, 1}};
}

TEST(TitleMask, ShadowOffsets) {
  const Bytes m = mask_with(6, 6, {{2, 2}, {3, 2}});
  const struct {
    const char* name;
    double ox, oy;
    std::int64_t dx, dy;
    Bytes want;
  } cases[] = {
      {"whole pixels", 2, 3, 2, 3, m},
      {"half a pixel right", 2.5, 3, 2, 3,
       [] {
         Bytes w(36);
         w[14] = 128;  // round(127.5)
         w[15] = 255;
         w[16] = 128;
         return w;
       }()},
      {"negative half", -3.5, 2, -4, 2,
       [] {
         Bytes w(36);
         w[14] = 128;
         w[15] = 255;
         w[16] = 128;
         return w;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = text::shadow_mask(m, 6, 6, shadow(c.ox, c.oy, 0), 0);
    EXPECT_EQ(s.dx, c.dx);
    EXPECT_EQ(s.dy, c.dy);
    EXPECT_EQ(s.bytes, c.want);
  }
}

// The bytes the full-resolution road gives: blur, density curve, no fractional move.
Bytes full_resolution_shadow(const Bytes& m, std::uint32_t w, std::uint32_t h, double blur) {
  std::vector<float> v(m.begin(), m.end());
  for (float& x : v) x /= 255.0f;
  text::blur_f32(v, w, h, blur);
  Bytes out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float r = 1.0f - std::clamp(v[i], 0.0f, 1.0f);
    out[i] = std::uint8_t(std::round((1.0f - r * r * r * r * r) * 255.0f));
  }
  return out;
}

TEST(TitleMask, ShadowBlursAtFullOrHalfResolution) {
  constexpr std::uint32_t n = 64;
  Bytes m(n * n);
  for (std::uint32_t y = 24; y < 40; ++y)
    for (std::uint32_t x = 20; x < 44; ++x) m[y * n + x] = 255;
  // Blur 5 takes the full-resolution road exactly.
  EXPECT_EQ(text::shadow_mask(m, n, n, shadow(0, 0, 5), 0).bytes,
            full_resolution_shadow(m, n, n, 5));
  // Blur 6 takes the half-resolution road: close to the full one, but not the same.
  const auto half = text::shadow_mask(m, n, n, shadow(0, 0, 6), 0).bytes;
  const auto full = full_resolution_shadow(m, n, n, 6);
  EXPECT_NE(half, full);
  int worst = 0;
  for (std::size_t i = 0; i < half.size(); ++i)
    worst = std::max(worst, std::abs(half[i] - full[i]));
  EXPECT_LE(worst, 12);
  // An area lower than 4 pixels stays at full resolution whatever the blur.
  const Bytes thin(n * 3, 255);
  EXPECT_EQ(text::shadow_mask(thin, n, 3, shadow(0, 0, 20), 0).bytes,
            full_resolution_shadow(thin, n, 3, 20));
  // Blur clamps at 64.
  EXPECT_EQ(text::shadow_mask(m, n, n, shadow(0, 0, 500), 0).bytes,
            text::shadow_mask(m, n, n, shadow(0, 0, 64), 0).bytes);
}

TEST(TitleMask, ShadowOfAnOutlinedTextUsesTheOutline) {
  const Bytes m = mask_with(9, 9, {{4, 4}});
  EXPECT_EQ(text::shadow_mask(m, 9, 9, shadow(1, 1, 0), 2).bytes,
            full_resolution_shadow(text::stroke_mask(m, 9, 9, 2), 9, 9, 0));
}

TEST(TitleMask, OutlineHidesUnderATranslucentFill) {
  const Bytes m = mask_with(9, 9, {{4, 4}});
  const Bytes stroke = text::stroke_mask(m, 9, 9, 2);
  EXPECT_EQ(text::outline_mask(m, 9, 9, 2, 1.0f), stroke);
  const Bytes half = text::outline_mask(m, 9, 9, 2, 0.5f);
  EXPECT_EQ(half[4 * 9 + 4], 128);  // round(0.5 * 255)
  EXPECT_EQ(half[4 * 9 + 6], stroke[4 * 9 + 6]);
  EXPECT_EQ(text::outline_mask(m, 9, 9, 2, 0.0f)[4 * 9 + 4], 0);
}

}  // namespace
