// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The CPU model of the colour stage against the behaviours it must show: identity paths, grey
// pixels, hue wrapping, the node combinations, keys from the previous node, the matte view,
// windows, the key remap and the qualifier's blur. The GPU tests then hold the shader to it.
#include "colour_reference.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "dwelmor_engine/compositor/compositor.hpp"

namespace dwelmor_engine::testing::colour_ref {
namespace {

using compositor::Compositor;
using compositor::LayerDesc;
using effect::ColorOp;
using effect::ColorOpKind;
using effect::ResolvedGrade;
using effect::ResolvedGradeNode;
using effect::ResolvedWindow;
using NodeInput = dwelmor_shared::NodeInput;

constexpr double kW = 64, kH = 36;

// Packs a layer into the float block the shader reads, with the layer and the output both 64 by
// 36, so a uv of 0.5 is the centre in both the packing and the Stage that evaluates it.
std::vector<float> pack(const LayerDesc& d) {
  return Compositor::layer_uniform_bytes(d, {}, false, float(kW), float(kH), float(kW), float(kH));
}

// Builds a Stage over the block and evaluates one pixel; by default it samples at the centre from
// a flat opaque black source, and it writes the view flag only when the caller passes a pointer
// for it.
V3 run(const std::vector<float>& block, V3 c, V2 suv = {0.5, 0.5}, bool* view = nullptr,
       Source src = flat_source({0, 0, 0, 1})) {
  Stage s{block, {kW, kH}, std::move(src)};
  bool v = false;
  const V3 out = s.run(c, suv, v);
  if (view) *view = v;
  return out;
}

// Compares channel by channel and names the failing channel; the default 1e-9 is tight enough that
// a single skipped step shows.
void expect_near(V3 got, V3 want, double tol = 1e-9) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}

// Starts from the neutral node and changes only the gain, so each test node does exactly one
// thing; offset_node below does the same for the offset.
ResolvedGradeNode gain_node(float g) {
  ResolvedGradeNode n = neutral_node();
  n.gain = {g, g, g};
  return n;
}
ResolvedGradeNode offset_node(float r, float g, float b) {
  ResolvedGradeNode n = neutral_node();
  n.offset = {r, g, b};
  return n;
}

// An empty LayerDesc has no colour operations, and the check is exact equality, so the identity
// path must not change the colour even by rounding.
TEST(ColourReference, WithoutOperationsAndAnIdentityGradeTheColourPasses) {
  const auto block = pack(LayerDesc{});
  const V3 c{0.1, 0.5, 0.9};
  EXPECT_EQ(run(block, c), c);
}

// Greys carry no hue, so HSL bands at 0.7 and hue curves flat at 0.8 must leave every grey, black
// and white included, within 1e-12.
TEST(ColourReference, GreysPassHslBandsAndHueCurves) {
  LayerDesc d;
  d.hsl.emplace();
  d.hsl->fill(0.7f);
  d.hue_curves = effect::CurveKnots::flat(0.8f);
  d.color_ops = {ColorOp{ColorOpKind::Hsl}, ColorOp{ColorOpKind::HueCurves}};
  const auto block = pack(d);
  for (double g : {0.0, 0.3, 0.5, 1.0}) expect_near(run(block, {g, g, g}), {g, g, g}, 1e-12);
}

TEST(ColourReference, AHueShiftPast360Wraps) {
  LayerDesc d;
  d.hue_curves = effect::CurveKnots::flat(0.5f);
  // Raises the first of each knot's four values from the flat 0.5 to 0.5 + 20/120; the test reads
  // this as a 20 degree shift, so a hue of 350 becomes 370, which must wrap to 10.
  for (std::size_t k = 0; k < 33; ++k) d.hue_curves->v[k * 4] = float(0.5 + 20.0 / 120.0);
  d.color_ops = {ColorOp{ColorOpKind::HueCurves}};
  const V3 in = hsl_to_rgb({350, 1, 0.5});
  const V3 out = rgb_to_hsl(run(pack(d), in));
  EXPECT_NEAR(out[0], 10, 1e-3);
}

TEST(ColourReference, NodesCombineSeriallyInParallelAndAsLayers) {
  const V3 x{0.2, 0.4, 0.6};
  // Runs a node alone on a colour; the combined chains below are checked against compositions of
  // these single-node results.
  auto apply = [](const ResolvedGradeNode& n, V3 c) { return run(pack(graded({n})), c); };
  const ResolvedGradeNode a = gain_node(0.5f);
  const ResolvedGradeNode b = offset_node(0.3f, 0.0f, 0.0f);
  ResolvedGradeNode c = offset_node(0.0f, 0.0f, 0.5f);
  c.mix = 0.5f;

  // Serial A then serial B: B works on A's output.
  expect_near(run(pack(graded({a, b})), x), apply(b, apply(a, x)));

  // Serial A, then parallel B and C: both differences are taken on A's input.
  ResolvedGradeNode pb = b, pc = c;
  // Parallel nodes add their differences from the node's input to A's output, clamping after each:
  // with gain 0.5 on (0.2, 0.4, 0.6), ax is (0.1, 0.2, 0.3), and B's red offset of 0.3 gives (0.4,
  // 0.2, 0.3).
  pb.input = pc.input = NodeInput::Parallel;
  const V3 ax = apply(a, x);
  V3 want = clamp01(add(ax, sub(apply(b, x), x)));
  // C is run at full mix and its difference is halved by hand, because its mix of 0.5 scales the
  // difference rather than the node's own output.
  ResolvedGradeNode c_full = c;
  c_full.mix = 1.0f;
  want = clamp01(add(want, scale(sub(apply(c_full, x), x), 0.5)));
  expect_near(run(pack(graded({a, pb, pc})), x), want);

  // A layer node composites its result, made from the run's input, over the running output.
  ResolvedGradeNode lb = b;
  // A layer node's mix of 0.25 is the weight of its output in a lerp against the running output
  // ax.
  lb.input = NodeInput::Layer;
  lb.mix = 0.25f;
  expect_near(run(pack(graded({a, lb})), x), lerp(ax, apply(b, x), 0.25));
}

TEST(ColourReference, KeysFromThePreviousNodeAndInversion) {
  const V3 x{0.2, 0.4, 0.6};
  ResolvedGradeNode first = gain_node(0.5f);
  first.from_previous = true;
  expect_near(run(pack(graded({first})), x), x);  // one minus the initial key of 1
  // Inverting the key taken from the previous node turns the initial 0 back into 1, so the node
  // must act exactly like the plain gain node.
  first.key_invert = true;
  expect_near(run(pack(graded({first})), x), run(pack(graded({gain_node(0.5f)})), x));
}

TEST(ColourReference, ViewingANodeShowsItsKeyAndStopsTheChain) {
  ResolvedGradeNode n1 = gain_node(0.5f), n2 = gain_node(0.8f), n3 = gain_node(0.1f);
  // A shape 1 window centred at 0.5 with a size of 0.5 keys n2 at the centre but not at (0.05,
  // 0.05); viewing must give white and black there, with neither n3's gain nor the appended
  // ColorGrade applied.
  n2.windows = {ResolvedWindow{1, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, false}};
  LayerDesc d = graded({n1, n2, n3}, 2);
  d.color_grade = effect::ColorGradeFold{0.5f, 0.5f, 0.5f, 1, 1, 1, 1, 1, 1, 1, 0, 0};
  d.color_ops.push_back(ColorOp{ColorOpKind::ColorGrade});
  const auto block = pack(d);
  bool view = false;
  expect_near(run(block, {0.3, 0.3, 0.3}, {0.5, 0.5}, &view), {1, 1, 1});
  EXPECT_TRUE(view);
  expect_near(run(block, {0.3, 0.3, 0.3}, {0.05, 0.05}, &view), {0, 0, 0});
}

TEST(ColourReference, WindowKeys) {
  const V3 x{0.5, 0.5, 0.5};
  const V3 dark{0.25, 0.25, 0.25};  // a gain of 0.5 on x
  struct Case {
    const char* name;
    std::vector<ResolvedWindow> windows;
    std::vector<std::array<float, 2>> polygon;
    V2 at;
    V3 want;
  };
  // The windows are given as shape, centre, size, two zeros and a subtract flag; going by the case
  // names, shape 1 is the rectangle, 2 the ellipse, 3 the gradient and 4 the polygon, whose points
  // come from the node's polygon.
  const ResolvedWindow sub_rect{1, 0.5f, 0.5f, 0.25f, 0.25f, 0, 0, true};
  const ResolvedWindow poly{4, 0.5f, 0.5f, 1, 1, 0, 0, false};
  // A lone subtract window keys everything outside it, so the gain shows only far away. A
  // two-point polygon encloses nothing. The ellipse corner at (0.27, 0.27) lies 0.325 from the
  // centre, beyond the radius of 0.25, though still inside the matching rectangle.
  const Case cases[] = {
      {"lone subtract, inside", {sub_rect}, {}, {0.5, 0.5}, x},
      {"lone subtract, far", {sub_rect}, {}, {0.05, 0.05}, dark},
      {"polygon of two points", {poly}, {{0.1f, 0.1f}, {0.9f, 0.9f}}, {0.5, 0.5}, x},
      {"triangle, inside", {poly}, {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.9f}}, {0.5, 0.4}, dark},
      {"triangle, outside", {poly}, {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.9f}}, {0.1, 0.8}, x},
      {"ellipse, inside", {{2, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, false}}, {}, {0.6, 0.5}, dark},
      {"ellipse, corner", {{2, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, false}}, {}, {0.27, 0.27}, x},
      {"gradient, upper side", {{3, 0.5f, 0.5f, 1, 1, 0, 0, false}}, {}, {0.5, 0.2}, dark},
      {"gradient, lower side", {{3, 0.5f, 0.5f, 1, 1, 0, 0, false}}, {}, {0.5, 0.8}, x},
  };
  // Each case runs a fresh gain node of 0.5, so the wanted value is x where the key is 0 and dark
  // where it is 1.
  for (const Case& c : cases) {
    ResolvedGradeNode n = gain_node(0.5f);
    n.windows = c.windows;
    n.polygon = c.polygon;
    SCOPED_TRACE(c.name);
    expect_near(run(pack(graded({n})), x, c.at), c.want);
  }
}

