// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Packing of the layer parameter block from a layer description.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dwelmor_engine/compositor/compositor.hpp"

namespace dwelmor_engine::compositor {

namespace {

using effect::ColorOpKind;
using effect::CurveKnots;
using effect::ResolvedGradeNode;

// A scale this close to 0 would make the inverse map infinite; the layer shrinks to nothing.
double usable_scale(double s) {
  // Negative zero compares equal to 0.0, so both zeros become +1e-6. Other tiny values keep their
  // sign, so -3e-7 becomes -1e-6.
  if (s == 0.0) return 1e-6;
  return std::abs(s) < 1e-6 ? std::copysign(1e-6, s) : s;
}

// Writes into m0 and m1 a 2x3 matrix that maps a canvas pixel to a source pixel. It first fits the
// source inside the canvas while keeping its aspect, then applies scale, rotation and position.
// Stabilisation is optionally composed on top. The w components carry style and shutter, which are
// not part of the matrix.
void inverse_transform(LayerUni& u, const LayerDesc& layer, float src_w, float src_h,
                       float canvas_w, float canvas_h) {
  const effect::FoldedTransform& t = layer.transform;
  const double sw = src_w;
  const double sh = src_h;
  const double cw = canvas_w;
  const double ch = canvas_h;
  const double theta = t.rotation * std::numbers::pi / 180.0;
  // Uniform fit factor. For example, 1920x1080 on a 1280x720 canvas gives min(0.667, 0.667) =
  // 0.667. The max with 1 avoids dividing by a zero source size.
  const double fit = std::min(cw / std::max(sw, 1.0), ch / std::max(sh, 1.0));
  const double kx = fit * usable_scale(t.scale_x);
  const double ky = fit * usable_scale(t.scale_y);
  const double cos_t = std::cos(theta);
  const double sin_t = std::sin(theta);
  // a to d form the inverse of "rotate by theta, then scale by kx, ky": the transposed rotation
  // with each row divided by its scale.
  const double a = cos_t / kx;
  const double b = sin_t / kx;
  const double c = -sin_t / ky;
  const double d = cos_t / ky;
  // The canvas point where the layer's centre lands: the canvas centre plus the position offset.
  const double px = cw / 2.0 + t.position_x;
  const double py = ch / 2.0 + t.position_y;
  // tx and ty are chosen so the canvas point (px, py) maps to the source centre plus the anchor.
  // The anchor is converted from canvas to source pixels by dividing by fit.
  const double tx = sw / 2.0 + t.anchor_x / fit - (px * a + py * b);
  const double ty = sh / 2.0 + t.anchor_y / fit - (px * c + py * d);
  u.m0 = {static_cast<float>(a), static_cast<float>(b), static_cast<float>(tx), layer.style};
  u.m1 = {static_cast<float>(c), static_cast<float>(d), static_cast<float>(ty), layer.shutter};

  const effect::FoldedFx& fx = layer.fx;
  // With exactly identity stabilisation values, the matrix is left as computed.
  if (fx.stab_dx == 0.0f && fx.stab_dy == 0.0f && fx.stab_rotation == 0.0f &&
      fx.stab_scale == 1.0f && fx.stab_zoom == 1.0f) {
    return;
  }
  // Moves the source position by the tracked shake and rotates and scales it about the source
  // centre, starting from the rows as the shader would read them (f32).
  const double fa = u.m0[0], fb = u.m0[1], ftx = u.m0[2];
  const double fc = u.m1[0], fd = u.m1[1], fty = u.m1[2];
  // Floored at 0.001 so a zero or negative scale or zoom never reaches the division.
  const double s = std::max(static_cast<double>(fx.stab_scale), 0.001);
  const double z = std::max(static_cast<double>(fx.stab_zoom), 0.001);
  const double r = fx.stab_rotation;
  // The new linear rows are [[k, l], [-l, k]] applied to the old rows: a rotation by r combined
  // with a uniform shrink of 1/(s*z).
  const double k = std::cos(r) / (s * z);
  const double l = std::sin(r) / (s * z);
  // The shake offsets are fractions of the source size. For example, 0.01 on a 1920-wide source is
  // 19.2 pixels.
  const double ex = fx.stab_dx * sw;
  const double ey = fx.stab_dy * sh;
  const double cx = sw / 2.0;
  const double cy = sh / 2.0;
  u.m0[0] = static_cast<float>(k * fa + l * fc);
  u.m0[1] = static_cast<float>(k * fb + l * fd);
  u.m1[0] = static_cast<float>(-l * fa + k * fc);
  u.m1[1] = static_cast<float>(-l * fb + k * fd);
  // This translation keeps the source centre fixed under the rotation and shrink, subtracts the
  // rotated shake (divided by s only), and carries the old translation through the new rows.
  u.m0[2] = static_cast<float>(cx - (cx * k + cy * l) - (ex * std::cos(r) + ey * std::sin(r)) / s +
                               (k * ftx + l * fty));
  u.m1[2] = static_cast<float>(cy - (-cx * l + cy * k) - (ey * std::cos(r) - ex * std::sin(r)) / s +
                               (-l * ftx + k * fty));
}

// Writes kCurveKnots rows, so rows must hold at least that many.
void copy_knots(std::span<Vec4> rows, const CurveKnots& k) {
  for (std::size_t i = 0; i < kCurveKnots; ++i) {
    rows[i] = {k.at(i, 0), k.at(i, 1), k.at(i, 2), k.at(i, 3)};
  }
}

// Operation record: header (code, p1, p2, p3), extra (p4, 0, 0, 0).
void pack_ops(LayerUni& u, const LayerDesc& layer, bool slice0_ready, std::size_t node_records) {
  // Operations past kMaxOps are dropped. The kept count ends up in fx6[3].
  const std::size_t count = std::min(layer.color_ops.size(), kMaxOps);
  for (std::size_t i = 0; i < count; ++i) {
    const effect::ColorOp& op = layer.color_ops[i];
    float p1 = 0.0f, p2 = 0.0f, p3 = 0.0f, p4 = 0.0f;
    // ColorGrade, Hsl, ToneCurve and HueCurves carry no parameters here. Their data go into the
    // cg, hsl, curve and hue_curve fields.
    switch (op.kind) {
      case ColorOpKind::ColorGrade:
      case ColorOpKind::Hsl:
      case ColorOpKind::ToneCurve:
      case ColorOpKind::HueCurves:
        break;
      case ColorOpKind::Posterize:
      case ColorOpKind::HueRotate:
      case ColorOpKind::Invert:
      case ColorOpKind::Vhs:
      case ColorOpKind::FilmDamage:
        p1 = op.a;
        break;
      case ColorOpKind::Vignette:
        p1 = op.a, p2 = op.b, p3 = op.c, p4 = op.d;
        break;
      case ColorOpKind::Grain:
        // Floors such as this one keep a parameter off values like zero. For example, a grain b of
        // 0.2 is written as 1.
        p1 = op.a, p2 = std::max(op.b, 1.0f);
        break;
      case ColorOpKind::Lut:
        // The strength is zeroed until atlas slice 0 is ready, so the operation contributes
        // nothing before then.
        p1 = slice0_ready ? op.a : 0.0f;
        break;
      case ColorOpKind::Light:
      case ColorOpKind::Duotone:
        p1 = op.a, p2 = op.b, p3 = op.c;
        break;
      case ColorOpKind::Grade: {
        // Bounds the Grade view by the node records actually packed. For example, with 3 nodes and
        // op.a = 5, p1 becomes 3. Then op.b = 4 gives p2 = 0, while op.b = 2 keeps 2.
        const auto n = static_cast<float>(node_records);
        p1 = std::min(op.a, n);
        p2 = op.b <= p1 ? op.b : 0.0f;  // never a view past the records written
        break;
      }
      case ColorOpKind::Halftone:
        p1 = op.a, p2 = std::max(op.b, 2.0f), p3 = op.c;
        break;
      case ColorOpKind::LightLeaks:
        p1 = op.a, p2 = op.b;
        break;
      case ColorOpKind::Letterbox:
        p1 = op.a, p2 = std::max(op.b, 0.1f);
        break;
      case ColorOpKind::ColorPop:
        p1 = op.a, p2 = op.b, p3 = std::max(op.c, 1.0f);
        break;
    }
    // Each operation takes two vec4s: the header holds the kind as a float plus p1 to p3, and the
    // second holds p4.
    u.ops[2 * i] = {static_cast<float>(op.kind), p1, p2, p3};
    u.ops[2 * i + 1] = {p4, 0.0f, 0.0f, 0.0f};
  }
  u.fx6[3] = static_cast<float>(count);
}

// The atlas slice of a node's LUT when its cube is ready.
std::optional<std::size_t> ready_slice(const std::string& url, const LayerDesc& layer,
                                       std::span<const bool> lut_ready) {
  // The slice is the position of the first lut_urls entry equal to the node's URL. It counts only
  // if lut_ready has that index set.
  if (url.empty()) return std::nullopt;
  const auto it = std::find(layer.lut_urls.begin(), layer.lut_urls.end(), url);
  if (it == layer.lut_urls.end()) return std::nullopt;
  const auto i = static_cast<std::size_t>(it - layer.lut_urls.begin());
  if (i >= lut_ready.size() || !lut_ready[i]) return std::nullopt;
  return i;
}

// Fills one node record of vec4 rows at out, laid out by the node_row indices. Rows it skips stay
// zero from the zero-filled buffer in layer_uniform_bytes, for example the qualifier rows when a
// node has no qualifier.
void pack_node(float* out, const ResolvedGradeNode& node, const LayerDesc& layer,
               std::span<const bool> lut_ready) {
  auto row = [out](std::size_t r) { return std::span<float, 4>(out + r * 4, 4); };
  auto put = [&](std::size_t r, float x, float y, float z, float w) {
    auto v = row(r);
    v[0] = x, v[1] = y, v[2] = z, v[3] = w;
  };
  const auto slice = ready_slice(node.lut_url, layer, lut_ready);
  const bool has_lut = slice && node.lut_strength > 0.0f;
  const auto& q = node.qualifier;

  // kEnabled is always set. Flags travel as a float, which is exact only while the bits stay below
  // 2^24.
  std::uint32_t flags = node_flag::kEnabled;
  if (node.input == dwelmor_shared::NodeInput::Parallel) flags |= node_flag::kParallel;
  if (node.input == dwelmor_shared::NodeInput::Layer) flags |= node_flag::kLayer;
  if (node.key_invert) flags |= node_flag::kKeyInvert;
  if (node.from_previous) flags |= node_flag::kFromPrevious;
  if (q) flags |= node_flag::kHasQualifier;
  if (!node.windows.empty()) flags |= node_flag::kHasWindows;
  if (!node.curves.is_identity()) flags |= node_flag::kHasCurves;
  if (node.has_hue_curves()) flags |= node_flag::kHasHueCurves;
  if (has_lut) flags |= node_flag::kHasLut;
  if (node.has_log()) flags |= node_flag::kHasLog;
  if (node.has_primaries()) flags |= node_flag::kHasPrimaries;
  if (node.has_light()) flags |= node_flag::kHasLight;
  if (q && q->hue_on) flags |= node_flag::kQualHue;
  if (q && q->sat_on) flags |= node_flag::kQualSat;
  if (q && q->lum_on) flags |= node_flag::kQualLum;

  put(node_row::kFlags, static_cast<float>(flags), node.mix,
      static_cast<float>(node.windows.size()), static_cast<float>(node.polygon.size()));
  put(node_row::kLift, node.lift[0], node.lift[1], node.lift[2], node.contrast);
  put(node_row::kGamma, node.gamma[0], node.gamma[1], node.gamma[2], node.pivot);
  put(node_row::kGain, node.gain[0], node.gain[1], node.gain[2], node.saturation);
  put(node_row::kOffset, node.offset[0], node.offset[1], node.offset[2], node.hue);
  put(node_row::kLogS, node.log_shadows[0], node.log_shadows[1], node.log_shadows[2],
      node.low_range);
  put(node_row::kLogM, node.log_midtones[0], node.log_midtones[1], node.log_midtones[2],
      node.high_range);
  put(node_row::kLogH, node.log_highlights[0], node.log_highlights[1], node.log_highlights[2],
      node.lum_mix);
  put(node_row::kBoost, node.color_boost, node.temperature, node.tint, node.shadows);
  // Strength and slice are written whenever the slice resolves, but the kHasLut flag also requires
  // a positive strength.
  put(node_row::kLight, node.highlights, node.midtone_detail, slice ? node.lut_strength : 0.0f,
      slice ? static_cast<float>(*slice) : 0.0f);
  if (q) {
    put(node_row::kQHue, q->hue_center, q->hue_width, q->hue_softness, q->key_blur);
    put(node_row::kQSat, q->sat.low, q->sat.high, q->sat.soft_low, q->sat.soft_high);
    put(node_row::kQLum, q->lum.low, q->lum.high, q->lum.soft_low, q->lum.soft_high);
    put(node_row::kQClean, q->clean_black, q->clean_white, 0.0f, 0.0f);
  }
  // Two rows per window: shape, centre and rotation first, then size, softness and the subtract
  // flag.
  const std::size_t windows = std::min(node.windows.size(), kMaxWindows);
  for (std::size_t k = 0; k < windows; ++k) {
    const auto& w = node.windows[k];
    put(node_row::kWindows + 2 * k, w.shape, w.cx, w.cy, w.rotation);
    put(node_row::kWindows + 2 * k + 1, w.w, w.h, w.softness, w.subtract ? 1.0f : 0.0f);
  }
  // Two points per row: point j goes to row kPolygon + j/2, components (j%2)*2 and the one after.
  // For example, j = 3 lands in row kPolygon + 1, components 2 and 3.
  const std::size_t points = std::min(node.polygon.size(), kMaxPolygonPoints);
  for (std::size_t j = 0; j < points; ++j) {
    out[(node_row::kPolygon + j / 2) * 4 + (j % 2) * 2] = node.polygon[j][0];
    out[(node_row::kPolygon + j / 2) * 4 + (j % 2) * 2 + 1] = node.polygon[j][1];
  }
  // Each knot fills one row of the curve and one of the hue curve. The sat curve uses only the
  // row's x component.
  for (std::size_t i = 0; i < kCurveKnots; ++i) {
    for (std::size_t c = 0; c < 4; ++c) {
      out[(node_row::kCurve + i) * 4 + c] = node.curves.at(i, c);
      out[(node_row::kHueCurve + i) * 4 + c] = node.hue_curves.at(i, c);
    }
    out[(node_row::kSatCurve + i) * 4] = node.sat_sat[i];
  }
}

}  // namespace

std::vector<float> Compositor::layer_uniform_bytes(const LayerDesc& layer,
                                                   std::span<const bool> lut_ready, bool in_group,
                                                   float src_w, float src_h, float canvas_w,
                                                   float canvas_h) {
  // Nodes past kMaxNodes are dropped, and a layer without node_grade packs none.
  const std::size_t nodes =
      layer.node_grade ? std::min(layer.node_grade->nodes.size(), kMaxNodes) : 0;
  // The empty check keeps lut_ready[0] from being read on an empty span.
  const bool slice0_ready = !lut_ready.empty() && lut_ready[0];
  const effect::FoldedFx& fx = layer.fx;

  LayerUni u{};
  inverse_transform(u, layer, src_w, src_h, canvas_w, canvas_h);
  u.src_size = {src_w, src_h};
  u.canvas_size = {canvas_w, canvas_h};
  u.opacity = layer.opacity;
  u.progress = layer.progress;
  u.blend_mode = static_cast<float>(layer.blend_mode);
  u.trans_dir = layer.direction;
  u.grade = layer.grade;
  u.fx0 = {fx.blur_radius, fx.sharpen, fx.glow_intensity, fx.glow_threshold};
  u.fx1 = {fx.glow_radius, fx.key_r, fx.key_g, fx.key_b};
  u.fx2 = {fx.key_similarity, fx.key_smoothness, layer.softness, in_group ? 1.0f : 0.0f};
  // The 12-value fold spreads over three vec4 rows, three values plus one of the last three each.
  // The default gives cg0 {0,0,0,1}, cg1 {1,1,1,0} and cg2 {1,1,1,0}.
  const effect::ColorGradeFold cg =
      layer.color_grade.value_or(effect::ColorGradeFold{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0});
  u.cg0 = {cg[0], cg[1], cg[2], cg[9]};
  u.cg1 = {cg[3], cg[4], cg[5], cg[10]};
  u.cg2 = {cg[6], cg[7], cg[8], cg[11]};
  u.fx3 = {fx.crop_left, fx.crop_right, fx.crop_top, fx.crop_bottom};
  u.fx4 = {fx.crop_feather, fx.crop_radius, fx.pixelate, fx.mirror};
  u.fx5 = {fx.aberration, fx.zoom_amount, fx.zoom_center_x, fx.zoom_center_y};
  u.fx6 = {fx.dir_blur_x, fx.dir_blur_y, layer.time, 0.0f};
  // Must run after fx6 is set, because it overwrites fx6[3] with the operation count.
  pack_ops(u, layer, slice0_ready, nodes);
  // Copies exactly sizeof(u.hsl) bytes from the layer's array.
  if (layer.hsl) std::memcpy(u.hsl.data(), layer.hsl->data(), sizeof(u.hsl));
  copy_knots(u.curve, layer.tone_curve.value_or(CurveKnots::identity()));
  u.mask0 = {fx.mask_shape, fx.mask_cx, fx.mask_cy, fx.mask_rotation};
  u.mask1 = {fx.mask_w, fx.mask_h, fx.mask_feather, fx.mask_radius};
  u.matte0 = {fx.matte_mode, fx.matte_invert, fx.matte_feather, fx.matte_grow};
  u.matte1 = {fx.matte_strength, layer.matte_available ? 1.0f : 0.0f, fx.mask_effects_only, 0.0f};
  // With no hue curves, the fallback is a flat 0.5 curve rather than the identity used for the
  // tone curve.
  copy_knots(u.hue_curve, layer.hue_curves.value_or(CurveKnots::flat(0.5f)));
  u.fx7 = {fx.alpha_edge_feather, fx.alpha_edge_grow, fx.key_spill, 0.0f};
  u.fx8 = {fx.lens, fx.tilt_amount, fx.tilt_center, fx.tilt_width};
  u.fx9 = {fx.glitch, 0.0f, 0.0f, 0.0f};

  // Zero-filled so any node rows that pack_node skips read as zero. The memcpy needs LayerUni to
  // fit within kLayerUniFloats floats.
  std::vector<float> out(kLayerUniFloats + nodes * kNodeFloats, 0.0f);
  std::memcpy(out.data(), &u, sizeof(u));
  for (std::size_t n = 0; n < nodes; ++n) {
    pack_node(out.data() + kLayerUniFloats + n * kNodeFloats, layer.node_grade->nodes[n], layer,
              lut_ready);
  }
  return out;
}

// Splits packed values into upload regions: the layer block at offset 0, the first kNodeHalfFloats
// of node data at kNodesAOffset, and the rest at kNodesBOffset, matching the two node blocks in
// glsl_layer_declarations. With no nodes, only the first region is returned.
std::vector<UniformRegion> uniform_regions(std::span<const float> values) {
  std::vector<UniformRegion> out;
  const std::size_t first = std::min(values.size(), kLayerUniFloats);
  out.push_back({0, values.subspan(0, first)});
  auto rest = values.subspan(first);
  if (!rest.empty()) {
    const std::size_t a = std::min(rest.size(), kNodeHalfFloats);
    out.push_back({kNodesAOffset, rest.subspan(0, a)});
    rest = rest.subspan(a);
  }
  // The B region takes everything left, with no cap.
  if (!rest.empty()) out.push_back({kNodesBOffset, rest});
  return out;
}

}  // namespace dwelmor_engine::compositor
