// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Rendering one output frame: resolve the layer stack, bring the cached frames into the
// compositor's slots, fall back to held or one-sided pictures, and composite.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dwelmor_engine/compositor/compositor.hpp"
#include "dwelmor_engine/engine.hpp"
#include "dwelmor_engine/text/key.hpp"
#include "dwelmor_engine/text/raster.hpp"
#include "saturating.hpp"

namespace dwelmor_engine {

namespace {

using compositor::LayerDesc;
using compositor::PipelineKey;
using compositor::SourceKind;
using detail::sat_add;
using detail::sat_sub;

constexpr std::uint64_t kMatteReach = 12;

// Progress below which side A is still needed, and above which side B is.
float a_limit(std::uint8_t kind) { return kind == 1 || kind == 9 ? 0.5f : 1.0f; }
float b_limit(std::uint8_t kind) { return kind == 1 || kind == 9 ? 0.5f : 0.0f; }

// A side of `v` pixels at output scale r, at least 1; past what 32 bits hold it saturates (an
// absurd output size then fails as a too-large group, not as a wrapped 1 px one).
std::uint32_t scaled_side(double r, std::uint32_t v) {
  const double x = std::round(r * double(v));
  if (!(x >= 1.0)) return 1;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return x >= double(kMax) ? kMax : static_cast<std::uint32_t>(x);
}

// The layer description every drawing of this node shares: effects, transform scaled to the
// output, nesting, matte.
LayerDesc base_desc(const timeline::LayerNode& node, double r, std::uint32_t matte_slot,
                    bool matte_available) {
  LayerDesc d;
  if (node.matte) d.matte_slot = matte_slot;
  d.matte_available = node.matte.has_value() && matte_available;
  for (const auto& level : node.chain) {
    d.nest.push_back({level.head, scaled_side(r, level.width), scaled_side(r, level.height)});
  }
  d.transform = node.transform;
  d.transform.position_x *= r;
  d.transform.position_y *= r;
  d.transform.anchor_x *= r;
  d.transform.anchor_y *= r;
  d.opacity = node.opacity;
  d.grade = node.grade;
  d.color_grade = node.color_grade;
  d.hsl = node.hsl;
  d.tone_curve = node.tone_curve;
  d.hue_curves = node.hue_curves;
  d.fx = node.fx;
  d.color_ops = node.color_ops;
  d.node_grade = node.node_grade;
  d.blend_mode = node.blend_mode;
  d.time = node.local_frame;
  d.lut_urls = node.luts;
  return d;
}

// A title's lengths are pixels of its own canvas; drawn on a raster `g` times as wide, they grow
// with it.
dwelmor_shared::TextContent scaled_title(dwelmor_shared::TextContent t, double g) {
  t.font_size *= g;
  t.letter_spacing *= g;
  t.stroke_width *= g;
  if (t.shadow) {
    t.shadow->offset[0] *= g;
    t.shadow->offset[1] *= g;
    t.shadow->blur *= g;
  }
  if (t.background) {
    t.background->padding *= g;
    t.background->radius *= g;
  }
  return t;
}

// The raster size of a title on a canvas of w0 x h0: supersampled by the layer's scale (at most
// 2x) as far as 4096 pixels a side allow.
std::pair<std::uint32_t, std::uint32_t> title_raster_size(const effect::FoldedTransform& t,
                                                          std::uint32_t w0, std::uint32_t h0) {
  double s = std::max(std::abs(t.scale_x), std::abs(t.scale_y));
  s = s == s ? std::clamp(s, 1.0, 2.0) : 1.0;
  const double w = std::max(1.0, double(w0)), h = std::max(1.0, double(h0));
  const double k = std::max(std::min({s, 4096.0 / w, 4096.0 / h}), 1.0);
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, detail::round_sat(k * double(v))));
  };
  return {side(w0), side(h0)};
}

}  // namespace

bool Engine::acquire(std::uint32_t slot, std::uint64_t source, std::uint64_t frame) {
  const media::DecodedFrame* cached = cache.get(source, frame);
  return cached != nullptr && compositor_->upload_layer(slot, source, frame, *cached).has_value();
}

