// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/timeline/timeline.hpp"

#include "dwelmor_engine/sound/mixer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "saturating.hpp"

namespace dwelmor_engine::timeline {
namespace {

using dwelmor_shared::Clip;
using dwelmor_shared::Effect;
using dwelmor_shared::Track;
using dwelmor_shared::TrackKind;

using dwelmor_engine::detail::ceil_sat;
using dwelmor_engine::detail::sat_add;

// Returns the value when it is present, finite and positive, and 1.0 otherwise. For example, an
// absent value, 0 or NaN all give 1.0.
double usable_or_one(std::optional<double> v) {
  return v && std::isfinite(*v) && *v > 0.0 ? *v : 1.0;
}


// Produces one facts entry per effect, in the same order, so the detail lookups can scan from the
// back for the last applicable effect.
std::vector<detail::EffectFacts> facts_of(const std::vector<Effect>& effects) {
  std::vector<detail::EffectFacts> out;
  out.reserve(effects.size());
  for (const auto& e : effects) out.push_back(detail::effect_facts(e));
  return out;
}

// Returns an empty string for a valid clip, otherwise the first failing rule as a message. The
// source range is half-open and must be non-empty.
std::string check_clip(const Clip& c) {
  if (c.src_out_frame <= c.src_in_frame) {
    return fmt::format("clip {}: src_out_frame ({}) must be > src_in_frame ({})", c.id,
                       c.src_out_frame, c.src_in_frame);
  }
  if (c.timeline_duration_frames && *c.timeline_duration_frames == 0) {
    return fmt::format("clip {}: a stored timeline length must be at least 1 frame", c.id);
  }
  // Zero of either sign, or strictly inside (0, 1); NaN fails both tests.
  if (!(c.src_in_frac == 0.0 || (c.src_in_frac > 0.0 && c.src_in_frac < 1.0))) {
    return fmt::format("clip {}: src_in_frac ({}) must be in [0, 1)", c.id,
                       detail::plain_decimal(c.src_in_frac));
  }
  return {};
}

// Every clip must start at or after the previous clip's end; clips that touch are allowed. The
// binary searches in sample_track and video_clip depend on this ordering.
std::string check_track_clips(const Track& t) {
  for (const auto& c : t.clips) {
    if (auto e = check_clip(c); !e.empty()) return e;
  }
  for (std::size_t i = 1; i < t.clips.size(); ++i) {
    const Clip& a = t.clips[i - 1];
    const Clip& b = t.clips[i];
    if (b.timeline_start_frame < clip_end(a)) {
      return fmt::format("track {}: clips {} and {} overlap or are out of order", t.id, a.id, b.id);
    }
  }
  return {};
}

// Returns the first clip with this id, or nullptr when none matches.
const Clip* find_clip(const Track& t, std::string_view id) {
  auto it = std::find_if(t.clips.begin(), t.clips.end(), [&](const Clip& c) { return c.id == id; });
  return it == t.clips.end() ? nullptr : &*it;
}

// Linear scan returning the span of the first window that has this clip on the requested side,
// used for audio fade-in and fade-out.
std::optional<FrameSpan> first_window(const std::vector<TransitionWindow>& windows,
                                      std::uint64_t clip, bool as_outgoing) {
  for (const auto& w : windows) {
    if ((as_outgoing ? w.out_clip : w.in_clip) == clip) return FrameSpan{w.start, w.end};
  }
  return std::nullopt;
}

}  // namespace

// A stored length wins and is floored at 1; otherwise the length comes from the clip's own
// derivation.
std::uint64_t effective_length(const Clip& clip) {
  if (clip.timeline_duration_frames)
    return std::max<std::uint64_t>(1, *clip.timeline_duration_frames);
  return clip.derived_duration();
}

// Exclusive end frame, saturating instead of wrapping for huge starts.
std::uint64_t clip_end(const Clip& clip) {
  return sat_add(clip.timeline_start_frame, effective_length(clip));
}

// Turns each transition into a window around the cut between the named clip and the clip after it
// in list order. A repeated id resolves to its first clip. Half the duration, rounded down, sits
// before the cut and the rest after it: d = 5 gives start cut−2 and end cut+3, needing the
// outgoing clip at least 2 frames long and the incoming one at least 3.
std::expected<std::vector<TransitionWindow>, std::string> Timeline::build_windows(
    const Track& track) {
  std::vector<TransitionWindow> windows;
  const auto& clips = track.clips;
  for (const auto& tr : track.transitions) {
    const std::uint64_t d = tr.duration_frames;
    auto it = std::find_if(clips.begin(), clips.end(),
                           [&](const Clip& c) { return c.id == tr.after_clip_id; });
    if (it == clips.end()) {
      return std::unexpected(
          fmt::format("track {}: transition names unknown clip {}", track.id, tr.after_clip_id));
    }
    if (it + 1 == clips.end()) {
      return std::unexpected(fmt::format("track {}: transition after {} has no following clip",
                                         track.id, tr.after_clip_id));
    }
    const Clip& a = *it;
    const Clip& b = *(it + 1);
    // NaN compares unequal to 1, so a NaN speed counts as retimed.
    if (a.speed != 1.0 || b.speed != 1.0 || !a.speed_ramp.empty() || !b.speed_ramp.empty()) {
      return std::unexpected(fmt::format(
          "track {}: transitions require both sides at speed 1 (clip {} or {} is retimed)",
          track.id, a.id, b.id));
    }
    if (b.timeline_start_frame != clip_end(a)) {
      return std::unexpected(fmt::format(
          "track {}: transition {} → {} requires butted clips (no gap)", track.id, a.id, b.id));
    }
    if (d == 0) {
      return std::unexpected(
          fmt::format("track {}: transition after {} has zero duration", track.id, a.id));
    }
    const std::uint64_t half = d / 2;
    if (effective_length(a) < half || effective_length(b) < d - half) {
      return std::unexpected(fmt::format(
          "track {}: transition after {} is longer than an adjacent clip", track.id, a.id));
    }
    // need is the number of source frames the incoming clip plays before its src_in during the
    // pre-cut half. It is computed with the same speed and rate fallbacks as pace in the layer
    // code, so window_frames never reaches below source frame 0.
    const double speed_b = std::isfinite(b.speed) && b.speed > 0.0 ? b.speed : 1.0;
    const std::uint64_t need =
        ceil_sat(speed_b * usable_or_one(b.rate) * static_cast<double>(half));
    if (!b.still && b.src_in_frame < need) {
      return std::unexpected(fmt::format(
          "track {}: clip {} needs ≥{} frames of handle before src_in for the transition (has {})",
          track.id, b.id, need, b.src_in_frame));
    }
    const std::uint64_t out_pos = static_cast<std::uint64_t>(it - clips.begin());
    const std::uint64_t cut = b.timeline_start_frame;
    const std::uint64_t start = cut - half;  // A is at least `half` long and ends at cut
    windows.push_back(TransitionWindow{
        .start = start,
        .end = sat_add(start, d),
        .cut = cut,
        .out_clip = out_pos,
        .in_clip = out_pos + 1,
        .softness = static_cast<float>(tr.softness),
        .kind = static_cast<std::uint8_t>(tr.kind),
        .direction = static_cast<std::uint8_t>(tr.direction),
        .easing = static_cast<std::uint8_t>(tr.easing),
    });
  }
  // Windows are sorted by start and must not overlap; a window may begin exactly where the
  // previous one ends. window_at's binary search relies on this.
  std::stable_sort(
      windows.begin(), windows.end(),
      [](const TransitionWindow& x, const TransitionWindow& y) { return x.start < y.start; });
  for (std::size_t i = 1; i < windows.size(); ++i) {
    if (windows[i].start < windows[i - 1].end) {
      return std::unexpected(fmt::format("track {}: transition windows overlap", track.id));
    }
  }
  return windows;
}

std::expected<std::vector<NestInfo>, std::string> Timeline::build_nest_table(
    const std::vector<Track>& tracks, const std::vector<std::size_t>& video_order,
    const std::vector<std::uint64_t>& clip_base) {
  // Audio tracks may carry neither sequence heads nor group membership.
  for (const auto& t : tracks) {
    if (t.kind != TrackKind::Audio) continue;
    for (const auto& c : t.clips) {
      if (c.sequence || !c.group.empty()) {
        return std::unexpected(
            fmt::format("clip {}: nested sequences are video only (track {})", c.id, t.id));
      }
    }
  }

  struct Head {
    std::uint64_t flat;
    std::size_t video_pos;
    std::uint32_t width, height;
    const std::vector<std::string>* group;
  };
  // Heads are keyed by clip id, and an id may be used by only one head across all video tracks.
  std::map<std::string, Head, std::less<>> heads;
  for (std::size_t p = 0; p < video_order.size(); ++p) {
    const auto& clips = tracks[video_order[p]].clips;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const Clip& c = clips[i];
      if (!c.sequence) continue;
      if (c.sequence->width == 0 || c.sequence->height == 0) {
        return std::unexpected(
            fmt::format("clip {}: a nested sequence needs a width and height", c.id));
      }
      Head h{clip_base[p] + i, p, c.sequence->width, c.sequence->height, &c.group};
      if (!heads.emplace(c.id, h).second) {
        return std::unexpected(fmt::format("clip {}: two sequence heads share this id", c.id));
      }
    }
  }

