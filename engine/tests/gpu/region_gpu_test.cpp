// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Region passes: a layer drawn on the canvas touches only the pixels it can change, and the
// frame it gives is byte for byte the frame of full passes, over a table of layer stacks.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "compositor_fixture.hpp"

namespace dwelmor_engine::testing {
namespace {

using compositor::LayerDesc;
using compositor::PixelRect;
using compositor::SourceKind;

// The canvas of every region test. 96 is a multiple of 4 and 54 a multiple of 2, so the frame
// edges fall on the 4x2 block grid.
constexpr std::uint32_t W = 96, H = 54;

// Every pixel differs, so a region copied from the wrong place or not at all shows.
media::DecodedFrame ramp_frame(std::uint32_t w, std::uint32_t h, std::uint8_t seed,
                               std::uint64_t frame = 0) {
  // Red is seed + 2x, green 40 + 3y and blue 250 - x - seed, all modulo 256; for example seed 10
  // at (5, 2) gives (20, 46, 235, 255).
  media::PixelBytes bytes;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      bytes.insert(bytes.end(), {std::uint8_t(seed + x * 2), std::uint8_t(40 + y * 3),
                                 std::uint8_t(250 - x - seed), 255});
  return {.pixels = std::move(bytes), .frame = frame, .width = w, .height = h};
}

// A title as the rasteriser gives it: a canvas-sized picture of which only the inked rectangle
// (strokes on transparency) is held.
media::DecodedFrame title_frame(std::uint32_t w, std::uint32_t h, media::CropRect ink) {
  // Only ink.w * ink.h pixels are stored; `crop` tells where they sit in the w x h raster.
  media::PixelBytes bytes;
  for (std::uint32_t y = 0; y < ink.h; ++y)
    for (std::uint32_t x = 0; x < ink.w; ++x) {
      // Diagonal bands every fourth step, plus an opaque left column and bottom row, so the ink
      // rectangle's edges are never fully transparent. For example, (0, 0) is on and (3, 2) is
      // off.
      const bool on = (x / 3 + y / 2) % 4 == 0 || x == 0 || y + 1 == ink.h;
      bytes.insert(bytes.end(), {250, 245, 200, std::uint8_t(on ? 255 : 0)});
    }
  return {.pixels = std::move(bytes), .frame = 0, .crop = ink, .width = w, .height = h};
}

// A window of the canvas: scaled down and moved off centre.
LayerDesc window(std::uint32_t slot, double scale, double x, double y) {
  LayerDesc d;
  d.a_slot = slot;
  d.transform.scale_x = d.transform.scale_y = scale;
  d.transform.position_x = x;
  d.transform.position_y = y;
  return d;
}

// `name` feeds SCOPED_TRACE; `layers` builds the stack afresh for each use.
struct Scene {
  const char* name;
  std::function<std::vector<LayerDesc>()> layers;
};

std::vector<Scene> scenes() {
  // A full-canvas layer of slot 0 at the identity transform, under most scenes.
  auto background = [] {
    LayerDesc d;
    d.a_slot = 0;
    return d;
  };
  return {
      {"four windows over a background",
       [&] {
         // Four third-size windows in the quadrants, alternating between two slots.
         return std::vector{background(), window(1, 0.33, -30, -16), window(2, 0.33, 30, -16),
                            window(1, 0.33, -30, 16), window(2, 0.33, 30, 16)};
       }},
      {"overlapping windows without a background",
       [&] {
         // With no background, the windows overlap each other over the black canvas.
         return std::vector{window(1, 0.5, -10, -5), window(2, 0.4, 5, 4), window(1, 0.3, 20, 10)};
       }},
      {"rotated and half transparent",
       [&] {
         auto w = window(2, 0.5, 12, -6);
         // Rotation is in degrees, as the 45-degree bounds check below shows.
         w.transform.rotation = 33;
         w.opacity = 0.7f;
         return std::vector{background(), w, window(1, 0.25, -30, 15)};
       }},
      {"blurred, glowing and sharpened",
       [&] {
         auto a = window(1, 0.5, -20, 0), b = window(2, 0.4, 25, 8);
         a.fx.blur_radius = 4;
         // Glow and sharpen read around each pixel, so the region must be wider than the window.
         b.fx.glow_intensity = 0.8f, b.fx.glow_threshold = 0.3f, b.fx.glow_radius = 6;
         b.fx.sharpen = 0.5f;
         return std::vector{background(), a, b};
       }},
      {"cropped effect and cropped frame",
       [&] {
         auto a = window(1, 0.5, -18, 8), b = window(4, 0.5, 20, -8);
         a.fx.crop_left = 0.2f, a.fx.crop_top = 0.1f, a.fx.crop_radius = 3, a.fx.crop_feather = 2;
         return std::vector{background(), a, b};
       }},
      {"colour operations and a grade",
       [&] {
         auto a = window(2, 0.45, 15, 5);
         a.grade = {1.2f, 0.9f, 1.3f, 0.1f};
         // A stack of colour operations after the grade, each with its own parameters.
         a.color_ops = {{compositor::OpCode::Vignette, 0.6f, 0.3f, 0.2f},
                        {compositor::OpCode::Grain, 0.3f, 2},
                        {compositor::OpCode::Letterbox, 1, 2.39f},
                        {compositor::OpCode::Posterize, 5}};
         return std::vector{background(), a};
       }},
      {"chroma key",
       [&] {
         auto a = window(1, 0.5, -10, 6);
         a.fx.key_r = 0.2f, a.fx.key_g = 0.5f, a.fx.key_b = 0.6f;
         a.fx.key_similarity = 0.3f, a.fx.key_smoothness = 0.1f, a.fx.key_spill = 0.2f;
         return std::vector{background(), a};
       }},
      {"titles",
       [&] {
         LayerDesc t;
         // The title at full size. Its bounds come from the ink rectangle, not the whole raster.
         t.a_slot = 3;
         auto small = window(3, 0.6, 10, 12);
         small.transform.rotation = -8;
         small.opacity = 0.8f;
         auto soft = window(3, 1.0, -6, -14);
         soft.fx.blur_radius = 3;
         return std::vector{background(), window(1, 0.4, 20, -10), t, small, soft};
       }},
      {"off the canvas",
       [&] {
         // 400 px right of centre on a 96-wide canvas: the window lands entirely outside, so its
         // region is empty.
         return std::vector{background(), window(1, 0.2, 400, 0), window(2, 0.3, 0, 0)};
       }},
      {"a transition and an adjustment layer between windows",
       [&] {
         LayerDesc x;
         // A transition and an adjustment layer have no bounds, per the LayerBounds test, so they
         // are drawn over the whole frame between bounded windows.
         x.key = {compositor::transition_source(1)};
         x.a_slot = 1, x.b_slot = 2, x.progress = 0.4f;
         LayerDesc adj;
         adj.key = {SourceKind::Adjustment};
         adj.color_ops = {{compositor::OpCode::Invert, 0.5f}};
         return std::vector{background(), window(1, 0.3, -25, 0), x, window(2, 0.3, 25, 0),
                            adj,          window(1, 0.2, 0, 15)};
       }},
      {"mirror and lens",
       [&] {
         auto a = window(1, 0.4, -15, 0), b = window(2, 0.4, 20, 5);
         // Mirror and lens are unbounded as well; the small window after them is bounded again.
         a.fx.mirror = 3;
         b.fx.lens = 0.5f;
         return std::vector{background(), a, b, window(1, 0.2, 0, -15)};
       }},
      {"mirrored by a negative scale, and squeezed by an uneven one",
       [&] {
         auto a = window(1, 0.4, -20, 5), b = window(2, 0.5, 22, -6);
         // A negative x scale flips the window, and its bounds must still come out ordered.
         a.transform.scale_x = -0.4;
         b.transform.scale_x = 0.6, b.transform.scale_y = 0.3;
         return std::vector{background(), a, b};
       }},
      {"turned about an anchor, at a position between pixels",
       [&] {
         // Fractional positions and an anchor away from the centre test rounding of the bounds
         // outward.
         auto a = window(2, 0.45, 10.37, -5.61);
         a.transform.anchor_x = 12, a.transform.anchor_y = -7;
         a.transform.rotation = 17;
         return std::vector{background(), a, window(1, 0.3, -24.5, 9.25)};
       }},
      {"partly off the canvas at each edge",
       [&] {
         // A half-size window 40 px right of centre spans x 64..112, past the right edge at 96;
         // the others cross the left, top and bottom edges.
         return std::vector{background(), window(1, 0.5, 40, 0), window(2, 0.5, -40, 0),
                            window(1, 0.4, 0, -22), window(2, 0.4, 0, 24)};
       }},
      {"stabilised",
       [&] {
         auto a = window(1, 0.5, 8, 4);
         a.fx.stab_dx = 0.04f, a.fx.stab_dy = -0.03f, a.fx.stab_rotation = 0.05f;
         a.fx.stab_scale = 1.05f, a.fx.stab_zoom = 1.1f;
         return std::vector{background(), a};
       }},
      {"zoom blur, aberration and directional blur",
       [&] {
         auto a = window(1, 0.4, -22, -6), b = window(2, 0.4, 4, 8), c = window(1, 0.3, 30, -10);
         // Zoom centre, aberration and directional blur each read away from the mapped point.
         a.fx.zoom_amount = 0.3f, a.fx.zoom_center_x = 0.2f, a.fx.zoom_center_y = -0.1f;
         b.fx.aberration = 3;
         c.fx.dir_blur_x = 4, c.fx.dir_blur_y = -2;
         return std::vector{background(), a, b, c};
       }},
      {"nested sequence",
       [&] {
         auto in0 = window(1, 0.6, -5, 0), in1 = window(2, 0.5, 6, 3);
         // Both layers are drawn into group 7 at 48x27, a quarter of the canvas area; `in1`
         // multiplies over `in0`.
         in0.nest = in1.nest = {{7, 48, 27}};
         in1.blend_mode = 1;
         auto out = window(0, 0.5, 15, 8);
         // Keeps the window's transform but takes its picture from group 7 instead of a slot.
         out.a_slot.reset();
         out.a_group = 7;
         return std::vector{background(), window(2, 0.3, -30, -15), in0, in1,
                            out,          window(1, 0.25, -20, 12)};
       }},
  };
}

class RegionGpuTest : public CompositorTest {
 protected:
  void SetUp() override {
    CompositorTest::SetUp();
    // Without a compositor the uploads would dereference a null `comp_`.
    if (HasFatalFailure()) return;
    // Slot 0 is canvas-sized, slot 1 is 64x36, slot 2 is a 40x40 square, slot 3 is the title and
    // slot 4 is the cropped frame.
    upload(0, 1, ramp_frame(W, H, 10));
    upload(1, 2, ramp_frame(64, 36, 90));
    upload(2, 3, ramp_frame(40, 40, 160));
    // The CropRect reads as (x, y, w, h): ink at (20, 30), 50x12.
    upload(3, 4, title_frame(W, H, {20, 30, 50, 12}));
    // A 64x36 frame of which only the 40x24 rectangle at (8, 4) was decoded.
    auto cropped = ramp_frame(40, 24, 30);
    // The pixels hold only the 40x24 crop, that is 3840 bytes, while width and height give the
    // whole 64x36 frame.
    cropped.width = 64, cropped.height = 36;
    cropped.crop = media::CropRect{8, 4, 40, 24};
    upload(4, 5, cropped);
    target_ = make_target(W, H);
  }