EngineResult<FrameReport> Engine::render_at(
    std::uint64_t f, const std::shared_ptr<platform::gpu::TextureView>& target, std::uint32_t width,
    std::uint32_t height) {
  cache.step_graveyard();
  compositor::Compositor* comp = compositor_.get();
  if (!timeline) {
    PLOVIK_RETURN_IF_ERROR(comp->draw_placeholder(target, width, height));
    return FrameReport{FrameReport::Placeholder{}};
  }
  const std::uint32_t out_w = width != 0 && height != 0 ? width : timeline->width;
  const std::uint32_t out_h = width != 0 && height != 0 ? height : timeline->height;
  const double r = double(out_w) / double(std::max<std::uint32_t>(1, timeline->width));

  const std::vector<timeline::LayerNode> nodes = timeline->resolve_layers(f);
  if (nodes.empty()) {
    PLOVIK_RETURN_IF_ERROR(comp->composite({}, target, out_w, out_h, present_mode));
    return FrameReport{FrameReport::NoLayers{}};
  }

  // A title is drawn on the CPU into the frame cache under its raster key when no raster wide
  // enough is there, and then put into its slot like any frame: a still title is drawn once.
  const auto title_into = [&](std::uint32_t slot, std::uint64_t src, std::uint64_t key,
                              const dwelmor_shared::TextContent& text, double local,
                              std::uint64_t length, const timeline::LayerNode& node,
                              const LayerDesc& desc) -> EngineResult<> {
    const std::uint32_t w0 = desc.nest.empty() ? out_w : desc.nest.back().width;
    const std::uint32_t h0 = desc.nest.empty() ? out_h : desc.nest.back().height;
    const auto [wr, hr] = title_raster_size(node.transform, w0, h0);
    if (const media::DecodedFrame* cached = cache.get(src, key);
        cached != nullptr && cached->width >= wr) {
      return comp->upload_layer(slot, src, key, *cached);
    }
    const double g = r * double(wr) / double(std::max<std::uint32_t>(1, w0));
    const std::uint64_t at = detail::to_u64_sat(std::trunc(std::max(local, 0.0)));
    media::DecodedFrame raster = text::rasterize_at(
        std::abs(g - 1.0) >= 1e-9 ? scaled_title(text, g) : text, wr, hr, at, length);
    raster.frame = key;
    // Into the slot before the cache takes it: a cache full of pinned frames may refuse it.
    PLOVIK_RETURN_IF_ERROR(comp->upload_layer(slot, src, key, raster));
    cache.insert(src, std::move(raster));
    return {};
  };

  std::vector<LayerDesc> descs;
  std::vector<LayerReport> reports;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const timeline::LayerNode& node = nodes[n];
    const auto slot_a = static_cast<std::uint32_t>(3 * n), slot_b = slot_a + 1, slot_m = slot_a + 2;

    bool matte_available = false;
    if (node.matte) {
      const auto [m, t] = *node.matte;
      if (const media::DecodedFrame* exact = cache.get(m, t)) {
        matte_available = comp->upload_layer(slot_m, m, t, *exact).has_value();
      } else {
        // The nearest cached matte frame within reach; the lower one on a tie.
        const cache::Entry* best = nullptr;
        std::uint64_t best_frame = 0, best_gap = 0;
        const auto& entries = cache.entries();
        for (auto it = entries.lower_bound({m, sat_sub(t, kMatteReach)});
             it != entries.end() && it->first.source == m &&
             it->first.frame <= sat_add(t, kMatteReach);
             ++it) {
          const std::uint64_t gap = it->first.frame > t ? it->first.frame - t : t - it->first.frame;
          if (best == nullptr || gap < best_gap)
            best = &it->second, best_frame = it->first.frame, best_gap = gap;
        }
        if (best != nullptr)
          matte_available = comp->upload_layer(slot_m, m, best_frame, best->frame).has_value();
        if (!matte_available) {
          const auto held = comp->slot_content(slot_m);
          matte_available = held && held->first == m;
        }
      }
    }

    LayerDesc desc = base_desc(node, r, slot_m, matte_available);
    const std::uint64_t src = node.source.source, frame = node.source.frame;

    if (!node.second) {
      if (node.adjustment) {
        desc.key = PipelineKey{SourceKind::Adjustment};
        descs.push_back(std::move(desc));
        reports.push_back({LayerReport::Shown{src, 0}});
      } else if (node.head.is_head) {
        desc.a_group = src;
        descs.push_back(std::move(desc));
        reports.push_back({LayerReport::Shown{src, frame}});
      } else if (node.text) {
        PLOVIK_RETURN_IF_ERROR(title_into(slot_a, src, frame, *node.text, double(node.local_frame),
                                          node.length, node, desc));
        desc.a_slot = slot_a;
        descs.push_back(std::move(desc));
        reports.push_back({LayerReport::Shown{src, frame}});
      } else if (const media::DecodedFrame* cached = cache.get(src, frame)) {
        PLOVIK_RETURN_IF_ERROR(comp->upload_layer(slot_a, src, frame, *cached));
        desc.a_slot = slot_a;
        descs.push_back(std::move(desc));
        reports.push_back({LayerReport::Shown{src, frame}});
      } else if (const auto held = comp->slot_content(slot_a); held && held->first == src) {
        desc.a_slot = slot_a;
        descs.push_back(std::move(desc));
        reports.push_back({LayerReport::Held{src, held->second}});
      } else {
        reports.push_back({LayerReport::Missing{src, frame}});
      }
      continue;
    }

    const timeline::SecondSource& second = *node.second;
    const std::uint8_t kind = second.kind;
    const float p = second.progress;
    const bool a_head = node.head.is_head, b_head = node.second_head.is_head;
    // A side that is a title is drawn as it is alone, under its own clip's raster key (the
    // transition's source frames count like a video's and name no raster).
    std::uint64_t a_frame = frame, b_frame = second.frame;
    const auto side = [&](std::uint32_t slot, std::uint64_t source,
                          std::uint64_t& at) -> EngineResult<bool> {
      const dwelmor_shared::Clip* clip = timeline->video_clip(source);
      if (clip == nullptr || !clip->text) return acquire(slot, source, at);
      const std::uint64_t local = sat_sub(f, clip->timeline_start_frame);
      const std::uint64_t length = timeline::effective_length(*clip);
      at = text::text_source_frame(*clip->text, local, length);
      PLOVIK_RETURN_IF_ERROR(
          title_into(slot, source, at, *clip->text, double(local), length, node, desc));
      return true;
    };
    bool a_ok = a_head, b_ok = b_head;
    if (!a_head) {
      PLOVIK_ASSIGN_OR_RETURN(a_ok, side(slot_a, src, a_frame));
    }
    if (!b_head) {
      PLOVIK_ASSIGN_OR_RETURN(b_ok, side(slot_b, second.source, b_frame));
    }
    const bool a_needed = p<a_limit(kind), b_needed = p> b_limit(kind);

    if ((a_needed && !a_ok) || (b_needed && !b_ok)) {
      if (a_ok) {
        if (a_head)
          desc.a_group = src;
        else
          desc.a_slot = slot_a;
        descs.push_back(std::move(desc));
        reports.push_back({LayerReport::OneSide{src, a_frame}});
      } else if (b_ok) {
        if (b_head)
          desc.a_group = second.source;
        else
          desc.a_slot = slot_b;
        descs.push_back(std::move(desc));
        reports.push_back({LayerReport::OneSide{second.source, b_frame}});
      } else {
        reports.push_back({LayerReport::Missing{src, a_frame}});
      }
      continue;
    }

    desc.key = PipelineKey{compositor::transition_source(kind)};
    // A side that is not in its slot reads the blank picture rather than whatever the slot held.
    if (a_head)
      desc.a_group = src;
    else if (a_ok)
      desc.a_slot = slot_a;
    if (b_head)
      desc.b_group = second.source;
    else if (b_ok)
      desc.b_slot = slot_b;
    desc.progress = p;
    desc.shutter = second.motion;
    desc.softness = second.softness;
    desc.direction = float(second.direction);
    desc.style = float(compositor::styled_index(kind));
    descs.push_back(std::move(desc));
    reports.push_back({LayerReport::Transition{true, p, {src, a_frame}, {second.source, b_frame}}});
  }

  for (LayerDesc& desc : descs) desc.key.stages = compositor::stage_mask(desc);
  PLOVIK_RETURN_IF_ERROR(comp->composite(descs, target, out_w, out_h, 0));
  return FrameReport{FrameReport::Layers{std::move(reports)}};
}

}  // namespace dwelmor_engine
