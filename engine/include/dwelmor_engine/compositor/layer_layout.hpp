// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Byte layout of the layer shader's parameter buffer: the fixed block `LayerUni` and the two
// grade-node blocks `NodeHalf`, with every constant the shader shares (operation codes, node rows,
// node flag bits). This header is the single source of the layout: glsl_layer_declarations()
// prints the shader's declarations from the tables below, and static_asserts tie those tables to
// the C++ structs, so the two sides cannot drift.
//
// The layout is std140-compatible: every block is a whole number of vec4, arrays are vec4 arrays
// (the HSL table is `vec4 hsl[6]`, never `float hsl[24]`, which std140 would pad to 16 bytes per
// element), and the node regions start on 256-byte boundaries.
//
//   Layer uniform buffer (18,752 bytes):
//     0       LayerUni   1,888 bytes   binding 4 `uni`
//     2,048   NodeHalf   8,256 bytes   binding 7 `nodes_a` (nodes 0..3)
//     10,496  NodeHalf   8,256 bytes   binding 8 `nodes_b` (nodes 4..7)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dwelmor_engine::compositor {

using Vec4 = std::array<float, 4>;

inline constexpr std::size_t kMaxOps = 12;       // MAX_OPS
inline constexpr std::size_t kMaxNodes = 8;      // MAX_NODES
inline constexpr std::size_t kNodeVec4s = 129;   // NODE_VEC4S
inline constexpr std::size_t kNodesPerHalf = 4;  // NODES_PER_HALF
inline constexpr std::size_t kCurveKnots = 33;   // knot i at x = i / 32
inline constexpr std::size_t kOpVec4s = 2;       // header (code, p1, p2, p3), extra (p4, 0, 0, 0)

inline constexpr std::size_t kLayerUniVec4s = 118;
inline constexpr std::size_t kLayerUniBytes = kLayerUniVec4s * 16;         // 1,888
inline constexpr std::size_t kLayerUniFloats = kLayerUniVec4s * 4;         // 472
inline constexpr std::size_t kNodeFloats = kNodeVec4s * 4;                 // 516 per node
inline constexpr std::size_t kNodeHalfVec4s = kNodeVec4s * kNodesPerHalf;  // 516
inline constexpr std::size_t kNodeHalfBytes = kNodeHalfVec4s * 16;         // 8,256
inline constexpr std::size_t kNodeHalfFloats = kNodeHalfVec4s * 4;         // 2,064
inline constexpr std::size_t kNodesAOffset = 2'048;
inline constexpr std::size_t kNodesBOffset = 10'496;
inline constexpr std::size_t kLayerBufferBytes = 18'752;

// Bindings of group 0 that read the buffer.
inline constexpr std::uint32_t kUniBinding = 4;
inline constexpr std::uint32_t kNodesABinding = 7;
inline constexpr std::uint32_t kNodesBBinding = 8;

static_assert(kLayerUniBytes == 1'888 && kNodeHalfBytes == 8'256);
static_assert(kNodesAOffset % 256 == 0 && kNodesBOffset % 256 == 0);
static_assert(kNodesAOffset >= kLayerUniBytes);
static_assert(kNodesBOffset >= kNodesAOffset + kNodeHalfBytes);
static_assert(kLayerBufferBytes == kNodesBOffset + kNodeHalfBytes);
static_assert(kMaxNodes == 2 * kNodesPerHalf);

// Colour operation codes: the header's x of each record in `ops`.
enum class OpCode : std::uint8_t {
  ColorGrade = 1,
  Posterize = 2,
  HueRotate = 3,
  Invert = 4,
  Vignette = 5,
  Grain = 6,
  Vhs = 7,
  Hsl = 8,
  ToneCurve = 9,
  Lut = 10,
  HueCurves = 11,
  Light = 12,
  Grade = 13,
  Duotone = 14,
  Halftone = 15,
  FilmDamage = 16,
  LightLeaks = 17,
  Letterbox = 18,
  ColorPop = 19,
};