  // The table gets one entry per video clip in flat order, so it can be indexed by the same key as
  // clips and mattes.
  std::vector<NestInfo> table;
  for (std::size_t p = 0; p < video_order.size(); ++p) {
    for (const Clip& c : tracks[video_order[p]].clips) {
      if (c.group.size() > kMaxNestDepth) {
        return std::unexpected(
            fmt::format("clip {}: sequences nest deeper than {} levels", c.id, kMaxNestDepth));
      }
      NestInfo info;
      // group lists enclosing sequences from outermost to innermost. For example, a clip in group
      // ["A", "B"] needs head A to have an empty group and head B to have group ["A"]. chain is
      // filled in that same order.
      for (std::size_t k = 0; k < c.group.size(); ++k) {
        const std::string& entry = c.group[k];
        auto h = heads.find(entry);
        if (h == heads.end()) {
          return std::unexpected(fmt::format(
              "clip {}: nested under sequence {}, which is not on the timeline", c.id, entry));
        }
        // A head is drawn above its members: its track comes later in the video order.
        if (h->second.video_pos <= p) {
          return std::unexpected(
              fmt::format("clip {}: its sequence head {} must sit on a higher track", c.id, entry));
        }
        const auto& head_group = *h->second.group;
        if (!std::equal(head_group.begin(), head_group.end(), c.group.begin(),
                        c.group.begin() + k)) {
          return std::unexpected(
              fmt::format("clip {}: its nesting disagrees with sequence {}'s", c.id, entry));
        }
        info.chain.push_back({h->second.flat, h->second.width, h->second.height});
      }
      if (c.sequence) {
        info.is_head = true;
        info.width = c.sequence->width;
        info.height = c.sequence->height;
      }
      table.push_back(std::move(info));
    }
  }
  return table;
}

