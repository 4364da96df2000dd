// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The layer shader's geometry, sampling, keying, matte and stylise stages against CPU references
// of their formulas, and the stage-mask pipelines: a plain layer draws with the empty key, colour
// operations of one group share a pipeline, and the key a layer derives gives the same bytes as
// the key with every stage compiled in. (That every variant compiles is checked without a device
// in tests/glsl.)
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../colour_reference.hpp"
#include "compositor_fixture.hpp"

namespace dwelmor_engine::testing {
namespace {

using compositor::kAllStages;
using compositor::LayerDesc;
using compositor::OpCode;
using compositor::PipelineKey;
using compositor::SourceKind;
using effect::ColorOp;
using V3 = std::array<double, 3>;
namespace cr = colour_ref;
using cr::clamp01;
using cr::luma;
using cr::rgb_to_hsl;
using cr::smoothstep;

// The canvas for every draw in this file is 64x36, and the flat grey kBg sits under each layer in
// slot 0. Wherever a layer is cropped, masked, keyed or made transparent, the pixel therefore
// reads back as exactly 90,90,90.
constexpr std::uint32_t W = 64, H = 36;
constexpr Rgba kBg{90, 90, 90, 255};

// A picture whose every pixel differs: red rises to the right, green downwards.
media::DecodedFrame gradient_frame(std::uint32_t w, std::uint32_t h) {
  // Each pixel gets red 20+3x, green 30+6y and blue 220-2x. At 64x36 the largest values are 209
  // red (x=63) and 240 green (y=35), and the smallest blue is 94, so no uint8 cast wraps. Larger
  // sizes would wrap.
  media::PixelBytes bytes;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      bytes.insert(bytes.end(), {std::uint8_t(20 + x * 3), std::uint8_t(30 + y * 6),
                                 std::uint8_t(220 - x * 2), 255});
  // Rows are packed RGBA with no padding and the frame number is 0. CpuPicture reads the bytes
  // back assuming this layout.
  return {.pixels = std::move(bytes), .frame = 0, .width = w, .height = h};
}

// Left half one colour, right half another.
media::DecodedFrame halves_frame(std::uint32_t w, std::uint32_t h, Rgba left, Rgba right,
                                 std::uint64_t frame) {
  media::PixelBytes bytes;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Columns below w/2 take the left colour. For w=16 that is columns 0..7; for an odd width
      // the middle column goes to the right.
      const Rgba& c = x < w / 2 ? left : right;
      bytes.insert(bytes.end(), c.begin(), c.end());
    }
  return {.pixels = std::move(bytes), .frame = frame, .width = w, .height = h};
}

// The stylise references work on byte/255 with no transfer curve, and display_bytes maps the
// result back with to_byte. They compare against the target's bytes directly, not through linear
// light.
V3 display(Rgba c) { return {c[0] * (1.0 / 255), c[1] * (1.0 / 255), c[2] * (1.0 / 255)}; }
std::array<int, 3> display_bytes(V3 c) { return {to_byte(c[0]), to_byte(c[1]), to_byte(c[2])}; }
V3 hsl_to_rgb(double h, double s, double l) { return cr::hsl_to_rgb({h, s, l}); }

// Bilinear reads of a frame's linear-light texels with clamp-to-edge, as the sampler does.
struct CpuPicture {
  std::uint32_t w, h;
  std::vector<std::array<double, 4>> texels;
  // Decodes each sRGB byte to linear light and scales alpha by 1/255. std::get requires the frame
  // to hold PixelBytes.
  explicit CpuPicture(const media::DecodedFrame& f) : w(f.width), h(f.height) {
    const auto& px = std::get<media::PixelBytes>(f.pixels);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
      texels.push_back({srgb_to_linear(px[4 * i]), srgb_to_linear(px[4 * i + 1]),
                        srgb_to_linear(px[4 * i + 2]), px[4 * i + 3] * (1.0 / 255)});
  }
  std::array<double, 4> at(int x, int y) const {
    // Clamp-to-edge: any coordinate outside the picture reads the nearest border texel.
    x = std::clamp(x, 0, int(w) - 1), y = std::clamp(y, 0, int(h) - 1);
    return texels[std::size_t(y) * w + std::size_t(x)];
  }
  std::array<double, 4> sample(double u, double v) const {
    // Texel i's centre lies at u=(i+0.5)/w, hence the -0.5. For u=3.5/64, x is exactly 3, fx is 0,
    // and the result is texel 3 with no blending.
    const double x = u * w - 0.5, y = v * h - 0.5;
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    std::array<double, 4> out{};
    for (int c = 0; c < 4; ++c)
      out[c] = (at(x0, y0)[c] * (1 - fx) + at(x0 + 1, y0)[c] * fx) * (1 - fy) +
               (at(x0, y0 + 1)[c] * (1 - fx) + at(x0 + 1, y0 + 1)[c] * fx) * fy;
    return out;
  }
  // The disk blur of radius r (source pixels) at uv, un-premultiplied.
  std::array<double, 4> blurred(double u, double v, double r) const {
    // A zero or negative radius is an ordinary bilinear read.
    if (r <= 0) return sample(u, v);
    // The tap count is twice the radius, held between 8 and 64. A radius of 5 gives 10 taps; a
    // radius of 2 still gives 8.
    const int n = std::clamp(int(r * 2), 8, 64);
    std::array<double, 4> sum{};
    for (int i = 0; i < n; ++i) {
      // Tap i lies at distance sqrt((i+0.5)/n)*r, so equal numbers of taps fall on equal areas of
      // the disk. Its angle advances by a fixed step per tap, and the offset is divided by the
      // size to give uv.
      const double f = i + 0.5, d = std::sqrt(f / n) * r, a = f * 2.39996323;
      const auto t = sample(u + std::cos(a) * d / w, v + std::sin(a) * d / h);
      // Colours are summed premultiplied by alpha and divided by the alpha sum afterwards. The
      // 1e-4 floor keeps a fully transparent neighbourhood from dividing by zero.
      for (int c = 0; c < 3; ++c) sum[c] += t[c] * t[3];
      sum[3] += t[3];
    }
    for (auto& s : sum) s /= n;
    return {sum[0] / std::max(sum[3], 1e-4), sum[1] / std::max(sum[3], 1e-4),
            sum[2] / std::max(sum[3], 1e-4), sum[3]};
  }
};

// Re-encodes a linear-light colour to sRGB bytes, for comparing CPU references made from
// CpuPicture with the target's bytes.
std::array<int, 3> linear_bytes(V3 c) {
  return {to_byte(linear_to_srgb(c[0])), to_byte(linear_to_srgb(c[1])),
          to_byte(linear_to_srgb(c[2]))};
}

class StageGpuTest : public CompositorTest {
 protected:
  void SetUp() override {
    CompositorTest::SetUp();
    // If the base fixture failed, no slot or target is prepared.
    if (HasFatalFailure()) return;
    // Slot 0 always holds the grey background and slot 3 the gradient. Tests put their own
    // pictures in slot 6 and above.
    upload(0, 1, flat_frame(W, H, kBg));
    upload(3, 2, gradient_frame(W, H));
    target_ = make_target(W, H);
  }

