// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/compositor/layer_layout.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <utility>

#include "dwelmor_engine/compositor/layer_desc.hpp"

namespace dwelmor_engine::compositor {

namespace {

// Pairs each GLSL constant name with its operation code. glsl_layer_declarations prints these as
// uint constants, so the shader compares against the same numbers that pack_ops writes into each
// operation header.
constexpr std::pair<std::string_view, OpCode> kOpNames[] = {
    {"OP_COLOR_GRADE", OpCode::ColorGrade},
    {"OP_POSTERIZE", OpCode::Posterize},
    {"OP_HUE_ROTATE", OpCode::HueRotate},
    {"OP_INVERT", OpCode::Invert},
    {"OP_VIGNETTE", OpCode::Vignette},
    {"OP_GRAIN", OpCode::Grain},
    {"OP_VHS", OpCode::Vhs},
    {"OP_HSL", OpCode::Hsl},
    {"OP_TONE_CURVE", OpCode::ToneCurve},
    {"OP_LUT", OpCode::Lut},
    {"OP_HUE_CURVES", OpCode::HueCurves},
    {"OP_LIGHT", OpCode::Light},
    {"OP_GRADE", OpCode::Grade},
    {"OP_DUOTONE", OpCode::Duotone},
    {"OP_HALFTONE", OpCode::Halftone},
    {"OP_FILM_DAMAGE", OpCode::FilmDamage},
    {"OP_LIGHT_LEAKS", OpCode::LightLeaks},
    {"OP_LETTERBOX", OpCode::Letterbox},
    {"OP_COLOR_POP", OpCode::ColorPop},
};

// Row indices inside one node record. Each row is one vec4, and pack_node writes its rows at these
// same indices, so the shader's NV_ constants and the packer always agree.
constexpr std::pair<std::string_view, std::size_t> kRowNames[] = {
    {"NV_FLAGS", node_row::kFlags},        {"NV_LIFT", node_row::kLift},
    {"NV_GAMMA", node_row::kGamma},        {"NV_GAIN", node_row::kGain},
    {"NV_OFFSET", node_row::kOffset},      {"NV_LOG_S", node_row::kLogS},
    {"NV_LOG_M", node_row::kLogM},         {"NV_LOG_H", node_row::kLogH},
    {"NV_BOOST", node_row::kBoost},        {"NV_LIGHT", node_row::kLight},
    {"NV_Q_HUE", node_row::kQHue},         {"NV_Q_SAT", node_row::kQSat},
    {"NV_Q_LUM", node_row::kQLum},         {"NV_Q_CLEAN", node_row::kQClean},
    {"NV_WINDOWS", node_row::kWindows},    {"NV_POLYGON", node_row::kPolygon},
    {"NV_CURVE", node_row::kCurve},        {"NV_HUE_CURVE", node_row::kHueCurve},
    {"NV_SAT_CURVE", node_row::kSatCurve},
};

// Node flag bits, emitted as shader constants so the shader tests exactly the bits that pack_node
// ORs into the flags row.
constexpr std::pair<std::string_view, std::uint32_t> kFlagNames[] = {
    {"NF_ENABLED", node_flag::kEnabled},
    {"NF_PARALLEL", node_flag::kParallel},
    {"NF_LAYER", node_flag::kLayer},
    {"NF_KEY_INVERT", node_flag::kKeyInvert},
    {"NF_FROM_PREVIOUS", node_flag::kFromPrevious},
    {"NF_HAS_QUALIFIER", node_flag::kHasQualifier},
    {"NF_HAS_WINDOWS", node_flag::kHasWindows},
    {"NF_HAS_CURVES", node_flag::kHasCurves},
    {"NF_HAS_HUE_CURVES", node_flag::kHasHueCurves},
    {"NF_HAS_LUT", node_flag::kHasLut},
    {"NF_HAS_LOG", node_flag::kHasLog},
    {"NF_HAS_PRIMARIES", node_flag::kHasPrimaries},
    {"NF_HAS_LIGHT", node_flag::kHasLight},
    {"NF_QUAL_HUE", node_flag::kQualHue},
    {"NF_QUAL_SAT", node_flag::kQualSat},
    {"NF_QUAL_LUM", node_flag::kQualLum},
};

// Indexed by the numeric value of SourceKind, so its order must follow the enum's order. name()
// falls back to "Unknown" for any value past kSourceKindCount.
constexpr std::string_view kSourceNames[kSourceKindCount] = {
    "Single",    "CrossDissolve", "DipToBlack",       "Wipe",
    "Slide",     "Push",          "Adjustment",       "Iris",
    "ClockWipe", "ZoomPunch",     "AdditiveDissolve", "Styled",
};

// Bit i of a stage mask: its name in the debug text and its GLSL define.
constexpr std::pair<std::string_view, std::string_view> kStageNames[kStageCount] = {
    {"Geometry", "STAGE_GEOMETRY"},
    {"Sampling", "STAGE_SAMPLING"},
    {"Keying", "STAGE_KEYING"},
    {"Matte", "STAGE_MATTE"},
    {"Stylise", "STAGE_STYLISE"},
    {"ColourOps", "STAGE_COLOUR_OPS"},
    {"NodeGrade", "STAGE_NODE_GRADE"},
    {"Blend", "STAGE_BLEND"},
    {"FilteredRead", "STAGE_FILTERED_READ"},
    {"QuickGrade", "STAGE_QUICK_GRADE"},
    {"Orient", "STAGE_ORIENT"},
};

// Decides which operations stage_mask routes to the Stylise stage. Grade goes to NodeGrade, and
// any code not listed here falls to ColourOps.
bool is_stylise(OpCode code) {
  switch (code) {
    case OpCode::Posterize:
    case OpCode::HueRotate:
    case OpCode::Invert:
    case OpCode::Vignette:
    case OpCode::Grain:
    case OpCode::Vhs:
    case OpCode::Light:
    case OpCode::Duotone:
    case OpCode::Halftone:
    case OpCode::FilmDamage:
    case OpCode::LightLeaks:
    case OpCode::Letterbox:
    case OpCode::ColorPop:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Builds the GLSL prelude in a fixed order: size constants, then the op, row and flag constants,
// then the layer parameter block, then the two node blocks. The block's field order is the
// shader's view of the bytes that layer_uniform_bytes copies from LayerUni, so the two must agree.
std::string glsl_layer_declarations() {
  std::string s;
  auto out = std::back_inserter(s);
  fmt::format_to(out, "const uint MAX_OPS = {}u;\n", kMaxOps);
  fmt::format_to(out, "const uint MAX_NODES = {}u;\n", kMaxNodes);
  fmt::format_to(out, "const uint NODE_VEC4S = {}u;\n", kNodeVec4s);
  fmt::format_to(out, "const uint NODES_PER_HALF = {}u;\n", kNodesPerHalf);
  // Cast to int so the enum's numeric value is printed.
  for (const auto& [n, v] : kOpNames) fmt::format_to(out, "const uint {} = {}u;\n", n, int(v));
  for (const auto& [n, v] : kRowNames) fmt::format_to(out, "const uint {} = {}u;\n", n, v);
  for (const auto& [n, v] : kFlagNames) fmt::format_to(out, "const uint {} = {}u;\n", n, v);
  // A read-only storage block rather than a uniform block: Mesa's software device compiles a
  // fresh copy of a shader whose branches read uniform-block values each time it is bound, and
  // keeps every copy, so a render loop grew by megabytes per frame. Same std140 layout and bytes.
  fmt::format_to(out, "layout(std140, set = 0, binding = {}) readonly buffer LayerUni {{\n",
                 kUniBinding);
  for (const auto& f : kLayerUniFields) {
    // A count of 0 marks a plain field. Any other count declares an array, so a field with count 3
    // prints as "type name[3];".
    if (f.count == 0) {
      fmt::format_to(out, "  {} {};\n", f.glsl_type, f.name);
    } else {
      fmt::format_to(out, "  {} {}[{}];\n", f.glsl_type, f.name, f.count);
    }
  }
  // Appending directly works alongside the back_inserter, since both push onto s. Shader code
  // reaches the fields through the instance name uni.
  s += "} uni;\n";
  // Node records are split across two blocks of kNodeHalfVec4s vec4s each. uniform_regions cuts
  // the packed floats at the same boundary. Doubled braces are fmt's escape for a literal brace.
  fmt::format_to(out,
                 "layout(std140, set = 0, binding = {}) uniform NodeHalfA {{\n  vec4 v[{}];\n}} "
                 "nodes_a;\n",
                 kNodesABinding, kNodeHalfVec4s);
  fmt::format_to(out,
                 "layout(std140, set = 0, binding = {}) uniform NodeHalfB {{\n  vec4 v[{}];\n}} "
                 "nodes_b;\n",
                 kNodesBBinding, kNodeHalfVec4s);
  return s;
}

// Range-checked, so an out-of-range cast value never indexes past the table.
std::string_view name(SourceKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kSourceKindCount ? kSourceNames[i] : std::string_view("Unknown");
}

// Bits with no stage give an empty view, so no define is emitted for them.
std::string_view stage_define(std::uint32_t bit_index) {
  return bit_index < kStageCount ? kStageNames[bit_index].second : std::string_view();
}

// Names each set bit in ascending order, joined by " | ". For example, stages = 5 (bits 0 and 2)
// prints "Geometry | Keying". Bits at or past kStageCount print as "bit N" so stray bits stay
// visible.
std::string debug_text(PipelineKey key) {
  // An empty mask leaves out the stages field entirely.
  if (key.stages == 0) return fmt::format("PipelineKey {{ source: {} }}", name(key.source));
  std::string stages;
  for (std::uint32_t i = 0; i < 32; ++i) {
    if ((key.stages & (1u << i)) == 0) continue;
    if (!stages.empty()) stages += " | ";
    if (i < kStageCount)
      stages += kStageNames[i].first;
    else
      stages += fmt::format("bit {}", i);
  }
  return fmt::format("PipelineKey {{ source: {}, stages: {} }}", name(key.source), stages);
}

// Each condition is the shader's own gate of that group (or wider), so a cleared bit only ever
// removes code that would have changed nothing.
std::uint32_t stage_mask(const LayerDesc& layer) {
  const effect::FoldedFx& fx = layer.fx;
  std::uint32_t m = 0;
  // Crop counts as active when the four edges plus the corner radius add up to more than zero.
  const bool crop =
      fx.crop_left + fx.crop_right + fx.crop_top + fx.crop_bottom + fx.crop_radius > 0;
  // The float-coded switches are compared against thresholds. For example, mask_shape turns
  // geometry on at magnitude above 0.5, and mask_effects_only does so above 0.5.
  if (fx.mirror >= 1 || fx.lens != 0 || fx.glitch > 0 || fx.pixelate > 1 || crop ||
      std::abs(fx.mask_shape) > 0.5f || fx.mask_effects_only > 0.5f)
    m |= kStageGeometry;
  // Squared length of the directional blur, so 0.25 is a length of 0.5. For example, (0.3, 0.4)
  // gives exactly 0.25 and stays off.
  const float dir2 = fx.dir_blur_x * fx.dir_blur_x + fx.dir_blur_y * fx.dir_blur_y;
  if (fx.blur_radius > 0 || fx.tilt_amount > 0 || dir2 > 0.25f || fx.zoom_amount > 0 ||
      fx.aberration > 0 || fx.glitch > 0 || fx.sharpen > 0 || fx.glow_intensity > 0 ||
      fx.alpha_edge_feather > 0 || fx.alpha_edge_grow != 0)
    m |= kStageSampling;
  if (fx.key_similarity > 0) m |= kStageKeying;
  if (fx.matte_mode > 0.5f) m |= kStageMatte;
  // This is an exact float compare: any grade other than {1, 1, 1, 0} enables the quick grade
  // stage.
  if (layer.grade != std::array<float, 4>{1.0f, 1.0f, 1.0f, 0.0f}) m |= kStageQuickGrade;
  // Each operation sets one group bit. Repeated operations of the same group leave the mask
  // unchanged.
  for (const effect::ColorOp& op : layer.color_ops) {
    if (op.kind == OpCode::Grade)
      m |= kStageNodeGrade;
    else if (is_stylise(op.kind))
      m |= kStageStylise;
    else
      m |= kStageColourOps;  // 1, 8, 9, 10, 11, and any other code (which does nothing)
  }
  // Any non-zero blend mode needs the Blend stage.
  if (layer.blend_mode != 0) m |= kStageBlend;
  return m;
}

// Maps a transition kind to its shader source. For example, kind 5 gives Iris, and kind 9 or
// higher gives Styled.
SourceKind transition_source(std::uint8_t transition_kind) {
  // Transition kinds 0 to 8 have a snippet of their own; the others are styled.
  constexpr SourceKind kOwn[] = {
      SourceKind::CrossDissolve, SourceKind::DipToBlack, SourceKind::Wipe,
      SourceKind::Slide,         SourceKind::Push,       SourceKind::Iris,
      SourceKind::ClockWipe,     SourceKind::ZoomPunch,  SourceKind::AdditiveDissolve,
  };
  return transition_kind < std::size(kOwn) ? kOwn[transition_kind] : SourceKind::Styled;
}

// Kinds 9 to 22 map to 0 to 13, so kind 12 gives 3. Every other kind also gives 0, the same index
// as kind 9.
std::uint8_t styled_index(std::uint8_t transition_kind) {
  return transition_kind >= 9 && transition_kind <= 22 ? transition_kind - 9 : 0;
}

}  // namespace dwelmor_engine::compositor