// Builds one mix entry per audio clip, numbered in audio_order flat order. Each entry's span is
// widened to cover its fade-in window, its fade-out window and the effect tail.
void Timeline::build_mix_table() {
  mix.clear();
  std::uint64_t flat = 0;
  for (std::size_t i = 0; i < audio_order.size(); ++i) {
    const Track& t = tracks[audio_order[i]];
    const auto& windows = audio_windows[i];
    for (std::size_t k = 0; k < t.clips.size(); ++k) {
      const Clip& c = t.clips[k];
      MixEntry e;
      e.fade_out = first_window(windows, k, true);
      e.fade_in = first_window(windows, k, false);
      e.audio_clip = flat++;
      e.audio_position = i;
      e.track = audio_order[i];
      e.clip = k;
      // Track gain is floored at 0 and pan clamped to [-1, 1]; a missing value means unity gain
      // and centre pan.
      e.gain = t.gain ? std::max(0.0, *t.gain) : 1.0;
      e.pan = t.pan ? std::clamp(*t.pan, -1.0, 1.0) : 0.0;
      e.start = e.fade_in ? e.fade_in->start : c.timeline_start_frame;
      e.end =
          sat_add(e.fade_out ? e.fade_out->end : clip_end(c), audio::audio_tail_frames(c.effects, fps));
      mix.push_back(std::move(e));
    }
  }
  // mix_order lists entries by start, with ties kept in flat order. mix_reach[j] is the largest
  // end among the first j+1 entries of mix_order, so it never decreases. For example, spans
  // (0,50), (10,20) and (30,40) give 50, 50, 50.
  mix_order.resize(mix.size());
  for (std::size_t j = 0; j < mix.size(); ++j) mix_order[j] = j;
  std::stable_sort(mix_order.begin(), mix_order.end(),
                   [&](std::size_t x, std::size_t y) { return mix[x].start < mix[y].start; });
  mix_reach.clear();
  std::uint64_t reach = 0;
  for (std::size_t j : mix_order) {
    reach = std::max(reach, mix[j].end);
    mix_reach.push_back(reach);
  }
}