  // The picture below (flat grey) and one layer over it, drawn with the stages `stages` added
  // to those the layer derives.
  std::vector<std::uint8_t> draw(LayerDesc d, std::uint32_t stages = 0) {
    std::array<LayerDesc, 2> layers;
    // The bottom layer is always slot 0, the grey background.
    layers[0].a_slot = 0;
    // An a_slot of 0 means no choice was made and selects the gradient. The background itself can
    // therefore never be the top layer through draw.
    if (!d.a_slot) d.a_slot = 3;
    // Whatever stages the caller put in the key are replaced here. Passing kAllStages forces every
    // stage, and 0 leaves only what the layer derives.
    d.key.stages = stages;
    layers[1] = std::move(d);
    auto r = comp_->composite(layers, target_.view, W, H, 0);
    EXPECT_TRUE(r) << r.error().to_string();
    return read(target_);
  }

  Rgba at(const std::vector<std::uint8_t>& px, std::uint32_t x, std::uint32_t y) {
    return pixel(px, W, x, y);
  }

  Target target_;
};

TEST_F(StageGpuTest, APlainLayerDrawsItsFrameTexelForTexelWithTheEmptyKey) {
  // A default LayerDesc is drawn at full size with no effects.
  const auto px = draw(LayerDesc{});
  const auto frame = gradient_frame(W, H);
  // The bytes read back must equal the uploaded gradient byte for byte, so the plain path decodes
  // and re-encodes each texel without loss.
  EXPECT_EQ(px, std::get<media::PixelBytes>(frame.pixels));
  // built_keys lists every pipeline built so far, in order. The plain layer must add only the
  // Single key with no stage bits.
  EXPECT_THAT(comp_->built_keys(), ::testing::ElementsAre(PipelineKey{SourceKind::Single}));
  // Scaled, the same layer reads through the filter.
  LayerDesc scaled;
  scaled.transform.scale_x = scaled.transform.scale_y = 0.5f;
  draw(scaled);
  // Half scale adds exactly one pipeline, the same source kind with only the filtered-read stage.
  EXPECT_THAT(
      comp_->built_keys(),
      ::testing::ElementsAre(PipelineKey{SourceKind::Single},
                             PipelineKey{SourceKind::Single, compositor::kStageFilteredRead}));
}

TEST_F(StageGpuTest, ColourOperationsWithinOneGroupReuseOnePipeline) {
  const std::vector<std::vector<ColorOp>> chains = {
      {{OpCode::Posterize, 4}},
      {{OpCode::Posterize, 4}, {OpCode::Invert, 0.5f}},
      {{OpCode::Invert, 0.5f}, {OpCode::Posterize, 4}},
      {{OpCode::Vignette, 0.5f, 0.3f, 0.2f}, {OpCode::Invert, 0.5f}},
      {{OpCode::Letterbox, 1, 2.39f}},
  };
  // The pipeline count is recorded after the first chain is drawn. Every later chain, whatever the
  // order or mix of its operations, must draw without building another pipeline.
  std::size_t built = 0;
  for (const auto& ops : chains) {
    LayerDesc d;
    d.color_ops = ops;
    draw(d);
    if (built == 0) built = comp_->built_keys().size();
    EXPECT_EQ(comp_->built_keys().size(), built);
  }
}

// One case of the table over effect kinds.
struct EffectCase {
  const char* name;
  // set adjusts a default LayerDesc so that the layer uses one effect kind. name labels the case
  // in SCOPED_TRACE output.
  std::function<void(LayerDesc&)> set;
};

std::vector<EffectCase> effect_cases() {
  // Returns a setter that appends one ColorOp with up to four parameters; unset parameters are 0.
  auto op = [](OpCode code, float a = 0, float b = 0, float c = 0, float d = 0) {
    return [=](LayerDesc& l) { l.color_ops.push_back({code, a, b, c, d}); };
  };
  return {
      {"plain", [](LayerDesc&) {}},
      {"opacity", [](LayerDesc& d) { d.opacity = 0.6f; }},
      {"scaled and turned",
       [](LayerDesc& d) {
         d.transform.scale_x = 0.7f;
         d.transform.rotation = 20;
       }},
      {"multiply", [](LayerDesc& d) { d.blend_mode = 1; }},
      {"mirror both", [](LayerDesc& d) { d.fx.mirror = 3; }},
      {"lens", [](LayerDesc& d) { d.fx.lens = 0.6f; }},
      {"glitch",
       [](LayerDesc& d) {
         d.fx.glitch = 0.8f;
         d.time = 7;
       }},
      {"pixelate", [](LayerDesc& d) { d.fx.pixelate = 6; }},
      {"crop",
       [](LayerDesc& d) {
         d.fx.crop_left = 0.1f;
         d.fx.crop_top = 0.2f;
         d.fx.crop_radius = 5;
         d.fx.crop_feather = 3;
       }},
      {"rectangle mask",
       [](LayerDesc& d) {
         d.fx.mask_shape = 1;
         d.fx.mask_feather = 4;
         d.fx.mask_rotation = 0.3f;
       }},
      {"inverted ellipse", [](LayerDesc& d) { d.fx.mask_shape = -2; }},
      {"effects inside the mask",
       [=](LayerDesc& d) {
         d.fx.mask_shape = 2;
         d.fx.mask_effects_only = 1;
         d.fx.blur_radius = 2;
         op(OpCode::Invert, 1)(d);
       }},
      {"blur", [](LayerDesc& d) { d.fx.blur_radius = 3; }},
      {"tilt shift", [](LayerDesc& d) { d.fx.tilt_amount = 4; }},
      {"directional blur", [](LayerDesc& d) { d.fx.dir_blur_x = 5; }},
      {"zoom blur", [](LayerDesc& d) { d.fx.zoom_amount = 0.3f; }},
      {"aberration", [](LayerDesc& d) { d.fx.aberration = 2; }},
      {"sharpen", [](LayerDesc& d) { d.fx.sharpen = 0.8f; }},
      {"glow",
       [](LayerDesc& d) {
         d.fx.glow_intensity = 1;
         d.fx.glow_threshold = 0.3f;
         d.fx.glow_radius = 3;
       }},
      {"alpha edge",
       [](LayerDesc& d) {
         d.fx.alpha_edge_feather = 2;
         d.fx.alpha_edge_grow = -0.2f;
       }},
      {"chroma key",
       [](LayerDesc& d) {
         d.fx.key_r = 0.3f, d.fx.key_g = 0.4f, d.fx.key_b = 0.6f;
         d.fx.key_similarity = 0.1f;
         d.fx.key_smoothness = 0.1f;
         d.fx.key_spill = 0.5f;
       }},
      {"matte without a frame", [](LayerDesc& d) { d.fx.matte_mode = 1; }},
      {"quick grade",
       [](LayerDesc& d) {
         d.grade = {1.1f, 1.2f, 0.8f, 0.05f};
       }},
      {"colour grade", op(OpCode::ColorGrade)},
      {"posterize", op(OpCode::Posterize, 3)},
      {"hue rotate", op(OpCode::HueRotate, 100)},
      {"invert", op(OpCode::Invert, 0.7f)},
      {"vignette", op(OpCode::Vignette, 0.8f, 0.2f, 0.4f, 0.5f)},
      {"grain", op(OpCode::Grain, 0.5f, 2)},
      {"vhs", op(OpCode::Vhs, 0.7f)},
      {"light", op(OpCode::Light, 0.5f, -0.4f, 0.6f)},
      {"duotone", op(OpCode::Duotone, 0.8f, 220, 40)},
      {"halftone", op(OpCode::Halftone, 0.9f, 6, 30)},
      {"film damage", op(OpCode::FilmDamage, 0.9f)},
      {"light leaks", op(OpCode::LightLeaks, 0.8f, 30)},
      {"letterbox", op(OpCode::Letterbox, 1, 2.39f)},
      {"colour pop", op(OpCode::ColorPop, 1, 0, 60)},
      {"node grade with a qualifier and windows",
       [](LayerDesc& d) {
         effect::ResolvedGradeNode n;
         n.curves = effect::CurveKnots::identity();
         n.hue_curves = effect::CurveKnots::flat(0.5f);
         n.sat_sat.fill(0.5f);
         n.gain = {1.2f, 0.9f, 0.8f};
         n.highlights = 0.3f;
         n.midtone_detail = 0.4f;
         effect::ResolvedQualifier q;
         q.hue_on = q.lum_on = true;
         q.hue_center = 20, q.hue_width = 60, q.hue_softness = 20;
         q.lum = {0.2f, 0.9f, 0.1f, 0.1f};
         q.key_blur = 3;
         n.qualifier = q;
         // Two windows: an ellipse round the centre, and a small rectangle that is subtracted.
         n.windows = {{.shape = 2, .cx = 0.5f, .cy = 0.5f, .w = 0.6f, .h = 0.5f, .softness = 0.2f},
                      {.shape = 1, .cx = 0.3f, .cy = 0.3f, .w = 0.2f, .h = 0.2f, .subtract = true}};
         // The same node is used twice in the grade; the OpCode::Grade operation below is given
         // the parameter 2.
         d.node_grade = effect::ResolvedGrade{{n, n}, std::nullopt};
         d.color_ops = {{OpCode::Grade, 2}};
       }},
      {"grade, curves, LUT and blur",
       [](LayerDesc& d) {
         d.color_grade = effect::ColorGradeFold{0.02f, 0, -0.02f, 1.1f, 1,     0.9f,
                                                1.05f, 1, 0.95f,  1.2f, 0.05f, 0};
         d.tone_curve = effect::CurveKnots::identity();
         // Moves one knot away from the identity curve, so the tone curve changes some values.
         d.tone_curve->v[64] = 0.6f;
         // "warm" names the 2x2x2 LUT that the key-equivalence test registers with insert_lut
         // before it draws these cases.
         d.lut_urls = {"warm"};
         d.color_ops = {{OpCode::ColorGrade}, {OpCode::ToneCurve}, {OpCode::Lut, 0.8f}};
         d.fx.blur_radius = 8;
       }},
      {"hsl", op(OpCode::Hsl)},
      {"tone curve", op(OpCode::ToneCurve)},
      {"hue curves", op(OpCode::HueCurves)},
  };
}

TEST_F(StageGpuTest, EveryByteValueThroughAnExactReadMatchesTheFilteredRead) {
  // Each channel runs through all 256 values; half opacity and a multiply keep any difference in
  // the decoded texel from hiding behind the re-encoding of a plain copy.
  media::PixelBytes bytes;
  // Red is i mod 256 and green is 255 minus that. Blue is i*7 mod 256, and because 7 is odd, every
  // 256 consecutive pixels cover all byte values. The 2304 pixels therefore take each channel
  // through all 256 values at least once.
  for (std::uint32_t i = 0; i < W * H; ++i)
    bytes.insert(bytes.end(),
                 {std::uint8_t(i), std::uint8_t(255 - i % 256), std::uint8_t(i * 7), 255});
  upload(6, 3, {.pixels = std::move(bytes), .frame = 0, .width = W, .height = H});
  // Mode 0 and mode 1 (multiply in the effect table) are both drawn at half opacity.
  for (std::uint8_t mode : {0, 1}) {
    LayerDesc d;
    d.a_slot = 6;
    d.opacity = 0.5f;
    d.blend_mode = mode;
    // The layer's own key reads each texel exactly, while kAllStages includes the filtered read.
    // The two results must be identical.
    EXPECT_EQ(draw(d), draw(d, kAllStages)) << int(mode);
  }
}

// A picture of random bytes; with `spread` below 255, a near-grey one whose channels differ from
// a random grey by at most `spread`.
media::DecodedFrame noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed,
                                int spread = 255) {
  // The state is derived from the seed, so a given seed always gives the same picture. next is an
  // xorshift step with shifts 13, 17 and 5.
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    return state;
  };
  media::PixelBytes bytes;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    // A grey value is drawn for every pixel, even in full-noise mode, where it goes unused.
    const int grey = int(next() % 256);
    for (int c = 0; c < 3; ++c) {
      // With spread 6, each channel lands in grey-6..grey+6 before clamping, so the three channels
      // differ by at most 12.
      const int v = spread >= 255 ? int(next() % 256) : grey + int(next() % (2 * spread + 1)) - spread;
      bytes.push_back(std::uint8_t(std::clamp(v, 0, 255)));
    }
    // Every pixel is fully opaque.
    bytes.push_back(255);
  }
  return {.pixels = std::move(bytes), .frame = 0, .width = w, .height = h};
}

