// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Effect resolution: keyframe sampling, then every effect kind folded into what a layer draws.
// Longer than the engine's other files on purpose: the folds of all kinds share the sampling
// and curve helpers at the top, and each kind reads best beside the others.
#include "dwelmor_engine/timeline/effect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

namespace dwelmor_engine::effect {

namespace ds = dwelmor_shared;

namespace {

// Samples a layer's effect list at one frame and folds it into what the layer draws. sample
// evaluates a keyframed property as held, linear or Bezier segments, and resolve_effects turns
// each effect into a resolved variant with its values clamped to fixed ranges; grades go through
// resolve_grade and resolve_node, and curves are baked into kKnots evenly spaced samples by
// bake_curve. The fold functions then read that resolved list: fold_transform composes every
// transform, fold_fx mostly keeps the last of each kind, fold_color_ops emits ordered colour
// operations, and the fold_* getters return the last instance of one kind. volume_at and
// stabilise_at read the raw list instead.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

float f(double v) { return static_cast<float>(v); }
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double max0(double v) { return std::max(v, 0.0); }
// fmod keeps the sign of its input, so negatives are shifted up: -30 gives 330 and 720 gives 0. A
// tiny negative plus 360 can round to 360, which is mapped to 0.
double wrap360(double v) {
  double r = std::fmod(v, 360.0);
  if (r < 0.0) r += 360.0;
  return r >= 360.0 ? 0.0 : r;
}
double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Knot i holds i/32, the identity curve the tone channels fall back to and is_identity compares
// against.
std::array<float, kKnots> identity_knots() {
  std::array<float, kKnots> out{};
  for (std::size_t i = 0; i < kKnots; ++i) out[i] = f(static_cast<double>(i) / 32.0);
  return out;
}

// 0.5 is the neutral fallback for hue-curve channels and sat_sat, and the value differs_from_half
// tests for.
std::array<float, kKnots> half_knots() {
  std::array<float, kKnots> out{};
  out.fill(0.5f);
  return out;
}

// Knots are interleaved four channels per knot, so channel c of knot i is at v[i*4 + c].
void set_channel(CurveKnots& k, std::size_t channel, const std::array<float, kKnots>& values) {
  for (std::size_t i = 0; i < kKnots; ++i) k.v[i * 4 + channel] = values[i];
}

// Channel 0 is the master curve and channels 1 to 3 are red, green and blue; a curve with fewer
// than two usable points stays identity.
CurveKnots bake_tone(const ds::CurvePoints& m, const ds::CurvePoints& r, const ds::CurvePoints& g,
                     const ds::CurvePoints& b) {
  CurveKnots k;
  set_channel(k, 0, bake_curve_channel(m));
  set_channel(k, 1, bake_curve_channel(r));
  set_channel(k, 2, bake_curve_channel(g));
  set_channel(k, 3, bake_curve_channel(b));
  return k;
}

// The three hue-driven curves wrap around from one end to the other; the luminance-driven one does
// not.
CurveKnots bake_hue(const ds::CurvePoints& hue_hue, const ds::CurvePoints& hue_sat,
                    const ds::CurvePoints& hue_lum, const ds::CurvePoints& lum_sat) {
  const auto half = half_knots();
  CurveKnots k;
  set_channel(k, 0, bake_curve(hue_hue, true, half));
  set_channel(k, 1, bake_curve(hue_sat, true, half));
  set_channel(k, 2, bake_curve(hue_lum, true, half));
  set_channel(k, 3, bake_curve(lum_sat, false, half));
  return k;
}

// The high end is raised to at least the low end: low 0.6 with high 0.4 resolves to 0.6 for both.
// The soft edges are only clamped.
ResolvedRange resolve_range(const ds::QualRange& r) {
  ResolvedRange out;
  const double low = clamp01(r.low);
  out.low = f(low);
  out.high = f(std::max(clamp01(r.high), low));
  out.soft_low = f(clamp01(r.soft_low));
  out.soft_high = f(clamp01(r.soft_high));
  return out;
}

// Unlisted enumerators encode as 0.
float shape_code(ds::WindowShape s) {
  switch (s) {
    case ds::WindowShape::Rect:
      return 1.0f;
    case ds::WindowShape::Ellipse:
      return 2.0f;
    case ds::WindowShape::Gradient:
      return 3.0f;
    case ds::WindowShape::Polygon:
      return 4.0f;
  }
  return 0.0f;
}

ResolvedGradeNode resolve_node(const ds::GradeNode& node, double x) {
  ResolvedGradeNode out;
  // mix is the node's only keyframed value; everything else is read as stored.
  out.mix = f(clamp01(sample(node.mix, x)));
  // Windows past kMaxWindows are dropped. Centres are clamped to [-4, 5], sizes to [0.001, 8], and
  // rotation goes from degrees to radians.
  const std::size_t window_count = std::min(node.key.windows.size(), compositor::kMaxWindows);
  for (std::size_t i = 0; i < window_count; ++i) {
    const ds::Window& w = node.key.windows[i];
    out.windows.push_back({shape_code(w.shape), f(std::clamp(w.cx, -4.0, 5.0)),
                           f(std::clamp(w.cy, -4.0, 5.0)), f(std::clamp(w.w, 0.001, 8.0)),
                           f(std::clamp(w.h, 0.001, 8.0)), f(radians(w.rotation)),
                           f(clamp01(w.softness)), w.mode == ds::WindowMode::Subtract});
  }
  // Only the first polygon window with at least three points supplies points, capped at
  // kMaxPolygonPoints; later polygons keep their window entry but get no points.
  for (std::size_t i = 0; i < window_count; ++i) {
    const ds::Window& w = node.key.windows[i];
    if (w.shape != ds::WindowShape::Polygon || w.points.size() < 3) continue;
    const std::size_t n = std::min(w.points.size(), compositor::kMaxPolygonPoints);
    for (std::size_t p = 0; p < n; ++p) {
      out.polygon.push_back(
          {f(std::clamp(w.points[p][0], -4.0, 5.0)), f(std::clamp(w.points[p][1], -4.0, 5.0))});
    }
    break;
  }
  // A qualifier is resolved only when at least one of its three ranges is on.
  if (const auto& q = node.key.qualifier; q && (q->hue.on || q->sat.on || q->lum.on)) {
    ResolvedQualifier r;
    const double black = std::clamp(q->clean_black, 0.0, 0.98);
    r.clean_black = f(black);
    // clean_white is limited so black plus white stays at most 0.98: black 0.6 with white 0.5
    // leaves white at 0.38.
    r.clean_white = f(std::min(std::clamp(q->clean_white, 0.0, 0.98), 0.98 - black));
    r.hue_center = f(wrap360(q->hue.center));
    r.hue_width = f(std::clamp(q->hue.width, 0.0, 360.0));
    r.hue_softness = f(std::clamp(q->hue.softness, 0.0, 180.0));
    r.key_blur = f(std::clamp(q->blur, 0.0, 20.0));
    r.sat = resolve_range(q->sat);
    r.lum = resolve_range(q->lum);
    r.hue_on = q->hue.on;
    r.sat_on = q->sat.on;
    r.lum_on = q->lum.on;
    out.qualifier = r;
  }
  const ds::NodePrimaries& p = node.primaries;
  for (std::size_t c = 0; c < 3; ++c) {
    out.lift[c] = f(std::clamp(p.lift[c], -1.0, 1.0));
    out.offset[c] = f(std::clamp(p.offset[c], -1.0, 1.0));
    out.gamma[c] = f(std::clamp(p.gamma[c], 0.2, 4.0));
    out.gain[c] = f(std::clamp(p.gain[c], 0.0, 4.0));
    out.log_shadows[c] = f(std::clamp(node.log.shadows[c], -1.0, 1.0));
    out.log_midtones[c] = f(std::clamp(node.log.midtones[c], -1.0, 1.0));
    out.log_highlights[c] = f(std::clamp(node.log.highlights[c], -1.0, 1.0));
  }
  out.contrast = f(std::clamp(p.contrast, 0.0, 3.0));
  out.pivot = f(clamp01(p.pivot));
  out.saturation = f(std::clamp(p.saturation, 0.0, 3.0));
  out.hue = f(std::clamp(p.hue, -180.0, 180.0));
  out.lum_mix = f(clamp01(p.lum_mix));
  out.color_boost = f(std::clamp(p.color_boost, -1.0, 1.0));
  out.temperature = f(std::clamp(p.temperature, -1.0, 1.0));
  out.tint = f(std::clamp(p.tint, -1.0, 1.0));
  out.shadows = f(std::clamp(p.shadows, -1.0, 1.0));
  out.highlights = f(std::clamp(p.highlights, -1.0, 1.0));
  out.midtone_detail = f(std::clamp(p.midtone_detail, -1.0, 1.0));
  const double low = clamp01(node.log.low_range);
  out.low_range = f(low);
  // The high range stays at least 0.01 above the low one: low 0.5 with high 0.2 resolves to 0.51.
  out.high_range = f(std::max(clamp01(node.log.high_range), low + 0.01));
  out.curves = bake_tone(node.curves.master, node.curves.r, node.curves.g, node.curves.b);
  out.hue_curves = bake_hue(node.hue_curves.hue_hue, node.hue_curves.hue_sat,
                            node.hue_curves.hue_lum, node.hue_curves.lum_sat);
  out.sat_sat = bake_curve(node.hue_curves.sat_sat, false, half_knots());
  // Without a LUT the URL stays empty, and is_active then ignores the strength.
  if (node.lut) {
    out.lut_url = node.lut->lut_url;
    out.lut_strength = f(clamp01(node.lut->strength));
  }
  out.key_invert = node.key.invert;
  out.from_previous = node.key.from_previous;
  out.input = node.input;
  return out;
}

ResolvedGrade resolve_grade(const ds::GradeEffect& g, double x) {
  ResolvedGrade out;
  std::vector<const std::string*> ids;
  // Disabled nodes are skipped and do not count toward kMaxGradeNodes. ids stays parallel to
  // out.nodes, so the view index names a resolved position; the pointers are used only inside this
  // call.
  for (const ds::GradeNode& node : g.nodes) {
    if (!node.enabled) continue;
    if (out.nodes.size() == kMaxGradeNodes) break;
    out.nodes.push_back(resolve_node(node, x));
    ids.push_back(&node.id);
  }
  // If several enabled nodes share the key, the last wins; a key matching only a disabled or
  // dropped node leaves view unset.
  if (g.view_key && !g.view_key->empty()) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (*ids[i] == *g.view_key) out.view = i;
    }
  }
  return out;
}