TEST(ColourReference, CleanBlackAndWhiteRemapTheKey) {
  // The lum window makes the raw key 2 * lightness below 0.5.
  effect::ResolvedQualifier q;
  q.lum = {0.5f, 1.0f, 0.5f, 0.0f};
  q.lum_on = true;
  q.clean_black = 0.2f;
  q.clean_white = 0.2f;
  // A gain of 0 makes the output the input times one minus the key, so the key can be read
  // straight from the result.
  ResolvedGradeNode n = gain_node(0.0f);
  n.qualifier = q;
  const auto block = pack(graded({n}));
  // A lightness of 0.05 or 0.1 gives a raw key of 0.1 or 0.2, at or below clean black's 0.2, so
  // the key becomes 0. A lightness of 0.4 or 0.45 gives 0.8 or 0.9, at or above 1 - 0.2, so the
  // key becomes 1.
  for (double l : {0.05, 0.1}) expect_near(run(block, {l, l, l}), {l, l, l});  // key 0
  for (double l : {0.4, 0.45}) expect_near(run(block, {l, l, l}), {0, 0, 0});  // key 1
  // A raw key of 0.5 is the midpoint of [0.2, 0.8] and stays 0.5, so the output is 0.25 × (1 -
  // 0.5) = 0.125.
  const double mid = run(block, {0.25, 0.25, 0.25})[0];                        // raw 0.5 stays 0.5
  EXPECT_NEAR(mid, 0.125, 1e-9);
}

