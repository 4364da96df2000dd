// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What the frame renderer hands the compositor for one layer: which slots and nested-sequence
// groups it reads, which pipeline draws it, and every parameter the layer block packs. Plain data.
//
//   compositor::LayerDesc d;
//   d.key = {compositor::SourceKind::Single};
//   d.a_slot = 0;
//   std::vector<float> block = compositor::Compositor::layer_uniform_bytes(d, ready, false,
//                                                                          1920, 1080, 1280, 720);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dwelmor_engine/timeline/effect.hpp"

namespace dwelmor_engine::compositor {

// The layer pipeline's source snippet; the number indexes the snippet table.
enum class SourceKind : std::uint8_t {
  Single = 0,
  CrossDissolve = 1,
  DipToBlack = 2,
  Wipe = 3,
  Slide = 4,
  Push = 5,
  Adjustment = 6,
  Iris = 7,
  ClockWipe = 8,
  ZoomPunch = 9,
  AdditiveDissolve = 10,
  Styled = 11,
};
inline constexpr std::size_t kSourceKindCount = 12;

std::string_view name(SourceKind kind);

// Groups of work a layer pipeline may compile in. A cleared bit removes that group's code from
// the shader when the pipeline is built (each set bit becomes the GLSL define STAGE_<NAME>): a CPU
// device runs every branch and loop body of a shader whatever the uniforms say, so code a layer
// does not use would still cost every pixel. A set bit never changes a result; the key with every
// bit set is the whole shader, the empty key is what a plain layer draws with.
enum StageBit : std::uint32_t {
  kStageGeometry = 1u << 0,      // mirror, lens, glitch rows, pixelate, crop, shape mask
  kStageSampling = 1u << 1,      // disk, tilt-shift, directional and zoom blur, aberration,
                                 // glitch split, sharpen, glow, alpha edge
  kStageKeying = 1u << 2,        // chroma key and spill
  kStageMatte = 1u << 3,         // tracked matte
  kStageStylise = 1u << 4,       // colour operations 2-7, 12, 14-19
  kStageColourOps = 1u << 5,     // colour operations 1, 8, 9, 10, 11
  kStageNodeGrade = 1u << 6,     // colour operation 13
  kStageBlend = 1u << 7,         // every blend mode but Normal
  kStageFilteredRead = 1u << 8,  // Single only: filtered (minified) reads; without it texels are
                                 // read exactly. Every other kind always reads filtered.
  kStageQuickGrade = 1u << 9,    // the clip's quick grade away from identity
  kStageOrient = 1u << 10,       // a side's picture is stored turned or mirrored (read through
                                 // its orientation, fx9.y for A and fx9.z for B)
};
// The walk over the colour operations is compiled in with any of Stylise, ColourOps and
// NodeGrade; a quick grade alone needs no walk (whose body a CPU device would run even for an
// empty list).
inline constexpr std::uint32_t kStageCount = 11;
inline constexpr std::uint32_t kAllStages = (1u << kStageCount) - 1;

// "STAGE_GEOMETRY" for kStageGeometry; bit i of the mask is entry i.
std::string_view stage_define(std::uint32_t bit_index);

struct PipelineKey {
  SourceKind source = SourceKind::Single;
  std::uint32_t stages = 0;  // StageBit mask
  bool operator==(const PipelineKey&) const = default;
  auto operator<=>(const PipelineKey&) const = default;
};

// "PipelineKey { source: Single }": the text the pipeline labels embed. A key with stages
// appends them: "PipelineKey { source: Single, stages: Sampling | Blend }".
std::string debug_text(PipelineKey key);

// The pipeline that draws a transition of this `TransitionKind` value (CrossDissolve 1,
// DipToBlack 2, Wipe 3, Slide 4, Push 5, Iris 7, ClockWipe 8, ZoomPunch 9, AdditiveDissolve 10,
// every other kind Styled).
SourceKind transition_source(std::uint8_t transition_kind);
// The styled transition index the shader reads in m0.w: kind - 9 for kinds 9 to 22, else 0.
std::uint8_t styled_index(std::uint8_t transition_kind);

// One nested-sequence group a layer is drawn into.
struct GroupRef {
  std::uint64_t id = 0;  // flat index of the sequence head clip
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const GroupRef&) const = default;
};

struct LayerDesc {
  // What the compositor binds.
  std::optional<std::uint32_t> a_slot;
  std::optional<std::uint32_t> b_slot;
  std::optional<std::uint32_t> matte_slot;
  std::optional<std::uint64_t> a_group;  // side A is this nested sequence's group
  std::optional<std::uint64_t> b_group;
  std::vector<std::string> lut_urls;  // atlas slice order; slice 0 is the lut effect's, if any
  std::vector<GroupRef> nest;         // groups this layer is drawn into, outermost first
  PipelineKey key;

  // What the layer block packs.
  effect::FoldedTransform transform;  // position and anchor already in output pixels
  float opacity = 1.0f;
  std::array<float, 4> grade{1.0f, 1.0f, 1.0f, 0.0f};  // brightness, contrast, saturation, temp
  std::optional<effect::ColorGradeFold> color_grade;
  std::optional<effect::HslFold> hsl;
  std::optional<effect::CurveKnots> tone_curve;
  std::optional<effect::CurveKnots> hue_curves;
  effect::FoldedFx fx;  // with the stabiliser correction
  std::vector<effect::ColorOp> color_ops;
  std::optional<effect::ResolvedGrade> node_grade;
  float progress = 0.0f;   // transition progress (frame blend: the partner's weight)
  float shutter = 0.0f;    // eased progress one output frame covers
  float direction = 0.0f;  // 0 LeftToRight, 1 RightToLeft, 2 TopToBottom, 3 BottomToTop
  float softness = 0.0f;
  float style = 0.0f;  // styled transition index
  std::uint8_t blend_mode = 0;
  float time = 0.0f;  // clip-local frame
  bool matte_available = false;
};

// The stage bits a layer needs for its effects, colour operations, quick grade and blend mode.
// kStageFilteredRead is not among them: whether a layer maps pixel to pixel depends on the source
// size, which only the compositor knows (it adds that bit when drawing).
std::uint32_t stage_mask(const LayerDesc& layer);

// Where the packed values go in a layer's uniform buffer: the first 472 at byte 0, the next (at
// most 2,064) at byte 2,048, the rest at byte 10,496. A layer without a grade uploads one region.
struct UniformRegion {
  std::size_t byte_offset = 0;
  std::span<const float> values;
};
std::vector<UniformRegion> uniform_regions(std::span<const float> values);

}  // namespace dwelmor_engine::compositor