// Cubic Bezier in one coordinate.
double bezier(double p0, double p1, double p2, double p3, double s) {
  const double u = 1.0 - s;
  // Bernstein form of a cubic at parameter s in [0, 1].
  return u * u * u * p0 + 3.0 * s * u * u * p1 + 3.0 * s * s * u * p2 + s * s * s * p3;
}

double bezier_segment(const ds::Keyframe& k0, const ds::Keyframe& k1, double x) {
  const double f0 = static_cast<double>(k0.frame);
  const double f1 = static_cast<double>(k1.frame);
  const double y0 = k0.value;
  const double y1 = k1.value;
  // Handle times are clamped into the segment so the time polynomial stays within [f0, f1]; handle
  // values are not clamped, so the value may overshoot the keys.
  const double p1x = std::clamp(f0 + k0.interp.out_handle[0], f0, f1);
  const double p1v = y0 + k0.interp.out_handle[1];
  double p2x = f1;
  double p2v = y1;
  // The in-handle is used only when the next key is itself Bezier; otherwise the second control
  // point sits on that key.
  if (k1.interp.kind == ds::InterpKind::Bezier) {
    p2x = std::clamp(f1 + k1.interp.in_handle[0], f0, f1);
    p2v = y1 + k1.interp.in_handle[1];
  }
  // Starts from the linear time fraction and solves x(s) = x with safeguarded Newton steps.
  double s = std::clamp((x - f0) / (f1 - f0), 0.0, 1.0);
  double lo = 0.0;
  double hi = 1.0;
  for (int i = 0; i < 24; ++i) {
    const double fx = bezier(f0, p1x, p2x, f1, s) - x;
    if (std::abs(fx) < 1e-7) break;
    // The bracket [lo, hi] narrows by the sign of the error; a Newton step outside it, or a
    // near-zero derivative, falls back to the midpoint. The loop ends within 1e-7 frames or after
    // 24 steps.
    if (fx > 0.0) {
      hi = s;
    } else {
      lo = s;
    }
    const double u = 1.0 - s;
    const double d =
        3.0 * u * u * (p1x - f0) + 6.0 * u * s * (p2x - p1x) + 3.0 * s * s * (f1 - p2x);
    const double candidate =
        std::abs(d) > 1e-12 ? s - fx / d : std::numeric_limits<double>::quiet_NaN();
    s = std::isfinite(candidate) && candidate > lo && candidate < hi ? candidate : (lo + hi) / 2.0;
  }
  return bezier(y0, p1v, p2v, y1, s);
}

}  // namespace