TEST_F(StageGpuTest, TheDerivedKeyAndTheFullKeyGiveTheSameBytes) {
  lut::CubeLut warm;
  // An edge of 2 gives 8 lattice points of 3 floats each: the 24 values listed.
  warm.edge = 2;
  warm.values = {0.1f, 0, 0,    1, 0, 0.1f, 0,    0.9f, 0,    1, 0.9f, 0,
                 0,    0, 0.8f, 1, 0, 0.8f, 0.1f, 0.9f, 0.8f, 1, 1,    0.8f};
  comp_->insert_lut("warm", warm);
  for (const auto& c : effect_cases()) {
    SCOPED_TRACE(c.name);
    LayerDesc d;
    c.set(d);
    // The same layer is drawn twice, with only its derived stages and with every stage compiled
    // in. Any stage whose derivation is left out shows up as differing bytes.
    const auto derived = draw(d);
    const auto full = draw(d, kAllStages);
    EXPECT_EQ(derived, full);
  }
  // The full key must also build on its own, and its debug label must be "layer-pipeline-"
  // followed by debug_text of the key.
  const PipelineKey full{SourceKind::Single, kAllStages};
  auto p = comp_->pipeline(full);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->label(), "layer-pipeline-" + compositor::debug_text(full));

  // Every blend mode over noise, with noise or a near-grey picture on top (where the modes that
  // work on hue and saturation turn the least difference into a visible one), unscaled and
  // scaled: a picture large enough that a rare difference of one step would show.
  constexpr std::uint32_t BW = 256, BH = 128;
  const auto big = make_target(BW, BH);
  upload(7, 4, noise_frame(BW, BH, 1));
  upload(8, 5, noise_frame(BW, BH, 2));
  // Slot 9 holds the near-grey picture, with channels within 6 of a common grey. Slots 7 and 8
  // hold independent full noise.
  upload(9, 6, noise_frame(BW, BH, 3, 6));
  // Works like draw, but the background is noise from slot 7 on the 256x128 target, and the caller
  // must set a_slot.
  const auto draw_big = [&](LayerDesc d, std::uint32_t stages) {
    std::array<LayerDesc, 2> layers;
    layers[0].a_slot = 7;
    d.key.stages = stages;
    layers[1] = std::move(d);
    auto r = comp_->composite(layers, big.view, BW, BH, 0);
    EXPECT_TRUE(r) << r.error().to_string();
    return read(big);
  };
  // Blend modes 0 through 18, each with two top pictures and two scales.
  for (std::uint8_t mode = 0; mode <= 18; ++mode) {
    for (const auto& [picture, slot] : {std::pair{"noise", 8u}, std::pair{"near grey", 9u}}) {
      // At 0.93 the layer no longer lines up with the texels, so the filtered-read path is taken
      // as well.
      for (const float scale : {1.0f, 0.93f}) {
        SCOPED_TRACE("blend mode " + std::to_string(mode) + ", " + picture + ", scale " +
                     std::to_string(scale));
        LayerDesc d;
        d.a_slot = slot;
        d.blend_mode = mode;
        d.transform.scale_x = d.transform.scale_y = scale;
        const auto derived = draw_big(d, 0);
        const auto all = draw_big(d, kAllStages);
        std::size_t differ = 0;
        // Differences are counted rather than the two 128 KiB buffers compared, so a failure
        // prints a number.
        for (std::size_t i = 0; i < derived.size(); ++i) differ += derived[i] != all[i];
        EXPECT_EQ(differ, 0u) << "bytes that differ";
      }
    }
  }
}

