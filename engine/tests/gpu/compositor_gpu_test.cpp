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

  // The variants a first frame commonly needs are warm too: a scaled picture, also graded or
  // blurred, builds nothing more while it is drawn.
  const auto warm = comp_->built_keys();
  EXPECT_EQ(warm.size(), compositor::kSourceKindCount + 4);
  upload(0, 1, flat_frame(64, 36, {40, 90, 200, 255}));
  auto target = make_target(32, 18);
  LayerDesc scaled;
  scaled.a_slot = 0;
  scaled.transform.scale_x = scaled.transform.scale_y = 0.5;
  LayerDesc graded = scaled, coloured = scaled, blurred = scaled;
  graded.grade = {1.1f, 1.0f, 1.0f, 0.0f};
  coloured.color_ops = {{compositor::OpCode::ColorGrade}};
  blurred.fx.blur_radius = 2;
  for (const LayerDesc& layer : {scaled, graded, coloured, blurred}) {
    ASSERT_TRUE(comp_->composite({&layer, 1}, target.view, 32, 18, 0));
    EXPECT_EQ(comp_->built_keys(), warm);
  }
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

// Every layer pass reads the picture below at the pixel it draws: the placeholder's pass and the
// layer, region and group passes of a frame all bind a picture below of their own size. With the
// check on, a read outside it would paint the pixel pure magenta.
TEST_F(CompositorGpuTest, EveryPassReadsThePictureBelowInsideIt) {
  comp_->check_reads_for_testing();
  const auto magenta = [](const std::vector<std::uint8_t>& px) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < px.size(); i += 4)
      n += px[i] == 255 && px[i + 1] == 0 && px[i + 2] == 255;
    return n;
  };
  auto target = make_target(64, 36);
  ASSERT_TRUE(comp_->draw_placeholder(target.view, 64, 36));
  EXPECT_EQ(magenta(read(target)), 0u) << "the placeholder";

  upload(0, 1, flat_frame(64, 36, {40, 90, 200, 255}));
  upload(1, 2, flat_frame(16, 16, {200, 120, 30, 255}));
  LayerDesc full, window, nested, group;
  full.a_slot = 0;
  window.a_slot = 1;  // a region pass
  window.transform.position_x = 10;
  nested.a_slot = 1;  // drawn into a group of its own size, which is then drawn as a layer
  nested.nest = {{5, 32, 18}};
  group.a_group = 5;
  group.transform.scale_x = group.transform.scale_y = 0.5;
  const std::array layers{full, window, nested, group};
  ASSERT_TRUE(comp_->composite(layers, target.view, 64, 36, 0));
  EXPECT_EQ(magenta(read(target)), 0u) << "a frame of layers";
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
  ASSERT_TRUE(comp_->ensure_slot_index(0));
  const auto planned = comp_->plan_groups(layers);
  ASSERT_TRUE(planned) << planned.error().to_string();
  const auto& plans = *planned;
  ASSERT_TRUE(plans[0].target);
  EXPECT_EQ(plans[0].clears.size(), 1u);
  EXPECT_FALSE(plans[1].target);
  ASSERT_TRUE(plans[2].target);
  EXPECT_TRUE(plans[2].clears.empty());  // continues the same picture
  EXPECT_EQ(plans[2].target->read, plans[0].target->write);
  EXPECT_TRUE(plans[3].skip);
}

// A 64x36 gradient: every pixel differs from its neighbours.
media::DecodedFrame gradient() {
  media::PixelBytes bytes;
  for (std::uint32_t y = 0; y < 36; ++y)
    for (std::uint32_t x = 0; x < 64; ++x)
      bytes.insert(bytes.end(), {std::uint8_t(4 * x + 2), std::uint8_t(7 * y + 3),
                                 std::uint8_t(200 - 2 * x), 255});
  return {.pixels = std::move(bytes), .frame = 0, .width = 64, .height = 36};
}

