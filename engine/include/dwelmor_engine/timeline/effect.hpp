// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Effect resolution: a clip's effect list evaluated at one frame and folded into the few groups
// the layer shader reads (one transform, one block of sampling parameters, a chain of at most 12
// colour operations, the last colour grade, HSL table, tone curve, hue curves and node grade, and
// the stabiliser correction).
//
//   auto resolved = effect::resolve_effects(clip.effects, local_frame);
//   effect::FoldedTransform t = effect::fold_transform(resolved);
//   effect::FoldedFx fx = effect::fold_fx(resolved);
//   std::vector<effect::ColorOp> ops = effect::fold_color_ops(resolved);
//
// Pure functions of their arguments: nothing fails (out-of-range values are clamped), nothing is
// cached between calls; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dwelmor_engine/compositor/layer_layout.hpp"
#include "dwelmor_shared/effect.hpp"
#include "dwelmor_shared/property.hpp"

namespace dwelmor_engine::effect {

inline constexpr std::size_t kKnots = compositor::kCurveKnots;  // knot i at x = i / 32
inline constexpr std::size_t kMaxGradeNodes = compositor::kMaxNodes;

// A baked curve: 33 knots x 4 channels, knot-major (knot 0 channels 0..3, then knot 1, ...).
struct CurveKnots {
  std::array<float, kKnots * 4> v{};

  static CurveKnots identity();         // every channel i/32 at knot i (tone curves)
  static CurveKnots flat(float value);  // every value the same (hue curves: 0.5)
  float at(std::size_t knot, std::size_t channel) const { return v[knot * 4 + channel]; }
  // All 132 values within 1e-4 (strictly) of i/32 at knot i.
  bool is_identity() const;
  // Some value differs from 0.5 by 1e-4 or more.
  bool differs_from_half() const;
  bool operator==(const CurveKnots&) const = default;
};

struct ResolvedWindow {
  float shape = 0.0f;  // 1 rect, 2 ellipse, 3 gradient, 4 polygon
  float cx = 0.0f;
  float cy = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  float rotation = 0.0f;  // radians
  float softness = 0.0f;
  bool subtract = false;
  bool operator==(const ResolvedWindow&) const = default;
};

struct ResolvedRange {
  float low = 0.0f;
  float high = 0.0f;
  float soft_low = 0.0f;
  float soft_high = 0.0f;
  bool operator==(const ResolvedRange&) const = default;
};

// A node's qualifier, kept only when at least one of its parts is on.
struct ResolvedQualifier {
  ResolvedRange sat;
  ResolvedRange lum;
  float hue_center = 0.0f;    // degrees, [0, 360)
  float hue_width = 0.0f;     // degrees
  float hue_softness = 0.0f;  // degrees
  float key_blur = 0.0f;      // pixels
  float clean_black = 0.0f;
  float clean_white = 0.0f;
  bool hue_on = false;
  bool sat_on = false;
  bool lum_on = false;
  bool operator==(const ResolvedQualifier&) const = default;
};

// One enabled grade node at one frame, every value clamped.
struct ResolvedGradeNode {
  std::vector<ResolvedWindow> windows;        // at most 4
  std::vector<std::array<float, 2>> polygon;  // at most 16 points
  std::string lut_url;                        // empty without a node LUT
  CurveKnots curves;                          // master, r, g, b
  CurveKnots hue_curves;                      // hue.hue, hue.sat, hue.lum, lum.sat
  std::optional<ResolvedQualifier> qualifier;
  dwelmor_shared::NodeInput input = dwelmor_shared::NodeInput::Serial;
  float mix = 1.0f;
  std::array<float, 3> lift{};
  std::array<float, 3> gamma{1.0f, 1.0f, 1.0f};
  std::array<float, 3> gain{1.0f, 1.0f, 1.0f};
  std::array<float, 3> offset{};
  float contrast = 1.0f;
  float pivot = 0.0f;
  float saturation = 1.0f;
  float hue = 0.0f;  // degrees
  float lum_mix = 1.0f;
  float color_boost = 0.0f;
  float temperature = 0.0f;
  float tint = 0.0f;
  float shadows = 0.0f;
  float highlights = 0.0f;
  float midtone_detail = 0.0f;
  std::array<float, 3> log_shadows{};
  std::array<float, 3> log_midtones{};
  std::array<float, 3> log_highlights{};
  float low_range = 0.0f;
  float high_range = 0.0f;
  std::array<float, kKnots> sat_sat{};
  float lut_strength = 0.0f;
  bool key_invert = false;
  bool from_previous = false;