// ---- Geometry ----------------------------------------------------------------------------------

TEST_F(StageGpuTest, MirrorShowsTheLeftHalfOnBothSides) {
  // Slot 6 holds a picture that is pure red on the left and pure blue on the right.
  upload(6, 3, halves_frame(W, H, {250, 0, 0, 255}, {0, 0, 250, 255}, 0));
  LayerDesc d;
  d.a_slot = 6;
  d.fx.mirror = 1;
  const auto px = draw(d);
  // Column 61 would be blue without mirroring; with mirror 1 it shows red, the same as column 2.
  EXPECT_TRUE(near_rgb(at(px, 2, 10), {250, 0, 0}, 0));
  EXPECT_TRUE(near_rgb(at(px, 61, 10), {250, 0, 0}, 0));
}

TEST_F(StageGpuTest, PixelateShowsTheColourAtEachCellCentre) {
  // Cells are 8 pixels. The reference samples the centre of the cell that holds the pixel's
  // centre. For x=12, floor(12.5/8)=1, so the cell centre is 12 px and u=12/64, which is halfway
  // between texels 11 and 12.
  const CpuPicture pic(gradient_frame(W, H));
  LayerDesc d;
  d.fx.pixelate = 8;
  const auto px = draw(d);
  for (auto [x, y] : {std::pair{3u, 3u}, {12u, 20u}, {45u, 30u}}) {
    const auto c = pic.sample((std::floor((x + 0.5) / 8) + 0.5) * 8 / W,
                              (std::floor((y + 0.5) / 8) + 0.5) * 8 / H);
    EXPECT_TRUE(near_rgb(at(px, x, y), linear_bytes({c[0], c[1], c[2]}), 1)) << x << "," << y;
  }
  // A cell of one pixel must give exactly the plain layer.
  d.fx.pixelate = 1;
  EXPECT_EQ(draw(d), draw(LayerDesc{}));
}

