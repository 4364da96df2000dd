// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dwelmor_engine/timeline/effect.hpp"

namespace {

namespace ds = dwelmor_shared;
namespace r = dwelmor_engine::effect::resolved;
using namespace dwelmor_engine::effect;

// Wraps a number as a constant property; e below wraps a variant as an Effect, which keeps the
// test tables short.
ds::Property c(double v) { return ds::Property::constant(v); }
ds::Effect e(ds::EffectVariant v) { return ds::Effect{std::move(v)}; }

// Resolves a single effect and checks that exactly one result comes back; at() throws on an empty
// result, so that failure is reported rather than read past the end.
ResolvedEffect resolve_one(const ds::Effect& effect, std::int64_t frame = 0) {
  auto out = resolve_effects({effect}, frame);
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

// Worked clamps from the table: volume -1 goes to 0, glow (-1, 2, -4) to (0, 1, 0), duotone -30 to
// 330 and 725 to 725 - 720 = 5, colour pop -90 to 270 and 500 to 180, tilt shift 100 to 64,
// letterbox 9 to 5, and a mask angle of 30 degrees to radians. Sound-only effects resolve to a
// neutral Volume of 1, so there is still one result per input.
TEST(ResolveEffects, EveryClampOfTheTable) {
  const float rad30 = static_cast<float>(30.0 * std::numbers::pi / 180.0);
  ds::MagicMaskEffect usable_matte;
  usable_matte.matte_url = "m.mov";
  usable_matte.matte_frames = 10;
  usable_matte.mode = ds::MatteMode::Effects;
  usable_matte.invert = true;
  usable_matte.feather = c(-1);
  usable_matte.grow = c(3);
  usable_matte.strength = c(1.5);
  ds::MagicMaskEffect no_frames = usable_matte;
  no_frames.matte_frames = 0;

  const struct {
    const char* name;
    ds::Effect in;
    ResolvedEffect want;
  } cases[] = {
      {"transform",
       e(ds::TransformEffect{c(5), c(6), c(2), c(3), c(-1), c(45), c(7), c(8), c(1.5)}),
       r::Transform{5, 6, 6, -2, 7, 8, 45, 1}},
      {"volume", e(ds::VolumeEffect{c(-1)}), r::Volume{0}},
      {"blur", e(ds::BlurEffect{c(-3)}), r::Blur{0}},
      {"chroma_key", e(ds::ChromaKeyEffect{{2.0f, -1.0f, 0.5f}, c(2), c(-1), c(0.5)}),
       r::ChromaKey{2.0f, -1.0f, 0.5f, 1, 0, 0.5f}},
      {"glow", e(ds::GlowEffect{c(-1), c(2), c(-4)}), r::Glow{0, 1, 0}},
      {"sharpen", e(ds::SharpenEffect{c(-2)}), r::Sharpen{0}},
      {"color_grade",
       e(ds::ColorGradeEffect{c(-2), c(0), c(3), c(0), c(-1), c(2), c(-1), c(5), c(1), c(-1), c(7),
                              c(-7)}),
       r::ColorGrade{{-2, 0, 3, 0.01f, 0.01f, 2, -1, 5, 1, 0, 7, -7}}},
      {"crop", e(ds::CropEffect{c(-1), c(2), c(0.25), c(0.5), c(-1), c(-2)}),
       r::Crop{0, 0, 0, 1, 0.25f, 0.5f}},
      {"mask ellipse",
       e(ds::MaskEffect{ds::MaskShape::Ellipse, c(2), c(-1), c(9), c(0.5), c(30), c(-1), c(3), true,
                        false}),
       r::Mask{2, -1, 4, 0.5f, 2, rad30, 0, 3, 1}},
      {"mask rect inverted",
       e(ds::MaskEffect{ds::MaskShape::Rectangle, c(0.5), c(0.5), c(1), c(1), c(0), c(0), c(0),
                        false, true}),
       r::Mask{0.5f, 0.5f, 1, 1, -1, 0, 0, 0, 0}},
      {"mask zero width",
       e(ds::MaskEffect{ds::MaskShape::Ellipse, c(0.5), c(0.5), c(0), c(1), c(0), c(0), c(0), true,
                        true}),
       r::Mask{0.5f, 0.5f, 0, 1, 0, 0, 0, 0, 0}},
      {"magic_mask", e(usable_matte), r::MagicMask{3, 1, 0, 1, 1}},
      {"magic_mask no frames", e(no_frames), r::MagicMask{0, 1, 0, 1, 1}},
      {"magic_mask no url", e(ds::MagicMaskEffect{}), r::MagicMask{0, 0, 0, 0, 1}},
      {"pixelate", e(ds::PixelateEffect{c(-1)}), r::Pixelate{0}},
      {"mirror", e(ds::MirrorEffect{ds::MirrorMode::Both}), r::Mirror{3}},
      {"chromatic_aberration", e(ds::ChromaticAberrationEffect{c(-1)}), r::ChromaticAberration{0}},
      {"zoom_blur", e(ds::ZoomBlurEffect{c(2), c(-300), c(400)}), r::ZoomBlur{1, -300, 400}},
      {"directional_blur", e(ds::DirectionalBlurEffect{c(-30), c(-5)}), r::DirectionalBlur{-30, 0}},
      {"posterize", e(ds::PosterizeEffect{c(-1)}), r::Posterize{0}},
      {"hue_rotate", e(ds::HueRotateEffect{c(-720)}), r::HueRotate{-720}},
      {"invert", e(ds::InvertEffect{c(2)}), r::Invert{1}},
      {"vignette", e(ds::VignetteEffect{c(2), c(-1), c(0.5), c(3)}), r::Vignette{1, 0, 0.5f, 1}},
      {"grain", e(ds::GrainEffect{c(-1), c(0.2)}), r::Grain{0, 1}},
      {"vhs", e(ds::VhsEffect{c(-1)}), r::Vhs{0}},
      {"light", e(ds::LightEffect{c(2), c(-2), c(0.5)}), r::Light{1, -1, 0.5f}},
      {"tone_curve without points", e(ds::ToneCurveEffect{}), r::ToneCurve{CurveKnots::identity()}},
      {"hue_curves without points", e(ds::HueCurvesEffect{}), r::HueCurves{CurveKnots::flat(0.5f)}},
      {"lut", e(ds::LutEffect{"a.cube", c(1.5)}), r::Lut{1}},
      {"alpha_edge", e(ds::AlphaEdgeEffect{c(-1), c(-2)}), r::AlphaEdge{0, -1}},
      {"duotone", e(ds::DuotoneEffect{c(0.5), c(-30), c(725)}), r::Duotone{0.5f, 330, 5}},
      {"halftone", e(ds::HalftoneEffect{c(2), c(1), c(-15)}), r::Halftone{1, 2, -15}},
      {"film_damage", e(ds::FilmDamageEffect{c(3)}), r::FilmDamage{1}},
      {"light_leaks", e(ds::LightLeaksEffect{c(0.5), c(360)}), r::LightLeaks{0.5f, 0}},
      {"letterbox", e(ds::LetterboxEffect{c(1), c(9)}), r::Letterbox{1, 5}},
      {"color_pop", e(ds::ColorPopEffect{c(1), c(-90), c(500)}), r::ColorPop{1, 270, 180}},
      {"lens_distortion", e(ds::LensDistortionEffect{c(-3)}), r::LensDistortion{-1}},
      {"tilt_shift", e(ds::TiltShiftEffect{c(100), c(-1), c(2)}), r::TiltShift{64, 0, 1}},
      {"glitch", e(ds::GlitchEffect{c(-1)}), r::Glitch{0}},
      {"sound-only", e(ds::ReverbEffect{}), r::Volume{1}},
      {"stabilise", e(ds::StabiliseEffect{}), r::Volume{1}},
  };
  // Labels each failure with the case's name, since all cases share one loop.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(resolve_one(tc.in), tc.want);
  }
}

// The values are three per band with the hue first, so blue, the sixth band, puts its hue at 5 × 3
// = 15 and magenta's lightness sits at 7 × 3 + 2 = 23; hues clamp to ±60 (90 to 60, -61 to -60)
// and amounts to ±1.
TEST(ResolveEffects, HslClampsHuesAndAmounts) {
  ds::HslEffect h;
  h.red_hue = c(90);
  h.red_sat = c(-2);
  h.magenta_lum = c(3);
  h.blue_hue = c(-61);
  const auto got = std::get<r::Hsl>(resolve_one(e(h))).values;
  EXPECT_EQ(got[0], 60.0f);
  EXPECT_EQ(got[1], -1.0f);
  EXPECT_EQ(got[15], -60.0f);  // blue is the sixth band
  EXPECT_EQ(got[23], 1.0f);
}

// Sound-only effects still give one resolved entry each, yet every fold must equal its
// default-built value and add no colour operation.
TEST(ResolveEffects, EmptyListAndSoundOnlyClipChangeNothing) {
  EXPECT_TRUE(resolve_effects({}, 0).empty());
  const auto resolved =
      resolve_effects({e(ds::EqEffect{}), e(ds::PitchEffect{}), e(ds::EchoEffect{})}, 3);
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_EQ(fold_transform(resolved), FoldedTransform{});
  EXPECT_EQ(fold_fx(resolved), FoldedFx{});
  EXPECT_TRUE(fold_color_ops(resolved).empty());
}

// Keyframes at -10 (0) and 10 (20), interpolated linearly, give 0 + 20 × 5/20 = 5 at frame -5, so
// negative clip-local frames are sampled like any others.
TEST(ResolveEffects, SamplesAtTheClipLocalFrame) {
  ds::BlurEffect b;
  b.radius = ds::Property::keyframes({{-10, 0.0, ds::Interp::linear()}, {10, 20.0, {}}});
  EXPECT_EQ(std::get<r::Blur>(resolve_one(e(b), -5)).radius, 5.0f);
}

TEST(Folds, TransformsComposeBySumsAndProducts) {
  const auto resolved = resolve_effects(
      {e(ds::TransformEffect{c(10), c(1), c(2), c(1), c(1), c(30), c(1), c(2), c(0.5)}),
       e(ds::TransformEffect{c(5), c(1), c(1), c(3), c(1), c(15), c(-1), c(0), c(0.5)})},
      0);
  // The first values add (10 + 5 = 15), the angles add (30 + 15 = 45) and the last values multiply
  // (0.5 × 0.5 = 0.25).
  EXPECT_EQ(fold_transform(resolved), (FoldedTransform{15, 2, 6, 2, 0, 2, 45, 0.25}));
}

TEST(Folds, BlurSumsOtherKindsKeepTheLast) {
  const auto resolved = resolve_effects(
      {e(ds::BlurEffect{c(10)}), e(ds::SharpenEffect{c(1)}), e(ds::BlurEffect{c(5)}),
       e(ds::SharpenEffect{c(2)}), e(ds::DirectionalBlurEffect{c(90), c(4)})},
      0);
  // Blur radii add to 10 + 5 = 15 and sharpen keeps the last value, 2; the directional blur of
  // length 4 at 90 degrees splits into x and y.
  const FoldedFx fx = fold_fx(resolved);
  EXPECT_EQ(fx.blur_radius, 15.0f);
  EXPECT_EQ(fx.sharpen, 2.0f);
  // x is only near 0 because the cosine of 90 degrees in floating point is not exactly zero, so
  // the wanted struct copies x from the result.
  EXPECT_NEAR(fx.dir_blur_x, 0.0f, 1e-6);
  EXPECT_EQ(fx.dir_blur_y, 4.0f);
  FoldedFx want;
  want.blur_radius = 15.0f;
  want.sharpen = 2.0f;
  want.dir_blur_x = fx.dir_blur_x;
  want.dir_blur_y = 4.0f;
  EXPECT_EQ(fx, want);  // value for value: nothing else moved
  // Changing only glitch must break the equality, which shows the comparison looks at that field
  // too.
  want.glitch = 0.5f;
  EXPECT_NE(fx, want);
}

// A zero-width ellipse and a magic mask without a url must leave the mask shape, the effects-only
// flag and the matte mode at 0.
TEST(Folds, MaskAndMatteWithoutShapeOrFramesDoNothing) {
  const auto resolved =
      resolve_effects({e(ds::MaskEffect{ds::MaskShape::Ellipse, c(0.2), c(0.2), c(0), c(1), c(0),
                                        c(0), c(0), true, true}),
                       e(ds::MagicMaskEffect{})},
                      0);
  const FoldedFx fx = fold_fx(resolved);
  EXPECT_EQ(fx.mask_shape, 0.0f);
  EXPECT_EQ(fx.mask_effects_only, 0.0f);
  EXPECT_EQ(fx.matte_mode, 0.0f);
}

std::vector<ColorOp> ops_of(const std::vector<ds::Effect>& effects) {
  return fold_color_ops(resolve_effects(effects, 0));
}

// Thirteen posterize effects fill the chain at twelve, so the LUT after them is dropped along with
// the thirteenth posterize.
TEST(ColorOps, ChainStopsAtTwelve) {
  std::vector<ds::Effect> effects(13, e(ds::PosterizeEffect{c(4)}));
  effects.push_back(e(ds::LutEffect{"a.cube", c(1)}));
  const auto ops = ops_of(effects);
  ASSERT_EQ(ops.size(), 12u);
  for (const auto& op : ops) EXPECT_EQ(op, (ColorOp{ColorOpKind::Posterize, 4}));
}

// Of two identical tone curves only the later one yields an operation, and at its own place after
// the invert rather than at the first curve's place.
TEST(ColorOps, OnlyTheLastToneCurveCountsAtItsOwnPlace) {
  const ds::CurvePoints lift{{0.0, 0.2}, {1.0, 1.0}};
  const auto ops = ops_of({e(ds::ToneCurveEffect{lift, {}, {}, {}}), e(ds::InvertEffect{c(1)}),
                           e(ds::ToneCurveEffect{lift, {}, {}, {}})});
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, ColorOpKind::Invert);
  EXPECT_EQ(ops[1].kind, ColorOpKind::ToneCurve);
}