TEST(ColourReference, TheQualifierBlurAveragesTheCentreAndItsTaps) {
  // The centre qualifies (red); every tap reads blue, which does not.
  effect::ResolvedQualifier q;
  q.hue_center = 0;
  q.hue_width = 30;
  q.hue_on = true;
  // A blur of 3 should average 9 key values and a blur of 20 should average 41; only the centre
  // qualifies, so the key is 1/values and red comes out as 1 - 1/9 or 1 - 1/41.
  for (auto [blur, values] : {std::pair{3.0f, 9}, std::pair{20.0f, 41}}) {
    q.key_blur = blur;
    ResolvedGradeNode n = gain_node(0.0f);
    n.qualifier = q;
    int taps = 0;
    // Counts each sample the stage takes; the centre pixel is passed in directly, so the taps
    // number one fewer than the averaged values.
    const Source blue = [&taps](V2) {
      ++taps;
      return V4{0, 0, 1, 1};
    };
    const V3 out = run(pack(graded({n})), {1, 0, 0}, {0.5, 0.5}, nullptr, blue);
    EXPECT_EQ(taps, values - 1);
    EXPECT_NEAR(out[0], 1 - 1.0 / values, 1e-9) << blur;
  }
}

}  // namespace
}  // namespace dwelmor_engine::testing::colour_ref