TEST_F(StageGpuTest, CropInsetsFeatherAndCrossedInsets) {
  const auto plain = draw(LayerDesc{});
  LayerDesc d;
  d.fx.crop_left = 0.25f;
  auto px = draw(d);
  // Cropping a quarter of 64 removes columns 0..15: column 15 is background, and column 16 is left
  // untouched.
  EXPECT_TRUE(near_rgb(at(px, 15, 10), {90, 90, 90}, 0));
  EXPECT_EQ(at(px, 16, 10), at(plain, 16, 10));
  d.fx.crop_feather = 4;  // a ramp over 4 pixels inside the edge
  px = draw(d);
  const double ramp = 2.5 / 4;  // pixel 18's centre is 2.5 px inside
  const auto pic = CpuPicture(gradient_frame(W, H)).at(18, 10);
  V3 want;
  const double bg = srgb_to_linear(90);
  for (int c = 0; c < 3; ++c) want[c] = pic[c] * ramp + bg * (1 - ramp);
  // The mix happens in linear light. With the 4 px feather, column 18 keeps 0.625 of the layer and
  // 0.375 of the grey.
  EXPECT_TRUE(near_rgb(at(px, 18, 10), linear_bytes(want), 1));
  d = LayerDesc{};
  d.fx.crop_feather = 4;  // a feather alone changes nothing
  EXPECT_EQ(draw(d), plain);
  // The insets add up to more than the whole width, so no column keeps any of the layer.
  d.fx.crop_left = 0.6f;
  d.fx.crop_right = 0.5f;
  px = draw(d);
  for (std::uint32_t x : {0u, 32u, 63u}) EXPECT_TRUE(near_rgb(at(px, x, 18), {90, 90, 90}, 0));
}

TEST_F(StageGpuTest, HardAndInvertedShapeMasks) {
  const auto plain = draw(LayerDesc{});
  LayerDesc d;
  d.fx.mask_shape = 1;  // rectangle, half the size, centred: x 16..48, y 9..27
  auto px = draw(d);
  // Pixel (16,9) lies inside the rectangle's corner and equals the plain draw. Columns below 16
  // and rows from 27 down show the background.
  EXPECT_EQ(at(px, 16, 9), at(plain, 16, 9));
  EXPECT_TRUE(near_rgb(at(px, 15, 18), {90, 90, 90}, 0));
  EXPECT_TRUE(near_rgb(at(px, 32, 27), {90, 90, 90}, 0));
  d.fx.mask_shape = -2;  // inverted ellipse: the corners only
  px = draw(d);
  // The negative shape inverts the ellipse: its centre shows grey, and the corner pixel (0,0)
  // keeps the layer.
  EXPECT_TRUE(near_rgb(at(px, 32, 18), {90, 90, 90}, 0));
  EXPECT_EQ(at(px, 0, 0), at(plain, 0, 0));
}

TEST_F(StageGpuTest, EffectsOnlyKeepsTheLayerVisibleAndWorksInsideTheShape) {
  const auto plain = draw(LayerDesc{});
  LayerDesc d;
  d.fx.mask_shape = 1;
  d.fx.mask_effects_only = 1;
  d.color_ops = {{OpCode::Invert, 1}};
  const auto px = draw(d);
  // Outside the rectangle the layer is drawn unchanged, not hidden.
  const Rgba out = at(plain, 2, 2);
  EXPECT_TRUE(near_rgb(at(px, 2, 2), {out[0], out[1], out[2]}, 1));
  const Rgba in = at(plain, 30, 18);
  // Inside the rectangle the invert applies, so each byte becomes 255 minus the plain value.
  EXPECT_TRUE(near_rgb(at(px, 30, 18), {255 - in[0], 255 - in[1], 255 - in[2]}, 1));
}

// ---- Keying and matte --------------------------------------------------------------------------

TEST_F(StageGpuTest, ChromaKeyRemovesTheKeyColourAndSimilarityZeroKeysNothing) {
  // The left half is pure green and the right half a red the key does not touch. The key colour is
  // pure green with r and b left at 0.
  upload(6, 3, halves_frame(W, H, {0, 255, 0, 255}, {200, 40, 40, 255}, 0));
  LayerDesc d;
  d.a_slot = 6;
  d.fx.key_g = 1;
  d.fx.key_similarity = 0.1f;
  d.fx.key_smoothness = 0.05f;
  auto px = draw(d);
  EXPECT_TRUE(near_rgb(at(px, 5, 5), {90, 90, 90}, 0));
  EXPECT_TRUE(near_rgb(at(px, 50, 5), {200, 40, 40}, 0));
  // With similarity 0 nothing is keyed. Here even spill at 1 leaves green at 255, although red and
  // blue are 0.
  d.fx.key_similarity = 0;
  d.fx.key_smoothness = 1;
  d.fx.key_spill = 1;
  px = draw(d);
  EXPECT_TRUE(near_rgb(at(px, 5, 5), {0, 255, 0}, 0));
}