  // Any primary away from neutral, compared exactly (the pivot does not count).
  bool has_primaries() const;
  // Any of the nine log wheel components non-zero (the ranges do not count).
  bool has_log() const;
  bool has_light() const { return shadows != 0.0f || highlights != 0.0f || midtone_detail != 0.0f; }
  // Some hue-curve knot or sat.sat value 1e-4 or more away from 0.5.
  bool has_hue_curves() const;
  // The node changes the picture at all (mix non-zero and some correction set).
  bool is_active() const;
  bool operator==(const ResolvedGradeNode&) const = default;
};

struct ResolvedGrade {
  std::vector<ResolvedGradeNode> nodes;  // enabled nodes only, at most 8, document order
  std::optional<std::size_t> view;       // index into nodes of the node shown as a matte
  bool operator==(const ResolvedGrade&) const = default;
};

// One effect evaluated at one frame; a variant per picture effect kind.
namespace resolved {
struct Transform {
  double position_x, position_y, scale_x, scale_y, anchor_x, anchor_y, rotation, opacity;
  bool operator==(const Transform&) const = default;
};
// Also what every sound-only effect resolves to (gain 1), which the folds ignore.
struct Volume {
  double gain;
  bool operator==(const Volume&) const = default;
};
struct Blur {
  float radius;
  bool operator==(const Blur&) const = default;
};
struct ChromaKey {
  float r, g, b, similarity, smoothness, spill;
  bool operator==(const ChromaKey&) const = default;
};
struct Glow {
  float intensity, threshold, radius;
  bool operator==(const Glow&) const = default;
};
struct Sharpen {
  float amount;
  bool operator==(const Sharpen&) const = default;
};
// lift rgb, gamma rgb, gain rgb, saturation, temperature, tint.
struct ColorGrade {
  std::array<float, 12> values;
  bool operator==(const ColorGrade&) const = default;
};
struct Crop {
  float feather, radius, left, right, top, bottom;
  bool operator==(const Crop&) const = default;
};
struct Mask {
  float cx, cy, w, h, shape, rotation, feather, radius, effects_only;
  bool operator==(const Mask&) const = default;
};
struct MagicMask {
  float mode, invert, feather, grow, strength;
  bool operator==(const MagicMask&) const = default;
};
struct Pixelate {
  float size;
  bool operator==(const Pixelate&) const = default;
};
struct Mirror {
  float mode;
  bool operator==(const Mirror&) const = default;
};
struct ChromaticAberration {
  float amount;
  bool operator==(const ChromaticAberration&) const = default;
};
struct ZoomBlur {
  float amount, center_x, center_y;
  bool operator==(const ZoomBlur&) const = default;
};
struct DirectionalBlur {
  float angle, length;
  bool operator==(const DirectionalBlur&) const = default;
};
struct Posterize {
  float levels;
  bool operator==(const Posterize&) const = default;
};
struct HueRotate {
  float degrees;
  bool operator==(const HueRotate&) const = default;
};
struct Invert {
  float amount;
  bool operator==(const Invert&) const = default;
};
struct Vignette {
  float amount, size, feather, roundness;
  bool operator==(const Vignette&) const = default;
};
struct Grain {
  float amount, size;
  bool operator==(const Grain&) const = default;
};
struct Vhs {
  float amount;
  bool operator==(const Vhs&) const = default;
};
// 8 bands (red .. magenta) x (hue, sat, lum).
struct Hsl {
  std::array<float, 24> values;
  bool operator==(const Hsl&) const = default;
};
struct ToneCurve {
  CurveKnots knots;
  bool operator==(const ToneCurve&) const = default;
};
struct HueCurves {
  CurveKnots knots;
  bool operator==(const HueCurves&) const = default;
};
struct Light {
  float highlights, shadows, clarity;
  bool operator==(const Light&) const = default;
};
// The URL travels in the layer's LUT list.
struct Lut {
  float strength;
  bool operator==(const Lut&) const = default;
};
struct Grade {
  ResolvedGrade grade;
  bool operator==(const Grade&) const = default;
};
struct AlphaEdge {
  float feather, grow;
  bool operator==(const AlphaEdge&) const = default;
};
struct Duotone {
  float amount, shadow_hue, highlight_hue;
  bool operator==(const Duotone&) const = default;
};
struct Halftone {
  float amount, size, angle;
  bool operator==(const Halftone&) const = default;
};
struct FilmDamage {
  float amount;
  bool operator==(const FilmDamage&) const = default;
};
struct LightLeaks {
  float amount, hue;
  bool operator==(const LightLeaks&) const = default;
};
struct Letterbox {
  float amount, aspect;
  bool operator==(const Letterbox&) const = default;
};
struct ColorPop {
  float amount, hue, width;
  bool operator==(const ColorPop&) const = default;
};
struct LensDistortion {
  float amount;
  bool operator==(const LensDistortion&) const = default;
};
struct TiltShift {
  float amount, center, width;
  bool operator==(const TiltShift&) const = default;
};
struct Glitch {
  float amount;
  bool operator==(const Glitch&) const = default;
};
}  // namespace resolved

using ResolvedEffect =
    std::variant<resolved::Transform, resolved::Volume, resolved::Blur, resolved::ChromaKey,
                 resolved::Glow, resolved::Sharpen, resolved::ColorGrade, resolved::Crop,
                 resolved::Mask, resolved::MagicMask, resolved::Pixelate, resolved::Mirror,
                 resolved::ChromaticAberration, resolved::ZoomBlur, resolved::DirectionalBlur,
                 resolved::Posterize, resolved::HueRotate, resolved::Invert, resolved::Vignette,
                 resolved::Grain, resolved::Vhs, resolved::Hsl, resolved::ToneCurve,
                 resolved::HueCurves, resolved::Light, resolved::Lut, resolved::Grade,
                 resolved::AlphaEdge, resolved::Duotone, resolved::Halftone, resolved::FilmDamage,
                 resolved::LightLeaks, resolved::Letterbox, resolved::ColorPop,
                 resolved::LensDistortion, resolved::TiltShift, resolved::Glitch>;

struct FoldedTransform {
  double position_x = 0.0;
  double position_y = 0.0;
  double scale_x = 1.0;
  double scale_y = 1.0;
  double anchor_x = 0.0;
  double anchor_y = 0.0;
  double rotation = 0.0;  // degrees
  double opacity = 1.0;
  bool operator==(const FoldedTransform&) const = default;
};

// Sampling, keying and stylise parameters of a layer. Compared value for value: the smart-render
// planner tells untouched layers from touched ones by comparing with the neutral record.
struct FoldedFx {
  float crop_left = 0.0f, crop_right = 0.0f, crop_top = 0.0f, crop_bottom = 0.0f;
  float zoom_center_x = 0.0f, zoom_center_y = 0.0f;
  float dir_blur_x = 0.0f, dir_blur_y = 0.0f;
  float blur_radius = 0.0f;
  float sharpen = 0.0f;
  float glow_intensity = 0.0f, glow_threshold = 0.0f, glow_radius = 0.0f;
  float key_r = 0.0f, key_g = 0.0f, key_b = 0.0f;
  float key_similarity = 0.0f, key_smoothness = 0.0f, key_spill = 0.0f;
  float crop_feather = 0.0f, crop_radius = 0.0f;
  float mask_cx = 0.5f, mask_cy = 0.5f, mask_w = 0.5f, mask_h = 0.5f;
  float mask_shape = 0.0f, mask_rotation = 0.0f, mask_feather = 0.0f, mask_radius = 0.0f;
  float mask_effects_only = 0.0f;
  float matte_mode = 0.0f, matte_invert = 0.0f, matte_feather = 0.0f, matte_grow = 0.0f;
  float matte_strength = 1.0f;
  float pixelate = 0.0f;
  float mirror = 0.0f;
  float aberration = 0.0f;
  float zoom_amount = 0.0f;
  float alpha_edge_feather = 0.0f, alpha_edge_grow = 0.0f;
  float lens = 0.0f;
  float tilt_amount = 0.0f, tilt_center = 0.5f, tilt_width = 0.3f;
  float glitch = 0.0f;
  // Stabiliser correction, copied in by layer resolution (fold_fx leaves them neutral).
  float stab_dx = 0.0f, stab_dy = 0.0f, stab_rotation = 0.0f, stab_scale = 1.0f, stab_zoom = 1.0f;
  bool operator==(const FoldedFx&) const = default;
};
static_assert(sizeof(FoldedFx) == 51 * sizeof(float));

using ColorOpKind = compositor::OpCode;

// One entry of the colour chain; parameters a kind does not use are 0 and never read.
struct ColorOp {
  ColorOpKind kind = ColorOpKind::ColorGrade;
  float a = 0.0f, b = 0.0f, c = 0.0f, d = 0.0f;
  bool operator==(const ColorOp&) const = default;
};

using ColorGradeFold = std::array<float, 12>;  // lift rgb, gamma rgb, gain rgb, sat, temp, tint
using HslFold = std::array<float, 24>;

struct StabiliseCorrection {
  float dx = 0.0f;        // fraction of the source width
  float dy = 0.0f;        // fraction of the source height
  float rotation = 0.0f;  // radians
  float scale = 1.0f;
  float zoom = 1.0f;
  bool operator==(const StabiliseCorrection&) const = default;
};

// The property's value at frame x (hold, linear or bezier between keys; the first and last keys
// hold beyond the ends). An empty key list gives 0.
double sample(const dwelmor_shared::Property& property, double x);
// Product of max(volume, 0) over every volume effect; 1 without one.
double volume_at(const std::vector<dwelmor_shared::Effect>& effects, double x);

// One ResolvedEffect per effect, in order, every property sampled at the clip-local frame.
std::vector<ResolvedEffect> resolve_effects(const std::vector<dwelmor_shared::Effect>& effects,
                                            std::int64_t frame);

FoldedTransform fold_transform(std::span<const ResolvedEffect> resolved);
FoldedFx fold_fx(std::span<const ResolvedEffect> resolved);
// At most 12 operations, in list order.
std::vector<ColorOp> fold_color_ops(std::span<const ResolvedEffect> resolved);
// The data of the last entry of each kind, or none.
std::optional<ColorGradeFold> fold_color_grade(std::span<const ResolvedEffect> resolved);
std::optional<HslFold> fold_hsl(std::span<const ResolvedEffect> resolved);
std::optional<CurveKnots> fold_tone_curve(std::span<const ResolvedEffect> resolved);
std::optional<CurveKnots> fold_hue_curves(std::span<const ResolvedEffect> resolved);
// The last grade entry's resolved grade, or none.
std::optional<ResolvedGrade> fold_grade(std::span<const ResolvedEffect> resolved);

// The last stabilise effect's correction at a source frame (neutral without one).
StabiliseCorrection stabilise_at(const std::vector<dwelmor_shared::Effect>& effects,
                                 std::uint64_t source_frame);

// 33 values of a monotone cubic through the points (clamped to [0, 1]); `fallback` when fewer than
// two distinct points remain. Periodic curves wrap around x = 0 / 1.
std::array<float, kKnots> bake_curve(const dwelmor_shared::CurvePoints& points, bool periodic,
                                     const std::array<float, kKnots>& fallback);
// bake_curve, not periodic, with the identity as fallback.
std::array<float, kKnots> bake_curve_channel(const dwelmor_shared::CurvePoints& points);

}  // namespace dwelmor_engine::effect