// An adjustment layer on the canvas takes the picture below as its own colour: blended onto it
// with its mode and opacity, and moved with its transform like any picture.
TEST_F(CompositorGpuTest, AnAdjustmentLayerProcessesThePictureBelowOnTheCanvas) {
  constexpr std::uint32_t W = 64, H = 36;
  auto target = make_target(W, H);
  const media::DecodedFrame below = gradient();
  upload(0, 1, below);
  const auto& src = std::get<media::PixelBytes>(below.pixels);
  const auto lin = [&](double x, double y, int c) {
    const auto at = [&](double px, double py) {
      const auto cx = std::size_t(std::clamp(px, 0.0, double(W - 1)));
      const auto cy = std::size_t(std::clamp(py, 0.0, double(H - 1)));
      return srgb_to_linear(src[(cy * W + cx) * 4 + std::size_t(c)]);
    };
    const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
    const double top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
    const double bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
    return top * (1 - fy) + bottom * fy;
  };
  std::array<LayerDesc, 2> layers;
  layers[0].a_slot = 0;
  layers[1].key = {SourceKind::Adjustment};

  // Multiply at opacity 0.75 over itself: b mixed towards b * b.
  layers[1].blend_mode = 1;
  layers[1].opacity = 0.75f;
  ASSERT_TRUE(comp_->composite(layers, target.view, W, H, 0));
  auto px = read(target);
  for (std::uint32_t y = 0; y < H; y += 5) {
    for (std::uint32_t x = 0; x < W; x += 3) {
      std::array<int, 3> want{};
      for (int c = 0; c < 3; ++c) {
        const double b = lin(x, y, c);
        want[c] = to_byte(linear_to_srgb(b + (b * b - b) * 0.75));
      }
      ASSERT_TRUE(near_rgb(pixel(px, W, x, y), want, 2)) << x << "," << y;
    }
  }

  // Half size at the centre, Normal, opaque: the whole picture below, shrunk into the middle.
  layers[1].blend_mode = 0;
  layers[1].opacity = 1.0f;
  layers[1].transform.scale_x = layers[1].transform.scale_y = 0.5;
  ASSERT_TRUE(comp_->composite(layers, target.view, W, H, 0));
  px = read(target);
  for (std::uint32_t y = 0; y < H; y += 2) {
    for (std::uint32_t x = 0; x < W; x += 3) {
      const bool inside = x >= W / 4 && x < 3 * W / 4 && y >= H / 4 && y < 3 * H / 4;
      // Inside, the source point of a pixel centre lies between two texels on each axis.
      const double sx = inside ? 2.0 * (x + 0.5 - W / 2.0) + W / 2.0 - 0.5 : x;
      const double sy = inside ? 2.0 * (y + 0.5 - H / 2.0) + H / 2.0 - 0.5 : y;
      std::array<int, 3> want{};
      for (int c = 0; c < 3; ++c) want[c] = to_byte(linear_to_srgb(lin(sx, sy, c)));
      ASSERT_TRUE(near_rgb(pixel(px, W, x, y), want, 2)) << x << "," << y;
    }
  }
}

// Inside a nested sequence's group an adjustment layer keeps the group's coverage: it does not
// paint the transparent part of the group, whatever its blend mode.
TEST_F(CompositorGpuTest, AnAdjustmentLayerInAGroupKeepsTheGroupsCoverage) {
  constexpr std::uint32_t W = 64, H = 36;
  auto target = make_target(W, H);
  upload(0, 1, flat_frame(W, H, {30, 60, 200, 255}));     // the canvas below the group
  upload(3, 2, flat_frame(16, 16, {200, 120, 40, 255}));  // fills the middle of the group
  std::array<LayerDesc, 4> layers;
  layers[0].a_slot = 0;
  layers[1].a_slot = 3;
  layers[1].nest = {{7, 32, 18}};
  layers[2].key = {SourceKind::Adjustment};
  layers[2].nest = {{7, 32, 18}};
  layers[2].blend_mode = 1;
  layers[2].opacity = 0.75f;
  layers[3].a_group = 7;
  ASSERT_TRUE(comp_->composite(layers, target.view, W, H, 0));
  const auto with = read(target);
  EXPECT_TRUE(near_rgb(pixel(with, W, 32, 18), {200, 120, 40}, 1));  // the member, untouched
  EXPECT_TRUE(near_rgb(pixel(with, W, 4, 18), {30, 60, 200}, 1));    // the canvas shows through
  // The same group without the adjustment layer: the same picture.
  const std::array<LayerDesc, 3> plain = {layers[0], layers[1], layers[3]};
  ASSERT_TRUE(comp_->composite(plain, target.view, W, H, 0));
  const auto without = read(target);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const Rgba want = pixel(without, W, x, y);
      ASSERT_TRUE(near_rgb(pixel(with, W, x, y), {want[0], want[1], want[2]}, 1)) << x << "," << y;
    }
  // On the canvas the same layer multiplies the whole picture, the part outside the group too.
  std::array<LayerDesc, 4> canvas = layers;
  canvas[2].nest.clear();
  std::swap(canvas[2], canvas[3]);
  ASSERT_TRUE(comp_->composite(canvas, target.view, W, H, 0));
  const auto darker = read(target);
  const auto mult = [](std::uint8_t v) {
    const double b = srgb_to_linear(v);
    return to_byte(linear_to_srgb(b + (b * b - b) * 0.75));
  };
  EXPECT_TRUE(near_rgb(pixel(darker, W, 4, 18), {mult(30), mult(60), mult(200)}, 2));
  EXPECT_TRUE(near_rgb(pixel(darker, W, 32, 18), {mult(200), mult(120), mult(40)}, 2));
}

}  // namespace
}  // namespace dwelmor_engine::testing