CurveKnots CurveKnots::identity() {
  CurveKnots k;
  const auto id = identity_knots();
  for (std::size_t c = 0; c < 4; ++c) set_channel(k, c, id);
  return k;
}

CurveKnots CurveKnots::flat(float value) {
  CurveKnots k;
  k.v.fill(value);
  return k;
}

bool CurveKnots::is_identity() const {
  for (std::size_t i = 0; i < kKnots; ++i) {
    const double want = static_cast<double>(i) / 32.0;
    for (std::size_t c = 0; c < 4; ++c) {
      // The negated comparison makes NaN knots count as not identity, with a 1e-4 tolerance.
      if (!(std::abs(static_cast<double>(at(i, c)) - want) < 1e-4)) return false;
    }
  }
  return true;
}

bool CurveKnots::differs_from_half() const {
  return std::any_of(v.begin(), v.end(),
                     [](float x) { return !(std::abs(static_cast<double>(x) - 0.5) < 1e-4); });
}

bool ResolvedGradeNode::has_primaries() const {
  constexpr std::array<float, 3> zero{0.0f, 0.0f, 0.0f};
  constexpr std::array<float, 3> one{1.0f, 1.0f, 1.0f};
  // Exact comparisons against neutral values, so any nonzero offset, however small, counts as a
  // primary adjustment.
  return lift != zero || gamma != one || gain != one || offset != zero || contrast != 1.0f ||
         saturation != 1.0f || hue != 0.0f || lum_mix != 1.0f || color_boost != 0.0f ||
         temperature != 0.0f || tint != 0.0f;
}

bool ResolvedGradeNode::has_log() const {
  constexpr std::array<float, 3> zero{0.0f, 0.0f, 0.0f};
  return log_shadows != zero || log_midtones != zero || log_highlights != zero;
}

bool ResolvedGradeNode::has_hue_curves() const {
  return hue_curves.differs_from_half() || std::any_of(sat_sat.begin(), sat_sat.end(), [](float x) {
           return !(std::abs(static_cast<double>(x) - 0.5) < 1e-4);
         });
}

bool ResolvedGradeNode::is_active() const {
  // A zero mix disables the node whatever else it holds.
  if (mix == 0.0f) return false;
  return has_primaries() || has_log() || has_light() || !curves.is_identity() || has_hue_curves() ||
         (!lut_url.empty() && lut_strength > 0.0f);
}

double sample(const ds::Property& property, double x) {
  // Static properties skip the key search.
  if (property.is_static()) return property.static_value();
  const auto& keys = property.keys();
  if (keys.empty()) return 0.0;
  // Before the first key and after the last, the end values are held; an empty key list gives 0.
  if (x <= static_cast<double>(keys.front().frame)) return keys.front().value;
  if (x >= static_cast<double>(keys.back().frame)) return keys.back().value;
  // Finds the first key after x, which assumes keys sorted by frame; the clamp keeps both k0 and
  // k1 in range.
  auto it = std::partition_point(keys.begin(), keys.end(), [x](const ds::Keyframe& k) {
    return static_cast<double>(k.frame) <= x;
  });
  const auto i = std::clamp<std::ptrdiff_t>(it - keys.begin(), 1,
                                            static_cast<std::ptrdiff_t>(keys.size()) - 1);
  const ds::Keyframe& k0 = keys[static_cast<std::size_t>(i) - 1];
  const ds::Keyframe& k1 = keys[static_cast<std::size_t>(i)];
  const double f0 = static_cast<double>(k0.frame);
  const double f1 = static_cast<double>(k1.frame);
  // Two keys on the same frame jump to the later one's value.
  if (f1 <= f0) return k1.value;
  // The segment's curve is chosen by its first key. Linear example: keys (10, 0) and (20, 100) at
  // x 12.5 give 25.
  switch (k0.interp.kind) {
    case ds::InterpKind::Hold:
      return k0.value;
    case ds::InterpKind::Linear:
      return k0.value + (x - f0) / (f1 - f0) * (k1.value - k0.value);
    case ds::InterpKind::Bezier:
      return bezier_segment(k0, k1, x);
  }
  return k0.value;
}