TEST_F(StageGpuTest, SpillLimitsTheKeyChannelToTheLargerOfTheOthers) {
  upload(6, 3, flat_frame(W, H, {100, 200, 50, 255}));
  LayerDesc d;
  d.a_slot = 6;
  // The key (0, 0.2, 1) is far from 100,200,50. Blue is already below red and green, so spill
  // changes nothing.
  d.fx.key_b = 1;  // a blue key far from this colour: nothing keyed, blue spill limited
  d.fx.key_g = 0.2f;
  d.fx.key_similarity = 0.01f;
  d.fx.key_spill = 1;
  const auto px = draw(d);
  EXPECT_TRUE(near_rgb(at(px, 5, 5), {100, 200, 50}, 0));  // blue is already the smallest
  d.fx.key_b = 0;
  // With a green key, green is capped at max(red, blue) = max(100, 50): the pixel becomes
  // 100,100,50.
  d.fx.key_g = 1;  // green key: green limited to red (100)
  d.fx.key_similarity = 0.01f;
  const auto px2 = draw(d);
  EXPECT_TRUE(near_rgb(at(px2, 5, 5), {100, 100, 50}, 0));
}

TEST_F(StageGpuTest, TrackedMatteInAlphaModeWithAndWithoutItsFrame) {
  const auto plain = draw(LayerDesc{});
  LayerDesc d;
  d.fx.matte_mode = 1;
  d.matte_slot = 5;
  // The matte slot is created before the first draw, but it holds no frame yet.
  comp_->ensure_slot_index(5);
  EXPECT_EQ(draw(d), plain);  // no matte frame: fully visible
  // The 16x9 matte is stretched over the layer. Its white left half keeps the layer and its black
  // right half removes it.
  upload(5, 9, halves_frame(16, 9, {255, 255, 255, 255}, {0, 0, 0, 255}, 0));
  // Only once matte_available is set does the matte take effect.
  d.matte_available = true;
  auto px = draw(d);
  EXPECT_EQ(at(px, 4, 10), at(plain, 4, 10));
  EXPECT_TRUE(near_rgb(at(px, 60, 10), {90, 90, 90}, 0));
  // Inverting the matte swaps which half shows the background.
  d.fx.matte_invert = 1;
  px = draw(d);
  EXPECT_TRUE(near_rgb(at(px, 4, 10), {90, 90, 90}, 0));
  EXPECT_EQ(at(px, 60, 10), at(plain, 60, 10));
}

// ---- Sampling ----------------------------------------------------------------------------------

TEST_F(StageGpuTest, DiskBlurMatchesThePremultipliedDiskAverage) {
  const auto frame = halves_frame(W, H, {250, 30, 30, 255}, {30, 30, 250, 255}, 0);
  upload(6, 3, frame);
  const CpuPicture pic(frame);
  LayerDesc d;
  d.a_slot = 6;
  d.fx.blur_radius = 5;
  const auto px = draw(d);
  // The columns lie on either side of the red/blue edge at 32. The reference averages 10 taps of
  // radius 5, and the tolerance is 2.
  for (std::uint32_t x : {27u, 30u, 32u, 35u}) {
    const auto c = pic.blurred((x + 0.5) / W, 18.5 / H, 5);
    EXPECT_TRUE(near_rgb(at(px, x, 18), linear_bytes({c[0], c[1], c[2]}), 2)) << x;
  }
}

TEST_F(StageGpuTest, DirectionalBlurUnderHalfAPixelDoesNothing) {
  const auto plain = draw(LayerDesc{});
  LayerDesc d;
  // A streak of 0.4 px is under half a pixel and must give exactly the plain draw.
  d.fx.dir_blur_x = 0.4f;
  EXPECT_EQ(draw(d), plain);
}

TEST_F(StageGpuTest, DirectionalBlurAveragesNineTapsCentredOnThePixel) {
  const auto frame = halves_frame(W, H, {250, 30, 30, 255}, {30, 30, 250, 255}, 0);
  upload(6, 3, frame);
  const CpuPicture pic(frame);
  LayerDesc d;
  d.a_slot = 6;
  d.fx.dir_blur_x = 8;
  const auto px = draw(d);
  for (std::uint32_t x : {29u, 31u, 33u}) {
    const double u = (x + 0.5) / W, v = 18.5 / H;
    // The centre tap plus eight taps at offsets of 8*((i-4.5)/8) px, that is -3.5..3.5 px in steps
    // of 1, all weighted equally and divided by 9.
    std::array<double, 4> sum = pic.sample(u, v);
    for (int i = 1; i <= 8; ++i) {
      const auto t = pic.sample(u + 8.0 * ((i - 4.5) / 8) / W, v);
      for (int c = 0; c < 4; ++c) sum[c] += t[c];
    }
    EXPECT_TRUE(near_rgb(at(px, x, 18), linear_bytes({sum[0] / 9, sum[1] / 9, sum[2] / 9}), 2))
        << x;
  }
}

TEST_F(StageGpuTest, AlphaEdgeWithGrowMinusOneMakesTheLayerTransparent) {
  LayerDesc d;
  // A grow of -1 erodes the whole alpha, so every column reads back as the grey background.
  d.fx.alpha_edge_grow = -1;
  const auto px = draw(d);
  for (std::uint32_t x : {0u, 30u, 63u}) EXPECT_TRUE(near_rgb(at(px, x, 18), {90, 90, 90}, 0));
}