  std::vector<std::uint8_t> draw(const std::vector<LayerDesc>& layers, bool full) {
    // Switches the compositor between full passes and region passes, so the same layers can be
    // compared both ways.
    comp_->set_full_passes(full);
    auto r = comp_->composite(layers, target_.view, W, H, 0);
    EXPECT_TRUE(r) << r.error().to_string();
    return read(target_);
  }

  Target target_;
};

TEST_F(RegionGpuTest, RegionPassesGiveTheBytesOfFullPasses) {
  for (const Scene& scene : scenes()) {
    SCOPED_TRACE(scene.name);
    const auto layers = scene.layers();
    const auto full = draw(layers, true);
    const auto region = draw(layers, false);
    EXPECT_EQ(region, full);
  }
}

// Every blend mode over a window, on a picture that differs at every pixel.
TEST_F(RegionGpuTest, EveryBlendModeGivesTheBytesOfFullPasses) {
  // Blend modes 0 to 19. Modes 17 and 18 are unbounded per the bounds test, so they cover the
  // whole frame either way.
  for (std::uint8_t mode = 0; mode <= 19; ++mode) {
    SCOPED_TRACE(int(mode));
    LayerDesc bg;
    bg.a_slot = 0;
    auto a = window(2, 0.5, 10, -4);
    a.blend_mode = mode;
    a.opacity = 0.8f;
    const std::vector layers{bg, a, window(1, 0.3, -25, 10)};
    EXPECT_EQ(draw(layers, false), draw(layers, true));
  }
}

// The bounds themselves: a window covers its own rectangle and a little margin; what may reach
// everywhere covers the frame.
TEST(LayerBounds, AWindowIsBoundedAndWhatMayReachEverywhereIsNot) {
  constexpr std::uint32_t CW = 1920, CH = 1080;
  // Forces slot 0 and builds the layer block with a 1920x1080 source on a 1920x1080 canvas. A
  // disengaged result means unbounded, and an empty rectangle means nothing to draw.
  auto bounds = [&](LayerDesc d, std::uint32_t stages = 0) {
    d.a_slot = 0;
    const auto block =
        compositor::Compositor::layer_uniform_bytes(d, {}, false, 1920, 1080, float(CW), float(CH));
    return compositor::layer_bounds(d, stages | compositor::stage_mask(d), block, 1920, 1080, CW,
                                    CH);
  };
  // A third of the frame, 600 px right of and 320 px above the centre: 640x360 at (1240, 40).
  const auto pip = bounds(window(0, 1.0 / 3, 600, -320));
  ASSERT_TRUE(pip);
  // The bounds may grow outward by at most 6 px on each side, and never shrink inside the window.
  EXPECT_LE(pip->x0, 1240u);
  EXPECT_GE(pip->x0, 1234u);
  EXPECT_LE(pip->y0, 40u);
  EXPECT_GE(pip->y0, 34u);
  EXPECT_GE(pip->x1, 1880u);
  EXPECT_LE(pip->x1, 1886u);
  EXPECT_GE(pip->y1, 400u);
  EXPECT_LE(pip->y1, 406u);

  auto turned = window(0, 1.0 / 3, 0, 0);
  turned.transform.rotation = 45;
  const auto t = bounds(turned);
  ASSERT_TRUE(t);
  // The diagonal of 640x360 turned by 45 degrees spans about 707 px each way.
  EXPECT_NEAR(double(t->x1 - t->x0), 707.0, 8.0);
  EXPECT_NEAR(double(t->y1 - t->y0), 707.0, 8.0);

  // Fully off the canvas gives an engaged, empty rectangle, not "unbounded".
  EXPECT_TRUE(bounds(window(0, 0.2, 5000, 0))->empty());
  // Scale 1 with no offset covers the canvas exactly, with no margin; PixelRect reads (x0, y0, x1,
  // y1).
  const auto whole = bounds(LayerDesc{});
  EXPECT_EQ(whole, (PixelRect{0, 0, CW, CH}));

  // A title inked in 400x100 at (700, 900) of its 1920x1080 raster.
  LayerDesc title;
  title.a_slot = 0;
  const auto title_block = compositor::Compositor::layer_uniform_bytes(title, {}, false, 1920, 1080,
                                                                       float(CW), float(CH));
  // The last argument is the inked rectangle in raster pixels; it tightens the bounds to within 10
  // px of the ink.
  const auto inked = compositor::layer_bounds(title, 0, title_block, 1920, 1080, CW, CH,
                                              PixelRect{700, 900, 1100, 1000});
  ASSERT_TRUE(inked);
  EXPECT_LE(inked->x0, 700u);
  EXPECT_GE(inked->x0, 690u);
  EXPECT_GE(inked->x1, 1100u);
  EXPECT_LE(inked->x1, 1110u);
  EXPECT_LE(inked->y0, 900u);
  EXPECT_GE(inked->y1, 1000u);
  EXPECT_LE(inked->y1, 1010u);
  // No ink at all means nothing to draw.
  EXPECT_TRUE(
      compositor::layer_bounds(title, 0, title_block, 1920, 1080, CW, CH, PixelRect{})->empty());
  // A blur reads around the mapped point: the ink does not bound it.
  EXPECT_EQ(compositor::layer_bounds(title, compositor::kStageSampling, title_block, 1920, 1080, CW,
                                     CH, PixelRect{700, 900, 1100, 1000}),
            (PixelRect{0, 0, CW, CH}));

  auto blurred = window(0, 0.3, 0, 0);
  blurred.fx.blur_radius = 10;
  // Blur and crop keep bounds: they widen the rectangle but do not make it unbounded.
  EXPECT_TRUE(bounds(blurred));
  auto cropped = window(0, 0.3, 0, 0);
  cropped.fx.crop_left = 0.3f;
  EXPECT_TRUE(bounds(cropped));

  // Each of these makes `layer_bounds` disengaged. They read or write outside the window, or
  // depend on the picture below everywhere.
  const std::vector<std::pair<const char*, std::function<void(LayerDesc&)>>> unbounded = {
      {"transition", [](LayerDesc& d) { d.key = {compositor::transition_source(1)}; }},
      {"adjustment", [](LayerDesc& d) { d.key = {SourceKind::Adjustment}; }},
      {"mirror", [](LayerDesc& d) { d.fx.mirror = 1; }},
      {"lens", [](LayerDesc& d) { d.fx.lens = 0.2f; }},
      {"pixelate", [](LayerDesc& d) { d.fx.pixelate = 4; }},
      {"glitch", [](LayerDesc& d) { d.fx.glitch = 0.5f; }},
      {"shape mask", [](LayerDesc& d) { d.fx.mask_shape = 1; }},
      {"effects only inside a shape", [](LayerDesc& d) { d.fx.mask_effects_only = 1; }},
      {"matte", [](LayerDesc& d) { d.fx.matte_mode = 1; }},
      {"matte mode 2", [](LayerDesc& d) { d.fx.matte_mode = 2; }},
      {"matte mode 3", [](LayerDesc& d) { d.fx.matte_mode = 3; }},
      {"stencil alpha", [](LayerDesc& d) { d.blend_mode = 17; }},
      {"silhouette", [](LayerDesc& d) { d.blend_mode = 18; }},
  };
  for (const auto& [name, set] : unbounded) {
    auto d = window(0, 0.3, 0, 0);
    set(d);
    EXPECT_FALSE(bounds(d)) << name;
  }
}

// Rectangles widened to whole 4x2 blocks and joined: every pixel of the widened rectangles is
// covered once, and nothing else.
TEST(BlockUnion, CoversTheWidenedRectanglesOnceEach) {
  constexpr std::uint32_t CW = 64, CH = 36;
  const struct {
    const char* name;
    std::vector<PixelRect> rects;
  } cases[] = {
      {"none", {}},
      {"one, off the block grid", {{5, 3, 18, 9}}},
      {"two apart", {{0, 0, 8, 4}, {40, 20, 60, 30}}},
      {"two overlapping", {{4, 2, 30, 20}, {20, 10, 50, 30}}},
      {"one inside another", {{4, 4, 40, 30}, {10, 10, 20, 20}}},
      {"reaching past the frame", {{58, 33, 70, 40}}},
      {"empty", {{10, 10, 10, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> want(CW * CH, 0), got(CW * CH, 0);
    for (const PixelRect& r : c.rects) {
      if (r.empty()) continue;
      // Widened to whole 4x2 blocks and clipped to the canvas: {5,3,18,9} becomes {4,2,20,10}, and
      // {58,33,70,40} becomes {56,32,64,36}.
      const PixelRect w{r.x0 / 4 * 4, r.y0 / 2 * 2, std::min((r.x1 + 3) / 4 * 4, CW),
                        std::min((r.y1 + 1) / 2 * 2, CH)};
      for (std::uint32_t y = w.y0; y < w.y1; ++y)
        for (std::uint32_t x = w.x0; x < w.x1; ++x) want[y * CW + x] = 1;
    }
    // Counts how often each pixel is covered. Matching `want`'s 0 and 1 exactly proves every pixel
    // is covered once, with no overlap and nothing extra.
    for (const PixelRect& r : compositor::block_union(c.rects, CW, CH)) {
      // Every rectangle edge must sit on the block grid.
      EXPECT_EQ(r.x0 % 4 + r.x1 % 4 + r.y0 % 2 + r.y1 % 2, 0u);
      EXPECT_FALSE(r.empty());
      for (std::uint32_t y = r.y0; y < r.y1; ++y)
        for (std::uint32_t x = r.x0; x < r.x1; ++x) ++got[y * CW + x];
    }
    EXPECT_EQ(got, want);
  }
}

TEST(BlocksApart, NoTwoWidenedRectanglesShareAPixel) {
  constexpr std::uint32_t CW = 64, CH = 36;
  const struct {
    const char* name;
    std::vector<PixelRect> rects;
    bool apart;
  } cases[] = {
      {"none", {}, true},
      {"two apart", {{0, 0, 8, 4}, {40, 20, 60, 30}}, true},
      {"side by side on a block edge", {{0, 0, 4, 2}, {4, 0, 8, 2}}, true},
      {"apart until widened to blocks", {{0, 0, 5, 2}, {6, 0, 10, 2}}, false},
      {"overlapping as an L, still two bands", {{0, 0, 8, 8}, {0, 4, 4, 12}}, false},
      {"one inside another", {{4, 4, 40, 30}, {10, 10, 20, 20}}, false},
      {"an empty one inside another", {{4, 4, 40, 30}, {10, 10, 10, 20}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // True only if no two widened, non-empty rectangles share a pixel. For example, {0,0,5,2}
    // widens to {0,0,8,2} and {6,0,10,2} to {4,0,12,2}, and these overlap over x 4..8.
    EXPECT_EQ(compositor::blocks_apart(c.rects, CW, CH), c.apart);
  }
}

// Drawn without a target, a bottom layer that shows an opaque frame texel for texel needs no
// pass of its own: the canvas is that frame outside the regions of the layers above it.
class BaseCanvasGpuTest : public CompositorTest {
 protected:
  // A frame on the GPU as the decoder's conversion leaves it: viewable as its bytes.
  media::DecodedFrame gpu_frame(bool opaque, std::uint64_t number) {
    // An sRGB texture that can also be viewed as Rgba8Unorm, so its raw bytes can be read without
    // decoding; the canvas base is expected in that format.
    auto tex = device_->create_texture(
        {.label = "base-frame",
         .size = {W, H, 1},
         .format = gpu::TextureFormat::Rgba8UnormSrgb,
         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst |
                  gpu::TextureUsage::RenderAttachment,
         .view_formats = {gpu::TextureFormat::Rgba8Unorm}});
    EXPECT_TRUE(tex) << tex.error();
    // The same ramp, seeded 10, as RegionGpuTest's slot 0.
    const auto bytes = std::get<media::PixelBytes>(ramp_frame(W, H, 10).pixels);
    // The texture write takes tightly packed rows of W * 4 = 384 bytes.
    EXPECT_TRUE(device_->queue()->write_texture({*tex}, std::as_bytes(std::span(bytes)),
                                                {0, W * 4, H}, {W, H, 1}));
    // `opaque` marks whether the texture's alpha may be skipped.
    return media::DecodedFrame::gpu(
        W, H, number,
        std::make_shared<const media::OwnedTexture>(media::OwnedTexture{*tex, W, H, opaque}));
  }
};

TEST_F(BaseCanvasGpuTest, ABottomLayerShownTexelForTexelNeedsNoPassOfItsOwn) {
  upload(1, 2, ramp_frame(64, 36, 90));
  LayerDesc bottom;
  bottom.a_slot = 0;
  const auto windows = std::vector{bottom, window(1, 0.33, -30, -16), window(1, 0.33, 30, 16)};
  const struct {
    const char* name;
    bool opaque;
    std::function<std::vector<LayerDesc>()> layers;
    bool drawn_to_target;
    // `drawn_to_target` chooses between a real target view and null; `base` is whether the canvas
    // should reuse the frame.
    bool base;
  } cases[] = {
      {"alone", true, [&] { return std::vector{bottom}; }, false, true},
      {"under two windows", true, [&] { return windows; }, false, true},
      {"presented", true, [&] { return windows; }, true, false},
      {"under a layer over the whole canvas", true,
       [&] {
         auto over = bottom;
         over.opacity = 0.5f;
         return std::vector{bottom, over};
       },
       false, false},
      {"with alpha", false, [&] { return windows; }, false, false},
      {"half transparent", true,
       [&] {
         auto w = windows;
         w[0].opacity = 0.5f;
         return w;
       },
       false, false},
      {"moved by a pixel", true,
       [&] {
         auto w = windows;
         w[0].transform.position_x = 1;
         return w;
       },
       false, false},
  };
  const Target target = make_target(W, H);
  // Each case uploads a new frame number, so slot 0 holds that case's texture.
  std::uint64_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upload(0, 1, gpu_frame(c.opaque, number++));
    const auto layers = c.layers();
    // A null view composites without a target; only then may the bottom layer become the base.
    ASSERT_TRUE(comp_->composite(layers, c.drawn_to_target ? target.view : nullptr, W, H, 0));
    const compositor::Canvas canvas = comp_->canvas();
    ASSERT_TRUE(canvas.picture);
    // The base is kept only for an opaque frame, at full opacity and at the identity transform,
    // with no whole-canvas layer above it and no target.
    EXPECT_EQ(canvas.base != nullptr, c.base);
    if (!canvas.base) continue;
    EXPECT_EQ(canvas.base->format(), gpu::TextureFormat::Rgba8Unorm);
    std::vector<PixelRect> regions;
    // The regions of the layers above the bottom, each with the filtered-read stage added, and a
    // 64x36 source to match slot 1.
    for (std::size_t i = 1; i < layers.size(); ++i) {
      const auto block = compositor::Compositor::layer_uniform_bytes(layers[i], {}, false, 64, 36,
                                                                     float(W), float(H));
      regions.push_back(*compositor::layer_bounds(
          layers[i], compositor::kStageFilteredRead | compositor::stage_mask(layers[i]), block, 64,
          36, W, H));
    }
    // With a base, the compositor draws only these blocks; the rest of the canvas is the base
    // frame as it stands.
    EXPECT_EQ(canvas.drawn, compositor::block_union(regions, W, H));
  }
}

}  // namespace
}  // namespace dwelmor_engine::testing