// One optional matte per video clip in flat order, matching the keys matte_at indexes with.
void Timeline::build_matte_table() {
  mattes.clear();
  for (std::size_t p : video_order) {
    for (const Clip& c : tracks[p].clips) mattes.push_back(matte_of(c.effects));
  }
}

// Keys at or beyond the video clip count yield nullptr.
const Clip* Timeline::video_clip(std::uint64_t flat) const {
  if (flat >= video_clip_count) return nullptr;
  // The last track whose base is not above `flat` holds it: an empty track shares its base with
  // the next one, so it is never the last such track.
  auto p = static_cast<std::size_t>(std::upper_bound(clip_base.begin(), clip_base.end(), flat) -
                                    clip_base.begin()) -
           1;
  return &tracks[video_order[p]].clips[flat - clip_base[p]];
}

// Walks audio tracks in order, subtracting each track's clip count, until the index falls inside
// one. An index past every track yields nullptr.
const Clip* Timeline::audio_clip(std::uint64_t flat) const {
  for (std::size_t p : audio_order) {
    const auto& clips = tracks[p].clips;
    if (flat < clips.size()) return &clips[flat];
    flat -= clips.size();
  }
  return nullptr;
}

std::expected<Timeline, std::string> Timeline::from_project(dwelmor_shared::Project project) {
  if (!(std::isfinite(project.fps) && project.fps > 0.0)) {
    return std::unexpected(
        fmt::format("fps must be finite and > 0, got {}", detail::plain_decimal(project.fps)));
  }
  if (project.width == 0 || project.height == 0) {
    return std::unexpected(std::string("width/height must be > 0"));
  }
  Timeline tl;
  for (std::size_t i = 0; i < project.tracks.size(); ++i) {
    // Any track kind other than Video goes to the audio order.
    auto& order = project.tracks[i].kind == TrackKind::Video ? tl.video_order : tl.audio_order;
    order.push_back(i);
  }
  if (tl.video_order.empty()) return std::unexpected(std::string("no video track"));
  const auto& tracks = project.tracks;
  for (std::size_t p : tl.audio_order) tl.audio_clip_count += tracks[p].clips.size();

  for (const auto* order : {&tl.video_order, &tl.audio_order}) {
    for (std::size_t p : *order) {
      if (auto e = check_track_clips(tracks[p]); !e.empty()) return std::unexpected(std::move(e));
    }
  }
  for (std::size_t p : tl.audio_order) {
    for (const auto& tr : tracks[p].transitions) {
      if (tr.kind != dwelmor_shared::TransitionKind::CrossDissolve) {
        return std::unexpected(
            fmt::format("track {}: only CrossDissolve transitions are supported on audio tracks",
                        tracks[p].id));
      }
    }
  }

  // clip_base[p] is the number of clips on all earlier video positions, which makes clip_base[p] +
  // index a flat key.
  for (std::size_t p : tl.video_order) {
    tl.clip_base.push_back(tl.video_clip_count);
    tl.video_clip_count += tracks[p].clips.size();
  }
  auto nest = build_nest_table(tracks, tl.video_order, tl.clip_base);
  if (!nest) return std::unexpected(std::move(nest).error());
  tl.nest = std::move(*nest);

  for (std::size_t p : tl.video_order) {
    const Track& t = tracks[p];
    auto windows = build_windows(t);
    if (!windows) return std::unexpected(std::move(windows).error());
    tl.video_windows.push_back(std::move(*windows));
    // This pass also rejects transitions whose two sides belong to different nesting groups; the
    // incoming clip is found by its start matching the outgoing clip's end.
    for (const auto& tr : t.transitions) {
      const Clip* a = find_clip(t, tr.after_clip_id);
      if (!a) continue;
      const std::uint64_t cut = clip_end(*a);
      auto b = std::find_if(t.clips.begin(), t.clips.end(),
                            [&](const Clip& c) { return c.timeline_start_frame == cut; });
      if (b != t.clips.end() && a->group != b->group) {
        return std::unexpected(
            fmt::format("track {}: transition between {} and {} crosses a nested sequence boundary",
                        t.id, a->id, b->id));
      }
    }
  }
  for (std::size_t p : tl.audio_order) {
    auto windows = build_windows(tracks[p]);
    if (!windows) return std::unexpected(std::move(windows).error());
    tl.audio_windows.push_back(std::move(*windows));
  }

  tl.tracks = std::move(project.tracks);
  tl.fps = project.fps;
  tl.schema_version = project.schema_version;
  tl.width = project.width;
  tl.height = project.height;
  tl.build_mix_table();
  tl.build_matte_table();
  return tl;
}

