// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "dwelmor_engine/compositor/compositor.hpp"
#include "dwelmor_engine/compositor/layer_layout.hpp"

namespace {

using namespace dwelmor_engine::compositor;
using namespace dwelmor_engine::effect;

// Wraps Compositor::layer_uniform_bytes so each test gives only a LayerDesc and LUT readiness. The
// ready list becomes a span over per-slice flags, and the fourth argument is always false. Source
// and canvas both default to 64 by 36, which keeps the packed transform the identity.
std::vector<float> pack(const LayerDesc& d, std::initializer_list<bool> ready = {}, float sw = 64,
                        float sh = 36, float cw = 64, float ch = 36) {
  return Compositor::layer_uniform_bytes(d, std::span<const bool>(ready.begin(), ready.size()),
                                         false, sw, sh, cw, ch);
}

// The packed block is read as vec4 rows: row r is floats 4r to 4r + 3, so row 2 is floats 8 to 11.
Vec4 row(const std::vector<float>& v, std::size_t r) {
  return {v[r * 4], v[r * 4 + 1], v[r * 4 + 2], v[r * 4 + 3]};
}

// Row r of grade node n.
Vec4 node_row_of(const std::vector<float>& v, std::size_t n, std::size_t r) {
  // Node records follow the kLayerUniVec4s layer rows and take kNodeVec4s rows each, so row 0 of
  // node 1 is row kLayerUniVec4s + kNodeVec4s.
  return row(v, kLayerUniVec4s + n * kNodeVec4s + r);
}

TEST(LayerPack, NoEffectsPacksTheNeutralBlock) {
  const auto v = pack(LayerDesc{});
  // 472 floats are 118 rows, the layer block alone, since no grade nodes were given.
  ASSERT_EQ(v.size(), 472u);
  // Equal 64 by 36 source and canvas give an inverse transform of plain identity rows with no
  // translation.
  EXPECT_EQ(row(v, 0), (Vec4{1, 0, 0, 0}));
  EXPECT_EQ(row(v, 1), (Vec4{0, 1, 0, 0}));
  EXPECT_EQ(row(v, 2), (Vec4{64, 36, 64, 36}));
  EXPECT_EQ(row(v, 3), (Vec4{1, 0, 0, 0}));
  EXPECT_EQ(row(v, 4), (Vec4{1, 1, 1, 0}));
  EXPECT_EQ(row(v, 8), (Vec4{0, 0, 0, 1}));
  EXPECT_EQ(row(v, 9), (Vec4{1, 1, 1, 0}));
  EXPECT_EQ(row(v, 10), (Vec4{1, 1, 1, 0}));
  EXPECT_EQ(row(v, 14)[3], 0.0f);  // op_count
  // Each operation takes two rows from row 15 on, so twelve operations fill rows 15 to 38. With
  // none, rows 15 to 44 all stay zero.
  for (std::size_t r = 15; r < 45; ++r) EXPECT_EQ(row(v, r), (Vec4{0, 0, 0, 0})) << r;
  // There are two 33-entry tables. Rows 45 to 77 ramp as i / 32 in every lane, so entry 16 reads
  // 0.5, and rows 82 to 114 hold a flat 0.5.
  for (std::size_t i = 0; i < 33; ++i) {
    const float x = static_cast<float>(i) / 32.0f;
    EXPECT_EQ(row(v, 45 + i), (Vec4{x, x, x, x}));
    EXPECT_EQ(row(v, 82 + i), (Vec4{0.5f, 0.5f, 0.5f, 0.5f}));
  }
  EXPECT_EQ(row(v, 78), (Vec4{0, 0.5f, 0.5f, 0}));
  EXPECT_EQ(row(v, 79), (Vec4{0.5f, 0.5f, 0, 0}));
  EXPECT_EQ(row(v, 81), (Vec4{1, 0, 0, 0}));
  EXPECT_EQ(row(v, 116), (Vec4{0, 0, 0.5f, 0.3f}));
  EXPECT_EQ(row(v, 117), (Vec4{0, 0, 0, 0}));
}

TEST(LayerPack, InverseTransformFitsScalesAndMoves) {
  const auto v = pack(LayerDesc{}, {}, 1920, 1080, 1280, 720);
  EXPECT_FLOAT_EQ(row(v, 0)[0], 1.5f);
  EXPECT_FLOAT_EQ(row(v, 1)[1], 1.5f);
  EXPECT_NEAR(row(v, 0)[2], 0.0f, 1e-3);

  // Canvas centre plus position lands on the source centre plus anchor / fit.
  LayerDesc moved;
  moved.transform.position_x = 100;
  moved.transform.position_y = -50;
  moved.transform.anchor_x = 20;
  moved.transform.rotation = 90;
  const auto m = pack(moved, {}, 1920, 1080, 1280, 720);
  const Vec4 r0 = row(m, 0), r1 = row(m, 1);
  // This is the canvas point under the layer's anchor: the canvas centre (640, 360) moved by the
  // position (100, -50).
  const float x = 640 + 100, y = 360 - 50;
  // The anchor of 20 becomes 20 * 1.5 = 30 source pixels right of the source centre 960. The
  // rotation turns about this point, so the 90 degrees leave it where it is.
  EXPECT_NEAR(r0[0] * x + r0[1] * y + r0[2], 960 + 30, 1e-3);
  EXPECT_NEAR(r1[0] * x + r1[1] * y + r1[2], 540, 1e-3);

  // A zero or tiny scale must not blow up the inverse. Its diagonal stops at 1e6 in size and takes
  // the scale's sign, and a scale of exactly 0 counts as positive.
  LayerDesc zero;
  zero.transform.scale_x = 0;
  zero.transform.scale_y = -1e-9;
  const auto z = pack(zero);
  EXPECT_FLOAT_EQ(row(z, 0)[0], 1e6f);
  EXPECT_FLOAT_EQ(row(z, 1)[1], -1e6f);
}

TEST(LayerPack, StabiliserShiftsTheSourcePosition) {
  LayerDesc d;
  d.fx.stab_dx = 0.25f;  // a quarter of the source width
  const auto v = pack(d, {}, 64, 36, 64, 36);
  // The canvas point over source (32, 18) now reads 16 pixels to the left.
  EXPECT_NEAR(row(v, 0)[2], -16.0f, 1e-4);
  // The stabiliser only moved x here, so the y translation stays zero.
  EXPECT_NEAR(row(v, 1)[2], 0.0f, 1e-4);
}

// The first lane of an operation's first row holds its kind code (here Vignette 5, Grain 6, Lut
// 10, Letterbox 18, Invert 4), followed by its packed parameters. For Grain and Letterbox these
// are not the raw values: 0.5 packs as 1 and 0.01 as 0.1.
TEST(LayerPack, OperationsPackTheirParametersAndStopAtTwelve) {
  LayerDesc d;
  d.color_ops = {{ColorOpKind::Vignette, 0.5f, 0.4f, 0.3f, 0.2f},
                 {ColorOpKind::Grain, 1, 0.5f},
                 {ColorOpKind::Lut, 0.7f},
                 {ColorOpKind::Letterbox, 1, 0.01f}};
  auto v = pack(d);
  EXPECT_EQ(row(v, 14)[3], 4.0f);
  EXPECT_EQ(row(v, 15), (Vec4{5, 0.5f, 0.4f, 0.3f}));
  EXPECT_EQ(row(v, 16), (Vec4{0.2f, 0, 0, 0}));
  EXPECT_EQ(row(v, 17), (Vec4{6, 1, 1, 0}));
  EXPECT_EQ(row(v, 19), (Vec4{10, 0, 0, 0}));  // LUT of slice 0 not ready yet
  EXPECT_EQ(row(v, 21), (Vec4{18, 1, 0.1f, 0}));
  // Naming the cube gives it slice 0, and its strength 0.7 is packed only once that slice is
  // marked ready.
  d.lut_urls = {"a.cube"};
  v = pack(d, {true});
  EXPECT_EQ(row(v, 19), (Vec4{10, 0.7f, 0, 0}));

  // Fifteen operations are cut to twelve, and the twelfth sits at row 15 + 2 * 11 = 37.
  d.color_ops.assign(15, ColorOp{ColorOpKind::Invert, 1});
  v = pack(d);
  EXPECT_EQ(row(v, 14)[3], 12.0f);
  EXPECT_EQ(row(v, 15 + 22), (Vec4{4, 1, 0, 0}));
}

// The ten-node test shows this node sets only the enabled and primaries flags. So its identity
// curves, flat hue curves and 0.5 saturation curve add no flags of their own.
ResolvedGradeNode active_node() {
  ResolvedGradeNode n;
  n.contrast = 1.5f;
  n.curves = CurveKnots::identity();
  n.hue_curves = CurveKnots::flat(0.5f);
  n.sat_sat.fill(0.5f);
  return n;
}

// Ten nodes are given but only eight are packed, at 516 floats (129 rows) each. They are split
// four per region, matching the NodeHalfA and NodeHalfB blocks of 516 vec4s.
TEST(LayerPack, TenNodesPackEightRecordsInThreeRegions) {
  LayerDesc d;
  d.node_grade = ResolvedGrade{std::vector<ResolvedGradeNode>(10, active_node()), 2};
  d.color_ops = {{ColorOpKind::Grade, 10, 3}};
  const auto v = pack(d);
  ASSERT_EQ(v.size(), 472u + 8 * 516);
  // The grade operation's row reads kind 13, then eight nodes though the op and the grade both
  // hold ten, then its 3 unchanged.
  EXPECT_EQ(row(v, 15), (Vec4{13, 8, 3, 0}));
  const auto regions = uniform_regions(v);
  ASSERT_EQ(regions.size(), 3u);
  // Region offsets are in bytes. 2048 is the first multiple of 256 past the layer's 472 * 4 = 1888
  // bytes, and 10496 is the first past 2048 + 2064 * 4 = 10304.
  EXPECT_EQ(regions[0].byte_offset, 0u);
  EXPECT_EQ(regions[0].values.size(), 472u);
  EXPECT_EQ(regions[1].byte_offset, 2048u);
  EXPECT_EQ(regions[1].values.size(), 2064u);
  EXPECT_EQ(regions[2].byte_offset, 10496u);
  EXPECT_EQ(regions[2].values.size(), 2064u);
  for (std::size_t n = 0; n < 8; ++n) {
    EXPECT_EQ(node_row_of(v, n, node_row::kFlags)[0],
              static_cast<float>(node_flag::kEnabled | node_flag::kHasPrimaries));
  }
  // Without a grade only the layer region remains.
  EXPECT_EQ(uniform_regions(pack(LayerDesc{})).size(), 1u);
}

TEST(LayerPack, NodeRowsFlagsAndLutReadiness) {
  ResolvedGradeNode n = active_node();
  n.input = dwelmor_shared::NodeInput::Parallel;
  n.mix = 0.5f;
  n.shadows = 0.2f;
  n.windows = {ResolvedWindow{2, 0.5f, 0.5f, 0.6f, 0.6f, 0.1f, 0.2f, true}};
  n.polygon = {{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}};
  n.lut_url = "b.cube";
  n.lut_strength = 0.8f;
  n.sat_sat[4] = 0.9f;
  ResolvedGradeNode q = active_node();
  q.qualifier = ResolvedQualifier{};
  q.qualifier->hue_on = true;
  q.qualifier->lum_on = true;
  q.qualifier->hue_center = 25;

  LayerDesc d;
  d.lut_urls = {"a.cube", "b.cube"};
  d.node_grade = ResolvedGrade{{n, q}, std::nullopt};
  auto v = pack(d, {true, true});
  using namespace node_flag;
  // After the flags come the mix of 0.5 and then 1 and 3, matching the single window and the three
  // polygon points.
  EXPECT_EQ(node_row_of(v, 0, node_row::kFlags),
            (Vec4{static_cast<float>(kEnabled | kParallel | kHasWindows | kHasHueCurves | kHasLut |
                                     kHasPrimaries | kHasLight),
                  0.5f, 1, 3}));
  // The last two lanes are the LUT strength 0.8 and slice 1, which is the index of b.cube in
  // lut_urls.
  EXPECT_EQ(node_row_of(v, 0, node_row::kLight), (Vec4{0, 0, 0.8f, 1}));
  // A window's seven numbers and its bool span two rows, interleaved as checked here, with true
  // packed as 1.
  EXPECT_EQ(node_row_of(v, 0, node_row::kWindows), (Vec4{2, 0.5f, 0.5f, 0.1f}));
  EXPECT_EQ(node_row_of(v, 0, node_row::kWindows + 1), (Vec4{0.6f, 0.6f, 0.2f, 1}));
  // Polygon points pack two per row, so the third point leaves the rest of its row zero.
  EXPECT_EQ(node_row_of(v, 0, node_row::kPolygon), (Vec4{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(node_row_of(v, 0, node_row::kPolygon + 1), (Vec4{0.5f, 0.6f, 0, 0}));
  // Saturation-curve entries take one row each, with the value in the first lane; entry 4 holds
  // the 0.9 set above.
  EXPECT_EQ(node_row_of(v, 0, node_row::kSatCurve + 4), (Vec4{0.9f, 0, 0, 0}));
  // Without a qualifier rows 10 to 13 stay zero.
  for (std::size_t r = node_row::kQHue; r <= node_row::kQClean; ++r) {
    EXPECT_EQ(node_row_of(v, 0, r), (Vec4{0, 0, 0, 0}));
  }
  EXPECT_EQ(node_row_of(v, 1, node_row::kFlags)[0],
            static_cast<float>(kEnabled | kHasQualifier | kHasPrimaries | kQualHue | kQualLum));
  // The qualifier's hue centre of 25 lands in the first lane of its hue row.
  EXPECT_EQ(node_row_of(v, 1, node_row::kQHue)[0], 25.0f);

  // A cube not yet in the atlas: no LUT bit, strength and slice 0.
  v = pack(d, {true, false});
  EXPECT_EQ(static_cast<std::uint32_t>(node_row_of(v, 0, node_row::kFlags)[0]) & kHasLut, 0u);
  EXPECT_EQ(node_row_of(v, 0, node_row::kLight), (Vec4{0, 0, 0, 0}));
}

// The generated GLSL must carry the same constants as the C++ tables. 12 ops matches the
// truncation above, 129 rows per node matches 516 floats, and each uniform half of 516 vec4s holds
// four nodes.
TEST(LayerLayout, GlslDeclarationsFollowTheTables) {
  const std::string glsl = glsl_layer_declarations();
  for (const char* want : {
           "const uint MAX_OPS = 12u;",
           "const uint NODE_VEC4S = 129u;",
           "const uint NV_SAT_CURVE = 96u;",
           "const uint NF_QUAL_LUM = 32768u;",
           "const uint OP_COLOR_POP = 19u;",
           "layout(std140, set = 0, binding = 4) readonly buffer LayerUni {",
           "  vec2 src_size;\n  vec2 canvas_size;\n  float opacity;",
           "  vec4 ops[24];\n  vec4 hsl[6];\n  vec4 curve[33];",
           "  vec4 fx9;\n} uni;",
           "binding = 7) uniform NodeHalfA {\n  vec4 v[516];\n} nodes_a;",
           "binding = 8) uniform NodeHalfB {\n  vec4 v[516];\n} nodes_b;",
       }) {
    EXPECT_NE(glsl.find(want), std::string::npos) << want;
  }
}

}  // namespace