// Hue rotations by whole turns (360 and -720) add no operation, while 370 is kept as 370 rather
// than wrapped; a neutral colour grade still adds an operation, unlike neutral HSL, tone or hue
// curves.
TEST(ColorOps, ConditionsOfEachKind) {
  const struct {
    const char* name;
    ds::Effect in;
    std::vector<ColorOp> want;
  } cases[] = {
      {"hue 360", e(ds::HueRotateEffect{c(360)}), {}},
      {"hue -720", e(ds::HueRotateEffect{c(-720)}), {}},
      {"hue 370", e(ds::HueRotateEffect{c(370)}), {{ColorOpKind::HueRotate, 370}}},
      {"posterize 1", e(ds::PosterizeEffect{c(1)}), {}},
      {"vignette",
       e(ds::VignetteEffect{c(0.5), c(0.4), c(0.3), c(0.2)}),
       {{ColorOpKind::Vignette, 0.5f, 0.4f, 0.3f, 0.2f}}},
      {"grain off", e(ds::GrainEffect{c(0), c(3)}), {}},
      {"color_grade neutral", e(ds::ColorGradeEffect{}), {{ColorOpKind::ColorGrade}}},
      {"hsl neutral", e(ds::HslEffect{}), {}},
      {"tone identity", e(ds::ToneCurveEffect{}), {}},
      {"hue curves neutral", e(ds::HueCurvesEffect{}), {}},
      {"hue curves",
       e(ds::HueCurvesEffect{{}, {{0.0, 0.7}, {0.5, 0.5}}, {}, {}}),
       {{ColorOpKind::HueCurves}}},
      {"light", e(ds::LightEffect{c(0), c(0.5), c(0)}), {{ColorOpKind::Light, 0, 0.5f, 0}}},
      {"lut", e(ds::LutEffect{"a.cube", c(0.5)}), {{ColorOpKind::Lut, 0.5f}}},
      {"lut off", e(ds::LutEffect{"a.cube", c(0)}), {}},
      // An empty URL names no cube: no operation, so no other slice's cube is applied.
      {"lut without url", e(ds::LutEffect{"", c(1)}), {}},
      {"duotone", e(ds::DuotoneEffect{c(1), c(10), c(20)}), {{ColorOpKind::Duotone, 1, 10, 20}}},
      {"halftone", e(ds::HalftoneEffect{c(1), c(8), c(45)}), {{ColorOpKind::Halftone, 1, 8, 45}}},
      {"letterbox", e(ds::LetterboxEffect{c(1), c(2)}), {{ColorOpKind::Letterbox, 1, 2}}},
      {"color_pop",
       e(ds::ColorPopEffect{c(1), c(30), c(40)}),
       {{ColorOpKind::ColorPop, 1, 30, 40}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ops_of({tc.in}), tc.want);
  }
}

// A contrast of 1 is neutral, so node("x") on its own does nothing and a contrast of 2 makes the
// node active.
ds::GradeNode node(std::string id, double contrast = 1.0) {
  ds::GradeNode n;
  n.id = std::move(id);
  n.primaries.contrast = contrast;
  return n;
}

// A grade adds no operation unless a node changes something: neutral nodes, a mix of 0, or a
// change only in the ninth node all leave the list empty.
TEST(ColorOps, GradeNeedsAnActiveNode) {
  ds::GradeEffect neutral{{node("a"), node("b")}, std::nullopt};
  EXPECT_TRUE(ops_of({e(neutral)}).empty());
  ds::GradeEffect muted{{node("a", 2.0)}, std::nullopt};
  muted.nodes[0].mix = c(0);
  EXPECT_TRUE(ops_of({e(muted)}).empty());

  ds::GradeEffect nine;
  for (int i = 0; i < 9; ++i) nine.nodes.push_back(node("n" + std::to_string(i)));
  nine.nodes[8].primaries.contrast = 2.0;  // only the ignored ninth node does anything
  EXPECT_TRUE(ops_of({e(nine)}).empty());
  nine.nodes[1].primaries.contrast = 2.0;
  nine.nodes[3].enabled = false;
  nine.view_key = "n2";
  // The expected 8 and 3 match the eight nodes kept out of nine, the disabled n3 included, and
  // n2's index of 2 plus one.
  const auto ops = ops_of({e(nine)});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0], (ColorOp{ColorOpKind::Grade, 8, 3}));
}

