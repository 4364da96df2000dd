// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The compositor's own behaviour: pipelines built lazily, the empty canvas and its checkerboard,
// the placeholder, frame uploads with crops, nested-sequence groups and the errors it reports.
#include <gmock/gmock.h>

#include "compositor_fixture.hpp"

namespace dwelmor_engine::testing {
namespace {

using compositor::LayerDesc;
using compositor::SourceKind;

class CompositorGpuTest : public CompositorTest {};

TEST_F(CompositorGpuTest, BuildsOnlySingleUpFrontAndTheRestOneAtATimeWhenIdle) {
  EXPECT_TRUE(comp_->is_built(0));
  for (std::size_t k = 1; k < compositor::kSourceKindCount; ++k)
    EXPECT_FALSE(comp_->is_built(k)) << k;
  // The first warm-up draws with Single (built but not yet drawn), the next builds the next kind.
  for (int i = 0; i < 2; ++i) {
    auto step = comp_->warm_up_next();
    ASSERT_TRUE(step) << step.error();
    EXPECT_TRUE(*step);
  }
  EXPECT_TRUE(comp_->is_built(1));
  EXPECT_FALSE(comp_->is_built(2));
  auto styled = comp_->pipeline(compositor::PipelineKey{SourceKind::Styled});
  ASSERT_TRUE(styled);
  EXPECT_EQ((*styled)->label(), "layer-pipeline-PipelineKey { source: Styled }");
  auto same = comp_->pipeline(std::size_t{11});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), styled->get());
  EXPECT_FALSE(comp_->pipeline(std::size_t{12}));
  while (true) {
    auto more = comp_->warm_up_next();
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
  }
  for (std::size_t k = 0; k < compositor::kSourceKindCount; ++k)
    EXPECT_TRUE(comp_->is_built(k)) << k;
}

TEST_F(CompositorGpuTest, TheTemplateKeepsItsMarkersOutOfEveryPermutation) {
  for (std::size_t k = 0; k < compositor::kSourceKindCount; ++k) {
    const std::string text = compositor::layer_shader_source(static_cast<SourceKind>(k));
    EXPECT_EQ(text.find("//__SOURCE__"), std::string::npos);
    EXPECT_EQ(text.find("//__SRC_IS_BG__"), std::string::npos);
    const bool adjustment = k == static_cast<std::size_t>(SourceKind::Adjustment);
    EXPECT_NE(
        text.find(adjustment ? "const bool SRC_IS_BG = true;" : "const bool SRC_IS_BG = false;"),
        std::string::npos);
  }
}

TEST_F(CompositorGpuTest, NoLayersClearsToBlackOrDrawsTheCheckerboard) {
  auto target = make_target(48, 40);
  ASSERT_TRUE(comp_->composite({}, target.view, 48, 40, 0));
  auto px = read(target);
  EXPECT_TRUE(near_rgb(pixel(px, 48, 20, 20), {0, 0, 0}, 0));
  ASSERT_TRUE(comp_->composite({}, target.view, 48, 40, 1));
  px = read(target);
  // 0.16 and 0.10 linear, encoded by the sRGB target.
  const int even = to_byte(linear_to_srgb(0.16)), odd = to_byte(linear_to_srgb(0.10));
  EXPECT_TRUE(near_rgb(pixel(px, 48, 2, 2), {even, even, even}, 1));
  EXPECT_TRUE(near_rgb(pixel(px, 48, 20, 2), {odd, odd, odd}, 1));
  EXPECT_TRUE(near_rgb(pixel(px, 48, 20, 20), {even, even, even}, 1));
}

TEST_F(CompositorGpuTest, ThePlaceholderSitsAtTheCanvasCentre) {
  auto target = make_target(64, 36);
  ASSERT_TRUE(comp_->draw_placeholder(target.view, 64, 36));
  const auto px = read(target);
  // The 2x2 picture is fitted to 36x36 in the middle: red-ish top left, green-ish bottom right.
  const Rgba tl = pixel(px, 64, 20, 6), br = pixel(px, 64, 43, 29);
  EXPECT_GT(tl[0], tl[2]);
  EXPECT_GT(br[1], br[0]);
  EXPECT_TRUE(near_rgb(pixel(px, 64, 4, 18), {0, 0, 0}, 0));
  EXPECT_TRUE(near_rgb(pixel(px, 64, 60, 18), {0, 0, 0}, 0));
}