namespace {

using Identity = std::optional<std::pair<std::string, std::string>>;
using IdentityOf = std::function<Identity(const Clip&, std::uint64_t flat)>;

// Pairs each old clip, in flat order over `old_order`, with the first new clip of the same
// identity; a clip without an identity has no counterpart.
std::vector<std::optional<std::uint64_t>> pair_up(const Timeline& old,
                                                  const std::vector<std::size_t>& old_order,
                                                  const IdentityOf& old_id, const Timeline& next,
                                                  const std::vector<std::size_t>& next_order,
                                                  const IdentityOf& next_id) {
  // Assigns flat numbers in the same track-then-clip order as clip_base and the audio flat
  // numbering.
  auto walk = [](const Timeline& tl, const std::vector<std::size_t>& order, const auto& visit) {
    std::uint64_t flat = 0;
    for (std::size_t p : order) {
      for (const Clip& c : tl.tracks[p].clips) visit(c, flat++);
    }
  };
  std::map<std::pair<std::string, std::string>, std::uint64_t> first_new;
  walk(next, next_order, [&](const Clip& c, std::uint64_t flat) {
    // emplace keeps the first new clip for a repeated identity.
    if (auto id = next_id(c, flat)) first_new.emplace(std::move(*id), flat);
  });
  std::vector<std::optional<std::uint64_t>> out;
  walk(old, old_order, [&](const Clip& c, std::uint64_t flat) {
    std::optional<std::uint64_t> to;
    if (auto id = old_id(c, flat)) {
      if (auto it = first_new.find(*id); it != first_new.end()) to = it->second;
    }
    out.push_back(to);
  });
  return out;
}

// Out-of-range indices map to no counterpart instead of failing.
std::optional<std::uint64_t> at(const std::vector<std::optional<std::uint64_t>>& v,
                                std::uint64_t i) {
  return i < v.size() ? v[i] : std::nullopt;
}

}  // namespace

// Video and audio clips are matched by (clip id, source url), and mattes by (clip id, matte url)
// read from each timeline's own matte table. The returned matcher holds a reference to its
// timeline, which outlives this call.
Renumbering renumber(const Timeline& old, const Timeline& next) {
  const IdentityOf by_source = [](const Clip& c, std::uint64_t) -> Identity {
    return std::pair{c.id, c.src_url};
  };
  auto by_matte = [](const Timeline& tl) -> IdentityOf {
    return [&tl](const Clip& c, std::uint64_t flat) -> Identity {
      if (flat >= tl.mattes.size() || !tl.mattes[flat]) return std::nullopt;
      return std::pair{c.id, tl.mattes[flat]->matte_url};
    };
  };
  Renumbering r;
  r.video = pair_up(old, old.video_order, by_source, next, next.video_order, by_source);
  r.matte = pair_up(old, old.video_order, by_matte(old), next, next.video_order, by_matte(next));
  r.audio = pair_up(old, old.audio_order, by_source, next, next.audio_order, by_source);
  return r;
}