// Rows of one grade node record (vec4 index within the node).
namespace node_row {
inline constexpr std::size_t kFlags = 0;      // NV_FLAGS: flags, mix, window count, point count
inline constexpr std::size_t kLift = 1;       // NV_LIFT: lift rgb, contrast
inline constexpr std::size_t kGamma = 2;      // NV_GAMMA: gamma rgb, pivot
inline constexpr std::size_t kGain = 3;       // NV_GAIN: gain rgb, saturation
inline constexpr std::size_t kOffset = 4;     // NV_OFFSET: offset rgb, hue degrees
inline constexpr std::size_t kLogS = 5;       // NV_LOG_S: log shadows rgb, low_range
inline constexpr std::size_t kLogM = 6;       // NV_LOG_M: log midtones rgb, high_range
inline constexpr std::size_t kLogH = 7;       // NV_LOG_H: log highlights rgb, lum_mix
inline constexpr std::size_t kBoost = 8;      // NV_BOOST: color_boost, temperature, tint, shadows
inline constexpr std::size_t kLight = 9;      // NV_LIGHT: highlights, midtone_detail, lut str/slice
inline constexpr std::size_t kQHue = 10;      // NV_Q_HUE: center, width, softness, key blur
inline constexpr std::size_t kQSat = 11;      // NV_Q_SAT: low, high, soft_low, soft_high
inline constexpr std::size_t kQLum = 12;      // NV_Q_LUM: low, high, soft_low, soft_high
inline constexpr std::size_t kQClean = 13;    // NV_Q_CLEAN: clean_black, clean_white
inline constexpr std::size_t kWindows = 14;   // NV_WINDOWS: 4 windows x 2 rows
inline constexpr std::size_t kPolygon = 22;   // NV_POLYGON: 16 points, 2 per row
inline constexpr std::size_t kCurve = 30;     // NV_CURVE: 33 knots (master, r, g, b)
inline constexpr std::size_t kHueCurve = 63;  // NV_HUE_CURVE: 33 knots
inline constexpr std::size_t kSatCurve = 96;  // NV_SAT_CURVE: 33 knots (sat.sat, 0, 0, 0)
}  // namespace node_row

inline constexpr std::size_t kMaxWindows = 4;
inline constexpr std::size_t kMaxPolygonPoints = 16;
static_assert(node_row::kPolygon == node_row::kWindows + 2 * kMaxWindows);
static_assert(node_row::kCurve == node_row::kPolygon + kMaxPolygonPoints / 2);
static_assert(node_row::kHueCurve == node_row::kCurve + kCurveKnots);
static_assert(node_row::kSatCurve == node_row::kHueCurve + kCurveKnots);
static_assert(node_row::kSatCurve + kCurveKnots == kNodeVec4s);

// Flag bits of a node's NV_FLAGS x (written as a float).
namespace node_flag {
inline constexpr std::uint32_t kEnabled = 1;          // NF_ENABLED
inline constexpr std::uint32_t kParallel = 2;         // NF_PARALLEL
inline constexpr std::uint32_t kLayer = 4;            // NF_LAYER
inline constexpr std::uint32_t kKeyInvert = 8;        // NF_KEY_INVERT
inline constexpr std::uint32_t kFromPrevious = 16;    // NF_FROM_PREVIOUS
inline constexpr std::uint32_t kHasQualifier = 32;    // NF_HAS_QUALIFIER
inline constexpr std::uint32_t kHasWindows = 64;      // NF_HAS_WINDOWS
inline constexpr std::uint32_t kHasCurves = 128;      // NF_HAS_CURVES
inline constexpr std::uint32_t kHasHueCurves = 256;   // NF_HAS_HUE_CURVES
inline constexpr std::uint32_t kHasLut = 512;         // NF_HAS_LUT
inline constexpr std::uint32_t kHasLog = 1024;        // NF_HAS_LOG
inline constexpr std::uint32_t kHasPrimaries = 2048;  // NF_HAS_PRIMARIES
inline constexpr std::uint32_t kHasLight = 4096;      // NF_HAS_LIGHT
inline constexpr std::uint32_t kQualHue = 8192;       // NF_QUAL_HUE
inline constexpr std::uint32_t kQualSat = 16384;      // NF_QUAL_SAT
inline constexpr std::uint32_t kQualLum = 32768;      // NF_QUAL_LUM
}  // namespace node_flag