double volume_at(const std::vector<ds::Effect>& effects, double x) {
  double gain = 1.0;
  for (const ds::Effect& e : effects) {
    // Every volume effect multiplies in, each floored at 0 so a negative sample silences: 0.5 and
    // 2 give 1, and no volume effects give 1.
    if (const auto* v = std::get_if<ds::VolumeEffect>(&e.v)) gain *= max0(sample(v->volume, x));
  }
  return gain;
}

std::vector<ResolvedEffect> resolve_effects(const std::vector<ds::Effect>& effects,
                                            std::int64_t frame) {
  const double x = static_cast<double>(frame);
  // One output per input in the same order, so indices match the raw list. s01 clamps to [0, 1],
  // s0 floors at 0, sc clamps to a given range, sw wraps to [0, 360) and sv passes the sample
  // through.
  auto s = [x](const ds::Property& p) { return sample(p, x); };
  auto s01 = [&](const ds::Property& p) { return f(clamp01(s(p))); };
  auto s0 = [&](const ds::Property& p) { return f(max0(s(p))); };
  auto sc = [&](const ds::Property& p, double lo, double hi) {
    return f(std::clamp(s(p), lo, hi));
  };
  auto sw = [&](const ds::Property& p) { return f(wrap360(s(p))); };
  auto sv = [&](const ds::Property& p) { return f(s(p)); };
  const ResolvedEffect neutral = resolved::Volume{1.0};

  std::vector<ResolvedEffect> out;
  out.reserve(effects.size());
  for (const ds::Effect& e : effects) {
    out.push_back(std::visit(
        Overloaded{
            [&](const ds::TransformEffect& t) -> ResolvedEffect {
              const double scale = s(t.scale);
              // The uniform scale multiplies both axis scales; only opacity is clamped here.
              return resolved::Transform{
                  s(t.position_x), s(t.position_y), scale * s(t.scale_x), scale * s(t.scale_y),
                  s(t.anchor_x),   s(t.anchor_y),   s(t.rotation),        clamp01(s(t.opacity))};
            },
            [&](const ds::VolumeEffect& v) -> ResolvedEffect {
              return resolved::Volume{max0(s(v.volume))};
            },
            [&](const ds::BlurEffect& v) -> ResolvedEffect { return resolved::Blur{s0(v.radius)}; },
            [&](const ds::ChromaKeyEffect& v) -> ResolvedEffect {
              return resolved::ChromaKey{v.color[0],        v.color[1],        v.color[2],
                                         s01(v.similarity), s01(v.smoothness), s01(v.spill)};
            },
            [&](const ds::GlowEffect& v) -> ResolvedEffect {
              return resolved::Glow{s0(v.intensity), s01(v.threshold), s0(v.radius)};
            },
            [&](const ds::SharpenEffect& v) -> ResolvedEffect {
              return resolved::Sharpen{s0(v.amount)};
            },
            [&](const ds::ColorGradeEffect& v) -> ResolvedEffect {
              // Gammas are floored at 0.01 while lift and gain pass through.
              return resolved::ColorGrade{
                  {sv(v.lift_r), sv(v.lift_g), sv(v.lift_b), f(std::max(s(v.gamma_r), 0.01)),
                   f(std::max(s(v.gamma_g), 0.01)), f(std::max(s(v.gamma_b), 0.01)), sv(v.gain_r),
                   sv(v.gain_g), sv(v.gain_b), s0(v.saturation), sv(v.temperature), sv(v.tint)}};
            },
            [&](const ds::CropEffect& v) -> ResolvedEffect {
              return resolved::Crop{s0(v.feather), s0(v.radius), s01(v.left),
                                    s01(v.right),  s01(v.top),   s01(v.bottom)};
            },
            [&](const ds::MaskEffect& v) -> ResolvedEffect {
              const double w = std::clamp(s(v.w), 0.0, 4.0);
              const double h = std::clamp(s(v.h), 0.0, 4.0);
              float shape = 0.0f;
              // A zero width or height yields shape 0, which also clears effects_only; inversion
              // is encoded as a negative shape.
              if (std::min(w, h) > 0.0) {
                shape = v.shape == ds::MaskShape::Ellipse ? 2.0f : 1.0f;
                if (v.invert) shape = -shape;
              }
              return resolved::Mask{
                  sv(v.cx),      sv(v.cy),     f(w),
                  f(h),          shape,        f(radians(s(v.rotation))),
                  s0(v.feather), s0(v.radius), v.effects_only && shape != 0.0f ? 1.0f : 0.0f};
            },
            [&](const ds::MagicMaskEffect& v) -> ResolvedEffect {
              float mode = 0.0f;
              // Mode stays 0 without a nonempty matte URL and a nonzero frame count; otherwise it
              // is the enumerator plus one.
              if (v.matte_url && !v.matte_url->empty() && v.matte_frames != 0) {
                mode = static_cast<float>(static_cast<int>(v.mode) + 1);
              }
              return resolved::MagicMask{mode, v.invert ? 1.0f : 0.0f, s0(v.feather),
                                         sc(v.grow, -1.0, 1.0), s01(v.strength)};
            },
            [&](const ds::PixelateEffect& v) -> ResolvedEffect {
              return resolved::Pixelate{s0(v.size)};
            },
            [&](const ds::MirrorEffect& v) -> ResolvedEffect {
              // The mirror mode is encoded as the enumerator plus one.
              return resolved::Mirror{static_cast<float>(static_cast<int>(v.mode) + 1)};
            },
            [&](const ds::ChromaticAberrationEffect& v) -> ResolvedEffect {
              return resolved::ChromaticAberration{s0(v.amount)};
            },
            [&](const ds::ZoomBlurEffect& v) -> ResolvedEffect {
              return resolved::ZoomBlur{s01(v.amount), sv(v.center_x), sv(v.center_y)};
            },
            [&](const ds::DirectionalBlurEffect& v) -> ResolvedEffect {
              return resolved::DirectionalBlur{sv(v.angle), s0(v.length)};
            },
            [&](const ds::PosterizeEffect& v) -> ResolvedEffect {
              return resolved::Posterize{s0(v.levels)};
            },
            [&](const ds::HueRotateEffect& v) -> ResolvedEffect {
              return resolved::HueRotate{sv(v.degrees)};
            },
            [&](const ds::InvertEffect& v) -> ResolvedEffect {
              return resolved::Invert{s01(v.amount)};
            },
            [&](const ds::VignetteEffect& v) -> ResolvedEffect {
              return resolved::Vignette{s01(v.amount), s01(v.size), s01(v.feather),
                                        s01(v.roundness)};
            },
            [&](const ds::GrainEffect& v) -> ResolvedEffect {
              // Grain size is floored at 1.
              return resolved::Grain{s01(v.amount), f(std::max(s(v.size), 1.0))};
            },
            [&](const ds::VhsEffect& v) -> ResolvedEffect { return resolved::Vhs{s01(v.amount)}; },
            [&](const ds::HslEffect& v) -> ResolvedEffect {
              const ds::Property* bands[8][3] = {
                  {&v.red_hue, &v.red_sat, &v.red_lum},
                  {&v.orange_hue, &v.orange_sat, &v.orange_lum},
                  {&v.yellow_hue, &v.yellow_sat, &v.yellow_lum},
                  {&v.green_hue, &v.green_sat, &v.green_lum},
                  {&v.aqua_hue, &v.aqua_sat, &v.aqua_lum},
                  {&v.blue_hue, &v.blue_sat, &v.blue_lum},
                  {&v.purple_hue, &v.purple_sat, &v.purple_lum},
                  {&v.magenta_hue, &v.magenta_sat, &v.magenta_lum},
              };
              // Eight bands, three values each: hue shift in [-60, 60] at b*3, then saturation and
              // luminance in [-1, 1].
              resolved::Hsl hsl{};
              for (std::size_t b = 0; b < 8; ++b) {
                hsl.values[b * 3] = sc(*bands[b][0], -60.0, 60.0);
                hsl.values[b * 3 + 1] = sc(*bands[b][1], -1.0, 1.0);
                hsl.values[b * 3 + 2] = sc(*bands[b][2], -1.0, 1.0);
              }
              return hsl;
            },
            [&](const ds::ToneCurveEffect& v) -> ResolvedEffect {
              return resolved::ToneCurve{bake_tone(v.master, v.r, v.g, v.b)};
            },
            [&](const ds::HueCurvesEffect& v) -> ResolvedEffect {
              return resolved::HueCurves{bake_hue(v.hue_hue, v.hue_sat, v.hue_lum, v.lum_sat)};
            },
            [&](const ds::LightEffect& v) -> ResolvedEffect {
              return resolved::Light{sc(v.highlights, -1.0, 1.0), sc(v.shadows, -1.0, 1.0),
                                     sc(v.clarity, -1.0, 1.0)};
            },
            [&](const ds::LutEffect& v) -> ResolvedEffect {
              // An empty URL names no cube: such an effect applies no LUT, rather than whatever
              // cube ends up in the layer's first atlas slice (another effect's or a node's).
              return resolved::Lut{v.lut_url.empty() ? 0.0f : s01(v.strength)};
            },
            [&](const ds::GradeEffect& v) -> ResolvedEffect {
              // The grade's node mixes are sampled at the same frame.
              return resolved::Grade{resolve_grade(v, x)};
            },
            [&](const ds::AlphaEdgeEffect& v) -> ResolvedEffect {
              return resolved::AlphaEdge{s0(v.feather), sc(v.grow, -1.0, 1.0)};
            },
            [&](const ds::DuotoneEffect& v) -> ResolvedEffect {
              return resolved::Duotone{s01(v.amount), sw(v.shadow_hue), sw(v.highlight_hue)};
            },
            [&](const ds::HalftoneEffect& v) -> ResolvedEffect {
              return resolved::Halftone{s01(v.amount), sc(v.size, 2.0, 80.0), sv(v.angle)};
            },
            [&](const ds::FilmDamageEffect& v) -> ResolvedEffect {
              return resolved::FilmDamage{s01(v.amount)};
            },
            [&](const ds::LightLeaksEffect& v) -> ResolvedEffect {
              return resolved::LightLeaks{s01(v.amount), sw(v.hue)};
            },
            [&](const ds::LetterboxEffect& v) -> ResolvedEffect {
              return resolved::Letterbox{s01(v.amount), sc(v.aspect, 0.2, 5.0)};
            },
            [&](const ds::ColorPopEffect& v) -> ResolvedEffect {
              return resolved::ColorPop{s01(v.amount), sw(v.hue), sc(v.width, 1.0, 180.0)};
            },
            [&](const ds::LensDistortionEffect& v) -> ResolvedEffect {
              return resolved::LensDistortion{sc(v.amount, -1.0, 1.0)};
            },
            [&](const ds::TiltShiftEffect& v) -> ResolvedEffect {
              return resolved::TiltShift{sc(v.amount, 0.0, 64.0), s01(v.center), s01(v.width)};
            },
            [&](const ds::GlitchEffect& v) -> ResolvedEffect {
              return resolved::Glitch{s01(v.amount)};
            },
            // Sound-only kinds and the stabiliser (read from the raw list by stabilise_at).
            [&](const auto&) -> ResolvedEffect { return neutral; },
        },
        e.v));
  }
  return out;
}