TEST_F(StageGpuTest, SharpenAndGlowOnAFlatPictureFollowTheirFormulas) {
  upload(6, 3, flat_frame(W, H, {120, 160, 200, 255}));
  LayerDesc d;
  d.a_slot = 6;
  d.fx.sharpen = 1;  // nothing to sharpen on a flat picture
  EXPECT_TRUE(near_rgb(at(draw(d), 30, 18), {120, 160, 200}, 0));
  d.fx.sharpen = 0;
  d.fx.glow_intensity = 0.5f;
  d.fx.glow_threshold = 0.2f;
  V3 want;
  for (int c = 0; c < 3; ++c) {
    const double l = srgb_to_linear(std::array<int, 3>{120, 160, 200}[c]);
    // On a flat picture the glow adds intensity times the part of each linear channel above the
    // threshold. For 0.5 and 0.2, a channel at 0.5 gains 0.15.
    want[c] = l + 0.5 * std::max(l - 0.2, 0.0);
  }
  EXPECT_TRUE(near_rgb(at(draw(d), 30, 18), linear_bytes(want), 1));
}

TEST_F(StageGpuTest, ZoomBlurLeavesItsCentreAndAberrationAFlatPictureAlone) {
  const auto plain = draw(LayerDesc{});
  LayerDesc d;
  d.fx.zoom_amount = 0.5f;  // streaks toward the canvas centre: nothing moves at the centre
  auto px = draw(d);
  // The centre pixel must stay within one step of the plain draw, while the corner (2,2) must
  // change.
  EXPECT_TRUE(near_rgb(at(px, 32, 18),
                       {at(plain, 32, 18)[0], at(plain, 32, 18)[1], at(plain, 32, 18)[2]}, 1));
  EXPECT_NE(at(px, 2, 2), at(plain, 2, 2));
  upload(6, 3, flat_frame(W, H, {120, 160, 200, 255}));
  d = LayerDesc{};
  d.a_slot = 6;
  d.fx.aberration = 3;
  d.fx.glow_intensity = 1;
  // With the threshold at 1, no channel rises above it. Aberration of a flat picture shifts
  // identical colours, so the pixel stays 120,160,200.
  d.fx.glow_threshold = 1;  // no pixel is above white: no bloom
  EXPECT_TRUE(near_rgb(at(draw(d), 20, 10), {120, 160, 200}, 0));
}

TEST_F(StageGpuTest, HugeDocumentValuesStayWithinTheTapLimits) {
  // Each loop is bounded by its own clamp, so these draw in the time of 64 taps.
  const float huge = 1e30f;
  LayerDesc d;
  d.fx.blur_radius = huge;
  d.fx.glow_intensity = 1;
  d.fx.glow_radius = huge;
  d.fx.alpha_edge_feather = huge;
  d.fx.pixelate = huge;
  d.fx.matte_mode = 1;
  d.fx.matte_feather = huge;
  // Slot 0, the background, serves as the matte so that the matte feather loop runs.
  d.matte_slot = 0;
  d.matte_available = true;
  d.color_ops = {{OpCode::Grain, 1, huge}, {OpCode::Halftone, 1, huge}, {OpCode::Posterize, huge}};
  const auto px = draw(d);
  // Only the size of the readback is checked here; draw has already expected composite to succeed.
  EXPECT_EQ(px.size(), std::size_t{W} * H * 4);
}

// ---- Stylise operations ------------------------------------------------------------------------