// The fixed block, 118 vec4. Field names are the shader's.
struct LayerUni {
  Vec4 m0;  // inverse transform row 0 (a, b, tx), transition style index
  Vec4 m1;  // inverse transform row 1 (c, d, ty), shutter
  std::array<float, 2> src_size;
  std::array<float, 2> canvas_size;
  float opacity;
  float progress;
  float blend_mode;
  float trans_dir;
  Vec4 grade;  // brightness, contrast, saturation, temperature
  Vec4 fx0;    // blur_radius, sharpen, glow_intensity, glow_threshold
  Vec4 fx1;    // glow_radius, key_r, key_g, key_b
  Vec4 fx2;    // key_similarity, key_smoothness, transition softness, in_group
  Vec4 cg0;    // lift rgb, saturation
  Vec4 cg1;    // gamma rgb, temperature
  Vec4 cg2;    // gain rgb, tint
  Vec4 fx3;    // crop left, right, top, bottom
  Vec4 fx4;    // crop_feather, crop_radius, pixelate, mirror
  Vec4 fx5;    // aberration, zoom_amount, zoom_center_x, zoom_center_y
  Vec4 fx6;    // dir_blur_x, dir_blur_y, time, op_count
  std::array<Vec4, kMaxOps * kOpVec4s> ops;
  std::array<Vec4, 6> hsl;  // 8 bands x (hue, sat, lum), flat
  std::array<Vec4, kCurveKnots> curve;
  Vec4 mask0;   // shape, cx, cy, rotation
  Vec4 mask1;   // w, h, feather, radius
  Vec4 matte0;  // mode, invert, feather, grow
  Vec4 matte1;  // strength, has_frame, mask_effects_only, 0
  std::array<Vec4, kCurveKnots> hue_curve;
  Vec4 fx7;  // alpha_edge_feather, alpha_edge_grow, key_spill, 0
  Vec4 fx8;  // lens, tilt_amount, tilt_center, tilt_width
  Vec4 fx9;  // glitch, orientation of side A, of side B, of the matte (media::Display bits)
};

// Half of the grade-node records: nodes 0..3 or 4..7, 129 vec4 each.
struct NodeHalf {
  std::array<Vec4, kNodeHalfVec4s> v;
};

static_assert(sizeof(LayerUni) == kLayerUniBytes);
static_assert(sizeof(NodeHalf) == kNodeHalfBytes);

// One member of a block as the shader declares it.
struct UniformField {
  std::string_view glsl_type;  // "vec4", "vec2" or "float"
  std::string_view name;
  std::size_t count;   // array length; 0 for a plain member
  std::size_t offset;  // byte offset within the block (std140)
};