// Keys below kMatteSourceBase are clip keys. Others are matte keys, which are mapped through the
// matte table and re-offset, mirroring matte_at.
std::optional<std::uint64_t> Renumbering::source(std::uint64_t old_key) const {
  if (old_key < kMatteSourceBase) return at(video, old_key);
  auto to = at(matte, old_key - kMatteSourceBase);
  if (!to) return std::nullopt;
  return *to + kMatteSourceBase;
}

std::optional<std::uint64_t> Renumbering::audio_clip(std::uint64_t old_index) const {
  return at(audio, old_index);
}

std::optional<MatteInfo> matte_of(const std::vector<Effect>& effects) {
  auto facts = facts_of(effects);
  return detail::matte_of(facts);
}

std::vector<std::string> lut_urls_of(const std::vector<Effect>& effects) {
  auto facts = facts_of(effects);
  return detail::lut_urls_of(facts);
}

namespace detail {

// Reduces an effect to just the fields the matte and LUT lookups need; every other effect kind
// becomes monostate.
EffectFacts effect_facts(const Effect& effect) {
  if (const auto* m = std::get_if<dwelmor_shared::MagicMaskEffect>(&effect.v)) {
    return MaskFacts{m->matte_url, m->matte_src_start_frame, m->matte_frames};
  }
  if (const auto* l = std::get_if<dwelmor_shared::LutEffect>(&effect.v)) return LutFacts{l->lut_url};
  if (const auto* g = std::get_if<dwelmor_shared::GradeEffect>(&effect.v)) {
    GradeFacts facts;
    facts.nodes.reserve(g->nodes.size());
    for (const auto& node : g->nodes) {
      GradeNodeFacts n;
      n.enabled = node.enabled;
      if (node.lut) n.lut_url = node.lut->lut_url;
      facts.nodes.push_back(std::move(n));
    }
    return facts;
  }
  return std::monostate{};
}

// The last mask with a non-empty url and a non-zero frame count wins.
std::optional<MatteInfo> matte_of(std::span<const EffectFacts> effects) {
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    const auto* m = std::get_if<MaskFacts>(&*it);
    if (m && m->matte_url && !m->matte_url->empty() && m->matte_frames != 0) {
      return MatteInfo{*m->matte_url, m->matte_src_start_frame, m->matte_frames};
    }
  }
  return std::nullopt;
}

// The list begins with the last standalone LUT that has a url. It is then extended from the last
// grade effect only: up to kMaxLuts enabled nodes are examined, disabled nodes are not counted,
// and urls already listed are skipped. For example, a standalone LUT x followed by a grade with
// enabled nodes x and y gives [x, y].
std::vector<std::string> lut_urls_of(std::span<const EffectFacts> effects) {
  std::vector<std::string> urls;
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    const auto* l = std::get_if<LutFacts>(&*it);
    if (l && !l->lut_url.empty()) {
      urls.push_back(l->lut_url);
      break;
    }
  }
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    const auto* g = std::get_if<GradeFacts>(&*it);
    if (!g) continue;
    std::size_t enabled = 0;
    for (const auto& node : g->nodes) {
      if (!node.enabled) continue;
      if (++enabled > kMaxLuts) break;
      if (node.lut_url && !node.lut_url->empty() &&
          std::find(urls.begin(), urls.end(), *node.lut_url) == urls.end()) {
        urls.push_back(*node.lut_url);
      }
    }
    break;
  }
  if (urls.size() > kMaxLuts) urls.resize(kMaxLuts);
  return urls;
}

// Writes a double in positional notation with no exponent, starting from the shortest scientific
// form. For example, 1.5e-3 gives digits 15 and exponent −3, which becomes 0.0015; 2.5e2 pads to
// 250; and 1.25e0 splits into 1.25.
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading plus sign, so it is stripped first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

}  // namespace detail

}  // namespace dwelmor_engine::timeline
