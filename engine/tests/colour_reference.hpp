// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A CPU model of the layer shader's colour stage, written from the formulas in double precision:
// quick grade, the operation walk, colour grade, HSL bands, tone curves, LUT, hue curves and the
// node grade with its keys. It reads the packed parameter block (the very floats the GPU gets),
// so GPU tests compare the shader with it pixel for pixel.
//
//   std::vector<float> block = Compositor::layer_uniform_bytes(desc, ready, false, w, h, w, h);
//   colour_ref::Stage stage{block, {w, h}, flat_source(colour)};
//   bool view = false;
//   V3 out = stage.run(display_in, suv, view);
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "dwelmor_engine/timeline/effect.hpp"
#include "dwelmor_engine/compositor/layer_desc.hpp"
#include "dwelmor_engine/compositor/layer_layout.hpp"

namespace dwelmor_engine::testing::colour_ref {

using V2 = std::array<double, 2>;
using V3 = std::array<double, 3>;
using V4 = std::array<double, 4>;
namespace cp = compositor;

// Rec. 709 luma weights. luma() and saturate_by use them throughout the stage.
constexpr V3 kLuma{0.2126, 0.7152, 0.0722};

inline double dot(V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double luma(V3 c) { return dot(c, kLuma); }
inline double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }
inline V3 clamp01(V3 c) { return {clamp01(c[0]), clamp01(c[1]), clamp01(c[2])}; }
inline V3 add(V3 a, V3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline V3 sub(V3 a, V3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline V3 scale(V3 a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }
inline V3 lerp(V3 a, V3 b, double t) { return add(a, scale(sub(b, a), t)); }
// luma + (c - luma) * k, the saturation blend.
inline V3 saturate_by(V3 c, double k) {
  // k = 0 gives grey at the colour's luma, k = 1 leaves it unchanged, and k > 1 pushes the
  // channels further from luma.
  const double l = luma(c);
  return {l + (c[0] - l) * k, l + (c[1] - l) * k, l + (c[2] - l) * k};
}
inline double smoothstep(double e0, double e1, double x) {
  // The Hermite ease 3t² − 2t³ of x's position between e0 and e1, clamped so it is 0 below e0 and
  // 1 above e1.
  const double t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}

inline double srgb_encode(double c) {
  // The sRGB transfer curve: linear below the 0.0031308 knee and a 1/2.4 power above it.
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(std::max(c, 0.0), 1 / 2.4) - 0.055;
}
inline double srgb_decode(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow(std::max((c + 0.055) / 1.055, 0.0), 2.4);
}
inline V3 srgb_encode(V3 c) { return {srgb_encode(c[0]), srgb_encode(c[1]), srgb_encode(c[2])}; }
inline V3 srgb_decode(V3 c) { return {srgb_decode(c[0]), srgb_decode(c[1]), srgb_decode(c[2])}; }

// (hue degrees, saturation, lightness).
inline V3 rgb_to_hsl(V3 c) {
  // A range of 1e-5 or less is treated as grey: hue and saturation are 0. The saturation divisor
  // is floored so that near-black and near-white colours do not divide by zero. Example: (1, 0, 0)
  // gives l = 0.5, s = 1 and h = 0.
  const double mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
  const double l = (mx + mn) / 2, d = mx - mn;
  if (d <= 0.00001) return {0, 0, l};
  const double s = d / std::max(1 - std::abs(2 * l - 1), 0.00001);
  double h = mx == c[0]   ? (c[1] - c[2]) / d
             : mx == c[1] ? (c[2] - c[0]) / d + 2
                          : (c[0] - c[1]) / d + 4;
  h *= 60;
  if (h < 0) h += 360;
  return {h, s, l};
}
inline V3 hsl_to_rgb(V3 hsl) {
  // Hue is reduced to a fraction of a turn with floor, so any degree value, including a negative
  // one, maps into [0, 1). Saturation and lightness are clamped before use.
  const double h = hsl[0] / 360 - std::floor(hsl[0] / 360);
  const double s = clamp01(hsl[1]), l = clamp01(hsl[2]);
  if (s < 0.00001) return {l, l, l};
  const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const double p = 2 * l - q;
  auto channel = [&](double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  return {channel(h + 1.0 / 3), channel(h), channel(h - 1.0 / 3)};
}
inline double wrap_hue(double h) {
  // A single correction step, so a hue is brought into [0, 360) only if it lies within one turn of
  // that range.
  if (h < 0) h += 360;
  if (h >= 360) h -= 360;
  return h;
}
inline double chroma_gate(V3 hsl) {
  // s × (1 − |2l − 1|) is the chroma, max − min. Colours with chroma below 0.02 get gate 0 and
  // those above 0.12 get gate 1, so near-grey pixels escape hue-based edits.
  return smoothstep(0.02, 0.12, hsl[1] * (1 - std::abs(2 * hsl[2] - 1)));
}
inline V3 hue_rotate(V3 c, double degrees) {
  // Degrees are converted to radians. At 0° (cos 1, sin 0) each row reduces to the identity: the
  // first row is 0.213 + 0.787 = 1, 0.715 − 0.715 = 0, 0.072 − 0.072 = 0.
  const double th = degrees * 0.017453292, co = std::cos(th), si = std::sin(th);
  const double m[3][3] = {
      {0.213 + co * 0.787 - si * 0.213, 0.715 - co * 0.715 - si * 0.715,
       0.072 - co * 0.072 + si * 0.928},
      {0.213 - co * 0.213 + si * 0.143, 0.715 + co * 0.285 + si * 0.140,
       0.072 - co * 0.072 - si * 0.283},
      {0.213 - co * 0.213 - si * 0.787, 0.715 - co * 0.715 + si * 0.715,
       0.072 + co * 0.928 + si * 0.072},
  };
  V3 out{};
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * c[0] + m[r][1] * c[1] + m[r][2] * c[2];
  return out;
}

// Tap count is twice the radius, truncated and kept within 8 to 64: r = 10 gives 20 taps, and r =
// 1 still gives 8.
inline int blur_taps(double r) { return int(std::clamp(std::trunc(r * 2), 8.0, 64.0)); }
inline V2 disk_tap(int i, int n, double r) {
  // Successive taps turn by the golden angle, and sqrt(f / n) spaces their radii so they cover the
  // disk of radius r evenly by area.
  const double f = i + 0.5, d = std::sqrt(f / n) * r, a = f * 2.39996323;
  return {std::cos(a) * d, std::sin(a) * d};
}

// The three-valued knot read of a 33-knot channel given by `knot(k)`.
template <typename Knot>
double knot_read(double x, Knot knot) {
  // x is clamped and stretched over 32 intervals, and the result interpolates linearly between
  // knots i and i + 1. At x = 1, f = 32 and both ends are knot 32, so no knot 33 is ever read. x =
  // 0.5 lands exactly on knot 16.
  const double f = clamp01(x) * 32;
  const double fi = std::min(std::floor(f), 32.0);
  const int i = int(fi), j = std::min(i + 1, 32);
  const double a = knot(i);
  return clamp01(a + (knot(j) - a) * (f - fi));
}

// A neutral grade node as effect resolution builds one from a node object with no keys (a
// default-built record has all-zero curves).
inline effect::ResolvedGradeNode neutral_node() {
  effect::ResolvedGradeNode n;
  n.curves = effect::CurveKnots::identity();
  n.hue_curves = effect::CurveKnots::flat(0.5f);
  n.sat_sat.fill(0.5f);
  n.pivot = 0.435f;
  n.low_range = 0.33f;
  n.high_range = 0.66f;
  return n;
}

// A layer whose colour chain is one node grade of `nodes`, viewing `view` (index + 1, 0 none).
inline compositor::LayerDesc graded(std::vector<effect::ResolvedGradeNode> nodes,
                                    std::size_t view = 0) {
  // The Grade op carries the node count in its second float and the view index in its third. For
  // example, view 2 makes the stage output node 1's key as grey.
  compositor::LayerDesc d;
  const float n = float(nodes.size());
  d.node_grade = effect::ResolvedGrade{std::move(nodes), std::nullopt};
  d.color_ops = {effect::ColorOp{effect::ColorOpKind::Grade, n, float(view)}};
  return d;
}

// The cubes of a LUT atlas as the shader reads them: edge n, k slices, rgb per texel with the
// texel (r, g, z) at ((z * n + g) * n + r) * 3.
struct Atlas {
  // n is the cube edge and k the number of cubes stacked along z. rgb holds n·n·n·k texels of
  // three doubles each, and texel does no bounds check.
  std::uint32_t n = 1, k = 1;
  std::vector<double> rgb;

  V3 texel(int r, int g, int z) const {
    const std::size_t at = ((std::size_t(z) * n + g) * n + r) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
  // Texel-space coordinates of a lookup of colour c in `slice` (z counts planes of the whole
  // atlas), and the trilinear read there.
  V3 coords(V3 c, double slice) const {
    // Slice s starts at plane s·n. For example, with n = 17, slice 1 and blue 0.5 give z = 17 + 8
    // = 25.
    c = clamp01(c);
    return {c[0] * (n - 1), c[1] * (n - 1), slice * n + c[2] * (n - 1)};
  }
  V3 sample(V3 c, double slice) const {
    const V3 t = coords(c, slice);
    // Depth covers the whole atlas, so the z clamp is against n·k planes. At blue = 1 the
    // coordinate is an exact integer with fraction 0, so the next slice's first plane gets zero
    // weight.
    const int depth = int(n * k);
    int i0[3], i1[3];
    double f[3];
    const int size[3] = {int(n), int(n), depth};
    for (int a = 0; a < 3; ++a) {
      const double fl = std::floor(t[a]);
      f[a] = t[a] - fl;
      i0[a] = std::clamp(int(fl), 0, size[a] - 1);
      i1[a] = std::clamp(int(fl) + 1, 0, size[a] - 1);
    }
    V3 out{};
    // The three low bits of `corner` pick the low or high neighbour on r, g and z. The eight
    // weights are products of the per-axis fractions and always sum to 1.
    for (int corner = 0; corner < 8; ++corner) {
      const int r = corner & 1 ? i1[0] : i0[0];
      const int g = corner & 2 ? i1[1] : i0[1];
      const int z = corner & 4 ? i1[2] : i0[2];
      const double w = (corner & 1 ? f[0] : 1 - f[0]) * (corner & 2 ? f[1] : 1 - f[1]) *
                       (corner & 4 ? f[2] : 1 - f[2]);
      out = add(out, scale(texel(r, g, z), w));
    }
    return out;
  }
};

// The layer's straight linear colour and coverage at a source uv (the shader's src_sample).
using Source = std::function<V4(V2 suv)>;

inline Source flat_source(V4 linear) {
  return [linear](V2) { return linear; };
}

// Reads the packed block in rows of four floats. The layer's own rows come first, then one record
// per node. src is sampled by the qualifier blur and the midtone detail; lut may be left null.
struct Stage {
  std::span<const float> block;  // layer_uniform_bytes
  V2 src_size{1, 1};
  Source src = flat_source({0, 0, 0, 1});
  const Atlas* lut = nullptr;  // none: every read gives black (the empty dummy)

  V4 row(std::size_t r) const {
    // Row r is floats 4r to 4r + 3, with no bounds check on the span.
    return {block[r * 4], block[r * 4 + 1], block[r * 4 + 2], block[r * 4 + 3]};
  }
  // Row r of node record `node`.
  V4 node_row(std::size_t node, std::size_t r) const {
    // Node records start after the kLayerUniVec4s layer rows, and each is kNodeVec4s rows long.
    return row(cp::kLayerUniVec4s + node * cp::kNodeVec4s + r);
  }
  static std::uint32_t to_uint(double x, double hi) {
    // Clamps in double before converting, so negative or too large floats become 0 or `hi` rather
    // than overflowing. Fractions are truncated.
    return std::uint32_t(std::clamp(x, 0.0, hi));
  }
  V3 lut_sample(V3 c, double slice) const { return lut ? lut->sample(c, slice) : V3{0, 0, 0}; }

  // The sampling helpers the qualifier's blur and midtone detail read through.
  V4 sample_blurred(V2 suv, V2 px, double r) const {
    // Samples are weighted by coverage, averaged, then divided by the mean coverage, so
    // transparent taps do not darken the colour. The coverage floor of 1e-4 avoids a divide by
    // zero, and the returned alpha is the mean coverage.
    if (r <= 0) return src(suv);
    const int n = blur_taps(r);
    V4 sum{};
    for (int i = 0; i < n; ++i) {
      const V2 o = disk_tap(i, n, r);
      const V4 c = src({suv[0] + o[0] * px[0], suv[1] + o[1] * px[1]});
      sum = {sum[0] + c[0] * c[3], sum[1] + c[1] * c[3], sum[2] + c[2] * c[3], sum[3] + c[3]};
    }
    for (auto& v : sum) v /= n;
    const double a = std::max(sum[3], 1e-4);
    return {sum[0] / a, sum[1] / a, sum[2] / a, sum[3]};
  }
  double local_luma(V2 suv, V2 px, double r) const {
    V4 sum{};
    // A fixed 24 taps with no division by the count, because the count cancels when the colour
    // sums are divided by the coverage sum. The mean is encoded to display space before its luma
    // is taken.
    for (int i = 0; i < 24; ++i) {
      const V2 o = disk_tap(i, 24, r);
      const V4 c = src({suv[0] + o[0] * px[0], suv[1] + o[1] * px[1]});
      sum = {sum[0] + c[0] * c[3], sum[1] + c[1] * c[3], sum[2] + c[2] * c[3], sum[3] + c[3]};
    }
    const double a = std::max(sum[3], 1e-4);
    return luma(srgb_encode(clamp01(V3{sum[0] / a, sum[1] / a, sum[2] / a})));
  }

  V3 quick_grade(V3 fg) const {
    // Row 4 drives this step. Column 1 is contrast about 0.5, column 0 a multiplier, column 2
    // saturation, and column 3 shifts red up and blue down by the same amount. The neutral row (1,
    // 1, 1, 0) returns the colour untouched, even unclamped. Example: 0.8 with contrast 2 gives
    // 0.3 × 2 + 0.5 = 1.1, which clamps to 1.
    const V4 g = row(4);
    if (g == V4{1, 1, 1, 0}) return fg;
    for (auto& v : fg) v = ((v - 0.5) * g[1] + 0.5) * g[0];
    fg = saturate_by(fg, g[2]);
    fg = add(fg, {g[3], 0, -g[3]});
    return clamp01(fg);
  }

  double curve(std::size_t first_row, double x, int ch) const {
    // Knot k of a curve is row first_row + k, and ch picks the column, so one run of 33 rows holds
    // four curves side by side.
    return knot_read(x, [&](int k) { return row(first_row + k)[ch]; });
  }
  double node_curve(std::size_t node, std::size_t first_row, double x, int ch) const {
    return knot_read(x, [&](int k) { return node_row(node, first_row + k)[ch]; });
  }

  V3 color_grade(V3 fg) const {
    // Rows 8 to 10 hold three per-channel controls in xyz. Each channel is multiplied by gain,
    // offset by lift and floored at 0, then raised to 1/gamma with gamma floored at 0.01. Lift's w
    // sets saturation, and gamma's and gain's w values drive the final colour shift. Example: gain
    // w = 0.1 with gamma w = 0 adds 0.05 to red and blue and takes 0.05 from green.
    const V4 lift = row(8), gamma = row(9), gain = row(10);
    for (int c = 0; c < 3; ++c) {
      fg[c] = std::max(fg[c] * gain[c] + lift[c], 0.0);
      fg[c] = std::pow(fg[c], 1 / std::max(gamma[c], 0.01));
    }
    fg = saturate_by(fg, lift[3]);
    const double t = gamma[3], g = gain[3];
    fg = add(fg, {t + 0.5 * g, -0.5 * t - 0.5 * g, -t + 0.5 * g});
    return clamp01(fg);
  }

  V3 hsl_bands(V3 fg) const {
    // Eight band centres in degrees. Each band weighs 1 at its centre and fades to 0 at a circular
    // distance of 35°. Each band has three floats in the kHsl rows: hue shift in degrees,
    // saturation factor, and lightness shift, of which half is applied. Example: hue 45 sits 15°
    // from both 30 and 60, so each weighs 1 − smoothstep(0, 35, 15) ≈ 0.606.
    static constexpr double kCentres[8] = {0, 30, 60, 120, 180, 240, 280, 320};
    V3 hsl = rgb_to_hsl(fg);
    const double gate = chroma_gate(hsl);
    if (gate <= 0) return fg;
    V3 d{};
    for (int b = 0; b < 8; ++b) {
      double dist = std::abs(hsl[0] - kCentres[b]);
      dist = std::min(dist, 360 - dist);
      const double w = 1 - smoothstep(0, 35, dist);
      for (int c = 0; c < 3; ++c) {
        const std::size_t k = 3 * b + c;
        d[c] += w * block[cp::uni_row::kHsl * 4 + k];
      }
    }
    hsl[0] = wrap_hue(hsl[0] + d[0] * gate);
    hsl[1] = clamp01(hsl[1] * (1 + d[1] * gate));
    hsl[2] = clamp01(hsl[2] + 0.5 * d[2] * gate);
    return clamp01(hsl_to_rgb(hsl));
  }

  V3 tone_curve(V3 fg) const {
    const std::size_t r = cp::uni_row::kCurve;
    // Column 0 is the master curve and is applied to every channel first. Columns 1 to 3 then
    // apply the red, green and blue curves to those results.
    const V3 m{curve(r, fg[0], 0), curve(r, fg[1], 0), curve(r, fg[2], 0)};
    return {curve(r, m[0], 1), curve(r, m[1], 2), curve(r, m[2], 3)};
  }

  // The hue-curve steps on fg with knot reads `read`(x, channel); gives (h, s, l).
  template <typename Read>
  static V3 hue_curves_with(V3 fg, Read read) {
    // x is hue as a fraction of a turn. Channel 0 shifts hue by up to ±60° and channel 1 scales
    // saturation by twice its value. Channel 2 shifts lightness, and 0.5 is neutral on all three.
    // Channel 3 is read at the luma of the incoming colour and scales saturation even when the
    // gate is 0.
    V3 hsl = rgb_to_hsl(fg);
    const double gate = chroma_gate(hsl);
    const double l = luma(fg);
    if (gate > 0) {
      const double x = hsl[0] / 360;
      const double dh = (read(x, 0) - 0.5) * 120;
      const double ks = 2 * read(x, 1);
      const double dl = read(x, 2) - 0.5;
      hsl[0] = wrap_hue(hsl[0] + dh * gate);
      hsl[1] = clamp01(hsl[1] * (1 + (ks - 1) * gate));
      hsl[2] = clamp01(hsl[2] + dl * gate);
    }
    hsl[1] = clamp01(hsl[1] * 2 * read(l, 3));
    return hsl;
  }
  V3 hue_curves(V3 fg) const {
    const V3 hsl =
        hue_curves_with(fg, [&](double x, int ch) { return curve(cp::uni_row::kHueCurve, x, ch); });
    return clamp01(hsl_to_rgb(hsl));
  }

  // ---- Node grade ----

  static double hue_window(double h, double center, double width, double soft) {
    // Full weight within half the width of the centre, then a linear fall over `soft` degrees.
    // Example: centre 120, width 40 and soft 20 give hue 150 a weight of 1 − (30 − 20) / 20 = 0.5.
    double d = std::abs(h - center);
    d = std::min(d, 360 - d);
    if (d <= width / 2) return 1;
    if (soft <= 0) return 0;
    return clamp01(1 - (d - width / 2) / soft);
  }
  static double trapezoid(double x, V4 r) {
    // r is (low, high, low softness, high softness): 1 inside [low, high], with linear ramps
    // outside that reach 0 at one softness away. Example: r = (0.3, 0.7, 0.1, 0) gives x = 0.25 a
    // weight of 0.5, while any x above 0.7 gets 0.
    if (x < r[0]) return r[2] <= 0 ? 0 : clamp01((x - (r[0] - r[2])) / r[2]);
    if (x > r[1]) return r[3] <= 0 ? 0 : clamp01((r[1] + r[3] - x) / r[3]);
    return 1;
  }
  double qual_at(std::size_t node, std::uint32_t flags, V3 c) const {
    // The key is the product of the enabled tests, so a disabled test contributes 1.
    V3 hsl = rgb_to_hsl(c);
    hsl[1] = std::min(hsl[1], 1.0);  // rounding can take a fully saturated colour above 1
    double k = 1;
    const V4 hue = node_row(node, cp::node_row::kQHue);
    if (flags & cp::node_flag::kQualHue) k *= hue_window(hsl[0], hue[0], hue[1], hue[2]);
    if (flags & cp::node_flag::kQualSat)
      k *= trapezoid(hsl[1], node_row(node, cp::node_row::kQSat));
    if (flags & cp::node_flag::kQualLum)
      k *= trapezoid(hsl[2], node_row(node, cp::node_row::kQLum));
    return k;
  }
  double qual_key(std::size_t node, std::uint32_t flags, V3 pre_grade, V2 suv, V2 px) const {
    const double blur = node_row(node, cp::node_row::kQHue)[3];
    // The qualifier is tested on the colour from before the quick grade.
    double k = qual_at(node, flags, pre_grade);
    // Blur averages the centre key with n keys taken from disk taps, dividing by n + 1. Each tap
    // reads the source pre-blurred by the radius in row 5 x, and is encoded to display space to
    // match pre_grade.
    if (blur > 0) {
      const int n = blur_taps(blur);
      for (int i = 0; i < n; ++i) {
        const V2 o = disk_tap(i, n, blur);
        const V4 s = sample_blurred({suv[0] + o[0] * px[0], suv[1] + o[1] * px[1]}, px, row(5)[0]);
        k += qual_at(node, flags, srgb_encode(clamp01(V3{s[0], s[1], s[2]})));
      }
      k /= n + 1;
    }
    const V4 clean = node_row(node, cp::node_row::kQClean);
    // Clean-up remaps the key with a smoothstep from clean[0] to 1 − clean[1]. The upper edge is
    // kept at least 0.001 above the lower so the ramp never inverts.
    if (clean[0] > 0 || clean[1] > 0)
      k = smoothstep(clean[0], std::max(1 - clean[1], clean[0] + 0.001), k);
    return clamp01(k);
  }

  static double soft_edge(double dist, double feather) {
    // dist is negative inside. With no feather the edge is hard. Otherwise coverage is 0.5 on the
    // edge, 1 from −feather / 2 inwards, and 0 from +feather / 2 outwards.
    if (feather <= 0) return dist <= 0 ? 1 : 0;
    return clamp01(0.5 - dist / feather);
  }
  V2 polygon_point(std::size_t node, std::uint32_t i) const {
    // Each row packs two normalised points as (x, y, x, y). Point i is in row i / 2 at columns (i
    // % 2) · 2 and is scaled to pixels.
    const V4 r = node_row(node, cp::node_row::kPolygon + i / 2);
    const int o = (i % 2) * 2;
    return {r[o] * src_size[0], r[o + 1] * src_size[1]};
  }
  double poly_sdf(V2 q, std::size_t node, std::uint32_t n) const {
    // Distance to the nearest edge from vertex i to vertex i − 1. The sign flips on each upward or
    // downward crossing of the edges, which makes inside points negative.
    double d = 1e12, sgn = 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      const V2 vi = polygon_point(node, i), vj = polygon_point(node, (i + n - 1) % n);
      const V2 e{vj[0] - vi[0], vj[1] - vi[1]}, w{q[0] - vi[0], q[1] - vi[1]};
      const double t =
          clamp01((w[0] * e[0] + w[1] * e[1]) / std::max(e[0] * e[0] + e[1] * e[1], 1e-6));
      const V2 b{w[0] - e[0] * t, w[1] - e[1] * t};
      d = std::min(d, b[0] * b[0] + b[1] * b[1]);
      const bool c1 = q[1] >= vi[1], c2 = q[1]<vj[1], c3 = e[0] * w[1]> e[1] * w[0];
      if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) sgn = -sgn;
    }
    return sgn * std::sqrt(d);
  }
  double windows_key(std::size_t node, std::uint32_t count, std::uint32_t points, V2 suv) const {
    // Each window uses two rows. r0 is (shape, centre x, centre y, rotation) and r1 is (width,
    // height, softness, subtract flag), with sizes given as fractions of the source. Shape below
    // 1.5 is a rectangle, below 2.5 an ellipse, below 3.5 a line edge, and otherwise a polygon
    // with at least 3 points.
    const V2 at{suv[0] * src_size[0], suv[1] * src_size[1]};
    const double min_side = std::min(src_size[0], src_size[1]);
    bool has_add = false;
    double add_k = 0, sub_k = 1;
    for (std::uint32_t w = 0; w < count; ++w) {
      const V4 r0 = node_row(node, cp::node_row::kWindows + 2 * w);
      const V4 r1 = node_row(node, cp::node_row::kWindows + 2 * w + 1);
      const V2 centre{r0[1] * src_size[0], r0[2] * src_size[1]};
      // Half-sizes are floored at 0.001 pixels so the ellipse division never divides by zero.
      const V2 half{std::max(r1[0] * src_size[0] * 0.5, 0.001),
                    std::max(r1[1] * src_size[1] * 0.5, 0.001)};
      const double dx = at[0] - centre[0], dy = at[1] - centre[1];
      const double co = std::cos(-r0[3]), si = std::sin(-r0[3]);
      const V2 p{dx * co - dy * si, dx * si + dy * co};
      // Rectangle and ellipse softness scales with the window's smaller side. Line and polygon
      // softness uses the smaller side of the source.
      const double edge = r1[2] * std::min(half[0], half[1]) * 2;
      double cov = 0;
      if (r0[0] < 1.5) {
        const double qx = std::abs(p[0]) - half[0], qy = std::abs(p[1]) - half[1];
        const double dist =
            std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0);
        cov = soft_edge(dist, edge);
      } else if (r0[0] < 2.5) {
        const double dist =
            (std::hypot(p[0] / half[0], p[1] / half[1]) - 1) * std::min(half[0], half[1]);
        cov = soft_edge(dist, edge);
      } else if (r0[0] < 3.5) {
        cov = soft_edge(p[1], r1[2] * min_side);
      } else if (points >= 3) {
        // The point is moved back into the rotated frame around the window centre, so the polygon
        // turns with the window's rotation.
        cov = soft_edge(poly_sdf({centre[0] + p[0], centre[1] + p[1]}, node, points),
                        r1[2] * min_side);
      }
      if (r1[3] > 0.5) {
        sub_k *= 1 - cov;
      } else {
        has_add = true;
        add_k = std::max(add_k, cov);
      }
    }
    // Additive windows combine by maximum and subtractive ones multiply by 1 − coverage. With no
    // additive window, the whole frame starts fully keyed before subtraction.
    if (!has_add) add_k = 1;
    return clamp01(add_k * sub_k);
  }

  V3 node_apply(V3 c, std::size_t node, std::uint32_t flags, V3 pre_grade, V2 suv, V2 px) const {
    namespace nr = cp::node_row;
    namespace nf = cp::node_flag;
    // Input luma is kept for the luminance-mix step at the end.
    const double l_in = luma(c);
    const V4 lift = node_row(node, nr::kLift), gamma = node_row(node, nr::kGamma);
    const V4 gain = node_row(node, nr::kGain), offset = node_row(node, nr::kOffset);
    const V4 log_s = node_row(node, nr::kLogS), log_m = node_row(node, nr::kLogM);
    const V4 log_h = node_row(node, nr::kLogH), boost = node_row(node, nr::kBoost);
    const V4 light = node_row(node, nr::kLight);
    const bool primaries = flags & nf::kHasPrimaries;
    if (primaries) c = clamp01(add(c, {offset[0], offset[1], offset[2]}));
    if (flags & nf::kHasLog) {
      const double l = luma(c);
      // Shadow weight falls around the shadow row's w (±0.1) and highlight weight rises around the
      // midtone row's w. Midtones take whatever remains, floored at 0.
      const double ws = 1 - smoothstep(log_s[3] - 0.1, log_s[3] + 0.1, l);
      const double wh = smoothstep(log_m[3] - 0.1, log_m[3] + 0.1, l);
      const double wm = std::max(1 - ws - wh, 0.0);
      for (int i = 0; i < 3; ++i) c[i] += ws * log_s[i] + wm * log_m[i] + wh * log_h[i];
      c = clamp01(c);
    }
    if (primaries) {
      for (int i = 0; i < 3; ++i) {
        // Lift blends toward 1 in proportion to 1 − c, then gain scales the result and gamma is
        // applied as a power of 1/gamma. Contrast is lift's w about the pivot in gamma's w.
        // Example: contrast 2, pivot 0.435 and c = 0.5 give 0.065 × 2 + 0.435 = 0.565.
        c[i] = (c[i] + lift[i] * (1 - c[i])) * gain[i];
        c[i] = std::pow(std::max(c[i], 0.0), 1 / std::max(gamma[i], 0.01));
        c[i] = clamp01((c[i] - gamma[3]) * lift[3] + gamma[3]);
      }
      // The same red/green/blue shift as color_grade, driven by boost y and z.
      const double t = boost[1], g = boost[2];
      c = clamp01(add(c, {t + 0.5 * g, -0.5 * t - 0.5 * g, -t + 0.5 * g}));
    }
    if (flags & nf::kHasCurves) {
      auto rd = [&](double x, int ch) { return node_curve(node, nr::kCurve, x, ch); };
      const V3 m{rd(c[0], 0), rd(c[1], 0), rd(c[2], 0)};
      c = {rd(m[0], 1), rd(m[1], 2), rd(m[2], 3)};
    }
    if (flags & nf::kHasHueCurves) {
      V3 hsl = hue_curves_with(
          c, [&](double x, int ch) { return node_curve(node, nr::kHueCurve, x, ch); });
      // The saturation-vs-saturation curve is read at the saturation the hue curves produced. At
      // its neutral 0.5 the factor is 1.
      hsl[1] = clamp01(hsl[1] * 2 * node_curve(node, nr::kSatCurve, hsl[1], 0));
      c = clamp01(hsl_to_rgb(hsl));
    }
    if (primaries) {
      c = saturate_by(c, gain[3]);
      // Boost raises saturation more for dull colours. Chroma 0 gets the full 1 + boost, and
      // chroma 1 is left unchanged.
      if (boost[0] != 0) {
        const V3 hsl = rgb_to_hsl(c);
        const double chroma = hsl[1] * (1 - std::abs(2 * hsl[2] - 1));
        c = saturate_by(c, 1 + boost[0] * (1 - chroma));
      }
      c = clamp01(c);
      if (offset[3] != 0) c = clamp01(hue_rotate(c, offset[3]));
    }
    if (flags & nf::kHasLight) {
      // Luma is taken once, before both pushes. Highlights are weighted by l² and shadows by (1 −
      // l)², each at 0.35 strength, moving toward 1 when positive and toward 0 when negative.
      const double l = luma(c), wh = l * l, ws = (1 - l) * (1 - l);
      for (int i = 0; i < 3; ++i) c[i] += light[0] * 0.35 * wh * (light[0] > 0 ? 1 - c[i] : c[i]);
      for (int i = 0; i < 3; ++i) c[i] += boost[3] * 0.35 * ws * (boost[3] > 0 ? 1 - c[i] : c[i]);
      c = clamp01(c);
      if (light[1] != 0) {
        // Midtone detail adds 1.5 × strength times the gap between the ungraded luma and the
        // average luma over a radius of 1% of the source's larger side.
        const double lo = local_luma(suv, px, 0.01 * std::max(src_size[0], src_size[1]));
        const double d = light[1] * 1.5 * (luma(pre_grade) - lo);
        c = clamp01(add(c, {d, d, d}));
      }
    }
    // The node's LUT uses the slice in light w and the mix in light z.
    if (flags & nf::kHasLut) c = lerp(c, lut_sample(c, light[3]), light[2]);
    // Luminance mix below 1 blends toward the graded colour with the input luma restored. At 0
    // only the original brightness remains, and at 1 the graded colour is kept.
    if (log_h[3] < 1) {
      const double d = l_in - luma(c);
      const V3 relumed = clamp01(add(c, {d, d, d}));
      c = clamp01(lerp(relumed, c, log_h[3]));
    }
    return c;
  }

  V3 node_grade(V4 h, V3 fg, V3 pre_grade, V2 suv, V2 px, bool& grade_view) const {
    namespace nf = cp::node_flag;
    // h y holds the node count and h z the view index, both clamped. Flags, window count and
    // polygon point count come from the node's own flags row.
    const std::uint32_t nodes = to_uint(h[1], double(cp::kMaxNodes));
    const std::uint32_t view = to_uint(h[2], double(cp::kMaxNodes + 1));
    V3 acc = fg, group_in = fg;
    double prev_key = 1;
    for (std::uint32_t ni = 0; ni < nodes; ++ni) {
      const V4 head = node_row(ni, cp::node_row::kFlags);
      const std::uint32_t flags = to_uint(head[0], 65535);
      // A disabled node is skipped entirely: it changes neither group_in nor prev_key.
      if (!(flags & nf::kEnabled)) continue;
      const bool parallel = flags & nf::kParallel, layered = flags & nf::kLayer;
      // A serial node takes the running result as input. Parallel and layer nodes reuse the input
      // of the last serial node, so siblings in a group all see the same colour.
      if (!parallel && !layered) group_in = acc;
      const V3 nin = group_in;
      double key = 1;
      if (flags & nf::kFromPrevious) {
        // "From previous" keys the complement of the last enabled node's final key, after that
        // node's own inversion.
        key = 1 - prev_key;
      } else {
        if (flags & nf::kHasQualifier) key *= qual_key(ni, flags, pre_grade, suv, px);
        if (flags & nf::kHasWindows)
          key *= windows_key(ni, to_uint(head[2], 4), to_uint(head[3], 16), suv);
      }
      if (flags & nf::kKeyInvert) key = 1 - key;
      prev_key = key;
      if (view == ni + 1) {
        grade_view = true;
        // Viewing returns the key as grey and sets the flag, which also stops the op walk in
        // chain.
        return {key, key, key};
      }
      // The mix is the key times the node's opacity in its flags row y.
      const double k = clamp01(key * head[1]);
      const V3 res = node_apply(nin, ni, flags, pre_grade, suv, px);
      if (parallel)
        acc = clamp01(add(acc, scale(sub(res, nin), k)));
      else if (layered)
        acc = clamp01(lerp(acc, res, k));
      else
        acc = clamp01(lerp(nin, res, k));
    }
    return acc;
  }

  // ---- The walk ----

  V3 chain(V3 fg, V3 pre_grade, V2 suv, bool& grade_view) const {
    using cp::OpCode;
    // px is one source pixel in uv. Sizes are floored at 1 so an empty source cannot divide by
    // zero.
    const V2 px{1 / std::max(src_size[0], 1.0), 1 / std::max(src_size[1], 1.0)};
    // The op count is in row 14 w. Each op takes two rows from kOps, and its first float is the
    // opcode; unknown opcodes are skipped.
    const std::uint32_t n = to_uint(row(14)[3], double(cp::kMaxOps));
    for (std::uint32_t i = 0; i < n && !grade_view; ++i) {
      const V4 h = row(cp::uni_row::kOps + 2 * i);
      switch (OpCode(to_uint(h[0], 255))) {
        case OpCode::ColorGrade:
          fg = color_grade(fg);
          break;
        case OpCode::Hsl:
          fg = hsl_bands(fg);
          break;
        case OpCode::ToneCurve:
          fg = tone_curve(fg);
          break;
        case OpCode::Lut:
          // The op-level LUT reads slice 0 and mixes by the op's second float.
          fg = lerp(fg, lut_sample(fg, 0), h[1]);
          break;
        case OpCode::HueCurves:
          fg = hue_curves(fg);
          break;
        case OpCode::Grade:
          fg = node_grade(h, fg, pre_grade, suv, px, grade_view);
          break;
        default:
          break;
      }
    }
    return fg;
  }

  // The whole stage for a display-space colour that entered it at source uv `suv`.
  V3 run(V3 display, V2 suv, bool& grade_view) const {
    // The colour is kept from before the quick grade so that qualifiers and midtone detail see the
    // ungraded value. grade_view must be false on entry; otherwise the walk runs no op and only
    // the quick grade applies.
    const V3 pre_grade = display;
    return chain(quick_grade(display), pre_grade, suv, grade_view);
  }
};

}  // namespace dwelmor_engine::testing::colour_ref