// The members of `LayerUni`, in declaration order.
inline constexpr std::array<UniformField, 30> kLayerUniFields{{
    {"vec4", "m0", 0, offsetof(LayerUni, m0)},
    {"vec4", "m1", 0, offsetof(LayerUni, m1)},
    {"vec2", "src_size", 0, offsetof(LayerUni, src_size)},
    {"vec2", "canvas_size", 0, offsetof(LayerUni, canvas_size)},
    {"float", "opacity", 0, offsetof(LayerUni, opacity)},
    {"float", "progress", 0, offsetof(LayerUni, progress)},
    {"float", "blend_mode", 0, offsetof(LayerUni, blend_mode)},
    {"float", "trans_dir", 0, offsetof(LayerUni, trans_dir)},
    {"vec4", "grade", 0, offsetof(LayerUni, grade)},
    {"vec4", "fx0", 0, offsetof(LayerUni, fx0)},
    {"vec4", "fx1", 0, offsetof(LayerUni, fx1)},
    {"vec4", "fx2", 0, offsetof(LayerUni, fx2)},
    {"vec4", "cg0", 0, offsetof(LayerUni, cg0)},
    {"vec4", "cg1", 0, offsetof(LayerUni, cg1)},
    {"vec4", "cg2", 0, offsetof(LayerUni, cg2)},
    {"vec4", "fx3", 0, offsetof(LayerUni, fx3)},
    {"vec4", "fx4", 0, offsetof(LayerUni, fx4)},
    {"vec4", "fx5", 0, offsetof(LayerUni, fx5)},
    {"vec4", "fx6", 0, offsetof(LayerUni, fx6)},
    {"vec4", "ops", kMaxOps* kOpVec4s, offsetof(LayerUni, ops)},
    {"vec4", "hsl", 6, offsetof(LayerUni, hsl)},
    {"vec4", "curve", kCurveKnots, offsetof(LayerUni, curve)},
    {"vec4", "mask0", 0, offsetof(LayerUni, mask0)},
    {"vec4", "mask1", 0, offsetof(LayerUni, mask1)},
    {"vec4", "matte0", 0, offsetof(LayerUni, matte0)},
    {"vec4", "matte1", 0, offsetof(LayerUni, matte1)},
    {"vec4", "hue_curve", kCurveKnots, offsetof(LayerUni, hue_curve)},
    {"vec4", "fx7", 0, offsetof(LayerUni, fx7)},
    {"vec4", "fx8", 0, offsetof(LayerUni, fx8)},
    {"vec4", "fx9", 0, offsetof(LayerUni, fx9)},
}};

// Each member starts where the previous one ends under std140 (the C++ struct has no padding the
// shader would not have) and the last one ends at the block's end.
constexpr std::size_t glsl_size(const UniformField& f) {
  const std::size_t one = f.glsl_type == "vec4" ? 16 : f.glsl_type == "vec2" ? 8 : 4;
  return f.count == 0 ? one : 16 * f.count;  // std140 arrays: 16 bytes per element
}
constexpr bool fields_are_packed() {
  std::size_t at = 0;
  for (const auto& f : kLayerUniFields) {
    const std::size_t align = f.count != 0 || f.glsl_type == "vec4" ? 16 : glsl_size(f);
    if (at % align != 0 || f.offset != at) return false;
    at += glsl_size(f);
  }
  return at == kLayerUniBytes;
}
static_assert(fields_are_packed());

// Vector indices of LayerUni (row numbers of the parameter table).
namespace uni_row {
inline constexpr std::size_t kOps = offsetof(LayerUni, ops) / 16;             // 15
inline constexpr std::size_t kHsl = offsetof(LayerUni, hsl) / 16;             // 39
inline constexpr std::size_t kCurve = offsetof(LayerUni, curve) / 16;         // 45
inline constexpr std::size_t kMask0 = offsetof(LayerUni, mask0) / 16;         // 78
inline constexpr std::size_t kHueCurve = offsetof(LayerUni, hue_curve) / 16;  // 82
inline constexpr std::size_t kFx7 = offsetof(LayerUni, fx7) / 16;             // 115
inline constexpr std::size_t kFx9 = offsetof(LayerUni, fx9) / 16;             // 117
}  // namespace uni_row
static_assert(uni_row::kOps == 15 && uni_row::kHsl == 39 && uni_row::kCurve == 45);
static_assert(uni_row::kMask0 == 78 && uni_row::kHueCurve == 82);
static_assert(uni_row::kFx7 == 115 && uni_row::kFx9 == 117);

// GLSL 450 declarations of the layout: the shared constants (MAX_OPS, MAX_NODES, NODE_VEC4S,
// NODES_PER_HALF, OP_*, NV_*, NF_*) and the three std140 uniform blocks with their bindings
// (`uni`, `nodes_a`, `nodes_b`, descriptor set 0). The layer shader template includes this text.
std::string glsl_layer_declarations();

}  // namespace dwelmor_engine::compositor