TEST_F(StageGpuTest, StyliseOperationsMatchTheirFormulas) {
  constexpr Rgba kColour{200, 120, 60, 255};
  upload(6, 3, flat_frame(W, H, kColour));
  // base is kColour as byte/255, the input to every reference below. aspect is 64/36, about 1.78.
  const V3 base = display(kColour);
  const double aspect = double(W) / H;
  struct Case {
    const char* name;
    ColorOp op;
    std::function<V3(V3, double, double)> want;  // colour, uv
  };
  const std::vector<Case> cases = {
      {"posterize 3",
       {OpCode::Posterize, 3},
       [](V3 c, double, double) {
         // Three levels are 0, 0.5 and 1. For kColour, red 0.784 rounds to 1, green 0.471 to 0.5,
         // and blue 0.235 to 0.
         for (auto& v : c) v = std::floor(v * 2 + 0.5) / 2;
         return c;
       }},
      {"posterize forces two levels",
       {OpCode::Posterize, 0},
       [](V3 c, double, double) {
         // A level count of 0 is treated as two, so each channel rounds to 0 or 1.
         for (auto& v : c) v = std::floor(v + 0.5);
         return c;
       }},
      {"invert 0.7",
       {OpCode::Invert, 0.7f},
       [](V3 c, double, double) {
         // Moves each value toward 1-v by 0.7: a value of 0.2 becomes 0.2+0.6*0.7=0.62.
         for (auto& v : c) v = v + (1 - v - v) * 0.7;
         return c;
       }},
      {"hue rotate 0", {OpCode::HueRotate, 0}, [](V3 c, double, double) { return c; }},
      {"hue rotate 120",
       {OpCode::HueRotate, 120},
       [](V3 c, double, double) { return clamp01(cr::hue_rotate(c, 120)); }},
      {"vignette",
       {OpCode::Vignette, 0.8f, 0.2f, 0.4f, 0.5f},
       [=](V3 c, double u, double v) {
         // x is stretched by the aspect, moved halfway toward it, and the radius is scaled by
         // 0.70710678. The fall runs from 0.2 to 0.6, so the centre pixel keeps its colour and the
         // corners darken by up to 0.8.
         const double vx = (u - 0.5) * 2 * (1 + (aspect - 1) * 0.5), vy = (v - 0.5) * 2;
         const double fall = smoothstep(0.2, 0.6, std::hypot(vx, vy) * 0.70710678);
         for (auto& e : c) e *= 1 - 0.8 * fall;
         return c;
       }},
      {"light",
       {OpCode::Light, 0.5f, -0.4f},
       [](V3 c, double, double) {
         // Highlights are weighted by l squared and lifted toward white by 0.5*0.35. Shadows are
         // weighted by (1-l) squared and scaled down by 0.4*0.35.
         const double l = luma(c), wh = l * l, ws = (1 - l) * (1 - l);
         for (auto& e : c) e += 0.5 * 0.35 * wh * (1 - e);
         for (auto& e : c) e += -0.4 * 0.35 * ws * e;
         return clamp01(c);
       }},
      {"duotone",
       {OpCode::Duotone, 0.8f, 220, 40},
       [](V3 c, double, double) {
         // The luma picks a point between a dark colour at hue 220 and a light one at hue 40, and
         // the result moves 0.8 of the way toward it.
         const double t = smoothstep(0, 1, luma(c));
         const V3 lo = hsl_to_rgb(220, 0.7, 0.2), hi = hsl_to_rgb(40, 0.7, 0.86);
         for (int i = 0; i < 3; ++i) c[i] += ((lo[i] + (hi[i] - lo[i]) * t) - c[i]) * 0.8;
         return clamp01(c);
       }},
      {"colour pop keeps its hue",
       {OpCode::ColorPop, 1, 25, 40},
       [](V3 c, double, double) {
         const V3 h = rgb_to_hsl(c);
         // Hue distance is wrapped to 0..180. kColour's hue is about 25.7 degrees, so against 25
         // the distance is under 1, and keep is about 1 because the chroma is well above 0.12.
         double d = std::fmod(std::abs(h[0] - 25), 360.0);
         d = std::min(d, 360 - d);
         const double chroma = h[1] * (1 - std::abs(2 * h[2] - 1));
         const double keep = (1 - smoothstep(20, 38, d)) * smoothstep(0.04, 0.12, chroma);
         const double l = luma(c);
         for (auto& e : c) e = l + (e - l) * keep;
         return c;
       }},
      {"colour pop greys the rest",
       {OpCode::ColorPop, 1, 200, 40},
       [](V3 c, double, double) {
         const double l = luma(c);
         // A target hue of 200 is about 174 degrees from kColour, so keep is 0 and the colour
         // becomes its luma grey.
         return V3{l, l, l};
       }},
      {"letterbox 2.39",
       {OpCode::Letterbox, 1, 2.39f},
       [=](V3 c, double, double v) {
         // Bars cover 0.5*(1-1.78/2.39), about 0.128 of the height at the top and again at the
         // bottom, or about 4.6 rows each. The points (3,2) and (60,33) fall in the bars.
         const double hb = 0.5 * (1 - aspect / 2.39);
         if (v < hb || v > 1 - hb) c = {0, 0, 0};
         return c;
       }},
      {"letterbox at the canvas aspect",
       {OpCode::Letterbox, 1, float(aspect)},
       [](V3 c, double, double) { return c; }},
      {"light leaks",
       {OpCode::LightLeaks, 0.8f, 350},
       [=](V3 c, double u, double v) {
         // At time 0 the sines are 0 and the cosines 1. The first leak is centred at (0.15*aspect,
         // 0.45) and the second at (1.1*aspect, 0.8), both in aspect-corrected units.
         const double t = 0;  // time 0
         const double qx = u * aspect, qy = v;
         const double ax = (0.15 + 0.35 * std::sin(0.017 * t)) * aspect,
                      ay = 0.25 + 0.2 * std::cos(0.023 * t);
         const double bx = (0.85 + 0.25 * std::cos(0.011 * t)) * aspect,
                      by = 0.8 + 0.15 * std::sin(0.019 * t);
         const double ga = std::exp(-((qx - ax) * (qx - ax) + (qy - ay) * (qy - ay)) / 0.09);
         const double gb = std::exp(-((qx - bx) * (qx - bx) + (qy - by) * (qy - by)) / 0.14);
         const V3 ca = hsl_to_rgb(350, 0.95, 0.55), cb = hsl_to_rgb(8, 0.9, 0.6);
         for (int i = 0; i < 3; ++i) {
           const double leak = std::clamp((ca[i] * ga + cb[i] * gb) * 0.8, 0.0, 1.0);
           // The leak is screened over the colour, so it can only brighten it.
           c[i] = 1 - (1 - c[i]) * (1 - leak);
         }
         return c;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerDesc d;
    d.a_slot = 6;
    d.color_ops = {c.op};
    const auto px = draw(d);
    // Each case is checked at the centre, near two corners and near the top edge, where the
    // vignette and letterbox differ.
    for (auto [x, y] : {std::pair{32u, 18u}, {3u, 2u}, {60u, 33u}, {20u, 5u}}) {
      const V3 want = c.want(base, (x + 0.5) / W, (y + 0.5) / H);
      EXPECT_TRUE(near_rgb(at(px, x, y), display_bytes(want), 1)) << x << "," << y;
    }
  }
}

TEST_F(StageGpuTest, HueRotateBy180TwiceReturnsTheColour) {
  constexpr Rgba kColour{180, 140, 100, 255};
  upload(6, 3, flat_frame(W, H, kColour));
  LayerDesc d;
  d.a_slot = 6;
  // Two half turns of hue must return the colour within one step.
  d.color_ops = {{OpCode::HueRotate, 180}, {OpCode::HueRotate, 180}};
  EXPECT_TRUE(near_rgb(at(draw(d), 10, 10), {180, 140, 100}, 1));
}

TEST_F(StageGpuTest, GrainStaysWithinItsAmplitudeAndVariesByCell) {
  constexpr Rgba kColour{128, 128, 128, 255};
  upload(6, 3, flat_frame(W, H, kColour));
  LayerDesc d;
  d.a_slot = 6;
  d.color_ops = {{OpCode::Grain, 0.5f, 4}};
  const auto px = draw(d);
  std::set<int> seen;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const Rgba p = at(px, x, y);
      // An amplitude of 0.5 allows at most 0.5*0.18*255, about 22.9, steps either way; int
      // truncates it to 22, plus one step of rounding.
      EXPECT_LE(std::abs(int(p[0]) - 128), int(0.5 * 0.18 * 255) + 1);
      EXPECT_EQ(p[0], p[1]);  // grey noise
      // One value per 4x4 cell.
      EXPECT_EQ(p, at(px, x / 4 * 4, y / 4 * 4));
      seen.insert(p[0]);
    }
  }
  // More than 10 distinct values across the 144 cells show that the cells differ.
  EXPECT_GT(seen.size(), 10u);
}

}  // namespace
}  // namespace dwelmor_engine::testing