// Five windows are cut to four, and twenty polygon points to sixteen, with (-9, 9) clamped to (-4,
// 5); the rectangle's cx of 7 becomes 5, its zero width 0.001, its softness 1 and its 90 degrees
// π/2.
TEST(GradeResolution, ClampsWindowsQualifierAndRanges) {
  ds::GradeNode n = node("a");
  ds::Window poly;
  poly.shape = ds::WindowShape::Polygon;
  for (int i = 0; i < 20; ++i) poly.points.push_back({-9.0, 9.0});
  ds::Window rect;
  rect.shape = ds::WindowShape::Rect;
  rect.cx = 7;
  rect.w = 0;
  rect.rotation = 90;
  rect.softness = 3;
  rect.mode = ds::WindowMode::Subtract;
  n.key.windows = {rect, poly, rect, rect, rect};
  ds::Qualifier q;
  q.clean_black = 1.0;
  q.clean_white = 0.5;
  q.hue.center = -30;
  q.hue.width = 400;
  q.blur = 50;
  q.sat = {true, 0.8, 0.2, -1, 2};
  n.key.qualifier = q;
  n.log.low_range = 0.9;
  n.log.high_range = 0.5;
  n.primaries.gamma = {0.1, 5.0, 1.0};
  n.lut = ds::NodeLut{"n.cube", 2.0};

  const auto grade = std::get<r::Grade>(resolve_one(e(ds::GradeEffect{{n}, "a"}))).grade;
  ASSERT_EQ(grade.nodes.size(), 1u);
  EXPECT_EQ(grade.view, 0u);
  const ResolvedGradeNode& got = grade.nodes[0];
  ASSERT_EQ(got.windows.size(), 4u);
  EXPECT_EQ(got.windows[0], (ResolvedWindow{1, 5, 0.5f, 0.001f, 0.6f,
                                            static_cast<float>(std::numbers::pi / 2), 1, true}));
  EXPECT_EQ(got.windows[1].shape, 4.0f);
  ASSERT_EQ(got.polygon.size(), 16u);
  EXPECT_EQ(got.polygon[15], (std::array<float, 2>{-4, 5}));
  ASSERT_TRUE(got.qualifier);
  // Clean black 1 is held to 0.98 and clean white then drops to 0, keeping their sum at 0.98; a
  // hue centre of -30 wraps to 330, a width of 400 clamps to 360 and a blur of 50 to 20.
  EXPECT_FLOAT_EQ(got.qualifier->clean_black, 0.98f);
  EXPECT_FLOAT_EQ(got.qualifier->clean_white, 0.0f);
  EXPECT_EQ(got.qualifier->hue_center, 330.0f);
  EXPECT_EQ(got.qualifier->hue_width, 360.0f);
  EXPECT_EQ(got.qualifier->key_blur, 20.0f);
  // A saturation range with its low above its high (0.8, 0.2) comes back as (0.8, 0.8), and its -1
  // and 2 clamp to 0 and 1.
  EXPECT_EQ(got.qualifier->sat, (ResolvedRange{0.8f, 0.8f, 0, 1}));
  EXPECT_FLOAT_EQ(got.low_range, 0.9f);
  // A high range below the low is raised to the low plus 0.01: 0.9 gives 0.91. Gamma clamps into
  // [0.2, 4] and the LUT strength to 1.
  EXPECT_FLOAT_EQ(got.high_range, 0.91f);
  EXPECT_EQ(got.gamma, (std::array<float, 3>{0.2f, 4.0f, 1.0f}));
  EXPECT_EQ(got.lut_url, "n.cube");
  EXPECT_EQ(got.lut_strength, 1.0f);
  EXPECT_TRUE(got.has_primaries());

  // A qualifier with every part off counts as none.
  n.key.qualifier->hue.on = false;
  n.key.qualifier->sat.on = false;
  n.key.qualifier->lum.on = false;
  const auto off = std::get<r::Grade>(resolve_one(e(ds::GradeEffect{{n}, {}}))).grade;
  EXPECT_FALSE(off.nodes[0].qualifier);
  EXPECT_FALSE(off.view);
}