TEST_F(CompositorGpuTest, AShrinkingCropLeavesNoStalePixels) {
  constexpr std::uint32_t W = 32, H = 32;
  auto target = make_target(W, H);
  LayerDesc d;
  d.a_slot = 0;
  upload(0, 1, flat_frame(W, H, {250, 250, 250, 255}, 1));
  auto cropped = flat_frame(8, 8, {0, 200, 0, 255}, 2);
  cropped.width = W;
  cropped.height = H;
  cropped.crop = media::CropRect{12, 12, 8, 8};
  upload(0, 1, cropped);
  ASSERT_TRUE(comp_->composite({&d, 1}, target.view, W, H, 0));
  auto px = read(target);
  EXPECT_TRUE(near_rgb(pixel(px, W, 15, 15), {0, 200, 0}, 1));
  EXPECT_TRUE(
      near_rgb(pixel(px, W, 2, 2), {0, 0, 0}, 0));  // transparent now: the black canvas shows
  auto empty = media::DecodedFrame{.pixels = media::PixelBytes{},
                                   .frame = 3,
                                   .crop = media::CropRect{0, 0, 0, 0},
                                   .width = W,
                                   .height = H};
  upload(0, 1, empty);
  ASSERT_TRUE(comp_->composite({&d, 1}, target.view, W, H, 0));
  px = read(target);
  EXPECT_TRUE(near_rgb(pixel(px, W, 15, 15), {0, 0, 0}, 0));
  ASSERT_TRUE(comp_->slots()[0].content);
  EXPECT_EQ(comp_->slots()[0].content->second, 3u);
}

TEST_F(CompositorGpuTest, ReportsBadFramesAndMissingSlots) {
  auto bad = flat_frame(4, 4, {1, 2, 3, 255});
  bad.width = 5;
  auto r = comp_->upload_layer(0, 1, 0, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::EngineError::Kind::BadFrame);
  EXPECT_EQ(r.error().detail(), "frame 5x4 but 64 pixel bytes");
  auto target = make_target(16, 16);
  LayerDesc d;
  d.a_slot = 7;
  auto c = comp_->composite({&d, 1}, target.view, 16, 16, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().detail(), "layer slot 7 missing");
}

TEST_F(CompositorGpuTest, ZeroSizeRendersIntoOnePixel) {
  auto target = make_target(1, 1);
  EXPECT_TRUE(comp_->composite({}, target.view, 0, 0, 0));
}

// A nested sequence: two layers drawn into the group of sequence 7 (interrupted by nothing),
// then the group drawn onto the canvas as the A side of a plain layer.
TEST_F(CompositorGpuTest, ANestedSequenceCompositesIntoItsGroupAndBack) {
  constexpr std::uint32_t W = 64, H = 36;
  auto target = make_target(W, H);
  upload(0, 1, flat_frame(16, 16, {20, 200, 40, 255}));  // square: fills the middle of the group
  upload(3, 2, flat_frame(8, 8, {240, 240, 240, 255}));  // multiplied over it
  std::array<LayerDesc, 3> layers;
  layers[0].a_slot = 0;
  layers[0].nest = {{7, 32, 18}};
  layers[1].a_slot = 3;
  layers[1].blend_mode = 1;  // Multiply: over transparency it shows its own colour
  layers[1].nest = {{7, 32, 18}};
  layers[1].transform.position_x = 8.0;  // half over the green square, half over nothing
  layers[2].a_group = 7;
  ASSERT_TRUE(comp_->composite(layers, target.view, W, H, 0));
  const auto px = read(target);
  // The group (32x18) fills the 64x36 canvas at twice its size.
  const auto green = linear_to_srgb(srgb_to_linear(20) * srgb_to_linear(240));
  EXPECT_TRUE(near_rgb(pixel(px, W, 27, 18), {20, 200, 40}, 2));  // green square alone
  EXPECT_TRUE(
      near_rgb(pixel(px, W, 40, 18),
               {to_byte(green), to_byte(linear_to_srgb(srgb_to_linear(200) * srgb_to_linear(240))),
                to_byte(linear_to_srgb(srgb_to_linear(40) * srgb_to_linear(240)))},
               2));
  EXPECT_TRUE(
      near_rgb(pixel(px, W, 58, 18), {240, 240, 240}, 2));  // multiply over nothing: its own colour
  EXPECT_TRUE(near_rgb(pixel(px, W, 4, 18), {0, 0, 0}, 0));  // outside both: the canvas
  EXPECT_EQ(comp_->group_pool_size(), 2u);
}

TEST_F(CompositorGpuTest, PlansSkipAMissingGroupAndReopenAGroupWithItsPicture) {
  std::array<LayerDesc, 4> layers;
  layers[0].nest = {{7, 32, 18}};
  layers[0].a_slot = 0;
  layers[1].a_slot = 0;  // interrupts the group
  layers[2].nest = {{7, 32, 18}};
  layers[2].a_slot = 0;
  layers[3].a_group = 9;  // never drawn
  comp_->ensure_slot_index(0);
  const auto plans = comp_->plan_groups(layers);
  ASSERT_TRUE(plans[0].target);
  EXPECT_EQ(plans[0].clears.size(), 1u);
  EXPECT_FALSE(plans[1].target);
  ASSERT_TRUE(plans[2].target);
  EXPECT_TRUE(plans[2].clears.empty());  // continues the same picture
  EXPECT_EQ(plans[2].target->read, plans[0].target->write);
  EXPECT_TRUE(plans[3].skip);
}

}  // namespace
}  // namespace dwelmor_engine::testing