FoldedTransform fold_transform(std::span<const ResolvedEffect> resolved) {
  FoldedTransform t;
  for (const ResolvedEffect& r : resolved) {
    const auto* e = std::get_if<resolved::Transform>(&r);
    // Positions, anchors and rotations add; scales and opacity multiply. Two transforms at opacity
    // 0.5 give 0.25, scales 2 and 0.5 give 1, and only the final opacity is clamped.
    if (!e) continue;
    t.position_x += e->position_x;
    t.position_y += e->position_y;
    t.anchor_x += e->anchor_x;
    t.anchor_y += e->anchor_y;
    t.rotation += e->rotation;
    t.scale_x *= e->scale_x;
    t.scale_y *= e->scale_y;
    t.opacity *= e->opacity;
  }
  t.opacity = clamp01(t.opacity);
  return t;
}

FoldedFx fold_fx(std::span<const ResolvedEffect> resolved) {
  FoldedFx fx;
  for (const ResolvedEffect& r : resolved) {
    // Blur radii add up (3 then 4 gives 7); every other kind overwrites the fields of earlier
    // ones, so the last instance in the list wins.
    std::visit(Overloaded{
                   [&](const resolved::Blur& e) { fx.blur_radius += e.radius; },
                   [&](const resolved::ChromaKey& e) {
                     fx.key_r = e.r;
                     fx.key_g = e.g;
                     fx.key_b = e.b;
                     fx.key_similarity = e.similarity;
                     fx.key_smoothness = e.smoothness;
                     fx.key_spill = e.spill;
                   },
                   [&](const resolved::Glow& e) {
                     fx.glow_intensity = e.intensity;
                     fx.glow_threshold = e.threshold;
                     fx.glow_radius = e.radius;
                   },
                   [&](const resolved::Sharpen& e) { fx.sharpen = e.amount; },
                   [&](const resolved::Crop& e) {
                     fx.crop_feather = e.feather;
                     fx.crop_radius = e.radius;
                     fx.crop_left = e.left;
                     fx.crop_right = e.right;
                     fx.crop_top = e.top;
                     fx.crop_bottom = e.bottom;
                   },
                   [&](const resolved::Mask& e) {
                     fx.mask_cx = e.cx;
                     fx.mask_cy = e.cy;
                     fx.mask_w = e.w;
                     fx.mask_h = e.h;
                     fx.mask_shape = e.shape;
                     fx.mask_rotation = e.rotation;
                     fx.mask_feather = e.feather;
                     fx.mask_radius = e.radius;
                     fx.mask_effects_only = e.effects_only;
                   },
                   [&](const resolved::MagicMask& e) {
                     fx.matte_mode = e.mode;
                     fx.matte_invert = e.invert;
                     fx.matte_feather = e.feather;
                     fx.matte_grow = e.grow;
                     fx.matte_strength = e.strength;
                   },
                   [&](const resolved::AlphaEdge& e) {
                     fx.alpha_edge_feather = e.feather;
                     fx.alpha_edge_grow = e.grow;
                   },
                   [&](const resolved::Pixelate& e) { fx.pixelate = e.size; },
                   [&](const resolved::Mirror& e) { fx.mirror = e.mode; },
                   [&](const resolved::ChromaticAberration& e) { fx.aberration = e.amount; },
                   [&](const resolved::ZoomBlur& e) {
                     fx.zoom_amount = e.amount;
                     fx.zoom_center_x = e.center_x;
                     fx.zoom_center_y = e.center_y;
                   },
                   [&](const resolved::DirectionalBlur& e) {
                     // In f32, as the shader would.
                     const float a = e.angle * (std::numbers::pi_v<float> / 180.0f);
                     fx.dir_blur_x = e.length * std::cos(a);
                     fx.dir_blur_y = e.length * std::sin(a);
                   },
                   [&](const resolved::LensDistortion& e) { fx.lens = e.amount; },
                   [&](const resolved::TiltShift& e) {
                     fx.tilt_amount = e.amount;
                     fx.tilt_center = e.center;
                     fx.tilt_width = e.width;
                   },
                   [&](const resolved::Glitch& e) { fx.glitch = e.amount; },
                   [](const auto&) {},
               },
               r);
  }
  return fx;
}