// Moving only the pivot changes nothing without a contrast, so the node has no primaries, no log
// and is not active.
TEST(GradeResolution, PivotAloneIsNotAPrimary) {
  ds::GradeNode n = node("a");
  n.primaries.pivot = 0.9;
  const auto grade = std::get<r::Grade>(resolve_one(e(ds::GradeEffect{{n}, {}}))).grade;
  EXPECT_FALSE(grade.nodes[0].has_primaries());
  EXPECT_FALSE(grade.nodes[0].has_log());
  EXPECT_FALSE(grade.nodes[0].is_active());
}

// With no points, or a single usable one, the channel is the identity ramp i/32 over 33 knots; x
// values 0.00005 apart keep only the first point, and a periodic curve with one point falls back
// to the given flat curve.
TEST(BakeCurve, FallbacksAndClamping) {
  const auto id = bake_curve_channel({});
  for (std::size_t i = 0; i < 33; ++i) EXPECT_FLOAT_EQ(id[i], static_cast<float>(i) / 32.0f);
  EXPECT_EQ(bake_curve_channel({{0.3, 0.9}}), id);
  // Near-duplicate x keeps the first point of the run: a single usable point.
  EXPECT_EQ(bake_curve_channel({{0.5, 0.1}, {0.50005, 0.9}}), id);
  std::array<float, 33> half;
  half.fill(0.5f);
  EXPECT_EQ(bake_curve({{0.2, 0.9}}, true, half), half);
  // Points outside [0, 1] move to the border before sorting.
  const auto clamped = bake_curve_channel({{2.0, 2.0}, {-1.0, -1.0}});
  EXPECT_EQ(clamped, id);
}

