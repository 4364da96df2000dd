// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The stage mask a layer derives from its effects, colour operations, quick grade and blend mode,
// and the debug text of keys with stages.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dwelmor_engine/compositor/layer_desc.hpp"
#include "dwelmor_engine/compositor/layer_layout.hpp"

namespace {

using namespace dwelmor_engine::compositor;
using dwelmor_engine::effect::ColorOp;

// A default layer sets no stage bits.
TEST(StageMask, ALayerWithNoEffectsDerivesTheEmptyMask) { EXPECT_EQ(stage_mask(LayerDesc{}), 0u); }

// Each case starts from a default layer and sets one field. Values that change nothing (pixelate
// 1, a 0.4 px directional blur, feather without crop, spill without a key) leave the mask empty. A
// glitch sets both geometry and sampling.
TEST(StageMask, EachEffectSetsItsGroupAndNoOther) {
  const struct {
    const char* name;
    std::function<void(LayerDesc&)> set;
    std::uint32_t want;
  } cases[] = {
      {"mirror", [](LayerDesc& d) { d.fx.mirror = 1; }, kStageGeometry},
      {"lens", [](LayerDesc& d) { d.fx.lens = -0.3f; }, kStageGeometry},
      {"pixelate", [](LayerDesc& d) { d.fx.pixelate = 8; }, kStageGeometry},
      {"pixelate 1 changes nothing", [](LayerDesc& d) { d.fx.pixelate = 1; }, 0},
      {"crop", [](LayerDesc& d) { d.fx.crop_left = 0.1f; }, kStageGeometry},
      {"crop radius", [](LayerDesc& d) { d.fx.crop_radius = 4; }, kStageGeometry},
      {"crop feather alone", [](LayerDesc& d) { d.fx.crop_feather = 4; }, 0},
      {"mask", [](LayerDesc& d) { d.fx.mask_shape = -2; }, kStageGeometry},
      {"effects only", [](LayerDesc& d) { d.fx.mask_effects_only = 1; }, kStageGeometry},
      {"glitch", [](LayerDesc& d) { d.fx.glitch = 0.5f; }, kStageGeometry | kStageSampling},
      {"blur", [](LayerDesc& d) { d.fx.blur_radius = 3; }, kStageSampling},
      {"tilt", [](LayerDesc& d) { d.fx.tilt_amount = 3; }, kStageSampling},
      {"directional blur", [](LayerDesc& d) { d.fx.dir_blur_x = 4; }, kStageSampling},
      {"directional blur of 0.4 px", [](LayerDesc& d) { d.fx.dir_blur_y = 0.4f; }, 0},
      {"zoom blur", [](LayerDesc& d) { d.fx.zoom_amount = 0.2f; }, kStageSampling},
      {"aberration", [](LayerDesc& d) { d.fx.aberration = 2; }, kStageSampling},
      {"sharpen", [](LayerDesc& d) { d.fx.sharpen = 1; }, kStageSampling},
      {"glow", [](LayerDesc& d) { d.fx.glow_intensity = 1; }, kStageSampling},
      {"alpha edge grow", [](LayerDesc& d) { d.fx.alpha_edge_grow = -1; }, kStageSampling},
      {"alpha edge feather", [](LayerDesc& d) { d.fx.alpha_edge_feather = 2; }, kStageSampling},
      {"chroma key", [](LayerDesc& d) { d.fx.key_similarity = 0.2f; }, kStageKeying},
      {"spill without a key", [](LayerDesc& d) { d.fx.key_spill = 1; }, 0},
      {"matte", [](LayerDesc& d) { d.fx.matte_mode = 1; }, kStageMatte},
      {"quick grade", [](LayerDesc& d) { d.grade[0] = 1.2f; }, kStageQuickGrade},
      {"colour grade", [](LayerDesc& d) { d.color_ops = {{OpCode::ColorGrade}}; }, kStageColourOps},
      {"posterize",
       [](LayerDesc& d) {
         // Posterize counts as stylise, Grade as node grade, and Lut as a colour op like
         // ColorGrade.
         d.color_ops = {{OpCode::Posterize, 4}};
       },
       kStageStylise},
      {"node grade",
       [](LayerDesc& d) {
         d.color_ops = {{OpCode::Grade, 1}};
       },
       kStageNodeGrade},
      {"lut",
       [](LayerDesc& d) {
         d.color_ops = {{OpCode::Lut, 1}};
       },
       kStageColourOps},
      {"multiply", [](LayerDesc& d) { d.blend_mode = 1; }, kStageBlend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerDesc d;
    c.set(d);
    EXPECT_EQ(stage_mask(d), c.want);
  }
}

// The mask records which groups a layer's colour operations fall in, not how many there are or
// their order. Every list is compared with the first list of its group.
TEST(StageMask, AddingRemovingOrReorderingOperationsWithinAGroupKeepsTheMask) {
  const std::vector<std::vector<ColorOp>> colour = {
      {{OpCode::ColorGrade}},
      {{OpCode::Hsl}, {OpCode::ToneCurve}},
      {{OpCode::ToneCurve}, {OpCode::Hsl}, {OpCode::Lut, 1}, {OpCode::HueCurves}},
  };
  const std::vector<std::vector<ColorOp>> stylise = {
      {{OpCode::Vignette, 0.5f}},
      {{OpCode::Invert, 1}, {OpCode::Vignette, 0.5f}},
      {{OpCode::Grain, 0.2f}, {OpCode::Invert, 1}, {OpCode::Letterbox}},
  };
  // Colour grade, HSL and a node grade between stylise operations, in any order.
  const std::vector<std::vector<ColorOp>> mixed = {
      {{OpCode::Invert, 1}, {OpCode::ColorGrade}, {OpCode::Grade, 1}},
      {{OpCode::Grade, 2}, {OpCode::Hsl}, {OpCode::Vignette, 0.5f}, {OpCode::Invert, 1}},
      {{OpCode::Hsl}, {OpCode::Posterize, 4}, {OpCode::Grade, 1}, {OpCode::Lut, 1}},
  };
  for (const auto& group : {colour, stylise, mixed}) {
    LayerDesc first;
    first.color_ops = group.front();
    for (const auto& ops : group) {
      LayerDesc d;
      d.color_ops = ops;
      EXPECT_EQ(stage_mask(d), stage_mask(first));
    }
  }
}

TEST(StageMask, TheDebugTextNamesTheStagesOnlyWhenThereAreSome) {
  // The stages field is left out of the debug text when the mask is empty. Otherwise the stage
  // names are joined with " | ".
  EXPECT_EQ(debug_text(PipelineKey{SourceKind::Single}), "PipelineKey { source: Single }");
  EXPECT_EQ(debug_text(PipelineKey{SourceKind::Wipe, kStageSampling | kStageBlend}),
            "PipelineKey { source: Wipe, stages: Sampling | Blend }");
  // stage_define maps a stage index to its shader define name. This checks the first index, 8, 9
  // and the last.
  EXPECT_EQ(stage_define(0), "STAGE_GEOMETRY");
  EXPECT_EQ(stage_define(8), "STAGE_FILTERED_READ");
  EXPECT_EQ(stage_define(9), "STAGE_QUICK_GRADE");
  EXPECT_EQ(stage_define(kStageCount - 1), "STAGE_ORIENT");
}

}  // namespace