namespace {

template <class T>
std::optional<std::size_t> last_of(std::span<const ResolvedEffect> resolved) {
  // The i-- > 0 form scans from the end and does nothing on an empty list.
  for (std::size_t i = resolved.size(); i-- > 0;) {
    if (std::holds_alternative<T>(resolved[i])) return i;
  }
  return std::nullopt;
}

template <class T>
const T* last_entry(std::span<const ResolvedEffect> resolved) {
  const auto i = last_of<T>(resolved);
  return i ? &std::get<T>(resolved[*i]) : nullptr;
}

}  // namespace

std::vector<ColorOp> fold_color_ops(std::span<const ResolvedEffect> resolved) {
  // ColorGrade, Hsl, ToneCurve, HueCurves, Lut and Grade emit an op only at their last instance,
  // and that op carries no values; the matching fold_* function returns that same instance's
  // values.
  const auto last_cg = last_of<resolved::ColorGrade>(resolved);
  const auto last_hsl = last_of<resolved::Hsl>(resolved);
  const auto last_tone = last_of<resolved::ToneCurve>(resolved);
  const auto last_hue = last_of<resolved::HueCurves>(resolved);
  const auto last_lut = last_of<resolved::Lut>(resolved);
  const auto last_grade = last_of<resolved::Grade>(resolved);

  std::vector<ColorOp> ops;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    std::optional<ColorOp> op;
    using K = ColorOpKind;
    std::visit(Overloaded{
                   [&](const resolved::ColorGrade&) {
                     // Comparing the index with the optional is true only when an instance exists
                     // at this index.
                     if (i == last_cg) op = ColorOp{K::ColorGrade};
                   },
                   [&](const resolved::Posterize& e) {
                     // Fewer than two levels cannot posterize, and a rotation by a whole multiple
                     // of 360 changes nothing, so both are skipped.
                     if (e.levels >= 2.0f) op = ColorOp{K::Posterize, e.levels};
                   },
                   [&](const resolved::HueRotate& e) {
                     if (wrap360(e.degrees) != 0.0) op = ColorOp{K::HueRotate, e.degrees};
                   },
                   [&](const resolved::Invert& e) {
                     if (e.amount > 0.0f) op = ColorOp{K::Invert, e.amount};
                   },
                   [&](const resolved::Vignette& e) {
                     if (e.amount > 0.0f)
                       op = ColorOp{K::Vignette, e.amount, e.size, e.feather, e.roundness};
                   },
                   [&](const resolved::Grain& e) {
                     if (e.amount > 0.0f) op = ColorOp{K::Grain, e.amount, e.size};
                   },
                   [&](const resolved::Vhs& e) {
                     if (e.amount > 0.0f) op = ColorOp{K::Vhs, e.amount};
                   },
                   [&](const resolved::Hsl& e) {
                     if (i == last_hsl && std::any_of(e.values.begin(), e.values.end(),
                                                      [](float v) { return v != 0.0f; }))
                       op = ColorOp{K::Hsl};
                   },
                   [&](const resolved::ToneCurve& e) {
                     if (i == last_tone && !e.knots.is_identity()) op = ColorOp{K::ToneCurve};
                   },
                   [&](const resolved::HueCurves& e) {
                     if (i == last_hue && e.knots.differs_from_half()) op = ColorOp{K::HueCurves};
                   },
                   [&](const resolved::Light& e) {
                     if (e.highlights != 0.0f || e.shadows != 0.0f || e.clarity != 0.0f)
                       op = ColorOp{K::Light, e.highlights, e.shadows, e.clarity};
                   },
                   [&](const resolved::Lut& e) {
                     if (i == last_lut && e.strength > 0.0f) op = ColorOp{K::Lut, e.strength};
                   },
                   [&](const resolved::Grade& e) {
                     const auto& nodes = e.grade.nodes;
                     // The grade is emitted only at its last instance and only when at least one
                     // node would change the image.
                     if (i != last_grade ||
                         std::none_of(nodes.begin(), nodes.end(),
                                      [](const ResolvedGradeNode& n) { return n.is_active(); }))
                       return;
                     const std::size_t count = std::min(nodes.size(), kMaxGradeNodes);
                     // The view is stored plus one so that 0 means none: three nodes viewing node
                     // 1 give an op with 3 and 2.
                     const std::size_t view =
                         e.grade.view && *e.grade.view < count ? *e.grade.view + 1 : 0;
                     op = ColorOp{K::Grade, static_cast<float>(count), static_cast<float>(view)};
                   },
                   [&](const resolved::Duotone& e) {
                     if (e.amount > 0.0f)
                       op = ColorOp{K::Duotone, e.amount, e.shadow_hue, e.highlight_hue};
                   },
                   [&](const resolved::Halftone& e) {
                     if (e.amount > 0.0f) op = ColorOp{K::Halftone, e.amount, e.size, e.angle};
                   },
                   [&](const resolved::FilmDamage& e) {
                     if (e.amount > 0.0f) op = ColorOp{K::FilmDamage, e.amount};
                   },
                   [&](const resolved::LightLeaks& e) {
                     if (e.amount > 0.0f) op = ColorOp{K::LightLeaks, e.amount, e.hue};
                   },
                   [&](const resolved::Letterbox& e) {
                     if (e.amount > 0.0f) op = ColorOp{K::Letterbox, e.amount, e.aspect};
                   },
                   [&](const resolved::ColorPop& e) {
                     if (e.amount > 0.0f) op = ColorOp{K::ColorPop, e.amount, e.hue, e.width};
                   },
                   [](const auto&) {},
               },
               resolved[i]);
    if (!op) continue;
    // Ops past kMaxOps are dropped, keeping earlier ones in list order.
    if (ops.size() == compositor::kMaxOps) break;
    ops.push_back(*op);
  }
  return ops;
}