TEST(BakeCurve, MonotoneAndThroughItsPoints) {
  // Knots 8 and 16 lie at x = 8/32 = 0.25 and 16/32 = 0.5, so the baked curve must pass through
  // the points set there, and no knot may fall below the one before.
  const auto k = bake_curve_channel({{0.0, 0.0}, {0.25, 0.5}, {0.5, 0.55}, {1.0, 1.0}});
  EXPECT_FLOAT_EQ(k[8], 0.5f);
  EXPECT_FLOAT_EQ(k[16], 0.55f);
  for (std::size_t i = 1; i < 33; ++i) EXPECT_GE(k[i], k[i - 1]);
  // A periodic curve meets itself across the wrap.
  std::array<float, 33> half;
  half.fill(0.5f);
  const auto p = bake_curve({{0.1, 0.8}, {0.9, 0.2}}, true, half);
  EXPECT_NEAR(p[0], p[32], 1e-6);
}

// Each frame of the track is four floats; the first stabilise effect has no track, and the result
// comes from the one that has. Frame 50, before `from`, uses the first entry, 109 uses the tenth,
// and 500 holds at the last.
TEST(Stabilise, IndexesTheTrackByItsFirstFrame) {
  ds::StabiliseEffect st;
  st.from = 100;
  for (int i = 0; i < 10; ++i) {
    st.track.insert(st.track.end(), {static_cast<float>(i), 0.5f, 0.1f, 1.0f + i});
  }
  st.zoom = 1.2;
  const std::vector<ds::Effect> effects{e(ds::StabiliseEffect{}), e(st)};
  EXPECT_EQ(stabilise_at(effects, 50), (StabiliseCorrection{0, 0.5f, 0.1f, 1, 1.2f}));
  EXPECT_EQ(stabilise_at(effects, 100).dx, 0.0f);
  EXPECT_EQ(stabilise_at(effects, 109).dx, 9.0f);
  EXPECT_EQ(stabilise_at(effects, 500).dx, 9.0f);

  // NaN and infinity become 0, a scale of 0.0005 and a zoom of -1 become 1, and a track of three
  // floats, short of one frame, gives the default correction, as an empty effect list does.
  st.track = {NAN, INFINITY, 0.2f, 0.0005f};
  st.zoom = -1;
  EXPECT_EQ(stabilise_at({e(st)}, 0), (StabiliseCorrection{0, 0, 0.2f, 1, 1}));
  st.track = {1, 2, 3};
  EXPECT_EQ(stabilise_at({e(st)}, 0), StabiliseCorrection{});
  EXPECT_EQ(stabilise_at({}, 0), StabiliseCorrection{});
}

}  // namespace
