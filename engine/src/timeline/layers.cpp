// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Per-frame reading of the timeline tables: what to decode, and the layer stack with its effects.
#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "dwelmor_engine/timeline/effect.hpp"
#include "dwelmor_engine/text/key.hpp"
#include "dwelmor_engine/timeline/timeline.hpp"
#include "saturating.hpp"

namespace dwelmor_engine::timeline {

namespace {

using dwelmor_engine::detail::ceil_sat;
using dwelmor_engine::detail::sat_add;
using dwelmor_engine::detail::sat_sub;
using dwelmor_engine::detail::to_u64_sat;
using dwelmor_shared::Clip;
using dwelmor_shared::TransitionEasing;

double usable(std::optional<double> v) { return v && std::isfinite(*v) && *v > 0.0 ? *v : 1.0; }

// rate' x speed': source frames per timeline frame.
double pace(const Clip& c) {
  // Multiplies the fallback-cleaned rate by the speed, and any non-finite or non-positive speed
  // counts as 1. For example, rate 2 and speed 0.5 give 1.0 source frame per timeline frame, while
  // rate 2 and a NaN speed give 2.0.
  return usable(c.rate) * (std::isfinite(c.speed) && c.speed > 0.0 ? c.speed : 1.0);
}

// Clips of the picture side: a source frame is decoded for them.
bool shows_source(const Clip& c) { return !c.text && !c.adjustment && !c.sequence; }

HeadInfo head_of(const NestInfo& n) { return {n.is_head, n.width, n.height}; }

// Matte keys are offset by kMatteSourceBase so they sit in a separate key range from clip keys.
// The frame is clamped into the matte's range: with start 10 and 5 frames, s = 8 saturates to 0
// and s = 20 clamps to 4. detail::matte_of only yields mattes with matte_frames != 0, so the
// subtraction cannot wrap.
std::optional<SourceFrame> matte_at(const Timeline& tl, std::uint64_t flat, std::uint64_t s) {
  const auto& m = tl.mattes[flat];
  if (!m) return std::nullopt;
  return SourceFrame{kMatteSourceBase + flat,
                     std::min(m->matte_frames - 1, sat_sub(s, m->matte_src_start_frame))};
}

// Callers clamp p into [0, 1] first. The curve maps 0 to 0, 0.5 to 0.5 and 1 to 1, with a flat
// slope at both ends.
double smoothstep01(double p) { return p * p * (3.0 - 2.0 * p); }

// Everything a layer takes from the clip whose effects are used.
void fill_from_clip(LayerNode& node, const Timeline& tl, const Clip& k, std::uint64_t flat,
                    std::int64_t local, std::uint64_t stab_frame, bool stabilise) {
  // Effects are evaluated at the clip-local timeline frame, but stabilisation below is sampled at
  // the source frame passed in as stab_frame.
  auto resolved = effect::resolve_effects(k.effects, local);
  node.transform = effect::fold_transform(resolved);
  node.opacity = static_cast<float>(node.transform.opacity);
  node.fx = effect::fold_fx(resolved);
  if (stabilise) {
    const auto st = effect::stabilise_at(k.effects, stab_frame);
    node.fx.stab_dx = st.dx;
    node.fx.stab_dy = st.dy;
    node.fx.stab_rotation = st.rotation;
    node.fx.stab_scale = st.scale;
    node.fx.stab_zoom = st.zoom;
  }
  node.color_grade = effect::fold_color_grade(resolved);
  node.hsl = effect::fold_hsl(resolved);
  node.tone_curve = effect::fold_tone_curve(resolved);
  node.hue_curves = effect::fold_hue_curves(resolved);
  node.color_ops = effect::fold_color_ops(resolved);
  // The resolved list dies here: take the last grade instead of copying its nodes.
  for (auto it = resolved.rbegin(); it != resolved.rend(); ++it) {
    // Walking from the back means that, of several Grade effects, only the last one's grade
    // reaches the layer.
    if (auto* g = std::get_if<effect::resolved::Grade>(&*it)) {
      node.node_grade = std::move(g->grade);
      break;
    }
  }
  // The clip's own grade fields are carried separately from any effect-based grade folded above.
  if (k.grade) {
    node.grade = {k.grade->brightness, k.grade->contrast, k.grade->saturation,
                  k.grade->temperature};
  }
  node.blend_mode = static_cast<std::uint8_t>(k.blend_mode);
  node.text = k.text;
  node.length = effective_length(k);
  node.adjustment = k.adjustment;
  node.local_frame = static_cast<float>(local);
  node.luts = lut_urls_of(k.effects);
  // The nest table is indexed by the same flat key as the clip, so this picks up the chain of
  // sequence heads this clip sits under.
  node.chain = tl.nest[flat].chain;
}

// A frame before the clip's start comes out negative. For example, f = 5 and a start of 8 give -3.
std::int64_t local_of(std::uint64_t f, const Clip& k) {
  // Frames stay far below 2^63 in any real document; the difference is taken in two's complement.
  return static_cast<std::int64_t>(f - k.timeline_start_frame);
}

}  // namespace

// Clips on a track are sorted by start and never overlap, which from_project enforces. So the clip
// just before the first one starting after f is the only candidate. With starts 0, 10 and 20, f =
// 15 lands on the clip at 10, and it is a hit only if 15 is below that clip's end; a gap yields
// nothing. p is a position in video_order, not a track index.
std::optional<TrackHit> Timeline::sample_track(std::size_t p, std::uint64_t f) const {
  const auto& clips = tracks[video_order[p]].clips;
  auto it = std::partition_point(clips.begin(), clips.end(),
                                 [f](const Clip& c) { return c.timeline_start_frame <= f; });
  if (it == clips.begin()) return std::nullopt;
  --it;
  if (f >= clip_end(*it)) return std::nullopt;
  return TrackHit{&*it, static_cast<std::size_t>(it - clips.begin())};
}

// Uses the same binary search as sample_track, relying on windows being sorted by start and
// non-overlapping as build_windows enforces. end is exclusive.
const TransitionWindow* Timeline::window_at(std::size_t p, std::uint64_t f) const {
  const auto& ws = video_windows[p];
  auto it = std::partition_point(ws.begin(), ws.end(),
                                 [f](const TransitionWindow& w) { return w.start <= f; });
  if (it == ws.begin()) return nullptr;
  --it;
  return f < it->end ? &*it : nullptr;
}

// The outgoing clip advances from src_in by pace times the frames since its own start. The
// incoming clip is measured from the cut: before it, the position reaches back into the handle
// before src_in, rounded up; after it, the position runs forward. For example, src_in 30, pace 1,
// cut 100 and f 97 give 27. Because f is never more than half a window before the cut,
// build_windows' handle check keeps the subtraction from saturating. Stills hold src_in.
std::pair<std::uint64_t, std::uint64_t> Timeline::window_frames(std::size_t p,
                                                                const TransitionWindow& w,
                                                                std::uint64_t f) const {
  const auto& clips = tracks[video_order[p]].clips;
  const Clip& a = clips[w.out_clip];
  const Clip& b = clips[w.in_clip];
  std::uint64_t fa = a.src_in_frame;
  if (!a.still) {
    fa = sat_add(
        fa,
        to_u64_sat(std::floor(pace(a) * static_cast<double>(sat_sub(f, a.timeline_start_frame)))));
  }
  std::uint64_t fb = b.src_in_frame;
  if (!b.still) {
    if (f < w.cut) {
      fb = sat_sub(fb, ceil_sat(pace(b) * static_cast<double>(w.cut - f)));
    } else {
      fb = sat_add(fb, to_u64_sat(std::floor(pace(b) * static_cast<double>(f - w.cut))));
    }
  }
  return {fa, fb};
}

// Returns the neighbouring source frame and its blend weight when the clip's exact source position
// falls between two frames. Only frame-blended, non-still picture clips are considered.
std::optional<SecondSource> blend_mix(const Clip& clip, std::uint64_t flat, std::uint64_t f) {
  if (!clip.frame_blend || clip.still || !shows_source(clip)) return std::nullopt;
  const auto timing = clip.timing();
  const double rate = dwelmor_shared::rate_factor(timing);
  const std::uint64_t local = sat_sub(f, clip.timeline_start_frame);
  double c = 0.0;
  // With ramp sections, each section covers section_steps timeline frames, and a accumulates where
  // the current section begins. Inside a section the position is start + min(rate·speed·(local−a),
  // len−1). Past every section, the last frame of the last section is held. For example, one
  // section {start 0, len 10, speed 2} at rate 1 with local 3 gives c = 6.
  const auto sections = clip.ramp_sections();
  if (sections.empty()) {
    c = pace(clip) * static_cast<double>(local);
  } else {
    std::uint64_t a = 0;
    bool found = false;
    for (const auto& s : sections) {
      const std::uint64_t m = dwelmor_shared::section_steps(s, rate);
      if (local < sat_add(a, m)) {
        const double top = s.len == 0 ? 0.0 : static_cast<double>(s.len - 1);
        c = std::min(rate * s.speed * static_cast<double>(local - a), top) +
            static_cast<double>(s.start);
        found = true;
        break;
      }
      a = sat_add(a, m);
    }
    if (!found) {
      const auto& last = sections.back();
      c = static_cast<double>(last.len == 0 ? last.start : last.start + last.len - 1);
    }
  }
  // g is the last source frame, since src_out is exclusive. Forward clips count up from src_in;
  // reverse clips count down from g; either way the result is clamped to [in, g]. For example, in
  // 10, out 20 and c 3.4 forward give h 13.4: frame 14 is blended at weight 0.4.
  const double g = clip.src_out_frame == 0 ? 0.0 : static_cast<double>(clip.src_out_frame - 1);
  const double in = static_cast<double>(clip.src_in_frame);
  const double h = clip.reverse ? std::max(g - c, in) : std::min(c + in, g);
  const double m = std::floor(h);
  const auto weight = static_cast<float>(h - m);
  const std::uint64_t next = sat_add(to_u64_sat(m), 1);
  // Weights below 0.02 are dropped, and the partner frame must still lie inside the source range.
  if (weight >= 0.02f && next < clip.src_out_frame) {
    return SecondSource{flat, next, weight, 0.0f, 0.0f, 0, 0};
  }
  return std::nullopt;
}

// Lists the source frames to decode for timeline frame f, at most a few per video position, using
// the same flat keys (clip_base[p] + position) that resolve_layers uses.
std::vector<SourceFrame> Timeline::sample_keys(std::uint64_t f) const {
  std::vector<SourceFrame> out;
  for (std::size_t p = 0; p < video_order.size(); ++p) {
    const std::uint64_t base = clip_base[p];
    if (const TransitionWindow* w = window_at(p, f)) {
      const auto [fa, fb] = window_frames(p, *w, f);
      const SourceFrame a{base + w->out_clip, fa};
      const SourceFrame b{base + w->in_clip, fb};
      const bool a_current = f < w->cut;
      const SourceFrame& cur = a_current ? a : b;
      const SourceFrame& other = a_current ? b : a;
      // Inside a window, both sides are requested with the current side first, except
      // nested-sequence heads, which are not decoded. Only the current side's matte is fetched.
      for (const SourceFrame* side : {&cur, &other}) {
        if (!nest[side->source].is_head) out.push_back(*side);
      }
      if (auto m = matte_at(*this, cur.source, cur.frame)) out.push_back(*m);
      continue;
    }
    const auto hit = sample_track(p, f);
    if (!hit) continue;
    const std::uint64_t k = base + hit->position;
    const std::uint64_t s = hit->clip->source_frame_at(f);
    // Text, adjustment and sequence clips decode no source frame but can still need their matte.
    if (shows_source(*hit->clip)) {
      out.push_back({k, s});
      if (auto partner = blend_mix(*hit->clip, k, f)) out.push_back({k, partner->frame});
    }
    if (auto m = matte_at(*this, k, s)) out.push_back(*m);
  }
  return out;
}

// Builds one LayerNode per video position that has a clip or a window at f. Positions with neither
// add nothing, so the result can be shorter than video_order.
std::vector<LayerNode> Timeline::resolve_layers(std::uint64_t f) const {
  std::vector<LayerNode> out;
  out.reserve(video_order.size());
  for (std::size_t p = 0; p < video_order.size(); ++p) {
    const std::uint64_t base = clip_base[p];
    const auto& clips = tracks[video_order[p]].clips;
    if (const TransitionWindow* w = window_at(p, f)) {
      const auto [fa, fb] = window_frames(p, *w, f);
      const bool a_current = f < w->cut;
      const std::uint64_t flat_a = base + w->out_clip;
      const std::uint64_t flat_b = base + w->in_clip;
      // Effects, matte and stabilisation come from whichever side is current: the outgoing clip
      // before the cut, the incoming one from the cut on. The primary source is always the
      // outgoing clip, and the incoming clip is the second source mixed by progress.
      const std::uint64_t flat_k = a_current ? flat_a : flat_b;
      const std::uint64_t frame_k = a_current ? fa : fb;
      const Clip& k = clips[a_current ? w->out_clip : w->in_clip];

      LayerNode node;
      fill_from_clip(node, *this, k, flat_k, local_of(f, k), frame_k, true);
      node.matte = matte_at(*this, flat_k, frame_k);
      node.source = {flat_a, fa};
      node.head = head_of(nest[flat_a]);
      node.second_head = head_of(nest[flat_b]);

      const std::uint64_t d = w->end - w->start;
      const bool smooth = w->easing == static_cast<std::uint8_t>(TransitionEasing::Smooth);
      float progress = 0.5f;
      float motion = 0.0f;
      // progress runs from 0 on the window's first frame to 1 on its last. With d = 5 and start
      // 100: f 100 gives 0, f 102 gives 0.5 and f 104 gives 1. A one-frame window keeps 0.5.
      if (d >= 2) {
        float p0 = static_cast<float>(f - w->start) / static_cast<float>(d - 1);
        if (smooth) {
          p0 = std::min(p0, 1.0f);
          p0 = p0 * p0 * (3.0f - 2.0f * p0);
        }
        progress = p0;
        // motion is the change in (eased) progress across the half-frames either side of f,
        // clamped to [0, 1]. Linear, d = 5, at f − start = 2: u = 0.625, v = 0.375, motion = 0.25;
        // at the first frame v clamps to 0, giving 0.125.
        const double span = static_cast<double>(d - 1);
        const double at = static_cast<double>(f - w->start);
        double u = std::clamp((at + 0.5) / span, 0.0, 1.0);
        double v = std::clamp((at - 0.5) / span, 0.0, 1.0);
        if (smooth) {
          u = smoothstep01(u);
          v = smoothstep01(v);
        }
        motion = static_cast<float>(std::abs(u - v));
      }
      node.second = SecondSource{flat_b, fb, progress, motion, w->softness, w->kind, w->direction};
      out.push_back(std::move(node));
      continue;
    }
    const auto hit = sample_track(p, f);
    if (!hit) continue;
    const Clip& k = *hit->clip;
    const std::uint64_t flat = base + hit->position;
    const std::uint64_t s = k.source_frame_at(f);
    const std::int64_t local = local_of(f, k);

    LayerNode node;
    // Text clips skip stabilisation. Their source frame comes from the text module using the
    // clip-local offset and effective length, instead of source_frame_at.
    fill_from_clip(node, *this, k, flat, local, s, !k.text);
    node.matte = matte_at(*this, flat, s);
    node.source = {flat, k.text ? text::text_source_frame(
                                      *k.text, sat_sub(f, k.timeline_start_frame), node.length)
                                : s};
    node.head = head_of(nest[flat]);
    // Outside a window, the second source is only the frame-blend partner, if any.
    node.second = blend_mix(k, flat, f);
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace dwelmor_engine::timeline