std::optional<ColorGradeFold> fold_color_grade(std::span<const ResolvedEffect> resolved) {
  const auto* e = last_entry<resolved::ColorGrade>(resolved);
  return e ? std::optional(e->values) : std::nullopt;
}

std::optional<HslFold> fold_hsl(std::span<const ResolvedEffect> resolved) {
  const auto* e = last_entry<resolved::Hsl>(resolved);
  return e ? std::optional(e->values) : std::nullopt;
}

std::optional<CurveKnots> fold_tone_curve(std::span<const ResolvedEffect> resolved) {
  const auto* e = last_entry<resolved::ToneCurve>(resolved);
  return e ? std::optional(e->knots) : std::nullopt;
}

std::optional<CurveKnots> fold_hue_curves(std::span<const ResolvedEffect> resolved) {
  const auto* e = last_entry<resolved::HueCurves>(resolved);
  return e ? std::optional(e->knots) : std::nullopt;
}

std::optional<ResolvedGrade> fold_grade(std::span<const ResolvedEffect> resolved) {
  const auto* e = last_entry<resolved::Grade>(resolved);
  return e ? std::optional(e->grade) : std::nullopt;
}

StabiliseCorrection stabilise_at(const std::vector<ds::Effect>& effects,
                                 std::uint64_t source_frame) {
  const ds::StabiliseEffect* st = nullptr;
  for (const ds::Effect& e : effects) {
    // The last stabilise effect in the list wins.
    if (const auto* s = std::get_if<ds::StabiliseEffect>(&e.v)) st = s;
  }
  StabiliseCorrection out;
  if (!st) return out;
  // The track holds four values per source frame (dx, dy, rotation, scale), counted from st->from.
  // With 40 values and from 100, frame 105 reads quad 5; frames before from use quad 0 and frames
  // past the end use quad 9. Values past the last whole quad are ignored.
  if (st->track.size() >= 4) {
    const std::uint64_t quads = st->track.size() / 4;
    const std::uint64_t offset = source_frame < st->from ? 0 : source_frame - st->from;
    const std::size_t q = static_cast<std::size_t>(std::min(quads - 1, offset)) * 4;
    auto finite_or = [](float v, float fallback) { return std::isfinite(v) ? v : fallback; };
    out.dx = finite_or(st->track[q], 0.0f);
    out.dy = finite_or(st->track[q + 1], 0.0f);
    out.rotation = finite_or(st->track[q + 2], 0.0f);
    const float scale = st->track[q + 3];
    // Non-finite values become neutral, and a scale at or below 0.001 becomes 1.
    out.scale = std::isfinite(scale) && scale > 0.001f ? scale : 1.0f;
  }
  // Zoom applies even without a usable track; a missing, non-finite or non-positive zoom is 1.
  out.zoom = std::isfinite(st->zoom) && st->zoom > 0.0 ? f(st->zoom) : 1.0f;
  return out;
}

std::array<float, kKnots> bake_curve(const ds::CurvePoints& points, bool periodic,
                                     const std::array<float, kKnots>& fallback) {
  if (points.size() < 2) return fallback;
  std::vector<std::array<double, 2>> p;
  p.reserve(points.size() * (periodic ? 3 : 1));
  // Points are clamped to the unit square, sorted by x keeping equal-x points in their given
  // order, and points within 1e-4 of a kept x are dropped, so the first one given wins.
  for (const auto& pt : points) p.push_back({clamp01(pt[0]), clamp01(pt[1])});
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  auto dedupe = [](std::vector<std::array<double, 2>>& v) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (kept > 0 && std::abs(v[i][0] - v[kept - 1][0]) < 1e-4) continue;
      v[kept++] = v[i];
    }
    v.resize(kept);
  };
  dedupe(p);
  if (p.size() < 2) return fallback;
  // Periodic curves get copies shifted by -1 and +1 so the spline wraps across 0 and 1. Points at
  // 0 and 1 give -1, 0, 0, 1, 1, 2 before the second dedupe.
  if (periodic) {
    const std::size_t n = p.size();
    std::vector<std::array<double, 2>> wrapped;
    wrapped.reserve(3 * n);
    for (int shift = -1; shift <= 1; ++shift) {
      for (std::size_t i = 0; i < n; ++i) wrapped.push_back({p[i][0] + shift, p[i][1]});
    }
    p = std::move(wrapped);
    dedupe(p);
  }

  const std::size_t n = p.size();
  std::vector<double> d(n - 1);
  std::vector<double> m(n);
  // Secant slopes, one per segment; x values are distinct after the dedupe.
  for (std::size_t k = 0; k + 1 < n; ++k) d[k] = (p[k + 1][1] - p[k][1]) / (p[k + 1][0] - p[k][0]);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  for (std::size_t k = 1; k + 1 < n; ++k) {
    // Inner tangents average the neighbouring secants but are zero where the slope changes sign,
    // so local peaks and troughs stay flat; end tangents copy their segment's secant.
    m[k] = d[k - 1] * d[k] <= 0.0 ? 0.0 : (d[k - 1] + d[k]) / 2.0;
  }
  // Flat segments get zero tangents at both ends. Otherwise tangents are scaled down when a²+b²
  // exceeds 9, which keeps each segment monotone: a 4 and b 1 give h 17, and both scale by
  // 3/sqrt(17), about 0.728.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (d[k] == 0.0) {
      m[k] = 0.0;
      m[k + 1] = 0.0;
      continue;
    }
    const double a = m[k] / d[k];
    const double b = m[k + 1] / d[k];
    const double h = a * a + b * b;
    if (h > 9.0) {
      const double tau = 3.0 / std::sqrt(h);
      m[k] = tau * a * d[k];
      m[k + 1] = tau * b * d[k];
    }
  }

  std::array<float, kKnots> out{};
  for (std::size_t i = 0; i < kKnots; ++i) {
    const double x = static_cast<double>(i) / 32.0;
    double y = 0.0;
    // Outside the point range the end values are held; in between, a linear scan finds the segment
    // and the cubic Hermite basis evaluates it, clamped to [0, 1].
    if (x <= p.front()[0]) {
      y = p.front()[1];
    } else if (x >= p.back()[0]) {
      y = p.back()[1];
    } else {
      std::size_t k = 0;
      while (k + 2 < n && p[k + 1][0] < x) ++k;
      const double x0 = p[k][0];
      const double h = p[k + 1][0] - x0;
      const double t = (x - x0) / h;
      const double t2 = t * t;
      const double t3 = t2 * t;
      y = (2 * t3 - 3 * t2 + 1) * p[k][1] + (t3 - 2 * t2 + t) * h * m[k] +
          (-2 * t3 + 3 * t2) * p[k + 1][1] + (t3 - t2) * h * m[k + 1];
      y = clamp01(y);
    }
    out[i] = f(y);
  }
  return out;
}

std::array<float, kKnots> bake_curve_channel(const ds::CurvePoints& points) {
  // Tone channels with fewer than two usable points fall back to the identity curve.
  return bake_curve(points, false, identity_knots());
}

}  // namespace dwelmor_engine::effect
